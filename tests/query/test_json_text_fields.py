"""A JSON string is a text in every door, whatever it holds, as DuckDB's read_json reads it; SQL's
doubled quote inside a text; one sentence, with the column's name, for a text bound that is no
number; a column out of range and a cut JSON-lines stream said in one line."""
import os
import subprocess
import sys

import pytest

from query_fixtures import make

duckdb = pytest.importorskip("duckdb")
import exact_qjson  # noqa: E402
import qh7  # noqa: E402
import qh7_catalog  # noqa: E402
import qh7_duckdb  # noqa: E402
import qh7_rangereader  # noqa: E402
import qh7_sql  # noqa: E402
import qh7reader  # noqa: E402
import qh7remote  # noqa: E402

from range_server import serve  # noqa: E402

# p: JSON strings of digits (stored as a decimal column); q: JSON numbers; k: numbers but for one
# string first
P = ["220", "5", "30", "22.24", "42.65", "3", "25", "40", "100", "7.5", "220.0", "042"]
LINES = "".join(
    '{"id": %d, "p": "%s", "q": %s, "k": %s}\n' % (i, P[i % len(P)], [1, 2.5, 7, 10, 5][i % 5], '"x"' if i == 0 else i)
    for i in range(60))


@pytest.fixture(scope="module", params=["qjson", "qjson2"])
def jsonl(request, tmp_path_factory):
    d = tmp_path_factory.mktemp("jt")
    src = d / "t.jsonl"
    src.write_text(LINES)
    arc = make(d, "t", LINES, request.param)
    srv, base, _ = serve(d)
    yield str(src), arc, f"{base}/t.qh7"
    srv.shutdown()
    srv.server_close()


DOORS = {
    "QH7Reader": lambda arc, url, col, pred: qh7reader.QH7Reader(arc).scan({col: pred}, None)[0],
    "RangeReader": lambda arc, url, col, pred: qh7_rangereader.RangeReader(arc).scan(where={col: pred})[0],
    "catalog": lambda arc, url, col, pred: qh7_catalog.QH7Catalog([arc]).scan(where={col: pred})[0],
    "qh7remote": lambda arc, url, col, pred: qh7remote.RemoteQH7(url).query({col: pred}, None)[0],
    "read_qh7": lambda arc, url, col, pred: qh7_duckdb.read_qh7(arc, where={col: pred})[0].to_pylist(),
}

# (field, condition for the doors, the same in DuckDB's SQL)
QUESTIONS = [
    ("p", ("22.24", "42.65"), "p BETWEEN '22.24' AND '42.65'"),  # texts, in code-point order
    ("p", ("=", "220"), "p = '220'"),
    ("p", ("=", "220.0"), "p = '220.0'"),  # a text equals the same text only
    ("p", ("=", "42"), "p = '42'"),
    ("p", ("=", "abc"), "p = 'abc'"),  # no mistake: the field holds texts
    ("q", ("2", "7"), "q BETWEEN 2 AND 7"),
    ("q", ("=", "7.0"), "q = 7"),
]


@pytest.mark.parametrize("door", list(DOORS))
@pytest.mark.parametrize("field,cond,where", QUESTIONS)
def test_json_strings_are_texts_in_every_door(jsonl, door, field, cond, where):
    src, arc, url = jsonl
    col = ["id", "p", "q", "k"].index(field)
    want = duckdb.sql(f"SELECT count(*) FROM read_json('{src}') WHERE {where}").fetchall()[0][0]
    assert len(DOORS[door](arc, url, field if door in ("RangeReader", "catalog") else col, cond)) == want


def test_json_string_fields_are_text_columns(jsonl):
    src, arc, _ = jsonl
    types = dict(duckdb.sql(f"DESCRIBE SELECT * FROM read_json('{src}')").fetchall()[i][:2] for i in range(4))
    # k: numbers but for one string, a field of no number type (DuckDB: JSON), texts to compare
    assert types == {"id": "BIGINT", "p": "VARCHAR", "q": "DOUBLE", "k": "JSON"}
    r = qh7reader.QH7Reader(arc)
    assert [r._numeric(c) for c in range(4)] == [True, False, True, False]
    assert len(r.scan({3: ("=", "x")}, None)[0]) == 1 and len(r.scan({3: ("1", "9")}, None)[0]) == 59  # in code-point order
    assert [qh7_rangereader.RangeReader(arc)._numeric(c) for c in range(4)] == [True, False, True, False]
    t = qh7_duckdb.read_qh7(arc)[0]
    assert [str(t.schema.field(c).type) for c in range(4)] == ["int64", "string", "double", "string"]
    assert t.column(1).to_pylist()[:3] == ["220", "5", "30"]


def run(*args):
    r = subprocess.run([sys.executable, "-m", "qh7", *args], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


def test_the_command_line_reads_json_strings_as_texts(jsonl):
    src, arc, _ = jsonl
    want = duckdb.sql(f"SELECT id FROM read_json('{src}') WHERE p BETWEEN '22.24' AND '42.65'").fetchall()
    status, out, err = run("sql", arc, "SELECT id WHERE p BETWEEN '22.24' AND '42.65'")
    assert status == 0 and out.split() == [str(i) for (i,) in want], err
    status, out, err = run("query", arc, "--eq", "p:abc", "--select", "id")
    assert (status, out) == (0, ""), err
    want = duckdb.sql(f"SELECT id FROM read_json('{src}') WHERE p BETWEEN '3' AND '4'").fetchall()
    status, out, err = run("query", arc, "--where", "p:3:4", "--select", "id")
    assert status == 0 and out.split() == [str(i) for (i,) in want], err


# ---- SQL's doubled quote ----

TEXTS = "id,t\n1,I'm here\n2,''\n3,a'b\n4,'\n5,x\n"


@pytest.mark.parametrize("cond,ids", [
    ("t = 'I''m here'", [1]),
    ("t = ''''''", [2]),          # two quotes
    ("t = 'a''b'", [3]),
    ("t = ''''", [4]),            # one quote
    ("t = 'x' AND id >= 5", [5]),
    ("t >= 'I''m' AND t <= 'I''n'", [1]),
])
def test_sql_reads_a_doubled_quote_in_a_text(tmp_path, cond, ids):
    arc = make(tmp_path, "q", TEXTS)
    rows = qh7_sql.run_sql(arc, f"SELECT id WHERE {cond}")[0][0]
    assert [int(r[0]) for r in rows] == ids


def test_sql_doubled_quote_tokens_and_mistakes(tmp_path):
    assert qh7_sql._tokenize("SELECT a WHERE t = 'I''m' AND u = ''") == [
        "SELECT", "a", "WHERE", "t", "=", "'I''m'", "AND", "u", "=", "''"]
    assert qh7_sql._litval("'I''m'") == ("str", "I'm")
    arc = make(tmp_path, "q", TEXTS)
    for bad in ("SELECT id WHERE t = 'I''m", "SELECT id WHERE t = 'open"):
        with pytest.raises(ValueError, match="^parse error near "):
            qh7_sql.run_sql(arc, bad)
    status, out, err = run("sql", arc, "SELECT id WHERE t = 'I''m here'")
    assert (status, out) == (0, "1\n"), err


# ---- one sentence in every door ----

AMT = "id,amt,t\n1,5,a\n2,7,b\n3,9,c\n"
SENTENCE = "column 'amt' holds numbers, and 'abc' is no number"
SQL_OF = {("=", "abc"): "= 'abc'", ("abc", None): ">= 'abc'", (None, ("<", "abc")): "< 'abc'"}


@pytest.fixture(scope="module", params=["qcolumnar", "qjson"])
def amounts(request, tmp_path_factory):
    d = tmp_path_factory.mktemp("amt")
    text = AMT if request.param == "qcolumnar" else "".join(
        '{"id": %s, "amt": %s, "t": "%s"}\n' % tuple(line.split(",")) for line in AMT.splitlines()[1:])
    arc = make(d, "a", text, request.param)
    srv, base, _ = serve(d)
    yield arc, f"{base}/a.qh7"
    srv.shutdown()
    srv.server_close()


@pytest.mark.parametrize("door", [
    lambda arc, url, ref, pred: qh7reader.QH7Reader(arc).scan({ref: pred}, None),
    lambda arc, url, ref, pred: qh7_rangereader.RangeReader(arc).scan(where={ref: pred}),
    lambda arc, url, ref, pred: qh7_catalog.QH7Catalog([arc]).scan(where={ref: pred}),
    lambda arc, url, ref, pred: qh7remote.RemoteQH7(url).query({1: pred}, None),
    lambda arc, url, ref, pred: qh7_duckdb.read_qh7(arc, where={ref: pred}, names=["id", "amt", "t"]),
    lambda arc, url, ref, pred: qh7_sql.run_sql(arc, f"SELECT id WHERE {'c1' if ref == 1 else ref} {SQL_OF[pred]}"),
], ids=["QH7Reader", "RangeReader", "catalog", "qh7remote", "read_qh7", "sql"])
@pytest.mark.parametrize("ref", ["amt", 1])
@pytest.mark.parametrize("pred", [("=", "abc"), ("abc", None), (None, ("<", "abc"))])
def test_one_sentence_with_the_column_name(amounts, door, ref, pred):
    arc, url = amounts
    with pytest.raises(ValueError) as e:
        door(arc, url, ref, pred)
    assert str(e.value) == SENTENCE


def test_a_binding_names_the_column_by_the_names_it_was_given(amounts):
    arc, _ = amounts
    with pytest.raises(ValueError, match="^column 'price' holds numbers, and 'abc' is no number$"):
        qh7_duckdb.read_qh7(arc, where={"price": ("=", "abc")}, names=["n", "price", "label"])


@pytest.mark.parametrize("args", [
    ["query", "{A}", "--eq", "amt:abc"],
    ["query", "{A}", "--where", "1:abc:"],
    ["sql", "{A}", "SELECT id WHERE amt >= 'abc'"],
    ["sql", "{A}", "SELECT id WHERE c1 = 'abc'", "--extract", "{D}/o.qh7"],
])
def test_the_command_line_says_it_in_its_one_line_form(amounts, args):
    arc, _ = amounts
    status, out, err = run(*[a.replace("{A}", arc).replace("{D}", os.path.dirname(arc)) for a in args])
    assert (status, out, err) == (2, "", f"qh7: error: {SENTENCE}\n")


# ---- a column out of range, a cut stream ----

def test_a_column_out_of_range_is_named(amounts):
    arc, _ = amounts
    message = "^column 9 is out of range: the table has 3 columns \\(0 to 2\\)$"
    for call in (lambda: qh7_catalog.QH7Catalog([arc]).scan(where={9: (1, 2)}),
                 lambda: qh7_catalog.QH7Catalog([arc]).scan(where={9: ("=", "x")}),
                 lambda: qh7_rangereader.RangeReader(arc).scan(select=[9]),
                 lambda: qh7_rangereader.RangeReader(arc).coltype(9)):
        with pytest.raises(IndexError, match=message):
            call()
    status, out, err = run("sql", arc, "SELECT id WHERE c9 = 1")
    assert status != 0 and out == "" and len(err.splitlines()) == 1, err


def test_a_cut_meta_stream_of_json_lines_is_a_damaged_archive(tmp_path):
    arc = make(tmp_path, "j", "".join('{"a": %d}\n' % i for i in range(20)), "qjson")
    body = qh7._split_integrity(open(arc, "rb").read())[0]
    streams = qh7.unpack(body[5:])
    streams["meta"] = streams["meta"][:1]  # the line count, and nothing after it
    bad = tmp_path / "bad.qh7"
    bad.write_bytes(qh7._append_integrity(body[:5] + qh7.pack(streams, stored=("blocks",))[0], b""))
    with pytest.raises(IndexError, match=r"^qjson: damaged archive \(meta ends before its trailing byte\)$"):
        exact_qjson.QueryableJSON._parse_meta(streams["meta"])
    for call in (lambda: qh7_rangereader.RangeReader(str(bad)), lambda: qh7reader.QH7Reader(str(bad)),
                 lambda: qh7_catalog.QH7Catalog([str(bad)])):
        with pytest.raises(Exception, match="damaged archive"):
            call()
    status, out, err = run("sql", str(bad), "SELECT *")
    assert status != 0 and out == "" and len(err.splitlines()) == 1 and "damaged archive" in err, err


@pytest.mark.parametrize("codec", ["qjson", "qjson2"])
def test_a_blank_line_is_no_record(tmp_path, codec):
    text = "".join('{"a": %d}\n' % i for i in range(12)) + "\n   \n\r\n" + '{"a": 99}\n\n'
    src = tmp_path / "b.jsonl"
    src.write_bytes(text.encode())
    arc = make(tmp_path, "b", text, codec)
    want = duckdb.sql(f"SELECT count(*) FROM read_json('{src}')").fetchall()[0][0]
    assert want == 13
    assert len(qh7reader.QH7Reader(arc).scan({}, None)[0]) == want
    assert len(qh7_rangereader.RangeReader(arc).scan()[0]) == want
    assert qh7_duckdb.read_qh7(arc)[0].num_rows == want
    qh7.decompress(arc, str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == text.encode()  # the lines themselves stay
