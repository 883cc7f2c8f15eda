"""Container pipeline side by side with xz -9 -T1 and zstd -19 on the shared data: first the speed
goals of `qh7 compress auto` as the command runs them (best-of-three wall time against `xz -9 -T1` on a 2-10 MB
CSV, log and JSON-lines file, on all cores and under `taskset -c 0,1`; a 450 KB and a 2.3 MB table
against the codec it picks named explicitly; decompress against `xz -d`, the command's start-up, peak
memory with `/usr/bin/time -v` (under 4 MB and on 18 and 49 MB TSVs); the 1 GB CSV against
`xz -9 -T0`, restored exact, with QH7_BENCH_BIG=1), all ratios printed side by side; then the
archive size of qh7.compress with defaults (auto-selected domain, keep_queryable off) and with zstd
at preset 19, compress and decompress wall time against `xz -9 -T1` and `xz -dc`, auto_select timed
apart; then the four small codecs (structured candidate against RAW under xz -9, encode/decode MB/s
per core).
Usage: python bench/bench_pipeline.py [FILE...]   (QH7_BENCH_GOALS=0 skips the goals, =1 runs them
also when files are named)"""
import ast
import contextlib
import glob
import io
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import threading
import time

import qh7

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"
REFERENCE = ["ssh/OpenSSH_2k.log", "csv/geonames/cities15000.txt", "csv/rust-csv/worldcitiespop.csv",
             "csv/rust-csv/gtfs-mbta-stop-times.csv", "ndjson/gharchive/2015-01-01-15.json", "osm/monaco_2014.osm",
             "json/vega/us-10m.json", "numeric/NAB/realKnownCause/machine_temperature_system_failure.csv",
             "numeric/scipy-ecg/ecg.npy"]


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def tool(cmd, path):
    return timed(lambda: subprocess.run(cmd + [str(path)], capture_output=True, check=True, timeout=3600).stdout)


def quiet(fn):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn()


def wall(cmd, reps=1, timeout=7200):
    """Best-of-reps wall time of a child. It is waited for by a blocking wait, with a timer that
    kills it at the time-out: a wait given a time-out polls, sleeping up to 50 ms between looks,
    and those sleeps would count as the child's time (a 62 ms decompress measured 113 ms)."""
    best = None
    for _ in range(reps):
        t = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        killer = threading.Timer(timeout, p.kill)
        killer.start()
        try:
            rc = p.wait()
        finally:
            killer.cancel()
        dt = time.perf_counter() - t
        if rc != 0:
            raise subprocess.CalledProcessError(rc, cmd)
        best = dt if best is None else min(best, dt)
    return best


def peak_rss(cmd):
    """Peak resident set size (bytes) of a child, as /usr/bin/time -v reports it."""
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                       check=True, timeout=7200)
    for line in r.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1]) * 1024
    return 0


def lines_up_to(src, dst, limit):
    """The whole lines of src that fit in `limit` bytes, written to dst."""
    n = 0
    with open(src, "rb") as f, open(dst, "wb") as o:
        for line in f:
            if n + len(line) > limit:
                break
            o.write(line)
            n += len(line)
    return dst


def goal_inputs(tmp):
    """A 2-10 MB CSV, log and JSON-lines file, and a 450 KB and a 2.3 MB table, from the shared data."""
    csv = DATA / "csv/geonames/cities15000.txt"
    log = tmp / "loghub-all.log"
    with open(log, "wb") as o:
        for f in sorted(DATA.glob("logs/loghub/*/*.log")):
            data = f.read_bytes()
            o.write(data if data.endswith(b"\n") else data + b"\n")
    jsonl = lines_up_to(DATA / "ndjson/gharchive/2015-01-01-15.json", tmp / "gharchive-5mb.json", 5 << 20)
    small = lines_up_to(DATA / "csv/vega/birdstrikes.csv", tmp / "birdstrikes-450kb.csv", 450_000)
    mid = lines_up_to(csv, tmp / "cities-2.3mb.tsv", 2_300_000)
    return {"CSV": csv, "log": log, "JSON-lines": jsonl}, {"450 KB table": small, "2.3 MB table": mid}


def named_winner(qh7cmd, f, out):
    """The codec and delimiter words that `compress auto` picks for f, as explicit arguments."""
    r = subprocess.run(qh7cmd + ["compress", "auto", str(f), str(out)], capture_output=True, text=True, check=True,
                       timeout=3600)
    m = re.search(r"selected codec: (\w+)(?:\s+\(delimiter=(.+?)\))?", r.stdout)
    words = [m.group(1)]
    if m.group(2):
        words += ["--delim", ast.literal_eval(m.group(2)).encode("unicode_escape").decode()]
    return words


def decode_phases(archive, reps):
    """Best-of-reps seconds of the container unpack and of the codec's decode of an archive."""
    core, _ = qh7._split_integrity(archive.read_bytes())
    domain = qh7.ID_DOMAIN.get(core[4]) if core[:4] == qh7.MAGIC else None
    if domain is None:  # a RAW or framed archive: no streams of a codec
        return float("nan"), float("nan")
    t_unpack = min(timed(lambda: qh7.unpack(core, 5))[0] for _ in range(reps))
    streams = qh7.unpack(core, 5)
    t_decode = min(timed(lambda: qh7.make_codec(domain).decode(streams))[0] for _ in range(reps))
    return t_unpack, t_decode


def goals(tmp):
    qh7cmd = [sys.executable, "-m", "qh7"]
    two = ["taskset", "-c", "0,1"]
    have_taskset = subprocess.run(["which", "taskset"], capture_output=True).returncode == 0
    rows, phases = [], []
    inputs, tables = goal_inputs(tmp)
    out, back, xzf = tmp / "g.qh7", tmp / "g.back", tmp / "g.xz"
    reps = 3  # best of three on each side: one run is at the mercy of whatever else the machine does
    for name, f in inputs.items():
        t_q = wall(qh7cmd + ["compress", "auto", str(f), str(out)], reps)
        t_x = wall(["xz", "-9", "-T1", "-k", "-c", str(f)], reps)
        rows.append((f"compress auto / xz -9 -T1, {name} ({f.stat().st_size:,} B)", t_q, t_x, 1.0))
        xzf.write_bytes(subprocess.run(["xz", "-9", "-T1", "-c", str(f)], capture_output=True, check=True).stdout)
        t_d = wall(qh7cmd + ["decompress", str(out), str(back)], reps)
        t_dx = wall(["xz", "-d", "-c", str(xzf)], reps)
        rows.append((f"decompress / xz -d, {name}", t_d, t_dx, 1.5))
        phases.append((name, t_d, *decode_phases(out, reps)))
        if have_taskset:
            t_q2 = wall(two + qh7cmd + ["compress", "auto", str(f), str(out)], reps)
            t_x2 = wall(two + ["xz", "-9", "-T1", "-c", str(f)], reps)
            rows.append((f"compress auto / xz -9 -T1, {name}, taskset -c 0,1", t_q2, t_x2, 2.0))
    for name, f in tables.items():
        words = named_winner(qh7cmd, f, out)
        t_q = wall(qh7cmd + ["compress", "auto", str(f), str(out)], reps)
        t_n = wall(qh7cmd + ["compress", *words, str(f), str(out)], reps)
        rows.append((f"compress auto / compress {words[0]}, {name} ({f.stat().st_size:,} B)", t_q, t_n, 1.2))
    t_start = wall(qh7cmd + ["--version"], reps=5)
    rows.append(("start-up of a qh7 command (s; goal 0.08 s)", t_start, 0.08, 1.0))
    # Peak memory: under 300 MB below 4 MB, at most 8x the input on 13-100 MB inputs.
    for name, f in tables.items():
        rss = peak_rss(qh7cmd + ["compress", "auto", str(f), str(out)])
        rows.append((f"peak memory (MB; goal 300 MB), compress auto, {name}", rss / 1e6, 300.0, 1.0))
    rows_tsv = (DATA / "csv/geonames/cities15000.txt").read_bytes()
    for copies in (3, 8):
        big = tmp / f"cities-x{copies}.tsv"
        with open(big, "wb") as o:
            for _ in range(copies):
                o.write(rows_tsv)
        rss = peak_rss(qh7cmd + ["compress", "auto", str(big), str(out)])
        rows.append((f"peak memory / input, compress auto of {big.stat().st_size:,} B TSV", rss, big.stat().st_size,
                     8.0))
        if copies == 8:
            rss_xz = peak_rss(["xz", "-9", "-T1", "-c", str(big)])
            rows.append(("peak memory, compress auto / xz -9 -T1 (same TSV)", rss, rss_xz, float("nan")))
        big.unlink()
    if os.environ.get("QH7_BENCH_BIG"):
        huge = tmp / "cities-1gb.tsv"
        with open(huge, "wb") as o:
            while o.tell() < 1_000_000_000:
                o.write(rows_tsv)
        t_q = wall(qh7cmd + ["compress", "auto", str(huge), str(out)])
        t_x = wall(["xz", "-9", "-T0", "-c", str(huge)])
        rows.append((f"compress auto / xz -9 -T0, 1 GB CSV ({huge.stat().st_size:,} B)", t_q, t_x, 1.0))
        rss = peak_rss(qh7cmd + ["compress", "auto", str(huge), str(out)])
        rows.append(("peak memory (GB; goal 2 GB), compress auto of the 1 GB CSV", rss / 1e9, 2.0, 1.0))
        subprocess.run(qh7cmd + ["decompress", str(out), str(back)], stdout=subprocess.DEVNULL, check=True,
                       timeout=7200)
        same = subprocess.run(["cmp", "-s", str(huge), str(back)]).returncode == 0
        rows.append(("1 GB CSV restored exact (1 = yes)", float(same), 1.0, 1.0 if same else 0.0))
        huge.unlink()
        back.unlink()
    print(f"{'goal':<72}{'qh7':>12}{'reference':>12}{'ratio':>8}{'bound':>7}  ok")
    for label, a, b, bound in rows:
        ratio = a / b if b else float("inf")
        ok = "" if bound != bound else ("yes" if ratio <= bound else "NO")
        fa = f"{a:,.0f}" if a > 1e5 else f"{a:.3f}"
        fb = f"{b:,.0f}" if b > 1e5 else f"{b:.3f}"
        print(f"{label:<72}{fa:>12}{fb:>12}{ratio:>8.2f}{bound:>7.1f}  {ok}")
    print()
    # Where a decompress spends its time: the interpreter and `import qh7`, the container's
    # streams (xz, in parallel), the codec's decode; the rest is the output's write and digest.
    print(f"{'decompress phases (s)':<40}{'command':>9}{'start-up':>9}{'unpack':>9}{'decode':>9}{'rest':>9}")
    t_imp = wall([sys.executable, "-c", "import qh7"], reps=5)
    for name, t_d, t_unpack, t_decode in phases:
        rest = t_d - t_imp - t_unpack - t_decode
        print(f"{name:<40}{t_d:>9.3f}{t_imp:>9.3f}{t_unpack:>9.3f}{t_decode:>9.3f}{rest:>9.3f}")
    print()


def pipeline_table(files, tmp):
    print(f"{'file':<40}{'domain':>10}{'size':>12}{'xz -9':>11}{'qh7':>11}{'d-xz':>6}{'zstd-19':>11}{'qh7 z19':>11}"
          f"{'d-z':>6}{'t/xz':>6}{'dt/xz':>6}{'auto s':>7}")
    out, back = tmp / "o.qh7", tmp / "back"
    bad = []
    for f in files:
        size = f.stat().st_size
        t_auto, (dom, delim) = timed(lambda: qh7.auto_select(str(f)))
        t_xz, xz = tool(["xz", "-9", "-T1", "-c"], f)
        _, zs = tool(["zstd", "-19", "-q", "-c"], f)
        t_c, n = timed(lambda: quiet(lambda: qh7.compress(dom, str(f), str(out), delimiter=delim or ",")))
        t_dxz, _ = tool(["xz", "-dc"], tmp / "x.xz") if (tmp / "x.xz").write_bytes(xz) else (0, None)
        t_d, _ = timed(lambda: quiet(lambda: qh7.decompress(str(out), str(back))))
        assert back.read_bytes() == f.read_bytes()
        nz = quiet(lambda: qh7.compress(dom, str(f), str(out), preset=19, backend=qh7.B_ZSTD, delimiter=delim or ","))
        name = str(f.relative_to(DATA)) if f.is_relative_to(DATA) else f.name
        print(f"{name[:39]:<40}{dom:>10}{size:>12,}{len(xz):>11,}{n:>11,}{n - len(xz):>6}"
              f"{len(zs):>11,}{nz:>11,}{nz - len(zs):>6}{t_c / t_xz:>6.2f}{t_d / max(t_dxz, 1e-9):>6.2f}{t_auto:>7.2f}")
        if n > len(xz) + 42 or nz > len(zs) + 42:
            bad.append(f.name)
    print("over the size bound (xz + 42 B / zstd + 42 B):", ", ".join(bad) or "none")


def standin_table(tmp):
    import lzma
    cases = [("osm", [DATA / "osm/monaco_2014.osm"]), ("log", sorted(DATA.glob("logs/loghub/*/*.log"))),
             ("jsondoc", sorted(DATA.glob("json/vega/*.json"))), ("embed", [DATA / "numeric/scipy-ecg/ecg.npy"])]
    print()
    print(f"{'codec':<9}{'files':>6}{'bytes':>13}{'raw xz-9':>11}{'structured':>11}{'raw/str':>8}{'enc MB/s':>9}"
          f"{'dec MB/s':>9}")
    for dom, files in cases:
        files = [f for f in files if f.exists()]
        if not files:
            continue
        tot = raw = struct = 0
        t_enc = t_dec = 0.0
        for f in files:
            codec = qh7.make_codec(dom)
            dt, (streams, stats, src) = timed(lambda: codec.encode(str(f)))
            t_enc += dt
            dt, back = timed(lambda: qh7.make_codec(dom).decode(streams))
            t_dec += dt
            assert back == src
            tot += len(src)
            struct += 5 + len(qh7.pack(streams)[0])
            raw += 6 + len(lzma.compress(src, preset=9))
        print(f"{dom:<9}{len(files):>6}{tot:>13,}{raw:>11,}{struct:>11,}{raw / struct:>8.3f}{tot / t_enc / 1e6:>9.1f}"
              f"{tot / t_dec / 1e6:>9.1f}")


def stream_rss(tmp):
    """Peak RSS of compress_stream on a log of about 1 GB (a loghub sample repeated), in a child."""
    src = DATA / "logs/loghub/Thunderbird/Thunderbird_2k.log"
    if not src.exists():
        return
    big = tmp / "big.log"
    chunk = src.read_bytes()
    with open(big, "wb") as f:
        for _ in range(1_000_000_000 // len(chunk) + 1):
            f.write(chunk)
    code = ("import contextlib, io, resource, sys, qh7\n"
            "with contextlib.redirect_stdout(io.StringIO()):\n"
            f"    n = qh7.compress_stream('log', {str(big)!r}, {str(tmp / 'big.qh7')!r})\n"
            "print(n, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
    t, r = timed(lambda: subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                                        timeout=7200))
    n, rss = r.stdout.split()
    print()
    print(f"compress_stream log {big.stat().st_size:,} bytes -> {int(n):,} bytes in {t:.1f}s, "
          f"peak RSS {int(rss) / 1024:,.0f} MiB")
    big.unlink()


def main():
    args = [pathlib.Path(a) for a in sys.argv[1:]]
    if not args:
        if not DATA.is_dir():
            sys.exit(f"shared data not found at {DATA}")
        args = [DATA / r for r in REFERENCE] + sorted(DATA.glob("logs/loghub/*/*.log")) + \
            sorted(DATA.glob("json/vega/*.json"))
    args = [a for a in args if a.exists()]
    print(f"cores: {os.cpu_count()}  (QH7_ENCODE_WORKERS={os.environ.get('QH7_ENCODE_WORKERS', 'unset')})")
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        if os.environ.get("QH7_BENCH_GOALS", "0" if sys.argv[1:] else "1") != "0":
            goals(tmp)
        pipeline_table(args, tmp)
        if not sys.argv[1:]:
            standin_table(tmp)
            if os.environ.get("QH7_BENCH_RSS"):
                stream_rss(tmp)


if __name__ == "__main__":
    main()
