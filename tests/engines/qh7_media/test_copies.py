"""Frame retrieval, GIF export, clips and redaction of qh7_media."""
import shutil
import struct
import subprocess

import numpy as np
import pytest
from PIL import Image, ImageSequence, UnidentifiedImageError

import qh7_media as M

N = 8


def frame(i):
    """Frame i: distinct grey pictures, frame 6 in colour."""
    if i == 6:
        a = np.zeros((6, 5, 3), np.uint8)
        a[..., 0], a[..., 1], a[..., 2] = 40, 90, 200
        a[2, 3] = (1, 2, 3)
        return a
    a = np.full((6, 5), i * 20, np.uint8)
    a[i % 6, i % 5] = 255
    return a


@pytest.fixture
def src(tmp_path):
    p = tmp_path / "src.qv"
    M.build([frame(i) for i in range(N)], p)
    return p


def index(path):
    f, recs, gh, ps, fps = M._index(path)
    pkts = [M._payload(f, ps, r) for r in recs]
    f.close()
    return recs, pkts, fps


def tamper(path, k, delta=0):
    recs, _, _ = index(path)
    data = bytearray(path.read_bytes())
    data[49 + 181 * len(recs) + recs[k]["off"] + 20 + delta] ^= 0x55
    path.write_bytes(bytes(data))


def files(folder):
    return sorted(p.name for p in folder.iterdir())


# ---- get ------------------------------------------------------------------------------------------

def test_get_positions(src):
    recs, _, _ = index(src)
    for i, want in [(0, 0), (3, 3), (-1, N - 1), (-N, 0)]:
        got, hexd = M.get(src, i)
        assert np.array_equal(got, frame(want)) and hexd == recs[want]["sha"].hex()
    for bad in (N, -N - 1, 2**70):
        with pytest.raises(IndexError):
            M.get(src, bad)
    with pytest.raises(TypeError):
        M.get(src, "1")
    assert np.array_equal(M.get(src, np.int64(2))[0], frame(2))


def test_get_writes_the_packet(src, tmp_path):
    _, pkts, _ = index(src)
    out = tmp_path / "f3.png"
    got, _ = M.get(src, 3, str(out))
    assert out.read_bytes() == pkts[3] and pkts[3].startswith(b"\x89PNG")
    assert np.array_equal(got, frame(3))
    M.get(src, 3, "")
    assert files(tmp_path) == ["f3.png", "src.qv"]


def test_get_tampered_frame(src, tmp_path):
    tamper(src, 4)
    out = tmp_path / "x.png"
    for i in (4, -4):
        with pytest.raises(ValueError, match=f"^frame {i} integrity check failed$"):
            M.get(src, i, out)
    assert not out.exists()
    assert np.array_equal(M.get(src, 5)[0], frame(5))


def test_get_opaque_packet_writes_then_fails_decoding(tmp_path):
    p = tmp_path / "o.qv"
    M.build_payloads([b"not a picture"], p)
    out = tmp_path / "o.bin"
    with pytest.raises(UnidentifiedImageError):
        M.get(p, 0, out)
    assert out.read_bytes() == b"not a picture"
    assert files(tmp_path) == ["o.bin", "o.qv"]


def test_get_respects_the_decode_ceiling(src):
    old = M._MAX_DECODE_OUT
    M._MAX_DECODE_OUT = 29
    try:
        with pytest.raises(ValueError, match="decoded size exceeds ceiling"):
            M.get(src, 0)
        M._MAX_DECODE_OUT = 30
        assert M.get(src, 0)[0].shape == (6, 5)
        with pytest.raises(ValueError, match="decoded size exceeds ceiling"):   # a running total
            M.export_gif(src, [0, 1], "never.gif")
    finally:
        M._MAX_DECODE_OUT = old


# ---- GIF export ---------------------------------------------------------------------------------------

def gif_frames(path):
    with Image.open(path) as im:
        assert im.format == "GIF" and im.info.get("loop") == 0
        return [(np.asarray(f.convert("L")), f.info.get("duration")) for f in ImageSequence.Iterator(im)]


def test_export_gif_frames_and_timing(src, tmp_path):
    out = tmp_path / "a.gif"
    assert M.export_gif(src, [2, 2, 0], out) is out
    got = gif_frames(out)
    # Identical consecutive frames may be merged into one shown twice as long.
    if len(got) == 2:
        assert [d for _, d in got] == [200, 100]
        assert [f.tolist() for f, _ in got] == [frame(2).tolist(), frame(0).tolist()]
    else:
        assert [d for _, d in got] == [100] * 3
        assert [f.tolist() for f, _ in got] == [frame(2).tolist(), frame(2).tolist(), frame(0).tolist()]
    M.export_gif(src, [1, 3], out, fps=25)
    assert [d for _, d in gif_frames(out)] == [40, 40]
    assert files(tmp_path) == ["a.gif", "src.qv"]


@pytest.mark.skipif(shutil.which("gifsicle") is None, reason="gifsicle not installed")
def test_exported_gif_reads_in_gifsicle(src, tmp_path):
    out = tmp_path / "g.gif"
    M.export_gif(src, [0, 6, 3, -1], str(out))
    r = subprocess.run(["gifsicle", "--info", str(out)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "4 images" in r.stdout and "loop forever" in r.stdout
    assert r.stdout.count("delay 0.10s") == 4


@pytest.mark.parametrize("indices,fps,err", [
    ([0, N], 10, IndexError),
    ([0, 1], 0, ZeroDivisionError),
])
def test_export_failures_write_nothing(src, tmp_path, indices, fps, err):
    out = tmp_path / "bad.gif"
    with pytest.raises(err):
        M.export_gif(src, indices, out, fps)
    assert files(tmp_path) == ["src.qv"]


def test_export_nothing_or_unknown_extension(src, tmp_path):
    assert M.export_gif(src, [], "e.gif", 0) == "e.gif"
    with pytest.raises(ValueError):
        M.export_gif(src, [1], tmp_path / "x.unknownext")
    assert files(tmp_path) == ["src.qv"]


# ---- clip ------------------------------------------------------------------------------------------------

def test_clip_copies_packets_with_new_times(src, tmp_path):
    recs, pkts, fps = index(src)
    out = tmp_path / "c.qv"
    r = M.clip(src, [5, 1], out)
    assert r == {"path": out, "frames": 2, "bytes": out.stat().st_size}
    crecs, cpkts, cfps = index(out)
    assert cfps == fps and cpkts == [pkts[5], pkts[1]]
    assert [c["off"] for c in crecs] == [0, len(pkts[5])]
    assert [c["t"] for c in crecs] == [0.0, float(np.float32(1 / fps))]
    for c, k in zip(crecs, [5, 1]):
        assert (c["H"], c["W"], c["C"], c["sha"]) == (recs[k]["H"], recs[k]["W"], recs[k]["C"], recs[k]["sha"])
        assert np.array_equal(c["feat"], recs[k]["feat"])
    assert M.verify(out) == (True, None)


@pytest.mark.parametrize("indices,sources", [([3, 3], [3, 3]), ([-1], [N - 1]), ([6, 0, -2], [6, 0, N - 2])])
def test_clip_positions(src, tmp_path, indices, sources):
    _, pkts, _ = index(src)
    out = tmp_path / "c.qv"
    M.clip(src, iter(indices), out)
    crecs, cpkts, _ = index(out)
    assert cpkts == [pkts[k] for k in sources]
    assert [c["off"] for c in crecs] == list(np.cumsum([0] + [len(pkts[k]) for k in sources])[:-1])


def test_clip_all_and_none(src, tmp_path):
    out = tmp_path / "all.qv"
    r = M.clip(src, range(N), out)
    assert out.read_bytes() == src.read_bytes() and r["bytes"] == src.stat().st_size
    r = M.clip(src, [], out)
    data = out.read_bytes()
    assert r["bytes"] == 49 and data[8:17] == struct.pack("<IBf", 0, 64, 30.0)


def test_clip_over_its_source(src):
    _, pkts, _ = index(src)
    M.clip(src, [2], src)
    assert index(src)[1] == [pkts[2]]


@pytest.mark.parametrize("op", ["clip", "redact"])
def test_tampered_packet_is_not_copied(src, tmp_path, op):
    tamper(src, 3)
    out = tmp_path / "o.qv"
    with pytest.raises(ValueError, match="^frame 3 integrity check failed$"):
        getattr(M, op)(src, [3] if op == "clip" else [], out)
    assert files(tmp_path) == ["src.qv"]
    if op == "clip":
        with pytest.raises(ValueError, match="^frame -5 integrity check failed$"):
            M.clip(src, [0, -5], out)
        M.clip(src, [0, 4], out)
    else:
        M.redact(src, [3], out)     # the tampered frame itself is blanked, never read
    assert M.verify(out) == (True, None)


def test_tampered_frame_goes_into_no_gif(src, tmp_path):
    tamper(src, 3)
    out = tmp_path / "o.gif"
    for i in (3, -5):
        with pytest.raises(ValueError, match=f"^frame {i} integrity check failed$"):
            M.export_gif(src, [0, i], out)
    assert files(tmp_path) == ["src.qv"]
    M.export_gif(src, [0, 4], out)  # the frames that hold their digests still export
    assert files(tmp_path) == ["o.gif", "src.qv"]


@pytest.mark.parametrize("op,indices,err", [
    ("clip", [0, N], IndexError),
    ("clip", ["0"], TypeError),
    ("redact", [1, 1, N + 1], IndexError),
    ("redact", [-N - 1], IndexError),
])
def test_bad_positions_write_nothing(src, tmp_path, op, indices, err):
    with pytest.raises(err):
        getattr(M, op)(src, indices, tmp_path / "o.qv")
    assert files(tmp_path) == ["src.qv"]


def test_zero_rate_source(tmp_path):
    p = tmp_path / "z.qv"
    M.build([frame(0)], p, fps=np.float32(1))
    data = bytearray(p.read_bytes())
    data[13:17] = struct.pack("<f", 0.0)
    p.write_bytes(bytes(data))
    with pytest.raises(ZeroDivisionError):
        M.clip(p, [0], tmp_path / "c.qv")
    M.redact(p, [0], tmp_path / "r.qv")
    assert M.info(tmp_path / "r.qv")["fps"] == 0.0


# ---- redact -------------------------------------------------------------------------------------------------

def test_redact_blanks_chosen_frames(src, tmp_path):
    recs, pkts, fps = index(src)
    out = tmp_path / "r.qv"
    r = M.redact(src, [-2, 1, 1], out)
    assert r == {"path": out, "frames": N, "redacted": 2}
    rrecs, rpkts, rfps = index(out)
    assert rfps == fps and M.verify(out) == (True, None)
    for k in range(N):
        a, b = recs[k], rrecs[k]
        assert (a["t"], a["H"], a["W"], a["C"]) == (b["t"], b["H"], b["W"], b["C"])
        if k in (1, 6):
            got, _ = M.get(out, k)
            assert got.shape == frame(k).shape and not got.any()
            assert not b["feat"].any()
        else:
            assert rpkts[k] == pkts[k] and b["sha"] == a["sha"] and np.array_equal(a["feat"], b["feat"])
    assert [b["off"] for b in rrecs] == list(np.cumsum([0] + [len(p) for p in rpkts])[:-1])


def test_redact_nothing_is_a_copy(src, tmp_path):
    out = tmp_path / "r.qv"
    assert M.redact(src, [], out)["redacted"] == 0
    assert out.read_bytes() == src.read_bytes()
    M.redact(src, [0], src)
    assert not M.get(src, 0)[0].any()


def test_redact_needs_a_recorded_shape(tmp_path):
    p = tmp_path / "o.qv"
    M.build_payloads([b"a", b"b"], p)
    with pytest.raises(ValueError, match="shape"):
        M.redact(p, [1], tmp_path / "r.qv")
    assert files(tmp_path) == ["o.qv"]
    M.redact(p, [], tmp_path / "r.qv")


def test_outputs_with_the_longest_names(src, tmp_path):
    gif = tmp_path / ("g" * 251 + ".gif")
    M.export_gif(src, [0, 1], gif)
    assert gif_frames(gif)[0][0].shape == (6, 5)
    out = tmp_path / ("c" * 255)
    M.clip(src, [2], out)
    M.get(src, 3, tmp_path / ("p" * 255))
    assert M.verify(out) == (True, None)
    assert len(files(tmp_path)) == 4
