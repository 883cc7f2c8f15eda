"""A whole queryable table as an Arrow table, side by side with DuckDB's `read_csv` -> Arrow of the
same text: the peak resident memory of each (its own process, sampled by `treemem`), against the
input and against the other, and the wall time of each. Goal: `read_qh7` <= 1.5x DuckDB's peak and
<= 1.2x its wall.

  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_arrow_memory.py [--mb 200] [--repeat 2]

The table is the geonames cities (tab-separated, repeated to the size asked), from ../shared/data
(QH7_DATA to move it); its archive is written once with `qh7.compress("qcolumnar", ...)`.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_memory  # noqa: E402
import treemem  # noqa: E402

READ_QH7 = "import sys, qh7_duckdb; t, _ = qh7_duckdb.read_qh7(sys.argv[1]); print(t.num_rows)"
READ_CSV = ("import sys, duckdb; con = duckdb.connect(); "
            "t = con.sql(\"select * from read_csv(?, delim='\\t', header=false)\", params=[sys.argv[1]]).to_arrow_table(); "
            "print(t.num_rows)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=200)
    ap.add_argument("--repeat", type=int, default=2)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="bench_arrow_memory_", dir=".")
    try:
        tsv = os.path.join(work, "t.tsv")
        size = bench_memory.make_csv(tsv, int(a.mb * 1e6))
        arc = tsv + ".qh7"
        # in a child: a process forked from a large one starts its peak at the parent's size
        subprocess.run([sys.executable, "-c", "import sys, qh7; qh7.compress('qcolumnar', sys.argv[1], sys.argv[2], "
                        "delimiter='\\t', keep_queryable=True, quiet=True)", tsv, arc], check=True)
        rows = {"read_qh7": [], "duckdb": []}
        for _ in range(a.repeat):
            rows["read_qh7"].append(treemem.run_peak([sys.executable, "-c", READ_QH7, arc]))
            rows["duckdb"].append(treemem.run_peak([sys.executable, "-c", READ_CSV, tsv]))
        peak = {k: max(p for p, _ in v) for k, v in rows.items()}
        wall = {k: statistics.median(t for _, t in v) for k, v in rows.items()}
        for k in rows:
            print(f"{k:9} peak {peak[k] / 1e6:7.0f} MB ({peak[k] / size:5.2f}x the {size / 1e6:.0f} MB input), "
                  f"wall {wall[k]:6.2f} s")
        print(f"read_qh7 against DuckDB: peak {peak['read_qh7'] / peak['duckdb']:.2f}x (goal <= 1.5x), "
              f"wall {wall['read_qh7'] / wall['duckdb']:.2f}x (goal <= 1.2x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
