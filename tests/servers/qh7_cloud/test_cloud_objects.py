"""What the object store keeps and answers for every key: keys whose files would collide on disk,
user metadata and the standard headers through PUT, HEAD, GET and both copy directives (boto3 and
the aws command line), metadata values with bytes above 0x7f under SigV4, request ids on errors,
conditional writes of a missing key, and a failed request answered 500 with one log line."""
import hashlib
import json
import os
import subprocess
import sys

import pytest
from cloud_fixtures import aws_env, connect, keyed, read_reply, request, s3_client, sign  # noqa: F401 (fixture)

# (first key, second key, the key the refusal names)
COLLIDING = [
    ("m", "m.qh7/z", "'m'"),
    ("n.qh7/z", "n", "the keys under 'n.qh7/'"),
    ("p", "p.qh7meta/z", "'p'"),
    ("q.qh7meta/z", "q", "the keys under 'q.qh7meta/'"),
    ("r/s", "r/s.qh7/t/u", "'r/s'"),
]


@pytest.mark.timeout(120)
def test_keys_whose_files_collide_get_an_answer_and_change_nothing(keyed):
    sv, url = keyed
    s3 = s3_client(url)
    for first, second, named in COLLIDING:
        s3.put_object(Bucket="qh7", Key=first, Body=first.encode() + b"\n")
        with pytest.raises(s3.exceptions.ClientError) as e:
            s3.put_object(Bucket="qh7", Key=second, Body=b"second\n")
        err = e.value.response
        assert err["ResponseMetadata"]["HTTPStatusCode"] == 409 and err["Error"]["Code"] == "KeyConflict"
        assert err["Error"]["Message"].endswith(named)
        # a copy onto the key is refused the same way
        with pytest.raises(s3.exceptions.ClientError) as e:
            s3.copy_object(Bucket="qh7", Key=second, CopySource="qh7/" + first)
        assert e.value.response["Error"]["Code"] == "KeyConflict"
    firsts = sorted(f for f, _s, _n in COLLIDING)
    assert sv.store.list_keys() == firsts
    assert all(sv.store.get(k) == k.encode() + b"\n" for k in firsts)
    assert sv.store.stats["puts"] == len(COLLIDING)


STANDARD = {"CacheControl": "max-age=60", "ContentDisposition": 'attachment; filename="r.csv"',
            "ContentEncoding": "identity", "ContentLanguage": "fr-CH"}
EXPIRES = "Wed, 21 Oct 2037 07:28:00 GMT"


def kept(h):
    return {k: h.get(k) for k in STANDARD}, h["Metadata"], h["ResponseMetadata"]["HTTPHeaders"].get("expires")


@pytest.mark.timeout(120)
def test_metadata_and_headers_travel_through_put_head_get_and_copies(keyed):
    sv, url = keyed
    s3 = s3_client(url)
    meta = {"mtime": "1700000000.123456789", "owner": "ops team"}
    s3.put_object(Bucket="qh7", Key="r.csv", Body=b"a,b\n1,2\n", Metadata=meta, Expires=EXPIRES, **STANDARD)
    want = (STANDARD, meta, EXPIRES)
    assert kept(s3.head_object(Bucket="qh7", Key="r.csv")) == want
    got = s3.get_object(Bucket="qh7", Key="r.csv")
    assert kept(got) == want and got["Body"].read() == b"a,b\n1,2\n"
    # COPY (the default) keeps the source's; REPLACE takes the request's, nothing of the source's
    s3.copy_object(Bucket="qh7", Key="c1", CopySource="qh7/r.csv")
    assert kept(s3.head_object(Bucket="qh7", Key="c1")) == want
    s3.copy_object(Bucket="qh7", Key="c2", CopySource="qh7/r.csv", MetadataDirective="REPLACE",
                   Metadata={"new": "1"}, ContentLanguage="de")
    h = s3.head_object(Bucket="qh7", Key="c2")
    assert h["Metadata"] == {"new": "1"} and h["ContentLanguage"] == "de" and "CacheControl" not in h
    # an overwrite without metadata leaves none
    s3.put_object(Bucket="qh7", Key="r.csv", Body=b"x\n")
    assert kept(s3.head_object(Bucket="qh7", Key="r.csv")) == ({k: None for k in STANDARD}, {}, None)
    # a record written before objects kept headers reads as having none
    side = os.path.join(sv.store.root, "c1.qh7meta")
    rec = json.loads(open(side).read())
    for member in ("metadata", "headers"):
        rec.pop(member)
    open(side, "w").write(json.dumps(rec))
    assert kept(s3.head_object(Bucket="qh7", Key="c1")) == ({k: None for k in STANDARD}, {}, None)


@pytest.mark.timeout(120)
def test_user_metadata_beyond_2_kb_is_refused(keyed):
    sv, url = keyed
    s3 = s3_client(url)
    s3.put_object(Bucket="qh7", Key="k", Body=b"old\n")
    s3.put_object(Bucket="qh7", Key="fits", Body=b"x", Metadata={"k": "v" * 2047})  # 1 + 2047 bytes
    for call in (lambda: s3.put_object(Bucket="qh7", Key="k", Body=b"new\n", Metadata={"k": "v" * 2048}),
                 lambda: s3.copy_object(Bucket="qh7", Key="k", CopySource="qh7/fits", MetadataDirective="REPLACE",
                                        Metadata={"k": "v" * 2048})):
        with pytest.raises(s3.exceptions.ClientError) as e:
            call()
        assert e.value.response["Error"]["Code"] == "MetadataTooLarge"
        assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 400
    assert sv.store.get("k") == b"old\n"


def raw_signed_put(url, key, body, headers):
    """A PUT signed as botocore signs its texts, its header values then sent as UTF-8 bytes."""
    h = sign("PUT", f"{url}/qh7/{key}", body, headers)
    s = connect(url)
    head = f"PUT /qh7/{key} HTTP/1.1\r\nHost: {url.rsplit('/', 1)[1]}\r\n".encode() + b"".join(
        f"{k}: {v}\r\n".encode("utf-8") for k, v in h.items()) + f"Content-Length: {len(body)}\r\n\r\n".encode()
    s.sendall(head + body)
    got = read_reply(s.makefile("rb"))
    s.close()
    return got


@pytest.mark.timeout(120)
def test_metadata_with_bytes_above_0x7f_verifies_as_the_client_signed_it(keyed):
    sv, url = keyed
    s3 = s3_client(url)

    def latin1_value(params, **kw):  # a text header value, which botocore sends as it can
        params["headers"]["x-amz-meta-note"] = "caf\xe9"

    s3.meta.events.register("before-call.s3.PutObject", latin1_value)
    s3.put_object(Bucket="qh7", Key="a", Body=b"a\n")
    # bytes above 0x7f signed as the bytes themselves (as Go and curl sign them)
    st, _h, body = raw_signed_put(url, "b", b"b\n", {"x-amz-meta-note": "caf\xe9 \u2713"})
    assert st == 200, body
    plain = s3_client(url)
    for key in ("a", "b"):
        sent = plain.head_object(Bucket="qh7", Key=key)["ResponseMetadata"]["HTTPHeaders"]["x-amz-meta-note"]
        assert sent.encode("latin-1") in ("caf\xe9".encode("utf-8"), "caf\xe9".encode("latin-1"),
                                          "caf\xe9 \u2713".encode("utf-8"))
    # a wrong signature is still refused
    h = sign("PUT", f"{url}/qh7/c", b"c\n", {"x-amz-meta-note": "caf\xe9"}, sk="other")
    h["Content-Length"] = "2"
    st, _h, body = request(url, "PUT", "/qh7/c", body=b"c\n", headers=h)
    assert st == 403 and b"signature mismatch" in body and sv.store.get("c") is None


@pytest.mark.timeout(120)
def test_errors_name_their_request_and_if_match_on_a_missing_key_is_404(keyed):
    sv, url = keyed
    s3 = s3_client(url)
    with pytest.raises(s3.exceptions.ClientError) as e:
        s3.put_object(Bucket="qh7", Key="none", Body=b"x", IfMatch='"' + "0" * 32 + '"')
    r = e.value.response
    assert r["ResponseMetadata"]["HTTPStatusCode"] == 404 and r["Error"]["Code"] == "NoSuchKey"
    assert sv.store.get("none") is None
    rid = r["ResponseMetadata"]["HTTPHeaders"]["x-amz-request-id"]
    assert len(rid) == 16 and r["ResponseMetadata"]["RequestId"] == rid
    st, hdrs, body = request(url, "GET", "/qh7/missing", headers=sign("GET", f"{url}/qh7/missing"))
    assert st == 404 and f"<RequestId>{hdrs['x-amz-request-id']}</RequestId></Error>".encode() in body
    assert hdrs["x-amz-request-id"] != rid


@pytest.mark.timeout(120)
def test_a_request_that_fails_is_answered_500_with_one_log_line(keyed, capfd):
    sv, url = keyed
    s3 = s3_client(url)
    s3.put_object(Bucket="qh7", Key="bad", Body=b"bad\n" * 100)
    with open(os.path.join(sv.store.root, "bad.qh7"), "r+b") as f:
        f.truncate(20)
    capfd.readouterr()
    st, hdrs, body = request(url, "GET", "/qh7/bad", headers=sign("GET", f"{url}/qh7/bad"))
    assert st == 500 and b"<Code>InternalError</Code>" in body and hdrs["connection"] == "close"
    err = [line for line in capfd.readouterr().err.splitlines() if line.strip()]
    assert len(err) == 1 and err[0].startswith("qh7-cloud: error: GET /qh7/bad from 127.0.0.1:")
    assert "damaged archive" in err[0] and "Traceback" not in err[0]
    s3.put_object(Bucket="qh7", Key="good", Body=b"good\n")  # the service goes on
    assert s3.get_object(Bucket="qh7", Key="good")["Body"].read() == b"good\n"


def aws(tmp_path, url, *args):
    env = aws_env(tmp_path)
    exe = os.path.join(os.path.dirname(sys.executable), "aws")
    out = subprocess.run([exe, *args, "--endpoint-url", url], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.timeout(300)
def test_aws_command_line_keeps_metadata_and_headers(keyed, tmp_path):
    sv, url = keyed
    src = tmp_path / "f.txt"
    src.write_bytes(b"hello\n")
    aws(tmp_path, url, "s3", "cp", str(src), "s3://qh7/f.txt", "--metadata", "mtime=12.5,who=me",
        "--cache-control", "no-cache", "--content-disposition", "inline", "--content-language", "en",
        "--content-encoding", "identity", "--expires", "2037-10-21T07:28:00Z")
    head = json.loads(aws(tmp_path, url, "s3api", "head-object", "--bucket", "qh7", "--key", "f.txt"))
    assert head["Metadata"] == {"mtime": "12.5", "who": "me"} and head["ETag"] == '"%s"' % hashlib.md5(
        b"hello\n").hexdigest()
    assert (head["CacheControl"], head["ContentDisposition"], head["ContentLanguage"], head["ContentEncoding"]) == (
        "no-cache", "inline", "en", "identity") and "2037" in head["Expires"]
    aws(tmp_path, url, "s3", "cp", "s3://qh7/f.txt", "s3://qh7/g.txt")  # a copy keeps them
    assert json.loads(aws(tmp_path, url, "s3api", "head-object", "--bucket", "qh7", "--key", "g.txt"))[
        "Metadata"] == {"mtime": "12.5", "who": "me"}
    aws(tmp_path, url, "s3", "cp", "s3://qh7/f.txt", "s3://qh7/h.txt", "--metadata-directive", "REPLACE",
        "--metadata", "x=1")
    h = json.loads(aws(tmp_path, url, "s3api", "head-object", "--bucket", "qh7", "--key", "h.txt"))
    assert h["Metadata"] == {"x": "1"} and "CacheControl" not in h


def etag(data):
    return '"%s"' % hashlib.md5(data).hexdigest()


WRONG = '"' + "0" * 32 + '"'


@pytest.mark.timeout(180)
def test_conditional_deletes_delete_only_what_they_name(keyed, tmp_path):
    """DELETE with If-Match and DeleteObjects with an ETag per key: a tag that does not name the
    object deletes nothing (412, per key in DeleteObjects), a missing key is 404 NoSuchKey, the
    right tag deletes; through boto3, the aws command line and curl."""
    sv, url = keyed
    s3 = s3_client(url)
    for k in ("a", "b", "c", "d"):
        s3.put_object(Bucket="qh7", Key=k, Body=k.encode() * 10)
    # boto3: a wrong tag, a tag on a missing key, then the right tag
    for key, tag, status, code in [("a", WRONG, 412, "PreconditionFailed"), ("none", WRONG, 404, "NoSuchKey")]:
        with pytest.raises(s3.exceptions.ClientError) as e:
            s3.delete_object(Bucket="qh7", Key=key, IfMatch=tag)
        assert (e.value.response["ResponseMetadata"]["HTTPStatusCode"], e.value.response["Error"]["Code"]) == \
            (status, code)
    assert sv.store.get("a") == b"a" * 10
    s3.delete_object(Bucket="qh7", Key="a", IfMatch=etag(b"a" * 10))
    assert sv.store.get("a") is None
    # DeleteObjects: per key
    r = s3.delete_objects(Bucket="qh7", Delete={"Objects": [
        {"Key": "b", "ETag": WRONG}, {"Key": "c", "ETag": etag(b"c" * 10)}, {"Key": "gone", "ETag": WRONG},
        {"Key": "d"}]})
    assert sorted((x["Key"], x["Code"]) for x in r["Errors"]) == [("b", "PreconditionFailed"), ("gone", "NoSuchKey")]
    assert sorted(x["Key"] for x in r["Deleted"]) == ["c", "d"]
    assert sv.store.list_keys() == ["b"] and sv.store.get("b") == b"b" * 10
    # the aws command line
    env = aws_env(tmp_path)
    aws = [os.path.join(os.path.dirname(sys.executable), "aws"), "s3api", "delete-object", "--endpoint-url", url,
           "--bucket", "qh7", "--key", "b"]
    out = subprocess.run(aws + ["--if-match", WRONG], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode != 0 and "PreconditionFailed" in out.stderr and sv.store.get("b") == b"b" * 10
    # curl, signed
    h = sign("DELETE", f"{url}/qh7/b", b"", {"If-Match": WRONG})
    st, _h, body = request(url, "DELETE", "/qh7/b", headers=h)
    assert st == 412 and b"PreconditionFailed" in body and sv.store.get("b") == b"b" * 10
    out = subprocess.run(aws + ["--if-match", etag(b"b" * 10)], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert sv.store.list_keys() == [] and sv.store.stats["deletes"] == 4


@pytest.mark.timeout(120)
def test_a_copy_onto_itself_needs_new_metadata_and_get_takes_response_overrides(keyed):
    sv, url = keyed
    s3 = s3_client(url)
    s3.put_object(Bucket="qh7", Key="r.csv", Body=b"a,b\n1,2\n", Metadata={"v": "1"}, ContentType="text/csv")
    with pytest.raises(s3.exceptions.ClientError) as e:
        s3.copy_object(Bucket="qh7", Key="r.csv", CopySource="qh7/r.csv")
    assert (e.value.response["ResponseMetadata"]["HTTPStatusCode"], e.value.response["Error"]["Code"]) == \
        (400, "InvalidRequest")
    assert s3.head_object(Bucket="qh7", Key="r.csv")["Metadata"] == {"v": "1"}
    s3.copy_object(Bucket="qh7", Key="r.csv", CopySource="qh7/r.csv", Metadata={"v": "2"}, MetadataDirective="REPLACE",
                   ContentType="text/csv")
    assert s3.head_object(Bucket="qh7", Key="r.csv")["Metadata"] == {"v": "2"}
    # response-* parameters replace the reply's own headers; the object keeps its own
    r = s3.get_object(Bucket="qh7", Key="r.csv", ResponseContentType="application/x-test",
                      ResponseContentDisposition='attachment; filename="x.csv"', ResponseCacheControl="no-store",
                      ResponseContentLanguage="de", ResponseExpires="Wed, 21 Oct 2037 07:28:00 GMT",
                      ResponseContentEncoding="identity")
    assert r["Body"].read() == b"a,b\n1,2\n"
    assert (r["ContentType"], r["ContentDisposition"], r["CacheControl"], r["ContentLanguage"],
            r["ContentEncoding"]) == ("application/x-test", 'attachment; filename="x.csv"', "no-store", "de",
                                      "identity")
    assert r["ResponseMetadata"]["HTTPHeaders"]["expires"] == "Wed, 21 Oct 2037 07:28:00 GMT"
    assert s3.head_object(Bucket="qh7", Key="r.csv")["ContentType"] == "text/csv"
    # a value that would break the reply's header lines is refused
    path = "/qh7/r.csv?response-content-type=text%2Fplain%0D%0AX-Injected%3A%201"
    st, hdrs, _b = request(url, "GET", path, headers=sign("GET", f"{url}{path}"))
    assert st == 400 and "x-injected" not in {k.lower() for k in hdrs}


@pytest.mark.timeout(120)
def test_a_metadata_byte_above_0x7f_comes_back_as_it_was_sent(keyed, tmp_path):
    """curl sends and signs the byte E9 as it is; HEAD and GET give back the same byte."""
    sv, url = keyed
    body = tmp_path / "b"
    body.write_bytes(b"b\n")
    empty = hashlib.sha256(b"").hexdigest()
    base = [b"curl", b"-s", b"--aws-sigv4", b"aws:amz:us-east-1:s3", b"--user", b"AK:SK"]
    out = subprocess.run(base + [b"-H", b"x-amz-content-sha256: " + hashlib.sha256(b"b\n").hexdigest().encode(),
                                 b"-H", b"x-amz-meta-note: caf\xe9", b"-T", str(body).encode(),
                                 f"{url}/qh7/k".encode()], capture_output=True, timeout=60)
    assert out.returncode == 0 and sv.store.get("k") == b"b\n"
    for extra in ([b"-I"], [b"-o", b"/dev/null", b"-D", b"-"]):
        out = subprocess.run(base + [b"-H", b"x-amz-content-sha256: " + empty.encode(), *extra,
                                     f"{url}/qh7/k".encode()], capture_output=True, timeout=60)
        assert b"\r\nx-amz-meta-note: caf\xe9\r\n" in out.stdout, out.stdout
