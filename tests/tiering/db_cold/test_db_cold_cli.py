"""The db-cold command line and the query over a table's archives (the reader is replaced by a
recording stand-in here; real archives are read in test_db_cold_archive.py)."""
import json
import os
import subprocess
import sys
import types

import pytest

db_cold = pytest.importorskip("db_cold")

ID = "0123456789ab"


def run(*args, env=None):
    return subprocess.run([sys.executable, "-m", "db_cold", *args], capture_output=True, text=True, timeout=120,
                          env=env)


@pytest.mark.parametrize("args, status, err", [
    ([], 2, "the following arguments are required: cmd"),
    (["query", "--out", "d", "--table", "t", "--limit", "x"], 2, "invalid int value: 'x'"),
    (["archive", "--dsn", "x.db", "--table", "t", "--watermark", "id", "--before", "1", "--out", "o",
      "--batch", "1.5"], 2, "invalid int value: '1.5'"),
    (["status"], 2, "the following arguments are required: --out"),
    (["query", "--out", "d", "--table", "t", "--where", "price=1.5..2"], 2,
     "db-cold query: error: argument --where: '1.5' in price=1.5..2 is not a whole number\n"),
    (["query", "--out", "d", "--table", "t", "--where", "id=1..b"], 2,
     "db-cold query: error: argument --where: 'b' in id=1..b is not a whole number\n"),
    (["archive", "--dsn", "x.db", "--table", "t", "--watermark", "id", "--before", "abc", "--out", "o"], 2,
     "--before 'abc' does not read as an integer"),
])
def test_exit_statuses(tmp_path, args, status, err):
    (tmp_path / "d").mkdir()
    import sqlite3
    with sqlite3.connect(tmp_path / "x.db") as conn:
        conn.execute("CREATE TABLE t (id INTEGER)")
    r = run(*[str(tmp_path / a) if a in ("d", "o", "x.db") else a for a in args])
    assert r.returncode == status and err in r.stderr, r.stderr
    # A run-time failure is one line, not a usage text; neither is a traceback; a refusal
    # creates nothing.
    assert "Traceback" not in r.stderr and (status == 2 or r.stderr.count("\n") == 1), r.stderr
    assert not (tmp_path / "o").exists()


def test_help_texts():
    r = run("archive", "--help")
    assert r.returncode == 0
    for text in ("postgresql://\u2026 | mysql://\u2026 | <sqlite path>", "monotonic cold-cut column (ts / id)",
                 "archive rows with watermark < this", "archive directory", "delete archived rows from source"):
        assert text in " ".join(r.stdout.split()), text
    r = run("query", "--help")
    assert "col=VALUE or col=LO..HI" in " ".join(r.stdout.split()) and "comma-separated columns" in r.stdout


@pytest.fixture
def recorded_query(monkeypatch, tmp_path):
    calls = []
    monkeypatch.chdir(tmp_path)
    (tmp_path / "d").mkdir()

    def fake(out, table, where, select, limit):
        calls.append((out, table, where, select, limit))
        return [["1", None], ["2", "b"]], ["a", "b"], [{"file": "x"}]
    monkeypatch.setattr(db_cold, "query", fake)
    return calls


@pytest.mark.parametrize("items, where", [
    (["price=10.."], {"price": (10, None)}),
    (["price=..10"], {"price": (None, 10)}),
    (["price=.."], {"price": (None, None)}),
    (["price= -3 ..+4"], {"price": (-3, 4)}),
    (["code=007"], {"code": ("=", "007")}),
    (["a=x=y"], {"a": ("=", "x=y")}),
    (["flag"], {"flag": ("=", "")}),
    (["x=1", "x=2"], {"x": ("=", "2")}),
    ([], None),
])
def test_where_items(recorded_query, capsys, items, where):
    argv = ["query", "--out", "d", "--table", "t"]
    for it in items:
        argv += ["--where", it]
    db_cold.main(argv)
    assert recorded_query == [("d", "t", where, None, 50)]
    out = capsys.readouterr()
    # a NULL cell prints as nothing
    assert out.out == "a,b\n1,\n2,b\n" and out.err == "-- 2 rows from 1 archive(s)\n"


def test_query_prints_rfc4180_lines(monkeypatch, tmp_path, capsys):
    import csv
    import io
    rows = [["a,b", 'say "hi"', "two\nlines"], ["plain", "", "\r"], [None, "x", "é,"]]
    names = ["c,1", "c2", 'c"3']
    monkeypatch.setattr(db_cold, "query", lambda *a: (rows, names, [{"file": "x"}]))
    db_cold.main(["query", "--out", str(tmp_path), "--table", "t"])
    out = capsys.readouterr().out
    # every printed line reads back as its row (a NULL cell as nothing)
    assert list(csv.reader(io.StringIO(out, newline=""))) == [names] + [[c or "" for c in r] for r in rows]
    assert out.startswith('"c,1",c2,"c""3"\n"a,b","say ""hi""","two\nlines"\n')


@pytest.mark.parametrize("select, parsed", [("a, b", ["a", " b"]), ("", None), ("id,,x", ["id", "", "x"])])
def test_select_split(recorded_query, select, parsed):
    db_cold.main(["query", "--out", "d", "--table", "t", "--select", select, "--limit", "7"])
    assert recorded_query[0][3:] == (parsed, 7)


@pytest.mark.parametrize("cmd", [["query", "--table", "t"], ["status"]])
def test_a_missing_archive_folder_is_an_error(tmp_path, cmd):
    r = run(cmd[0], "--out", str(tmp_path / "none"), *cmd[1:])
    assert r.returncode == 1 and r.stdout == "" and not (tmp_path / "none").exists()
    assert r.stderr == f"db-cold: error: FileNotFoundError: [Errno 2] No such file or directory: '{tmp_path / 'none'}'\n"


def test_query_without_archives(tmp_path, capsys):
    pytest.importorskip("parquet_bridge")
    db_cold.main(["query", "--out", str(tmp_path), "--table", "t", "--select", "a,b"])
    assert capsys.readouterr() == ("a,b\n", "-- 0 rows from 0 archive(s)\n")
    db_cold.main(["query", "--out", str(tmp_path), "--table", "t"])
    assert capsys.readouterr() == ("\n", "-- 0 rows from 0 archive(s)\n")


def test_status_lines(tmp_path, capsys):
    db_cold.main(["status", "--out", str(tmp_path)])
    assert capsys.readouterr().out == "no archives yet\n"
    long_name = "t" * 25
    for rec in ({"table": "events", "action": "archived", "wm_low": 1, "wm_high": 999, "rows": 1000000,
                 "ratio": 3.0, "qh7": "events__a.qh7"},
                {"table": long_name, "action": "archived", "wm_low": "2024-01-01", "wm_high": "2024-02-01",
                 "rows": 42, "ratio": 12.125, "qh7": "x.qh7"},
                {"table": "events", "action": "noop", "rows": 0}):
        db_cold._append_ledger(str(tmp_path), rec)
    db_cold.main(["status", "--out", str(tmp_path)])
    assert capsys.readouterr().out.splitlines() == [
        "events               [1..999]  1,000,000 rows  3.0x  events__a.qh7",
        long_name + " [2024-01-01..2024-02-01]        42 rows  12.125x  x.qh7"]


# ----------------------------------------------------------------- query over archives
class FakeReader:
    """Stands for QH7Reader: rows and names per file, records every scan."""
    files = {}
    opened = []

    def __init__(self, path):
        FakeReader.opened.append(os.path.basename(path))
        self.spec = FakeReader.files[os.path.basename(path)]

    def column_names(self):
        return list(self.spec["names"])

    def scan(self, preds, proj):
        self.spec.setdefault("scans", []).append((preds, proj))
        return list(self.spec["rows"]), {"matched": len(self.spec["rows"]), "bytes_read": 7}


@pytest.fixture
def archives(tmp_path, monkeypatch):
    sidecars = {}
    bridge = types.ModuleType("parquet_bridge")
    bridge.load_schema = lambda p: sidecars.get(os.path.basename(p))
    monkeypatch.setitem(sys.modules, "parquet_bridge", bridge)
    monkeypatch.setattr(db_cold, "QH7Reader", FakeReader)
    FakeReader.files, FakeReader.opened = {}, []

    def add(name, rows, names=(), sidecar=None):
        (tmp_path / name).write_bytes(b"")
        FakeReader.files[name] = {"rows": rows, "names": names}
        if sidecar is not None:
            sidecars[name] = sidecar
    return tmp_path, add


def named(*cols):
    return {"columns": [{"name": c} for c in cols], "rows": 0, "header": False}


def test_query_order_names_limit_and_stats(archives):
    d, add = archives
    add(f"t__{'1' * 12}.qh7", [["a1", "b1"], ["a2", "b2"]], sidecar=named("a", "b"))
    add(f"t__{'0' * 12}.qh7", [], names=["a", "b"])
    add(f"t__{'2' * 12}.qh7", [["b3", "a3"]], sidecar=named("b", "a"))
    add(f"t__{'3' * 12}.qh7", [["x"]], sidecar=named("a", "b"))
    add("t__x__" + "4" * 12 + ".qh7", [["never"]])
    add("t__ABCDEF012345.qh7", [["never"]])
    add("t__123.qh7", [["never"]])
    rows, cols, stats = db_cold.query(str(d), "t", where={"a": ["=", "a1", "extra"], "b": [1, None]},
                                      select=["b"], limit=3)
    # the names follow the archive in which the limit was met (its column order differs)
    assert rows == [["a1", "b1"], ["a2", "b2"], ["b3", "a3"]] and cols == ["b"]
    assert FakeReader.opened == [f"t__{c * 12}.qh7" for c in "012"]
    files = FakeReader.files
    assert files[f"t__{'1' * 12}.qh7"]["scans"] == [({0: ("=", "a1"), 1: (1, None)}, [1])]
    assert files[f"t__{'2' * 12}.qh7"]["scans"] == [({1: ("=", "a1"), 0: (1, None)}, [0])]
    assert stats == [{"file": f"t__{c * 12}.qh7", "matched": n, "bytes_read": 7, "total_block_bytes": None}
                     for c, n in (("0", 0), ("1", 2), ("2", 1))]


def test_query_edge_cases(archives):
    d, add = archives
    add(f"t__{'a' * 12}.qh7", [], names=[])
    add(f"t__{'b' * 12}.qh7", [["1", "2"]], names=["p", "q"], sidecar={"columns": [], "header": True})
    rows, cols, stats = db_cold.query(str(d), "t", where={}, select=[], limit=0)
    assert rows == [["1", "2"]] and cols == ["p", "q"] and len(stats) == 2
    assert FakeReader.files[f"t__{'b' * 12}.qh7"]["scans"] == [(None, None)]
    with pytest.raises(KeyError, match="zz"):
        db_cold.query(str(d), "t", select=["zz"])
    add(f"u__{'c' * 12}.qh7", [["1", "2"]], names=["p", "q"])
    sel = ["q"]
    assert db_cold.query(str(d), "u", select=sel, limit=10)[1] is sel
