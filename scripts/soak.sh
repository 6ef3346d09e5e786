#!/usr/bin/env bash
# Soak test (not part of CTest): the demo at a high event rate with recording on, for a
# chosen time. Reports memory growth after warm-up, events lost on the way from the board
# to the files, and the files written, which orvane-inspect must read completely.
#
#   scripts/soak.sh [--minutes 10] [--rate 50000] [--format BIN] [--warmup 60]
#
# Drops are counted three ways: pairs the board produced but the server never read
# (board trigger count vs the plugin's per-input counts), pairs read but not stored
# (read vs the event dumper's stored events) and drop messages in the server log.
# ORVANE_BUILD_DIR: build folder (default build/); ORVANE_KEEP=1 keeps the session folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build="${ORVANE_BUILD_DIR:-$root/build}"
minutes=10
rate=50000
format=BIN
warmup=60
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --format) format=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    *) echo "usage: $0 [--minutes M] [--rate PAIRS_PER_S] [--format BIN|CSV|JSON] [--warmup S]" >&2; exit 2 ;;
  esac
done
if [ ! -x "$build/bin/orvane-boards-server" ] || [ ! -x "$build/bin/orvane-inspect" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target orvane-boards-server orvane-client orvane-inspect \
    Varkos2_M4410_POS_QDC Varkos2_HV
fi
source "$root/scripts/server-session.sh"
chain=processing/0/filter_chain/energy/chain
rates=processing/0/filter_chain/rates/chain/rates

start_server KELVRA_SIM_RATE="$rate"
sed -i "s#\"format\": \"[A-Z]*\"#\"format\": \"$format\"#" "$session_dir/config.json"
for b in spectrum tof position image; do
  ask query_by_json "{\"path\":\"$chain/$b\",\"args\":[{\"cmd\":\"run_control\",\"status\":\"freerun\"}]}" >/dev/null
done
ask /commands '{"cmd":"start_dump","run_id":"soak"}' >/dev/null
echo "soak: $minutes min at $rate pairs/s, format $format, session $session_dir"

total=$((minutes * 60))
rss_after_warmup=
start=$(date +%s)
printf '%8s %10s %14s\n' "time_s" "rss_MiB" "stored_events"
while :; do
  elapsed=$(($(date +%s) - start))
  [ "$elapsed" -ge "$total" ] && break
  sleep 10
  elapsed=$(($(date +%s) - start))
  rss=$(rss_kb "$server_pid")
  stored=$(json_field "$(ask /commands '{"cmd":"get_run_info"}')" stored_events)
  printf '%8d %10d %14s\n' "$elapsed" "$((rss / 1024))" "$stored"
  if [ -z "$rss_after_warmup" ] && [ "$elapsed" -ge "$warmup" ]; then rss_after_warmup=$rss; fi
done
rss_end=$(rss_kb "$server_pid")

# Stop the board, let the chain drain, then compare what the board made with what was stored.
ask /commands '{"cmd":"stop","endpoint":"qdc_energy"}' >/dev/null
last=-1
for ((i = 0; i < 60; i++)); do
  stored=$(json_field "$(ask /commands '{"cmd":"get_run_info"}')" stored_events)
  [ "$stored" = "$last" ] && break
  last=$stored
  sleep 1
done
sleep 2  # one more rate snapshot after the drain
snapshot=$(ask query_by_json "{\"path\":\"$rates\",\"args\":[{\"cmd\":\"get_data\",\"source\":\"immediate\"}]}")
ask /commands '{"cmd":"stop_dump"}' >/dev/null
array() { grep -o "\"$1\":\[[^]]*\]" <<<"$snapshot" | sed 's/.*\[//; s/\]//' | tr ',' '\n'; }
produced=$(array counts_in | sed -n '33p')
read_pairs=$(array counts_out | head -32 | awk '{ s += $1 } END { printf "%.0f", s / 2 }')
stored_pairs=$((stored / 2))
log_drops=$(grep -c -e 'Order buffer full' -e 'Circular Buffer' -e 'entries dropped' -e 'words in its download buffers' "$session_dir/server.log" || true)

run_dir="$session_dir/storage/soak"
for ((i = 0; i < 120; i++)); do [ -s "$run_dir/run_summary.json" ] && break; sleep 0.5; done
files=0; broken=0
while IFS= read -r f; do
  files=$((files + 1))
  "$build/bin/orvane-inspect" "$f" >/dev/null 2>"$session_dir/inspect.err" || { broken=$((broken + 1)); cat "$session_dir/inspect.err"; }
# Only the recordings are read record by record: the summary, the saved histograms, the
# statistics files and the copy of the configuration are checked as a whole below.
done < <(find "$run_dir" -type f ! -name config.json ! -name run_summary.json ! -name '*.stat' \
           ! -path "$run_dir/histograms/*" | sort)
# The folder as its summary describes it: sizes, hashes, records, and the run's own errors.
if ! "$build/bin/orvane-inspect" --check-run "$run_dir" >"$session_dir/check.out" 2>&1; then
  broken=$((broken + 1))
  cat "$session_dir/check.out"
fi
summary_lost=$(json_field "$(cat "$run_dir/run_summary.json")" events_lost)
board_words=$(json_field "$(cat "$run_dir/run_summary.json")" board_lost_words)
bytes=$(du -sb "$run_dir" | cut -f1)

growth=$(( (rss_end - ${rss_after_warmup:-$rss_end}) / 1024 ))
cat <<REPORT
---- soak report ----
memory: $(( ${rss_after_warmup:-$rss_end} / 1024 )) MiB after ${warmup} s warm-up, $((rss_end / 1024)) MiB at the end (growth $growth MiB)
pairs: produced by the board $produced, read by the server $read_pairs, stored $stored_pairs
drops: board->server $((produced - read_pairs)), server->files $((read_pairs - stored_pairs)) (a few negative: pairs already read when the run flushed the board), drop messages in the log $log_drops
run summary: events lost ${summary_lost:-?}, words lost on the board ${board_words:-?}
files: $files written, $((bytes / 1048576)) MiB, $broken not read completely by orvane-inspect (the run check included)
REPORT
[ "$broken" -eq 0 ] && [ "$log_drops" -eq 0 ] && [ "${summary_lost:-1}" = 0 ]
