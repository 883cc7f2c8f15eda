from decimal import Decimal
import math
import os
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import qh7_cloud
from qh7_cloud import SqlError, parse_sql
from cloud_fixtures import table_csv

PARSES = [
    ("select a from t limit 3", ("t", ["a"], [], 3)),
    ("SeLeCt a FrOm t", ("t", ["a"], [], None)),
    ("SELECT * FROM t;;", ("t", None, [], None)),
    ("SELECT * FROM logs/2024-01/app.csv", ("logs/2024-01/app.csv", None, [], None)),
    ('SELECT * FROM "2024.csv"', ("2024.csv", None, [], None)),
    ("SELECT * FROM `2024.csv`", ("2024.csv", None, [], None)),
    ("SELECT b, a, b FROM t", ("t", ["b", "a", "b"], [], None)),
    ("SELECT from FROM t", ("t", ["from"], [], None)),
    ("SELECT * FROM t WHERE name = 'O''Brien'", ("t", None, [("name", "=", "O'Brien")], None)),
    ("SELECT * FROM t WHERE a BETWEEN 1 AND 5 AND b = 'x'", ("t", None, [("a", ">=", 1), ("a", "<=", 5), ("b", "=", "x")], None)),
    # numbers keep their exact decimal value, exponents included
    ("SELECT * FROM t WHERE x = 1.50", ("t", None, [("x", "=", Decimal("1.50"))], None)),
    ("SELECT * FROM t WHERE x = 1e-7 AND y = 1E5 AND z = -2.5E-3",
     ("t", None, [("x", "=", Decimal("1e-7")), ("y", "=", Decimal("1E5")), ("z", "=", Decimal("-2.5E-3"))], None)),
    ("SELECT * FROM t WHERE x = 123456789.123456789", ("t", None, [("x", "=", Decimal("123456789.123456789"))], None)),
    ("SELECT * FROM t WHERE x = -3", ("t", None, [("x", "=", -3)], None)),
    ("SELECT * FROM t LIMIT -1", ("t", None, [], -1)),
    ("SELECT * FROM t WHERE x = ''", ("t", None, [("x", "=", "")], None)),
    ("SELECT * FROM t WHERE x = \u0663\u0664", ("t", None, [("x", "=", 34)], None)),
    ("SELECT * FROM t WHERE x = 123456789012345678901234567890", ("t", None, [("x", "=", 123456789012345678901234567890)], None)),
]


@pytest.mark.parametrize("q,want", PARSES)
def test_parses(q, want):
    got = parse_sql(q)
    assert got == want and [type(c[2]) for c in got[2]] == [type(c[2]) for c in want[2]]


ERRORS = [
    ("SELECT * FROM t; ;", "unexpected character at 15: ';'"),
    ("SELECT * FROM 2024.csv", "unexpected character at 18: '.'"),
    ("SELECT a, FROM t", "expected FROM"),
    ("SELECT (a) FROM t", "expected a column name in the SELECT list"),
    ("SELECT * FROM t WHERE", "expected a column name in WHERE"),
    ("SELECT * FROM t WHERE a BETWEEN 1, 5", "BETWEEN requires AND"),
    ("SELECT * FROM t WHERE a <> 1", "the <> / != operator is not supported in v1"),
    ("SELECT * FROM t WHERE a != 1", "the <> / != operator is not supported in v1"),
    ("SELECT * FROM t WHERE a = b", "expected a literal, got 'b'"),
    ("SELECT * FROM t WHERE a =", "expected a literal, got None"),
    ("SELECT * FROM t WHERE d = 2024-01-01", "unexpected trailing tokens near '-01'"),
    ("SELECT * FROM t WHERE a = 1 OR b = 2", "unexpected trailing tokens near 'OR'"),
    ("SELECT * FROM t LIMIT 5 WHERE a = 1", "unexpected trailing tokens near 'WHERE'"),
    ("SELECT * FROM t LIMIT 10.5", "LIMIT requires an integer"),
    ("SELECT * FROM t LIMIT '10'", "LIMIT requires an integer"),
    ("SELECT * FROM t LIMIT 1e3", "LIMIT requires an integer"),
    ("SELECT * FROM t WHERE a = 2e AND b = 1", "unexpected trailing tokens near 'e'"),  # no digit after e
    ("", "query must start with SELECT"),
    ("SELECT * FROM", "expected an object name after FROM"),
    ("SELECT * FROM t WHERE a", "expected an operator after 'a'"),
    ("SELECT * FROM t WHERE \"it's\" 1", "expected an operator after \"it's\""),
    ("SELECT * FROM t WHERE a = 'x", "unexpected character at 26: \"'\""),
    ("SELECT * FROM t WHERE a = 1\t!", "unexpected character at 28: '!'"),
    ("SELECT * FROM t WHERE a = 'x''", "unexpected character at 29: \"'\""),
    ('SELECT * FROM t WHERE "a\tb"', "expected an operator after 'a\\tb'"),
    ("SELECT * FROM t WHERE \u00e9 = 1", "unexpected character at 22: '\u00e9'"),
    ("SELECT * FROM t WHERE a = +1", "unexpected character at 26: '+'"),
]


@pytest.mark.parametrize("q,msg", ERRORS)
def test_parse_errors(q, msg):
    with pytest.raises(SqlError) as e:
        parse_sql(q)
    assert str(e.value) == msg


def reference_tokens(q):
    toks, i = [], 0
    while i < len(q):
        if q[i].isspace():
            i += 1
            continue
        m = qh7_cloud._TOKEN.match(q, i)
        if not m:
            raise SqlError(f"unexpected character at {i}: {q[i]!r}")
        toks.append((m.lastgroup, m.group()))
        i = m.end()
    return toks


ALPHABET = list("aeEZ_09.-/'\"`<>=!(),* \t\n;+\x01\u0663\u00e9\u2003\U0001f600")


@settings(max_examples=400, deadline=None)
@given(st.text(alphabet=st.sampled_from(ALPHABET), max_size=30))
def test_tokenizer_agrees_with_its_pattern(q):
    try:
        want = reference_tokens(q)
    except SqlError as e:
        with pytest.raises(SqlError) as got:
            qh7_cloud._tokenize(q)
        assert str(got.value) == str(e)
    else:
        assert qh7_cloud._tokenize(q) == want

def test_token_pattern_matches_tokenizer():
    q = "SELECT \"a b\", `c`, x.y/z-w FROM t WHERE q >= -1.25 AND r = 'it''s' LIMIT 4"
    toks = []
    i = 0
    while i < len(q):
        if q[i].isspace():
            i += 1
            continue
        m = qh7_cloud._TOKEN.match(q, i)
        toks.append((m.lastgroup, m.group()))
        i = m.end()
    assert toks == qh7_cloud._tokenize(q)
    assert qh7_cloud._TOKEN.flags & __import__("re").VERBOSE


EXACT = [
    ("5.0", "=", 5, True), ("05", "=", 5, True), (" 5 ", "=", 5, True), ("7", ">", 5, True),
    ("7", ">=", 7.5, False), ("abc", ">", 1, False), ("abc", "<", 1, False), ("", "=", 0, False),
    ("9", ">", "10", True), ("10.0", "=", "10", False), ("x,y", "=", "x,y", True), ('"', "=", '"', True),
    # cells arrive as the reader gives them (quotes removed): a text in quotes is that text
    ('a"b', "=", 'a"b', True), ('"x"', "=", "x", False), ("1_000", "=", 1000, True), ("nan", "=", 1, False), ("-inf", "<", -1e308, True),
    ("1e400", ">", 10**400, False), ("1e400", "=", 10**400, True), ("5", "!", 5, False), ("b", "<", "ba", True),
]


@pytest.mark.parametrize("cell,op,val,want", EXACT)
def test_exact_ok(cell, op, val, want):
    assert qh7_cloud._exact_ok(cell, op, val) is want


def test_num():
    assert [qh7_cloud._num(x) for x in (1, 1.5, "1", True, None)] == [True, True, False, False, False]


FOLDS = [
    ([("a", ">=", 1), ("a", ">=", 3)], {0: (3, None)}),
    ([("a", "<=", 9), ("a", "<", 5)], {0: (None, 5)}),
    ([("a", ">=", "b"), ("a", ">=", "a")], {0: ("a", None)}),
    ([("a", ">=", 5), ("a", "<=", 5)], {0: ("=", 5)}),
    ([("a", "=", "x")], {0: ("=", "x")}),
    ([("a", ">", 2), ("b", "<", 7)], {0: (2, None), 1: (None, 7)}),
    ([("a", ">", 10), ("a", "=", 5)], {0: (10, 5)}),
    ([("a", ">", 5), ("a", "<", 5)], {0: ("=", 5)}),
    ([("a", ">=", 5), ("a", "<=", 5.0)], {0: ("=", 5)}),
    ([("a", ">", 5), ("c0", "<", 9)], {0: (5, 9)}),
]


@pytest.mark.parametrize("conds,want", FOLDS)
def test_compile_pushdown(conds, want):
    idx = {"a": 0, "c0": 0, "b": 1}
    assert qh7_cloud._compile_pushdown(conds, idx.__getitem__) == want


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    sv = qh7_cloud.CloudService(str(tmp_path_factory.mktemp("sqlroot")))
    sv.store.put("t.csv", table_csv(300))
    sv.store.put("q.csv", b'k,v\n1,"x,y"\n2,"say ""hi"""\n3,plain\n')
    sv.store.put("nohdr.csv", b"".join(b"%d,%d\n" % (i, i * 3) for i in range(50)))
    sv.store.put("dup.csv", b"x,c1,x\n1,2,3\n4,5,6\n")
    sv.store.put("log.txt", b"just a log line\n" * 10)
    return sv


def test_run_sql_shape(service):
    r = service.run_sql("SELECT b, a, b FROM t.csv WHERE a >= 10 AND a < 13")
    assert list(r) == ["columns", "rows", "row_count", "object", "stats"]
    assert r["columns"] == ["b", "a", "b"] and r["rows"] == [["20", "10", "20"], ["27", "11", "27"], ["34", "12", "34"]]
    assert r["row_count"] == 3 and r["object"] == "t.csv"
    assert service.run_sql("SELECT name FROM t.csv WHERE a > 5 AND a < 7")["rows"] == [["n6"]]
    assert service.run_sql("SELECT * FROM t.csv LIMIT 1")["columns"] == ["a", "b", "name"]
    assert service.run_sql("SELECT * FROM nohdr.csv LIMIT 1")["columns"] == ["c0", "c1"]


def test_run_sql_edges(service):
    assert service.run_sql("SELECT * FROM t.csv LIMIT 0")["rows"] == []
    assert service.run_sql("SELECT * FROM t.csv LIMIT -4")["row_count"] == 0
    assert service.run_sql("SELECT * FROM t.csv LIMIT 99999999999999999999999")["row_count"] == 300
    assert service.run_sql("SELECT v FROM q.csv")["rows"] == [["x,y"], ['say "hi"'], ["plain"]]
    assert service.run_sql("SELECT k FROM q.csv WHERE v = 'x,y'")["rows"] == [["1"]]
    # a text bound on a number column is the number it writes
    assert service.run_sql("SELECT a FROM t.csv WHERE a > '1' AND a < 3")["rows"] == [["2"]]
    assert service.run_sql("SELECT a FROM t.csv WHERE a < '10' AND a > 7")["rows"] == [["8"], ["9"]]
    # an integer column takes any number: > 2.5 is >= 3, = 2.5 holds no row, exponents read exactly
    assert service.run_sql("SELECT a FROM t.csv WHERE a > 2.5 AND a < 4.0")["rows"] == [["3"]]
    assert service.run_sql("SELECT a FROM t.csv WHERE a = 2.5")["rows"] == []
    assert service.run_sql("SELECT a FROM t.csv WHERE a BETWEEN 1e0 AND 2E0")["rows"] == [["1"], ["2"]]
    # a numeric-looking text bound on a text column orders as text: every 'nK' sorts after '10'
    assert service.run_sql("SELECT a FROM t.csv WHERE name > '10'")["row_count"] == 300
    assert service.run_sql("SELECT a FROM t.csv WHERE name <= '10'")["row_count"] == 0
    assert service.run_sql("SELECT x FROM dup.csv")["rows"] == [["3"], ["6"]]  # the later of two names
    assert service.run_sql("SELECT c1 FROM dup.csv")["rows"] == [["2"], ["5"]]  # the header wins


DECIMALS = ["123456789.123456789", "123456789.12345679", "0.3", "0.30000000000000004", "0.30000000000000002",
            "0.0000001", "100000", "-0.0025", "1e-7"]


@pytest.mark.parametrize("where,want", [
    ("v = 123456789.123456789", ["123456789.123456789"]),
    ("v BETWEEN 0.30000000000000001 AND 0.30000000000000003", ["0.30000000000000002"]),
    ("v > 0.3 AND v < 0.4", ["0.30000000000000004", "0.30000000000000002"]),
    ("v = 1e-7", ["0.0000001", "1e-7"]),
    ("v = 1E5", ["100000"]),
    ("v = -2.5E-3", ["-0.0025"]),
    ("v >= 1.23456789123456789E8", ["123456789.123456789", "123456789.12345679"]),
    ("k = 'x' AND v < 1", ["0.3"]),
])
def test_run_sql_compares_decimals_exactly(service, where, want):
    service.store.put("d.csv", ("k,v\n" + "".join(f"{'x' if i == 2 else 'y'},{v}\n" for i, v in enumerate(DECIMALS))).encode())
    assert [r[0] for r in service.run_sql(f"SELECT v FROM d.csv WHERE {where}")["rows"]] == want


@pytest.mark.parametrize("q,msg", [
    ("SELECT * FROM missing", "object 'missing' not found"),
    ("SELECT * FROM log.txt", "object 'log.txt' is not queryable (it holds no table)"),
    ("SELECT zz FROM t.csv WHERE yy = 1", "unknown column 'yy'"),
    ("SELECT * FROM missing WHERE", "expected a column name in WHERE"),
    ("SELECT * FROM t.csv WHERE a = 'n1'", "query error: column 'a' holds numbers, and 'n1' is no number"),
    ("SELECT * FROM t.csv WHERE b >= ''", "query error: column 'b' holds numbers, and '' is no number"),
])
def test_run_sql_errors(service, q, msg):
    before = service.store.stats["sql"]
    with pytest.raises(SqlError) as e:
        service.run_sql(q)
    assert str(e.value) == msg and service.store.stats["sql"] == before


def test_run_sql_invalid_key(service):
    with pytest.raises(ValueError, match="^invalid key$"):
        service.run_sql('SELECT * FROM "a/../b"')


def test_sql_counters(service):
    before = service.store.stats
    r = service.run_sql("SELECT a FROM t.csv WHERE a < 5")
    after = service.store.stats
    assert after["sql"] - before["sql"] == 1 and after["sql_rows"] - before["sql_rows"] == 5
    assert after["sql_bytes_read"] - before["sql_bytes_read"] == r["stats"]["bytes_read"]
    assert after["sql_block_bytes"] - before["sql_block_bytes"] == r["stats"]["total_block_bytes"]


ROWS = [(i, (i * 7) % 50, f"n{i}") for i in range(300)]
lit = st.one_of(st.integers(-20, 320), st.floats(-20, 320).map(lambda f: round(f, 2)),
                st.sampled_from(["10", "5", "n1", "n50", "", "z", "n"]))
cond = st.tuples(st.sampled_from(["a", "b", "name", "c0"]), st.sampled_from(["=", "<", "<=", ">", ">="]), lit)


def number(text):
    try:
        return Decimal(str(text).strip())
    except ArithmeticError:
        return None


def py_ok(cell, op, val, numeric_column):
    """The condition typed by its column, compared exactly: numbers by value (a text bound on a
    number column as the number it writes, a number bound on a text column against the cells
    that read as numbers), texts by code point."""
    if isinstance(val, str) and not numeric_column:
        x, y = cell, val
    else:
        x, y = number(cell), number(val)
        if x is None:
            return False
    return {"=": x == y, "<": x < y, "<=": x <= y, ">": x > y, ">=": x >= y}[op]


def sql_lit(v):
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return repr(v) if isinstance(v, float) else str(v)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(conds=st.lists(cond, min_size=1, max_size=3))
def test_run_sql_equals_python_filter(service, conds):
    where = " AND ".join(f"{c} {op} {sql_lit(v)}" for c, op, v in conds)
    col = {"a": 0, "c0": 0, "b": 1, "name": 2}
    if any(col[c] < 2 and isinstance(v, str) and number(v) is None for c, _, v in conds):
        with pytest.raises(SqlError, match="^query error: column .* is no number$"):
            service.run_sql(f"SELECT a, b, name FROM t.csv WHERE {where}")
        return
    got = service.run_sql(f"SELECT a, b, name FROM t.csv WHERE {where}")["rows"]
    want = [[str(r[0]), str(r[1]), r[2]] for r in ROWS
            if all(py_ok(str(r[col[c]]), op, v, col[c] < 2) for c, op, v in conds)]
    assert got == want


@pytest.mark.parametrize("env,want", [({"QH7_CLOUD_MAX_PUT_MB": " 1 "}, "1048576 100000"),
                                      ({"QH7_CLOUD_MAX_ROWS": "7", "QH7_CLOUD_MAX_PUT_MB": "-1"}, "-1048576 7"),
                                      # a bad value never stops the module loading; `serve` refuses it
                                      ({"QH7_CLOUD_MAX_PUT_MB": "abc"}, "536870912 100000"),
                                      ({"QH7_CLOUD_MAX_ROWS": "1.5"}, "536870912 100000")])
def test_limits_from_environment(env, want):
    code = ("try:\n import qh7_cloud as c; print(c._MAX_PUT_BODY, c._MAX_SQL_ROWS)\n"
            "except ValueError: print('ValueError')")
    out = subprocess.run([sys.executable, "-c", code], env={**os.environ, **env}, capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == want
