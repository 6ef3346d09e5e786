#!/usr/bin/env bash
# Builds the server, its board plugins, the simulated boards and the tools, then starts the
# server on the demo configuration and, once it listens, prints how to talk to it.
#
#   scripts/run-demo.sh                 port 51234
#   scripts/run-demo.sh --port 52000    any further options go to the server
#
# The simulated QDC board produces KELVRA_SIM_RATE interactions per second (default 5000).
# Ctrl-C stops the server. ORVANE_BUILD_DIR names another build folder (default build/);
# ORVANE_SKIP_BUILD=1 starts what is already built there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build="${ORVANE_BUILD_DIR:-$root/build}"
config="$root/config/orvane_config_qdcpos.json"

if [ "${ORVANE_SKIP_BUILD:-0}" != 1 ]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j "$(nproc)" --target orvane-boards-server orvane-client orvane-inspect \
    Varkos2_M4410_POS_QDC Varkos2_HV
fi

port=51234
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    -p|--port) port="${args[$((i + 1))]:-$port}" ;;
    --port=*) port="${args[$i]#--port=}" ;;
  esac
done

# The configuration's storage folder "../data" is seen from the server's working folder,
# build/bin, so recordings land in build/data.
mkdir -p "$build/data"
# shellcheck source=scripts/start-server.sh
. "$root/scripts/start-server.sh"
# A server that does not answer is left running: its log above says why.
start_server "$build" "$port" 150 --config "$config" "$@" || true

chain=processing/0/filter_chain/energy/chain
cat <<HELP

==== The Orvane board server listens on ws://localhost:$port ====
Dashboard: open http://localhost:$port/ in a browser.
In a second terminal (folder $build/bin):

  # spectra, time of flight, position and image into freerun
  for b in spectrum tof position image; do
    ./orvane-client --port $port query_by_json '{"path":"$chain/'\$b'","args":[{"cmd":"run_control","status":"freerun"}]}'
  done
  # spectrum of channel 0, once a second (1 bin = 1 keV of the input's share of the charge)
  ./orvane-client --port $port --watch 1 query_by_json '{"path":"$chain/spectrum","args":[{"cmd":"get_data","channels":[0]}]}'
  # position heat map (the five collimator slits) and input rates
  ./orvane-client --port $port query_by_json '{"path":"$chain/position","args":[{"cmd":"get_data","source":"heatmap"}]}'
  ./orvane-client --port $port query_by_json '{"path":"processing/0/filter_chain/rates/chain/rates","args":[{"cmd":"get_data","source":"immediate"}]}'
  # oscilloscope: enable channels 0 and 2, read the traces
  ./orvane-client --port $port /oscilloscope '{"cmd":"set_channel","ch_enable":[1,0,1]}'
  ./orvane-client --port $port /oscilloscope '{"cmd":"require_data"}'
  # a recording run into $build/data/7, checked with orvane-inspect
  ./orvane-client --port $port /commands '{"cmd":"start_dump","run_id":"7"}'
  ./orvane-client --port $port /commands '{"cmd":"get_run_info"}'
  ./orvane-client --port $port /commands '{"cmd":"stop_dump"}'
  ./orvane-inspect ../data/7/event_dumper_0.bin
  # high voltage on, watch the channels ramp
  ./orvane-client --port $port /commands '{"cmd":"hv_on"}'
  ./orvane-client --port $port --watch 1 /hv '{"args":[{"cmd":"get_all_ch_values","param":"read_only"}]}'

Ctrl-C here stops the server.
HELP

trap - EXIT
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null; exit 0' INT TERM
wait "$server"
