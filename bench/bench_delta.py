"""Delta tiering: a Delta table written by deltalake from the GeoNames cities (4 data files),
tiered into archives. Reports the archives against the Parquet files in sum, xz -9 -T1 of the
same Parquet files, and the time of tier_table against to_qh7 alone on the same files.

Run: PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_delta.py
"""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pcsv
from deltalake import write_deltalake

import delta_qh7
import parquet_bridge

DATA = Path(__file__).resolve().parents[1].parent / "shared" / "data"
CITIES = DATA / "csv" / "geonames" / "cities15000.txt"
COLUMNS = ["geonameid", "name", "asciiname", "alternatenames", "latitude", "longitude", "feature_class",
           "feature_code", "country_code", "cc2", "admin1_code", "admin2_code", "admin3_code", "admin4_code",
           "population", "elevation", "dem", "timezone", "modification_date"]
PARTS = 4


def load_cities():
    text_cols = {c: pa.string() for c in COLUMNS if c not in ("geonameid", "latitude", "longitude", "population",
                                                              "elevation", "dem")}
    return pcsv.read_csv(
        CITIES,
        read_options=pcsv.ReadOptions(column_names=COLUMNS),
        parse_options=pcsv.ParseOptions(delimiter="\t", quote_char=False),
        convert_options=pcsv.ConvertOptions(column_types=text_cols))


def make_table(root, cities):
    t = str(root / "cities")
    step = -(-cities.num_rows // PARTS)
    for i in range(PARTS):
        write_deltalake(t, cities.slice(i * step, step), mode="append")
    return t


def xz_size(path):
    return len(subprocess.run(["xz", "-9", "-T1", "-c", path], capture_output=True, check=True).stdout)


def quiet(fn):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn()


def main():
    if not CITIES.exists():
        print(f"shared data file not present: {CITIES}")
        return
    cities = load_cities()
    with tempfile.TemporaryDirectory(prefix="bench_delta") as d:
        root = Path(d)
        t = make_table(root, cities)
        files = delta_qh7.active_data_files(t)
        assert len(files) == PARTS, files
        pq_bytes = sum(os.path.getsize(f) for f in files)
        xz_bytes = sum(xz_size(f) for f in files)

        # to_qh7 alone, on copies of the same files
        alone = root / "alone"
        alone.mkdir()
        copies = []
        for f in files:
            c = str(alone / os.path.basename(f))
            shutil.copyfile(f, c)
            copies.append(c)
        t0 = time.perf_counter()
        quiet(lambda: [parquet_bridge.to_qh7(c, c + ".qh7") for c in copies])
        t_alone = time.perf_counter() - t0

        t0 = time.perf_counter()
        recs = quiet(lambda: delta_qh7.tier_table(t, log=lambda line: None))
        t_tier = time.perf_counter() - t0
        assert [r["action"] for r in recs] == ["tiered"] * PARTS, recs
        qh7_bytes = sum(r["qh7_bytes"] for r in recs)

    print(f"cities15000: {cities.num_rows:,} rows in {PARTS} Delta data files")
    print(f"  Parquet (deltalake)  : {pq_bytes:>12,} B")
    print(f"  xz -9 -T1 of Parquet : {xz_bytes:>12,} B   ({pq_bytes / xz_bytes:.2f}x)")
    print(f"  archives (tiered)    : {qh7_bytes:>12,} B   ({pq_bytes / qh7_bytes:.2f}x; "
          f"archives/Parquet {qh7_bytes / pq_bytes:.3f}, archives/xz {qh7_bytes / xz_bytes:.3f})")
    print(f"  to_qh7 alone         : {t_alone:8.2f} s")
    print(f"  tier_table           : {t_tier:8.2f} s   ({t_tier / t_alone:.2f}x of to_qh7 alone; "
          "adds the read-back, the Parquet read and comparison, and the digest)")


if __name__ == "__main__":
    sys.exit(main())
