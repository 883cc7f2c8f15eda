"""db-cold archive --delete under strace: the archive, its sidecar, the run's record and their
folder are flushed before the source DELETE commits; a run killed as the DELETE begins is
finished by the next, every row then in exactly one place."""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys

import pytest

db_cold = pytest.importorskip("db_cold")
pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
TIMEOUT = 180


def source(path, n=50):
    conn = sqlite3.connect(str(path))
    conn.execute('CREATE TABLE "events" (id INTEGER PRIMARY KEY, note TEXT)')
    conn.executemany('INSERT INTO "events" VALUES (?, ?)', [(i, f"n{i},x") for i in range(1, n + 1)])
    conn.commit()
    conn.close()


def archive_cmd(db, out):
    return [sys.executable, "-m", "db_cold", "archive", "--dsn", str(db), "--table", "events", "--watermark", "id",
            "--before", "31", "--out", str(out), "--delete"]


def left_in_source(db):
    conn = sqlite3.connect(str(db))
    try:
        return [r[0] for r in conn.execute('SELECT id FROM "events" ORDER BY id')]
    finally:
        conn.close()


def archived_ids(out):
    import qh7
    ids = []
    for n in sorted(os.listdir(out)):
        if n.endswith(".qh7"):
            back = out.parent / (n + ".csv")
            qh7.decompress(str(out / n), str(back))
            ids += [int(line.split(",")[0]) for line in back.read_text().splitlines()]
    return ids


def test_archive_and_folder_are_flushed_before_the_delete(tmp_path):
    db, out = tmp_path / "src.db", tmp_path / "cold"
    source(db)
    trace = tmp_path / "trace"
    r = subprocess.run(["strace", "-f", "-qq", "-y", "-o", str(trace), "-e", "trace=fsync,fdatasync",
                        *archive_cmd(db, out)], capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    calls = [re.sub(r"^\d+\s+", "", c) for c in trace.read_text().splitlines()]
    commit = next(i for i, c in enumerate(calls) if f"<{db}" in c)  # the source's DELETE commits
    before = calls[:commit]
    assert any(f"<{out}/" in c and ".qh7" in c and ".schema" not in c for c in before)
    assert any(f"<{out}>)" in c for c in before)
    assert left_in_source(db) == list(range(31, 51))


def test_each_step_after_the_delete_is_on_disk_before_the_next(tmp_path):
    # After the source's DELETE commits: the ledger line (file and folder), then the renames
    # into the query path (folder), then the removal of the run's record (folder).
    db, out = tmp_path / "src.db", tmp_path / "cold"
    source(db)
    trace = tmp_path / "trace"
    r = subprocess.run(["strace", "-f", "-qq", "-y", "-o", str(trace),
                        "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat",
                        *archive_cmd(db, out)], capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    calls = [re.sub(r"^\d+\s+", "", c) for c in trace.read_text().splitlines()]
    commit = max(i for i, c in enumerate(calls) if f"<{db}>" in c)
    after = calls[commit + 1:]

    def at(pred):
        return next((i for i, c in enumerate(after) if pred(c)), len(after))

    synced_dir = [i for i, c in enumerate(after) if c.startswith("fsync(") and f"<{out}>)" in c]
    ledger = at(lambda c: c.startswith("fsync(") and db_cold.LEDGER in c)
    moved = at(lambda c: c.startswith("rename") and re.search(r'\.qh7\.tmp", "[^"]*\.qh7"', c))
    gone = at(lambda c: c.startswith("unlink") and c.split('"')[1].endswith(".pending"))
    assert ledger < moved and any(ledger < i < moved for i in synced_dir), after
    assert any(moved < i < gone for i in synced_dir), after
    assert any(i > gone for i in synced_dir), after


def test_killed_as_the_delete_begins_is_finished_by_the_next_run(tmp_path):
    db, out = tmp_path / "src.db", tmp_path / "cold"
    source(db)
    journal = f"{db}-journal"
    r = subprocess.run(["strace", "-qq", "-o", os.devnull, "-P", journal, "-e", "trace=openat",
                        "-e", "inject=openat:signal=KILL:when=1", *archive_cmd(db, out)],
                       capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == -9, r.stderr
    assert left_in_source(db) == list(range(1, 51))
    r = subprocess.run(archive_cmd(db, out), capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    assert left_in_source(db) == list(range(31, 51)) and archived_ids(out) == list(range(1, 31))
    ledger = [json.loads(x) for x in (out / db_cold.LEDGER).read_text().splitlines()]
    assert [(x["rows"], x["deleted_from_source"]) for x in ledger] == [(30, 30)]
    assert not [n for n in os.listdir(out) if n.endswith((".tmp", ".pending", ".csv", ".chk"))]
