"""URL ingest against a loopback `python -m http.server`."""
import os
import subprocess
import sys

import pytest

import qh7
from cli_helpers import run


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    (root / "app.log").write_bytes(b"".join(b"2024-05-01 10:%02d:%02d INFO worker %d finished job %d\n"
                                            % (i // 60 % 60, i % 60, i % 7, i) for i in range(5000)))
    (root / "table.csv").write_bytes(b"id,name,score\n" + b"".join(b"%d,n%d,%d.5\n" % (i, i % 9, i) for i in range(3000)))
    (root / "blob.dat").write_bytes(b"".join(b"%d;%d;x%d\n" % (i, i * 3, i % 4) for i in range(500)))
    (root / "empty.bin").write_bytes(b"")
    p = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", str(root)],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = p.stdout.readline()
        port = int(line.split(" port ")[1].split()[0])
        yield root, f"http://127.0.0.1:{port}"
    finally:
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()


class Resp:
    def __init__(self, headers):
        low = {k.lower(): v for k, v in headers.items()}
        self.headers = type("H", (), {"get": lambda s, k, d=None: low.get(k.lower(), d)})()


@pytest.mark.parametrize("url,ctype,domain", [
    ("http://h/export.CSV", "", "columnar"),
    ("http://h/app.log.gz", "", "log"),
    ("https://h/a/b.vcf?x=1#f", "", "vcf"),
    ("http://h/x.ndjson", "", "json"),
    ("http://h/x.jsonl", "", "json"),
    ("http://h/x.tsv", "text/csv", "columnar"),
    ("http://h/data", "text/csv; charset=utf-8", "columnar"),
    ("http://h/data", "application/x-ndjson", "json"),
    ("http://h/data", "application/json", None),
    ("http://h/data.csv.bz2", None, None),
])
def test_infer_domain(url, ctype, domain):
    headers = {} if ctype is None else {"Content-Type": ctype}
    assert qh7._infer_fetch_domain(url, Resp(headers)) == domain


def no_spill(folder):
    return [n for n in os.listdir(folder) if n.endswith(".rawtmp")] == []


def test_streamed_log_equals_compress_stream(capsys, server, tmp_path):
    root, base = server
    rc, out, _ = run(capsys, "fetch", f"{base}/app.log", tmp_path / "f.qh7", "--chunk-lines", "700")
    assert rc == 0
    lines = out.splitlines()
    assert lines[0] == f"[fetch] streaming {base}/app.log"
    assert lines[1] == f"        -> {tmp_path / 'f.qh7'}   (codec=log; raw plaintext never stored)"
    assert lines[2].startswith("[log/stream] app.log")
    run(capsys, "compress", "log", root / "app.log", tmp_path / "c.qh7", "--stream", "--chunk-lines", "700")
    assert (tmp_path / "f.qh7").read_bytes() == (tmp_path / "c.qh7").read_bytes()
    assert no_spill(tmp_path)


@pytest.mark.parametrize("name,argv,first,auto", [
    ("table.csv", ["qcolumnar"], "[fetch] codec 'qcolumnar' is not line-streamable", False),
    ("table.csv", ["columnar", "--buffer"], "[fetch] codec 'columnar' is not line-streamable", False),
    ("blob.dat", [], "[fetch] codec 'auto' is not line-streamable", True),
    ("empty.bin", ["log", "--buffer"], "[fetch] codec 'log' is not line-streamable", False),
])
def test_spill_path(capsys, server, tmp_path, name, argv, first, auto):
    root, base = server
    out_path = tmp_path / "o.qh7"
    rc, out, _ = run(capsys, "fetch", f"{base}/{name}", out_path, *argv)
    lines = out.splitlines()
    assert rc == 0 and lines[0].startswith(first)
    size = (root / name).stat().st_size
    assert lines[1] == f"[fetch] downloaded {size:,} bytes; compressing\u2026"
    assert lines[2].startswith("[auto] selected codec: ") == auto
    assert no_spill(tmp_path)
    capsys.readouterr()
    qh7.decompress(str(out_path), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == (root / name).read_bytes()


@pytest.mark.parametrize("path", ["/missing.log", "/missing.csv"])
def test_error_status_fails_the_open(capsys, server, tmp_path, path):
    _, base = server
    rc, out, err = run(capsys, "fetch", base + path, tmp_path / "o.qh7", "qcolumnar")
    assert rc == 1 and out == ""
    assert err == f"error: could not open {base}{path} (HTTPError: HTTP Error 404: File not found)\n"
    assert os.listdir(tmp_path) == []


def test_unreachable_and_bad_urls(capsys, tmp_path):
    rc, _, err = run(capsys, "fetch", "http://127.0.0.1:1/x.log", tmp_path / "o.qh7")
    assert rc == 1 and err.startswith("error: could not open http://127.0.0.1:1/x.log (URLError: ")
    for url in ("ftp://127.0.0.1/x.log", "no-scheme.log", "file:///etc/hostname"):
        with pytest.raises(ValueError):
            qh7.main(["fetch", url, str(tmp_path / "o.qh7")])
    assert os.listdir(tmp_path) == []


def test_response_object(server):
    root, base = server
    r = qh7._open_url(f"{base}/table.csv")
    assert r.status == 200 and r.headers.get("content-TYPE") == r.headers.get("Content-Type")
    assert r.headers.get("X-Nope") is None and r.headers.get("X-Nope", "d") == "d"
    head = r.read(3)
    first = next(iter(r))
    rest = r.read()
    r.close()
    assert head + first + rest == (root / "table.csv").read_bytes()
    assert first == b"name,score\n"
    with pytest.raises(ValueError):
        r.read()
    lines = list(qh7._open_url(f"{base}/app.log"))
    assert b"".join(lines) == (root / "app.log").read_bytes() and all(ln.endswith(b"\n") for ln in lines)


def test_streaming_failure_closes_and_passes(capsys, server, tmp_path, monkeypatch):
    _, base = server
    seen = []

    def boom(domain, resp, *a, **k):
        seen.append(resp)
        raise qh7.QH7Error("frame refused")
    monkeypatch.setattr(qh7, "compress_stream", boom)
    rc, _, err = run(capsys, "fetch", f"{base}/app.log", tmp_path / "o.qh7")
    assert (rc, err) == (4, "error: frame refused\n")
    with pytest.raises(ValueError):
        seen[0].read(1)  # closed
