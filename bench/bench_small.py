"""Small inputs at xz's pace, side by side with `xz -9 -T1` on the same file in the same run.

- auto: `qh7 compress auto FILE OUT` of real files of 0.05-3 MB (tables, logs, JSON, a DICOM, a VCF)
  against `xz -9 -T1 -c FILE`: per file the wall and CPU (user+sys) ratios (median of the pairs),
  the pick, the archive size against xz's and against a saved run (`--against`), and the peak
  resident memory over qh7's process tree (`treemem`). Goal: geometric mean <= 2.0x xz's wall,
  none above 4x unless within xz + 0.5 s.
- append: `qh7_table DIR append` of a 4 MB CSV batch against `xz -9 -T1` of the batch (goal <= 1.2x).
- live: one `qh7_live` seal of the same batch piped in whole against `xz -9 -T1` (goal <= 1.2x).

  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_small.py [--only auto,append,live]
      [--repeat 3] [--files a,b] [--save run.json] [--against before.json]

Files are read from ../shared/data (QH7_DATA to move it) and samples/; missing ones are skipped.
"""
import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import treemem  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DATA = os.environ.get("QH7_DATA", os.path.join(ROOT, "..", "shared", "data"))
QH7 = [sys.executable, "-m", "qh7"]

FILES = [
    "numeric/NAB/realTraffic/TravelTime_451.csv",
    "samples/sensors.csv",
    "samples/events.jsonl",
    "samples/sshd.log",
    "logs/loghub/Apache/Apache_2k.log",
    "csv/vega/airports.csv",
    "logs/loghub/Linux/Linux_2k.log",
    "numeric/NAB/realKnownCause/nyc_taxi.csv",
    "dicom/pydicom/examples_overlay.dcm",
    "logs/loghub/OpenStack/OpenStack_2k.log",
    "json/vega/us-10m.json",
    "vcf/bcftools/test/mpileup.vcf",
    "csv/rust-csv/gtfs-mbta-stop-times.csv",
    "csv/rust-csv/worldcitiespop.csv",
    "csv/vega/birdstrikes.csv",
    "csv/rust-csv/nfl.csv",
    "csv/vega/zipcodes.csv",
    "csv/rust-csv/game.csv",
]


def where(name):
    if name.startswith("samples/"):
        return os.path.join(ROOT, name)
    return os.path.join(DATA, name)


def run(cmd, stdin=None, stdout=subprocess.DEVNULL, sample=False):
    """(wall s, CPU s of the whole tree, peak tree bytes or 0, stdout text) of one command."""
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
    out, err = [], []
    readers = [threading.Thread(target=lambda: err.append(p.stderr.read()), daemon=True)]
    if stdout == subprocess.PIPE:
        readers.append(threading.Thread(target=lambda: out.append(p.stdout.read()), daemon=True))
    for r in readers:
        r.start()
    s = None
    if sample:
        s = treemem.TreeSampler(p.pid, interval=0.01)
        s.start = s.sample()
        s._th = threading.Thread(target=s._run, daemon=True)
        s._th.start()
    _pid, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t
    if s:
        s._done.set()
        s._th.join()
    for r in readers:
        r.join()
    rc = os.waitstatus_to_exitcode(status)
    if rc != 0:
        raise SystemExit(f"{cmd} failed ({rc}): {b''.join(err).decode(errors='replace')[-2000:]}")
    # wait4 counts the child and every descendant it waited for
    cpu = ru.ru_utime + ru.ru_stime
    peak = max(s.peak, ru.ru_maxrss * 1024) if s else 0
    return wall, cpu, peak, b"".join(out).decode(errors="replace")


def xz_run(path):
    with open(os.devnull, "wb") as null:
        w, c, _, _ = run(["xz", "-9", "-T1", "-c", path], stdout=null)
    return w, c


def xz_size(path):
    return len(subprocess.run(["xz", "-9", "-T1", "-c", path], capture_output=True, check=True).stdout)


def pick_of(text):
    for line in text.splitlines():
        if "selected codec:" in line:
            return line.split("selected codec:", 1)[1].strip().split()[0]
    return "?"


def geomean(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")


def bench_auto(args, tmp, saved, before):
    names = args.files.split(",") if args.files else FILES
    rows = []
    print(f"{'file':42} {'size':>9} {'pick':>9} {'xz s':>6} {'wall x':>7} {'cpu x':>6} {'+s':>6} "
          f"{'archive':>9} {'vs xz':>7} {'vs before':>10} {'peak MB':>8}")
    for name in names:
        path = where(name)
        if not os.path.exists(path):
            print(f"{name:42} missing, skipped")
            continue
        out = os.path.join(tmp, "out.qh7")
        walls, cpus, extra, peaks, xzw = [], [], [], [], []
        text = ""
        for _ in range(args.repeat):
            xw, xc = xz_run(path)
            w, c, peak, text = run(QH7 + ["compress", "auto", path, out], stdout=subprocess.PIPE, sample=True)
            walls.append(w / xw)
            cpus.append(c / xc)
            extra.append(w - xw)
            peaks.append(peak)
            xzw.append(xw)
        size = os.path.getsize(out)
        xs = xz_size(path)
        pick = pick_of(text)
        r = {"file": name, "size": os.path.getsize(path), "pick": pick, "archive": size, "xz": xs,
             "wall_ratio": statistics.median(walls), "cpu_ratio": statistics.median(cpus),
             "extra_s": statistics.median(extra), "xz_s": statistics.median(xzw), "peak": max(peaks)}
        rows.append(r)
        saved[name] = {"archive": size, "pick": pick}
        vs = ""
        if name in before:
            b = before[name]
            d = size - b["archive"]
            vs = f"{d:+d} B" + ("" if b["pick"] == pick else f" ({b['pick']})")
        print(f"{name[-42:]:42} {r['size']:>9} {pick:>9} {r['xz_s']:6.2f} {r['wall_ratio']:7.2f} {r['cpu_ratio']:6.2f} "
              f"{r['extra_s']:6.2f} {size:>9} {size - xs:>+7} {vs:>10} {r['peak'] / 1e6:8.0f}", flush=True)
    if rows:
        over = [r["file"] for r in rows if r["wall_ratio"] > 4 and r["extra_s"] > 0.5]
        print(f"geometric mean: wall {geomean([r['wall_ratio'] for r in rows]):.2f}x, "
              f"CPU {geomean([r['cpu_ratio'] for r in rows]):.2f}x xz -9 -T1 (goal wall <= 2.0x); "
              f"above 4x and xz + 0.5 s: {over or 'none'}")
        bad = [r["file"] for r in rows if r["archive"] > r["xz"] + 42]
        print(f"archives above xz + 42 B: {bad or 'none'}")


def make_batch(path, size=4_000_000):
    """A 4 MB CSV batch of real rows that do not repeat: the first rows of the geonames cities (their
    name, country, population, elevation, time zone and date columns), cut at a line end."""
    n = 0
    with open(where("csv/geonames/cities15000.txt"), "rb") as src, open(path, "wb") as f:
        head = b"id,name,ascii,alt,lat,lon,class,code,country,admin1,population,elevation,dem,timezone,modified\n"
        f.write(head)
        n += len(head)
        for ln in src:
            c = ln.rstrip(b"\n").split(b"\t")
            alt = c[3].replace(b",", b";")[:100]
            row = b",".join([c[0], c[1].replace(b",", b" "), c[2].replace(b",", b" "), alt, c[4], c[5], c[6], c[7],
                             c[8], c[10], c[14], c[15], c[16], c[17], c[18]]) + b"\n"
            if n + len(row) > size:
                break
            f.write(row)
            n += len(row)
    return n


def bench_append(args, tmp):
    batch = os.path.join(tmp, "batch.csv")
    make_batch(batch)
    ratios, cpus = [], []
    for i in range(args.repeat):
        d = os.path.join(tmp, f"T{i}")
        xw, xc = xz_run(batch)
        w, c, peak, _ = run([sys.executable, "-m", "qh7_table", d, "append", batch], sample=True)
        ratios.append(w / xw)
        cpus.append(c / xc)
        print(f"append 4 MB: {w:.2f} s, CPU {c:.2f} s, peak {peak / 1e6:.0f} MB; xz -9 -T1 {xw:.2f} s, CPU {xc:.2f} s",
              flush=True)
        shutil.rmtree(d)
    print(f"append: wall {statistics.median(ratios):.2f}x, CPU {statistics.median(cpus):.2f}x xz -9 -T1 (goal <= 1.2x)")


def bench_live(args, tmp):
    batch = os.path.join(tmp, "batch.csv")
    if not os.path.exists(batch):
        make_batch(batch)
    with open(batch, "rb") as f:
        nlines = f.read().count(b"\n")
    ratios, cpus = [], []
    for i in range(args.repeat):
        d = os.path.join(tmp, f"L{i}")
        xw, xc = xz_run(batch)
        with open(batch, "rb") as f:
            w, c, peak, _ = run([sys.executable, "-m", "qh7_live", d, "--batch-lines", str(nlines + 1)], stdin=f,
                                sample=True)
        ratios.append(w / xw)
        cpus.append(c / xc)
        print(f"live seal 4 MB: {w:.2f} s, CPU {c:.2f} s, peak {peak / 1e6:.0f} MB; xz -9 -T1 {xw:.2f} s", flush=True)
        shutil.rmtree(d)
    print(f"live: wall {statistics.median(ratios):.2f}x, CPU {statistics.median(cpus):.2f}x xz -9 -T1 (goal <= 1.2x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="auto,append,live")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--files", default="")
    ap.add_argument("--save", default="")
    ap.add_argument("--against", default="")
    args = ap.parse_args()
    only = set(args.only.split(","))
    before = {}
    if args.against:
        with open(args.against) as f:
            before = json.load(f)
    saved = {}
    tmp = tempfile.mkdtemp(prefix="qh7small")
    try:
        if "auto" in only:
            bench_auto(args, tmp, saved, before)
        if "append" in only:
            bench_append(args, tmp)
        if "live" in only:
            bench_live(args, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if args.save:
        with open(args.save, "w") as f:
            json.dump(saved, f, indent=1)


if __name__ == "__main__":
    main()
