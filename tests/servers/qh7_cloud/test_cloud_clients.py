"""The object store as real clients meet it: slow and unsigned bodies, Expect: 100-continue,
paged and delimited listings, multipart refusals, ranged reads from the decoded copy, and what
a killed service leaves behind."""
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import botocore
import pytest
import qh7_cloud
from cloud_fixtures import connect, keyed, read_reply, s3_client, table_csv  # noqa: F401 (fixture)
from cloud_fixtures import aws_env
from test_cloud_s3_tools import aws_s3


def aws(tmp_path, url, *args, timeout=120):
    exe = os.path.join(os.path.dirname(sys.executable), "aws")
    return subprocess.run([exe, *args, "--endpoint-url", url], capture_output=True, text=True, timeout=timeout,
                          env=aws_env(tmp_path))


def head(url, method, path, extra=""):
    host = url.rsplit("/", 1)[-1]
    return f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n{extra}\r\n".encode()


# ---- bodies ----

@pytest.mark.timeout(60)
def test_an_unsigned_body_is_refused_on_its_head(keyed):
    sv, url = keyed
    s = connect(url, timeout=20)
    f = s.makefile("rb")
    s.sendall(head(url, "PUT", "/qh7/x", "Content-Length: 100000\r\nExpect: 100-continue\r\n"))
    status, _h, body = read_reply(f)  # answered before a byte of the body was sent
    assert status == 403 and b"missing SigV4 Authorization header" in body
    s.close()
    assert sv.store.list_keys() == []


@pytest.mark.timeout(120)
def test_a_trickling_body_is_cut_off_by_its_rate(tmp_path):
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))  # a stall time-out of 60 s
    url = sv.start()
    try:
        s = connect(url, timeout=60)
        s.sendall(head(url, "PUT", "/qh7/x", "Content-Length: 100000\r\n"))
        t = time.monotonic()
        closed = False
        while time.monotonic() - t < 45 and not closed:
            try:
                s.sendall(b"x")
            except OSError:
                closed = True
                break
            s.settimeout(0.5)
            try:
                closed = s.recv(65536) == b"" or closed
                if not closed:
                    closed = True  # a reply: the body was refused
            except socket.timeout:
                pass
        assert closed and time.monotonic() - t < 30
        assert sv.store.list_keys() == []
    finally:
        sv.stop()


@pytest.mark.timeout(180)
def test_slow_bodies_leave_workers_for_other_requests(tmp_path):
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    socks = []
    try:
        sv.store.put("small.txt", b"hello\n")
        for _ in range(300):
            s = connect(url, timeout=30)
            s.sendall(head(url, "PUT", "/qh7/slow", "Content-Length: 100000\r\n") + b"x")
            socks.append(s)
        time.sleep(1)
        s3 = s3_client(url, read_timeout=20)
        assert s3.get_object(Bucket="qh7", Key="small.txt")["Body"].read() == b"hello\n"
        assert [o["Key"] for o in s3.list_objects_v2(Bucket="qh7")["Contents"]] == ["small.txt"]
    finally:
        for s in socks:
            s.close()
        sv.stop()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("length", [0, 5])
def test_100_continue_before_every_accepted_body(tmp_path, length):
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    try:
        s = connect(url, timeout=20)
        f = s.makefile("rb")
        s.sendall(head(url, "PUT", "/qh7/k", f"Content-Length: {length}\r\nExpect: 100-continue\r\n"))
        assert f.readline().startswith(b"HTTP/1.1 100 ")
        assert f.readline() == b"\r\n"
        s.sendall(b"x" * length)
        assert read_reply(f)[0] == 200
        s.sendall(head(url, "GET", "/qh7/k"))  # the connection carries on in step
        assert read_reply(f)[2] == b"x" * length
        s.close()
    finally:
        sv.stop()


@pytest.mark.timeout(60)
def test_a_reply_in_place_of_100_continue_ends_the_connection(keyed):
    sv, url = keyed
    s = connect(url, timeout=20)
    f = s.makefile("rb")
    s.sendall(head(url, "PUT", "/qh7/k", "Content-Length: 0\r\nExpect: 100-continue\r\n"))
    status, h, _b = read_reply(f)
    assert status == 403 and f.read() == b""
    s.close()


@pytest.mark.timeout(300)
def test_aws_sync_with_an_empty_file(keyed, tmp_path):
    sv, url = keyed
    local = tmp_path / "local"
    local.mkdir()
    files = {f"f{i:02d}.txt": f"file {i}\n".encode() * i for i in range(12)}  # f00.txt is empty
    for n, d in files.items():
        (local / n).write_bytes(d)
    out = aws(tmp_path, url, "s3", "sync", str(local), "s3://qh7/s/", timeout=45)  # a stall takes 60 s
    assert out.returncode == 0, out.stderr
    assert {k: sv.store.get(k) for k in sv.store.list_keys()} == {"s/" + n: d for n, d in files.items()}


@pytest.mark.timeout(300)
def test_multipart_is_refused_with_what_to_do(keyed, tmp_path):
    sv, url = keyed
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(6 << 20))
    env = aws_env(tmp_path)  # its config with a threshold below the file's size
    (tmp_path / "multi.cfg").write_text((tmp_path / "aws.cfg").read_text() + "    multipart_threshold = 5MB\n")
    env["AWS_CONFIG_FILE"] = str(tmp_path / "multi.cfg")
    exe = os.path.join(os.path.dirname(sys.executable), "aws")
    out = subprocess.run([exe, "s3", "cp", str(big), "s3://qh7/big.bin", "--endpoint-url", url],
                         capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode != 0
    assert ("multipart uploads are not supported; raise the client's multipart threshold above the object size "
            "(at most 512 MiB)") in out.stderr
    out = aws(tmp_path, url, "s3", "cp", str(big), "s3://qh7/big.bin")
    assert out.returncode == 0, out.stderr
    assert sv.store.get("big.bin") == big.read_bytes()


# ---- listings ----

def fill(store, keys):
    """Objects under `keys` made by copying the files of one stored object (a real upload each
    would take minutes for a thousand keys)."""
    store.put("seed", b"same bytes\n")
    src = store._path("seed")
    for k in keys:
        for suf in (qh7_cloud.QH7_SUFFIX, qh7_cloud.META_SUFFIX):
            dst = store._path(k, suf)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copyfile(src[: -len(".qh7")] + suf, dst)
    store.delete("seed")


@pytest.mark.timeout(600)
def test_listings_page_through_every_key(keyed, tmp_path):
    sv, url = keyed
    keys = sorted(f"k/{i:05d}" for i in range(1101))
    fill(sv.store, keys)
    s3 = s3_client(url)
    for method, extra in (("list_objects_v2", {}), ("list_objects", {})):
        got = [o["Key"] for page in s3.get_paginator(method).paginate(Bucket="qh7", **extra)
               for o in page.get("Contents", [])]
        assert got == keys, method
    small = [o["Key"] for page in s3.get_paginator("list_objects_v2").paginate(
        Bucket="qh7", Prefix="k/0000", PaginationConfig={"PageSize": 2}) for o in page.get("Contents", [])]
    assert small == keys[:10]
    v1 = [o["Key"] for page in s3.get_paginator("list_objects").paginate(
        Bucket="qh7", Prefix="k/0000", PaginationConfig={"PageSize": 3}) for o in page.get("Contents", [])]
    assert v1 == keys[:10]
    after = s3.list_objects_v2(Bucket="qh7", StartAfter="k/01099")
    assert [o["Key"] for o in after["Contents"]] == ["k/01100"] and not after["IsTruncated"]
    page = s3.list_objects_v2(Bucket="qh7", MaxKeys=1)
    assert page["IsTruncated"] and page["NextContinuationToken"]
    with pytest.raises(botocore.exceptions.ClientError) as e:
        s3.list_objects_v2(Bucket="qh7", ContinuationToken="not ours")
    assert e.value.response["Error"]["Code"] == "InvalidArgument"
    listing = aws_s3(tmp_path, url, "ls", "--recursive", "s3://qh7/")
    assert len(listing.splitlines()) == 1101
    aws_s3(tmp_path, url, "rm", "--recursive", "s3://qh7/k/")
    assert sv.store.list_keys() == []


@pytest.mark.timeout(300)
def test_delimiter_gives_folders(keyed, tmp_path):
    sv, url = keyed
    for k in ("a.txt", "dir/a.txt", "dir/sub/b.txt", "dir/sub/c.txt", "dir/z.txt", "other/x", "top"):
        sv.store.put(k, k.encode())
    s3 = s3_client(url)
    res = s3.list_objects_v2(Bucket="qh7", Delimiter="/")
    assert [o["Key"] for o in res["Contents"]] == ["a.txt", "top"]
    assert [p["Prefix"] for p in res["CommonPrefixes"]] == ["dir/", "other/"]
    res = s3.list_objects_v2(Bucket="qh7", Delimiter="/", Prefix="dir/")
    assert [o["Key"] for o in res["Contents"]] == ["dir/a.txt", "dir/z.txt"]
    assert [p["Prefix"] for p in res["CommonPrefixes"]] == ["dir/sub/"]
    # a page boundary inside a folder: the folder is one entry, never repeated
    for method in ("list_objects_v2", "list_objects"):
        pages = list(s3.get_paginator(method).paginate(Bucket="qh7", Delimiter="/",
                                                       PaginationConfig={"PageSize": 1}))
        assert [o["Key"] for p in pages for o in p.get("Contents", [])] == ["a.txt", "top"]
        assert [c["Prefix"] for p in pages for c in p.get("CommonPrefixes", [])] == ["dir/", "other/"]
    lines = aws_s3(tmp_path, url, "ls", "s3://qh7/").splitlines()
    assert [ln.split()[-1] for ln in lines if ln.split()[0] == "PRE"] == ["dir/", "other/"]
    assert sorted(ln.split()[-1] for ln in lines if ln.split()[0] != "PRE") == ["a.txt", "top"]
    lines = aws_s3(tmp_path, url, "ls", "s3://qh7/dir/").splitlines()
    assert [ln.split()[-1] for ln in lines] == ["sub/", "a.txt", "z.txt"]


@pytest.mark.timeout(120)
def test_a_folder_marker_beside_an_object_keeps_both(keyed):
    sv, url = keyed
    s3 = s3_client(url)
    s3.put_object(Bucket="qh7", Key="dir", Body=b"the object\n")
    s3.put_object(Bucket="qh7", Key="dir/", Body=b"")  # a console's "create folder"
    s3.put_object(Bucket="qh7", Key="dir/a.txt", Body=b"inside\n")
    assert s3.get_object(Bucket="qh7", Key="dir")["Body"].read() == b"the object\n"
    assert s3.get_object(Bucket="qh7", Key="dir/")["Body"].read() == b""
    assert [o["Key"] for o in s3.list_objects_v2(Bucket="qh7")["Contents"]] == ["dir", "dir/", "dir/a.txt"]
    res = s3.list_objects_v2(Bucket="qh7", Delimiter="/")
    assert [o["Key"] for o in res["Contents"]] == ["dir"] and [p["Prefix"] for p in res["CommonPrefixes"]] == ["dir/"]
    res = s3.list_objects_v2(Bucket="qh7", Delimiter="/", Prefix="dir/")  # inside the folder: the marker itself
    assert [o["Key"] for o in res["Contents"]] == ["dir/", "dir/a.txt"] and "CommonPrefixes" not in res
    s3.delete_object(Bucket="qh7", Key="dir/")
    with pytest.raises(botocore.exceptions.ClientError) as e:
        s3.get_object(Bucket="qh7", Key="dir/")
    assert e.value.response["Error"]["Code"] == "NoSuchKey"
    assert sv.store.list_keys() == ["dir", "dir/a.txt"] and sv.store.get("dir") == b"the object\n"


# ---- ranged reads ----

@pytest.mark.timeout(300)
def test_ranges_and_parallel_reads_share_one_decode(tmp_path, capfd):
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    try:
        data = table_csv(20000)
        sv.store.put("t.csv", data)
        capfd.readouterr()
        s3 = s3_client(url)
        got = [None] * 8

        def read(i):
            got[i] = s3.get_object(Bucket="qh7", Key="t.csv")["Body"].read()

        ts = [threading.Thread(target=read, args=(i,)) for i in range(8)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(120)
        assert all(g == data for g in got)
        for a, b in ((0, 99), (len(data) - 100, len(data) - 1), (12345, 12444)):
            r = s3.get_object(Bucket="qh7", Key="t.csv", Range=f"bytes={a}-{b}")
            assert r["Body"].read() == data[a:b + 1] and r["ContentRange"] == f"bytes {a}-{b}/{len(data)}"
        assert capfd.readouterr().out.count("decompressed ->") == 1
        # a new write of the key is read from its own decode
        sv.store.put("t.csv", b"new,bytes\n1,2\n")
        assert s3.get_object(Bucket="qh7", Key="t.csv", Range="bytes=0-8")["Body"].read() == b"new,bytes"
        sv.store.delete("t.csv")
        with pytest.raises(botocore.exceptions.ClientError):
            s3.get_object(Bucket="qh7", Key="t.csv", Range="bytes=0-8")
    finally:
        sv.stop()


def test_the_decoded_copies_stay_within_their_bound(tmp_path, monkeypatch):
    monkeypatch.setattr(qh7_cloud, "_DECODED_CACHE_BYTES", 1500)
    store = qh7_cloud.CloudStore(str(tmp_path / "root"))
    blobs = {f"o{i}": bytes([65 + i]) * 1000 for i in range(3)}
    for k, v in blobs.items():
        store.put(k, v)
    for k, v in blobs.items():
        assert store.get(k) == v
    held = [f for f in glob.glob(os.path.join(store.root, ".qh7-work", "*", "cache", "*"))]
    assert sum(os.path.getsize(f) for f in held) <= 1500 and store.list_keys() == sorted(blobs)


# ---- what a killed service leaves ----

def serve(root, tmpdir):
    env = dict(os.environ, TMPDIR=str(tmpdir))
    p = subprocess.Popen([sys.executable, "-m", "qh7_cloud", "serve", str(root), "--port", "0"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    line = p.stdout.readline()
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    return p, line.split(" at ", 1)[1].split(" ", 1)[0]


@pytest.mark.timeout(300)
def test_kill_during_an_upload_leaves_nothing_after_restart(tmp_path):
    root, tmpdir = tmp_path / "root", tmp_path / "tmp"
    tmpdir.mkdir()
    p, url = serve(root, tmpdir)
    try:
        s3 = s3_client(url, key="x", secret="y")
        s3.put_object(Bucket="qh7", Key="kept.csv", Body=table_csv(100))
        s3.get_object(Bucket="qh7", Key="kept.csv")["Body"].read()  # a decoded copy too
        big = table_csv(400000)

        def upload():
            try:
                s3_client(url, "x", "y", 60).put_object(Bucket="qh7", Key="big.csv", Body=big)
            except Exception:
                pass  # the service is killed under it

        threading.Thread(target=upload, daemon=True).start()
        deadline = time.monotonic() + 60
        while not glob.glob(str(root / ".qh7-work" / "*" / "put*" / "in")) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        # an archive temporary of an older version, beside its target
        (root / ".big.csv.qh7.abcdefghij.part").write_bytes(b"partial")
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait(30)
    assert glob.glob(str(root / ".qh7-work" / "*" / "put*"))  # the killed write's staging
    p, url = serve(root, tmpdir)
    try:
        work = os.listdir(root / ".qh7-work")
        assert len(work) == 1 and os.listdir(root / ".qh7-work" / work[0]) == ["lock"]
        assert [f for f in os.listdir(root) if f.endswith(".part")] == []
        assert os.listdir(tmpdir) == []
        s3 = s3_client(url, key="x", secret="y")
        assert s3.get_object(Bucket="qh7", Key="kept.csv")["Body"].read() == table_csv(100)
        assert [o["Key"] for o in s3.list_objects_v2(Bucket="qh7")["Contents"]] == ["kept.csv"]
    finally:
        p.send_signal(signal.SIGINT)
        p.wait(30)


# ---- the SQL door against DuckDB ----

SHAPES = [
    ("name;city\r\nZoë;Kraków\r\nJosé;Lódź\r\n", None),
    ("é,ü\r\nα,β\r\nγ,δ\r\n", None),
    ("h1,h2\nh1,h2\nx,y\n", None),  # a data row equal to the header is still a row
    ("a,b\r\n1,x\r\n2,y\r\n", None),
    ('k,v\n"a,b",1\n"say ""hi""",2\n', None),
    ("a,b,c\r\n1,2,3\r\n4,5\r\n", "holds rows with another number of cells than its 3 columns"),
]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("text,refusal", SHAPES)
def test_sql_reads_headers_and_rows_as_duckdb(tmp_path, text, refusal):
    duckdb = pytest.importorskip("duckdb")
    import json

    from cloud_fixtures import request

    src = tmp_path / "t.csv"
    src.write_bytes(text.encode())
    ref = duckdb.sql(f"SELECT * FROM read_csv('{src}', null_padding=true, all_varchar=true)")
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    try:
        s3_client(url).put_object(Bucket="qh7", Key="t.csv", Body=text.encode())
        st, _h, body = request(url, "POST", "/sql", body=json.dumps({"sql": "SELECT * FROM t.csv"}).encode())
        out = json.loads(body)
        if refusal:
            assert st == 400 and refusal in out["error"] and "\n" not in out["error"]
            return
        assert st == 200, out
        assert out["columns"] == ref.columns and [tuple(r) for r in out["rows"]] == ref.fetchall()
        first = ref.columns[0]
        for value in (first, ref.fetchall()[-1][0]):  # the names' row is no row; a data row is
            q = f"SELECT * FROM t.csv WHERE \"{first}\" = '{value.replace(chr(39), chr(39) * 2)}'"
            st, _h, body = request(url, "POST", "/sql", body=json.dumps({"sql": q}).encode())
            if all(r[0].isdigit() for r in ref.fetchall()) and not value.isdigit():
                # a text bound on a number column that is no number is refused, naming it
                assert st == 400 and json.loads(body)["error"].endswith(f"holds numbers, and {value!r} is no number"), q
                continue
            want = duckdb.sql(f"SELECT * FROM read_csv('{src}', null_padding=true, all_varchar=true) "
                              f"WHERE \"{first}\" = $v", params={"v": value}).fetchall()
            assert st == 200 and [tuple(r) for r in json.loads(body)["rows"]] == want, q
    finally:
        sv.stop()
