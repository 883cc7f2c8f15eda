import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from decimal import Decimal

import duckdb
import pytest

from query_fixtures import TABLE, container, make, meta_bytes, qh7
from range_server import serve
from tests.conftest import shuffled_json_rows

rm = pytest.importorskip("qh7remote")
qr = pytest.importorskip("qh7_rangereader")


@pytest.fixture
def site(tmp_path):
    srv, base, seen = serve(tmp_path)
    yield tmp_path, base, seen
    srv.shutdown()
    srv.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    exe = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not exe:
        pytest.skip("nginx is not installed")
    d = tmp_path_factory.mktemp("nginx")
    (d / "www").mkdir()
    (d / "logs").mkdir()
    port = free_port()
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = d / "nginx.conf"
    conf.write_text(f"""{user}daemon off;
worker_processes 1;
error_log {d}/logs/error.log;
pid {d}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/tmp_body; proxy_temp_path {d}/tmp_proxy; fastcgi_temp_path {d}/tmp_fcgi;
  uwsgi_temp_path {d}/tmp_uwsgi; scgi_temp_path {d}/tmp_scgi;
  server {{ listen 127.0.0.1:{port}; root {d}/www; }}
}}
""")
    proc = subprocess.Popen([exe, "-p", str(d), "-c", str(conf), "-e", str(d / "logs" / "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.time() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if proc.poll() is not None or time.time() > deadline:
                proc.kill()
                pytest.skip("nginx did not start: " + proc.stderr.read().decode(errors="replace"))
            time.sleep(0.1)
    yield d / "www", f"http://127.0.0.1:{port}"
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


BIG = "ts,name,price\n" + "".join(f"{28000 + i},n{i % 13},{i * 0.5}\n" for i in range(3000))


def test_against_nginx(nginx, tmp_path):
    www, base = nginx
    p = make(tmp_path, "t", BIG, row_group=256)
    shutil.copy(p, www / "t.qh7")
    size = os.path.getsize(p)
    r = rm.RemoteQH7(base + "/t.qh7")
    assert r.http_requests == 1 and r._file_size == size  # the header fits the first 64 KiB
    assert r.schema == {"rows": 3001, "structured": 3001, "columns": 3, "row_groups": 12, "row_group": 256}
    local = qr.RangeReader(p)
    for preds, sel in [({0: (29500, None)}, [0, 2]), (None, None), ({1: ("=", "n3")}, [1]), ({0: (1, 2)}, None)]:
        rows, st = r.query(preds, sel)
        want, lst = local.scan(preds, sel)
        assert rows == want
        assert st["http_requests"] == st["blocks_read"] == lst["blocks_read"]
        assert st["http_bytes_fetched"] == st["bytes_read"] == lst["block_bytes_read"]
        assert st["file_bytes"] == size and st["total_block_bytes"] == lst["total_block_bytes"] == local._blocks_len
        assert list(st)[-3:] == ["http_bytes_fetched", "http_requests", "file_bytes"]
    rows, st = r.query({0: (1, 2)})
    assert rows == [] and st["http_requests"] == 0 and st["http_bytes_fetched"] == 0
    # the command line
    out = subprocess.run([sys.executable, "-m", "qh7remote", base + "/t.qh7", '{"0": [29500, null]}'],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "schema: {'rows': 3001, 'structured': 3001, 'columns': 3, 'row_groups': 12, 'row_group': 256}"
    assert lines[1] == "('29500', 'n5', '750.0')" and len(lines) == 12
    m = re.fullmatch(r"\.\.\. 1500 matched; fetched ([\d,]+) B over (\d+) range-GETs \(file: ([\d,]+) B\)", lines[-1])
    assert m and m.group(3) == f"{size:,}"


# A user's script: readers kept in module globals after a query over nginx, one through a redirect
# hop, one refusal by a server that ignores Range and one time-out on a server that never answers;
# the three servers run on daemon threads of the script itself. Before that, readers made and
# dropped in a function must give back every codec they made.
EXIT_SCRIPT = r"""
import gc, http.server, sys, threading, time
import exact_qcolumnar, qh7, qh7remote

nginx = sys.argv[1]

class Hop(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", nginx + self.path)
        self.send_header("Content-Length", "0")
        self.end_headers()

class IgnoresRange(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        data = b"QH7" + b"\0" * 100
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

class NeverAnswers(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        time.sleep(30)

def start(handler):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{srv.server_address[1]}"

hop, ignores, silent = start(Hop), start(IgnoresRange), start(NeverAnswers)
qh7remote._TIMEOUT = 2

def made_and_dropped():
    for url in (nginx + "/t.qh7", hop + "/t.qh7"):
        qh7remote.RemoteQH7(url).query({0: (29500, None)}, [0, 2])

codecs = lambda: sys.getrefcount(exact_qcolumnar.QueryableColumnar)  # each instance holds its type
gc.collect()
before = codecs()
made_and_dropped()
gc.collect()
print("codecs kept:", codecs() - before)

direct = qh7remote.RemoteQH7(nginx + "/t.qh7")
rows, stats = direct.query({0: (29500, None)}, [0, 2])
redirected = qh7remote.RemoteQH7(hop + "/t.qh7")
rows2, _ = redirected.query()
errors = []
for url in (ignores + "/t.qh7", silent + "/t.qh7"):
    try:
        qh7remote.RemoteQH7(url)
    except Exception as e:
        errors.append(f"{type(e).__name__}: {e}")
print(len(rows), len(rows2), *errors, sep="\n")
"""


@pytest.mark.timeout(180)
def test_readers_in_globals_end_clean(nginx, tmp_path):
    www, base = nginx
    shutil.copy(make(tmp_path, "t", BIG, row_group=256), www / "t.qh7")
    script = tmp_path / "keep.py"
    script.write_text(EXIT_SCRIPT)
    out = subprocess.run([sys.executable, str(script), base], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["codecs kept: 0", "1500", "3000",
                                       "QH7Error: range request not honoured (status 200)",
                                       "OSError: timed out (no data for 2 s)"]
    assert "nanobind: leaked" not in out.stderr and out.stderr == ""


def test_qjson_and_small_file(site):
    root, base, seen = site
    lines = "".join(f'{{"id": {i}, "s": "v{i % 3}"}}\n' for i in range(200))
    p = make(root, "j", lines, domain="qjson")
    r = rm.RemoteQH7(base + "/j.qh7")
    assert r.http_requests == 1 and r.http_bytes == os.path.getsize(p)
    rows, st = r.query({0: (10, 12)}, [0])
    assert rows == qr.RangeReader(p).scan({0: (10, 12)}, [0])[0] and st["matched"] == 3
    # lines outside the template take part too, strings as their JSON values
    lines += '{"s": "caf\\u00e9", "id": 11}\n'
    p = make(root, "j2", lines, domain="qjson")
    rows, _ = rm.RemoteQH7(base + "/j2.qh7").query({0: (10, 12)}, [1, 0])
    assert rows == [("v1", "10"), ("v2", "11"), ("v0", "12"), ("caf\u00e9", "11")]


def test_multi_template_archive(site):
    """Lines whose key order changes from line to line, in a multi-template archive: the remote
    reader answers by key as the local one and DuckDB do."""
    root, base, seen = site
    lines = shuffled_json_rows(500) + ['{"date": "x", "OT": 10.5}', "not json"]
    p = make(root, "k", "\n".join(lines) + "\n", domain="qjson2")
    r = rm.RemoteQH7(base + "/k.qh7")
    assert r.http_bytes == os.path.getsize(p)  # every stream comes with the directory
    assert r.schema == {"rows": 502, "structured": 500, "columns": 8, "row_groups": 1, "row_group": 16384}
    local = qr.RangeReader(p)
    names = local.column_names()
    ot, date = names.index("OT"), names.index("date")
    con = duckdb.connect()
    rel = f"read_json('{root / 'k.src'}', format='newline_delimited', ignore_errors=true, " \
          "columns={'date': 'VARCHAR', 'OT': 'DECIMAL(38,20)'})"
    for preds, where in [({ot: (10, 11)}, "OT BETWEEN 10 AND 11"), ({ot: ("=", "10.5")}, "OT = 10.5"),
                         ({date: ("=", "2016-07-02 03:00:00")}, "date = '2016-07-02 03:00:00'")]:
        rows, st = r.query(preds, [date, ot])
        assert rows == local.scan(preds, [date, ot])[0]
        want = con.execute(f"SELECT date, OT FROM {rel} WHERE {where}").fetchall()
        assert [(d, Decimal(v)) for d, v in rows] == want and want, where
        assert st["http_requests"] == 0 and st["total_block_bytes"] == len(local._streams["t0:blocks"])
    out = subprocess.run([sys.executable, "-m", "qh7remote", base + "/k.qh7", '{"%d": [10, 11]}' % ot],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and "'columns': 8" in out.stdout, out.stderr


def test_many_key_sets(site):
    """A multi-template archive of twelve key sets (more than 64 streams, more than one header
    request): the remote reader answers as the local one and DuckDB do."""
    root, base, seen = site
    lines = [(f'{{"id": {i}, "k{i % 12}": "s{i}", "v": {i % 7}.5}}' if i % 2 else
              f'{{"k{i % 12}": "s{i}", "v": {i % 7}.5, "id": {i}}}') for i in range(240)]
    p = make(root, "m", "\n".join(lines) + "\n", domain="qjson2")
    local = qr.RangeReader(p)
    assert sum(n.endswith(":meta") for n in local._streams) == 12 and len(local._streams) > 64
    r = rm.RemoteQH7(base + "/m.qh7", header_chunk=512)
    assert r.http_requests > 1 and r.http_bytes == os.path.getsize(p)
    names = local.column_names()
    i, v, k3 = names.index("id"), names.index("v"), names.index("k3")
    con = duckdb.connect()
    rel = f"read_json('{root / 'm.src'}', format='newline_delimited', " \
          "columns={'id': 'BIGINT', 'v': 'DECIMAL(38,20)', 'k3': 'VARCHAR'})"
    for preds, where in [({i: (100, 130)}, "id BETWEEN 100 AND 130"), ({v: ("=", "3.5")}, "v = 3.5"),
                         ({k3: ("=", "s15")}, "k3 = 's15'"), ({}, "true")]:
        rows, st = r.query(preds, [i, v, k3])
        assert rows == local.scan(preds, [i, v, k3])[0]
        want = con.execute(f"SELECT id, v, k3 FROM {rel} WHERE {where}").fetchall()
        assert sorted((int(a), Decimal(b), c) for a, b, c in rows) == sorted(want) and want, where
    assert r.schema["rows"] == 240 and r.schema["columns"] == 14


def test_header_over_several_requests(site):
    root, base, seen = site
    make(root, "t", BIG, row_group=64)
    r = rm.RemoteQH7(base + "/t.qh7", headers={"X-Token": "abc", "range": "bytes=0-0"}, header_chunk=64)
    # the head, then the first block of the number column: its first cell tells the header apart
    ranges = [h.get("Range") for _, h in seen][:-1]
    assert r.http_requests == len(seen) > 3 and ranges[0] == "bytes=0-63"
    ends = [int(x.split("-")[1]) + 1 for x in ranges]
    starts = [int(x[6:].split("-")[0]) for x in ranges]
    assert starts[1:] == ends[:-1]  # each request starts at the end of the buffer
    assert all(b - a >= 64 for a, b in zip(starts, ends))
    assert all(h.get("X-Token") == "abc" for _, h in seen)
    n = len(seen)
    rows1, st1 = r.query({0: (28000, 28010)})
    rows2, st2 = r.query({0: (28000, 28010)})
    assert rows1 == rows2 and st1["http_requests"] == st2["http_requests"] == len(seen) - n - st1["http_requests"]
    assert r.headers == {"X-Token": "abc", "range": "bytes=0-0"}


def test_bloom_after_blocks(site):
    root, base, seen = site
    p = make(root, "b", "k,v\n" + "".join(f"key{i},{i}\n" for i in range(3000)), bloom=True, row_group=500)
    local = qr.RangeReader(p)
    if "bloom" not in local._streams:
        pytest.skip("no bloom stream written")
    r = rm.RemoteQH7(base + "/b.qh7")
    assert "bloom" in r._streams and r.http_bytes >= local._blocks_off + local._blocks_len
    assert r.query({0: ("=", "key7")})[0] == local.scan({0: ("=", "key7")})[0]


def test_total_unknown(tmp_path):
    srv, base, seen = serve(tmp_path, total="*")
    try:
        make(tmp_path, "t", TABLE, row_group=8)
        r = rm.RemoteQH7(base + "/t.qh7")
        assert r._file_size is None
        rows, st = r.query({0: (3, 4)})
        assert st["file_bytes"] is None and len(rows) == 2
        out = subprocess.run([sys.executable, "-m", "qh7remote", base + "/t.qh7", "null"],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0 and out.stdout.splitlines()[-1].endswith("(file: ? B)")
    finally:
        srv.shutdown()


def test_server_ignoring_range(tmp_path):
    make(tmp_path, "t", TABLE, row_group=8)
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port),
                             "--directory", str(tmp_path)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.time() < deadline
                time.sleep(0.1)
        with pytest.raises(qh7.QH7Error, match=r"^range request not honoured \(status 200\)$"):
            rm.RemoteQH7(f"http://127.0.0.1:{port}/t.qh7")
    finally:
        proc.kill()
        proc.wait(timeout=10)


def test_redirect_keeps_secrets_home(tmp_path):
    make(tmp_path, "t", TABLE, row_group=8)
    target, tbase, tseen = serve(tmp_path)
    hop, hbase, hseen = serve(tmp_path, redirect=tbase)
    try:
        r = rm.RemoteQH7(hbase + "/t.qh7", headers={"Authorization": "Bearer s3cret", "Cookie": "c=1", "X-A": "b"})
        assert len(r.query()[0]) == 40  # the header line names the columns
        assert all(h.get("Authorization") == "Bearer s3cret" and h.get("Cookie") == "c=1" for _, h in hseen)
        assert tseen and all("Authorization" not in h and "Cookie" not in h for _, h in tseen)
    finally:
        for s in (target, hop):
            s.shutdown()


@pytest.mark.parametrize("url,exc", [
    ("/missing.qh7?X-Amz-Signature=SECRET#frag", OSError),
    ("/notes.txt?sig=SECRET", qh7.QH7Error),
])
def test_secrets_stay_out_of_errors(site, url, exc):
    root, base, seen = site
    (root / "notes.txt").write_text("hello world, not an archive")
    full = base.replace("http://", "http://user:SECRET@") + url
    with pytest.raises(exc) as e:
        rm.RemoteQH7(full)
    assert "SECRET" not in str(e.value)
    if exc is qh7.QH7Error:
        assert str(e.value) == base + "/notes.txt is not an QH-7 file"


@pytest.mark.parametrize("url,headers", [
    ("ftp://127.0.0.1/x.qh7", None), ("file:///etc/passwd", None), ("no-scheme", None),
    ("http://127.0.0.1:9/x.qh7", {"X-A": "b\r\nX-Injected: 1"}), ("http://127.0.0.1:9/x.qh7", {"X\nB": "c"}),
])
def test_refused_requests(url, headers):
    with pytest.raises(ValueError):
        rm.RemoteQH7(url, headers=headers)


def test_stalled_server(tmp_path, monkeypatch):
    srv, base, seen = serve(tmp_path, stall=True)
    monkeypatch.setattr(rm, "_TIMEOUT", 1)
    t0 = time.monotonic()
    try:
        with pytest.raises(OSError, match="timed out"):
            rm.RemoteQH7(base + "/t.qh7")
        assert time.monotonic() - t0 < 20
    finally:
        srv.shutdown()


def dir_of(n, extra=b""):
    return container([(f"s{i}", b"", 2) for i in range(n)]) + extra


@pytest.mark.parametrize("data,msg", [
    (b"QH7\x03\x07\x00", "is a framed (--stream) archive, which has no queryable table"),
    (b"QH", "is not an QH-7 file"),
    (container([("meta", b"x" * 40, 2)])[:-1], "damaged archive: no integrity trailer (the file is cut)"),
    (b"QH7\x02", "truncated container"),
    (b"QH7\x02\xff\x02abc", "codec 255 is not queryable (qcolumnar/qjson/qjson2 only)"),
    (b"QH7\x02\x0c\x00", "codec 12 is not queryable (qcolumnar/qjson/qjson2 only)"),
    (container([]), "damaged archive: no meta stream"),
    (dir_of(64), "damaged archive: no meta stream"),
    (dir_of(200), "damaged archive: no meta stream"),
    (dir_of(2)[:5] + b"\xe8\x07" + dir_of(2)[6:], "bad stream count"),  # 1000 entries in 46 bytes
    (container([("meta", b"x" * 40, 2)], trailer=False)[:-10], "truncated container"),
    (b"QH7\x02\x07\x01\x04meta\x00\x05hello" + b"\x00" * 40, "corrupt backend stream"),
])
def test_damaged_heads(site, data, msg):
    root, base, seen = site
    (root / "d.qh7").write_bytes(data)
    with pytest.raises(qh7.QH7Error) as e:
        rm.RemoteQH7(base + "/d.qh7", header_chunk=16)
    assert msg in str(e.value)


def test_varint_too_long(site):
    root, base, seen = site
    (root / "d.qh7").write_bytes(b"QH7\x02\x07" + b"\xff" * 30)
    with pytest.raises(ValueError, match="varint too long"):
        rm.RemoteQH7(base + "/d.qh7")


def test_ceilings(site, monkeypatch):
    root, base, seen = site
    make(root, "t", TABLE, row_group=8)
    monkeypatch.setattr(rm, "_MAX_STREAM_OUT", 4)
    with pytest.raises(qh7.QH7Error, match="exceeds decode ceiling"):
        rm.RemoteQH7(base + "/t.qh7")
    monkeypatch.setattr(rm, "_MAX_STREAM_OUT", 1 << 30)
    r = rm.RemoteQH7(base + "/t.qh7")
    monkeypatch.setattr(rm, "_MAX_BLOCK_OUT", 8)
    with pytest.raises(qh7.QH7Error, match="decoded block exceeds ceiling"):
        r.query()


def test_usage():
    out = subprocess.run([sys.executable, "-m", "qh7remote"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 2
    assert out.stdout.splitlines()[:2] == [
        "qh7remote -- query a queryable .qh7 sitting in ANY HTTP/S3 bucket with ZERO",
        "deployed infrastructure: no gateway, no decode server, just ranged GETs."]


def test_a_damaged_archive_is_said_damaged_by_the_reader_and_the_command(site):
    """A zone map that disagrees with its block, a stream name that is no UTF-8 and a directory
    that does not read: the reader raises QH7Error "damaged archive: ..." where the head read
    allowed it (its head's own sentences stay), the command says each in its one damage line."""
    root, base, seen = site
    good = open(make(root, "t", TABLE, row_group=8), "rb").read()
    streams = qh7.unpack(qh7._split_integrity(good)[0][5:])
    index = bytearray(streams["index"])
    index[2] ^= 0x40
    count = container([(f"s{i}", b"", 2) for i in range(2)])
    cases = {
        "zone map": container([(k, bytes(index) if k == "index" else v, 2) for k, v in streams.items()]),
        "name": good[:7] + bytes([good[7] ^ 0x80]) + good[8:],
        "count": count[:5] + b"\xe8\x07" + count[6:],  # 1000 entries in a few bytes
    }
    for label, data in cases.items():
        (root / "d.qh7").write_bytes(data)
        with pytest.raises(qh7.QH7Error) as e:
            rm.RemoteQH7(base + "/d.qh7").query()
        out = subprocess.run([sys.executable, "-m", "qh7remote", base + "/d.qh7"], capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 2 and out.stdout == "", (label, out.stderr)
        assert re.fullmatch(r"qh7remote: error: damaged archive: [^\n]+\n", out.stderr), (label, out.stderr)
        assert not re.search(r"\w+Error\b", out.stderr), (label, out.stderr)
        if label == "count":
            assert str(e.value) == "bad stream count"
        else:
            assert out.stderr == f"qh7remote: error: {e.value}\n", (label, out.stderr)
