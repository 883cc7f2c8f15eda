"""Queryable JSON-lines codecs side by side with xz -9 -T1 and zstd -19.

One run reports: split_line speed on the GitHub archive hour, decode speed (zstd blocks),
encode speed with one and two encode workers (output byte-identical), a 1% timestamp-range
query on generated sorted records against a full decode, archive sizes against xz and zstd,
and the peak memory of encode_streaming against encode.

    PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_qjson.py [--rss-mb 256] [--records 1000000]
"""
import argparse
import json
import lzma
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

import exact_qcolumnar
import exact_qjson
import exact_qjson2

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"
GH = DATA / "ndjson" / "gharchive" / "2015-01-01-15.json"
VEGA = ["jobs.json", "platformer-terrain.json", "football.json", "movies.json"]


def best_of(fn, n=3):
    t = float("inf")
    out = None
    for _ in range(n):
        t0 = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - t0)
    return t, out


def tool_size(cmd, path):
    with open(path, "rb") as f:
        return len(subprocess.run(cmd, stdin=f, capture_output=True, check=True).stdout)


def archive_size(streams, stored):
    """Streams as the container keeps them: stored ones as they are, the others xz -9."""
    return sum(len(v) if k in stored else len(lzma.compress(v, preset=9)) for k, v in streams.items())


def sizes(path, label):
    raw = os.path.getsize(path)
    xz = tool_size(["xz", "-9", "-T1", "-c"], path)
    zs = tool_size(["zstd", "-19", "-c", "-q"], path)
    c = exact_qjson.QueryableJSON()
    s, st, _ = c.encode(path)
    q = archive_size(s, c.stored_streams)
    m = exact_qjson2.MultiTemplateJSON()
    s2, st2, _ = m.encode(path)
    q2 = archive_size(s2, m.stored_streams)
    print(f"  {label:28s} raw {raw:>10,}  xz-9 {xz:>9,}  zstd-19 {zs:>9,}  qjson {q:>9,} "
          f"(xz/qjson {xz / q:.2f}x, structured {st['structured']}/{st['rows']})  "
          f"qjson2 {q2:>9,} (xz/qjson2 {xz / q2:.2f}x, coverage {st2['coverage']})")


def vega_lines(name, tmp):
    recs = json.loads((DATA / "json" / "vega" / name).read_text())
    p = os.path.join(tmp, name + ".jsonl")
    with open(p, "w", encoding="utf-8") as f:
        for r in recs:
            f.write(json.dumps(r, separators=(",", ":")) + "\n")
    return p


def gen_records(path, n):
    rnd = random.Random(7)
    ts = 1_600_000_000_000
    with open(path, "w") as f:
        for i in range(n):
            ts += rnd.randint(1, 2000)
            f.write('{"ts":%d,"n":%d,"x":%.3f,"cat":"%s","obj":{"id":%d}}\n' % (
                ts, rnd.randint(-10 ** 6, 10 ** 6), rnd.uniform(-1000, 1000), rnd.choice("abcdefgh") * 3,
                rnd.randint(0, 10 ** 5)))


def peak_rss_child(code):
    """Peak resident memory (kB) of a fresh interpreter running code (VmHWM: a new image's own)."""
    code += "\nprint([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')][0])"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    if r.returncode:
        raise RuntimeError(r.stderr)
    return int(r.stdout.split()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=1_000_000)
    ap.add_argument("--rss-mb", type=int, default=1024, help="size of the generated file for the memory test")
    ap.add_argument("--only-rss", action="store_true")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench_qjson")
    if args.only_rss:
        return rss(args, tmp)

    print("split_line (one core):")
    if GH.exists():
        text = GH.read_bytes().decode("latin-1").split("\n")
        mb = GH.stat().st_size / 1e6
        t, _ = best_of(lambda: [exact_qjson.split_line(ln) for ln in text])
        print(f"  gharchive {mb:.1f} MB: {mb / t:.0f} MB/s")
    else:
        print("  gharchive not present")

    if GH.exists():
        mb = GH.stat().st_size / 1e6
        print("encode (xz/zstd best-of blocks, 1024 rows per group so that the pool rule applies):")
        outs = []
        for w in (1, 2):
            exact_qcolumnar.ENCODE_WORKERS = w
            t, r = best_of(lambda: exact_qjson.QueryableJSON(1024).encode(str(GH)), n=1)
            outs.append(r[0])
            print(f"  QH7_ENCODE_WORKERS {w}: {mb / t:.2f} MB/s ({r[1]['columns'] * r[1]['row_groups']} blocks)")
        print(f"  byte-identical: {outs[0] == outs[1]}")
        c = exact_qjson.QueryableJSON()
        c.block_backend = "zstd"
        s, _, raw = c.encode(str(GH))
        t, out = best_of(lambda: exact_qjson.QueryableJSON().decode(s))
        assert out == raw
        print(f"decode (zstd blocks): {len(raw) / 1e6 / t:.0f} MB/s of output")

    print(f"query ({args.records:,} sorted records, 4096 rows per group):")
    gp = os.path.join(tmp, "records.jsonl")
    gen_records(gp, args.records)
    c = exact_qjson.QueryableJSON(4096)
    s, st, raw = c.encode(gp)
    rows_all, _ = exact_qjson.QueryableJSON().query(s, None, [0])
    lo = int(rows_all[len(rows_all) // 2][0])
    hi = int(rows_all[len(rows_all) // 2 + len(rows_all) // 100][0])
    tq, (rows, qs) = best_of(lambda: exact_qjson.QueryableJSON().query(s, {0: (lo, hi)}))
    td, _ = best_of(lambda: exact_qjson.QueryableJSON().decode(s))
    print(f"  1% range: {len(rows):,} rows, {qs['bytes_read']:,} of {qs['total_block_bytes']:,} block bytes "
          f"({100 * qs['bytes_read'] / qs['total_block_bytes']:.2f}%), {tq * 1000:.1f} ms vs full decode "
          f"{td * 1000:.1f} ms ({tq / td:.3f}x)")

    print("sizes (blocks as stored, other streams xz -9):")
    for name in VEGA:
        if (DATA / "json" / "vega" / name).exists():
            sizes(vega_lines(name, tmp), name + " as lines")
    sizes(gp, "generated records")
    if GH.exists():
        sizes(str(GH), "gharchive hour")

    rss(args, tmp)


def rss(args, tmp):
    print(f"peak RSS ({args.rss_mb} MB generated file, zstd blocks):")
    big = os.path.join(tmp, "big.jsonl")
    n = args.rss_mb * 1_000_000 // 76
    gen_records(big, n)
    size = os.path.getsize(big) / 1e6
    code = "import exact_qjson as q; c = q.QueryableJSON(); c.block_backend = 'zstd'; c.{call}(%r)" % big
    r_stream = peak_rss_child(code.format(call="encode_streaming"))
    r_mem = peak_rss_child(code.format(call="encode"))
    print(f"  file {size:.0f} MB: encode_streaming {r_stream / 1024:.0f} MB, encode {r_mem / 1024:.0f} MB")
    for f in os.listdir(tmp):
        os.unlink(os.path.join(tmp, f))
    os.rmdir(tmp)


if __name__ == "__main__":
    main()
