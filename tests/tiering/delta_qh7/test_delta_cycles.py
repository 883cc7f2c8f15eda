"""Repeated tier --delete-original / rehydrate cycles keep the data files' names bounded, a data
file whose rebuilt file could not be written is never deleted, names stacked by an older version
are repaired, and a stop request ends tier and rehydrate within moments with one line."""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time

import pyarrow as pa
import pytest

import delta_qh7
from delta_fixtures import CHILD_TIMEOUT, child_env, make_table, part, run_module

deltalake = pytest.importorskip("deltalake")
pl = pytest.importorskip("polars")

TAG = re.compile(r"-rehydrated-[0-9a-f]{16}")
LONGEST = len("-rehydrated-") + 16


def quiet(_line):
    pass


def rows(path):
    """The table's rows through deltalake and through Polars (which must agree), ordered."""
    arrow = sorted(pa.table(deltalake.DeltaTable(path).to_pyarrow_table()).to_pylist(), key=lambda r: r["id"])
    polars = sorted(pl.scan_delta(path).collect().to_dicts(), key=lambda r: r["id"])
    assert polars == arrow
    return arrow


def names(t):
    return sorted(os.path.basename(f) for f in delta_qh7.active_data_files(t))


def rename_in_log(t, f, new_name):
    """Commits a copy of data file f under another name in place of f, as a rebuild does."""
    from deltalake.transaction import AddAction, RemoveAction
    dt = deltalake.DeltaTable(t)
    new = os.path.join(os.path.dirname(f), new_name)
    shutil.copyfile(f, new)
    now = int(time.time() * 1000)
    stored = os.path.relpath(f, t)
    actions = [RemoveAction(stored, False, now, None, {}),
               AddAction(os.path.relpath(new, t), os.path.getsize(new), {}, now, False, None)]
    dt.create_write_transaction(actions, "append", dt.schema())
    os.remove(f)
    return new


def test_eight_cycles_keep_names_and_every_reader(tmp_path):
    t = make_table(tmp_path / "t", [part(0), part(1)])
    want = rows(t)
    first = names(t)
    stems = sorted(n[:-len(".parquet")] for n in first)
    held = None
    for cycle in range(8):
        recs = delta_qh7.tier_table(t, delete_original=True, log=quiet)
        assert [r.get("original_deleted") for r in recs] == [True, True], cycle
        assert not any(os.path.exists(f) for f in delta_qh7.active_data_files(t))
        assert delta_qh7.rehydrate(t, log=quiet) == 2
        now = names(t)
        assert rows(t) == want, cycle
        # each name is its first stem and one tag, never more
        assert sorted(TAG.sub("", n)[:-len(".parquet")] for n in now) == stems, now
        assert all(len(TAG.findall(n)) == 1 and len(n) <= max(map(len, first)) + LONGEST for n in now), now
        # no archive outlives the rebuild it served: the folder holds after every cycle what it
        # held after the first (the log aside, which gains one commit a cycle)
        files = sorted(TAG.sub("", n) for n in os.listdir(t) if n != "_delta_log")
        held = held or files
        assert files == held and not archives_of(t), files
    # the command line goes on from there the same way
    r = run_module(["tier", t, "--delete-original"])
    assert r.returncode == 0, r.stderr
    r = run_module(["rehydrate", t])
    assert r.returncode == 0 and r.stdout.splitlines()[-1] == "== rehydrated 2 data file(s) ==", r.stderr
    assert rows(t) == want and all(len(TAG.findall(n)) == 1 for n in names(t))


def stacked_table(tmp_path, tags):
    """A table of one data file named as an older version left it after `tags` cycles."""
    t = make_table(tmp_path / "t", [part(0)])
    (f,) = delta_qh7.active_data_files(t)
    stem = os.path.basename(f)[:-len(".parquet")]
    stacked = stem + "".join(f"-rehydrated-{k:016x}" for k in range(tags)) + ".parquet"
    rename_in_log(t, f, stacked)
    assert names(t) == [stacked]
    return t, stem, stacked


def test_names_stacked_by_an_older_version_are_repaired(tmp_path):
    # six tags: what the sixth cycle left, one more would pass the longest file name
    t, stem, stacked = stacked_table(tmp_path, 6)
    assert len(stacked) + LONGEST > 255
    want = rows(t)
    delta_qh7.tier_table(t, delete_original=True, log=quiet)
    assert delta_qh7.rehydrate(t, log=quiet) == 1
    (n,) = names(t)
    assert TAG.sub("", n) == stem + ".parquet" and len(TAG.findall(n)) == 1
    assert rows(t) == want


def archives_of(t):
    return {n: open(os.path.join(t, n), "rb").read() for n in os.listdir(t) if ".parquet.qh7" in n}


def test_a_lost_rebuilt_file_comes_back_from_the_archive_it_was_made_from(tmp_path):
    t, stem, stacked = stacked_table(tmp_path, 2)
    want = rows(t)
    delta_qh7.tier_table(t, delete_original=True, log=quiet)
    kept = archives_of(t)
    assert sorted(kept) == [stacked + ".qh7", stacked + ".qh7.schema.json"]
    assert delta_qh7.rehydrate(t, log=quiet) == 1
    assert archives_of(t) == {}  # spent once the commit that names the rebuilt file is on disk
    # as an older version left the table: the archive kept beside the file rebuilt from it
    for n, data in kept.items():
        with open(os.path.join(t, n), "wb") as out:
            out.write(data)
    # the log names a file made from the stacked one, and both it and its archive are gone
    (f,) = delta_qh7.active_data_files(t)
    rename_in_log(t, f, stacked[:-len(".parquet")] + "-rehydrated-" + "a" * 16 + ".parquet")
    os.remove(delta_qh7.active_data_files(t)[0])
    assert delta_qh7.rehydrate(t, log=quiet) == 1
    (n,) = names(t)
    assert rows(t) == want and TAG.sub("", n) == stem + ".parquet" and len(TAG.findall(n)) == 1


def test_a_file_whose_archive_cannot_be_named_is_kept_and_the_run_goes_on(tmp_path):
    t = make_table(tmp_path / "t", [part(0), part(1), part(2)])
    want = rows(t)
    first, middle, last = delta_qh7.active_data_files(t)
    long_name = "x" * (256 - len(".qh7.schema.json") - len(".parquet")) + ".parquet"  # its sidecar's name is one too long
    kept = rename_in_log(t, middle, long_name)
    lines = []
    recs = delta_qh7.tier_table(t, delete_original=True, log=lines.append)
    assert sorted(os.path.basename(r["path"]) for r in recs) == sorted(map(os.path.basename, [first, last]))
    assert ("  !! original kept, its archive could not be written beside it (File name too long): "
            + long_name) in lines
    assert os.path.isfile(kept) and not [n for n in os.listdir(t) if n.startswith(long_name + ".")]
    assert not os.path.exists(first) and not os.path.exists(last)
    assert delta_qh7.rehydrate(t, log=quiet) == 2
    assert rows(t) == want


def test_a_file_whose_rebuild_cannot_be_written_is_never_deleted(tmp_path):
    t = make_table(tmp_path / "t", [part(0), part(1)])
    want = rows(t)
    short, other = delta_qh7.active_data_files(t)
    # a name that fits with its archive and sidecar but leaves no room for a rebuild's tag
    long_name = "x" * (255 - len(".qh7.schema.json") - len(".parquet")) + ".parquet"
    kept = rename_in_log(t, other, long_name)
    lines = []
    recs = delta_qh7.tier_table(t, delete_original=True, log=lines.append)
    by = {os.path.basename(r["path"]): r for r in recs}
    assert by[long_name]["action"] == "tiered" and "original_deleted" not in by[long_name]
    assert by[os.path.basename(short)]["original_deleted"] is True
    assert ("  !! original kept, its rebuilt file could not be written beside it (File name too long): "
            + long_name) in lines
    assert os.path.isfile(kept) and os.path.isfile(kept + ".qh7") and not os.path.exists(short)
    # a later run asked to delete keeps it again, without a second ledger line
    ledger = open(os.path.join(t, ".qh7_delta_ledger.jsonl")).read()
    lines = []
    delta_qh7.tier_table(t, delete_original=True, log=lines.append)
    assert lines[0].startswith("  !! original kept") and lines[-1].startswith("== tiered 0 data file(s)")
    assert os.path.isfile(kept)
    assert open(os.path.join(t, ".qh7_delta_ledger.jsonl")).read() == ledger
    assert delta_qh7.rehydrate(t, log=quiet) == 1
    assert rows(t) == want
    # such an original removed by an older version comes back under its stem cut to fit
    delta_qh7.tier_table(t, delete_original=True, log=quiet)
    os.remove(kept)
    assert delta_qh7.rehydrate(t, log=quiet) == 2  # the other one was tiered away again
    long_ones = [n for n in names(t) if n.startswith("xxx")]
    assert len(long_ones) == 1 and len(long_ones[0]) == 255 and TAG.search(long_ones[0])
    assert rows(t) == want


# ---------------------------------------------------------------- stop requests

def big_table(path, n=3, rows_each=30000):
    def batch(i):
        ids = range(i * rows_each, (i + 1) * rows_each)
        return pa.table({"id": pa.array(ids, pa.int64()),
                         "name": pa.array([f"row {k} of part {i}, some text" for k in ids], pa.string()),
                         "score": pa.array([k / 7 for k in ids], pa.float64())})
    return make_table(path, [batch(i) for i in range(n)])


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_and_stop(args, sig, ready):
    """Runs delta-qh7 with `args`, sends `sig` once `ready()` holds, and returns (status, stdout,
    stderr, CPU-seconds the program spent after the signal)."""
    p = subprocess.Popen([sys.executable, "-m", "delta_qh7", *args], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        deadline = time.monotonic() + CHILD_TIMEOUT
        while not ready():
            assert p.poll() is None, ("ended before the signal", p.communicate())
            assert time.monotonic() < deadline
            time.sleep(0.005)
        # the child's whole CPU time comes from the children's usage of this process once it
        # is reaped (the only child that ends meanwhile)
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        before = cpu_of(p.pid)
        p.send_signal(sig)
        out, err = p.communicate(timeout=60)
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    total = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    return p.returncode, out, err, total - before


@pytest.mark.timeout(300)
@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_stop_ends_tier_between_files_with_one_line(tmp_path, sig, status):
    t = big_table(tmp_path / "t")
    want = rows(t)
    files = delta_qh7.active_data_files(t)
    ledger = os.path.join(t, ".qh7_delta_ledger.jsonl")
    code, out, err, cpu = run_and_stop(["tier", t, "--delete-original"], sig, lambda: os.path.exists(ledger))
    assert code == status, (out, err)
    done = [x for x in out.splitlines() if x.startswith("  tiered ")]
    assert len(done) < len(files) and cpu <= 1.0, (out, cpu)
    assert err.splitlines() == [f"delta-qh7: stopped: {len(done)} of {len(files)} active data file(s) tiered "
                                "(archive proven and in the ledger); the others are as they were"]
    # no file is lost (an archive whose original went is in the ledger), and no work file is left
    for f in files:
        assert os.path.isfile(f) or f + ".qh7" in open(ledger).read(), f
    assert not [n for n in os.listdir(t) if n.startswith(".qh7work.")]
    delta_qh7.tier_table(t, delete_original=True, log=quiet)
    assert delta_qh7.rehydrate(t, log=quiet) == len(files)
    assert rows(t) == want


@pytest.mark.timeout(300)
@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_stop_ends_rehydrate_with_one_line(tmp_path, sig, status):
    t = big_table(tmp_path / "t", n=4)
    want = rows(t)
    delta_qh7.tier_table(t, delete_original=True, log=quiet)
    pending = os.path.join(t, ".qh7_rehydrate.pending")
    code, out, err, cpu = run_and_stop(["rehydrate", t], sig, lambda: os.path.exists(pending))
    assert code == status and cpu <= 1.0, (out, err, cpu)
    assert len(err.splitlines()) == 1 and err.startswith("delta-qh7: stopped: "), err
    if "nothing rehydrated" in err:
        # nothing of the run is left: the rebuilt files and the record went with it
        assert not os.path.exists(pending)
        assert not [n for n in os.listdir(t) if TAG.search(n) or n.startswith(".qh7work.")]
    delta_qh7.rehydrate(t, log=quiet)
    assert rows(t) == want
