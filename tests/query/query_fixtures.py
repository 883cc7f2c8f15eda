"""Small archives and container builders shared by the query tests."""
import hashlib
import re

import pytest

qh7 = pytest.importorskip("qh7")

QUIET = dict(quiet=True, keep_queryable=True)


def make(tmp_path, name, text, domain="qcolumnar", **kw):
    """Compress `text` (str as Latin-1, or bytes) with the pipeline into tmp_path/name.qh7."""
    src = tmp_path / (name + ".src")
    src.write_bytes(text.encode("latin-1") if isinstance(text, str) else text)
    out = tmp_path / (name + ".qh7")
    qh7.compress(domain, str(src), str(out), **QUIET, **kw)
    return str(out)


def uvarint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def container(streams, codec_id=7, trailer=True):
    """A container holding `streams` [(name, body, backend)] as given (bodies already packed)."""
    out = bytearray(qh7.MAGIC + bytes([codec_id]) + uvarint(len(streams)))
    for name, body, backend in streams:
        nb = name.encode()
        out += uvarint(len(nb)) + nb + bytes([backend]) + uvarint(len(body)) + body
    if trailer:
        out += hashlib.sha256(b"").digest() + b"\xa1\x53\x36\x01"
    return bytes(out)


def meta_bytes(nlines, ncols, rg, n_struct, nrg, coltypes, delim=b",", trailing=0):
    return (uvarint(nlines) + bytes([trailing]) + uvarint(len(delim)) + delim + uvarint(ncols) + uvarint(rg)
            + uvarint(n_struct) + uvarint(nrg) + bytes(coltypes))


TABLE = "id,name,price\n" + "".join(f"{i},n{i % 7},{i * 1.25}\n" for i in range(1, 41))


def matched(stderr):
    """The row count of a command's statistics line."""
    return int(re.search(r"# matched (\d+)", stderr).group(1))
