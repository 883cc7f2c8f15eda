"""The qh7-tier command line against a real S3 endpoint: one-shot passes, the chained ledger
they leave, dry runs, usage errors and the loop's report of failed passes."""
import hashlib
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

from tier_fixtures import KEYS, bucket, csv_bytes, jsonl_bytes, keys, log_bytes, read, s3, s3_env, s3_url  # noqa: F401

pytest.importorskip("qh7_tier")
qh7 = pytest.importorskip("qh7")

LK = ".qh7_tier_ledger.jsonl"
ORDER = ["key", "qh7_key", "action", "orig_bytes", "compressed_bytes", "ratio", "sha256", "codec", "ts"]


def cli_env(tmp, keys=True):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "QH7_TIER_"))}
    # Only the job's own variables carry the keys: the client must pass them on.
    if keys:
        env.update(QH7_TIER_ACCESS_KEY=KEYS["AWS_ACCESS_KEY_ID"], QH7_TIER_SECRET_KEY=KEYS["AWS_SECRET_ACCESS_KEY"])
    env.update(AWS_DEFAULT_REGION="us-east-1", TMPDIR=str(tmp), AWS_CONFIG_FILE=os.devnull,
               AWS_SHARED_CREDENTIALS_FILE=os.devnull)
    return env


def tier_cli(url, bucket, *args, tmp, keys=True, timeout=180):
    return subprocess.run([sys.executable, "-m", "qh7_tier", "--bucket", bucket, "--endpoint", url, *args],
                          capture_output=True, text=True, timeout=timeout, env=cli_env(tmp, keys))


def test_once_tiers_chains_and_then_only_skips(s3_url, s3, bucket, tmp_path):
    objs = {"a.csv": csv_bytes(), "logs/app.log": log_bytes(), "e.jsonl": jsonl_bytes(), "old.csv.gz": b"\x1f\x8b00"}
    for k, v in objs.items():
        s3.put_object(Bucket=bucket, Key=k, Body=v)
    now = str(time.time() + 30)
    r = tier_cli(s3_url, bucket, "--once", "--older-than", "0", "--now", now, tmp=tmp_path)
    assert r.returncode == 0, r.stderr
    lines = [x for x in r.stdout.splitlines() if x.startswith(("  tiered ", "=="))]
    recs = [json.loads(x) for x in read(s3, bucket, LK).decode().splitlines()]
    assert [x["key"] for x in recs] == ["a.csv", "e.jsonl", "logs/app.log"]
    assert [list(x) for x in recs] == [ORDER + ["chain"]] * 3
    prev = ""
    for x, line in zip(recs, lines):
        body = {k: v for k, v in x.items() if k != "chain"}
        prev = hashlib.sha256((prev + json.dumps(body, sort_keys=True)).encode()).hexdigest()
        assert x["chain"] == prev
        assert line == f"  tiered {x['key']}: {x['orig_bytes']:,} -> {x['compressed_bytes']:,} ({x['ratio']!r}x)"
    saved = sum(x["orig_bytes"] - x["compressed_bytes"] for x in recs)
    assert lines[-1] == f"== tiered 3 object(s); reclaimed {saved:,} bytes =="
    for k in ("a.csv", "e.jsonl", "logs/app.log"):
        (tmp_path / "got.qh7").write_bytes(read(s3, bucket, k + ".qh7"))
        qh7.decompress(str(tmp_path / "got.qh7"), str(tmp_path / "got"))
        assert (tmp_path / "got").read_bytes() == objs[k]
    assert "old.csv.gz.qh7" not in keys(s3, bucket)

    ledger = read(s3, bucket, LK)
    r = tier_cli(s3_url, bucket, "--once", "--older-than", "0", "--now", now, tmp=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["  skip (already tiered): " + k for k in ("a.csv", "e.jsonl", "logs/app.log")] + [
        "== tiered 0 object(s); reclaimed 0 bytes =="]
    assert read(s3, bucket, LK) == ledger
    assert [n for n in os.listdir(tmp_path) if n.startswith(".qh7work.") and n.endswith(".qh7tier")] == []


def test_dry_run_and_delete_original(s3_url, s3, bucket, tmp_path):
    s3.put_object(Bucket=bucket, Key="a.csv", Body=csv_bytes())
    r = tier_cli(s3_url, bucket, "--once", "--dry-run", "--older-than", "0", "--now", str(time.time() + 30),
                 tmp=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["  would tier: a.csv", "== tiered 0 object(s); reclaimed 0 bytes =="]
    assert keys(s3, bucket) == ["a.csv"]
    r = tier_cli(s3_url, bucket, "--once", "--delete-original", "--older-than", "0", "--now", str(time.time() + 30),
                 tmp=tmp_path)
    assert r.returncode == 0, r.stderr
    assert any(x.endswith("  [original deleted]") for x in r.stdout.splitlines())
    assert keys(s3, bucket) == [LK, "a.csv.qh7"]
    rec = json.loads(read(s3, bucket, LK))
    assert rec["original_deleted"] is True and list(rec)[-2:] == ["original_deleted", "chain"]


def test_default_threshold_keeps_new_objects(s3_url, s3, bucket, tmp_path):
    s3.put_object(Bucket=bucket, Key="a.csv", Body=csv_bytes())
    r = tier_cli(s3_url, bucket, "--once", "--access-key", KEYS["AWS_ACCESS_KEY_ID"], "--secret-key", "s",
                 tmp=tmp_path, keys=False)
    assert r.returncode == 0 and r.stdout == "== tiered 0 object(s); reclaimed 0 bytes ==\n", r.stderr


@pytest.mark.parametrize("args, code, err", [
    (["--once", "--older-than", "xd"], 2, "argument --older-than: invalid duration 'xd'"),
    (["--interval", "soon"], 2, "argument --interval: invalid duration 'soon'"),
    (["--now", "later"], 2, "--now: invalid float value"),
    (["--nope"], 2, "unrecognized arguments: --nope"),
])
def test_failures_and_usage_errors(s3_url, bucket, tmp_path, args, code, err):
    r = tier_cli(s3_url, bucket, *args, tmp=tmp_path)
    assert r.returncode == code and err in r.stderr


def test_usage_without_bucket_and_help(tmp_path):
    r = subprocess.run([sys.executable, "-m", "qh7_tier"], capture_output=True, text=True, timeout=60,
                       env=cli_env(tmp_path))
    assert r.returncode == 2 and r.stderr.startswith("usage: qh7-tier") and "--bucket" in r.stderr
    r = subprocess.run([sys.executable, "-m", "qh7_tier", "--help"], capture_output=True, text=True, timeout=60,
                       env=cli_env(tmp_path))
    assert r.returncode == 0 and "Transparent S3 cold-tiering to QH-7" in r.stdout
    assert "age threshold, e.g. 7d / 12h / 30m / 0" in r.stdout and "seconds between scans (loop mode)" in r.stdout
    assert "--now" not in r.stdout


def test_loop_reports_each_failed_pass_and_goes_on(s3_url, bucket, tmp_path):
    p = subprocess.Popen([sys.executable, "-m", "qh7_tier", "--bucket", bucket + "-gone", "--endpoint", s3_url,
                          "--older-than", "0", "--interval", "0"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=cli_env(tmp_path))
    try:
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(x) for x in p.stderr], daemon=True).start()
        got = [lines.get(timeout=60).rstrip("\n") for _ in range(3)]
        assert len(set(got)) == 1 and got[0].startswith("scan error: ") and "NoSuchBucket" in got[0], got
        assert p.poll() is None
        # A Ctrl-C that lands inside the S3 client's call is at times lost there; the user's
        # next one ends the job.
        for _ in range(5):
            p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=6)
                break
            except subprocess.TimeoutExpired:
                pass
        assert p.wait(timeout=30) == 130
    finally:
        p.kill()
        p.wait(timeout=30)
        p.stderr.close()


# The job killed outright at one step of tiering its object: while compressing it (its working
# folder holding the download), or as the original is about to be deleted.
KILLED_TIER = """
import os, signal, sys, qh7, qh7_tier
at = sys.argv[1]
def die(*a, **k):
    os.kill(os.getpid(), signal.SIGKILL)
if at == "compress":
    qh7.compress = die
else:
    real = qh7_tier.make_client
    def make_client(options):
        c = real(options)
        c.delete_object = die
        return c
    qh7_tier.make_client = make_client
qh7_tier.main(sys.argv[2:])
"""


@pytest.mark.parametrize("at", ["compress", "delete"])
def test_next_pass_finishes_a_killed_one_and_removes_its_work(s3_url, s3, bucket, tmp_path, at):
    import fcntl
    data = csv_bytes()
    s3.put_object(Bucket=bucket, Key="a.csv", Body=data)
    args = ["--bucket", bucket, "--endpoint", s3_url, "--once", "--delete-original", "--older-than", "0s",
            "--now", str(time.time() + 30)]
    r = subprocess.run([sys.executable, "-c", KILLED_TIER, at, *args], capture_output=True, text=True, timeout=180,
                       env=cli_env(tmp_path))
    assert r.returncode == -signal.SIGKILL, r.stderr
    work = [f for f in os.listdir(tmp_path) if f.startswith(".qh7work.") and f.endswith(".qh7tier")]
    assert len(work) == 1 and "in" in os.listdir(tmp_path / work[0])
    # the deletion was named in the ledger before it was made
    assert keys(s3, bucket) == (["a.csv"] if at == "compress" else [LK, "a.csv", "a.csv.qh7"])
    held = tmp_path / f".qh7work.{os.getpid()}.held000000.qh7tier"  # a running pass's own: kept
    held.mkdir()
    fd = os.open(held, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        r = tier_cli(s3_url, bucket, *args[4:], tmp=tmp_path)
    finally:
        os.close(fd)
    assert r.returncode == 0, r.stderr
    assert [f for f in os.listdir(tmp_path) if f.startswith(".qh7work.") and f.endswith(".qh7tier")] == [held.name]
    if at == "delete":
        assert "  finished (its archive restores it): a.csv  [original deleted]" in r.stdout.splitlines()
    assert keys(s3, bucket) == [LK, "a.csv.qh7"]
    rec, = [json.loads(x) for x in read(s3, bucket, LK).decode().splitlines()]  # no second line
    assert rec["original_deleted"] is True and rec["sha256"] == hashlib.sha256(data).hexdigest()
    assert rec["orig_bytes"] == len(data) and rec["codec"]
    back = tmp_path / "back.qh7"
    back.write_bytes(read(s3, bucket, "a.csv.qh7"))
    qh7.decompress(str(back), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == data
