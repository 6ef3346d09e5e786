# Sourced by the scripts that start a server for a person to use (run-demo.sh,
# replay.sh): starts build/bin/orvane-boards-server in the background, from build/bin,
# and waits until it answers on its port.
#
#   start_server BUILD PORT TRIES SERVER_ARGS...
#
# Sets $server (its process id, killed when the script ends) and $client (the client
# program). Exits the script when the server ends during start-up; returns 1, with a
# line on standard error, when it runs but does not answer after TRIES × 0.2 s.

start_server() {
  local build="$1" port="$2" tries="$3"
  shift 3
  cd "$build/bin"
  ./orvane-boards-server "$@" &
  server=$!
  trap 'kill "$server" 2>/dev/null || true' INT TERM EXIT
  client="$build/bin/orvane-client"
  local i status
  for ((i = 0; i < tries; i++)); do
    if ! kill -0 "$server" 2>/dev/null; then
      if wait "$server"; then status=0; else status=$?; fi
      echo "The server ended during start-up (status $status); see the log above." >&2
      exit "$((status == 0 ? 1 : status))"
    fi
    if "$client" --port "$port" --timeout 500 /commands '{"cmd":"get_state"}' >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.2
  done
  echo "The server runs but does not answer on port $port (is the port taken?)." >&2
  return 1
}
