"""The object store on the wire: body framing and "100 Continue", signed-request refusals, client
addresses and Host names, damaged archives under the root, concurrent writers and readers."""
import datetime
import hashlib
import json
import os
import socket
import threading
import time

import botocore.auth
import pytest
import qh7_cloud
from cloud_fixtures import connect, leftovers, private_tmp, read_reply, request, rest_of, sign, table_csv  # noqa: F401


def _service(tmp_path, **kw):
    sv = qh7_cloud.CloudService(str(tmp_path / "root"), **kw)
    return sv, sv.start()


@pytest.fixture
def anon(tmp_path):
    sv, url = _service(tmp_path)
    yield sv, url
    sv.stop()


@pytest.fixture
def keyed(tmp_path):
    sv, url = _service(tmp_path, access_key="AK", secret_key="SK")
    yield sv, url
    sv.stop()


def xml_message(body):
    return body.split(b"<Message>")[1].split(b"</Message>")[0].decode()


HEAD = "PUT /qh7/x HTTP/1.1\r\nHost: 127.0.0.1\r\n"

# (extra head lines, bytes sent after the head, status, S3 code; None: the HTTP layer's own refusal
# of a malformed head)
FRAMING = [
    ("Transfer-Encoding: chunked\r\n", b"3\r\nabc\r\n0\r\n\r\n", 411, "MissingContentLength"),
    ("Content-Length : 4\r\n", b"abcd", 400, None),  # white space before the colon
    ("Content-Length\t: 4\r\n", b"abcd", 400, None),
    ("Content-Length: +4\r\n", b"abcd", 400, "InvalidArgument"),  # a length is digits alone
    ("Content-Length: 4 4\r\n", b"abcd", 400, "InvalidArgument"),
    ("Content-Length: 0x4\r\n", b"abcd", 400, "InvalidArgument"),
    ("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", b"abc", 400, "InvalidArgument"),
    ("Content-Length: 3\r\nContent-Length: 4\r\n", b"abcd", 400, "InvalidArgument"),
    ("Content-Length: abc\r\n", b"abc", 400, "InvalidArgument"),
    ("Content-Length: 1_0\r\n", b"0123456789", 400, "InvalidArgument"),
    ("Content-Length: \u0663\r\n", b"abc", 400, "InvalidArgument"),
    ("Content-Length: 12.5\r\n", b"abc", 400, "InvalidArgument"),
    ("Content-Length: -1\r\n", b"", 400, "InvalidArgument"),
    ("Content-Length: 3\r\nx-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\n", b"abc", 501, "NotImplemented"),
    ("Content-Length: 3\r\nx-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\n", b"abc", 501, "NotImplemented"),
    ("Content-Length: 3\r\nContent-Encoding: gzip, aws-chunked\r\n", b"abc", 501, "NotImplemented"),
]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("extra,sent,status,code", FRAMING)
def test_body_framing_refusals_store_nothing_and_close(anon, extra, sent, status, code):
    sv, url = anon
    s = connect(url)
    f = s.makefile("rb")
    s.sendall((HEAD + extra + "\r\n").encode("utf-8") + sent)
    st, _h, body = read_reply(f)
    assert (st, code is None or f"<Code>{code}</Code>".encode() in body) == (status, True)
    if status == 411:  # pyarrow's delayed-open upload: told what to do instead
        assert xml_message(body) == "chunked uploads are not supported: send Content-Length"
    assert rest_of(f) == b""  # the connection ends after the refusal
    assert sv.store.list_keys() == []


@pytest.mark.timeout(120)
def test_short_body_is_incomplete(anon):
    sv, url = anon
    s = connect(url)
    f = s.makefile("rb")
    s.sendall((HEAD + "Content-Length: 10\r\n\r\n").encode() + b"abcd")
    s.shutdown(socket.SHUT_WR)
    st, _h, body = read_reply(f)
    assert st == 400 and b"<Code>IncompleteBody</Code>" in body and sv.store.list_keys() == []


@pytest.mark.timeout(120)
def test_stalled_body_is_incomplete(tmp_path, monkeypatch):
    monkeypatch.setattr(qh7_cloud, "_BODY_STALL_S", 0.5)
    sv, url = _service(tmp_path)
    try:
        s = connect(url)
        f = s.makefile("rb")
        t0 = time.monotonic()
        s.sendall((HEAD + "Content-Length: 10\r\n\r\n").encode() + b"abcd")
        st, _h, body = read_reply(f)  # the connection stays open on our side
        assert st == 400 and b"<Code>IncompleteBody</Code>" in body
        assert time.monotonic() - t0 < 20 and sv.store.list_keys() == []
    finally:
        sv.stop()


@pytest.mark.timeout(120)
def test_blanks_around_content_length(anon):
    sv, url = anon
    s = connect(url)
    f = s.makefile("rb")
    s.sendall((HEAD + "Content-Length: \t 6 \r\n\r\n").encode() + b"hello\n")
    assert read_reply(f)[0] == 200 and sv.store.get("x") == b"hello\n"
    s.sendall(b"GET /qh7/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")  # the body was read whole: kept alive
    assert read_reply(f)[::2] == (200, b"hello\n")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("head,length", [
    ("PUT /qh7/big HTTP/1.1\r\n", 600 << 20),  # over the upload cap
    ("POST /sql HTTP/1.1\r\n", (1 << 20) + 1),  # over the query body cap
    ("POST /qh7/t?select HTTP/1.1\r\n", (1 << 20) + 1),
])
def test_cap_refused_before_continue(anon, head, length):
    sv, url = anon
    s = connect(url)
    f = s.makefile("rb")
    s.sendall(f"{head}Host: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: {length}\r\n\r\n".encode())
    st, _h, body = read_reply(f)  # no body sent: the refusal must not wait for one
    assert st == 413 and b"<Code>EntityTooLarge</Code>" in body
    assert rest_of(f) == b""


@pytest.mark.timeout(120)
def test_continue_then_body_then_keep_alive(anon):
    sv, url = anon
    s = connect(url)
    f = s.makefile("rb")
    data = table_csv(50)
    s.sendall(f"PUT /qh7/t.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
              f"Content-Length: {len(data)}\r\n\r\n".encode())
    assert f.readline() == b"HTTP/1.1 100 Continue\r\n" and f.readline() == b"\r\n"
    s.sendall(data)
    st, h, _ = read_reply(f)
    assert st == 200 and h["x-qh7-codec"] == "qcolumnar"
    s.sendall(b"GET /qh7/t.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")  # same connection
    assert read_reply(f)[::2] == (200, data)


@pytest.mark.timeout(120)
def test_unread_body_closes_connection(anon):
    sv, url = anon
    second = b"GET /qh7 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    s = connect(url)
    f = s.makefile("rb")
    s.sendall(b"GET /qh7 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + second)  # no body: both answered
    assert read_reply(f)[0] == 200 and read_reply(f)[0] == 200
    s = connect(url)
    f = s.makefile("rb")
    s.sendall(b"GET /qh7 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello" + second)
    assert read_reply(f)[0] == 200 and rest_of(f) == b""  # "hello" never read as a request


def _stale_clock(monkeypatch):
    real = botocore.auth.get_current_datetime
    monkeypatch.setattr(botocore.auth, "get_current_datetime", lambda: real() - datetime.timedelta(hours=1))


# (name, what the request does to its signed headers, expected reason)
REFUSALS = [
    ("no auth", lambda h, mp: h.pop("Authorization"), "missing SigV4 Authorization header"),
    ("other scheme", lambda h, mp: h.update(Authorization="AWS AK:sig"), "missing SigV4 Authorization header"),
    ("malformed", lambda h, mp: h.update(Authorization="AWS4-HMAC-SHA256 Credential=AK"), "malformed Authorization header"),
    ("no date", lambda h, mp: h.pop("X-Amz-Date"), "missing or malformed x-amz-date"),
    ("bad date", lambda h, mp: h.update({"X-Amz-Date": "2026-01-01T00:00:00Z"}), "missing or malformed x-amz-date"),
    ("signed header gone", lambda h, mp: h.pop("X-Amz-Meta-Tag"), "signed header 'x-amz-meta-tag' absent from request"),
    ("signature", lambda h, mp: h.update({"X-Amz-Meta-Tag": "2"}), "signature mismatch"),
]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name,mutate,reason", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_signature_refusals(keyed, monkeypatch, name, mutate, reason):
    sv, url = keyed
    body = b"payload\n"
    h = sign("PUT", url + "/qh7/k", body, headers={"X-Amz-Meta-Tag": "1"})
    mutate(h, monkeypatch)
    st, _h, reply = request(url, "PUT", "/qh7/k", body, h)
    assert (st, xml_message(reply)) == (403, reason) and b"<Code>AccessDenied</Code>" in reply
    assert sv.store.list_keys() == []


@pytest.mark.timeout(120)
@pytest.mark.parametrize("how,reason", [
    ("unknown key", "unknown access key"),
    ("stale clock", "request time too far from server time"),
    ("other bytes", "payload hash mismatch"),
    ("upper-case digest", "payload hash mismatch"),
])
def test_signed_but_refused(keyed, monkeypatch, how, reason):
    sv, url = keyed
    body = b"payload\n"
    kw = {}
    if how == "unknown key":
        kw["ak"] = "OTHER"
    elif how == "stale clock":
        _stale_clock(monkeypatch)
    elif how == "other bytes":
        kw["claim"] = hashlib.sha256(b"other").hexdigest()
    else:
        kw["claim"] = hashlib.sha256(body).hexdigest().upper()
    st, _h, reply = request(url, "PUT", "/qh7/k", body, sign("PUT", url + "/qh7/k", body, **kw))
    assert (st, xml_message(reply)) == (403, reason)
    assert sv.store.list_keys() == []


@pytest.mark.timeout(120)
def test_signed_requests_accepted(keyed, tmp_path):
    sv, url = keyed
    h = sign("PUT", url + "/qh7/u", b"ignored", claim="UNSIGNED-PAYLOAD")
    assert request(url, "PUT", "/qh7/u", b"any bytes\n", h)[0] == 200  # the body is not hashed
    h = sign("GET", url + "/qh7/u")  # the digest of the empty body
    assert request(url, "GET", "/qh7/u", None, h)[::2] == (200, b"any bytes\n")
    h = sign("PUT", url + "/qh7/a%2Fb", b"slash\n")  # signed over the undecoded path
    assert request(url, "PUT", "/qh7/a%2Fb", b"slash\n", h)[0] == 200 and sv.store.get("a/b") == b"slash\n"
    # without keys an Authorization header changes nothing
    plain, purl = _service(tmp_path / "plain")
    try:
        got = request(purl, "PUT", "/qh7/z", b"z\n", {"Authorization": "AWS4-HMAC-SHA256 nonsense"})
        assert got[0] == 200 and plain.store.get("z") == b"z\n"
    finally:
        plain.stop()


SQL_BODY = json.dumps({"sql": "SELECT name FROM t WHERE a = 3"}).encode()


@pytest.mark.timeout(120)
def test_client_address_and_host_rules(anon):
    sv, url = anon
    sv.store.put("t", table_csv(10))
    far = "127.0.0.2"
    st, _h, body = request(url, "POST", "/sql", SQL_BODY, source=far)
    assert (st, json.loads(body)) == (401, {"error": "missing or invalid bearer token"})
    st, _h, body = request(url, "GET", "/_qh7/stats", source=far)
    assert (st, xml_message(body)) == (403, "ticker is loopback-only")
    evil = {"Host": "evil.example"}
    for method, path, body, want in [
        ("GET", "/qh7", None, b"bad Host header"),
        ("GET", "/qh7/t", None, b"bad Host header"),
        ("GET", "/_qh7/stats", None, b"bad Host header"),
        ("POST", "/sql", SQL_BODY, b'{"error": "bad Host header"}'),
    ]:
        st, _h, reply = request(url, method, path, body, evil)
        assert st == 403 and want in reply, path
    for host in ("127.0.0.1:9", "localhost", "LOCALHOST:1", "[::1]:80"):
        assert request(url, "GET", "/qh7/t", headers={"Host": host})[0] == 200, host
    for host in ("127.0.0.1.evil.example", "127.0.0.2", ""):
        assert request(url, "GET", "/qh7/t", headers={"Host": host})[0] == 403, host
    st, _h, body = request(url, "POST", "/sql", SQL_BODY)
    assert st == 200 and json.loads(body)["rows"] == [["n3"]]


@pytest.mark.timeout(120)
def test_token_and_keys_lift_the_loopback_rules(tmp_path):
    sv, url = _service(tmp_path, access_key="AK", secret_key="SK", sql_token="tok")
    try:
        sv.store.put("t", table_csv(10))
        far = "127.0.0.2"
        h = {"Authorization": "Bearer tok", "Host": "evil.example"}
        st, _h, body = request(url, "POST", "/sql", SQL_BODY, h, source=far)
        assert st == 200 and json.loads(body)["rows"] == [["n3"]]
        h = sign("GET", "http://evil.example/qh7/t")
        h["Host"] = "evil.example"
        assert request(url, "GET", "/qh7/t", None, h, source=far)[::2] == (200, table_csv(10))
        h = sign("GET", url + "/_qh7/stats")
        assert request(url, "GET", "/_qh7/stats", None, h, source=far)[0] == 403  # signed or not
    finally:
        sv.stop()


def _damaged_versions(good):
    step = max(1, len(good) // 48)
    for i in range(0, len(good), step):
        bad = bytearray(good)
        bad[i] ^= 0x5A
        yield bytes(bad)
    for cut in (0, 3, 5, 16, len(good) // 2, len(good) - 33, len(good) - 1):
        yield good[:cut]
    yield good + b"\x00" * 7


@pytest.mark.timeout(600)
def test_damaged_archives_never_crash_the_service(anon):
    sv, url = anon
    data = table_csv(600)
    sv.store.put("m", data)
    path = sv.store._path("m")
    good = open(path, "rb").read()
    select = json.dumps({"where": {"a": [100, 120]}, "select": ["name", 0]}).encode()
    sql = json.dumps({"sql": "SELECT name, b FROM m WHERE a BETWEEN 100 AND 120 AND b > 3"}).encode()
    for n, bad in enumerate(_damaged_versions(good)):
        with open(path, "wb") as f:
            f.write(bad)
        os.utime(path, (1000 + n, 1000 + n))  # the reader memo sees a new file each time
        got = request(url, "GET", "/qh7/m")
        if got is not None and got[0] == 200:
            assert got[2] == data  # served bytes are the original or nothing
        for path_, body in (("/qh7/m?select", select), ("/sql", sql)):
            got = request(url, "POST", path_, body)
            assert got is None or got[0] in (200, 400, 409, 500)
        assert request(url, "GET", "/_qh7/stats")[0] == 200
    with open(path, "wb") as f:
        f.write(good)
    os.utime(path, (5000, 5000))
    assert request(url, "GET", "/qh7/m")[::2] == (200, data)


@pytest.mark.timeout(600)
def test_concurrent_puts_and_gets_of_one_key(anon):
    sv, url = anon
    bodies = [table_csv(20 + 3 * i) for i in range(32)]
    allowed = set(bodies)
    assert request(url, "PUT", "/qh7/hot", bodies[0])[0] == 200
    done = threading.Event()
    problems, seen = [], []

    def writer(b):
        got = request(url, "PUT", "/qh7/hot", b)
        tag = '"' + hashlib.md5(b).hexdigest() + '"'
        if got is None or got[0] != 200 or got[1]["etag"] != tag:
            problems.append(("put", got and got[0]))

    def reader():
        while not done.is_set():
            got = request(url, "GET", "/qh7/hot")
            if got is None or got[0] != 200 or got[2] not in allowed:
                problems.append(("get", got and got[0]))
                return
            if got[1]["etag"] != '"' + hashlib.md5(got[2]).hexdigest() + '"':
                problems.append(("etag", got[1]["etag"]))
            seen.append(got[2])

    writers = [threading.Thread(target=writer, args=(b,)) for b in bodies]
    readers = [threading.Thread(target=reader) for _ in range(8)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join(500)
    done.set()
    for t in readers:
        t.join(60)
    assert problems == [] and seen
    final = sv.store.get("hot")
    assert final in allowed and sv.store.meta("hot")["sha256"] == hashlib.sha256(final).hexdigest()
    assert sv.store.stats["puts"] == 33


@pytest.mark.timeout(120)
def test_upload_failures_answer_verify_failed(anon, private_tmp, monkeypatch):
    import qh7

    sv, url = anon
    old = table_csv(30)
    assert request(url, "PUT", "/qh7/v", old)[0] == 200
    real = qh7.decompress

    def corrupting(src, dst):
        real(src, dst)
        with open(dst, "r+b") as f:
            f.write(b"X")

    def refusing(*a, **k):
        raise SystemExit(2)

    for name, stub in (("decompress", corrupting), ("compress", refusing)):
        monkeypatch.setattr(qh7, name, stub)
        st, _h, body = request(url, "PUT", "/qh7/v", table_csv(31))
        monkeypatch.undo()
        assert (st, xml_message(body)) == (422, "compressed object failed byte-exact verification"), name
        assert b"<Code>VerifyFailed</Code>" in body
        assert request(url, "GET", "/qh7/v")[::2] == (200, old)  # still serving, old version intact
    st, _h, body = request(url, "PUT", "/qh7/a%00b", b"x")
    assert (st, xml_message(body)) == (400, "invalid key")
    assert leftovers(private_tmp, sv.store.root) == [] and sv.store.stats["puts"] == 1


# Raw paths whose key a path would fold onto another key, with that key (None: no other key, the
# store's own folder name as a folder of a key).
ALIAS_PATHS = [
    ("/qh7/a/./b", "a/b"), ("/qh7/./c", "c"), ("/qh7/x//y", "x/y"), ("/qh7//a", "a"), ("/qh7/q/./", "q/"),
    ("/qh7/a/%2E/b", "a/b"), ("/qh7/%2e/c", "c"), ("/qh7/a/%2e%2e/b", "b"), ("/qh7/x%2F%2Fy", "x/y"),
    ("/qh7/%2Fa", "a"), ("/qh7/q%2F%2F", "q/"), ("/qh7/a%FFb", "a\ufffdb"), ("/qh7/a%C3b", "a\ufffdb"),
    ("/qh7/x/.qh7-work/y", None), ("/qh7/x/%2Eqh7-work/", None),
]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("path,other", ALIAS_PATHS)
def test_a_key_that_names_another_is_refused_by_every_request(anon, path, other):
    sv, url = anon
    keep = b"the object under the other key\n"
    if other is not None:
        sv.store.put(other, keep)
    sv.store.put("src", b"a copy source\n")
    before = sv.store.list_keys()
    h = {"Host": "127.0.0.1"}
    alias = path[len("/qh7/"):]
    attempts = [
        ("PUT", path, b"replacement\n", h),
        ("GET", path, None, h),
        ("HEAD", path, None, h),
        ("DELETE", path, None, h),
        ("PUT", path, b"", {**h, "x-amz-copy-source": "/qh7/src"}),  # as a copy's target
        ("PUT", "/qh7/dst", b"", {**h, "x-amz-copy-source": "/qh7/" + alias}),  # as a copy's source
        ("POST", path + "?uploads", b"", h),  # a multipart upload's start
        ("PUT", path + "?partNumber=1&uploadId=u", b"part", h),
    ]
    for method, target, body, headers in attempts:
        st, _h, out = request(url, method, target, body, headers)
        assert st == 400, (method, target, st, out)
        if method != "HEAD":
            assert b"<Code>InvalidArgument</Code>" in out and xml_message(out) == "invalid key", (method, target)
    if "%" not in alias:  # the SQL door names the key as written
        sql = json.dumps({"sql": f'SELECT * FROM "{alias}"'}).encode()
        st, _h, out = request(url, "POST", "/sql", sql, h)
        assert (st, json.loads(out)) == (400, {"error": "invalid key"})
    assert sv.store.list_keys() == before
    if other is not None:
        assert request(url, "GET", "/qh7/" + other.replace("\ufffd", "%EF%BF%BD"), None, h)[::2] == (200, keep)
