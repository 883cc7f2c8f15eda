"""The object store under upload load: bounded encodes, uploads given up when their client goes or
a later upload of the key replaces them, create-only writes, memory and threads handed back after
the load, and a stop (stop(), Ctrl-C, SIGTERM) that leaves no work folder and no temporaries."""
import hashlib
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

import boto3
import botocore.config
import pytest
import qh7_cloud
from cloud_fixtures import connect, read_reply, table_csv
from conftest import TreeSampler, tree_rss

BIG = 1 << 20  # objects from this size on are encoded by a child process (the service's default)


def aws_cli_client(url, read_timeout=60):
    """boto3 as aws-cli configures it: 60 s connect and read time-outs, retries on."""
    cfg = botocore.config.Config(s3={"addressing_style": "path"}, connect_timeout=60, read_timeout=read_timeout,
                                 retries={"mode": "standard", "max_attempts": 3})
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id="AK",
                        aws_secret_access_key="SK", config=cfg)


def big_csv(size):
    rows, n = [b"a,b,name\n"], 9
    i = 0
    while n < size:
        line = b"%d,%d,n%d\n" % (i, (i * 7919) % 100003, i % 977)
        rows.append(line)
        n += len(line)
        i += 1
    return b"".join(rows)


def raw_put(url, key, body, headers=""):
    """A PUT sent whole on a socket of its own; returns the socket and its reading file."""
    s = connect(url, timeout=120)
    s.sendall(f"PUT /qh7/{key} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n{headers}\r\n".encode()
              + body)
    return s, s.makefile("rb")


def final_reply(f):
    """The final reply, past any interim "100 Continue"; None when the peer closed first."""
    while True:
        got = read_reply(f)
        if got is None or got[0] != 100:
            return got


def staging(work):
    return [n for n in os.listdir(work) if n.startswith("put")] if os.path.isdir(work) else []


def encoders(pid):
    """Encoding children of process pid."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{d}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if ppid == pid and b"_encode_child" in cmd:
            found.append(int(d))
    return found


def wait_for(cond, timeout=60):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.05)


@pytest.fixture
def tuned(tmp_path, monkeypatch):
    """A store serving with short pauses, so that waits and interim replies show in seconds."""
    monkeypatch.setattr(qh7_cloud, "_PUT_KEEPALIVE_S", 0.3)
    monkeypatch.setattr(qh7_cloud, "_ENCODE_WAIT_S", 2.0)
    monkeypatch.setattr(qh7_cloud, "_WORKER_IDLE_S", 1.0)
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    yield sv, url
    sv.stop()


@pytest.mark.timeout(300)
def test_abandoned_upload_is_cancelled_and_the_retry_stored_once(tuned):
    sv, url = tuned
    work = sv.store._work_dir
    data = big_csv(4 * BIG)
    # the first attempt: its client gives up (a read time-out) and closes while it is encoded
    s, f = raw_put(url, "k", data)
    wait_for(lambda: encoders(os.getpid()))
    f.close(), s.close()
    wait_for(lambda: not encoders(os.getpid()) and not staging(work))
    assert sv.store.stats["puts"] == 0 and sv.store.list_keys() == []
    # the retry, with a read time-out shorter than the encode: interim replies keep it waiting
    out = aws_cli_client(url, read_timeout=1).put_object(Bucket="qh7", Key="k", Body=data)
    assert out["ETag"] == '"' + hashlib.md5(data).hexdigest() + '"'
    assert sv.store.stats["puts"] == 1 and sv.store.get("k") == data and staging(work) == []


@pytest.mark.timeout(300)
def test_a_client_that_only_half_closes_keeps_its_upload(tuned):
    sv, url = tuned
    data = big_csv(2 * BIG)
    s, f = raw_put(url, "k", data)
    s.shutdown(socket.SHUT_WR)  # done sending, still reading
    assert final_reply(f)[0] == 200 and sv.store.get("k") == data
    f.close(), s.close()


@pytest.mark.timeout(300)
def test_a_later_upload_of_the_key_supersedes_the_earlier(tuned):
    sv, url = tuned
    first, second = big_csv(2 * BIG), big_csv(2 * BIG + 100)
    s, f = raw_put(url, "k", first)
    wait_for(lambda: encoders(os.getpid()))
    s2, f2 = raw_put(url, "k", second)
    got = final_reply(f)
    assert got[0] == 409 and b"<Code>OperationAborted</Code>" in got[2]
    assert final_reply(f2)[0] == 200
    assert sv.store.get("k") == second and sv.store.stats["puts"] == 1
    s.close(), s2.close()


@pytest.mark.timeout(300)
def test_uploads_beyond_the_slots_wait_and_beyond_their_queue_get_slow_down(tmp_path, monkeypatch):
    monkeypatch.setenv("QH7_CLOUD_MAX_ENCODES", "1")
    monkeypatch.setattr(qh7_cloud, "_ENCODE_WAIT_S", 0.0)
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    try:
        assert sv.store._encode_slots == 1
        first = raw_put(url, "a", big_csv(4 * BIG))
        wait_for(lambda: encoders(os.getpid()))
        # two more large bodies are held while they wait for the slot; the next one is refused,
        # a small one only waits
        waiting = [raw_put(url, k, big_csv(BIG + 1)) for k in ("b", "c")]
        time.sleep(0.2)
        s, f = raw_put(url, "d", big_csv(BIG + 2))
        st, hs, body = final_reply(f)
        assert (st, hs.get("retry-after")) == (503, "5") and b"<Code>SlowDown</Code>" in body
        waiting.append(raw_put(url, "e", table_csv()))
        assert [final_reply(f)[0] for _s, f in [first] + waiting] == [200, 200, 200, 200]
        assert sv.store.list_keys() == ["a", "b", "c", "e"]
        for s, f in [first, (s, f)] + waiting:
            f.close(), s.close()
    finally:
        sv.stop()


def test_default_encode_slots_and_budget(tmp_path, monkeypatch):
    monkeypatch.delenv("QH7_CLOUD_MAX_ENCODES", raising=False)
    monkeypatch.delenv("QH7_CLOUD_ENCODE_MEMORY_MB", raising=False)
    st = qh7_cloud.CloudStore(str(tmp_path / "a"))
    assert 1 <= st._encode_slots <= min(4, max(1, len(os.sched_getaffinity(0)) // 2))
    total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    assert 0 < st._encode_budget < total  # from the memory available
    monkeypatch.setenv("QH7_CLOUD_MAX_ENCODES", "7")
    monkeypatch.setenv("QH7_CLOUD_ENCODE_MEMORY_MB", "300")
    st = qh7_cloud.CloudStore(str(tmp_path / "b"))
    assert (st._encode_slots, st._encode_budget) == (7, 300 << 20)


@pytest.mark.parametrize("var,value,message", [
    ("QH7_CLOUD_MAX_ENCODES", "0", "QH7_CLOUD_MAX_ENCODES must be at least 1, not '0'"),
    ("QH7_CLOUD_MAX_ENCODES", "-1", "QH7_CLOUD_MAX_ENCODES must be at least 1, not '-1'"),
    ("QH7_CLOUD_ENCODE_MEMORY_MB", "lots", "QH7_CLOUD_ENCODE_MEMORY_MB must be a whole number, not 'lots'"),
])
def test_encode_limits_that_hold_no_count_make_no_store(tmp_path, monkeypatch, var, value, message):
    monkeypatch.setenv(var, value)
    with pytest.raises(ValueError) as e:
        qh7_cloud.CloudStore(str(tmp_path / "a"))
    assert str(e.value) == message and not (tmp_path / "a").exists()


def proc_text(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return None


@pytest.mark.timeout(300)
def test_the_encoder_child_loads_only_the_pipeline_and_runs_what_its_size_allows(tuned):
    # no Arrow and no gateway module in the child (they hold tens of megabytes), and a table of a
    # few megabytes gets one block encoder (each one holds the tables of an xz -9 encoder)
    sv, url = tuned
    data = big_csv(3 * BIG)
    s, f = raw_put(url, "k", data)
    wait_for(lambda: encoders(os.getpid()))
    child = encoders(os.getpid())[0]
    env = proc_text(child, "environ") or b""
    maps = b""
    while (m := proc_text(child, "maps")) is not None and child in encoders(os.getpid()):
        maps += m
    assert final_reply(f)[0] == 200 and sv.store.get("k") == data
    s.close()
    assert b"\0QH7_ENCODE_WORKERS=1\0" in b"\0" + env and b"\0QH7_DECODE_WORKERS=1\0" in b"\0" + env
    assert b"exact_qcolumnar" in maps, "the child ended before its modules were seen"
    assert b"arrow" not in maps.lower() and b"s3_bridge" not in maps and b"iceberg_bridge" not in maps


@pytest.mark.timeout(600)
def test_a_budget_that_holds_one_encode_makes_concurrent_uploads_wait_their_turn(tmp_path, monkeypatch):
    # three slots, but a memory budget below one encode's estimate: the uploads are encoded one
    # after the other, and every one of them is stored (none refused, none starved)
    monkeypatch.setenv("QH7_CLOUD_MAX_ENCODES", "3")
    monkeypatch.setenv("QH7_CLOUD_ENCODE_MEMORY_MB", "1")
    monkeypatch.setattr(qh7_cloud, "_PUT_KEEPALIVE_S", 0.3)
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    url = sv.start()
    try:
        assert (sv.store._encode_slots, sv.store._encode_budget) == (3, 1 << 20)
        bodies = {f"o{i}": big_csv(2 * BIG + i) for i in range(3)}
        errors, seen, done = [], [0], threading.Event()

        def put(key):
            try:
                aws_cli_client(url, read_timeout=5).put_object(Bucket="qh7", Key=key, Body=bodies[key])
            except Exception as e:  # noqa: BLE001 (reported below)
                errors.append(e)

        def watch():
            while not done.is_set():
                seen[0] = max(seen[0], len(encoders(os.getpid())))
                time.sleep(0.01)

        w = threading.Thread(target=watch)
        w.start()
        ts = [threading.Thread(target=put, args=(k,)) for k in bodies]
        for t in ts:
            t.start()
        for t in ts:
            t.join(500)
        done.set()
        w.join()
        assert errors == [] and seen[0] == 1
        assert sv.store.list_keys() == sorted(bodies) and sv.store.stats["puts"] == 3
        assert all(sv.store.get(k) == b for k, b in bodies.items())
    finally:
        sv.stop()


# (headers, status, whether the object then holds the new bytes)
CONDITIONS = [
    ("If-None-Match: *\r\n", 412, False),
    ("If-Match: \"{tag}\"\r\n", 200, True),
    ("If-Match: \"{other}\", W/\"{tag}\"\r\n", 200, True),
    ("If-Match: \"{other}\"\r\n", 412, False),
    ("If-Match: *\r\n", 200, True),
    ("If-None-Match: \"{tag}\"\r\n", 412, False),
    ("If-None-Match: \"{other}\"\r\n", 200, True),
]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("hdr,status,replaced", CONDITIONS)
def test_conditional_writes(tuned, hdr, status, replaced):
    sv, url = tuned
    old, new = table_csv(300), b"x\n"
    sv.store.put("k", old)
    tag = hashlib.md5(old).hexdigest()
    s, f = raw_put(url, "k", new, hdr.format(tag=tag, other="0" * 32))
    st, _h, body = final_reply(f)
    s.close()
    assert st == status and (b"<Code>PreconditionFailed</Code>" in body) == (status == 412)
    assert sv.store.get("k") == (new if replaced else old)


@pytest.mark.timeout(120)
def test_create_only_put_with_boto3(tuned):
    sv, url = tuned
    c = aws_cli_client(url)
    old = table_csv(3000)
    c.put_object(Bucket="qh7", Key="lock", Body=old, IfNoneMatch="*")
    with pytest.raises(c.exceptions.ClientError) as e:
        c.put_object(Bucket="qh7", Key="lock", Body=b"1", IfNoneMatch="*")
    assert e.value.response["Error"]["Code"] == "PreconditionFailed"
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 412
    assert c.get_object(Bucket="qh7", Key="lock")["Body"].read() == old
    assert sv.store.stats["puts"] == 1


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = (v.split() or [""])[0]
    return out


class Served:
    """`python -m qh7_cloud serve` as a child with a private temporary-files folder."""

    def __init__(self, tmp_path, env=None):
        self.root = tmp_path / "root"
        self.tmp = tmp_path / "tmp"
        self.tmp.mkdir()
        full = dict(os.environ, TMPDIR=str(self.tmp), **(env or {}))
        self.p = subprocess.Popen([sys.executable, "-m", "qh7_cloud", "serve", str(self.root), "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full)
        line = self.p.stdout.readline().decode()
        assert line.startswith("QH-7 cloud: "), self.p.stderr.read()
        self.url = line.split(" at ", 1)[1].split(" ", 1)[0]
        self.p.stdout.readline(), self.p.stdout.readline()

    def work_folders(self):
        w = self.root / ".qh7-work"
        return os.listdir(w) if w.is_dir() else []

    def end(self, sig):
        self.p.send_signal(sig)
        out, err = self.p.communicate(timeout=120)
        return self.p.returncode, out.decode(), err.decode()

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.communicate(timeout=30)


@pytest.mark.timeout(600)
def test_memory_and_threads_come_back_after_load(tmp_path):
    size = 2 * BIG
    sv = Served(tmp_path, {"QH7_CLOUD_MAX_ENCODES": "2"})
    try:
        pid = sv.p.pid
        c = aws_cli_client(sv.url)
        c.put_object(Bucket="qh7", Key="warm", Body=table_csv())  # the interpreter's own first use
        start = proc_status(pid)
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # the peak from here on
        bodies = [big_csv(size + i) for i in range(6)]
        errors = []

        def put(i):
            try:
                aws_cli_client(sv.url).put_object(Bucket="qh7", Key=f"o{i}", Body=bodies[i])
            except Exception as e:  # noqa: BLE001 (reported below)
                errors.append(e)

        ts = [threading.Thread(target=put, args=(i,)) for i in range(6)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(500)
        assert errors == []
        peak = int(proc_status(pid)["VmHWM"]) << 10
        assert peak - (int(start["VmRSS"]) << 10) < 16 * size
        for i in range(6):
            assert c.get_object(Bucket="qh7", Key=f"o{i}")["Body"].read() == bodies[i]
        assert int(proc_status(pid)["VmRSS"]) < 2 * int(start["VmRSS"])
        assert sv.work_folders() and not encoders(pid)
        rc, out, err = sv.end(signal.SIGINT)
        assert rc == 130 and "terminate" not in err and sv.work_folders() == [] and os.listdir(sv.tmp) == []
    finally:
        sv.kill()


def app_log(size, seed=3):
    rnd = random.Random(seed)
    lines, n, i = [], 0, 0
    while n < size:
        line = b"2024-05-%02d 12:%02d:%02d host%d app[%d]: request id=%d took %d ms status=%d\n" % (
            1 + i % 28, i % 60, rnd.randrange(60), rnd.randrange(40), rnd.randrange(9000), rnd.randrange(10**9),
            rnd.randrange(5000), rnd.choice([200, 200, 404, 500]))
        lines.append(line)
        n += len(line)
        i += 1
    return b"".join(lines)


@pytest.mark.timeout(900)
def test_a_log_upload_over_the_whole_process_tree(tmp_path):
    """A log's PUT counted over the service and its encoder child: the body is not held beside the
    encode, and the RAW candidate (one xz -9 stream over the object: a 64 MiB table and about nine
    times the object) comes after the structured one, not beside it (about 130 MB at 4 MiB; a
    second encoder at once would add 64 MiB). bench/bench_memory.py has the figures."""
    body = app_log(4 << 20)
    sv = Served(tmp_path)
    try:
        pid = sv.p.pid
        c = aws_cli_client(sv.url, read_timeout=600)
        c.put_object(Bucket="qh7", Key="warm", Body=table_csv())  # the interpreter's own first use
        time.sleep(0.5)
        base = tree_rss(pid)
        with TreeSampler(pid) as s:
            c.put_object(Bucket="qh7", Key="app.log", Body=body)
        assert s.peak - base < 9 * len(body) + 128_000_000, (s.peak - base, len(body))
        assert c.get_object(Bucket="qh7", Key="app.log")["Body"].read() == body
    finally:
        sv.kill()


@pytest.mark.timeout(300)
def test_idle_request_threads_end(tuned):
    sv, url = tuned
    socks = [raw_put(url, f"k{i}", b"a,b\n1,2\n") for i in range(12)]
    for s, f in socks:
        assert final_reply(f)[0] == 200
        s.close()
    assert sv._server_threads >= 2
    wait_for(lambda: sv._server_threads == 0, timeout=60)


@pytest.mark.timeout(600)
@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_stop_with_uploads_in_flight(tmp_path, sig, status):
    sv = Served(tmp_path)
    try:
        socks = [raw_put(sv.url, f"big{i}", big_csv(BIG + 10 * i)) for i in range(3)]
        socks += [raw_put(sv.url, f"small{i}", table_csv(2000 + i)) for i in range(3)]
        wait_for(lambda: len(encoders(sv.p.pid)) >= 1)
        rc, out, err = sv.end(sig)
        assert (rc, out) == (status, "\nstopped\n") or rc == status and out.endswith("\nstopped\n")
        assert "terminate called" not in err and "Traceback" not in err
        for s, f in socks:
            try:
                got = final_reply(f)
            except OSError:
                got = None
            assert got is None or got[0] in (200, 503)  # finished, or refused
            s.close()
        assert sv.work_folders() == [] and os.listdir(sv.tmp) == []
        assert [k for k in os.listdir(sv.root) if k.startswith(".") and k != ".qh7-work"] == []
    finally:
        sv.kill()


@pytest.mark.timeout(120)
def test_stop_removes_the_work_folder_and_the_next_start_sweeps_a_killed_one(tmp_path):
    root = tmp_path / "root"
    sv = qh7_cloud.CloudService(str(root))
    url = sv.start()
    s, f = raw_put(url, "k", table_csv())
    assert final_reply(f)[0] == 200
    s.close()
    assert sv.store.get("k") == table_csv() and os.listdir(root / ".qh7-work")
    sv.stop()
    assert os.listdir(root / ".qh7-work") == []
    assert sv.store.get("k") == table_csv()  # the store still serves as a library
    code = f"import qh7_cloud, os; s = qh7_cloud.CloudStore({str(root)!r}); s.get('k'); os.kill(os.getpid(), 9)"
    subprocess.run([sys.executable, "-c", code], timeout=60)
    sv.stop()
    assert len(os.listdir(root / ".qh7-work")) == 1  # the killed run's folder
    st = qh7_cloud.CloudStore(str(root))
    own = os.listdir(root / ".qh7-work")
    assert own == [os.path.basename(st._work_dir)]  # the killed run's folder is gone
    code = f"import qh7_cloud; s = qh7_cloud.CloudStore({str(root)!r}); s.get('k')"
    subprocess.run([sys.executable, "-c", code], timeout=60, check=True)
    assert os.listdir(root / ".qh7-work") == own  # a normal exit leaves nothing of its own
