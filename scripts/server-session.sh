# Shared by measure-cpu.sh and soak.sh (sourced, not run): a private copy of the demo
# configuration with its own storage folder and port, the server started on it, and
# small probes of a running process.
#   needs: root (repository), build (build folder)

session_dir=$(mktemp -d /tmp/orvane-session.XXXXXX)
# A port outside the kernel's ephemeral range, which no outgoing connection can be holding
# (a port inside it was once taken by a test's connection just before the soak started).
pick_port() {
  local lo=32768 hi=60999
  read -r lo hi < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if [ "$hi" -lt 65000 ]; then
    echo $((hi + 1 + RANDOM % (65535 - hi)))
  else
    echo $((10000 + RANDOM % (lo > 11000 ? lo - 10000 : 1000)))
  fi
}
session_port=${ORVANE_PORT:-$(pick_port)}
client="$build/bin/orvane-client"

session_cleanup() {
  if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "${baseline_pid:-}" ]; then kill "$baseline_pid" 2>/dev/null || true; wait "$baseline_pid" 2>/dev/null || true; fi
  if [ "${ORVANE_KEEP:-0}" != 1 ]; then rm -rf "$session_dir"; else echo "kept $session_dir"; fi
}
trap session_cleanup EXIT INT TERM

# start_server [VAR=value ...]: the demo server with the given environment.
start_server() {
  mkdir -p "$session_dir/storage"
  sed "s#\"file_path\": \"../data\"#\"file_path\": \"$session_dir/storage\"#" \
    "$root/config/orvane_config_qdcpos.json" > "$session_dir/config.json"
  local attempt
  for ((attempt = 1; attempt <= 5; attempt++)); do
    # ORVANE_SERVER_PROGRAM measures another server program (an installed one, say).
    (cd "$build/bin" && exec env "$@" "${ORVANE_SERVER_PROGRAM:-./orvane-boards-server}" --config "$session_dir/config.json" \
        --port "$session_port" > "$session_dir/server.log" 2>&1) &
    server_pid=$!
    for ((i = 0; i < 200; i++)); do
      kill -0 "$server_pid" 2>/dev/null || break
      ask /commands '{"cmd":"get_state"}' >/dev/null 2>&1 && return 0
      sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null; then
      echo "server not answering on port $session_port" >&2
      exit 1
    fi
    wait "$server_pid" 2>/dev/null || true
    server_pid=
    # Another process took the port in the meantime: another one, unless it was asked for.
    if [ -z "${ORVANE_PORT:-}" ] && grep -q "already in use" "$session_dir/server.log"; then
      echo "port $session_port is in use; trying another" >&2
      session_port=$(pick_port)
      continue
    fi
    break
  done
  echo "server ended; log:"
  tail -20 "$session_dir/server.log"
  exit 1
}

ask() { "$client" --port "$session_port" --timeout 10000 "$@"; }

# cpu_ticks PID: user + system clock ticks used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# rss_kb PID
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
now_ns() { date +%s%N; }

# cpu_percent PID SECONDS: share of one core used over the interval.
cpu_percent() {
  local pid=$1 seconds=$2 hz t0 t1 c0 c1
  hz=$(getconf CLK_TCK)
  c0=$(cpu_ticks "$pid"); t0=$(now_ns)
  sleep "$seconds"
  c1=$(cpu_ticks "$pid"); t1=$(now_ns)
  awk -v c="$((c1 - c0))" -v hz="$hz" -v ns="$((t1 - t0))" 'BEGIN { printf "%.2f", 100 * c / hz / (ns / 1e9) }'
}

# json_field TEXT KEY: first number after "KEY": in TEXT.
json_field() { grep -o "\"$2\": *[-0-9.e+]*" <<<"$1" | head -1 | sed 's/.*: *//'; }
