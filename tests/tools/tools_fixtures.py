"""Helpers shared by the archive-tool tests: stream-set parsing and hand-built bundles."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

import qh7
from heads import BUNDLE_ID, container

CHILD_TIMEOUT = 120


def varint(buf, pos):
    shift = value = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def stream_headers(blob, pos=5):
    """[(name, backend byte, body)] of a packed stream set, in file order."""
    count, pos = varint(blob, pos)
    out = []
    for _ in range(count):
        n, pos = varint(blob, pos)
        name = blob[pos:pos + n].decode()
        pos += n
        backend = blob[pos]
        pos += 1
        length, pos = varint(blob, pos)
        out.append((name, backend, blob[pos:pos + length]))
        pos += length
    assert pos == len(blob)
    return out


def inner_archive(data, domain="log"):
    """A verified archive of `data` as qh7.compress writes it."""
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in"), os.path.join(d, "out.qh7")
        with open(src, "wb") as f:
            f.write(data)
        qh7.compress(domain, src, dst, quiet=True)
        with open(dst, "rb") as f:
            return f.read()


def build_bundle(path, entries):
    """A bundle from (name, data) pairs, names taken as given (what a bundle from elsewhere may hold)."""
    streams, manifest = {}, []
    for i, (name, data) in enumerate(entries):
        inner = inner_archive(data)
        streams[f"e{i}"] = inner
        manifest.append({"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                         "codec": "log", "qh7_bytes": len(inner)})
    write_streams(path, streams, manifest)
    return manifest


def write_streams(path, streams, manifest):
    streams = dict(streams)
    streams["manifest"] = json.dumps(manifest).encode() if not isinstance(manifest, bytes) else manifest
    packed, _ = qh7.pack(streams, stored=[k for k in streams if k != "manifest"])
    with open(path, "wb") as f:
        f.write(container(BUNDLE_ID, packed, with_trailer=False))


def run_module(args, cwd, **kw):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT, **kw)


def tree_digests(root):
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = hashlib.sha256(fh.read()).hexdigest()
    return out
