"""How soon `qh7 compress auto` ends after Ctrl-C (SIGINT) or SIGTERM: a synthetic input of each kind
(VCF, CSV, log, JSON lines; SIZE_MB each, 20 by default) is compressed and stopped once the run has
spent each of the CPU times in MOMENTS (its trials, its encode, its packing and RAW candidate, its
check decode, as the run goes), alternately by SIGINT and SIGTERM. Reported: the seconds from the
signal to the exit, the exit status (130, 143), and whether anything was left (the output, a work
file beside it or in the temporary folder).

Run: PYTHONPATH=build/NAME/pkgs .venv/bin/python bench/bench_interrupt.py [SIZE_MB]
"""
import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "cli"))
import test_interrupt as gen  # noqa: E402  the tests' input makers

MOMENTS = (0.5, 2.0, 6.0, 15.0)


def one(src, sig, at_cpu, tmp):
    work = src.parent
    out = work / "out.qh7"
    p = subprocess.Popen([sys.executable, "-m", "qh7", "compress", "auto", str(src), str(out)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=str(tmp)))
    while p.poll() is None and gen.cpu_seconds(p.pid) < at_cpu:
        time.sleep(0.02)
    if p.poll() is not None:
        p.communicate()
        if out.exists():
            out.unlink()
        return None
    p.send_signal(sig)
    t = time.monotonic()
    p.communicate(timeout=600)
    took = time.monotonic() - t
    left = [n for n in os.listdir(work) if n != src.name] + os.listdir(tmp)
    return took, p.returncode, left


def main():
    size_mb = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    gen.SIZE = int(size_mb * 1e6)
    print(f"{'input':<8}{'CPU s at signal':>16}{'signal':>9}{'exit after s':>14}{'status':>8}  left")
    with tempfile.TemporaryDirectory() as d:
        for kind, make in gen.MAKERS.items():
            work = pathlib.Path(d) / kind
            tmp = pathlib.Path(d) / f"{kind}.tmp"
            work.mkdir()
            tmp.mkdir()
            src = work / f"in.{kind}"
            src.write_bytes(make(random.Random(kind)))
            for i, at in enumerate(MOMENTS):
                sig = (signal.SIGINT, signal.SIGTERM)[i % 2]
                r = one(src, sig, at, tmp)
                if r is None:
                    print(f"{kind:<8}{at:>16.1f}{sig.name:>9}{'(ended first)':>14}")
                    break
                took, status, left = r
                print(f"{kind:<8}{at:>16.1f}{sig.name:>9}{took:>14.2f}{status:>8}  {left or '-'}")


if __name__ == "__main__":
    main()
