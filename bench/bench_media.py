"""Media container: index-only paths against verify, one-frame reads against a small container, and
build against Pillow's PNG encoding alone, with the container size beside the source, xz -9 -T1 and
zstd -19 of the raw frames. Times are best of several runs; the figures that matter are the ratios."""
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

import qh7_media as M


def best_of(n, fn):
    best, out = None, None
    for _ in range(n):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None or dt < best else best
    return best, out


def rchar():
    """Bytes this process has read through read/pread so far."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def bytes_read(fn):
    before = rchar()
    fn()
    return rchar() - before


def png_packet(size=100_000, seed=0):
    """A PNG packet of about `size` bytes (noise does not compress)."""
    side = int((size / 3) ** 0.5)
    a = np.random.default_rng(seed).integers(0, 256, (side, side, 3), dtype=np.uint8)
    b = io.BytesIO()
    Image.fromarray(a).save(b, format="PNG", optimize=False)
    return b.getvalue(), a.shape


def index_paths(tmp):
    pkt, shape = png_packet()
    rng = np.random.default_rng(1)
    feats = rng.normal(0, 10, (2000, 64))
    big, small = tmp / "big.qv", tmp / "small.qv"
    t_build, _ = best_of(1, lambda: M.build_payloads([pkt] * 2000, big, feats=feats, shapes=[shape] * 2000))
    M.build_payloads([pkt] * 10, small, feats=feats[:10], shapes=[shape] * 10)
    size = big.stat().st_size
    print(f"container: 2000 packets of {len(pkt):,} bytes, {size:,} bytes; build_payloads {t_build:.2f} s"
          f" ({size / 1e6 / t_build:.0f} MB/s, read-back included)")
    t_verify, ok = best_of(3, lambda: M.verify(big))
    assert ok == (True, None)
    print(f"verify: {t_verify * 1e3:8.1f} ms  ({size / 1e6 / t_verify:.0f} MB/s)")
    print(f"{'index-only path':<16}{'ms':>9}{'verify/x':>10}{'bytes read':>13}")
    for name, fn in [("info", lambda: M.info(big)), ("query_time", lambda: M.query_time(big, 10, 20)),
                     ("query_motion", lambda: M.query_motion(big)), ("scene_cuts", lambda: M.scene_cuts(big)),
                     ("query_similar", lambda: M.query_similar(big, 17))]:
        t, _ = best_of(20, fn)
        print(f"{name:<16}{t * 1e3:>9.3f}{t_verify / t:>10.0f}{bytes_read(fn):>13,}")
    print()
    print(f"{'one frame':<16}{'2000 (ms)':>11}{'10 (ms)':>9}{'ratio':>7}{'read 2000':>12}{'read 10':>10}")
    out = tmp / "one.qv"
    for name, fn in [("get", lambda p: M.get(p, -3)),
                     ("clip [1]", lambda p: M.clip(p, [1], out))]:
        tb, _ = best_of(20, lambda: fn(big))
        ts, _ = best_of(20, lambda: fn(small))
        print(f"{name:<16}{tb * 1e3:>11.3f}{ts * 1e3:>9.3f}{tb / ts:>7.2f}{bytes_read(lambda: fn(big)):>12,}"
              f"{bytes_read(lambda: fn(small)):>10,}")


def frames_120(tmp):
    """120 frames of 240x320: the luma of ffmpeg's test pattern, else a moving synthetic scene."""
    ff = shutil.which("ffmpeg")
    if ff:
        y = tmp / "src.y4m"
        r = subprocess.run([ff, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                            "-frames:v", "120", "-pix_fmt", "yuv420p", str(y)], capture_output=True, timeout=300)
        if r.returncode == 0:
            return M.frames_from_video(str(y)), y.stat().st_size, "ffmpeg testsrc2 luma (y4m)"
    yy, xx = np.mgrid[0:240, 0:320]
    frames = [((xx + 3 * i) % 256 ^ (yy // 8)).astype(np.uint8) for i in range(120)]
    return frames, sum(f.nbytes for f in frames), "synthetic"


def colour_frames_120():
    """120 colour frames of 480x640: a smooth moving scene with sensor-like noise."""
    rng = np.random.default_rng(4)
    yy, xx = np.mgrid[0:480, 0:640].astype(np.float32)
    out = []
    for i in range(120):
        r = 128 + 100 * np.sin((xx + 4 * i) / 60) * np.cos(yy / 45)
        g = 128 + 90 * np.cos((yy - 3 * i) / 50)
        b = 255 * ((xx - 5 * i) % 640) / 640
        f = np.stack([r, g, b], axis=2) + rng.normal(0, 2, (480, 640, 3))
        out.append(np.clip(f, 0, 255).astype(np.uint8))
    return out


def build_vs_pillow(tmp, frames, src_size, what, reps=5):
    def pillow_only():
        for f in frames:
            Image.fromarray(np.ascontiguousarray(f)).save(io.BytesIO(), format="PNG", optimize=False)

    out = tmp / "b.qv"
    t_png, t_build = float("inf"), float("inf")
    for _ in range(reps):  # interleaved, best of each: the machine's load hits both alike
        t_png = min(t_png, best_of(1, pillow_only)[0])
        t, r = best_of(1, lambda: M.build(frames, out))
        t_build = min(t_build, t)
    os.environ["QH7_ENCODE_WORKERS"] = "1"
    t_one = min(best_of(1, lambda: M.build(frames, out))[0] for _ in range(3))
    del os.environ["QH7_ENCODE_WORKERS"]
    raw = tmp / "raw.bin"
    raw.write_bytes(b"".join(np.ascontiguousarray(f).tobytes() for f in frames))

    def tool(cmd):
        return len(subprocess.run(cmd + [str(raw)], capture_output=True, check=True, timeout=900).stdout)

    xz = tool(["xz", "-9", "-T1", "-c"]) if shutil.which("xz") else None
    zst = tool(["zstd", "-19", "-c", "-q"]) if shutil.which("zstd") else None
    print()
    print(f"build of {len(frames)} frames {frames[0].shape} ({what})")
    print(f"Pillow PNG alone {t_png:.3f} s; build {t_build:.3f} s ({t_build / t_png:.2f} x),"
          f" one encode worker {t_one:.3f} s ({t_one / t_png:.2f} x)")
    print(f"{'source':>12}{'raw frames':>12}{'container':>12}{'xz -9 -T1':>12}{'zstd -19':>12}{'qv/xz':>8}{'qv/zstd':>8}")
    print(f"{src_size:>12,}{raw.stat().st_size:>12,}{r['bytes']:>12,}{xz or 0:>12,}{zst or 0:>12,}"
          f"{r['bytes'] / xz if xz else 0:>8.2f}{r['bytes'] / zst if zst else 0:>8.2f}")


def main():
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        index_paths(tmp)
        build_vs_pillow(tmp, *frames_120(tmp))
        colour = colour_frames_120()
        build_vs_pillow(tmp, colour, sum(f.nbytes for f in colour), "synthetic colour scene", reps=2)


if __name__ == "__main__":
    sys.exit(main())
