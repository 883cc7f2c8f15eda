"""Writers and compactions killed outright: the compressor child goes with its writer, and the
next writer removes what the killed one left, and nothing else."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import qh7_table
from tables_fixtures import (TIMEOUT, batches_of, csv_bytes, open_gate, pid_gone, restore, shell_program, table_with,
                             wait_for, write)

AppendableTable = qh7_table.AppendableTable
KEPT = ["_manifest.json", "_manifest.json.lock"]


def settle(d):
    """Waits until the file system's clock has moved past every file in d, so that the next
    lock is stamped later than all of them."""
    newest = max(os.stat(os.path.join(d, f)).st_mtime_ns for f in os.listdir(d))
    probe = os.path.join(d, "probe")
    def later():
        write(probe, b"")
        return os.stat(probe).st_mtime_ns > newest
    wait_for(later, "a later file time")
    os.unlink(probe)


def kill_when_ready(ready, code, *args):
    """Runs the code in a child and kills it outright once it has made the file `ready`."""
    p = subprocess.Popen([sys.executable, "-P", "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: os.path.exists(ready) or p.poll() is not None, "the writer to get ready")
        assert p.poll() is None, p.communicate()
        p.send_signal(signal.SIGKILL)
        p.communicate(timeout=TIMEOUT)
    finally:
        p.kill()
        p.wait()
    assert p.returncode == -signal.SIGKILL


def test_killed_writer_takes_its_compressor_along_and_the_next_writer_cleans_up(tmp_path):
    t = table_with(tmp_path, [csv_bytes(3)])
    d = t.dir
    gate, ready = tmp_path / "gate", tmp_path / "ready"
    os.mkfifo(gate)
    # The compressor writes its result, then announces itself and waits for good.
    wrapper = shell_program(tmp_path, f'"{sys.executable}" "$@"\necho $$ > "{ready}.tmp"\nmv "{ready}.tmp" "{ready}"\n'
                                      f'read x < "{gate}"')
    batch = write(tmp_path / "b.csv", csv_bytes(5, start=100))
    code = (f"import sys, qh7_table; t = qh7_table.AppendableTable({d!r}); sys.executable = {wrapper!r}; "
            f"t.append_csv({batch!r})")
    try:
        kill_when_ready(ready, code)
        child = int(ready.read_text())
        wait_for(lambda: pid_gone(child), "the compressor to die with its writer")
    finally:
        open_gate(gate)
    stale = [f for f in os.listdir(d) if f.startswith(".append-")]
    assert len(stale) == 1
    settle(d)
    t2 = AppendableTable(d)
    assert t2.manifest == t.manifest  # the killed append recorded nothing
    rec = t2.append_csv(batch)
    assert sorted(os.listdir(d)) == KEPT + ["seg_000000.qh7", "seg_000001.qh7"]
    assert rec["file"] == "seg_000001.qh7" and restore(os.path.join(d, rec["file"]), tmp_path) == csv_bytes(5, start=100)
    assert t2.verify_chain() and t2.verify_immutable()


# A compaction killed once its merged segment is written (before the switch) or once the switch
# is saved (before the merged victims are removed).
COMPACT = textwrap.dedent("""
    import sys, qh7, qh7_table
    d, ready, gate, at = sys.argv[1:5]
    def hold():
        open(ready, "w").close()
        open(gate).read()
    real_compress = qh7.compress
    def compress(*a, **k):
        r = real_compress(*a, **k)
        if at == "compress":
            hold()
        return r
    qh7.compress = compress
    Real = qh7_table.AppendableTable
    class Table(Real):
        def _save(self):
            Real._save(self)
            if at == "save":
                hold()
    Table(d).compact()
""")


@pytest.mark.parametrize("at", ["compress", "save"])
def test_killed_compaction_is_cleaned_up_by_the_next_writer(tmp_path, at):
    batches = [csv_bytes(2), csv_bytes(3, start=10), csv_bytes(1, start=20)]
    t = table_with(tmp_path, batches)
    d = t.dir
    gate, ready = tmp_path / "gate", tmp_path / "ready"
    os.mkfifo(gate)
    try:
        kill_when_ready(ready, COMPACT, d, str(ready), str(gate), at)
    finally:
        open_gate(gate)
    left = set(os.listdir(d)) - set(KEPT)
    assert any(f.startswith(".compact-") for f in left)
    settle(d)
    t2 = AppendableTable(d)
    live = [s["file"] for s in t2.manifest["segments"]]
    assert live == (["seg_000003.qh7"] if at == "save" else ["seg_000000.qh7", "seg_000001.qh7", "seg_000002.qh7"])
    assert left - set(live)  # work files, and the merged victims after a saved switch
    rec = t2.append_csv(write(tmp_path / "more.csv", csv_bytes(1, start=30)))
    assert rec["id"] == (4 if at == "save" else 3)
    assert sorted(os.listdir(d)) == sorted(KEPT + live + [rec["file"]])
    data = batches_of(t2, tmp_path)
    assert data == b"".join(batches) + csv_bytes(1, start=30)
    assert t2.verify_chain() and t2.verify_immutable()


def test_only_the_tables_own_stale_files_go(tmp_path):
    t = table_with(tmp_path, [csv_bytes(1, start=i) for i in range(3)])
    d = t.dir
    victim_bytes = open(os.path.join(d, "seg_000000.qh7"), "rb").read()
    t.compact(2)  # segments 3 and 2; 0 and 1 are victims named in the history
    past, future = time.time() - 3600, time.time() + 3600
    files = {
        # the table's own leftovers, from before the lock was taken: removed
        ".append-7-0123456789abcdef.tmp": (past, True),
        "..append-7-0123456789abcdef.tmp.AbCdEfGhIjKl.tmp": (past, True),
        ".compact-5-0123456789abcdef.tmp": (past, True),
        ".compact-x1y2z3.csv": (past, True),
        ".compact-x1y2z3.restore": (past, True),
        "_manifest.json.tmp": (past, True),
        "seg_000000.qh7": (past, True),  # a victim that was never removed
        "seg_000004.qh7": (past, True),  # an id the saved manifest never handed out
        # still being written by someone: kept
        ".append-8-0123456789abcdef.tmp": (future, False),
        # not the table's: kept
        "notes.txt": (past, False),
        ".appendix": (past, False),
        "seg_12a456.qh7": (past, False),
        "seg_1.qh7": (past, False),
    }
    for name, (when, _) in files.items():
        p = write(os.path.join(d, name), victim_bytes)
        os.utime(p, (when, when))
    os.mkdir(os.path.join(d, ".append-9-dir.tmp"))
    before = json.dumps(t.manifest)
    rec = AppendableTable(d).append_csv(write(tmp_path / "n.csv", csv_bytes(2)))
    assert rec["id"] == 4  # the stale file at the new id's name never stood in for the segment
    kept = {n for n, (_, removed) in files.items() if not removed} | {".append-9-dir.tmp"}
    assert set(os.listdir(d)) == kept | set(KEPT) | {"seg_000003.qh7", "seg_000002.qh7", "seg_000004.qh7"}
    assert json.loads(before)["segments"] == AppendableTable(d).manifest["segments"][:2]


def test_no_segment_is_judged_without_a_saved_manifest(tmp_path):
    d = tmp_path / "T"
    d.mkdir()
    stray = write(d / "seg_000005.qh7", b"someone's file")
    os.utime(stray, (time.time() - 3600,) * 2)
    rec = AppendableTable(str(d)).append_csv(write(tmp_path / "a.csv", csv_bytes(1)))
    assert rec["file"] == "seg_000000.qh7"
    assert sorted(os.listdir(d)) == KEPT + ["seg_000000.qh7", "seg_000005.qh7"]


# An append whose child never finishes or never starts: the child is gone, and so is its file.
STUCK = textwrap.dedent("""
    import sys, qh7_table
    d, batch, wrapper, how = sys.argv[1:5]
    t = qh7_table.AppendableTable(d)
    sys.executable = wrapper
    if how == "time-out":
        qh7_table.COMPRESS_TIMEOUT = 0.2
    try:
        t.append_csv(batch)
    except BaseException as e:
        print(type(e).__name__, str(e)[:60])
""")


@pytest.mark.parametrize("how,says", [
    ("missing", "FileNotFoundError [Errno 2] No such file or directory"),
    ("time-out", "RuntimeError segment compress failed: no result within 0.2 s"),
    ("interrupt", "KeyboardInterrupt"),
])
def test_append_child_that_fails_to_finish(tmp_path, how, says):
    t = table_with(tmp_path, [csv_bytes(2)])
    before = sorted(os.listdir(t.dir)), open(t.mpath, "rb").read()
    gate = tmp_path / "gate"
    os.mkfifo(gate)
    signal_parent = "kill -INT $PPID\n" if how == "interrupt" else ""
    wrapper = shell_program(tmp_path, f'echo $$ > "{tmp_path}/pid"\n{signal_parent}read x < "{gate}"')
    if how == "missing":
        wrapper = str(tmp_path / "no-such-python")
    try:
        r = subprocess.run([sys.executable, "-P", "-c", STUCK, t.dir, write(tmp_path / "b.csv", csv_bytes(1)), wrapper,
                            how], capture_output=True, text=True, timeout=TIMEOUT)
    finally:
        open_gate(gate)
    assert r.stdout.startswith(says), r.stderr
    if how != "missing":
        assert pid_gone(int((tmp_path / "pid").read_text()))
    assert (sorted(os.listdir(t.dir)), open(t.mpath, "rb").read()) == before
