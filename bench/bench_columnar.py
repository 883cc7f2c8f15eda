"""Columnar codec side by side with xz -9 -T1 and zstd -19 on the same files.

Run: PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_columnar.py [--quick]
Prints one row per input: sizes in bytes, the self-check blob against xz and zstd, and
encode / decode speed in MB/s of input (encode) and of output (decode).
"""
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import exact_columnar as E

DATA = Path(__file__).resolve().parents[1].parent / "shared" / "data"


def tool_size(cmd, path):
    return len(subprocess.run(cmd + [str(path)], capture_output=True, check=True).stdout)


def generated_csv(path, target=50_000_000, seed=20240601):
    """Mixed integer, decimal, categorical and text columns, deterministic."""
    rnd = random.Random(seed)
    cities = ["Boston", "Chicago", "Denver", "El Paso", "Fresno", "Houston", "Irvine", "Juneau", "Kent", "Lima"]
    words = ("alpha beta gamma delta lorem ipsum dolor sit amet quick brown fox jumps over lazy dog "
             "order shipped pending refund customer noted").split()
    with open(path, "w", encoding="latin-1", newline="") as f:
        f.write("id,ts,qty,price,temp,city,status,score,comment\n")
        i, ts, size = 0, 1_700_000_000, 0
        while size < target:
            i += 1
            ts += rnd.randint(0, 30)
            qty = rnd.choice([rnd.randint(1, 20), rnd.randint(1, 5000)])
            price = f"{rnd.randint(0, 99999) / 100:.2f}"
            temp = "NA" if rnd.random() < 0.03 else f"{rnd.gauss(18, 7):.1f}"
            city = rnd.choice(cities)
            status = rnd.choice(["ok", "ok", "ok", "late", "lost"])
            score = "" if rnd.random() < 0.1 else str(rnd.randint(-50, 50))
            comment = " ".join(rnd.choice(words) for _ in range(rnd.randint(0, 6)))
            if rnd.random() < 0.05:
                comment = f'"{comment}, with comma"'
            line = f"{i},{ts},{qty},{price},{temp},{city},{status},{score},{comment}\n"
            f.write(line)
            size += len(line)


def measure(name, path, delim, qa=False):
    data = Path(path).read_bytes()
    c = E.ColumnarDelimited(delim, qa)
    t0 = time.perf_counter()
    streams, stats, ref = c.encode(str(path))
    t_enc = time.perf_counter() - t0
    blob, _ = E.serialize(streams, 9)
    back = E.deserialize(blob)
    best = 1e9
    for _ in range(3):
        d = E.ColumnarDelimited()
        t0 = time.perf_counter()
        out = d.decode(back)
        best = min(best, time.perf_counter() - t0)
    ok = out == data
    xz = tool_size(["xz", "-9", "-T1", "-c"], path)
    zs = tool_size(["zstd", "-19", "-q", "-c"], path)
    mb = len(data) / 1e6
    return dict(name=name, orig=len(data), blob=len(blob), xz=xz, zstd=zs, ok=ok,
                enc=mb / t_enc if t_enc else 0.0, dec=mb / best if best else 0.0)


def row(r):
    return (f"{r['name']:<44} {r['orig']:>12,} {r['blob']:>11,} {r['xz']:>11,} {r['zstd']:>11,} "
            f"{r['xz'] / r['blob']:>6.2f} {r['zstd'] / r['blob']:>6.2f} {r['enc']:>8.1f} {r['dec']:>8.1f}  "
            f"{'yes' if r['ok'] else 'NO'}")


def main():
    quick = "--quick" in sys.argv
    print(f"workers: {os.environ.get('QH7_ENCODE_WORKERS', os.cpu_count())}")
    print(f"{'file':<44} {'bytes':>12} {'columnar':>11} {'xz -9':>11} {'zstd -19':>11} "
          f"{'xz/col':>6} {'zs/col':>6} {'enc MB/s':>8} {'dec MB/s':>8}  lossless")
    jobs = [("geonames/cities15000.txt", DATA / "csv/geonames/cities15000.txt", "\t"),
            ("rust-csv/worldcitiespop.csv", DATA / "csv/rust-csv/worldcitiespop.csv", ","),
            ("rust-csv/gtfs-mbta-stop-times.csv", DATA / "csv/rust-csv/gtfs-mbta-stop-times.csv", ",")]
    jobs += [(f"vega/{p.name}", p, ",") for p in sorted((DATA / "csv/vega").glob("*.csv"))]
    jobs.append(("vega/unemployment.tsv", DATA / "csv/vega/unemployment.tsv", "\t"))
    rows = []
    for name, path, d in jobs:
        if path.exists():
            rows.append(measure(name, path, d))
            print(row(rows[-1]), flush=True)
    nab = sorted((DATA / "numeric/NAB").rglob("*.csv"))
    if nab:
        parts = [measure(p.name, p, ",") for p in nab]
        tot = {k: sum(p[k] for p in parts) for k in ("orig", "blob", "xz", "zstd")}
        tot.update(name=f"NAB ({len(parts)} series, summed)", ok=all(p["ok"] for p in parts),
                   enc=sum(p["enc"] * p["orig"] for p in parts) / tot["orig"],
                   dec=sum(p["dec"] * p["orig"] for p in parts) / tot["orig"])
        rows.append(tot)
        print(row(tot), flush=True)
        mtsf = [p for p in parts if p["name"] == "machine_temperature_system_failure.csv"]
        if mtsf:
            print(row(dict(mtsf[0], name="  NAB machine_temperature_system_failure")))
    with tempfile.TemporaryDirectory() as td:
        g = Path(td) / "generated.csv"
        generated_csv(g, 5_000_000 if quick else 50_000_000)
        rows.append(measure(f"generated mixed CSV ({g.stat().st_size / 1e6:.0f} MB)", g, ","))
        print(row(rows[-1]), flush=True)
        rows.append(measure("  same, quote-aware", g, ",", True))
        print(row(rows[-1]), flush=True)
        encode_speeds([(name, path, d) for name, path, d in jobs[:3] if path.exists()] +
                      [("generated mixed CSV", g, ",")])
    big = [r for r in rows if r["orig"] >= 500_000]
    if big:
        print(f"decode MB/s on files of 0.5 MB and more: min {min(r['dec'] for r in big):.1f}")


def encode_speeds(jobs):
    """Encode MB/s on one worker and on the default pool, wall and per CPU second; the streams
    must not depend on the pool size (their digest is printed)."""
    import hashlib
    import resource
    print()
    print(f"{'encode':<44} {'workers':>7} {'wall MB/s':>10} {'cpu MB/s':>9}  streams")
    saved = os.environ.get("QH7_ENCODE_WORKERS")
    try:
        for name, path, d in jobs:
            digests = set()
            for w in ("1", str(os.cpu_count() or 1)):
                os.environ["QH7_ENCODE_WORKERS"] = w
                r0 = resource.getrusage(resource.RUSAGE_SELF)
                t0 = time.perf_counter()
                streams, _, ref = E.ColumnarDelimited(d).encode(str(path))
                wall = time.perf_counter() - t0
                r1 = resource.getrusage(resource.RUSAGE_SELF)
                cpu = r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime
                h = hashlib.sha256(b"".join(k.encode() + v for k, v in streams.items())).hexdigest()[:12]
                digests.add(h)
                mb = len(ref) / 1e6
                print(f"{name:<44} {w:>7} {mb / wall:>10.1f} {mb / cpu:>9.1f}  {h}", flush=True)
            assert len(digests) == 1, name
    finally:
        if saved is None:
            os.environ.pop("QH7_ENCODE_WORKERS", None)
        else:
            os.environ["QH7_ENCODE_WORKERS"] = saved


if __name__ == "__main__":
    main()
