"""orvane-inspect --to hdf5 read back with h5py, event for event against the binary
records (read here with the documented layout) and orvane-inspect's own CSV form."""

import json
import os
import struct
import subprocess

import h5py
import numpy as np
import pytest

INSPECT = os.environ.get("ORVANE_INSPECT", "orvane-inspect")
RECORD = struct.Struct("<QIIIIB")


def event_bytes(events, created=b"1700000000"):
    out = bytearray(b"ORVS" + created)
    for ts, ch, raw, low, flags in events:
        out += RECORD.pack(ts, ch, raw, raw, low, flags)
    return bytes(out)


def some_events(n, base):
    # Timestamps above 2^53 catch a detour through doubles.
    return [((1 << 60) + base + 7 * i, i % 33, (i * 37) % 65536, 0x40000000 + i, i % 4) for i in range(n)]


def read_binary(path):
    data = open(path, "rb").read()
    assert data[:4] == b"ORVS"
    events, pos = [], 14
    while pos + 25 <= len(data):
        ts, ch, raw, raw2, low, flags = RECORD.unpack_from(data, pos)
        if raw != raw2:
            break
        events.append((ts, ch, raw, low, flags))
        pos += 25
    return events


def inspect(*args):
    return subprocess.run([INSPECT, *map(str, args)], capture_output=True, text=True, timeout=120)


def rows(dataset):
    e = dataset[:]
    return list(zip(e["timestamp"].tolist(), e["channel"].tolist(), e["energy_raw"].tolist(),
                    e["energy_low"].tolist(), e["flags"].tolist()))


def csv_events(path):
    out = inspect("--to", "csv", path)
    assert out.returncode in (0, 1), out.stderr
    return [tuple(int(v) for v in line.split(",")[:3]) for line in out.stdout.splitlines()]


SPECTRUM = {"path": "energy/spect", "type": "spectrum", "parameters": [{"name": "bin_number", "value": 4}],
            "data": [{"data": [1, 2, 3, 4]}, {"data": [0, 0, 9, 1]}, {"data": [5, 0, 0, 0]}]}
IMAGE = {"path": "energy/image", "type": "image", "parameters": [], "data": {"data": [[1, 2], [3, 4], [5, 6]]}}
RATES = {"path": "rates/sink", "type": "rate_counters_sink", "parameters": [],
         "data": {"period_s": 1, "t0_channel": -1, "points": [[1700000000000, 1.5, 2.5, 0.0],
                                                                [1700000001000, 3.25, 4.0, 1.0]]}}


@pytest.fixture
def run_folder(tmp_path):
    """A stopped run: three event files of one dumper (index 10 sorts after 2), a rate
    file and a statistics file that are not events, histograms and the summary."""
    files = {"dump_0.bin": some_events(50, 0), "dump_2.bin": some_events(70000, 10**6),
             "dump_10.bin": some_events(3, 10**9)}
    for name, events in files.items():
        (tmp_path / name).write_bytes(event_bytes(events))
    (tmp_path / "rates_0.bin").write_bytes(b"ORVR" + bytes(4) + struct.pack("<q", 1700000000))
    (tmp_path / "dump_0.stat").write_text("RUNNING_TIME_s,TOTAL_EVENTS,EVENT_RATE_hz,USED_SPACE_byte\n1,50,50,1264\n")
    (tmp_path / "histograms").mkdir()
    for name, saved in (("spect", SPECTRUM), ("image", IMAGE), ("rates", RATES)):
        (tmp_path / "histograms" / f"{name}.json").write_text(json.dumps(saved))
    summary = {"run_id": "103", "started": "2026-12-12T10:00:00.123Z", "events_stored": 70053,
               "events_lost": 0, "errors": [], "files": [{"name": "dump_0.bin", "size": 1264}],
               "interrupted": False}
    (tmp_path / "run_summary.json").write_text(json.dumps(summary))
    return tmp_path, ["dump_0.bin", "dump_2.bin", "dump_10.bin"], summary


def test_run_folder_converts_event_for_event(run_folder, tmp_path_factory):
    folder, order, summary = run_folder
    out = tmp_path_factory.mktemp("out") / "run.h5"
    result = inspect(folder, "--to", "hdf5", "--output", out)
    assert result.returncode == 0, result.stderr
    want = [e for name in order for e in read_binary(folder / name)]
    with h5py.File(out, "r") as f:
        events = f["events"]
        assert events.compression == "gzip" and events.chunks is not None
        assert rows(events) == want
        # The CSV columns keep their names and values.
        assert [r[:3] for r in rows(events)] == [e for name in order for e in csv_events(folder / name)]
        assert [n for n in events.attrs["files"]] == order
        assert events.attrs["file_events"].tolist() == [50, 70000, 3]

        assert f.attrs["run_id"] == "103"
        assert f.attrs["events_stored"] == 70053
        assert f.attrs["interrupted"] == np.False_
        assert json.loads(f.attrs["files"]) == summary["files"]

        spect = f["histograms/spect"]
        assert spect["data"][:].tolist() == [c["data"] for c in SPECTRUM["data"]]
        assert spect["data"].dtype.kind == "u"  # counts stay integers
        assert spect.attrs["type"] == "spectrum" and spect.attrs["path"] == "energy/spect"
        assert json.loads(spect.attrs["parameters"]) == SPECTRUM["parameters"]
        assert f["histograms/image/data"][:].tolist() == IMAGE["data"]["data"]
        rates = f["histograms/rates"]
        assert rates["points"][:].tolist() == RATES["data"]["points"]
        assert rates["points"].dtype.kind == "f"
        assert rates.attrs["t0_channel"] == -1


def test_single_event_file_converts(tmp_path):
    path = tmp_path / "dump_0.bin"
    path.write_bytes(event_bytes(some_events(1000, 5)))
    out = tmp_path / "one.h5"
    result = inspect("--to", "hdf5", "-o", out, path)
    assert result.returncode == 0, result.stderr
    with h5py.File(out, "r") as f:
        assert rows(f["events"]) == read_binary(path)
        assert "histograms" not in f


@pytest.mark.parametrize("cut", [1, 24], ids=["one_byte_of_a_record", "all_but_one_byte"])
def test_cut_file_converts_its_whole_records_and_says_so(tmp_path, cut):
    path = tmp_path / "dump_0.bin"
    whole = event_bytes(some_events(20, 0))
    path.write_bytes(whole + whole[14:14 + cut])
    out = tmp_path / "cut.h5"
    result = inspect("--to", "hdf5", "--output", out, path)
    assert result.returncode == 1
    assert "truncated at byte offset 514" in result.stderr
    assert "20 complete records" in result.stderr
    with h5py.File(out, "r") as f:
        assert rows(f["events"]) == read_binary(path)


def test_damaged_record_in_a_run_stops_that_file_only(run_folder, tmp_path_factory):
    folder, order, _ = run_folder
    data = bytearray((folder / "dump_2.bin").read_bytes())
    data[14 + 100 * 25 + 16] ^= 0xFF  # the copy of the raw energy of record 100
    (folder / "dump_2.bin").write_bytes(bytes(data))
    out = tmp_path_factory.mktemp("out") / "run.h5"
    result = inspect(folder, "--to", "hdf5", "--output", out)
    assert result.returncode == 1
    assert f"damaged at byte offset {14 + 100 * 25}" in result.stderr
    with h5py.File(out, "r") as f:
        assert f["events"].attrs["file_events"].tolist() == [50, 100, 3]
        assert rows(f["events"]) == [e for name in order for e in read_binary(folder / name)]


@pytest.mark.parametrize("name,content", [
    ("rates_0.bin", b"ORVR" + bytes(4) + struct.pack("<q", 1700000000)),
    ("notes.txt", b"operator notes\n"),
], ids=["rate_file", "not_a_recording"])
def test_other_files_are_refused_without_output(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    out = tmp_path / "x.h5"
    result = inspect("--to", "hdf5", "--output", out, path)
    assert result.returncode != 0
    assert result.stderr
    assert not out.exists()
