"""The roads of large inputs against xz on every core: `compress qcolumnar --keep-queryable` (the
in-memory road below the machine's memory bound, the bounded-memory road above it, both timed
here) against `xz -9 -T0 --block-size=20MiB`; the framed file's restore against `xz -d -T0` of that
file; the in-memory restore of a single-stream archive against `xz -d` of one xz stream. Every
time is the best of three (QH7_BENCH_REPS), every restore is compared byte for byte, and the
machine's load average is printed with the results (the machine may be shared).

Inputs are built from the shared data: the rows of cities15000.txt and the loghub logs, each copy
shuffled and its digits renumbered, so that the copies do not repeat each other byte for byte.
Usage: python bench/bench_big_roads.py [MB]   (default 200; the in-memory restore uses 64 MB;
QH7_BENCH_RESTORE_ONLY=1 runs the restores alone, QH7_BENCH_COMPRESS_ONLY=1 the compress rows alone,
QH7_BENCH_ROAD=in-memory or bounded-memory one road of the compress rows)"""
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import threading
import time

# the shared data beside the project (QH7_DATA names another place, e.g. from a worktree)
DATA = pathlib.Path(os.environ.get("QH7_DATA") or pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data")
QH7 = [sys.executable, "-m", "qh7"]
REPS = int(os.environ.get("QH7_BENCH_REPS", "3"))


def wall(cmd, reps=REPS, out=None, timeout=7200, fresh=None):
    """Best-of-reps wall time of a child (stdout to `out` or discarded), and its peak resident
    set size in bytes over the runs (as /usr/bin/time -v reports it). `out`, or the file `fresh`
    that the child writes itself, is removed before each run: both sides of a comparison write a
    new file, neither pays for dropping the last run's."""
    best, rss = None, 0
    with tempfile.NamedTemporaryFile(suffix=".time") as tf:
        for _ in range(reps):
            for f in (out, fresh):
                if f and os.path.exists(f):
                    os.unlink(f)
            sink = open(out, "wb") if out else subprocess.DEVNULL
            t = time.perf_counter()
            p = subprocess.Popen(["/usr/bin/time", "-v", "-o", tf.name] + cmd, stdout=sink,
                                 stderr=subprocess.DEVNULL)
            killer = threading.Timer(timeout, p.kill)
            killer.start()
            try:
                rc = p.wait()
            finally:
                killer.cancel()
                if out:
                    sink.close()
            dt = time.perf_counter() - t
            if rc != 0:
                raise subprocess.CalledProcessError(rc, cmd)
            best = dt if best is None else min(best, dt)
            for line in open(tf.name):
                if "Maximum resident set size" in line:
                    rss = max(rss, int(line.split(":")[1]) * 1024)
    return best, rss


def build(lines, path, size, seed):
    """Copies of `lines`, each shuffled and with its digits renumbered, up to `size` bytes."""
    if path.exists() and path.stat().st_size >= size:
        return path
    rnd = random.Random(seed)
    with open(path, "wb") as o:
        k = 0
        while o.tell() < size:
            perm = list(b"0123456789")
            rnd.shuffle(perm)
            table = bytes.maketrans(b"0123456789", bytes(perm))
            order = lines[:]
            rnd.shuffle(order)
            o.write(b"\n".join(order).translate(table) + b"\n")
            k += 1
    return path


def csv_lines():
    return (DATA / "csv/geonames/cities15000.txt").read_bytes().rstrip(b"\n").split(b"\n")


def log_lines():
    out = []
    for f in sorted(DATA.glob("logs/loghub/*/*.log")):
        out += f.read_bytes().replace(b"\r\n", b"\n").rstrip(b"\n").split(b"\n")
    return out


def same(a, b):
    return subprocess.run(["cmp", "-s", str(a), str(b)]).returncode == 0


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    tmp = pathlib.Path(os.environ.get("QH7_BENCH_TMP") or tempfile.mkdtemp(prefix="qh7bigroads"))
    tmp.mkdir(parents=True, exist_ok=True)
    csv = build(csv_lines(), tmp / f"cities-{mb}mb.tsv", mb << 20, 1)
    compress_only = os.environ.get("QH7_BENCH_COMPRESS_ONLY") == "1"
    if not compress_only:
        log = build(log_lines(), tmp / f"loghub-{mb}mb.log", mb << 20, 2)
        csv64 = build(csv_lines(), tmp / "cities-64mb.tsv", 64 << 20, 3)
        log64 = build(log_lines(), tmp / "loghub-64mb.log", 64 << 20, 4)
    rows = []
    q, back, xzf = tmp / "o.qh7", tmp / "back", tmp / "o.xz"
    load0 = os.getloadavg()

    # compress qcolumnar --keep-queryable, in memory and bounded, against xz on every core
    xz_t = ["xz", "-9", "-T0", "--block-size=20MiB", "-k", "-c"]
    restore_only = os.environ.get("QH7_BENCH_RESTORE_ONLY") == "1"
    t_x, rss_x = (0.0, 0) if restore_only else wall(xz_t + [str(csv)])
    roads = [r for r in (("in-memory road", ["--in-memory"]), ("bounded-memory road", ["--stream"]))
             if os.environ.get("QH7_BENCH_ROAD", r[0][:-5]) == r[0][:-5]]
    for road, extra in () if restore_only else roads:
        cmd = QH7 + ["compress", "qcolumnar", str(csv), str(q), "--delim", "\\t", "--keep-queryable"] + extra
        t_q, rss = wall(cmd)
        subprocess.run(QH7 + ["decompress", str(q), str(back)], check=True, capture_output=True, timeout=7200)
        ok = same(csv, back)
        rows.append((f"compress qcolumnar --keep-queryable ({road}) / xz -9 -T0, {csv.stat().st_size:,} B TSV",
                     t_q, t_x, 1.0, ok))
        rows.append((f"  peak memory / input ({road})", rss, csv.stat().st_size, 2.5, True))
    if not restore_only:
        rows.append(("  peak memory of xz -9 -T0 / input", rss_x, csv.stat().st_size, float("nan"), True))

    # framed restore against xz -d -T0 of a file of 20 MiB blocks
    for name, f, words in () if compress_only else (("log", log, ["log"]), ("TSV", csv, ["columnar", "--delim", "\\t"])):
        subprocess.run(QH7 + ["compress", *words, str(f), str(q), "--stream", "--chunk-lines", "100000"], check=True,
                       capture_output=True, timeout=7200)
        with open(xzf, "wb") as o:
            subprocess.run(xz_t + [str(f)], stdout=o, check=True, timeout=7200)
        t_d = wall(QH7 + ["decompress", str(q), str(back)], fresh=back)[0]
        ok = same(f, back)
        t_dx = wall(["xz", "-d", "-T0", "-c", str(xzf)], out=back)[0]
        rows.append((f"framed restore / xz -d -T0, {name} ({f.stat().st_size:,} B)", t_d, t_dx, 1.2, ok))

    # in-memory restore of one single-stream archive against xz -d of one stream
    for name, f, words in () if compress_only else (("log", log64, ["log"]), ("TSV", csv64, ["qcolumnar", "--delim", "\\t", "--keep-queryable"])):
        r = subprocess.run(QH7 + ["compress", *words, str(f), str(q), "--in-memory"], check=True, capture_output=True,
                           text=True, timeout=7200)
        label = r.stdout.split("[")[-1].split("]")[0] if "[" in r.stdout else "?"
        with open(xzf, "wb") as o:
            subprocess.run(["xz", "-9", "-T1", "-k", "-c", str(f)], stdout=o, check=True, timeout=7200)
        t_d = wall(QH7 + ["decompress", str(q), str(back)], fresh=back)[0]
        ok = same(f, back)
        t_dx = wall(["xz", "-d", "-T1", "-c", str(xzf)], out=back)[0]
        rows.append((f"in-memory restore / xz -d, {name} [{label}] ({f.stat().st_size:,} B)", t_d, t_dx, 1.5, ok))

    load1 = os.getloadavg()
    print(f"{'goal':<92}{'qh7':>12}{'xz':>12}{'ratio':>8}{'bound':>7}  ok  exact")
    for label, a, b, bound, exact in rows:
        ratio = a / b if b else float("inf")
        ok = "" if bound != bound else ("yes" if ratio <= bound else "NO")
        fa = f"{a:,.0f}" if a > 1e5 else f"{a:.2f}"
        fb = f"{b:,.0f}" if b > 1e5 else f"{b:.2f}"
        print(f"{label:<92}{fa:>12}{fb:>12}{ratio:>8.2f}{bound:>7.1f}  {ok:<3} {'yes' if exact else 'NO'}")
    print(f"load average (1 min) before {load0[0]:.1f}, after {load1[0]:.1f}, on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
