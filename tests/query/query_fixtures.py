"""Small archives and container builders shared by the query tests."""
import re

import pytest

import heads
from heads import uvarint  # noqa: F401  (the tests build their fields with it)

qh7 = pytest.importorskip("qh7")

QUIET = dict(quiet=True, keep_queryable=True)


def make(tmp_path, name, text, domain="qcolumnar", **kw):
    """Compress `text` (str as Latin-1, or bytes) with the pipeline into tmp_path/name.qh7."""
    src = tmp_path / (name + ".src")
    src.write_bytes(text.encode("latin-1") if isinstance(text, str) else text)
    out = tmp_path / (name + ".qh7")
    qh7.compress(domain, str(src), str(out), **QUIET, **kw)
    return str(out)


def container(streams, codec_id=7, trailer=True):
    """A container holding `streams` [(name, body, backend)] as given (bodies already packed)."""
    return heads.container(codec_id, streams, with_trailer=trailer)


def meta_bytes(nlines, ncols, rg, n_struct, nrg, coltypes, delim=b",", trailing=0):
    return (uvarint(nlines) + bytes([trailing]) + uvarint(len(delim)) + delim + uvarint(ncols) + uvarint(rg)
            + uvarint(n_struct) + uvarint(nrg) + bytes(coltypes))


TABLE = "id,name,price\n" + "".join(f"{i},n{i % 7},{i * 1.25}\n" for i in range(1, 41))


def matched(stderr):
    """The row count of a command's statistics line."""
    return int(re.search(r"# matched (\d+)", stderr).group(1))
