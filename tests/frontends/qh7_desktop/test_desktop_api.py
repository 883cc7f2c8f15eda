"""The desktop's operations: uploads become verified archives (and pages), local and remote
archives answer schema and query requests; in-process where a setting or a neighbour must be
swapped, over HTTP where the reply mapping matters."""
import json
import os
import re
import time
import urllib.parse

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

qd = pytest.importorskip("qh7_desktop")
qh7 = pytest.importorskip("qh7")
qh7_rangereader = pytest.importorskip("qh7_rangereader")

from conftest import TreeSampler, tree_rss
from desktop_fixtures import page_builder_ready, private_tmp, range_server, start_desktop, stop, table_csv, table_rows  # noqa: F401

pytestmark = pytest.mark.timeout(180)

HAVE_PAGE = page_builder_ready()
needs_page = pytest.mark.skipif(not HAVE_PAGE, reason="qh7_page is not built")
ROWS = 1200


@pytest.fixture
def outdir(tmp_path, monkeypatch):
    d = tmp_path / "out"
    monkeypatch.setitem(qd.CFG, "outdir", str(d))
    return d


def leftovers(tmpdir):
    return sorted(os.listdir(tmpdir))


# ---- compress, in-process ------------------------------------------------------------------

@pytest.mark.parametrize("headers, name", [
    ({"X-Filename": "reports/q1.csv"}, "q1.csv"),
    ({"x-filename": "C:\\data\\q1.csv"}, "q1.csv"),
    ({"X-FILENAME": "x.qh7"}, "x.qh7"),
    ({}, "input.bin"),
    ({"X-Filename": "dir/"}, "input.bin"),
    ({"X-Filename": ".."}, "input.bin"),
    ({"X-Filename": "a/."}, "input.bin"),
    (None, "input.bin"),
])
def test_upload_name_and_temporary_file(private_tmp, outdir, monkeypatch, headers, name):
    seen = []
    real = qh7.auto_select

    def spy(path, **kw):
        seen.append(path)
        assert os.path.exists(path)
        return real(path, **kw)

    monkeypatch.setattr(qh7, "auto_select", spy)
    status, reply = qd.api_compress(table_csv(30), headers)
    assert status == 200
    assert reply["output"] == str(outdir / (name + ".qh7"))
    # the upload lies under its own name in a work folder beside the output, gone afterwards
    folder, base = os.path.split(seen[0])
    assert base == name and os.path.dirname(folder) == str(outdir)
    assert os.path.basename(folder).startswith(".qh7work.")
    assert leftovers(private_tmp) == [] and leftovers(outdir) == [name + ".qh7"]


def test_compress_reply(private_tmp, outdir):
    body = table_csv(ROWS)
    status, reply = qd.api_compress(body, {"X-Filename": "sales.csv"})
    assert status == 200
    assert list(reply) == ["output", "codec", "in_bytes", "out_bytes", "ratio", "verified", "queryable"]
    out = reply["output"]
    assert reply["codec"] == "qcolumnar" and reply["queryable"] is True and reply["verified"] is True
    assert reply["in_bytes"] == len(body) and reply["out_bytes"] == os.path.getsize(out)
    assert reply["ratio"] == round(len(body) / reply["out_bytes"], 2)
    # an existing output is replaced
    status, again = qd.api_compress(body[:200], {"X-Filename": "sales.csv"})
    assert status == 200 and again["output"] == out and again["in_bytes"] == 200


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(body=st.one_of(st.binary(max_size=3000),
                      st.lists(st.lists(st.integers(-10**6, 10**6), min_size=2, max_size=2), min_size=1, max_size=60)
                      .map(lambda rows: ("x,y\n" + "".join(f"{a},{b}\n" for a, b in rows)).encode())))
def test_upload_decodes_to_its_bytes(private_tmp, outdir, tmp_path, body):
    status, reply = qd.api_compress(body, {"X-Filename": "u.dat"})
    assert status == 200, reply
    restored = tmp_path / "restored"
    qh7.decompress(reply["output"], str(restored))
    assert restored.read_bytes() == body
    assert reply["queryable"] == (reply["codec"] in ("qcolumnar", "qjson", "qjson2", "qlog"))
    assert leftovers(private_tmp) == []


def test_codec_choice_failure_uses_log(private_tmp, outdir, monkeypatch):
    calls = []
    real = qh7.compress

    def boom(path, **kw):
        raise OSError("sniff failed")

    def spy(*a, **kw):
        calls.append((a[0], kw))
        return real(*a, **kw)

    monkeypatch.setattr(qh7, "auto_select", boom)
    monkeypatch.setattr(qh7, "compress", spy)
    status, reply = qd.api_compress(table_csv(20), {"X-Filename": "t.csv"})
    assert status == 200 and reply["codec"] == "log" and reply["queryable"] is False
    assert calls == [("log", {"delimiter": ",", "quiet": True, "keep_queryable": False})]


def test_verification_refusal(private_tmp, outdir, monkeypatch, capsys):
    def refuse(*a, **kw):
        print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
        raise SystemExit(2)

    # a table takes the bounded-memory road, anything else the in-memory one: both refuse alike
    monkeypatch.setattr(qh7, "compress", refuse)
    monkeypatch.setattr(qh7, "compress_queryable_streaming", refuse)
    for body, name in [(table_csv(20), "t.csv"), (b"one line of text\n" * 5, "t.txt")]:
        got = qd.api_compress(body, {"X-Filename": name})
        assert got == (422, {"error": "verification gate refused this file (no output written)"})
        assert leftovers(outdir) == [] and leftovers(private_tmp) == []


def test_upload_cap(private_tmp, outdir, monkeypatch):
    monkeypatch.setattr(qd, "MAX_UPLOAD", 64)
    too_large = (413, {"error": "file too large for the desktop uploader"})
    assert qd.api_compress(b"x" * 64, {})[0] == 200
    assert qd.api_compress(b"x" * 65, {"X-Filename": "big.txt"}) == too_large
    assert qd.api_page(b"x" * 65, {"X-Filename": "big.csv"}) == too_large
    assert leftovers(private_tmp) == [] and not (outdir / "big.txt.qh7").exists()


def test_default_outdir_is_home_qh7(private_tmp, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setitem(qd.CFG, "outdir", "")
    status, reply = qd.api_compress(b"hello\n", {"X-Filename": "h.txt"})
    assert status == 200 and reply["output"] == str(tmp_path / "home" / "QH7" / "h.txt.qh7")


# ---- schema and query over HTTP ---------------------------------------------------------------

@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """A dev-mode desktop with one uploaded table (a, b, name) and one non-queryable archive."""
    d = start_desktop(tmp_path_factory.mktemp("api"))
    try:
        status, reply = d.post("/api/compress", table_csv(ROWS), headers={"X-Filename": "t.csv"})
        assert status == 200 and reply["queryable"] is True, reply
        d.archive = reply["output"]
        status, reply = d.post("/api/compress", b"".join(b"plain text line %d\n" % i for i in range(50)),
                               headers={"X-Filename": "notes.txt"})
        assert status == 200 and reply["queryable"] is False, reply
        d.plain = reply["output"]
        yield d
    finally:
        stop(d.proc)


@pytest.mark.timeout(900)
def test_an_upload_is_never_held_whole(tmp_path):
    """A table upload goes to its work file as it arrives and is encoded on the bounded road: the
    app's whole process tree peaks within four times the upload and 128 MB above its start (about
    80 MB at 10 MB, where holding it and encoding it in memory took 230 MB; bench/bench_memory.py
    measures the figures), and the archive restores it."""
    body = table_csv(600_000)
    d = start_desktop(tmp_path)
    try:
        time.sleep(0.5)
        base = tree_rss(d.proc.pid)
        with TreeSampler(d.proc.pid) as s:
            status, reply = d.post("/api/compress", body, headers={"X-Filename": "big.csv"}, timeout=800)
        assert status == 200 and reply["codec"] == "qcolumnar", reply
        assert s.peak - base < 4 * len(body) + 128_000_000, (s.peak - base, len(body))
        qh7.decompress(reply["output"], str(tmp_path / "back"))
        assert (tmp_path / "back").read_bytes() == body
        assert os.listdir(d.outdir) == ["big.csv.qh7"]
    finally:
        stop(d.proc)


def local(d, **req):
    return d.query({"path": d.archive, **req})


def test_server_upload_leaves_no_temporary_file(served):
    assert leftovers(served.tmpdir) == []
    names = set(os.listdir(served.outdir))
    assert {"notes.txt.qh7", "t.csv.qh7"} <= names
    assert all(n.endswith((".qh7", ".quarrendel.html")) for n in names), names


def test_local_schema(served):
    q = urllib.parse.quote(served.archive)
    status, reply = served.get(f"/api/schema?path={q}")
    assert status == 200 and list(reply) == ["schema", "columns", "remote"]
    assert reply["columns"] == ["a", "b", "name"] and reply["remote"] is False
    assert reply["schema"]["columns"] == 3
    # the first of repeated values counts; an empty value is dropped
    assert served.get(f"/api/schema?path={q}&path=/nowhere")[0] == 200
    assert served.get("/api/schema?path=&url=") == (400, {"error": "path or url required"})


def rows_where(lo=None, hi=None, col=0, rows=ROWS):
    out = []
    for r in table_rows(rows):
        v = int(r[col])
        if (lo is None or v >= lo) and (hi is None or v <= hi):
            out.append(r)
    return out


@pytest.mark.parametrize("req, rows, count, truncated", [
    ({"where": {"0": [10, 29]}}, rows_where(10, 29), 20, False),
    ({"where": {"a": [10, 29]}}, rows_where(10, 29), 20, False),
    ({"where": {"a": ["=", 7]}}, [["7", "49", "n7"]], 1, False),
    ({"where": {"1": [7, 7], "0": [0, 100]}}, [r for r in rows_where(0, 100) if r[1] == "7"], 2, False),
    ({"where": {"0": [0, None]}}, rows_where(0)[:1000], 1000, True),
    ({"where": {}, "limit": 0}, [], 0, True),
    ({"where": None, "limit": 0}, [], 0, True),
    ({"limit": 200000}, table_rows(ROWS), ROWS, False),
    ({"where": {"0": [5, 6]}, "select": [2, 0]}, [["n5", "5"], ["n6", "6"]], 2, False),
])
def test_local_query(served, req, rows, count, truncated):
    status, reply = local(served, **req)
    assert status == 200, reply
    assert list(reply) == ["rows", "row_count", "truncated", "stats"]
    assert reply["rows"] == rows and reply["row_count"] == count and reply["truncated"] is truncated
    for k in ("matched", "groups_skipped", "total_groups", "bytes_read", "total_block_bytes"):
        assert k in reply["stats"]


@pytest.mark.parametrize("body, status, error", [
    (b"", 400, "path or url required"),
    (b"{}", 400, "path or url required"),
    # the mistake in words, without the interpreter's class names
    (b"{", 400, "the request is not JSON (Expecting property name enclosed in double quotes: "),
    (b"[1, 2]", 400, "request must be a JSON object"),
    (b'{"path": "@", "where": [1]}', 400, "where must be a JSON object"),
    (b'{"path": "@", "where": {"--1": [0, 1]}}', 400, "invalid literal for int() with base 10: "),
    (b'{"path": "@", "where": {"nosuch": [0, 1]}}', 400, "unknown column/field 'nosuch'"),
    (b'{"path": "@", "where": {"a": ["="]}}', 400, "tuple index out of range"),  # "=" without its value
    (b'{"path": "@", "limit": "many"}', 400, "invalid literal for int() with base 10: "),
    (b'{"path": "@", "limit": -1}', 400, "limit must be at least 0, not -1"),
    (b'{"path": "@", "limit": -1.5}', 400, "limit must be at least 0, not -1.5"),
    (b'{"path": "/no/such/file.qh7"}', 404, "/no/such/file.qh7"),
    (b'{"path": "/"}', 404, "/"),
    (b'{"path": "!"}', 404, None),                                           # not a queryable archive
    (b'{"url": "file:///etc/passwd"}', 400, "url must be http or https"),
    (b'{"url": "ftp://127.0.0.1/x.qh7", "path": "@"}', 400, "url must be http or https"),
])
def test_query_errors(served, body, status, error):
    body = body.replace(b"@", served.archive.encode()).replace(b"!", served.plain.encode())
    got_status, reply = served.post("/api/query", body)
    assert got_status == status and list(reply) == ["error"], reply
    if error is not None:
        assert reply["error"].startswith(error) if error.endswith(": ") else reply["error"] == error
    assert not re.search(r"\b[A-Z][A-Za-z]*Error\b", reply["error"]), reply


def test_schema_errors(served):
    assert served.get("/api/schema") == (400, {"error": "path or url required"})
    assert served.get("/api/schema?url=file:///etc/passwd") == (400, {"error": "url must be http or https"})
    assert served.get("/api/schema?path=/no/such") == (404, {"error": "/no/such"})
    assert served.get("/api/schema?path=" + urllib.parse.quote(str(served.outdir))) == (404, {"error": str(served.outdir)})
    status, reply = served.get("/api/schema?path=" + urllib.parse.quote(served.plain))
    assert status == 404 and reply["error"]


def test_remote_and_local_agree(served):
    size = os.path.getsize(served.archive)
    blocks = qh7_rangereader.RangeReader(served.archive)._blocks_len
    with range_server(served.outdir) as base:
        url = base + "/t.csv.qh7"
        status, reply = served.get("/api/schema?url=" + urllib.parse.quote(url, safe=""))
        assert status == 200 and list(reply) == ["schema", "remote", "header_bytes_fetched"]
        assert reply["remote"] is True and 0 < reply["header_bytes_fetched"] <= size
        assert reply["schema"]["rows"] == ROWS + 1 and reply["schema"]["columns"] == 3
        # a path given as well is ignored
        assert served.get(f"/api/schema?path=/nowhere&url={urllib.parse.quote(url)}")[0] == 200
        for where in ({"0": [100, 140]}, {"1": ["=", 7]}, {"0": [None, 3], "1": [0, 10]}):
            lr = local(served, where=where)
            rs, rr = served.query({"url": url, "where": where, "path": "/ignored"})
            assert lr[0] == rs == 200, rr
            assert rr["rows"] == lr[1]["rows"] and rr["row_count"] == lr[1]["row_count"]
            stats = rr["stats"]
            assert stats["file_bytes"] == size and stats["total_block_bytes"] == blocks
            assert stats["http_requests"] >= 1 and 0 < stats["http_bytes_fetched"] < size
        status, reply = served.query({"url": url, "where": {"a": [0, 5]}})
        assert status == 400
        status, reply = served.query({"url": base + "/missing.qh7"})
        assert status == 400 and reply["error"]


# ---- pages -----------------------------------------------------------------------------------

@needs_page
def test_page_from_upload(served):
    archive = open(served.archive, "rb").read()
    for name, body, page, download in [
        ("sales.csv", table_csv(300), "sales.csv.quarrendel.html", "sales.csv.qh7"),
        ("sales.qh7", archive, "sales.quarrendel.html", "sales.qh7"),
        # only ".qh7" itself is cut (and names an archive: this one is a table, an archive's binary
        # bytes under such a name make no page)
        ("sales.QH7", table_csv(300), "sales.QH7.quarrendel.html", "sales.QH7.qh7"),
    ]:
        status, reply = served.post("/api/page", body, headers={"X-Filename": "in/" + name})
        assert status == 200, reply
        assert list(reply) == ["output", "html_bytes", "archive_bytes", "name"]
        assert reply["output"] == str(served.outdir / page)
        assert reply["html_bytes"] == os.path.getsize(reply["output"]) and reply["archive_bytes"] > 0
        assert reply["name"] == download
    assert leftovers(served.tmpdir) == []


@needs_page
def test_page_refusal(private_tmp, outdir, monkeypatch):
    def refuse(*a, **kw):
        raise SystemExit(2)

    monkeypatch.setattr(qh7, "compress", refuse)
    got = qd.api_page(table_csv(20), {"X-Filename": "t.csv"})
    assert got == (422, {"error": "verification gate refused this file (no output written)"})
    assert leftovers(private_tmp) == [] and not (outdir / "t.csv.quarrendel.html").exists()


@needs_page
def test_page_of_a_damaged_archive_is_refused(served, tmp_path):
    src, archive = tmp_path / "z.csv", tmp_path / "z.qh7"
    src.write_bytes(table_csv(ROWS))
    qh7.compress("qcolumnar", str(src), str(archive), quiet=True, keep_queryable=True,
                 backend=qh7.B_ZSTD, block_backend="zstd", row_group=100)
    data = bytearray(archive.read_bytes())
    data[len(data) // 3] ^= 0x01
    status, reply = served.post("/api/page", bytes(data), headers={"X-Filename": "z.qh7"})
    assert (status, reply) == (400, {"error": "damaged archive: a block disagrees with what the archive records"})
    assert not (served.outdir / "z.quarrendel.html").exists()
    assert leftovers(served.tmpdir) == []


def test_page_failure_leaves_nothing(served):
    # an upload that is no table, archive or document cannot become a page, or builds one;
    # either way the temporary folder is gone
    status, reply = served.post("/api/page", b"\x00\x01garbage", headers={"X-Filename": "g.bin"})
    assert status in (200, 400, 404) and (status == 200 or reply["error"]), reply
    assert leftovers(served.tmpdir) == []


def test_real_table_upload_and_query(served, tmp_path):
    from conftest import shared_file
    src = shared_file("csv/rust-csv/gtfs-mbta-stop-times.csv")
    data = src.read_bytes()
    status, reply = served.post("/api/compress", data, headers={"X-Filename": src.name})
    assert status == 200 and reply["queryable"] is True and reply["in_bytes"] == len(data), reply
    restored = tmp_path / "restored"
    qh7.decompress(reply["output"], str(restored))
    assert restored.read_bytes() == data
    lines = data.decode("latin-1").splitlines()[1:]
    def cell(c):  # as delimited text reads: quotes removed, an empty unquoted cell NULL
        return c[1:-1].replace('""', '"') if c[:1] == c[-1:] == '"' and len(c) >= 2 else (c or None)
    want = [[cell(c) for c in line.split(",")] for line in lines if 5 <= int(line.split(",")[4]) <= 6]
    status, got = served.query({"path": reply["output"], "where": {"4": [5, 6]}, "limit": 100000})
    assert status == 200 and got["rows"] == want and got["row_count"] == len(want) > 0
    assert leftovers(served.tmpdir) == []


class RecordingReader:
    """Stands where the reader is opened; records what the query hands it."""

    def __init__(self, rows):
        self.rows, self.calls = rows, []

    def resolve(self, col):
        self.calls.append(("resolve", col))
        return {"name": 2, "a": 0}.get(col, col)

    def scan(self, preds, proj):
        self.calls.append(("scan", preds, proj))
        return self.rows, {"matched": len(self.rows)}


@pytest.mark.parametrize("req, calls", [
    ({"where": {"2": [10, None]}}, [("scan", {2: (10, None)}, None)]),
    ({"where": {"-1": [1, 2]}, "select": [1, 1]}, [("scan", {-1: (1, 2)}, [1, 1])]),
    ({"where": {"name": ["=", 7]}}, [("resolve", "name"), ("scan", {2: ("=", 7)}, None)]),
    ({"where": {"a": [1, 2], "3": ["=", "x"]}}, [("resolve", "a"), ("resolve", 3), ("scan", {0: (1, 2), 3: ("=", "x")}, None)]),
    ({"where": {"1": [0, 1], "name": [5, 6]}}, [("scan", {1: (0, 1), "name": (5, 6)}, None)]),
    ({"where": {}}, [("scan", None, None)]),
    ({"where": {"0": [1, 2, 3]}}, [("scan", {0: (1, 2, 3)}, None)]),
])
def test_query_hands_the_reader_its_predicates(monkeypatch, req, calls):
    reader = RecordingReader([["r"]])
    monkeypatch.setattr(qd, "_reader", lambda path: reader)
    status, reply = qd.api_query(json.dumps({"path": "p", **req}).encode())
    assert status == 200 and reader.calls == calls


@pytest.mark.parametrize("limit, count", [(None, 1000), (100001, 100000), (10**30, 100000), (0, 0), (2.9, 2)])
def test_query_limit(monkeypatch, limit, count):
    rows = [[str(i)] for i in range(100001)]
    monkeypatch.setattr(qd, "_reader", lambda path: RecordingReader(rows))
    req = {"path": "p"} if limit is None else {"path": "p", "limit": limit}
    status, reply = qd.api_query(json.dumps(req).encode())
    assert status == 200 and reply["rows"] == rows[:count]
    assert reply["row_count"] == count and reply["truncated"] is True


def test_concurrent_requests(served):
    from concurrent.futures import ThreadPoolExecutor

    def one(i):
        body = table_csv(50 + i)
        status, reply = served.post("/api/compress", body, headers={"X-Filename": f"c{i}.csv"})
        assert status == 200 and reply["in_bytes"] == len(body), reply
        status, got = served.query({"path": reply["output"], "where": {"0": [i, i + 3]}})
        assert status == 200 and got["rows"] == table_rows(50 + i)[i:i + 4], got
        return True

    with ThreadPoolExecutor(8) as pool:
        assert all(pool.map(one, range(16)))
    assert leftovers(served.tmpdir) == []


def test_utf8_cells_and_bounds_read_as_typed(tmp_path):
    # Stored bytes that are UTF-8 come back as their text; a typed bound meets them as bytes.
    src = tmp_path / "cities.csv"
    src.write_bytes("id,cidade,preço\n1,São Paulo,3\n2,Zürich,4\n3,Oslo,5\n".encode("utf-8") + b"4,\xe9t\xe9,6\n")
    out = tmp_path / "cities.qh7"
    qh7.compress("qcolumnar", str(src), str(out), quiet=True, keep_queryable=True)
    status, reply = qd.api_schema({"path": str(out)})
    assert status == 200 and reply["columns"] == ["id", "cidade", "preço"]
    for where, want in [
        ({"1": ["=", "São Paulo"]}, [["1", "São Paulo", "3"]]),
        ({"1": ["Z", None]}, [["2", "Zürich", "4"], ["4", "\xe9t\xe9", "6"]]),  # ordered by stored bytes
        ({"0": [4, 4]}, [["4", "\xe9t\xe9", "6"]]),  # not UTF-8: one character per byte, as stored
    ]:
        status, reply = qd.api_query(json.dumps({"path": str(out), "where": where}).encode())
        assert status == 200 and [list(r) for r in reply["rows"]] == want, where
