import hashlib
import json
import subprocess
import sys
import urllib.error
import urllib.request

import boto3
import botocore
import pytest
import qh7_cloud
from cloud_fixtures import curl_env, s3_client, table_csv


@pytest.fixture
def served(tmp_path):
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    yield sv, url
    sv.stop()


def client(url):
    return s3_client(url, key="k", secret="s", read_timeout=60)


def post(url, body, headers=None):
    req = urllib.request.Request(url, data=body, method="POST", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@pytest.mark.timeout(120)
def test_boto3_round_trip(served):
    sv, url = served
    s3 = client(url)
    data = table_csv(200)
    put = s3.put_object(Bucket="qh7", Key="t.csv", Body=data)
    h = put["ResponseMetadata"]["HTTPHeaders"]
    tag = '"' + hashlib.md5(data).hexdigest() + '"'
    assert h["x-qh7-codec"] == "qcolumnar" and put["ETag"] == tag and h["x-qh7-original-bytes"] == str(len(data))
    got = s3.get_object(Bucket="qh7", Key="t.csv")
    assert got["Body"].read() == data and got["ETag"] == tag
    part = s3.get_object(Bucket="qh7", Key="t.csv", Range="bytes=0-9")
    assert part["Body"].read() == data[:10] and part["ContentRange"] == f"bytes 0-9/{len(data)}"
    s3.put_object(Bucket="qh7", Key="a/b.txt", Body=b"hello\n")
    listing = s3.list_objects_v2(Bucket="qh7")
    assert [o["Key"] for o in listing["Contents"]] == ["a/b.txt", "t.csv"]
    assert s3.list_objects_v2(Bucket="qh7", MaxKeys=0)["KeyCount"] == 0
    assert [o["Key"] for o in s3.list_objects_v2(Bucket="qh7", Prefix="a")["Contents"]] == ["a/b.txt"]
    assert s3.get_bucket_location(Bucket="qh7")["LocationConstraint"] == "us-east-1"
    assert s3.delete_object(Bucket="qh7", Key="a/b.txt")["ResponseMetadata"]["HTTPStatusCode"] == 204
    with pytest.raises(botocore.exceptions.ClientError) as e:
        s3.get_object(Bucket="qh7", Key="a/b.txt")
    assert e.value.response["Error"]["Code"] == "NoSuchKey"


@pytest.mark.timeout(120)
def test_sql_select_and_stats(served):
    sv, url = served
    sv.store.put("t.csv", table_csv(100))
    st, body = post(url + "/sql", json.dumps({"sql": "SELECT name FROM t.csv WHERE a BETWEEN 3 AND 4"}).encode())
    assert st == 200 and json.loads(body)["rows"] == [["n3"], ["n4"]]
    st, body = post(url + "/sql", b'{"sql": "SELECT"}')
    assert st == 400 and json.loads(body) == {"error": "expected a column name in the SELECT list"}
    st, body = post(url + "/sql", b"[1]")
    assert st == 400 and json.loads(body) == {"error": 'body must be {"sql": "..."}'}
    st, body = post(url + "/qh7/t.csv?select", json.dumps({"where": {"a": [10, 12]}, "select": ["name"]}).encode())
    assert st == 200 and json.loads(body)["rows"] == [["n10"], ["n11"], ["n12"]]
    st, body = post(url + "/qh7/t.csv?select", b"{bad")
    assert st == 400 and b"MalformedJSON" in body
    st, body = post(url + "/qh7/t.csv?select", json.dumps({"limit": -3}).encode())
    assert st == 200 and json.loads(body)["row_count"] == 0 and json.loads(body)["truncated"] is True
    with urllib.request.urlopen(url + "/_qh7/stats", timeout=30) as r:
        stats = json.loads(r.read())
    assert stats["sql"] == 1 and stats["objects"] == 1 and stats["pushdown_bytes_saved"] >= 0


@pytest.mark.timeout(60)
def test_bad_host_and_bodies(served):
    sv, url = served
    req = urllib.request.Request(url + "/qh7", headers={"Host": "evil.example"})
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(req, timeout=30)
    assert e.value.code == 403 and b"bad Host header" in e.value.read()
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                          "Transfer-Encoding: chunked", "--data-binary", "abc", url + "/qh7/x"],
                         capture_output=True, text=True, timeout=30, env=curl_env())
    assert out.stdout == "411"
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                          "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER", "--data-binary", "abc",
                          url + "/qh7/x"], capture_output=True, text=True, timeout=30, env=curl_env())
    assert out.stdout == "501" and sv.store.list_keys() == []


@pytest.mark.timeout(60)
def test_start_up_rules(tmp_path):
    with pytest.raises(ValueError, match="^access_key and secret_key must be set together$"):
        qh7_cloud.CloudService(str(tmp_path / "nope"), access_key="k")
    assert not (tmp_path / "nope").exists()
    sv = qh7_cloud.CloudService(str(tmp_path / "r"), host="0.0.0.0")
    with pytest.raises(RuntimeError, match="^refusing to bind non-loopback host without credentials$"):
        sv.start()
    out = subprocess.run([sys.executable, "-m", "qh7_cloud", "serve", str(tmp_path / "r"), "--host", "0.0.0.0"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 1 and "refusing to bind non-loopback host without credentials" in out.stderr


@pytest.mark.timeout(120)
def test_signed_requests(tmp_path):
    sv = qh7_cloud.CloudService(str(tmp_path / "r"), access_key="AK", secret_key="SK")
    url = sv.start()
    try:
        cfg = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1})
        s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id="AK",
                          aws_secret_access_key="SK", config=cfg)
        s3.put_object(Bucket="qh7", Key="k", Body=b"signed\n")
        assert s3.get_object(Bucket="qh7", Key="k")["Body"].read() == b"signed\n"
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(url + "/qh7/k", timeout=30)
        assert e.value.code == 403 and b"missing SigV4 Authorization header" in e.value.read()
    finally:
        sv.stop()
