"""Parquet/ORC to queryable archive and back: sidecar, typed restore, command line."""
import datetime
import glob
import io
import json
import decimal
import os
import re
import tempfile

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pcsv
import pyarrow.orc as porc
import pyarrow.parquet as pq
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from bindings_fixtures import HAVE_READER, run_module
from conftest import SHARED_DATA, stream_directory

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
    (" int64", None), (None, None),
    ("binary", pa.binary()), ("large_binary", pa.large_binary()), ("fixed_size_binary[5]", pa.binary(5)),
    ("fixed_size_binary[05]", None), ("null", pa.null()), ("time32[s]", pa.time32("s")),
    ("time32[us]", None), ("time64[ns]", pa.time64("ns")), ("duration[us]", pa.duration("us")),
    ("duration[]", None), ("decimal32(5, 2)", pa.decimal32(5, 2)),
    ("dictionary<values=string, indices=int8, ordered=0>", pa.dictionary(pa.int8(), pa.string())),
    ("dictionary<values=decimal128(5, 1), indices=int32, ordered=1>",
     pa.dictionary(pa.int32(), pa.decimal128(5, 1), ordered=True)),
    ("dictionary<values=list<item: int64>, indices=int32, ordered=0>", None),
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
    with pytest.raises(ValueError, match="^column 'l' holds list<element: int64>, whose nested values CSV text"):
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



def test_a_damaged_archive_is_said_damaged_back_to_csv(tmpdir_only):
    """However an archive is damaged (a stream that does not decode, a body past the file, a
    digest that does not match), `from` says so as every door says it, and leaves nothing."""
    pq.write_table(pa.table({"a": list(range(300)), "b": [f"v{i % 7}" for i in range(300)]}), "t.parquet")
    pb.to_qh7("t.parquet", "t.qh7")
    data = open("t.qh7", "rb").read()
    first = stream_directory(data)[0]
    packed = next(s for s in stream_directory(data) if s.length > 40 and s.backend == qh7.B_XZ)
    cases = {
        "stream": data[:packed.body + 20] + bytes([data[packed.body + 20] ^ 0x55]) + data[packed.body + 21:],
        "body": data[:first.body - 1] + bytes([0x7F]) + data[first.body:],  # a first body of 127 bytes
        "digest": data[:-10] + bytes([data[-10] ^ 0xFF]) + data[-9:],
    }
    for label, bad in cases.items():
        with open("bad.qh7", "wb") as f:
            f.write(bad)
        with pytest.raises(qh7.QH7Error, match="^damaged archive: ") as e:
            pb.from_qh7("bad.qh7", "bad.csv")
        assert not re.search(r"\w+Error\b", str(e.value)), (label, e.value)
        r = run_module("parquet_bridge", "from", "bad.qh7", "bad.csv", timeout=120)
        assert r.returncode == 2, (label, r.stderr)
        assert r.stderr == f"parquet_bridge: error: {e.value}\n", (label, r.stderr)
        assert not os.path.exists("bad.csv") and leftovers(tmpdir_only) == [], label


@pytest.mark.skipif(not HAVE_READER, reason="qh7reader is not built")
def test_archive_answers_queries_on_quoted_commas(tmpdir_only, capsys):
    import qh7_duckdb
    pq.write_table(MIXED.select(["id", "s", "na\u00efve \U0001F600"]), "a.parquet")
    pb.to_qh7("a.parquet")
    t, stats = qh7_duckdb.read_qh7("a.qh7", where={"c1": ("=", "a,b")})
    assert t.num_rows == 1 and stats["matched"] == 1


def same_column(a, b):
    """Same type and values: floats bit for bit (-0.0 is not 0.0), every NaN one value."""
    if a.type != b.type or len(a) != len(b):
        return False
    if pa.types.is_dictionary(a.type):
        return same_column(a.cast(a.type.value_type), b.cast(b.type.value_type))
    if pa.types.is_floating(a.type):
        if pa.types.is_float16(a.type):
            a, b = a.cast(pa.float32()), b.cast(pa.float32())
        nan_a, nan_b = pc.is_nan(a), pc.is_nan(b)
        if not nan_a.equals(nan_b):
            return False
        bits = pa.int64() if pa.types.is_float64(a.type) else pa.int32()
        zero = pa.scalar(0, a.type)
        a = pc.if_else(nan_a, zero, a).combine_chunks().view(bits)
        b = pc.if_else(nan_b, zero, b).combine_chunks().view(bits)
    return a.equals(b)


def plain_schema(table):
    return pa.schema([pa.field(f.name, f.type, f.nullable) for f in table.schema])


def assert_same_table(got, want):
    assert plain_schema(got) == plain_schema(want)
    for i, name in enumerate(want.column_names):
        assert same_column(got.column(i), want.column(i)), name


def assert_refused_naming_a_column(err, table):
    """One line, naming a column of the table, and no Arrow error of its own."""
    msg = str(err)
    assert type(err) is ValueError and "\n" not in msg
    m = re.match(r"column '(.*?)' (holds|does not read back) ", msg)
    assert m and m.group(1) in table.column_names, msg


def shared_tables():
    files = sorted(glob.glob(str(SHARED_DATA / "parquet/parquet-testing/**/*.parquet"), recursive=True))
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


def decoded_size(path):
    meta = pq.ParquetFile(path).metadata
    return sum(meta.row_group(i).total_byte_size for i in range(meta.num_row_groups))


def plain_read(path):
    return (porc.read_table if path.lower().endswith(".orc") else pq.read_table)(path)


@pytest.mark.parametrize("path", shared_tables(), ids=lambda p: os.path.relpath(p, SHARED_DATA) if p else "none")
def test_shared_tables_come_back_typed_or_are_refused(tmpdir_only, tmp_path_factory, capsys, path):
    try:
        if path.endswith(".parquet") and decoded_size(path) > 1 << 30:
            pytest.skip("over 1 GiB once decoded: pyarrow gives up on it only after a long read")
        plain = plain_read(path)
    except (pa.ArrowException, OSError):
        pytest.skip("pyarrow does not read this file")
    try:
        table = pb._read_table(path)
    except ValueError as e:  # an INT96 column that no timestamp unit holds
        assert_refused_naming_a_column(e, plain)
        return
    # the bridge reads what pyarrow reads, but INT96 instants that pyarrow's nanoseconds wrap
    assert plain_schema(table).names == plain.column_names
    for i, name in enumerate(plain.column_names):
        if not same_column(table.column(i), plain.column(i)):
            assert pq.ParquetFile(path).schema.column(i).physical_type == "INT96", name
            assert table.column(i).cast(pa.timestamp("ms")).equals(
                pq.read_table(path, columns=[name], coerce_int96_timestamp_unit="ms").column(0)), name
    path, table = sampled(table, path, tmp_path_factory.mktemp("cut"))
    try:
        pb.to_qh7(path, "t.qh7")
    except ValueError as e:
        assert_refused_naming_a_column(e, table)
        assert sorted(os.listdir(".")) == ["sys-tmp"] and leftovers(tmpdir_only) == []
        return
    assert_same_table(pb.from_qh7("t.qh7", as_table=True), table)
    assert leftovers(tmpdir_only) == []


TYPED = pa.table({
    "zip": pa.array([b"03795", b"00363", None], pa.binary(5)),
    "digits": pa.array([b"0012", b"7", b""], pa.binary()),
    "big": pa.array([b"x", None, b"\xc3\xa9"], pa.large_binary()),
    "t32": pa.array([0, 86399, None], pa.time32("s")),
    "t64": pa.array([0, None, 86399999999999], pa.time64("ns")),
    "dur": pa.array([-5, 7, None], pa.duration("ms")),
    "cat": pa.array(["b", None, "b"]).dictionary_encode().cast(pa.dictionary(pa.int8(), pa.string())),
    "d128": pa.array([decimal.Decimal("-1.25"), None, decimal.Decimal("0.00")], pa.decimal128(5, 2)),
    "d256": pa.array([decimal.Decimal("1" * 40), None, decimal.Decimal("-3")], pa.decimal256(45, 0)),
    "nothing": pa.array([None, None, None], pa.null()),
    "h": pa.array([float("nan"), -0.0, None], pa.float16()),
})
REQUIRED = pa.schema([pa.field("id", pa.int64(), nullable=False), pa.field("s", pa.string(), nullable=False),
                      pa.field("f", pa.float64())])


def test_restored_columns_take_their_recorded_types(tmpdir_only, capsys):
    pq.write_table(TYPED, "t.parquet")
    pb.to_qh7("t.parquet")
    assert_same_table(pb.from_qh7("t.qh7", as_table=True), pq.read_table("t.parquet"))
    assert pb.from_qh7("t.qh7", as_table=True).column("zip").to_pylist() == [b"03795", b"00363", None]


def test_not_null_kept_and_older_sidecars_nullable(tmpdir_only, capsys):
    t = pa.table({"id": [1, 2], "s": ["a", ""], "f": [0.5, None]}, schema=REQUIRED)
    pq.write_table(t, "t.parquet")
    pb.to_qh7("t.parquet")
    side = pb.load_schema("t.qh7")
    assert [c.get("nullable") for c in side["columns"]] == [False, False, None]
    assert_same_table(pb.from_qh7("t.qh7", as_table=True), t)
    # a sidecar written before nullability was recorded: every column nullable, same values
    for c in side["columns"]:
        c.pop("nullable", None)
    with open("t.qh7.schema.json", "w") as f:
        json.dump(side, f)
    back = pb.from_qh7("t.qh7", as_table=True)
    assert all(f.nullable for f in back.schema) and back.to_pydict() == t.to_pydict()


US_LO, US_HI = -62135596800 * 10**6, 253402300800 * 10**6 - 1  # 0001-01-01 .. 9999-12-31 23:59:59.999999
FAR = pa.table({
    "d": pa.array([-2**31, 2**31 - 1, 0, None], pa.date32()),
    "d_edge": pa.array([-719162, 2932896, 0, None], pa.date32()),
    "d64": pa.array([86400000, -86400000, 0, None], pa.date64()),
    "s": pa.array([-2**63 // 1000, (2**63 - 1) // 1000, 0, None], pa.timestamp("ms")),
    "ms": pa.array([-2**63, 2**63 - 1, 1, None], pa.timestamp("ms", tz="UTC")),
    "us_edge": pa.array([US_LO, US_HI, -1, None], pa.timestamp("us")),
    "us_zoned": pa.array([US_LO, US_HI, 0, None], pa.timestamp("us", tz="+05:00")),
    "ns": pa.array([-2**63 + 1, 2**63 - 1, 0, None], pa.timestamp("ns")),
    "ns_in": pa.array([-2**63 + 2 * 86400 * 10**9, 0, None, 1], pa.timestamp("ns")),
    "t": pa.array([-1, 86400, 0, None], pa.time32("s")),
})


def test_dates_and_instants_at_both_ends_of_their_range(tmpdir_only, capsys):
    pq.write_table(FAR, "t.parquet")
    pb.to_qh7("t.parquet")
    back = pb.from_qh7("t.qh7", as_table=True)
    assert_same_table(back, pq.read_table("t.parquet"))
    forms = {c["name"]: c.get("text") for c in pb.load_schema("t.qh7")["columns"]}
    # the writer's own text where it holds the values, their integers where it cannot
    assert forms == {"d": "integer", "d_edge": None, "d64": None, "s": "integer", "ms": "integer",
                     "us_edge": None, "us_zoned": "integer", "ns": "integer", "ns_in": None, "t": "integer"}
    assert back.column("d_edge").to_pylist()[:2] == [datetime.date(1, 1, 1), datetime.date(9999, 12, 31)]


def test_date64_off_whole_days(tmpdir_only, capsys, monkeypatch):
    # (a Parquet file holds date64 as days; other sources may not)
    t = pa.table({"d64": pa.array([1, -86400000, None], pa.date64())})
    pq.write_table(t, "t.parquet")
    monkeypatch.setattr(pb, "_read_table", lambda path: t)
    pb.to_qh7("t.parquet")
    assert pb.load_schema("t.qh7")["columns"] == [{"name": "d64", "type": "date64[ms]", "text": "integer"}]
    assert_same_table(pb.from_qh7("t.qh7", as_table=True), t)


@pytest.mark.parametrize("unit, stamps, want", [
    ("us", [253402214400000000, -62135596800000000, 0, None], "us"),  # 9999-12-31 and 0001-01-01
    ("ms", [253402214400123, 0, None], "us"),                         # whole milliseconds: microseconds hold them
    ("us", [1, 2, None], "ns"),                                        # within the nanosecond range: pyarrow's type
])
def test_int96_instants_come_back_exactly(tmpdir_only, capsys, unit, stamps, want):
    t = pa.table({"at": pa.array(stamps, pa.timestamp(unit)), "k": list(range(len(stamps)))})
    pq.write_table(t, "t.parquet", use_deprecated_int96_timestamps=True)
    assert pq.ParquetFile("t.parquet").schema.column(0).physical_type == "INT96"
    read = pb._read_table("t.parquet")
    assert read.schema.field("at").type == pa.timestamp(want)
    assert read.column("at").cast(pa.timestamp(unit)).equals(t.column("at"))
    pb.to_qh7("t.parquet")
    assert_same_table(pb.from_qh7("t.qh7", as_table=True), read)


def test_int96_columns_of_one_name_are_each_read_exactly(tmpdir_only, monkeypatch):
    # Two INT96 columns named alike behind a nested one: each is read again by its own position.
    # (This pyarrow's read_table refuses shared names; one that reads them as ParquetFile does
    # must still get both exactly.)
    far, near = [253402214400000000, 0, None], [1, 2, 3]
    t = pa.Table.from_arrays([pa.array([{"x": 1, "y": [2]}] * 3), pa.array(far, pa.timestamp("us")),
                              pa.array(near, pa.timestamp("us")), pa.array([5, 6, 7])],
                             names=["s", "at", "at", "k"])
    pq.write_table(t, "t.parquet", use_deprecated_int96_timestamps=True)
    monkeypatch.setattr(pq, "read_table", lambda path, **kw: pq.ParquetFile(path).read(**kw))
    read = pb._read_table("t.parquet")
    assert read.schema.types[1:3] == [pa.timestamp("us"), pa.timestamp("ns")]
    assert read.column(1).to_pylist() == t.column(1).to_pylist()
    assert read.column(2).cast(pa.timestamp("us")).equals(t.column(2))
    assert read.column(3).equals(t.column(3))


@pytest.mark.parametrize("table, message", [
    (pa.table({"wkt": ["POINT (1 2)"], "geom": pa.array([b"\x01\x01\x00\xff"], pa.binary())}),
     "column 'geom' holds binary that is not UTF-8"),
    (pa.table({"code": pa.array([b"\xff\xfe"], pa.binary(2))}), "column 'code' holds binary that is not UTF-8"),
    (pa.table({"cat": pa.array([b"\xff"]).dictionary_encode()}), "column 'cat' holds binary that is not UTF-8"),
    (pa.table({"s": pa.array([{"a": 1}])}), "column 's' holds struct<a: int64>, whose nested values CSV text"),
], ids=["binary", "fixed-size", "dictionary", "struct"])
def test_refusals_name_the_column(tmpdir_only, capsys, table, message):
    pq.write_table(table, "t.parquet")
    with pytest.raises(ValueError) as e:
        pb.to_qh7("t.parquet")
    assert str(e.value).startswith(message) and type(e.value) is ValueError
    assert sorted(os.listdir(".")) == ["sys-tmp", "t.parquet"] and leftovers(tmpdir_only) == []
    r = run_module("parquet_bridge", "to", "t.parquet", timeout=120)
    assert r.returncode == 1 and r.stderr.startswith("parquet_bridge: error: ValueError: " + message)
    assert len(r.stderr.splitlines()) == 1 and not os.path.exists("t.qh7")


def test_a_type_without_text_is_refused(tmpdir_only, capsys, monkeypatch):
    pq.write_table(pa.table({"a": [1]}), "t.parquet")
    iv = pa.array([pa.scalar((1, 2, 3), pa.month_day_nano_interval()).as_py()], pa.month_day_nano_interval())
    monkeypatch.setattr(pb, "_read_table", lambda path: pa.table({"iv": iv}))
    with pytest.raises(ValueError, match="^column 'iv' holds month_day_nano_interval, which CSV text cannot hold$"):
        pb.to_qh7("t.parquet")
    assert sorted(os.listdir(".")) == ["sys-tmp", "t.parquet"] and leftovers(tmpdir_only) == []


def test_a_column_that_does_not_read_back_is_refused_before_writing(tmpdir_only, capsys, monkeypatch):
    pq.write_table(pa.table({"a": [1, 2], "b": [1.5, 2.5]}), "t.parquet")
    real = pb._type_from_str
    monkeypatch.setattr(pb, "_type_from_str", lambda s: pa.float32() if s == "double" else real(s))
    with pytest.raises(ValueError, match="^column 'b' does not read back from its CSV text as the double values"):
        pb.to_qh7("t.parquet")
    assert sorted(os.listdir(".")) == ["sys-tmp", "t.parquet"] and leftovers(tmpdir_only) == []


def test_types_inferred_without_sidecar_follow_the_typing_rule(tmpdir_only, capsys):
    t = pa.table({"h": ["zip", "03795", "00363"], "n": ["n", "12", "-7"], "x": ["x", "0.5", "1e3"],
                  "p": ["p", "+5", "6"], "w": ["w", "9223372036854775808", "1"], "e": ["e", None, "3"]})
    pq.write_table(t, "t.parquet")
    pb.to_qh7("t.parquet")
    side = pb.load_schema("t.qh7")
    os.remove("t.qh7.schema.json")
    back = pb.from_qh7("t.qh7", as_table=True)
    # the first data row names the columns; "03795" and "+5" are no numbers
    assert back.column_names == ["zip", "n", "x", "p", "w", "e"]
    # a sidecar whose types this reader does not know: the same rule, under the recorded names
    for c in side["columns"]:
        c["type"] = "a type of the future"
    with open("t.qh7.schema.json", "w") as f:
        json.dump(side, f)
    named = pb.from_qh7("t.qh7", as_table=True)
    assert named.column_names == ["h", "n", "x", "p", "w", "e"] and named.num_rows == 3
    assert [f.type for f in named.schema] == [pa.string()] * 6  # the names are cells now: all text
    assert named.slice(1).rename_columns(back.column_names).cast(back.schema).equals(back)
    # 2**63 is no 64-bit integer, and its shortest double text is not what the cell says
    assert [f.type for f in back.schema] == [pa.string(), pa.int64(), pa.float64(), pa.string(), pa.string(),
                                            pa.int64()]
    assert back.column("zip").to_pylist() == ["03795", "00363"] and back.column("e").to_pylist() == [None, 3]


# Column kinds for the round-trip property: each a type and a strategy of its values (None: null).
def _ints(lo, hi):
    return st.integers(lo, hi)


KINDS = {
    "i8": (pa.int8(), _ints(-128, 127)),
    "u64": (pa.uint64(), _ints(0, 2**64 - 1)),
    "i64": (pa.int64(), _ints(-2**63, 2**63 - 1)),
    "f64": (pa.float64(), st.floats(allow_nan=True, allow_infinity=True)),
    "f32": (pa.float32(), st.floats(width=32, allow_nan=True, allow_infinity=True)),
    "text": (pa.string(), st.text()),
    "bytes": (pa.binary(), st.text(st.characters(exclude_categories=["Cs"])).map(str.encode)),
    "bool": (pa.bool_(), st.booleans()),
    "date": (pa.date32(), _ints(-2**31, 2**31 - 1)),
    "ts_s": (pa.timestamp("s"), _ints(-(2**63 // 1000), (2**63 - 1) // 1000)),
    "ts_us_utc": (pa.timestamp("us", tz="UTC"), _ints(-2**63, 2**63 - 1)),
    "ts_ns": (pa.timestamp("ns"), _ints(-2**63, 2**63 - 1)),
    "time_ms": (pa.time32("ms"), _ints(0, 86399999)),
    "dur": (pa.duration("us"), _ints(-2**63, 2**63 - 1)),
    "dec": (pa.decimal128(12, 3), st.decimals(min_value=-10**8, max_value=10**8, places=3, allow_nan=False)),
}


@st.composite
def tables(draw):
    names = draw(st.lists(st.sampled_from(sorted(KINDS)), min_size=1, max_size=5, unique=True))
    n = draw(st.integers(0, 6))
    cols = {}
    for name in names:
        t, values = KINDS[name]
        cols[name] = pa.array(draw(st.lists(st.none() | values, min_size=n, max_size=n)), t)
    return pa.table(cols)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(table=tables())
def test_every_value_of_every_kind_comes_back(tmpdir_only, capsys, table):
    # every kind here has a text form (its own or its integer's): nothing is refused
    pq.write_table(table, "t.parquet")
    pb.to_qh7("t.parquet")
    assert_same_table(pb.from_qh7("t.qh7", as_table=True), pq.read_table("t.parquet"))
