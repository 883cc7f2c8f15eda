"""Faults injected with strace into a watched folder's run: out of disk or killed between a raw
archive and its ledger line, interrupted and killed at the deletion of the original. After
the fault and one normal run, every file is in its archive once, the ledger verifies and names
every deletion once, and no work file is left. Also: nothing is deleted before its archive and
its folder are flushed."""
import hashlib
import json
import os
import shutil
import subprocess
import sys

import pytest

import qh7

pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
LEDGER = ".qh7_watch_ledger.jsonl"
TIMEOUT = 180


def watch_args(root, *more):
    return [sys.executable, "-m", "qh7_watch", str(root), "--once", "--older-than", "0s", *more]


def injected(root, path, trace, inject, *more):
    """One scan with a fault injected at the calls that touch `path` (absolute)."""
    cmd = ["strace", "-qq", "-o", os.devnull, "-P", str(path), "-e", f"trace={trace}", "-e", f"inject={inject}",
           *watch_args(root, *more)]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT)


def scan(root, *more):
    return subprocess.run(watch_args(root, *more), capture_output=True, text=True, timeout=TIMEOUT)


def events(root):
    with open(root / LEDGER, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def settled(root, name, data, deleted):
    """The folder after the next normal run: the archive restores the file, the ledger verifies
    and has one "tier" line for it, and one "delete-original" line exactly when it went."""
    assert sorted(os.listdir(root)) == sorted([LEDGER, name + ".qh7"] + ([] if deleted else [name]))
    out = root.parent / "back"
    qh7.decompress(str(root / (name + ".qh7")), str(out))
    assert out.read_bytes() == data
    ev = events(root)
    digest = hashlib.sha256(data).hexdigest()
    assert [e["op"] for e in ev] == ["tier"] + (["delete-original"] if deleted else [])
    assert json.loads(ev[0]["detail"])["sha256"] == digest
    if deleted:
        assert ev[1]["detail"] == f"{name}:{digest}"
    r = subprocess.run([sys.executable, "-m", "qh7_watch", str(root), "--verify-ledger"], capture_output=True,
                       text=True, timeout=TIMEOUT)
    assert r.returncode == 0 and "VERIFIED" in r.stdout


@pytest.fixture
def raw_file(tmp_path):
    # bytes that no codec shrinks: the archive is the raw fallback
    root = tmp_path / "w"
    root.mkdir()
    data = os.urandom(3000)
    (root / "a.bin").write_bytes(data)
    os.utime(root / "a.bin", (1, 1))
    return root, data


@pytest.mark.parametrize("trace,inject,status", [
    ("write", "write:error=ENOSPC:when=1", 1),  # out of disk as the "tier" line is written
    ("openat", "openat:signal=KILL:when=4", -9),  # killed as the ledger is opened for the line
])
@pytest.mark.parametrize("delete", [False, True])
def test_raw_archive_without_its_line_is_finished(raw_file, trace, inject, status, delete):
    root, data = raw_file
    r = injected(root, root / LEDGER, trace, inject)
    assert r.returncode == status, r.stderr
    assert (root / "a.bin.qh7").is_file() and qh7.qh7_codec_id(str(root / "a.bin.qh7")) == qh7.RAW_ID
    assert not any(e["op"] == "tier" for e in (events(root) if (root / LEDGER).exists() else []))
    r = scan(root, *(["--delete-original"] if delete else []))
    assert r.returncode == 0, r.stderr
    assert "KeyError" not in r.stderr
    settled(root, "a.bin", data, delete)
    assert json.loads(events(root)[0]["detail"])["codec"] == "raw"


@pytest.mark.parametrize("inject,status", [
    ("unlink:signal=INT:when=1", 130),  # Ctrl-C as the original is deleted
    ("unlink:signal=KILL:when=1", -9),  # killed as it is about to be
])
@pytest.mark.parametrize("again", [[], ["--delete-original"]])
def test_deletion_is_named_before_it_is_made(tmp_path, inject, status, again):
    root = tmp_path / "w"
    root.mkdir()
    data = b"".join(b"%d,name%d,%d.25\n" % (i, i % 7, i) for i in range(300))
    (root / "a.csv").write_bytes(data)
    os.utime(root / "a.csv", (1, 1))
    r = injected(root, root / "a.csv", "unlink", inject, "--delete-original")
    assert r.returncode == status, r.stderr
    assert [e["op"] for e in events(root)] == ["tier", "delete-original"]  # the intent, whatever became of the act
    r = scan(root, *again)
    assert r.returncode == 0, r.stderr
    settled(root, "a.csv", data, True)


@pytest.mark.parametrize("inject,status", [
    ("rename:signal=TERM:when=2", 143),  # a service manager's stop as the check's decoded copy is put in place
    ("rename:signal=KILL:when=2", -9),  # killed there
])
def test_a_check_stopped_leaves_no_decoded_copy_after_the_next_run(tmp_path, inject, status):
    root = tmp_path / "w"
    root.mkdir()
    data = b"".join(b"%d,name%d,%d.25\n" % (i, i % 7, i) for i in range(300))
    (root / "a.csv").write_bytes(data)
    os.utime(root / "a.csv", (1, 1))
    cmd = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=rename", "-e", f"inject={inject}",
           *watch_args(root, "--delete-original")]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == status, r.stderr
    assert "Traceback" not in r.stderr
    copies = [n for n in os.listdir(root) if n.startswith(".qh7work.")]
    assert bool(copies) == (status == -9), copies  # a stop removes its copy; a kill leaves it
    r = scan(root, "--delete-original")
    assert r.returncode == 0, r.stderr
    settled(root, "a.csv", data, True)


def test_archive_and_folder_are_flushed_before_the_original_goes(tmp_path):
    root = tmp_path / "w"
    root.mkdir()
    (root / "a.csv").write_bytes(b"".join(b"%d,x%d\n" % (i, i) for i in range(200)))
    os.utime(root / "a.csv", (1, 1))
    trace = tmp_path / "trace"
    r = subprocess.run(["strace", "-qq", "-y", "-o", str(trace), "-e", "trace=fsync,unlink",
                        *watch_args(root, "--delete-original")], capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    calls = trace.read_text().splitlines()
    gone = next(i for i, c in enumerate(calls) if c.startswith(f'unlink("{root}/a.csv")'))
    before = calls[:gone]
    assert any(c.startswith("fsync(") and f"<{root}/a.csv.qh7>" in c for c in before)
    assert any(c.startswith("fsync(") and f"<{root}>" in c for c in before)
    assert any(c.startswith("fsync(") and f"<{root}/{LEDGER}>" in c for c in before)
