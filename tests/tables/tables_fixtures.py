"""Helpers shared by the table, live-ingestion and attestation tests."""
import hashlib
import os
import subprocess
import sys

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
    """A table under tmp_path with one appended segment per batch."""
    t = qh7_table.AppendableTable(str(tmp_path / name), row_group=row_group)
    for i, b in enumerate(batches):
        t.append_csv(write(tmp_path / f"batch{i}.csv", b))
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


def own_tmpdir(monkeypatch, tmp_path):
    """A temporary directory of the test's own, so that leftovers can be looked for."""
    import tempfile
    d = tmp_path / "tmpdir"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return d


def exec_wrapper(folder, before="", after=None):
    """A program to put in sys.executable: runs the shell lines `before`, then the real
    interpreter with the same arguments (in place, or as a child when `after` lines follow).
    $0's arguments are also written NUL-separated to folder/args."""
    path = os.path.join(str(folder), "python-wrapper")
    run = f'"{sys.executable}" "$@"' if after is not None else f'exec "{sys.executable}" "$@"'
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                f'printf "%s\\0" "$0" "$@" > "{folder}/args"\n'
                f"{before}\n{run}\n"
                f"{after or ''}\n")
    os.chmod(path, 0o755)
    return path


def wrapper_args(folder):
    with open(os.path.join(str(folder), "args"), "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]
