"""Parquet/ORC to queryable archive and back: sidecar, typed restore, command line."""
import datetime
import glob
import io
import json
import os
import tempfile

import pyarrow as pa
import pyarrow.csv as pcsv
import pyarrow.orc as porc
import pyarrow.parquet as pq
import pytest

from bindings_fixtures import HAVE_READER, run_module
from conftest import SHARED_DATA

import parquet_bridge as pb
import qh7


def csv_text(table):
    b = io.BytesIO()
    pcsv.write_csv(table, b, pcsv.WriteOptions(include_header=False))
    return b.getvalue()


@pytest.fixture
def tmpdir_only(tmp_path, monkeypatch):
    """Work in tmp_path, with the system's temporary directory inside it, so that any temporary
    file left behind shows."""
    scratch = tmp_path / "sys-tmp"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    monkeypatch.chdir(tmp_path)
    return tmp_path


def leftovers(tmp_path):
    return sorted(p.name for p in (tmp_path / "sys-tmp").iterdir())


MIXED = pa.table({
    "id": pa.array([3, 1, 2, None], pa.int64()),
    "s": ["a,b", None, "", "NA"],
    "f": [float("nan"), 1.5, None, -0.0],
    "na\u00efve \U0001F600": ["x", "y\"q", "z\nw", "null"],
    "ok": [True, None, False, True],
    "d": pa.array([datetime.date(2020, 1, 2), None, datetime.date(1969, 12, 31), datetime.date(2038, 1, 19)]),
    "ts": pa.array([0, None, 1_600_000_000_123_456, -1], pa.timestamp("us")),
    "tz": pa.array([0, 1, None, 1_600_000_000_000], pa.timestamp("ms", tz="UTC")),
    "h": pa.array([0.5, None, 65504.0, float("inf")], pa.float16()),
    "i8": pa.array([-128, 127, None, 0], pa.int8()),
    "u64": pa.array([2**64 - 1, 0, None, 7], pa.uint64()),
})


def test_to_and_from_keep_every_value(tmpdir_only, capsys):
    pq.write_table(MIXED, "a.parquet", compression="zstd")
    info = pb.to_qh7("a.parquet")
    assert list(info) == ["rows", "cols", "source_bytes", "qh7", "ratio", "out", "schema_path"]
    assert info["out"] == "a.qh7" and info["schema_path"] == "a.qh7.schema.json"
    assert (info["rows"], info["cols"]) == (4, MIXED.num_columns)
    assert info["source_bytes"] == os.path.getsize("a.parquet") and info["qh7"] == os.path.getsize("a.qh7")
    side = open("a.qh7.schema.json", "rb").read()
    expect = {"columns": [{"name": f.name, "type": str(f.type)} for f in MIXED.schema],
              "rows": 4, "header": False, "cluster_by": None}
    assert side == json.dumps(expect).encode("ascii")  # ASCII, one line, no final newline

    restored = pb.from_qh7("a.qh7", as_table=True)
    assert restored.schema == MIXED.schema
    assert csv_text(restored) == csv_text(MIXED)
    assert restored.column("s").to_pylist() == ["a,b", None, "", "NA"]
    assert restored.column("s").null_count == 1
    assert leftovers(tmpdir_only) == []

    # the CSV form: exactly what the writer wrote, no header line
    assert pb.from_qh7("a.qh7") == "a.qh7.csv"
    assert open("a.qh7.csv", "rb").read() == csv_text(MIXED)
    assert pb.from_qh7("a.qh7", "x.csv", as_table=True).num_rows == 4 and os.path.exists("x.csv")


@pytest.mark.parametrize("table", [
    pa.table({"only": pa.array([None, 5, None], pa.int64())}),       # a null row is an empty line
    pa.table({"only": pa.array([None, "", None], pa.string())}),
    pa.table({"a": pa.array([], pa.int32()), "b": pa.array([], pa.string())}),  # no line at all
], ids=["one-int-column-nulls", "one-text-column-nulls", "no-rows"])
def test_restore_shapes_the_reader_would_drop(tmpdir_only, capsys, table):
    pq.write_table(table, "t.parquet")
    pb.to_qh7("t.parquet")
    restored = pb.from_qh7("t.qh7", as_table=True)
    assert restored.schema == table.schema and restored.to_pydict() == table.to_pydict()


def test_without_sidecar_reader_defaults(tmpdir_only, capsys):
    pq.write_table(pa.table({"a": [1, 2, 3]}), "t.parquet")
    pb.to_qh7("t.parquet", "t.qh7")
    os.remove("t.qh7.schema.json")
    assert pb.load_schema("t.qh7") is None
    # the first data row becomes the column names
    assert pb.from_qh7("t.qh7", as_table=True).column_names == ["1"]


@pytest.mark.parametrize("header,names", [(True, ["x"]), (None, ["x"]), (False, ["a"])])
def test_header_flag_and_types_by_name(tmpdir_only, capsys, header, names):
    pq.write_table(pa.table({"a": [1.0, 2.0]}), "t.parquet")
    pb.to_qh7("t.parquet")
    side = {"columns": [{"name": "x", "type": "int64"}], "rows": 2, "header": header}
    if header is False:
        side["columns"][0]["name"] = "a"
    with open("t.qh7.schema.json", "w") as f:
        json.dump(side, f)
    # without "header" false the first line is the header; the recorded types still apply by name
    t = pb.from_qh7("t.qh7", as_table=True)
    assert t.column_names == (["a"] if header is False else ["1"])
    if header is False:
        assert t.schema.field("a").type == pa.int64()


def test_sidecar_errors(tmpdir_only, capsys):
    pq.write_table(pa.table({"a": [1]}), "t.parquet")
    pb.to_qh7("t.parquet")
    for side, kind, key in [({"rows": 1, "header": False}, KeyError, "columns"),
                            ({"columns": [{"name": "a"}], "header": False}, KeyError, "type")]:
        with open("t.qh7.schema.json", "w") as f:
            json.dump(side, f)
        with pytest.raises(kind, match=key):
            pb.from_qh7("t.qh7", as_table=True)
        assert leftovers(tmpdir_only) == []


@pytest.mark.parametrize("text,expect", [
    ("int8", pa.int8()), ("uint64", pa.uint64()), ("float", pa.float32()), ("double", pa.float64()),
    ("halffloat", pa.float16()), ("large_string", pa.large_string()), ("bool", pa.bool_()),
    ("date32[day]", pa.date32()), ("date64[ms]", pa.date64()), ("string", pa.string()),
    ("timestamp[ms]", pa.timestamp("ms")), ("timestamp[ ms ]", pa.timestamp("ms")),
    ("timestamp[us, tz=UTC]", pa.timestamp("us")), ("timestamp[ns,tz=+01:00]", pa.timestamp("ns")),
    ("timestamp[ps]", None), ("Timestamp[ms]", None), ("timestamp[]", None), ("float32", None),
    ("float64", None), ("float16", None), ("decimal128(10, 2)", pa.decimal128(10, 2)),
    ("decimal256(40, 5)", pa.decimal256(40, 5)), ("decimal128(10, 2) x", None), ("list<item: int64>", None),
    (" int64", None), ("binary", None), (None, None),
])
def test_type_from_str(text, expect):
    got = pb._type_from_str(text)
    assert got == expect if expect is not None else got is None


def test_load_schema_character_limit(tmp_path):
    p = str(tmp_path / "t.qh7")
    head = '{"columns": [], "pad": "'
    # "é" is two bytes: the limit counts characters
    fits = head + "\u00e9" * (1_048_576 - len(head) - 2) + '"}'
    assert len(fits) == 1_048_576
    with open(p + ".schema.json", "w", encoding="utf-8") as f:
        f.write(fits)
    assert pb.load_schema(p)["columns"] == []
    with open(p + ".schema.json", "w", encoding="utf-8") as f:
        f.write(fits[:-2] + '\u00e9"}')
    with pytest.raises(ValueError):
        pb.load_schema(p)
    os.remove(p + ".schema.json")
    os.mkdir(p + ".schema.json")
    with pytest.raises(OSError):
        pb.load_schema(p)


def test_cluster_by(tmpdir_only, capsys):
    t = pa.table({"region": ["b", None, "a", "b", "a"], "day": [2, 1, 2, 1, 2], "n": [0, 1, 2, 3, 4]})
    pq.write_table(t, "t.parquet")
    with pytest.raises(ValueError) as e:
        pb.to_qh7("t.parquet", cluster_by=["region", "nope"])
    assert str(e.value) == "cluster_by columns not in table: ['nope']"
    assert sorted(os.listdir(".")) == ["sys-tmp", "t.parquet"] and leftovers(tmpdir_only) == []

    pb.to_qh7("t.parquet", cluster_by=["region", "day"])
    back = pb.from_qh7("t.qh7", as_table=True)
    # stable, ascending, nulls last
    assert back.column("n").to_pylist() == [2, 4, 3, 0, 1]
    assert pb.load_schema("t.qh7")["cluster_by"] == ["region", "day"]
    pb.to_qh7("t.parquet", cluster_by=[])
    assert pb.load_schema("t.qh7")["cluster_by"] is None
    assert pb.from_qh7("t.qh7", as_table=True).column("n").to_pylist() == [0, 1, 2, 3, 4]


def test_failures_leave_nothing(tmpdir_only, capsys, monkeypatch):
    pq.write_table(pa.table({"l": [[1, 2]]}), "list.parquet")
    with pytest.raises(pa.ArrowInvalid, match="Unsupported Type"):
        pb.to_qh7("list.parquet")
    pq.write_table(pa.table({"a": [1]}), "t.parquet")

    def refuse(*a, **k):
        print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
        raise SystemExit(2)
    monkeypatch.setattr(qh7, "compress", refuse)
    with pytest.raises(SystemExit) as e:
        pb.to_qh7("t.parquet")
    assert e.value.code == 2
    with pytest.raises(FileNotFoundError):
        pb.to_qh7("missing.parquet")
    assert sorted(os.listdir(".")) == ["list.parquet", "sys-tmp", "t.parquet"] and leftovers(tmpdir_only) == []


def test_read_table_by_extension(tmp_path):
    t = pa.table({"a": [1, 2]})
    porc.write_table(t, str(tmp_path / "events.ORC"))
    pq.write_table(t, str(tmp_path / "events.orc.bak"))
    pq.write_table(t, str(tmp_path / "events"))
    # ".ORC" is ORC whatever its case; ".orc.bak" and no extension are Parquet
    for name in ("events.ORC", "events.orc.bak", "events"):
        assert pb._read_table(str(tmp_path / name)).equals(t)


def test_ratio_and_report_line(tmp_path, monkeypatch, capsys):
    src = tmp_path / "big.parquet"
    src.write_bytes(b"\0" * 1_000_000)
    monkeypatch.setattr(pb, "_read_table", lambda path: pa.table({"a": [1]}))

    def fake_compress(domain, inp, out, **kw):
        assert domain == "qcolumnar" and kw["quote_aware"] and kw["keep_queryable"] and kw["preset"] == 9
        with open(out, "wb") as f:
            f.write(b"q" * 250_000)
        return 250_000
    monkeypatch.setattr(qh7, "compress", fake_compress)
    info = pb.to_qh7(str(src), str(tmp_path / "o.qh7"))
    assert info["ratio"] == 4.0 and isinstance(info["ratio"], float)

    monkeypatch.setattr(pb, "to_qh7", lambda src, out, cluster_by=None: {
        "rows": 1_234_567, "cols": 12, "source_bytes": 9_876_543, "qh7": 2_000_000, "ratio": 9_876_543 / 2_000_000,
        "out": "o.qh7", "schema_path": "o.qh7.schema.json"})
    assert pb.main(["pb", "to", "a.parquet"]) == 0
    assert capsys.readouterr().out == ("a.parquet -> o.qh7: 1,234,567 rows x 12 cols  parquet 9,876,543 -> qh7 "
                                       "2,000,000  (4.94x)\n")


@pytest.mark.parametrize("argv", [["pb"], ["pb", "to"], ["pb", "convert", "x"], ["pb", "From", "x"]])
def test_usage(tmpdir_only, capsys, argv):
    assert pb.main(argv) == 2
    out = capsys.readouterr().out
    assert out == pb.__doc__ + "\n" and "Honest contract -- VALUE-exact, not byte-exact-Parquet:" in out
    assert sorted(os.listdir(".")) == ["sys-tmp"]


@pytest.mark.parametrize("args,out", [
    (["to", "a.parquet", "--cluster-by", "region,day", "out.qh7"], "out.qh7"),
    (["to", "a.parquet", "out.qh7", "--cluster-by", "region,day"], "out.qh7"),
    (["to", "a.parquet", "--cluster-by"], "--cluster-by"),
    (["to", "a.parquet"], "a.qh7"),
])
def test_command_to(tmpdir_only, capsys, args, out):
    t = pa.table({"region": ["b", "a", "b", "a"], "day": [2, 2, 1, 1], "v": [0.5, 1.5, 2.5, 3.5]})
    pq.write_table(t, "a.parquet")
    assert pb.main(["parquet_bridge", *args]) == 0
    line = capsys.readouterr().out.splitlines()[-1]
    assert line.startswith(f"a.parquet -> {out}: 4 rows x 3 cols  parquet {os.path.getsize('a.parquet'):,} -> qh7 "
                           f"{os.path.getsize(out):,}  (")
    back = pb.from_qh7(out, as_table=True)
    if "--cluster-by" in args and out != "--cluster-by":
        assert back.column("v").to_pylist() == [3.5, 1.5, 2.5, 0.5]
    else:
        assert back.equals(t)


def test_command_from_and_statuses(tmpdir_only):
    pq.write_table(pa.table({"a": [1, 2], "b": ["x", "y,z"]}), "t.parquet")
    r = run_module("parquet_bridge", "to", "t.parquet", "t.qh7", timeout=120)
    assert r.returncode == 0, r.stderr
    r = run_module("parquet_bridge", "from", "t.qh7", timeout=120)
    assert r.returncode == 0 and r.stdout.splitlines()[-1] == "t.qh7 -> t.qh7.csv (value-exact table CSV)"
    assert open("t.qh7.csv", "rb").read() == b'1,"x"\n2,"y,z"\n'
    r = run_module("parquet_bridge", timeout=120)
    assert r.returncode == 2 and r.stdout == pb.__doc__ + "\n"
    r = run_module("parquet_bridge", "to", "t.parquet", "--cluster-by", "nope", timeout=120)
    assert r.returncode == 1 and "ValueError: cluster_by columns not in table: ['nope']" in r.stderr
    r = run_module("parquet_bridge", "from", "t.parquet", timeout=120)
    assert r.returncode == 1 and "QH7Error" in r.stderr


@pytest.mark.skipif(not HAVE_READER, reason="qh7reader is not built")
def test_archive_answers_queries_on_quoted_commas(tmpdir_only, capsys):
    import qh7_duckdb
    pq.write_table(MIXED.select(["id", "s", "na\u00efve \U0001F600"]), "a.parquet")
    pb.to_qh7("a.parquet")
    t, stats = qh7_duckdb.read_qh7("a.qh7", where={"c1": ("=", "a,b")})
    assert t.num_rows == 1 and stats["matched"] == 1


def shared_tables():
    files = sorted(glob.glob(str(SHARED_DATA / "parquet/parquet-testing/data/*.parquet")))
    files += sorted(glob.glob(str(SHARED_DATA / "orc/apache-orc/examples/*.orc")))
    return files or [pytest.param(None, marks=pytest.mark.skip(reason="shared data not present"))]


BIG = 100_000  # rows: a longer shared table is converted as an even sample of at most half as many


def sampled(table, path, folder):
    """`path` itself, or for a table of more than BIG rows, a file of the same format (beside
    none of the test's own files) holding every k-th of its rows and the last one, so that the
    whole range of its values is met."""
    if table.num_rows <= BIG:
        return path, table
    k = -(-table.num_rows // (BIG // 2))
    cut = table.take(sorted(set(range(0, table.num_rows, k)) | {table.num_rows - 1}))
    out = folder / os.path.basename(path)
    (porc.write_table if path.endswith(".orc") else pq.write_table)(cut, str(out))
    return str(out), pb._read_table(str(out))


@pytest.mark.parametrize("path", shared_tables(), ids=lambda p: os.path.basename(p) if p else "none")
def test_shared_tables_convert_or_refuse(tmpdir_only, tmp_path_factory, capsys, path):
    try:
        table = pb._read_table(path)
    except (pa.ArrowException, OSError):
        pytest.skip("pyarrow does not read this file")
    path, table = sampled(table, path, tmp_path_factory.mktemp("cut"))
    try:
        pb.to_qh7(path, "t.qh7")
    except pa.ArrowException:
        # only the CSV writer refuses, and then nothing is left behind
        with pytest.raises(pa.ArrowException):
            pcsv.write_csv(table, io.BytesIO(), pcsv.WriteOptions(include_header=False))
        assert sorted(os.listdir(".")) == ["sys-tmp"] and leftovers(tmpdir_only) == []
        return
    assert open(pb.from_qh7("t.qh7"), "rb").read() == csv_text(table)
    restored = pb.from_qh7("t.qh7", as_table=True)
    side = pb.load_schema("t.qh7")
    typed = [i for i, c in enumerate(side["columns"]) if pb._type_from_str(c["type"]) is not None]
    for i in typed:
        assert restored.schema.field(i).type == table.schema.field(i).type, side["columns"][i]
    assert csv_text(restored.select(typed)) == csv_text(table.select(typed))
    assert leftovers(tmpdir_only) == []
