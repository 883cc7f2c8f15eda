"""Every query door answers with the text as users wrote it: the SQL subset, the reader, the DuckDB
binding and the page's block reader against DuckDB's own CSV reader on generated tables (UTF-8 of
several scripts, quoted cells holding delimiters and quotes, empty strings, NULLs, NA cells in
numeric columns, CRLF line ends, strict and inclusive bounds); the reproducers of the faults; and
records whose quoted cells hold line breaks."""
import ctypes
import pathlib
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from query_fixtures import qh7

duckdb = pytest.importorskip("duckdb")
qh7_sql = pytest.importorskip("qh7_sql")
qh7reader = pytest.importorskip("qh7reader")
qh7_duckdb = pytest.importorskip("qh7_duckdb")

from block_fixtures import native_lib, text_of  # noqa: E402  (the page's block reader, built natively)

WORDS = ["Malmö", "Zürich", "São Paulo", "東京", "Москва", "القاهرة", "naïve café", "a,b", 'say "hi"',
         'x, "y"', "plain", "NA"]
# cells with line breaks: the one after "u" leaves a continuation line with the table's field count
# when it is the last column
BROKEN = ["two\nlines", 'q "x"\nz, w', "é\n\nend", "u\n1,2,3,4,v", "x\r\ny"]
LETTERS = "ab,\" éж字"
COLS = ["k", "id", "n", "m", "s"]


def csv_field(v, force):
    """A value written as a CSV field: NULL empty, the empty text "", quoted where it must be."""
    if v is None:
        return ""
    if v == "" or force or any(c in v for c in ',"\r\n') or v != v.strip():
        return '"' + v.replace('"', '""') + '"'
    return v


@st.composite
def tables(draw):
    n = draw(st.integers(1, 30))
    dec = draw(st.booleans())
    broken = draw(st.booleans())
    num = st.integers(-40, 40).map(lambda i: str(i / 4) if dec else str(i))
    # numeric cells, some NA or empty (then the archive types the column as text)
    nums = draw(st.lists(st.one_of(num, num, num, st.sampled_from(["NA", None])), min_size=n, max_size=n))
    text = st.text(alphabet=LETTERS, max_size=6).filter(lambda t: t == "" or any(c.isalpha() for c in t))
    cell = st.one_of(st.sampled_from(WORDS), text, st.none(), *([st.sampled_from(BROKEN)] if broken else []))
    texts = [draw(st.lists(cell, min_size=n, max_size=n)) for _ in range(3)]  # k, m, s
    quoted = draw(st.lists(st.booleans(), min_size=3 * n, max_size=3 * n))
    eol = draw(st.sampled_from(["\n", "\r\n"]))
    rows = [(texts[0][i], i + 1, nums[i], texts[1][i], texts[2][i]) for i in range(n)]
    body = eol.join(",".join([csv_field(k, quoted[3 * i]), str(j), "" if v is None else v,
                              csv_field(m, quoted[3 * i + 1]), csv_field(s, quoted[3 * i + 2])])
                    for i, (k, j, v, m, s) in enumerate(rows))
    csv = ",".join(COLS) + eol + body + eol
    return rows, csv.encode("utf-8"), draw(st.integers(1, 8))


@st.composite
def conditions(draw, rows):
    kind = draw(st.sampled_from(["range", "range", "between", "eq_num", "eq_text"]))
    values = [r[2] for r in rows if r[2] not in (None, "NA")] + ["2.5", "0", "-1", "10.25"]
    if kind == "eq_text":
        col = draw(st.sampled_from([0, 3, 4]))
        cands = [r[col] for r in rows if r[col] is not None and "'" not in r[col]] + ["Malmö", "zz"]
        return "eq_text", COLS[col], draw(st.sampled_from(cands))
    v = draw(st.sampled_from(values))
    if kind == "between":
        return "between", "BETWEEN", (v, draw(st.sampled_from(values)))
    if kind == "eq_num":
        return "eq_num", "=", v
    return "range", draw(st.sampled_from([">", ">=", "<", "<="])), v


def duck_where(kind, op, v):
    if kind == "eq_text":
        return f"{op} = ?", [v]
    if kind == "between":
        return "TRY_CAST(n AS DOUBLE) BETWEEN ? AND ?", [float(v[0]), float(v[1])]
    return f"TRY_CAST(n AS DOUBLE) {op} ?", [float(v)]


def sql_where(kind, op, v):
    if kind == "eq_text":
        return f"{op} = '{v}'"
    if kind == "between":
        return f"n BETWEEN {v[0]} AND {v[1]}"
    return f"n {op} {v}"


def reader_where(kind, op, v):
    """The reader's predicate map for the inclusive forms, or None for a strict one."""
    if kind == "eq_text":
        return {op: ("=", v)}
    if kind == "between":
        return {"n": (float(v[0]), float(v[1]))}
    if kind == "eq_num":
        return {"n": ("=", float(v))}
    return {">=": {"n": (float(v), None)}, "<=": {"n": (None, float(v))}}.get(op)


def duck_csv(path, all_varchar=False):
    cols = "{'k': 'VARCHAR', 'id': 'BIGINT', 'n': 'VARCHAR', 'm': 'VARCHAR', 's': 'VARCHAR'}"
    kind = "all_varchar=true" if all_varchar else f"columns={cols}"
    return (f"read_csv('{path}', header=true, delim=',', quote='\"', escape='\"', allow_quoted_nulls=false, "
            f"{kind})")


def page_rows(path):
    """Every row the page's block reader gives, as text (a page shows NULL as empty)."""
    L = native_lib()
    h = L.qh7q_open(str(path).encode())
    assert h > 0
    try:
        ncols, out = L.qh7q_ncols(h), []
        for g in range(L.qh7q_nrowgroups(h)):
            rows = L.qh7q_rows_in_group(h, g)
            cols = []
            for c in range(ncols):
                offs, need = (ctypes.c_uint32 * (rows + 1))(), ctypes.c_int32(0)
                r = L.qh7q_decode_text(h, g, c, offs, rows + 1, None, 0, ctypes.byref(need))
                buf = (ctypes.c_uint8 * max(need.value, 1))()
                if r == -2:
                    r = L.qh7q_decode_text(h, g, c, offs, rows + 1, buf, max(need.value, 1), ctypes.byref(need))
                assert r == rows
                raw = bytes(buf)
                cols.append([text_of(raw[offs[i]:offs[i + 1]]) for i in range(rows)])
            out += list(zip(*cols))
        # the records kept as verbatim lines, each after the rows of the groups before it
        for i in reversed(range(L.qh7q_nrecords(h))):
            cells = []
            for c in range(ncols):
                need = ctypes.c_int32(0)
                r = L.qh7q_record_text(h, i, c, None, 0, ctypes.byref(need))
                buf = (ctypes.c_uint8 * max(need.value, 1))()
                if r == -2:
                    r = L.qh7q_record_text(h, i, c, buf, len(buf), ctypes.byref(need))
                assert r >= 0
                cells.append(text_of(bytes(buf)[:r]))
            out.insert(L.qh7q_record_before(h, i), tuple(cells))
        return out
    finally:
        L.qh7q_close(h)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                 HealthCheck.too_slow])
@given(data=st.data(), table=tables())
def test_every_door_answers_as_duckdb_reads_the_csv(tmp_path_factory, data, table):
    # the archive made as the README's command makes it (no --quoted), in the page's profile: zstd
    # streams and blocks, which its block reader takes
    rows, csv, rg = table
    d = tmp_path_factory.mktemp("t")
    src, arc = d / "t.csv", d / "t.qh7"
    src.write_bytes(csv)
    qh7.compress("qcolumnar", str(src), str(arc), keep_queryable=True, quiet=True,
                 row_group=rg, backend=qh7.B_ZSTD, block_backend="zstd")
    con = duckdb.connect()
    kind, op, v = data.draw(conditions(rows))
    dw, params = duck_where(kind, op, v)
    want = con.execute(f"SELECT id, k, m, s FROM {duck_csv(src)} WHERE {dw} ORDER BY id", params).fetchall()

    (got, _), _ = qh7_sql.run_sql(str(arc), f"SELECT id, k, m, s WHERE {sql_where(kind, op, v)}")
    assert [(int(i), *r) for i, *r in got] == want, "qh7 sql"

    where = reader_where(kind, op, v)
    if where is not None:
        got, _ = qh7reader.QH7Reader(str(arc)).scan(where, ["id", "k", "m", "s"])
        assert [(int(i), *r) for i, *r in got] == want, "QH7Reader.scan"

    qh7_duckdb.attach_qh7(con, "q", str(arc), names=COLS)
    got = con.execute(f"SELECT id, k, m, s FROM q WHERE {dw} ORDER BY id", params).fetchall()
    assert [(int(i), *r) for i, *r in got] == want, "DuckDB binding"

    every = con.execute(f"SELECT * FROM {duck_csv(src, True)} ORDER BY CAST(id AS BIGINT)").fetchall()
    assert page_rows(arc)[1:] == [tuple("" if x is None else x for x in r) for r in every], "page reader"


def run_cli(*args):
    r = subprocess.run([sys.executable, "-m", "qh7", *map(str, args)], capture_output=True, text=True,
                       encoding="utf-8", timeout=120)
    return r.returncode, r.stdout, r.stderr


@pytest.fixture
def archive(tmp_path):
    def make(text, quoted=False):
        src = tmp_path / "in.csv"
        src.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
        out = tmp_path / "in.qh7"
        qh7.compress("qcolumnar", str(src), str(out), quote_aware=quoted, keep_queryable=True, quiet=True)
        return out
    return make


@pytest.mark.parametrize("text,quoted,args,out", [
    # UTF-8 text is compared and returned as text
    ("id,city\n1,Malmö\n2,Oslo\n", False, ["sql", "SELECT id WHERE city = 'Malmö'"], "1\n"),
    ("id,city\n1,Malmö\n2,Oslo\n", False, ["sql", "SELECT city WHERE id = 1"], "Malmö\n"),
    ("id,city\n1,Malmö\n2,Oslo\n", False, ["query", "--eq", "city:Malmö"], "1,Malmö\n"),
    # the last column of CRLF lines: names and cells without the "\r"
    ("id,v\r\n1,10\r\n2,20\r\n", False, ["sql", "SELECT id WHERE v = 10"], "1\n"),
    ("id,v\r\n1,a\r\n2,b\r\n", False, ["sql", "SELECT id WHERE v = 'b'"], "2\n"),
    # a numeric column with NA cells: decimals compare by value, NA fails
    ("id,x\n1,18.5\n2,NA\n3,17.2\n4,\n", False, ["sql", "SELECT id WHERE x <= 18.5"], "1\n3\n"),
    ("id,x\n1,18.5\n2,NA\n3,17.2\n", False, ["sql", "SELECT id WHERE x < 18.5"], "3\n"),
    # and a command line's bounds are texts, which compare as texts there, as DuckDB compares them
    ("id,x\n1,18.5\n2,NA\n3,17.2\n4,9\n", False, ["query", "--where", "x:5:18", "--select", "id"], ""),
    ("id,x\n1,18.5\n2,NA\n3,17.2\n4,9\n", False, ["query", "--where", "x:17:9", "--select", "id"], "1\n3\n4\n"),
    # strict bounds on a decimal column exclude the bound
    ("id,price\n1,2.5\n2,3.5\n3,1\n", False, ["sql", "SELECT id WHERE price > 2.5"], "2\n"),
    ("id,price\n1,2.5\n2,3.5\n3,1\n", False, ["sql", "SELECT id WHERE price < 3.5 AND price >= 2.5"], "1\n"),
    # a decimal bound on an integer column keeps the integers it admits
    ("id,price\n1,2.5\n2,3.5\n3,1\n", False, ["sql", "SELECT price WHERE id > 1.5"], "3.5\n1\n"),
    # quoted cells are read unquoted, doubled quotes single, and printed as RFC 4180 writes them
    ('id,s\n1,"a,b"\n2,"say ""hi"""\n', True, ["sql", "SELECT s WHERE id >= 1"], '"a,b"\n"say ""hi"""\n'),
    ('id,s\n1,"a,b"\n2,"say ""hi"""\n', True, ["sql", "SELECT id WHERE s = 'say \"hi\"'"], "2\n"),
    # a line kept verbatim by an archive split without quotes still reads as its row
    ('id,s\n1,x\n2,"a,b"\n3,y\n', False, ["sql", "SELECT s WHERE id >= 2"], '"a,b"\ny\n'),
    # a quoted header name matches with or without its quotes
    ('"id","price"\n1,3\n2,9\n', True, ["query", "--where", "price:1:5", "--select", "id"], "1\n"),
    ('"id","price"\n1,3\n2,9\n', True, ["query", "--where", '"price":1:5', "--select", "id"], "1\n"),
    ('"id","price"\n1,3\n2,9\n', True, ["sql", "SELECT id WHERE price > 5"], "2\n"),
])
def test_reproducers(archive, text, quoted, args, out):
    status, stdout, stderr = run_cli(args[0], archive(text, quoted), *args[1:])
    assert status == 0 and stdout == out, stderr


@pytest.mark.parametrize("query,message", [
    ("SELECT id WHERE price", "error: expected an operator after 'price'\n"),
    ("SELECT id FROM t WHERE price > 1", "error: parse error near ' FROM t WHERE price > 1'\n"),
    ("SELECT id WHERE id > 'abc'", "qh7: error: column 'id' holds numbers, and 'abc' is no number\n"),
    ("SELECT id WHERE c0 = 'abc'", "qh7: error: column 'id' holds numbers, and 'abc' is no number\n"),
    ("SELECT id WHERE nope = 1", "error: unknown column/field 'nope'\n"),
])
def test_sql_mistakes_are_one_line_and_status_2(archive, query, message):
    status, stdout, stderr = run_cli("sql", archive("id,price\n1,2.5\n"), query)
    assert (status, stdout, stderr) == (2, "", message)


def test_parquet_nulls_and_commas_come_back(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    import parquet_bridge
    import qh7_arrow

    pq.write_table(pa.table({"s": ["a", None, "b,c", ""], "n": [1, 2, 3, 4], "f": [1.5, None, 2.25, -0.5]}),
                   tmp_path / "p.parquet")
    parquet_bridge.to_qh7(str(tmp_path / "p.parquet"), str(tmp_path / "p.qh7"))
    t = qh7_arrow.to_arrow(str(tmp_path / "p.qh7"))
    assert t.column("c0").to_pylist() == ["a", None, "b,c", ""]
    assert t.column("c2").type == pa.float64() and t.column("c2").to_pylist() == [1.5, None, 2.25, -0.5]


def note(i):
    """A cell of the multi-line table: every fourth holds line breaks, quotes, commas or UTF-8."""
    if i % 4 == 0:
        return f'line {i}\nsecond, "quoted" part\nthird ö'
    if i % 4 == 1:
        return f"plain {i}"
    return None if i % 8 == 2 else f"caf\u00e9 {i}, ok"


@pytest.mark.parametrize("rg,crlf", [(7, False), (64, True), (100000, False)])
def test_records_over_several_lines_come_back_once(tmp_path, rg, crlf):
    n = 600
    eol = "\r\n" if crlf else "\n"
    lines = ["id,note,qty"] + [f"{i},{csv_field(note(i), False)},{i % 10}" for i in range(n)]
    src = tmp_path / "m.csv"
    src.write_bytes((eol.join(lines) + eol).encode("utf-8"))
    arc = tmp_path / "m.qh7"
    qh7.compress("qcolumnar", str(src), str(arc), quote_aware=True, keep_queryable=True, quiet=True, row_group=rg)
    want = [(str(i), note(i), str(i % 10)) for i in range(n)]  # inner line ends as written
    got, _ = qh7reader.QH7Reader(str(arc)).scan(None, None)
    assert got == want
    (got, _), _ = qh7_sql.run_sql(str(arc), "SELECT id, note, qty WHERE qty >= 0")
    assert got == want
    (got, _), _ = qh7_sql.run_sql(str(arc), "SELECT id WHERE qty = 4")
    assert got == [(str(i),) for i in range(n) if i % 10 == 4]
    got, _ = qh7reader.QH7Reader(str(arc)).scan({"id": (100, 103)}, ["id", "note"])
    assert got == [(r[0], r[1]) for r in want[100:104]]
    got, _ = qh7reader.QH7Reader(str(arc)).scan({"note": ("=", note(8))}, ["id"])
    assert got == [("8",)]
    qh7.decompress(str(arc), str(tmp_path / "back.csv"))
    assert (tmp_path / "back.csv").read_bytes() == src.read_bytes()  # nothing stored changed


def test_a_quote_that_never_closes_keeps_the_lines_as_they_are(tmp_path):
    src = tmp_path / "q.csv"
    src.write_bytes(b'id,a,b\n1,x,"open\n2,y,z\n3,"w\n')
    arc = tmp_path / "q.qh7"
    qh7.compress("qcolumnar", str(src), str(arc), quote_aware=True, keep_queryable=True, quiet=True)
    got, _ = qh7reader.QH7Reader(str(arc)).scan(None, None)
    assert got == [("1", "x", '"open'), ("2", "y", "z")]


def test_decimal_text_bounds_on_an_integer_column_keep_the_integers_they_admit(archive):
    qr = pytest.importorskip("qh7_rangereader")
    r = qr.RangeReader(str(archive("id,v\n1,a\n2,b\n3,c\n4,d\n")))
    assert r.scan({"id": ("1.5", "3.5")}, ["id"])[0] == [("2",), ("3",)]
    assert r.scan({"id": ("=", "2.5")}, ["id"])[0] == []
    with pytest.raises(ValueError, match="^column 'id' holds numbers, and 'x' is no number$"):
        r.scan({"id": ("x", None)}, ["id"])


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(drawn=st.lists(st.one_of(st.none(), st.text(alphabet='ab,"\n é字', max_size=8)), min_size=1, max_size=12),
       rg=st.integers(1, 6), last=st.booleans(), lo=st.integers(0, 60))
def test_records_with_line_breaks_match_the_source(tmp_path_factory, drawn, rg, last, lo):
    # the cell with line breaks as the last column or in the middle, records across group edges;
    # most records on one line each, as the layout takes the commonest field count for the table's
    drawn = [n for n in drawn if n is None or n.count("\n") <= 1]
    notes = [x for i, n in enumerate(drawn) for x in (n, f"p{i}", f"q {i}", f"r{i}", f"s{i}")]
    d = tmp_path_factory.mktemp("m")
    cells = [csv_field(n, n is not None and "\n" in n) for n in notes]
    lines = [f"{i},{i * 2},{c}" if last else f"{i},{c},{i * 2}" for i, c in enumerate(cells)]
    (d / "m.csv").write_bytes(("id,q,s\n" if last else "id,s,q\n").encode() + "".join(l + "\n" for l in lines).encode())
    qh7.compress("qcolumnar", str(d / "m.csv"), str(d / "m.qh7"), quote_aware=True, keep_queryable=True,
                 quiet=True, row_group=rg)
    want = [(str(i), n) for i, n in enumerate(notes)]
    got, _ = qh7reader.QH7Reader(str(d / "m.qh7")).scan(None, ["id", "s"])
    # a line inside a record can leave every column typed as text: then the label row is a row too
    assert got[got[:1] == [("id", "s")]:] == want
    (got, _), _ = qh7_sql.run_sql(str(d / "m.qh7"), f"SELECT id, s WHERE id >= {lo}")
    assert got == want[lo:]


def test_a_record_of_structured_lines_only_is_one_row(tmp_path):
    # the continuation line has the table's field count of its own, so no line is verbatim
    src = tmp_path / "s.csv"
    src.write_bytes(b'id,q,s\n0,0,"a\n7,c,d"\n1,1,x\n')
    arc = tmp_path / "s.qh7"
    qh7.compress("qcolumnar", str(src), str(arc), quote_aware=True, keep_queryable=True, quiet=True, row_group=1)
    assert qh7reader.QH7Reader(str(arc)).scan(None, None)[0] == [("0", "0", "a\n7,c,d"), ("1", "1", "x")]
    (got, _), _ = qh7_sql.run_sql(str(arc), "SELECT s WHERE q >= 0")
    assert got == [("a\n7,c,d",), ("x",)]


@pytest.fixture
def readme_archive(tmp_path):
    """An archive made with the README's own command (no --quoted)."""
    def make(data):
        src, arc = tmp_path / "in.csv", tmp_path / "in.qh7"
        src.write_bytes(data)
        status, _, err = run_cli("compress", "qcolumnar", src, arc, "--keep-queryable")
        assert status == 0, err
        return arc
    return make


def test_quoted_delimiters_split_by_the_readme_command(readme_archive):
    arc = readme_archive(b'id,t,v\n1,"10:00,5",7\n2,"10:01,6",8\n3,"10:03,1",2\n4,10:02,9\n')
    status, out, err = run_cli("query", arc, "--where", "v:7:9")
    assert (status, out) == (0, '1,"10:00,5",7\n2,"10:01,6",8\n4,10:02,9\n'), err
    assert err.startswith("# matched 3 rows")
    status, out, _ = run_cli("sql", arc, "SELECT id, t WHERE v BETWEEN 7 AND 9")
    assert status == 0 and out == '1,"10:00,5"\n2,"10:01,6"\n4,10:02\n'


def test_a_record_over_lines_comes_back_whole_through_every_door(readme_archive, tmp_path):
    # the quote opens in the middle column; the continuation line has the table's field count
    arc = readme_archive(b'id,s,w\n0,a,b\n1,"x, y\nz",w\n2,"p\n3,q,r",s\n4,c,d\n')
    want = [("0", "a", "b"), ("1", "x, y\nz", "w"), ("2", "p\n3,q,r", "s"), ("4", "c", "d")]
    qr = pytest.importorskip("qh7_rangereader")
    assert qr.RangeReader(str(arc)).scan({"id": (0, None)})[0] == want
    assert qr.RangeReader(str(arc)).scan({"id": (1, 2)}, ["s"])[0] == [(w[1],) for w in want[1:3]]
    assert qh7reader.QH7Reader(str(arc)).scan({"w": ("=", "w")}, None)[0] == [want[1]]
    (got, _), _ = qh7_sql.run_sql(str(arc), "SELECT id, s, w WHERE id >= 1")
    assert got == want[1:]
    con = duckdb.connect()
    qh7_duckdb.attach_qh7(con, "q", str(arc), names=["id", "s", "w"])
    assert con.execute("SELECT id, s, w FROM q WHERE id BETWEEN 1 AND 2 ORDER BY id").fetchall() == \
        [(1, "x, y\nz", "w"), (2, "p\n3,q,r", "s")]
    qh7_arrow = pytest.importorskip("qh7_arrow")
    assert qh7_arrow.to_arrow(str(arc)).column(1).to_pylist() == [w[1] for w in want]
    qh7.decompress(str(arc), str(tmp_path / "back.csv"))
    assert (tmp_path / "back.csv").read_bytes() == (tmp_path / "in.csv").read_bytes()


def test_a_reader_not_kept_in_a_variable_raises_the_callers_error(archive):
    qr = pytest.importorskip("qh7_rangereader")
    arc = str(archive("id,v\n1,2\n"))
    with pytest.raises(KeyError, match="unknown column/field 'nope'"):
        qr.RangeReader(arc).scan(where={"nope": (1, 2)})
    with pytest.raises(KeyError, match="unknown column/field 'nope'"):
        qh7reader.QH7Reader(arc).scan({"nope": (1, 2)}, None)


@pytest.mark.parametrize("last", [True, False])
def test_statistics_count_every_block_fetched(tmp_path, last):
    qr = pytest.importorskip("qh7_rangereader")
    rows = [(i, f'"n{i}\nmore"' if i % 9 == 0 else f"n{i}") for i in range(300)]
    text = ("id,q,s\n" if last else "id,s,q\n") + "".join(f"{i},{s},{i % 7}\n" if not last else f"{i},{i % 7},{s}\n" for i, s in rows)
    src, arc = tmp_path / "s.csv", tmp_path / "s.qh7"
    src.write_text(text)
    qh7.compress("qcolumnar", str(src), str(arc), keep_queryable=True, quiet=True, row_group=16)
    r = qr.RangeReader(str(arc))
    got, st_ = r.scan({"id": (40, 60)}, ["id", "s"])
    assert [g[0] for g in got] == [str(i) for i in range(40, 61)]
    assert got[5] == ("45", "n45\nmore")
    assert st_["block_bytes_read"] == st_["bytes_read"] and st_["blocks_read"] == 2 * st_["groups_scanned"]
    assert st_["groups_scanned"] <= 3 and st_["bytes_read"] < st_["total_block_bytes"] / 5
