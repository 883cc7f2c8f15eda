"""Numbers compare as exact decimals in every query door, and the bindings keep every value and
type: decimal bounds keep the rows that equal them, SQL literals (exponents included) are exact
decimals on decimal columns, and a column's Arrow type comes from the archive alone. Each door is
checked against DuckDB reading the same file, with the README's own commands."""
import hashlib
import json
import os
import subprocess
import sys
import time
from decimal import Decimal

import duckdb
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st

import exact_qcolumnar
import exact_qjson
import qh7
import qh7_arrow
import qh7_duckdb
import qh7_rangereader
import qh7reader

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
EXACT = "DECIMAL(38,20)"


def run(*args, timeout=120):
    r = subprocess.run([sys.executable, "-m", *args], capture_output=True, timeout=timeout, env=ENV)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode("utf-8")


def cli_ids(*args, timeout=120):
    """The first column of the rows `qh7 query` or `qh7 sql` prints (or another program's, named
    first), as ints."""
    prog = args if args[0] in ("qh7", "qh7_sql") else ("qh7", *args)
    return [int(line.split(",")[0]) for line in run(*prog, timeout=timeout).splitlines()
            if line and not line.startswith("...")]


def compress(path, domain):
    arc = str(path) + ".qh7"
    run("qh7", "compress", domain, str(path), arc, "--keep-queryable")
    return arc


# ---- decimals at the bounds, every door against DuckDB read_json --------------------------------

# JSON number texts of values DuckDB's DECIMAL(38,20) holds exactly: neighbours that one double
# holds alike, trailing zeros, exponents, 18-digit ids.
NUMBERS = ["0.1", "0.10", "1e-1", "0.1000000000000000001", "0.09999999999999999999", "0.3",
           "0.30000000000000004", "0.2", "2.5E-3", "25e-4", "0.0025000000000000001", "-0.1", "-0", "0",
           "570306133677760513", "570306133677760512", "5.70306133677760513E17", "1.5", "100"]


@st.composite
def decimal_files(draw):
    vals = draw(st.lists(st.sampled_from(NUMBERS), min_size=1, max_size=30))
    flipped = draw(st.lists(st.booleans(), min_size=len(vals), max_size=len(vals)))
    lines, verbatim = [], set()
    for i, (v, f) in enumerate(zip(vals, flipped)):
        # most lines share one template; the flipped ones are kept verbatim and still answer
        if f and i % 3:
            lines.append('{"v": %s, "id": %d}' % (v, i))
            verbatim.add(i)
        else:
            lines.append('{"id": %d, "v": %s}' % (i, v))
    lines += ['{"id": %d, "v": 7}' % (1000 + i) for i in range(8)]  # the modal template
    lo, hi = sorted(draw(st.lists(st.sampled_from(vals + ["0.1", "570306133677760513"]), min_size=2, max_size=2)),
                    key=Decimal)
    return "\n".join(lines) + "\n", lo, hi, verbatim


@settings(max_examples=10, deadline=None, suppress_health_check=list(HealthCheck))
@given(case=decimal_files(), domain=st.sampled_from(["qjson", "qjson2"]))
def test_json_decimal_bounds_answer_as_duckdb(tmp_path_factory, case, domain):
    text, lo, hi, verbatim = case
    d = tmp_path_factory.mktemp("dec")
    src = d / "d.jsonl"
    src.write_text(text)
    arc = compress(src, domain)
    rel = f"read_json('{src}', format='newline_delimited', columns={{'id': 'BIGINT', 'v': '{EXACT}'}})"
    con = duckdb.connect()

    def want(where, *params):
        return [r[0] for r in con.execute(f"SELECT id FROM {rel} WHERE {where}",
                                          [Decimal(p) for p in params]).fetchall()]
    between, eq = want("v BETWEEN ? AND ?", lo, hi), want("v = ?", lo)
    above, below = want("v > ?", lo), want("v < ?", hi)
    ids = lambda rows: [int(r[0]) for r in rows]  # noqa: E731

    # QH7Reader and RangeReader (the readers behind every other door)
    reader = qh7reader.QH7Reader(arc)
    assert ids(reader.scan({"v": (lo, hi)}, ["id"])[0]) == between
    assert ids(reader.scan({"v": ("=", lo)}, ["id"])[0]) == eq
    rr = qh7_rangereader.RangeReader(arc)
    assert ids(rr.scan(where={"v": (Decimal(lo), Decimal(hi))}, select=["id"])[0]) == between
    assert ids(rr.scan(where={"v": ((">", Decimal(lo)), None)}, select=["id"])[0]) == above
    # the command lines, as the README gives them
    assert cli_ids("query", arc, "--where", f"v:{lo}:{hi}", "--select", "id", "--limit", "100000") == between
    assert cli_ids("query", arc, "--where", f"v::{hi}", "--select", "id", "--limit", "100000") == \
        want("v <= ?", hi)
    for where, rows in [(f"v BETWEEN {lo} AND {hi}", between), (f"v = {lo}", eq), (f"v > {lo}", above),
                        (f"v < {hi}", below)]:
        assert cli_ids("sql", arc, f"SELECT id, v WHERE {where}") == rows, where
    # the bindings: the same type for every predicate, every value exactly DuckDB's
    table, _ = qh7_duckdb.read_qh7(arc, ["id", "v"], {"v": (lo, hi)}, ["id", "v"])
    full, _ = qh7_duckdb.read_qh7(arc, names=["id", "v"])
    assert table.schema == full.schema
    assert table.column("id").to_pylist() == between
    exact = con.execute(f"SELECT v FROM {rel} WHERE v BETWEEN ? AND ?", [Decimal(lo), Decimal(hi)]).fetchall()
    got = [None if x is None else Decimal(repr(x) if isinstance(x, float) else str(x))
           for x in table.column("v").to_pylist()]
    assert got == [r[0] for r in exact]
    if domain == "qjson":
        # the codec's own query answers from the structured lines alone
        s, _, _ = exact_qjson.QueryableJSON().encode(str(src))
        rows, _ = exact_qjson.QueryableJSON().query(s, {1: (lo, hi)}, [0])
        assert ids(rows) == [i for i in between if i not in verbatim]


def decimal_text(d, form):
    return {"plain": f"{d:f}", "sci": f"{d:e}", "str": str(d)}[form]


@settings(max_examples=25, deadline=None, suppress_health_check=list(HealthCheck))
@given(vals=st.lists(st.tuples(st.decimals(min_value=-10 ** 17, max_value=10 ** 17, places=6, allow_nan=False),
                               st.sampled_from(["plain", "sci", "str"])), min_size=2, max_size=40),
       pick=st.randoms(use_true_random=False))
def test_delimited_decimal_bounds_answer_as_duckdb(tmp_path_factory, vals, pick):
    """The codec's query and the range reader on a decimal column of a table, at bounds that equal
    cells (given in another written form than the cell's)."""
    d = tmp_path_factory.mktemp("csvdec")
    src = d / "t.csv"
    src.write_text("".join(f"{decimal_text(v, f)},{i}\n" for i, (v, f) in enumerate(vals)))
    lo, hi = sorted([pick.choice(vals)[0], pick.choice(vals)[0]])
    con = duckdb.connect()
    want = [r[0] for r in con.execute(
        f"SELECT column1 FROM read_csv('{src}', header=false, columns={{'column0': 'VARCHAR', 'column1': 'BIGINT'}}) "
        f"WHERE CAST(column0 AS {EXACT}) BETWEEN ? AND ?", [lo, hi]).fetchall()]
    streams, _, _ = exact_qcolumnar.QueryableColumnar().encode(str(src))
    for bounds in [(f"{lo:e}", f"{hi:e}"), (lo, hi), (float(lo), float(hi)) if float(lo) == lo and float(hi) == hi
                   else (str(lo), str(hi))]:
        rows, _ = exact_qcolumnar.QueryableColumnar().query(streams, {0: bounds}, [1])
        assert [int(r[0]) for r in rows] == want, bounds
    arc = compress(src, "qcolumnar")
    rows, _ = qh7_rangereader.RangeReader(arc).scan(where={0: (lo, hi)}, select=[1])
    assert [int(r[0]) for r in rows] == want
    rows, _ = qh7reader.QH7Reader(arc).scan({0: (f"{lo:f}", f"{hi:f}")}, [1])
    assert [int(r[0]) for r in rows] == want


def test_reproducers_json_lines(tmp_path):
    src = tmp_path / "d.jsonl"
    src.write_text("".join('{"v": %s}\n' % v for v in ["0.1", "0.2", "0.3"] * 4))
    arc = compress(src, "qjson")
    assert run("qh7", "query", arc, "--where", "v:0.1:0.1").splitlines() == ["0.1"] * 4
    assert run("qh7", "query", arc, "--where", "v::0.3").count("\n") == 12
    assert run("qh7", "sql", arc, "SELECT v WHERE v = 0.1").splitlines() == ["0.1"] * 4


# ---- SQL literals on decimal columns -----------------------------------------------------------

@pytest.mark.parametrize("domain,text", [
    ("qcolumnar", 'id,n\n"570306133677760513",a\n570306133677760512,b\n570306133677760514,c\n'),
    ("qjson", '{"id": "570306133677760513", "n": "a"}\n' + "".join(
        '{"id": %d, "n": "b"}\n' % (570306133677760512 + i) for i in range(9))),
])
def test_sql_literals_are_exact_decimals(tmp_path, domain, text):
    src = tmp_path / "ids.src"
    src.write_text(text)
    arc = compress(src, domain)
    assert qh7_rangereader.RangeReader(arc).coltype("id") == exact_qcolumnar.T_DEC
    out = run("qh7", "sql", arc, "SELECT id, n WHERE id = 570306133677760513")
    assert [line.split(",")[0] for line in out.splitlines()] == ["570306133677760513"] * (1 if domain == "qcolumnar"
                                                                                       else 2)
    out = run("qh7", "sql", arc, "SELECT id WHERE id > 570306133677760512 AND id <= 5.70306133677760514e17")
    assert out.splitlines() == (["570306133677760513", "570306133677760514"] if domain == "qcolumnar"
                                else ["570306133677760513", "570306133677760513", "570306133677760514"])
    assert run("qh7", "query", arc, "--eq", "id:570306133677760513", "--select", "id").count("\n") == \
        (1 if domain == "qcolumnar" else 2)


@pytest.mark.parametrize("literal", ["1e5", "1E+5", "100000", "1.0e5", "-2.5E-3"])
def test_sql_takes_exponents_as_query_where_does(tmp_path, literal):
    src = tmp_path / "e.csv"
    src.write_text("v,k\n" + "".join(f"{v},{i}\n" for i, v in enumerate(
        ["100000", "1e5", "99999.99", "-0.0025", "-2.5e-3", "0.1"] * 3)))
    arc = compress(src, "qcolumnar")
    value = Decimal(literal)
    con = duckdb.connect()
    want = [r[0] for r in con.execute(
        f"SELECT k FROM read_csv('{src}', columns={{'v': 'VARCHAR', 'k': 'BIGINT'}}, header=true) "
        f"WHERE CAST(v AS {EXACT}) = ?", [value]).fetchall()]
    assert want
    got = [int(x) for x in run("qh7", "sql", arc, f"SELECT k WHERE v = {literal}").split()]
    assert got == want
    got = [int(line.split(",")[1]) for line in run("qh7", "query", arc, "--where", f"v:{literal}:{literal}").split()]
    assert got == want



# A literal's exponent is held as a number, never expanded: each door answers at once, and as
# the exact values say (the table holds ids 0 to 59 and the decimals 0.5 to 59.5).
HUGE = [
    ("v > 1e999999999", []), ("v > '1e999999999'", []), ("v < 1e999999999", "all"), ("v > -1e999999999", "all"),
    ("v > 1e-999999999", "all"), ("v < 1e-999999999", []), ("id < 1e-999999999", [0]), ("id > 1e999999999", []),
    ("id < -1E+999999999", []), ("id = 1e999999999", []), ("id = 1e-999999999", []), ("id <= 1e4400", "all"),
    ("id BETWEEN 2.5e-999999999 AND 3", [1, 2, 3]), ("v BETWEEN 1e-999999999 AND 1.5e0", [0, 1]),
]


@pytest.mark.parametrize("cond,want", HUGE)
def test_huge_exponents_answer_at_once(tmp_path, cond, want):
    src = tmp_path / "t.csv"
    src.write_text("id,v\n" + "".join(f"{i},{i}.5\n" for i in range(60)))
    arc = compress(src, "qcolumnar")
    want = list(range(60)) if want == "all" else want
    for prog in (["qh7", "sql", arc], ["qh7_sql", arc]):
        t = time.monotonic()
        got = cli_ids(*prog, f"SELECT id WHERE {cond}", timeout=30)
        assert got == want[:50], (prog, cond)
        assert time.monotonic() - t < 20


# ---- bindings: the type from the archive alone ----------------------------------------------

def test_binding_types_come_from_the_archive(tmp_path):
    lines = ['{"id": %d, "big": %d, "dec": %s, "t": "%s"}' % (i, 570306133677760512 + i, ["0.1", "2.5"][i % 2],
                                                           ["7", "x", "8.5"][i % 3]) for i in range(30)]
    lines.append('{"big": 1, "id": "0x1", "dec": 0.5, "t": "y"}')  # verbatim, and not an integer
    src = tmp_path / "b.jsonl"
    src.write_text("\n".join(lines) + "\n")
    arc = compress(src, "qjson")
    assert qh7reader.QH7Reader(arc).schema["coltypes"] == ["int", "int", "dec", "text"]
    schema = qh7_duckdb.schema_of(arc)
    want = {"c0": "VARCHAR", "c1": "BIGINT", "c2": "DOUBLE", "c3": "VARCHAR"}
    assert {e["name"]: e["duckdb_type"] for e in schema} == want
    types = None
    for where in [None, {"c3": ("=", "7")}, {"c3": ("=", "x")}, {"c3": ("=", "8.5")}, {"c2": (2, 3)}]:
        t = qh7_arrow.to_arrow(arc, where=where)
        types = types or t.schema
        assert t.schema == types, where
    assert [str(x) for x in types.types] == ["string", "int64", "double", "string"]
    t = qh7_arrow.to_arrow(arc)
    assert t.column("c1").to_pylist()[:2] == [570306133677760512, 570306133677760513]
    assert t.column("c0").to_pylist()[-1] == "0x1"
    out = run("qh7_duckdb", arc, "SELECT c1 FROM t WHERE c0 = '3'")
    assert out.splitlines()[-1] == "[(570306133677760515,)]"
    assert "schema: " + json.dumps(schema, indent=0) in out
    dst = str(tmp_path / "b.arrow")
    run("qh7", "arrow", arc, dst)
    assert pa.ipc.open_stream(dst).read_all().equals(t)


def test_decimal_ids_keep_every_digit(tmp_path):
    src = tmp_path / "ids.csv"
    src.write_text("".join(f"{570306133677760512 + i},{i}\n" for i in range(5)) + '"570306133677760600",9\n')
    arc = compress(src, "qcolumnar")
    assert qh7reader.QH7Reader(arc).schema["coltypes"][0] == "dec"
    con = duckdb.connect()
    qh7_duckdb.attach_qh7(con, "t", arc)
    assert con.execute("SELECT typeof(c0) FROM t LIMIT 1").fetchone()[0] == "BIGINT"
    want = duckdb.sql(f"SELECT column0 FROM read_csv('{src}', header=false)").fetchall()
    assert con.execute("SELECT c0 FROM t").fetchall() == want
    assert [e["duckdb_type"] for e in qh7_duckdb.schema_of(arc)] == ["BIGINT", "BIGINT"]


# ---- archives keep their bytes -----------------------------------------------------------------

NUMS = ["570306133677760513", "570306133677760512", "0.1", "0.30000000000000004", "2.5E-3", "-0", "1e5"]
PINNED = {  # SHA-256 of the archives as written before queries compared decimals exactly; a table
    # since holds one stream more, its column traits, stored as they are when small (the others keep
    # their bytes: test_qcol_corpus); recorded again, every size kept, when the xz encoders began to fit their dictionary to their input;
    # recorded again when the traits stream took the kinds of the cells (two bytes more per column, nothing else changed)
    "qcolumnar": "aa4e5f8e4db5a3f90b4c084a64ddb23669b69721c71ec5b40a17c7ffacd0aef1",
    "qjson": "c5488493c4580f8d0cf602a843f8139b40da4908e70d07a1f7f07c1c7c1a098e",
    "qjson2": "1a58ca44b1b656a471f0658fd5deb02a690f2cc0a11748e3c3106c29c77a92a3",
}


@pytest.mark.parametrize("domain", sorted(PINNED))
def test_archives_keep_their_bytes(tmp_path, domain):
    if domain == "qcolumnar":
        text = "id,v,name\n" + "".join(f"{i},{NUMS[i % 7]},n{i}\n" for i in range(40)) + '"570306133677760513",0.1,q\n'
    else:
        text = "".join('{"id": %d, "v": %s, "s": "x%d"}\n' % (i, NUMS[i % 7], i % 3) for i in range(40))
        text += '{"id": "0x1", "v": 0.1}\n{"v": 1e-1, "id": 7}\n'
    src = tmp_path / "in"
    src.write_text(text)
    qh7.compress(domain, str(src), str(tmp_path / "out.qh7"), keep_queryable=True, quiet=True)
    assert hashlib.sha256((tmp_path / "out.qh7").read_bytes()).hexdigest() == PINNED[domain]


@pytest.mark.parametrize("domain", ["qcolumnar", "qjson"])
def test_decimal_bounds_on_integer_columns_keep_exactly_their_integers(tmp_path, domain):
    ids = [570306133677760512 + i for i in range(5)]
    src = tmp_path / "i.src"
    src.write_text("".join(f"{i},x\n" for i in ids) if domain == "qcolumnar"
                   else "".join('{"id": %d}\n' % i for i in ids))
    arc = compress(src, domain)
    assert qh7reader.QH7Reader(arc).schema["coltypes"][0] == "int"
    want = [str(i) for i in ids[1:3]]
    lo, hi = "570306133677760512.5", "5.703061336777605145e17"
    assert run("qh7", "query", arc, "--where", f"0:{lo}:{hi}", "--select", "0").split() == want
    rows, _ = qh7_rangereader.RangeReader(arc).scan(where={0: (Decimal(lo), Decimal(hi))}, select=[0])
    assert [str(r[0]) for r in rows] == want
    assert run("qh7", "sql", arc, f"SELECT c0 WHERE c0 > {lo} AND c0 < {hi}").split() == want


@pytest.mark.parametrize("where,want", [
    ("v > -0 AND v < 7", [1, 2]), ("v = 2.5", [2]), ("v <= 0.1", [0, 1]), ("v >= 0.1", [1, 2] + list(range(10, 19))),
    ("v BETWEEN 1 AND 3", [2]), ("v = 0", [0]),
])
def test_sql_on_an_integer_column_of_json_lines_with_other_numbers(tmp_path, where, want):
    """The lines kept verbatim may hold any number under a key the template types as integers."""
    src = tmp_path / "m.jsonl"
    src.write_text('{"id": 0, "v": -0}\n{"v": 0.1, "id": 1}\n{"v": 2.5, "id": 2}\n' +
                   "".join('{"id": %d, "v": 7}\n' % i for i in range(10, 19)))
    arc = compress(src, "qjson")
    assert qh7reader.QH7Reader(arc).schema["coltypes"][1] == "int"
    duck = [r[0] for r in duckdb.sql(f"SELECT id FROM read_json('{src}', format='newline_delimited', "
                                     f"columns={{'id': 'BIGINT', 'v': '{EXACT}'}}) WHERE {where}").fetchall()]
    assert duck == want
    assert cli_ids("sql", arc, f"SELECT id WHERE {where}") == want


# ---- every door types a bound by its column ----------------------------------------------------

IDS = [2 ** 53 - 1, 2 ** 53, 2 ** 53 + 1, 2 ** 63 - 1, 2 ** 63, 2 ** 63 + 1, 2 ** 64 + 5, 12, -7]
VALS = ["0.1", "0.10000000000000001", "0.3", "0.30000000000000004", "5.97", "707", "708.0000000000000001", "-0",
        "1e-7", "2.5E-3", "5.970"]


def bound_table(tmp_path, domain):
    """Ids past 2^53 and 2^63, decimals at the bounds and a number column with every seventh cell
    empty, as a table or as JSON lines (null for an empty cell), and DuckDB's relation over it."""
    rows = [(k, IDS[k % 9], VALS[k % 11], None if k % 7 == 0 else k * 37 % 500) for k in range(77)]
    types = "{'k': 'BIGINT', 'id': 'HUGEINT', 'v': '%s', 'pid': '%s'}" % (EXACT, EXACT)
    if domain == "qcolumnar":
        src = tmp_path / "b.csv"
        src.write_text("k,id,v,pid\n" + "".join(f"{k},{i},{v},{'' if p is None else p}\n" for k, i, v, p in rows))
        rel = f"read_csv('{src}', header=true, columns={types})"
    else:
        src = tmp_path / "b.jsonl"
        src.write_text("".join('{"k": %d, "id": %d, "v": %s, "pid": %s}\n' % (k, i, v, "null" if p is None else p)
                               for k, i, v, p in rows))
        rel = f"read_json('{src}', format='newline_delimited', columns={types})"
    return compress(src, domain), rel


# (column, condition as decimal texts): ranges and equalities whose bounds equal cells in another
# written form, fall between neighbours one double holds alike, or lie past 2^53 and 2^63
QUESTIONS = [
    ("id", (str(2 ** 53), str(2 ** 63))), ("id", ("=", str(2 ** 53 + 1))), ("id", (str(2 ** 63), None)),
    ("id", (None, "-7")), ("v", ("0.1", "0.3")), ("v", ("=", "0.10000000000000001")), ("v", ("5.97", "707")),
    ("v", ("708", None)), ("v", ("=", "5.97")), ("v", ("1E-7", "0.0025")), ("pid", ("100", "200")),
    ("pid", ("=", "37")), ("pid", (None, "36.5")),
]


def as_form(text, form):
    """A bound given as text, int, float or Decimal; None where that form cannot hold it exactly."""
    if text is None or text == "=":
        return text
    d = Decimal(text)
    if form == "text":
        return text
    if form == "int":
        return int(d) if d == int(d) else None
    if form == "float":  # a float bound is the decimal of its shortest text, as repr writes it
        return float(d) if Decimal(repr(float(d))) == d else None
    return d


def duck_keys(rel, col, cond):
    if cond[0] == "=":
        where, params = f"{col} = ?", [Decimal(cond[1])]
    else:
        parts = [(f"{col} >= ?", cond[0]), (f"{col} <= ?", cond[1])]
        where = " AND ".join(p for p, b in parts if b is not None)
        params = [Decimal(b) for _, b in parts if b is not None]
    return sorted(r[0] for r in duckdb.sql(f"SELECT k FROM {rel} WHERE {where}", params=params).fetchall())


@pytest.mark.parametrize("domain", ["qcolumnar", "qjson"])
def test_every_door_types_a_bound_by_its_column(tmp_path, domain):
    qh7_catalog = pytest.importorskip("qh7_catalog")
    qh7remote = pytest.importorskip("qh7remote")
    from range_server import serve
    arc, rel = bound_table(tmp_path, domain)
    names = ["k", "id", "v", "pid"]
    srv, base, _ = serve(tmp_path)
    try:
        remote = qh7remote.RemoteQH7(f"{base}/{os.path.basename(arc)}")
        keys = lambda rows: sorted(int(r[0]) for r in rows)  # noqa: E731
        doors = {
            "QH7Reader": lambda c, p: keys(qh7reader.QH7Reader(arc).scan({c: p}, ["k"])[0]),
            "RangeReader": lambda c, p: keys(qh7_rangereader.RangeReader(arc).scan(where={c: p}, select=["k"])[0]),
            "catalog": lambda c, p: keys(qh7_catalog.QH7Catalog([arc]).scan(where={c: p}, select=["k"])[0]),
            "qh7remote": lambda c, p: keys(remote.query({names.index(c): p}, [0])[0]),
            "read_qh7": lambda c, p: sorted(qh7_duckdb.read_qh7(arc, ["k"], {c: p}, names)[0]
                                            .column("k").to_pylist()),
            "to_arrow": lambda c, p: sorted(qh7_arrow.to_arrow(arc, columns=["k"], where={c: p}, names=names)
                                            .column("k").to_pylist()),
        }
        for col, cond in QUESTIONS:
            want = duck_keys(rel, col, cond)
            for form in ["text", "int", "float", "Decimal"]:
                spec = tuple(as_form(b, form) for b in cond)
                if any(b is None and t is not None for b, t in zip(spec, cond)):
                    continue  # a form that cannot hold this bound
                for door, ask in doors.items():
                    assert ask(col, spec) == want, (door, col, cond, form)
            # the command line, as the README gives it
            if cond[0] == "=":
                args = ["--eq", f"{col}:{cond[1]}"]
            else:
                args = ["--where", f"{col}:{cond[0] or ''}:{cond[1] or ''}"]
            assert sorted(cli_ids("query", arc, *args, "--select", "k", "--limit", "1000")) == want, (col, cond)
        # a text range bound that is no number, on a column of numbers (empty cells apart)
        for door, ask in doors.items():
            with pytest.raises(ValueError, match="^column ('pid'|3) holds numbers, and 'abc' is no number$"):
                ask("pid", ("abc", None))
    finally:
        srv.shutdown()
        srv.server_close()


# ---- every door types a column as DuckDB's read_csv does ---------------------------------------

# Cell forms, each in a column of its own above the cells 1 and 2: a column is one of numbers
# exactly where DuckDB types it so ("007" and "+5" make it text, "-01" and "0.5" do not). DuckDB
# also reads "0x1F" and "0b101" as integers, which the doors keep as text.
FORMS = ["007", "7", "0", "0.5", "00.5", "-01", "-0", "+5", ".5", "5.", "1e3", "1E-3", "0e1", "-.5", "+.5", "000",
         "08", "-007", "-00.5", "01e3", " 5", "5 ", "1_000", "inf", "-inf", "Infinity", "nan", "NaN", "-", "1.2.3",
         "1e", "5e+3", "12345678901234567890", "1.0e400", "true", "$5", "0005.5", '"7"', '"007"']


def test_a_column_is_one_of_numbers_where_duckdb_reads_numbers(tmp_path):
    src = tmp_path / "forms.csv"
    src.write_text(",".join(f"f{i}" for i in range(len(FORMS))) + "\n" + ",".join(FORMS) + "\n" +
                   ",".join("1" for _ in FORMS) + "\n" + ",".join("2" for _ in FORMS) + "\n")
    duck = [t for _, t, *_ in duckdb.sql(f"DESCRIBE SELECT * FROM read_csv('{src}')").fetchall()]
    arc = compress(src, "qcolumnar")
    for reader in (qh7reader.QH7Reader(arc), qh7_rangereader.RangeReader(arc)):
        got = [reader._numeric(f"f{i}") for i in range(len(FORMS))]
        assert dict(zip(FORMS, got)) == {f: t != "VARCHAR" for f, t in zip(FORMS, duck)}


def typing_table(tmp_path):
    """Postal codes with leading zeros (every cell a decimal to the codec), a number column with
    empty cells, a text column of numbers and words, and a column of numbers that DuckDB reads
    as numbers although they start with "-0" or "0."."""
    rows = [("007", "1", "10", "-01"), ("7", "2", "9", "0.5"), ("0007", "", "abc", "0"), ("08", "3.5", "100", "-01"),
            ("10", "", "2", "7"), ("00.5", "10", "", "10"), ("0010", "2.0", "10", "-0")] * 3
    src = tmp_path / "zip.csv"
    src.write_text("k,zip,amount,m,n\n" + "".join(f"{k},{','.join(r)}\n" for k, r in enumerate(rows)))
    return src


# (column, condition): equalities and ranges as texts, as SQL's quoted literals give them
TYPING = [
    ("zip", ("=", "7")), ("zip", ("=", "007")), ("zip", ("0", "1")), ("zip", ("007", "08")), ("zip", ("1", None)),
    ("zip", ("1000", "8")),  # texts whose numbers lie past every zone map
    ("amount", ("=", "2")), ("amount", ("2", "10")), ("amount", ("=", "10.0")), ("amount", (None, "3.5")),
    ("m", ("10", "9")), ("m", ("=", "10")), ("m", ("abc", None)), ("m", ("2", "abc")),
    ("n", ("=", "-1")), ("n", ("=", "0")), ("n", ("-1", "0.5")), ("n", ("=", "-01")),
]


def duck_sql(col, cond):
    if cond[0] == "=":
        return f"{col} = '{cond[1]}'"
    return " AND ".join(f"{col} {op} '{b}'" for op, b in ((">=", cond[0]), ("<=", cond[1])) if b is not None)


def test_every_door_types_a_column_as_duckdb_read_csv(tmp_path):
    qh7_catalog = pytest.importorskip("qh7_catalog")
    qh7remote = pytest.importorskip("qh7remote")
    qh7_cloud = pytest.importorskip("qh7_cloud")
    from range_server import serve
    src = typing_table(tmp_path)
    arc = compress(src, "qcolumnar")
    assert qh7reader.QH7Reader(arc).schema["coltypes"][1:3] == ["dec", "text"]  # what the codec stores
    rel = f"read_csv('{src}')"
    names = ["k", "zip", "amount", "m", "n"]
    store = qh7_cloud.CloudService(str(tmp_path / "store"))
    store.store.put("zip.csv", src.read_bytes())
    srv, base, _ = serve(tmp_path)
    try:
        remote = qh7remote.RemoteQH7(f"{base}/{os.path.basename(arc)}")
        keys = lambda rows: sorted(int(r[0]) for r in rows)  # noqa: E731

        def cli_args(col, cond):
            if cond[0] == "=":
                return ["--eq", f"{col}:{cond[1]}"]
            return ["--where", f"{col}:{cond[0] or ''}:{cond[1] or ''}"]
        doors = {
            "QH7Reader": lambda c, p: keys(qh7reader.QH7Reader(arc).scan({c: p}, ["k"])[0]),
            "RangeReader": lambda c, p: keys(qh7_rangereader.RangeReader(arc).scan(where={c: p}, select=["k"])[0]),
            "catalog": lambda c, p: keys(qh7_catalog.QH7Catalog([arc]).scan(where={c: p}, select=["k"])[0]),
            "qh7remote": lambda c, p: keys(remote.query({names.index(c): p}, [0])[0]),
            "read_qh7": lambda c, p: sorted(qh7_duckdb.read_qh7(arc, ["k"], {c: p}, names)[0].column("k").to_pylist()),
            "to_arrow": lambda c, p: sorted(qh7_arrow.to_arrow(arc, columns=["k"], where={c: p}, names=names)
                                            .column("k").to_pylist()),
            "qh7 query": lambda c, p: sorted(cli_ids("query", arc, *cli_args(c, p), "--select", "k", "--limit", "99")),
            "qh7 sql": lambda c, p: sorted(cli_ids("sql", arc, f"SELECT k WHERE {duck_sql(c, p)}")),
            "/sql": lambda c, p: sorted(int(r[0]) for r in
                                        store.run_sql(f"SELECT k FROM zip.csv WHERE {duck_sql(c, p)}")["rows"]),
        }
        for col, cond in TYPING:
            want = sorted(r[0] for r in duckdb.sql(f"SELECT k FROM {rel} WHERE {duck_sql(col, cond)}").fetchall())
            for door, ask in doors.items():
                assert ask(col, cond) == want, (door, col, cond)
        # the number in the SQL of the DuckDB binding, as DuckDB reads the file
        con = duckdb.connect()
        qh7_duckdb.attach_qh7(con, "t", arc)
        for col, cond in TYPING:
            got = sorted(r[0] for r in con.execute(f"SELECT c0 FROM t WHERE {duck_sql('c' + str(names.index(col)), cond)}")
                         .fetchall())
            want = sorted(r[0] for r in duckdb.sql(f"SELECT k FROM {rel} WHERE {duck_sql(col, cond)}").fetchall())
            assert got == want, (col, cond)
        # a text that is no number, on a column of numbers, is one error in every door
        with pytest.raises(duckdb.ConversionException):
            duckdb.sql(f"SELECT k FROM {rel} WHERE amount = 'abc'").fetchall()
        for cond in [("=", "abc"), ("abc", None)]:
            for door, ask in doors.items():
                if door.startswith("qh7 "):
                    continue
                with pytest.raises(Exception, match="column ('amount'|2) holds numbers, and 'abc' is no number$"):
                    ask("amount", cond)
            for args in (cli_args("amount", cond), ["sql", arc, f"SELECT k WHERE {duck_sql('amount', cond)}"]):
                cmd = ["query", arc, *args] if args[0].startswith("--") else args
                r = subprocess.run([sys.executable, "-m", "qh7", *cmd], capture_output=True, timeout=60, env=ENV)
                assert r.returncode == 2 and r.stderr.decode().count("\n") == 1, (cmd, r.stderr)
                assert r.stderr.decode().rstrip().endswith("holds numbers, and 'abc' is no number"), r.stderr
    finally:
        srv.shutdown()
        srv.server_close()


def test_the_postal_codes_of_a_store_compare_as_numbers_with_their_empty_cells(tmp_path):
    """A number column with empty cells: the store's /sql compares quoted bounds as numbers, as
    DuckDB and every other door do, where the codec types the column as text."""
    qh7_cloud = pytest.importorskip("qh7_cloud")
    src = tmp_path / "sales.csv"
    src.write_text("id,zip\n" + "".join(f"{i},{'' if i % 9 == 0 else 9000 + i * 97 % 21000}\n" for i in range(300)))
    store = qh7_cloud.CloudService(str(tmp_path / "store"))
    store.store.put("sales.csv", src.read_bytes())
    for where in ["zip BETWEEN '10000' AND '20000'", "zip > '9999' AND zip <= '12000'", "zip = '9097'"]:
        want = sorted(r[0] for r in duckdb.sql(f"SELECT id FROM read_csv('{src}') WHERE {where}").fetchall())
        got = sorted(int(r[0]) for r in store.run_sql(f"SELECT id FROM sales.csv WHERE {where}")["rows"])
        assert got == want and want, where


def without_stream(arc, name, dst):
    """A copy of an archive without one of its streams, as written before the codec wrote it."""
    data = open(arc, "rb").read()
    pos = 5

    def varint():
        nonlocal pos
        v = shift = 0
        while True:
            b = data[pos]
            pos += 1
            v |= (b & 127) << shift
            shift += 7
            if b < 128:
                return v
    kept = []
    for _ in range(varint()):
        start = pos
        n = varint()
        stream = data[pos:pos + n]
        pos += n + 1  # the name, then its back-end byte
        body = varint()
        pos += body
        if stream != name.encode():
            kept.append(data[start:pos])
    out = data[:5] + bytes([len(kept)]) + b"".join(kept) + data[pos:]
    open(dst, "wb").write(out)
    return dst


def test_an_archive_without_traits_types_its_columns_by_its_cells(tmp_path):
    src = typing_table(tmp_path)
    arc = without_stream(compress(src, "qcolumnar"), "traits", str(tmp_path / "old.qh7"))
    assert "traits" not in qh7_rangereader.RangeReader(arc)._streams
    rel = f"read_csv('{src}')"
    for col, cond in TYPING:
        want = sorted(r[0] for r in duckdb.sql(f"SELECT k FROM {rel} WHERE {duck_sql(col, cond)}").fetchall())
        assert sorted(int(r[0]) for r in qh7reader.QH7Reader(arc).scan({col: cond}, ["k"])[0]) == want, (col, cond)
        rows, _ = qh7_rangereader.RangeReader(arc).scan(where={col: cond}, select=["k"])
        assert sorted(int(r[0]) for r in rows) == want, (col, cond)
    assert run("qh7", "decompress", arc, str(tmp_path / "old.csv"))
    assert (tmp_path / "old.csv").read_bytes() == src.read_bytes()


@settings(max_examples=30, deadline=None, suppress_health_check=list(HealthCheck))
@given(cells=st.lists(st.one_of(st.sampled_from(["10", "9", "abc", "100", "2", "", "Zürich", "zz", "Ω", "1e3", "007",
                                                 "-1", "A", "a b"]),
                                st.text(st.characters(min_codepoint=32, max_codepoint=0x3ff,
                                                      blacklist_characters=',"\r\n'), max_size=4)),
                      min_size=1, max_size=30),
       bounds=st.tuples(st.one_of(st.none(), st.sampled_from(["", "1", "10", "9", "a", "Z", "Ω", "abc"])),
                        st.one_of(st.none(), st.sampled_from(["", "1", "10", "9", "a", "z", "Ω", "abd"]))))
def test_a_text_range_orders_by_code_point_in_the_core(tmp_path_factory, cells, bounds):
    """On a text column a text range keeps the cells between its bounds in code-point order (as
    DuckDB orders VARCHAR), the empty cells (NULL) apart; an empty side is open."""
    d = tmp_path_factory.mktemp("trange")
    src = d / "t.csv"
    src.write_text("k,t\n" + "".join(f"{i},{c}\n" for i, c in enumerate(cells + ["word"])), encoding="utf-8")
    arc = str(d / "t.qh7")
    qh7.compress("qcolumnar", str(src), arc, keep_queryable=True, quiet=True)
    lo, hi = bounds
    assume(lo or hi)  # a range with a bound
    want = [i for i, c in enumerate(cells + ["word"]) if c != "" and (not lo or c >= lo) and (not hi or c <= hi)]
    rows, _ = qh7_rangereader.RangeReader(arc).scan(where={"t": (lo, hi)}, select=["k"])
    assert [int(r[0]) for r in rows] == want
    rows, _ = qh7reader.QH7Reader(arc).scan({"t": (lo, hi)}, ["k"])
    assert [int(r[0]) for r in rows] == want
