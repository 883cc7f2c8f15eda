"""Object tiering passes killed with strace as they remove their work files, one object done,
the next under way; and a raw archive (codec 255) finished by a later pass that deletes. After
the next normal pass every object is in its archive once, the ledger has one line per object
naming its deletion, and no work folder is left."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

from tier_fixtures import KEYS, bucket, csv_bytes, keys, read, s3, s3_env, s3_url  # noqa: F401

pytest.importorskip("qh7_tier")
qh7 = pytest.importorskip("qh7")
needs_strace = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
LK = ".qh7_tier_ledger.jsonl"


def env_for(tmp):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "QH7_TIER_"))}
    env.update(QH7_TIER_ACCESS_KEY=KEYS["AWS_ACCESS_KEY_ID"], QH7_TIER_SECRET_KEY=KEYS["AWS_SECRET_ACCESS_KEY"],
               AWS_DEFAULT_REGION="us-east-1", TMPDIR=str(tmp), AWS_CONFIG_FILE=os.devnull,
               AWS_SHARED_CREDENTIALS_FILE=os.devnull)
    return env


def pass_cmd(url, bucket, *more):
    return [sys.executable, "-m", "qh7_tier", "--bucket", bucket, "--endpoint", url, "--once", "--older-than", "0s",
            "--now", str(time.time() + 60), *more]


def settled(s3, bucket, objs, tmp_path):
    assert keys(s3, bucket) == sorted([LK] + [k + ".qh7" for k in objs])
    lines = [json.loads(x) for x in read(s3, bucket, LK).decode().splitlines()]
    assert sorted(r["key"] for r in lines) == sorted(objs)  # one line each
    for r in lines:
        data = objs[r["key"]]
        assert r["original_deleted"] is True and r["sha256"] == hashlib.sha256(data).hexdigest()
        arc, back = tmp_path / "a.qh7", tmp_path / "back"
        arc.write_bytes(read(s3, bucket, r["qh7_key"]))
        qh7.decompress(str(arc), str(back))
        assert back.read_bytes() == data
    assert not [f for f in os.listdir(tmp_path) if f.startswith(".qh7work.") and f.endswith(".qh7tier")]
    return lines


@needs_strace
@pytest.mark.parametrize("when", [1, 3])
def test_killed_pass_then_next(s3_url, s3, bucket, tmp_path, when):
    objs = {"a.csv": csv_bytes(), "b.log": os.urandom(2000)}
    for k, v in objs.items():
        s3.put_object(Bucket=bucket, Key=k, Body=v)
    r = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=unlink,unlinkat",
                        "-e", f"inject=unlink,unlinkat:signal=KILL:when={when}",
                        *pass_cmd(s3_url, bucket, "--delete-original")],
                       capture_output=True, text=True, timeout=180, env=env_for(tmp_path))
    assert r.returncode == -9, r.stderr
    # every original already deleted is named in the ledger
    done = [json.loads(x)["key"] for x in read(s3, bucket, LK).decode().splitlines()] if LK in keys(s3, bucket) else []
    assert all(k in done for k in objs if k not in keys(s3, bucket))
    r = subprocess.run(pass_cmd(s3_url, bucket, "--delete-original"), capture_output=True, text=True, timeout=180,
                       env=env_for(tmp_path))
    assert r.returncode == 0, r.stderr
    settled(s3, bucket, objs, tmp_path)


def test_raw_archive_is_finished_by_a_deleting_pass(s3_url, s3, bucket, tmp_path):
    objs = {"r.log": os.urandom(3000)}
    s3.put_object(Bucket=bucket, Key="r.log", Body=objs["r.log"])
    r = subprocess.run(pass_cmd(s3_url, bucket), capture_output=True, text=True, timeout=180, env=env_for(tmp_path))
    assert r.returncode == 0, r.stderr
    arc = tmp_path / "r.qh7"
    arc.write_bytes(read(s3, bucket, "r.log.qh7"))
    assert qh7.qh7_codec_id(str(arc)) == qh7.RAW_ID
    r = subprocess.run(pass_cmd(s3_url, bucket, "--delete-original"), capture_output=True, text=True, timeout=180,
                       env=env_for(tmp_path))
    assert r.returncode == 0, r.stderr
    assert "  finished (its archive restores it): r.log  [original deleted]" in r.stdout.splitlines()
    arc.unlink()
    lines = [json.loads(x) for x in read(s3, bucket, LK).decode().splitlines()]
    assert [(x["key"], x.get("original_deleted"), x["codec"]) for x in lines] == [
        ("r.log", None, lines[0]["codec"]), ("r.log", True, "raw")]
