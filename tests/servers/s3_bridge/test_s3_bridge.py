import hashlib
import io
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

s3b = pytest.importorskip("s3_bridge")
qh7 = pytest.importorskip("qh7")
from servers_fixtures import raw_exchange, request, tier_one  # noqa: E402

pytestmark = pytest.mark.timeout(180)

AK, SK = "AKIDTEST", "secret/with+chars"
NOTES = b"0123456789"


def make_root(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    rnd = random.Random(7)
    lines = ["id,city,price"] + [f"{i},{rnd.choice(['Oslo', 'Rome', 'Lima'])},{rnd.randint(0, 999)}" for i in range(400)]
    lines.append('400,"Ber""n",5')
    (tmp_path / "t.csv").write_text("\n".join(lines) + "\n")
    qh7.compress("qcolumnar", str(tmp_path / "t.csv"), str(root / "t.csv.qh7"), quiet=True, keep_queryable=True,
                 row_group=50)
    (root / "notes.txt").write_bytes(NOTES)
    (root / ".qh7_watch_ledger.jsonl").write_text("{}\n")
    (root / "old").mkdir()
    (root / "z&y.txt").write_bytes(b"amp")
    return root, [ln.split(",", 2) for ln in lines[1:]]


@pytest.fixture
def anon(tmp_path):
    root, rows = make_root(tmp_path)
    gw = s3b.S3Gateway(str(root), cache_dir=str(tmp_path / "cache"))
    gw.start()
    yield gw, root, rows
    gw.stop()


@pytest.fixture
def keyed(tmp_path):
    root, rows = make_root(tmp_path)
    pytest.importorskip("parquet_bridge")
    table = tier_one(root / "sales.parquet")
    gw = s3b.S3Gateway(str(root), access_key=AK, secret_key=SK, cache_dir=str(tmp_path / "cache"))
    url = gw.start()
    yield gw, root, url, table
    gw.stop()


def test_documents_byte_for_byte():
    decl = b'<?xml version="1.0" encoding="UTF-8"?>'
    assert s3b._xml_error("AccessDenied", 'a<b&c "q"') == \
        decl + b'\n<Error><Code>AccessDenied</Code><Message>a&lt;b&amp;c "q"</Message></Error>'
    for cell, want in [('"a""b"', 'a"b'), ('""', ""), ('"', '"'), ('"a', '"a'), ('a"', 'a"'), ("abc", "abc"),
                       ('"a"b"', 'a"b'), ("", "")]:
        assert s3b._csv_cell(cell) == want


def test_listing_documents(anon):
    gw, root, _ = anon
    assert gw.list_keys() == ["notes.txt", "t.csv", "z&y.txt"]
    assert gw.list_keys("t") == ["t.csv"]
    os.utime(root / "notes.txt", (0.75, 0.75))
    doc = gw._list_objects_xml("n", 1000).decode()
    assert doc == ('<?xml version="1.0" encoding="UTF-8"?>\n'
                   '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">\n<Name>qh7</Name>\n'
                   '<Prefix>n</Prefix>\n<KeyCount>1</KeyCount>\n<MaxKeys>1000</MaxKeys>\n<IsTruncated>false</IsTruncated>\n'
                   '<Contents><Key>notes.txt</Key><LastModified>1970-01-01T00:00:00.000Z</LastModified><ETag>&quot;'
                   + hashlib.md5(NOTES).hexdigest() + '&quot;</ETag><Size>10</Size>'
                   '<StorageClass>STANDARD</StorageClass></Contents>\n</ListBucketResult>')
    zero = gw._list_objects_xml("", 0).decode()
    assert "<KeyCount>0</KeyCount>" in zero and "<IsTruncated>true</IsTruncated>" in zero and "<Contents>" not in zero
    assert "<IsTruncated>false</IsTruncated>" in gw._list_objects_xml("q", 0).decode()
    assert "<Key>z&amp;y.txt</Key>" in gw._list_objects_xml("z", 1).decode()
    # a key left out of the page (an archive that cannot be read) is not counted in KeyCount
    (root / "bad.csv.qh7").write_bytes(b"QH7 but not an archive")
    doc = gw._list_objects_xml("", 1000).decode()
    assert doc.count("<Contents>") == int(doc.split("<KeyCount>")[1].split("<")[0]) == 3
    os.unlink(root / "bad.csv.qh7")
    st = gw.stat("notes.txt")
    assert st == (10, 0.75, hashlib.md5(NOTES).hexdigest()) and gw.stat("notes.txt") is not None
    assert gw.stat("nothing") is None and gw._sizes["notes.txt"] == st


H = {}


@pytest.mark.parametrize("method,target,headers,body,status,ctype,code,msg", [
    ("GET", "/", H, None, 404, "application/xml", "NoSuchBucket", ""),
    ("GET", "/other", H, None, 404, "application/xml", "NoSuchBucket", "other"),
    ("GET", "/_qh7", H, None, 404, "application/xml", "NoSuchBucket", "_qh7"),
    ("GET", "/_qh7/nothing", H, None, 404, "application/xml", "NoSuchKey", "/_qh7/nothing"),
    ("GET", "/qh7?max-keys=abc", H, None, 400, "application/xml", "InvalidArgument", "max-keys"),
    ("GET", "/qh7?max-keys=%31", H, None, 400, "application/xml", "InvalidArgument", "max-keys"),
    ("GET", "/qh7/a/b", H, None, 404, "application/xml", "NoSuchKey", "a/b"),
    ("GET", "/qh7/a%2Fb", H, None, 404, "application/xml", "NoSuchKey", "a/b"),
    ("GET", "/qh7/..%2Fx", H, None, 403, "application/xml", "AccessDenied", "path traversal"),
    ("GET", "/qh7/a:b", H, None, 403, "application/xml", "AccessDenied", "path traversal"),
    ("GET", "/qh7/a%5Cb", H, None, 403, "application/xml", "AccessDenied", "path traversal"),
    ("GET", "/qh7/.qh7_watch_ledger.jsonl", H, None, 404, "application/xml", "NoSuchKey", ".qh7_watch_ledger.jsonl"),
    ("GET", "/qh7/t.csv.qh7.schema.json", H, None, 404, "application/xml", "NoSuchKey", "t.csv.qh7.schema.json"),
    ("GET", "/qh7/old", H, None, 404, "application/xml", "NoSuchKey", "old"),
    ("GET", "/qh7/missing", H, None, 404, "application/xml", "NoSuchKey", "missing"),
    ("GET", "/qh7/t.csv?select", H, None, 405, "application/xml", "MethodNotAllowed", "select requires POST"),
    ("POST", "/qh7/t.csv?select", H, b"{", 400, "application/xml", "MalformedJSON", "select body"),
    ("POST", "/qh7/t.csv?select", H, b'{"limit": "\xff"}', 400, "application/xml", "MalformedJSON", "select body"),
    ("POST", "/qh7/t.csv?select", H, b"[" * 20000 + b"]" * 20000, 400, "application/xml", "MalformedJSON", "select body"),
    ("POST", "/qh7/notes.txt?select", H, b"{}", 409, "application/json", None,
     "object is not backed by a queryable QH-7 file"),
    ("POST", "/qh7/notes.txt", H, b"x", 405, "application/xml", "MethodNotAllowed", "this gateway is a read-only cold tier"),
    ("POST", "/qh7/notes.txt?uploads", H, None, 405, "application/xml", "MethodNotAllowed",
     "this gateway is a read-only cold tier"),
    # a POST that names no select parameter, or no object, is no select
    ("POST", "/qh7/notes.txt?selectx", H, b"{}", 405, "application/xml", "MethodNotAllowed",
     "this gateway is a read-only cold tier"),
    ("POST", "/qh7/notes.txt?preselect=1", H, b"{}", 405, "application/xml", "MethodNotAllowed",
     "this gateway is a read-only cold tier"),
    ("POST", "/qh7/?select", H, b"{}", 405, "application/xml", "MethodNotAllowed", "this gateway is a read-only cold tier"),
    ("POST", "/_qh7/stats?select", H, b"{}", 405, "application/xml", "MethodNotAllowed",
     "this gateway is a read-only cold tier"),
    ("PUT", "/qh7/notes.txt", H, b"data", 405, "application/xml", "MethodNotAllowed", "this gateway is a read-only cold tier"),
    ("DELETE", "/qh7/notes.txt", H, None, 405, "application/xml", "MethodNotAllowed", "this gateway is a read-only cold tier"),
    ("POST", "/qh7/t.csv?select", {"Content-Length": "ten"}, None, 400, "application/xml", "InvalidArgument", "content-length"),
    ("POST", "/qh7/t.csv?select", {"Content-Length": "-1"}, None, 400, "application/xml", "InvalidArgument", "content-length"),
    ("POST", "/qh7/t.csv?select", {"Content-Length": "1048577"}, None, 413, "application/xml", "EntityTooLarge", "select body"),
    ("POST", "/qh7/t.csv?select", {"Transfer-Encoding": "chunked"}, None, 400, "application/xml", "InvalidArgument",
     "content-length"),
    ("GET", "/qh7/notes.txt", {"Range": "bytes=20-"}, None, 416, "application/xml", "InvalidRange", "unsatisfiable"),
    ("GET", "/qh7/notes.txt", {"Range": "bytes=x-y"}, None, 400, "application/xml", "InvalidRange", "malformed Range"),
    ("GET", "/qh7/notes.txt", {"Host": "attacker.example"}, None, 403, "application/xml", "AccessDenied", "host not allowed"),
    ("GET", "/qh7/no%00tes.txt", H, None, 403, "application/xml", "AccessDenied", "invalid key"),
    ("GET", "/qh7/notes.txt%00", H, None, 403, "application/xml", "AccessDenied", "invalid key"),
])
def test_routing_table(anon, method, target, headers, body, status, ctype, code, msg):
    gw, _, _ = anon
    st, _, hdrs, data = request(gw.port, method, target, headers, body)
    h = dict(hdrs)
    assert st == status and h["Content-Type"] == ctype
    assert [k for k, _ in hdrs][:4] == ["Server", "Date", "Content-Type", "Content-Length"]
    if code:
        assert data == s3b._xml_error(code, msg)
    else:
        assert json.loads(data) == {"error": msg}
    if status == 416:
        assert h["Content-Range"] == "bytes */10" and "ETag" not in h
    assert gw.stats["objects_served"] == 0 and gw.stats["selects"] == 0


def test_object_reads_and_counters(anon):
    gw, _, _ = anon
    st, _, hdrs, data = request(gw.port, "GET", "/qh7/notes.txt", {"Range": "bytes=0-0"})
    h = dict(hdrs)
    assert st == 206 and data == b"0" and h["Content-Range"] == "bytes 0-0/10" and h["Content-Length"] == "1"
    assert [k for k, _ in hdrs][2:] == ["Content-Type", "Content-Length", "ETag", "Accept-Ranges", "Last-Modified",
                                        "Content-Range"]
    assert h["ETag"] == '"%s"' % hashlib.md5(NOTES).hexdigest() and h["Content-Type"] == "binary/octet-stream"
    assert gw.stats["bytes_served"] == 1
    st, _, hdrs2, data = request(gw.port, "GET", "/qh7/notes.txt", {"Range": "items=0-1"})
    assert st == 200 and data == NOTES and dict(hdrs2)["ETag"] == h["ETag"]
    # HEAD: the same head as GET, no body; counted
    reply = raw_exchange(gw.port, b"HEAD /qh7/notes.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    head, _, rest = reply.partition(b"\r\n\r\n")
    assert b"Content-Length: 10" in head and rest == b""
    reply = raw_exchange(gw.port, b"HEAD /qh7/missing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    head, _, rest = reply.partition(b"\r\n\r\n")
    assert b"404" in head.split(b"\r\n")[0] and rest == b""
    assert f"Content-Length: {len(s3b._xml_error('NoSuchKey', 'missing'))}".encode() in head
    assert gw.stats["objects_served"] == 3 and gw.stats["bytes_served"] == 21
    # listings: max-keys clamps, prefix decoded
    for q, mk in [("max-keys=-5", 0), ("max-keys=5000", 1000), ("", 1000), ("max-keys=+0_1", 1)]:
        assert f"<MaxKeys>{mk}</MaxKeys>".encode() in request(gw.port, "GET", "/qh7/?" + q)[3]
    assert b"<Prefix>a/b</Prefix>" in request(gw.port, "GET", "/qh7?prefix=a%2Fb")[3]
    loc = request(gw.port, "GET", "/qh7?list-type=2&location")[3]
    assert loc == (b'<?xml version="1.0" encoding="UTF-8"?><LocationConstraint '
                   b'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">us-east-1</LocationConstraint>')


def _select(gw, key, req, raw=None):
    body = raw if raw is not None else json.dumps(req).encode()
    st, _, _, data = request(gw.port, "POST", f"/qh7/{key}?select", {}, body)
    return st, json.loads(data)


def test_select_cases(anon):
    gw, _, rows = anon
    st, res = _select(gw, "t.csv", {})
    assert st == 200 and res["columns"] == ["id", "city", "price"] and res["row_count"] == 401
    assert list(res) == ["columns", "rows", "row_count", "truncated", "stats"]
    assert res["rows"][-1] == ["400", 'Ber"n', "5"] and res["truncated"] is False
    want = [[r[1], r[0]] for r in rows if 100 <= int(r[2]) <= 300]
    st, res = _select(gw, "t.csv", {"where": {"price": [100, 300]}, "select": ["city", 0], "limit": "20"})
    assert st == 200 and res["columns"] == ["city", "id"] and res["rows"] == want[:20] and res["truncated"] is True
    assert res["stats"]["matched"] == len(want)
    st, res = _select(gw, "t.csv", {"where": {"city": ["=", "Oslo"]}, "select": [], "limit": 10 ** 9})
    assert res["columns"] == [] and res["row_count"] == sum(r[1] == "Oslo" for r in rows)
    cases = [({"limit": -5}, 0, True), ({"limit": 7.9}, 7, True), ({"limit": True}, 1, True), ({"limit": " 2_0 "}, 20, True),
             ({"where": {"id": [0, 4]}, "limit": 5}, 5, False), ({"where": {"id": [0, 5]}, "limit": 5}, 5, True)]
    for req, n, trunc in cases:
        st, res = _select(gw, "t.csv", req)
        assert st == 200 and (res["row_count"], res["truncated"]) == (n, trunc), req
    errors = [({"where": {"price": 5}}, "bad predicate for 'price': [lo,hi] or ['=',v]"),
              ({"where": {"it's": [1]}}, "bad predicate for \"it's\": [lo,hi] or ['=',v]"),
              ({"where": {"price": [1, 2, 3]}, "limit": "x"}, "bad predicate for 'price': [lo,hi] or ['=',v]"),
              ({"limit": "ten"}, "limit must be an integer"), ({"limit": None}, "limit must be an integer"),
              ({"limit": 1e400}, "limit must be an integer"), ({"where": [1]}, "where must be an object"),
              ({"select": "id"}, "select must be a list"), ({"select": 3}, "select must be a list")]
    for req, msg in errors:
        raw = json.dumps(req).replace("Infinity", "1e400").encode()
        assert _select(gw, "t.csv", req, raw) == (400, {"error": msg}), req
    st, res = _select(gw, "t.csv", {"select": ["nope"]})
    assert st == 400 and res["error"].startswith("\"unknown column") or res["error"].startswith("'")
    assert _select(gw, "t.csv", {}, b"[1, 2]")[1]["row_count"] == 401
    assert _select(gw, "t.csv", {}, b"")[1]["row_count"] == 401
    assert _select(gw, "t.csv", {}, json.dumps({"limit": 1}).encode("utf-16"))[1]["row_count"] == 1
    assert _select(gw, "t.csv", {}, b"\xef\xbb\xbf" + json.dumps({"limit": 2}).encode())[1]["row_count"] == 2
    before = dict(gw.stats)
    _select(gw, "notes.txt", {})
    assert gw.stats == before
    doc = json.loads(request(gw.port, "GET", "/_qh7/stats?x=1")[3])
    assert list(doc) == ["objects_served", "bytes_served", "selects", "select_bytes_read", "select_block_bytes_total",
                         "select_rows", "at_rest_bytes", "materialized_known_bytes", "pushdown_bytes_saved", "uptime_s"]
    assert doc["selects"] == before["selects"]
    assert doc["pushdown_bytes_saved"] == doc["select_block_bytes_total"] - doc["select_bytes_read"] > 0
    assert doc["at_rest_bytes"] == os.path.getsize(gw.core.root + "/t.csv.qh7")
    assert doc["materialized_known_bytes"] == 0
    ticker = request(gw.port, "GET", "/_qh7/ticker")
    assert ticker[0] == 200 and ticker[3] == s3b._TICKER_HTML and b"QH-7 savings ticker" in ticker[3]


def test_one_percent_range_reads_little(tmp_path):
    root = tmp_path / "r"
    root.mkdir()
    lines = ["id,v"] + [f"{i},{i * 7 % 1000}" for i in range(20000)]
    (tmp_path / "big.csv").write_text("\n".join(lines) + "\n")
    qh7.compress("qcolumnar", str(tmp_path / "big.csv"), str(root / "big.csv.qh7"), quiet=True, keep_queryable=True,
                 row_group=200)
    gw = s3b.S3Gateway(str(root), cache_dir=str(tmp_path / "c"))
    st, res = gw.select("big.csv", {"where": {"id": [1000, 1199]}})
    assert st == 200 and res["row_count"] == 200
    # the count holds the group-0 blocks read to resolve the column named "id" as well
    from exact_qcolumnar import QueryableColumnar
    streams = qh7.unpack(qh7._split_integrity((root / "big.csv.qh7").read_bytes())[0], 5)
    c = QueryableColumnar()
    names = sum(e[1] for e in c._parse_index(streams["index"], c._parse_meta(streams["meta"]))[:2])
    assert res["stats"]["bytes_read"] - names <= 0.03 * res["stats"]["total_block_bytes"]


def test_construction_and_start_guards(tmp_path):
    with pytest.raises(ValueError, match="access_key and secret_key must be set together"):
        s3b.S3Gateway(str(tmp_path), access_key="a", cache_dir=str(tmp_path / "c"))
    assert s3b.S3Gateway(str(tmp_path), access_key="", secret_key="", cache_dir=str(tmp_path / "c")).verifier is None
    for host in ["0.0.0.0", "127.0.0.2", "LOCALHOST"]:
        gw = s3b.S3Gateway(str(tmp_path), host=host, cache_dir=str(tmp_path / "c"))
        with pytest.raises(RuntimeError, match="refusing to bind non-loopback host without credentials"):
            gw.start()
        assert gw._httpd is None
    gw = s3b.S3Gateway(str(tmp_path), host="127.0.0.2", access_key="a", secret_key="b", cache_dir=str(tmp_path / "c"))
    assert gw.start() == f"http://127.0.0.2:{gw.port}" and gw.port > 0
    gw.stop()
    s3b.S3Gateway(str(tmp_path), cache_dir=str(tmp_path / "c")).stop()


def _boto(url, **kw):
    boto3 = pytest.importorskip("boto3")
    from botocore.config import Config
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=kw.get("ak", AK), aws_secret_access_key=kw.get("sk", SK),
                        region_name="us-east-1", config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


def test_real_clients_with_keys(keyed, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    gw, root, url, table = keyed
    c = _boto(url)
    keys = [o["Key"] for o in c.list_objects_v2(Bucket="qh7")["Contents"]]
    assert keys == ["notes.txt", "sales.parquet", "t.csv", "z&y.txt"]
    body = c.get_object(Bucket="qh7", Key="sales.parquet")["Body"].read()
    assert pq.read_table(io.BytesIO(body)).equals(table)
    head = c.head_object(Bucket="qh7", Key="sales.parquet")
    assert head["ContentLength"] == len(body) and head["ETag"] == '"%s"' % hashlib.md5(body).hexdigest()
    assert c.get_object(Bucket="qh7", Key="notes.txt", Range="bytes=2-4")["Body"].read() == b"234"
    assert c.get_bucket_location(Bucket="qh7")["LocationConstraint"] == "us-east-1"
    with pytest.raises(Exception, match="SignatureDoesNotMatch|AccessDenied|Forbidden|403"):
        _boto(url, sk="wrong").get_object(Bucket="qh7", Key="notes.txt")
    st, _, _, data = request(gw.port, "GET", "/qh7/notes.txt")
    assert st == 403 and data == s3b._xml_error("AccessDenied", "missing SigV4 Authorization header")
    # the stats page needs no signature from loopback, but a loopback Host (as the object store)
    assert request(gw.port, "GET", "/_qh7/stats")[0] == 200
    st, _, _, data = request(gw.port, "GET", "/_qh7/stats", {"Host": "attacker.example"})
    assert st == 403 and data == s3b._xml_error("AccessDenied", "bad Host header")
    # pyarrow's S3 file system
    fs_mod = pytest.importorskip("pyarrow.fs")
    fs = fs_mod.S3FileSystem(access_key=AK, secret_key=SK, endpoint_override=url, scheme="http", region="us-east-1")
    assert pq.read_table("qh7/sales.parquet", filesystem=fs).equals(table)
    # awscli
    env = dict(os.environ, AWS_ACCESS_KEY_ID=AK, AWS_SECRET_ACCESS_KEY=SK, AWS_DEFAULT_REGION="us-east-1",
               AWS_CONFIG_FILE=os.devnull, AWS_SHARED_CREDENTIALS_FILE=os.devnull)
    aws = shutil.which("aws", path=os.path.dirname(sys.executable)) or shutil.which("aws")
    if aws:
        r = subprocess.run([aws, "--endpoint-url", url, "s3", "ls", "s3://qh7/"], env=env, capture_output=True,
                           text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert "notes.txt" in r.stdout and "sales.parquet" in r.stdout
        out = tmp_path / "got.txt"
        r = subprocess.run([aws, "--endpoint-url", url, "s3", "cp", "s3://qh7/notes.txt", str(out)], env=env,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert out.read_bytes() == NOTES
    # curl with its own SigV4 signing: a GET and a select POST
    curl = shutil.which("curl")
    if curl:
        base = [curl, "-s", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", f"{AK}:{SK}"]
        # without the digest header curl signs the empty body's digest, which the gateway cannot know
        r = subprocess.run(base + ["-H", "x-amz-content-sha256: " + hashlib.sha256(b"").hexdigest(),
                                   f"{url}/qh7/notes.txt"], capture_output=True, timeout=60)
        assert r.stdout == NOTES
        sel = json.dumps({"where": {"price": [0, 10]}, "select": ["id"]})
        r = subprocess.run(base + ["-H", "x-amz-content-sha256: " + hashlib.sha256(sel.encode()).hexdigest(),
                                   "-H", "Content-Type: application/json", "--data-binary", sel,
                                   f"{url}/qh7/t.csv?select="], capture_output=True, timeout=60)
        res = json.loads(r.stdout)  # ("select=": this curl signs a bare parameter without its "=")
        assert res["columns"] == ["id"] and res["row_count"] == res["stats"]["matched"]
        # a select POST must carry a real body digest; a wrong one is refused
        for hdr, reason in [("UNSIGNED-PAYLOAD", "payload hash required for POST"), ("0" * 64, "payload hash mismatch")]:
            r = subprocess.run(base + ["-H", "x-amz-content-sha256: " + hdr, "--data-binary", sel,
                                       f"{url}/qh7/t.csv?select="], capture_output=True, timeout=60)
            assert r.stdout == s3b._xml_error("AccessDenied", reason)


def test_sidecar_names_in_select(keyed):
    gw, root, _, table = keyed
    st, res = gw.select("sales.parquet", {"select": [2, "name"], "limit": 2})
    assert st == 200 and res["columns"] == ["price", "name"]
    assert res["rows"][1] == ["1.5", "n1"]
    r1 = gw._reader_for("sales.parquet")
    assert r1[1] == ["id", "name", "price"] and gw._reader_for("sales.parquet")[0] is r1[0]
    (root / "p.csv").write_text("a,b\n1,2\n")
    qh7.compress("columnar", str(root / "p.csv"), str(root / "p.csv.qh7"), quiet=True)
    os.remove(root / "p.csv")
    assert gw._reader_for("notes.txt") == (None, None) and gw._reader_for("p.csv") == (None, None)
    assert gw.select("p.csv", {}) == (409, {"error": "object is not backed by a queryable QH-7 file"})


def test_keys_outside_the_object_space_name_no_file_from_python(tmp_path):
    # an archive beside the root, reachable by an absolute key or "..", is never opened
    root, _ = make_root(tmp_path)
    shutil.copy(root / "t.csv.qh7", tmp_path / "out.csv.qh7")
    (root / "sub").mkdir()
    shutil.copy(root / "t.csv.qh7", root / "sub" / "in.csv.qh7")
    gw = s3b.S3Gateway(str(root), cache_dir=str(tmp_path / "cache"))
    assert gw._reader_for("t.csv")[0] is not None
    for key in [str(tmp_path / "out.csv"), "sub/in.csv", ".hidden"]:
        assert gw._reader_for(key) == (None, None), key
        assert gw.select(key, {})[0] == 409, key
    for key, reason in [("../out.csv", "path traversal"), ("..", "path traversal"), ("a:b", "path traversal"),
                        ("t.csv\0", "invalid key")]:
        for call in (lambda: gw._reader_for(key), lambda: gw.select(key, {})):
            with pytest.raises(ValueError, match=f"^{reason}$"):
                call()


def test_layer_keepalive_pipelining_continue(anon):
    gw, _, _ = anon
    two = (b"GET /qh7/notes.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
           b"GET /qh7/notes.txt?a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    reply = raw_exchange(gw.port, two)
    assert reply.count(b"HTTP/1.1 200 OK\r\nServer: qh7-gateway\r\nDate: ") == 2 and reply.endswith(NOTES * 1)
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
    body = b'{"limit": 1}'
    s.sendall(b"POST /qh7/t.csv?select HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
              b"Content-Length: %d\r\n\r\n" % len(body))
    assert s.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
    s.sendall(body)
    data = b""
    while b'"stats"' not in data:
        data += s.recv(65536)
    assert data.startswith(b"HTTP/1.1 200 OK")
    s.close()
    # HTTP/1.0 closes unless asked to keep alive
    assert raw_exchange(gw.port, b"GET /qh7/notes.txt HTTP/1.0\r\n\r\n" * 2).count(b"200 OK") == 1
    # limits of the request head, 501 for other methods
    assert raw_exchange(gw.port, b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 414 ")
    many = b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: 1\r\n" % i for i in range(101)) + b"\r\n"
    assert raw_exchange(gw.port, many).startswith(b"HTTP/1.1 431 ")
    assert raw_exchange(gw.port, b"BREW /qh7 HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 501 Unsupported method ('BREW')")
    assert raw_exchange(gw.port, b"GET /qh7 HTTP/2.0\r\n\r\n").startswith(b"HTTP/1.1 505 ")


@pytest.mark.timeout(120)
def test_stalled_client_is_dropped(anon):
    gw, _, _ = anon
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=60)
    s.sendall(b"GET /qh7/notes.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # head never finished
    t0 = time.time()
    assert s.recv(100) == b""
    assert 25 <= time.time() - t0 <= 45
    s.close()
    assert request(gw.port, "GET", "/qh7/notes.txt")[3] == NOTES


def _serve(args, env=None):
    return subprocess.Popen([sys.executable, "-m", "s3_bridge", "serve", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def test_cli(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QH7_S3_")}
    r = subprocess.run([sys.executable, "-m", "s3_bridge", "serve", str(tmp_path), "--host", "0.0.0.0"],
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 1 and "refusing to bind non-loopback host without credentials" in r.stderr
    r = subprocess.run([sys.executable, "-m", "s3_bridge", "serve", str(tmp_path)], capture_output=True, text=True,
                       timeout=60, env=dict(env, QH7_S3_ACCESS_KEY="k"))
    assert r.returncode == 1 and "access_key and secret_key must be set together" in r.stderr and r.stdout == ""
    assert subprocess.run([sys.executable, "-m", "s3_bridge"], capture_output=True, timeout=60).returncode == 2
    for extra, auth, host, sig, status in [
            ([], "OFF (anonymous, loopback only)", "127.0.0.1", signal.SIGINT, 130),
            (["--host", "localhost", "--access-key", "a", "--secret-key", "b"], "SigV4", "localhost", signal.SIGTERM, 143)]:
        p = _serve([str(tmp_path), "--port", "0", "--cache", str(tmp_path / "c"), *extra], env=env)
        try:
            line1, line2 = p.stdout.readline(), p.stdout.readline()
            port = int(line1.split(f"http://{host}:")[1].split(" ")[0])
            assert line1 == f"QH-7 S3 gateway: bucket 'qh7' over {tmp_path} at http://{host}:{port} (auth={auth})\n"
            assert line2 == (f"  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT '{host}:{port}', "
                             "USE_SSL false, URL_STYLE 'path');\n")
            assert request(port, "GET", "/_qh7/ticker")[0] == 200
            # a supervisor's stop: Ctrl-C ends with 130, SIGTERM with 143, the gateway stopped either way
            p.send_signal(sig)
            out, err = p.communicate(timeout=30)
            assert p.returncode == status and out == "\nstopped\n" and err == "", err
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()


def test_exit_while_requests_run(tmp_path):
    """The interpreter leaving while request threads are busy (also inside Python) never crashes."""
    root, _ = make_root(tmp_path)
    code = f"""
import s3_bridge, threading, http.client, time, json
gw = s3_bridge.S3Gateway({str(root)!r}, cache_dir={str(tmp_path / 'c')!r})
gw.start()
def hammer():
    while True:
        try:
            c = http.client.HTTPConnection('127.0.0.1', gw.port, timeout=5)
            c.request('POST', '/qh7/t.csv?select', body=b'{{}}')
            c.getresponse().read()
        except Exception:
            pass
for _ in range(8):
    threading.Thread(target=hammer, daemon=True).start()
time.sleep(1.0)
print('bye', flush=True)
"""
    for _ in range(3):
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and r.stdout == "bye\n", r.stderr[-2000:]
