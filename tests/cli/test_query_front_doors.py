"""The last front doors of queries: the goal "query" on JSON lines gives a queryable archive,
a file that is no archive is named so, a projected empty cell prints as one empty field, a
closed output ends a command quietly, the MCP
queryable compress keeps a table's own delimiter, and the media container keeps a Y4M file's
frame rate and says how many frames it holds."""
import os
import subprocess
import sys

import pytest

import qh7
import qh7_media
import qh7_mcp
import qh7reader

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


def test_a_file_that_is_no_archive_is_named_so(tmp_path):
    csv = tmp_path / "plain.csv"
    csv.write_text("a,b\n1,2\n")
    info = run("qh7", "info", str(csv))
    sql = run("qh7", "sql", str(csv), "SELECT a")
    assert info.returncode == sql.returncode == 2
    assert sql.stderr.decode().strip() == f"{csv}: not an QH-7 file" == info.stderr.decode().strip()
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
    assert r.returncode in (0, 1) and err == "", err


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
