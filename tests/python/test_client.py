"""The Python client: reply checks and the handshake on a stand-in server, then runs,
counters, spectra, HV channels and the control token against the built board server."""

import asyncio
import json
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest
import websockets

import orvane
from conftest import ROOT, await_value

SPECTRUM = "processing/0/filter_chain/energy/chain/spectrum"
SUM_SPECTRUM = "processing/0/filter_chain/energy/chain/sum_spectrum"
HV = "Hardware/M2270H_0"


# -- replies ---------------------------------------------------------------------------

REFUSALS = [
    ("reason", '[{"response": false, "reason": "run 7 is running: stop it first"}]',
     orvane.Refused, "run 7 is running: stop it first"),
    ("no_reason", '[{"response": false}]', orvane.Refused, None),
    ("not_authorized", '[{"response": false, "reason": "not authorized"}]', orvane.NotAuthorized, "not authorized"),
    ("existing_folder", '[{"response": "Existing Folder"}]', orvane.RunFolderExists, "Existing Folder"),
    ("fit_error", '{"error": "the range holds fewer than 6 bins"}', orvane.Refused,
     "the range holds fewer than 6 bins"),
    ("board_error", '{"response":"error", "reason":"Board not connected"}', orvane.Refused, "Board not connected"),
]


@pytest.mark.parametrize("text,kind,reason", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusal_raises_with_its_reason(text, kind, reason):
    with pytest.raises(kind) as caught:
        orvane.check_reply(text, "/commands", "{}")
    assert caught.value.reason == reason
    if reason is not None:
        assert reason in str(caught.value)


ACCEPTED = [
    ("ok", '[{"response": true}]'),
    ("status", '[{"response": true, "status":"idle"}]'),
    ("state", '{"run": {"state": "none"}, "sources": [], "interrupted": []}'),
    ("hv_values", '{"response":"ok","v_set":[900,850]}'),
    ("spectrum", '[{"data":[0,1,2]}]'),
    ("no_channels", "[]"),
]


@pytest.mark.parametrize("text", [a[1] for a in ACCEPTED], ids=[a[0] for a in ACCEPTED])
def test_answer_is_returned_parsed(text):
    assert orvane.check_reply(text, "/commands", "{}") == json.loads(text)


def test_empty_reply_raises():
    with pytest.raises(orvane.EmptyReply):
        orvane.check_reply("", "/query_by_json", '{"path": "nowhere"}')


def test_token_argument_wins_over_environment(monkeypatch):
    monkeypatch.setenv("ORVANE_TOKEN", " from-env \n")
    assert orvane.token_from_environment() == "from-env"
    assert orvane.token_from_environment("given") == "given"
    assert orvane.token_from_environment("") == ""
    with pytest.raises(ValueError):
        orvane.token_from_environment("two\nlines")


def test_numpy_fit_finds_a_known_peak():
    rng = np.random.default_rng(7)
    edges = np.arange(1025.0)
    x = 0.5 * (edges[1:] + edges[:-1])
    expected = 2000.0 / (12.0 * np.sqrt(2 * np.pi)) * np.exp(-0.5 * ((x - 400.0) / 12.0) ** 2) + 8.0 - 0.004 * x
    fit = orvane.fit_gaussian(rng.poisson(expected), 300, 500, edges=edges)
    assert abs(fit["centroid"] - 400.0) < 4 * fit["centroid_error"]
    assert abs(fit["area"] - 2000.0) < 4 * fit["area_error"]
    assert abs(fit["fwhm"] - 12.0 * 2.3548) < 4 * fit["fwhm_error"]
    assert 0.5 < fit["chi2_ndf"] < 2.0
    # The same counts on an axis of 10 units per bin.
    scaled = orvane.fit_gaussian(rng.poisson(expected), 3000, 5000, edges=edges * 10)
    assert abs(scaled["centroid"] - 4000.0) < 4 * scaled["centroid_error"]


def test_numpy_fit_refuses_a_short_range():
    with pytest.raises(ValueError):
        orvane.fit_gaussian(np.ones(100), 10, 14)


# -- handshake and time-outs on a stand-in server ----------------------------------------

class StandIn:
    """A WebSocket server on its own thread that records each handshake's headers and
    path and answers with answer(path, message); None sends nothing back."""

    def __init__(self, answer):
        self.answer = answer
        self.handshakes = []
        self.ready = threading.Event()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        assert self.ready.wait(10)

    async def _serve(self, ws, path):
        self.handshakes.append((path, ws.request_headers.copy()))
        async for message in ws:
            reply = self.answer(path, message)
            if reply is not None:
                await ws.send(reply)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(websockets.serve(self._serve, "127.0.0.1", 0))
        self.port = self.server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    def close(self):
        async def shut():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(shut(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


@pytest.fixture
def stand_in():
    servers = []

    def make(answer):
        servers.append(StandIn(answer))
        return servers[-1]

    yield make
    for s in servers:
        s.close()


def test_token_from_environment_goes_as_bearer_header(stand_in, monkeypatch):
    monkeypatch.setenv("ORVANE_TOKEN", "s3cret")
    server = stand_in(lambda path, message: '[{"response": true}]')
    with orvane.Client("127.0.0.1", server.port) as c:
        c.stop_dump()
    path, headers = server.handshakes[0]
    assert path == "/commands"
    assert headers.get("Authorization") == "Bearer s3cret"
    # Programs send no Origin: the server's browser check would refuse a foreign one.
    assert "Origin" not in headers


def test_no_token_sends_no_authorization(stand_in, monkeypatch):
    monkeypatch.delenv("ORVANE_TOKEN", raising=False)
    server = stand_in(lambda path, message: '{"run": {"state": "none"}}')
    with orvane.Client("127.0.0.1", server.port) as c:
        c.get_state()
    assert "Authorization" not in server.handshakes[0][1]


def test_late_reply_never_answers_the_next_question(stand_in):
    # The first question is answered only after the client gave up on it.
    def answer(path, message):
        cmd = json.loads(message)["cmd"]
        if cmd == "get_counters":
            return None
        return json.dumps({"run": {"state": "none"}, "asked": cmd})

    server = stand_in(answer)
    with orvane.Client("127.0.0.1", server.port, timeout=2.0) as c:
        with pytest.raises(orvane.Timeout):
            c.get_counters()
        assert c.get_state()["asked"] == "get_state"
    assert len(server.handshakes) == 2


def test_unreachable_server_raises_connection_failed():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with orvane.Client("127.0.0.1", port, timeout=2) as c:
        with pytest.raises(orvane.ConnectionFailed):
            c.get_state()


# -- the board server ------------------------------------------------------------------

def _source(counters, name):
    return next(b for b in counters["blocks"] if b["path"].endswith("/chain/" + name))


def test_run_is_counted_stopped_and_summarised(server):
    with server.client() as c:
        received_before = _source(c.get_counters(), "qdc_energy")["received"]
        c.start_dump("py-run-1")
        state = await_value(lambda: (lambda s: s if s["run"]["events"] > 0 else None)(c.get_state()),
                            what="events stored by the run")
        assert state["run"]["state"] == "running" and state["run"]["run_id"] == "py-run-1"
        await_value(lambda: _source(c.get_counters(), "qdc_energy")["received"] > received_before,
                    what="events read by the source")
        c.stop_dump()
        stopped = c.get_state()["run"]
        assert stopped["state"] == "stopped"
    summary_file = server.storage / "py-run-1" / "run_summary.json"
    await_value(summary_file.exists, what="run_summary.json")
    summary = json.loads(summary_file.read_text())
    assert summary["run_id"] == "py-run-1"
    assert summary["events_stored"] >= stopped["events"] > 0
    assert summary["interrupted"] is False


def test_pause_and_resume(server):
    with server.client() as c:
        c.start_dump("py-run-2")
        c.pause_dump()
        assert c.get_state()["run"]["state"] == "paused"
        with pytest.raises(orvane.Refused) as caught:
            c.pause_dump()
        assert caught.value.reason == "cannot pause: run py-run-2 is paused"
        c.restart_dump()
        assert c.get_state()["run"]["state"] == "running"
        c.stop_dump()
        assert c.get_state()["run"]["state"] == "stopped"


def test_run_ends_at_its_event_limit(server):
    with server.client() as c:
        c.start_dump("py-run-3", stop_after_events=2000)
        run = await_value(lambda: (lambda r: r if r["state"] == "stopped" else None)(c.get_state()["run"]),
                          what="the run to stop at its limit")
        assert run["run_id"] == "py-run-3" and run["events"] >= 2000


START_REFUSALS = [
    ("slash", {"run_id": "a/b"},
     "run_id must be a folder name: no slash or backslash, not . or .."),
    ("dot_dot", {"run_id": ".."},
     "run_id must be a folder name: no slash or backslash, not . or .."),
    ("zero_seconds", {"run_id": "py-never", "stop_after_s": 0}, "stop_after_s must be a number above 0"),
    ("negative_events", {"run_id": "py-never", "stop_after_events": -5},
     "stop_after_events must be a number above 0"),
]


@pytest.mark.parametrize("fields,reason", [r[1:] for r in START_REFUSALS], ids=[r[0] for r in START_REFUSALS])
def test_start_refused_with_reason(server, fields, reason):
    with server.client() as c:
        with pytest.raises(orvane.Refused) as caught:
            c.start_dump(**fields)
        assert caught.value.reason == reason
    assert not (server.storage / "py-never").exists()


def test_start_on_an_existing_folder_is_refused(server):
    (server.storage / "py-taken").mkdir()
    with server.client() as c:
        with pytest.raises(orvane.RunFolderExists):
            c.start_dump("py-taken")
        assert c.get_state()["run"]["run_id"] != "py-taken"


def test_spectra_read_as_numpy_arrays(server):
    with server.client() as c:
        c.run_control(SPECTRUM, "freerun")
        c.run_control(SUM_SPECTRUM, "freerun")
        assert c.data_status(SPECTRUM) == "freerun"
        await_value(lambda: c.spectrum(SUM_SPECTRUM).sum() > 5000, what="counts in the sum spectrum")
        c.run_control(SPECTRUM, "idle")
        c.run_control(SUM_SPECTRUM, "idle")
        counts = c.spectrum(SPECTRUM)
        assert counts.shape == (32, 2048) and counts.dtype == np.int64
        assert counts.sum() > 0
        assert np.array_equal(c.spectrum(SPECTRUM, 5), counts[5])
        assert np.array_equal(c.spectrum(SPECTRUM, [7, 2]), counts[[2, 7]])
        pairs = c.spectrum(SUM_SPECTRUM)
        assert pairs.shape == (16, 2048) and pairs.sum() > 0
        with pytest.raises(orvane.OrvaneError, match="no channel 32"):
            c.spectrum(SPECTRUM, [31, 32])


def test_numpy_fit_agrees_with_the_block_fit(server):
    with server.client() as c:
        c.run_control(SUM_SPECTRUM, "freerun")
        await_value(lambda: c.spectrum(SUM_SPECTRUM).sum() > 20000, timeout=60, what="a filled sum spectrum")
        c.run_control(SUM_SPECTRUM, "idle")
        total = c.spectrum(SUM_SPECTRUM).sum(axis=0)
        ours = orvane.fit_gaussian(total, 560, 760)
        channel = int(np.argmax(c.spectrum(SUM_SPECTRUM)[:, 600:720].sum(axis=1)))
        theirs = c.fit(SUM_SPECTRUM, channel, 560, 760)
        mine = orvane.fit_gaussian(c.spectrum(SUM_SPECTRUM, channel), 560, 760)
        # The 662 keV line of the simulated source (sum spectrum: gain 1, one bin per unit).
        assert abs(ours["centroid"] - 662) < 15
        error = np.hypot(theirs["centroid_error"], mine["centroid_error"])
        assert abs(theirs["centroid"] - mine["centroid"]) < 3 * error
        assert abs(theirs["area"] - mine["area"]) < 3 * np.hypot(theirs["area_error"], mine["area_error"])
        with pytest.raises(orvane.Refused, match="reversed or empty"):
            c.fit(SUM_SPECTRUM, channel, 760, 560)


def test_example_script_runs_and_fits(server, tmp_path):
    script = ROOT / "docs" / "examples" / "fit_a_peak.py"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), MPLBACKEND="Agg")
    env.pop("ORVANE_TOKEN", None)
    done = subprocess.run([sys.executable, str(script), "--port", str(server.port), "--seconds", "2",
                           "--run-id", "py-example"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "run py-example:" in done.stdout
    centroid = float(re.search(r"numpy fit, all channels: centroid ([0-9.]+)", done.stdout).group(1))
    assert abs(centroid - 662) < 15
    assert (server.storage / "py-example").is_dir()


def test_acquisition_stops_and_starts_by_source_name(server):
    def running(c):
        return {s["name"]: s["running"] for s in c.get_state()["sources"]}["qdc_rates"]

    with server.client() as c:
        c.stop_acquisition("qdc_rates")
        assert running(c) is False
        c.start_acquisition("qdc_rates")
        assert running(c) is True
        with pytest.raises(orvane.Refused) as caught:
            c.stop_acquisition("no_such_source")
        assert caught.value.reason is None


def test_async_client_reads_state_and_spectrum(server):
    async def read():
        async with orvane.AsyncClient("localhost", server.port, token="") as c:
            state, counts = await asyncio.gather(c.get_state(), c.spectrum(SUM_SPECTRUM, 0))
            return state, counts

    state, counts = asyncio.run(read())
    assert state["run"]["state"] in ("none", "stopped")
    assert counts.shape == (2048,)


def test_unknown_block_path_raises_empty_reply(server):
    with server.client() as c:
        with pytest.raises(orvane.EmptyReply):
            c.spectrum("processing/0/filter_chain/energy/chain/no_such_block")


def test_hv_set_point_set_and_read_back(server):
    with server.client() as c:
        before = c.hv_values(HV)
        assert len(before["v_set"]) == 4
        target = 950.0 if before["v_set"][2] != 950.0 else 940.0
        c.hv_channel_set(HV, 2, "v_set", target)
        values = await_value(lambda: (lambda v: v if v["v_set"][2] == target else None)(c.hv_values(HV)),
                             what="v_set read back")
        assert values["v_set"][:2] == before["v_set"][:2]


def test_hv_channel_switches_on_and_off(server):
    with server.client() as c:
        c.hv_channel_on(HV, 1)
        await_value(lambda: c.hv_values(HV)["status"][1] in (1, 2), what="channel 1 on or ramping up")
        c.hv_channel_off(HV, 1)
        await_value(lambda: c.hv_values(HV, "read_only")["status"][1] in (0, 3), what="channel 1 off")


HV_REFUSALS = [
    ("negative", (2, "v_set", -5), "v_set must be 0 or more"),
    ("unknown_param", (2, "colour", 1),
     '"colour" is not a channel set-point (v_set, i_set, ramp_up, ramp_down, trip, i_monitor_range, power_down)'),
    ("no_channel", (9, "v_set", 100), "channel 9 is not on board M2270H_0"),
]


@pytest.mark.parametrize("args,reason", [r[1:] for r in HV_REFUSALS], ids=[r[0] for r in HV_REFUSALS])
def test_hv_set_point_refused_with_reason(server, args, reason):
    with server.client() as c:
        with pytest.raises(orvane.Refused) as caught:
            c.hv_channel_set(HV, *args)
        assert caught.value.reason == reason


# -- control token ---------------------------------------------------------------------

def test_without_the_token_control_is_refused_and_reads_stay_open(guarded_server):
    with guarded_server.client(token="") as c:
        with pytest.raises(orvane.NotAuthorized):
            c.start_dump("py-guarded-0")
        v_set = c.hv_values(HV)["v_set"][0]
        with pytest.raises(orvane.NotAuthorized):
            c.hv_channel_set(HV, 0, "v_set", v_set + 10)
        assert c.hv_values(HV)["v_set"][0] == v_set
        assert c.get_state()["run"]["state"] == "none"
        assert "blocks" in c.get_counters()
    assert not (guarded_server.storage / "py-guarded-0").exists()


def test_a_wrong_token_is_refused(guarded_server):
    with guarded_server.client(token="not-the-token") as c:
        with pytest.raises(orvane.NotAuthorized):
            c.start_dump("py-guarded-1")


def test_with_the_token_control_succeeds(guarded_server, monkeypatch):
    with guarded_server.client(token=guarded_server.token) as c:
        c.start_dump("py-guarded-2")
        assert c.get_state()["run"]["state"] == "running"
        c.stop_dump()
    # The same token from the environment.
    monkeypatch.setenv("ORVANE_TOKEN", guarded_server.token)
    with orvane.Client("localhost", guarded_server.port) as c:
        c.start_dump("py-guarded-3")
        c.stop_dump()
    assert (guarded_server.storage / "py-guarded-3").is_dir()


@pytest.fixture(autouse=True)
def no_run_left_behind(request):
    # A test that fails mid-run must not make the next start_dump refuse "stop it first".
    yield
    for name in ("server", "guarded_server"):
        if name in request.fixturenames:
            s = request.getfixturevalue(name)
            with s.client(token=s.token or "") as c:
                try:
                    c.stop_dump()
                except orvane.Refused:
                    pass
