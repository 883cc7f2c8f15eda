"""Uploads whose encode outlasts what clients wait: Go's client (rclone) takes at most five interim
replies, aws-cli a byte within its read time-out. The store answers a large upload by the answer
time with its bytes proven in a quick archive, and the best encode takes that archive's place
later under the same tag and bytes. The pauses are scaled down (an interim reply every 0.1 s, the
answer after 0.35 s), so real objects of a few MB, whose encodes take seconds, stand in for the
minutes a large object takes."""
import hashlib
import json
import os
import subprocess
import sys
import time

import pytest
import qh7_cloud
from cloud_fixtures import aws_env, s3_client
from conftest import shared_file

FILES = {"monaco.osm": "osm/monaco_2014.osm", "cities.tsv": "csv/geonames/cities15000.txt"}


@pytest.fixture
def slow(tmp_path, monkeypatch):
    paths = {k: shared_file(v) for k, v in FILES.items()}
    monkeypatch.setattr(qh7_cloud, "_PUT_KEEPALIVE_S", 0.1)
    monkeypatch.setattr(qh7_cloud, "_PUT_ANSWER_S", 0.35)
    local = tmp_path / "local"
    local.mkdir()
    for k, p in paths.items():
        (local / k).write_bytes(open(p, "rb").read())
    sv = qh7_cloud.CloudService(str(tmp_path / "root"), access_key="AK", secret_key="SK")
    url = sv.start()
    yield sv, url, local
    sv.stop()


def record(sv, key):
    with open(os.path.join(sv.store.root, key + ".qh7meta")) as f:
        return json.load(f)


def settled(sv, keys, timeout=240):
    """Waits until every key's best encode has taken the quick archive's place."""
    end = time.monotonic() + timeout
    while any(record(sv, k)["codec"] == "raw" for k in keys):
        assert time.monotonic() < end, "the best encodes did not end"
        time.sleep(0.2)
    return {k: record(sv, k) for k in keys}


def check_answered_then_settled(sv, local, keys, quick=None):
    """`quick`: the records as the uploads were answered (read now when not given)."""
    data = {k: (local / os.path.basename(k)).read_bytes() for k in keys}
    quick = quick or {k: record(sv, k) for k in keys}
    # the encodes outlasted the answer: the objects were answered from their quick archives (the
    # larger one's encode takes seconds longer than both uploads)
    assert quick["d/cities.tsv" if "d/cities.tsv" in quick else "cities.tsv"]["codec"] == "raw", quick
    assert all(sv.store.get(k) == data[k] for k in keys)
    best = settled(sv, keys)
    for k in keys:
        assert best[k]["md5"] == quick[k]["md5"] == hashlib.md5(data[k]).hexdigest()
        assert best[k]["sha256"] == quick[k]["sha256"] and best[k]["ts"] == quick[k]["ts"]
        assert best[k]["compressed_bytes"] < quick[k]["compressed_bytes"]
        assert sv.store.get(k) == data[k]
    assert sv.store.stats["puts"] == len(keys)


def rclone(tmp_path, url, *args):
    conf = tmp_path / "rclone.conf"
    conf.write_text(f"[q]\ntype = s3\nprovider = Other\nendpoint = {url}\naccess_key_id = AK\nsecret_access_key = SK\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "RCLONE_"))}
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    # no retries: every upload must succeed the first time
    out = subprocess.run(["rclone", "--config", str(conf), "--retries", "1", "--low-level-retries", "1", *args],
                         capture_output=True, timeout=240, env=env)
    assert out.returncode == 0, out.stderr.decode()
    return out


@pytest.mark.timeout(600)
def test_rclone_copy_and_check_of_objects_whose_encode_outlasts_its_interim_replies(slow, tmp_path):
    sv, url, local = slow
    rclone(tmp_path, url, "copy", str(local), "q:qh7/d")
    keys = ["d/" + k for k in FILES]
    check_answered_then_settled(sv, local, keys)
    rclone(tmp_path, url, "check", str(local), "q:qh7/d")


@pytest.mark.timeout(600)
def test_aws_cli_cp_of_objects_whose_encode_outlasts_its_read_timeout(slow, tmp_path):
    sv, url, local = slow
    env = aws_env(tmp_path)
    exe = os.path.join(os.path.dirname(sys.executable), "aws")
    # The client's read time-out is scaled with the store's own reply time on this machine now (a
    # loaded machine answers later, and encodes later too): the reply of a probe store to the same
    # uploads, times three, at least one second.
    probe = qh7_cloud.CloudService(str(tmp_path / "probe"), access_key="AK", secret_key="SK")
    purl = probe.start()
    try:
        s3 = s3_client(purl)
        reply = 0.0
        for k in FILES:
            t0 = time.monotonic()
            s3.put_object(Bucket="qh7", Key=k, Body=(local / k).read_bytes())
            reply = max(reply, time.monotonic() - t0)
        settled(probe, list(FILES))
    finally:
        probe.stop()
    read_timeout = max(1, int(3 * reply + 0.999))
    quick = {}
    for k in FILES:
        out = subprocess.run([exe, "s3", "cp", str(local / k), f"s3://qh7/{k}", "--endpoint-url", url,
                              "--cli-read-timeout", str(read_timeout)], capture_output=True, text=True, timeout=240,
                             env=env)
        assert out.returncode == 0, out.stderr
        quick[k] = record(sv, k)
    check_answered_then_settled(sv, local, list(FILES), quick)


@pytest.mark.timeout(600)
def test_a_copy_whose_encode_outlasts_the_answer_time_is_answered_in_time(slow):
    sv, url, local = slow
    import boto3
    import botocore.config

    cfg = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 0}, read_timeout=5)
    s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id="AK",
                      aws_secret_access_key="SK", config=cfg)
    data = (local / "cities.tsv").read_bytes()
    s3.put_object(Bucket="qh7", Key="src", Body=data, Metadata={"m": "1"})
    settled(sv, ["src"])
    out = s3.copy_object(Bucket="qh7", Key="dst", CopySource="qh7/src")
    assert out["CopyObjectResult"]["ETag"] == '"%s"' % hashlib.md5(data).hexdigest()
    assert record(sv, "dst")["codec"] == "raw"
    assert settled(sv, ["dst"])["dst"]["metadata"] == {"m": "1"} and sv.store.get("dst") == data


@pytest.mark.timeout(600)
def test_a_small_upload_that_finds_every_slot_taken_is_answered_in_time(slow, tmp_path, monkeypatch):
    _sv, _url, local = slow
    monkeypatch.setenv("QH7_CLOUD_MAX_ENCODES", "1")
    sv = qh7_cloud.CloudService(str(tmp_path / "one"), access_key="AK", secret_key="SK")
    url = sv.start()
    try:
        import boto3
        import botocore.config

        cfg = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 0}, read_timeout=5)
        s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id="AK",
                          aws_secret_access_key="SK", config=cfg)
        s3.put_object(Bucket="qh7", Key="big", Body=(local / "cities.tsv").read_bytes())
        assert record(sv, "big")["codec"] == "raw"  # its encode holds the one slot now
        small = b"small,table\n" + b"1,2\n" * 20000
        s3.put_object(Bucket="qh7", Key="small", Body=small)
        assert record(sv, "small")["codec"] == "raw"
        best = settled(sv, ["big", "small"])
        assert best["small"]["codec"] == "qcolumnar" and sv.store.get("small") == small
    finally:
        sv.stop()


@pytest.mark.timeout(600)
def test_an_object_left_in_its_quick_archive_by_a_stop_is_encoded_by_the_next_run(slow):
    sv, url, local = slow
    import boto3
    import botocore.config

    cfg = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 0})
    s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id="AK",
                      aws_secret_access_key="SK", config=cfg)
    data = (local / "cities.tsv").read_bytes()
    s3.put_object(Bucket="qh7", Key="k", Body=data)
    sv.stop()  # before its best encode ends
    quick = record(sv, "k")
    assert quick["codec"] == "raw"
    again = qh7_cloud.CloudService(sv.store.root)
    again.start()
    try:
        best = settled(again, ["k"])["k"]
        assert best["md5"] == quick["md5"] and best["compressed_bytes"] < quick["compressed_bytes"]
        assert again.store.get("k") == data
    finally:
        again.stop()


@pytest.mark.timeout(600)
def test_a_key_written_again_before_the_best_encode_ends_keeps_the_later_object(slow):
    sv, url, local = slow
    import boto3
    import botocore.config

    cfg = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 0})
    s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id="AK",
                      aws_secret_access_key="SK", config=cfg)
    s3.put_object(Bucket="qh7", Key="k", Body=(local / "cities.tsv").read_bytes())
    assert record(sv, "k")["codec"] == "raw"
    s3.put_object(Bucket="qh7", Key="k", Body=b"later\n")
    time.sleep(1)
    assert sv.store.get("k") == b"later\n" and record(sv, "k")["codec"] != "raw"
    s3.delete_object(Bucket="qh7", Key="k")
    s3.put_object(Bucket="qh7", Key="gone", Body=(local / "cities.tsv").read_bytes())
    s3.delete_object(Bucket="qh7", Key="gone")
    time.sleep(1)
    assert sv.store.list_keys() == []
