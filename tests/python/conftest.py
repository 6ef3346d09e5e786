"""A private board server for the Python client's tests: the demo configuration on the
simulated boards, a free port and a storage folder in a temporary directory.

ORVANE_SERVER and ORVANE_CONFIG name the server program and the demo configuration
(CTest sets them); without them the tests look in this checkout's build/."""

import json
import os
import pathlib
import socket
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

import orvane  # noqa: E402


def _program():
    return os.environ.get("ORVANE_SERVER", str(ROOT / "build" / "bin" / "orvane-boards-server"))


def _demo_config():
    return os.environ.get("ORVANE_CONFIG", str(ROOT / "config" / "orvane_config_qdcpos.json"))


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, folder, token=None, rate=20000):
        self.folder = pathlib.Path(folder)
        self.storage = self.folder / "storage"
        self.storage.mkdir(parents=True, exist_ok=True)
        self.token = token
        config = json.loads(pathlib.Path(_demo_config()).read_text())
        config["storage"]["file_path"] = str(self.storage)
        if token is not None:
            config.setdefault("network", {})["control_token"] = token
        self.config_path = self.folder / "orvane_config_qdcpos.json"
        self.config_path.write_text(json.dumps(config, indent=2))
        self.port = _free_port()
        env = dict(os.environ)
        # A busy board fills spectra within seconds; a fixed seed makes a failure repeatable.
        env.update({"KELVRA_SIM_RATE": str(rate), "KELVRA_SIM_SEED": "20240611", "VARKOSHV_SIM_CHANNELS": "4"})
        env.pop("ORVANE_TOKEN", None)
        self.log_path = self.folder / "server.log"
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [_program(), "--config", str(self.config_path), "--port", str(self.port), "--listen", "localhost"],
            cwd=self.folder, env=env, stdout=self._log, stderr=subprocess.STDOUT)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_answering(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"the server ended at start-up ({self.process.returncode}):\n{self.log()[-4000:]}")
            try:
                with orvane.Client("localhost", self.port, token="", timeout=2.0) as c:
                    c.get_state()
                return
            except orvane.OrvaneError:
                time.sleep(0.2)
        raise RuntimeError(f"the server does not answer on port {self.port}:\n{self.log()[-4000:]}")

    def client(self, token=None, timeout=15.0):
        return orvane.Client("localhost", self.port, token=token if token is not None else "", timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


def _start(tmp_path_factory, name, token=None):
    if not os.access(_program(), os.X_OK):
        pytest.fail(f"no server program at {_program()} (set ORVANE_SERVER)")
    server = Server(tmp_path_factory.mktemp(name), token=token)
    try:
        server.wait_answering()
    except BaseException:
        server.stop()
        raise
    return server


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = _start(tmp_path_factory, "server")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def guarded_server(tmp_path_factory):
    s = _start(tmp_path_factory, "guarded", token="py-client-test-token")
    yield s
    s.stop()


def await_value(condition, timeout=30.0, what="the condition"):
    return orvane.wait_until(condition, timeout=timeout, poll=0.1, what=what)
