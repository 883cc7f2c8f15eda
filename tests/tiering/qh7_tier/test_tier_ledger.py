"""The object ledger at the bucket root: chained lines, what a rewrite keeps, and a stored
ledger that cannot be read is never replaced."""
import hashlib
import json

import pytest

from tier_fixtures import Client, bucket, read, s3, s3_env, s3_url  # noqa: F401

qh7_tier = pytest.importorskip("qh7_tier")
botocore = pytest.importorskip("botocore")

LK = ".qh7_tier_ledger.jsonl"


def record(key, n=100, c=40):
    return {"key": key, "qh7_key": key + ".qh7", "action": "tiered", "orig_bytes": n, "compressed_bytes": c,
            "ratio": round(n / c, 2), "sha256": "ab" * 32, "codec": "log", "ts": 1700000000}


def chained(prev, recs):
    out = []
    for r in recs:
        c = hashlib.sha256((prev + json.dumps(r, sort_keys=True)).encode()).hexdigest()
        out.append(json.dumps({**r, "chain": c}))
        prev = c
    return out


PREV = json.dumps({**record("old"), "chain": "c" * 64})
CR = json.dumps({**record("cr"), "chain": "d" * 64}) + "\r"


@pytest.mark.parametrize("stored, kept, prev", [
    (None, [], ""),
    ("", [], ""),
    (" \n\t\n", [], ""),
    (PREV, [PREV], "c" * 64),                               # no final line end
    (PREV + "\n", [PREV], "c" * 64),
    ("\n" + PREV + "\n  \n\u00a0\n" + PREV + "\n\n", [PREV, PREV], "c" * 64),   # blank lines dropped
    (PREV + "\n" + CR + "\n", [PREV, CR], "d" * 64),        # a CR end stays, its chain is read
    ("\u00e9t\u00e9\n" + PREV + "\n", ["\u00e9t\u00e9", PREV], "c" * 64),   # carried over byte for byte
])
def test_append_continues_the_chain(s3, bucket, stored, kept, prev):
    if stored is not None:
        s3.put_object(Bucket=bucket, Key=LK, Body=stored.encode())
    recs = [record("a.csv"), record("b/c.log", 7, 9)]
    qh7_tier.append_ledger(s3, bucket, recs)
    body = read(s3, bucket, LK)
    assert body == ("\n".join(kept + chained(prev, recs)) + "\n").encode()
    lines = body.decode().split("\n")[-3:-1]
    assert [list(json.loads(x)) for x in lines] == [list(recs[0]) + ["chain"]] * 2

    more = [record("z.json")]
    qh7_tier.append_ledger(s3, bucket, more)   # a second append starts from the last line
    last = json.loads(lines[-1])["chain"]
    assert read(s3, bucket, LK) == body + (chained(last, more)[0] + "\n").encode()



def denied(**k):
    raise botocore.exceptions.ClientError({"Error": {"Code": "AccessDenied", "Message": "no"}}, "GetObject")


@pytest.mark.parametrize("stored, over, why", [
    (b"\xff\xfe\n", {}, "'utf-8' codec can't decode"),
    (PREV.encode() + b"\n{not json\n", {}, "last line is not JSON"),
    (b"[1, 2]\n", {}, "text chain"),
    (json.dumps(record("x")).encode() + b"\n", {}, "text chain"),
    (json.dumps({"chain": 5}).encode() + b"\n", {}, "text chain"),
    (PREV.encode() + b"\n", {"get_object": denied}, "AccessDenied"),
])
def test_unreadable_ledger_fails_before_any_write(s3, bucket, stored, over, why):
    s3.put_object(Bucket=bucket, Key=LK, Body=stored)
    spy = Client(s3, **over)
    with pytest.raises(RuntimeError) as e:
        qh7_tier.append_ledger(spy, bucket, [record("a.csv")])
    assert str(e.value).startswith("ledger unreadable, not rewritten: ") and why in str(e.value)
    assert "put_object" not in spy.calls
    assert read(s3, bucket, LK) == stored


def test_nothing_to_add_sends_no_request(s3, bucket):
    spy = Client(s3)
    qh7_tier.append_ledger(spy, bucket, [])
    assert spy.calls == []


def test_missing_bucket_is_not_a_missing_ledger(s3):
    with pytest.raises(RuntimeError, match="ledger unreadable, not rewritten: .*NoSuchBucket"):
        qh7_tier.append_ledger(s3, "no-such-bucket-here", [record("a")])
