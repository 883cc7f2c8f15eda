"""A queryable archive with one byte changed inside a block: every query door gives the
undamaged answer or fails, never a different answer."""
import os
import subprocess
import sys

import pytest

import exact_qcolumnar as q
import qh7
import qh7reader
from conftest import stream_directory
from exact_qcolumnar import QueryableColumnar

qh7_rangereader = pytest.importorskip("qh7_rangereader")

TABLE = "id,city,price,qty,note\n" + "".join(
    f"{i},{['Oslo', 'Bergen', 'Tromsø', 'Ålesund'][i % 4]},{(i * 37 % 1000) / 8:.3f},{i * 7 % 23 - 5},"
    f"n{i * 131 % 997} x\n" for i in range(60))
QUERIES = [
    (None, None),
    ({"price": (10.0, 60.0)}, ["id", "city", "price"]),
    ({"qty": (0, 9)}, ["id", "qty", "note"]),
    ({"city": ("=", "Tromsø")}, ["id", "note"]),
]
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def block_spans(path):
    """(start, length) in the archive file of every stored block."""
    data = open(path, "rb").read()
    at = {st.name: st for st in stream_directory(data)}
    c = QueryableColumnar()
    streams = qh7.unpack(qh7._split_integrity(data)[0][5:])
    entries = c._parse_index(streams["index"], c._parse_meta(streams["meta"]))
    base = at["blocks"].body
    return data, [(base + off, clen) for off, clen, _, _ in entries]


def answers(path):
    out = []
    for preds, proj in QUERIES:
        for scan in (lambda: qh7reader.QH7Reader(path).scan(preds, proj),
                     lambda: qh7_rangereader.RangeReader(path).scan(preds, proj)):
            try:
                out.append(scan()[0])
            except Exception as e:  # a damaged archive may fail, with any error of the readers
                out.append(type(e))
    return out


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    d = tmp_path_factory.mktemp("dmg")
    src = d / "t.csv"
    src.write_text(TABLE, encoding="utf-8")
    out = {}
    for backend, block_backend in [(qh7.B_XZ, "auto"), (qh7.B_ZSTD, "auto"), (qh7.B_XZ, "zstd"), (qh7.B_ZSTD, "zstd")]:
        p = d / f"t{backend}{block_backend}.qh7"
        qh7.compress("qcolumnar", str(src), str(p), quiet=True, keep_queryable=True, row_group=16,
                     backend=backend, block_backend=block_backend)
        out[(backend, block_backend)] = str(p)
    return out


def damaged_positions(spans, head=10, tail=6, stride=4):
    """Positions to damage in every block, after its back-end tag: all of its first `head` bytes
    (frame and block headers) and last `tail` bytes (the checksum), and every `stride`-th byte
    between, from an offset that moves on from block to block so the blocks together take each."""
    for k, (start, clen) in enumerate(spans):
        n = clen - 1
        for i in range(n):
            if i < head or i >= n - tail or i % stride == k % stride:
                yield start, start + 1 + i


@pytest.mark.parametrize("kind", [(qh7.B_XZ, "auto"), (qh7.B_ZSTD, "auto"), (qh7.B_XZ, "zstd"), (qh7.B_ZSTD, "zstd")])
def test_one_flipped_byte_per_block_gives_the_rows_or_fails(tmp_path, archives, kind):
    path = archives[kind]
    want = answers(path)
    assert all(isinstance(a, list) for a in want)
    data, spans = block_spans(path)
    bad = tmp_path / "bad.qh7"
    failed = 0
    for start, pos in damaged_positions(spans):
        x = (0x01, 0x80)[pos % 2]  # the low or the high bit flipped
        b = bytearray(data)
        b[pos] ^= x
        bad.write_bytes(b)
        got = answers(str(bad))
        for g, w in zip(got, want):
            if isinstance(g, list):
                assert g == w, (pos - start, x)
            else:
                failed += 1
    assert failed  # the damage was seen


def test_the_command_line_fails_in_one_line_or_answers_right(tmp_path, archives):
    env = dict(os.environ)
    for kind in [(qh7.B_XZ, "auto"), (qh7.B_ZSTD, "zstd")]:
        path = archives[kind]
        cmd = [sys.executable, "-m", "qh7", "query", "--where", "price:10:60", "--select", "id,city,price"]
        good = subprocess.run(cmd + [path], capture_output=True, text=True, timeout=120, env=env)
        assert good.returncode == 0, good.stderr
        data, spans = block_spans(path)
        for start, clen in spans:
            b = bytearray(data)
            b[start + clen // 2] ^= 0x10
            bad = tmp_path / "bad.qh7"
            bad.write_bytes(b)
            r = subprocess.run(cmd + [str(bad)], capture_output=True, text=True, timeout=120, env=env)
            if r.returncode == 0:
                assert r.stdout == good.stdout
            else:
                assert len(r.stderr.strip().splitlines()) == 1, r.stderr
                assert "Traceback" not in r.stderr
            sql = subprocess.run([sys.executable, "-m", "qh7", "sql", str(bad),
                                  "SELECT c0, c1 WHERE c2 BETWEEN 10 AND 60"],
                                 capture_output=True, text=True, timeout=120, env=env)
            if sql.returncode != 0:
                assert len(sql.stderr.strip().splitlines()) == 1, sql.stderr


def test_zstd_blocks_carry_their_checksum_and_blocks_without_one_still_decode():
    raw = "\n".join(f"{i},Tromsø {i % 5}" for i in range(400)).encode()
    for blk in (q._block_compress(raw, 0, "zstd"), q._block_compress(raw[:40], 0)):
        assert blk[0] == q.B_BLK_ZSTD and blk[1:5] == ZSTD_MAGIC
        assert blk[5] & 0x04, "content checksum flag"
        assert q._block_decompress(blk) == raw[:len(q._block_decompress(blk))]
        # the same frame as archives before the checksum wrote it
        old = blk[:5] + bytes([blk[5] & ~0x04]) + blk[6:-4]
        assert q._block_decompress(old) == q._block_decompress(blk)
        damaged = bytearray(blk)
        damaged[len(blk) // 2] ^= 0x01
        with pytest.raises(ValueError):
            q._block_decompress(bytes(damaged))


@pytest.mark.parametrize("field,value,msg", [
    ("nrg", 3, "row groups disagree with the row count"),
    ("n_struct", 70, "row groups disagree with the row count"),
    ("n_struct", 50, "row modes disagree with the row count"),
])
def test_meta_that_disagrees_with_its_groups_fails(tmp_path, field, value, msg):
    src = tmp_path / "t.csv"
    src.write_text(TABLE, encoding="utf-8")
    streams = QueryableColumnar(row_group=16).encode(str(src))[0]
    c = QueryableColumnar()
    m = c._parse_meta(streams["meta"])
    assert (m["nrg"], m["n_struct"]) == (4, 61)
    from qh7_core import encode_varint
    meta = (encode_varint(m["nlines"]) + bytes([1]) + encode_varint(1) + b"," + encode_varint(5)
            + encode_varint(16) + encode_varint(value if field == "n_struct" else 61)
            + encode_varint(value if field == "nrg" else 4) + bytes(m["coltypes"]))
    with pytest.raises(ValueError, match=msg):
        c.query(dict(streams, meta=meta), {0: (0, 100)})


def test_a_zone_map_that_disagrees_with_its_block_fails(tmp_path):
    src = tmp_path / "t.csv"
    src.write_text(TABLE, encoding="utf-8")
    streams = QueryableColumnar(row_group=16).encode(str(src))[0]
    c = QueryableColumnar()
    m = c._parse_meta(streams["meta"])
    entries = c._parse_index(streams["index"], m)
    from qh7_core import encode_signed_varint, encode_varint
    import struct
    index = bytearray()
    for k, (off, clen, zmin, zmax) in enumerate(entries):
        index += encode_varint(clen)
        t = m["coltypes"][k % 5]
        if k == 5 + 3:  # qty of group 1: a wider zone map still keeps the group
            zmin -= 1
        if t == 1:
            index += encode_signed_varint(zmin) + encode_signed_varint(zmax)
        elif t == 2:
            index += struct.pack("<dd", zmin, zmax)
    bad = dict(streams, index=bytes(index))
    assert c.query(bad, {3: (100, 200)})[0] == []  # pruned everywhere: nothing decoded
    with pytest.raises(ValueError, match="block disagrees with its zone map"):
        c.query(bad, {3: (0, 9)})


JSONL = "".join(f'{{"id": {i}, "city": "{["Oslo", "Tromsø", "Bergen"][i % 3]}", "price": {i * 37 % 1000 / 8}, '
                f'"qty": {i * 7 % 23 - 5}}}\n' for i in range(60))
JSON_QUERIES = [
    (None, None),
    ({"price": (10.0, 60.0)}, ["id", "city"]),
    ({"qty": (0, 9)}, ["id", "qty"]),
]


@pytest.mark.parametrize("domain", ["qcolumnar", "qjson"])
@pytest.mark.parametrize("backend", [qh7.B_XZ, qh7.B_ZSTD])
def test_the_small_streams_of_an_archive_are_checked_too(tmp_path, domain, backend):
    """A changed byte in the meta or index stream (whose zone maps prune groups unread) fails
    or leaves the answer as it was."""
    src = tmp_path / "t.src"
    src.write_text(TABLE if domain == "qcolumnar" else JSONL, encoding="utf-8")
    path = str(tmp_path / "t.qh7")
    qh7.compress(domain, str(src), path, quiet=True, keep_queryable=True, row_group=16, backend=backend)
    queries = QUERIES if domain == "qcolumnar" else JSON_QUERIES

    def answers(p):
        out = []
        for preds, proj in queries:
            try:
                out.append(qh7reader.QH7Reader(p).scan(preds, proj)[0])
            except Exception as e:  # a damaged archive may fail, with any error of the reader
                out.append(type(e))
        return out
    want = answers(path)
    data = open(path, "rb").read()
    bad = tmp_path / "bad.qh7"
    for name in ("meta", "index"):
        st = next(st for st in stream_directory(data) if st.name == name)
        start, blen = st.body, st.length
        for pos in range(start, start + blen):
            b = bytearray(data)
            b[pos] ^= (0x01, 0x80)[pos % 2]
            bad.write_bytes(b)
            for g, w in zip(answers(str(bad)), want):
                assert not isinstance(g, list) or g == w, (name, pos - start)
