"""Tiering the active data files of Delta tables into verified archives, the chained ledger,
rehydration, and the delta-qh7 command line."""
import json
import os

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import delta_qh7
import parquet_bridge
from delta_fixtures import (CHILD_TIMEOUT, add, chain_ok, child_env, make_table, part, remove, run_hidden, run_module,
                            table_rows, write_log, write_parquet)

pytest.importorskip("deltalake")

LEDGER = ".qh7_delta_ledger.jsonl"


def tier(t, **kw):
    lines = []
    recs = delta_qh7.tier_table(t, log=lines.append, **kw)
    return recs, lines


def ledger_text(t):
    p = os.path.join(t, LEDGER)
    return open(p, encoding="utf-8").read() if os.path.exists(p) else None


@pytest.fixture
def table(tmp_path):
    return make_table(tmp_path / "t", [part(0), part(1), part(2)])


def test_tier_keep_then_skip(table):
    files = delta_qh7.active_data_files(table)
    sizes = {f: os.path.getsize(f) for f in files}
    recs, lines = tier(table)
    assert [r["action"] for r in recs] == ["tiered"] * 3
    assert [r["path"] for r in recs] == files
    for r, line in zip(recs, lines):
        f = r["path"]
        assert list(r) == ["path", "qh7_path", "action", "parquet_bytes", "qh7_bytes", "ratio", "sha256_parquet", "ts"]
        assert r["qh7_path"] == f + ".qh7" and r["qh7_bytes"] == os.path.getsize(f + ".qh7")
        assert r["parquet_bytes"] == sizes[f] and r["sha256_parquet"] == delta_qh7._sha256_file(f)
        assert r["ratio"] == round(sizes[f] / r["qh7_bytes"], 3)
        assert line == f"  tiered {os.path.basename(f)}: {sizes[f]:,} -> {r['qh7_bytes']:,} ({r['ratio']}x)"
        assert os.path.isfile(f) and os.path.isfile(f + ".qh7.schema.json")
        assert parquet_bridge.from_qh7(f + ".qh7", as_table=True).equals(pq.read_table(f), check_metadata=False)
    reclaimed = sum(r["parquet_bytes"] - r["qh7_bytes"] for r in recs)
    assert lines[-1] == f"== tiered 3 data file(s); reclaimed {reclaimed:,} bytes =="
    text = ledger_text(table)
    assert [json.loads(x)["path"] for x in text.splitlines()] == files and chain_ok(text)

    recs, lines = tier(table)
    assert recs == []
    assert lines == [f"  skip (already tiered): {os.path.basename(f)}" for f in files] + [
        "== tiered 0 data file(s); reclaimed 0 bytes =="]
    assert ledger_text(table) == text


def test_dry_run_writes_nothing(table):
    files = delta_qh7.active_data_files(table)
    os.remove(files[2])
    before = sorted(os.listdir(table))
    recs, lines = tier(table, dry_run=True, delete_original=True)
    assert recs == [{"path": files[0], "action": "would_tier"}, {"path": files[1], "action": "would_tier"}]
    assert lines == [f"  would tier: {os.path.basename(files[0])}", f"  would tier: {os.path.basename(files[1])}",
                     f"  !! active file missing entirely: {files[2]}", "== tiered 0 data file(s); reclaimed 0 bytes =="]
    assert sorted(os.listdir(table)) == before


def test_delete_original_then_rehydrate(table):
    files = delta_qh7.active_data_files(table)
    original = table_rows(table)
    recs, lines = tier(table, delete_original=True, row_group=2)
    assert all(r["original_deleted"] is True and list(r)[-1] == "original_deleted" for r in recs)
    assert all(line.endswith("  [original removed]") for line in lines[:-1])
    assert not any(os.path.exists(f) for f in files)
    first = ledger_text(table)
    assert chain_ok(first)

    out = []
    assert delta_qh7.rehydrate(table, out.append) == 3
    assert out == [f"  rehydrated {os.path.basename(f)}" for f in files] + ["== rehydrated 3 data file(s) =="]
    assert table_rows(table) == original
    # the archives and their sidecars went with the commit that names the rebuilt files
    assert not any(os.path.exists(f + ".qh7") or os.path.exists(f + ".qh7.schema.json") for f in files)
    assert sorted(n for n in os.listdir(table) if n.startswith(".") and n != LEDGER) == []
    assert ledger_text(table) == first

    rebuilt = delta_qh7.active_data_files(table)
    assert not set(rebuilt) & set(files) and all(os.path.isfile(f) for f in rebuilt)
    out = []
    assert delta_qh7.rehydrate(table, log=out.append) == 0 and out == ["== rehydrated 0 data file(s) =="]
    # the next tier archives the rebuilt files afresh
    recs, _ = tier(table)
    assert [r["path"] for r in recs] == rebuilt and all(os.path.isfile(f + ".qh7") for f in rebuilt)


@pytest.mark.parametrize("archive_size", [0, 10**6 + 24])
def test_sizes_reach_ratio_and_totals(tmp_path, monkeypatch, archive_size):
    t = make_table(tmp_path / "t", [part(0)])
    real = os.path.getsize
    monkeypatch.setattr(os.path, "getsize", lambda p: archive_size if str(p).endswith(".qh7") else real(p))
    [r], lines = tier(t)
    pq_bytes = r["parquet_bytes"]
    assert r["qh7_bytes"] == archive_size and r["ratio"] == round(pq_bytes / max(archive_size, 1), 3)
    reclaimed = pq_bytes - archive_size
    assert lines[-1] == f"== tiered 1 data file(s); reclaimed {reclaimed:,} bytes =="
    assert json.loads(ledger_text(t))["ratio"] == r["ratio"]


def test_ledger_chain_runs_on_across_runs(tmp_path):
    t = make_table(tmp_path / "t", [part(0)])
    tier(t)
    with open(os.path.join(t, LEDGER), "a") as f:
        f.write("\n  \n")
    make_table(t, [part(1)])
    recs, _ = tier(t)
    assert len(recs) == 1
    lines = [x for x in ledger_text(t).splitlines() if x.strip()]
    assert len(lines) == 2 and chain_ok(ledger_text(t))


def test_list_states_through_the_module(table, tmp_path):
    files = delta_qh7.active_data_files(table)
    tier(table, delete_original=False)
    os.remove(files[1])                      # tiered, Parquet removed
    os.remove(files[2] + ".qh7")             # plain again
    extra = make_table(tmp_path / "t", [part(3)])
    files4 = delta_qh7.active_data_files(extra)
    missing = [f for f in files4 if f not in files][0]
    os.remove(missing)                       # missing entirely
    r = run_module(["list", os.path.relpath(table, tmp_path)], cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    tags = {f: ("[qh7] " if f == files[1] else "[pq ] ") for f in files4}
    assert r.stdout.splitlines() == [tags[f] + f for f in files4]


@pytest.mark.parametrize("args", [[], ["pack", "T"], ["tier"], ["list", "T", "--dry-run"],
                                  ["tier", "T", "--row-group", "x"], ["rehydrate", "T", "--delete-original"]])
def test_usage_errors(tmp_path, args):
    r = run_module([str(tmp_path) if a == "T" else a for a in args])
    assert r.returncode == 2 and "usage: delta-qh7" in r.stderr and r.stdout == ""


def test_interrupt_ends_with_one_line(table, monkeypatch, capsys):
    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(delta_qh7, "tier_table", interrupted)
    with pytest.raises(SystemExit) as e:
        delta_qh7.main(["tier", table])
    assert e.value.code == 130 and capsys.readouterr() == ("", "delta-qh7: stopped: nothing was changed\n")


def test_cli_tier_dry_run_with_delete_changes_nothing(table):
    before = {n: os.path.getsize(os.path.join(table, n)) for n in os.listdir(table)}
    r = run_module(["tier", table, "--dry-run", "--delete-original"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "== tiered 0 data file(s); reclaimed 0 bytes =="
    assert {n: os.path.getsize(os.path.join(table, n)) for n in os.listdir(table)} == before


def test_cli_tier_and_rehydrate(table):
    original = table_rows(table)
    r = run_module(["tier", table, "--delete-original", "--row-group", "2"])
    assert r.returncode == 0, r.stderr
    assert "== tiered 3 data file(s); reclaimed " in r.stdout
    r = run_module(["rehydrate", table])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "== rehydrated 3 data file(s) =="
    assert table_rows(table) == original


def changed_value(qh7_path, out=None, as_table=False):
    t = REAL_FROM_QH7(qh7_path, out, as_table)
    ids = t.column("id").to_pylist()
    ids[-1] += 1
    return t.set_column(0, "id", pa.array(ids, pa.int64()))


def renamed_column(qh7_path, out=None, as_table=False):
    return REAL_FROM_QH7(qh7_path, out, as_table).rename_columns(["id", "name", "score", "flag2"])


def retyped_column(qh7_path, out=None, as_table=False):
    t = REAL_FROM_QH7(qh7_path, out, as_table)
    return t.set_column(2, "score", t.column("score").cast(pa.float32()))


def not_null(qh7_path, out=None, as_table=False):
    t = REAL_FROM_QH7(qh7_path, out, as_table)
    fields = [f.with_nullable(False) if f.name == "flag" else f for f in t.schema]
    return t.cast(pa.schema(fields))


def short(qh7_path, out=None, as_table=False):
    return REAL_FROM_QH7(qh7_path, out, as_table).slice(1)


REAL_FROM_QH7 = parquet_bridge.from_qh7


@pytest.mark.parametrize("fake", [changed_value, renamed_column, retyped_column, not_null, short])
def test_verify_failure_keeps_the_parquet(table, monkeypatch, fake):
    files = delta_qh7.active_data_files(table)
    bad = files[1]

    def from_qh7(qh7_path, out=None, as_table=False):
        return (fake if qh7_path == bad + ".qh7" else REAL_FROM_QH7)(qh7_path, out, as_table)

    monkeypatch.setattr(parquet_bridge, "from_qh7", from_qh7)
    digest = delta_qh7._sha256_file(bad)
    recs, lines = tier(table, delete_original=True)
    assert [r["action"] for r in recs] == ["tiered", "verify_failed", "tiered"]
    assert recs[1] == {"path": bad, "action": "verify_failed"}
    assert lines[1] == "  !! VERIFY FAILED, not tiering: " + os.path.basename(bad)
    assert lines[-1].startswith("== tiered 2 data file(s); reclaimed ")
    # nothing of the failed archive is left behind
    assert not os.path.exists(bad + ".qh7") and not os.path.exists(bad + ".qh7.schema.json")
    assert delta_qh7._sha256_file(bad) == digest
    assert [json.loads(x)["path"] for x in ledger_text(table).splitlines()] == [files[0], files[2]]


class Boom(Exception):
    pass


@pytest.mark.parametrize("where", ["read_back", "parquet_read", "digest"])
def test_error_before_verification_leaves_no_archive(table, monkeypatch, where):
    files = delta_qh7.active_data_files(table)

    def fail(*a, **k):
        raise Boom(where)

    if where == "read_back":
        monkeypatch.setattr(parquet_bridge, "from_qh7", fail)
    elif where == "parquet_read":
        # the conversion's own read goes through; the verification's read of the source fails
        real, reads = parquet_bridge._read_table, []

        def read(p):
            reads.append(p)
            return (real if len(reads) == 1 else fail)(p)
        monkeypatch.setattr(parquet_bridge, "_read_table", read)
    else:
        monkeypatch.setattr(delta_qh7, "_sha256_file", fail)
    with pytest.raises(Boom):
        tier(table, delete_original=True)
    assert all(os.path.isfile(f) and not os.path.exists(f + ".qh7") for f in files)
    assert ledger_text(table) is None


def test_refused_reconstruction_ends_the_run(table, monkeypatch):
    files = delta_qh7.active_data_files(table)
    real = parquet_bridge.to_qh7

    def refusing(src, out=None, row_group=None, cluster_by=None):
        if src == files[1]:
            with open(out, "wb") as f:          # whatever was written is not trusted
                f.write(b"partial")
            raise SystemExit(2)
        return real(src, out, row_group=row_group)

    monkeypatch.setattr(parquet_bridge, "to_qh7", refusing)
    with pytest.raises(SystemExit) as e:
        tier(table)
    assert e.value.code == 2
    assert os.path.isfile(files[0] + ".qh7") and not os.path.exists(files[1] + ".qh7")
    # the file tiered before the refusal has its line; nothing else does
    assert [json.loads(x)["path"] for x in ledger_text(table).splitlines()] == files[:1]


def test_failed_rehydrate_write_leaves_nothing(table, monkeypatch):
    files = delta_qh7.active_data_files(table)
    tier(table, delete_original=True)

    def half_write(t, where, **kw):
        where.write(b"PAR1 half")
        raise Boom("disk full")

    monkeypatch.setattr(pq, "write_table", half_write)
    with pytest.raises(Boom):
        delta_qh7.rehydrate(table, log=lambda line: None)
    assert not os.path.exists(files[0])
    assert sorted(os.listdir(table)) == sorted(
        [LEDGER, "_delta_log"] + [os.path.basename(f) + s for f in files for s in (".qh7", ".qh7.schema.json")])


def test_paths_outside_the_table_are_never_touched(tmp_path):
    t = str(tmp_path / "t")
    victim = str(tmp_path / "victim.parquet")
    elsewhere = str(tmp_path / "elsewhere" / "x.parquet")
    linked_target = str(tmp_path / "elsewhere" / "y.parquet")
    for p in (victim, elsewhere, linked_target, os.path.join(t, "ok.parquet")):
        write_parquet(p, part(0))
    write_log(t, [[add("../victim.parquet"), add(elsewhere), add("link.parquet"), add("ok.parquet")]])
    os.symlink(linked_target, os.path.join(t, "link.parquet"))
    outside = [victim, elsewhere, os.path.join(t, "link.parquet")]
    digests = {p: delta_qh7._sha256_file(p) for p in (victim, elsewhere, linked_target)}

    r = run_hidden(["tier", t, "--delete-original"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    for p in outside:
        assert "  !! outside the table, not touched: " + p in lines
    assert "  tiered ok.parquet: " in r.stdout and "== tiered 1 data file(s); reclaimed " in r.stdout
    assert {p: delta_qh7._sha256_file(p) for p in digests} == digests
    assert not any(os.path.exists(p + ".qh7") for p in outside + [linked_target])
    assert [json.loads(x)["path"] for x in ledger_text(t).splitlines()] == [os.path.join(t, "ok.parquet")]

    # an archive planted beside an outside file is not brought back through the table either
    parquet_bridge.to_qh7(victim, victim + ".qh7")
    os.remove(victim)
    r = run_hidden(["rehydrate", t])  # without the Delta library nothing is written back at all
    assert r.returncode == 1 and "rehydrate needs the deltalake library" in r.stderr, r.stderr
    assert not os.path.exists(victim) and not os.path.exists(os.path.join(t, "ok.parquet"))
    r = run_hidden(["list", t])
    assert r.stdout.splitlines() == ["[qh7] " + victim, "[pq ] " + elsewhere, "[pq ] " + outside[2],
                                     "[qh7] " + os.path.join(t, "ok.parquet")]


def test_removed_files_are_left_alone(tmp_path):
    t = str(tmp_path / "t")
    for n in ("a.parquet", "gone.parquet"):
        write_parquet(os.path.join(t, n), part(0))
    write_log(t, [[add("a.parquet"), add("gone.parquet")], [remove("gone.parquet")]])
    r = run_hidden(["tier", t])
    assert r.returncode == 0, r.stderr
    assert os.path.isfile(os.path.join(t, "a.parquet.qh7"))
    assert not os.path.exists(os.path.join(t, "gone.parquet.qh7"))


# ---------------------------------------------------------------- ledger appends

def rec(i):
    return {"path": f"/t/p{i}.parquet", "qh7_path": f"/t/p{i}.parquet.qh7", "action": "tiered",
            "parquet_bytes": 1000 + i, "qh7_bytes": 250, "ratio": 4.0 + i / 8, "sha256_parquet": "ab" * 32,
            "ts": 1700000000, "original_deleted": True}


@pytest.mark.parametrize("existing", [
    "",
    None,
    "{\"a\": 1, \"chain\": \"x\"}\n\n  \n",
    "{\"a\": 1, \"chain\": \"x\"}",                # no final line end
    "{\"a\": 1, \"chain\": \"x\"}\r\n",
    "{\"a\": 1, \"chain\": \"x\"}\r",             # a lone carriage return ends a line too
    "{\"a\": 1, \"chain\": \"x\"}\n\u3000\x1c\n",  # white space beyond ASCII
])
def test_append_ledger_cases(tmp_path, existing):
    t = str(tmp_path)
    p = os.path.join(t, LEDGER)
    if existing is not None:
        with open(p, "w", newline="") as f:
            f.write(existing)
    delta_qh7._append_ledger(t, [rec(1), rec(2)])
    text = open(p, encoding="utf-8", newline="").read()
    old = existing or ""
    assert text.startswith(old)
    new = text[len(old):].lstrip("\n").splitlines()
    prev = "x" if "chain" in old else ""
    import hashlib
    for line, r in zip(new, (rec(1), rec(2))):
        want = hashlib.sha256((prev + json.dumps(r, sort_keys=True)).encode()).hexdigest()
        assert line == json.dumps(r | {"chain": want})
        prev = want
    assert len(new) == 2 and text.endswith("\n")


def test_append_ledger_nothing_to_add_creates_nothing(tmp_path):
    delta_qh7._append_ledger(str(tmp_path), [])
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("existing, error", [
    (b"{\"chain\": \"x\"}\nnot json\n", json.JSONDecodeError),
    (b"{\"nochain\": 1}\n", KeyError),
    (b"{\"chain\": 7}\n", TypeError),
    (b"{\"chain\": \"\xff\"}\n", UnicodeDecodeError),
])
def test_unreadable_ledger_is_left_as_it_was(tmp_path, existing, error):
    p = tmp_path / LEDGER
    p.write_bytes(existing)
    with pytest.raises(error):
        delta_qh7._append_ledger(str(tmp_path), [rec(1)])
    assert p.read_bytes() == existing


def test_ledger_path_is_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert delta_qh7._ledger_path("t") == str(tmp_path / "t" / LEDGER)


def test_sha256_file_streams_large_files(tmp_path):
    import hashlib
    p = tmp_path / "big"
    data = os.urandom(3 * 1048576 + 17)
    p.write_bytes(data)
    assert delta_qh7._sha256_file(str(p)) == hashlib.sha256(data).hexdigest()
    with pytest.raises(FileNotFoundError):
        delta_qh7._sha256_file(str(tmp_path / "none"))


def test_real_cities_table_round_trips(tmp_path):
    from conftest import shared_file
    import pyarrow.csv as pcsv
    src = shared_file("csv/geonames/cities15000.txt")
    cities = pcsv.read_csv(src, read_options=pcsv.ReadOptions(autogenerate_column_names=True),
                           parse_options=pcsv.ParseOptions(delimiter="\t", quote_char=False)).slice(0, 4000)
    t = make_table(tmp_path / "cities", [cities.slice(0, 2000), cities.slice(2000)])
    original = table_rows(t)
    recs, lines = tier(t, delete_original=True)
    assert [r["action"] for r in recs] == ["tiered", "tiered"], lines
    assert all(r["qh7_bytes"] < r["parquet_bytes"] for r in recs)
    assert delta_qh7.rehydrate(t, log=lambda line: None) == 2
    assert table_rows(t) == original


# The command killed outright at one step of its first data file: while its rows are being
# compressed (their plain-text export beside the archive), once its ledger line is written and
# its original is about to be removed, or as the ledger lines are about to be written.
KILLED_TIER = """
import os, signal, sys, qh7, delta_qh7
at = sys.argv[1]
def die(*a, **k):
    os.kill(os.getpid(), signal.SIGKILL)
if at == "compress":
    qh7.compress = die
elif at == "remove":
    append = delta_qh7._append_ledger
    def append_then_die(*a, **k):
        append(*a, **k)
        die()
    delta_qh7._append_ledger = append_then_die
else:
    delta_qh7._append_ledger = die
delta_qh7.main(sys.argv[2:])
"""


@pytest.mark.parametrize("at, delete", [("compress", True), ("remove", True), ("ledger", False), ("ledger", True)])
def test_killed_run_is_finished_by_the_next_and_leaves_no_work_files(table, at, delete):
    import signal
    import subprocess
    import sys
    original = table_rows(table)
    files = delta_qh7.active_data_files(table)
    args = ["tier", table] + (["--delete-original"] if delete else [])
    r = subprocess.run([sys.executable, "-c", KILLED_TIER, at, *args], capture_output=True, text=True,
                       timeout=CHILD_TIMEOUT, env=child_env())
    assert r.returncode == -signal.SIGKILL, r.stderr
    if at == "compress":
        assert any(n.endswith(".parqcsv") for n in os.listdir(table))  # its rows, in plain text
    else:
        assert os.path.isfile(files[0]) and os.path.isfile(files[0] + ".qh7")
        # the line of a file goes to the ledger before its original is removed
        assert len((ledger_text(table) or "").splitlines()) == (1 if at == "remove" else 0)
    r = run_module(args)
    assert r.returncode == 0, r.stderr
    if at != "compress":
        assert f"  finished an interrupted run: {os.path.basename(files[0])}" in r.stdout.splitlines()
    left = sorted(n for n in os.listdir(table) if n != "_delta_log")
    want = [LEDGER] + sorted(n for f in files for n in ([] if delete else [os.path.basename(f)]) +
                             [os.path.basename(f) + ".qh7", os.path.basename(f) + ".qh7.schema.json"])
    assert left == want
    recs = [json.loads(x) for x in ledger_text(table).splitlines()]
    assert sorted(r["path"] for r in recs) == sorted(files) and chain_ok(ledger_text(table))
    assert all(r.get("original_deleted", False) == delete for r in recs)
    for f in files:
        assert parquet_bridge.from_qh7(f + ".qh7", as_table=True).num_rows == 4
    if delete:
        r = run_module(["rehydrate", table])
        assert r.returncode == 0, r.stderr
    assert table_rows(table) == original


@pytest.mark.parametrize("damage", [
    None,                              # gone
    "",                                # empty, as a power cut can leave it
    '{"columns": [{"name": "id", "ty',  # cut short
    b"\xff\xfe{}",                     # not UTF-8
    '{"columns": [{"name": "id"}], "rows": 4, "header": false}',  # no types to restore them by
    '[1, 2]',                          # no map
])
def test_rehydrate_rebuilds_a_missing_or_damaged_sidecar_from_the_table(table, damage, monkeypatch):
    import deltalake
    original = table_rows(table)
    files = delta_qh7.active_data_files(table)
    tier(table, delete_original=True)
    side = files[1] + ".qh7.schema.json"
    good = parquet_bridge.load_schema(files[0] + ".qh7")
    if damage is None:
        os.remove(side)
    else:
        with open(side, "wb") as f:
            f.write(damage if isinstance(damage, bytes) else damage.encode())
    # a commit that fails leaves the archives, so the sidecar made again can be looked at
    def refuse(self, *a, **kw):
        raise OSError("commit refused")
    monkeypatch.setattr(deltalake.DeltaTable, "create_write_transaction", refuse)
    out = []
    with pytest.raises(OSError, match="commit refused"):
        delta_qh7.rehydrate(table, log=out.append)
    assert out == [f"  !! sidecar missing or damaged, rebuilt from the table's schema: {side}"]
    # the sidecar is whole again: the same columns and types as a good one, its own row count
    assert parquet_bridge.load_schema(files[1] + ".qh7") == good
    monkeypatch.undo()
    out = []
    assert delta_qh7.rehydrate(table, log=out.append) == 3
    assert out[-1] == "== rehydrated 3 data file(s) ==" and len(out) == 4
    assert table_rows(table) == original


@pytest.mark.parametrize("change,why", [
    (lambda cols: cols[:2], "it names 2 columns where the archive's rows hold 4"),
    (lambda cols: cols + [{"name": "extra", "type": "int64"}], "it names 5 columns where the archive's rows hold 4"),
    (lambda cols: [dict(c, type="int64") for c in cols], "CSV conversion error to int64"),
])
def test_rehydrate_names_a_sidecar_that_does_not_fit_its_archive(table, change, why):
    files = delta_qh7.active_data_files(table)
    tier(table, delete_original=True)
    arc = files[1] + ".qh7"
    side = json.load(open(arc + ".schema.json"))
    side["columns"] = change(side["columns"])
    with open(arc + ".schema.json", "w") as f:
        json.dump(side, f)
    with pytest.raises(RuntimeError) as e:
        delta_qh7.rehydrate(table, log=lambda line: None)
    msg = str(e.value)
    assert msg.startswith(f"the sidecar {arc}.schema.json does not fit the rows of its archive {arc}: ")
    assert why in msg and msg.endswith("; nothing was rehydrated")
    assert not [n for n in os.listdir(table) if n.endswith(".parquet")]  # those rebuilt before it are gone again
    r = run_module(["rehydrate", table])
    # one line; which cell the reader's threads meet first may differ from run to run
    head = f"delta-qh7: error: RuntimeError: the sidecar {arc}.schema.json does not fit the rows of its archive {arc}: "
    assert r.returncode == 1 and r.stderr.startswith(head) and why in r.stderr, r.stderr
    assert r.stderr.endswith("; nothing was rehydrated\n") and r.stderr.count("\n") == 1
