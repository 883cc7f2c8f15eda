"""Interrupts of live ingestion: every byte read is stored once, wherever the signal lands."""
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

import qh7_table
from tables_fixtures import TIMEOUT, open_gate, pid_gone, restore, shell_program, wait_for

# A table that stores each sealed batch by appending its bytes to one file; an interrupt
# cannot split a store from its record (the signal is held back meanwhile).
STAND_IN = textwrap.dedent("""
    import os, signal, sys
    import qh7_table, qh7_live
    store = sys.argv[1]
    class Table:
        def __init__(self, d, row_group=None):
            self.manifest = {"segments": []}
        def append_csv(self, path, header=False, again=False):
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])
            try:
                data = open(path, "rb").read()
                with open(store, "ab") as f:
                    f.write(data)
                rec = {"id": len(self.manifest["segments"]), "rows": data.count(b"\\n"), "bytes": len(data)}
                self.manifest["segments"].append(rec)
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
            return rec
        def verify_chain(self):
            return True
    qh7_table.AppendableTable = Table
    sys.argv = ["qh7_live", store + ".T", "--batch-lines", sys.argv[2]]
    qh7_live.main()
""")


def kept_batch(stderr):
    m = re.search(rb"batch kept: (\S+) \(\d+ lines\)", stderr)
    return m and open(m.group(1), "rb").read()


@pytest.mark.parametrize("at", [1, 65537, 1 << 20, 6 << 20, 12 << 20])
@pytest.mark.parametrize("batch_lines", ["100000000", "40000"])
def test_interrupt_while_reading_stores_exactly_what_was_read(tmp_path, at, batch_lines):
    # A regular file shared with the child: its offset is what the child has taken.
    src = tmp_path / "in.csv"
    data = b"".join(b"%d,row %d\n" % (i, i * 7) for i in range(1_400_000))
    src.write_bytes(data)
    store = tmp_path / "store"
    env = dict(os.environ, TMPDIR=str(tmp_path))
    with open(src, "rb") as f:
        p = subprocess.Popen([sys.executable, "-P", "-c", STAND_IN, str(store), batch_lines], stdin=f,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            offset = lambda: os.lseek(f.fileno(), 0, os.SEEK_CUR)
            wait_for(lambda: offset() >= at or p.poll() is not None, "the reader")
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=TIMEOUT)
        finally:
            p.kill()
            p.wait()
        taken = offset()
    stored = store.read_bytes() if store.exists() else b""
    if b"batch kept" in err:  # the signal stopped a seal under way, or came during the final seal
        stored += kept_batch(err)
    else:
        assert out.endswith(b" segment(s); chain verified: True\n")
    # 0: the input had ended before the signal
    assert p.returncode in (0, 130), err
    assert stored == data[:taken]


# The real table; the child is told how to be interrupted: from inside the save of its
# first append, or by the compressor child of its first append.
HARNESS = textwrap.dedent("""
    import os, signal, sys
    import qh7_table, qh7_live
    where = sys.argv[2]
    Real = qh7_table.AppendableTable
    class Table(Real):
        saves = 0
        def _save(self):
            Table.saves += 1
            if where == "save" and Table.saves == 1:
                os.kill(os.getpid(), signal.SIGINT)
            Real._save(self)
    qh7_table.AppendableTable = Table
    if where == "child":
        sys.executable = sys.argv[3]
    sys.argv = ["qh7_live", sys.argv[1], "--batch-lines", "2"]
    qh7_live.main()
""")

SIGNAL_PARENT_ONCE = 'if mkdir "$(dirname "$0")/signalled" 2>/dev/null; then kill -INT $PPID; fi'


def segments_data(d, tmp_path):
    t = qh7_table.AppendableTable(str(d))
    return t, b"".join(restore(p, tmp_path) for p in t.segment_paths())


@pytest.mark.parametrize("where", ["save", "child"])
def test_interrupt_inside_a_seal_ends_the_run_once(tmp_path, where):
    """Once the seal's segment is saved, the run seals the rest and ends; an interrupt that stops
    the compressor keeps every line read in one batch file, at once."""
    d = tmp_path / "T"
    wrapper = shell_program(tmp_path, f'{SIGNAL_PARENT_ONCE}\nexec "{sys.executable}" "$@"')
    data = b"a,b\n1,2\n3,4\n5,6\n7,8\n"
    env = dict(os.environ, TMPDIR=str(tmp_path))
    p = subprocess.Popen([sys.executable, "-P", "-c", HARNESS, str(d), where, wrapper], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        # Standard input stays open: only the interrupt can end this run.
        p.stdin.write(data)
        p.stdin.flush()
        p.wait(timeout=TIMEOUT)
        out, err = p.stdout.read(), p.stderr.read()
    finally:
        p.kill()
        p.wait()
        p.stdin.close()
    assert p.returncode == 130, err
    assert b"Exception ignored" not in err
    t, stored = segments_data(d, tmp_path)
    if where == "save":
        # the rest is sealed, and the line says so before the seal starts
        assert err == b"qh7_live: interrupted; sealing 3 lines; Ctrl-C again to keep them in a batch file\n"
        assert stored == data and [s["rows"] for s in t.manifest["segments"]] == [2, 3]
        assert out.endswith(b"\nstream ended: 5 rows in 2 segment(s); chain verified: True\n")
    else:
        assert err.startswith(b"qh7_live: interrupted; batch kept: ") and err.count(b"\n") == 1
        assert kept_batch(err) == data and t.manifest["segments"] == [] and b"stream ended" not in out


FINAL = textwrap.dedent("""
    import sys
    import qh7_live
    d, wrapper = sys.argv[1:3]
    sys.executable = wrapper
    sys.argv = ["qh7_live", d]
    qh7_live.main()
""")


def test_interrupt_during_final_seal_keeps_the_batch_and_exits_130(tmp_path):
    d = tmp_path / "T"
    gate = tmp_path / "gate"
    os.mkfifo(gate)
    # The compressor signals its parent, then waits for good: only being killed ends it.
    wrapper = shell_program(tmp_path, f'echo $$ > "{tmp_path}/pid"\nkill -INT $PPID\nread x < "{gate}"')
    data = b"x,y\n1,2\n3"
    env = dict(os.environ, TMPDIR=str(tmp_path))
    try:
        r = subprocess.run([sys.executable, "-P", "-c", FINAL, str(d), wrapper], input=data,
                           capture_output=True, env=env, timeout=TIMEOUT)
    finally:
        open_gate(gate)
    assert r.returncode == 130, r.stderr
    assert kept_batch(r.stderr) == data
    assert r.stderr.startswith(b"qh7_live: interrupted; batch kept: ") and r.stderr.count(b"\n") == 1
    assert b"stream ended" not in r.stdout
    assert pid_gone(int((tmp_path / "pid").read_text()))
    assert qh7_table.AppendableTable(str(d)).manifest["segments"] == []
    assert {f for f in os.listdir(d) if not f.startswith(".live-")} <= {"_manifest.json.lock"}


def test_quiet_run_names_a_kept_batch_on_the_error(tmp_path):
    code = textwrap.dedent("""
        import sys, qh7_table, qh7_live
        class Table(qh7_table.AppendableTable):
            def append_csv(self, path, header=False, again=False):
                raise RuntimeError("segment compress failed: boom")
        qh7_table.AppendableTable = Table
        try:
            qh7_live.run(sys.argv[1], 2, 30.0, None, True)
        except RuntimeError as e:
            print(*e.__notes__)
    """)
    env = dict(os.environ, TMPDIR=str(tmp_path))
    r = subprocess.run([sys.executable, "-P", "-c", code, str(tmp_path / "T")], input=b"a\nb\nc\n",
                       capture_output=True, env=env, timeout=TIMEOUT)
    assert r.stderr == b"" and r.stdout.startswith(b"qh7_live: append failed; batch kept: ")
    assert kept_batch(r.stdout) == b"a\nb\n"


def batch_bytes(d):
    return sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d) if f.startswith(".live-"))


@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 143), (signal.SIGKILL, -9)])
def test_a_stopped_run_keeps_every_line_it_read(tmp_path, sig, status):
    """A service manager's stop seals what was read like Ctrl-C; killed outright, the run has every
    line it read in its batch file already, for the next run to name."""
    d = tmp_path / "T"
    data = b"id,v\n" + b"".join(b"%d,row %d\n" % (i, i) for i in range(249))
    p = subprocess.Popen([sys.executable, "-P", "-m", "qh7_live", str(d), "--batch-lines", "1000"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # standard input stays open: only the signal ends this run
        p.stdin.write(data)
        p.stdin.flush()
        wait_for(lambda: d.is_dir() and batch_bytes(d) == len(data), "every line in the batch file")
        p.send_signal(sig)
        p.wait(timeout=TIMEOUT)
        out, err = p.stdout.read(), p.stderr.read()
    finally:
        p.kill()
        p.wait()
        p.stdin.close()
    assert p.returncode == status, err
    if sig == signal.SIGKILL:
        (kept,) = [str(d / f) for f in os.listdir(d) if f.endswith(".batch")]
        r = subprocess.run([sys.executable, "-P", "-m", "qh7_live", str(d)], input=b"", capture_output=True,
                           timeout=TIMEOUT)
        assert r.stderr.startswith(f"qh7_live: unsealed batch of an earlier run kept: {kept} (250 lines, ".encode())
        r = subprocess.run([sys.executable, "-P", "-m", "qh7_table", str(d), "append", kept], capture_output=True,
                           timeout=TIMEOUT)
        assert r.returncode == 0, r.stderr
        os.unlink(kept)
    else:
        assert err == b"qh7_live: terminated; sealing 250 lines; Ctrl-C again to keep them in a batch file\n"
        assert out.endswith(b"\nstream ended: 250 rows in 1 segment(s); chain verified: True\n")
    t, stored = segments_data(d, tmp_path)
    assert stored == data and [s["rows"] for s in t.manifest["segments"]] == [250]
    assert not [f for f in os.listdir(d) if f.startswith(".live-")]
