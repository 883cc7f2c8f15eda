"""Faults injected with strace at the calls that matter to a rehydration: an interrupt as its
commit is published, a kill while it decodes an archive. After the fault and one normal run,
every reader opens the table with every row once, and nothing of the faulted run is left."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import delta_qh7
from delta_fixtures import CHILD_TIMEOUT, child_env, make_table, part

pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")

PARTS = [part(0), part(1), part(2)]


def injected(table, inject, trace):
    """delta-qh7 rehydrate with one fault injected by strace."""
    cmd = ["strace", "-f", "-qq", "-o", os.devnull, "-e", f"trace={trace}", "-e", f"inject={inject}",
           sys.executable, "-m", "delta_qh7", "rehydrate", table]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=CHILD_TIMEOUT, env=child_env())


def rows_by_every_reader(table):
    from deltalake import DeltaTable
    import polars as pl
    dt = DeltaTable(table)
    by_delta = sorted(dt.to_pyarrow_table().column("id").to_pylist())
    by_polars = sorted(pl.read_delta(table).get_column("id").to_list())
    assert by_delta == by_polars
    return by_delta


def tiered_away(tmp_path):
    t = make_table(tmp_path / "t", PARTS)
    delta_qh7.tier_table(t, delete_original=True, log=lambda line: None)
    return t


def leftovers(table):
    """Files of the table folder that are neither the log, the ledger, nor a data file the
    table's log names (an archive whose rebuild was committed is one)."""
    active = {os.path.basename(f) for f in delta_qh7.active_data_files(table)}
    out = []
    for n in os.listdir(table):
        if n in ("_delta_log", ".qh7_delta_ledger.jsonl") or n in active:
            continue
        out.append(n)
    return sorted(out)


WANT = sorted(i * 100 + k for i in range(len(PARTS)) for k in range(4))


@pytest.mark.parametrize("inject,trace,status,left", [
    # Ctrl-C as the commit is published (the log entry is linked into place)
    ("linkat:signal=INT:when=1", "linkat", 130, None),
    # killed while the first archive is decoded (its decoded copy is flushed)
    ("fsync:signal=KILL:when=1", "fsync", -9, ".qh7csv"),
    # killed while a rebuilt data file is written, before any commit
    ("rename:signal=KILL:when=3", "rename", -9, ".qh7_rehydrate.pending"),
    # killed as the commit is published
    ("linkat:signal=KILL:when=1", "linkat", -9, ".qh7_rehydrate.pending"),
])
def test_rehydrate_fault_then_next_run(tmp_path, inject, trace, status, left):
    t = tiered_away(tmp_path)
    r = injected(t, inject, trace)
    assert r.returncode == status, r.stderr
    if left:  # what the faulted run left, for the next to settle
        assert any(left in n for n in leftovers(t)), leftovers(t)
    r = subprocess.run([sys.executable, "-m", "delta_qh7", "rehydrate", t], capture_output=True, text=True,
                       timeout=CHILD_TIMEOUT, env=child_env())
    assert r.returncode == 0, r.stderr
    assert rows_by_every_reader(t) == WANT
    assert all(os.path.isfile(f) for f in delta_qh7.active_data_files(t))
    assert leftovers(t) == []
    # settled: a further run has nothing to do
    out = []
    assert delta_qh7.rehydrate(t, log=out.append) == 0 and out == ["== rehydrated 0 data file(s) =="]


def test_log_whose_rebuilt_files_are_gone_is_repaired(tmp_path):
    # what an earlier version left after a Ctrl-C at its commit: the log names rebuilt files
    # that were removed again
    t = tiered_away(tmp_path)
    kept = {n: open(os.path.join(t, n), "rb").read() for n in os.listdir(t) if ".parquet.qh7" in n}
    assert delta_qh7.rehydrate(t, log=lambda line: None) == 3
    for f in delta_qh7.active_data_files(t):
        os.remove(f)
    for n, data in kept.items():  # that version kept the archives after its commit
        with open(os.path.join(t, n), "wb") as out:
            out.write(data)
    out = []
    assert delta_qh7.rehydrate(t, log=out.append) == 3
    assert out[-1] == "== rehydrated 3 data file(s) =="
    assert rows_by_every_reader(t) == WANT and leftovers(t) == []


def test_everything_an_archive_needs_is_synced_before_its_parquet_goes(tmp_path):
    # the order of the calls that make a file durable and those that delete, as strace sees
    # them: each data file goes only after its archive, its sidecar, their folder, the ledger
    # and the table's folder were synced
    t = make_table(tmp_path / "t", PARTS)
    files = delta_qh7.active_data_files(t)
    trace = tmp_path / "trace"
    cmd = ["strace", "-f", "-qq", "-y", "-o", str(trace), "-e", "trace=fsync,fdatasync,unlink,unlinkat",
           sys.executable, "-m", "delta_qh7", "tier", "--delete-original", t]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=CHILD_TIMEOUT, env=child_env())
    assert r.returncode == 0, r.stderr
    synced, seen = set(), 0
    for line in trace.read_text().splitlines():
        if "sync(" in line and line.rstrip().endswith("= 0"):
            synced.add(line.split("<", 1)[1].split(">", 1)[0])
        for f in files:
            if f'"{f}"' in line and "unlink" in line:
                seen += 1
                need = {f + ".qh7", f + ".qh7.schema.json", os.path.dirname(f),
                        os.path.join(t, ".qh7_delta_ledger.jsonl"), t}
                assert need <= synced, (f, need - synced)
    assert seen == len(files) and not any(os.path.exists(f) for f in files)


def test_run_killed_after_its_commit_leaves_archives_the_next_run_removes(tmp_path):
    # as a run killed between its commit and the removal of the archives it spent leaves the
    # table: the rebuilt files published, the archives and the record of the run still there
    import json
    t = tiered_away(tmp_path)
    kept = {n: open(os.path.join(t, n), "rb").read() for n in os.listdir(t) if ".parquet.qh7" in n}
    from deltalake import DeltaTable
    version = DeltaTable(t).version()
    assert delta_qh7.rehydrate(t, log=lambda line: None) == 3
    rebuilt = delta_qh7.active_data_files(t)
    for n, data in kept.items():
        with open(os.path.join(t, n), "wb") as out:
            out.write(data)
    archives = [re.sub(r"-rehydrated-[0-9a-f]{16}", "", f) + ".qh7" for f in rebuilt]  # each one's own
    assert all(os.path.isfile(a) for a in archives)
    record = {"version": version, "files": rebuilt, "stored": [os.path.basename(f) for f in rebuilt],
              "archives": archives}
    with open(os.path.join(t, ".qh7_rehydrate.pending"), "w") as out:
        json.dump(record, out)
    out = []
    assert delta_qh7.rehydrate(t, log=out.append) == 0 and out == ["== rehydrated 0 data file(s) =="]
    assert delta_qh7.active_data_files(t) == rebuilt and all(os.path.isfile(f) for f in rebuilt)
    assert rows_by_every_reader(t) == WANT and leftovers(t) == []
