"""Slow and hostile clients against all three HTTP servers (the S3 gateway, the range gateway and
the object store), and the S3 gateway's answers when one archive of its root is damaged."""
import json
import socket
import time

import pytest

s3b = pytest.importorskip("s3_bridge")
ib = pytest.importorskip("iceberg_bridge")
qh7_cloud = pytest.importorskip("qh7_cloud")
from servers_fixtures import request  # noqa: E402

pytestmark = pytest.mark.timeout(180)

NOTES = b"0123456789"


@pytest.fixture(params=["s3_gateway", "range_gateway", "object_store"])
def server(request, tmp_path):
    """(kind, port, path of a 10-byte object, the running server)."""
    root = tmp_path / "root"
    root.mkdir()
    if request.param == "object_store":
        sv = qh7_cloud.CloudService(str(root))
        url = sv.start()
        sv.store.put("notes.txt", NOTES)
        yield request.param, int(url.rsplit(":", 1)[1]), "/qh7/notes.txt", sv
        sv.stop()
        return
    (root / "notes.txt").write_bytes(NOTES)
    cls = s3b.S3Gateway if request.param == "s3_gateway" else ib.ColdTierGateway
    gw = cls(str(root), cache_dir=str(tmp_path / "cache"))
    gw.start()
    yield request.param, gw.port, "/qh7/notes.txt" if request.param == "s3_gateway" else "/notes.txt", gw
    gw.stop()


def replies(port, data, wait=3.0):
    """Everything the server sends back for raw bytes until it closes (or `wait` passes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(data)
        s.settimeout(wait)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return out


def statuses(raw):
    return [int(line.split()[1]) for line in raw.split(b"\r\n") if line.startswith(b"HTTP/1.")]


def test_slow_heads_do_not_hold_the_workers(server):
    _kind, port, path, _sv = server
    slow = []
    try:
        for _ in range(300):  # more than the 256 workers
            s = socket.create_connection(("127.0.0.1", port), timeout=20)
            s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            slow.append(s)
        t0 = time.monotonic()
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        c.settimeout(5)  # far below the 30 s a stalled head may take
        c.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        got = b""
        while chunk := c.recv(65536):
            got += chunk
        c.close()
        assert statuses(got) == [200] and got.endswith(NOTES) and time.monotonic() - t0 < 5
        # a slow client that finishes its head is served in turn
        slow[0].sendall(b"Connection: close\r\n\r\n")
        slow[0].settimeout(10)
        assert slow[0].recv(65536).startswith(b"HTTP/1.")
    finally:
        for s in slow:
            s.close()


def test_heads_past_their_limit_do_not_hold_the_workers(server):
    """A head longer than 256 KiB is answered 431 at once, finished or not: clients that send that
    much of a head and then stall never hold the workers."""
    _kind, port, path, _sv = server
    big = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(
        b"X-%d: " % i + b"a" * 60000 + b"\r\n" for i in range(5))
    assert statuses(replies(port, big + b"\r\n")) == [431]
    slow = []
    try:
        for _ in range(300):  # more than the 256 workers
            s = socket.create_connection(("127.0.0.1", port), timeout=20)
            s.sendall(big)
            slow.append(s)
        t0 = time.monotonic()
        got = replies(port, b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                      wait=10)
        assert statuses(got) == [200] and got.endswith(NOTES) and time.monotonic() - t0 < 5
        slow[0].settimeout(10)
        assert statuses(slow[0].recv(65536)) == [431]
    finally:
        for s in slow:
            s.close()


@pytest.mark.parametrize("extra", [
    b"Content-Length: {n}\r\n",  # a body nobody reads
    b"Content-Length: {n}\r\nTransfer-Encoding: chunked\r\n",
    b"Content-Length: {n}\r\nContent-Length: 0\r\n",
    b"Content-Length : {n}\r\n",  # a name with white space before its colon is no Content-Length
    b"Content-Length: +{n}\r\n",
])
def test_an_unread_body_is_never_a_second_request(server, extra):
    _kind, port, path, _sv = server
    hidden = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    head = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra.replace(b"{n}", str(len(hidden)).encode())
    out = replies(port, head + b"\r\n" + hidden)
    assert len(statuses(out)) == 1  # the smuggled request is not answered


def test_clients_that_stop_reading_do_not_hold_the_workers(server, tmp_path):
    kind, port, path, sv = server
    big = b"0123456789abcdef" * (1 << 20)  # 16 MiB: more than the socket buffers hold
    if kind == "object_store":
        sv.store.put("big.bin", big)
    else:
        (tmp_path / "root" / "big.bin").write_bytes(big)
    target = path.replace("notes.txt", "big.bin").encode()
    stalled = []
    try:
        for _ in range(300):  # more than the 256 workers, none reading its reply
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(20)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            stalled.append(s)
        time.sleep(1)
        t0 = time.monotonic()
        got = replies(port, b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                      wait=20)
        assert statuses(got) == [200] and got.endswith(NOTES) and time.monotonic() - t0 < 5
    finally:
        for s in stalled:
            s.close()


@pytest.mark.parametrize("line", [b"X-A: a\rX-B: b", b"X-A: a\r", b"X-A: a\r\n \rX-B: b", b"\rX-B: b"])
def test_a_bare_cr_in_a_header_is_refused(server, line):
    """A CR that ends no line is never read as part of a value, nor as a line end."""
    _kind, port, path, _sv = server
    out = replies(port, b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + line + b"\r\n\r\n")
    assert statuses(out) == [400] and b"Bad header" in out


@pytest.mark.parametrize("length", ["18446744073709551621", "9223372036854775813", "99999999999999999999999999"])
def test_huge_content_length_is_too_large(tmp_path, length):
    """2^64 + 5, 2^63 + 5 and more never read as a small length."""
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    try:
        port = int(url.rsplit(":", 1)[1])
        out = replies(port, f"PUT /qh7/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {length}\r\n\r\n".encode()
                      + b"hello")
        assert statuses(out) == [413] and b"<Code>EntityTooLarge</Code>" in out
        assert sv.store.list_keys() == []
    finally:
        sv.stop()
    root = tmp_path / "g"
    root.mkdir()
    gw = s3b.S3Gateway(str(root), cache_dir=str(tmp_path / "cache"))
    gw.start()
    try:
        out = replies(gw.port, f"POST /qh7/t.csv?select HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {length}"
                               "\r\n\r\n{}".encode())
        assert statuses(out) == [413]
    finally:
        gw.stop()


def test_select_with_differing_lengths_is_refused(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    gw = s3b.S3Gateway(str(root), cache_dir=str(tmp_path / "cache"))
    gw.start()
    try:
        hidden = b"GET /qh7/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        out = replies(gw.port, b"POST /qh7/t.csv?select HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
                      b"Content-Length: " + str(2 + len(hidden)).encode() + b"\r\n\r\n{}" + hidden)
        assert statuses(out) == [400] and b"<Code>InvalidArgument</Code>" in out
    finally:
        gw.stop()


@pytest.fixture
def store(tmp_path):
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    sv.store.put("t.csv", b"a,b\n1,2\n3,4\n")
    yield sv, int(url.rsplit(":", 1)[1])
    sv.stop()


@pytest.mark.parametrize("header", [b"Content-Type: text/plain\rX-Evil: 1", b"x-amz-meta-a: x\rSet-Cookie: y=1"])
def test_a_bare_cr_never_reaches_a_stored_header(store, header):
    sv, port = store
    out = replies(port, b"PUT /qh7/j HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + b"\r\nContent-Length: 5\r\n\r\nhello")
    assert statuses(out) == [400] and sv.store.list_keys() == ["t.csv"]


DEEP = b"[" * 100000 + b"]" * 100000


@pytest.mark.parametrize("path,body,status,marker", [
    ("/sql", b"", 400, b'body must be {\\"sql\\": \\"...\\"}'),
    ("/sql", b"{}", 400, b'body must be {\\"sql\\": \\"...\\"}'),
    ("/sql", b'{"sql": 5}', 400, b'body must be {\\"sql\\": \\"...\\"}'),
    ("/sql", DEEP, 400, b'body must be {\\"sql\\": \\"...\\"}'),
    ("/qh7/t.csv?select", DEEP, 400, b"<Code>MalformedJSON</Code>"),
])
def test_bodies_the_store_cannot_use_get_a_reply(store, path, body, status, marker):
    _sv, port = store
    st, _r, _h, data = request(port, "POST", path, body=body)
    assert st == status and marker in data


def test_deep_select_body_on_the_gateway(tmp_path):
    qh7 = pytest.importorskip("qh7")
    root = tmp_path / "root"
    root.mkdir()
    (tmp_path / "t.csv").write_text("a,b\n1,2\n")
    qh7.compress("qcolumnar", str(tmp_path / "t.csv"), str(root / "t.csv.qh7"), quiet=True, keep_queryable=True)
    gw = s3b.S3Gateway(str(root), cache_dir=str(tmp_path / "cache"))
    gw.start()
    try:
        st, _r, _h, data = request(gw.port, "POST", "/qh7/t.csv?select", body=DEEP)
        assert st == 400 and b"MalformedJSON" in data
    finally:
        gw.stop()


def test_damaged_archive_on_the_s3_gateway(tmp_path, capfd):
    boto3 = pytest.importorskip("boto3")
    botocore = pytest.importorskip("botocore")
    qh7 = pytest.importorskip("qh7")
    root = tmp_path / "root"
    root.mkdir()
    (tmp_path / "t.csv").write_text("a,b\n1,2\n")
    qh7.compress("qcolumnar", str(tmp_path / "t.csv"), str(root / "good.csv.qh7"), quiet=True, keep_queryable=True)
    (root / "bad.csv.qh7").write_bytes(b"QH7\x02\x07garbage")
    (root / "notes.txt").write_bytes(NOTES)
    gw = s3b.S3Gateway(str(root), cache_dir=str(tmp_path / "cache"))
    url = gw.start()
    try:
        cfg = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1})
        s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id="k",
                          aws_secret_access_key="s", config=cfg)
        listing = s3.list_objects_v2(Bucket="qh7")
        assert [o["Key"] for o in listing["Contents"]] == ["good.csv", "notes.txt"]
        assert "bad.csv left out of the listing" in capfd.readouterr().err
        st, _r, hdrs, data = request(gw.port, "GET", "/qh7/bad.csv")
        assert st == 500 and b"<Code>InternalError</Code>" in data and dict(hdrs)["Content-Type"] == "application/xml"
        assert request(gw.port, "GET", "/qh7/notes.txt")[3] == NOTES
    finally:
        gw.stop()


def test_a_trickled_body_is_cut_off(tmp_path, monkeypatch):
    """A body that sends a byte before every wait runs out still has to keep an average pace."""
    monkeypatch.setattr(qh7_cloud, "_BODY_STALL_S", 1.0)
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    try:
        port = int(url.rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(b"PUT /qh7/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n")
            t0 = time.monotonic()
            s.settimeout(0.4)
            got = b""
            for _ in range(100):  # one byte each 0.4 s: never a 1 s stall, but 40 s in all
                try:
                    s.sendall(b"x")
                    got += s.recv(65536)
                except socket.timeout:
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    break
                if got:
                    break
        assert statuses(got) == [400] and b"IncompleteBody" in got and time.monotonic() - t0 < 10
        assert sv.store.list_keys() == []
    finally:
        sv.stop()
