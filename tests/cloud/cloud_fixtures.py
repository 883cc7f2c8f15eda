"""Helpers of the object-store tests: a private temporary-files location and small tables."""
import os
import tempfile

import pytest


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """A temporary-files location of this test only, so leftovers can be counted."""
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    monkeypatch.setattr(tempfile, "tempdir", None)
    yield d
    tempfile.tempdir = None


def leftovers(tmpdir, root):
    """Staging directories in tmpdir and hidden temporaries under root."""
    found = [p for p in os.listdir(tmpdir) if p.startswith("qh7cloud")]
    for dp, _dirs, files in os.walk(root):
        found += [os.path.join(dp, f) for f in files if f.startswith(".")]
    return found


def table_csv(rows=200):
    """Header a,b,name; a = i, b = (i * 7) % 50, name = n<i>."""
    lines = ["a,b,name"] + [f"{i},{(i * 7) % 50},n{i}" for i in range(rows)]
    return ("\n".join(lines) + "\n").encode()
