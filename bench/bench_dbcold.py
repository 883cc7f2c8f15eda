"""Relational cold tier and watched-folder walk, side by side.

1. A PostgreSQL table (timestamptz, bigint, numeric, text) of --rows rows is archived by
   db_cold.archive; its wall time without the time spent inside qh7.compress is set against
   psql's "\\copy (SELECT ... ORDER BY ts) TO f CSV", and the archive size against xz -9 -T1 and
   zstd -19 of the exported CSV.
2. 30 archives of one day each: a query with a one-day range on the watermark, bytes read
   against the archives' block bytes.
3. Watcher.candidates over 10,000 files against find -type f.

Run: PYTHONPATH=build/NAME/pkgs .venv/bin/python bench/bench_dbcold.py [--rows N]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tiering"))

import db_cold  # noqa: E402
import qh7  # noqa: E402
import qh7_watch  # noqa: E402
from tiering_servers import pg_bindir, postgres_server  # noqa: E402


def timed(fn, *a, **kw):
    t = time.perf_counter()
    r = fn(*a, **kw)
    return r, time.perf_counter() - t


def fill(conn, rows, day_rows=None):
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS events")
    cur.execute("CREATE TABLE events (ts timestamptz, id bigint, amount numeric(14,2), note text)")
    day_rows = day_rows or max(rows // 30, 1)
    cur.execute(
        "INSERT INTO events SELECT timestamptz '2024-01-01 00:00:00+00' + (g / %s::float8) * interval '1 day', "
        "g, round((g * 7919 %% 100000) / 100.0, 2), "
        "'user ' || (g %% 997) || CASE WHEN g %% 5 = 0 THEN ' clicked checkout' ELSE ' viewed item ' || (g %% 313) END "
        "FROM generate_series(0::bigint, %s - 1) g", [day_rows, rows])
    conn.commit()


def outside(fn, name):
    """Wraps qh7.<name> so that the time spent inside it is summed."""
    spent = [0.0]
    real = getattr(qh7, name)

    def wrapper(*a, **kw):
        t = time.perf_counter()
        try:
            return real(*a, **kw)
        finally:
            spent[0] += time.perf_counter() - t
    setattr(qh7, name, wrapper)
    try:
        return fn(), spent[0]
    finally:
        setattr(qh7, name, real)


def bench_archive(dsn, rows, work):
    import psycopg
    conn = psycopg.connect(dsn)
    fill(conn, rows)
    psql = os.path.join(pg_bindir(), "psql")
    csv_path = os.path.join(work, "copy.csv")
    _, t_copy = timed(subprocess.run, [psql, dsn, "-q", "-c",
                                       f"\\copy (SELECT * FROM events ORDER BY ts) TO '{csv_path}' CSV"],
                      check=True, timeout=3600)
    out = os.path.join(work, "cold")
    (rec, spent), t_all = timed(outside, lambda: db_cold.archive(conn, "events", "ts", "2100-01-01", out,
                                                                 log=lambda line: None), "compress")
    conn.close()
    export = os.path.join(work, "export.csv")
    qh7.decompress(os.path.join(out, rec["qh7"]), export)
    sizes = {}
    for name, cmd in (("xz -9 -T1", ["xz", "-9", "-T1", "-k", "-c", export]),
                      ("zstd -19", ["zstd", "-19", "-q", "-c", export])):
        if shutil.which(cmd[0]):
            p, t = timed(subprocess.run, cmd, capture_output=True, check=True, timeout=3600)
            sizes[name] = (len(p.stdout), t)
    print(f"archive: {rows:,} rows, CSV {rec['csv_bytes']:,} B -> {rec['qh7_bytes']:,} B ({rec['ratio']}x)")
    print(f"  wall {t_all:.2f} s, inside qh7.compress {spent:.2f} s, without it {t_all - spent:.2f} s "
          f"({rows / t_all:,.0f} rows/s overall)")
    print(f"  psql \\copy ... ORDER BY ts: {t_copy:.2f} s; archive without compress / copy = "
          f"{(t_all - spent) / t_copy:.2f}x (target <= 1.5x)")
    for name, (size, t) in sizes.items():
        print(f"  {name}: {size:,} B in {t:.1f} s; archive / {name} = {rec['qh7_bytes'] / size:.3f} "
              f"(target <= 1.15 against xz)")


def bench_query(dsn, work, day_rows=2000):
    import psycopg
    conn = psycopg.connect(dsn)
    fill(conn, 30 * day_rows, day_rows)
    out = os.path.join(work, "days")
    for day in range(1, 31):
        db_cold.archive(conn, "events", "id", day * day_rows, out, log=lambda line: None)
    conn.close()
    lo, hi = 14 * day_rows, 15 * day_rows - 1
    (rows, cols, stats), t = timed(db_cold.query, out, "events", where={"id": (lo, hi)}, limit=10 ** 9)
    read = sum(s["bytes_read"] or 0 for s in stats)
    total = sum(s["total_block_bytes"] or 0 for s in stats)
    print(f"query: one day of 30 archives -> {len(rows):,} rows in {t * 1000:.0f} ms; "
          f"bytes read {read:,} of {total:,} block bytes = {100 * read / max(total, 1):.2f}% (target <= 5%)")


def bench_candidates(work, files=10_000):
    root = os.path.join(work, "watch")
    for i in range(files):
        d = os.path.join(root, f"d{i % 50}", f"e{i % 7}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}.csv"), "wb") as f:
            f.write(b"a,b\n1,2\n")
    old = time.time() - 86400
    for dp, _, names in os.walk(root):
        for n in names:
            os.utime(os.path.join(dp, n), (old, old))
    w = qh7_watch.Watcher(root, 0)
    list(w.candidates())
    best_c = best_f = float("inf")
    for _ in range(5):
        got, t = timed(lambda: list(w.candidates()))
        best_c = min(best_c, t)
        _, t = timed(subprocess.run, ["find", root, "-type", "f"], capture_output=True, check=True, timeout=600)
        best_f = min(best_f, t)
    print(f"candidates: {len(got):,} of {files:,} files in {best_c * 1000:.0f} ms; find -type f {best_f * 1000:.0f} ms; "
          f"ratio {best_c / best_f:.2f}x (target <= 2x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qh7-bench-dbcold-")
    try:
        bench_candidates(work)
        with postgres_server() as dsn:
            bench_query(dsn, work)
            bench_archive(dsn, args.rows, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
