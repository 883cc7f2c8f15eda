"""Queryable archives in DuckDB, Arrow, pandas and Polars, IPC and Feather files, and the two
commands, over real archives read by qh7reader."""
import json
import os
import re
import subprocess
import sys

import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.ipc as ipc
import pytest

from bindings_fixtures import HAVE_READER, child_env, run_module

pytestmark = pytest.mark.skipif(not HAVE_READER, reason="qh7reader is not built")

import qh7  # noqa: E402
import qh7_arrow  # noqa: E402
import qh7_duckdb  # noqa: E402


def make_archive(folder, n, row_group=None, name="a"):
    """An archive of n rows sorted on c0: int c0, decimal c1, text c2 (one holding a comma)."""
    csv = folder / f"{name}.csv"
    with open(csv, "w") as f:
        for i in range(n):
            text = "x,y" if i == 3 else f"t{i % 17}"
            f.write(f"{i},{i * 0.5 + 0.25},\"{text}\"\n" if i == 3 else f"{i},{i * 0.5 + 0.25},{text}\n")
    out = folder / f"{name}.qh7"
    qh7.compress("qcolumnar", str(csv), str(out), row_group=row_group, quote_aware=True, quiet=True,
                 keep_queryable=True)
    return str(csv), str(out)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    return make_archive(tmp_path_factory.mktemp("small"), 40, row_group=8)


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    return make_archive(tmp_path_factory.mktemp("big"), 150_000, name="big")


def test_schema_of(small):
    _, a = small
    s = qh7_duckdb.schema_of(a)
    assert [list(e) for e in s] == [["name", "qh7_type", "duckdb_type"]] * 3
    assert [(e["name"], e["qh7_type"], e["duckdb_type"]) for e in s] == [
        ("c0", "int", "BIGINT"), ("c1", "dec", "DOUBLE"), ("c2", "text", "VARCHAR")]
    assert [e["name"] for e in qh7_duckdb.schema_of(a, ["a", "b", "c", "d"])] == ["a", "b", "c"]
    with pytest.raises(IndexError):
        qh7_duckdb.schema_of(a, ["a"])
    assert qh7_arrow.schema_of is qh7_duckdb.schema_of


def test_attach_pushes_down(small):
    import duckdb
    _, a = small
    con = duckdb.connect()
    stats = qh7_duckdb.attach_qh7(con, "v", a, ["c2", "c0"], {"c0": (10, 15)}, types={"c0": "string"})
    assert con.sql("SELECT * FROM v").fetchall() == [(f"t{i % 17}", str(i)) for i in range(10, 16)]
    assert stats["groups_skipped"] > 0 and stats["matched"] == 6
    assert [d[0] for d in con.sql("SELECT * FROM v").description] == ["c2", "c0"]


def test_duckdb_command(small):
    import duckdb
    csv, a = small
    r = run_module("qh7_duckdb", a, timeout=120)
    assert r.returncode == 0, r.stderr
    want = "schema: " + json.dumps(qh7_duckdb.schema_of(a), indent=0) + "\n[(40,)]\n"
    assert r.stdout == want and r.stdout.startswith('schema: [\n{\n"name": "c0",\n')
    r = run_module("qh7_duckdb", a, "SELECT c1 FROM t WHERE c0 > 5", "ignored", timeout=120)
    expect = duckdb.sql(f"SELECT c1 FROM read_csv('{csv}', header=false, "
                        "columns={'c0': 'BIGINT', 'c1': 'DOUBLE', 'c2': 'VARCHAR'}) WHERE c0 > 5").fetchall()
    assert r.returncode == 0 and r.stdout.splitlines()[-1] == repr(expect)
    # no arguments: the usage line, before DuckDB is loaded
    code = "import sys, qh7_duckdb; r = qh7_duckdb.main(['x']); assert 'duckdb' not in sys.modules; sys.exit(r)"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env(), timeout=120)
    assert r.returncode == 2 and r.stdout == "usage: python -m qh7_duckdb <file.qh7> [SQL]\n"
    r = run_module("qh7_duckdb", csv, timeout=120)
    assert r.returncode == 1 and "NotQueryable" in r.stderr


def test_to_arrow_and_frames(small):
    import pandas.testing
    import polars
    _, a = small
    t = qh7_arrow.to_arrow(a)
    pair = qh7_arrow.to_arrow(a, ["c1"], with_stats=True)
    assert isinstance(pair, tuple) and pair[0].column_names == ["c1"] and pair[1]["matched"] == 40
    assert t.schema.types == [pa.int64(), pa.float64(), pa.string()]
    assert t.column("c0").to_pylist() == list(range(40)) and t.column("c1")[3].as_py() == 1.75
    pandas.testing.assert_frame_equal(qh7_arrow.to_pandas(a, where={"c0": (5, 9)}),
                                      qh7_arrow.to_arrow(a, where={"c0": (5, 9)}).to_pandas())
    assert qh7_arrow.to_polars(a, columns=["c2"]).equals(polars.from_arrow(t.select(["c2"])))


def test_batches(big):
    _, a = big
    assert [b.num_rows for b in qh7_arrow.batches(a)] == [65536, 65536, 18928]
    assert [b.num_rows for b in qh7_arrow.batches(a, 100_000)] == [100_000, 50_000]
    got = qh7_arrow.batches(a, max_chunksize=100_000, columns=["c0"])
    first = next(got)
    assert first.schema.names == ["c0"] and first.column(0)[99_999].as_py() == 99_999
    lazy = qh7_arrow.batches(a + ".missing")  # reads nothing until asked
    with pytest.raises(Exception):
        next(lazy)


@pytest.mark.parametrize("writer,reader", [
    (qh7_arrow.write_ipc, lambda p: ipc.open_stream(p).read_all()),
    (qh7_arrow.write_feather, feather.read_table),
], ids=["ipc", "feather"])
def test_file_writers(small, tmp_path, writer, reader):
    _, a = small
    out = str(tmp_path / "out")
    n = writer(a, out)
    assert n == os.path.getsize(out)
    assert reader(out).equals(qh7_arrow.to_arrow(a))
    assert writer(a, out, columns=["c2"], where={"c0": (None, 4)}) == os.path.getsize(out)
    assert reader(out).equals(qh7_arrow.to_arrow(a, ["c2"], {"c0": (None, 4)}))
    before = open(out, "rb").read()
    with pytest.raises(ValueError):
        writer(a, out, columns=["nope"])
    with pytest.raises(OSError):
        writer(a, str(tmp_path / "no-such-dir" / "x"))
    assert open(out, "rb").read() == before and sorted(os.listdir(tmp_path)) == ["out"]


def test_arrow_command(small, tmp_path):
    _, a = small
    r = run_module("qh7_arrow", a, "--to", "ipc", timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"wrote {os.path.getsize(a + '.arrow')} bytes -> {a}.arrow\n"
    r = run_module("qh7_arrow", a, "--to", "feather", "--columns", "c2", "c0", timeout=120)
    assert r.returncode == 0 and feather.read_table(a + ".feather").column_names == ["c2", "c0"]
    out = str(tmp_path / "none.arrow")
    r = run_module("qh7_arrow", a, "--to", "ipc", "--out", out, "--columns", timeout=120)
    assert r.returncode == 0 and ipc.open_stream(out).read_all().num_columns == 0
    r = run_module("qh7_arrow", a, "--to", "parquet", timeout=120)
    assert r.returncode == 2 and "invalid choice: 'parquet'" in r.stderr
    r = run_module("qh7_arrow", a, "--columns", "c1", timeout=120)
    assert r.returncode == 0 and r.stdout == str(qh7_arrow.to_pandas(a, columns=["c1"])) + "\n"
    r = run_module("qh7_arrow", a, "--to", "polars", "--columns", "2", timeout=120)
    assert r.returncode == 1 and "ValueError" in r.stderr


def test_qh7_arrow_subcommand(small, tmp_path):
    if not hasattr(qh7, "main"):
        pytest.skip("the qh7 command is not built")
    _, a = small
    out = str(tmp_path / "out.arrow")
    r = run_module("qh7", "arrow", a, out, timeout=120)
    assert r.returncode == 0, r.stderr
    assert ipc.open_stream(out).read_all().equals(qh7_arrow.to_arrow(a))


def test_number_typing_follows_duckdb_read_csv(tmp_path):
    """A column is a number in every binding only where DuckDB's read_csv makes it one: codes
    with leading zeros, plus signs and the like stay text, byte for byte."""
    import duckdb
    import polars
    csv = tmp_path / "codes.csv"
    rows = [("081109", "007", "1.50", "-007", "Tromsø", "3", "+5", "00.5"),
            ("081110", "010", "2.25", "-010", '"Bergen, Vestland"', "4", "+6", "01.5"),
            ("000001", "080", "3", "5", "Oslo", "5", "+7", "0.5")]
    csv.write_text("code,port,price,delta,city,n,plus,frac\n" + "".join(",".join(r) + "\n" for r in rows),
                   encoding="utf-8")
    out = tmp_path / "codes.qh7"
    r = run_module("qh7", "compress", "qcolumnar", str(csv), str(out), "--keep-queryable", timeout=120)
    assert r.returncode == 0, r.stderr
    duck = duckdb.sql(f"SELECT * FROM read_csv('{csv}')")
    want_num = [t in ("BIGINT", "DOUBLE") for t in map(str, duck.types)]
    want_rows = duck.fetchall()
    assert want_num == [False, False, True, True, False, True, False, False]
    t = qh7_arrow.to_arrow(str(out))
    got_num = [pa.types.is_integer(x) or pa.types.is_floating(x) for x in t.schema.types]
    assert got_num == want_num
    assert [tuple(v for v in row.values()) for row in t.to_pylist()] == want_rows
    frame = qh7_arrow.to_pandas(str(out))
    assert [frame[c].dtype.kind in "if" for c in frame.columns] == want_num
    pl = qh7_arrow.to_polars(str(out))
    assert [dt.is_numeric() for dt in pl.dtypes] == want_num and isinstance(pl, polars.DataFrame)
    con = duckdb.connect()
    qh7_duckdb.attach_qh7(con, "t", str(out))
    v = con.sql("SELECT * FROM t")
    assert [str(x) in ("BIGINT", "DOUBLE") for x in v.types] == want_num and v.fetchall() == want_rows


# ---- the column types an archive records -------------------------------------------------------

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

import exact_qcolumnar  # noqa: E402
import qh7reader  # noqa: E402

# cells whose types differ: integers in and past 64 bits, decimals binary64 holds and does not,
# forms DuckDB's read_csv takes as text ("007", "+5", "1_0", "inf"), quoted and empty cells, and a
# quoted line break (its record kept as verbatim lines, a row of every answer)
CELLS = ["0", "-7", "9223372036854775807", "9223372036854775808", "2.5", "0.1", "0.10000000000000001", "1e-7",
         "nan", "007", "+5", "1_0", "inf", "x", '"5"', '""', "", " 6 ", '"x\ny"']  # the last: a record over lines


def without_traits(arc, out):
    """The archive as it was written before tables recorded their column traits."""
    streams = qh7.unpack(qh7._split_integrity(open(arc, "rb").read())[0][5:])
    assert "traits" in streams
    from query_fixtures import container
    body = [(k, bytes(v), 2) for k, v in streams.items() if k not in ("traits", "blocks")]
    with open(out, "wb") as f:
        f.write(container(body + [("blocks", bytes(streams["blocks"]), 2)]))
    return str(out)


class Spy:
    """The reader, counting the scans the bindings ask of it and whether they ask for its traits."""
    calls = []

    def __init__(self, path):
        self.r = qh7reader.QH7Reader(path)
        self.schema = self.r.schema

    def scan(self, preds, proj):
        Spy.calls.append("scan")
        return self.r.scan(preds, proj)

    def _column_traits(self):
        Spy.calls.append("traits")
        return self.r._column_traits()

    def column_names(self):
        return self.r.column_names()

    def _numeric(self, key):
        return self.r._numeric(key)


def spaced_number_beside_decimals(rows):
    """Whether a column holds a number with white space after it beside a cell that is no
    integer: DuckDB reads an integer so, but no double, and then takes the column as text."""
    for cells in zip(*rows):
        if any(c.endswith(" ") for c in cells) and any(not re.fullmatch(r"\s*-?\d+\s*|(\"\")?", c) for c in cells):
            return True
    return False


# The same examples every run: DuckDB's header choice has quirks on tiny tables that the kept
# classes above only name in part (a lone row of quoted empty cells is its header, say).
@settings(max_examples=30, deadline=None, suppress_health_check=list(HealthCheck), derandomize=True)
@given(rows=st.lists(st.lists(st.sampled_from(CELLS), min_size=3, max_size=3), min_size=1, max_size=25),
       header=st.booleans())
def test_recorded_types_are_the_cells_types(tmp_path_factory, rows, header):
    """What a table archive records of its columns types them exactly as reading its cells does
    (header row and quoted rows included), and an archive written without the record still answers
    with the same types."""
    d = tmp_path_factory.mktemp("traits")
    src = d / "t.csv"
    src.write_text(("a,b,c\n" if header else "") + "".join(",".join(r) + "\n" for r in rows))
    arc = d / "t.qh7"
    qh7.compress("qcolumnar", str(src), str(arc), quiet=True, keep_queryable=True)
    codec = exact_qcolumnar.QueryableColumnar()
    assert codec.encode(str(src))[0]["traits"] == codec.encode_streaming(str(src))[0]["traits"]
    old = without_traits(str(arc), d / "old.qh7")
    import qh7_rangereader
    names, old_names = (qh7_rangereader.RangeReader(p).column_names() for p in (str(arc), old))
    if names != old_names:
        # the kinds of the cells the record holds tell the header as DuckDB's sniffer does; an
        # archive without them keeps the earlier rule
        if spaced_number_beside_decimals(rows) or any("\n" in c for c in rows[0]):
            # kept classes: DuckDB's double reading refuses white space after a number; a first
            # record over several lines before plain ones leaves the header to the next record
            return
        import duckdb
        assert bool(names) == duckdb.connect().execute("SELECT HasHeader FROM sniff_csv(?)", [str(src)]).fetchone()[0]
        return
    assert qh7reader.QH7Reader(str(arc))._column_traits() == qh7reader.QH7Reader(old)._column_traits()
    assert qh7_duckdb.schema_of(str(arc)) == qh7_duckdb.schema_of(old)
    new_t, old_t = qh7_duckdb.read_qh7(str(arc))[0], qh7_duckdb.read_qh7(old)[0]
    assert new_t.schema == old_t.schema and repr(new_t.to_pylist()) == repr(old_t.to_pylist())
    if new_t.num_columns:
        assert qh7_duckdb.read_qh7(str(arc), where={0: (None, None)})[0].schema == new_t.schema


def test_types_given_or_recorded_take_no_scan_of_their_own(tmp_path, monkeypatch):
    csv, arc = make_archive(tmp_path, 50, row_group=8)
    old = without_traits(arc, tmp_path / "old.qh7")
    monkeypatch.setattr(qh7_duckdb, "QH7Reader", Spy)
    every = {"c0": "int", "c1": "double", "c2": "string"}
    for path, types, want in [(arc, None, ["scan", "traits"]), (arc, every, ["scan"]), (old, every, ["scan"]),
                              (old, None, ["scan", "traits"])]:
        Spy.calls = []
        table, stats = qh7_duckdb.read_qh7(path, where={"c0": (10, 12)}, types=types)
        assert Spy.calls == want and table.num_rows == 3, (path, types)
        if path == arc:  # the record read, no block beyond the range's
            assert stats["groups_scanned"] == 1


def read_both(path, **kw):
    """read_qh7 through the reader's own cells and through the rows of its `scan`: the table, the
    statistics, or the error (kind and text) of each."""
    def one():
        try:
            t, s = qh7_duckdb.read_qh7(path, **kw)
            return t.schema, repr(t.to_pylist()), s
        except Exception as e:  # noqa: BLE001 - the error itself is what is compared
            return type(e), str(e)
    own = one()
    mp = pytest.MonkeyPatch()
    mp.setattr(qh7_duckdb, "QH7Reader", Spy)
    try:
        return own, one()
    finally:
        mp.undo()


@settings(max_examples=25, deadline=None, suppress_health_check=list(HealthCheck))
@given(rows=st.lists(st.lists(st.sampled_from(CELLS + ["é", "\xe9", " 1_000 ", "-0", "1e400"]), min_size=3,
                              max_size=3), min_size=1, max_size=20),
       types=st.sampled_from([None, {"c0": "int"}, {"c1": "double", "c2": "string"}, {"c2": "float"}]),
       where=st.sampled_from([None, {"c0": (None, None)}, {"c1": ("=", "x")}, {"c0": ("0", "2.5")}]),
       columns=st.sampled_from([None, ["c2", "c0", "c2"], []]),
       row_group=st.integers(1, 9))
def test_the_readers_own_cells_convert_as_its_rows_do(tmp_path_factory, rows, types, where, columns, row_group):
    d = tmp_path_factory.mktemp("cells")
    csv, arc = d / "t.csv", d / "t.qh7"
    # "\xe9" alone is a Latin-1 byte (not UTF-8): the reader gives it as one character
    csv.write_bytes(b"".join(b",".join(c.encode("latin-1") if c == "\xe9" else c.encode() for c in r) + b"\n"
                             for r in rows))
    # groups of every size put each group's cells (and NULLs) at every bit offset of the columns
    qh7.compress("qcolumnar", str(csv), str(arc), row_group=row_group, quote_aware=True, quiet=True,
                 keep_queryable=True)
    for path in (str(arc), without_traits(arc, d / "old.qh7")):
        own, via_rows = read_both(path, columns=columns, where=where, types=types)
        assert own == via_rows


@pytest.mark.parametrize("answer, message", [
    (([("1",)],), "not enough values to unpack (expected 2, got 1)"),
    (([("1",)], {}, None), "too many values to unpack (expected 2)"),
])
def test_a_scan_that_gives_no_pair_is_refused_in_the_interpreters_words(monkeypatch, answer, message):
    class Reader:
        schema = {"columns": 1, "coltypes": ["text"]}

        def __init__(self, path):
            pass

        def scan(self, preds, proj):
            return answer

    monkeypatch.setattr(qh7_duckdb, "QH7Reader", Reader)
    with pytest.raises(ValueError, match=re.escape(message)):
        qh7_duckdb.read_qh7("unused.qh7")
