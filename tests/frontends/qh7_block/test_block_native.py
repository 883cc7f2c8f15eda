"""The native build of the block reader's C interface (through ctypes) against the codec and the
reader of queryable archives."""
import ctypes

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from block_cases import ALL_CASES, GENERATED, archive_of, archives  # noqa: F401  (fixture)
from block_fixtures import expected, make_archive, native_dump, native_ints, native_lib, native_text, native_zone, text_of

LIB = None


def lib():
    global LIB
    if LIB is None:
        LIB = native_lib()
    return LIB


@pytest.mark.parametrize("name", ALL_CASES)
def test_every_block_matches_the_codec(name, archives):
    # Cells, integer values and zone maps of every group and column, as the codec decodes them.
    path = archives[name]
    assert native_dump(lib(), path) == expected(path)


@pytest.mark.parametrize("name", ["int64_ends", "mixed_text", "uspop", "airports", "country_info"])
def test_rows_match_the_reader(name, archives):
    import qh7reader

    got = native_dump(lib(), archives[name])
    ncols = got["ncols"]
    rows = [tuple(text_of(g["cols"][c]["cells"][j]) for c in range(ncols))
            for g in got["groups"] for j in range(g["rows"])]
    reader_rows, stats = qh7reader.QH7Reader(str(archives[name])).scan(None, None)
    want = [tuple("" if cell is None else cell for cell in row) for row in reader_rows]  # a page shows NULL empty
    # The reader takes a first row that fails its column's type for a header and leaves it out,
    # and it also gives the quoted lines that an archive split without quotes kept verbatim.
    skip = 1 if rows and rows[0] not in want[:1] else 0
    it = iter(want)
    assert all(r in it for r in rows[skip:]) and skip in (0, 1)
    assert got["total"] == len(rows) and stats["total_groups"] == got["nrg"]


def test_edges_of_the_generated_tables(archives):
    L = lib()
    h = L.qh7q_open(str(archives["past_int64"]).encode())
    try:
        assert [native_zone(L, h, g, 1) for g in range(5)] == [(1, 2), None, (4, 5), None, (7, 8)]
        assert [native_ints(L, h, g, 1, 2)[0] for g in range(5)] == [2, -6, 2, -6, 2]
        assert native_text(L, h, 1, 1, 2) == (2, [b"%d" % (1 << 63), b"3"])
    finally:
        L.qh7q_close(h)
    h = L.qh7q_open(str(archives["int64_ends"]).encode())
    try:
        assert native_ints(L, h, 0, 0, 3) == (3, [-(1 << 63), (1 << 63) - 1, 0])
        assert native_zone(L, h, 0, 0) == (-(1 << 63), (1 << 63) - 1)
        assert native_ints(L, h, 4, 0, 1) == (1, [0])  # "-0"
        assert L.qh7q_total_rows(h) == 13 and L.qh7q_rows_in_group(h, 4) == 1
    finally:
        L.qh7q_close(h)
    h = L.qh7q_open(str(archives["mixed_text"]).encode())
    try:
        # The line with another field count stays outside the groups; types text and decimal.
        assert L.qh7q_total_rows(h) == 5 and [L.qh7q_coltype(h, c) for c in range(3)] == [2, 0, 0]
        assert native_text(L, h, 0, 1, 2) == (2, ["Zürich".encode(), b"caf\xe9"])
    finally:
        L.qh7q_close(h)
    h = L.qh7q_open(str(archives["empty_cells"]).encode())
    try:
        # A block of only empty cells needs no byte buffer at all.
        offs, need = (ctypes.c_uint32 * 4)(), ctypes.c_int32(-1)
        assert L.qh7q_decode_text(h, 0, 1, offs, 4, None, 0, ctypes.byref(need)) == 3 and list(offs) == [0] * 4
        # the last column of CRLF lines reads without the "\r"
        assert native_text(L, h, 0, 2, 3) == (3, [b"x", b"y", b""])
    finally:
        L.qh7q_close(h)


def test_calls_with_bad_arguments(archives):
    L = lib()
    h = L.qh7q_open(str(archives["int64_ends"]).encode())
    offs, need, buf = (ctypes.c_uint32 * 8)(), ctypes.c_int32(), (ctypes.c_uint8 * 64)()
    ints, lo, hi = (ctypes.c_int64 * 8)(), ctypes.c_int64(), ctypes.c_int64()
    try:
        for bad in (0, -1, h + 1, 1 << 30):
            assert (L.qh7q_ncols(bad), L.qh7q_nrowgroups(bad), L.qh7q_total_rows(bad)) == (0, 0, 0)
            assert L.qh7q_coltype(bad, 0) < 0 and L.qh7q_rows_in_group(bad, 0) == 0 and L.qh7q_header(bad) == -1
            assert L.qh7q_decode_text(bad, 0, 0, offs, 8, buf, 64, ctypes.byref(need)) < 0
            assert L.qh7q_decode_int(bad, 0, 0, ints, 8) < 0
            assert L.qh7q_zonemap_int(bad, 0, 0, ctypes.byref(lo), ctypes.byref(hi)) == 0
        for g, c in ((-1, 0), (5, 0), (0, -1), (0, 2), (2**31 - 1, 0)):
            assert L.qh7q_decode_text(h, g, c, offs, 8, buf, 64, ctypes.byref(need)) == -1
            assert L.qh7q_decode_int(h, g, c, ints, 8) == -1
            assert L.qh7q_zonemap_int(h, g, c, ctypes.byref(lo), ctypes.byref(hi)) == 0
        assert L.qh7q_coltype(h, 2) < 0 and L.qh7q_coltype(h, -1) < 0
        # Too few offsets or integer slots for the block's cells; no offsets at all.
        assert L.qh7q_decode_text(h, 0, 0, offs, 3, buf, 64, ctypes.byref(need)) == -5
        assert L.qh7q_decode_int(h, 0, 0, ints, 2) == -5
        assert L.qh7q_decode_text(h, 0, 0, None, 4, buf, 64, ctypes.byref(need)) == -1
        # A byte buffer one short of what is needed: -2 and the size, nothing else.
        assert L.qh7q_decode_text(h, 0, 1, offs, 4, buf, 0, ctypes.byref(need)) == -2 and need.value == 6
        assert L.qh7q_decode_text(h, 0, 1, offs, 4, buf, 5, None) == -2
        assert L.qh7q_decode_text(h, 0, 1, offs, 4, buf, 6, ctypes.byref(need)) == 3
        assert bytes(buf[:6]) == b"k0k1k2" and list(offs[:4]) == [0, 2, 4, 6]
        # A text column is not integers.
        assert L.qh7q_decode_int(h, 0, 1, ints, 8) == -6
    finally:
        L.qh7q_close(h)
    assert L.qh7q_ncols(h) == 0  # a closed handle is gone
    L.qh7q_close(h)


def test_archives_it_does_not_open(tmp_path):
    L = lib()
    table = tmp_path / "t.csv"
    table.write_bytes(b"".join(b"%d,x%d\n" % (i, i) for i in range(100)))
    jl = tmp_path / "t.jsonl"
    jl.write_bytes(b"".join(b'{"a": %d}\n' % i for i in range(100)))
    zstd = make_archive(table, tmp_path / "z.qh7").read_bytes()
    cases = {
        "xz profile": make_archive(table, tmp_path / "xz.qh7", zstd=False).read_bytes(),
        "another codec": make_archive(jl, tmp_path / "j.qh7", domain="qjson").read_bytes(),
        "empty": b"",
        "not an archive": table.read_bytes(),
        "head only": zstd[:5],
        "cut directory": zstd[:40],
        "other magic": b"QH7\x03" + zstd[4:],
        "no streams": zstd[:5] + b"\x00",
    }
    for what, data in cases.items():
        p = tmp_path / "case.qh7"
        p.write_bytes(data)
        assert L.qh7q_open(str(p).encode()) == 0, what
    assert L.qh7q_open(str(tmp_path / "missing.qh7").encode()) == 0
    assert L.qh7q_open(str(tmp_path).encode()) == 0  # a directory
    assert L.qh7q_open(None) == 0


def _blocks_at(data):
    import qh7

    blocks = qh7.unpack(data, 5)["blocks"]
    return data.index(blocks), len(blocks)


def test_damaged_blocks_fail_alone(tmp_path):
    # A damaged block fails its own calls; the other blocks of the archive still answer.
    L = lib()
    src = tmp_path / "t.csv"
    src.write_bytes(b"".join(b"%d,x%d\n" % (i, i) for i in range(30)))
    data = bytearray(make_archive(src, tmp_path / "t.qh7", row_group=10).read_bytes())
    at, _ = _blocks_at(bytes(data))
    cases = {"xz tag": (at, 0, -4), "unknown tag": (at, 9, -3), "frame magic": (at + 1, 0, -3)}
    for what, (pos, byte, want) in cases.items():
        d = bytearray(data)
        d[pos] = byte
        p = tmp_path / "m.qh7"
        p.write_bytes(bytes(d))
        h = L.qh7q_open(str(p).encode())
        assert h, what
        try:
            assert native_text(L, h, 0, 0, 10)[0] == want, what
            assert native_ints(L, h, 0, 0, 10)[0] == want, what
            assert native_text(L, h, 1, 0, 10) == (10, [b"%d" % i for i in range(10, 20)])
        finally:
            L.qh7q_close(h)


@pytest.fixture(scope="module")
def small_archive(tmp_path_factory):
    d = tmp_path_factory.mktemp("block_mut")
    data, delim, rg = GENERATED["int64_ends"]
    src = d / "t.txt"
    src.write_bytes(data)
    return make_archive(src, d / "t.qh7", delimiter=delim, row_group=rg).read_bytes()


def _poke_everything(L, path):
    """Every call on every group and column; the results stay in their ranges."""
    h = L.qh7q_open(str(path).encode())
    if h == 0:
        return
    try:
        nc, ng = L.qh7q_ncols(h), L.qh7q_nrowgroups(h)
        assert nc >= 0 and ng >= 0 and L.qh7q_total_rows(h) >= 0
        for g in range(min(ng, 50)):
            rows = L.qh7q_rows_in_group(h, g)
            assert 0 < rows <= 1 << 26
            for c in range(min(nc, 20)):
                assert L.qh7q_coltype(h, c) >= 0
                r, cells = native_text(L, h, g, c, min(rows, 4096))
                assert r < 0 or len(cells) == r <= rows
                r, vals = native_ints(L, h, g, c, min(rows, 4096))
                assert r < 0 or len(vals) == r
                native_zone(L, h, g, c)
    finally:
        L.qh7q_close(h)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.data())
def test_mutated_archives_never_crash(small_archive, tmp_path, data):
    d = bytearray(small_archive)
    kind = data.draw(st.sampled_from(["flip", "cut", "splice"]))
    if kind == "flip":
        for _ in range(data.draw(st.integers(1, 4))):
            d[data.draw(st.integers(0, len(d) - 1))] = data.draw(st.integers(0, 255))
    elif kind == "cut":
        d = d[:data.draw(st.integers(0, len(d)))]
    else:
        at = data.draw(st.integers(5, len(d)))
        d[at:at] = data.draw(st.binary(min_size=1, max_size=12))
    p = tmp_path / "m.qh7"
    p.write_bytes(bytes(d))
    _poke_everything(lib(), p)


def native_restore(L, path):
    """(result, restored bytes, recorded digest or None) of an archive the reader opens."""
    h = L.qh7q_open(str(path).encode())
    assert h
    try:
        out, n = ctypes.POINTER(ctypes.c_uint8)(), ctypes.c_uint32()
        r = L.qh7q_restore(h, ctypes.byref(out), ctypes.byref(n))
        data = ctypes.string_at(out, n.value) if r == 0 else None
        if r == 0:
            ctypes.CDLL(None).free(out)
        dig = (ctypes.c_uint8 * 32)()
        return r, data, bytes(dig) if L.qh7q_digest(h, dig) else None
    finally:
        L.qh7q_close(h)


@pytest.mark.parametrize("name", ALL_CASES)
def test_restore_gives_the_original_bytes_and_its_digest(name, archives, tmp_path):
    import hashlib
    import qh7

    path = archives[name]
    r, data, dig = native_restore(lib(), path)
    qh7.decompress(str(path), str(tmp_path / "out"))
    assert r == 0 and data == (tmp_path / "out").read_bytes()
    assert dig == hashlib.sha256(data).digest()


def test_blocks_that_disagree_with_the_archive_are_refused(tmp_path):
    # a block that decodes well but holds fewer rows than its group, or values its zone map does
    # not record, is refused; the other groups still answer
    import qh7
    from exact_qcolumnar import QueryableColumnar, _block_compress

    L = lib()
    src = tmp_path / "t.csv"
    src.write_bytes(b"".join(b"%d,x%d\n" % (i, i) for i in range(30)))
    good = make_archive(src, tmp_path / "t.qh7", row_group=10)
    streams = qh7.unpack(qh7._split_integrity(good.read_bytes())[0], 5)
    c = QueryableColumnar()
    entries = c._parse_index(streams["index"], c._parse_meta(streams["meta"]))
    blocks = [streams["blocks"][o:o + n] for o, n, _, _ in entries]

    def uv(v):
        out = bytearray()
        while True:
            out.append((v & 0x7F) | (0x80 if v > 0x7F else 0))
            v >>= 7
            if not v:
                return bytes(out)

    for what, blk in {"row count": _block_compress(b"1\n2", 0, "zstd"),
                      "zone map": _block_compress(b"\n".join(b"%d" % (i + 100) for i in range(10)), 0, "zstd")}.items():
        bl = [blk] + blocks[1:]
        index = b"".join(uv(len(b)) + (uv(2 * e[2]) + uv(2 * e[3]) if e[2] is not None else b"")
                         for b, e in zip(bl, entries))
        body, _ = qh7.pack(dict(streams, index=index, blocks=b"".join(bl)), 9, qh7.B_ZSTD, ("blocks",))
        p = tmp_path / "d.qh7"
        p.write_bytes(qh7.MAGIC + bytes([7]) + body)
        h = L.qh7q_open(str(p).encode())
        assert h, what
        try:
            assert native_text(L, h, 0, 0, 10)[0] == -8, what
            assert native_text(L, h, 1, 0, 10)[0] == 10
            r, _, _ = native_restore(L, p)
            assert r == -8, what
        finally:
            L.qh7q_close(h)


# Cells whose number test is the edge of the header rule: canonical integers and not, decimals in
# the codec's float syntax (white space, underscores, exponents, inf and nan, quotes) and not.
EDGE_CELLS = ["1", "-0", "0", "01", "-", "2.5", " 3 ", "1_0", "1__0", "_1", "inf", "-NaN", "Infinity", "1e5",
              "1e", "1E+2", ".5", "5.", ".", "+7", '"7"', '"2.5"', "x", "", "id"]


def _header_agrees(tmp_path, text):
    import qh7reader

    src = tmp_path / "t.csv"
    src.write_bytes(text.encode())
    arc = make_archive(src, tmp_path / "t.qh7", row_group=2)
    want = bool(qh7reader.QH7Reader(str(arc)).column_names())
    L = lib()
    h = L.qh7q_open(str(arc).encode())
    assert h > 0, text
    try:
        assert L.qh7q_header(h) == int(want), text
    finally:
        L.qh7q_close(h)
    return want


@pytest.mark.parametrize("text, header", [
    ("name,city\nann,oslo\nbob,rome\n", True),        # every column text
    ("id,amount\n1,2.5\n2,3\n3,-4\n", True),          # a number column under a text label
    ("1,2.5\n2,3.5\n3,-4\n", False),                  # numbers from the first row on
    ("1,2.5\n2,3\n3,-4\n", True),                     # an integer column whose first cell is not one
    ("7,x\n8,y\n9,z\n", False),                       # a text column beside a number column
    ("a,b\n", True),                                  # one line of text
    ("n,v\r\n1,2\r\n3,4\r\n", True),                  # CRLF lines
])
def test_header_rule_agrees_with_the_reader(tmp_path, text, header):
    assert _header_agrees(tmp_path, text) is header


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(first=st.lists(st.sampled_from(EDGE_CELLS), min_size=2, max_size=2),
       rest=st.lists(st.lists(st.sampled_from(["1", "22", "-3", "4.5", "6e1", "w"]), min_size=2, max_size=2),
                     min_size=1, max_size=5))
def test_header_rule_agrees_on_edge_cells(tmp_path, first, rest):
    _header_agrees(tmp_path, "".join(",".join(r) + "\n" for r in [first] + rest))


# ---- number filters: the exact compare of every reader ----------------------------------------

def _side(text):
    return (None, -1) if text is None else (text.encode(), len(text.encode()))


def number_in(coltype, cell, lo, hi):
    c = cell.encode()
    return lib().qh7q_number_in(coltype, c, len(c), *_side(lo), *_side(hi))


def _dec_text(d, style):
    return {"plain": f"{d:f}", "exp": f"{d:e}", "str": str(d)}[style]


decimal_texts = st.tuples(st.decimals(allow_nan=False, allow_infinity=False, places=None,
                                      min_value=-10 ** 25, max_value=10 ** 25),
                          st.sampled_from(["plain", "exp", "str"]))
sides = st.one_of(st.none(), decimal_texts)


@settings(max_examples=300, deadline=None)
@given(cell=decimal_texts, lo=sides, hi=sides, whole=st.integers(-2 ** 70, 2 ** 70))
def test_a_number_filter_compares_exact_values(cell, lo, hi, whole):
    from decimal import Decimal

    lo_t = None if lo is None else _dec_text(*lo)
    hi_t = None if hi is None else _dec_text(*hi)

    def inside(v):
        return (lo is None or Decimal(lo_t) <= v) and (hi is None or v <= Decimal(hi_t))
    cell_t = _dec_text(*cell)
    assert number_in(2, cell_t, lo_t, hi_t) == inside(Decimal(cell_t))
    # an integer column: integer cells only, any number as a bound (>= 2.5 holds 3)
    assert number_in(1, str(whole), lo_t, hi_t) == inside(Decimal(whole))
    assert number_in(1, cell_t, lo_t, hi_t) == (inside(Decimal(cell_t)) and "." not in cell_t and "e" not in cell_t
                                                and "E" not in cell_t)


@pytest.mark.parametrize("coltype, cell, lo, hi, want", [
    (2, "0.10000000000000001", "0.1", "0.1", 0),
    (2, "0.10", "0.1", "0.1", 1),
    (2, " 1_000.5 ", "1000.5", None, 1),
    (2, "1234567890123456789.25", "1234567890123456789.3", None, 0),
    (2, "nan", None, None, 1),                 # NaN sorts above every number: an open upper side admits it
    (2, "nan", "1", "1e308", 0),
    (2, "nan", "nan", "nan", 1),               # and equals itself
    (2, "1", None, "nan", 1),
    (2, "inf", "1e308", None, 1),
    (2, "abc", None, None, 0),
    (2, "", None, None, 0),
    (1, "3", "2.5", None, 1),
    (1, "2", "2.5", None, 0),
    (1, "570000000000000000", "5.7e17", "5.7E17", 1),
    (1, "-9223372036854775808", None, "-9.223372036854775808e18", 1),
    (1, "3.0", "1", None, 0),                   # no integer
    (2, "1", "nan", None, 0),
    (1, "1", "0x10", None, -1),                 # a bound that is no number
    (0, "1", None, None, -1),                   # a text column takes no number filter
    # exponents of any size compare exactly (none wraps past 64 bits)
    (2, "1", "1e9223372036854775808", None, 0),
    (1, "5", "1e9223372036854775808", None, 0),
    (1, "5", "1E99999999999999999999", None, 0),
    (2, "1", None, "-1e9223372036854775808", 0),
    (2, "1", "1e-9223372036854775809", None, 1),
    (2, "0", "1e-9223372036854775809", None, 0),
    (2, "0", None, "-1e-99999999999999999999", 0),
])
def test_number_filter_cases(coltype, cell, lo, hi, want):
    assert number_in(coltype, cell, lo, hi) == want
    if lo is not None:
        assert lib().qh7q_is_number(lo.encode(), len(lo)) == (want != -1 or coltype == 0)


def test_block_filters_answer_as_the_reader(tmp_path):
    import qh7reader
    from decimal import Decimal

    rows = [(i, f"{i / 8}", i * 10 ** 15) for i in range(-40, 60)]
    src = tmp_path / "t.csv"
    src.write_text("a,b,c\n" + "".join(f"{a},{b},{c}\n" for a, b, c in rows))
    arc = make_archive(src, tmp_path / "t.qh7", row_group=16)
    reader = qh7reader.QH7Reader(str(arc))
    lines = [("a", "b", "c")] + rows  # the names' row is row 0 of the blocks (no number passes)
    L = lib()
    h = L.qh7q_open(str(arc).encode())
    try:
        ngroups = L.qh7q_nrowgroups(h)
        for col, lo, hi in [(0, "2.5", "7"), (0, None, "-39.5"), (1, "0.125", "1.5e0"), (2, "5e15", "5.5E15"),
                            (1, "7", "6"), (0, "100", None)]:
            want = reader.scan({col: (None if lo is None else Decimal(lo), None if hi is None else Decimal(hi))},
                               [0])[0]
            got = []
            for g in range(ngroups):
                n = L.qh7q_rows_in_group(h, g)
                keep = (ctypes.c_uint8 * n)()
                assert L.qh7q_filter_number(h, g, col, *_side(lo), *_side(hi), keep, n) == n
                if L.qh7q_zone_excludes(h, g, col, *_side(lo), *_side(hi)) == 1:
                    assert not any(keep), (col, lo, hi, g)
                got += [str(lines[g * 16 + i][0]) for i in range(n) if keep[i]]
            assert got == [r[0] for r in want], (col, lo, hi)
        keep = (ctypes.c_uint8 * 16)()
        assert L.qh7q_filter_number(h, 0, 0, b"x", 1, None, -1, keep, 16) == -1
        assert L.qh7q_filter_number(h, 0, 0, None, -1, None, -1, keep, 3) == -5  # too few slots
        assert L.qh7q_filter_number(h + 1, 0, 0, None, -1, None, -1, keep, 16) == -1
        assert L.qh7q_zone_excludes(h, ngroups, 0, None, -1, None, -1) == -1
    finally:
        L.qh7q_close(h)
