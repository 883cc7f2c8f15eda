"""Decode memory of the signal engines: crafted containers of a few kilobytes never allocate
from what their header declares, and a real decode holds little more than its output once.
Each case runs in a child process under an address-space limit and reports its peak
resident size."""
import hashlib
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qh7_optimize as q
import qh7_video as v

CHILD = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (AS_BYTES, AS_BYTES))
def status(key):  # this program's own figures, in MiB (getrusage would report the parent's peak too)
    with open("/proc/self/status") as f:
        return int(f.read().split(key + ":")[1].split()[0]) / 1024
"""


def run_limited(body, limit_mb=768):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit does not combine with the sanitizer")
    code = CHILD.replace("AS_BYTES", str(limit_mb << 20)) + textwrap.dedent(body)
    # numpy's BLAS reserves a buffer per core at import; on a many-core machine that alone
    # passes the limit, and the figures are the decoder's, not the BLAS's.
    env = dict(os.environ, QH7_ENCODE_WORKERS="1", MALLOC_ARENA_MAX="2", OPENBLAS_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def forge(n, h, w, resid=b"", digest=hashlib.sha256(b"").digest()):
    rcomp = v.CODECS[0][0](resid) if resid else b""
    return (b"QH7V" + struct.pack("<BIIIBB", 1, n, h, w, 0, 0) + b"\x00" * n + struct.pack("<I", 0)
            + struct.pack("<I", len(rcomp)) + rcomp + digest)


@pytest.mark.parametrize("blob, message", [
    # no frame, 50000 x 50000 declared: 59 bytes that once asked for 20 GB, then verified "OK"
    (forge(0, 50000, 50000), "qh7_video: the container holds no frame"),
    # one such frame and 100 residual bytes: refused before a sample is allocated
    (forge(1, 50000, 50000, resid=b"\x00" * 100), "index out of range"),
])
def test_video_header_sizes_are_never_trusted(tmp_path, blob, message):
    assert len(blob) < 200
    path = tmp_path / "crafted.qh7v"
    path.write_bytes(blob)
    out = run_limited(f"""
        import qh7_video
        for call in (lambda: qh7_video.decode_frames(open({str(path)!r}, "rb").read()),
                     lambda: qh7_video.main(["verify", {str(path)!r}])):
            try:
                call()
            except (ValueError, IndexError) as e:
                print(e)
        print(status("VmHWM"))
        """, limit_mb=512)
    assert out[:2] == [message, message]  # verify prints no "OK" line first
    assert float(out[2]) < 100


DECODE_PEAK = """
    import {mod}
    blob = open({path!r}, "rb").read()
    base = status("VmRSS")
    out = {call}
    print(status("VmHWM") - base)
"""


def smooth_frames(n, h, w):
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:h, 0:w]
    return [((x + 3 * t) % 200 + (y // 8) * 3 + rng.integers(0, 3, (h, w))).astype(np.int64) for t in range(n)]


@pytest.mark.parametrize("mod, make, call, size", [
    ("qh7_video", lambda: v.encode_frames(smooth_frames(40, 240, 320)), "qh7_video.decode_frames(blob)",
     40 * 240 * 320 * 8),
    # 16 MB out: a second copy of it would pass the bound by more than 7 MB
    ("qh7_optimize",
     lambda: q.compress_column(np.cumsum(np.random.default_rng(3).integers(-3, 4, 2_000_000)).astype(np.int64)),
     "qh7_optimize.decompress_column(blob)", 2_000_000 * 8),
])
def test_decode_peak_is_about_one_output(tmp_path, mod, make, call, size):
    path = tmp_path / "c.bin"
    path.write_bytes(make())
    out = run_limited(DECODE_PEAK.format(mod=mod, path=str(path), call=call))
    grew_mb = float(out[0])
    assert grew_mb < 1.2 * size / 2**20 + 8, (grew_mb, size / 2**20)


def test_numeric_ceiling_counts_the_varints_too(monkeypatch):
    x = np.arange(1000, dtype=np.int64) * 1000  # two-byte varints under the identity method
    blob = q.compress_column(x)
    assert np.array_equal(q.decompress_column(blob)[0], x)
    monkeypatch.setattr(q, "_MAX_DECODE_OUT", 8000)
    with pytest.raises(ValueError, match="^qh7_optimize: decoded size exceeds ceiling$"):
        q.decompress_column(blob)


@pytest.mark.parametrize("values, first", [
    (np.array([1.0, 39.4, 3.0]), "39.4 at index 1"),
    (np.array([2.0, np.nan]), "nan at index 1"),
    (np.array([np.inf]), "inf at index 0"),
    (np.array([-2.0**63, 2.0**63]), "9.223372036854776e+18 at index 1"),
    (np.array([5, 2**64 - 1], dtype=np.uint64), "18446744073709551615 at index 1"),
])
def test_lossless_compress_refuses_inexact_input(tmp_path, values, first):
    src, dst = tmp_path / "in.npy", tmp_path / "out.qh7o"
    np.save(src, values)
    with pytest.raises(ValueError) as e:
        q.main(["compress", str(src), str(dst)])
    assert str(e.value) == (f"qh7_optimize: lossless mode keeps int64 values exactly; value {first} "
                            "is not an int64 (compress floats with --bound F)")
    assert not dst.exists()


@pytest.mark.parametrize("values", [
    np.array([1.0, -39.0, 2.0**62]),  # integral floats convert exactly
    np.array([0, 2**63 - 1], dtype=np.uint64),
    np.array([-2**63, 7], dtype=np.int64),
])
def test_lossless_compress_takes_exact_input(tmp_path, values, capsys):
    src, dst, back = tmp_path / "in.npy", tmp_path / "out.qh7o", tmp_path / "back.npy"
    np.save(src, values)
    assert q.main(["compress", str(src), str(dst)]) == 0
    assert "mode=lossless" in capsys.readouterr().out
    assert q.main(["decompress", str(dst), str(back)]) == 0
    assert np.load(back).tolist() == values.astype(np.int64).tolist()


def test_bounded_compress_still_takes_floats(tmp_path, capsys):
    src, dst = tmp_path / "in.npy", tmp_path / "out.qh7o"
    np.save(src, np.linspace(0, 1e6, 500))
    assert q.main(["compress", str(src), str(dst), "--bound", "0.01"]) == 0
    assert "mode=bounded" in capsys.readouterr().out
