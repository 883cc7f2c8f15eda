"""Queryable columnar codec, side by side in one run.

  .venv/bin/python bench/bench_qcolumnar.py [--rss-mb 1024] [--skip-rss] [--text-column-only]

with PYTHONPATH pointing at the built modules. Prints these tables: query against full decode on a
generated sorted table of 1,000,000 rows, text equality against DuckDB on the same CSV (when duckdb
is installed), a selective query on 300,000 rows, a 1% range with a text column last and in the
middle (only the needed columns of kept groups read), pool speed-up, peak RSS of `encode` against `encode_streaming`
(child processes), and archive-stream sizes of real tables against xz -9 -T1 and zstd -19.
Generated inputs live in a temporary folder that is removed at the end.
"""
import argparse
import lzma
import os
import pathlib
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import exact_qcolumnar as q

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"
CATS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
WORDS = ["lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do",
         "eiusmod", "tempor", "incididunt", "ut", "labore", "et", "dolore", "magna", "aliqua"]


def gen_table(path, rows, seed=7):
    rnd = random.Random(seed)
    ts = 1_600_000_000
    with open(path, "w", encoding="latin-1", newline="") as f:
        f.write("ts,count,price,category,note\n")
        buf = []
        for i in range(rows):
            ts += rnd.randint(1, 5)
            buf.append(f"{ts},{rnd.randint(0, 5000)},{rnd.uniform(0, 1000):.2f},{rnd.choice(CATS)},"
                       f"{rnd.choice(WORDS)} {rnd.choice(WORDS)} {rnd.randint(0, 99999)}\n")
            if len(buf) == 10000:
                f.write("".join(buf))
                buf.clear()
        f.write("".join(buf))
    return ts


def timed(fn, *a, **kw):
    t = time.perf_counter()
    r = fn(*a, **kw)
    return r, time.perf_counter() - t


def table(title, head, rows):
    print()
    print(title)
    w = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    print("  ".join(str(h).ljust(n) for h, n in zip(head, w)))
    print("  ".join("-" * n for n in w))
    for r in rows:
        print("  ".join(str(x).rjust(n) if i else str(x).ljust(n) for i, (x, n) in enumerate(zip(r, w))))


def packed_size(streams):
    # the container stores `blocks` as it is and compresses the other streams
    total = 0
    for name, body in streams.items():
        total += len(body) if name == "blocks" else len(lzma.compress(body, preset=9))
    return total


def bench_query(tmp):
    src = tmp / "sorted.csv"
    last_ts = gen_table(src, 1_000_000)
    c = q.QueryableColumnar()
    (streams, stats, raw), t_enc = timed(c.encode, src)
    out, t_dec = timed(c.decode, streams)
    assert out == raw
    lo = 1_600_000_000 + (last_ts - 1_600_000_000) * 50 // 100
    hi = lo + (last_ts - 1_600_000_000) // 100
    (rows, st), t_q = timed(c.query, streams, {0: (lo, hi)}, None)
    blocks = streams["blocks"]
    calls = []

    def reader(off, clen):
        calls.append(clen)
        return blocks[off:off + clen]
    (rows2, st2), t_q2 = timed(c.query, {k: v for k, v in streams.items() if k != "blocks"}, {0: (lo, hi)}, None, reader)
    assert rows2 == rows and len(calls) == st2["blocks_read"]
    (rows3, st3), t_q3 = timed(c.query, streams, {3: ("=", "echo"), 0: (lo, hi)}, [0, 4])
    mb = len(raw) / 1e6
    table(f"Query on a sorted table: {len(raw):,} bytes, {stats['rows']:,} lines, {stats['row_groups']} row groups",
          ["operation", "seconds", "vs decode", "rows", "bytes read", "of block bytes"],
          [["encode (auto, 16384 rows/group)", f"{t_enc:.2f}", f"{t_enc / t_dec:.2f}x", f"{stats['rows']:,}", "", ""],
           ["decode (full)", f"{t_dec:.3f}", "1.00x", f"{stats['rows']:,}", f"{len(blocks):,}", "100.00%"],
           ["query ts in 1% of its range", f"{t_q:.4f}", f"{t_q / t_dec:.4f}x", f"{len(rows):,}",
            f"{st['bytes_read']:,}", f"{100 * st['bytes_read'] / len(blocks):.2f}%"],
           ["  same through a block reader", f"{t_q2:.4f}", f"{t_q2 / t_dec:.4f}x", f"{len(rows2):,}",
            f"{sum(calls):,}", f"{100 * sum(calls) / len(blocks):.2f}%"],
           ["  plus category = echo, 2 columns", f"{t_q3:.4f}", f"{t_q3 / t_dec:.4f}x", f"{len(rows3):,}",
            f"{st3['bytes_read']:,}", f"{100 * st3['bytes_read'] / len(blocks):.2f}%"]])
    print(f"decode {mb / t_dec:.1f} MB/s, encode {mb / t_enc:.2f} MB/s")
    span = last_ts - 1_600_000_000
    fr, tr = [], []
    for k in range(20):  # 1% windows across the whole range (a window may straddle two row groups)
        lo = 1_600_000_000 + span * (5 * k + 2) // 100
        (r, s_), t = timed(c.query, streams, {0: (lo, lo + span // 100)}, None)
        fr.append(100 * s_["bytes_read"] / len(blocks))
        tr.append(t / t_dec)
    print(f"20 windows of 1%, all columns: block bytes read min {min(fr):.2f}% mean {sum(fr) / 20:.2f}% "
          f"max {max(fr):.2f}%; time vs decode min {min(tr):.4f}x mean {sum(tr) / 20:.4f}x max {max(tr):.4f}x")
    return src


def best_of(n, fn, *a):
    best, r = 1e9, None
    for _ in range(n):
        r, t = timed(fn, *a)
        best = min(best, t)
    return r, best


def bench_small_query(tmp):
    """The fixed cost of a selective query: 1% of a sorted 300,000-row table."""
    src = tmp / "sorted300k.csv"
    last_ts = gen_table(src, 300_000, seed=11)
    c = q.QueryableColumnar()
    streams, stats, raw = c.encode(src)
    out, t_dec = best_of(5, c.decode, streams)
    assert out == raw
    span = last_ts - 1_600_000_000
    lo = 1_600_000_000 + span // 2
    rows = []
    for label, proj in (("ts in 1% of its range, ts only", [0]), ("  same, all columns", None)):
        (r, st), t = best_of(20, c.query, streams, {0: (lo, lo + span // 100)}, proj)
        rows.append([label, f"{t * 1000:.2f}", f"{t / t_dec:.4f}x", f"{len(r):,}",
                     f"{100 * st['bytes_read'] / len(streams['blocks']):.2f}%"])
    table(f"Selective query on a sorted table of 300,000 rows (full decode {t_dec * 1000:.1f} ms, best of 5)",
          ["query", "ms", "vs decode", "rows", "of block bytes"], rows)


def bench_text_column(tmp):
    """A 1% range on ts of 300,000 rows `ts,price,qty,sym,note` (row groups of 4,096), projection ts,sym,
    with the text column last and in the middle: only the needed columns of the kept groups are read.
    Goals: at most 3% of the block bytes and 0.1x a full decode (best of 3)."""
    rnd = random.Random(5)
    lines, ts = [], 1_700_000_000
    for i in range(300_000):
        ts += rnd.randint(1, 3)
        lines.append((str(ts), f"{rnd.uniform(1, 500):.2f}", str(rnd.randint(1, 900)), rnd.choice(CATS),
                      f"{rnd.choice(WORDS)} {rnd.choice(WORDS)} {rnd.randint(0, 9999)}"))
    span = ts - 1_700_000_000
    lo = 1_700_000_000 + span * 40 // 100
    rows, ok = [], True
    for label, order in (("text last", [0, 1, 2, 3, 4]), ("text in the middle", [0, 1, 4, 2, 3])):
        src = tmp / f"tick_{order[2]}.csv"
        head = ["ts", "price", "qty", "sym", "note"]
        with open(src, "w", newline="") as f:
            f.write(",".join(head[k] for k in order) + "\n")
            f.write("".join(",".join(r[k] for k in order) + "\n" for r in lines))
        c = q.QueryableColumnar(row_group=4096)
        streams, stats, raw = c.encode(src)
        out, t_dec = best_of(3, c.decode, streams)
        assert out == raw
        (r, st), t = best_of(3, c.query, streams, {0: (lo, lo + span // 100)}, [0, order.index(3)])
        share = st["bytes_read"] / len(streams["blocks"])
        ok &= share <= 0.03 and t / t_dec <= 0.1
        rows.append([label, f"{len(r):,}", f"{st['groups_scanned']}/{st['total_groups']}", f"{st['blocks_read']}",
                     f"{100 * share:.2f}%", f"{t * 1000:.2f}", f"{t_dec * 1000:.1f}", f"{t / t_dec:.4f}x"])
        # the same through the range reader of an archive made by the pipeline, by column names
        try:
            import qh7
            import qh7_rangereader
        except ImportError:
            continue
        arc = tmp / f"tick_{order[2]}.qh7"
        qh7.compress("qcolumnar", str(src), str(arc), row_group=4096, keep_queryable=True, quiet=True)
        (r2, st2), t2 = best_of(3, lambda: qh7_rangereader.RangeReader(str(arc)).scan(
            where={"ts": (lo, lo + span // 100)}, select=["ts", "sym"]))
        assert len(r2) == len(r)
        share2 = st2["block_bytes_read"] / st2["total_block_bytes"]
        ok &= share2 <= 0.03 and t2 / t_dec <= 0.1
        rows.append(["  range reader (open and scan)", f"{len(r2):,}", f"{st2['groups_scanned']}/{st2['total_groups']}",
                     f"{st2['blocks_read']}", f"{100 * share2:.2f}%", f"{t2 * 1000:.2f}", f"{t_dec * 1000:.1f}",
                     f"{t2 / t_dec:.4f}x"])
    table("1% range on ts, projection ts,sym, 300,000 rows in groups of 4,096 (best of 3; goals <= 3%, <= 0.1x)",
          ["table", "rows", "groups", "blocks", "of block bytes", "query ms", "decode ms", "vs decode"], rows)
    print("goals met" if ok else "GOALS MISSED")


def bench_text_equality(src):
    """Text equality on a column of many distinct values (no zone map, no bloom), against
    DuckDB scanning the same CSV."""
    try:
        import duckdb
    except ImportError:
        print("\n(text equality against DuckDB skipped: duckdb is not installed)")
        return
    c = q.QueryableColumnar()
    streams = c.encode(src)[0]
    with open(src, encoding="latin-1") as f:
        f.readline()
        lines = [f.readline() for _ in range(500_000)]
    target = lines[-1].rstrip("\n").split(",")[4]
    rows = []
    saved = q.DECODE_WORKERS
    try:
        for w in (1, saved):
            q.DECODE_WORKERS = w
            (r, st), t = best_of(3, c.query, streams, {4: ("=", target)})
            rows.append([f"qcolumnar, all columns, {w} worker(s)", f"{t * 1000:.1f}", len(r)])
            (r, st), t = best_of(3, c.query, streams, {4: ("=", target)}, [4])
            rows.append([f"qcolumnar, that column, {w} worker(s)", f"{t * 1000:.1f}", len(r)])
    finally:
        q.DECODE_WORKERS = saved
    for th in (1, os.cpu_count() or 1):
        con = duckdb.connect()
        con.execute(f"SET threads={th}")
        sql = f"SELECT * FROM read_csv('{src}', header=true, all_varchar=true) WHERE note = ?"
        r, t = best_of(3, lambda: con.execute(sql, [target]).fetchall())
        rows.append([f"DuckDB on the CSV, {th} thread(s)", f"{t * 1000:.1f}", len(r)])
    table(f"Text equality note = {target!r} on the 1,000,000-row table (best of 3)", ["engine", "ms", "rows"], rows)


def bench_workers(src):
    code = ("import exact_qcolumnar as q, time, sys\n"
            "c = q.QueryableColumnar()\n"
            "t = time.perf_counter(); s = c.encode(sys.argv[1], row_group=4096)[0]; te = time.perf_counter() - t\n"
            "t = time.perf_counter(); c.decode(s); td = time.perf_counter() - t\n"
            "import hashlib; print(te, td, hashlib.sha256(b''.join(s.values())).hexdigest())\n")
    res = []
    for w in ("1", "8"):
        env = dict(os.environ, QH7_ENCODE_WORKERS=w, QH7_DECODE_WORKERS=w)
        out = subprocess.run([sys.executable, "-c", code, str(src)], env=env, capture_output=True, text=True, check=True)
        te, td, h = out.stdout.split()
        res.append((w, float(te), float(td), h))
    rows = [[w, f"{te:.2f}", f"{td:.3f}", h[:16]] for w, te, td, h in res]
    table("Worker pools (4096 rows/group; same file)", ["workers", "encode s", "decode s", "sha256 of streams"], rows)
    print(f"encode speed-up {res[0][1] / res[1][1]:.2f}x, decode speed-up {res[0][2] / res[1][2]:.2f}x, "
          f"identical streams: {res[0][3] == res[1][3]}")


def child_peak(method, path, backend):
    code = ("import exact_qcolumnar as q, resource, sys, time\n"
            "c = q.QueryableColumnar(block_backend=sys.argv[3])\n"
            "t = time.perf_counter(); r = getattr(c, sys.argv[1])(sys.argv[2])\n"
            "print(time.perf_counter() - t, sum(len(v) for v in r[0].values()))\n")
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    out = subprocess.run([sys.executable, "-c", code, method, str(path), backend], capture_output=True, text=True,
                         check=True)
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    secs, size = out.stdout.split()
    return peak, before, float(secs), int(size)


def bench_rss(tmp, mb):
    path = tmp / "big.csv"
    gen_table(path, 1_000_000)  # about 57 MB; repeated until the target size
    one = path.read_bytes()
    body = one[one.index(b"\n") + 1:]
    with open(path, "ab") as f:
        while path.stat().st_size < mb * 1_000_000:
            f.write(body)
    size = path.stat().st_size
    # children run one at a time; RUSAGE_CHILDREN keeps the largest peak so far, so the smaller run goes first
    rows = []
    for method in ("encode_streaming", "encode"):
        peak, before, secs, out = child_peak(method, path, "zstd")
        rows.append([method, f"{peak / 1024:,.0f}" if peak > before else f"<= {before / 1024:,.0f}",
                     f"{secs:.1f}", f"{out:,}"])
    table(f"Peak RSS on a {size / 1e6:,.0f} MB file (child processes, zstd blocks, 16384 rows/group)",
          ["encoder", "peak RSS MiB", "seconds", "stream bytes"], rows)
    path.unlink()


def tool_size(cmd, path):
    return len(subprocess.run(cmd + [str(path)], capture_output=True, check=True).stdout)


def bench_sizes():
    files = [("csv/rust-csv/gtfs-mbta-stop-times.csv", ","), ("csv/rust-csv/worldcitiespop.csv", ","),
             ("csv/geonames/cities15000.txt", "\t")]
    rows = []
    for rel, delim in files:
        p = DATA / rel
        if not p.exists():
            rows.append([rel, "absent", "", "", "", "", ""])
            continue
        xz9 = tool_size(["xz", "-9", "-T1", "-c"], p)
        zs19 = tool_size(["zstd", "-19", "-c", "-q"], p)
        c = q.QueryableColumnar(delimiter=delim)
        s, st, raw = c.encode(p)
        assert q.QueryableColumnar().decode(s) == raw
        auto = packed_size(s)
        z = q.QueryableColumnar(delimiter=delim, block_backend="zstd")
        zsize = packed_size(z.encode(p)[0])
        rows.append([rel, f"{len(raw):,}", f"{xz9:,}", f"{zs19:,}", f"{auto:,}", f"{auto / xz9:.2f}x",
                     f"{zsize:,}", f"{zsize / zs19:.2f}x"])
    table("Archive-stream sizes (blocks stored, other streams xz -9) against whole-file compression",
          ["file", "bytes", "xz -9 -T1", "zstd -19", "qcolumnar auto", "vs xz", "qcolumnar zstd", "vs zstd"], rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rss-mb", type=int, default=1024)
    ap.add_argument("--skip-rss", action="store_true")
    ap.add_argument("--text-column-only", action="store_true", help="only the text-column range query")
    a = ap.parse_args()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench_qcol_"))
    try:
        bench_text_column(tmp)
        if a.text_column_only:
            return
        src = bench_query(tmp)
        bench_text_equality(src)
        bench_small_query(tmp)
        bench_workers(src)
        bench_sizes()
        if not a.skip_rss:
            bench_rss(tmp, a.rss_mb)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
