"""The start-up hook: in an installed environment the interpreter runs it from its site folder, and it
holds SIGINT and SIGTERM back from then on when the process is one of the project's programs (a
console script's launcher, which holds them already, or `python -m` of a program's module), until the
program's module takes them over; every other process keeps its signals as they were."""
import os
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.timeout(300)

if "qh7_startup" not in sys.modules:  # the interpreter ran no hook from its site folder
    pytest.skip("the start-up hook runs only in an installed environment", allow_module_level=True)

RUN = "import sys, qh7_startup; print(qh7_startup.held, int(open('/proc/self/status').read().split('SigBlk:')[1].split()[0], 16) >> 14 & 1)"


def test_a_process_that_is_no_program_keeps_its_signals():
    out = subprocess.run([sys.executable, "-c", RUN], capture_output=True, text=True, timeout=120).stdout
    assert out.strip() == "False 0"


def test_a_signal_held_at_start_up_ends_the_program_in_its_line(tmp_path):
    """Signals sent while the hook holds them (the interpreter's own imports, the console script's
    first lines) come through once the program's module loads: one line and 130/143, always."""
    seen_held = 0
    for k in range(12):
        sig = (signal.SIGINT, signal.SIGTERM)[k % 2]
        p = subprocess.Popen([sys.executable, "-m", "qh7", "info", str(tmp_path / "none.qh7")],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    with open(f"/proc/{p.pid}/status") as f:
                        blk = int(f.read().split("SigBlk:")[1].split()[0], 16)
                except FileNotFoundError:
                    break
                if blk & (1 << (signal.SIGTERM - 1)):
                    seen_held += 1
                    break
                time.sleep(0.0002)
            p.send_signal(sig)
            err = p.communicate(timeout=60)[1].decode(errors="replace")
        finally:
            p.kill()
            p.wait()
        where = f"{sig.name}: {p.returncode} {err!r}"
        assert "Traceback" not in err and "Fatal Python error" not in err, where
        if p.returncode == 1:  # the run ended (the file is not there) before the signal was let through
            assert err.startswith("qh7: error: "), where
            continue
        assert p.returncode == (130 if sig == signal.SIGINT else 143), where
        assert err == "qh7: interrupted while starting\n", where
    assert seen_held, "the program was never seen holding its signals"
