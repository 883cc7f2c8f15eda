"""Container pipeline side by side with xz -9 -T1 and zstd -19 on the shared data: archive size of
qh7.compress with defaults (auto-selected domain, keep_queryable off) and with zstd at preset 19,
compress and decompress wall time against `xz -9 -T1` and `xz -dc`, auto_select timed apart; then
the four small codecs (structured candidate against RAW under xz -9, encode/decode MB/s per core).
Usage: python bench/bench_pipeline.py [FILE...]"""
import contextlib
import glob
import io
import os
import pathlib
import subprocess
import sys
import tempfile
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
        print(f"{str(f.relative_to(DATA))[:39]:<40}{dom:>10}{size:>12,}{len(xz):>11,}{n:>11,}{n - len(xz):>6}"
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
        pipeline_table(args, tmp)
        if not sys.argv[1:]:
            standin_table(tmp)
            if os.environ.get("QH7_BENCH_RSS"):
                stream_rss(tmp)


if __name__ == "__main__":
    main()
