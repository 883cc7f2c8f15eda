"""The archive bound is read as its watermark column's type on SQLite, PostgreSQL and MariaDB: a
value that does not read as it is a usage error before anything is exported; the password
variable is named in the help."""
import datetime
import decimal
import os
import sqlite3
import subprocess
import sys

import pytest

db_cold = pytest.importorskip("db_cold")
pytest.importorskip("parquet_bridge")

from tiering_servers import PASSWORD, mariadb_url, postgres_dsn  # noqa: E402,F401

pytestmark = pytest.mark.timeout(600)

N = 100
D0 = datetime.date(2024, 1, 1)
T0 = datetime.datetime(2024, 1, 1)
COLUMNS = {
    "sqlite": "id INTEGER PRIMARY KEY, amount NUMERIC, day DATE, ts TIMESTAMP, note TEXT",
    "postgres": "id integer PRIMARY KEY, amount numeric(12,2), day date, ts timestamp, note text",
    "mariadb": "id INT PRIMARY KEY, amount DECIMAL(12,2), day DATE, ts DATETIME, note TEXT",
}


def rows(kind):
    out = []
    for i in range(1, N + 1):
        day, ts = D0 + datetime.timedelta(days=i), T0 + datetime.timedelta(hours=i)
        amount = decimal.Decimal(i * 125).scaleb(-2)
        if kind == "sqlite":
            out.append((i, float(amount), day.isoformat(), ts.isoformat(" "), f"n{i}"))
        else:
            out.append((i, amount, day, ts, f"n{i}"))
    return out


class Db:
    def __init__(self, kind, dsn):
        self.kind, self.dsn = kind, dsn

    def connect(self):
        return db_cold.connect(self.dsn)

    def create(self, table):
        conn = self.connect()
        cur = conn.cursor()
        q = "`" if self.kind == "mariadb" else '"'
        p = "?" if self.kind == "sqlite" else "%s"
        cur.execute(f"DROP TABLE IF EXISTS {q}{table}{q}")
        cur.execute(f"CREATE TABLE {q}{table}{q} ({COLUMNS[self.kind]})")
        cur.executemany(f"INSERT INTO {q}{table}{q} VALUES ({p}, {p}, {p}, {p}, {p})", rows(self.kind))
        conn.commit()
        conn.close()

    def ids(self, table):
        conn = self.connect()
        cur = conn.cursor()
        q = "`" if self.kind == "mariadb" else '"'
        cur.execute(f"SELECT id FROM {q}{table}{q} ORDER BY id")
        got = [r[0] for r in cur.fetchall()]
        conn.close()
        return got

    @property
    def cli_dsn(self):
        return self.dsn.replace(":" + PASSWORD + "@", "@")


@pytest.fixture(params=["sqlite", "postgres", "mariadb"])
def db(request, tmp_path, monkeypatch):
    monkeypatch.setenv("DB_COLD_PASSWORD", PASSWORD)
    if request.param == "sqlite":
        return Db("sqlite", f"sqlite://{tmp_path}/src.db")
    if request.param == "postgres":
        return Db("postgres", request.getfixturevalue("postgres_dsn"))
    return Db("mariadb", request.getfixturevalue("mariadb_url"))


# column, bound with a typo, what the message names, a sound bound, rows below it
CASES = [
    ("id", "5O", "an integer", " 50 ", 49),
    ("id", "50.5", "an integer", "+50", 49),
    ("amount", "12,5", "a decimal number", "12.50", 9),
    ("amount", "1e", "a decimal number", "1.25e1", 9),
    ("day", "2024-13-01", "a date", "2024-01-11", 9),
    ("ts", "yesterday", "a timestamp", "2024-01-01 10:00:00", 9),
]


@pytest.mark.parametrize("column, typo, kind, bound, below", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_before_is_read_as_the_column_type(db, tmp_path, capsys, column, typo, kind, bound, below):
    table = f"b_{column}"
    db.create(table)
    out = tmp_path / "cold"
    args = ["archive", "--dsn", db.cli_dsn, "--table", table, "--watermark", column, "--out", str(out), "--delete"]
    with pytest.raises(SystemExit) as e:
        db_cold.main(args + ["--before", typo])
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert f"--before {typo!r} does not read as {kind}" in err and err.startswith("usage: db-cold"), err
    assert db.ids(table) == list(range(1, N + 1))
    assert not out.exists()

    db_cold.main(args + ["--before", bound])
    assert db.ids(table) == list(range(below + 1, N + 1))
    got, _, _ = db_cold.query(str(out), table, select=["id"], limit=10 ** 6)
    assert sorted(int(r[0]) for r in got) == list(range(1, below + 1))


def test_library_callers_get_the_same_refusal(tmp_path):
    conn = sqlite3.connect(str(tmp_path / "s.db"))
    conn.execute("CREATE TABLE t (id INTEGER, note TEXT)")
    conn.executemany("INSERT INTO t VALUES (?, ?)", [(i, "x") for i in range(1, 10)])
    conn.commit()
    with pytest.raises(db_cold.UsageError, match="does not read as an integer") as e:
        db_cold.archive(conn, "t", "id", "5O", str(tmp_path / "cold"), delete=True)
    assert isinstance(e.value, ValueError)
    assert conn.execute("SELECT count(*) FROM t").fetchone()[0] == 9
    # a bound that is no text is the caller's own, and a text column takes any text
    assert db_cold.archive(conn, "t", "id", 5, str(tmp_path / "cold"), log=lambda line: None)["rows"] == 4
    assert db_cold.archive(conn, "t", "note", "y", str(tmp_path / "c2"), log=lambda line: None)["rows"] == 9


def test_help_names_the_password_variable():
    for args in (["--help"], ["archive", "--help"]):
        r = subprocess.run([sys.executable, "-m", "db_cold", *args], capture_output=True, text=True, timeout=120)
        assert r.returncode == 0 and "DB_COLD_PASSWORD" in r.stdout, r.stdout
