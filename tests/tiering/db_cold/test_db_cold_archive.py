"""Cold-row archive job, queries over its archives and the db-cold command, against SQLite and
real PostgreSQL and MariaDB servers (both MySQL drivers)."""
import csv
import datetime
import decimal
import hashlib
import io
import json
import os
import re
import sqlite3
import sys

import pytest

db_cold = pytest.importorskip("db_cold")
qh7 = pytest.importorskip("qh7")
pytest.importorskip("parquet_bridge")

from tiering_servers import PASSWORD, USER, mariadb_url, postgres_dsn  # noqa: E402,F401

pytestmark = pytest.mark.timeout(600)

NOTES = ["plain", "a,b", 'say "hi"', "line\nbreak", None, "caf\u00e9 \u00fc \U0001f600", "cr\r\nlf", "x"]
PLAIN = ["plain", None, "caf\u00e9 \u00fc \U0001f600", "x y"]  # ids 10..20, the range queried below


def note(i):
    return PLAIN[i % len(PLAIN)] if 10 <= i <= 20 else NOTES[i % len(NOTES)]
T0 = datetime.datetime(2024, 1, 1, 0, 0, 0)


def source_rows(n):
    return [(i, T0 + datetime.timedelta(minutes=i), decimal.Decimal(i * 125) / 100, note(i))
            for i in range(1, n + 1)]


class Backend:
    def __init__(self, kind, dsn):
        self.kind, self.dsn = kind, dsn

    def connect(self):
        if self.kind == "pymysql":
            import pymysql
            return self._mysql(pymysql)
        if self.kind == "mysql-connector":
            import mysql.connector
            return self._mysql(mysql.connector)
        return db_cold.connect(self.dsn)

    def _mysql(self, drv):
        from urllib.parse import urlsplit
        u = urlsplit(self.dsn)
        return drv.connect(host=u.hostname, port=u.port, user=u.username, password=u.password,
                           database=u.path.lstrip("/"))

    @property
    def cli_dsn(self):
        """The DSN without its password: the command takes it from DB_COLD_PASSWORD."""
        return self.dsn.replace(":" + PASSWORD + "@", "@")

    def ph(self):
        return "?" if self.kind == "sqlite" else "%s"

    def create(self, table, rows):
        conn = self.connect()
        cur = conn.cursor()
        q = "`" if "mysql" in self.kind else '"'
        t = q + table + q
        cur.execute(f"DROP TABLE IF EXISTS {t}")
        types = {"sqlite": "id INTEGER PRIMARY KEY, ts TEXT, amount NUMERIC, note TEXT",
                 "postgres": "id integer PRIMARY KEY, ts timestamptz, amount numeric(12,2), note text"}
        cur.execute(f"CREATE TABLE {t} ({types.get(self.kind, 'id INT PRIMARY KEY, ts DATETIME, amount DECIMAL(12,2), note TEXT')})")
        if self.kind == "sqlite":
            rows = [(i, ts.isoformat(" "), str(a), n) for i, ts, a, n in rows]
        elif self.kind == "postgres":
            rows = [(i, ts.replace(tzinfo=datetime.timezone.utc), a, n) for i, ts, a, n in rows]
        p = self.ph()
        cur.executemany(f"INSERT INTO {t} VALUES ({p}, {p}, {p}, {p})", rows)
        conn.commit()
        conn.close()

    def select(self, sql, params=()):
        conn = self.connect()
        cur = conn.cursor()
        cur.execute(sql.replace("?", self.ph()), list(params))
        rows = [tuple(r) for r in cur.fetchall()]
        conn.close()
        return rows


@pytest.fixture(params=["sqlite", "postgres", "mysql-connector", "pymysql"])
def backend(request, tmp_path, monkeypatch):
    kind = request.param
    if kind == "sqlite":
        return Backend(kind, f"sqlite://{tmp_path}/src.db")
    if kind == "postgres":
        return Backend(kind, request.getfixturevalue("postgres_dsn"))
    url = request.getfixturevalue("mariadb_url")
    if kind == "pymysql":
        monkeypatch.setitem(sys.modules, "mysql.connector", None)  # the driver falls back to PyMySQL
    else:
        pytest.importorskip("mysql.connector")
    return Backend(kind, url)


def ledger_lines(out):
    return [json.loads(x) for x in (out / ".db_cold_ledger.jsonl").read_text().splitlines()]


def sorted_json(rec):
    return json.dumps({k: v for k, v in rec.items() if k != "chain"}, sort_keys=True)


def test_archive_delete_twice_then_query_and_status(backend, tmp_path, capsys, monkeypatch):
    backend.create("events", source_rows(1500))
    original = backend.select("SELECT id, note FROM events WHERE id >= ? AND id <= ? ORDER BY id", (10, 20))
    monkeypatch.setenv("DB_COLD_PASSWORD", PASSWORD)
    out = tmp_path / "cold"
    for before, n, lo, hi in (("1235", 1234, 1, 1234), ("1400", 165, 1235, 1399)):
        db_cold.main(["archive", "--dsn", backend.cli_dsn, "--table", "events", "--watermark", "id",
                      "--before", before, "--out", str(out), "--delete"])
        line = capsys.readouterr().out.splitlines()[-1]
        m = re.fullmatch(r"  archived ([\d,]+) rows of events \[(\d+)\.\.(\d+)\] -> (events__[0-9a-f]{12}\.qh7) "
                         r"\((\d+\.\d+)x\)  \[deleted (\d+) from source\]", line)
        assert m, line
        ident = hashlib.sha1(f"events:{lo}:{hi}".encode()).hexdigest()[:12]
        assert m.groups()[:4] == (f"{n:,}", str(lo), str(hi), f"events__{ident}.qh7") and m.group(6) == str(n)
    assert [r[0] for r in backend.select("SELECT id FROM events ORDER BY id")] == list(range(1400, 1501))

    recs = ledger_lines(out)
    assert [r["rows"] for r in recs] == [1234, 165] and [r["wm_high"] for r in recs] == [1234, 1399]
    assert recs[0]["chain"] == hashlib.sha256(sorted_json(recs[0]).encode()).hexdigest()
    assert recs[1]["chain"] == hashlib.sha256((recs[0]["chain"] + sorted_json(recs[1])).encode()).hexdigest()
    assert sorted(os.listdir(out)) == sorted([".db_cold_ledger.jsonl"] + [r["qh7"] for r in recs] +
                                             [r["qh7"] + ".schema.json" for r in recs])
    side = json.loads((out / (recs[0]["qh7"] + ".schema.json")).read_text())
    assert side == {"columns": [{"name": c} for c in ("id", "ts", "amount", "note")], "rows": 1234, "header": False}

    db_cold.main(["status", "--out", str(out)])
    status = capsys.readouterr().out.splitlines()
    assert status == [f"{'events':<20} [{r['wm_low']}..{r['wm_high']}]  {r['rows']:>8,} rows  {r['ratio']!r}x  {r['qh7']}"
                      for r in recs]

    db_cold.main(["query", "--out", str(out), "--table", "events", "--where", "id=10..20", "--select", "id,note"])
    got = capsys.readouterr()
    # an empty field holds both NULL and the empty text
    assert got.out == "id,note\n" + "".join(f"{i},{'' if n is None else n}\n" for i, n in original)
    assert got.err == "-- 11 rows from 2 archive(s)\n"


def expected_csv(rows):
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\n")
    for r in rows:
        w.writerow([c if c is None or isinstance(c, (str, int, float)) else str(c) for c in r])
    return buf.getvalue().encode()


def test_export_bytes_and_cursor_without_delete(backend, tmp_path, capsys):
    backend.create("events", source_rows(150))
    out = tmp_path / "cold"
    conn = backend.connect()
    try:
        rec = db_cold.archive(conn, "events", "id", 151, str(out))
        again = db_cold.archive(conn, "events", "id", 151, str(out))
    finally:
        conn.close()
    assert (rec["wm_low"], rec["wm_high"], rec["rows"], rec["deleted_from_source"]) == (1, 150, 150, 0)
    assert rec["qh7"] == "events__" + hashlib.sha1(b"events:1:150").hexdigest()[:12] + ".qh7"
    assert again == {"table": "events", "action": "noop", "rows": 0}
    assert capsys.readouterr().out.splitlines()[-1] == "  nothing cold to archive for events (< 151)"
    back = tmp_path / "back.csv"
    qh7.decompress(str(out / rec["qh7"]), str(back))
    raw_rows = backend.select("SELECT * FROM events ORDER BY id")
    assert back.read_bytes() == expected_csv(raw_rows)
    assert rec["sha256"] == hashlib.sha256(back.read_bytes()).hexdigest() and rec["csv_bytes"] == back.stat().st_size
    assert len(backend.select("SELECT id FROM events")) == 150


def test_datetime_watermark_continues(backend, tmp_path, capsys, monkeypatch):
    """A time-stamp cursor is recorded as its text and bound as text by the next run."""
    backend.create("events", source_rows(100))
    monkeypatch.setenv("DB_COLD_PASSWORD", PASSWORD)
    out = str(tmp_path / "cold")
    cut1, cut2 = "2024-01-01 00:41:00", "2024-01-01 01:21:00"
    for cut in (cut1, cut2):
        db_cold.main(["archive", "--dsn", backend.cli_dsn, "--table", "events", "--watermark", "ts",
                      "--before", cut, "--out", out, "--delete"])
    recs = [json.loads(x) for x in open(os.path.join(out, ".db_cold_ledger.jsonl"))]
    assert [r["rows"] for r in recs] == [40, 40]
    assert all(isinstance(r["wm_high"], str) and r["wm_high"].startswith("2024-01-01 ") for r in recs)
    assert [r[0] for r in backend.select("SELECT id FROM events ORDER BY id")] == list(range(81, 101))


# ----------------------------------------------------------------- mends (SQLite suffices)
def sqlite_table(path, rows, table="events"):
    conn = sqlite3.connect(str(path))
    conn.execute(f'CREATE TABLE "{table}" (id INTEGER PRIMARY KEY, note TEXT)')
    conn.executemany(f'INSERT INTO "{table}" VALUES (?, ?)', rows)
    conn.commit()
    return conn


def leftovers(out):
    return sorted(os.listdir(out)) if os.path.isdir(out) else []


class InsertBeforeDelete:
    """A connection whose DELETE first sees a row another writer put into the archived range."""
    __module__ = "sqlite3"

    def __init__(self, conn):
        self._conn = conn

    def cursor(self):
        cur = self._conn.cursor()
        conn = self._conn

        class Cur:
            description = property(lambda s: cur.description)
            rowcount = property(lambda s: cur.rowcount)

            def execute(self, sql, params):
                if sql.startswith("DELETE"):
                    conn.execute("INSERT INTO events VALUES (5, 'late')")
                return cur.execute(sql, params)

            def fetchmany(self, n):
                return cur.fetchmany(n)
        return Cur()

    def __getattr__(self, name):
        return getattr(self._conn, name)


def test_delete_count_mismatch_rolls_back(tmp_path):
    conn = sqlite_table(tmp_path / "s.db", [(i, "n") for i in (1, 2, 3, 4, 6)])
    out = tmp_path / "cold"
    with pytest.raises(RuntimeError, match=r"^delete would remove 6 rows but 5 were archived; rolled back -- "
                                           r"source left intact$"):
        db_cold.archive(InsertBeforeDelete(conn), "events", "id", 10, str(out), delete=True)
    assert [r[0] for r in conn.execute("SELECT id FROM events ORDER BY id")] == [1, 2, 3, 4, 6]
    names = leftovers(out)
    assert ".db_cold_ledger.jsonl" not in names and not [n for n in names if n.endswith((".csv", ".chk"))]


@pytest.mark.parametrize("failure", ["raises", "other-bytes"])
def test_failed_check_leaves_nothing(tmp_path, monkeypatch, failure):
    conn = sqlite_table(tmp_path / "s.db", [(i, "n%d" % i) for i in range(1, 30)])
    real = qh7.decompress

    def fake(src, dst):
        real(src, dst)
        if failure == "raises":
            raise qh7.QH7Error("INTEGRITY CHECK FAILED")
        with open(dst, "ab") as f:
            f.write(b"9,tampered\n")
    monkeypatch.setattr(qh7, "decompress", fake)
    out = tmp_path / "cold"
    kind = qh7.QH7Error if failure == "raises" else RuntimeError
    with pytest.raises(kind) as e:
        db_cold.archive(conn, "events", "id", 100, str(out), delete=True)
    if failure == "other-bytes":
        assert str(e.value) == "archive failed byte-exact verification; source left intact"
    assert leftovers(out) == []
    assert conn.execute("SELECT count(*) FROM events").fetchone()[0] == 29


def test_table_names_never_steer_paths(tmp_path, capsys):
    conn = sqlite3.connect(str(tmp_path / "s.db"))
    for t in ("a/b", "events", "events__x", "p%2Fq"):
        conn.execute(f'CREATE TABLE "{t}" (id INTEGER, v TEXT)')
        conn.executemany(f'INSERT INTO "{t}" VALUES (?, ?)', [(i, f"{t}-{i}") for i in range(1, 4)])
    conn.commit()
    out = tmp_path / "cold"
    names = {t: db_cold.archive(conn, t, "id", 10, str(out))["qh7"] for t in ("a/b", "events", "events__x", "p%2Fq")}
    assert names["a/b"].startswith("a%2Fb__") and names["p%2Fq"].startswith("p%252Fq__")
    assert names["a/b"][len("a%2Fb__"):] == hashlib.sha1(b"a/b:1:3").hexdigest()[:12] + ".qh7"
    assert set(os.listdir(out)) >= set(names.values()) and not (out / "a").exists()
    for t in ("events", "a/b", "events__x"):
        rows, cols, stats = db_cold.query(str(out), t, select=["v"])
        assert [r[0] for r in rows] == [f"{t}-{i}" for i in range(1, 4)] and len(stats) == 1, t


def test_refused_names(tmp_path):
    conn = sqlite_table(tmp_path / "s.db", [(1, "a")])
    out = tmp_path / "cold"
    with pytest.raises(ValueError, match="invalid identifier"):
        db_cold.archive(conn, 'ev"ents', "id", 10, str(out))
    with pytest.raises(ValueError, match="watermark"):
        db_cold.archive(conn, "events", "ID", 10, str(out))
    assert leftovers(out) == []


def test_single_empty_field_rows(tmp_path):
    conn = sqlite3.connect(str(tmp_path / "s.db"))
    conn.execute("CREATE TABLE t (w TEXT)")
    conn.executemany("INSERT INTO t VALUES (?)", [("",), ("a",), ("b,c",)])
    conn.commit()
    out = tmp_path / "cold"
    logged = []
    rec = db_cold.archive(conn, "t", "w", "z", str(out), log=logged.append)
    back = tmp_path / "back"
    qh7.decompress(str(out / rec["qh7"]), str(back))
    assert back.read_bytes() == b'""\na\n"b,c"\n'
    assert (rec["wm_low"], rec["wm_high"]) == ("", "b,c")
    assert logged == [f"  archived 3 rows of t [..b,c] -> {rec['qh7']} ({rec['ratio']!r}x)"]


def test_empty_text_and_null_stay_apart(backend, tmp_path, monkeypatch, capsys):
    """With --delete the archive is all that is left of a row: the empty text comes back as the
    empty text, NULL as None, on every database."""
    notes = ["", None, '""', "", " ", None]
    backend.create("events", [(i, T0, decimal.Decimal(i), n) for i, n in enumerate(notes, 1)])
    out = tmp_path / "cold"
    monkeypatch.setenv("DB_COLD_PASSWORD", PASSWORD)
    db_cold.main(["archive", "--dsn", backend.cli_dsn, "--table", "events", "--watermark", "id",
                  "--before", "100", "--out", str(out), "--delete"])
    assert backend.select("SELECT id FROM events") == []
    rows, _, _ = db_cold.query(str(out), "events", select=["id", "note"])
    assert [tuple(r) for r in rows] == [(str(i), n) for i, n in enumerate(notes, 1)]


def test_query_gives_quoted_cells_back(tmp_path):
    conn = sqlite_table(tmp_path / "s.db", [(1, 'say "hi"'), (2, "line\nbreak"), (3, "a,b")])
    out = str(tmp_path / "cold")
    db_cold.archive(conn, "events", "id", 10, out, log=lambda line: None)
    rows, cols, stats = db_cold.query(out, "events", select=["note"])
    assert [tuple(r) for r in rows] == [('say "hi"',), ("line\nbreak",), ("a,b",)]


class ListConnection:
    """A DB-API connection over a list of rows (all returned by the SELECT)."""
    __module__ = "sqlite3"

    def __init__(self, names, rows):
        self.names, self.rows = names, rows

    def cursor(self):
        conn = self

        class Cur:
            description = [(n, None, None, None, None, None, None) for n in conn.names]

            def execute(self, sql, params):
                self.left = list(conn.rows)

            def fetchmany(self, n):
                got, self.left = self.left[:n], self.left[n:]
                return got
        return Cur()


def test_driver_value_text_forms(tmp_path):
    import random
    import uuid
    rnd = random.Random(7)
    zones = [None, datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=-5, minutes=-30)),
             datetime.timezone(datetime.timedelta(hours=13, seconds=7, microseconds=12)),
             datetime.timezone(-datetime.timedelta(seconds=1))]
    try:
        import zoneinfo
        zones.append(zoneinfo.ZoneInfo("America/New_York"))
    except Exception:  # noqa: BLE001 - no time-zone data on this machine
        pass
    rows = []
    for i in range(600):
        dt = datetime.datetime(rnd.randint(1, 9999), rnd.randint(1, 12), rnd.randint(1, 28), rnd.randint(0, 23),
                               rnd.randint(0, 59), rnd.randint(0, 59), rnd.choice([0, rnd.randint(1, 999999)]),
                               tzinfo=rnd.choice(zones))
        rows.append((i, dt, dt.date(), dt.time(), decimal.Decimal(rnd.randint(-10 ** 8, 10 ** 8)).scaleb(-3),
                     uuid.UUID(int=rnd.getrandbits(128)), datetime.timedelta(seconds=rnd.randint(-10 ** 6, 10 ** 6)),
                     bytes(rnd.getrandbits(8) for _ in range(3)), rnd.random() * 10 ** rnd.randint(-6, 20), i % 2 == 0))
    names = ["i", "dt", "d", "t", "dec", "u", "td", "b", "f", "flag"]
    out = tmp_path / "cold"
    rec = db_cold.archive(ListConnection(names, rows), "vals", "i", 10 ** 6, str(out), log=lambda line: None)
    back = tmp_path / "back"
    qh7.decompress(str(out / rec["qh7"]), str(back))
    want = [[str(c) if not isinstance(c, (bytes, float)) else ("\\x" + c.hex() if isinstance(c, bytes) else repr(c))
             for c in r] for r in rows]
    assert back.read_bytes() == expected_csv(want)
