"""Data-engine bindings: Arrow conversion speed and memory, archive size against zstd Parquet,
xz -9 -T1 and zstd -19, a selective DuckDB registration against a full one, and a 1% range through
read_qh7(where=) (and schema_of) against one full decode of the archive.

Run: PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_bindings.py [--quick]
"""
import contextlib
import datetime
import glob
import io
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import duckdb
import pyarrow as pa
import pyarrow.csv as pcsv
import pyarrow.parquet as pq

import parquet_bridge
import qh7
import qh7_duckdb
import qh7reader

DATA = Path(__file__).resolve().parents[1].parent / "shared" / "data"
QUICK = "--quick" in sys.argv
N = 200_000 if QUICK else 1_000_000


def tool_size(cmd, path):
    return len(subprocess.run(cmd + [str(path)], capture_output=True, check=True).stdout)


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def generated_table(n, seed=7):
    rnd = random.Random(seed)
    cats = ["north", "south", "east", "west", "central"]
    words = "alpha beta gamma delta order shipped pending refund customer noted quick brown fox".split()
    t0 = datetime.datetime(2024, 1, 1)
    ts, acc = [], 0
    for _ in range(n):
        acc += rnd.randint(0, 3_000_000)
        ts.append(acc)
    return pa.table({
        "ts": pa.array([t + int(t0.timestamp() * 1e6) for t in ts], pa.timestamp("us")),
        "id": pa.array(range(10_000_000, 10_000_000 + n), pa.int64()),
        "price": pa.array([rnd.randint(0, 999_999) / 100 for _ in range(n)], pa.float64()),
        "region": pa.array([rnd.choice(cats) for _ in range(n)], pa.string()),
        "note": pa.array([" ".join(rnd.choices(words, k=rnd.randint(1, 4))) for _ in range(n)], pa.string()),
    })


def quiet(fn, *a, **k):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*a, **k)


class Served:
    """A reader that hands out rows already scanned, so only the conversion is timed."""

    def __init__(self, schema, rows, stats):
        self.schema, self._rows, self._stats = schema, rows, stats

    def __call__(self, path):
        return self

    def scan(self, preds, proj):
        return self._rows, self._stats


def bench_conversion(folder):
    csv = folder / "conv.csv"
    with open(csv, "w") as f:
        rnd = random.Random(3)
        for i in range(N):
            f.write(f"{i * 7 - 3_000_000},{rnd.randint(0, 10**6) / 1000},w{rnd.randint(0, 5000)}\n")
    arc = folder / "conv.qh7"
    qh7.compress("qcolumnar", str(csv), str(arc), quiet=True, keep_queryable=True)
    reader = qh7reader.QH7Reader(str(arc))
    t_scan, (rows, stats) = best(lambda: reader.scan(None, None), 1)
    real = qh7_duckdb.QH7Reader
    qh7_duckdb.QH7Reader = Served(reader.schema, rows, stats)
    try:
        before = pa.total_allocated_bytes()
        t_conv, (table, _) = best(lambda: qh7_duckdb.read_qh7("x"))
        grown = pa.total_allocated_bytes() - before
    finally:
        qh7_duckdb.QH7Reader = real

    def plain():
        cols = list(zip(*rows))
        return pa.table({"c0": pa.array([int(c) for c in cols[0]], pa.int64()),
                         "c1": pa.array([float(c) for c in cols[1]], pa.float64()),
                         "c2": pa.array(list(cols[2]), pa.string())})
    t_plain, ref = best(plain)
    assert ref.equals(table)
    print(f"conversion of {N:,} rows (int, decimal, text): scan {t_scan:.3f} s; read_qh7 conversion "
          f"{t_conv:.3f} s vs pure-Python {t_plain:.3f} s = {t_plain / t_conv:.1f}x faster; Arrow pool grew "
          f"{grown:,} bytes = {100 * grown / table.nbytes:.2f}% of table.nbytes {table.nbytes:,}")


def size_row(label, table, src_path, folder):
    pq_path = folder / "z.parquet"
    pq.write_table(table, pq_path, compression="zstd")
    arc = folder / "z.qh7"
    t0 = time.perf_counter()
    info = quiet(parquet_bridge.to_qh7, str(src_path), str(arc))
    dt = time.perf_counter() - t0
    csv = folder / "z.csv"
    pcsv.write_csv(table, csv, pcsv.WriteOptions(include_header=False))
    xz = tool_size(["xz", "-9", "-T1", "-c"], csv)
    zs = tool_size(["zstd", "-19", "-c", "-q"], csv)
    zpq = os.path.getsize(pq_path)
    verdict = "<=" if info["qh7"] <= zpq else "> !!"
    print(f"{label:40s} rows {table.num_rows:>9,}  csv {os.path.getsize(csv):>11,}  zstd-parquet {zpq:>10,}  "
          f"qh7 {info['qh7']:>10,} ({verdict} parquet)  xz-9 {xz:>10,}  zstd-19 {zs:>10,}  to_qh7 {dt:.1f} s")


def bench_sizes(folder):
    t = generated_table(N)
    src = folder / "gen.parquet"
    pq.write_table(t, src, compression="zstd")
    size_row("generated (ts, id, price, region, note)", t, src, folder)
    orcs = sorted(glob.glob(str(DATA / "orc/apache-orc/examples/*.orc")), key=os.path.getsize, reverse=True)
    shown = 0
    for path in orcs:
        try:
            table = parquet_bridge._read_table(path)
            pcsv.write_csv(table, io.BytesIO(), pcsv.WriteOptions(include_header=False))
        except Exception:  # noqa: BLE001 - nested types have no CSV form; the bench shows the rest
            continue
        size_row(os.path.basename(path), table, path, folder)
        shown += 1
        if shown == (2 if QUICK else 4):
            break


def bench_duckdb(folder):
    csv = folder / "sorted.csv"
    rnd = random.Random(5)
    with open(csv, "w") as f:
        for i in range(N):
            f.write(f"{i},{rnd.randint(0, 10**6) / 100},r{rnd.randint(0, 50)}\n")
    arc = folder / "sorted.qh7"
    qh7.compress("qcolumnar", str(csv), str(arc), quiet=True, keep_queryable=True, row_group=4096)
    lo, hi = N // 2, N // 2 + N // 100 - 1
    sql = "SELECT count(*), sum(c1) FROM t"

    def run(where):
        con = duckdb.connect()
        stats = qh7_duckdb.attach_qh7(con, "t", str(arc), where=where)
        return con.sql(sql).fetchall(), stats
    t_all, (r_all, _) = best(lambda: run(None))
    t_sel, (r_sel, stats) = best(lambda: run({"c0": (lo, hi)}))
    pqf = folder / "sorted.parquet"
    pq.write_table(pcsv.read_csv(csv, read_options=pcsv.ReadOptions(column_names=["c0", "c1", "c2"])), pqf,
                   compression="zstd", row_group_size=4096)
    t_pq, r_pq = best(lambda: duckdb.sql(f"SELECT count(*), sum(c1) FROM read_parquet('{pqf}') "
                                          f"WHERE c0 BETWEEN {lo} AND {hi}").fetchall())
    assert r_sel[0][0] == N // 100 == r_pq[0][0]
    print(f"attach_qh7 on {N:,} sorted rows: whole table {t_all:.3f} s, 1% where {t_sel:.4f} s = "
          f"{t_all / t_sel:.1f}x faster (groups skipped {stats['groups_skipped']:,} of {stats['total_groups']:,}); "
          f"DuckDB read_parquet of the same 1% {t_pq:.4f} s")


def bench_range_vs_decode(folder):
    """A 1% range through read_qh7(where=), with the archive's own types and with every type given,
    and schema_of, each against one full decode of the same archive (a number column with empty
    cells among the columns, typed from what the archive records of its cells)."""
    n = 300_000
    csv = folder / "range.csv"
    rnd = random.Random(11)
    with open(csv, "w") as f:
        f.write("id,price,region,pid\n")
        for i in range(n):
            f.write(f"{i},{rnd.randint(0, 10**6) / 100},r{rnd.randint(0, 50)},{'' if i % 7 == 0 else rnd.randint(1, 99999)}\n")
    arc = folder / "range.qh7"
    qh7.compress("qcolumnar", str(csv), str(arc), quiet=True, keep_queryable=True)
    names = ["id", "price", "region", "pid"]
    lo, hi = n // 2, n // 2 + n // 100 - 1
    t_full, _ = best(lambda: quiet(qh7.decompress, str(arc), str(folder / "range.back")))
    t_where, (table, _) = best(lambda: qh7_duckdb.read_qh7(str(arc), where={"id": (lo, hi)}, names=names))
    assert table.num_rows == n // 100 and str(table.schema.field("pid").type) == "int64"
    typed = {"id": "int", "price": "double", "region": "string", "pid": "string"}
    t_typed, _ = best(lambda: qh7_duckdb.read_qh7(str(arc), where={"id": (lo, hi)}, names=names, types=typed))
    t_text, _ = best(lambda: qh7_duckdb.read_qh7(str(arc), where={"pid": ("100", "1099")}, names=names))
    t_schema, _ = best(lambda: qh7_duckdb.schema_of(str(arc)))
    print(f"1% range of {n:,} rows through read_qh7(where=): {t_where:.4f} s = {t_where / t_full:.2f}x one full "
          f"decode ({t_full:.3f} s); with types= {t_typed / t_full:.2f}x; a text range on the column with empty "
          f"cells {t_text / t_full:.2f}x; schema_of {t_schema / t_full:.3f}x")


def main():
    with tempfile.TemporaryDirectory() as d:
        folder = Path(d)
        bench_conversion(folder)
        bench_sizes(folder)
        bench_duckdb(folder)
        bench_range_vs_decode(folder)


if __name__ == "__main__":
    main()
