"""Helpers of the object-store tests: a private temporary-files location and small tables."""
import os
import tempfile

import boto3
import botocore.config
import pytest
import qh7_cloud


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """A temporary-files location of this test only, so leftovers can be counted."""
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    monkeypatch.setattr(tempfile, "tempdir", None)
    yield d
    tempfile.tempdir = None


def leftovers(tmpdir, root):
    """Staging directories in tmpdir and hidden temporaries under root."""
    found = [p for p in os.listdir(tmpdir) if p.startswith("qh7cloud")]
    for dp, _dirs, files in os.walk(root):
        found += [os.path.join(dp, f) for f in files if f.startswith(".")]
    return found


def table_csv(rows=200):
    """Header a,b,name; a = i, b = (i * 7) % 50, name = n<i>."""
    lines = ["a,b,name"] + [f"{i},{(i * 7) % 50},n{i}" for i in range(rows)]
    return ("\n".join(lines) + "\n").encode()


def aws_env(tmp_path):
    """The environment of an aws command line child: keys AK/SK, path-style addressing, one attempt."""
    cfg = tmp_path / "aws.cfg"
    cfg.write_text("[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update({"AWS_ACCESS_KEY_ID": "AK", "AWS_SECRET_ACCESS_KEY": "SK", "AWS_CONFIG_FILE": str(cfg),
                "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "none"), "AWS_EC2_METADATA_DISABLED": "true",
                "AWS_MAX_ATTEMPTS": "1"})
    return env


def curl_env():
    """The environment for a curl child: without a sanitizer preload (curl hangs under it)."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def read_reply(f):
    """One HTTP reply from a socket's reading file: (status, headers with lower-case names, body);
    None when the peer closed before a status line."""
    line = f.readline()
    if not line:
        return None
    status = int(line.split()[1])
    headers = {}
    while True:
        h = f.readline()
        if h in (b"\r\n", b"\n", b""):
            break
        k, _, v = h.decode("latin-1").partition(":")
        headers[k.strip().lower()] = v.strip()
    body = f.read(int(headers.get("content-length", "0")))
    return status, headers, body


def connect(url, source=None, timeout=20):
    """A socket to the service at url (optionally from the loopback address `source`)."""
    import socket

    host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    return s


def rest_of(f):
    """Everything the peer still sends before it closes (b"" when it closes at once); raises a
    time-out when it keeps the connection open."""
    try:
        return f.read()
    except ConnectionResetError:
        return b""


def sign(method, url, body=b"", headers=None, ak="AK", sk="SK", claim=None):
    """Headers of a SigV4-signed request as botocore makes them; `claim` is the payload hash
    the request states (default: the real SHA-256 of body)."""
    import hashlib

    from botocore.auth import S3SigV4Auth, SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    class Signer(S3SigV4Auth):  # the S3 path rules, but the payload hash we state
        def _modify_request_before_signing(self, request):
            SigV4Auth._modify_request_before_signing(self, request)

    h = dict(headers or {})
    h["X-Amz-Content-SHA256"] = hashlib.sha256(body).hexdigest() if claim is None else claim
    req = AWSRequest(method=method, url=url, data=body, headers=h)
    Signer(Credentials(ak, sk), "s3", "us-east-1").add_auth(req)
    return dict(req.headers.items())


def request(url, method, path, body=None, headers=None, source=None):
    """(status, headers, body) of one request; None when the service closed without a reply."""
    import http.client

    host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=60,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
        return None
    finally:
        conn.close()


@pytest.fixture
def keyed(tmp_path):
    """A store that checks signatures with the access key AK and secret SK."""
    sv = qh7_cloud.CloudService(str(tmp_path / "root"), access_key="AK", secret_key="SK")
    url = sv.start()
    yield sv, url
    sv.stop()


def s3_client(url, key="AK", secret="SK", read_timeout=120):
    """A path-style boto3 client that tries once and waits a bounded time."""
    cfg = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                 connect_timeout=10, read_timeout=read_timeout)
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id=key,
                        aws_secret_access_key=secret, config=cfg)
