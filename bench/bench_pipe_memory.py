"""Inputs read once: peak memory of `qh7 compress` on a long pipe (standard input, "-") and on a
stream without line ends (/dev/zero cut by head -c), side by side with the streaming road on a
regular file of the same kind of bytes (`--stream`), whose figure the pipe is to keep.

Run: PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_pipe_memory.py [--gb 2] [--file-mb 256]
     [--backend xz|zstd]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

# A child that runs one command and reports its own peak resident size (KiB) and wall time.
MEASURE = r"""
import resource, subprocess, sys, time
t0 = time.perf_counter()
r = subprocess.run(sys.argv[2:], stdin=open(sys.argv[1], "rb") if sys.argv[1] != "-" else None,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
dt = time.perf_counter() - t0
if r.returncode:
    sys.stderr.buffer.write(r.stderr)
    sys.exit(r.returncode)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, dt)
"""

# Lines of a server log: a mix of fixed words and changing numbers, 4 MiB a block.
FEEDER = r"""
import sys, random
total = int(sys.argv[1])
rng = random.Random(7)
lines = []
for i in range(60000):
    lines.append(b"2024-05-%02d 12:%02d:%02d host%d app[%d]: request id=%d took %d ms status=%d\n" % (
        1 + i % 28, i % 60, rng.randrange(60), rng.randrange(40), rng.randrange(9000),
        rng.randrange(10**9), rng.randrange(5000), rng.choice([200, 200, 200, 404, 500])))
block = b"".join(lines)
out = sys.stdout.buffer
sent = 0
k = 0
while sent < total:
    piece = block if sent + len(block) <= total else block[: total - sent]
    out.write(b"#%d\n" % k if k % 2 else b"")
    out.write(piece)
    sent += len(piece) + (len(b"#%d\n" % k) if k % 2 else 0)
    k += 1
"""


def measure(stdin_path, cmd):
    r = subprocess.run([sys.executable, "-c", MEASURE, stdin_path, *cmd], capture_output=True, text=True)
    if r.returncode:
        raise SystemExit(f"failed: {' '.join(cmd)}\n{r.stderr}")
    kib, dt = r.stdout.split()
    return int(kib) / 1024.0, float(dt)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gb", type=float, default=2.0, help="length of the pipe, GB")
    ap.add_argument("--file-mb", type=int, default=256, help="length of the regular-file reference, MB")
    ap.add_argument("--backend", default="zstd", choices=["xz", "zstd"])
    a = ap.parse_args()
    total = int(a.gb * 1e9)
    q = [sys.executable, "-m", "qh7"]
    opts = ["--backend", a.backend]
    with tempfile.TemporaryDirectory(dir=".") as d:
        ref = os.path.join(d, "ref.log")
        with open(ref, "wb") as f:
            subprocess.run([sys.executable, "-c", FEEDER, str(a.file_mb * 10**6)], stdout=f, check=True)
        rows = []
        mb, dt = measure("-", [*q, "compress", "log", ref, os.path.join(d, "f.qh7"), "--stream", *opts])
        rows.append((f"regular file {a.file_mb} MB, log --stream", mb, dt))
        base = mb
        # the pipe: a feeder writes into a shell pipeline that qh7 reads from "-"
        feed = f"{sys.executable} -c '{FEEDER}' {total}"
        for dom in ("log", "auto"):
            cmd = ["sh", "-c", f"{feed} | {' '.join(q)} compress {dom} - {os.path.join(d, 'p.qh7')} {' '.join(opts)}"]
            mb, dt = measure("-", cmd)
            rows.append((f"pipe {a.gb:g} GB, compress {dom} -", mb, dt))
        zero = ["sh", "-c", f"head -c {total} /dev/zero | {' '.join(q)} compress log - {os.path.join(d, 'z.qh7')} "
                            f"{' '.join(opts)}"]
        mb, dt = measure("-", zero)
        rows.append((f"/dev/zero {a.gb:g} GB (no line end), compress log -", mb, dt))
        print(f"{'case':<48} {'peak MB':>9} {'x file':>7} {'s':>7}")
        for name, mb, dt in rows:
            print(f"{name:<48} {mb:9.0f} {mb / base:7.2f} {dt:7.1f}")


if __name__ == "__main__":
    main()
