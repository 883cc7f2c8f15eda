"""Frame packets, perceptual features and the index queries of qh7_media."""
import hashlib
import shutil
import struct
import subprocess

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.extra import numpy as hnp
from PIL import Image

import qh7_media as M

FIXTURE = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


def oracle_feat(fr):
    """The feature computed step by step with numpy and Pillow."""
    a = np.asarray(fr)
    grey = (a if a.ndim == 2 else a.mean(axis=2)).astype(np.uint8)
    x = np.asarray(Image.fromarray(grey).resize((8, 8)), dtype=np.float32).ravel()
    return (x - x.mean()).astype(np.float16)


def records(path):
    f, recs, *_ = M._index(path)
    f.close()
    return recs


# ---- packets ---------------------------------------------------------------------------------------

def test_large_grey_and_colour_frames_come_back_identical(tmp_path):
    rng = np.random.default_rng(7)
    grey = rng.integers(0, 256, (480, 640), dtype=np.uint8)
    colour = rng.integers(0, 256, (480, 640, 3), dtype=np.uint8)
    out = tmp_path / "big.qv"
    r = M.build([grey, colour], out)
    assert r["frames"] == 2 and r["payload_start"] == 49 + 2 * 181
    recs = records(out)
    assert [(e["H"], e["W"], e["C"]) for e in recs] == [(480, 640, 1), (480, 640, 3)]
    for i, want in enumerate([grey, colour]):
        frame, hexd = M.get(out, i)
        assert frame.dtype == np.uint8 and np.array_equal(frame, want)
        assert hexd == recs[i]["sha"].hex()


@pytest.mark.skipif(shutil.which("pngcheck") is None, reason="pngcheck not installed")
@pytest.mark.parametrize("frame", [np.zeros((5, 7), np.uint8), np.full((4, 3, 3), 200, np.uint8),
                                   np.zeros((2, 2, 4), np.uint8), np.zeros((2, 2, 2), np.uint8)])
def test_packets_are_plain_png(tmp_path, frame):
    p = tmp_path / "f.png"
    p.write_bytes(M._png_encode(frame))
    r = subprocess.run(["pngcheck", "-v", str(p)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout
    chunks = [ln.split()[1] for ln in r.stdout.splitlines() if ln.strip().startswith("chunk ")]
    assert chunks[0] == "IHDR" and chunks[-1] == "IEND" and set(chunks) == {"IHDR", "IDAT", "IEND"}
    assert "non-interlaced" in r.stdout
    assert np.array_equal(M._png_decode(p.read_bytes()), frame)


@FIXTURE
@given(st.one_of(hnp.arrays(np.uint8, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=12)),
                 hnp.arrays(np.uint8, st.tuples(st.integers(1, 12), st.integers(1, 12), st.just(3)))),
       st.integers(1, 3))
def test_build_round_trip(tmp_path, frame, copies):
    out = tmp_path / "rt.qv"
    M.build([frame] * copies, out)
    assert M.verify(out) == (True, None)
    for i in (0, -1):
        got, _ = M.get(out, i)
        assert np.array_equal(got, frame)


@pytest.mark.parametrize("frame,stored", [
    (np.full((3, 3), 300, np.uint16), 44),
    (np.full((3, 3), -1, np.int64), 255),
    (np.full((3, 3, 3), 7.9), 7),
    ([[1, 2], [3, 4]], None),
])
def test_samples_cast_to_8_bit(tmp_path, frame, stored):
    out = tmp_path / "c.qv"
    M.build([frame], out)
    got, _ = M.get(out, 0)
    want = np.asarray(frame).astype(np.uint8)
    assert got.dtype == np.uint8 and np.array_equal(got, want)
    if stored is not None:
        assert (got == stored).all()


@pytest.mark.parametrize("frame,err", [
    (np.zeros((4, 4, 1), np.uint8), TypeError),    # no image mode for one channel in a third axis
    (np.zeros(5, np.uint8), ValueError),
    (np.zeros((65536, 1), np.uint8), struct.error),  # height beyond the index field
])
def test_bad_frames_write_nothing(tmp_path, frame, err):
    out = tmp_path / "bad.qv"
    with pytest.raises(err):
        M.build([np.zeros((2, 2), np.uint8), frame], out)
    assert list(tmp_path.iterdir()) == []


def test_build_times_and_rate(tmp_path):
    out = tmp_path / "t.qv"
    M.build([np.zeros((2, 2), np.uint8)] * 3, out, fps=30.0)
    assert [r["t"] for r in records(out)] == [0.0, float(np.float32(1 / 30)), float(np.float32(2 / 30))]
    with pytest.raises(ZeroDivisionError):
        M.build([np.zeros((2, 2), np.uint8)], out, 0)


# ---- features ----------------------------------------------------------------------------------------

def test_feature_of_8x8_ramp_and_uniform_frames():
    ramp = np.arange(64, dtype=np.uint8).reshape(8, 8)
    f = M._feat(ramp)
    assert f.dtype == np.float16 and f.shape == (64,)
    assert f.tolist() == [v - 31.5 for v in range(64)]
    for uniform in (np.full((30, 20), 77, np.uint8), np.full((9, 9, 3), 5, np.uint8)):
        assert not M._feat(uniform).any()


def test_colour_grey_is_plain_channel_mean_rounded_down():
    px = np.zeros((8, 8, 3), np.uint8)
    px[0, 0] = (1, 2, 2)
    px[0, 1] = (255, 255, 254)
    f = M._feat(px).astype(np.float32)
    grey = np.zeros((8, 8), np.float32)
    grey[0, 0], grey[0, 1] = 1, 254
    assert np.array_equal(f, (grey.ravel() - grey.mean()).astype(np.float16).astype(np.float32))


@FIXTURE
@given(st.one_of(
    hnp.arrays(np.uint8, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=40)),
    hnp.arrays(np.uint8, st.tuples(st.integers(1, 30), st.integers(1, 30), st.sampled_from([2, 3, 4]))),
    hnp.arrays(np.int16, st.tuples(st.integers(1, 20), st.integers(1, 20), st.just(3))),
    hnp.arrays(np.uint8, st.tuples(st.integers(1, 20), st.integers(1, 20), st.just(3))).map(lambda a: a[:, ::-1]),
))
def test_feature_matches_numpy_and_pillow(frame):
    assert np.array_equal(M._feat(frame).view(np.uint16), oracle_feat(frame).view(np.uint16))


def test_build_stores_the_feature(tmp_path):
    rng = np.random.default_rng(3)
    frames = [rng.integers(0, 256, (50, 40, 3), dtype=np.uint8) for _ in range(3)]
    out = tmp_path / "f.qv"
    M.build(frames, out)
    for fr, rec in zip(frames, records(out)):
        assert np.array_equal(rec["feat"], oracle_feat(fr).astype(np.float32))


# ---- queries ------------------------------------------------------------------------------------------

def container(tmp_path, feats, name="q.qv", fps=30.0):
    out = tmp_path / name
    M.build_payloads([b"p%d" % i for i in range(len(feats))], out, feats=feats, fps=fps)
    return out


def test_query_time(tmp_path):
    out = container(tmp_path, [[0]] * 4)
    t1 = records(out)[1]["t"]
    assert t1 == 0.03333333507180214
    assert M.query_time(out, 0, 1 / 30) == [0]
    assert M.query_time(out, 0, 0.034) == [0, 1]
    assert M.query_time(out, t1, t1) == [1]
    assert M.query_time(out, 1, 0) == []
    assert M.query_time(out, 0, float("inf")) == [0, 1, 2, 3]
    assert M.query_time(container(tmp_path, [], "e.qv"), 0, 10) == []


def test_query_similar_ranks_by_feature_distance(tmp_path):
    rng = np.random.default_rng(5)
    feats = rng.normal(0, 20, (9, 64)).astype(np.float16)
    feats[3] = feats[7] = feats[5]
    out = container(tmp_path, list(feats))
    got = M.query_similar(out, 5, k=20)
    assert got[:2] == [(3, 0.0), (7, 0.0)]
    assert [i for i, _ in got] == [i for i in sorted(range(9), key=lambda i: (float(
        np.linalg.norm(feats[i].astype(np.float32) - feats[5].astype(np.float32))), i)) if i != 5]
    for i, d in got:
        want = float(np.linalg.norm(feats[i].astype(np.float32) - feats[5].astype(np.float32)))
        assert d == pytest.approx(want, rel=1e-6) and d == float(np.float32(d))
    assert len(M.query_similar(out, 5)) == 5
    assert M.query_similar(out, -4, k=3) == M.query_similar(out, 5, k=3)   # -4 names frame 5 and is left out
    assert M.query_similar(out, 5, k=-1) == []
    assert M.query_similar(container(tmp_path, [[1]], "one.qv"), 0) == []


@pytest.mark.parametrize("ref,err", [(9, IndexError), (-10, IndexError), ("1", TypeError), (1.0, TypeError)])
def test_query_similar_bad_reference(tmp_path, ref, err):
    out = container(tmp_path, [[i] for i in range(9)])
    with pytest.raises(err):
        M.query_similar(out, ref)


def test_search_by_image(tmp_path):
    rng = np.random.default_rng(11)
    frames = [rng.integers(0, 256, (16, 16), dtype=np.uint8) for _ in range(4)]
    out = tmp_path / "s.qv"
    M.build(frames, out)
    got = M.search_by_image(out, frames[2].astype(np.int64), k=10)
    assert got[0] == (2, 0.0) and len(got) == 4
    assert M.search_by_image(container(tmp_path, [], "e.qv"), frames[0]) == []
    with pytest.raises(ValueError):      # the image fails before the container is opened
        M.search_by_image(tmp_path / "missing.qv", np.zeros(3))


def test_search_refuses_other_feature_dimensions(tmp_path):
    p = tmp_path / "d1.qv"
    body = b"x"
    sha = hashlib.sha256(body).digest()
    p.write_bytes(M.MAGIC + struct.pack("<IBf", 1, 1, 30.0) + struct.pack("<QIfHHB", 0, 1, 0.0, 1, 1, 1)
                  + sha + b"\x00\x3c" + sha + body)
    assert M.verify(p) == (True, None)
    assert records(p)[0]["feat"].tolist() == [1.0]
    for refused in (lambda: M.search_by_image(p, np.zeros((8, 8), np.uint8)),
                    lambda: M.clip(p, [0], tmp_path / "c.qv"), lambda: M.redact(p, [], tmp_path / "r.qv")):
        with pytest.raises(ValueError, match="dimension"):
            refused()
    assert M.query_similar(p, 0) == [] and M.query_motion(p) == []


def one_jump(n):
    return [[0.0]] * (n - 1) + [[10.0]]


@pytest.mark.parametrize("feats,motion,cuts", [
    ([], [], []),
    ([[0]], [], []),
    ([[0], [5]], [], []),
    ([[0], [1], [3]], [], []),          # steps 1.0 and 2.0 score -/+0.999999998
    (one_jump(5), [4], []),
    (one_jump(8), [7], []),
    (one_jump(9), [8], [8]),
    ([[2.5]] * 12, [], []),
])
def test_motion_and_cuts(tmp_path, feats, motion, cuts):
    out = container(tmp_path, feats)
    assert M.query_motion(out) == motion
    assert M.scene_cuts(out) == cuts


@FIXTURE
@given(st.lists(st.lists(st.floats(-300, 300, width=16), min_size=64, max_size=64), min_size=2, max_size=30),
       st.sampled_from([0.0, 0.5, 1.0, 2.5]))
def test_motion_matches_numpy(tmp_path, feats, z):
    out = container(tmp_path, feats)
    f = np.asarray(feats, dtype=np.float16).astype(np.float32)
    d = np.array([float(np.linalg.norm(f[j] - f[j - 1])) for j in range(1, len(f))])
    score = (d - d.mean()) / (d.std() + 1e-9)
    if np.any(np.abs(score - z) < 1e-5):
        return  # too close to the threshold for summation order not to matter
    assert M.query_motion(out, z) == [i for i in range(1, len(f)) if score[i - 1] > z]


def test_build_output_and_errors_do_not_depend_on_workers(tmp_path, monkeypatch):
    rng = np.random.default_rng(2)
    frames = [rng.integers(0, 256, (9, 7, 3), dtype=np.uint8) for _ in range(25)]
    bad = frames[:3] + [np.zeros((4, 4, 1), np.uint8)] + frames[3:6] + [np.zeros(4)] + frames[6:]
    outputs = []
    for workers in ("1", "3"):
        monkeypatch.setenv("QH7_ENCODE_WORKERS", workers)
        out = tmp_path / f"w{workers}.qv"
        M.build(iter(frames), out)
        outputs.append(out.read_bytes())
        with pytest.raises(TypeError):      # the first bad frame's error, not the later one's
            M.build(bad, tmp_path / "bad.qv")
        with pytest.raises(ValueError):
            M.build(frames[:3] + [np.zeros(4)] + [np.zeros((4, 4, 1), np.uint8)], tmp_path / "bad.qv")
    assert outputs[0] == outputs[1]
    assert not (tmp_path / "bad.qv").exists()
