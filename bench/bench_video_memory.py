"""Peak memory of the video command line's compress per luma sample, on real pictures: a Y4M clip of
a few hundred frames panned across a Kodak still (so that motion compensation has work to do), and
the same frames as array files of several integer types. Each compress runs in a child process of
its own, which reports the peak of its resident size (VmHWM) less what it held after the imports,
divided by the number of luma samples. The encoder should stay at or below 8 bytes per sample.

Run from the project root:  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_video_memory.py [FRAMES]
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"
STILL = DATA / "video" / "libavif_y4m" / "kodim03_yuv420_8bpc.y4m"
H, W = 432, 640

CHILD = """
import contextlib, io, sys
def status(key):
    with open("/proc/self/status") as f:
        return int(f.read().split(key + ":")[1].split()[0]) * 1024
import qh7_video
base = status("VmRSS")
with contextlib.redirect_stdout(io.StringIO()):
    rc = qh7_video.main(["compress", sys.argv[1], sys.argv[2]])
print(rc, status("VmHWM") - base)
"""


def panned(n):
    """n frames of H x W luma cut from the still along a slow pan (1 or 2 samples a frame)."""
    head, body = STILL.read_bytes().split(b"\n", 1)
    sw, sh = 768, 512
    luma = np.frombuffer(body.split(b"\n", 1)[1][: sw * sh], np.uint8).reshape(sh, sw)
    out = np.empty((n, H, W), np.uint8)
    for i in range(n):
        y = (i // 3) % (sh - H)
        x = (2 * i) % (sw - W)
        out[i] = luma[y:y + H, x:x + W]
    return out


def write_y4m(path, frames):
    n, h, w = frames.shape
    chroma = bytes([128]) * (2 * ((w + 1) // 2) * ((h + 1) // 2))
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{w} H{h} F25:1 Ip A1:1 C420jpeg\n".encode())
        for fr in frames:
            f.write(b"FRAME\n" + fr.tobytes() + chroma)


def run(src, out):
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    t = time.perf_counter()
    r = subprocess.run([sys.executable, "-c", CHILD, str(src), str(out)], capture_output=True, text=True,
                       timeout=3600, env=env)
    if r.returncode:
        raise SystemExit(r.stderr)
    rc, grew = r.stdout.split()[-2:]
    return int(grew), time.perf_counter() - t


def main():
    if not STILL.exists():
        print(f"(skipped: {STILL} is missing)")
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="qh7-vidmem-"))
    frames = panned(n)
    samples = frames.size
    inputs = [("Y4M 8-bit", tmp / "clip.y4m")]
    write_y4m(inputs[0][1], frames)
    for dt in ("uint8", "int16", "int64"):
        p = tmp / f"clip.{dt}.npy"
        np.save(p, frames.astype(dt))
        inputs.append((f".npy {dt}", p))
    del frames
    print(f"compress of {n} frames of {W} x {H} ({samples:,} luma samples)")
    print(f"{'input':<16}{'peak rise B':>16}{'B/sample':>10}{'seconds':>9}{'archive B':>14}")
    for name, src in inputs:
        out = tmp / (src.name + ".qh7v")
        grew, secs = run(src, out)
        print(f"{name:<16}{grew:>16,}{grew / samples:>10.2f}{secs:>9.1f}{out.stat().st_size:>14,}")


if __name__ == "__main__":
    main()
