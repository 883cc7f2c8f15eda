import io
import os

import pytest

from query_fixtures import TABLE, container, make, meta_bytes, qh7

qr = pytest.importorskip("qh7_rangereader")
import qh7reader  # noqa: E402


@pytest.fixture
def table(tmp_path):
    return make(tmp_path, "t", TABLE, row_group=8)


def write(tmp_path, name, data):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


@pytest.mark.parametrize("data,msg", [
    (b"", " is an empty file, not an QH-7 archive"),
    (b"QH7", " is not an QH-7 file"),
    (b"QH7\x03\x07\x00", " is a framed (--stream) archive, which has no queryable table (decompress it, or compress the source without --stream to query it)"),  # framed streaming file
    (b"QH7\x02\x0c\x00", " is not a queryable (qcolumnar/qjson) file"),  # bundle
    (b"QH7\x02\xff\x02xyz", " is not a queryable (qcolumnar/qjson) file"),  # raw fallback
    (b"QH7\x02\x04\x00", " is not a queryable (qcolumnar/qjson) file"),
])
def test_refused(tmp_path, data, msg):
    p = write(tmp_path, "x.txt", data)
    with pytest.raises(qh7reader.NotQueryable) as e:
        qr.RangeReader(p)
    assert str(e.value) == repr(p) + msg


def test_refused_message_quotes_path(tmp_path):
    with pytest.raises(qh7reader.NotQueryable, match=r"^'x\.txt' is not an QH-7 file$"):
        old = os.getcwd()
        os.chdir(tmp_path)
        try:
            (tmp_path / "x.txt").write_bytes(b"hello")
            qr.RangeReader("x.txt")
        finally:
            os.chdir(old)


@pytest.mark.parametrize("data,exc,msg", [
    (b"QH7\x02", IndexError, None),
    (b"QH7\x02\x07", EOFError, "truncated varint"),
    (b"QH7\x02\x07\x80", EOFError, "truncated varint"),
    (b"QH7\x02\x07" + b"\xff" * 11, qh7.QH7Error, "varint too long"),
    (b"QH7\x02\x07\x01\x04meta", IndexError, None),               # no back-end byte
    # a name that is no UTF-8 names no stream
    (b"QH7\x02\x07\x01\x02\xff\xfe\x02\x00" + bytes(32) + qh7.INTEG_MAGIC, qh7.QH7Error, "damaged archive: no meta stream"),
    (b"QH7\x02\x07\x01\x04meta\x00\x05hello", qh7.QH7Error, "corrupt backend stream"),
    (b"QH7\x02\x07\x00" + bytes(32) + qh7.INTEG_MAGIC, qh7.QH7Error, "damaged archive: no meta stream"),
    # a directory that reads whole, and no room after it for the trailer: the file was cut
    (b"QH7\x02\x07\x00", qh7.QH7Error, "damaged archive: no integrity trailer (the file is cut)"),
    (b"QH7\x02\x07\x00" + bytes(35), qh7.QH7Error, "damaged archive: no integrity trailer (the file is cut)"),
])
def test_damaged_head(tmp_path, data, exc, msg):
    p = write(tmp_path, "d.qh7", data)
    with pytest.raises(exc) as e:
        qr.RangeReader(p)
    if msg:
        assert msg in str(e.value)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        qr.RangeReader(str(tmp_path / "nope.qh7"))


def test_open_and_attributes(table):
    r = qr.RangeReader(table)
    assert r.kind == "qcolumnar" and r.path == table and r.file_size == os.path.getsize(table)
    assert "blocks" not in r._streams and {"meta", "index"} <= set(r._streams)
    # what opening read: the head and its streams, never the blocks nor the integrity trailer
    assert r._header_bytes == r.file_size - r._blocks_len - TRAILER
    assert r._meta["ncols"] == 3 and len(r._entries) == 3 * r._meta["nrg"]
    assert r.fields() is None and r.column_names() == ["id", "name", "price"]
    with open(table, "rb") as f:
        f.seek(r._blocks_off)
        body = f.read(r._blocks_len)
    assert r._read_block(0, r._blocks_len) == body
    r.close()


@pytest.mark.parametrize("ref,want", [
    (0, 0), (2, 2), (-1, -1), ("-1", -1), ("1", 1), ("007", 7), ("2020", 2020), ("name", 1),
    ("c1", 1), ("C2", 2), ("c3", KeyError), ("c", KeyError), ("nope", KeyError), ("--1", ValueError),
    (1.5, KeyError), ("\u0661", 1),
])
def test_resolve(table, ref, want):
    r = qr.RangeReader(table)
    if isinstance(want, type):
        with pytest.raises(want) as e:
            r.resolve(ref)
        if want is KeyError:
            assert e.value.args[0] == "unknown column/field " + repr(str(ref))
    else:
        assert r.resolve(ref) == want


def test_resolve_names_before_c_form(tmp_path):
    p = make(tmp_path, "n", "c2,x,2020\n" + "".join(f"{i},{i},{i}\n" for i in range(5)))
    r = qr.RangeReader(p)
    assert r.column_names() == ["c2", "x", "2020"]
    assert r.resolve("c2") == 0 and r.resolve("C2") == 2 and r.resolve("2020") == 2020
    with pytest.raises(IndexError):
        r.coltype("2020")


def test_coltype_and_bad_indexes(table):
    r = qr.RangeReader(table)
    assert [r.coltype(c) for c in ("id", "name", "price", "c0")] == [1, 0, 2, 1]
    assert qr.RangeReader.coltype.__doc__.splitlines()[-1] == \
        "0=text, 1=int, 2=decimal for a column reference (name or index)."
    for bad in (-1, 3, 10**30):
        with pytest.raises(IndexError):
            r.coltype(bad)
        with pytest.raises(IndexError):
            r.scan(where={bad: (0, 1)})
        with pytest.raises(IndexError):
            r.scan(select=[bad])


@pytest.mark.parametrize("off,clen,ok", [
    (0, 0, True), (5, 0, True), ("end", 0, True), ("last", 3, True),
    ("last", 4, False), (-1, 1, False), (0, -1, False),
])
def test_read_block_bounds(table, off, clen, ok):
    r = qr.RangeReader(table)
    n = r._blocks_len
    o = {"end": n, "last": n - 3}.get(off, off)
    if ok:
        got = r._read_block(o, clen)
        assert len(got) == clen
    else:
        with pytest.raises(ValueError) as e:
            r._read_block(o, clen)
        assert str(e.value) == f"block range [{o},{o + clen}) outside blocks region (len {n})"


TRAILER = 36  # the integrity trailer's bytes, which no scan reads


def check_identity(r, st):
    assert st["file_size"] == r.file_size and st["total_block_bytes"] == r._blocks_len
    assert st["file_bytes_read"] == st["file_size"] - TRAILER - st["total_block_bytes"] + st["block_bytes_read"]


def test_scan_stats(table):
    r = qr.RangeReader(table)
    rows, st = r.scan({"id": (10, 12)}, ["name", "price"])
    assert rows == [("n3", "12.5"), ("n4", "13.75"), ("n5", "15.0")]
    assert list(st)[:7] == ["groups_scanned", "total_groups", "groups_skipped", "blocks_read", "bytes_read",
                            "total_block_bytes", "matched"]
    assert list(st)[7:] == ["file_size", "file_bytes_read", "block_bytes_read", "names_bytes_read", "verbatim_lines"]
    check_identity(r, st)
    # the group-0 blocks read for the names, less those the scan read: in this scan only
    g0 = [e[1] for e in r._entries[:len(r.column_names())]]
    assert 0 < st["names_bytes_read"] <= sum(g0)
    assert 0 < st["block_bytes_read"] < r._blocks_len
    rows, st = r.scan({"id": (1000, None)})
    assert rows == [] and st["block_bytes_read"] == 0 and st["file_bytes_read"] == r._header_bytes
    assert st["names_bytes_read"] == 0
    rows, st = r.scan()
    assert len(rows) == 40 and st["block_bytes_read"] == r._blocks_len  # the header line names, it is no row
    check_identity(r, st)
    # names resolved between two scans do not count
    a = r.scan({"c0": (3, 3)})[1]["block_bytes_read"]
    r.column_names()
    assert r.scan({"id": (3, 3)})[1]["block_bytes_read"] == a
    # later key for the same column wins; empty select is an empty projection
    rows, _ = r.scan({"id": (1, 1), 0: (2, 2)}, [])
    assert rows == [()]
    rows, _ = r.scan({"name": ("=", "n3")}, ["id"])
    assert rows == [(str(i),) for i in range(1, 41) if i % 7 == 3]


def test_damaged_trailer_ignored(table):
    data = bytearray(open(table, "rb").read())
    data[-36:] = b"\x00" * 36
    open(table, "wb").write(data)
    r = qr.RangeReader(table)
    rows, st = r.scan({"id": (40, 40)})
    assert rows == [("40", "n5", "50.0")]
    check_identity(r, st)


def test_closed_reader(table):
    r = qr.RangeReader(table)
    r.close()
    assert r._f.closed
    for call in (lambda: r._read_block(0, 1), r.column_names, lambda: r.resolve("name"), lambda: r.scan()):
        with pytest.raises(ValueError, match="closed file"):
            call()
    # only numeric references skip the name lookup, which reads the file
    assert r.coltype("1") == 0 and r.resolve(2) == 2 and r.fields() is None
    with pytest.raises(ValueError, match="closed file"):
        r.resolve("c1")


def test_qjson_fields(tmp_path):
    lines = "".join(f'{{"id": {i}, "s": "v{i % 3}"}}\n' for i in range(50))
    p = make(tmp_path, "j", lines, domain="qjson")
    r = qr.RangeReader(p)
    assert r.kind == "qjson"
    assert r.fields() == r.column_names() and len(r.fields()) >= 2
    rows, st = r.scan({0: (10, 12)}, [0])
    assert st["matched"] == 3
    check_identity(r, st)
    r.close()
    assert r.column_names() == r.fields()


def test_no_row_groups(tmp_path):
    data = container([("meta", meta_bytes(0, 2, 16, 0, 0, [1, 0]), 2), ("index", b"", 2),
                      ("row_modes", b"", 2), ("verbatim", b"", 2), ("blocks", b"", 2)])
    r = qr.RangeReader(write(tmp_path, "z.qh7", data))
    assert r.column_names() is None and r.fields() is None
    assert r.resolve("c0") == 0
    with pytest.raises(KeyError):
        r.resolve("name")
    rows, st = r.scan()
    assert rows == [] and st["block_bytes_read"] == 0


def test_ceilings(table, monkeypatch):
    monkeypatch.setattr(qr, "_MAX_STREAM_OUT", 4)
    with pytest.raises(qh7.QH7Error, match="exceeds decode ceiling"):
        qr.RangeReader(table)
    monkeypatch.setattr(qr, "_MAX_STREAM_OUT", 1 << 30)
    r = qr.RangeReader(table)
    monkeypatch.setattr(qr, "_MAX_BLOCK_OUT", 8)
    with pytest.raises(qh7.QH7Error, match="decoded block exceeds ceiling"):
        r.scan()


@pytest.mark.parametrize("data,want", [
    (b"\x00", 0), (b"\x7f", 127), (b"\x80\x01", 128), (b"\xff" * 19 + b"\x01", (1 << 133) - 1 + (1 << 133) - (1 << 133)),
])
def test_read_uvarint(data, want):
    f = io.BytesIO(data + b"rest")
    v = qr._read_uvarint(f)
    if data[:1] == b"\xff":
        want = sum(0x7F << (7 * i) for i in range(19)) | (1 << 133)
    assert v == want and f.read() == b"rest"


def test_read_uvarint_truncated():
    with pytest.raises(EOFError, match="truncated varint"):
        qr._read_uvarint(io.BytesIO(b"\x80\x80"))


def test_names_cost_about_what_they_hold(tmp_path):
    """The column names come from the first bytes of the first blocks that let a first line be read
    from them (xz ones), and a scan that every zone map prunes reads nothing more: the head and
    those bytes, never the trailer."""
    import random
    import exact_qcolumnar
    rnd = random.Random(5)
    text = "id,word,note\n" + "".join(f"{i},{rnd.randint(1, 10 ** 6) / 100},n{rnd.randint(1, 999)}\n"
                                      for i in range(6000))
    arc = make(tmp_path, "names", text)
    r = qr.RangeReader(arc)
    g0 = [e[1] for e in r._entries[:3]]
    xz = [r._read_block(e[0], 1) == bytes([exact_qcolumnar.B_BLK_XZ]) and e[1] > 4096 for e in r._entries[:3]]
    assert any(xz) and sum(g0) > 24 * 1024  # blocks far larger than their first lines
    assert r.column_names() == ["id", "word", "note"]
    rows, st = r.scan({"id": (10 ** 9, None)}, ["word"])
    assert rows == [] and st["block_bytes_read"] == 0
    assert 0 < st["names_bytes_read"] <= sum(4096 if x else c for x, c in zip(xz, g0)) < sum(g0)
    assert st["file_bytes_read"] == r._header_bytes == r.file_size - r._blocks_len - TRAILER
    # a later scan of the first group reads its blocks whole, and the names cost nothing more
    rows, st = r.scan({"id": (0, 1)}, ["word", "note"])
    assert [",".join(x) for x in rows] == [line.split(",", 1)[1] for line in text.splitlines()[1:3]]
    assert st["names_bytes_read"] == 0 and st["block_bytes_read"] == sum(g0)
