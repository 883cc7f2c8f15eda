"""Archive tools side by side: bundle size of a mixed tree and of logs/loghub against
`tar -c | xz -9 -T1` of the same files, bundle verify wall time against `tar -xJf`; migration
aggregate MB/s at --workers 1 and 2 in thread and process mode; the savings scan's projected size
against the summed qh7.compress sizes of the whole files.
Usage: python bench/bench_tools.py [bundle] [migrate] [scan]"""
import contextlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import qh7
import qh7_bundle
import qh7_doctor

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"
MIXED = ["csv/vega", "logs/loghub", "json/vega", "ssh"]


def files_under(dirs):
    out = []
    for d in dirs:
        for root, _, names in os.walk(DATA / d):
            for n in sorted(names):
                p = pathlib.Path(root) / n
                if p.is_file() and p.stat().st_size > 0:
                    out.append(p.relative_to(DATA))
    return sorted(out)


def quiet(fn):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn()


def tar_xz(rel, out):
    with open(out, "wb") as f:
        tar = subprocess.Popen(["tar", "-c", "-C", str(DATA), *map(str, rel)], stdout=subprocess.PIPE)
        subprocess.run(["xz", "-9", "-T1", "-c"], stdin=tar.stdout, stdout=f, check=True, timeout=3600)
        tar.wait(timeout=60)
    return out.stat().st_size


def bundle_vs_tar(label, dirs, tmp):
    rel = files_under(dirs)
    total = sum((DATA / r).stat().st_size for r in rel)
    cwd = os.getcwd()
    os.chdir(DATA)
    try:
        t = time.perf_counter()
        quiet(lambda: qh7_bundle.create(str(tmp / "b.qh7"), [str(r) for r in rel], quiet=True))
        t_create = time.perf_counter() - t
    finally:
        os.chdir(cwd)
    t = time.perf_counter()
    n_tar = tar_xz(rel, tmp / "t.tar.xz")
    t_tar = time.perf_counter() - t
    n_b = (tmp / "b.qh7").stat().st_size
    t = time.perf_counter()
    quiet(lambda: qh7_bundle.verify(str(tmp / "b.qh7")))
    t_verify = time.perf_counter() - t
    x = tmp / "x"
    x.mkdir()
    t = time.perf_counter()
    subprocess.run(["tar", "-xJf", str(tmp / "t.tar.xz"), "-C", str(x)], check=True, timeout=3600)
    t_untar = time.perf_counter() - t
    shutil.rmtree(x)
    print(f"{label:<12}{len(rel):>6}{total:>13,}{n_tar:>12,}{n_b:>12,}{n_b / n_tar:>8.3f}"
          f"{t_create / t_tar:>9.2f}{t_verify:>9.2f}{t_untar:>9.2f}")


def migrate_rates(tmp):
    # Equal shares of work so that the pool stays busy: eight line-cut pieces of one table and
    # eight loghub logs.
    src = tmp / "estate"
    src.mkdir()
    lines = (DATA / "csv/geonames/cities15000.txt").read_bytes().splitlines(keepends=True)
    for i in range(8):
        (src / f"cities_{i}.tsv").write_bytes(b"".join(lines[i::8]))
    for name in ("Android", "Apache", "BGL", "HDFS", "HPC", "Linux", "Mac", "OpenStack"):
        shutil.copy(DATA / f"logs/loghub/{name}/{name}_2k.log", src / f"{name}.log")
    files = list(src.iterdir())
    print(f"migration of {len(files)} files ({sum(f.stat().st_size for f in files):,} B) on {os.cpu_count()} cores, "
          "aggregate MB/s from the summary")
    for mode in ("thread", "process"):
        rates = {}
        for w in (1, 2):
            dst = tmp / f"out-{mode}-{w}"
            man = tmp / f"m-{mode}-{w}.json"
            r = subprocess.run([sys.executable, "-m", "qh7_migrate", str(src), str(dst), "--workers", str(w),
                                "--mode", mode, "--manifest", str(man)], capture_output=True, text=True,
                               timeout=3600, check=True)
            m = json.loads(man.read_text())
            # busy: job seconds per wall second, how many jobs the pool really ran at once
            rates[w] = (m["agg_mbps"], sum(x.get("sec", 0) for x in m["results"]) / m["wall"])
            shutil.rmtree(dst)
        (r1, b1), (r2, b2) = rates[1], rates[2]
        print(f"  {mode:<8} workers 1: {r1:6.2f} MB/s (busy {b1:.2f})  workers 2: {r2:6.2f} MB/s (busy {b2:.2f})"
              f"  speed-up {r2 / r1:.2f}x")


def scan_honesty(tmp):
    root = DATA / "csv" / "vega"
    rows = quiet(lambda: qh7_doctor.scan(str(root), 1, 200, 0.023, None))
    total = sum(r["size"] for r in rows)
    est = sum(r["size"] / r["ratio"] for r in rows if r.get("ratio")) + sum(
        r["size"] for r in rows if not r.get("ratio"))
    whole = 0
    for r in rows:
        dom, delim = qh7.auto_select(r["file"])
        whole += quiet(lambda: qh7.compress(dom, r["file"], str(tmp / "w.qh7"), delimiter=delim or ",", quiet=True))
    print(f"scan honesty on csv/vega (sample 1 MB): {len(rows)} files, {total:,} B, projected {est:,.0f} B, "
          f"whole-file archives {whole:,} B, projected/actual {est / whole:.3f}")


def main():
    if not DATA.is_dir():
        sys.exit(f"shared data not found at {DATA}")
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        print(f"{'tree':<12}{'files':>6}{'bytes':>13}{'tar|xz-9':>12}{'bundle':>12}{'b/xz':>8}"
              f"{'t c/xz':>9}{'verify s':>9}{'untar s':>9}")
        only = sys.argv[1:] or ["bundle", "migrate", "scan"]
        if "bundle" in only:
            for label, dirs in (("mixed", MIXED), ("loghub", ["logs/loghub"])):
                sub = tmp / label
                sub.mkdir()
                bundle_vs_tar(label, dirs, sub)
        if "migrate" in only:
            migrate_rates(tmp)
        if "scan" in only:
            scan_honesty(tmp)


if __name__ == "__main__":
    main()
