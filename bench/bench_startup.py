"""Start-up of a short command: `qh7 decompress` of a small archive of each codec, in CPU time
(user + sys of the child, the median of RUNS runs) beside `xz -d` of the same bytes and beside a bare
interpreter, with the third-party libraries each run imported (from -X importtime) and the largest
imports by their own cumulative time.

Run: PYTHONPATH=build/NAME/pkgs .venv/bin/python bench/bench_startup.py [RUNS]
"""
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
DICOM = ROOT.parent / "shared" / "data" / "dicom" / "pydicom" / "CT_small.dcm"
# Libraries a short command should only load when the file in hand needs them.
HEAVY = ("pydicom", "numpy", "pyarrow", "duckdb", "pandas", "polars", "imagecodecs", "boto3", "botocore", "re",
         "json", "argparse", "threading", "lzma", "hashlib", "tempfile", "shutil", "urllib", "email", "ssl")


def vcf_text(rows=600):
    rng = random.Random(7)
    out = ["##fileformat=VCFv4.2", "##contig=<ID=1>",
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2"]
    pos = 10000
    for _ in range(rows):
        pos += rng.randint(1, 400)
        gt = lambda: rng.choice(["0/0", "0/1", "1/1"]) + f":{rng.randint(1, 60)}"
        out.append(f"1\t{pos}\t.\t{rng.choice('ACGT')}\t{rng.choice('ACGT')}\t{rng.randint(10, 99)}\tPASS\t"
                   f"DP={rng.randint(5, 90)}\tGT:DP\t{gt()}\t{gt()}")
    return ("\n".join(out) + "\n").encode()


def inputs(tmp):
    s = ROOT / "samples"
    made = {
        "ssh": ("ssh", (s / "sshd.log").read_bytes()[:40000]),
        "columnar": ("columnar", (s / "sensors.csv").read_bytes()[:40000]),
        "qcolumnar": ("qcolumnar", (s / "sensors.csv").read_bytes()[:40000]),
        "qjson": ("qjson", (s / "events.jsonl").read_bytes()[:40000]),
        "vcf": ("vcf", vcf_text()),
        "raw": ("auto", random.Random(3).randbytes(20000)),
    }
    if DICOM.is_file():
        made["dicom"] = ("dicom", DICOM.read_bytes())
    out = {}
    for name, (domain, data) in made.items():
        src = tmp / f"{name}.in"
        src.write_bytes(data)
        arc = tmp / f"{name}.qh7"
        subprocess.run([sys.executable, "-m", "qh7", "compress", domain, str(src), str(arc)], check=True,
                       capture_output=True, timeout=600)
        out[name] = arc
    return out


def cpu_of(argv, env=None):
    """The child's user + sys seconds, and its standard error."""
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    err = p.stderr.read()
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise SystemExit(f"{argv} failed: {err.decode(errors='replace')[-400:]}")
    return ru.ru_utime + ru.ru_stime, err


def imports_of(err):
    """(top-level modules imported, the five largest imports by own cumulative time)."""
    tops, rows = set(), []
    for line in err.decode(errors="replace").splitlines():
        if not line.startswith("import time:") or "|" not in line:
            continue
        parts = line.split("|")
        try:
            cumulative = int(parts[1])
        except ValueError:
            continue
        name = parts[2].strip()
        tops.add(name.split(".")[0])
        if not parts[2].startswith("  "):
            rows.append((cumulative, name))
    return tops, sorted(rows, reverse=True)[:5]


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        arcs = inputs(tmp)
        py = statistics.median(cpu_of([sys.executable, "-c", "pass"])[0] for _ in range(runs))
        imp = statistics.median(cpu_of([sys.executable, "-c", "import qh7"])[0] for _ in range(runs))
        print(f"{'python -c pass':<28}{py:8.3f} s")
        print(f"{'python -c \"import qh7\"':<28}{imp:8.3f} s")
        print(f"{'command':<28}{'CPU s':>8}{'xz -d':>8}  heavy imports / largest top-level imports (ms)")
        for name, arc in arcs.items():
            out = tmp / f"{name}.out"
            argv = [sys.executable, "-m", "qh7", "decompress", str(arc), str(out)]
            t = statistics.median(cpu_of(argv)[0] for _ in range(runs))
            _, err = cpu_of([sys.executable, "-X", "importtime"] + argv[1:])
            tops, largest = imports_of(err)
            xz_in = tmp / f"{name}.xz"
            xz_in.write_bytes(subprocess.run(["xz", "-9", "-c", str(out)], capture_output=True, check=True).stdout)
            x = statistics.median(cpu_of(["xz", "-d", "-k", "-c", str(xz_in)])[0] for _ in range(runs))
            heavy = ",".join(h for h in HEAVY if h in tops) or "-"
            big = " ".join(f"{n}:{c // 1000}" for c, n in largest)
            print(f"{'decompress ' + name:<28}{t:8.3f}{x:8.3f}  {heavy} / {big}")


if __name__ == "__main__":
    main()
