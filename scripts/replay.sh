#!/usr/bin/env bash
# Replays a recorded run through the demo chains: a server whose only board is the
# replay plugin, playing the run's event files, with the histograms in freerun.
#
#   scripts/replay.sh RUN_FOLDER                      as fast as the chain takes, once
#   scripts/replay.sh RUN_FOLDER --speed 1 --loop     at the recorded pace, over and over
#   scripts/replay.sh RUN_FOLDER --port 52000
#
# RUN_FOLDER is a run folder (or one event file) the server recorded. The configuration
# is the demo's, with its QDC board entry turned into a replay entry; recordings of the
# replay go to a fresh folder that the script names. Ctrl-C stops the server.
# ORVANE_BUILD_DIR names another build folder (default build/); ORVANE_SKIP_BUILD=1
# starts what is already built there.
set -euo pipefail

usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ $# -ge 1 ] || usage
case "$1" in -h|--help) usage ;; esac
run="$(realpath -e "$1" 2>/dev/null)" || { echo "replay.sh: no such run folder or file: $1" >&2; exit 2; }
shift
case "$run" in *:*) echo "replay.sh: the path must not hold a ':' (the connection text is split at them): $run" >&2; exit 2 ;; esac

speed=0
loop=false
port=51234
while [ $# -gt 0 ]; do
  case "$1" in
    --speed) speed="${2:?--speed needs a number}"; shift 2 ;;
    --loop) loop=true; shift ;;
    -p|--port) port="${2:?--port needs a number}"; shift 2 ;;
    *) echo "replay.sh: unknown option $1" >&2; usage ;;
  esac
done

cd "$(dirname "$0")/.."
root=$PWD
build="${ORVANE_BUILD_DIR:-$root/build}"
if [ "${ORVANE_SKIP_BUILD:-0}" != 1 ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j "$(nproc)" --target orvane-boards-server orvane-client Varkos2_Replay
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/orvane-replay.XXXXXX")"
mkdir -p "$work/data"
config="$work/orvane_config_replay.json"
python3 - "$root/config/orvane_config_qdcpos.json" "$run" "$work/data" "$speed" "$loop" >"$config" <<'PY'
import json, sys
demo_path, run, storage, speed, loop = sys.argv[1:6]
root = json.load(open(demo_path))
root["storage"]["file_path"] = storage
boards = []
for board in root["Hardware"]:
    if board.get("board_plugin") != "Varkos2_M4410_POS_QDC":
        continue
    board["board_plugin"] = board["board_family"] = "Varkos2_Replay"
    board["board_connection_string"] = "REPLAY:%s:0" % run
    board["configs"] = [{"elements": [
        {"name": n, "path": "replay\\" + n, "access": "read_write", "value_type": "u32",
         "value": v, "direct_apply": True} for n, v in (("speed", speed), ("loop", loop))]}]
    board["endpoints"] = [e for e in board["endpoints"] if e["name"] == "energy_pair"]
    board["commands"] = [c for c in board["commands"] if c.get("endpoint_type") == "energy_pair"]
    boards.append(board)
root["Hardware"] = boards
for processing in root["processing"]:
    processing["filter_chain"] = [
        c for c in processing["filter_chain"]
        if c["chain"] and c["chain"][0]["block_type"] == "source"
        and c["chain"][0]["sources"][0].get("pin") == "endpoints\\energy_pair"]
json.dump(root, sys.stdout, indent=1)
PY

# shellcheck source=scripts/start-server.sh
. "$root/scripts/start-server.sh"
start_server "$build" "$port" 300 --config "$config" --port "$port" || exit 1

chain=processing/0/filter_chain/energy/chain
for b in spectrum sum_spectrum tof position image; do
  "$client" --port "$port" query_by_json \
    "{\"path\":\"$chain/$b\",\"args\":[{\"cmd\":\"run_control\",\"status\":\"freerun\"}]}" >/dev/null || true
done

cat <<HELP

==== Replaying $run ====
Dashboard: open http://localhost:$port/ in a browser.
Progress:  $client --port $port --watch 1 /commands '{"cmd":"get_state"}'
Again from the first record:  $client --port $port /commands '{"cmd":"reset"}'
Recordings of the replay go to $work/data (configuration: $config).
Ctrl-C here stops the server.
HELP

trap - EXIT
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null; exit 0' INT TERM
wait "$server"
