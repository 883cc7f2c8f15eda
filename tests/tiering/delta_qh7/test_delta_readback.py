"""Delta tables that deltalake itself wrote and changed (a DELETE, decimals, multi-line text, a
zoned timestamp) tier without a verification failure and, after rehydrate, read back equal to
the table before tiering through every Delta reader: deltalake's Arrow reader, its SQL engine
and Polars."""
import datetime
import decimal
import json
import os

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import delta_qh7
from delta_fixtures import run_hidden

deltalake = pytest.importorskip("deltalake")
pl = pytest.importorskip("polars")

pytestmark = pytest.mark.timeout(600)

T0 = datetime.datetime(2024, 3, 1, tzinfo=datetime.timezone.utc)
NOTES = ["plain", "two\nlines", 'a "quoted", comma', "caf\u00e9\r\nna\u00efve \U0001f600", None, "x" * 40 + "\n" * 3]


def note(i):
    n = NOTES[i % len(NOTES)]
    return n if n is None or i % 4 else n + f" #{i}\nend"


def batch(start, n):
    ids = range(start, start + n)
    return pa.table({
        "id": pa.array(ids, pa.int64()),
        "amount": pa.array([decimal.Decimal(i * 37 % 100000).scaleb(-2) if i % 11 else None for i in ids],
                           pa.decimal128(12, 2)),
        "note": pa.array([note(i) for i in ids], pa.string()),
        "at": pa.array([T0 + datetime.timedelta(seconds=i * 7, microseconds=i % 1000) for i in ids],
                       pa.timestamp("us", tz="UTC")),
        "ratio": pa.array([i / 7 for i in ids], pa.float64()),
    })


def rows_of(table):
    return sorted(pa.table(table).to_pylist(), key=lambda r: r["id"])


def readers(path):
    """The table's rows as each Delta reader gives them, ordered by id."""
    dt = deltalake.DeltaTable(path)
    arrow = rows_of(dt.to_pyarrow_table())
    sql = rows_of(deltalake.QueryBuilder().register("t", dt).execute("SELECT * FROM t").read_all())
    polars = sorted(pl.scan_delta(path).collect().to_dicts(), key=lambda r: r["id"])
    return {"to_pyarrow_table": arrow, "QueryBuilder": sql, "scan_delta": polars}


@pytest.fixture(scope="module")
def changed_table(tmp_path_factory):
    """Two appends (one large, many multi-line cells) and a DELETE that rewrites the files."""
    path = str(tmp_path_factory.mktemp("delta") / "t")
    deltalake.write_deltalake(path, batch(0, 40000))
    deltalake.write_deltalake(path, batch(40000, 300), mode="append")
    deltalake.DeltaTable(path).delete("id % 5 = 3")
    return path


def test_deleted_table_tiers_and_rehydrates_for_every_reader(changed_table, tmp_path):
    import shutil
    t = str(tmp_path / "t")
    shutil.copytree(changed_table, t)
    files = delta_qh7.active_data_files(t)
    assert any(pq.read_schema(f).field("note").type == pa.string_view() for f in files)
    before = readers(t)
    assert len(before["to_pyarrow_table"]) == 40300 - 40300 // 5
    assert before["scan_delta"] == before["to_pyarrow_table"] == before["QueryBuilder"]

    lines = []
    recs = delta_qh7.tier_table(t, delete_original=True, log=lines.append)
    assert [r["action"] for r in recs] == ["tiered"] * len(files), lines
    assert not any(os.path.exists(f) for f in files)
    version = deltalake.DeltaTable(t).version()

    out = []
    assert delta_qh7.rehydrate(t, log=out.append) == len(files)
    assert out == [f"  rehydrated {os.path.basename(f)}" for f in files] + [
        f"== rehydrated {len(files)} data file(s) =="]
    dt = deltalake.DeltaTable(t)
    assert dt.version() == version + 1
    assert readers(t) == before

    # the one commit: the originals out, the rebuilt files in, no change of the data
    log = os.path.join(t, "_delta_log", f"{dt.version():020d}.json")
    actions = [json.loads(x) for x in open(log)]
    removes = [a["remove"] for a in actions if "remove" in a]
    adds = [a["add"] for a in actions if "add" in a]
    assert sorted(os.path.join(t, r["path"]) for r in removes) == sorted(files)
    assert not any(r["dataChange"] for r in removes + adds)
    for a in adds:
        p = os.path.join(t, a["path"])
        stats = json.loads(a["stats"])
        assert a["size"] == os.path.getsize(p) and stats["numRecords"] == pq.read_metadata(p).num_rows
        assert set(stats["nullCount"]) == {"id", "amount", "note", "at", "ratio"}
    # the bounds keep every row: a filter on each column's extremes finds what the full read finds
    full = before["to_pyarrow_table"]
    lo = min(r["at"] for r in full)
    hi = max(r["at"] for r in full)
    got = dt.to_pyarrow_table(filters=[("at", ">=", lo), ("at", "<=", hi)])
    assert got.num_rows == len(full)
    assert pl.scan_delta(t).filter(pl.col("at") == hi).collect().height == 1
    sql = deltalake.QueryBuilder().register("t", dt).execute(
        "SELECT count(*) AS n FROM t WHERE amount >= 999.99 OR note LIKE '%#4%'").read_all()
    want = sum(1 for r in full if (r["amount"] is not None and r["amount"] >= decimal.Decimal("999.99"))
               or (r["note"] is not None and "#4" in r["note"]))
    assert pa.table(sql).column("n").to_pylist() == [want]

    # a second rehydrate finds nothing to do and commits nothing
    assert delta_qh7.rehydrate(t, log=lambda line: None) == 0
    assert deltalake.DeltaTable(t).version() == dt.version()


def test_failed_commit_leaves_the_table_as_it_was(changed_table, tmp_path, monkeypatch):
    import shutil
    t = str(tmp_path / "t")
    shutil.copytree(changed_table, t)
    delta_qh7.tier_table(t, delete_original=True, log=lambda line: None)
    names = sorted(os.listdir(t))

    def refuse(self, *a, **kw):
        raise OSError("commit refused")
    monkeypatch.setattr(deltalake.DeltaTable, "create_write_transaction", refuse)
    with pytest.raises(OSError, match="commit refused"):
        delta_qh7.rehydrate(t, log=lambda line: None)
    assert sorted(os.listdir(t)) == names
    monkeypatch.undo()
    assert delta_qh7.rehydrate(t, log=lambda line: None) >= 1


def test_rehydrate_without_the_library_writes_nothing(changed_table, tmp_path):
    import shutil
    t = str(tmp_path / "t")
    shutil.copytree(changed_table, t)
    delta_qh7.tier_table(t, delete_original=True, log=lambda line: None)
    names = sorted(os.listdir(t))
    r = run_hidden(["rehydrate", t])
    assert r.returncode == 1 and "rehydrate needs the deltalake library" in r.stderr
    assert sorted(os.listdir(t)) == names


def test_partitioned_table_with_escaped_partition_paths(tmp_path):
    """Partition values that the log stores URI-encoded ("e u", "us/x") name the rebuilt files right."""
    t = str(tmp_path / "p")
    data = batch(0, 600).append_column("region", pa.array([("e u", "us/x", "plain")[i % 3] for i in range(600)]))
    deltalake.write_deltalake(t, data, partition_by=["region"])
    deltalake.DeltaTable(t).delete("id % 7 = 0")
    before = readers(t)
    recs = delta_qh7.tier_table(t, delete_original=True, log=lambda line: None)
    assert [r["action"] for r in recs] == ["tiered"] * 3
    assert delta_qh7.rehydrate(t, log=lambda line: None) == 3
    assert readers(t) == before
    assert pl.scan_delta(t).filter(pl.col("region") == "us/x").collect().height == sum(
        1 for r in before["scan_delta"] if r["region"] == "us/x")


FLOATS = [float("nan"), -0.0, 0.0, float("inf"), None, 1e308]


def float_bits(values, fmt):
    import struct
    return [None if v is None else struct.pack(fmt, v) for v in values]


@pytest.mark.parametrize("archived_as", [None, "plus_zero"])
def test_floats_tier_and_come_back_bit_for_bit(tmp_path, monkeypatch, archived_as):
    """NaN is no mismatch of an archive that holds it; 0.0 for -0.0 is one."""
    path = str(tmp_path / "t")
    floats = FLOATS[1:] if archived_as else FLOATS  # the other mismatch alone
    table = pa.table({"id": pa.array(range(len(floats)), pa.int64()), "f64": pa.array(floats, pa.float64()),
                      "f32": pa.array(floats[:-1] + [1.5], pa.float32())})
    deltalake.write_deltalake(path, table)
    if archived_as:
        import parquet_bridge
        real = parquet_bridge.from_qh7

        def plus_zero(*a, **kw):
            t = real(*a, **kw)
            i = t.schema.get_field_index("f64")
            return t.set_column(i, t.schema.field(i), pa.array([0.0 if v == 0 else v for v in t["f64"].to_pylist()]))
        monkeypatch.setattr(parquet_bridge, "from_qh7", plus_zero)
    recs = delta_qh7.tier_table(path, delete_original=True)
    assert [r["action"] for r in recs] == (["verify_failed"] if archived_as else ["tiered"])
    monkeypatch.undo()
    delta_qh7.rehydrate(path)
    back = pa.table(deltalake.DeltaTable(path).to_pyarrow_table()).sort_by("id")
    assert back.schema == table.schema
    for name, fmt in (("f64", "<d"), ("f32", "<f")):
        assert float_bits(back[name].to_pylist(), fmt) == float_bits(table[name].to_pylist(), fmt)
