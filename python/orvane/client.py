"""WebSocket client of the Orvane board server.

The server routes each text message by the URL path of its connection: /commands
reaches the global commands block, /query_by_json the block whose full path is the
message's "path". Every text message gets exactly one text reply, so the client keeps
one connection per route and asks one question at a time on it.

AsyncClient is the asyncio API; Client runs the same on an event loop of its own in a
background thread, so it also works inside a notebook whose loop is already running.
"""

import asyncio
import json
import numbers
import os
import threading
import time
import urllib.parse

import numpy as np
import websockets
import websockets.exceptions

from .errors import (BadReply, ConnectionFailed, EmptyReply, NotAuthorized, OrvaneError, Refused,
                     RunFolderExists, Timeout)

DEFAULT_PORT = 51234
COMMANDS = "/commands"
QUERY = "/query_by_json"

# get_data selects channels by a list; the server ignores those beyond the block's
# channel count. Asking for 0..4095 reads every channel of any board without knowing
# the block's size (the request stays far below the server's 1 MiB message limit).
ALL_CHANNELS = 4096

# A 32 x 65536 spectrum is about 5 MB of text; websockets' default limit is 1 MiB.
MAX_REPLY_BYTES = 256 << 20


def token_from_environment(token=None):
    """The token to present: `token` when given, else ORVANE_TOKEN, else ''."""
    text = token if token is not None else os.environ.get("ORVANE_TOKEN", "")
    text = text.strip()
    if "\n" in text or "\r" in text:
        raise ValueError("the control token must be one line")
    return text


def check_reply(text, route, message):
    """The reply text parsed as JSON; raises for an empty reply and for a refusal."""
    if text is None or text == "":
        raise EmptyReply(route, message)
    try:
        reply = json.loads(text)
    except ValueError as e:
        raise BadReply(f"reply on {route} is not JSON ({e}): {text[:200]}") from None
    first = reply[0] if isinstance(reply, list) and reply and isinstance(reply[0], dict) else None
    if first is None and isinstance(reply, dict):
        first = reply
    if first is not None:
        response = first.get("response")
        if response is False or response == "error":
            reason = first.get("reason")
            reason = None if reason is None else str(reason)
            if reason == "not authorized":
                raise NotAuthorized(reason, reply)
            raise Refused(reason, reply)
        if response == "Existing Folder":
            raise RunFolderExists("Existing Folder", reply)
        # A spectrum block's fit answers {"error": reason} when it cannot fit.
        if isinstance(reply, dict) and isinstance(reply.get("error"), str):
            raise Refused(reply["error"], reply)
    return reply


def _url(host, port, route):
    route = "/" + route.lstrip("/")
    if ":" in host and not host.startswith("["):
        host = f"[{host}]"
    return f"ws://{host}:{int(port)}{urllib.parse.quote(route, safe='/')}"


def _channel_rows(reply, path):
    if not isinstance(reply, list) or not all(isinstance(r, dict) and isinstance(r.get("data"), list)
                                              for r in reply):
        raise BadReply(f"get_data of {path} is not a list of channels: {str(reply)[:200]}")
    return [r["data"] for r in reply]


class AsyncClient:
    """asyncio client. Each method sends one message and returns the parsed reply;
    refusals raise Refused (NotAuthorized, RunFolderExists), an empty reply EmptyReply."""

    def __init__(self, host="localhost", port=DEFAULT_PORT, token=None, timeout=10.0):
        self.host = host
        self.port = int(port)
        self.timeout = float(timeout)
        self._token = token_from_environment(token)
        self._sockets = {}
        self._locks = {}

    # -- transport ---------------------------------------------------------------------

    def url(self, route):
        return _url(self.host, self.port, route)

    async def _open(self, route):
        ws = self._sockets.get(route)
        if ws is not None and not ws.closed:
            return ws
        self._sockets.pop(route, None)
        headers = [("Authorization", f"Bearer {self._token}")] if self._token else None
        try:
            ws = await websockets.connect(self.url(route), extra_headers=headers, open_timeout=self.timeout,
                                          max_size=MAX_REPLY_BYTES, compression=None)
        except websockets.exceptions.InvalidStatusCode as e:
            raise ConnectionFailed(f"{self.url(route)} refused the connection: HTTP {e.status_code}") from None
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
            raise ConnectionFailed(f"cannot reach {self.url(route)}: {e or type(e).__name__}") from None
        self._sockets[route] = ws
        return ws

    async def request(self, route, message):
        """Sends `message` (a dict, or a text sent as it is) on `route` and returns the
        reply text unchecked ('' when nothing handled it)."""
        text = message if isinstance(message, str) else json.dumps(message)
        lock = self._locks.setdefault(route, asyncio.Lock())
        async with lock:
            ws = await self._open(route)
            try:
                await ws.send(text)
                reply = await asyncio.wait_for(ws.recv(), self.timeout)
            except asyncio.TimeoutError:
                # A late reply would answer the next question: start afresh.
                self._sockets.pop(route, None)
                await ws.close()
                raise Timeout(f"no reply on {route} within {self.timeout:g} s to {text[:200]}") from None
            except websockets.exceptions.ConnectionClosed as e:
                self._sockets.pop(route, None)
                raise ConnectionFailed(f"connection to {self.url(route)} dropped before the reply ({e})") from None
            except asyncio.CancelledError:
                # Interrupted while the reply was on its way: it must not answer the next one.
                self._sockets.pop(route, None)
                ws.transport.abort()
                raise
        if isinstance(reply, bytes):
            raise BadReply(f"binary reply on {route}")
        return reply

    async def send(self, route, message):
        """Sends `message` on `route`; the reply parsed, or an exception (check_reply)."""
        text = message if isinstance(message, str) else json.dumps(message)
        return check_reply(await self.request(route, text), route, text)

    async def command(self, cmd, **fields):
        """A command of the commands block (/commands): {"cmd": cmd, **fields}."""
        return await self.send(COMMANDS, {"cmd": cmd, **fields})

    async def query(self, path, cmd, **args):
        """A command of the block whose full path is `path` (/query_by_json)."""
        return await self.send(QUERY, {"path": path, "args": [{"cmd": cmd, **args}]})

    async def close(self):
        sockets, self._sockets = list(self._sockets.values()), {}
        for ws in sockets:
            await ws.close()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()

    # -- recording runs ----------------------------------------------------------------

    async def start_dump(self, run_id, stop_after_s=None, stop_after_events=None):
        """Starts recording run `run_id` (its folder must not exist yet); it stops by itself
        after `stop_after_s` live seconds or `stop_after_events` stored events when given."""
        fields = {"run_id": str(run_id)}
        if stop_after_s is not None:
            fields["stop_after_s"] = stop_after_s
        if stop_after_events is not None:
            fields["stop_after_events"] = stop_after_events
        await self.command("start_dump", **fields)

    async def pause_dump(self):
        await self.command("pause_dump")

    async def restart_dump(self):
        """Resumes a paused run."""
        await self.command("restart_dump")

    async def stop_dump(self):
        """Stops the run; its histograms and run_summary.json follow in the run folder."""
        await self.command("stop_dump")

    async def get_state(self):
        """{"run": {...}, "sources": [...], "interrupted": [...]} (docs/counters.md)."""
        return await self.command("get_state")

    async def get_counters(self):
        """{"lost": N, "blocks": [{"path", "type", "received", "delivered", "lost"}, ...]}."""
        return await self.command("get_counters")

    async def get_run_info(self):
        return await self.command("get_run_info")

    # -- acquisition -------------------------------------------------------------------

    async def start_acquisition(self, endpoint):
        """Starts the board of source block `endpoint` (its name)."""
        await self.command("start", endpoint=endpoint)

    async def stop_acquisition(self, endpoint):
        await self.command("stop", endpoint=endpoint)

    async def reset_acquisition(self):
        """Restarts every source's board with empty buffers."""
        await self.command("reset")

    # -- spectra and other histograms ----------------------------------------------------

    async def spectrum(self, path, channels=None):
        """Counts of a spectrum (also pair_spectrum, tof_histogram) as a numpy int64 array.

        channels: None for every channel (2-D, row c is channel c); an int for that channel
        (1-D); a list for those channels (2-D, rows in ascending channel order)."""
        single = isinstance(channels, numbers.Integral)
        if channels is None:
            wanted = list(range(ALL_CHANNELS))
        elif single:
            wanted = [int(channels)]
        else:
            wanted = sorted({int(c) for c in channels})
        if wanted and wanted[0] < 0:
            raise ValueError("channels are numbered from 0")
        rows = _channel_rows(await self.query(path, "get_data", channels=wanted), path)
        # The block leaves out channels it does not have: those beyond its count.
        if channels is not None and len(rows) != len(wanted):
            missing = ", ".join(str(c) for c in wanted[len(rows):])
            raise OrvaneError(f"{path} has no channel {missing} ({len(rows)} of those asked exist)")
        if len({len(r) for r in rows}) > 1:
            raise BadReply(f"get_data of {path}: channels of different lengths")
        counts = np.array(rows, dtype=np.int64).reshape(len(rows), len(rows[0]) if rows else 0)
        return counts[0] if single else counts

    async def run_control(self, path, status):
        """Sets the block counting (status "freerun") or not ("idle", its counts stay)."""
        if status not in ("freerun", "idle"):
            raise ValueError('status must be "freerun" or "idle"')
        await self.query(path, "run_control", status=status)

    async def data_status(self, path):
        """The block's run status: "freerun" or "idle"."""
        reply = await self.query(path, "data_get_status")
        try:
            return reply[0]["status"]
        except (LookupError, TypeError):
            raise BadReply(f"data_get_status of {path}: {str(reply)[:200]}") from None

    async def reset_histogram(self, path):
        """Clears the block's counts."""
        await self.query(path, "reset")

    async def fit(self, path, channel, lo, hi):
        """The block's own peak fit (Gaussian plus linear background) of `channel` between
        `lo` and `hi` on its axis: {"centroid", "centroid_error", "fwhm", "fwhm_error",
        "area", "area_error", "background": [a, b], "chi2_ndf"}. Refused: the block's reason."""
        return await self.query(path, "fit", channel=channel, **{"from": lo, "to": hi})

    # -- high voltage ------------------------------------------------------------------

    async def hv_values(self, path, which="all"):
        """Settings and readings of HV block `path` ("Hardware/<board>"): a dict of a value
        per board parameter and a list per channel parameter (v_set, v_mon, status, ...).
        which="read_only" gives the readings only."""
        if which not in ("all", "read_only"):
            raise ValueError('which must be "all" or "read_only"')
        reply = await self.query(path, "get_all_ch_values", param=which)
        if which == "read_only":
            values = {}
            for entry in reply.get("data", []) if isinstance(reply, dict) else []:
                values.update(entry)
            return values
        if not isinstance(reply, dict):
            raise BadReply(f"get_all_ch_values of {path}: {str(reply)[:200]}")
        return {k: v for k, v in reply.items() if k != "response"}

    async def hv_channel_on(self, path, channel):
        await self.query(path, "hv_channel_on", channel=channel)

    async def hv_channel_off(self, path, channel):
        await self.query(path, "hv_channel_off", channel=channel)

    async def hv_channel_set(self, path, channel, param, value):
        """Set-point `param` (v_set, i_set, ramp_up, ramp_down, trip, i_monitor_range,
        power_down) of `channel` to `value`; the server checks it against the board."""
        await self.query(path, "hv_channel_set", channel=channel, param=param, value=value)

    async def hv_channel_reset_trip(self, path, channel):
        """Clears a trip by switching the channel on again."""
        await self.query(path, "hv_channel_reset_trip", channel=channel)

    async def hv_on(self):
        """Opens the global enable of every HV board (commands block)."""
        await self.command("hv_on")

    async def hv_off(self):
        await self.command("hv_off")


_PUBLIC = [name for name, value in vars(AsyncClient).items()
           if not name.startswith("_") and asyncio.iscoroutinefunction(value) and name != "close"]


class Client:
    """Blocking client with the methods of AsyncClient. Use it as a context manager, or
    call close() when done."""

    def __init__(self, host="localhost", port=DEFAULT_PORT, token=None, timeout=10.0):
        self._async = AsyncClient(host, port, token, timeout)
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="orvane-client", daemon=True)
        self._thread.start()

    @property
    def host(self):
        return self._async.host

    @property
    def port(self):
        return self._async.port

    def url(self, route):
        return self._async.url(route)

    def _run(self, coroutine):
        if not self._thread.is_alive():
            coroutine.close()
            raise OrvaneError("the client is closed")
        future = asyncio.run_coroutine_threadsafe(coroutine, self._loop)
        try:
            return future.result()
        except BaseException:
            future.cancel()
            raise

    def close(self):
        if not self._thread.is_alive():
            return
        try:
            self._run(self._async.close())
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join()
            self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _blocking(name):
    coroutine_function = getattr(AsyncClient, name)

    def method(self, *args, **kwargs):
        return self._run(coroutine_function(self._async, *args, **kwargs))

    method.__name__ = name
    method.__qualname__ = f"Client.{name}"
    method.__doc__ = coroutine_function.__doc__
    return method


for _name in _PUBLIC:
    setattr(Client, _name, _blocking(_name))


def wait_until(condition, timeout=30.0, poll=0.2, what="the condition"):
    """Calls condition() every `poll` seconds until it returns something true, and
    returns that; raises Timeout after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Timeout(f"{what} did not happen within {timeout:g} s")
        time.sleep(poll)
