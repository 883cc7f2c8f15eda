"""Helpers shared by the table, live-ingestion and attestation tests."""
import hashlib
import os
import subprocess
import sys
import time

import qh7_table

TIMEOUT = 120


def csv_bytes(rows, start=0):
    """A small header-and-rows CSV batch whose column a counts up from start."""
    lines = [b"a,b,c"] + [b"%d,n%d,%d.5" % (start + i, (start + i) % 7, i) for i in range(rows)]
    return b"\n".join(lines) + b"\n"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def table_with(tmp_path, batches, name="T", row_group=None):
    """A table under tmp_path with one appended segment per batch (equal batches each taken)."""
    t = qh7_table.AppendableTable(str(tmp_path / name), row_group=row_group)
    for i, b in enumerate(batches):
        t.append_csv(write(tmp_path / f"batch{i}.csv", b), again=True)
    return t


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run_module(module, args, stdin=None, cwd=None, env=None):
    return subprocess.run([sys.executable, "-P", "-m", module, *args], input=stdin, capture_output=True,
                          cwd=cwd, env=env, timeout=TIMEOUT)


def restore(path, tmp_path):
    import qh7
    out = str(tmp_path / (os.path.basename(path) + ".out"))
    qh7.decompress(path, out)
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    return data


def batches_of(t, tmp_path):
    """The table's batches in segment order, as the table restores them (a merged segment's
    held header lines back in place)."""
    data = b""
    for rec in t.manifest["segments"]:
        out = tmp_path / (rec["file"] + ".batch")
        t.restore_segment(rec["file"], str(out))
        data += out.read_bytes()
        out.unlink()
    return data


def own_tmpdir(monkeypatch, tmp_path):
    """A temporary directory of the test's own, so that leftovers can be looked for."""
    import tempfile
    d = tmp_path / "tmpdir"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return d


def shell_program(folder, lines, name="python-wrapper"):
    """An executable shell script in folder (to stand in sys.executable for a table's child)."""
    path = os.path.join(str(folder), name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + lines + "\n")
    os.chmod(path, 0o755)
    return path


def exec_wrapper(folder):
    """A program for sys.executable that writes its arguments NUL-separated to folder/args and
    then becomes the real interpreter."""
    return shell_program(folder, f'printf "%s\\0" "$0" "$@" > "{folder}/args"\nexec "{sys.executable}" "$@"')


def wrapper_args(folder):
    with open(os.path.join(str(folder), "args"), "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def wait_for(cond, what):
    """Polls a state (a file, a process) until cond() holds; fails after TIMEOUT seconds."""
    deadline = time.monotonic() + TIMEOUT
    while not cond():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.002)


def pid_gone(pid):
    """True once the process has ended (a zombie that nobody reaps counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def open_gate(gate):
    """Lets a process that waits to read the FIFO gate go (when a test fails before it is killed)."""
    try:
        os.close(os.open(gate, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass
