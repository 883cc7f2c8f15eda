import io
import json
import os
import random
import tempfile

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st, HealthCheck

import exact_embed
import exact_jsondoc
import exact_log
import exact_osm_v2

from conftest import shared_file

CODECS = {
    "log": (exact_log, exact_log.LosslessLog),
    "jsondoc": (exact_jsondoc, exact_jsondoc.JSONDoc),
    "osm": (exact_osm_v2, exact_osm_v2.ColumnarOSM),
    "embed": (exact_embed, exact_embed.LosslessEmbed),
}


def encode_bytes(cls, data, max_lines=None):
    fd, path = tempfile.mkstemp()
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        return cls().encode(path, max_lines=max_lines)
    finally:
        os.unlink(path)


def roundtrip(cls, data, max_lines=None):
    streams, stats, source = encode_bytes(cls, data, max_lines)
    assert isinstance(stats, dict)
    assert all(isinstance(k, str) and isinstance(v, bytes) for k, v in streams.items())
    assert cls().decode(streams) == source
    return streams, source


def npy(arr):
    b = io.BytesIO()
    np.save(b, arr)
    return b.getvalue()


# ---- round trips ------------------------------------------------------------------------

log_text = st.lists(
    st.one_of(st.sampled_from(["INFO", "ERROR", "user", "blk_", "=", "[", "]", ":", "0", "007", "-"]),
              st.from_regex(r"[0-9]{1,25}", fullmatch=True),
              st.text(alphabet="ab\x01\x02\x03 \t\r\n\x00\xff", max_size=6)),
    max_size=40).map(lambda parts: " ".join(parts).encode("latin-1"))

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=8),
    lambda c: st.lists(c, max_size=4) | st.dictionaries(st.text(max_size=5), c, max_size=4), max_leaves=20)
json_text = st.tuples(json_values, st.sampled_from([None, 0, 2, "\t"])).map(
    lambda a: json.dumps(a[0], indent=a[1], ensure_ascii=False).encode("utf-8"))

osm_line = st.tuples(
    st.sampled_from(["\t", "  ", "", " "]), st.sampled_from(["node", "tag", "nd", "way"]),
    st.lists(st.tuples(st.sampled_from(["id", "lat", "lon", "k", "v", "timestamp", "x.y"]),
                       st.one_of(st.integers(-10**19, 10**19).map(str),
                                 st.floats(-180, 180).map(lambda f: f"{f:.7f}".rstrip("0")),
                                 st.sampled_from(["2012-05-02T14:50:31Z", "2012-13-02T14:50:31Z", "-0", "0.10",
                                                  "00", "1.", "-0.0000000"]),
                                 st.text(alphabet="ab' =<>\x00", max_size=5)),
                       st.sampled_from(['"', "'"])), max_size=5),
    st.sampled_from(["/>", ">", "", "\r"])).map(
    lambda t: t[0] + "<" + t[1] + "".join(f" {n}={q}{v}{q}" for n, v, q in t[2]) + t[3])
osm_text = st.lists(osm_line, max_size=12).map(lambda ls: "\n".join(ls).encode("utf-8"))

dtypes = st.sampled_from(["<u2", ">u2", "<i4", ">i8", "|u1", "<f8", "<f4", "<c16", "|S3", "<U2", "|b1"])
npy_bytes = st.tuples(dtypes, st.integers(0, 50), st.binary(max_size=9), st.randoms()).map(
    lambda t: npy(np.frombuffer(t[3].randbytes(t[1] * np.dtype(t[0]).itemsize), dtype=t[0])) + t[2])

SHAPED = {"log": log_text, "jsondoc": json_text, "osm": osm_text, "embed": npy_bytes}


@pytest.mark.parametrize("name", CODECS)
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_any_bytes_round_trip(name, data):
    raw = data.draw(st.one_of(st.binary(max_size=300), SHAPED[name]))
    streams, source = roundtrip(CODECS[name][1], raw)
    assert source == raw


@pytest.mark.parametrize("name", CODECS)
@pytest.mark.parametrize("limit", [0, 1, 2, -1, 10**30, -10**30])
def test_line_limit_keeps_a_slice_of_lines(name, limit):
    raw = b"a 1\nb 22\r\n\nc 333\n"
    lines = raw.split(b"\n")[:-1]
    kept = lines[:limit]
    _, source = roundtrip(CODECS[name][1], raw, limit)
    assert source == b"\n".join(kept) + b"\n"  # the file's final line feed stays
    _, whole = roundtrip(CODECS[name][1], raw.rstrip(b"\n"), limit)
    assert whole == b"\n".join(raw.rstrip(b"\n").split(b"\n")[:limit])


def test_line_limit_of_a_bad_type():
    with pytest.raises(TypeError):
        encode_bytes(exact_log.LosslessLog, b"x\n", "3")


@settings(max_examples=100, deadline=None)
@given(lines=st.lists(st.text(alphabet="ab 1\t\x01\x03\xe9\n", max_size=12), max_size=30),
       trailing=st.booleans(), cut=st.integers(1, 7))
def test_log_chunks_decode_alone(lines, trailing, cut):
    enc = exact_log.LosslessLog()
    chunks = [lines[i:i + cut] for i in range(0, len(lines), cut)] or [[]]
    for i, ch in enumerate(chunks):
        tnl = trailing if i == len(chunks) - 1 else True
        streams, stats = enc.encode_lines(ch, tnl)
        assert stats["lines"] == len(ch)
        want = ("\n".join(ch) + ("\n" if tnl else "")).encode("latin-1")
        assert exact_log.LosslessLog().decode(streams) == want


def test_log_splits_templates_digits_and_variables():
    lines = [f"081109 2036{i:02d} INFO block blk_{1000 + i} served to host{i % 3}x" for i in range(3000)]
    lines.append("one odd line")
    streams, stats = exact_log.LosslessLog().encode_lines(lines, True)
    assert stats["templates"] == 2 and stats["variables"] == 3
    assert streams["templates"].count(b"\x01") == 4  # 081109, 2036nn, blk_nnnn, hostN
    assert exact_log.LosslessLog().decode(streams) == ("\n".join(lines) + "\n").encode()


def big_log(kind, n=20000):
    """Lines enough for the decoder to cut them into stretches: counters that step (values held
    as differences), or values drawn at random (held as themselves), with zero-padded and
    longer-than-18-digit runs, rare words and the code bytes among them."""
    rnd = random.Random(kind)
    words = ["served", "deleting", "open", "x\x01y", "\x03"]
    out = []
    for i in range(n):
        v = i * 7 if kind == "steps" else rnd.randrange(10**rnd.randrange(1, 19))
        t = i % 86400 if kind == "steps" else rnd.randrange(86400)
        line = (f"081109 {t:06d} INFO dfs.{words[i % 5]} blk_{v} to /10.{t % 250}.{v % 97}.3:50010 "
                f"size {rnd.randrange(10**6)} id {10**20 + v}")
        if i % 9 == 0:
            line += f" rare{rnd.randrange(10**9)}z{i}"
        if i % 13 == 0:
            line = f"{i} {v:030d} {'q' * (i % 7)}\t{v}"
        out.append(line)
    return out


@pytest.mark.parametrize("kind,mode", [("steps", 0), ("random", 1)])
def test_log_decodes_the_same_in_stretches(kind, mode, monkeypatch):
    lines = big_log(kind)
    for trailing in (True, False):
        streams, _ = exact_log.LosslessLog().encode_lines(lines, trailing)
        assert streams["meta"][-1] == mode
        want = ("\n".join(lines) + ("\n" if trailing else "")).encode("latin-1")
        for workers in ("1", "2", "3", "8"):
            monkeypatch.setenv("QH7_DECODE_WORKERS", workers)
            assert exact_log.LosslessLog().decode(streams) == want
            pieces = []
            assert exact_log.LosslessLog()._decode_to(streams, pieces.append) == len(want)
            assert b"".join(pieces) == want and (workers == "1" or len(pieces) > 1)


def test_log_damage_fails_alike_in_stretches(monkeypatch):
    streams, _ = exact_log.LosslessLog().encode_lines(big_log("steps", 12000), True)
    rng = random.Random(3)

    def outcome(bad, workers, piecewise=False):
        monkeypatch.setenv("QH7_DECODE_WORKERS", workers)
        try:
            if not piecewise:
                return exact_log.LosslessLog().decode(bad)
            pieces = []
            exact_log.LosslessLog()._decode_to(bad, pieces.append)
            return b"".join(pieces)
        except (ValueError, KeyError, OverflowError) as e:
            return type(e), str(e)

    cases = list(mutations(streams, rng))
    for n in ("tpl_ids", "numfmt", "nums", "vars", "bignums"):
        v = streams[n]
        for _ in range(12):  # a byte changed anywhere, the later stretches included
            b = bytearray(v)
            b[rng.randrange(len(b))] = rng.randrange(256)
            cases.append({**streams, n: bytes(b)})
    failed = 0
    for bad in cases:
        serial = outcome(bad, "1")
        failed += not isinstance(serial, bytes)
        assert outcome(bad, "8") == serial == outcome(bad, "8", piecewise=True)
    assert failed > len(cases) // 2
    source = outcome(streams, "1")
    monkeypatch.setattr(exact_log, "_MAX_DECODE_OUT", len(source) - 1)
    assert outcome(streams, "8") == outcome(streams, "8", True) == (ValueError, "log: decoded size exceeds ceiling")


def test_jsondoc_keeps_keys_in_a_vocabulary():
    doc = json.dumps([{"name": f"n{i}", "size": i, "ok": i % 2 == 0, "x": None, "f": 1.5e3} for i in range(50)])
    streams, source = roundtrip(exact_jsondoc.JSONDoc, doc.encode())
    assert streams["keyvocab"].count(b'"') == 5
    assert b"name" not in streams["skeleton"] and b"n49" in streams["strings"]


def test_osm_values_go_to_columns_by_kind():
    raw = (b'<osm version="0.6">\n'
           b'\t<node id="21911863" lat="43.7370125" lon="7.422028" timestamp="2012-05-02T14:50:31Z" user="Scrup"/>\n'
           b'\t<node id="21911864" lat="43.7370126" lon="-7.4" timestamp="2012-05-02T14:50:32Z" user="x"/>\n'
           b'\t<node id="007" lat="1.50" lon="7.0000000" timestamp="2012-02-30T00:00:00Z" user="y"/>\n')
    streams, _ = roundtrip(exact_osm_v2.ColumnarOSM, raw)
    texts = streams["texts"].split(b"\0")
    # non-canonical forms stay text: 007, 1.50, 7.0000000 and a date that does not exist
    assert texts == [b"Scrup", b"x", b"007", b"1.50", b"7.0000000", b"2012-02-30T00:00:00Z", b"y", b""]


@pytest.mark.parametrize("dtype,transform", [("<u2", 1), (">i4", 2), ("<f8", 0), ("|u1", 1), ("<U3", 0)])
def test_embed_planes(dtype, transform):
    arr = np.arange(40, dtype=np.int64).astype(dtype)
    w = np.dtype(dtype).itemsize
    raw = npy(arr) + b"x" * (w - 1)
    streams, _ = roundtrip(exact_embed.LosslessEmbed, raw)
    assert [k for k in streams if k.startswith("p")] == [f"p{i}" for i in range(w)]
    assert streams["meta"][2] == transform and streams.get("tail", b"") == b"x" * (w - 1)


@pytest.mark.parametrize("name,path", [
    ("log", "logs/loghub/HDFS/HDFS_2k.log"), ("log", "logs/loghub/Windows/Windows_2k.log"),
    ("jsondoc", "json/vega/us-10m.json"), ("osm", "osm/monaco_2014.osm"),
    ("embed", "numeric/scipy-ecg/ecg.npy")])
def test_real_files(name, path):
    p = shared_file(path)
    streams, stats, source = CODECS[name][1]().encode(str(p))
    assert source == p.read_bytes()
    assert CODECS[name][1]().decode(streams) == source


# ---- damage and ceilings ----------------------------------------------------------------

SAMPLES = {
    "log": b"\n".join(b"2015-10-18 18:01:%02d INFO x%d=%d [main] 0%d" % (i % 60, i, i * 7, i) for i in range(200)),
    "jsondoc": json.dumps({"a": [1, -2, 3.5, "s\\\"q", True, None], "b": {"c": "d" * 30}} ).encode() * 5,
    "osm": b'<osm>\n' + b"\n".join(b'\t<node id="%d" lat="43.%07d" v="t%d" ts="2012-05-02T14:50:%02dZ"/>'
                                    % (i, i * 13, i % 4, i % 60) for i in range(80)),
    "embed": npy(np.arange(300, dtype="<u2")) + b"!",
}


def mutations(streams, rng):
    names = list(streams)
    for n in names:
        v = streams[n]
        for cut in {0, 1, len(v) // 2, max(len(v) - 1, 0)}:
            yield {**streams, n: v[:cut]}
        for _ in range(6):
            if v:
                b = bytearray(v)
                b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
                yield {**streams, n: bytes(b)}
        yield {**streams, n: v + b"\x00\xff"}
        yield {k: x for k, x in streams.items() if k != n}
        yield {**streams, n: b"\xff" * 12}


@pytest.mark.parametrize("name", CODECS)
def test_damaged_sets_raise_never_crash(name):
    cls = CODECS[name][1]
    streams, _ = roundtrip(cls, SAMPLES[name])
    rng = random.Random(7)
    for bad in mutations(streams, rng):
        try:
            out = cls().decode(bad)
        except (ValueError, KeyError, OverflowError):
            continue
        assert isinstance(out, bytes)


@pytest.mark.parametrize("name", CODECS)
def test_decoded_size_ceiling(name, monkeypatch):
    mod, cls = CODECS[name]
    streams, source = roundtrip(cls, SAMPLES[name])
    monkeypatch.setattr(mod, "_MAX_DECODE_OUT", len(source))
    assert cls().decode(streams) == source
    monkeypatch.setattr(mod, "_MAX_DECODE_OUT", len(source) - 1)
    with pytest.raises(ValueError, match=f"^{name}: decoded size exceeds ceiling$"):
        cls().decode(streams)
