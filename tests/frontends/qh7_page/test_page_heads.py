"""A page built from a source heads and types its table as every door does: its archive holds the
whole source, and the page's block reader applies the one header rule and the readers' typing, so
the page, QH7Reader and DuckDB's read_csv agree on the label line, the row count and which columns
hold numbers. A source holding a NUL byte makes no page, table or not."""
import ctypes
import os
import pathlib
import sys

import duckdb
import pytest

import qh7_page
import qh7reader
from conftest import SHARED_DATA
from page_fixtures import page_constants, private_tmp, standin_reader  # noqa: F401

from block_fixtures import native_lib, native_text  # noqa: E402

CORPUS = SHARED_DATA / "csv" / "duckdb-tests" / "csv"
NUMBER_TYPES = {"BIGINT", "DOUBLE", "INTEGER", "SMALLINT", "TINYINT", "HUGEINT", "UBIGINT"}


def text(b):
    """Bytes as the doors print them: UTF-8 when they are UTF-8, else one character per byte."""
    try:
        return b.decode("utf-8")
    except UnicodeDecodeError:
        return b.decode("latin-1")


def page_view(tmp_path, src):
    """What the page shows of SRC: (its label line's cells or None, its row count, per column whether a
    filter compares it as numbers), read by the block reader from the archive the page embeds."""
    out = tmp_path / (src.name + ".html")
    r = qh7_page.build(str(src), str(out))
    c = page_constants(out.read_text(encoding="utf-8"))
    arc = tmp_path / (src.name + ".qh7")
    arc.write_bytes(c["DATA"])
    L = native_lib()
    L.qh7q_compare_type.restype, L.qh7q_compare_type.argtypes = ctypes.c_int32, [ctypes.c_int32, ctypes.c_int32]
    h = L.qh7q_open(str(arc).encode())
    assert h > 0
    try:
        head = L.qh7q_header(h) == 1 and c["HEADER"] is None
        names = None
        if head:
            names = [text(native_text(L, h, 0, i, L.qh7q_rows_in_group(h, 0))[1][0]) for i in range(L.qh7q_ncols(h))]
            assert r["cols"] == c["COLS"] == names
        rows = L.qh7q_total_rows(h) + L.qh7q_nrecords(h) - int(head)
        numbers = [L.qh7q_compare_type(h, i) in (1, 2) for i in range(L.qh7q_ncols(h))]
    finally:
        L.qh7q_close(h)
    return names, rows, numbers, arc


@pytest.mark.parametrize("name, data", [
    # a label line with an empty name cell over typed rows
    ("empty_name.csv", b"intCol,a,,b\n,null,1,2\n3,4,5,6\n"),
    # a label line over one row: a table whatever its delimiter
    ("pipes.csv", b"a|b|c\n1|1.1|bla\n"),
    ("commas.csv", b"a,b,c\n1,1.1,bla\n"),
    ("tabs.tsv", b"k\tv\nx\t2\n"),
    ("semicolons.csv", b"id;amount\n1;2.5\n2;3\n3;4\n"),
    ("no_labels.csv", b"1,2\n3,4\n5,6\n"),
])
def test_reproducers_answer_as_duckdb(tmp_path, standin_reader, private_tmp, name, data):
    src = tmp_path / name
    src.write_bytes(data)
    names, rows, numbers, _ = page_view(tmp_path, src)
    rel = duckdb.connect().execute(f"SELECT * FROM read_csv('{src}')")
    header = duckdb.connect().execute("SELECT HasHeader FROM sniff_csv(?)", [str(src)]).fetchone()[0]
    assert (names is not None, rows) == (header, len(rel.fetchall()))
    if header:  # an empty label is DuckDB's "column2"
        assert [n or f"column{i}" for i, n in enumerate(names)] == [d[0] for d in rel.description]
    assert numbers == [str(d[1]) in NUMBER_TYPES for d in rel.description]
    assert os.listdir(private_tmp) == []


def test_two_lines_without_a_label_line_are_lines_of_text(tmp_path, standin_reader):
    # the head splits alike, but no label line heads it: the page is one of lines
    src = tmp_path / "pairs.txt"
    src.write_bytes(b"1,2\n3,4\n")
    r = qh7_page.build(str(src), str(tmp_path / "p.html"))
    assert r["cols"] == ["line"]


def corpus_files():
    if not CORPUS.is_dir():
        return []
    return sorted(p for p in CORPUS.rglob("*")
                  if p.is_file() and p.suffix in (".csv", ".tsv") and 0 < p.stat().st_size <= 50_000)


@pytest.mark.timeout(600)
def test_pages_of_duckdbs_csv_tests_head_and_count_as_the_readers(tmp_path, standin_reader):
    """Every table page of the corpus names, counts and types its columns as QH7Reader reads the
    page's own archive; where DuckDB finds the label line the doors find, the counts are DuckDB's."""
    files = corpus_files()
    if not files:
        pytest.skip(f"DuckDB's CSV tests not present at {CORPUS}")
    misses, tables, as_duckdb = [], 0, 0
    for p in files:
        try:
            qh7_page.build(str(p), str(tmp_path / "probe.html"))
        except ValueError:
            continue  # binary data (a NUL byte) makes no page
        cols = page_constants((tmp_path / "probe.html").read_text(encoding="utf-8"))["COLS"]
        if cols in (["line"], ["record"]):
            continue
        tables += 1
        names, rows, numbers, arc = page_view(tmp_path, p)
        rd = qh7reader.QH7Reader(str(arc))
        got = (names, rows, numbers)
        doors = (rd.column_names() or None, len(rd.scan({}, None)[0]), [rd._numeric(i) for i in range(len(numbers))])
        if got != doors:
            misses.append((str(p.relative_to(CORPUS)), got, doors))
        try:
            con = duckdb.connect()
            header = con.execute("SELECT HasHeader FROM sniff_csv(?)", [str(p)]).fetchone()[0]
            n = con.execute(f"SELECT count(*) FROM read_csv('{p}')").fetchone()[0]
        except duckdb.Error:
            continue
        as_duckdb += (names is not None, rows) == (header, n)
    assert not misses, misses
    # the rest are the doors' own differences from DuckDB (quoting, header cases the rule does not take)
    assert tables >= 150 and as_duckdb >= 0.6 * tables, (tables, as_duckdb)


@pytest.mark.parametrize("name, data", [
    ("table.csv", b"x,y\n1,2\0\n" + b"".join(b"%d,%d\n" % (i, i * i) for i in range(300))),
    ("labelled.csv", b"a,b\n1,\0\n"),
    ("blob.bin", bytes(range(256)) * 8),
])
def test_a_source_holding_a_nul_byte_makes_no_page(tmp_path, standin_reader, private_tmp, name, data):
    src = tmp_path / name
    src.write_bytes(data)
    out = tmp_path / "p.html"
    with pytest.raises(ValueError, match=f"^{name} holds binary data \\(NUL bytes\\): .* no page was written$"):
        qh7_page.build(str(src), str(out))
    assert not out.exists() and os.listdir(private_tmp) == []
