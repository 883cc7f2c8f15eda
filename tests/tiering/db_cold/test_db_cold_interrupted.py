"""Runs of the archive job that fail at the delete's commit or at the ledger, against SQLite and a
real PostgreSQL server: no archive reaches the query path without its ledger line, and the next
run finishes or undoes the failed one, so that every row is archived exactly once and the ledger
says what the source holds."""
import json
import os
import sqlite3

import pytest

db_cold = pytest.importorskip("db_cold")
pytest.importorskip("parquet_bridge")

from tiering_servers import postgres_dsn  # noqa: E402,F401

pytestmark = pytest.mark.timeout(600)

N = 120


class Source:
    def __init__(self, kind, dsn):
        self.kind, self.dsn = kind, dsn

    def connect(self):
        return db_cold.connect(self.dsn)

    def create(self):
        conn = self.connect()
        cur = conn.cursor()
        p = "?" if self.kind == "sqlite" else "%s"
        cur.execute('DROP TABLE IF EXISTS "events"')
        cur.execute('CREATE TABLE "events" (id integer PRIMARY KEY, note text)')
        cur.executemany(f'INSERT INTO "events" VALUES ({p}, {p})', [(i, f"note {i}") for i in range(1, N + 1)])
        conn.commit()
        conn.close()

    def ids(self):
        conn = self.connect()
        cur = conn.cursor()
        cur.execute('SELECT id FROM "events" ORDER BY id')
        got = [r[0] for r in cur.fetchall()]
        conn.close()
        return got


@pytest.fixture(params=["sqlite", "postgres"])
def source(request, tmp_path):
    if request.param == "sqlite":
        s = Source("sqlite", str(tmp_path / "src.db"))
    else:
        s = Source("postgres", request.getfixturevalue("postgres_dsn"))
    s.create()
    return s


class Boom(Exception):
    pass


def failing_commit(conn):
    """The connection with a commit that fails once (the delete stays uncommitted)."""
    real = type(conn)

    class Conn:
        __module__ = real.__module__
        failed = False

        def commit(self):
            if not Conn.failed:
                Conn.failed = True
                raise Boom("commit failed")
            return conn.commit()

        def __getattr__(self, name):
            return getattr(conn, name)
    return Conn()


def archived_ids(out):
    rows, _, _ = db_cold.query(str(out), "events", select=["id"], limit=10 ** 6)
    return sorted(int(r[0]) for r in rows)


def ledger(out):
    p = out / ".db_cold_ledger.jsonl"
    return [json.loads(x) for x in p.read_text().splitlines()] if p.exists() else []


def run(source, out, before, delete, wrap=None):
    conn = source.connect()
    try:
        return db_cold.archive(wrap(conn) if wrap else conn, "events", "id", before, str(out), delete=delete,
                               log=lambda line: None)
    finally:
        conn.close()


@pytest.mark.parametrize("where, delete", [("commit", True), ("ledger", True), ("ledger", False)])
def test_failed_run_then_later_cut_off_gives_every_row_once(source, tmp_path, monkeypatch, where, delete):
    out = tmp_path / "cold"
    wrap = None
    if where == "ledger":
        real = db_cold._append_ledger

        def once(d, rec):
            monkeypatch.setattr(db_cold, "_append_ledger", real)
            raise Boom("disk full")
        monkeypatch.setattr(db_cold, "_append_ledger", once)
    else:
        wrap = failing_commit
    with pytest.raises(Boom):
        run(source, out, 51, delete, wrap)
    if delete:
        # The rows may have left the source: a query refuses until an archive run settles it.
        with pytest.raises(db_cold.InterruptedRun, match="once its delete from the source had begun"):
            archived_ids(out)
    else:
        assert archived_ids(out) == []  # nothing that a query reads
    assert ledger(out) == []
    rows_deleted = delete and where == "ledger"  # the delete had committed
    assert source.ids() == (list(range(51, N + 1)) if rows_deleted else list(range(1, N + 1)))

    run(source, out, 81, delete)
    assert archived_ids(out) == list(range(1, 81))
    assert source.ids() == (list(range(81, N + 1)) if delete else list(range(1, N + 1)))
    recs = ledger(out)
    assert [(r["wm_low"], r["wm_high"]) for r in recs] == ([(1, 50), (51, 80)] if rows_deleted else [(1, 80)])
    assert [r["deleted_from_source"] for r in recs] == [r["rows"] if delete else 0 for r in recs]
    assert sorted(os.listdir(out)) == sorted([".db_cold_ledger.jsonl"] + [r["qh7"] for r in recs] +
                                             [r["qh7"] + ".schema.json" for r in recs])


def test_ledger_that_claims_a_delete_the_source_never_saw(source, tmp_path):
    """A ledger line written before a commit that then failed: the next delete run finishes it."""
    out = tmp_path / "cold"
    rec = run(source, out, 41, False)
    p = out / ".db_cold_ledger.jsonl"
    p.write_text(p.read_text().replace('"deleted_from_source": 0', f'"deleted_from_source": {rec["rows"]}'))
    lines = []
    conn = source.connect()
    try:
        db_cold.archive(conn, "events", "id", 61, str(out), delete=True, log=lines.append)
    finally:
        conn.close()
    assert lines[0] == "  finished the delete of archived range [1..40] of events: 40 rows removed from source"
    assert source.ids() == list(range(61, N + 1))
    assert archived_ids(out) == list(range(1, 61))


def test_range_that_no_longer_matches_its_archive_is_reported(tmp_path):
    db = tmp_path / "s.db"
    conn = sqlite3.connect(str(db))
    conn.execute("CREATE TABLE events (id INTEGER PRIMARY KEY, note TEXT)")
    conn.executemany("INSERT INTO events VALUES (?, ?)", [(i, "n") for i in range(1, 30)])
    conn.commit()
    out = tmp_path / "cold"
    rec = db_cold.archive(conn, "events", "id", 11, str(out), log=lambda line: None)
    p = out / ".db_cold_ledger.jsonl"
    p.write_text(p.read_text().replace('"deleted_from_source": 0', f'"deleted_from_source": {rec["rows"]}'))
    conn.execute("DELETE FROM events WHERE id = 3")
    conn.commit()
    with pytest.raises(RuntimeError, match=r"archived range \[1\.\.10\] of events .* still holds 9 rows"):
        db_cold.archive(conn, "events", "id", 20, str(out), delete=True, log=lambda line: None)
    assert conn.execute("SELECT count(*) FROM events").fetchone()[0] == 28
    assert len(ledger(out)) == 1


# A run of the command killed outright at one step: just after the ledger line is written (before
# the archive's rename), or just before it (the delete committed, the line not yet written).
KILLED_RUN = """
import os, signal, sys, db_cold
at = sys.argv[1]
real = db_cold._append_ledger
def append(out, rec):
    if at == "after-ledger":
        real(out, rec)
    os.kill(os.getpid(), signal.SIGKILL)
db_cold._append_ledger = append
db_cold.main(sys.argv[2:])
"""


def cli(*args, code=None):
    import subprocess
    import sys
    cmd = [sys.executable, "-c", code, *args] if code else [sys.executable, "-m", "db_cold", *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120)


def hundred_rows(tmp_path):
    """A SQLite source s.db with table t of ids 1 to 100."""
    db = tmp_path / "s.db"
    conn = sqlite3.connect(str(db))
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)")
    conn.executemany("INSERT INTO t VALUES (?, ?)", [(i, f"n{i}") for i in range(1, 101)])
    conn.commit()
    conn.close()
    return db


def killed_archive(tmp_path, at):
    db = hundred_rows(tmp_path)
    out = tmp_path / "cold"
    r = cli(at, "archive", "--dsn", str(db), "--table", "t", "--watermark", "id", "--before", "51",
            "--out", str(out), "--delete", code=KILLED_RUN)
    assert r.returncode == -9, r.stderr
    return db, out


def source_ids(db):
    conn = sqlite3.connect(str(db))
    try:
        return [r[0] for r in conn.execute("SELECT id FROM t ORDER BY id")]
    finally:
        conn.close()


def test_reader_finishes_the_moves_of_a_run_killed_after_its_ledger_line(tmp_path):
    db, out = killed_archive(tmp_path, "after-ledger")
    assert source_ids(db) == list(range(51, 101))
    assert any(f.endswith(".qh7.pending") for f in os.listdir(out))
    r = cli("query", "--out", str(out), "--table", "t", "--where", "id=1..50", "--limit", "1000")
    assert r.returncode == 0 and r.stderr.splitlines()[-1] == "-- 50 rows from 1 archive(s)"
    assert r.stdout.splitlines()[1:] == [f"{i},n{i}" for i in range(1, 51)]
    rec, = ledger(out)
    assert sorted(os.listdir(out)) == sorted([".db_cold_ledger.jsonl", rec["qh7"], rec["qh7"] + ".schema.json"])
    r = cli("status", "--out", str(out))
    assert r.returncode == 0 and len(r.stdout.splitlines()) == 1
    r = cli("archive", "--dsn", str(db), "--table", "t", "--watermark", "id", "--before", "101", "--out", str(out),
            "--delete")
    assert r.returncode == 0, r.stderr
    assert archived_ids_of(out, "t") == list(range(1, 101)) and source_ids(db) == []


def test_status_finishes_the_moves_too_and_a_damaged_archive_is_refused(tmp_path):
    db, out = killed_archive(tmp_path, "after-ledger")
    r = cli("status", "--out", str(out))
    assert r.returncode == 0 and "[1..50]" in r.stdout
    assert archived_ids_of(out, "t") == list(range(1, 51))

    (tmp_path / "again").mkdir()
    db, out = killed_archive(tmp_path / "again", "after-ledger")
    tmp, = [f for f in os.listdir(out) if f.endswith(".qh7.tmp")]
    os.truncate(out / tmp, os.path.getsize(out / tmp) // 2)
    for cmd in (["query", "--out", str(out), "--table", "t"], ["status", "--out", str(out)]):
        r = cli(*cmd)
        assert r.returncode == 1 and r.stdout == "" and len(r.stderr.splitlines()) == 1, r
        assert r.stderr.startswith("db-cold: an archive run of t was interrupted and its archive does not restore")


def test_reader_refuses_rows_a_killed_run_deleted_before_its_ledger_line(tmp_path):
    db, out = killed_archive(tmp_path, "before-ledger")
    assert source_ids(db) == list(range(51, 101))  # the delete had committed
    r = cli("query", "--out", str(out), "--table", "t", "--where", "id=1..50")
    assert r.returncode == 1 and r.stdout == "" and len(r.stderr.splitlines()) == 1
    assert "interrupted once its delete from the source had begun, before its ledger line" in r.stderr
    assert "run db-cold archive on t again to finish it" in r.stderr
    assert cli("status", "--out", str(out)).returncode == 1
    with pytest.raises(db_cold.InterruptedRun):
        db_cold.query(str(out), "t")
    r = cli("archive", "--dsn", str(db), "--table", "t", "--watermark", "id", "--before", "51", "--out", str(out),
            "--delete")
    assert r.returncode == 0 and "finished an interrupted run" in r.stdout, r
    assert archived_ids_of(out, "t") == list(range(1, 51))


def test_reader_that_cannot_move_the_archive_refuses(tmp_path):
    db, out = killed_archive(tmp_path, "after-ledger")
    rec, = ledger(out)
    (out / rec["qh7"]).mkdir()  # something in the archive's way
    r = cli("query", "--out", str(out), "--table", "t")
    assert r.returncode == 1 and r.stdout == "" and len(r.stderr.splitlines()) == 1
    assert r.stderr.startswith("db-cold: an archive run of t was interrupted before its archive was put in place")


def archived_ids_of(out, table):
    rows, _, _ = db_cold.query(str(out), table, select=["id"], limit=10 ** 6)
    return sorted(int(r[0]) for r in rows)


def test_next_archive_run_removes_what_killed_runs_left(tmp_path):
    """A run killed while compressing leaves its plain-text export (the safe writer's hidden
    temporaries of a run's files are left likewise by a kill mid-write): the next run of the
    table removes them all, and nothing that is not a run's."""
    db = hundred_rows(tmp_path)
    out = tmp_path / "cold"
    code = ("import os, signal, sys, qh7, db_cold\n"
            "qh7.compress = lambda *a, **k: os.kill(os.getpid(), signal.SIGKILL)\n"
            "db_cold.main(sys.argv[1:])\n")
    args = ["archive", "--dsn", str(db), "--table", "t", "--watermark", "id", "--before", "51", "--out", str(out),
            "--delete"]
    r = cli(*args, code=code)
    assert r.returncode == -9
    left = os.listdir(out)
    export, = [f for f in left if f.endswith(".csv")]
    base = export[:-4]
    hidden = [f".{base}.csv.AbCdEfGhIjKl.tmp", f".{base}.qh7.tmp.Zz09Zz09Zz09.tmp",
              f".{base}.qh7.pending.q1w2e3r4t5y6.tmp", f".{base}.qh7.tmp.schema.json.A1b2C3d4E5f6.tmp"]
    others = [f".{base}.csv.tmp", f"{base}.notes", ".other__0123456789ab.csv.AbCdEfGhIjKl.tmp"]
    for f in hidden + others:
        (out / f).write_text("1,n1\n")
    r = cli(*args)
    assert r.returncode == 0, r.stderr
    rec, = ledger(out)
    assert sorted(os.listdir(out)) == sorted([".db_cold_ledger.jsonl", rec["qh7"], rec["qh7"] + ".schema.json"] +
                                             others)
    assert archived_ids_of(out, "t") == list(range(1, 51)) and source_ids(db) == list(range(51, 101))
