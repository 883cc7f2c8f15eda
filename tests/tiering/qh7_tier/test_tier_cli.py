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
    # a loop needs a pause between its passes
    (["--interval", "0"], 2, "argument --interval: must be more than 0 seconds, not '0'"),
    (["--interval", "0s"], 2, "argument --interval: must be more than 0 seconds, not '0s'"),
    (["--interval", "-5"], 2, "argument --interval: invalid duration '-5'"),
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


def test_loop_says_a_failing_pass_once_per_change_and_goes_on(s3_url, s3, bucket, tmp_path):
    # The bucket is missing at first: the first pass says so, the passes after it fail alike and
    # say nothing more; once a pass went through, the next failure is said again.
    late = bucket + "-late"
    p = subprocess.Popen([sys.executable, "-m", "qh7_tier", "--bucket", late, "--endpoint", s3_url,
                          "--older-than", "0", "--interval", "0.1"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=cli_env(tmp_path))
    try:
        errs, outs = queue.Queue(), queue.Queue()
        threading.Thread(target=lambda: [errs.put(x) for x in p.stderr], daemon=True).start()
        threading.Thread(target=lambda: [outs.put(x) for x in p.stdout], daemon=True).start()
        first = errs.get(timeout=60)
        assert first.startswith("scan error: ") and "NoSuchBucket" in first, first
        time.sleep(3)  # many passes at a tenth of a second apart, each failing the same way
        assert errs.empty() and p.poll() is None
        s3.create_bucket(Bucket=late)
        assert outs.get(timeout=60) == "== tiered 0 object(s); reclaimed 0 bytes ==\n"
        s3.delete_bucket(Bucket=late)
        again = errs.get(timeout=60)
        assert again.startswith("scan error: ") and "NoSuchBucket" in again, again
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
