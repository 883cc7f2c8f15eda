"""The desktop server as a child process: banner, Host guard, key mode, same-origin guard,
body framing and the error mapping of its routes."""
import json
import os
import socket
import subprocess
import sys
import time

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

pytest.importorskip("qh7_desktop")

from desktop_fixtures import json_of, reply_complete, running, start_desktop, status_of, stop, table_csv

pytestmark = pytest.mark.timeout(120)

MODE_DEV = "dev (no auth, loopback only)"


@pytest.fixture(scope="module")
def dev(tmp_path_factory):
    d = start_desktop(tmp_path_factory.mktemp("dev"))
    yield d
    stop(d.proc)


@pytest.fixture(scope="module")
def keyed(tmp_path_factory):
    d = start_desktop(tmp_path_factory.mktemp("key"), "--key", "s3cret")
    yield d
    stop(d.proc)


def get_raw(d, path, host_line):
    head = f"GET {path} HTTP/1.1\r\n" + (host_line or "") + "Connection: close\r\n\r\n"
    return d.raw(head.encode())


def test_banner_mode_and_page(dev):
    assert dev.banner == f"QH-7 Desktop at http://127.0.0.1:{dev.port}  (auth=dev/none)"
    assert dev.port != 0
    assert dev.get("/api/mode") == (200, {"mode": MODE_DEV})
    status, page, r = dev.request("GET", "/?x=1")
    assert status == 200 and r.getheader("Content-Type") == "text/html; charset=utf-8"
    assert "<title>QH-7 Desktop</title>" in page


@pytest.mark.parametrize("args, auth, mode", [
    (["--key", ""], "dev/none", MODE_DEV),
    (["--key", "k"], "key", "key"),
])
def test_key_option_sets_mode(tmp_path, args, auth, mode):
    with running(tmp_path, *args) as d:
        assert d.banner.endswith(f"(auth={auth})")
        assert d.get("/api/mode") == (200, {"mode": mode})


@pytest.mark.parametrize("host, ok", [
    ("localhost:8181", True),
    ("LocalHost", True),
    ("  127.0.0.1  ", True),
    ("127.0.0.1:1", True),
    ("[::1]:8181", True),
    ("[::1]", True),
    ("::1", True),
    ("[localhost", True),
    ("127.0.0.1:1:2", False),
    ("127.0.0.2", False),
    ("evil.example", False),
    ("127.0.0.1.evil.example:80", False),
    ("", False),
    (None, False),
])
def test_host_guard(dev, host, ok):
    line = None if host is None else f"Host: {host}\r\n"
    for path in ("/", "/api/mode", "/api/schema"):
        reply = get_raw(dev, path, line)
        if ok:
            assert status_of(reply) != 403, (path, reply)
        else:
            assert status_of(reply) == 403 and json_of(reply) == {"error": "bad Host header"}, path
    if not ok:
        post = f"POST /api/query HTTP/1.1\r\n{line or ''}Content-Length: 2\r\n\r\n{{}}".encode()
        assert status_of(dev.raw(post)) == 403


def test_key_mode(keyed):
    assert keyed.banner.endswith("(auth=key)")
    assert keyed.get("/")[0] == 200
    assert keyed.get("/api/mode") == (200, {"mode": "key"})
    denied = (401, {"error": "missing or invalid QH-7 key"})
    for key in (None, "", "s3cre", "s3cretX", "S3CRET"):
        h = {} if key is None else {"X-QH7-Key": key}
        assert keyed.get("/api/schema?path=/x", headers=h) == denied
        assert keyed.get("/nowhere", headers=h) == denied
        assert keyed.post("/nowhere", b"abc", headers=h) == denied
        assert keyed.post("/api/query", b"{}", headers=h) == denied
    good = {"X-QH7-Key": "s3cret"}
    assert keyed.get("/nowhere", headers=good) == (404, {"error": "not found"})
    assert keyed.post("/nowhere", b"abc", headers=good) == (404, {"error": "not found"})
    assert keyed.post("/api/query", b"", headers=good) == (400, {"error": "path or url required"})


@pytest.mark.parametrize("headers, refused", [
    ({"Origin": "http://evil.example"}, True),
    ({"Origin": "null"}, True),
    ({"Origin": "http://127.0.0.1:1"}, True),
    ({"Origin": "https://127.0.0.1:{port}"}, True),
    ({"Sec-Fetch-Site": "cross-site"}, True),
    ({"Sec-Fetch-Site": "same-site"}, True),
    ({"Origin": "http://127.0.0.1:{port}"}, False),
    ({"Origin": "http://localhost:{port}", "Sec-Fetch-Site": "same-origin"}, False),
    ({"Sec-Fetch-Site": "none"}, False),
    ({}, False),
])
def test_cross_site_requests_refused(dev, keyed, headers, refused):
    h = {k: v.format(port=dev.port) for k, v in headers.items()}
    csrf = (403, {"error": "cross-site request refused"})
    for path in ("/api/schema?path=/missing", "/nowhere"):
        got = dev.get(path, headers=h)
        assert (got == csrf) == refused, (path, got)
    got = dev.post("/api/compress", b"a,b\n1,2\n", headers=h)
    assert (got == csrf) == refused, got
    # the page and the mode word stay reachable; the same rule holds in key mode
    assert dev.get("/api/mode", headers=h)[0] == 200
    assert dev.get("/", headers=h)[0] == 200
    kh = {k: v.format(port=keyed.port) for k, v in headers.items()}
    got = keyed.post("/api/query", b"{}", headers={**kh, "X-QH7-Key": "s3cret"})
    assert (got == csrf) == refused, got


def post_head(length_lines, path="/api/query", extra=""):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra
            + "".join(f"Content-Length: {v}\r\n" for v in length_lines) + "\r\n").encode()


def no_traceback(d):
    assert "Exception occurred" not in d.err_log.read_text()


BAD_LENGTH = "invalid Content-Length"


@pytest.mark.parametrize("lengths, body, answer, error", [
    (["1048577"], b"", 413, "too large"),      # over a JSON route's cap: answered at once, nothing read
    (["2147483649"], b"", 413, "too large"),
    (["1048576"], b"{}", None, None),          # exactly the cap passes; the short body then ends it unanswered
    (["10"], b"{}", None, None),               # short body
    (["-1"], b"", 400, BAD_LENGTH),
    (["+2"], b"{}", 400, BAD_LENGTH),
    (["abc"], b"{}", 400, BAD_LENGTH),
    (["0x5"], b"{}", 400, BAD_LENGTH),
    (["2 2"], b"{}", 400, BAD_LENGTH),
    (["2", "3"], b"{}", 400, "conflicting Content-Length headers"),
    (["2", "2"], b"{}", 400, "path or url required"),  # agreed lengths are one length
])
def test_body_framing(dev, lengths, body, answer, error):
    reply = dev.raw(post_head(lengths) + body, half_close=True)
    if answer is None:
        assert reply == b""
    else:
        assert status_of(reply) == answer and json_of(reply) == {"error": error}
        assert reply.count(b"HTTP/1.1 ") == 1
    assert dev.get("/api/mode")[0] == 200  # still serving
    no_traceback(dev)


@pytest.mark.parametrize("path", ["/api/query", "/api/compress"])
def test_length_with_chunks_is_refused_and_the_rest_never_read_as_a_request(dev, path):
    # read by its length, the body would end at "0\r\n\r" and the rest would become a second request
    smuggled = b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    head = post_head(["5"], path, "Transfer-Encoding: chunked\r\nX-Filename: s.csv\r\n")
    reply = dev.raw(head + b"0\r\n\r\n" + smuggled, half_close=True)
    assert status_of(reply) == 400
    assert json_of(reply) == {"error": "Content-Length and Transfer-Encoding together"}
    assert reply.count(b"HTTP/1.1 ") == 1
    assert not (dev.outdir / "s.csv.qh7").exists()
    no_traceback(dev)


@pytest.mark.parametrize("codings", [["gzip"], ["gzip, chunked"], ["chunked, chunked"], ["chunked", "identity"]])
def test_transfer_codings_other_than_chunked_are_not_read(dev, codings):
    extra = "".join(f"Transfer-Encoding: {c}\r\n" for c in codings) + "X-Filename: g.csv\r\n"
    reply = dev.raw(post_head([], "/api/compress", extra) + b"4\r\na,b\n\r\n0\r\n\r\n", half_close=True)
    assert status_of(reply) == 501
    assert json_of(reply) == {"error": "unsupported Transfer-Encoding: only chunked is read"}
    assert not (dev.outdir / "g.csv.qh7").exists()


def chunked(data, sizes, ext=False, trailer=b""):
    """DATA in chunks of the given sizes (the rest in one last chunk), then the last chunk."""
    out, at = b"", 0
    for n in [*sizes, len(data)]:
        piece = data[at:at + n]
        at += len(piece)
        if piece:
            out += b"%x%s\r\n%s\r\n" % (len(piece), b";x=y" if ext else b"", piece)
    return out + b"0\r\n" + trailer + b"\r\n"


def reply_of(sock):
    """One whole reply (head and its Content-Length's body) read from SOCK."""
    buf = b""
    while not reply_complete(buf):
        chunk = sock.recv(65536)
        assert chunk, buf
        buf += chunk
    return buf


def test_chunked_upload_is_stored_whole_and_the_connection_kept(dev, tmp_path):
    import qh7
    data = table_csv(400)
    head = ("POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: up.csv\r\n"
            "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", dev.port), timeout=60) as s:
        s.sendall(head)
        assert s.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        body = chunked(data, [1, 7, 4096], ext=True, trailer=b"X-Sum: 1\r\n")
        for at in range(0, len(body), 1000):  # in pieces, as a stream arrives
            s.sendall(body[at:at + 1000])
        reply = reply_of(s)
        assert status_of(reply) == 200, reply
        got = json_of(reply)
        assert got["in_bytes"] == len(data) and got["verified"] is True
        # the body was read to its last chunk: the next request on the connection is answered
        s.sendall(b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert json_of(reply_of(s)) == {"mode": MODE_DEV}
    qh7.decompress(got["output"], str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == data


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(sizes=st.lists(st.integers(1, 40), max_size=6), ext=st.booleans(), crlf=st.booleans())
def test_a_chunked_body_reads_as_its_bytes(dev, sizes, ext, crlf):
    body = json.dumps({"path": str(dev.outdir / "none.qh7"), "limit": 3}).encode()
    framed = chunked(body, sizes, ext)
    if not crlf:  # a bare LF ends each line as well
        framed = framed.replace(b"\r\n", b"\n")
    # a request sent right behind the last chunk is the connection's next one
    after = b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    reply = dev.raw(post_head([], extra="Transfer-Encoding: chunked\r\n") + framed + after, half_close=True)
    first, second = reply.split(b"HTTP/1.1 ")[1:]
    assert json_of(first) == dev.post("/api/query", body)[1]
    assert json_of(second) == {"mode": MODE_DEV}


@pytest.mark.parametrize("framed, error", [
    (b"zz\r\nab\r\n0\r\n\r\n", "invalid chunk size line"),
    (b"2 x\r\nab\r\n0\r\n\r\n", "invalid chunk size line"),
    (b"-2\r\nab\r\n0\r\n\r\n", "invalid chunk size line"),
    (b"2\r\nabc\r\n0\r\n\r\n", "chunk data longer than its size"),
    (b"1" * 20 + b"\r\n", "chunk size too large"),
    (b"2;" + b"e" * 5000 + b"\r\nab\r\n0\r\n\r\n", "line too long"),
])
def test_broken_chunks_are_refused_and_nothing_is_stored(dev, framed, error):
    head = post_head([], "/api/compress", "Transfer-Encoding: chunked\r\nX-Filename: broken.csv\r\n")
    reply = dev.raw(head + framed, half_close=True)
    assert status_of(reply) == 400 and json_of(reply) == {"error": "chunked body: " + error}
    assert reply.count(b"HTTP/1.1 ") == 1
    names = os.listdir(dev.outdir)
    assert "broken.csv.qh7" not in names
    assert [n for n in names if not n.endswith(".qh7")] == []  # no work folder left
    no_traceback(dev)


def test_chunks_that_stop_before_the_last_are_never_an_archive(dev):
    head = post_head([], "/api/compress", "Transfer-Encoding: chunked\r\nX-Filename: cut.csv\r\n")
    assert dev.raw(head + b"4\r\na,b\n\r\n", half_close=True) == b""
    assert not (dev.outdir / "cut.csv.qh7").exists()
    assert dev.get("/api/mode")[0] == 200
    no_traceback(dev)


@pytest.mark.parametrize("path", ["/api/compress", "/api/page"])
def test_an_upload_may_be_as_large_as_the_upload_cap(dev, path):
    over = dev.raw(post_head(["2147483649"], path, "X-Filename: x.csv\r\n"), half_close=True)
    assert status_of(over) == 413 and json_of(over) == {"error": "too large"}
    # exactly the cap is taken; the short body then ends it unanswered
    assert dev.raw(post_head(["2147483648"], path, "X-Filename: x.csv\r\n") + b"a,b\n", half_close=True) == b""
    no_traceback(dev)


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


@pytest.mark.parametrize("path", ["/api/query", "/api/nowhere"])
def test_a_json_body_past_its_cap_is_refused_and_read_no_further(tmp_path, path):
    """A JSON route holds its body in memory: 256 MiB of chunks are refused once the first MiB
    is past, and the server's peak memory hardly moves."""
    with running(tmp_path) as d:
        base = peak_rss(d.proc.pid)
        head = post_head([], path, "Transfer-Encoding: chunked\r\n")
        piece = b"%x\r\n%s\r\n" % (1 << 20, b" " * (1 << 20))
        with socket.create_connection(("127.0.0.1", d.port), timeout=30) as s:
            s.sendall(head)
            sent = 0
            try:
                for _ in range(256):
                    s.sendall(piece)
                    sent += 1
            except (BrokenPipeError, ConnectionResetError):
                pass
            reply = b""
            try:
                while chunk := s.recv(65536):
                    reply += chunk
            except ConnectionResetError:
                pass
        assert status_of(reply) == 413 and json_of(reply) == {"error": "too large"}
        assert peak_rss(d.proc.pid) - base < 64 << 20
        assert d.get("/api/mode")[0] == 200  # still serving
        ok = d.raw(post_head(["1048576"], path) + b"{" + b" " * (1048576 - 2) + b"}", half_close=True)
        assert status_of(ok) == (400 if path == "/api/query" else 404)
        no_traceback(d)


def test_chunked_upload_over_the_cap_is_refused(tmp_path):
    with running(tmp_path, prelude="qh7_desktop.MAX_UPLOAD = 10") as d:
        head = post_head([], "/api/compress", "Transfer-Encoding: chunked\r\nX-Filename: big.csv\r\n")
        ok = d.raw(head + chunked(b"a,b\n1,2\n", [3]))
        assert status_of(ok) == 200 and json_of(ok)["in_bytes"] == 8
        reply = d.raw(head + chunked(b"a,b\n1,2\n3,4\n", [3]), half_close=True)
        assert status_of(reply) == 413 and json_of(reply) == {"error": "too large"}
        assert sorted(os.listdir(d.outdir)) == ["big.csv.qh7"]
        assert (d.outdir / "big.csv.qh7").stat().st_size > 0


def test_body_rules_on_kept_connection(dev):
    # no Content-Length: an empty body reaches the operation; then a second request on the same connection
    two = (b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
           b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    reply = dev.raw(two, half_close=True)
    assert reply.count(b"HTTP/1.1 ") == 2
    assert b'{"error": "path or url required"}' in reply and MODE_DEV.encode() in reply


def test_other_methods_and_bad_options(dev, tmp_path):
    assert status_of(dev.raw(b"PUT /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")) == 501
    r = subprocess.run([sys.executable, "-m", "qh7_desktop", "--port", "x"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and r.stderr.startswith("usage: qh7_desktop")
    r = subprocess.run([sys.executable, "-m", "qh7_desktop", "extra"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2


@pytest.mark.parametrize("browser", [True, False])
def test_browser_opened_once_unless_asked_not_to(tmp_path, browser):
    marker = tmp_path / "opened"
    # the platform's browser opener runs $BROWSER with the URL
    opener = f"{sys.executable} -c \"import sys; open({str(marker)!r}, 'a').write(sys.argv[1] + '\\n')\" %s"
    with running(tmp_path, env_extra={"BROWSER": opener}, browser=browser) as d:
        deadline = time.monotonic() + (20 if browser else 2)
        while time.monotonic() < deadline and not marker.exists():
            time.sleep(0.05)
        time.sleep(0.5)
        assert d.get("/api/mode")[0] == 200
    if browser:
        assert marker.read_text() == d.url + "\n"
    else:
        assert not marker.exists()


def test_port_in_use_fails_before_banner(dev, tmp_path):
    r = subprocess.run([sys.executable, "-m", "qh7_desktop", "--port", str(dev.port), "--no-browser"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0 and "QH-7 Desktop at" not in r.stdout


def test_expect_continue_only_for_accepted_bodies(keyed):
    head = ("POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
            "X-QH7-Key: {}\r\n\r\n")
    reply = keyed.raw(head.format("wrong").encode())
    assert reply.startswith(b"HTTP/1.1 401 ") and b"100 Continue" not in reply
    with socket.create_connection(("127.0.0.1", keyed.port), timeout=15) as s:
        s.sendall(head.format("s3cret").encode())
        assert s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(b"{}")
        assert b'{"error": "path or url required"}' in s.recv(65536)


def test_upload_name_with_nul_is_refused(dev):
    req = b"POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: a\x00b.csv\r\nContent-Length: 4\r\n\r\na,b\n"
    reply = dev.raw(req)
    assert status_of(reply) == 400 and json_of(reply) == {"error": "embedded null byte"}
    assert not (dev.outdir / "a").exists()
