"""Arrow tables from reader rows: references, projection, predicates, type words and the
cell conversion, each checked against the plain-Python model of the conversion."""
import gc

import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from bindings_fixtures import FakeReader, model_read, outcome

import qh7_duckdb

CELLS = [" 7 ", "1_000", "\u0663", "inf", "-Infinity", "nan", "x", "", str(2**63), str(-2**63),
         str(2**63 - 1), "1e400", "-1e-400", "+5", "1__0", "_1", "0x10", "1.5", " -2.5e3 ",
         "\x1c9", "\u00a012\u2003", "caf\u00e9", "\"quoted, text\"", None]


@pytest.fixture
def reader(monkeypatch):
    def install(coltypes, rows, stats=None):
        fake = FakeReader(coltypes, rows, stats)
        monkeypatch.setattr(qh7_duckdb, "QH7Reader", fake)
        FakeReader.calls.clear()
        return fake
    return install


def both(reader, coltypes, rows, **kw):
    reader(coltypes, rows)
    got = outcome(lambda: qh7_duckdb.read_qh7("a.qh7", **kw)[0])
    want = outcome(lambda: model_read(coltypes, rows, **kw))
    return got, want


# the fixture only replaces the reader, which every example sets anew
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.data())
def test_conversion_matches_model(monkeypatch, data):
    ncol = data.draw(st.integers(1, 4))
    coltypes = data.draw(st.lists(st.sampled_from(["int", "dec", "text", "bool"]), min_size=ncol, max_size=ncol))
    cell = st.one_of(st.sampled_from(CELLS), st.integers(-2**64, 2**64).map(str),
                     st.floats(allow_nan=True).map(repr), st.text(max_size=6))
    rows = data.draw(st.lists(st.lists(cell, min_size=ncol, max_size=ncol), max_size=8))
    types = data.draw(st.none() | st.dictionaries(st.sampled_from(["c0", "c1", "c2", "c3"]),
                                                   st.sampled_from(["int", "double", "float", "string", "", "BIGINT"])))
    fake = FakeReader(coltypes, rows)
    monkeypatch.setattr(qh7_duckdb, "QH7Reader", fake)
    got = outcome(lambda: qh7_duckdb.read_qh7("a.qh7", types=types)[0])
    assert got == outcome(lambda: model_read(coltypes, rows, types=types))


@pytest.mark.parametrize("coltypes,rows,kw,expect", [
    # no rows: projected columns with their types, zero rows
    (["int", "dec", "text"], [], {}, ("c0: int64", "c1: double", "c2: string")),
    (["int", "dec"], [], {"columns": []}, ()),
    (["int", "dec", "text"], [["1", "2", "x"]], {"columns": ["c2", 0]}, ("c2: string", "c0: int64")),
    (["int", "text"], [["1", "x"]], {"columns": [1, 1, "c1"]}, ("c1: string",)),
    (["text", "int"], [["1", "2"]], {"types": {"c0": "float", "c1": "string"}}, ("c0: double", "c1: string")),
    (["int"], [["1"]], {"types": {"c0": "BIGINT"}}, ("c0: string",)),
    (["int"], [["1"]], {"types": {"c0": ""}}, ("c0: int64",)),
    (["int", "int"], [["1", "2"]], {"names": ["a", "a"]}, ("a: int64",)),
    (["int", "text"], [["1", "x"]], {"names": ["0", "1"], "columns": ["0"]}, ("0: int64",)),
])
def test_edge_cases(reader, coltypes, rows, kw, expect):
    got, want = both(reader, coltypes, rows, **kw)
    assert got == want
    assert got[0] == "table" and tuple(got[1].splitlines()) == expect


@pytest.mark.parametrize("coltypes,rows,want", [
    # a value that does not fit the archive's type makes the column text, never an error
    (["int"], [["x"]], "string"),
    (["int"], [["5"], ["0x1"]], "string"),
    (["dec"], [["1,5"]], "string"),
    (["int"], [[str(2**63)]], "string"),
    # no value is rounded: float64 only where it holds every value exactly
    (["dec"], [["570306133677760513"], ["570306133677760512"]], "int64"),
    (["dec"], [["0.1"], ["2.50"], ["1e5"], [None]], "double"),
    (["dec"], [["0.1000000000000000001"]], "string"),
    (["dec"], [["9007199254740993"], ["0.5"]], "string"),
    (["dec"], [["081109"], ["1"]], "string"),
    (["text"], [["1"], [None], ["-3"]], "int64"),
    (["text"], [["1.5"], ["x"]], "string"),
    (["int"], [], "int64"),
    (["dec"], [[None]], "double"),
])
def test_archive_types(reader, coltypes, rows, want):
    got, model = both(reader, coltypes, rows)
    assert got == model and got[1] == f"c0: {want}"
    reader(coltypes, rows)
    assert qh7_duckdb.schema_of("a.qh7")[0]["duckdb_type"] == {"int64": "BIGINT", "double": "DOUBLE"}.get(want, "VARCHAR")


@pytest.mark.parametrize("coltypes,rows,kw,kind,message", [
    (["int"], [["x"]], {"types": {"c0": "int"}}, ValueError, "invalid literal for int() with base 10: 'x'"),
    (["text"], [[""]], {"types": {"c0": "int"}}, ValueError, "invalid literal for int() with base 10: ''"),
    (["dec"], [["1,5"]], {"types": {"c0": "double"}}, ValueError, "could not convert string to float: '1,5'"),
    (["int"], [[str(2**63)], ["x"]], {"types": {"c0": "int"}}, ValueError, "invalid literal for int() with base 10: 'x'"),
    (["int"], [[str(2**63)]], {"types": {"c0": "int"}}, OverflowError, None),
    (["int", "int"], [["1"]], {}, IndexError, "list index out of range"),
    (["int", "int"], [["1", "2"]], {"columns": ["nope"]}, ValueError, "unknown column 'nope'"),
    (["int", "int"], [["1", "2"]], {"where": {"c9": (1, 2)}}, ValueError, "unknown column 'c9'"),
    (["int", "int"], [["1", "2"]], {"names": ["a"]}, IndexError, "list index out of range"),
    (["int"], [["1"]], {"columns": [5]}, IndexError, "list index out of range"),
])
def test_errors(reader, coltypes, rows, kw, kind, message):
    got, want = both(reader, coltypes, rows, **kw)
    assert got == want and got[1] == kind.__name__
    if message:
        assert got[2] == message


def test_pushdown_and_stats(reader):
    stats = {"matched": 1, "groups_skipped": 3}
    fake = reader(["int", "dec", "text"], [["1", "2.5", "a"]], stats)
    t, s = qh7_duckdb.read_qh7("a.qh7", ["c2", 0], {"c1": (1, None), 1: ("=", "2.5"), "c0": (None, 9)})
    assert s is stats and fake.path == "a.qh7"
    # later references to the same column replace the earlier predicate; order of first key kept;
    # the types come from one scan of the projected columns without predicates
    assert FakeReader.calls == [({1: ("=", "2.5"), 0: (None, 9)}, [2, 0]), (None, [2, 0])]
    qh7_duckdb.read_qh7("a.qh7", where={})
    assert FakeReader.calls[-1] == (None, None)


def test_resolve():
    names = ["a", "0", "a"]
    assert [qh7_duckdb._resolve(c, names) for c in ("a", "0", 2, 1.9, True)] == [0, 1, 2, 1, True]
    with pytest.raises(ValueError):
        qh7_duckdb._resolve("b", names)


def test_zero_copy_and_release(reader):
    n = 300_000
    rows = [(str(i), f"{i}.25", f"text-{i}", None if i % 7 == 0 else str(-i)) for i in range(n)]
    reader(["int", "dec", "text", "int"], rows)
    before = pa.total_allocated_bytes()
    t, _ = qh7_duckdb.read_qh7("a.qh7")
    # the columns live in buffers the binding made, handed over without a copy
    assert pa.total_allocated_bytes() - before < 0.05 * t.nbytes
    for col in t.columns:
        col.validate(full=True)
    assert t.column("c0")[n - 1].as_py() == n - 1 and t.column("c1")[3].as_py() == 3.25
    assert t.column("c3").null_count == len(range(0, n, 7)) and t.column("c3")[8].as_py() == -8
    assert t.column("c2")[12345].as_py() == "text-12345"
    sliced = t.slice(1000, 5).to_pydict()
    assert sliced["c2"] == [f"text-{i}" for i in range(1000, 1005)]
    del t, sliced
    gc.collect()
    assert pa.total_allocated_bytes() <= before + 1024
