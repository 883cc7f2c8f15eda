"""A signal at any moment of a program's start-up, from the first step of its own module on, ends it
as the README says: "PROGRAM: interrupted while starting" (or the program's own line once it
runs) and 130 after SIGINT, 143 after SIGTERM; never a traceback, a "Fatal Python error", an
ImportError or a death by the signal. A run that ended before the signal came ends as usual."""
import os
import signal
import subprocess
import sys
import time

import pytest
from signal_probe import in_control

pytestmark = pytest.mark.timeout(300)

qh7 = pytest.importorskip("qh7")
DELAYS_MS = [0, 2, 5, 10, 20, 40, 60]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("sweep")
    src = root / "t.csv"
    src.write_text("id,name\n" + "".join(f"{i},n{i % 13}\n" for i in range(3000)))
    arc = root / "t.qh7"
    qh7.compress("columnar", str(src), str(arc), quiet=True)
    import qh7_bundle
    qh7_bundle.create(str(root / "b.qh7b"), [str(src)], quiet=True)
    import qh7_table
    qh7_table.AppendableTable(str(root / "tbl")).append_csv(str(src))
    return root


@pytest.mark.parametrize("module, words", [
    ("qh7", ["info", "t.qh7"]),
    ("qh7_table", ["tbl", "stats"]),
    ("qh7_bundle", ["list", "b.qh7b"]),
    ("exact_columnar", ["t.csv"]),
    ("qh7_doctor", ["scan", "."]),
])
def test_a_signal_during_start_up_ends_the_program_in_its_one_line(files, module, words):
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))  # the child runs elsewhere
    for k, delay in enumerate(DELAYS_MS):
        sig = (signal.SIGINT, signal.SIGTERM)[k % 2]
        p = subprocess.Popen([sys.executable, "-m", module, *words], cwd=str(files), env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while not in_control(p.pid) and time.monotonic() < deadline:
                time.sleep(0.0002)
            time.sleep(delay / 1000)
            p.send_signal(sig)
            err = p.communicate(timeout=60)[1].decode("utf-8", "replace")
        finally:
            p.kill()
            p.wait()
        where = f"{module} {sig.name} at {delay} ms: {p.returncode} {err!r}"
        for bad in ("Traceback", "Fatal Python error", "ImportError", "Exception ignored"):
            assert bad not in err, where
        if p.returncode == 0:  # it was done before the signal came
            assert err == "", where
            continue
        assert p.returncode == (130 if sig == signal.SIGINT else 143), where
        assert err.count("\n") == 1 and err.startswith(f"{module}: "), where
        assert "interrupted" in err or "terminated" in err, where


@pytest.mark.parametrize("end, status", [("raise SystemExit(3)", 3), ("return None", 0)])
def test_an_interrupt_the_run_caught_inside_generated_code_leaves_the_status_as_the_run_chose(tmp_path, end, status):
    """The interpreter remembers a KeyboardInterrupt that ended code it ran from a string (the
    methods a namedtuple or a dataclass generates) even when the run caught it; a program run with
    -m still ends with the status its run chose, not 130."""
    (tmp_path / "sitecustomize.py").write_text(
        "import qh7_doctor\n"
        "def main(*args, **kwargs):\n"
        "    try:\n"
        "        exec('raise KeyboardInterrupt')\n"
        "    except KeyboardInterrupt:\n"
        "        pass\n"
        f"    {end}\n"
        "qh7_doctor.main = main\n")
    paths = [str(tmp_path)] + [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    p = subprocess.run([sys.executable, "-m", "qh7_doctor", "scan", "."], cwd=str(tmp_path), env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert (p.returncode, p.stderr) == (status, b"")
