"""Container layout, writer, reader, verification and summary of qh7_media."""
import hashlib
import os
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import qh7_media as M

EMPTY_SHA = hashlib.sha256(b"").digest()


def entry_at(data, k, dim=64):
    """The six packed fields, digest and feature bits of entry k of a container's bytes."""
    base = 17 + k * (53 + 2 * dim)
    fields = struct.unpack("<QIfHHB", data[base:base + 21])
    sha = data[base + 21:base + 53]
    feat = np.frombuffer(data[base + 53:base + 53 + 2 * dim], dtype="<u2")
    return fields, sha, feat


def leftovers(folder):
    return sorted(p for p in os.listdir(folder))


# ---- layout vectors ---------------------------------------------------------------------------

def test_empty_container_layout(tmp_path):
    out = tmp_path / "e.qv"
    r = M.build_payloads([], str(out))
    data = out.read_bytes()
    assert r == {"path": str(out), "frames": 0, "bytes": 49, "payload_start": 49}
    assert data[:8] == M.MAGIC == b"QH7VID01"
    assert data[8:17].hex() == "00000000400000f041"
    assert data[17:] == EMPTY_SHA


def test_one_packet_layout(tmp_path):
    out = tmp_path / "one.qv"
    r = M.build_payloads([b"0123456789"], out)
    data = out.read_bytes()
    assert (r["frames"], r["bytes"], r["payload_start"]) == (1, 240, 230)
    assert data[17:38].hex() == "00000000000000000a000000000000000000000001"
    assert data[38:70] == hashlib.sha256(b"0123456789").digest()
    assert data[70:198] == bytes(128)
    assert data[198:230] == hashlib.sha256(b"0123456789").digest()
    assert data[230:] == b"0123456789"


def test_two_packets_offsets_and_global_hash(tmp_path):
    out = tmp_path / "two.qv"
    M.build_payloads([b"abc", memoryview(bytearray(b"de"))], out)
    data = out.read_bytes()
    (off0, ln0, *_), sha0, _ = entry_at(data, 0)
    (off1, ln1, *_), sha1, _ = entry_at(data, 1)
    assert (off0, ln0, off1, ln1) == (0, 3, 3, 2)
    assert sha1 == hashlib.sha256(b"de").digest()
    assert data[17 + 2 * 181:17 + 2 * 181 + 32] == hashlib.sha256(b"abcde").digest()
    assert data.endswith(b"abcde")


@pytest.mark.parametrize("feat,expect", [
    (np.arange(10), list(range(10)) + [0] * 54),
    (np.arange(100), list(range(64))),
    (np.arange(64).reshape(8, 8) - 0.5, [v - 0.5 for v in range(64)]),
    ([[1, 2], [3, 4]], [1, 2, 3, 4] + [0] * 60),
])
def test_features_padded_cut_and_flattened(tmp_path, feat, expect):
    out = tmp_path / "f.qv"
    M.build_payloads([b"x"], out, feats=[feat])
    _, _, bits = entry_at(out.read_bytes(), 0)
    assert bits.view(np.float16).tolist() == expect


@settings(max_examples=200, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.floats(allow_nan=True, allow_infinity=True), min_size=1, max_size=64))
def test_feature_values_round_half_even_like_numpy(tmp_path, values):
    out = tmp_path / "h.qv"
    M.build_payloads([b""], out, feats=[values])
    _, _, bits = entry_at(out.read_bytes(), 0)
    with np.errstate(over="ignore"):
        want = np.asarray(values, dtype=np.float16).view(np.uint16)
    assert bits[:len(values)].tolist() == want.tolist()


packets = st.lists(st.binary(max_size=300), max_size=8)


@settings(max_examples=60, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(packets, st.sampled_from([1.0, 24.0, 25, 29.97, 30.0, 1e-3]), st.booleans())
def test_round_trip_through_reader(tmp_path, pkts, fps, with_shapes):
    out = tmp_path / "rt.qv"
    shapes = [(i + 1, 2 * i + 3, i % 4 + 1) for i in range(len(pkts))] if with_shapes else None
    r = M.build_payloads(iter(pkts), out, shapes=shapes, fps=fps)
    assert r["bytes"] == os.path.getsize(out) == 49 + 181 * len(pkts) + sum(map(len, pkts))
    f, recs, gh, ps, rate = M._index(out)
    try:
        assert f.tell() == ps == r["payload_start"]
        assert rate == float(np.float32(fps))
        assert gh == hashlib.sha256(b"".join(pkts)).digest()
        for i, (p, rec) in enumerate(zip(pkts, recs)):
            assert M._payload(f, ps, rec) == p
            assert rec["sha"] == hashlib.sha256(p).digest()
            assert rec["t"] == float(np.float32(i / fps))
            assert (rec["H"], rec["W"], rec["C"]) == (shapes[i] if shapes else (0, 0, 1))
            assert rec["feat"].dtype == np.float32 and rec["feat"].shape == (64,)
    finally:
        f.close()
    assert M.verify(out) == (True, None)


def test_shapes_and_times(tmp_path):
    out = tmp_path / "s.qv"
    M.build_payloads([b"a", b"b"], out, shapes=[], fps=25)
    f, recs, *_ = M._index(out)
    f.close()
    assert [(r["H"], r["W"], r["C"]) for r in recs] == [(0, 0, 1)] * 2
    assert recs[1]["t"] == 0.03999999910593033
    M.build_payloads([b"a"], out, shapes=[(4.9, 5.2, 3.99)])
    f, recs, *_ = M._index(out)
    f.close()
    assert (recs[0]["H"], recs[0]["W"], recs[0]["C"]) == (4, 5, 3)


def test_zero_fps(tmp_path):
    out = tmp_path / "z.qv"
    with pytest.raises(ZeroDivisionError):
        M.build_payloads([b"a"], out, fps=0)
    assert not out.exists()
    M.build_payloads([], out, fps=0)
    assert M._index(out)[4] == 0.0


# ---- nothing written before it is proven ---------------------------------------------------------

@pytest.mark.parametrize("kwargs,err", [
    (dict(shapes=[(1, 1, 1), (65536, 1, 1)]), struct.error),
    (dict(shapes=[(1, 1, 1), (1, -1, 1)]), struct.error),
    (dict(shapes=[(1, 1, 1), (1, 1, 256)]), struct.error),
    (dict(shapes=[(1, 1, 1), (1, 1)]), ValueError),
    (dict(shapes=[(1, 1, 1), (1, 2, 3, 4)]), ValueError),
    (dict(shapes=[(1, 1, 1)]), IndexError),
    (dict(feats=[[0]]), IndexError),
    (dict(feats=[[0], ["x"]]), ValueError),
    (dict(fps=1e39), OverflowError),
    (dict(fps=1e-40), OverflowError),  # the second frame's time is beyond single precision
])
def test_bad_fields_write_nothing(tmp_path, kwargs, err):
    out = tmp_path / "bad.qv"
    out.write_bytes(b"keep me")
    with pytest.raises(err):
        M.build_payloads([b"p", b"q"], out, **kwargs)
    assert out.read_bytes() == b"keep me"
    assert leftovers(tmp_path) == ["bad.qv"]


def test_bad_packets_and_paths(tmp_path):
    with pytest.raises(TypeError):
        M.build_payloads(["text"], tmp_path / "t.qv")
    with pytest.raises(FileNotFoundError):
        M.build_payloads([b"a"], tmp_path / "missing" / "t.qv")
    assert leftovers(tmp_path) == []
    with pytest.raises(TypeError):
        M.build_payloads([b"a"], tmp_path / "t.qv", None, None, 30.0, 1)


def test_writer_replaces_existing_file(tmp_path):
    out = tmp_path / "o.qv"
    out.write_bytes(b"old" * 1000)
    M.build_payloads([b"new"], out)
    assert M.verify(out) == (True, None)
    assert leftovers(tmp_path) == ["o.qv"]


# ---- verify ----------------------------------------------------------------------------------------

PKTS = [bytes([i]) * (10 + i) for i in range(7)]


@pytest.fixture
def seven(tmp_path):
    out = tmp_path / "seven.qv"
    M.build_payloads(PKTS, out, shapes=[(2, 3, 1)] * 7, feats=[[i] for i in range(7)])
    return out


def flip(path, pos, value=None):
    data = bytearray(path.read_bytes())
    data[pos] = (data[pos] ^ 0xFF) if value is None else value
    path.write_bytes(bytes(data))


def packet_pos(k):
    return 49 + 181 * 7 + sum(map(len, PKTS[:k]))


@pytest.mark.parametrize("change,expect", [
    (lambda p: flip(p, packet_pos(3)), (False, 3)),
    (lambda p: (flip(p, packet_pos(2) + 1), flip(p, packet_pos(5))), (False, 2)),
    (lambda p: flip(p, 17 + 181 * 7 + 4), (False, None)),           # stored global hash only
    (lambda p: flip(p, 17 + 181 * 4 + 21), (False, 4)),             # stored hash of frame 4 only
    (lambda p: p.write_bytes(p.read_bytes()[:packet_pos(4) + 3]), (False, 4)),  # cut in the payload
    (lambda p: flip(p, 17 + 181 * 1 + 12), (True, None)),           # a time
    (lambda p: flip(p, 17 + 181 * 1 + 16), (True, None)),           # a height
    (lambda p: flip(p, 17 + 181 * 6 + 60), (True, None)),           # a feature
])
def test_verify_outcomes(seven, change, expect):
    assert M.verify(seven) == (True, None)
    change(seven)
    assert M.verify(seven) == expect


@pytest.mark.parametrize("content", [b"", b"QH7VID0", b"QH7V\x01\x00\x00\x00" + bytes(60), b"NOTMEDIA" + bytes(41)])
def test_not_a_container(tmp_path, content):
    p = tmp_path / "x.bin"
    p.write_bytes(content)
    for fn in (M._index, M.verify, M.info):
        with pytest.raises(ValueError, match="^not an QH-7 media container$"):
            fn(p)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        M.verify(tmp_path / "nope.qv")
    with pytest.raises(FileNotFoundError):
        M._index(str(tmp_path / "nope.qv"))


# ---- info ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n,fps,expect", [
    (0, 30.0, {"frames": 0, "fps": 30.0, "duration_s": 0, "resolution": "-"}),
    (1, 30.0, {"frames": 1, "fps": 30.0, "duration_s": 0.0, "resolution": "0x0"}),
    (3, 30.0, {"frames": 3, "fps": 30.0, "duration_s": 0.07, "resolution": "0x0"}),
    (2, 29.97, {"frames": 2, "fps": 29.969999313354492, "duration_s": 0.03, "resolution": "0x0"}),
])
def test_info(tmp_path, n, fps, expect):
    out = tmp_path / "i.qv"
    M.build_payloads([b"z"] * n, out, fps=fps)
    got = M.info(out)
    assert list(got) == ["frames", "fps", "duration_s", "resolution", "bytes"]
    assert got == dict(expect, bytes=49 + 182 * n)
    assert type(got["duration_s"]) is (int if n == 0 else float)


def test_info_resolution_is_width_by_height(tmp_path):
    out = tmp_path / "r.qv"
    M.build_payloads([b"a", b"b"], out, shapes=[(480, 640, 3), (1, 1, 1)])
    assert M.info(out)["resolution"] == "640x480"


def test_empty_index(tmp_path):
    out = tmp_path / "e.qv"
    M.build_payloads([], out)
    f, recs, gh, ps, fps = M._index(out)
    f.close()
    assert (recs, gh, ps, fps) == ([], EMPTY_SHA, 49, 30.0)
    assert M.verify(out) == (True, None)


# ---- hostile files ------------------------------------------------------------------------------------

def header(n, dim=64, fps=30.0):
    return M.MAGIC + struct.pack("<IBf", n, dim, fps)


def entry(off, ln, sha=bytes(32), dim=64):
    return struct.pack("<QIfHHB", off, ln, 0.0, 1, 1, 1) + sha + bytes(2 * dim)


def test_huge_frame_count_in_short_file(tmp_path):
    p = tmp_path / "h.qv"
    p.write_bytes(header(2**32 - 1) + entry(0, 1) * 3)
    for fn in (M._index, M.verify, M.info, M.scene_cuts):
        with pytest.raises(struct.error):
            fn(p)


def test_cut_header_and_entries(tmp_path):
    p = tmp_path / "c.qv"
    p.write_bytes(M.MAGIC + b"\x01\x00")
    with pytest.raises(struct.error, match="9 bytes"):
        M._index(p)
    p.write_bytes(header(2) + entry(0, 1) + b"\x00" * 20)
    with pytest.raises(struct.error, match="21 bytes"):
        M.verify(p)
    p.write_bytes(header(1) + entry(0, 1)[:21 + 32 + 5])     # a feature cut to an odd length
    with pytest.raises(ValueError):
        M._index(p)
    p.write_bytes(header(1) + entry(0, 1)[:21 + 10])         # the last entry's digest cut short
    f, recs, gh, ps, _ = M._index(p)
    f.close()
    assert (len(recs[0]["sha"]), recs[0]["feat"].size, gh, ps) == (10, 0, b"", 17 + 31)
    assert M.verify(p) == (False, 0)


@pytest.mark.parametrize("off,ln", [(0, 2**32 - 1), (2**64 - 1, 5), (2**64 - 1, 2**32 - 1), (3, 2**32 - 1)])
def test_packet_pointers_past_the_end(tmp_path, off, ln):
    p = tmp_path / "p.qv"
    body = b"0123456789"
    p.write_bytes(header(1) + entry(off, ln) + hashlib.sha256(body).digest() + body)
    f, recs, gh, ps, _ = M._index(p)
    try:
        got = M._payload(f, ps, recs[0])
    finally:
        f.close()
    assert got == body[off:] if off < 10 else got == b""
    assert M.verify(p) == (False, 0)
    with pytest.raises(ValueError, match="^frame 0 integrity check failed$"):
        M.get(p, 0)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.tuples(st.integers(0, 17 + 181 * 3 + 31), st.integers(0, 255)), min_size=1, max_size=6))
def test_mutated_index_raises_or_reports(tmp_path, edits):
    p = tmp_path / "m.qv"
    M.build_payloads([b"aa", b"bbb", b"c"], p, shapes=[(1, 1, 1)] * 3)
    data = bytearray(p.read_bytes())
    for pos, v in edits:
        data[pos] = v
    p.write_bytes(bytes(data))
    out = tmp_path / "copy.qv"
    calls = [M.verify, M.info, lambda q: M._index(q)[0].close(), lambda q: M.query_time(q, 0, 1),
             lambda q: M.query_similar(q, 0), M.scene_cuts, lambda q: M.get(q, -1),
             lambda q: M.clip(q, [0, -1], out), lambda q: M.redact(q, [], out)]
    for call in calls:
        try:
            call(p)
        except (ValueError, IndexError, struct.error, OverflowError, ZeroDivisionError, OSError):
            pass
    assert not out.exists() or M.verify(out) == (True, None)
