#!/usr/bin/env bash
# CPU and memory of the server on the demo configuration, in two states:
#   idle  acquisition stopped; measured side by side with a bare Qt program that wakes
#         every 10 ms (bench_qt_timer_baseline), so both figures come from the same run;
#   load  the simulated board at RATE pairs/s, every display in freerun and a recording
#         run in "BIN": CPU of the whole process, resident memory after warm-up and at
#         the end, pairs stored per second, drop messages in the log.
#
#   scripts/measure-cpu.sh [--seconds 30] [--rate 250000] [--warmup 10] [--dashboard]
# --dashboard: the dashboard is open in a headless chromium during the load (its own CPU
# is not counted; the server's answers to it are).
# ORVANE_BUILD_DIR: build folder (default build/, built here when a program is missing).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build="${ORVANE_BUILD_DIR:-$root/build}"
seconds=30
rate=250000
warmup=10
dashboard=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --dashboard) dashboard=1; shift ;;
    *) echo "usage: $0 [--seconds S] [--rate PAIRS_PER_S] [--warmup S] [--dashboard]" >&2; exit 2 ;;
  esac
done
for program in orvane-boards-server orvane-client bench_qt_timer_baseline; do
  if [ ! -x "$build/bin/$program" ]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target orvane-boards-server orvane-client bench_qt_timer_baseline \
      Varkos2_M4410_POS_QDC Varkos2_HV
    break
  fi
done
source "$root/scripts/server-session.sh"
chain=processing/0/filter_chain/energy/chain
hz=$(getconf CLK_TCK)

# ---- idle ----
start_server KELVRA_SIM_RATE=5000
ask /commands '{"cmd":"stop","endpoint":"qdc_energy"}' >/dev/null
"$build/bin/bench_qt_timer_baseline" &
baseline_pid=$!
sleep 3
s0=$(cpu_ticks "$server_pid"); b0=$(cpu_ticks "$baseline_pid"); t0=$(now_ns)
sleep "$seconds"
s1=$(cpu_ticks "$server_pid"); b1=$(cpu_ticks "$baseline_pid"); t1=$(now_ns)
pct() { awk -v c="$1" -v hz="$hz" -v ns="$((t1 - t0))" 'BEGIN { printf "%.2f", 100 * c / hz / (ns / 1e9) }'; }
idle_server=$(pct $((s1 - s0)))
idle_baseline=$(pct $((b1 - b0)))
kill "$baseline_pid"; wait "$baseline_pid" 2>/dev/null || true; baseline_pid=
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=

# ---- load ----
start_server KELVRA_SIM_RATE="$rate"
for b in spectrum tof position image; do
  ask query_by_json "{\"path\":\"$chain/$b\",\"args\":[{\"cmd\":\"run_control\",\"status\":\"freerun\"}]}" >/dev/null
done
ask /commands '{"cmd":"start_dump","run_id":"load"}' >/dev/null
browser_pid=
if [ "$dashboard" = 1 ]; then
  chromium --headless=new --no-sandbox --disable-gpu --user-data-dir="$session_dir/browser" \
    "http://127.0.0.1:$session_port/" >/dev/null 2>&1 &
  browser_pid=$!
fi
sleep "$warmup"
rss_start=$(rss_kb "$server_pid")
info0=$(ask /commands '{"cmd":"get_run_info"}')
s0=$(cpu_ticks "$server_pid"); t0=$(now_ns)
rss_max=$rss_start
for ((k = 0; k < seconds; k += 5)); do
  sleep 5
  r=$(rss_kb "$server_pid"); [ "$r" -gt "$rss_max" ] && rss_max=$r
done
s1=$(cpu_ticks "$server_pid"); t1=$(now_ns)
info1=$(ask /commands '{"cmd":"get_run_info"}')
rss_end=$(rss_kb "$server_pid")
if [ -n "$browser_pid" ]; then
  kill "$browser_pid" 2>/dev/null || true; wait "$browser_pid" 2>/dev/null || true
fi
load_cpu=$(pct $((s1 - s0)))
stored0=$(json_field "$info0" stored_events); stored1=$(json_field "$info1" stored_events)
stored_pairs=$(awk -v a="$stored0" -v b="$stored1" -v ns="$((t1 - t0))" 'BEGIN { printf "%.0f", (b - a) / 2 / (ns / 1e9) }')
ask /commands '{"cmd":"stop_dump"}' >/dev/null
drops=$(grep -c -e 'Order buffer full' -e 'Circular Buffer' -e 'dropped' "$session_dir/server.log" || true)
files=$(find "$session_dir/storage/load" -type f | wc -l)
bytes=$(du -sb "$session_dir/storage/load" | cut -f1)

cat <<REPORT
measure-cpu: $(nproc) cores, $(uname -r), interval ${seconds} s
| state | process | CPU (% of one core) | memory |
|---|---|---|---|
| idle, acquisition stopped | orvane-boards-server | $idle_server | |
| idle | bare Qt program, 10 ms timer | $idle_baseline | |
| load, $rate pairs/s, recording "BIN"$([ "$dashboard" = 1 ] && echo ", dashboard open") | orvane-boards-server | $load_cpu | RSS $((rss_start / 1024)) MiB after ${warmup} s warm-up, $((rss_end / 1024)) MiB at the end (max $((rss_max / 1024)) MiB) |
stored during the load interval: $stored_pairs pairs/s; drop messages in the log: $drops; run files: $files, $((bytes / 1048576)) MiB
REPORT
