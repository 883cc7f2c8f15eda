"""A new user's machine: everything on two cores (`taskset -c 0,1`), side by side with `xz -9 -T1` on
the same file in the same run, best of --repeat (the machine may be busy: ratios of the same run are
what counts, and the best of each side is taken).

- small: `qh7 compress auto FILE OUT` of the small real files of bench_small.py.
- tables: RAW-won tables built from real rows (1, 16 and 64 MiB; see `raw_won_table`) and
  `008-ch.osc` where ../shared/data holds it (a TAB-indented OSM change file).
- dicom: `compress auto` of every DICOM file under ../shared/data/dicom (--dicom-max of them).
- append: `qh7_table DIR append` of the 4 MB batch of bench_small.py; seal: one `qh7_live` seal of it.

Per row: the wall and CPU (user+sys, the whole process tree) ratios to xz, the pick, the archive
against xz's, and the archive's SHA-256 (`--save run.json`, `--against before.json` compares them:
an archive that changed is named).

  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_2core.py [--only small,tables,dicom,append,seal]
      [--repeat 3] [--cores 0,1] [--save run.json] [--against before.json] [--sizes 1,16,64]
"""
import argparse
import glob
import hashlib
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_small  # noqa: E402

DATA = bench_small.DATA


def geomean(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")


def raw_won_table(path, mib):
    """A CSV of `mib` MiB built from real rows where RAW wins: rows drawn at random (a fixed seed)
    from the first 4,000 geonames cities (id, name, position, country, population, time zone, date),
    so that one stream over the whole input finds every row again while the columns of a row group
    do not."""
    import random
    rows = []
    with open(bench_small.where("csv/geonames/cities15000.txt"), "rb") as src:
        for ln in src:
            c = ln.rstrip(b"\n").split(b"\t")
            rows.append(b",".join([c[0], c[1].replace(b",", b" "), c[4], c[5], c[8], c[14], c[17], c[18]]) + b"\n")
            if len(rows) == 4000:
                break
    rnd = random.Random(76)
    head = b"id,name,lat,lon,country,population,timezone,modified\n"
    size = mib << 20
    n = len(head)
    with open(path, "wb") as f:
        f.write(head)
        while True:
            r = rows[rnd.randrange(len(rows))]
            if n + len(r) > size:
                break
            f.write(r)
            n += len(r)


class Bench:
    def __init__(self, args, tmp):
        self.args, self.tmp = args, tmp
        self.pin = ["taskset", "-c", args.cores] if args.cores else []
        self.rows = []

    def best(self, cmd, stdin_path=None):
        """(best wall, best CPU) of --repeat runs of `cmd` on the pinned cores."""
        ws, cs = [], []
        for _ in range(self.args.repeat):
            if stdin_path:
                with open(stdin_path, "rb") as f:
                    w, c, _, _ = bench_small.run(self.pin + cmd, stdin=f)
            else:
                w, c, _, _ = bench_small.run(self.pin + cmd)
            ws.append(w)
            cs.append(c)
        return min(ws), min(cs)

    def xz(self, path):
        ws, cs = [], []
        for _ in range(self.args.repeat):
            with open(os.devnull, "wb") as null:
                w, c, _, _ = bench_small.run(self.pin + ["xz", "-9", "-T1", "-c", path], stdout=null)
            ws.append(w)
            cs.append(c)
        return min(ws), min(cs)

    def auto(self, group, name, path):
        out = os.path.join(self.tmp, "out.qh7")
        xw, xc = self.xz(path)
        ws, cs = [], []
        text = ""
        for _ in range(self.args.repeat):
            w, c, _, text = bench_small.run(self.pin + bench_small.QH7 + ["compress", "auto", path, out],
                                            stdout=subprocess.PIPE)
            ws.append(w)
            cs.append(c)
        with open(out, "rb") as f:
            body = f.read()
        xs = bench_small.xz_size(path)
        self.add(group, name, os.path.getsize(path), xw, xc, min(ws), min(cs), bench_small.pick_of(text),
                 len(body), xs, hashlib.sha256(body).hexdigest())

    def add(self, group, name, size, xw, xc, w, c, pick="", archive=0, xs=0, sha=""):
        r = {"group": group, "file": name, "size": size, "xz_wall": xw, "xz_cpu": xc, "wall": w, "cpu": c,
             "wall_ratio": w / xw, "cpu_ratio": c / xc, "pick": pick, "archive": archive, "xz": xs, "sha256": sha}
        self.rows.append(r)
        arch = f"{archive:>10} {archive - xs:>+8}" if archive else f"{'':>10} {'':>8}"
        print(f"{group:7} {name[-40:]:40} {size:>10} {pick:>9} {xw:6.2f} {w:6.2f} {r['wall_ratio']:6.2f} "
              f"{r['cpu_ratio']:6.2f} {arch}", flush=True)

    def summary(self, group, goal=""):
        rs = [r for r in self.rows if r["group"] == group]
        if not rs:
            return
        over = [r["file"] for r in rs if r["wall_ratio"] > 4 and r["wall"] - r["xz_wall"] > 0.5]
        print(f"  {group}: geometric mean wall {geomean([r['wall_ratio'] for r in rs]):.2f}x, "
              f"CPU {geomean([r['cpu_ratio'] for r in rs]):.2f}x xz -9 -T1; worst wall "
              f"{max(r['wall_ratio'] for r in rs):.2f}x, CPU {max(r['cpu_ratio'] for r in rs):.2f}x; "
              f"above 4x and xz + 0.5 s: {over or 'none'} {goal}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="small,tables,dicom,append,seal")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--sizes", default="1,16,64")
    ap.add_argument("--dicom-max", type=int, default=1000)
    ap.add_argument("--save", default="")
    ap.add_argument("--against", default="")
    args = ap.parse_args()
    only = set(args.only.split(","))
    tmp = tempfile.mkdtemp(prefix="qh7two")
    b = Bench(args, tmp)
    print(f"cores {args.cores or 'all'}, best of {args.repeat}; ratios to xz -9 -T1 in the same run")
    print(f"{'group':7} {'file':40} {'size':>10} {'pick':>9} {'xz s':>6} {'qh7 s':>6} {'wall x':>6} {'cpu x':>6} "
          f"{'archive':>10} {'vs xz':>8}")
    try:
        if "small" in only:
            for name in bench_small.FILES:
                path = bench_small.where(name)
                if os.path.exists(path):
                    b.auto("small", name, path)
            b.summary("small", "(goal: wall <= 2.0x)")
        if "tables" in only:
            for mib in [int(x) for x in args.sizes.split(",") if x]:
                p = os.path.join(tmp, f"rawwon-{mib}m.csv")
                raw_won_table(p, mib)
                b.auto("tables", f"raw-won table {mib} MiB", p)
                os.remove(p)
            for p in glob.glob(os.path.join(DATA, "**", "008-ch.osc*"), recursive=True):
                b.auto("tables", os.path.relpath(p, DATA), p)
            b.summary("tables", "(goal: CPU <= 1.5x)")
        if "dicom" in only:
            files = sorted(p for p in glob.glob(os.path.join(DATA, "dicom", "**", "*"), recursive=True)
                           if os.path.isfile(p) and p.lower().endswith((".dcm", ".dicom")))[:args.dicom_max]
            for p in files:
                b.auto("dicom", os.path.relpath(p, DATA), p)
            b.summary("dicom", "(goal: wall <= 2.5x, none above 4x unless within xz + 0.5 s)")
        if "append" in only or "seal" in only:
            batch = os.path.join(tmp, "batch.csv")
            bench_small.make_batch(batch)
            xw, xc = b.xz(batch)
            if "append" in only:
                ws, cs = [], []
                for i in range(args.repeat):
                    d = os.path.join(tmp, f"T{i}")
                    w, c, _, _ = bench_small.run(b.pin + [sys.executable, "-m", "qh7_table", d, "append", batch])
                    ws.append(w)
                    cs.append(c)
                    shutil.rmtree(d)
                b.add("append", "qh7_table DIR append (4 MB)", os.path.getsize(batch), xw, xc, min(ws), min(cs))
            if "seal" in only:
                with open(batch, "rb") as f:
                    nlines = f.read().count(b"\n")
                ws, cs = [], []
                for i in range(args.repeat):
                    d = os.path.join(tmp, f"L{i}")
                    with open(batch, "rb") as f:
                        w, c, _, _ = bench_small.run(
                            b.pin + [sys.executable, "-m", "qh7_live", d, "--batch-lines", str(nlines + 1)], stdin=f)
                    ws.append(w)
                    cs.append(c)
                    shutil.rmtree(d)
                b.add("seal", "qh7_live seal (4 MB)", os.path.getsize(batch), xw, xc, min(ws), min(cs))
            print("  append/seal goal: CPU <= 2.5x")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if args.against:
        with open(args.against) as f:
            before = {(r["group"], r["file"]): r for r in json.load(f)}
        changed = [(r["file"], before[(r["group"], r["file"])]["archive"], r["archive"]) for r in b.rows
                   if r["sha256"] and (r["group"], r["file"]) in before
                   and before[(r["group"], r["file"])]["sha256"] != r["sha256"]]
        print(f"archives changed against {args.against}: {changed or 'none'}")
    if args.save:
        with open(args.save, "w") as f:
            json.dump(b.rows, f, indent=1)


if __name__ == "__main__":
    main()
