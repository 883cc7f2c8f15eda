"""The local range reader on queries that no zone map can prune, side by side with the codec's own
query over the same blocks held in memory, and with DuckDB's read_csv on the CSV:

- a full scan (every block of every column) through `RangeReader.scan` against
  `QueryableColumnar.query` on the unpacked stream set (target: the reader <= 1.2x the codec);
- a text equality on a 2-4 MB table through `RangeReader.scan` against DuckDB `read_csv` in the
  same process (target <= 1.5x).

    PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_rangereader.py [--rows N]

Machines here are shared and noisy: the figures that matter are the ratios.
"""
import argparse
import os
import random
import shutil
import tempfile
import time

import qh7
import qh7_rangereader
from exact_qcolumnar import QueryableColumnar

CITIES = ["Oslo", "Bergen", "Trondheim", "Stavanger", "Tromsø", "Bodø", "Ålesund", "Drammen", "Molde", "Narvik"]


def best(f, n=5):
    t = []
    for _ in range(n):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def write_csv(path, rows):
    rnd = random.Random(7)
    with open(path, "w", encoding="utf-8") as f:
        f.write("id,city,price,qty,sym,note\n")
        for i in range(rows):
            f.write(f"{i},{CITIES[rnd.randrange(10)]},{rnd.randrange(100, 1000000) / 100:.2f},{rnd.randrange(1, 500)},"
                    f"S{rnd.randrange(300)},note {rnd.randrange(10**6)}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=60_000)  # about 2.3 MB of CSV
    a = ap.parse_args()
    d = tempfile.mkdtemp(prefix="bench_rr_")
    try:
        csv, arc = os.path.join(d, "t.csv"), os.path.join(d, "t.qh7")
        write_csv(csv, a.rows)
        qh7.compress("qcolumnar", csv, arc, quiet=True, keep_queryable=True, row_group=4096)
        print(f"{a.rows:,} rows: csv {os.path.getsize(csv):,} B -> {os.path.getsize(arc):,} B")
        streams = qh7.unpack(qh7._split_integrity(open(arc, "rb").read())[0][5:])
        codec = QueryableColumnar()
        r = qh7_rangereader.RangeReader(arc)

        rows_c, _ = codec.query(streams)
        rows_r, st = r.scan()
        assert rows_r == rows_c and st["groups_skipped"] == 0
        t_codec = best(lambda: codec.query(streams))
        t_rr = best(lambda: r.scan())
        print(f"full scan: {len(rows_r):,} rows, {st['blocks_read']} blocks; RangeReader {t_rr * 1000:.1f} ms vs "
              f"codec query {t_codec * 1000:.1f} ms = {t_rr / t_codec:.2f}x (target <= 1.2x)")

        city = r.resolve("city")
        where = {"city": ("=", "Oslo")}
        rows_c, _ = codec.query(streams, {city: ("=", "Oslo")})
        rows_r, st = r.scan(where)
        assert rows_r == rows_c and st["groups_skipped"] == 0
        t_codec = best(lambda: codec.query(streams, {city: ("=", "Oslo")}))
        t_rr = best(lambda: r.scan(where))
        try:
            import duckdb
        except ImportError:
            print("DuckDB not installed: comparison skipped")
            return
        con = duckdb.connect()
        dq = f"SELECT * FROM read_csv('{csv}') WHERE city = 'Oslo'"
        want = con.execute(dq).fetchall()
        assert len(want) == len(rows_r) - (1 if rows_r and rows_r[0][1] == "city" else 0)
        t_duck = best(lambda: con.execute(dq).fetchall())
        print(f"text equality: {len(rows_r):,} rows; RangeReader {t_rr * 1000:.1f} ms, codec query "
              f"{t_codec * 1000:.1f} ms, DuckDB read_csv {t_duck * 1000:.1f} ms -> RangeReader "
              f"{t_rr / t_duck:.2f}x DuckDB (target <= 1.5x)")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
