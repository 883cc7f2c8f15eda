"""Container heads for tests, built one way: the magic, the codec id, the stream directory and the
integrity trailer, with the fields of a head named so a test can cut it where it means to.

    container(7, [("meta", body, 2), ...])            # a qcolumnar container, trailer of b""
    container("log", qh7.pack(streams)[0], data=data)  # a packed set as it is, trailer of data
    fields(archive)                                    # [(field, start, end)] of its head
"""
import hashlib

MAGIC = b"QH7\x02"
MAGIC_STREAM = b"QH7\x03"
TAG = bytes.fromhex("a1533601")
B_XZ, B_ZSTD, B_STORED = 0, 1, 2
RAW_ID, BUNDLE_ID = 255, 12


def uvarint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if not v:
            out.append(b)
            return bytes(out)
        out.append(b | 0x80)


def codec_id(codec):
    """The id byte of a codec given by id or by name."""
    if isinstance(codec, int):
        return codec
    import qh7
    return qh7.CODEC_ID[codec]


def trailer(data=b"", digest=None):
    """The integrity trailer over the restored bytes `data` (or a given 32-byte digest)."""
    return (hashlib.sha256(data).digest() if digest is None else digest) + TAG


def directory(streams):
    """The stream directory of [(name, body, backend)], the bodies as stored."""
    out = bytearray(uvarint(len(streams)))
    for name, body, backend in streams:
        nb = name.encode() if isinstance(name, str) else name
        out += uvarint(len(nb)) + nb + bytes([backend]) + uvarint(len(body)) + body
    return bytes(out)


def container(codec, streams, data=b"", digest=None, with_trailer=True, magic=MAGIC):
    """A container of `codec`: `streams` is [(name, body, backend)] or a packed stream set's bytes."""
    body = streams if isinstance(streams, (bytes, bytearray)) else directory(streams)
    out = magic + bytes([codec_id(codec)]) + bytes(body)
    return out + trailer(data, digest) if with_trailer else out


def raw_container(backend, body, data=b"", digest=None):
    """A RAW container: the whole input as one body under `backend`."""
    return MAGIC + bytes([RAW_ID, backend]) + body + trailer(data, digest)


def fields(archive):
    """The head of a container as [(field, start, end)]: "magic", "codec id", "count", then per
    stream "name length", "name", "backend", "body length", "body", and "trailer"."""
    out = [("magic", 0, 4), ("codec id", 4, 5)]

    def varint(p, what):
        q = p
        while archive[q] & 0x80:
            q += 1
        out.append((what, p, q + 1))
        v = 0
        for i, b in enumerate(archive[p:q + 1]):
            v |= (b & 0x7F) << (7 * i)
        return v, q + 1

    n, p = varint(5, "count")
    for _ in range(n):
        ln, p = varint(p, "name length")
        out.append(("name", p, p + ln))
        p += ln
        out.append(("backend", p, p + 1))
        blen, p = varint(p + 1, "body length")
        out.append(("body", p, p + blen))
        p += blen
    out.append(("trailer", p, len(archive)))
    return out
