"""Passes over a bucket: lazy paged listing, the age and candidate rules, one ledger write
after the last object, and the totals line."""
import json
import time
import types

import pytest

from tier_fixtures import Client, bucket, csv_bytes, keys, log_bytes, private_tmp, read, s3, s3_env, s3_url  # noqa: F401

qh7_tier = pytest.importorskip("qh7_tier")

LK = ".qh7_tier_ledger.jsonl"


def options(bucket, **kw):
    o = dict(bucket=bucket, endpoint=None, region=None, access_key=None, secret_key=None, prefix="",
             older_than="0", include="*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl", delete_original=False,
             interval=300, once=True, dry_run=False, now=None)
    o.update(kw)
    return types.SimpleNamespace(**o)



def run(s3, opts):
    log = []
    return qh7_tier.run_once(s3, opts, log.append), log


def ledger(s3, bucket):
    return [json.loads(x) for x in read(s3, bucket, LK).decode().splitlines()]


def test_listing_is_paged_and_lazy(s3, bucket):
    for i in range(5):
        s3.put_object(Bucket=bucket, Key=f"p/{i}.csv", Body=b"x")
    s3.put_object(Bucket=bucket, Key="q.csv", Body=b"x")
    seen = []

    def small_pages(**kw):
        seen.append(dict(kw))
        return s3.list_objects_v2(MaxKeys=2, **kw)

    it = qh7_tier.iter_objects(Client(s3, list_objects_v2=small_pages), bucket, "p/")
    assert seen == []
    first = [next(it)["Key"], next(it)["Key"]]
    assert len(seen) == 1 and seen[0] == {"Bucket": bucket, "Prefix": "p/"}
    rest = [e["Key"] for e in it]
    assert first + rest == [f"p/{i}.csv" for i in range(5)]
    assert len(seen) == 3 and all(s["ContinuationToken"] for s in seen[1:])
    assert [e["Key"] for e in qh7_tier.iter_objects(s3, bucket)] == sorted([f"p/{i}.csv" for i in range(5)] + ["q.csv"])


class Pages:
    def __init__(self, *pages):
        self.pages, self.calls = list(pages), []

    def list_objects_v2(self, **kw):
        self.calls.append(kw)
        return self.pages.pop(0)


def test_listing_edge_pages():
    fake = Pages({"IsTruncated": True, "NextContinuationToken": "t1"}, {"Contents": [{"Key": "a"}]})
    assert [e["Key"] for e in qh7_tier.iter_objects(fake, "b")] == ["a"]
    assert fake.calls[1] == {"Bucket": "b", "Prefix": "", "ContinuationToken": "t1"}
    for bad in ({"Contents": [{"Key": "a"}], "IsTruncated": True}, {"IsTruncated": True, "NextContinuationToken": ""}):
        it = qh7_tier.iter_objects(Pages(bad), "b")
        with pytest.raises(RuntimeError, match="^listing truncated without a continuation token$"):
            list(it)


def test_pass_tiers_candidates_and_ledgers_once(s3, bucket, private_tmp):
    s3.put_object(Bucket=bucket, Key="a.csv", Body=csv_bytes())
    s3.put_object(Bucket=bucket, Key="logs/b.log", Body=log_bytes())
    s3.put_object(Bucket=bucket, Key="c.gz", Body=b"\x1f\x8b")
    s3.put_object(Bucket=bucket, Key="d.bin", Body=b"bin")
    spy = Client(s3)
    res, log = run(spy, options(bucket, now=time.time() + 5))
    assert [(r["key"], r["action"]) for r in res] == [("a.csv", "tiered"), ("logs/b.log", "tiered")]
    # each object's line is written as the object completes, before the next is listed
    assert spy.calls.count("put_object") == 2 and spy.calls[-1] == "put_object"
    assert spy.calls.index("put_object") < spy.calls.index("download_file", spy.calls.index("upload_file"))
    reclaimed = sum(r["orig_bytes"] - r["compressed_bytes"] for r in res)
    assert log[-1] == f"== tiered 2 object(s); reclaimed {reclaimed:,} bytes =="
    assert [r["key"] for r in ledger(s3, bucket)] == ["a.csv", "logs/b.log"]

    spy = Client(s3)
    res, log = run(spy, options(bucket))
    assert res == [] and log == ["  skip (already tiered): a.csv", "  skip (already tiered): logs/b.log",
                                 "== tiered 0 object(s); reclaimed 0 bytes =="]
    assert "get_object" not in spy.calls and "put_object" not in spy.calls and "download_file" not in spy.calls


def test_age_rule_uses_now_and_the_threshold(s3, bucket, private_tmp):
    s3.put_object(Bucket=bucket, Key="a.csv", Body=csv_bytes())
    mod = qh7_tier._epoch(s3.head_object(Bucket=bucket, Key="a.csv")["LastModified"])
    res, log = run(s3, options(bucket, older_than="1h", now=mod + 3599.5))
    assert res == [] and log == ["== tiered 0 object(s); reclaimed 0 bytes =="]
    res, _ = run(s3, options(bucket, older_than="1h", now=mod + 3600))   # exactly as old: tiered
    assert [r["key"] for r in res] == ["a.csv"] and abs(res[0]["ts"] - time.time()) < 120


def test_dry_run_never_touches_the_ledger(s3, bucket, private_tmp):
    s3.put_object(Bucket=bucket, Key="a.csv", Body=csv_bytes())
    s3.put_object(Bucket=bucket, Key=LK, Body=b"not json\n")
    spy = Client(s3)
    res, log = run(spy, options(bucket, dry_run=True, now=time.time() + 5))
    assert res == [{"key": "a.csv", "action": "would_tier"}]
    assert log == ["  would tier: a.csv", "== tiered 0 object(s); reclaimed 0 bytes =="]
    assert set(spy.calls) == {"list_objects_v2", "head_object"}


def test_prefix_lists_below_it_and_ledgers_at_the_root(s3, bucket, private_tmp):
    for k in ("x/a.csv", "y/b.csv"):
        s3.put_object(Bucket=bucket, Key=k, Body=csv_bytes())
    now = time.time() + 5
    assert [r["key"] for r in run(s3, options(bucket, prefix="x/", now=now))[0]] == ["x/a.csv"]
    assert [r["key"] for r in run(s3, options(bucket, prefix="y/", now=now))[0]] == ["y/b.csv"]
    recs = ledger(s3, bucket)
    assert [r["key"] for r in recs] == ["x/a.csv", "y/b.csv"]
    assert "x/" + LK not in keys(s3, bucket)


def test_empty_include_and_negative_reclaim(s3, bucket, private_tmp):
    s3.put_object(Bucket=bucket, Key="t.dat", Body=b"a,b\n1,2\n")
    s3.put_object(Bucket=bucket, Key="u.qh7", Body=b"x")
    spy = Client(s3)
    res, log = run(spy, options(bucket, include=" , ,", now=time.time() + 5))
    assert [r["key"] for r in res] == ["t.dat"]
    loss = res[0]["orig_bytes"] - res[0]["compressed_bytes"]
    assert loss < 0 and log[-1] == f"== tiered 1 object(s); reclaimed {loss:,} bytes =="


def test_empty_bucket_sends_no_ledger_request(s3, bucket):
    spy = Client(s3)
    res, log = run(spy, options(bucket))
    assert res == [] and log == ["== tiered 0 object(s); reclaimed 0 bytes =="] and spy.calls == ["list_objects_v2"]


def test_error_mid_pass_keeps_the_lines_of_the_objects_done(s3, bucket, private_tmp, monkeypatch):
    s3.put_object(Bucket=bucket, Key="a.csv", Body=csv_bytes())
    s3.put_object(Bucket=bucket, Key="b.csv", Body=csv_bytes())
    real = qh7_tier.tier_object

    def second_fails(s3_, b, key, **kw):
        if key == "b.csv":
            raise OSError(28, "No space left on device")
        return real(s3_, b, key, **kw)

    monkeypatch.setattr(qh7_tier, "tier_object", second_fails)
    log = []
    with pytest.raises(OSError):
        qh7_tier.run_once(s3, options(bucket, now=time.time() + 5), log.append)
    assert not any(x.startswith("==") for x in log)
    assert keys(s3, bucket) == [LK, "a.csv", "a.csv.qh7", "b.csv"]
    assert [r["key"] for r in ledger(s3, bucket)] == ["a.csv"]
    monkeypatch.setattr(qh7_tier, "tier_object", real)
    res, log = run(s3, options(bucket, now=time.time() + 5))
    assert log[0] == "  skip (already tiered): a.csv" and [r["key"] for r in res] == ["b.csv"]
    assert [r["key"] for r in ledger(s3, bucket)] == ["a.csv", "b.csv"]


@pytest.mark.parametrize("older", ["xd", "", "inf"])
def test_bad_threshold_fails_the_pass_first(s3, bucket, older):
    spy = Client(s3)
    with pytest.raises((ValueError, OverflowError)):
        run(spy, options(bucket, older_than=older))
    assert spy.calls == []
