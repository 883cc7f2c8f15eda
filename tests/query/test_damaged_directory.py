"""A queryable archive whose stream directory is damaged (one byte of a stream's name or body
flipped): every query door fails in one line or gives the undamaged answer; a stream the
archive needs that went missing under a changed name never gives an answer."""
import os
import subprocess
import sys

import pytest

import exact_qcolumnar
import exact_qjson
import exact_qjson2
import qh7
import qh7reader

from conftest import stream_directory
from query_fixtures import make

qh7_rangereader = pytest.importorskip("qh7_rangereader")
qh7_duckdb = pytest.importorskip("qh7_duckdb")

# records over several lines (a quoted field holding a line break) are kept as verbatim lines
TABLE = "id,name,note,qty\n" + "".join(
    f'{i},n{i},"line one\nline two {i}",{i * 7 % 50}\n' if i % 3 == 0 else f"{i},n{i},plain {i},{i * 7 % 50}\n"
    for i in range(91))
JSONL = "".join(f'{{"a": {i}, "b": "x{i}"}}\n' if i % 5 else f"garbage {i}\n" for i in range(80))
# two templates and lines of neither (the multi-template JSON-lines codec)
JSONL2 = "".join(f'{{"a": {i}, "b": "x{i}"}}\n' if i % 3 else f'{{"z": {i}}}\n' if i % 5 else f"bad {i}\n"
                 for i in range(90))
# streams whose loss changes no answer: the optional filters, the JSON-lines path table and the
# column traits (read from the cells instead)
OPTIONAL = {"bloom", "paths", "traits"}


def codec_rows(path, qjson):
    streams = qh7.unpack(qh7._split_integrity(open(path, "rb").read())[0][5:])
    if qjson == "qjson2":
        return exact_qjson2.MultiTemplateJSON()._scan_lines(streams, {}, None)[0]
    if qjson:
        return exact_qjson.QueryableJSON()._scan_lines(streams, {}, None)[0]
    return exact_qcolumnar.QueryableColumnar().query(streams)[0]


def answers(path, qjson):
    doors = {
        "codec": lambda: codec_rows(path, qjson),
        "QH7Reader": lambda: qh7reader.QH7Reader(path).scan({}, None)[0],
        "QH7Reader-eq": lambda: qh7reader.QH7Reader(path).scan({1: ("=", "x7" if qjson else "n7")}, None)[0],
        "RangeReader": lambda: qh7_rangereader.RangeReader(path).scan()[0],
        "read_qh7": lambda: qh7_duckdb.read_qh7(path)[0].to_pylist(),
    }
    out = {}
    for door, fn in doors.items():
        try:
            out[door] = fn()
        except Exception as e:  # a damaged archive fails, with one line of text
            assert "\n" not in str(e), (door, str(e))
            out[door] = e
    return out


@pytest.fixture(scope="module", params=["qcolumnar", "qjson", "qjson2"])
def archive(request, tmp_path_factory):
    d = tmp_path_factory.mktemp("dir")
    kind = request.param
    text = {"qcolumnar": TABLE, "qjson": JSONL, "qjson2": JSONL2}[kind]
    kw = {} if kind == "qjson2" else {"row_group": 16}
    return make(d, "t", text, kind, **kw), (kind if kind == "qjson2" else kind == "qjson")


def test_every_flip_of_a_stream_name_fails_or_answers_as_before(archive, tmp_path):
    path, qjson = archive
    data = open(path, "rb").read()
    want = answers(path, qjson)
    assert all(isinstance(v, list) and v for v in want.values()), want
    bad = tmp_path / "bad.qh7"
    names = stream_directory(data)
    assert {"verbatim", "meta"} <= {n for n, *_ in names}
    for name, at, *_ in names:
        for k in range(len(name)):
            for bit in (0x01, 0x20):
                b = bytearray(data)
                b[at + k] ^= bit
                bad.write_bytes(b)
                got = answers(str(bad), qjson)
                for door, g in got.items():
                    if name.split(":")[-1] in OPTIONAL and isinstance(g, list):
                        assert g == want[door], (name, k, door)
                    else:
                        assert isinstance(g, Exception), (name, k, bit, door, len(g), len(want[door]))
                        if door != "codec":  # the codec's own API names the missing key
                            assert "damaged archive" in str(g), (name, door, g)


def test_flips_in_the_small_streams_fail_or_answer_as_before(archive, tmp_path):
    path, qjson = archive
    data = open(path, "rb").read()
    want = answers(path, qjson)
    bad = tmp_path / "bad.qh7"
    for name, _, _, body, blen in stream_directory(data):
        if name == "blocks":
            continue
        for pos in range(body, body + blen, max(1, blen // 12)):
            b = bytearray(data)
            b[pos] ^= 0x04
            bad.write_bytes(b)
            for door, g in answers(str(bad), qjson).items():
                assert isinstance(g, Exception) or g == want[door], (name, pos - body, door)


def run(*args):
    return subprocess.run([sys.executable, "-m", "qh7", *args], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))


@pytest.mark.parametrize("stream", ["meta", "row_modes", "verbatim", "index", "blocks"])
def test_the_commands_refuse_a_lost_stream_in_one_line(archive, tmp_path, stream):
    path, qjson = archive
    data = open(path, "rb").read()
    if qjson == "qjson2" and stream != "verbatim":
        stream = "t1:" + stream
    at = next(a for n, a, *_ in stream_directory(data) if n == stream)
    bad, out = tmp_path / "bad.qh7", tmp_path / "out"
    # a changed letter, and a byte that leaves the name no UTF-8
    for bit in (0x01, 0x80):
        b = bytearray(data)
        b[at] ^= bit
        bad.write_bytes(b)
        for args in (["query", str(bad)], ["sql", str(bad), "SELECT *"], ["decompress", str(bad), str(out)]):
            r = run(*args)
            assert r.returncode != 0 and r.stdout == "", (args, r.stdout[-200:])
            lines = r.stderr.strip().splitlines()
            assert len(lines) == 1 and f"damaged archive: no {stream} stream" in lines[0], (args, r.stderr)
            assert "KeyError" not in r.stderr and "UnicodeDecodeError" not in r.stderr
        assert not out.exists()
