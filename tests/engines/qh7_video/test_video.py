"""Frame-sequence engine: predictors, the QH7V container, Y4M input and the command line."""
import lzma
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import qh7_video as v
from conftest import shared_file

I64 = np.int64
DECODE_ERRORS = (ValueError, IndexError, KeyError, AssertionError, OverflowError, struct.error, OSError,
                 zlib.error, lzma.LZMAError)
INT64_MIN, INT64_MAX = -2**63, 2**63 - 1


def frames_strategy(max_side=40, elements=st.integers(INT64_MIN, INT64_MAX)):
    return st.tuples(st.integers(0, max_side), st.integers(0, max_side), st.integers(1, 4)).flatmap(
        lambda s: st.lists(hnp.arrays(I64, (s[0], s[1]), elements=elements), min_size=s[2], max_size=s[2]))


# ---- gradient predictor ----

def grad_by_the_steps(x):
    a = np.zeros_like(x); a[:, 1:] = x[:, :-1]
    b = np.zeros_like(x); b[1:, :] = x[:-1, :]
    c = np.zeros_like(x); c[1:, 1:] = x[:-1, :-1]
    with np.errstate(over="ignore"):
        return ((x - a) - b) + c


@pytest.mark.parametrize("frame, residual", [
    ([[5, 7, 4]], [[5, 2, -3]]),
    ([[5], [7], [4]], [[5], [2], [-3]]),
    ([[9]], [[9]]),
    ([[3, 3], [3, 3]], [[3, 0], [0, 0]]),
])
def test_gradient_examples(frame, residual):
    assert v._grad_fwd(np.array(frame, I64)).tolist() == residual
    assert v._grad_inv(np.array(residual, I64)).tolist() == frame


@settings(max_examples=60, deadline=None)
@given(hnp.arrays(I64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=12),
                  elements=st.integers(INT64_MIN, INT64_MAX)))
def test_gradient_inverts_and_follows_the_whole_array_steps(x):
    r = v._grad_fwd(x)
    assert r.dtype == I64 and np.array_equal(r, grad_by_the_steps(x))
    assert np.array_equal(v._grad_inv(r), x)


# ---- motion predictor ----

def motion_by_the_steps(cur, prev, block=16, search=4):
    H, W = cur.shape
    nby, nbx = H // block, W // block
    Hc, Wc = nby * block, nbx * block
    pred = prev.copy()
    best = np.full((nby, nbx), np.iinfo(np.int64).max, dtype=np.int64)
    bmv = np.zeros((nby, nbx, 2), dtype=np.int64)
    curc = cur[:Hc, :Wc]
    for dy in range(-search, search + 1):
        for dx in range(-search, search + 1):
            ys, xs = np.arange(Hc) + dy, np.arange(Wc) + dx
            if ys[0] < 0 or xs[0] < 0 or ys[-1] >= H or xs[-1] >= W:
                continue
            shifted = prev[dy:dy + Hc, dx:dx + Wc]
            with np.errstate(over="ignore"):
                sad = np.abs(curc - shifted).reshape(nby, block, nbx, block).sum(axis=(1, 3))
            upd = sad < best
            best[upd] = sad[upd]
            bmv[upd] = (dy, dx)
    mvs = []
    for by in range(nby):
        for bx in range(nbx):
            dy, dx = bmv[by, bx]
            y, x = by * block, bx * block
            pred[y:y + block, x:x + block] = prev[y + dy:y + dy + block, x + dx:x + dx + block]
            mvs += [dy, dx]
    return pred, np.array(mvs, dtype=np.int64)


@settings(max_examples=40, deadline=None)
@given(st.sampled_from([(16, 16), (18, 16), (20, 37), (32, 48), (35, 21)]), st.integers(0, 2**32), st.booleans())
def test_motion_search_follows_the_steps(shape, seed, wide):
    rng = np.random.default_rng(seed)
    hi = 2**62 if wide else 8
    prev = rng.integers(-hi, hi, size=(shape[0] + 4, shape[1] + 4), dtype=np.int64)
    cur = prev[2:2 + shape[0], 1:1 + shape[1]].copy()  # a real shift, so the search has work
    prev = prev[:shape[0], :shape[1]].copy()
    pred, mvs = v._motion_predict(cur, prev)
    want_pred, want_mvs = motion_by_the_steps(cur, prev)
    assert np.array_equal(pred, want_pred) and np.array_equal(mvs, want_mvs)
    with np.errstate(over="ignore"):
        assert np.array_equal(v._motion_reconstruct(prev, mvs, cur - pred), cur)
    assert np.array_equal(v._motion_reconstruct(prev, np.concatenate([mvs, [9, 9]]), np.zeros_like(cur)), pred)


def test_motion_grid_edges():
    prev = np.arange(32 * 48, dtype=I64).reshape(32, 48)
    pred, mvs = v._motion_predict(np.roll(prev, 1, axis=1), prev)
    assert mvs.tolist() == [0] * 12 and np.array_equal(pred, prev)
    prev = np.random.default_rng(3).integers(0, 255, (20, 37), dtype=I64)
    pred, mvs = v._motion_predict(prev[::-1].copy(), prev)
    assert len(mvs) == 4 and all(0 <= m <= 4 for m in mvs)
    assert np.array_equal(pred[16:], prev[16:]) and np.array_equal(pred[:, 32:], prev[:, 32:])
    prev = np.random.default_rng(4).integers(0, 255, (18, 16), dtype=I64)
    assert v._motion_predict(np.vstack([prev[2:], prev[:2]]), prev)[1].tolist() == [2, 0]
    flat = np.zeros((20, 20), I64)  # every offset ties: the first in scan order stays
    assert v._motion_predict(flat, flat)[1].tolist() == [0, 0]


@pytest.mark.parametrize("call, exc", [
    (lambda: v._motion_predict(np.zeros((15, 40), I64), np.zeros((15, 40), I64)), IndexError),
    (lambda: v._motion_predict(np.zeros(40, I64), np.zeros(40, I64)), ValueError),
    (lambda: v._motion_reconstruct(np.zeros((16, 16), I64), [0], np.zeros((16, 16), I64)), IndexError),
    (lambda: v._motion_reconstruct(np.zeros((16, 16), I64), [1, 0], np.zeros((16, 16), I64)), ValueError),
    (lambda: v._motion_reconstruct(np.zeros((32, 32), I64), [0, 0] * 3 + [1, 0], np.zeros((32, 32), I64)), ValueError),
    (lambda: v._motion_reconstruct(np.zeros((16, 16), I64), [2**62, 0], np.zeros((16, 16), I64)), ValueError),
])
def test_motion_refusals(call, exc):
    with pytest.raises(exc):
        call()


# ---- codec ----

@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(frames_strategy())
def test_frame_lists_round_trip(frames):
    blob = v.encode_frames(frames)
    back = v.decode_frames(blob)
    assert len(back) == len(frames)
    for a, b in zip(frames, back):
        assert b.dtype == I64 and b.shape == a.shape and np.array_equal(a, b)


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(frames_strategy(max_side=36, elements=st.integers(0, 255)), st.integers(0, 3))
def test_moving_content_round_trips(frames, shift):
    base = frames[0]
    seq = [np.roll(base, k * shift, axis=(0, 1)) for k in range(4)]
    back = v.decode_frames(v.encode_frames(seq))
    assert all(np.array_equal(a, b) for a, b in zip(seq, back))


def header(blob):
    ver, n, h, w, rc, mc = struct.unpack_from("<BIIIBB", blob, 4)
    methods = list(blob[19:19 + n])
    mlen = struct.unpack_from("<I", blob, 19 + n)[0]
    rlen = struct.unpack_from("<I", blob, 23 + n + mlen)[0]
    return dict(ver=ver, n=n, h=h, w=w, rc=rc, mc=mc, methods=methods, mlen=mlen, rlen=rlen)


def test_container_layout_cases():
    single = v.encode_frames([np.arange(64, dtype=I64).reshape(8, 8)])
    h = header(single)
    assert single[:5] == b"QH7V\x01" and h["mlen"] == 0 and h["mc"] == 0 and len(single) == 60 + h["rlen"]
    assert header(v.encode_frames([np.zeros((32, 32), I64)] * 3))["methods"] == [0, 0, 0]
    f = np.random.default_rng(1).integers(0, 255, (32, 32), dtype=I64)
    h = header(v.encode_frames([f] * 4))
    assert h["methods"][1:] == [2, 2, 2] and h["mlen"] > 0
    assert header(v.encode_frames([f[:15]] * 3))["methods"].count(2) == 0
    assert header(v.encode_frames([np.array([[1, -1]], I64)]))["methods"] == [0]  # equal sums: raw first
    big = [np.full((3, 3), 5_000_000_000, I64), np.full((3, 3), -5_000_000_000, I64)]
    assert np.array_equal(v.decode_frames(v.encode_frames(big))[1], big[1])
    empty = v.encode_frames([np.zeros((0, 5), I64)] * 3)
    h = header(empty)
    assert h["methods"] == [0, 0, 0] and h["rc"] == 0 and h["rlen"] == 0
    assert [x.shape for x in v.decode_frames(empty)] == [(0, 5)] * 3


def test_encoder_refusals():
    with pytest.raises(IndexError):
        v.encode_frames([])
    with pytest.raises(ValueError):
        v.encode_frames([np.zeros(4, I64)])
    with pytest.raises(ValueError, match="shape"):
        v.encode_frames([np.zeros((4, 4), I64), np.zeros((4, 5), I64)])


def sample_blob():
    rng = np.random.default_rng(5)
    f = rng.integers(0, 255, (36, 36), dtype=I64)
    return v.encode_frames([f, np.roll(f, 1, axis=1), f, rng.integers(0, 9, (36, 36), dtype=I64)])


SAMPLE = sample_blob()


def test_mutations_that_keep_the_frames():
    frames = v.decode_frames(SAMPLE)
    h = header(SAMPLE)
    b = bytearray(SAMPLE); b[4] = 7
    assert all(np.array_equal(a, c) for a, c in zip(frames, v.decode_frames(bytes(b))))
    i = h["methods"].index(2)
    b = bytearray(SAMPLE); b[19 + i] = 3
    assert all(np.array_equal(a, c) for a, c in zip(frames, v.decode_frames(bytes(b))))
    assert len(v.decode_frames(SAMPLE + b"more")) == 4


def test_no_cut_decodes():
    blob = v.encode_frames([np.arange(48, dtype=I64).reshape(6, 8)] * 2)
    for cut in range(len(blob)):
        with pytest.raises(DECODE_ERRORS):
            v.decode_frames(blob[:cut])


@settings(max_examples=150, deadline=None)
@given(st.data())
def test_damage_never_yields_other_frames(data):
    at = data.draw(st.integers(0, len(SAMPLE) - 1))
    b = bytearray(SAMPLE)
    b[at] ^= data.draw(st.integers(1, 255))
    try:
        got = v.decode_frames(bytes(b))
    except DECODE_ERRORS:
        return
    assert all(np.array_equal(a, c) for a, c in zip(v.decode_frames(SAMPLE), got))


def forge(n, h, w, methods, mv=b"", resid=b"", rc=0, mc=0, digest=b"\x00" * 32):
    mcomp = v.CODECS[mc][0](mv) if mv else b""
    rcomp = v.CODECS[rc if rc in v.CODECS else 0][0](resid) if resid else b""
    return (b"QH7V" + struct.pack("<BIIIBB", 1, n, h, w, rc, mc) + bytes(methods)
            + struct.pack("<I", len(mcomp)) + mcomp + struct.pack("<I", len(rcomp)) + rcomp + digest)


@pytest.mark.parametrize("blob, exc", [
    (forge(1, 65536, 65536, [0]), ValueError),                               # samples declared, residual empty
    (forge(1, 65536, 65536, [0], resid=b"\x00" * 100), IndexError),          # more samples than bytes
    (forge(2, 16, 16, [0, 2], mv=v._varint([4, 0]), resid=b"\x00" * 512), ValueError),  # vector leaves the frame
    (forge(1, 16, 16, [2], mv=v._varint([0, 0]), resid=b"\x00" * 256), ValueError),     # no previous frame
    (forge(2, 16, 16, [0, 2], resid=b"\x00" * 512), IndexError),             # no vectors stored
    (forge(1, 2, 2, [0], resid=b"\x00" * 4, rc=9), KeyError),
    (forge(1, 2, 2, [0], resid=b"\x00" * 4), ValueError),                    # digest
    (b"QH7VID01" + b"\x00" * 80, AssertionError),
    (b"QH7X" + SAMPLE[4:], AssertionError),
    (SAMPLE[:18], struct.error),
    (SAMPLE[:19] + b"\xff\xff\xff\xff", struct.error),
])
def test_hostile_containers_raise(blob, exc):
    with pytest.raises(exc):
        v.decode_frames(blob)


def test_decoded_size_ceiling(monkeypatch):
    monkeypatch.setattr(v, "_MAX_DECODE_OUT", 1000)
    with pytest.raises(ValueError, match="decoded size exceeds ceiling"):
        v.decode_frames(SAMPLE)


# ---- Y4M input ----

def y4m(path, w, h, tag, frames, sample_bytes=1, chroma=0, frame_line=b"FRAME\n", cut=0):
    head = b"YUV4MPEG2 W%d H%d F25:1" % (w, h) + (b" C" + tag if tag else b"") + b"\n"
    body = b""
    for k in range(frames):
        luma = bytes((k * 7 + i) % 256 for i in range(w * h * sample_bytes))
        body += frame_line + luma + b"\x80" * chroma
    path.write_bytes(head + body[:len(body) - cut])
    return path


@pytest.mark.parametrize("tag, w, h, chroma, bps", [
    (None, 5, 3, 2 * 3 * 2, 1),
    (b"420jpeg", 4, 4, 8, 1),
    (b"420paldv", 4, 2, 4, 1),
    (b"420mpeg2", 4, 2, 4, 1),
    (b"422", 5, 2, 2 * 3 * 2, 1),
    (b"444", 3, 3, 18, 1),
    (b"444alpha", 2, 2, 12, 1),
    (b"411", 5, 1, 4, 1),
    (b"mono", 3, 2, 0, 1),
    (b"420p10", 4, 2, 4, 2),
    (b"444p12", 2, 2, 8, 2),
    (b"mono16", 2, 3, 0, 2),
])
def test_y4m_colour_spaces(tmp_path, tag, w, h, chroma, bps):
    p = y4m(tmp_path / "a.y4m", w, h, tag, 3, bps, chroma * bps)
    frames = v._read_y4m(str(p))
    assert len(frames) == 3 and frames[0].shape == (h, w) and frames[0].dtype == I64
    raw = bytes((2 * 7 + i) % 256 for i in range(w * h * bps))
    want = np.frombuffer(raw, np.uint8 if bps == 1 else "<u2").reshape(h, w)
    assert np.array_equal(frames[2], want)


@pytest.mark.parametrize("kwargs, count", [
    (dict(frame_line=b"FRAME Ip XFOO=1\n"), 3),
    (dict(cut=1), 2),           # last luma plane cut: that frame is dropped
])
def test_y4m_frames(tmp_path, kwargs, count):
    p = y4m(tmp_path / "a.y4m", 4, 2, b"mono", 3, **kwargs)
    assert len(v._read_y4m(str(p))) == count


def test_y4m_cut_chroma_keeps_the_frame(tmp_path):
    p = y4m(tmp_path / "a.y4m", 4, 2, b"420", 2, chroma=4, cut=2)
    assert len(v._read_y4m(str(p))) == 2


@pytest.mark.parametrize("content, result", [
    (b"YUV4MPEG2 W4 H2", []),
    (b"YUV4MPEG2 W9 W4 H2 Cmono\nFRAME\n" + b"\x01" * 8, [[1] * 4] * 2),
    (b"YUV4MPEG2 H2", TypeError),
    (b"YUV4MPEG2 Wx H2\n", ValueError),
    (b"YUV4MPEG2 W0 H2\n", ValueError),
    (b"YUV4MPEG2 W4 H2 C420p8\n", ValueError),
    (b"YUV4MPEG2 W4 H2 Cxyz\n", ValueError),
    (b"YUV4MPEG2 W4 H2 Cmono\nFRAMEX\n" + b"\x00" * 8, ValueError),
    (b"YUV4MPEG2 W100000 H100000 Cmono\nFRAME\n" + b"\x00" * 8, []),   # only what the file holds is read
])
def test_y4m_headers(tmp_path, content, result):
    p = tmp_path / "h.y4m"
    p.write_bytes(content)
    if isinstance(result, type):
        with pytest.raises(result, match="Cxyz" if b"Cxyz" in content else None):
            v._read_y4m(str(p))
    else:
        assert [f.tolist() for f in v._read_y4m(str(p))] == ([result] if result else [])


def test_real_y4m_files():
    logo = v._read_y4m(str(shared_file("video/libavif_y4m/webp_logo_animated.y4m")))
    assert len(logo) == 19 and logo[0].shape == (80, 80)
    path = shared_file("video/libavif_y4m/cosmos1650_yuv444_10bpc_p3pq.y4m")
    deep = v._read_y4m(str(path))
    data = path.read_bytes()
    start = data.index(b"\n") + 1
    start = data.index(b"\n", start) + 1
    want = np.frombuffer(data[start:start + 428 * 1024 * 2], "<u2").reshape(428, 1024)
    assert len(deep) == 1 and np.array_equal(deep[0], want) and deep[0].max() > 255


def test_load(tmp_path):
    np.save(tmp_path / "a.npy", np.ones((2, 3, 4)) * 2.7)
    frames = v._load(str(tmp_path / "a.npy"))
    assert len(frames) == 2 and frames[0].dtype == I64 and frames[0].tolist() == [[2] * 4] * 3
    for shape in [(3, 4), (1, 2, 3, 4)]:
        np.save(tmp_path / "b.npy", np.zeros(shape))
        with pytest.raises(ValueError, match=r"expect \.y4m or a 3-D \.npy \(frames x H x W\)"):
            v._load(str(tmp_path / "b.npy"))
    y4m(tmp_path / "c.Y4M", 4, 2, b"mono", 1)
    with pytest.raises(ValueError):
        v._load(str(tmp_path / "c.Y4M"))


# ---- command line ----

VIDEO_USAGE = ("usage: python -m qh7_video compress IN.y4m|IN.npy OUT.qh7v | decompress IN.qh7v OUT.npy | "
               "verify IN.qh7v")


def test_usage(capsys):
    assert v.main(["-h"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("qh7_video \u2014 lossless video") and out.endswith("in.qh7v\n\n")
    assert "    inter_motion \u2014 block motion compensation from the previous (exact) frame," in out
    for argv, last in [([], "an operation is required"), (["nope"], "unknown operation 'nope'"),
                       (["verify"], "missing arguments"), (["verify", "a", "b"], "too many arguments"),
                       (["decompress", "a", "b", "--fast"], "unrecognized arguments: --fast")]:
        with pytest.raises(SystemExit) as e:
            v.main(argv)
        assert e.value.code == 2 and capsys.readouterr().err == f"{VIDEO_USAGE}\nqh7_video: error: {last}\n"


def test_cli_logo(tmp_path, capsys):
    src = shared_file("video/libavif_y4m/webp_logo_animated.y4m")
    out = tmp_path / "o.qh7v"
    assert v.main(["compress", str(src), str(out)]) == 0
    line = capsys.readouterr().out.strip()
    blob = out.read_bytes()
    k = sum(1 for m in blob[19:19 + 19] if m == 2)
    assert line == f"wrote {out}  {len(blob)} bytes  19 frames ({k} motion-compensated)  {len(blob) / (19 * 6400):.3f} bytes/px"
    assert v.main(["verify", str(out)]) == 0
    assert capsys.readouterr().out == "OK  integrity verified  19 frames (80, 80)\n"
    assert v.main(["decompress", str(out), str(tmp_path / "back.bin")]) == 0
    assert capsys.readouterr().out == f"wrote {tmp_path / 'back.bin'}  19 frames (80, 80)\n"
    back = np.load(tmp_path / "back.bin.npy")
    assert back.dtype == np.uint8 and np.array_equal(back, np.stack(v._read_y4m(str(src))))


def test_cli_ten_bit_luma_comes_back_exact(tmp_path, capsys):
    src = shared_file("video/libavif_y4m/cosmos1650_yuv444_10bpc_p3pq.y4m")
    assert v.main(["compress", str(src), str(tmp_path / "c.qh7v")]) == 0
    assert v.main(["decompress", str(tmp_path / "c.qh7v"), str(tmp_path / "c.npy")]) == 0
    back = np.load(tmp_path / "c.npy")
    assert back.dtype == I64 and back.max() > 255 and np.array_equal(back[0], v._read_y4m(str(src))[0])


def test_cli_wide_samples_and_refusals(tmp_path, capsys):
    frames = np.array([[[1000, -3], [70000, 2]]] * 2)
    np.save(tmp_path / "w.npy", frames)
    assert v.main(["compress", str(tmp_path / "w.npy"), str(tmp_path / "w.qh7v")]) == 0
    assert v.main(["decompress", str(tmp_path / "w.qh7v"), str(tmp_path / "w2.npy")]) == 0
    back = np.load(tmp_path / "w2.npy")
    assert back.dtype == I64 and np.array_equal(back, frames)   # never reduced modulo 256
    capsys.readouterr()
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(SystemExit):
        v.main(["compress", str(tmp_path / "w.npy")])
    bad = bytearray((tmp_path / "w.qh7v").read_bytes())
    bad[-1] ^= 1
    (tmp_path / "bad.qh7v").write_bytes(bytes(bad))
    (tmp_path / "keep.npy").write_bytes(b"keep")
    with pytest.raises(ValueError, match=r"integrity check failed \(QH7V trailer mismatch\)"):
        v.main(["decompress", str(tmp_path / "bad.qh7v"), str(tmp_path / "keep.npy")])
    assert (tmp_path / "keep.npy").read_bytes() == b"keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(before + ["bad.qh7v", "keep.npy"])
    assert capsys.readouterr().out == ""


def test_module_runs_as_a_program(tmp_path):
    np.save(tmp_path / "f.npy", np.zeros((2, 16, 16), dtype=np.uint8))
    r = subprocess.run([sys.executable, "-m", "qh7_video", "compress", str(tmp_path / "f.npy"), str(tmp_path / "f.qh7v")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and "2 frames (0 motion-compensated)" in r.stdout
    r = subprocess.run([sys.executable, "-m", "qh7_video", "verify", str(tmp_path / "f.npy")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 1 and "not an QH7V container" in r.stderr
