"""Faults injected with strace at a table's commit point: a live run killed right after its
manifest save, an I/O error flushing the folder once the manifest is in place, a writer killed
while it saves the manifest. After the fault and one normal run, every acknowledged row is in
the table once, the table reads, and nothing the faulted run made is left. Also: a live run
goes on when another writer appends to or compacts its table."""
import json
import os
import shutil
import subprocess
import sys

import pytest

import qh7_table
from tables_fixtures import TIMEOUT, batches_of, csv_bytes, run_module, wait_for, write
from test_table_kills import settle

needs_strace = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
KEPT = {"_manifest.json", "_manifest.json.lock"}


def injected(module, args, inject, trace, stdin=None):
    """A table command with one fault injected by strace (the command's own process only: the
    compressor child runs untouched)."""
    cmd = ["strace", "-qq", "-o", os.devnull, "-e", f"trace={trace}", "-e", f"inject={inject}",
           sys.executable, "-P", "-m", module, *args]
    return subprocess.run(cmd, input=stdin, capture_output=True, timeout=TIMEOUT)


def injected_code(code, inject, trace):
    """Python code in a child with one fault injected by strace into its own process."""
    cmd = ["strace", "-qq", "-o", os.devnull, "-e", f"trace={trace}", "-e", f"inject={inject}",
           sys.executable, "-P", "-c", code]
    return subprocess.run(cmd, capture_output=True, timeout=TIMEOUT)


def table_lines(d, tmp_path):
    t = qh7_table.AppendableTable(str(d))
    assert t.verify_chain() and t.verify_immutable()
    data = batches_of(t, tmp_path)
    rows, _ = t.scan()
    # The query door reads every row; a segment's header line names columns and is no row.
    assert len(rows) == len([ln for ln in data.splitlines() if not ln.startswith(b"a,")])
    return sorted(data.splitlines())


def files_of(d):
    return {f for f in os.listdir(d) if not f.startswith("seg_")}


# The live run's system calls at its first seal, in its own process: unlink #1 is the append's
# removal of a stale segment name, unlink #2 the batch file's removal after the manifest save;
# fsync #5 flushes the folder after the manifest's rename.
@needs_strace
@pytest.mark.parametrize("inject,trace,status,says", [
    ("unlink:signal=KILL:when=2", "unlink", -9, b""),
    ("fsync:error=EIO:when=5", "fsync", 1, b"qh7_live: the batch is in the table as seg_000000.qh7; "),
])
def test_live_fault_after_the_manifest_save(tmp_path, inject, trace, status, says):
    d = tmp_path / "T"
    first = b"a,b\n1,2\n3,4\n"
    r = injected("qh7_live", [str(d), "--batch-lines", "3"], inject, trace, stdin=first)
    assert r.returncode == status, r.stderr
    assert r.stderr.startswith(says) and b"append it with" not in r.stderr and b"batch kept" not in r.stderr
    assert [s["file"] for s in qh7_table.AppendableTable(str(d)).manifest["segments"]] == ["seg_000000.qh7"]
    r = run_module("qh7_live", [str(d)], stdin=b"5,6\n")
    assert r.returncode == 0, r.stderr
    if status == -9:  # the kept batch is known to be in, and goes
        assert r.stderr.startswith(b"qh7_live: batch of an earlier run already in the table as seg_000000.qh7 "
                                   b"(3 lines); removed ") and r.stderr.count(b"\n") == 1
    else:
        assert r.stderr == b""
    assert b"never appended" not in r.stderr
    assert table_lines(d, tmp_path) == sorted((first + b"5,6\n").splitlines())
    assert files_of(d) == KEPT


@needs_strace
def test_append_io_error_after_the_manifest_rename_says_the_rows_are_in(tmp_path):
    d = tmp_path / "T"
    batch = write(tmp_path / "b.csv", csv_bytes(3))
    r = injected("qh7_table", [str(d), "append", batch], "fsync:error=EIO:when=5", "fsync")
    assert r.returncode == 1
    line = r.stderr.decode()
    assert line.startswith("qh7_table: error: OSError: [Errno 5] the batch is in the table as seg_000000.qh7 "
                           "(4 rows; do not append it again)") and line.count("\n") == 1
    r = run_module("qh7_table", [str(d), "stats"])
    assert r.returncode == 0 and b"'segments': 1, 'rows': 4" in r.stdout
    assert table_lines(d, tmp_path) == sorted(csv_bytes(3).splitlines())


@needs_strace
def test_killed_manifest_save_leaves_nothing_after_the_next_writer(tmp_path):
    d = tmp_path / "T"
    qh7_table.AppendableTable(str(d)).append_csv(write(tmp_path / "a.csv", csv_bytes(2)))
    # fsync #4 of an append flushes the manifest's temporary, before its rename
    r = injected("qh7_table", [str(d), "append", write(tmp_path / "b.csv", csv_bytes(3, 10))],
                 "fsync:signal=KILL:when=4", "fsync")
    assert r.returncode == -9
    assert [f for f in os.listdir(d) if f.startswith(".qh7work.") and f.endswith("._manifest.json.tmp")]
    settle(d)
    r = run_module("qh7_table", [str(d), "append", write(tmp_path / "c.csv", csv_bytes(1, 20))])
    assert r.returncode == 0, r.stderr
    assert files_of(d) == KEPT
    # the killed writer's segment was never in the table: its id is handed out again
    assert sorted(os.listdir(d)) == sorted(KEPT | {"seg_000000.qh7", "seg_000001.qh7"})
    assert table_lines(d, tmp_path) == sorted((csv_bytes(2) + csv_bytes(1, 20)).splitlines())


def test_live_goes_on_when_another_writer_appends_and_compacts(tmp_path):
    d = tmp_path / "T"
    p = subprocess.Popen([sys.executable, "-P", "-m", "qh7_live", str(d), "--batch-lines", "2"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def segments():
            try:
                return len(qh7_table.AppendableTable(str(d)).manifest["segments"])
            except (OSError, ValueError):
                return 0
        p.stdin.write(b"1,a\n2,b\n")
        p.stdin.flush()
        wait_for(lambda: segments() == 1 or p.poll() is not None, "the first seal")
        r = run_module("qh7_table", [str(d), "append", write(tmp_path / "x.csv", b"9,x\n")])
        assert r.returncode == 0, r.stderr
        p.stdin.write(b"3,c\n4,d\n")
        p.stdin.flush()
        wait_for(lambda: segments() == 3 or p.poll() is not None, "the second seal")
        assert qh7_table.AppendableTable(str(d)).compact() is not None
        p.stdin.write(b"5,e\n6,g\n")  # (not "f": a column of booleans below "e" would make it a header)
        p.stdin.close()
        p.wait(timeout=TIMEOUT)
        out, err = p.stdout.read(), p.stderr.read()
    finally:
        p.kill()
        p.wait()
    assert p.returncode == 0, err
    assert b"another writer" not in err and err == b""
    assert out.endswith(b"\nstream ended: 6 rows in 2 segment(s); chain verified: True\n")
    assert table_lines(d, tmp_path) == sorted([b"1,a", b"2,b", b"3,c", b"4,d", b"5,e", b"6,g", b"9,x"])
    assert files_of(d) == KEPT


def test_manifest_of_an_earlier_version_reads_and_takes_appends(tmp_path):
    # segments recorded before they noted their source: read as they are, and a kept batch is
    # named as before (nothing proves it is in)
    d = tmp_path / "T"
    t = qh7_table.AppendableTable(str(d))
    t.append_csv(write(tmp_path / "a.csv", csv_bytes(2)))
    m = json.loads((d / "_manifest.json").read_text())
    for s in m["segments"]:
        del s["source"]
    (d / "_manifest.json").write_text(json.dumps(m, indent=2))
    kept = d / ".live-oldrun1.batch"
    kept.write_bytes(csv_bytes(2))
    r = run_module("qh7_live", [str(d)], stdin=b"9,z\n")
    assert r.returncode == 0, r.stderr
    assert b"unsealed batch of an earlier run kept" in r.stderr and kept.exists()
    assert table_lines(d, tmp_path) == sorted((csv_bytes(2) + b"9,z\n").splitlines())
    assert "source" not in qh7_table.AppendableTable(str(d)).manifest["segments"][0]


# Killed at each fsync of its own (#5 flushes the folder once the manifest is in place: the
# batch is in, and nothing was said), then run again as the user would: the batch is in the
# table once, taken by the re-run or refused by it with the segment that holds it.
@needs_strace
@pytest.mark.parametrize("when", [1, 2, 3, 4, 5])
def test_killed_append_run_again_takes_its_batch_once(tmp_path, when):
    d = tmp_path / "T"
    batch = write(tmp_path / "b.csv", csv_bytes(3))
    r = injected("qh7_table", [str(d), "append", batch], f"fsync:signal=KILL:when={when}", "fsync")
    assert r.returncode == -9 and r.stdout == b""
    committed = os.path.exists(d / "_manifest.json")
    settle(d)
    r = run_module("qh7_table", [str(d), "append", batch])
    if committed:
        assert r.returncode == 1 and r.stderr == (b"qh7_table: error: RuntimeError: b.csv is already in the table "
                                                  b"as seg_000000.qh7 (4 rows); to take it once more, append it "
                                                  b"with --again\n")
    else:
        assert r.returncode == 0, r.stderr
    assert table_lines(d, tmp_path) == sorted(csv_bytes(3).splitlines())
    assert files_of(d) == KEPT


@needs_strace
def test_compaction_whose_removals_fail_is_made_and_its_leftovers_go_with_the_next_run(tmp_path):
    d = tmp_path / "T"
    t = qh7_table.AppendableTable(str(d))
    for i, n in enumerate((2, 3)):
        t.append_csv(write(tmp_path / f"b{i}.csv", csv_bytes(n, start=10 * i)))
    want = table_lines(d, tmp_path)
    # every removal fails: the victims and the work files (the joined rows as plain text) stay
    r = injected_code(f"import qh7_table; print(qh7_table.AppendableTable({str(d)!r}).compact()['file'])",
                      "unlink:error=EACCES", "unlink")
    assert r.returncode == 0 and r.stdout.splitlines()[-1] == b"seg_000002.qh7", r.stderr
    assert any(f.startswith(".compact-") for f in os.listdir(d))
    assert {"seg_000000.qh7", "seg_000001.qh7"} <= set(os.listdir(d))
    settle(d)
    # a table of one segment has nothing to merge; the next compaction still clears what is left
    assert qh7_table.AppendableTable(str(d)).compact() is None
    assert sorted(os.listdir(d)) == sorted(KEPT | {"seg_000002.qh7"})
    assert table_lines(d, tmp_path) == want
