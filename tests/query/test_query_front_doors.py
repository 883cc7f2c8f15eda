"""The last front doors of queries: the goal "query" on JSON lines gives a queryable archive,
a file that is no archive is named so, a projected empty cell prints as one empty field, a
closed output ends a command quietly, the MCP
queryable compress keeps a table's own delimiter, and the media container keeps a Y4M file's
frame rate and says how many frames it holds."""
import json
import os
import random
import subprocess
import sys
from decimal import Decimal

import duckdb
import pytest

import qh7
import qh7_catalog
import qh7_duckdb
import qh7_media
import qh7_mcp
import qh7_rangereader
import qh7reader
from tests.conftest import ETT_KEYS, shuffled_json_rows, stream_directory

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def run(*args, stdout=subprocess.PIPE, timeout=180):
    return subprocess.run([sys.executable, "-m", *args], stdout=stdout, stderr=subprocess.PIPE, timeout=timeout,
                          env=ENV)


@pytest.mark.parametrize("lines,domains", [
    (['{"a": %d, "b": "x%d"}' % (i, i) for i in range(3000)], {"qjson", "qjson2"}),
    # two shapes: the multi-template codec makes columns of both, and is smaller here
    (['{"a": %d, "t": %d}' % (i * 7919 % 10 ** 9, i) if i % 2 else '{"k": "v%d", "n": %d}' % (i * 31 % 10 ** 6, i * 104729 % 10 ** 9)
      for i in range(40000)], {"qjson", "qjson2"}),
])
def test_goal_query_on_json_lines_gives_a_queryable_archive(tmp_path, lines, domains):
    src, arc = tmp_path / "t.jsonl", tmp_path / "t.qh7"
    src.write_text("\n".join(lines) + "\n")
    r = run("qh7", "compress", "auto", str(src), str(arc), "--optimize", "query")
    assert r.returncode == 0, r.stderr
    chosen = r.stdout.decode().splitlines()[0]
    assert chosen.startswith("[auto] selected codec: q"), chosen
    info = run("qh7", "info", str(arc)).stdout.decode()
    assert "queryable   : yes" in info, info
    out = tmp_path / "back.jsonl"
    qh7.decompress(str(arc), str(out), quiet=True)
    assert out.read_bytes() == src.read_bytes()
    # the smaller of the two JSON-lines codecs
    sizes = {}
    for d in domains:
        p = tmp_path / f"{d}.qh7"
        qh7.compress(d, str(src), str(p), keep_queryable=True, quiet=True)
        sizes[d] = p.stat().st_size
    assert arc.stat().st_size <= min(sizes.values()) * 1.1
    q = run("qh7", "query", str(arc), "--where", "t:11:11")
    if "t" in qh7reader.QH7Reader(str(arc)).fields():
        assert q.returncode == 0 and q.stdout.decode().strip().endswith(",11"), q.stderr


def test_json_lines_of_any_key_order_answer_by_key(tmp_path):
    """Rows whose key order changes from line to line: the goal "query" gives an archive that
    answers by key in every door, as DuckDB reads the same file."""
    src, arc = tmp_path / "k.jsonl", tmp_path / "k.qh7"
    src.write_text("\n".join(shuffled_json_rows(3000)) + "\n")
    r = run("qh7", "compress", "auto", str(src), str(arc), "--optimize", "query")
    assert r.returncode == 0 and r.stdout.decode().startswith("[auto] selected codec: qjson2"), r.stderr
    out = tmp_path / "back.jsonl"
    qh7.decompress(str(arc), str(out), quiet=True)
    assert out.read_bytes() == src.read_bytes()
    reader = qh7reader.QH7Reader(str(arc))
    names = reader.column_names()
    assert sorted(names) == sorted(ETT_KEYS) and reader.schema["structured"] == 3000
    assert [e["qh7_type"] for e in qh7_duckdb.schema_of(str(arc))] == \
        ["text" if n == "date" else "dec" for n in names]
    cols = ", ".join("'%s': '%s'" % (k, "VARCHAR" if k == "date" else "DECIMAL(38,20)") for k in ETT_KEYS)
    rel = f"read_json('{src}', format='newline_delimited', columns={{{cols}}})"
    con = duckdb.connect()
    ots = sorted(v for (v,) in con.execute(f"SELECT OT FROM {rel}").fetchall())
    lo, hi = ots[1000], ots[1300]  # bounds that equal cells

    def duck(where, *params):
        return [(d, Decimal(v)) for d, v in con.execute(f"SELECT date, OT FROM {rel} WHERE {where}", params).fetchall()]

    def cells(rows):
        return [(d, Decimal(v)) for d, v in rows]

    def cli(*args):
        q = run("qh7", "query", str(arc), *args, "--select", "date,OT", "--limit", "100000")
        assert q.returncode == 0, q.stderr
        return cells(line.split(",") for line in q.stdout.decode().splitlines())

    between = duck("OT BETWEEN ? AND ?", lo, hi)
    assert len(between) == 301
    assert cli("--where", f"OT:{lo.normalize()}:{hi.normalize()}") == between
    assert cli("--eq", f"OT:{lo.normalize()}") == duck("OT = ?", lo)
    assert cli("--eq", "date:2016-07-03 06:00:00") == duck("date = ?", "2016-07-03 06:00:00")
    rr = qh7_rangereader.RangeReader(str(arc))
    for bounds in [(lo, hi), (str(lo.normalize()), str(hi.normalize()))]:
        rows, st = rr.scan(where={"OT": bounds}, select=["date", "OT"])
        assert cells(rows) == between, bounds
        assert st["total_block_bytes"] > st["bytes_read"] > 0
    # a multi-template archive is read whole when it opens: a query counts its templates' blocks and its line streams
    rows, st = reader.scan({"OT": (lo, hi)}, ["date", "OT"])
    stored = {s.name: s.length for s in stream_directory(arc.read_bytes())}
    assert cells(rows) == between and "key_order" in stored
    assert st["bytes_read"] == st["total_block_bytes"] == \
        sum(n for name, n in stored.items() if name.endswith("blocks") or name in ("line_map", "verbatim", "key_order"))
    rows, _ = qh7_catalog.QH7Catalog([str(arc)]).scan({"OT": (lo, hi)}, ["date", "OT"])
    assert cells(rows) == between
    # every record has its fields: none prints as an empty line
    q = run("qh7", "query", str(arc), "--limit", "3")
    first = con.execute(f"SELECT {', '.join(names)} FROM {rel} LIMIT 3").fetchall()
    shown = [line.split(",") for line in q.stdout.decode().splitlines()[:3]]
    assert [[v if n == "date" else Decimal(v) for n, v in zip(names, line)] for line in shown] == \
        [list(row) for row in first]


def test_lines_no_template_holds_go_to_the_archive_that_answers_by_key(tmp_path):
    """23 keys shuffled per line, more than the multi-template codec puts in one order: its archive
    has no columns, so the goal "query" takes the single-template one, and a query of the other
    says it has nothing to answer with instead of printing empty records."""
    rnd = random.Random(5)
    lines = []
    for i in range(2000):
        items = [("k%02d" % j, rnd.randint(0, 99)) for j in range(22)] + [("t", i)]
        rnd.shuffle(items)
        lines.append(json.dumps(dict(items)))
    src, arc, arc2 = tmp_path / "w.jsonl", tmp_path / "w.qh7", tmp_path / "w2.qh7"
    src.write_text("\n".join(lines) + "\n")
    r = run("qh7", "compress", "auto", str(src), str(arc), "--optimize", "query")
    assert r.returncode == 0 and r.stdout.decode().startswith("[auto] selected codec: qjson "), r.stdout
    q = run("qh7", "query", str(arc), "--where", "t:11:11", "--select", "t,k00")
    assert q.returncode == 0 and q.stdout.decode() == "11,%d\n" % json.loads(lines[11])["k00"], q.stderr
    qh7.compress("qjson2", str(src), str(arc2), keep_queryable=True, quiet=True)
    q = run("qh7", "query", str(arc2), "--limit", "2")
    assert (q.returncode, q.stdout) == (2, b"")
    assert q.stderr.decode() == f"qh7: error: {str(arc2)!r} holds no columns to answer with: none of its lines was stored as fields\n"


def test_a_file_that_is_no_archive_is_named_so(tmp_path):
    csv = tmp_path / "plain.csv"
    csv.write_text("a,b\n1,2\n")
    info = run("qh7", "info", str(csv))
    sql = run("qh7", "sql", str(csv), "SELECT a")
    assert info.returncode == sql.returncode == 2
    assert sql.stderr.decode().strip() == f"qh7: error: {str(csv)!r} is not an QH-7 file" == info.stderr.decode().strip()
    assert sql.stdout == b""
    mcp = qh7_mcp._query(str(csv), "SELECT a")
    assert "not an QH-7 file" in mcp and "isn't tabular" not in mcp


def test_a_projected_empty_cell_prints_as_one_empty_field(tmp_path):
    # a row of one empty cell is two double quotes (RFC 4180's one empty field): an empty line
    # would read back as no field at all
    src = tmp_path / "t.csv"
    src.write_text("id,note,n\n1,,5\n2,\"a,b\",6\n3,x,7\n")
    arc = tmp_path / "t.qh7"
    qh7.compress("qcolumnar", str(src), str(arc), quiet=True, keep_queryable=True)
    want = '""\n"a,b"\nx\n'
    for args in (["query", str(arc), "--select", "note"], ["sql", str(arc), "SELECT note"]):
        r = run("qh7", *args)
        assert r.returncode == 0 and r.stdout.decode() == want, (args, r.stdout, r.stderr)
    # two cells, one of them empty, keep their comma
    r = run("qh7", "query", str(arc), "--select", "note,n", "--eq", "id:1")
    assert r.stdout.decode() == ",5\n"


@pytest.mark.parametrize("cmd", [
    ["integrity", "{a}"], ["info", "{a}"], ["query", "{a}"], ["sql", "{a}", "SELECT a"], ["decompress", "{a}", "-"],
])
def test_a_closed_output_ends_quietly(tmp_path, cmd):
    src, arc = tmp_path / "t.jsonl", tmp_path / "a.qh7"
    src.write_text("".join('{"a": %d}\n' % i for i in range(20000)))
    qh7.compress("qjson", str(src), str(arc), keep_queryable=True, quiet=True)
    rd, wr = os.pipe()
    os.close(rd)  # the reader is gone before the first line is written
    try:
        r = run("qh7", *[c.format(a=arc) for c in cmd], stdout=wr)
    finally:
        os.close(wr)
    err = r.stderr.decode()
    # the command runs to its end and says on standard error only what it always says there
    quiet = run("qh7", *[c.format(a=arc) for c in cmd], stdout=subprocess.DEVNULL)
    assert r.returncode in (0, 1) and err == quiet.stderr.decode(), err


def test_mcp_queryable_compress_keeps_the_tables_delimiter(tmp_path):
    src = tmp_path / "eu.csv"
    src.write_text("id;price;city\n" + "".join(f"{i};{i},5{i % 10};M\u00fcnchen\n" for i in range(200)))
    out = qh7_mcp._compress(str(src), str(tmp_path / "eu.qh7"), "auto", True)
    assert "error" not in out.lower().split("\n")[0], out
    r = qh7reader.QH7Reader(str(tmp_path / "eu.qh7"))
    assert r.schema["columns"] == 3
    rows, _ = r.scan({"id": ("=", 7)})
    assert rows == [("7", "7,57", "M\u00fcnchen")]


def y4m(path, frames, rate="F24:1"):
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W16 H16 {rate} Ip A1:1 C420jpeg\n".encode())
        for i in range(frames):
            f.write(b"FRAME\n" + bytes([i * 20 % 256]) * 256 + bytes([128]) * 128)


@pytest.mark.parametrize("rate,fps,upto", [("F24:1", 24.0, [0, 1, 2, 3, 4]), ("F30000:1001", 30000 / 1001, [0, 1, 2, 3, 4, 5]),
                                           ("Ip", 30.0, [0, 1, 2, 3, 4, 5])])
def test_media_build_keeps_the_y4m_frame_rate(tmp_path, rate, fps, upto):
    src, out = tmp_path / "v.y4m", tmp_path / "v.qv"
    y4m(src, 10, rate)
    r = run("qh7_media", "build", str(src), str(out))
    assert r.returncode == 0, r.stderr
    assert qh7_media.info(str(out))["fps"] == pytest.approx(fps)
    assert qh7_media.query_time(str(out), 0.0, 0.2) == upto


def test_media_get_past_the_last_frame_says_how_many(tmp_path):
    src, out = tmp_path / "v.y4m", tmp_path / "v.qv"
    y4m(src, 10)
    run("qh7_media", "build", str(src), str(out))
    with pytest.raises(IndexError, match=r"^frame 12 is out of range: the archive holds 10 frames \(0 to 9\)$"):
        qh7_media.get(str(out), 12)
    r = run("qh7_media", "get", str(out), "10")
    assert r.returncode != 0
    assert r.stderr.decode().strip().endswith("frame 10 is out of range: the archive holds 10 frames (0 to 9)")
    assert qh7_media.get(str(out), -1)[1] == qh7_media.get(str(out), 9)[1]
