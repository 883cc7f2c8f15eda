"""Helpers of the command-line tests: running qh7.main in-process and as a child process."""
import os
import subprocess
import sys

import qh7


def run(capsys, *argv):
    """qh7.main(argv) in-process: (status, stdout, stderr)."""
    try:
        rc = qh7.main([str(a) for a in argv])
    except SystemExit as e:
        rc = e.code
    out, err = capsys.readouterr()
    return (0 if rc is None else rc), out, err


def run_child(*argv, cwd=None, env=None, timeout=120):
    """python -m qh7 argv as a child process."""
    e = dict(os.environ)
    if env:
        e.update(env)
    r = subprocess.run([sys.executable, "-m", "qh7", *map(str, argv)], capture_output=True, text=True,
                       cwd=cwd, env=e, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def write_module(folder, name, source):
    """A stand-in module NAME in FOLDER (for glue tests; FOLDER goes on sys.path)."""
    (folder / f"{name}.py").write_text(source)
