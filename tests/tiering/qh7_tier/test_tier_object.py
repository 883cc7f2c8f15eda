"""Tiering of one bucket object against a real S3 endpoint: verified archive beside the
original, skip and dry-run rules, deletion only after a confirmed upload, and a private working
folder that never outlives the call."""
import hashlib
import os

import pytest

from tier_fixtures import Client, bucket, csv_bytes, jsonl_bytes, keys, log_bytes, private_tmp, read, s3, s3_env, s3_url  # noqa: F401

qh7_tier = pytest.importorskip("qh7_tier")
qh7 = pytest.importorskip("qh7")

KINDS = {"t/a.csv": csv_bytes(), "app.log": log_bytes(), "e.jsonl": jsonl_bytes()}
RECORD = ["key", "qh7_key", "action", "orig_bytes", "compressed_bytes", "ratio", "sha256", "codec", "ts"]


class Log(list):
    def __call__(self, line):
        assert isinstance(line, str)
        self.append(line)



def restored(s3, bucket, key, tmp_path):
    arc = tmp_path / "got.qh7"
    arc.write_bytes(read(s3, bucket, key + ".qh7"))
    qh7.decompress(str(arc), str(tmp_path / "got"))
    return (tmp_path / "got").read_bytes()


def leftovers(d):
    return [n for n in os.listdir(d) if n.startswith(".qh7work.") and n.endswith(".qh7tier")]


def tier(s3, bucket, key, delete=False, dry=False):
    log = Log()
    return qh7_tier.tier_object(s3, bucket, key, delete_original=delete, dry_run=dry, log=log), log


@pytest.mark.parametrize("key", list(KINDS))
def test_tier_object_writes_a_verified_archive(s3, bucket, private_tmp, tmp_path, key):
    data = KINDS[key]
    local = tmp_path / "local"
    local.write_bytes(data)
    s3.put_object(Bucket=bucket, Key=key, Body=data)
    rec, log = tier(s3, bucket, key)
    assert list(rec) == RECORD
    comp = len(read(s3, bucket, key + ".qh7"))
    assert rec["key"] == key and rec["qh7_key"] == key + ".qh7" and rec["action"] == "tiered"
    assert rec["orig_bytes"] == len(data) and rec["compressed_bytes"] == comp
    assert rec["ratio"] == round(len(data) / max(1, comp), 2)
    assert rec["sha256"] == hashlib.sha256(data).hexdigest()
    assert rec["codec"] == qh7.auto_select(str(local), optimize="query")[0]
    assert type(rec["ts"]) is int
    assert log == [f"  tiered {key}: {len(data):,} -> {comp:,} ({rec['ratio']!r}x)"]
    assert restored(s3, bucket, key, tmp_path) == data
    assert read(s3, bucket, key) == data
    assert leftovers(private_tmp) == []


def test_archive_present_skips_and_dry_run_touches_nothing(s3, bucket, private_tmp):
    s3.put_object(Bucket=bucket, Key="a.csv", Body=csv_bytes())
    s3.put_object(Bucket=bucket, Key="b.csv", Body=csv_bytes())
    spy = Client(s3)
    rec, log = tier(spy, bucket, "a.csv", dry=True)
    assert rec == {"key": "a.csv", "action": "would_tier"} and list(rec) == ["key", "action"]
    assert log == ["  would tier: a.csv"] and spy.calls == ["head_object"]
    assert keys(s3, bucket) == ["a.csv", "b.csv"] and os.listdir(private_tmp) == []

    tier(s3, bucket, "a.csv")
    for dry in (False, True):
        spy = Client(s3)
        rec, log = tier(spy, bucket, "a.csv", dry=dry)
        assert rec is None and log == ["  skip (already tiered): a.csv"] and spy.calls == ["head_object"]
    assert keys(s3, bucket) == ["a.csv", "a.csv.qh7", "b.csv"]


def test_delete_original_after_the_confirmed_upload(s3, bucket, private_tmp, tmp_path):
    data = log_bytes()
    s3.put_object(Bucket=bucket, Key="d/app.log", Body=data)
    spy = Client(s3)
    rec, log = tier(spy, bucket, "d/app.log", delete=True)
    assert list(rec) == RECORD + ["original_deleted"] and rec["original_deleted"] is True
    assert log[0].endswith("x)  [original deleted]")
    assert spy.calls.index("upload_file") < spy.calls.index("delete_object")
    assert keys(s3, bucket) == ["d/app.log.qh7"]
    assert restored(s3, bucket, "d/app.log", tmp_path) == data
    assert leftovers(private_tmp) == []


def test_upload_of_other_bytes_keeps_the_original(s3, bucket, private_tmp):
    data = csv_bytes()
    s3.put_object(Bucket=bucket, Key="a.csv", Body=data)

    def short_upload(path, b, k):
        s3.put_object(Bucket=b, Key=k, Body=open(path, "rb").read()[:-3])

    spy = Client(s3, upload_file=short_upload)
    with pytest.raises(RuntimeError) as e:
        tier(spy, bucket, "a.csv", delete=True)
    size = len(read(s3, bucket, "a.csv.qh7"))
    assert str(e.value) == f"uploaded archive size mismatch for a.csv.qh7: {size} != {size + 3}"
    assert "delete_object" not in spy.calls
    assert read(s3, bucket, "a.csv") == data
    assert leftovers(private_tmp) == []


def test_read_back_that_differs_is_reported_not_uploaded(s3, bucket, private_tmp, monkeypatch):
    s3.put_object(Bucket=bucket, Key="a.csv", Body=csv_bytes())
    real = qh7.decompress

    def bad_decompress(src, dst):
        real(src, dst)
        with open(dst, "ab") as f:
            f.write(b"x")

    monkeypatch.setattr(qh7, "decompress", bad_decompress)
    spy = Client(s3)
    rec, log = tier(spy, bucket, "a.csv", delete=True)
    assert rec == {"key": "a.csv", "action": "verify_failed"} and list(rec) == ["key", "action"]
    assert log == ["  !! VERIFY FAILED, not tiering: a.csv"]
    assert "upload_file" not in spy.calls and "delete_object" not in spy.calls
    assert keys(s3, bucket) == ["a.csv"] and leftovers(private_tmp) == []


def refuse(*a, **k):
    print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
    raise SystemExit(2)


def stray_then_fail(codec, src, out, *a, **k):
    with open(out, "wb") as f:
        f.write(b"half")
    with open(os.path.join(os.path.dirname(out), ".out.qh7.tmp123"), "wb") as f:
        f.write(b"half")
    raise ValueError("codec broke")


@pytest.mark.parametrize("key, patch, kind", [
    ("a.csv", ("compress", refuse), SystemExit),
    ("a.csv", ("compress", stray_then_fail), ValueError),
    ("a.csv", ("auto_select", lambda *a, **k: (_ for _ in ()).throw(OSError(5, "sniff failed"))), OSError),
    ("missing.csv", None, Exception),
])
def test_failures_reach_the_caller_and_leave_no_folder(s3, bucket, private_tmp, monkeypatch, key, patch, kind):
    s3.put_object(Bucket=bucket, Key="a.csv", Body=csv_bytes())
    if patch:
        monkeypatch.setattr(qh7, *patch)
    spy = Client(s3)
    with pytest.raises(kind) as e:
        tier(spy, bucket, key, delete=True)
    if kind is SystemExit:
        assert e.value.code == 2
    assert "upload_file" not in spy.calls and "delete_object" not in spy.calls
    assert keys(s3, bucket) == ["a.csv"]
    assert os.listdir(private_tmp) == []


def test_archive_larger_than_its_original_is_uploaded(s3, bucket, private_tmp):
    s3.put_object(Bucket=bucket, Key="t.csv", Body=b"a,b\n1,2\n")
    rec, log = tier(s3, bucket, "t.csv")
    assert rec["compressed_bytes"] > rec["orig_bytes"] and rec["ratio"] < 1
    assert keys(s3, bucket) == ["t.csv", "t.csv.qh7"]
