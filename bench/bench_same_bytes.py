"""Archives of the shared data, byte for byte against a saved run.

`qh7 compress auto FILE OUT` of the benchmark files (the pipeline's reference set, the small-file set, every
loghub sample, the vega JSON documents, a VCF and DICOM sample) with the build on PYTHONPATH; per file the
SHA-256 and size of the archive. `--save` writes them; `--against` compares with a saved run and exits 1
when any archive differs (a change that must keep every archive the same is checked this way: save with the
build before it, compare with the build after it).

  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_same_bytes.py [--save run.json]
      [--against before.json] [--jobs 4] [--files a,b]

Files are read from ../shared/data (QH7_DATA to move it) and samples/; missing ones are skipped.
"""
import argparse
import concurrent.futures
import glob
import hashlib
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DATA = os.environ.get("QH7_DATA", os.path.join(ROOT, "..", "shared", "data"))

FIXED = [
    "ssh/OpenSSH_2k.log", "csv/geonames/cities15000.txt", "csv/rust-csv/worldcitiespop.csv",
    "csv/rust-csv/gtfs-mbta-stop-times.csv", "ndjson/gharchive/2015-01-01-15.json", "osm/monaco_2014.osm",
    "json/vega/us-10m.json", "numeric/NAB/realKnownCause/machine_temperature_system_failure.csv",
    "numeric/scipy-ecg/ecg.npy", "numeric/NAB/realTraffic/TravelTime_451.csv", "samples/sensors.csv",
    "samples/events.jsonl", "samples/sshd.log", "csv/vega/airports.csv", "numeric/NAB/realKnownCause/nyc_taxi.csv",
    "dicom/pydicom/examples_overlay.dcm", "vcf/bcftools/test/mpileup.vcf", "csv/vega/birdstrikes.csv",
    "csv/rust-csv/nfl.csv", "csv/vega/zipcodes.csv", "csv/rust-csv/game.csv", "csv/vega/unemployment.tsv",
    "csv/rust-csv/uspop.csv", "csv/rust-csv/uspop-latin1.csv", "csv/rust-csv/strange.csv",
    "osm/jvalue_test.osm",
]
GLOBS = ["logs/loghub/*/*.log", "json/vega/*.json"]


def where(name):
    if name.startswith("samples/"):
        return os.path.join(ROOT, name)
    return os.path.join(DATA, name)


def names():
    out = list(FIXED)
    for g in GLOBS:
        out += sorted(os.path.relpath(p, DATA) for p in glob.glob(os.path.join(DATA, g)))
    seen = set()
    return [n for n in out if not (n in seen or seen.add(n)) and os.path.isfile(where(n))]


def one(name, tmp):
    out = os.path.join(tmp, hashlib.sha256(name.encode()).hexdigest()[:16] + ".qh7")
    p = subprocess.run([sys.executable, "-m", "qh7", "compress", "auto", where(name), out],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        return name, {"status": p.returncode, "error": p.stderr.strip().splitlines()[-1:]}
    with open(out, "rb") as f:
        body = f.read()
    os.unlink(out)
    return name, {"status": 0, "size": len(body), "sha256": hashlib.sha256(body).hexdigest()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--save")
    ap.add_argument("--against")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--files")
    a = ap.parse_args()
    todo = a.files.split(",") if a.files else names()
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        got = dict(pool.map(lambda n: one(n, tmp), todo))
    if a.save:
        with open(a.save, "w") as f:
            json.dump(got, f, indent=1, sort_keys=True)
    bad = 0
    before = {}
    if a.against:
        with open(a.against) as f:
            before = json.load(f)
    for n in todo:
        r = got[n]
        mark = ""
        if a.against:
            b = before.get(n)
            mark = "new" if b is None else ("same" if b == r else "DIFFERENT")
            bad += mark == "DIFFERENT"
        print(f"{n:70} {r.get('size', r.get('error'))!s:>12} {mark}")
    if a.against:
        print(f"{len(todo) - bad} of {len(todo)} archives the same")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
