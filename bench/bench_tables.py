"""Appendable tables, live ingestion and attestation, side by side.

1. --rows rows of a time-ordered CSV appended as 20 segments; a 1% time range scanned through the
   table against decompressing every segment: segments scanned, bytes read, time ratio.
2. Compaction of the 20 segments against one `qh7 compress qcolumnar --keep-queryable` of the
   joined CSV; bytes before and after, and xz -9 -T1 / zstd -19 of the joined CSV.
3. qh7_live with --batch-lines 50000 on the first --live-rows rows: wall time against the sum of
   the compress children run one by one on the same batches.
4. The contents layer of qh7_attest (streamed SHA-256) against sha256sum on the same files.

Run: PYTHONPATH=build/NAME/pkgs .venv/bin/python bench/bench_tables.py [--rows N] [--live-rows N]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import qh7
import qh7_attest
import qh7_table


def timed(fn, *a, **kw):
    t = time.perf_counter()
    r = fn(*a, **kw)
    return r, time.perf_counter() - t


def make_csv(rows, start_ts=1_700_000_000):
    out = ["ts,id,amount,note\n"]
    notes = ["ok", "retry", "late", "refund", "manual"]
    for i in range(rows):
        out.append(f"{start_ts + i},{i * 7919 % 1000003},{(i * 37) % 100000 / 100:.2f},{notes[i % 5]}\n")
    return "".join(out).encode()


def child_compress(src, dst):
    args = [sys.executable, "-P", "-m", "qh7", "compress", "qcolumnar", src, dst, "--keep-queryable"]
    _, dt = timed(subprocess.run, args, capture_output=True, check=True)
    return dt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2_000_000)
    ap.add_argument("--live-rows", type=int, default=500_000)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="bench_tables_")
    try:
        per = a.rows // 20
        batches = []
        for k in range(20):
            data = make_csv(per, 1_700_000_000 + k * per)
            p = os.path.join(work, f"b{k}.csv")
            with open(p, "wb") as f:
                f.write(data)
            batches.append(p)
        t = qh7_table.AppendableTable(os.path.join(work, "T"))
        _, dt_app = timed(lambda: [t.append_csv(p) for p in batches])
        print(f"append: 20 segments of {per:,} rows in {dt_app:.1f} s; {t.stats()}")

        lo = 1_700_000_000 + a.rows // 2
        hi = lo + a.rows // 100 - 1
        t.scan(where={"ts": (lo, hi)})  # modules loaded once, outside the timing
        (rows, st), dt_scan = timed(t.scan, where={"ts": (lo, hi)})
        sink = os.path.join(work, "sink")

        def full():
            for p in t.segment_paths():
                qh7.decompress(p, sink)
        import contextlib
        import io
        with contextlib.redirect_stdout(io.StringIO()):
            _, dt_full = timed(full)
        print(f"1% range: {len(rows):,} rows, segments scanned {st['segments_scanned']}/{st['segments_total']}, "
              f"bytes read {st['file_bytes_read']:,}/{st['total_size']:,} "
              f"({100 * st['file_bytes_read'] / st['total_size']:.2f}%), "
              f"{dt_scan:.3f} s vs full decompress {dt_full:.2f} s ({dt_full / dt_scan:.1f}x faster)")

        # 4 first, while the 20 segments stand
        paths = t.segment_paths()
        _, dt_att = timed(qh7_attest.attest, t.dir)
        _, dt_sum = timed(subprocess.run, ["sha256sum", *paths], capture_output=True, check=True)
        mb = sum(os.path.getsize(p) for p in paths) / 1e6
        print(f"contents layer: {mb / dt_att:.0f} MB/s vs sha256sum {mb / dt_sum:.0f} MB/s "
              f"({dt_sum / dt_att:.2f}x of its speed)")

        joined = os.path.join(work, "joined.csv")
        with open(joined, "wb") as out:
            for p in batches:
                with open(p, "rb") as f:
                    out.write(f.read())
        before = t.stats()["bytes"]
        with contextlib.redirect_stdout(io.StringIO()):
            rec, dt_comp = timed(t.compact)
        dt_one = child_compress(joined, os.path.join(work, "one.qh7"))
        xz = subprocess.run(["xz", "-9", "-T1", "-c", joined], capture_output=True, check=True).stdout
        zs = subprocess.run(["zstd", "-19", "-c", joined], capture_output=True, check=True).stdout
        print(f"compaction: {dt_comp:.1f} s vs one compress {dt_one:.1f} s ({dt_comp / dt_one:.2f}x); "
              f"bytes {before:,} -> {rec['bytes']:,} (joined CSV {os.path.getsize(joined):,}, "
              f"xz -9 {len(xz):,}, zstd -19 {len(zs):,})")

        live_src = make_csv(a.live_rows)
        L = os.path.join(work, "L")
        _, dt_live = timed(subprocess.run, [sys.executable, "-P", "-m", "qh7_live", L, "--batch-lines", "50000"],
                           input=live_src, capture_output=True, check=True)
        lines = live_src.splitlines(keepends=True)
        dt_children = 0.0
        for k in range(0, len(lines), 50000):
            p = os.path.join(work, "lb.csv")
            with open(p, "wb") as f:
                f.write(b"".join(lines[k:k + 50000]))
            dt_children += child_compress(p, os.path.join(work, "lb.qh7"))
        print(f"live: {len(lines):,} lines in {dt_live:.1f} s vs children {dt_children:.1f} s "
              f"({dt_live / dt_children:.2f}x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
