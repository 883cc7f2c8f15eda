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


def varint(n):
    """n as an unsigned LEB128 varint (how the streams store their counts)."""
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


@pytest.fixture
def lines_file(tmp_path):
    def make(lines, trailing=True, name="in.jsonl"):
        return write_lines(lines, trailing, str(tmp_path / name))
    return make
