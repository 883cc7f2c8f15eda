"""The video command line's compress holds frames at the width of their samples: its archive is
the library's for the same frames, whatever the array type of the input, and a long clip
compresses under an address-space limit of a few bytes per luma sample."""
import contextlib
import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import qh7_video as v


def cli_compress(src, dst):
    with contextlib.redirect_stdout(io.StringIO()):
        assert v.main(["compress", str(src), str(dst)]) == 0
    return dst.read_bytes()


def write_y4m(path, frames, tag="420jpeg"):
    n, h, w = frames.shape
    raw = frames.astype("<u2").view(np.uint8) if frames.dtype == np.uint16 else frames
    chroma = b"" if tag.startswith("mono") else bytes(2 * ((w + 1) // 2) * ((h + 1) // 2))
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{w} H{h} F25:1 C{tag}\n".encode())
        for fr in raw:
            f.write(b"FRAME\n" + fr.tobytes() + chroma)


def panned(n, h, w, seed=3):
    """n frames of a smooth random picture moving a sample or two a frame, with a little noise."""
    rng = np.random.default_rng(seed)
    big = np.cumsum(np.cumsum(rng.integers(-2, 3, (h + 2 * n, w + 2 * n)), 0), 1)
    big = (big - big.min()) * 255 // max(1, int(np.ptp(big)))
    out = np.empty((n, h, w), np.uint8)
    for i in range(n):
        out[i] = big[i // 2:i // 2 + h, i:i + w] ^ (rng.random((h, w)) < 0.01)
    return out


BASE = panned(5, 24, 40)

# (name, frames as stored): the library's int64 frames of each give the same archive
ARRAYS = [
    ("uint8", BASE),
    ("int8", BASE.astype(np.int8)),
    ("int16", BASE.astype(np.int16) * 130 - 16000),
    (">u2", (BASE.astype(np.uint16) * 257).astype(">u2")),
    ("int32", BASE.astype(np.int32) * -70000),
    ("uint32", BASE.astype(np.uint32) * 16_000_000),
    ("int64", BASE.astype(np.int64) << 40),
    ("uint64", BASE.astype(np.uint64) + np.uint64(2**63)),  # wraps as NumPy's conversion does
    ("bool", BASE > 128),
    ("float64", BASE / 3.0 - 40),  # cut toward zero
    ("fortran", np.asfortranarray(BASE)),
    ("mixed widths", np.concatenate([BASE[:2], BASE[2:].astype(np.int64) * 10**12 - 7])),
    ("one small frame", BASE[:1, :5, :7].astype(np.int16) - 300),
    ("no column", np.zeros((3, 4, 0), np.uint8)),
]


@pytest.mark.parametrize("name,frames", ARRAYS, ids=[a[0] for a in ARRAYS])
def test_array_files_give_the_librarys_archive(tmp_path, name, frames):
    np.save(tmp_path / "in.npy", frames)
    blob = cli_compress(tmp_path / "in.npy", tmp_path / "out.qh7v")
    assert blob == v.encode_frames(list(np.asarray(frames).astype(np.int64)))
    with contextlib.redirect_stdout(io.StringIO()):
        assert v.main(["decompress", str(tmp_path / "out.qh7v"), str(tmp_path / "back.npy")]) == 0
    back = np.load(tmp_path / "back.npy")
    assert np.array_equal(back.astype(np.int64), np.asarray(frames).astype(np.int64))


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(frames=hnp.arrays(st.sampled_from([np.uint8, np.int8, np.int16, np.uint16, np.int32, np.uint32, np.int64]),
                         st.tuples(st.integers(1, 4), st.integers(1, 20), st.integers(1, 20))))
def test_any_integer_array_round_trips_through_the_command_line(tmp_path, frames):
    np.save(tmp_path / "h.npy", frames)
    blob = cli_compress(tmp_path / "h.npy", tmp_path / "h.qh7v")
    wide = frames.astype(np.int64)
    assert blob == v.encode_frames(list(wide))
    assert all(np.array_equal(a, b) for a, b in zip(v.decode_frames(blob), wide))


@pytest.mark.parametrize("tag,dtype", [("420jpeg", np.uint8), ("mono16", np.uint16)])
def test_y4m_clips_give_the_librarys_archive(tmp_path, tag, dtype):
    frames = panned(6, 32, 48).astype(dtype)
    if dtype == np.uint16:
        frames = frames * 200 + 7
    write_y4m(tmp_path / "c.y4m", frames, tag)
    blob = cli_compress(tmp_path / "c.y4m", tmp_path / "c.qh7v")
    assert blob == v.encode_frames(v._read_y4m(str(tmp_path / "c.y4m")))
    assert all(np.array_equal(a, b) for a, b in zip(v.decode_frames(blob), frames.astype(np.int64)))


CHILD = """
import contextlib, io, resource, sys
import qh7_video
def status(key):
    with open("/proc/self/status") as f:
        return int(f.read().split(key + ":")[1].split()[0]) << 10
limit = status("VmSize") + {budget}
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
with contextlib.redirect_stdout(io.StringIO()):
    rc = qh7_video.main(["compress", sys.argv[1], sys.argv[2]])
print(rc, (status("VmPeak") - limit + {budget}) / {samples:.0f})
"""

# What the back-ends reserve whatever the clip's length (the xz trial alone maps about 700 MiB),
# the threads and the interpreter's own growth: about 750 MiB in all. The rest, spread over the
# clip's samples, is the room a fault would have beyond 8 bytes a sample (about 25 bytes).
FIXED = 880 << 20


def test_compress_of_a_long_clip_stays_within_8_bytes_a_sample(tmp_path):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit does not combine with the sanitizer")
    n, h, w = 32, 432, 512  # 7 M luma samples in two groups of frames: a copy at 64 bits alone is 57 MB
    frames = panned(n, h, w)
    write_y4m(tmp_path / "long.y4m", frames)
    samples = frames.size
    code = CHILD.format(budget=FIXED + 8 * samples, samples=samples)
    env = dict(os.environ, QH7_ENCODE_WORKERS="2", MALLOC_ARENA_MAX="2")
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "long.y4m"), str(tmp_path / "long.qh7v")],
                       capture_output=True, text=True, timeout=600, env=env)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split()[0] == "0"
    back = v.decode_frames((tmp_path / "long.qh7v").read_bytes())
    assert len(back) == n and all(np.array_equal(a, b) for a, b in zip(back, frames))
