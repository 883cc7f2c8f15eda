"""Crafted queryable JSON-lines archives of a few kilobytes whose blocks expand to gigabytes:
the decoders, the query and the container's decompress stay within the ceiling and hold one
row group at a time. Each case runs in a child process under an address-space limit that
reads the crafted input from a file and reports its peak resident size."""
import functools
import hashlib
import lzma
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import qh7

from qjson_fixtures import varint

CHILD = """
import pickle, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (AS_BYTES, AS_BYTES))
def peak_mb():  # this program's own peak (getrusage would report the parent's as well)
    with open("/proc/self/status") as f:
        return int(f.read().split("VmHWM:")[1].split()[0]) // 1024
"""


def run_limited(body, limit_mb=512):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit does not combine with the sanitizer")
    code = CHILD.replace("AS_BYTES", str(limit_mb << 20)) + textwrap.dedent(body)
    env = dict(os.environ, QH7_ENCODE_WORKERS="1", QH7_DECODE_WORKERS="1", MALLOC_ARENA_MAX="2")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


@functools.lru_cache(maxsize=None)
def crafted(groups, cells, width=1, asked=None):
    """One text column, `groups` row groups of one xz block each, every block expanding to
    `cells` cells of `width` ones, a final line feed; the row modes ask for `asked` structured
    lines (all of them by default)."""
    cell = b"1" * width
    blk = b"\x00" + lzma.compress(b"\n".join([cell] * cells), preset=0)
    rows = groups * cells
    meta = varint(rows) + b"\x01" + varint(1) + varint(cells) + varint(rows) + varint(groups) + b"\x00"
    return {"meta": meta, "template": b'\x02\x06{"a": \x01}', "paths": b"\x01\x01a",
            "row_modes": b"\x01" * (rows if asked is None else asked), "verbatim": b"",
            "index": varint(len(blk)) * groups, "blocks": blk * groups}


def as_qjson2(s, templates):
    n = len(s["row_modes"]) + 1  # with the empty piece after the final line feed
    two = {"meta": varint(n * templates) + b"\x00" + varint(templates),
           "line_map": bytes(range(1, templates + 1)) * n, "verbatim": b""}
    for t in range(templates):
        two.update({f"t{t}:{k}": v for k, v in s.items()})
    return two


def dump(tmp_path, obj):
    p = tmp_path / "set.pickle"
    p.write_bytes(pickle.dumps(obj))
    return str(p)


@pytest.mark.parametrize("call", [
    "exact_qjson.QueryableJSON().decode(s)",
    "exact_qjson.QueryableJSON().query(s)",
    "exact_qjson.QueryableJSON().query(s, None, [0], lambda off, n: s['blocks'][off:off + n])",
    "exact_qjson2.MultiTemplateJSON().decode(s)",
])
def test_crafted_blocks_stop_at_the_ceiling(tmp_path, call):
    # eight blocks of 64 MiB each in 80 KB: with the ceiling at 1 MB nothing near a block's
    # size is ever allocated, and the error is the codec's own
    s = crafted(8, 32 << 20, asked=1000)
    assert len(s["blocks"]) < 100_000
    path = dump(tmp_path, as_qjson2(s, 1) if "qjson2" in call else s)
    out = run_limited(f"""
        import exact_qjson, exact_qjson2
        exact_qjson._MAX_DECODE_OUT = exact_qjson2._MAX_DECODE_OUT = 1 << 20
        s = pickle.load(open({path!r}, "rb"))
        try:
            {call}
        except ValueError as e:
            print(e)
        print(peak_mb())
        """)
    assert out[0] == "qjson: decoded size exceeds ceiling"
    assert int(out[1]) < 100


def test_qjson2_output_counts_every_template(tmp_path):
    # two templates of 6.75 MB each: each fits a 10 MB ceiling, the lines of both do not
    s = crafted(1, 750_000)
    path = dump(tmp_path, as_qjson2(s, 2))
    out = run_limited(f"""
        import exact_qjson, exact_qjson2
        two = pickle.load(open({path!r}, "rb"))
        exact_qjson2._MAX_DECODE_OUT = 10 << 20
        try:
            exact_qjson2.MultiTemplateJSON().decode(two)
        except ValueError as e:
            print(e)
        exact_qjson2._MAX_DECODE_OUT = 14 << 20
        print(len(exact_qjson2.MultiTemplateJSON().decode(two)))
        """)
    # each template's text ends in its own line feed, so its last piece is an empty line
    assert out == ["qjson2: decoded size exceeds ceiling", str(1_500_000 * 9 + 1)]


def archive_of(s, digest, domain="qjson"):
    stored = tuple(k for k in s if k.endswith("blocks"))
    packed = qh7.pack(s, 9, 1, stored)[0]
    return qh7.MAGIC + bytes([qh7.CODEC_ID[domain]]) + packed + digest + bytes.fromhex("a1533601")


@pytest.mark.parametrize("domain", ["qjson", "qjson2"])
def test_decompress_writes_as_it_decodes(tmp_path, domain):
    # 460 MB of output from a 60 KB archive, restored in a process that may not hold it
    # once, let alone twice: the output goes to the file as it is built, one group held
    groups, cells = 6, 640_000
    h = hashlib.sha256()
    line = b'{"a": ' + b"1" * 100 + b'}\n'
    for _ in range(groups * 64):
        h.update(line * (cells // 64))
    arc, dst = tmp_path / "a.qh7", tmp_path / "out.jsonl"
    s = crafted(groups, cells, 100)
    arc.write_bytes(archive_of(s if domain == "qjson" else as_qjson2(s, 1), h.digest(), domain))
    assert arc.stat().st_size < 100_000
    out = run_limited(f"""
        import qh7
        qh7.decompress({str(arc)!r}, {str(dst)!r})
        print(peak_mb())
        """, limit_mb=512)
    assert out[:2] == [f"[{domain}] decompressed -> {dst} ({groups * cells * len(line):,} bytes)",
                       "  integrity: SHA-256 verified (decode == original)"]
    assert dst.stat().st_size == groups * cells * len(line)
    assert int(out[2]) < 200  # one row group (64 MB) and the interpreter
    with open(dst, "rb") as f:
        assert f.read(2 * len(line)) == line * 2


@pytest.mark.parametrize("domain", ["qjson", "qjson2"])
def test_decompress_round_trip_and_wrong_digest(tmp_path, domain):
    src = tmp_path / "in.jsonl"
    src.write_text("".join(f'{{"a": {i}}}\n' if i % 3 else f'{{"b": "{i}"}}\n' for i in range(3000)))
    arc, dst = tmp_path / "a.qh7", tmp_path / "out.jsonl"
    qh7.compress(domain, str(src), str(arc), quiet=True)
    qh7.decompress(str(arc), str(dst))
    assert dst.read_bytes() == src.read_bytes()
    data = bytearray(arc.read_bytes())
    data[-10] ^= 1  # inside the digest
    arc.write_bytes(bytes(data))
    dst.unlink()
    with pytest.raises(qh7.QH7Error, match="^INTEGRITY CHECK FAILED"):
        qh7.decompress(str(arc), str(dst))
    assert sorted(os.listdir(tmp_path)) == ["a.qh7", "in.jsonl"]
