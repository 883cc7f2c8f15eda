"""A real S3 endpoint for the tiering tests: moto's standalone server, started once per test
process on a free loopback port and stopped by its pid; plus small objects of each kind."""
import contextlib
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

import pytest

START_TIMEOUT = 60
KEYS = {"AWS_ACCESS_KEY_ID": "tier-test", "AWS_SECRET_ACCESS_KEY": "tier-test-secret", "AWS_DEFAULT_REGION": "us-east-1"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def moto_program():
    exe = os.path.join(os.path.dirname(sys.executable), "moto_server")
    if not os.path.exists(exe):
        pytest.skip("moto_server is not installed beside the interpreter")
    return exe


@contextlib.contextmanager
def moto_server():
    exe = moto_program()
    for attempt in range(3):
        port = free_port()
        log = tempfile.TemporaryFile()
        proc = subprocess.Popen([exe, "-H", "127.0.0.1", "-p", str(port)], stdout=log, stderr=subprocess.STDOUT)
        url = f"http://127.0.0.1:{port}"
        try:
            deadline = time.monotonic() + START_TIMEOUT
            up = False
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    urllib.request.urlopen(url + "/moto-api/", timeout=2).read()
                    up = True
                    break
                except OSError:
                    time.sleep(0.2)
            if up:
                yield url
                return
            if proc.poll() is None:
                raise RuntimeError("moto_server did not answer within %ss" % START_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=10)
            log.close()
    raise RuntimeError("moto_server exited at start three times")


@pytest.fixture(scope="session")
def s3_url():
    with moto_server() as url:
        yield url


@pytest.fixture
def s3_env(monkeypatch):
    for k, v in KEYS.items():
        monkeypatch.setenv(k, v)
    return dict(os.environ)


@pytest.fixture
def s3(s3_url, s3_env):
    boto3 = pytest.importorskip("boto3")
    return boto3.client("s3", endpoint_url=s3_url, region_name="us-east-1")


@pytest.fixture
def bucket(s3):
    name = "tier-" + uuid.uuid4().hex[:20]
    s3.create_bucket(Bucket=name)
    return name


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """A system temporary folder of the test's own, to see what tiering leaves in it."""
    d = tmp_path / "systmp"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return d


def csv_bytes(rows=400):
    return ("id,name,score\n" + "".join(f"{i},name{i % 37},{i * 1.25}\n" for i in range(rows))).encode()


def log_bytes(lines=600):
    return "".join(f"2024-01-01 12:{i // 60 % 60:02d}:{i % 60:02d} host app[{i}]: request {i} done\n"
                   for i in range(lines)).encode()


def jsonl_bytes(lines=500):
    return "".join(f'{{"id": {i}, "tag": "t{i % 7}", "ok": {"true" if i % 2 else "false"}}}\n'
                   for i in range(lines)).encode()


def read(s3, bucket, key):
    return s3.get_object(Bucket=bucket, Key=key)["Body"].read()


def keys(s3, bucket):
    return sorted(o["Key"] for o in s3.list_objects_v2(Bucket=bucket).get("Contents", []))


class Client:
    """The real client, with chosen calls replaced; every call is noted by name."""

    def __init__(self, real, **over):
        self._real, self._over, self.calls = real, over, []

    def __getattr__(self, name):
        fn = self._over.get(name) or getattr(self._real, name)

        def call(*a, **k):
            self.calls.append(name)
            return fn(*a, **k)
        return call
