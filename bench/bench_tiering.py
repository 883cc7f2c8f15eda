"""Object tiering, side by side.

1. tier_object of real files through a local S3 endpoint (moto's server) against the same work
   done locally (auto_select in query mode, compress, decompress), wall time as a ratio; the
   archive size next to xz -9 -T1 and zstd -19 of the same file; _sha256_file against sha256sum.

Run: PYTHONPATH=build/NAME/pkgs .venv/bin/python bench/bench_tiering.py [FILE ...]
"""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tier"))

import boto3  # noqa: E402
import qh7  # noqa: E402
import qh7_tier  # noqa: E402
from tier_fixtures import KEYS, moto_server  # noqa: E402

DATA = os.path.join(HERE, "..", "..", "shared", "data")
DEFAULT = [os.path.join(DATA, "ndjson", "gharchive", "2015-01-01-15.json"),
           os.path.join(DATA, "csv", "geonames", "cities15000.txt")]


def best(fn, n=3):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def quiet(fn, *a, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*a, **kw)


def local_round(path, work):
    codec, delim = qh7.auto_select(path, optimize="query")
    out, chk = os.path.join(work, "out.qh7"), os.path.join(work, "chk")
    qh7.compress(codec, path, out, 9, None, None, delim or ",", False, qh7.B_XZ, None, keep_queryable=True, quiet=True)
    quiet(qh7.decompress, out, chk)
    return codec, os.path.getsize(out)


def external_size(cmd, path):
    with open(path, "rb") as f:
        r = subprocess.run(cmd, stdin=f, capture_output=True, check=True)
    return len(r.stdout)


def main(files):
    os.environ.update(KEYS)
    with moto_server() as url:
        s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1")
        bucket = "bench-" + uuid.uuid4().hex[:12]
        s3.create_bucket(Bucket=bucket)
        print(f"{'file':<28} {'bytes':>12} {'codec':>10} {'archive':>10} {'xz -9':>10} {'zstd -19':>10}"
              f" {'local s':>8} {'tier s':>8} {'tier/loc':>8} {'sha MB/s':>9} {'sha/sum':>8}")
        for path in files:
            if not os.path.exists(path):
                print(f"{os.path.basename(path)}: absent, skipped")
                continue
            size = os.path.getsize(path)
            key = "bench/" + os.path.basename(path)
            s3.upload_file(path, bucket, key)
            work = tempfile.mkdtemp(prefix="bench-tier")
            try:
                t = time.perf_counter()
                codec, arc = local_round(path, work)
                local = time.perf_counter() - t
            finally:
                shutil.rmtree(work, ignore_errors=True)
            t = time.perf_counter()
            rec = quiet(qh7_tier.tier_object, s3, bucket, key, delete_original=False, dry_run=False,
                        log=lambda line: None)
            tiered = time.perf_counter() - t
            assert rec["action"] == "tiered" and rec["compressed_bytes"] == arc
            xz = external_size(["xz", "-9", "-T1", "-c"], path)
            zs = external_size(["zstd", "-19", "-c", "-q"], path) if shutil.which("zstd") else 0
            ours = best(lambda: qh7_tier._sha256_file(path))
            theirs = best(lambda: subprocess.run(["sha256sum", path], capture_output=True, check=True))
            print(f"{os.path.basename(path):<28} {size:>12,} {codec:>10} {arc:>10,} {xz:>10,} {zs:>10,}"
                  f" {local:>8.2f} {tiered:>8.2f} {tiered / local:>8.2f} {size / ours / 1e6:>9.0f}"
                  f" {theirs / ours:>8.2f}")
        print("tier/loc: wall of tier_object (download, compress, decode, digest, upload) over the local work alone;"
              " sha/sum: sha256sum's time over _sha256_file's (above 1 is faster)")


if __name__ == "__main__":
    main(sys.argv[1:] or DEFAULT)
