"""What tiering cannot rebuild exactly it never deletes: a table whose Delta features a rebuilt
data file cannot carry (deletion vectors, column mapping, row ids, ...) is refused in one line
before anything changes, in tier and in rehydrate; far INT96 timestamps, which the plain
Parquet read wraps round, tier and come back exactly. The Delta tables of deltalake's own test suite read back
with their rows and values after every step."""
import hashlib
import json
import os
import shutil
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import delta_qh7
import parquet_bridge
from delta_fixtures import make_table, part, run_module, write_log, write_parquet

deltalake = pytest.importorskip("deltalake")
pl = pytest.importorskip("polars")

pytestmark = pytest.mark.timeout(600)



def ordered(rows):
    return sorted(rows, key=lambda r: repr(sorted(r.items())))


def truth(path):
    """The table's rows as deltalake's query engine reads them (deletion vectors applied, INT96
    instants in full)."""
    return ordered(pa.table(deltalake.DeltaTable(path).to_pyarrow_table(engine="datafusion")).to_pylist())


def by_polars(path):
    """The rows as Polars reads them, or the kind of error with which it refuses the table."""
    try:
        return ordered(pl.read_delta(path).to_dicts())
    except Exception as e:  # Polars reads no column-mapped table
        return type(e).__name__


def snapshot(path):
    """Every file below the table folder with its digest."""
    out = {}
    for d, _, files in os.walk(path):
        for n in files:
            p = os.path.join(d, n)
            out[os.path.relpath(p, path)] = hashlib.sha256(open(p, "rb").read()).hexdigest()
    return out


REFUSED = {"table-with-dv-small": "deletionVectors", "table_with_column_mapping": "columnMapping"}


def delta_schema(path):
    """The table's columns in the types deltalake reads them as."""
    t = pa.table(deltalake.DeltaTable(path).to_pyarrow_table(engine="datafusion"))
    return pa.schema([pa.field(f.name, f.type) for f in t.schema])


def archived_rows(path, schema):
    """The rows of the table's archives as the bridge restores them, in Delta's types."""
    rows = []
    for f in delta_qh7.active_data_files(path):
        rows += parquet_bridge.from_qh7(f + ".qh7", as_table=True).cast(schema).to_pylist()
    return ordered(rows)


@pytest.mark.parametrize("name", ["table-with-dv-small", "table_with_column_mapping", "table_with_edge_timestamps"])
def test_shared_tables_read_back_after_every_step(tmp_path, name):
    from conftest import shared_file
    t = str(tmp_path / name)
    shutil.copytree(shared_file(f"delta/delta-rs/{name}"), t)
    for d, _, _ in os.walk(t):
        os.chmod(d, 0o755)
    want, want_polars = truth(t), by_polars(t)
    schema = None if name in REFUSED else delta_schema(t)
    before = snapshot(t)
    for args in (["tier", t, "--delete-original"], ["rehydrate", t]):
        r = run_module(args)
        if name in REFUSED:
            job = "tiered" if args[0] == "tier" else "rehydrated"
            assert r.returncode == 1 and r.stderr == (
                f"delta-qh7: error: RuntimeError: the table uses the Delta feature {REFUSED[name]}, which tiering "
                f"does not model (a rebuilt data file would not read back as the original); nothing {job}\n")
            assert snapshot(t) == before
            assert truth(t) == want and by_polars(t) == want_polars, args
            continue
        assert r.returncode == 0, r.stderr
        assert "!!" not in r.stdout, r.stdout
        if args[0] == "tier":
            # every original went, and its archive holds its rows as deltalake read them
            # (9999-12-31 included, which the plain INT96 read wraps round)
            assert not any(n.endswith(".parquet") for n in os.listdir(t))
            assert archived_rows(t, schema) == want
        else:
            # a reader that got the far INT96 instants wrong (Polars saturates them) reads the
            # rebuilt files rightly
            assert truth(t) == want and by_polars(t) == want, args
            assert not any(n.endswith(".qh7") or n.endswith(".schema.json") for n in os.listdir(t))


def feature_table(tmp_path, protocol, configuration=None, later=None):
    """A table of one data file, its log written by hand: a protocol action, the metadata with
    `configuration`, the file's add; `later` is a further commit (a protocol change)."""
    d = str(tmp_path / "t")
    write_parquet(os.path.join(d, "a.parquet"), part(0))
    schema = {"type": "struct", "fields": [{"name": n, "type": t, "nullable": True, "metadata": {}}
                                           for n, t in (("id", "long"), ("name", "string"), ("score", "double"),
                                                        ("flag", "boolean"))]}
    meta = {"metaData": {"id": "x", "format": {"provider": "parquet", "options": {}},
                         "schemaString": json.dumps(schema), "partitionColumns": [],
                         "configuration": configuration or {}, "createdTime": 0}}
    add = {"add": {"path": "a.parquet", "partitionValues": {}, "size": os.path.getsize(os.path.join(d, "a.parquet")),
                   "modificationTime": 0, "dataChange": True}}
    commits = [[{"protocol": protocol}, meta, add]]
    if later:
        commits.append([{"protocol": later}])
    return write_log(d, commits)


DV = {"minReaderVersion": 3, "minWriterVersion": 7, "readerFeatures": ["deletionVectors"],
      "writerFeatures": ["deletionVectors"]}


@pytest.mark.parametrize("protocol, configuration, later, feature", [
    (DV, None, None, "deletionVectors"),
    ({"minReaderVersion": 2, "minWriterVersion": 5}, {"delta.columnMapping.mode": "id"}, None, "columnMapping"),
    ({"minReaderVersion": 1, "minWriterVersion": 7, "writerFeatures": ["rowTracking", "domainMetadata"]}, None, None,
     "rowTracking"),
    ({"minReaderVersion": 1, "minWriterVersion": 6}, None, None, "identityColumns"),
    ({"minReaderVersion": 4, "minWriterVersion": 7}, None, None, "reader version 4"),
    ({"minReaderVersion": 3, "minWriterVersion": 7, "readerFeatures": ["someFutureFeature"],
      "writerFeatures": ["someFutureFeature"]}, None, None, "someFutureFeature"),
    # the protocol of the current version counts
    ({"minReaderVersion": 1, "minWriterVersion": 2}, None, DV, "deletionVectors"),
    # features that only constrain or type the values a writer puts in
    ({"minReaderVersion": 1, "minWriterVersion": 2}, None, None, None),
    ({"minReaderVersion": 2, "minWriterVersion": 5}, {"delta.columnMapping.mode": "none"}, None, None),
    ({"minReaderVersion": 3, "minWriterVersion": 7, "readerFeatures": ["timestampNtz"],
      "writerFeatures": ["timestampNtz", "appendOnly", "invariants", "checkConstraints", "changeDataFeed",
                         "generatedColumns"]}, None, None, None),
    (DV, None, {"minReaderVersion": 1, "minWriterVersion": 2}, None),
])
@pytest.mark.parametrize("library", [True, False], ids=["deltalake", "replay"])
def test_features_a_rebuild_cannot_carry_refuse_the_table(tmp_path, monkeypatch, protocol, configuration, later,
                                                          feature, library):
    t = feature_table(tmp_path, protocol, configuration, later)
    if not library:
        monkeypatch.setitem(sys.modules, "deltalake", None)
    before = snapshot(t)
    lines = []
    if library:
        try:
            deltalake.DeltaTable(t)
        except Exception as e:  # the library refuses the log itself, before tiering looks at it
            with pytest.raises(type(e)):
                delta_qh7.tier_table(t, delete_original=True, log=lines.append)
            assert lines == [] and snapshot(t) == before
            return
    if feature is None:
        recs = delta_qh7.tier_table(t, dry_run=True, log=lines.append)
        assert [r["action"] for r in recs] == ["would_tier"]
        return
    for run, job in ((lambda: delta_qh7.tier_table(t, delete_original=True, log=lines.append), "tiered"),
                     (lambda: delta_qh7.tier_table(t, dry_run=True, log=lines.append), "tiered"),
                     (lambda: delta_qh7.rehydrate(t, log=lines.append), "rehydrated")):
        with pytest.raises(RuntimeError) as e:
            run()
        assert str(e.value) == (f"the table uses the Delta feature {feature}, which tiering does not model (a "
                                f"rebuilt data file would not read back as the original); nothing {job}")
    assert lines == [] and snapshot(t) == before


def test_table_written_by_deltalake_with_change_feed_and_append_only_cycles(tmp_path):
    t = str(tmp_path / "t")
    deltalake.write_deltalake(t, part(0), configuration={"delta.appendOnly": "true",
                                                         "delta.enableChangeDataFeed": "true"})
    want = truth(t)
    recs = delta_qh7.tier_table(t, delete_original=True, log=lambda line: None)
    assert [r.get("original_deleted") for r in recs] == [True]
    assert delta_qh7.rehydrate(t, log=lambda line: None) == 1
    assert truth(t) == want == by_polars(t)


# INT96 instants as Spark writes them: 9999-12-31, past the nanosecond range, and the epoch.
FAR = pa.table({"at": pa.array([253402214400000000, 0], pa.timestamp("us")), "k": pa.array([1, 2], pa.int32())})


def int96_table(tmp_path, data):
    t = make_table(tmp_path / "t", [data])
    (f,) = delta_qh7.active_data_files(t)
    pq.write_table(data, f, use_deprecated_int96_timestamps=True)
    assert pq.ParquetFile(f).schema.column(0).physical_type == "INT96"
    return t, f


def test_far_int96_instants_tier_and_rehydrate_exactly(tmp_path):
    t, f = int96_table(tmp_path, FAR)
    lines = []
    recs = delta_qh7.tier_table(t, delete_original=True, log=lines.append)
    assert [r["action"] for r in recs] == ["tiered"] and lines[-2].endswith("[original removed]")
    assert not os.path.exists(f)
    assert delta_qh7.rehydrate(t, log=lambda line: None) == 1
    got = pa.table(deltalake.DeltaTable(t).to_pyarrow_table(engine="datafusion"))
    assert got.column("at").cast(pa.int64()).to_pylist() == FAR.column("at").cast(pa.int64()).to_pylist()
    assert truth(t) == by_polars(t) and truth(t)[1]["at"].year == 9999


def bridge_refusal_table(tmp_path):
    """A table of three files whose second holds a list column, which no archive holds."""
    t = make_table(tmp_path / "t", [part(0), part(1), part(2)])
    bad = delta_qh7.active_data_files(t)[1]
    pq.write_table(part(1).append_column("l", pa.array([[1]] * 4)), bad)
    return t, bad


def test_a_file_the_bridge_refuses_is_kept_and_leaves_nothing(tmp_path):
    t, bad = bridge_refusal_table(tmp_path)
    data = open(bad, "rb").read()
    lines = []
    recs = delta_qh7.tier_table(t, delete_original=True, log=lines.append)
    assert [r["action"] for r in recs] == ["tiered", "verify_failed", "tiered"]
    assert recs[1] == {"path": bad, "action": "verify_failed"}
    assert ("  !! original kept, the archive cannot hold its values (column 'l' holds list<element: int64>, whose "
            "nested values CSV text cannot hold): " + os.path.basename(bad)) in lines
    assert open(bad, "rb").read() == data
    assert not os.path.exists(bad + ".qh7") and not os.path.exists(bad + ".qh7.schema.json")
    assert not [n for n in os.listdir(t) if n.startswith(".qh7work")]


def exact_bridge(monkeypatch, unit):
    """A Parquet bridge that restores INT96 columns at `unit`, as a fixed one would: the archive's
    rows with the instants as the file holds them."""
    real = parquet_bridge.from_qh7
    truths = {}

    def from_qh7(path, *a, **kw):
        got = real(path, *a, **kw)
        want = truths[path]
        i = got.schema.get_field_index("at")
        return got.set_column(i, pa.field("at", want.column("at").type), want.column("at"))

    monkeypatch.setattr(parquet_bridge, "from_qh7", from_qh7)
    return truths


@pytest.mark.parametrize("stamps, unit, tiered", [
    ([253402214400000000, 0], "us", True),        # far instants restored in full
    ([0, 1], "us", True),                         # within range, whole microseconds
    ([0, 1], "ms", False),                        # a microsecond digit that the archive's unit drops
])
def test_int96_checked_at_the_archives_unit(tmp_path, monkeypatch, stamps, unit, tiered):
    data = pa.table({"at": pa.array(stamps, pa.timestamp("us")), "k": pa.array([1, 2], pa.int32())})
    t, f = int96_table(tmp_path, data)
    truths = exact_bridge(monkeypatch, unit)
    truths[f + ".qh7"] = pq.read_table(f, coerce_int96_timestamp_unit=unit)
    recs = delta_qh7.tier_table(t, delete_original=True, log=lambda line: None)
    assert [r["action"] for r in recs] == (["tiered"] if tiered else ["verify_failed"])
    if tiered:
        assert delta_qh7.rehydrate(t, log=lambda line: None) == 1
        assert pa.table(deltalake.DeltaTable(t).to_pyarrow_table(engine="datafusion")).column("at").cast(
            pa.int64()).to_pylist() == stamps
    else:
        assert os.path.isfile(f)
