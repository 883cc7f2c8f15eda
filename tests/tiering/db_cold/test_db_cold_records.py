"""Queries over db-cold archives give every archived row back exactly once, with the cells the
database holds, also when a quarter of the rows hold line breaks, quotes and non-ASCII text."""
import random

import pytest

db_cold = pytest.importorskip("db_cold")
pytest.importorskip("parquet_bridge")

from tiering_servers import postgres_dsn  # noqa: E402,F401

pytestmark = pytest.mark.timeout(600)

N = 10_000
ODD = ["two\nlines", 'say "hi", then go', "caf\u00e9\r\nna\u00efve", "\u65e5\u672c\n\"\u8a9e\"",
       "tab\there\nand \U0001f600", '"', "a\n\nb", "\u00e9,\u00fc\n"]


def notes(seed=34):
    rnd = random.Random(seed)
    out = []
    for i in range(1, N + 1):
        if i % 4 == 0:
            out.append(rnd.choice(ODD) + f" {i}")
        elif i % 97 == 0:
            out.append(None)
        else:
            out.append(f"plain note {i}")
    return out


@pytest.fixture(params=["sqlite", "postgres"])
def dsn(request, tmp_path):
    if request.param == "sqlite":
        return f"sqlite://{tmp_path}/src.db"
    return request.getfixturevalue("postgres_dsn")


def test_every_row_once_with_its_cells(dsn, tmp_path):
    conn = db_cold.connect(dsn)
    p = "?" if dsn.startswith("sqlite") else "%s"
    cur = conn.cursor()
    cur.execute('DROP TABLE IF EXISTS "notes"')
    cur.execute('CREATE TABLE "notes" (id integer PRIMARY KEY, tag text, note text)')
    want = [(i, f"t\u00e9{i % 7}", n) for i, n in zip(range(1, N + 1), notes())]
    cur.executemany(f'INSERT INTO "notes" VALUES ({p}, {p}, {p})', want)
    conn.commit()
    out = str(tmp_path / "cold")
    for before in (5001, N + 1):  # two archives: records cross the archives' edge as well
        db_cold.archive(conn, "notes", "id", before, out, delete=True, log=lambda line: None)
    conn.close()

    rows, cols, stats = db_cold.query(out, "notes", limit=10 * N)
    assert cols == ["id", "tag", "note"] and len(stats) == 2
    got = sorted(((int(r[0]), r[1], r[2]) for r in rows), key=lambda r: r[0])
    assert got == want

    rows, _, _ = db_cold.query(out, "notes", where={"id": (4000, 4003)}, select=["note", "id"])
    assert [(int(i), n) for n, i in rows] == [(i, want[i - 1][2]) for i in range(4000, 4004)]
