#!/usr/bin/env bash
# A small cluster on this machine: one NATS broker with JetStream (or three clustered
# nodes with --nodes 3), two board servers
# ("crate1", "crate2": simulated boards with different seeds) that publish their sorted
# energy events and follow the cluster's runs, and one aggregating server that merges
# both streams, records them and serves the merged dashboard.
#
#   scripts/run-cluster.sh [--nodes 1|3]
#
# Ports: broker NATS_PORT (default 4222; with three nodes NATS_PORT..NATS_PORT+2 for
# clients and NATS_CLUSTER_PORT..+2, default 6222, for routes); crates 51241 and 51242;
# aggregator 51234. With three nodes the blocks make the stream with three replicas
# (their "replicas" parameter) and every server is given all three nodes' urls.
# Configurations, broker store and recordings go to $build/cluster (removed at each start
# unless ORVANE_KEEP_CLUSTER=1). ORVANE_BUILD_DIR names another build folder (default
# build/); ORVANE_SKIP_BUILD=1 starts what is already built there. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build="${ORVANE_BUILD_DIR:-$root/build}"
nats_port="${NATS_PORT:-4222}"
cluster_port="${NATS_CLUSTER_PORT:-6222}"
work="$build/cluster"
nodes=1
while [ $# -gt 0 ]; do
  case "$1" in
    --nodes) nodes="${2:-}"; shift 2 ;;
    --nodes=*) nodes="${1#--nodes=}"; shift ;;
    *) echo "usage: $0 [--nodes 1|3]" >&2; exit 2 ;;
  esac
done
case "$nodes" in 1|3) ;; *) echo "--nodes takes 1 or 3" >&2; exit 2 ;; esac
urls=""
for ((i = 0; i < nodes; i++)); do urls+="${urls:+,}nats://127.0.0.1:$((nats_port + i))"; done

if [ "${ORVANE_SKIP_BUILD:-0}" != 1 ]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j "$(nproc)" --target orvane-boards-server orvane-client orvane-inspect \
    Varkos2_M4410_POS_QDC Varkos2_HV
fi
command -v nats-server >/dev/null || { echo "nats-server is not installed (scripts/install-deps.sh)" >&2; exit 1; }

[ "${ORVANE_KEEP_CLUSTER:-0}" = 1 ] || rm -rf "$work"
mkdir -p "$work/nats" "$work/crate1/data" "$work/crate2/data" "$work/aggregator/data"

# The three configurations, made from the demo one.
python3 - "$root/config/orvane_config_qdcpos.json" "$work" "$urls" "$nodes" <<'PY'
import copy, json, sys
demo = json.load(open(sys.argv[1]))
work, urls, replicas = sys.argv[2], sys.argv[3], int(sys.argv[4])
energy = next(c for p in demo["processing"] for c in p["filter_chain"] if c["name"] == "energy")

def config(name, chain, boards=True):
    c = copy.deepcopy(demo)
    c["storage"]["file_path"] = f"{work}/{name}/data"
    c["nats"] = {"url": urls, "name": name}
    if boards:
        # A crate takes its runs from the aggregator's cluster start_dump / stop_dump.
        c["nats"]["follow_runs"] = True
    if not boards:
        # An aggregator takes its events from the stream; a server needs no board for that.
        del c["Hardware"]
    c["processing"] = [{"filter_chain": [{"enable": True, "name": "energy", "chain": chain}]}]
    return c

def block(kind, name, source, params, outputs=0):
    return {"block_type": kind, "name": name, "data_type": "energy", "input_count": 1 if source else 0,
            "output_count": outputs, "sources": [{"source": source, "pin": "0"}] if source else [],
            "parameters": [{"param_name": k, "param_value": v} for k, v in params.items()]}

# A crate: board -> sorter -> tee -> its own event dumper and the publisher.
for crate in ("crate1", "crate2"):
    by_name = {b["name"]: b for b in energy["chain"]}
    tee = copy.deepcopy(by_name["fanout"]); tee["output_count"] = 2
    dumper = copy.deepcopy(by_name["event_dumper"]); dumper["sources"] = [{"source": "fanout", "pin": "0"}]
    publish = block("nats_publish", "publish", None, {"subject": f"orvane.{crate}.energy", "stream": "ORVANE",
                                                         "replicas": replicas})
    publish.update(input_count=1, sources=[{"source": "fanout", "pin": "1"}])
    chain = [by_name["qdc_energy"], by_name["sorter"], tee, dumper, publish]
    json.dump(config(crate, chain), open(f"{work}/{crate}/config.json", "w"), indent=1)

# The aggregator: the demo energy chain with the board source replaced by the subscriber.
chain = copy.deepcopy(energy["chain"])
chain[0] = block("nats_subscribe", "qdc_energy", None,
                 {"subject": "orvane.*.energy", "stream": "ORVANE", "durable": "aggregator",
                  "replicas": replicas}, outputs=1)
json.dump(config("aggregator", chain, boards=False), open(f"{work}/aggregator/config.json", "w"), indent=1)
PY

pids=()
stop_all() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap stop_all INT TERM EXIT

if [ "$nodes" = 1 ]; then
  nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$work/nats" >"$work/nats/broker.log" 2>&1 &
  pids+=($!)
else
  for ((i = 0; i < nodes; i++)); do
    routes=""
    for ((k = 0; k < nodes; k++)); do
      [ "$k" = "$i" ] || routes+="${routes:+,}nats://127.0.0.1:$((cluster_port + k))"
    done
    mkdir -p "$work/nats/n$((i + 1))"
    nats-server -js -a 127.0.0.1 -p "$((nats_port + i))" -sd "$work/nats/n$((i + 1))" \
      --server_name "n$((i + 1))" --cluster_name orvane --cluster "nats://127.0.0.1:$((cluster_port + i))" \
      --routes "$routes" >"$work/nats/n$((i + 1)).log" 2>&1 &
    pids+=($!)
  done
fi
cd "$build/bin"
start() { # name port seed
  KELVRA_SIM_SEED="$3" ./orvane-boards-server --config "$work/$1/config.json" --port "$2" \
    --log-file "$work/$1/server.log" >/dev/null 2>&1 &
  pids+=($!)
}
start aggregator 51234 0
start crate1 51241 1
start crate2 51242 2

for port in 51234 51241 51242; do
  for ((tries = 0; tries < 150; tries++)); do
    ./orvane-client --port "$port" --timeout 500 /commands '{"cmd":"get_state"}' >/dev/null 2>&1 && break
    sleep 0.2
  done
done

chain=processing/0/filter_chain/energy/chain
cat <<HELP

==== Cluster running: broker $urls, crates on 51241 and 51242, aggregator on 51234 ====
Merged dashboard: http://localhost:51234/   Logs and data: $work/<server>/
In a second terminal (folder $build/bin):

  # one run of the whole cluster: the aggregator records the merged stream, each crate
  # its own events beside it, all under the same run id
  ./orvane-client --port 51234 --timeout 60000 /commands '{"cmd":"start_dump","run_id":"1","cluster":true}'
  ./orvane-client --port 51234 --timeout 60000 /commands '{"cmd":"stop_dump","cluster":true}'
  ./orvane-inspect $work/aggregator/data/1/event_dumper_0.bin
  cat $work/aggregator/data/1/run_summary.json    # "cluster": each crate's counts
  # or each server's own run, one port at a time (crates first at the stop)
  for p in 51234 51241 51242; do ./orvane-client --port \$p /commands '{"cmd":"start_dump","run_id":"2"}'; done
  for p in 51241 51242 51234; do ./orvane-client --port \$p /commands '{"cmd":"stop_dump"}'; done
  # events published, acknowledged and the time a publisher was held back
  ./orvane-client --port 51241 query_by_json '{"path":"$chain/publish","args":[{"cmd":"get_status"}]}'
  ./orvane-client --port 51234 query_by_json '{"path":"$chain/qdc_energy","args":[{"cmd":"get_status"}]}'
  ./orvane-client --port 51234 /commands '{"cmd":"get_counters"}'

Ctrl-C here stops the cluster.
HELP

wait -n "${pids[@]}" || true
