import calendar
import hashlib
import time

import pytest

s3b = pytest.importorskip("s3_bridge")

pytestmark = pytest.mark.timeout(60)

EMPTY = hashlib.sha256(b"").hexdigest()


def at(stamp):
    return calendar.timegm(time.strptime(stamp, "%Y%m%dT%H%M%SZ"))


@pytest.fixture
def clock(monkeypatch):
    def set_(t):
        monkeypatch.setattr(s3b, "_clock", lambda: t)
    return set_


# The published examples: (secret, access key, method, path, query, headers, string to sign, signature)
VECTORS = [
    ("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "AKIDEXAMPLE", "GET", "/", "Action=ListUsers&Version=2010-05-08",
     {"content-type": "application/x-www-form-urlencoded; charset=utf-8", "host": "iam.amazonaws.com",
      "x-amz-date": "20150830T123600Z"}, "iam", "content-type;host;x-amz-date",
     "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
     "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
     "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"),
    ("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "AKIDEXAMPLE", "GET", "/", "",
     {"host": "example.amazonaws.com", "x-amz-date": "20150830T123600Z"}, "service", "host;x-amz-date",
     "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
     "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
     "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"),
    ("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "AKIAIOSFODNN7EXAMPLE", "GET", "/test.txt", "",
     {"host": "examplebucket.s3.amazonaws.com", "range": "bytes=0-9", "x-amz-content-sha256": EMPTY,
      "x-amz-date": "20130524T000000Z"}, "s3", "host;range;x-amz-content-sha256;x-amz-date",
     "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
     "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
]


@pytest.mark.parametrize("secret,ak,method,path,query,headers,service,signed,sts,sig", VECTORS)
def test_published_vectors(clock, secret, ak, method, path, query, headers, service, signed, sts, sig):
    date = headers["x-amz-date"]
    assert s3b._sigv4_signature(secret, date, date[:8], "us-east-1", service, sts) == sig
    h = dict(headers)
    h.setdefault("x-amz-content-sha256", EMPTY)
    h["authorization"] = (f"AWS4-HMAC-SHA256 Credential={ak}/{date[:8]}/us-east-1/{service}/aws4_request,"
                          f"SignedHeaders={signed},Signature={sig}")
    v = s3b.SigV4Verifier(ak, secret)
    clock(at(date))
    assert v.verify(method, path, query, h) == (True, "ok")
    clock(at(date) + 900)
    assert v.verify(method, path, query, h) == (True, "ok")
    clock(at(date) - 901)
    assert v.verify(method, path, query, h) == (False, "request time too far from server time")
    clock(at(date))
    h["authorization"] = h["authorization"][:-64] + sig.upper()
    assert v.verify(method, path, query, h) == (False, "signature mismatch")


def _signed(method, path, query, headers, ak="AK", sk="SK", region="us-east-1", service="s3", signed=None):
    """Signs as a client would, with the module's own primitives (checked against the vectors above)."""
    names = signed if signed is not None else sorted(headers)
    canon_h = "".join(f"{n}:{' '.join(headers[n].split())}\n" for n in names)
    payload = headers.get("x-amz-content-sha256", "UNSIGNED-PAYLOAD")
    creq = "\n".join([method, path, s3b._canonical_query(query), canon_h, ";".join(names), payload])
    date = headers["x-amz-date"]
    scope = f"{date[:8]}/{region}/{service}/aws4_request"
    sts = "\n".join(["AWS4-HMAC-SHA256", date, scope, hashlib.sha256(creq.encode()).hexdigest()])
    sig = s3b._sigv4_signature(sk, date, date[:8], region, service, sts)
    h = dict(headers)
    h["authorization"] = f"AWS4-HMAC-SHA256 Credential={ak}/{scope}, SignedHeaders={';'.join(names)}, Signature={sig}"
    return h


NOW = "20240305T070809Z"
BASE = {"host": "127.0.0.1:9000", "x-amz-date": NOW}


@pytest.mark.parametrize("mutate,reason", [
    (lambda h: h.pop("authorization"), "missing SigV4 Authorization header"),
    (lambda h: h.update(authorization=h["authorization"].replace("AWS4-HMAC-SHA256 ", "AWS4-HMAC-SHA256,")),
     "missing SigV4 Authorization header"),
    (lambda h: h.update(authorization=h["authorization"].replace("Credential=AK/", "Credential=")),
     "malformed Authorization header"),
    (lambda h: h.update(authorization=h["authorization"].replace("Credential=AK/", "Credential=A/K/")),
     "malformed Authorization header"),
    (lambda h: h.update(authorization=h["authorization"].split(", Signature")[0]), "malformed Authorization header"),
    (lambda h: h.update(authorization=h["authorization"].replace("Credential=AK/", "Credential=XX/")),
     "unknown access key"),
    (lambda h: (h.update(authorization=h["authorization"].replace("Credential=AK/", "Credential=XX/")),
                h.pop("x-amz-date")), "unknown access key"),
    (lambda h: h.update(authorization=h["authorization"].replace("aws4_request", "aws5_request")),
     "unknown access key"),
    (lambda h: h.pop("x-amz-date"), "missing or malformed x-amz-date"),
    (lambda h: h.update({"x-amz-date": "20240305T070860Z"}), "missing or malformed x-amz-date"),
    (lambda h: h.update({"x-amz-date": "20240230T070809Z"}), "missing or malformed x-amz-date"),
    (lambda h: h.update({"x-amz-date": ""}), "missing or malformed x-amz-date"),
    (lambda h: h.pop("host"), "signed header 'host' absent from request"),
    (lambda h: h.update(authorization=h["authorization"].replace("SignedHeaders=host;x-amz-date", "SignedHeaders=")),
     "signed header '' absent from request"),
    (lambda h: h.update(authorization=h["authorization"].replace("SignedHeaders=host;x-amz-date", "SignedHeaders=Host")),
     "signed header 'Host' absent from request"),
    (lambda h: h.update({"host": "127.0.0.1:9001"}), "signature mismatch"),
])
def test_verdict_reasons(clock, mutate, reason):
    clock(at(NOW))
    h = _signed("GET", "/qh7", "", dict(BASE))
    v = s3b.SigV4Verifier("AK", "SK")
    assert v.verify("GET", "/qh7", "", h) == (True, "ok")
    mutate(h)
    assert v.verify("GET", "/qh7", "", h) == (False, reason)


def test_scope_whitespace_payload_and_required_names(clock):
    clock(at(NOW))
    v = s3b.SigV4Verifier("AK", "SK")
    for region, service in [("", "s3"), ("eu-north-9", "anything")]:
        h = _signed("GET", "/b/k", "", dict(BASE), region=region, service=service)
        assert v.verify("GET", "/b/k", "", h) == (True, "ok")
    h = _signed("GET", "/b/k", "", dict(BASE, **{"x-note": " \t two \t  words\t "}))
    assert v.verify("GET", "/b/k", "", h) == (True, "ok")
    h = _signed("GET", "/b/k", "", dict(BASE, **{"x-amz-content-sha256": ""}))
    assert v.verify("GET", "/b/k", "", h) == (True, "ok")
    h = _signed("GET", "/b/k", "", dict(BASE, **{"x-amz-content-sha256": EMPTY}), signed=["x-amz-content-sha256", "x-amz-date"])
    assert v.verify("GET", "/b/k", "", h) == (False, "host and x-amz-date must be signed")
    h = _signed("GET", "/b/k", "", dict(BASE), signed=["host"])
    assert v.verify("GET", "/b/k", "", h) == (False, "host and x-amz-date must be signed")
    h = _signed("GET", "/b/k", "", dict(BASE))
    assert s3b.SigV4Verifier("AK", "SK\u00e9").verify("GET", "/b/k", "", h) == (False, "signature mismatch")


@pytest.mark.parametrize("q,want", [
    ("", ""), ("prefix=x&list-type=2&&location", "list-type=2&location=&prefix=x"), ("a=2&a=1", "a=1&a=2"),
    ("k%2F=v%2f&+=+", "+=+&k%2F=v%2f"), ("b&a=", "a=&b="),
])
def test_canonical_query(q, want):
    assert s3b._canonical_query(q) == want


def test_botocore_signature_verifies(clock):
    botocore = pytest.importorskip("botocore")
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    body = b'{"where": {"price": [1, 2]}}'
    req = AWSRequest(method="POST", url="http://127.0.0.1:9000/qh7/t.csv?select&z=%2F1", data=body,
                     headers={"x-amz-content-sha256": hashlib.sha256(body).hexdigest()})
    SigV4Auth(Credentials("AK", "SK"), "s3", "us-east-1").add_auth(req)
    headers = {k.lower(): v for k, v in req.headers.items()}
    headers["host"] = "127.0.0.1:9000"
    clock(at(headers["x-amz-date"]))
    assert s3b.SigV4Verifier("AK", "SK").verify("POST", "/qh7/t.csv", "select&z=%2F1", headers) == (True, "ok")
    assert s3b._hmac(b"k", "m") == __import__("hmac").new(b"k", b"m", "sha256").digest()
