"""The installed console scripts are native launchers: they hold SIGINT and SIGTERM from their first
instruction, become the interpreter running the program's function, and let the program's module
take the signals over. A signal at any moment of the start ends the program with its one line and
130/143; argv and exit statuses pass through as a Python script's would; a process that is not one
of the programs never keeps a blocked mask."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import sysconfig
import time

import pytest

pytestmark = pytest.mark.timeout(600)

SCRIPTS = pathlib.Path(sysconfig.get_path("scripts"))
REPO = pathlib.Path(__file__).resolve().parents[2]


def launcher(name):
    path = SCRIPTS / name
    try:
        with open(path, "rb") as f:
            native = f.read(4) == b"\x7fELF"
    except OSError:
        native = False
    if not native or "qh7_startup" not in sys.modules:
        pytest.skip("the console scripts are installed launchers only in an installed environment")
    return str(path)


def starting(pid, module):
    """Whether the process has not yet loaded the program's module (which takes the signals over)."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            maps = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return bool(maps) and f"/{module}/__init__" not in maps  # none at all: it is ending


def blocked(pid):
    """SIGINT and SIGTERM as blocked in the process's main thread: (int, term), or None once it ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
        mask = int(status.split("SigBlk:")[1].split()[0], 16)
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    if "State:\tZ" in status:
        return None
    return bool(mask >> (signal.SIGINT - 1) & 1), bool(mask >> (signal.SIGTERM - 1) & 1)


@pytest.fixture
def signals_as_default():
    """Children start with SIGINT and SIGTERM at their defaults also where this runner was started with
    them ignored (a background job of a shell ignores SIGINT), which an exec would pass on."""
    before = {sig: signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM)}
    for sig, was in before.items():
        if was == signal.SIG_IGN:  # a handler of ours is not inherited: the child gets the default
            signal.signal(sig, lambda *_: None)
    yield
    for sig, was in before.items():
        signal.signal(sig, was)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, timeout=120, stdin=subprocess.DEVNULL, **kw)


# A sweep from the launcher's first instruction (before the interpreter runs) to well into the
# interpreter's start.
DELAYS = [0.0] * 6 + [0.0005, 0.001, 0.002, 0.003, 0.005, 0.008, 0.012, 0.02, 0.03, 0.045, 0.06]


SCRIPT_ENTRIES = [tuple(part.strip() for part in line.split("=")) for line in
                  (REPO / "src/launcher/scripts.txt").read_text().splitlines() if line and line[0] != "#"]


@pytest.mark.parametrize("script, entry", SCRIPT_ENTRIES)
def test_a_signal_from_the_first_moment_ends_the_program_in_its_line(tmp_path, script, entry, signals_as_default):
    module = entry.split(":")[0]
    path = launcher(script)
    args = ["info", str(tmp_path / "none.qh7")] if script == "qh7" else ["--help"]
    held = 0
    for k, delay in enumerate(DELAYS * 2):
        sig = (signal.SIGINT, signal.SIGTERM)[k % 2]
        status = 130 if sig == signal.SIGINT else 143
        p = subprocess.Popen([path, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        try:
            # From the launcher's first instruction, the first moment the process runs code of ours
            # (before it, the kernel is still replacing the caller's image: nothing can hold a
            # signal there), then a few milliseconds at a time.
            deadline = time.monotonic() + 60
            while blocked(p.pid) not in ((True, True), None) and time.monotonic() < deadline:
                pass
            if delay:
                time.sleep(delay)
            os.kill(p.pid, sig)
            early = starting(p.pid, module)
            err = p.communicate(timeout=120)[1].decode(errors="replace")
        finally:
            p.kill()
            p.wait()
        where = f"{sig.name} at {delay * 1000:g} ms: {p.returncode} {err!r}"
        assert "Traceback" not in err and "Fatal Python error" not in err, where
        held += early
        if not early and err != f"{script}: interrupted while starting\n":
            # Sent once the program's module was in (a loaded machine can send it late): the
            # program can be past its start (its own line), or have run to its end.
            if (p.returncode, err) == (0, ""):
                continue
            assert err.startswith(f"{script}: ") and err.count("\n") == 1, where
            assert p.returncode == (1 if err.startswith(f"{script}: error: ") else status), where
            continue
        assert (p.returncode, err) == (status, f"{script}: interrupted while starting\n"), where
    assert held, "no signal was ever sent before the program's module loaded"


def test_the_running_program_has_the_signals_and_takes_them_itself(tmp_path, signals_as_default):
    """Once the program runs, its own handler has the signals (one line of what it was doing), and
    nothing stays blocked; the stop while it waits for standard input comes within moments."""
    p = subprocess.Popen([launcher("qh7"), "compress", "auto", "-", str(tmp_path / "out.qh7")],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        p.stdin.write(b"a,b\n1,2\n")
        p.stdin.flush()
        deadline = time.monotonic() + 120
        while True:  # until the program is past its start and waits on its input
            with open(f"/proc/{p.pid}/wchan") as f:
                waiting = "pipe" in f.read()
            if waiting and blocked(p.pid) == (False, False):
                break
            assert time.monotonic() < deadline, "the program never got to read its input unblocked"
            time.sleep(0.01)
        p.send_signal(signal.SIGINT)
        err = p.communicate(timeout=120)[1].decode(errors="replace")
    finally:
        p.kill()
        p.wait()
    assert p.returncode == 130 and err.count("\n") == 1 and err.startswith("qh7: interrupted"), err
    assert not (tmp_path / "out.qh7").exists() and os.listdir(tmp_path) == []


def test_a_process_that_is_no_program_keeps_its_mask_as_it_came():
    """A user's interpreter keeps its signals: not blocked when they were not, still blocked when its
    parent blocked them, also once it has imported the project's modules."""
    probe = ("import qh7, qh7_tier; print(int(open('/proc/self/status').read().split('SigBlk:')[1].split()[0], 16)"
             " >> 1 & 1)")
    assert run([sys.executable, "-c", probe]).stdout == b"0\n"
    parent = ("import signal, subprocess, sys; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT});"
              f"sys.exit(subprocess.run([sys.executable, '-c', {probe!r}]).returncode)")
    assert run([sys.executable, "-c", parent]).stdout == b"1\n"


ODD = os.fsdecode(b"a b\t\xff\xfe \xc3\xa9")  # spaces, a tab, bytes that are no UTF-8, and UTF-8


@pytest.mark.parametrize("script, module, args", [
    ("qh7", "qh7", ["--version"]),
    ("qh7", "qh7", ["info", f"/nonexistent/{ODD}.qh7"]),
    ("qh7", "qh7", ["info"]),
    ("qh7", "qh7", ["no-such-command", ODD]),
    ("qh7-tier", "qh7_tier", ["--interval", "x"]),
    ("db-cold", "db_cold", ["--help"]),
], ids=["version", "odd-path", "usage", "unknown-command", "dash-name", "help"])
def test_argv_and_exit_status_pass_through_as_the_python_entry_point_had_them(tmp_path, script, module, args):
    """The launcher runs what `python -c "from M import F; sys.exit(F())"` with sys.argv[0] the
    script's path runs: same output, same messages (named after the script), same status; a module
    of the working folder never stands in for the program's."""
    path = launcher(script)
    argv = [os.fsencode(a) for a in args]
    (tmp_path / f"{module}.py").write_text("raise SystemExit('a module of the working folder was run')\n")
    got = run([path, *argv], cwd=tmp_path)
    code = f"import sys; sys.argv[0] = {path!r}; from {module} import _entry; sys.exit(_entry())"
    want = run([sys.executable, "-P", "-c", code, *argv], cwd=tmp_path)
    assert (got.returncode, got.stdout, got.stderr) == (want.returncode, want.stdout, want.stderr)
    assert got.returncode in (0, 1, 2) and b"Traceback" not in got.stderr
    if got.returncode:
        assert got.stderr.startswith(script.encode() + b": ") or b"usage: " + script.encode() in got.stderr


def test_it_runs_the_interpreter_beside_it_in_a_virtual_environment_else_the_one_it_was_built_for(tmp_path):
    """In a virtual environment's folder (one that may have moved) the interpreter beside the launcher
    runs, with the signals still held; elsewhere a folder's own python3 is not taken."""
    env = tmp_path / "env"
    (env / "bin").mkdir(parents=True)
    copy = env / "bin" / "qh7"
    shutil.copy2(launcher("qh7"), copy)
    fake = env / "bin" / f"python{sys.version_info[0]}.{sys.version_info[1]}"
    fake.write_text(f"#!{sys.executable} -I\n"
                    "import os, sys\n"
                    "mask = open('/proc/self/status').read().split('SigBlk:')[1].split()[0]\n"
                    "sys.stdout.buffer.write(b'\\n'.join([*map(os.fsencode, sys.argv), mask.encode()]))\n")
    fake.chmod(0o755)
    (env / "bin" / "python3").symlink_to(fake.name)
    (env / "pyvenv.cfg").write_text("home = /nowhere\n")
    out = run([str(copy), "a b", os.fsencode(ODD)]).stdout.split(b"\n")
    assert out[:5] == [os.fsencode(fake), b"-P", b"-X", b"qh7_launcher", b"-c"]
    assert b"from qh7 import _entry" in out[5]
    assert out[6:9] == [os.fsencode(copy), b"a b", os.fsencode(ODD)]
    mask = int(out[9], 16)
    assert mask >> (signal.SIGINT - 1) & 1 and mask >> (signal.SIGTERM - 1) & 1
    (env / "pyvenv.cfg").unlink()
    assert run([str(copy), "--version"]).stdout == run([launcher("qh7"), "--version"]).stdout


def test_signals_a_launcher_held_come_through_also_where_no_start_up_hook_ran():
    """The interpreter itself says that a launcher holds the signals, so that they come through once
    the first of the project's modules loads, also without the site folder's hook (-S)."""
    import qh7
    code = ("import signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM}); "
            "import qh7; mask = int(open('/proc/self/status').read().split('SigBlk:')[1].split()[0], 16); "
            "print(mask >> 1 & 1, mask >> 14 & 1, 'qh7_startup' in sys.modules, 'qh7_launcher' in sys._xoptions)")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(qh7.__file__).parents[1]))
    assert run([sys.executable, "-S", "-X", "qh7_launcher", "-c", code], env=env).stdout == b"0 0 False False\n"
    assert run([sys.executable, "-S", "-c", code], env=env).stdout == b"1 1 False False\n"
