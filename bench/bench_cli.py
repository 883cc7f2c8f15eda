"""Command line side by side, run as child processes (`python -m qh7`) with wall time and peak RSS:
- a 1%-range `qh7 query` on a sorted 1,000,000-row queryable archive (row groups 4096) against
  `qh7 decompress` of it: block bytes read and wall time;
- `qh7 integrity` against `qh7 decompress` of the same archive;
- `qh7 fetch` of a large log from a loopback `python -m http.server` against
  `qh7 compress --stream log` of the same file: wall time and peak RSS (archives compared byte for byte);
- `qh7 --version` start-up against `python -c pass`.
Usage: python bench/bench_cli.py   (QH7_BENCH_ROWS, QH7_BENCH_LOG_MB, QH7_BENCH_PRESET to resize)"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROWS = int(os.environ.get("QH7_BENCH_ROWS", "1000000"))
LOG_MB = int(os.environ.get("QH7_BENCH_LOG_MB", "200"))
PRESET = os.environ.get("QH7_BENCH_PRESET", "6")


def child(argv, **kw):
    """(wall seconds, stdout, stderr) of one child process."""
    t = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    out, err = p.communicate(timeout=7200)
    wall = time.perf_counter() - t
    if p.returncode != 0:
        raise SystemExit(f"{argv} failed ({p.returncode}): {err.decode()[-2000:]}")
    return wall, out.decode(), err.decode()


def rss_child(argv, with_cpu=False, **kw):
    """(wall seconds, peak RSS in MiB[, CPU seconds]) of one child process."""
    t = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t
    err = p.stderr.read().decode()
    if status != 0:
        raise SystemExit(f"{argv} failed ({status}): {err[-2000:]}")
    if with_cpu:
        return wall, ru.ru_maxrss / 1024.0, ru.ru_utime + ru.ru_stime
    return wall, ru.ru_maxrss / 1024.0


def qh7(*args):
    return [sys.executable, "-m", "qh7", *map(str, args)]


def best(n, fn):
    return min(fn() for _ in range(n))


def query_bench(tmp):
    csv = os.path.join(tmp, "sorted.csv")
    with open(csv, "w") as f:
        f.write("id,city,amount,note\n")
        for i in range(ROWS):
            f.write(f"{i},c{i % 97},{(i * 37) % 100000 / 100:.2f},n{i % 11}\n")
    arc = os.path.join(tmp, "sorted.qh7")
    wall, _ = rss_child(qh7("compress", "qcolumnar", csv, arc, "--row-group", "4096", "--keep-queryable",
                            "--preset", PRESET))
    print(f"compress qcolumnar {ROWS:,} rows: {wall:.1f}s, archive {os.path.getsize(arc):,} bytes")
    lo = ROWS // 2
    hi = lo + ROWS // 100 - 1
    q_wall = best(3, lambda: child(qh7("query", arc, "--where", f"id:{lo}:{hi}", "--limit", "0"))[0])
    _, _, err = child(qh7("query", arc, "--where", f"id:{lo}:{hi}", "--limit", "0"))
    m = re.search(r"read ([\d,]+)/([\d,]+) block bytes", err)
    read, total = (int(x.replace(",", "")) for x in m.groups())
    out = os.path.join(tmp, "back.csv")
    d_wall = best(3, lambda: child(qh7("decompress", arc, out))[0])
    i_wall = best(3, lambda: child(qh7("integrity", arc))[0])
    print(f"1%-range query: {read:,}/{total:,} block bytes = {100 * read / total:.2f}% (target <= 3%)")
    print(f"query wall {q_wall:.3f}s vs decompress {d_wall:.3f}s = {q_wall / d_wall:.3f}x (target <= 0.1x)")
    print(f"integrity wall {i_wall:.3f}s vs decompress {d_wall:.3f}s = {i_wall / d_wall:.2f}x (target <= 1.3x)")
    # The same operations in this process, without the interpreter's start-up and module imports.
    import contextlib
    import io
    import qh7 as pipeline

    def inproc(fn):
        def run():
            t = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                fn()
            return time.perf_counter() - t
        return best(3, run)
    q_in = inproc(lambda: pipeline.query(arc, [f"id:{lo}:{hi}"], limit=0))
    d_in = inproc(lambda: pipeline.decompress(arc, out))
    i_in = inproc(lambda: pipeline._cli_integrity(arc))
    print(f"in-process: query {q_in * 1000:.1f} ms, decompress {d_in * 1000:.1f} ms ({q_in / d_in:.3f}x), "
          f"integrity {i_in * 1000:.1f} ms ({i_in / d_in:.2f}x)")


def fetch_bench(tmp):
    www = os.path.join(tmp, "www")
    os.mkdir(www)
    log = os.path.join(www, "big.log")
    line = 0
    with open(log, "w") as f:
        while f.tell() < LOG_MB * 1_000_000:
            chunk = "".join(f"2024-05-{1 + (i // 86400) % 28:02d} {(i // 3600) % 24:02d}:{(i // 60) % 60:02d}:{i % 60:02d} "
                            f"INFO [worker-{i % 17}] request {i} served in {(i * 7919) % 1000} ms status={200 + i % 3}\n"
                            for i in range(line, line + 100000))
            f.write(chunk)
            line += 100000
    size = os.path.getsize(log)
    srv = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", www],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(srv.stdout.readline().split(" port ")[1].split()[0])
        a, b = os.path.join(tmp, "fetch.qh7"), os.path.join(tmp, "stream.qh7")
        runs = {"fetch": [], "stream": []}
        for _ in range(int(os.environ.get("QH7_BENCH_ROUNDS", "2"))):  # alternated: the machine's load drifts
            runs["fetch"].append(rss_child(qh7("fetch", f"http://127.0.0.1:{port}/big.log", a, "log", "--preset",
                                               PRESET), with_cpu=True))
            runs["stream"].append(rss_child(qh7("compress", "log", log, b, "--stream", "--preset", PRESET),
                                            with_cpu=True))
        f_wall, f_rss, f_cpu = (min(r[i] for r in runs["fetch"]) for i in range(3))
        s_wall, s_rss, s_cpu = (min(r[i] for r in runs["stream"]) for i in range(3))
        same = open(a, "rb").read() == open(b, "rb").read()
    finally:
        srv.terminate()
        srv.wait(timeout=10)
    print(f"fetch {size / 1e6:.0f} MB log: {f_wall:.1f}s, peak RSS {f_rss:.0f} MiB; compress --stream {s_wall:.1f}s, "
          f"{s_rss:.0f} MiB -> wall {f_wall / s_wall:.2f}x (target <= 1.1x), RSS {f_rss / s_rss:.2f}x (target <= 1.2x); "
          f"archives identical: {same}; CPU {f_cpu:.1f}s vs {s_cpu:.1f}s ({f_cpu / s_cpu:.2f}x)")


def startup():
    v = statistics.median(child(qh7("--version"))[0] for _ in range(7))
    p = statistics.median(child([sys.executable, "-c", "pass"])[0] for _ in range(7))
    print(f"start-up: qh7 --version {v * 1000:.0f} ms vs python -c pass {p * 1000:.0f} ms ({v / p:.1f}x)")


def main():
    only = os.environ.get("QH7_BENCH_ONLY", "")
    with tempfile.TemporaryDirectory() as tmp:
        if only in ("", "startup"):
            startup()
        if only in ("", "query"):
            query_bench(tmp)
        if only in ("", "fetch"):
            fetch_bench(tmp)


if __name__ == "__main__":
    main()
