import os
import tempfile

import pytest


def write_lines(lines, trailing=True, path=None):
    """A Latin-1 JSON-lines file of these lines; returns its path."""
    if path is None:
        fd, path = tempfile.mkstemp(suffix=".jsonl")
        os.close(fd)
    data = "\n".join(lines) + ("\n" if trailing else "")
    with open(path, "wb") as f:
        f.write(data.encode("latin-1"))
    return path


@pytest.fixture
def lines_file(tmp_path):
    def make(lines, trailing=True, name="in.jsonl"):
        return write_lines(lines, trailing, str(tmp_path / name))
    return make
