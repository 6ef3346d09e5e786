"""GET /metrics of the built server on the demo configuration, read with the Prometheus
client library's parser and scraped by a real Prometheus.

Environment (set by CTest): ORVANE_SERVER, the server program; ORVANE_DEMO_CONFIG, the
demo configuration; PROMETHEUS (optional), the Prometheus program.
"""

import asyncio
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
import websockets
from prometheus_client.parser import text_string_to_metric_families

SERVER = os.environ.get("ORVANE_SERVER", "")
DEMO_CONFIG = os.environ.get("ORVANE_DEMO_CONFIG", "")
PROMETHEUS = os.environ.get("PROMETHEUS", "/usr/bin/prometheus")
TOKEN = "metrics-test-token-6d1f"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, timeout, what, poll=0.2):
    """Polls `condition` until it returns something true; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = condition()
        except (OSError, urllib.error.URLError, ValueError) as error:
            last = error
            if time.monotonic() >= deadline:
                raise AssertionError(f"{what}: not within {timeout} s (last: {last!r})") from error
        else:
            if last and not isinstance(last, Exception):
                return last
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {timeout} s (last: {last!r})")
        time.sleep(poll)


class Server:
    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.storage = os.path.join(folder, "storage")
        os.makedirs(self.storage)
        with open(DEMO_CONFIG, encoding="utf-8") as f:
            root = json.load(f)
        root["storage"]["file_path"] = self.storage
        # With a token set, reads must still be open: /metrics needs none.
        root.setdefault("network", {})["control_token"] = TOKEN
        self.config = os.path.join(folder, "orvane_config.json")
        with open(self.config, "w", encoding="utf-8") as f:
            json.dump(root, f, indent=2)
        env = dict(os.environ)
        env["KELVRA_SIM_RATE"] = "20000"
        env["KELVRA_SIM_SEED"] = "20240611"
        env["VARKOSHV_SIM_CHANNELS"] = "4"
        self.log_path = os.path.join(folder, "server.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [SERVER, "--config", self.config, "--port", str(self.port)],
            cwd=folder, env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def log_tail(self):
        with open(self.log_path, "rb") as f:
            return f.read()[-3000:].decode("utf-8", "replace")

    def get(self, path, headers=None):
        request = urllib.request.Request(self.url(path), headers=headers or {})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.headers.get("Content-Type"), reply.read().decode("utf-8")

    def scrape(self):
        """{family name: family} as the client library parses /metrics."""
        status, content_type, body = self.get("/metrics")
        assert status == 200
        assert content_type == CONTENT_TYPE
        return {f.name: f for f in text_string_to_metric_families(body)}

    def up(self):
        assert self.process.poll() is None, "the server ended:\n" + self.log_tail()
        return self.scrape()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=15)
        self.log.close()

    def command(self, message, route="/commands"):
        return asyncio.run(self._command(route, message))

    async def _command(self, route, message):
        uri = f"ws://127.0.0.1:{self.port}{route}?token={TOKEN}"
        async with websockets.connect(uri, max_size=None, open_timeout=10) as ws:
            await ws.send(json.dumps(message))
            return await asyncio.wait_for(ws.recv(), 30)


@pytest.fixture(scope="module")
def server():
    if not SERVER or not DEMO_CONFIG:
        pytest.fail("ORVANE_SERVER and ORVANE_DEMO_CONFIG must name the server and the demo configuration")
    folder = tempfile.mkdtemp(prefix="orvane-metrics-")
    s = Server(folder)
    try:
        wait_for(s.up, 60, "the server answers /metrics")
        yield s
    finally:
        s.stop()
        shutil.rmtree(folder, ignore_errors=True)


def value(families, family, **labels):
    """The one sample of `family` whose labels include `labels`."""
    found = [s for s in families[family].samples
             if all(s.labels.get(k) == v for k, v in labels.items())]
    assert len(found) == 1, (family, labels, families[family].samples)
    return found[0].value


def source_received(families):
    return sum(s.value for s in families["orvane_block_received"].samples
               if s.name == "orvane_block_received_total" and s.labels["type"] == "source")


def test_every_family_with_its_type(server):
    families = server.scrape()
    expected = {
        "orvane_block_received": "counter", "orvane_block_delivered": "counter",
        "orvane_block_lost": "counter", "orvane_events_lost": "counter",
        "orvane_board_lost_words": "counter", "orvane_run_running": "gauge",
        "orvane_run_events_stored": "gauge", "orvane_run_live_seconds": "gauge",
        "orvane_hv_voltage_volts": "gauge", "orvane_hv_current_microamps": "gauge",
        "orvane_hv_channel_on": "gauge", "orvane_hv_tripped": "gauge",
        "orvane_input_rate_hertz": "gauge", "orvane_storage_free_bytes": "gauge",
        "orvane_clients": "gauge",
    }
    for name, kind in expected.items():
        assert name in families, name
        assert families[name].type == kind, name
        assert families[name].documentation, name


def test_blocks_are_those_of_get_counters(server):
    counters = json.loads(server.command({"cmd": "get_counters"}))
    families = server.scrape()
    listed = {(s.labels["path"], s.labels["type"]) for s in families["orvane_block_received"].samples
              if s.name == "orvane_block_received_total"}
    chain_blocks = {(b["path"], b["type"]) for b in counters["blocks"] if b["path"].startswith("processing/")
                    and b["type"] not in ("hv",)}
    assert chain_blocks, counters
    assert chain_blocks <= listed
    boards = {s.labels["board"] for s in families["orvane_board_lost_words"].samples}
    assert boards == {b["board"] for b in counters["boards"]}


def test_counters_rise_with_acquisition(server):
    first = source_received(server.scrape())
    wait_for(lambda: source_received(server.scrape()) > first, 30, "the sources' received counts rise")
    families = server.scrape()
    # Nothing is lost on an idle machine, and the total is the blocks' and boards' sum.
    blocks_lost = sum(s.value for s in families["orvane_block_lost"].samples
                      if s.name == "orvane_block_lost_total")
    assert value(families, "orvane_events_lost") >= blocks_lost


def test_run_gauges_follow_start_and_stop(server):
    assert value(server.scrape(), "orvane_run_running") == 0
    assert json.loads(server.command({"cmd": "start_dump", "run_id": "m1"})) == [{"response": True}]
    families = server.scrape()
    assert value(families, "orvane_run_running") == 1
    wait_for(lambda: value(server.scrape(), "orvane_run_live_seconds") > 0, 30, "live seconds count")
    wait_for(lambda: value(server.scrape(), "orvane_run_events_stored") > 0, 60, "the run stores events")
    assert json.loads(server.command({"cmd": "stop_dump"})) == [{"response": True}]
    families = server.scrape()
    assert value(families, "orvane_run_running") == 0
    state = json.loads(server.command({"cmd": "get_state"}))["run"]
    assert state["state"] == "stopped"
    assert value(families, "orvane_run_events_stored") == state["events"]
    assert value(families, "orvane_run_live_seconds") == pytest.approx(state["live_s"], abs=0.01)


def test_four_hv_channels(server):
    families = server.scrape()
    for family in ("orvane_hv_voltage_volts", "orvane_hv_current_microamps", "orvane_hv_channel_on",
                   "orvane_hv_tripped"):
        samples = families[family].samples
        assert sorted(s.labels["channel"] for s in samples) == ["0", "1", "2", "3"], family
        assert {s.labels["board"] for s in samples} == {"M2270H_0"}, family
        # The channel names of the demo configuration.
        names = {s.labels["channel"]: s.labels["name"] for s in samples}
        assert names == {"0": "DET_A", "1": "DET_B", "2": "DET_C", "3": "DET_D"}, family
    assert {s.value for s in families["orvane_hv_channel_on"].samples} <= {0.0, 1.0}
    assert {s.value for s in families["orvane_hv_tripped"].samples} <= {0.0, 1.0}
    assert all(s.value == s.value for s in families["orvane_hv_voltage_volts"].samples)  # not NaN


def test_input_rates_of_the_rate_sink(server):
    samples = wait_for(lambda: server.scrape()["orvane_input_rate_hertz"].samples, 30,
                       "the rate sink has a snapshot")
    channels = [int(s.labels["channel"]) for s in samples]
    assert channels == list(range(len(channels)))
    assert all(s.value >= 0 for s in samples)


def test_storage_free_bytes(server):
    families = server.scrape()
    free = value(families, "orvane_storage_free_bytes")
    assert 0 < free <= value(families, "orvane_storage_size_bytes")


def test_clients_counts_websocket_connections(server):
    async def with_client():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/commands", open_timeout=10) as ws:
            await ws.send("{}")
            await asyncio.wait_for(ws.recv(), 10)
            return value(server.scrape(), "orvane_clients")

    assert asyncio.run(with_client()) >= 1
    wait_for(lambda: value(server.scrape(), "orvane_clients") == 0, 30, "the client is gone")


def test_same_host_checks_as_the_other_files_and_no_secret(server):
    with pytest.raises(urllib.error.HTTPError) as refused:
        server.get("/metrics", headers={"Host": "daq.attacker.example"})
    assert refused.value.code == 421
    _, _, body = server.get("/metrics")
    assert TOKEN not in body


def test_real_prometheus_scrapes_it(server, tmp_path):
    if not os.access(PROMETHEUS, os.X_OK):
        pytest.skip(f"no Prometheus at {PROMETHEUS}")
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n"
        "  scrape_interval: 1s\n"
        "  scrape_timeout: 1s\n"
        "scrape_configs:\n"
        "  - job_name: orvane\n"
        "    static_configs:\n"
        f"      - targets: ['127.0.0.1:{server.port}']\n")
    log = open(tmp_path / "prometheus.log", "wb")
    prometheus = subprocess.Popen(
        [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{port}"],
        cwd=tmp_path, stdout=log, stderr=subprocess.STDOUT)

    def query(expression):
        assert prometheus.poll() is None, (tmp_path / "prometheus.log").read_text(errors="replace")[-3000:]
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        with urllib.request.urlopen(url, timeout=5) as reply:
            answer = json.load(reply)
        assert answer["status"] == "success", answer
        return [float(r["value"][1]) for r in answer["data"]["result"]]

    try:
        assert wait_for(lambda: query('up{job="orvane"}') == [1.0], 60, "Prometheus scrapes the server")
        assert wait_for(lambda: query("count(orvane_hv_channel_on)"), 30, "HV channels stored") == [4.0]
        assert wait_for(lambda: query("orvane_run_running"), 30, "run gauge stored") in ([0.0], [1.0])
        assert wait_for(lambda: query("orvane_clients"), 30, "client gauge stored")[0] >= 0
    finally:
        prometheus.terminate()
        try:
            prometheus.wait(timeout=15)
        except subprocess.TimeoutExpired:
            prometheus.kill()
            prometheus.wait(timeout=15)
        log.close()


def test_documented_rules_and_scrape_configuration_are_valid(tmp_path):
    promtool = os.path.join(os.path.dirname(PROMETHEUS), "promtool")
    if not os.access(promtool, os.X_OK):
        pytest.skip(f"no promtool beside {PROMETHEUS}")
    doc = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "monitoring.md")
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    blocks = text.split("```yaml\n")[1:]
    assert len(blocks) == 2, "monitoring.md: a scrape configuration and a rule file"
    scrape, rules = (b.split("```", 1)[0] for b in blocks)
    (tmp_path / "orvane-alerts.yml").write_text(rules)
    (tmp_path / "prometheus.yml").write_text(scrape)
    for args in (["check", "rules", "orvane-alerts.yml"], ["check", "config", "prometheus.yml"]):
        checked = subprocess.run([promtool, *args], cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert checked.returncode == 0, checked.stdout + checked.stderr
