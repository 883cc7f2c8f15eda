"""How soon `qh7` ends after Ctrl-C (SIGINT) or SIGTERM, in wall seconds and in CPU-seconds of all
its threads after the signal (what a loaded machine does not inflate).

- compress: `qh7 compress auto` of a synthetic input of each kind (VCF, CSV, log, JSON lines;
  SIZE_MB each, 30 by default), stopped once the run has spent each of the CPU times in MOMENTS
  (its trials, its encode, its packing and RAW candidate, its check decode, as the run goes);
- read back: a qcolumnar table of SIZE_MB of CSV text (the tests' CSV rows; its archive made by
  `qh7 compress qcolumnar --keep-queryable`), and a grown table of 172 MB of text (the tests'
  fixture), through `qh7 decompress`, `qh7 query` and `qh7 sql`, stopped at each of READ_MOMENTS.

Alternately by SIGINT and SIGTERM. Reported: the signal's moment, the seconds and CPU-seconds from
the signal to the exit, the exit status (130, 143), and whether anything was left (the output, a
work file beside it or in the temporary folder). "(ended first)" marks a moment the run never reached.

Run: PYTHONPATH=build/NAME/pkgs .venv/bin/python bench/bench_interrupt.py [SIZE_MB] [compress|read]
"""
import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "cli"))
import test_interrupt as gen  # noqa: E402  the tests' input makers and their grown table

MOMENTS = (0.5, 2.0, 6.0, 15.0, 30.0)
READ_MOMENTS = (0.2, 0.4, 0.8, 1.5)


def one(words, sig, at_cpu, work, tmp, keep=()):
    """(seconds, CPU-seconds after the signal, status, what was left), or None when the run ended first."""
    p = subprocess.Popen([sys.executable, "-m", "qh7", *map(str, words)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=str(tmp)))
    while p.poll() is None and gen.cpu_seconds(p.pid) < at_cpu:
        time.sleep(0.01)
    if p.poll() is not None:
        p.communicate()
        for n in os.listdir(work):
            if n not in keep:
                os.unlink(work / n)
        return None
    at = gen.cpu_seconds(p.pid)
    p.send_signal(sig)
    t = time.monotonic()
    p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    took = time.monotonic() - t
    left = [n for n in os.listdir(work) if n not in keep] + os.listdir(tmp)
    return took, usage.ru_utime + usage.ru_stime - at, os.waitstatus_to_exitcode(status), left


def report(label, at, sig, r):
    if r is None:
        print(f"{label:<24}{at:>8.1f}{sig.name:>9}{'(ended first)':>14}")
        return False
    took, cpu, status, left = r
    print(f"{label:<24}{at:>8.1f}{sig.name:>9}{took:>10.2f}{cpu:>10.2f}{status:>8}  {left or '-'}")
    return True


def header():
    print(f"{'run':<24}{'CPU s':>8}{'signal':>9}{'wall s':>10}{'CPU s':>10}{'status':>8}  left")
    print(f"{'':<24}{'at sig':>8}{'':>9}{'after':>10}{'after':>10}")


def compress_runs(d, size_mb):
    gen.SIZE = int(size_mb * 1e6)
    for kind, make in gen.MAKERS.items():
        work, tmp = pathlib.Path(d) / kind, pathlib.Path(d) / f"{kind}.tmp"
        work.mkdir()
        tmp.mkdir()
        src = work / f"in.{kind}"
        src.write_bytes(make(random.Random(kind)))
        for i, at in enumerate(MOMENTS):
            sig = (signal.SIGINT, signal.SIGTERM)[i % 2]
            if not report(f"compress auto {kind}", at, sig,
                          one(["compress", "auto", src, work / "out.qh7"], sig, at, work, tmp, keep=(src.name,))):
                break


def read_runs(d, size_mb):
    work, tmp = pathlib.Path(d) / "read", pathlib.Path(d) / "read.tmp"
    work.mkdir()
    tmp.mkdir()
    gen.SIZE = int(size_mb * 1e6)
    src = pathlib.Path(d) / "t.csv"
    src.write_bytes(gen.csv(random.Random("csv")))
    table = pathlib.Path(d) / "t.qh7"
    subprocess.run([sys.executable, "-m", "qh7", "compress", "qcolumnar", str(src), str(table), "--keep-queryable"],
                   check=True, capture_output=True)
    grown = pathlib.Path(d) / "grown.qh7"
    gen.grown_table(grown, 300)
    print(f"# table: {src.stat().st_size:,} B of CSV in {table.stat().st_size:,} B; grown table: 172,352,700 B of "
          f"text in {grown.stat().st_size:,} B")
    runs = {
        "decompress": lambda t: ["decompress", t, work / "back.csv"],
        "query": lambda t: ["query", t, "--where", "c3:450.0001:450.0009" if t == table else "c2:450.0001:450.0009"],
        "sql": lambda t: ["sql", t, "SELECT c0 WHERE " + ("c3" if t == table else "c2") + " BETWEEN 450.0001 AND 450.0009"],
    }
    for name, t in (("table", table), ("grown", grown)):
        for door, words in runs.items():
            for i, at in enumerate(READ_MOMENTS):
                sig = (signal.SIGINT, signal.SIGTERM)[i % 2]
                if not report(f"{door} {name}", at, sig, one(words(t), sig, at, work, tmp)):
                    break


def main():
    size_mb = float(sys.argv[1]) if len(sys.argv) > 1 else 30
    what = sys.argv[2] if len(sys.argv) > 2 else "all"
    header()
    with tempfile.TemporaryDirectory() as d:
        if what in ("all", "compress"):
            compress_runs(d, size_mb)
        if what in ("all", "read"):
            read_runs(d, size_mb)


if __name__ == "__main__":
    main()
