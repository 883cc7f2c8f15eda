import hashlib
import io
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ib = pytest.importorskip("iceberg_bridge")
from servers_fixtures import raw_exchange, request, tier_one, write_parquet  # noqa: E402

pytestmark = pytest.mark.timeout(120)

RNS = ib.RangeNotSatisfiable


@pytest.mark.parametrize("rng,total,want", [
    (None, 1000, None), ("", 1000, None), ("items=0-9", 1000, None), ("Bytes=0-9", 1000, None),
    ("bytes =0-9", 1000, None), ("bytes=0-499", 1000, (0, 499)), ("bytes=0-0", 1000, (0, 0)),
    ("bytes=500-", 1000, (500, 999)), ("bytes=500", 1000, (500, 999)), ("bytes=-200", 1000, (800, 999)),
    ("bytes=-5000", 1000, (0, 999)), ("bytes=900-5000", 1000, (900, 999)), ("bytes= 0 - 9 ", 1000, (0, 9)),
    ("bytes=+5-9", 1000, (5, 9)), ("bytes=999-999", 1000, (999, 999)), ("bytes=0_0-1_0", 1000, (0, 10)),
    ("bytes=0-99999999999999999999999", 1000, (0, 999)),
    ("bytes=1000-", 1000, RNS), ("bytes=1000-2000", 1000, RNS), ("bytes=5-4", 1000, RNS),
    ("bytes=0--1", 1000, RNS), ("bytes=0-", 0, RNS), ("bytes=0-5", 0, RNS), ("bytes=-1", 0, RNS),
    ("bytes=-0", 1000, "suffix length must be positive"), ("bytes=--5", 1000, "suffix length must be positive"),
    ("bytes=-", 1000, ValueError), ("bytes=a-b", 1000, ValueError), ("bytes=0-99,200-299", 1000, ValueError),
    ("bytes=-5-9", 1000, ValueError), ("bytes=1__0-", 1000, ValueError), ("bytes=_1-", 1000, ValueError),
])
def test_parse_byte_range(rng, total, want):
    if want is RNS:
        with pytest.raises(RNS):
            ib.parse_byte_range(rng, total)
        assert not issubclass(RNS, ValueError)
    elif want is ValueError:
        with pytest.raises(ValueError):
            ib.parse_byte_range(rng, total)
    elif isinstance(want, str):
        with pytest.raises(ValueError, match=want):
            ib.parse_byte_range(rng, total)
    else:
        assert ib.parse_byte_range(rng, total) == want


@pytest.fixture
def served(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "notes.txt").write_bytes(bytes(range(256)) * 4)  # 1024 bytes
    (root / "a%2Fb.parquet").write_bytes(b"literal")
    (root / ".hidden").write_bytes(b"secret")
    (root / "x.qh7.schema.json").write_bytes(b"{}")
    (root / "sub").mkdir()
    (root / "sub" / "f.txt").write_bytes(b"deep")
    gw = ib.ColdTierGateway(str(root), cache_dir=str(tmp_path / "cache"))
    gw.start()
    yield gw, root
    gw.stop()


@pytest.mark.parametrize("method,target,headers,status,reason,body", [
    ("GET", "/notes.txt?version=2", {}, 200, "OK", bytes(range(256)) * 4),
    ("GET", "//notes.txt", {}, 200, "OK", bytes(range(256)) * 4),
    ("GET", "/notes.txt", {"Range": "bytes=0-"}, 206, "Partial Content", bytes(range(256)) * 4),
    ("GET", "/notes.txt", {"Range": "bytes=-2"}, 206, "Partial Content", bytes([254, 255])),
    ("GET", "/notes.txt", {"Range": "bytes=0-10,20-30"}, 400, "malformed Range", None),
    ("GET", "/notes.txt", {"Range": "bytes=2000-"}, 416, "Requested Range Not Satisfiable", b""),
    ("GET", "/sub/f.txt", {}, 403, "Forbidden", None),
    ("GET", "/..notes.txt", {}, 403, "Forbidden", None),
    ("GET", "/a:b", {}, 403, "Forbidden", None),
    ("GET", "/a%2Fb.parquet", {}, 200, "OK", b"literal"),
    ("GET", "/missing.parquet", {}, 404, "Not Found", None),
    ("GET", "/.hidden", {}, 404, "Not Found", None),
    ("GET", "/x.qh7.schema.json", {}, 404, "Not Found", None),
    ("GET", "/", {}, 404, "Not Found", None),
    ("GET", "/sub", {}, 404, "Not Found", None),
    ("GET", "/notes.txt", {"Host": "evil.example:8088"}, 403, "host not allowed", None),
    ("GET", "/notes.txt", {"Host": "LOCALHOST:1"}, 200, "OK", bytes(range(256)) * 4),
    ("PUT", "/notes.txt", {}, 501, None, None),
])
def test_range_gateway_replies(served, method, target, headers, status, reason, body):
    gw, _ = served
    st, rs, hdrs, data = request(gw.port, method, target, headers)
    assert st == status
    if reason:
        assert rs == reason
    names = [k for k, _ in hdrs]
    assert names[:2] == ["Server", "Date"]
    h = dict(hdrs)
    if body is not None:
        assert data == body
    if status == 206:
        assert names[2:] == ["Content-Range", "Accept-Ranges", "Content-Length"]
        assert h["Content-Range"].endswith("/1024")
    elif status == 200:
        assert names[2:] == ["Content-Length", "Accept-Ranges"]
    elif status == 416:
        assert names[2:] == ["Content-Range", "Content-Length"] and h["Content-Range"] == "bytes */1024"
    else:
        assert h["Connection"] == "close" and h["Content-Type"].startswith("text/html")
    assert "ETag" not in h and "Last-Modified" not in h


def test_head_range_has_no_body(served):
    gw, _ = served
    reply = raw_exchange(gw.port, b"HEAD /notes.txt HTTP/1.0\r\nRange: bytes=0-99\r\n\r\n")
    head, _, rest = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 206 ")
    assert b"Content-Range: bytes 0-99/1024" in head and b"Content-Length: 100" in head
    assert rest == b""


def test_http10_closes_after_one_request(served):
    gw, _ = served
    two = b"GET /notes.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 2
    reply = raw_exchange(gw.port, two)
    assert reply.count(b"HTTP/1.0 200 OK") == 1


def test_archive_served_as_parquet_and_cached(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    root = tmp_path / "root"
    root.mkdir()
    table = tier_one(root / "sales.parquet")
    gw = ib.ColdTierGateway(str(root), cache_dir=str(tmp_path / "cache"))
    gw.start()
    try:
        st, _, _, data = request(gw.port, "GET", "/sales.parquet")
        assert st == 200
        assert pq.read_table(io.BytesIO(data)).equals(table)
        st, _, hdrs, tail = request(gw.port, "GET", "/sales.parquet", {"Range": "bytes=-8"})
        assert st == 206 and tail == data[-8:] and tail.endswith(b"PAR1")
        # the archive's own name is a plain file
        st, _, _, raw = request(gw.port, "GET", "/sales.parquet.qh7")
        assert st == 200 and raw == (root / "sales.parquet.qh7").read_bytes()
        assert (gw.hits, gw.misses) == (1, 2)
    finally:
        gw.stop()
    # a new gateway over the same cache: a disk hit, no rebuild
    gw2 = ib.ColdTierGateway(str(root), cache_dir=str(tmp_path / "cache"))
    assert gw2._materialize("sales.parquet") == data
    assert (gw2.hits, gw2.misses) == (1, 0)


def test_damaged_archive_is_answered_500_and_server_goes_on(tmp_path, capfd):
    pytest.importorskip("parquet_bridge")
    root = tmp_path / "root"
    root.mkdir()
    (root / "bad.parquet.qh7").write_bytes(b"QH7\x02\x07garbage")
    (root / "ok.txt").write_bytes(b"fine")
    gw = ib.ColdTierGateway(str(root), cache_dir=str(tmp_path / "cache"))
    gw.start()
    try:
        reply = raw_exchange(gw.port, b"GET /bad.parquet HTTP/1.0\r\n\r\n")
        assert reply.startswith(b"HTTP/1.0 500 ") and b"Connection: close" in reply
        assert request(gw.port, "GET", "/ok.txt")[3] == b"fine"
        time.sleep(0.2)
        err = [line for line in capfd.readouterr().err.splitlines() if line.strip()]
        assert len(err) == 1 and " GET /bad.parquet from 127.0.0.1:" in err[0] and "Traceback" not in err[0]
        assert err[0].count("damaged archive: ") == 1
    finally:
        gw.stop()
    assert gw.misses == 1


def _fill(gw, root, names, size):
    for i, n in enumerate(names):
        (root / n).write_bytes(bytes([i]) * size)
        assert gw._materialize(n) == bytes([i]) * size


def _cache_files(gw):
    return sorted(f for f in os.listdir(gw.cache_dir) if f.endswith(".parquet"))


def test_cache_budget_zero(tmp_path):
    root = tmp_path / "r"
    root.mkdir()
    gw = ib.ColdTierGateway(str(root), cache_dir=str(tmp_path / "c"), max_cache_mb=0)
    _fill(gw, root, ["a", "b"], 10)
    assert _cache_files(gw) == []
    assert list(gw._mem) == ["b"] and gw._mem_bytes == 10
    assert gw._materialize("b") == bytes([1]) * 10
    assert (gw.hits, gw.misses) == (1, 2)


def test_cache_oversize_entry_and_eviction_order(tmp_path):
    root = tmp_path / "r"
    root.mkdir()
    gw = ib.ColdTierGateway(str(root), cache_dir=str(tmp_path / "c"), max_cache_mb=1)
    kib = 1024
    _fill(gw, root, ["a", "b"], 600 * kib)  # the older of two 600 KiB files goes
    assert _cache_files(gw) == [gw._cache_path("b").rsplit("/", 1)[1]]
    assert list(gw._mem) == ["b"]
    foreign = os.path.join(gw.cache_dir, "x.parquet")
    open(foreign, "wb").write(b"z" * (2 * 1024 * kib))
    _fill(gw, root, ["big"], 2 * 1024 * kib)  # larger than the budget: kept in memory only
    assert _cache_files(gw) == ["x.parquet"]
    assert list(gw._mem) == ["big"]
    assert gw._materialize("big") is not None and gw.hits == 1


def test_vanished_cache_file_rebuilds(tmp_path):
    root = tmp_path / "r"
    root.mkdir()
    (root / "k").write_bytes(b"data")
    gw = ib.ColdTierGateway(str(root), cache_dir=str(tmp_path / "c"))
    gw._materialize("k")
    gw2 = ib.ColdTierGateway(str(root), cache_dir=str(tmp_path / "c"))
    os.remove(gw2._cache_path("k"))
    assert gw2._materialize("k") == b"data" and (gw2.hits, gw2.misses) == (0, 1)
    assert gw2._materialize("nothing") is None and gw2._materialize("a\0b") is None


def test_concurrent_cold_misses_rebuild_once(tmp_path, monkeypatch):
    pb = pytest.importorskip("parquet_bridge")
    root = tmp_path / "r"
    root.mkdir()
    tier_one(root / "t.parquet")
    calls = []
    real = pb.from_qh7

    def slow(*a, **k):
        calls.append(1)
        time.sleep(0.3)
        return real(*a, **k)

    monkeypatch.setattr(pb, "from_qh7", slow)
    gw = ib.ColdTierGateway(str(root), cache_dir=str(tmp_path / "c"))
    out = []
    ts = [threading.Thread(target=lambda: out.append(gw._materialize("t.parquet"))) for _ in range(16)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    assert len(calls) == 1 and gw.misses == 1 and gw.hits == 15
    assert len(set(out)) == 1 and out[0].startswith(b"PAR1")


def test_default_cache_dir_per_root_and_unsafe_base(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    a, b = tmp_path / "a", tmp_path / "b"
    gw1, gw2 = ib.ColdTierGateway(str(a)), ib.ColdTierGateway(str(b))
    base = tmp_path / f"qh7_coldtier_cache-{os.getuid()}"
    assert os.path.dirname(gw1.cache_dir) == str(base) and gw1.cache_dir != gw2.cache_dir
    for gw, root in ((gw1, a), (gw2, b)):
        tag = "root-" + hashlib.sha1(str(root).encode()).hexdigest()[:16]
        assert re.fullmatch(r"\.qh7work\.\d+\.[a-z0-9]{10}\." + tag, os.path.basename(gw.cache_dir))
    assert os.stat(base).st_mode & 0o777 == 0o700
    # each run's own: a second gateway over the same root has another, and a stopped gateway's
    # cache is gone, with the base once it holds no other
    gw3 = ib.ColdTierGateway(str(a))
    assert gw3.cache_dir != gw1.cache_dir
    for gw in (gw1, gw2, gw3):
        gw.start()
        gw.stop()
        assert not os.path.exists(gw.cache_dir)
    assert not base.exists()
    (a / "x").parent.mkdir(exist_ok=True)
    (a / "x").write_bytes(b"abc")
    assert gw1._materialize("x") == b"abc" and gw1._materialize("x") == b"abc"  # memory alone serves
    assert not base.exists()
    base.mkdir(mode=0o700)
    os.chmod(base, 0o755)
    with pytest.raises(RuntimeError, match="unsafe cache directory: "):
        ib.ColdTierGateway(str(a))
    os.chmod(base, 0o700)
    os.rename(base, tmp_path / "elsewhere")
    os.symlink(tmp_path / "elsewhere", base)
    with pytest.raises(RuntimeError, match="unsafe cache directory: "):
        ib.ColdTierGateway(str(a))


def _run(args, **kw):
    return subprocess.run([sys.executable, "-m", "iceberg_bridge", *args], capture_output=True, text=True,
                          timeout=120, **kw)


def test_tier_cli_empty_and_real(tmp_path):
    r = _run(["tier", str(tmp_path)])
    assert r.returncode == 0 and r.stdout == "tiered 0 file(s): 0 -> 0 B = 0x smaller\n"
    pytest.importorskip("parquet_bridge")
    write_parquet(tmp_path / "a.parquet")
    (tmp_path / "d").mkdir()
    write_parquet(tmp_path / "d" / "b.parquet")
    (tmp_path / ".snapshots").mkdir()
    write_parquet(tmp_path / ".snapshots" / "c.parquet")
    write_parquet(tmp_path / ".hidden.parquet")
    res = ib.tier_dir_to_qh7(str(tmp_path))
    assert list(res) == ["files", "parquet_bytes", "qh7_bytes", "ratio"] and res["files"] == 2
    assert res["ratio"] == round(res["parquet_bytes"] / res["qh7_bytes"], 2)
    assert not (tmp_path / "a.parquet").exists() and (tmp_path / "d" / "b.parquet.qh7.schema.json").exists()
    assert (tmp_path / ".snapshots" / "c.parquet").exists() and (tmp_path / ".hidden.parquet").exists()
    assert ib.tier_dir_to_qh7(str(tmp_path))["files"] == 0


def test_tier_refuses_an_archive_that_reads_back_different(tmp_path, monkeypatch, capfd):
    pb = pytest.importorskip("parquet_bridge")
    pa = pytest.importorskip("pyarrow")
    write_parquet(tmp_path / "a.parquet")
    monkeypatch.setattr(pb, "from_qh7", lambda *a, **k: pa.table({"id": [1]}))
    res = ib.tier_dir_to_qh7(str(tmp_path))
    assert res == {"files": 0, "parquet_bytes": 0, "qh7_bytes": 0, "ratio": 0}
    assert "  !! VERIFY FAILED, not tiering: " in capfd.readouterr().err
    assert sorted(os.listdir(tmp_path)) == ["a.parquet"]


def test_tier_checks_against_the_bridges_exact_read(tmp_path):
    # INT96 instants past the nanosecond range (9999-12-31, "no end"): the archive holds them
    # exactly, as the bridge reads the file, so the file is tiered and rebuilds with them.
    pytest.importorskip("parquet_bridge")
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    stamps = [253402214400000000, 0, None]
    pq.write_table(pa.table({"valid_to": pa.array(stamps, pa.timestamp("us")), "id": [1, 2, 3]}),
                   tmp_path / "a.parquet", use_deprecated_int96_timestamps=True)
    assert ib.tier_dir_to_qh7(str(tmp_path))["files"] == 1
    assert sorted(os.listdir(tmp_path)) == ["a.parquet.qh7", "a.parquet.qh7.schema.json"]
    gw = ib.ColdTierGateway(str(tmp_path), cache_dir=str(tmp_path / "c"))
    back = pq.read_table(io.BytesIO(gw._materialize("a.parquet")))
    assert back.column("valid_to").cast(pa.timestamp("us")).to_pylist() == \
        pa.array(stamps, pa.timestamp("us")).to_pylist()


def test_serve_cli_banner_interrupt_and_remote_refusal(tmp_path):
    r = _run(["serve", str(tmp_path), "--host", "0.0.0.0", "--port", "0"])
    assert r.returncode == 1 and "refusing to bind non-loopback host without --allow-remote" in r.stderr
    assert _run(["serve"]).returncode == 2
    p = subprocess.Popen([sys.executable, "-m", "iceberg_bridge", "serve", str(tmp_path), "--port", "0",
                          "--cache", str(tmp_path / "c")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = p.stdout.readline()
        second = p.stdout.readline()
        assert first.startswith(f"QH-7 cold-tier gateway serving {tmp_path} at http://127.0.0.1:")
        url = first.rsplit(" at ", 1)[1].strip()
        assert second == f"  e.g.  DuckDB:  SELECT * FROM '{url}/<name>.parquet';   (cache: {tmp_path / 'c'}" + \
            second[second.index("/root-"):]
        port = int(url.rsplit(":", 1)[1])
        (tmp_path / "x").write_bytes(b"abc")
        assert request(port, "GET", "/x")[3] == b"abc"
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        assert p.returncode == 130, err
        assert out == "\nstopped\n"
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
