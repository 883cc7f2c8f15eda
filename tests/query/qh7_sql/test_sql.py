from decimal import Decimal
import os
import subprocess
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from query_fixtures import TABLE, make, qh7

qs = pytest.importorskip("qh7_sql")
qr = pytest.importorskip("qh7_rangereader")

ENV = dict(os.environ)


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    return make(tmp_path_factory.mktemp("sql"), "t", TABLE, row_group=8)


N = ("num",)


@pytest.mark.parametrize("query,want", [
    ("select a, b where x between 1 and 5", (["a", "b"], {"x": {"lo": ("num", "1"), "hi": ("num", "5")}})),
    ("SELECT a b", ValueError("parse error near ' b'")),
    ("SELECT a,,b", ValueError("parse error near ',b'")),
    ("SELECT a,", ValueError("parse error near ''")),
    ("SELECT", ([], {})),
    ("SELECT WHERE x = 1", ([], {"x": {"eq": ("num", "1")}})),
    ("SELECT * WHERE", (None, {})),
    ("SELECT *   ", (None, {})),
    ("SELECT a FROM t", ValueError("parse error near ' FROM t'")),
    ("SELECT 'price', 2 WHERE name = bob", (["'price'", "2"], {"name": {"eq": ("num", "bob")}})),
    ("SELECT * WHERE name = \"bo'b\"", (None, {"name": {"eq": ("str", "bo'b")}})),
    ("SELECT * WHERE x > 1 AND x <= 9", (None, {"x": {"lo": ("num", "1"), "lo_excl": True, "hi": ("num", "9"),
                                                       "hi_excl": False}})),
    ("SELECT * WHERE x > 1 AND", (None, {"x": {"lo": ("num", "1"), "lo_excl": True}})),
    ("SELECT * WHERE a>=5", (None, {"a": {"lo": ("num", "5"), "lo_excl": False}})),
    ("SELECT * WHERE x >= 1e5", (None, {"x": {"lo": ("num", "1e5"), "lo_excl": False}})),
    ("SELECT * WHERE x < -2.5E-3 AND y = .5", (None, {"x": {"hi": ("num", "-2.5E-3"), "hi_excl": True},
                                                      "y": {"eq": ("num", ".5")}})),
    ("SELECT * WHERE x >= 1e", ValueError("parse error near 'e'")),
    ("SELECT * WHERE x <> 5", ValueError("parse error near '> 5'")),
    ("SELECT * WHERE x != 5", ValueError("parse error near ' != 5'")),
    ("SELECT * WHERE x LIKE 'a'", ValueError("unsupported operator 'LIKE'")),
    ("SELECT * WHERE x like 'a'", ValueError("unsupported operator 'LIKE'")),
    ("SELECT * WHERE x = AND y = 1", ValueError("parse error near ' AND y = 1'")),
    ("SELECT * WHERE x BETWEEN 1 OR 2", ValueError("BETWEEN expects AND")),
    ("SELECT * FROM t WHERE x > 1", ValueError("parse error near ' FROM t WHERE x > 1'")),
    ("SELECT * WHERE x > 1 OR y < 2", ValueError("parse error near ' OR y < 2'")),
    ("SELECT * WHERE x > 1 LIMIT 5", ValueError("parse error near ' LIMIT 5'")),
    ("SELECT * WHERE x = 'abc", ValueError("parse error near \" 'abc\"")),
    ("SELECT * WHERE x = 1; DROP TABLE users; -- and more", ValueError("parse error near '; DROP TABLE users; -- a'")),
    ("", ValueError("query must start with SELECT")),
    ("DELETE a", ValueError("query must start with SELECT")),
    ("SELECT * WHERE x", ValueError("expected an operator after 'x'")),
    ("SELECT * WHERE x BETWEEN 1", ValueError("BETWEEN expects AND")),
    ("SELECT * WHERE x BETWEEN 1 AND", ValueError("expected a value after AND")),
    ("SELECT * WHERE x >", ValueError("expected a value after >")),
])
def test_compile_sql(query, want):
    if isinstance(want, Exception):
        with pytest.raises(type(want)) as e:
            qs.compile_sql(query)
        if isinstance(want, ValueError):
            assert str(e.value) == str(want)
    else:
        assert qs.compile_sql(query) == want


def test_tokens():
    assert qs._tokenize("a>=5") == ["a", ">=", "5"]
    assert qs._tokenize("x <> 5") == ["x", "<", ">", "5"]
    assert qs._tokenize("t.col = -1.25") == ["t.col", "=", "-1.25"]
    assert qs._tokenize("x = \u0663\u0664") == ["x", "=", "\u0663\u0664"]
    assert qs._litval("'a b'") == ("str", "a b") and qs._litval("abc") == ("num", "abc")
    with pytest.raises(ValueError, match=r"^parse error near ' \\x00'$"):
        qs._tokenize("a \x00")


def pattern_tokens(q):
    """The tokens of `q` as the token pattern matches them, a doubled quote going on with its text."""
    out, pos = [], 0
    while pos < len(q):
        m = qs._TOK.match(q, pos)
        if m is None and not q[pos:].strip():
            break
        if m is None:
            raise ValueError("parse error near " + repr(q[pos:pos + 24]))
        end = m.end()
        while m.group(1).startswith("'") and end < len(q) and q[end] == "'":
            close = q.find("'", end + 1)
            if close < 0:
                raise ValueError("parse error near " + repr(q[pos:pos + 24]))
            end = close + 1
        out.append(q[m.start(1):end])
        pos = end
    return out


# Blanks, digits and word characters of other scripts among them: "\x1c" and "\u2003" are blanks,
# "\u0663" and "\U0001d7d9" decimal digits, "\u00b2" and "\u2167" word characters but no digits.
TOKEN_CHARS = list("aZ_09.-+eE'\"<>=,* \t\n\x1c\x00") + ["\u0663", "\U0001d7d9", "\u00b2", "\u2167", "\u00e9",
                                                              "\u2003", "\u0085", "\ud800"]


@settings(max_examples=500, deadline=None)
@given(st.text(alphabet=st.sampled_from(TOKEN_CHARS), max_size=24))
def test_tokens_are_what_the_pattern_matches(q):
    def outcome(tokenize):
        try:
            return tokenize(q)
        except ValueError as e:
            return f"ValueError: {e}"
    assert outcome(qs._tokenize) == outcome(pattern_tokens)


@pytest.mark.parametrize("query,want", [
    ("id < 10", {"id": (None, 9)}),
    ("id > 10", {"id": (11, None)}),
    ("id BETWEEN 3 AND 4", {"id": (3, 4)}),
    # bounds on a decimal column are exact decimals; a strict one leaves the value out
    ("price > 2.5", {"price": ((">", Decimal("2.5")), None)}),
    ("price < 2.5", {"price": (None, ("<", Decimal("2.5")))}),
    ("price >= 1e-1", {"price": (Decimal("0.1"), None)}),
    ("price = 570306133677760513", {"price": ("=", Decimal("570306133677760513"))}),
    ("price >= 2.5 AND price > 2.5", {"price": ((">", Decimal("2.5")), None)}),
    ("price > 2.5 AND price < 2.5", {"price": (1.0, 0.0)}),
    ("price = 2.5 AND price > 2.5", {"price": (1.0, 0.0)}),
    ("price BETWEEN 1 AND 2", {"price": (1.0, 2.0)}),
    ("name = bob", {"name": ("=", "bob")}),
    ("name = 'bob'", {"name": ("=", "bob")}),
    ("id >= 99999999999999999999999", {"id": (99999999999999999999999, None)}),
    ("id > 1 AND id BETWEEN 5 AND 10", {"id": (5, 10)}),
    ("id >= 5 AND id >= 3", {"id": (5, None)}),
    ("id < 5 AND id <= 3 AND id > 1", {"id": (2, 3)}),
    ("price > 1 AND price > 2.5 AND price < 9", {"price": ((">", Decimal("2.5")), ("<", Decimal("9")))}),
    ("id = 5 AND id > 3", {"id": ("=", 5)}),
    ("id > 3 AND id = 5 AND id < 5", {"id": (1, 0)}),
    ("id = 5 AND id = 6", {"id": (1, 0)}),
    ("id = 5 AND id = 5", {"id": ("=", 5)}),
    ("id > \u0661\u0662", {"id": (13, None)}),
    ("c0 > 1 AND name = x", {"c0": (2, None), "name": ("=", "x")}),
    # a decimal bound on an integer column keeps exactly the integers it admits
    ("id > 2.5", {"id": (3, None)}),
    ("id <= 2.5", {"id": (None, 2)}),
    ("id = 2.5", {"id": (1, 0)}),
    ("id > 'abc'", ValueError),
    ("price > abc", ValueError),
    ("nope > 1", KeyError),
    ("'price' > 1", KeyError),
])
def test_build_where(table, query, want):
    r = qr.RangeReader(table)
    conds = qs.compile_sql("SELECT * WHERE " + query)[1]
    if isinstance(want, type):
        with pytest.raises(want):
            qs._build_where(r, conds)
    else:
        assert qs._build_where(r, conds) == want


def test_run_sql(table):
    (rows, st), reader = qs.run_sql(table, "SELECT name, price WHERE id BETWEEN 39 AND 100")
    assert rows == [("n4", "48.75"), ("n5", "50.0")] and st["matched"] == 2
    assert isinstance(reader, qr.RangeReader) and not reader._f.closed
    assert reader.column_names() == ["id", "name", "price"]
    assert qs.run_sql(table, "SELECT WHERE id = 3")[0][0] == [()]
    with pytest.raises(FileNotFoundError):
        qs.run_sql(table + ".missing", "not sql at all")  # the file is opened first


NO_ROW = ["0 < 1 AND 0 > 5",     # a range that holds no value
          "0 > 3 AND 0 < 3",     # strict sides at one value
          "2 >= 7 AND 2 <= 6.5",
          "2 = 1.25 AND 2 = 2.5"]


# a table's integer column holds no 2.5 (a JSON line kept verbatim may)
@pytest.mark.parametrize("kind, where", [(k, w) for k in ("qcolumnar", "qjson") for w in NO_ROW]
                         + [("qcolumnar", "0 = 2.5")])
def test_a_question_no_row_can_answer_reads_no_block(tmp_path, kind, where):
    text = TABLE if kind == "qcolumnar" else "".join(
        f'{{"id": {i}, "name": "n{i % 7}", "price": {i * 1.25}}}\n' for i in range(1, 41))
    path = make(tmp_path, "t", text, kind, row_group=8)
    (rows, st), reader = qs.run_sql(path, "SELECT * WHERE " + where)
    assert rows == [] and st["groups_scanned"] == 0 and st["block_bytes_read"] == 0, st
    assert st["file_bytes_read"] == reader._header_bytes


def run(args, **kw):
    return subprocess.run([sys.executable, "-m"] + args, capture_output=True, text=True, timeout=120, **kw)


def test_cli_usage_and_errors(table):
    r = run(["qh7_sql", "a.qh7"])
    assert r.returncode == 2 and r.stdout == qs.__doc__
    lines = r.stdout.split("\n")
    assert len(lines) == 19 and lines[1].startswith("A small SQL-ish front-end")
    assert lines[16] == ('    qh7 sql trades.qh7 "SELECT aggId, price WHERE ts BETWEEN 1704067200000 AND '
                         '1704067201000 AND price >= 42000"')
    r = run(["qh7_sql", table, "SELECT * WHERE id != 3"])
    assert r.returncode == 2 and r.stderr == "error: parse error near ' != 3'\n" and r.stdout == ""
    r = run(["qh7_sql", table, "SELECT name WHERE id BETWEEN 3 AND 4", "extra"])
    assert r.returncode == 0 and r.stdout == "n3\nn4\n"
    assert r.stderr.startswith("# matched 2 | groups 1/6 | read ")


@pytest.mark.parametrize("nrows,tail", [(50, None), (51, "... (51 rows total; showing 50)"),
                                         (1234, "... (1,234 rows total; showing 50)"), (0, None)])
def test_main_output(monkeypatch, capsys, nrows, tail):
    stats = {"groups_scanned": 2, "total_groups": 10, "matched": 1234, "file_size": 1048576,
             "file_bytes_read": 4096}
    rows = [("a", None, "c")] * nrows
    monkeypatch.setattr(qs, "run_sql", lambda p, q: ((rows, stats), object()))
    assert qs.main(["qh7_sql", "x.qh7", "SELECT *"]) == 0
    out, err = capsys.readouterr()
    lines = out.splitlines()
    assert lines[:min(nrows, 50)] == ["a,,c"] * min(nrows, 50)
    assert (lines[50:] == [tail]) if tail else len(lines) == nrows
    assert err == "# matched 1,234 | groups 2/10 | read 4,096/1,048,576 B (256x less I/O)\n"
    stats["file_bytes_read"] = 0
    qs.main(["qh7_sql", "x.qh7", "SELECT *"])
    assert capsys.readouterr().err.endswith("B (1048576x less I/O)\n")


def test_qh7_sql_subcommand(table, tmp_path):
    r = run(["qh7", "sql", table, "SELECT id, name WHERE id BETWEEN 7 AND 8"])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "7,n0\n8,n1\n" and "# matched 2 |" in r.stderr
    out = tmp_path / "x.qh7"
    r = run(["qh7", "sql", table, "SELECT * WHERE id BETWEEN 7 AND 9", "--extract", str(out)])
    assert r.returncode == 0, r.stderr
    rows, _ = qr.RangeReader(str(out)).scan()
    assert [row[0] for row in rows][-3:] == ["7", "8", "9"]


# ---- the same query through run_sql and DuckDB over the same headerless CSV -----------------

duckdb = pytest.importorskip("duckdb")

BIG = 2 ** 90
ints = st.integers(-BIG, BIG)
decs = st.builds(lambda a, b: f"{a}.{b:02d}", st.integers(-10 ** 6, 10 ** 6), st.integers(0, 99))
texts = st.text(alphabet="abxyz", min_size=1, max_size=2)
table_rows = st.lists(st.tuples(ints, decs, texts), min_size=1, max_size=40)

int_cond = st.one_of(
    st.tuples(st.sampled_from([">=", ">", "<=", "<"]), ints).map(lambda t: (f"{t[0]} {t[1]}", f"{t[0]} {t[1]}")),
    st.tuples(ints, ints).map(lambda t: (f"BETWEEN {t[0]} AND {t[1]}", f"BETWEEN {t[0]} AND {t[1]}")))
# strict bounds on decimals are inclusive
dec_cond = st.tuples(st.sampled_from([(">=", ">="), (">", ">="), ("<=", "<="), ("<", "<=")]), decs).map(
    lambda t: (f"{t[0][0]} {t[1]}", f"{t[0][1]} {t[1]}"))
text_cond = texts.map(lambda v: (f"= '{v}'", f"= '{v}'"))
conds = st.lists(st.one_of(int_cond.map(lambda c: (0, c)), dec_cond.map(lambda c: (1, c)),
                           text_cond.map(lambda c: (2, c))), max_size=3, unique_by=lambda c: c[0])
projections = st.one_of(st.none(), st.lists(st.integers(0, 2), min_size=1, max_size=3))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(rows=table_rows, where=conds, proj=projections, rg=st.sampled_from([2, 5, 64]))
def test_matches_duckdb(rows, where, proj, rg):
    with tempfile.TemporaryDirectory() as d:
        csv = os.path.join(d, "t.csv")
        lines = [f"{a},{b},{c}" for a, b, c in rows]
        with open(csv, "w") as f:
            f.write("\n".join(lines) + "\n")
        arc = os.path.join(d, "t.qh7")
        qh7.compress("qcolumnar", csv, arc, quiet=True, keep_queryable=True, row_group=rg)
        sel = "*" if proj is None else ", ".join(str(c) for c in proj)
        ours_q = f"SELECT {sel}" + (" WHERE " + " AND ".join(f"{c} {o[0]}" for c, o in where) if where else "")
        (got, st_), reader = qs.run_sql(arc, ours_q)
        con = duckdb.connect()
        con.execute("SET threads=1")
        duck_where = " AND ".join(f"c{c} {o[1]}" for c, o in where) or "TRUE"
        # a first integer past 64 bits over 64-bit ones below is a header to DuckDB's sniffer
        header = con.execute("SELECT HasHeader FROM sniff_csv(?)", [csv]).fetchone()[0]
        rns = [r[0] for r in con.execute(
            f"SELECT rn FROM (SELECT *, row_number() OVER () AS rn FROM read_csv('{csv}', header={header}, "
            "columns={'c0': 'HUGEINT', 'c1': 'DOUBLE', 'c2': 'VARCHAR'})) WHERE " + duck_where + " ORDER BY rn"
        ).fetchall()]
        cells = [ln.split(",") for ln in lines[1 if header else 0:]]
        cols = [0, 1, 2] if proj is None else proj
        want = [tuple(cells[rn - 1][c] for c in cols) for rn in rns]
        assert sorted(got) == sorted(want), ours_q
        assert st_["matched"] == len(want)
