"""Decompress of the delimited-table codecs (qcolumnar, columnar) writes the rows to the output's
temporary as they are rebuilt: the bytes are those of the input, a damaged archive fails the way a
whole decode fails and leaves the old output alone, and the output is never held whole."""
import hashlib
import lzma
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import exact_qcolumnar
import qh7
import qh7_core

DOMAINS = ["qcolumnar", "columnar"]

CELL = st.sampled_from(["1", "-20", "3.25", "", '"a,b"', '"q""x"', "zoë", "text", "0.5", "007", "x\r"])
LINE = st.one_of(
    st.lists(CELL, min_size=3, max_size=3).map(",".join),
    st.sampled_from(["# a comment", "", "x,y", "1,2,3,4,5", '"open,quote', "é,ü\r"]),
)


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def pieces(codec, streams):
    got = []
    n = codec._decode_to(streams, got.append)
    assert n == sum(map(len, got))
    return b"".join(got)


@pytest.fixture(params=[1, 4], ids=["one-worker", "four-workers"])
def workers(request, monkeypatch):
    monkeypatch.setattr(exact_qcolumnar, "DECODE_WORKERS", request.param)
    return request.param


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(lines=st.lists(LINE, max_size=80), trailing=st.booleans(), crlf=st.booleans())
def test_round_trip_through_the_file(tmp_path_factory, workers, lines, trailing, crlf):
    tmp = tmp_path_factory.mktemp("rt")
    data = ("\r\n" if crlf else "\n").join(lines).encode() + (b"\n" if trailing and lines else b"")
    src = tmp / "in.csv"
    src.write_bytes(data)
    for dom in DOMAINS:
        codec = qh7.make_codec(dom, row_group=4)
        streams = codec.encode(str(src))[0]
        assert pieces(qh7.make_codec(dom), streams) == qh7.make_codec(dom).decode(streams) == data
        arc, out = tmp / f"{dom}.qh7", tmp / f"{dom}.out"
        qh7.compress(dom, str(src), str(arc), row_group=4, keep_queryable=True, quiet=True)
        qh7.decompress(str(arc), str(out), quiet=True)
        assert out.read_bytes() == data


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """Thirty row groups of two columns, and the stream set and archive of each codec."""
    tmp = tmp_path_factory.mktemp("table")
    src = tmp / "in.csv"
    src.write_bytes(b"".join(b"%d,a%d\n" % (i, i * 7) for i in range(300)))
    sets = {dom: qh7.make_codec(dom, row_group=10).encode(str(src))[0] for dom in DOMAINS}
    return src, sets


def recompress_block(streams, k, cells):
    """The stream set with block k replaced by a block of `cells` (the index rewritten; the
    table's columns are an integer and a text column)."""
    c = exact_qcolumnar.QueryableColumnar()
    entries = c._parse_index(streams["index"], c._parse_meta(streams["meta"]))
    blk = exact_qcolumnar._block_compress(b"\n".join(cells), 0, "zstd")
    off, clen = entries[k][0], entries[k][1]
    blocks = streams["blocks"][:off] + blk + streams["blocks"][off + clen:]
    index = bytearray()
    for i, (_, n, zmin, zmax) in enumerate(entries):
        index += qh7_core.encode_varint(len(blk) if i == k else n)
        if zmin is not None:
            index += qh7_core.encode_signed_varint(zmin) + qh7_core.encode_signed_varint(zmax)
    return dict(streams, blocks=blocks, index=bytes(index))


def cells_of(streams, k):
    c = exact_qcolumnar.QueryableColumnar()
    e = c._parse_index(streams["index"], c._parse_meta(streams["meta"]))[k]
    return exact_qcolumnar._block_decompress(streams["blocks"][e[0]:e[0] + e[1]]).split(b"\n")


def test_damaged_sets_fail_as_a_whole_decode(table, workers):
    s = table[1]["qcolumnar"]
    short = recompress_block(s, 1, cells_of(s, 1)[:-1])          # group 0: one cell fewer in column 1
    late = recompress_block(s, 59, [b"\xff" * 3])                # the last group's column 1: one cell
    late_cut = dict(s, blocks=s["blocks"][:-1])                  # the last block cut short
    # the second row asks for a second verbatim line where there is only one: a failure met in
    # the rows long before the last group is decoded
    early = b"\x00\x00" + s["row_modes"]
    cases = [
        # a failing block anywhere comes first, cell counts next, a row that is not there last
        (dict(late_cut, row_modes=early), ValueError, r"^corrupt qcolumnar block \(EOFError\)$"),
        (dict(short, blocks=short["blocks"][:-1]), ValueError, r"^corrupt qcolumnar block \(EOFError\)$"),
        (dict(late, row_modes=early), ValueError, "^qcolumnar: inconsistent cell counts within a row group$"),
        (late, ValueError, "^qcolumnar: inconsistent cell counts within a row group$"),
        (dict(s, row_modes=early), IndexError, "out of range"),
        (dict(s, row_modes=s["row_modes"] + b"\x01"), IndexError, "out of range"),
        # blocks no row asks for are still decoded and checked
        (dict(late_cut, row_modes=s["row_modes"][:5]), ValueError, r"^corrupt qcolumnar block \(EOFError\)$"),
    ]
    c = exact_qcolumnar.QueryableColumnar()
    for bad, exc, msg in cases:
        for call in (lambda: c.decode(bad), lambda: c._decode_to(bad, len)):
            with pytest.raises(exc, match=msg):
                call()
    # rows the row modes do not ask for are dropped, as in a whole decode
    head = b"\n".join(table[0].read_bytes().split(b"\n")[:5]) + b"\n"
    assert c.decode(dict(s, row_modes=s["row_modes"][:5])) == pieces(c, dict(s, row_modes=s["row_modes"][:5])) == head


def archive_of(streams, domain, digest):
    stored = ("blocks",) if domain == "qcolumnar" else ()
    packed = qh7.pack(streams, 9, 1, stored)[0]
    return qh7.MAGIC + bytes([qh7.CODEC_ID[domain]]) + packed + digest + bytes.fromhex("a1533601")


@pytest.mark.parametrize("domain", DOMAINS)
def test_failed_decompress_keeps_the_old_output(table, tmp_path, domain):
    src, sets = table
    s = sets[domain]
    digest = hashlib.sha256(src.read_bytes()).digest()
    # the last row asks for a line that is not there: the rows before it were written already
    bad = dict(s, row_modes=s["row_modes"] + b"\x01") if domain == "qcolumnar" else \
        dict(s, fieldcounts=s["fieldcounts"][:-1])
    arc, out = tmp_path / "a.qh7", tmp_path / "out.csv"
    out.write_bytes(b"the old contents\n")
    arc.write_bytes(archive_of(bad, domain, digest))
    with pytest.raises(qh7.QH7Error, match="^damaged archive: "):
        qh7.decompress(str(arc), str(out), quiet=True)
    assert out.read_bytes() == b"the old contents\n"
    assert sorted(os.listdir(tmp_path)) == ["a.qh7", "out.csv"]  # no temporary left beside it
    # a decode that ends well but does not match the digest puts nothing in place
    arc.write_bytes(archive_of(s, domain, bytes(32)))
    fresh = tmp_path / "fresh.csv"
    with pytest.raises(qh7.QH7Error, match="^INTEGRITY CHECK FAILED"):
        qh7.decompress(str(arc), str(fresh), quiet=True)
    assert sorted(os.listdir(tmp_path)) == ["a.qh7", "out.csv"]
    arc.write_bytes(archive_of(s, domain, digest))
    qh7.decompress(str(arc), str(out), quiet=True)
    assert out.read_bytes() == src.read_bytes()


CHILD = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
import qh7
qh7.decompress({arc!r}, {out!r})
with open("/proc/self/status") as f:
    print(int(f.read().split("VmHWM:")[1].split()[0]) // 1024)
"""


def test_decompress_holds_no_whole_copy(tmp_path):
    # 388 MB of rows from a 60 KB archive, restored in a process that may not hold them twice
    # (blocks and output together): the rows go to the file as they are built
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit does not combine with the sanitizer")
    groups, cells = 6, 640_000
    line = b"7" * 100 + b"\n"
    blk = b"\x00" + lzma.compress(b"\n".join([line[:-1]] * cells), preset=0)
    rows = groups * cells
    meta = (varint(rows) + b"\x01" + varint(1) + b"," + varint(1) + varint(cells) + varint(rows) + varint(groups)
            + bytes([exact_qcolumnar.T_TEXT]))
    s = {"meta": meta, "index": varint(len(blk)) * groups, "blocks": blk * groups, "verbatim": b"",
         "row_modes": b"\x01" * rows}
    h = hashlib.sha256()
    for _ in range(groups * 64):
        h.update(line * (cells // 64))
    arc, out = tmp_path / "a.qh7", tmp_path / "out.csv"
    arc.write_bytes(archive_of(s, "qcolumnar", h.digest()))
    assert arc.stat().st_size < 100_000
    env = dict(os.environ, QH7_DECODE_WORKERS="1", MALLOC_ARENA_MAX="2")
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD.format(arc=str(arc), out=str(out)))],
                       capture_output=True, text=True, timeout=300, env=env)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:2] == [f"[qcolumnar] decompressed -> {out} ({rows * len(line):,} bytes)",
                         "  integrity: SHA-256 verified (decode == original)"]
    assert out.stat().st_size == rows * len(line)
    assert int(lines[2]) < 200  # two groups of blocks (64 MB each) and the interpreter
