import lzma
import math
import re
import os
import random
import shutil
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import exact_qcolumnar as q
import qh7_core
from exact_qcolumnar import QueryableColumnar, T_DEC, T_INT, T_TEXT

from conftest import shared_file

FAST = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


def codec(**kw):
    c = QueryableColumnar(**kw)
    c.block_preset = 0  # small inputs: the fastest xz preset keeps the suite quick
    return c


def write(tmp_path, data, name="in.csv"):
    p = tmp_path / name
    p.write_bytes(data)
    return p


# ---------------------------------------------------------------- vectors ---

def test_zonemap_bytes():
    ix = bytearray()
    q._encode_zonemap(T_INT, ["id", "5", "-3", "17"], ix)
    q._encode_zonemap(T_DEC, ["-1.5", "2.25", "n/a"], ix)
    assert ix.hex() == "0522000000000000f8bf0000000000000240"
    cases = [
        (T_INT, ["x", "y"], "0000"),
        (T_INT, ["-0", "0"], "0000"),
        (T_DEC, ["a"], "00" * 16),
        (T_TEXT, ["1", "2"], ""),
        (T_DEC, ["0.0", "-0.0"], "00" * 16),           # of equal values the first stays
    ]
    for t, vals, want in cases:
        ix = bytearray()
        q._encode_zonemap(t, vals, ix)
        assert ix.hex() == want, (t, vals)
    # wide integers: exact zigzag varints as long as the value needs
    ix = bytearray()
    q._encode_zonemap(T_INT, ["1" + "0" * 24], ix)
    z = 2 * 10**24
    enc = bytearray()
    while z >= 128:
        enc.append(z & 127 | 128)
        z >>= 7
    enc.append(z)
    assert bytes(ix) == bytes(enc) * 2


def test_bloom_vectors():
    assert [q._bloom_m(n) for n in (0, 5, 6, 32, 33, 40, 100, 101)] == [64, 64, 72, 384, 400, 480, 1200, 1216]
    assert list(q._bloom_hashes("abc", 384)) == [75, 88, 101, 370, 383, 12, 281, 294]
    assert list(q._bloom_hashes("", 384)) == [293, 216, 139, 62, 369, 292, 215, 138]
    assert q._fnv1a(b"abc", 14695981039346656037) == 0xE71FA2190541574B
    assert q._fnv1a(b"abc", 1099511628211) | 1 == 0xAC0CE808EDEB368D
    bits = q._bloom_build(["abc", "x"], 384)
    assert isinstance(bits, bytearray) and len(bits) == 48
    assert q._bloom_maybe(bytes(bits), 384, "abc") and q._bloom_maybe(bits, 384, "x")
    with pytest.raises(ZeroDivisionError):
        q._bloom_maybe(b"", 0, "a")
    with pytest.raises(IndexError):
        q._bloom_maybe(b"\xff", 384, "abc")  # bits shorter than m / 8


@pytest.mark.parametrize("ncells,ndistinct,m", [(80, 32, 384), (81, 32, None), (31, 31, None), (100, 40, 480)])
def test_bloom_thresholds(ncells, ndistinct, m):
    col = [f"v{i % ndistinct}" for i in range(ncells)]
    blob = q._build_bloom_stream([col, [str(i) for i in range(ncells)]], [T_TEXT, T_INT], 1, ncells, ncells)
    got = q._parse_bloom_stream(blob)
    if m is None:
        assert blob == b"" and got == {}
    else:
        assert list(got) == [(0, 0)] and got[(0, 0)][0] == m and len(got[(0, 0)][1]) == m // 8
        assert all(q._bloom_maybe(got[(0, 0)][1], m, v) for v in set(col))


def test_bloom_stream_last_group_and_truncation():
    col = [f"t{i}" for i in range(100)]
    blob = q._build_bloom_stream([col], [T_TEXT], 2, 64, 100)
    got = q._parse_bloom_stream(blob)
    assert set(got) == {(0, 0), (1, 0)}
    assert got[(1, 0)][0] == q._bloom_m(36)
    cut = q._parse_bloom_stream(blob[:-5])           # parses; the short filter fails when probed
    assert len(cut[(1, 0)][1]) == got[(1, 0)][0] // 8 - 5
    with pytest.raises(ValueError, match="truncated varint"):
        q._parse_bloom_stream(b"\x02\x00\x00")
    assert q._parse_bloom_stream(None) == {} == q._parse_bloom_stream(b"")


# ------------------------------------------------------------- cell tests ---

def test_cell_tests():
    for v, want in [('""', ""), ('"', '"'), ('"a', '"a'), ('"a""b"', 'a""b'), ("x", "x")]:
        assert q._unquote(v) == want
    for v in ["0", "-0", "7", "-12", "10"]:
        assert q._is_canonical_int(v), v
    for v in ["", "-", "--5", "+5", "05", "-05", "00", "--0", " 5", "5 ", "1_0", "1.0", '"5"', "²"]:
        assert not q._is_canonical_int(v), v
    for v, want in [('"3.5"', 3.5), (" 7 ", 7.0), ("1e3", 1000.0), ("1_000", 1000.0), (".5", 0.5), ("1.", 1.0),
                    ("-inf", -math.inf), ("InFiNiTy", math.inf), ("1e400", math.inf), ("\xa01\x85", 1.0)]:
        assert q._as_float(v) == want, v
    assert math.isnan(q._as_float("nan"))
    for v in ["0x10", "1,5", "--1", "", "1__0", "_1", "1e", "."]:
        with pytest.raises(ValueError):
            q._as_float(v)


@pytest.mark.parametrize("line,delim,want", [
    ("", ",", [""]), ("a,,b", ",", ["a", "", "b"]), ('a,"b,c",d', ",", ["a", '"b,c"', "d"]),
    ('"x""y",z', ",", ['"x""y"', "z"]), ('a,"b,c', ",", ["a", '"b,c']), ('a"b,c', ",", ['a"b', "c"]),
    ("a,", ",", ["a", ""]), ("a::b:c", "::", ["a", "b:c"]), ('"ab"cd,e', ",", ['"ab"cd', "e"]),
])
def test_split_quote_aware(line, delim, want):
    assert q._split_quote_aware(line, delim) == want
    assert delim.join(want) == line


@pytest.mark.parametrize("vals,want", [
    ([], T_TEXT), (["5"], T_INT), (["x"], T_TEXT), (["temp_c", "1", "2"], T_INT),
    # a first cell that reads as a number, but no canonical integer, is compared and held by the
    # zone maps of a decimal column
    (["1.5", "1", "2"], T_DEC), (['"7"', "1", "2"], T_DEC), ([" 7", "1", "2"], T_DEC), (["007", "1", "2"], T_DEC),
    (["nan", "1", "2"], T_INT), (["1_0", "1", "2"], T_DEC), (["+1", "1", "2"], T_DEC),
    (["id", "1", "x"], T_TEXT), (["v", "1", "2.5", '"3"'], T_DEC), (["v", "nan", "inf"], T_DEC),
    (["v", "1", ""], T_TEXT), (["a", "b"], T_TEXT),
    # integers the ten-byte zone-map varint cannot hold, anywhere in the column, rule out T_INT
    # (from -2^69 to 2^69 - 1 they fit, exactly)
    (["v", "1", str(2**69)], T_DEC), ([str(-2**69 - 1), "1"], T_DEC), (["h", str(2**69 - 1)], T_INT),
    ([str(2**69), "1", "2"], T_DEC), (["v", str(-(2**69))], T_INT), (["v", str(-(2**69) - 1)], T_DEC),
    # a header cell that reads as an integer without being canonical would escape the zone map
    (["007", "1", "2"], T_DEC), (["+5", "1"], T_DEC),
])
def test_col_type(vals, want):
    assert q._col_type(vals) == want


# ------------------------------------------------------------ round trips ---

latin1_text = st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=255), max_size=12)
cell = st.one_of(latin1_text.filter(lambda s: "\n" not in s), st.integers(-10**6, 10**6).map(str),
                 st.floats(allow_nan=True).map(repr), st.sampled_from(['"a,b"', '"x""y"', "", '"7"']),
                 # quoted line breaks (records over several lines, kept verbatim by both encoders alike),
                 # one whose quoted field ends early and one that never closes
                 st.sampled_from(['"p\nq"', '"u\n1,2;3"', '"a"b\nc"', '"open', '"\r\n"']))


@st.composite
def tables(draw):
    ncols = draw(st.integers(1, 4))
    delim = draw(st.sampled_from([",", ";", "::", "\t", "\xa6"]))
    rows = draw(st.lists(st.lists(cell, min_size=ncols, max_size=ncols), max_size=30))
    lines = [delim.join(r) for r in rows]
    lines += draw(st.lists(latin1_text.filter(lambda s: "\n" not in s), max_size=3))
    order = draw(st.permutations(lines))
    text = "\n".join(order) + draw(st.sampled_from(["", "\n", "\r\n"]))
    return text.encode("latin-1"), delim


@FAST
@given(t=tables(), qa=st.booleans(), bloom=st.booleans(), rg=st.integers(1, 12))
def test_round_trip_tables(tmp_path_factory, t, qa, bloom, rg):
    data, delim = t
    p = write(tmp_path_factory.mktemp("rt"), data)
    c = codec(delimiter=delim, row_group=rg, bloom=bloom, quote_aware=qa)
    streams, stats, raw = c.encode(p)
    assert raw == data
    assert QueryableColumnar().decode(streams) == data
    s2, st2, none = c.encode_streaming(p)
    assert none is None and st2["streaming"] is True and "bloom" not in st2
    assert s2 == {k: v for k, v in streams.items() if k != "bloom"}


@FAST
@given(data=st.binary(max_size=300), rg=st.integers(1, 5), ml=st.one_of(st.none(), st.integers(-4, 6)))
def test_round_trip_bytes_and_line_limit(tmp_path_factory, data, rg, ml):
    p = write(tmp_path_factory.mktemp("rb"), data)
    streams, stats, raw = codec(row_group=rg).encode(p, max_lines=ml)
    if ml is None:
        assert raw == data
    else:
        text = data.decode("latin-1")
        lines = text.split("\n")
        trailing = text.endswith("\n")
        if trailing:
            lines.pop()
        assert raw == ("\n".join(lines[:ml]) + ("\n" if trailing else "")).encode("latin-1")
        assert stats["rows"] == len(lines[:ml])
    assert QueryableColumnar().decode(streams) == raw


def test_line_reader_chunks(tmp_path):
    for data in [b"", b"\n", b"a\n\n", b"a\n\nb", b"no newline at all", b"x" * 50 + b"\n" + b"y" * 3]:
        p = write(tmp_path, data)
        want = data.decode("latin-1").split("\n")
        for chunk in (1, 2, 1048576):
            assert list(q._stream_lines(p, chunk)) == want


@pytest.mark.parametrize("data,stats", [
    (b"", dict(rows=1, structured=1, verbatim=0, columns=1, row_groups=1)),
    (b"\n", dict(rows=1, structured=1, verbatim=0, columns=1, row_groups=1)),
    (b"a,b,c\n1,2,3\n4,5\nx,y,z,w\n", dict(rows=4, structured=2, verbatim=2, columns=3, row_groups=1)),
    (b"a,b,c\na,b,c,d\nx,y,z,w\n1,2,3\n", dict(rows=4, structured=2, verbatim=2, columns=3, row_groups=1)),
    # every line of a record over several lines is verbatim, whatever its own field count
    (b'a,b,c\n1,"x, y\nz",3\n4,"p\n5,6,7",8\n9,9,9\n', dict(rows=6, structured=2, verbatim=4, columns=3)),
    (b'a,b,c\n1,2,"x\n3,4,5"\n', dict(rows=3, structured=1, verbatim=2, columns=3)),
    # a quote that never closes, or a quoted field that ends early, leaves the lines as they are
    (b'a,b,c\n1,2,"x\n3,4,5\n', dict(rows=3, structured=3, verbatim=0, columns=3)),
    (b'a,b,c\n1,2,"x\n3,"4,5\n', dict(rows=3, structured=2, verbatim=1, columns=3)),
    # the line counts of records over lines do not choose the table's field count
    (b'a,b\n"1\n2,3\n4,5\n6",7\n8,9\n', dict(rows=6, structured=2, verbatim=4, columns=2)),
])
def test_encode_edges(tmp_path, data, stats):
    p = write(tmp_path, data)
    streams, got, raw = codec().encode(p)
    assert codec().encode_streaming(p)[0] == streams
    assert {k: got[k] for k in stats} == stats and got["row_group"] == 16384 and got["bloom"] is False
    assert list(streams) == ["meta", "row_modes", "verbatim", "index", "traits", "blocks"]
    assert QueryableColumnar().decode(streams) == data
    if data in (b"", b"\n"):
        m = QueryableColumnar._parse_meta(streams["meta"])
        assert (m["nlines"], m["trailing"], streams["row_modes"], streams["verbatim"]) == (1, len(data), b"\x01", b"")
        assert q._block_decompress(streams["blocks"]) == b""


def test_max_lines_zero_and_row_group_override(tmp_path):
    p = write(tmp_path, b"a\nb\nc\n")
    streams, stats, raw = codec().encode(p, max_lines=0)
    assert raw == b"\n" and stats["columns"] == 0 and streams["index"] == streams["blocks"] == b""
    assert QueryableColumnar().decode(streams) == b"\n"
    lines = b"".join(b"%d\n" % i for i in range(5))
    p = write(tmp_path, lines)
    c = codec(row_group=0)
    assert c.row_group == 16384
    assert c.encode(p, row_group=2)[1]["row_groups"] == 3 and c.row_group == 16384


def test_real_table_round_trip(tmp_path):
    src = shared_file("csv/rust-csv/gtfs-mbta-stop-times.csv")
    data = b"".join(src.read_bytes().splitlines(keepends=True)[:3000])
    p = write(tmp_path, data)
    c = QueryableColumnar(row_group=1000, bloom=True, quote_aware=True)
    streams, stats, raw = c.encode(p)
    assert QueryableColumnar().decode(streams) == data and stats["row_groups"] == 3
    assert c.encode_streaming(p)[0] == {k: v for k, v in streams.items() if k != "bloom"}


def test_workers_do_not_change_bytes(tmp_path, monkeypatch):
    data = b"".join(b"%d,%d.5,w%d\n" % (i, i, i % 50) for i in range(400))
    p = write(tmp_path, data)
    out = []
    for w in (1, 8):
        monkeypatch.setattr(q, "ENCODE_WORKERS", w)
        monkeypatch.setattr(q, "DECODE_WORKERS", w)
        streams = codec(row_group=10, bloom=True).encode(p)[0]   # 120 blocks: pooled with 8 workers
        assert QueryableColumnar().decode(streams) == data
        out.append(streams)
    assert out[0] == out[1]
    payloads = [bytes([i]) * i for i in range(40)]
    pool = q._make_pool(40)
    assert pool is not None and q._make_pool(31) is None
    try:
        assert q._compress_many(payloads, 0, pool) == q._compress_many(payloads, 0, None)
    finally:
        pool.shutdown()
    monkeypatch.setattr(q, "ENCODE_WORKERS", 1)
    assert q._make_pool(1000) is None


def test_workers_do_not_change_bytes_of_a_few_large_blocks(tmp_path, monkeypatch):
    # Below 32 blocks, blocks of enough bytes are still compressed on a pool: one row group of
    # four large columns, one of them a single repeated value (its zstd form wins outright).
    rnd = random.Random(5)
    data = b"".join(b"%d,%s,7,%d.%02d\n" % (i, rnd.choice([b"Oslo", b"Lima", b"Pune"]), rnd.randint(0, 999),
                                             rnd.randint(0, 99)) for i in range(60000))
    p = write(tmp_path, data)
    out = []
    for w in (1, 2, 8):
        monkeypatch.setattr(q, "ENCODE_WORKERS", w)
        streams = codec().encode(p)[0]
        assert QueryableColumnar().decode(streams) == data
        out.append(streams)
    assert out[0] == out[1] == out[2]


@pytest.mark.parametrize("road", ["encode", "encode_streaming"])
def test_block_stream_keeps_bytes_and_failures(tmp_path, monkeypatch, road):
    # Past one batch per worker, the row groups go on through the block stream: many groups in
    # flight on a few threads give the bytes of one thread, and a block that fails does so as
    # in line, with every thread ended.
    rnd = random.Random(11)
    data = b"".join(b"%d,%s,%d.%02d,%s\n" % (i, rnd.choice([b"Oslo", b"Lima", b"Pune"]), rnd.randint(0, 999),
                                             rnd.randint(0, 99), b"x" * rnd.randint(0, 40)) for i in range(6000))
    p = write(tmp_path, data)
    monkeypatch.setattr(q, "_ENCODE_BATCH", 2 << 10)
    out = []
    for w in (1, 3):
        monkeypatch.setattr(q, "ENCODE_WORKERS", w)
        c = codec(row_group=40)
        streams = getattr(c, road)(p)[0]
        assert QueryableColumnar().decode(streams) == data
        out.append(streams)
    assert out[0] == out[1]
    errors = []
    for w in (1, 3):
        monkeypatch.setattr(q, "ENCODE_WORKERS", w)
        c = codec(row_group=40)
        c.block_preset = 10  # no xz preset
        with pytest.raises(Exception) as e:
            getattr(c, road)(p)
        errors.append((type(e.value), str(e.value)))
    assert errors[0] == errors[1]


@pytest.mark.parametrize("value,ok,workers", [("abc", False, None), ("", False, None), (" 4 ", True, 4),
                                              ("0", True, 0), ("-3", True, -3)])
def test_worker_environment(value, ok, workers):
    # Read when used, never at load: a bad value fails the work that needs it, by name.
    env = dict(os.environ, QH7_ENCODE_WORKERS=value)
    code = ("import exact_qcolumnar as q\n"
            "print('loaded', q.DECODE_WORKERS > 0)\n"
            "print(q.ENCODE_WORKERS, q._make_pool(10**6) is None)")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert r.stdout.splitlines()[0] == "loaded True"
    if ok:
        assert r.returncode == 0, r.stderr
        assert r.stdout.split()[2:] == [str(workers), str(workers < 2)]
    else:
        assert r.returncode != 0
        assert r.stderr.splitlines()[-1] == f"ValueError: QH7_ENCODE_WORKERS must be a whole number, not {value!r}"


# ---------------------------------------------------------------- blocks ---

def test_block_backends_and_tools(tmp_path):
    raw = b"\n".join(b"%d,%s" % (i, b"x" * (i % 13)) for i in range(2000))
    xz_blk = q._block_compress(raw, 6, "xz")
    zs_blk = q._block_compress(raw, 6, "zstd")
    assert zs_blk[0] == q.B_BLK_ZSTD and q._block_decompress(zs_blk) == raw
    assert q._block_compress(raw, 6, "") == q._block_compress(raw, 6) == xz_blk
    assert xz_blk[0] in (0, 1) and q._block_decompress(xz_blk) == raw
    plain_xz = b"\x00" + lzma.compress(raw, preset=6)
    assert q._block_decompress(plain_xz) == raw and q._block_decompress(plain_xz + b"junk") == raw
    for blk, tool, suffix in [(plain_xz, "xz", ".xz"), (zs_blk, "zstd", ".zst")]:
        f = tmp_path / ("body" + suffix)
        f.write_bytes(blk[1:])
        assert subprocess.run([tool, "-dc", str(f)], capture_output=True, check=True).stdout == raw
    # a frame without its content size (streamed through a pipe) decodes as well
    piped = subprocess.run(["zstd", "-19", "-c"], input=raw, capture_output=True, check=True).stdout
    assert q._block_decompress(b"\x01" + piped) == raw
    for backend in ("auto", "zstd"):
        assert q._block_decompress(q._block_compress(b"", 0, backend)) == b""


@pytest.mark.parametrize("blk,msg", [
    (b"", "empty qcolumnar block"),
    (b"\x02", "unknown qcolumnar block codec 2"),
    (b"\x00", r"corrupt qcolumnar block \(EOFError\)"),
    (b"\x00" + lzma.compress(b"hello" * 99)[:-9], r"corrupt qcolumnar block \(EOFError\)"),
    (b"\x00" + lzma.compress(b"hello")[:-2] + b"ZZ", r"corrupt qcolumnar block \(LZMAError\)"),
    (b"\x00garbage", r"corrupt qcolumnar block \(LZMAError\)"),
    (q._block_compress(b"hello" * 999, 0, "zstd")[:-3], r"corrupt qcolumnar block \(EOFError\)"),
    (b"\x01garbage", "corrupt zstd block"),
    # a frame header that declares 2**32 + 1 bytes fails before anything is allocated
    (b"\x01" + bytes.fromhex("28b52ffd") + bytes([0xC0]) + (2**32 + 1).to_bytes(8, "little") + b"\x01\x00\x00",
     "zstd block exceeds decode ceiling"),
])
def test_block_damage(blk, msg):
    with pytest.raises(ValueError, match=msg):
        q._block_decompress(blk)


# ------------------------------------------------------------ layout errors ---

META = bytes([3, 1, 1, ord(","), 2, 5, 3, 1, T_INT, T_TEXT])


@pytest.mark.parametrize("meta,msg", [
    (b"", "truncated varint"), (META[:1], "qcolumnar meta truncated"), (META[:3], "qcolumnar meta delimiter truncated"),
    (META[:4], "truncated varint"), (META[:7], "truncated varint"), (META[:9], "column-type table truncated"),
    (b"\xff" * 11, "varint too long"),
])
def test_meta_damage(meta, msg):
    with pytest.raises(ValueError, match=msg):
        QueryableColumnar._parse_meta(meta)


def test_meta_and_index_parse():
    m = QueryableColumnar._parse_meta(META + b"ignored")
    assert m == dict(nlines=3, trailing=1, delim=",", ncols=2, rg=5, n_struct=3, nrg=1, coltypes=[1, 0])
    m2 = QueryableColumnar._parse_meta(bytes([0, 0, 2, 0xA6, 0xFE, 0, 0, 0, 0]))
    assert m2["delim"] == "\xa6\xfe"
    c = QueryableColumnar()
    idx = bytes([10, 5, 34, 7, 12]) + (b"\x00" * 16)
    m3 = dict(nrg=1, ncols=3, coltypes=[T_INT, T_TEXT, T_DEC])
    assert c._parse_index(idx, m3) == [(0, 10, -3, 17), (10, 7, None, None), (17, 12, 0.0, 0.0)]
    with pytest.raises(ValueError, match="block grid exceeds index size"):
        c._parse_index(b"\x00" * 5, dict(nrg=2, ncols=3, coltypes=[0, 0, 0]))
    with pytest.raises(ValueError, match="decimal zone map truncated"):
        c._parse_index(b"\x01" + b"\x00" * 15, dict(nrg=1, ncols=1, coltypes=[T_DEC]))
    assert c._parse_index(b"", dict(nrg=0, ncols=4, coltypes=[0] * 4)) == []
    assert c._parse_index(b"", dict(nrg=10**30, ncols=0, coltypes=[])) == []


def test_damaged_stream_sets(tmp_path):
    data = b"".join(b"%d,a%d\n" % (i, i) for i in range(30))
    streams = codec(row_group=10).encode(write(tmp_path, data))[0]
    c = QueryableColumnar()
    entries = c._parse_index(streams["index"], c._parse_meta(streams["meta"]))
    # drop the last cell of column 1 in group 0: recompress that block
    cells = q._block_decompress(streams["blocks"][entries[1][0]:entries[1][0] + entries[1][1]]).split(b"\n")
    short = q._block_compress(b"\n".join(cells[:-1]), 0)
    blocks = streams["blocks"][:entries[1][0]] + short + streams["blocks"][entries[1][0] + entries[1][1]:]
    index = bytearray()
    for k, (off, clen, zmin, zmax) in enumerate(entries):
        index += qh7_core.encode_varint(len(short) if k == 1 else clen)
        if zmin is not None:
            index += qh7_core.encode_signed_varint(zmin) + qh7_core.encode_signed_varint(zmax)
    bad = dict(streams, blocks=blocks, index=bytes(index))
    for call in (lambda: c.decode(bad), lambda: c.query(bad), lambda: c.query(bad, {1: ("=", "a1")})):
        with pytest.raises(ValueError, match="inconsistent cell counts within a row group"):
            call()
    cases = [
        (dict(streams, meta=streams["meta"][:1]), ValueError, "qcolumnar meta truncated"),
        (dict(streams, index=streams["index"][:4]), ValueError, "block grid exceeds index size"),
        (dict(streams, blocks=streams["blocks"][:-1]), ValueError, r"corrupt qcolumnar block \(EOFError\)"),
        (dict(streams, row_modes=streams["row_modes"] + b"\x01"), IndexError, "out of range"),
        ({k: v for k, v in streams.items() if k != "verbatim"}, KeyError, "verbatim"),
    ]
    for s, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            c.decode(s)
    with pytest.raises(ValueError, match=r"corrupt qcolumnar block \(EOFError\)"):
        c.query(streams, read_block=lambda off, clen: streams["blocks"][off:off + clen - 1])
    weird = dict(streams, row_modes=streams["row_modes"].replace(b"\x01", b"\x02", 1))
    assert c.decode(dict(weird, verbatim=b"zz")).startswith(b"zz\n")


# ------------------------------------------------------------------ query ---

NUM = st.one_of(st.integers(-50, 50).map(str), st.floats(-60, 60).map(repr),
                st.sampled_from(["nan", "inf", '"7"', " 5", "007", "x", "", "-0"]))


@st.composite
def query_cases(draw):
    ncols = 3
    rows = draw(st.lists(st.tuples(st.integers(-50, 50).map(str), draw(st.sampled_from([NUM, st.floats(-60, 60).map(repr)])),
                                   st.sampled_from(["a", '"a"', "b", "c", "", "7", "d e"])), max_size=40))
    header = draw(st.sampled_from([[], [("id", "v", "name")], [("007", "x", "a")]]))
    rows = header + rows
    bound = st.one_of(st.none(), st.integers(-55, 55), st.floats(-60, 60), st.integers(-55, 55).map(str))
    cond = st.one_of(st.tuples(bound, bound), st.tuples(st.just("="), st.one_of(
        st.integers(-55, 55), st.sampled_from(["a", "b", "7", "", "2.5"]), st.floats(-5, 5))))
    preds = draw(st.dictionaries(st.integers(0, ncols - 1), cond, max_size=3))
    proj = draw(st.one_of(st.none(), st.lists(st.integers(0, ncols - 1), max_size=4)))
    return rows, preds, proj


def read(v, last=False):
    """A stored cell as the query paths give it: RFC 4180 quotes removed, an empty unquoted cell
    NULL, the "\\r" of a CRLF line end dropped from the last column, UTF-8 bytes as text."""
    if last and v.endswith("\r"):
        v = v[:-1]
    if v == "":
        return None
    if len(v) >= 2 and v[0] == '"' == v[-1] and re.fullmatch(r'(?:[^"]|"")*', v[1:-1]):
        v = v[1:-1].replace('""', '"')
    b = v.encode("latin-1")
    try:
        return b.decode("utf-8")
    except UnicodeDecodeError:
        return v


def brute(cells_rows, coltypes, preds, proj, ncols):
    norm = QueryableColumnar._norm_predicates(preds, coltypes)
    # a range on a column that is not an integer column compares numbers by value, with the bounds
    # as given (1.5 stays 1.5 where an integer column would take 1 or 2)
    def given(b, inf):
        return inf if b is None else float(b)
    norm = {c: ("frange", given(preds[c][0], -math.inf), given(preds[c][1], math.inf))
            if m[0] == "range" and coltypes[c] != q.T_INT else m for c, m in norm.items()}

    def as_int(v):
        try:
            t = v.strip(" \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0")
            if not t or not all(ch in "0123456789_+-" for ch in t):
                return None
            return int(t)
        except ValueError:
            return None

    def number_form(v):
        """The grammar of the typing rule: no underscore, plus sign, leading zero or infinity word."""
        t = v.strip(" \t\n\r\x0b\x0c")
        if not v.isascii() or "_" in v or not t or t[0] == "+" or (len(t) > 1 and t[0] == "0" and t[1].isdigit()):
            return False
        return t.lstrip("-").lower() not in ("inf", "infinity") or t.count("-") > 1

    def ok(row):
        for c, m in norm.items():
            v = read(row[c], c == ncols - 1)
            if v is None:
                return False
            if m[0] in ("range", "frange") and not number_form(v):
                return False
            if m[0] == "range":
                x = as_int(v)
                if x is None or x < m[1] or x > m[2]:
                    return False
            elif m[0] == "frange":
                try:
                    x = q._as_float(v)
                except ValueError:
                    return False
                if math.isnan(x):  # above every number: only a range open above admits it
                    if m[2] != math.inf:
                        return False
                elif x < m[1] or x > m[2]:
                    return False
            elif v != m[1]:
                return False
        return True
    cols = list(range(ncols)) if proj is None else proj
    if not norm and not cols:
        return []  # nothing needed: no block is read and no row is produced
    return [tuple(read(r[c], c == ncols - 1) for c in cols) for r in cells_rows if ok(r)]


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(case=query_cases(), rg=st.integers(1, 9), bloom=st.booleans())
def test_query_matches_brute_force(tmp_path_factory, case, rg, bloom):
    rows, preds, proj = case
    data = "".join(",".join(r) + "\n" for r in rows).encode("latin-1") + b"free text line\n"
    p = write(tmp_path_factory.mktemp("q"), data)
    streams = codec(row_group=rg, bloom=bloom, quote_aware=False).encode(p)[0]
    c = QueryableColumnar()
    m = c._parse_meta(streams["meta"])
    if m["ncols"] != 3:
        return
    try:
        want = brute([tuple(r) for r in rows], m["coltypes"], preds, proj, 3)
    except (ValueError, TypeError) as e:
        with pytest.raises(type(e)):
            c.query(streams, preds, proj)
        return
    got, stats = c.query(streams, preds, proj)
    assert got == want
    assert stats["matched"] == len(got) and stats["total_block_bytes"] == len(streams["blocks"])
    calls = []

    def spy(off, clen):
        calls.append((off, clen))
        return streams["blocks"][off:off + clen]
    got2, stats2 = c.query({k: v for k, v in streams.items() if k != "blocks"}, preds, proj, spy)
    assert got2 == want and len(calls) == stats2["blocks_read"] == stats["blocks_read"]
    assert sum(cl for _, cl in calls) == stats2["bytes_read"] and stats2["total_block_bytes"] == 0
    entries = c._parse_index(streams["index"], m)
    assert calls == sorted(calls) and set(calls) <= {(e[0], e[1]) for e in entries}


# A number cell as a table may write it: bare, padded, quoted (a quoted cell may be padded inside),
# in any line of the table, the first included.
def number_cell(v):
    return st.tuples(st.sampled_from(["", " ", "  "]), st.sampled_from(["", " "]), st.booleans()).map(
        lambda t: f'"{t[0]}{v}{t[1]}"' if t[2] else f"{t[0]}{v}{t[1]}")


def number_cells(kind):
    v = st.integers(-99, 99).map(str) if kind == "int" else st.decimals(-99, 99, places=2).map(str)
    return v.flatmap(lambda x: st.one_of(st.just(x), number_cell(x)))


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(kinds=st.tuples(*[st.sampled_from(["int", "int", "dec"])] * 2), plain=st.sampled_from([0, 1, 1, 1, 2, 5, 30]),
       crlf=st.booleans(), rg=st.integers(1, 7), streaming=st.booleans(), col=st.integers(0, 1), data=st.data())
def test_zone_maps_hold_every_row_whatever_its_quoting_or_line(tmp_path_factory, kinds, plain, crlf, rg,
                                                               streaming, col, data):
    rows = data.draw(st.lists(st.tuples(*map(number_cells, kinds)), min_size=1, max_size=30))
    # after the first `plain` rows the cells are bare, so the columns are often typed as numbers
    # while quoted or padded cells stand in the lines before (the first one above all)
    rows = [r if i < plain else tuple(c.strip(' "') for c in r) for i, r in enumerate(rows)]
    end = "\r\n" if crlf else "\n"
    p = write(tmp_path_factory.mktemp("z"), "".join(",".join(r) + end for r in rows).encode())
    enc = codec(row_group=rg)
    streams = (enc.encode_streaming(str(p)) if streaming else enc.encode(p))[0]
    # bounds at the cells' own values (the first row's above all), or beside them
    values = [float(r[col].strip(' "')) for r in rows]
    at = st.sampled_from(values[:1] * 3 + values)
    side = st.one_of(st.none(), at, at.map(lambda v: v + 0.5), at.map(lambda v: v - 0.5))
    preds = data.draw(st.one_of(st.tuples(st.just("="), at), st.tuples(side, side)).map(lambda w: {col: w}))
    c = QueryableColumnar()
    m = c._parse_meta(streams["meta"])
    # pruned by the zone maps, against every row of the table tested
    got = c.query(streams, preds)[0]
    assert got == brute(rows, m["coltypes"], preds, None, 2), m["coltypes"]


def test_query_edges(tmp_path):
    data = b"id,v,name\n" + b"".join(b"%d,%d.25,\"n%d\"\n" % (i, i, i) for i in range(100))
    streams = codec(row_group=10, bloom=True).encode(write(tmp_path, data))[0]
    c = QueryableColumnar()
    rows, st_ = c.query(streams, projection=[])
    assert rows == [] and st_["blocks_read"] == 0 and st_["groups_scanned"] == 0  # no column: nothing read
    rows, st_ = c.query(streams, {0: (40, 42)}, [])
    assert rows == [(), (), ()] and st_["groups_skipped"] == 10
    rows, st_ = c.query(streams, {2: ("=", "n55")}, [0, 0])
    assert rows == [("55", "55")]
    bl = codec(row_group=40, bloom=True).encode(write(tmp_path, data[10:], "b.csv"))[0]
    assert set(q._parse_bloom_stream(bl["bloom"])) == {(0, 2), (1, 2)}
    rows, st_ = c.query(bl, {2: ("=", "n55")}, [0])
    # group 0 pruned: none of its blocks is read
    assert rows == [("55",)] and st_["groups_scanned"] == 2 and st_["blocks_read"] == 4
    assert list(st_) == ["groups_scanned", "total_groups", "groups_skipped", "blocks_read", "bytes_read",
                         "total_block_bytes", "matched", "verbatim_lines"]
    assert c.query(streams, {0: (5, 3)})[0] == []
    assert c.query(streams, {0: ("=", 7.5)})[0] == []                   # no integer equals 7.5
    assert [r[0] for r in c.query(streams, {0: (6.5, 8.9)}, [0])[0]] == ["7", "8"]
    assert c.query(streams, {1: (None, 1.25)}, [1])[0] == [("0.25",), ("1.25",)]
    assert c.query(streams, {0: ("=", "  4 ")}, [0])[0] == [("4",)]
    for bad, exc in [({3: (1, 2)}, IndexError), ({-1: (1, 2)}, IndexError), ({"a": (1, 2)}, TypeError),
                     ({0: (1, 2, 3)}, ValueError), ({0: 5}, TypeError), ({0: ("x", None)}, ValueError)]:
        with pytest.raises(exc):
            c.query(streams, bad)
    for proj in ([3], [-1]):
        with pytest.raises(IndexError):
            c.query(streams, None, proj)
    norm = QueryableColumnar._norm_predicates({1: ("=", 5), 0: (None, "7"), 2: ("=", 5.0)}, [T_INT, T_DEC, T_TEXT])
    assert norm == {1: ("frange", 5.0, 5.0), 0: ("range", -math.inf, 7), 2: ("eq_text", "5.0")}
    assert QueryableColumnar._norm_predicates({0: (-2.5, 2.5)}, [T_INT]) == {0: ("range", -2, 2)}


# ------------------------------------------------------- hostile and careless input ---

@pytest.fixture
def ceiling():
    old = q._MAX_DECODE_OUT
    yield lambda v: setattr(q, "_MAX_DECODE_OUT", v)
    q._MAX_DECODE_OUT = old


def test_decode_stops_at_the_ceiling(tmp_path, ceiling):
    data = b"k,v\n" + b"".join(b"%d,%d\n" % (i, i * i) for i in range(2000)) + b"odd line\n"
    streams = codec(row_group=100).encode(write(tmp_path, data))[0]
    ceiling(len(data))
    assert QueryableColumnar().decode(streams) == data
    ceiling(len(data) - 1)
    with pytest.raises(ValueError, match="^qcolumnar: decoded size exceeds ceiling$"):
        QueryableColumnar().decode(streams)
    # a block alone that decodes past the ceiling stops inside the block decoder
    ceiling(100)
    with pytest.raises(ValueError, match="^qcolumnar: decoded size exceeds ceiling$"):
        QueryableColumnar().decode(streams)
    with pytest.raises(ValueError, match="^qcolumnar: decoded size exceeds ceiling$"):
        QueryableColumnar().query(streams, {0: (5, 5)})


NAN = float("nan")


def nan_top(v):
    """A number's place in the order of the readers: NaN equals itself and sorts above every
    number, infinities included (as DuckDB orders doubles)."""
    return (1, 0.0) if v != v else (0, v)


@pytest.mark.parametrize("cond", [("=", "nan"), ("=", NAN), ["=", "NaN"], (NAN, None), (None, NAN), ("nan", 5.0),
                                  (-1.0, "nan"), (2.0, None), (None, 2.0), ((">", NAN), None), ((">", 2.0), None)])
@pytest.mark.parametrize("rg", [1, 3, 1000])
def test_nan_sorts_above_every_number_and_equals_itself(tmp_path, cond, rg):
    data = b"x\n" + b"\n".join(b"%d.5" % i for i in range(-5, 6)) + b"\nnan\n-inf\ninf\n"
    streams = codec(row_group=rg).encode(write(tmp_path, data))[0]
    assert q.QueryableColumnar._parse_meta(streams["meta"])["coltypes"] == [T_DEC]
    rows, st_ = QueryableColumnar().query(streams, {0: cond})
    if cond[0] == "=":
        lo = hi = (float(cond[1]), False)
    else:
        lo, hi = [None if b is None else (float(b[1]), True) if isinstance(b, tuple) else (float(b), False)
                  for b in cond]
    cells = data.decode().split()[1:]

    def admitted(c):
        if "inf" in c:
            return False  # no number in the grammar of the typing rule (DuckDB reads such a column as text)
        k = nan_top(float(c))
        if lo is not None and (k < nan_top(lo[0]) or (lo[1] and k == nan_top(lo[0]))):
            return False
        return hi is None or not (k > nan_top(hi[0]) or (hi[1] and k == nan_top(hi[0])))
    assert [r[0] for r in rows] == [c for c in cells if admitted(c)]
    if not rows:
        assert st_["blocks_read"] == 0 or rg < 1000


def test_outermost_integers_of_the_layout_stay_int(tmp_path):
    lo, hi = -2**69, 2**69 - 1
    data = b"n\n" + b"\n".join(str(v).encode() for v in (lo, lo + 1, 0, hi - 1, hi)) + b"\n"
    c = codec(row_group=2)
    streams = c.encode(write(tmp_path, data))[0]
    m = c._parse_meta(streams["meta"])
    assert m["coltypes"] == [T_INT]
    zones = [(e[2], e[3]) for e in c._parse_index(streams["index"], m)]
    assert zones == [(lo, lo), (lo + 1, 0), (hi - 1, hi)]  # the header cell counts for nothing
    for v in (lo, lo + 1, hi):
        assert c.query(streams, {0: ("=", v)})[0] == [(str(v),)]
        assert c.query(streams, {0: ("=", str(v))})[0] == [(str(v),)]
    assert c.query(streams, {0: (None, lo)})[0] == [(str(lo),)]
    assert c.decode(streams) == data


def rle_zstd_block(n):
    """A stored zstd block of n zero bytes in RLE blocks of 128 KiB (a few bytes each)."""
    out = bytearray(b"\x01" + (0xFD2FB528).to_bytes(4, "little") + b"\x00\x38")
    step = 1 << 17
    while n:
        k = min(n, step)
        n -= k
        out += (int(n == 0) | (1 << 1) | (k << 3)).to_bytes(3, "little") + b"\x00"
    return bytes(out)


def test_block_decode_in_place_and_memory_error():
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit does not combine with the sanitizer")
    assert q._block_decompress(rle_zstd_block(300_000)) == bytes(300_000)
    code = f"""
import resource, sys
sys.path[:0] = {sys.path!r}
resource.setrlimit(resource.RLIMIT_AS, (5 << 29, 5 << 29))
import exact_qcolumnar as q
from test_qcolumnar import rle_zstd_block
n = int(sys.argv[1])
try:
    out = q._block_decompress(rle_zstd_block(n))
except ValueError as e:
    print(e)
else:
    print(len(out) == n and not out.strip(b"\\0"))
"""
    here = os.path.dirname(__file__)
    for n, want in [(3 << 29, "True"), (5 << 29, "corrupt qcolumnar block (MemoryError)")]:
        r = subprocess.run([sys.executable, "-c", code, str(n)], capture_output=True, text=True, timeout=120,
                           cwd=here)
        assert r.stdout.strip() == want, r.stderr[-2000:]


def test_constructor_takes_none(tmp_path):
    c = QueryableColumnar(None, None, None, None, None)
    assert (c.delim, c.bloom, c.block_backend, c.quote_aware) == (None, None, None, None)
    assert c.row_group == QueryableColumnar.default_row_group
    with pytest.raises(TypeError):
        c.encode(write(tmp_path, b"a,b\n"))
    c.delim = ","
    c.block_preset = 0
    streams, st_, raw = c.encode(write(tmp_path, b'a,"b,c"\n1,2\n'))
    assert "bloom" not in streams and st_["columns"] == 2 and QueryableColumnar().decode(streams) == raw
    assert streams["blocks"][0] in (q.B_BLK_XZ, q.B_BLK_ZSTD)


def test_line_stream_survives_close_from_another_thread(tmp_path):
    import threading
    p = write(tmp_path, b"".join(b"line %d\n" % i for i in range(20000)))
    for _ in range(20):
        ls = q._stream_lines(str(p), 7)
        got, errs = [], []

        def pull():
            try:
                for ln in ls:
                    got.append(ln)
            except Exception as e:  # noqa: BLE001 - reported below
                errs.append(e)
        ts = [threading.Thread(target=pull) for _ in range(3)]
        for t in ts:
            t.start()
        ls.close()
        for t in ts:
            t.join()
        assert not errs and len(got) <= 20001 and all(x.startswith("line ") or x == "" for x in got)


def test_attributes_reassigned_during_encodes(tmp_path):
    import threading
    data = b"a;b,c\n" + b"".join(b"%d;x%d,%d\n" % (i, i % 7, i * 3) for i in range(3000))
    p = write(tmp_path, data)
    c = codec(row_group=64)
    stop = threading.Event()
    errs = []

    def flip():
        i = 0
        while not stop.is_set():
            i += 1
            c.delim = ";" if i % 2 else ","
            c.quote_aware = i % 3 == 0
            c.bloom = i % 5 == 0
            c.row_group = 32 if i % 2 else 100
            c.block_backend = "zstd" if i % 4 else "auto"

    def work():
        try:
            for _ in range(6):
                streams, _, raw = c.encode(str(p))
                assert raw == data and QueryableColumnar().decode(streams) == data
                streams = c.encode_streaming(str(p))[0]
                assert c.decode(streams) == data
                c.query(streams, {0: ("=", "5")})
        except Exception as e:  # noqa: BLE001 - reported below
            errs.append(e)
    ts = [threading.Thread(target=flip)] + [threading.Thread(target=work) for _ in range(3)]
    for t in ts:
        t.start()
    for t in ts[1:]:
        t.join()
    stop.set()
    ts[0].join()
    assert not errs, errs


@pytest.mark.parametrize("text", ["ab", "", '"ab"', "a", "b\nab", "a\nab", '"a\nab"', "abab", "é", '"', 'a"b'])
@pytest.mark.parametrize("rg", [1, 4, 100])
def test_text_equality_finds_whole_cells(tmp_path, text, rg):
    cells = ["ab", '"ab"', "xab", "abx", '"ab', 'ab"', "", '""', '""ab""', "a", "ab", "b", '"""', '"', "é",
             'ab\r', '"ab"\r', '"a""b"']
    # in the middle column: a last cell that opens a quote would start a record over the next line
    data = "".join(f"{i},{c},z\n" for i, c in enumerate(cells)).encode("latin-1")
    streams = codec(row_group=rg).encode(write(tmp_path, data))[0]
    # the quotes open fields, so the split is quote-aware: the search agrees with a full scan
    every = QueryableColumnar().query(streams, None, [0, 1])[0]
    want = [r for r in every if r[1] == text]
    assert QueryableColumnar().query(streams, {1: ("=", text)}, [0, 1])[0] == want
    assert QueryableColumnar().query(streams, {1: ("=", text), 0: (None, 9)}, [0, 1])[0] == \
        [r for r in want if int(r[0]) <= 9]


def test_paths_with_a_nul_byte_are_refused(tmp_path):
    # the name up to the NUL is a real file: reading it instead would be a silent wrong answer
    p = write(tmp_path, b"a,b\n")
    for call in (lambda s: codec().encode(s), lambda s: codec().encode_streaming(s),
                 lambda s: list(q._stream_lines(s))):
        with pytest.raises(ValueError, match="embedded null byte"):
            call(str(p) + "\0x")


def test_selective_query_still_checks_every_block_it_counts(tmp_path):
    # the last block (a column only projected, in a group where no row passes) is cut short
    data = b"".join(b"name%d,%d\n" % (i, i) for i in range(40))
    streams = codec(row_group=10).encode(write(tmp_path, data))[0]
    c = QueryableColumnar()
    rows, st_ = c.query(streams, {0: ("=", "name0")})
    assert rows == [("name0", "0")] and st_["blocks_read"] == 8
    cut = dict(streams, blocks=streams["blocks"][:-1])
    with pytest.raises(ValueError, match=r"corrupt qcolumnar block \(EOFError\)"):
        c.query(cut, {0: ("=", "name0")})
    calls = []
    c.query({k: v for k, v in streams.items() if k != "blocks"}, {0: ("=", "name0")}, None,
            lambda off, clen: calls.append((off, clen)) or streams["blocks"][off:off + clen])
    entries = c._parse_index(streams["index"], c._parse_meta(streams["meta"]))
    assert calls == [e[:2] for e in entries]  # every job read once, in job order
