"""The object store against real S3 tools: copies, multi-object deletes, modification dates,
aws-cli's high-level commands, rclone with its defaults and Polars reading a glob of objects."""
import base64
import datetime
import hashlib
import json
import os
import subprocess
import sys

import botocore
import pytest
import qh7_cloud
from cloud_fixtures import aws_env, keyed, request, s3_client, table_csv  # noqa: F401 (fixture)


def tag(data):
    """A single-part object's entity tag: the MD5 of its bytes."""
    return '"' + hashlib.md5(data).hexdigest() + '"'


@pytest.mark.timeout(300)
def test_copy_object_copies_the_bytes(keyed):
    sv, url = keyed
    s3 = s3_client(url)
    data = table_csv(500)
    s3.put_object(Bucket="qh7", Key="src.csv", Body=data, ContentType="text/csv")
    res = s3.copy_object(Bucket="qh7", Key="dst/copy.csv", CopySource={"Bucket": "qh7", "Key": "src.csv"})
    assert res["CopyObjectResult"]["ETag"] == tag(data)
    assert isinstance(res["CopyObjectResult"]["LastModified"], datetime.datetime)
    s3.delete_object(Bucket="qh7", Key="src.csv")  # the usual rename: copy, then delete
    got = s3.get_object(Bucket="qh7", Key="dst/copy.csv")
    assert got["Body"].read() == data and got["ETag"] == tag(data) and got["ContentType"] == "text/csv"
    # a key with characters that travel percent-encoded in the copy source
    s3.put_object(Bucket="qh7", Key="a b+c.txt", Body=b"odd name\n")
    s3.copy_object(Bucket="qh7", Key="renamed.txt", CopySource={"Bucket": "qh7", "Key": "a b+c.txt"},
                   MetadataDirective="REPLACE", ContentType="text/plain")
    got = s3.get_object(Bucket="qh7", Key="renamed.txt")
    assert got["Body"].read() == b"odd name\n" and got["ContentType"] == "text/plain"


@pytest.mark.timeout(120)
@pytest.mark.parametrize("source,code", [
    ({"Bucket": "qh7", "Key": "missing"}, "NoSuchKey"),
    ({"Bucket": "other", "Key": "src"}, "NoSuchBucket"),
    ({"Bucket": "qh7", "Key": "../escape"}, "InvalidArgument"),
    ({"Bucket": "qh7", "Key": "./src"}, "InvalidArgument"),  # would read "src" under another name
])
def test_copy_refusals_store_nothing(keyed, source, code):
    sv, url = keyed
    s3 = s3_client(url)
    s3.put_object(Bucket="qh7", Key="src", Body=b"x\n")
    with pytest.raises(botocore.exceptions.ClientError) as e:
        s3.copy_object(Bucket="qh7", Key="dst", CopySource=source)
    assert e.value.response["Error"]["Code"] == code
    assert sv.store.list_keys() == ["src"]


@pytest.mark.timeout(120)
def test_copy_with_a_condition_is_not_implemented(keyed):
    sv, url = keyed
    s3 = s3_client(url)
    s3.put_object(Bucket="qh7", Key="src", Body=b"x\n")
    with pytest.raises(botocore.exceptions.ClientError) as e:
        s3.copy_object(Bucket="qh7", Key="dst", CopySource="qh7/src", CopySourceIfMatch='"nope"')
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 501
    assert sv.store.list_keys() == ["src"]


@pytest.mark.timeout(300)
def test_delete_objects_deletes_the_named_keys(keyed):
    sv, url = keyed
    s3 = s3_client(url)
    for k in ("a", "b/c", "keep", "x&y"):
        s3.put_object(Bucket="qh7", Key=k, Body=k.encode())
    res = s3.delete_objects(Bucket="qh7", Delete={"Objects": [{"Key": "a"}, {"Key": "b/c"}, {"Key": "x&y"},
                                                              {"Key": "never-was"}, {"Key": "../up"},
                                                              {"Key": "./keep"}, {"Key": "/keep"}]})
    assert sorted(d["Key"] for d in res["Deleted"]) == ["a", "b/c", "never-was", "x&y"]
    assert [(e["Key"], e["Code"]) for e in res["Errors"]] == [(k, "InvalidArgument") for k in ("../up", "./keep", "/keep")]
    assert sv.store.list_keys() == ["keep"]
    res = s3.delete_objects(Bucket="qh7", Delete={"Objects": [{"Key": "keep"}], "Quiet": True})
    assert "Deleted" not in res and sv.store.list_keys() == []


@pytest.mark.timeout(120)
@pytest.mark.parametrize("body", [
    b"<Delete><Object><Key>k</Key></Object>",  # not well-formed
    b"<Remove><Object><Key>k</Key></Object></Remove>",  # another root
    b"<Delete><Object></Object></Delete>",  # an Object without a Key
    b"<Delete><Object><Key>other</Key><Key>k</Key></Object></Delete>",  # an Object with two Keys
    b"<Delete><Object><Key>k</Key><ETag>x</ETag><ETag>*</ETag></Object></Delete>",  # and two tags
    b'<!DOCTYPE Delete [<!ENTITY e "k">]><Delete><Object><Key>&e;</Key></Object></Delete>',
    b"<Delete>" + b"<Object><Key>k</Key></Object>" * 1001 + b"</Delete>",
])
def test_malformed_delete_documents_delete_nothing(tmp_path, body):
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    try:
        sv.store.put("k", b"kept\n")
        st, _h, out = request(url, "POST", "/qh7?delete", body=body, headers={"Host": "127.0.0.1"})
        assert st == 400 and b"<Code>MalformedXML</Code>" in out
        assert sv.store.list_keys() == ["k"]
    finally:
        sv.stop()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("method,path,status,code", [
    ("DELETE", "/qh7/", 405, "MethodNotAllowed"),
    ("POST", "/qh7", 405, "MethodNotAllowed"),
    ("POST", "/qh7?uploads", 501, "NotImplemented"),
    ("GET", "/qh7?versioning", 501, "NotImplemented"),
])
def test_unserved_bucket_operations_are_refused(tmp_path, method, path, status, code):
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    try:
        sv.store.put("k", b"kept\n")
        st, _h, out = request(url, method, path, body=b"", headers={"Host": "127.0.0.1"})
        assert st == status and f"<Code>{code}</Code>".encode() in out and b"ListBucketResult" not in out
        assert sv.store.list_keys() == ["k"]
    finally:
        sv.stop()


@pytest.mark.timeout(120)
def test_listing_and_reads_carry_the_stored_time(keyed):
    sv, url = keyed
    s3 = s3_client(url)
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    s3.put_object(Bucket="qh7", Key="t.csv", Body=table_csv(20))
    after = datetime.datetime.now(datetime.timezone.utc)
    listed = s3.list_objects_v2(Bucket="qh7")["Contents"][0]["LastModified"]
    assert before <= listed <= after
    # the header form has whole seconds
    assert s3.head_object(Bucket="qh7", Key="t.csv")["LastModified"] == listed.replace(microsecond=0)
    assert s3.get_object(Bucket="qh7", Key="t.csv", Range="bytes=0-3")["LastModified"] == listed.replace(microsecond=0)
    # an archive without its sidecar is dated by the archive file itself
    os.remove(os.path.join(sv.store.root, "t.csv.qh7meta"))
    os.utime(os.path.join(sv.store.root, "t.csv.qh7"), (1_000_000_000, 1_000_000_000))
    want = datetime.datetime.fromtimestamp(1_000_000_000, datetime.timezone.utc)
    assert s3.list_objects_v2(Bucket="qh7")["Contents"][0]["LastModified"] == want
    assert s3.head_object(Bucket="qh7", Key="t.csv")["LastModified"] == want


@pytest.mark.timeout(120)
def test_one_damaged_object_leaves_the_listing_readable(keyed, capfd):
    sv, url = keyed
    s3 = s3_client(url)
    s3.put_object(Bucket="qh7", Key="good", Body=b"good\n")
    s3.put_object(Bucket="qh7", Key="bad", Body=b"bad\n" * 100)
    os.remove(os.path.join(sv.store.root, "bad.qh7meta"))
    with open(os.path.join(sv.store.root, "bad.qh7"), "r+b") as f:
        f.truncate(20)
    assert [o["Key"] for o in s3.list_objects_v2(Bucket="qh7")["Contents"]] == ["good"]
    assert "bad left out of the listing" in capfd.readouterr().err


def aws_s3(tmp_path, url, *args):
    exe = os.path.join(os.path.dirname(sys.executable), "aws")
    out = subprocess.run([exe, "s3", *args, "--endpoint-url", url], capture_output=True, text=True,
                         timeout=240, env=aws_env(tmp_path))
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.timeout(900)
def test_aws_s3_ls_sync_mv_rm(keyed, tmp_path):
    sv, url = keyed
    local = tmp_path / "local"
    (local / "sub").mkdir(parents=True)
    files = {"t.csv": table_csv(300), "sub/n.txt": b"notes\n", "sub/e.bin": bytes(range(256))}
    for name, data in files.items():
        (local / name).write_bytes(data)
    aws_s3(tmp_path, url, "sync", str(local), "s3://qh7/d/")
    assert sv.store.list_keys() == sorted("d/" + n for n in files)
    assert aws_s3(tmp_path, url, "sync", str(local), "s3://qh7/d/").strip() == ""  # nothing changed
    listing = aws_s3(tmp_path, url, "ls", "--recursive", "s3://qh7/")
    assert sorted(line.split()[-1] for line in listing.splitlines()) == sorted("d/" + n for n in files)
    assert {line.split()[-1]: int(line.split()[2]) for line in listing.splitlines()} == {
        "d/" + n: len(d) for n, d in files.items()}
    aws_s3(tmp_path, url, "mv", "s3://qh7/d/t.csv", "s3://qh7/moved/t.csv")
    assert sv.store.get("moved/t.csv") == files["t.csv"] and sv.store.get("d/t.csv") is None
    aws_s3(tmp_path, url, "rm", "--recursive", "s3://qh7/d/")
    assert sv.store.list_keys() == ["moved/t.csv"]


@pytest.mark.timeout(300)
def test_polars_reads_a_glob_of_objects(keyed):
    pl = pytest.importorskip("polars")
    sv, url = keyed
    s3 = s3_client(url)
    parts = [table_csv(50), table_csv(80)]
    s3.put_object(Bucket="qh7", Key="p1.csv", Body=parts[0])
    s3.put_object(Bucket="qh7", Key="p2.csv", Body=parts[1])
    s3.put_object(Bucket="qh7", Key="skip.txt", Body=b"not,a,table\n")
    opts = {"aws_endpoint_url": url, "aws_access_key_id": "AK", "aws_secret_access_key": "SK",
            "aws_region": "us-east-1", "aws_allow_http": "true"}
    got = pl.scan_csv("s3://qh7/*.csv", storage_options=opts).collect()
    assert got.height == 130 and got["name"].to_list()[:2] == ["n0", "n1"]


KEY_CHARS = list("abcXYZ019 &<>'\"+%=?#;@!~,()[]{}*$^|`") + ["é", "€", "ß", "😀", "\u00a0", "\u2028"]


@pytest.mark.timeout(600)
def test_keys_travel_through_encodings_unchanged(tmp_path):
    """Keys that the client percent-encodes in the path and the server escapes in XML come back
    in the listing, the multi-delete reply and on read exactly as they were written."""
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st

    sv = qh7_cloud.CloudService(str(tmp_path / "root"), access_key="AK", secret_key="SK")
    url = sv.start()
    s3 = s3_client(url)
    try:
        @settings(max_examples=25, deadline=None, suppress_health_check=list(HealthCheck))
        @given(st.lists(st.text(st.sampled_from(KEY_CHARS), min_size=1, max_size=12), min_size=1, max_size=3,
                        unique=True))
        def check(keys):
            for k in keys:
                s3.put_object(Bucket="qh7", Key="k/" + k, Body=k.encode())
            listed = [o["Key"] for o in s3.list_objects_v2(Bucket="qh7", Prefix="k/")["Contents"]]
            assert sorted(listed) == sorted("k/" + k for k in keys)
            assert all(s3.get_object(Bucket="qh7", Key="k/" + k)["Body"].read() == k.encode() for k in keys)
            res = s3.delete_objects(Bucket="qh7", Delete={"Objects": [{"Key": "k/" + k} for k in keys]})
            assert sorted(d["Key"] for d in res["Deleted"]) == sorted("k/" + k for k in keys)
            assert sv.store.list_keys() == []

        check()
    finally:
        sv.stop()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("header", ["Content-MD5", "x-amz-checksum-crc32", "x-amz-checksum-sha256"])
def test_a_body_that_does_not_match_its_digest_is_refused(tmp_path, header):
    import base64
    import zlib

    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    try:
        sent, meant = b"damaged on the way\n", b"what the client sent\n"
        digest = {"Content-MD5": hashlib.md5(meant).digest(), "x-amz-checksum-sha256": hashlib.sha256(meant).digest(),
                  "x-amz-checksum-crc32": zlib.crc32(meant).to_bytes(4, "big")}[header]
        h = {"Host": "127.0.0.1", header: base64.b64encode(digest).decode()}
        st, _h, out = request(url, "PUT", "/qh7/k", body=sent, headers=h)
        assert st == 400 and b"<Code>BadDigest</Code>" in out and sv.store.list_keys() == []
        assert request(url, "PUT", "/qh7/k", body=meant, headers=h)[0] == 200
        assert sv.store.get("k") == meant
        body = b"<Delete><Object><Key>k</Key></Object></Delete>"
        st, _h, out = request(url, "POST", "/qh7?delete", body=body, headers=h)
        assert st == 400 and b"<Code>BadDigest</Code>" in out and sv.store.list_keys() == ["k"]
    finally:
        sv.stop()


@pytest.mark.timeout(120)
def test_sub_resource_requests_leave_the_object_alone(keyed):
    """ACL, tag and multipart requests are not taken for plain writes, reads or deletes."""
    sv, url = keyed
    s3 = s3_client(url)
    s3.put_object(Bucket="qh7", Key="k", Body=b"precious\n")
    calls = [
        lambda: s3.put_object_acl(Bucket="qh7", Key="k", ACL="private"),
        lambda: s3.put_object_tagging(Bucket="qh7", Key="k", Tagging={"TagSet": [{"Key": "a", "Value": "b"}]}),
        lambda: s3.delete_object_tagging(Bucket="qh7", Key="k"),
        lambda: s3.get_object_acl(Bucket="qh7", Key="k"),
        lambda: s3.create_multipart_upload(Bucket="qh7", Key="k"),
        lambda: s3.upload_part(Bucket="qh7", Key="k", UploadId="u", PartNumber=1, Body=b"part"),
        lambda: s3.abort_multipart_upload(Bucket="qh7", Key="k", UploadId="u"),
        lambda: s3.delete_object(Bucket="qh7", Key="k", VersionId="v1"),
        lambda: s3.list_object_versions(Bucket="qh7"),
    ]
    for call in calls:
        with pytest.raises(botocore.exceptions.ClientError) as e:
            call()
        assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 501
    assert s3.get_object(Bucket="qh7", Key="k")["Body"].read() == b"precious\n"


@pytest.mark.timeout(300)
def test_reads_larger_than_one_piece(keyed):
    sv, url = keyed
    s3 = s3_client(url)
    data = os.urandom(3 << 20) + b"tail"
    s3.put_object(Bucket="qh7", Key="big.bin", Body=data)
    assert s3.get_object(Bucket="qh7", Key="big.bin")["Body"].read() == data
    part = s3.get_object(Bucket="qh7", Key="big.bin", Range="bytes=1048000-2097999")
    assert part["Body"].read() == data[1048000:2098000] and part["ContentLength"] == 1050000


def rclone(tmp_path, url, provider, *args, stdin=None, check=True):
    """rclone with its default settings against the store, configured by a file of its own."""
    conf = tmp_path / "rclone.conf"
    conf.write_text(f"[q]\ntype = s3\nprovider = {provider}\nendpoint = {url}\n"
                    "access_key_id = AK\nsecret_access_key = SK\n")
    # a CA bundle in the environment is no transport rclone can take for plain HTTP
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "RCLONE_"))}
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    out = subprocess.run(["rclone", "--config", str(conf), *args], input=stdin, capture_output=True, timeout=180,
                         env=env)
    if check:
        assert out.returncode == 0, out.stderr.decode()
    return out


@pytest.mark.timeout(900)
@pytest.mark.parametrize("provider", ["Other", "Minio"])  # Minio's: listings v2, keys URL-encoded
def test_rclone_copies_and_checks_with_its_defaults(keyed, tmp_path, provider):
    """rclone compares a single-part object's ETag with the MD5 of what it sent and read."""
    sv, url = keyed
    local, back = tmp_path / "local", tmp_path / "back"
    (local / "sub").mkdir(parents=True)
    files = {"t.csv": table_csv(300), "sub/odd name+1%41;=&.log": b"a log line\n" * 50,
             "sub/e.bin": os.urandom(70000), "empty": b""}
    for name, data in files.items():
        (local / name).write_bytes(data)
    rclone(tmp_path, url, provider, "copy", str(local), "q:qh7/d")
    assert sv.store.list_keys() == sorted("d/" + n for n in files)
    assert all(sv.store.get("d/" + n) == data for n, data in files.items())
    rclone(tmp_path, url, provider, "check", str(local), "q:qh7/d")
    rclone(tmp_path, url, provider, "copy", "q:qh7/d", str(back))
    assert {str(p.relative_to(back)): p.read_bytes() for p in back.rglob("*") if p.is_file()} == files
    # an object of the same size with other bytes is found by its hash
    changed = bytearray(files["t.csv"])
    changed[-2] ^= 1
    sv.store.put("d/t.csv", bytes(changed))
    out = rclone(tmp_path, url, provider, "check", str(local), "q:qh7/d", check=False)
    assert out.returncode != 0 and b"1 differences found" in out.stderr
    # the bucket request of mkdir and of a piped upload
    rclone(tmp_path, url, provider, "mkdir", "q:qh7")
    rclone(tmp_path, url, provider, "rcat", "q:qh7/piped.txt", stdin=b"piped\n")
    assert sv.store.get("piped.txt") == b"piped\n"
    # a stream of 100 KiB or more is a multipart upload to rclone unless its cutoff is raised
    stream = b"a streamed line\n" * 20000
    out = rclone(tmp_path, url, provider, "rcat", "q:qh7/long.txt", stdin=stream, check=False)
    assert out.returncode != 0 and sv.store.get("long.txt") is None
    rclone(tmp_path, url, provider, "rcat", "--streaming-upload-cutoff", "1M", "q:qh7/long.txt", stdin=stream)
    assert sv.store.get("long.txt") == stream


@pytest.mark.timeout(300)
def test_creating_the_one_bucket_is_answered_as_done(keyed, tmp_path):
    sv, url = keyed
    sv.store.put("k", b"kept\n")
    s3_client(url).create_bucket(Bucket="qh7")
    assert aws_s3(tmp_path, url, "mb", "s3://qh7").strip() == "make_bucket: qh7"
    assert sv.store.list_keys() == ["k"] and sv.store.get("k") == b"kept\n"


@pytest.mark.timeout(300)
def test_tags_digests_and_records_written_before_the_md5(keyed):
    """The ETag is the MD5 on every door, the SHA-256 travels beside it, and an object whose record
    was written before records held the MD5 is tagged by the MD5 of its bytes, recorded once."""
    sv, url = keyed
    s3 = s3_client(url)
    data = table_csv(100)
    sha = hashlib.sha256(data).hexdigest()
    put = s3.put_object(Bucket="qh7", Key="old.csv", Body=data, ContentType="text/csv")
    assert put["ETag"] == tag(data) and put["ResponseMetadata"]["HTTPHeaders"]["x-qh7-sha256"] == sha
    got = s3.get_object(Bucket="qh7", Key="old.csv", ChecksumMode="ENABLED")  # botocore checks the body
    assert got["Body"].read() == data and got["ChecksumSHA256"] == base64.b64encode(bytes.fromhex(sha)).decode()
    part = s3.get_object(Bucket="qh7", Key="old.csv", Range="bytes=0-3", ChecksumMode="ENABLED")
    assert part["Body"].read() == data[:4] and "ChecksumSHA256" not in part and part["ETag"] == tag(data)

    side = sv.store._path("old.csv", qh7_cloud.META_SUFFIX)
    rec = sv.store.meta("old.csv")
    legacy = json.dumps({k: v for k, v in rec.items() if k != "md5"})
    recorded = legacy[:-1] + f', "md5": "{hashlib.md5(data).hexdigest()}"}}'
    reads = [lambda: [o["ETag"] for o in s3.list_objects_v2(Bucket="qh7")["Contents"]][0],
             lambda: s3.get_object(Bucket="qh7", Key="old.csv")["ETag"],
             lambda: s3.head_object(Bucket="qh7", Key="old.csv")["ETag"]]
    for read in reads:
        with open(side, "w") as f:
            f.write(legacy)
        assert read() == tag(data)
        with open(side) as f:
            assert f.read() == recorded  # every other member as it was written
    # a record that names other bytes is never given the MD5 of these
    stale = json.dumps(dict(json.loads(legacy), sha256="0" * 64))
    with open(side, "w") as f:
        f.write(stale)
    assert s3.get_object(Bucket="qh7", Key="old.csv")["ETag"] == tag(data)
    with open(side) as f:
        assert f.read() == stale
    # a condition names the object by its MD5, or by the tag the store gave before
    for held in (tag(data), '"' + sha[:32] + '"'):
        sv.store.put("c", data)
        with open(sv.store._path("c", qh7_cloud.META_SUFFIX), "w") as f:
            f.write(json.dumps({k: v for k, v in sv.store.meta("c").items() if k != "md5"}))
        with pytest.raises(botocore.exceptions.ClientError) as e:
            s3.put_object(Bucket="qh7", Key="c", Body=b"new\n", IfNoneMatch=held)
        assert e.value.response["Error"]["Code"] == "PreconditionFailed"
        assert s3.put_object(Bucket="qh7", Key="c", Body=b"new\n", IfMatch=held)["ETag"] == tag(b"new\n")
