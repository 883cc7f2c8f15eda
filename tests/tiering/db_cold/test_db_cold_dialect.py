"""SQL dialects and connections of the relational cold tier."""
import sqlite3
import sys
import types

import pytest

db_cold = pytest.importorskip("db_cold")

Q, B = '"', "`"


@pytest.mark.parametrize("style, ph", [("pyformat", "%s"), ("format", "%s"), ("qmark", "?"), ("named", "?"),
                                       ("numeric", "?"), ("other", "?")])
def test_placeholder(style, ph):
    d = db_cold.Dialect(style)
    assert (d.ph, d.q) == (ph, Q)


@pytest.mark.parametrize("quote, name, result", [
    (Q, "events", '"events"'),
    (B, "events", "`events`"),
    (B, 'a"b', '`a"b`'),
    (Q, "a`b", '"a`b"'),
    (Q, "my table", '"my table"'),
    (Q, "sales.orders", '"sales.orders"'),
    (B, "a`b", "invalid identifier: 'a`b'"),
    (Q, 'a"b', "invalid identifier: 'a\"b'"),
    (Q, "a\x00b", "invalid identifier: 'a\\x00b'"),
    (B, "a\x00b", "invalid identifier: 'a\\x00b'"),
    (Q, "it's\"", "invalid identifier: 'it\\'s\"'"),
    (B, "it's`\n", "invalid identifier: \"it's`\\n\""),
])
def test_ident(quote, name, result):
    d = db_cold.Dialect("qmark", quote)
    if result.startswith("invalid identifier: "):
        with pytest.raises(ValueError) as e:
            d.ident(name)
        assert str(e.value) == result
    else:
        assert d.ident(name) == result


def fake_connection(module, paramstyles):
    """A connection whose class lives in `module`, with the given packages loaded."""
    for name, style in paramstyles.items():
        m = types.ModuleType(name)
        if style is not None:
            m.paramstyle = style
        sys.modules[name] = m
    return type("Conn", (), {"__module__": module})()


@pytest.mark.parametrize("module, loaded, ph, q", [
    ("pymysql.connections", {"pymysql": "pyformat"}, "%s", B),
    ("MySQLdb.connections", {"MySQLdb": "format"}, "%s", B),
    ("mysql.connector.connection", {"mysql": None, "mysql.connector": "pyformat"}, "%s", B),
    ("psycopg.connection", {"psycopg": "pyformat"}, "%s", Q),
    ("fakedrv.sub.conn", {"fakedrv": None, "fakedrv.sub": "format"}, "%s", Q),
    ("fakedrv2.conn", {"fakedrv2": None}, "?", Q),
    ("notloaded_driver.conn", {}, "?", Q),
])
def test_dialect_for_fakes(monkeypatch, module, loaded, ph, q):
    for name in list(loaded) + [module]:
        monkeypatch.delitem(sys.modules, name, raising=False)
    conn = fake_connection(module, loaded)
    try:
        d = db_cold.dialect_for(conn)
    finally:
        for name in loaded:
            sys.modules.pop(name, None)
    assert (d.ph, d.q) == (ph, q)


def test_dialect_for_sqlite(tmp_path):
    d = db_cold.dialect_for(sqlite3.connect(str(tmp_path / "x.db")))
    assert (d.ph, d.q) == ("?", Q)


class Recorder:
    """A stand-in MySQL driver that records what connect was given."""
    def __init__(self):
        self.calls = []

    def connect(self, *args, **kw):
        self.calls.append((args, kw))
        return "conn"


@pytest.mark.parametrize("url, expected", [
    ("mysql://Bob:p%40ss@DB.Example.com:3307/sales?x=1#frag",
     dict(host="db.example.com", port=3307, user="Bob", password="p%40ss", database="sales")),
    ("mysql://Bob@HOST/", dict(host="host", port=3306, user="Bob", password=None, database="")),
    ("mysql://h:0//db;p", dict(host="h", port=3306, user=None, password=None, database="db;p")),
    ("mysql://h", dict(host="h", port=3306, user=None, password=None, database="")),
])
def test_mysql_urls(monkeypatch, url, expected):
    rec = Recorder()
    pkg = types.ModuleType("mysql")
    pkg.connector = rec
    monkeypatch.setitem(sys.modules, "mysql", pkg)
    monkeypatch.setitem(sys.modules, "mysql.connector", rec)
    monkeypatch.delenv("DB_COLD_PASSWORD", raising=False)
    assert db_cold.connect(url) == "conn"
    assert rec.calls == [((), expected)]


def test_mysql_fallback_and_password_variable(monkeypatch):
    rec = Recorder()
    monkeypatch.setitem(sys.modules, "mysql.connector", None)  # import fails with ImportError
    monkeypatch.setitem(sys.modules, "pymysql", rec)
    monkeypatch.setenv("DB_COLD_PASSWORD", "from-env")
    db_cold.connect("mysql://u@h/db")
    db_cold.connect("mysql://u:given@h/db")
    assert [kw["password"] for _, kw in rec.calls] == ["from-env", "given"]


@pytest.mark.parametrize("url", ["mysql://h:99999/db", "mysql://h:abc/db", "mysql://h:-1/db"])
def test_mysql_bad_port(monkeypatch, url):
    monkeypatch.setitem(sys.modules, "mysql.connector", Recorder())
    with pytest.raises(ValueError, match="[Pp]ort"):
        db_cold.connect(url)


def test_sqlite_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for dsn, made in [(f"sqlite://{tmp_path}/a.db", "a.db"), ("sqlite://b.db", "b.db"), ("c.db", "c.db"),
                      ("POSTGRESQL://x.db", "POSTGRESQL:/x.db"), ("dir/sqlite://d.db", "dir/d.db")]:
        (tmp_path / "dir").mkdir(exist_ok=True)
        (tmp_path / "POSTGRESQL:").mkdir(exist_ok=True)
        conn = db_cold.connect(dsn)
        conn.execute("CREATE TABLE t (x)")
        conn.commit()
        conn.close()
        assert (tmp_path / made).exists(), dsn
