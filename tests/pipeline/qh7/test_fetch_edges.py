"""fetch reads --delim the way compress does, and a download that breaks off gives one line and
leaves neither an archive nor a spill file behind."""
import os
import subprocess
import sys
import textwrap

import pytest

import qh7
from cli_helpers import run

TSV = b"id\tname\tscore\n" + b"".join(b"%d\tn%d\t%d.5\n" % (i, i % 9, i) for i in range(2000))
LOG = b"".join(b"2024-05-01 10:00:%02d INFO job %d\n" % (i % 60, i) for i in range(400))

SERVER = textwrap.dedent('''
    import http.server, sys
    TSV, LOG = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()

    class H(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            name = self.path.rsplit("/", 1)[-1]
            body, claimed = {"t.tsv": (TSV, len(TSV)), "cut.log": (LOG, len(LOG) + 50000),
                             "cut.dat": (LOG, len(LOG) + 50000), "nobody.log": (b"", 1000)}[name]
            self.send_response(200)
            self.send_header("Content-Length", str(claimed))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

    s = http.server.HTTPServer(("127.0.0.1", 0), H)
    print(s.server_address[1], flush=True)
    s.serve_forever()
''')


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    d = tmp_path_factory.mktemp("www")
    (d / "t.tsv").write_bytes(TSV)
    (d / "l.log").write_bytes(LOG)
    (d / "srv.py").write_text(SERVER)
    p = subprocess.Popen([sys.executable, str(d / "srv.py"), str(d / "t.tsv"), str(d / "l.log")],
                         stdout=subprocess.PIPE, text=True)
    try:
        yield f"http://127.0.0.1:{int(p.stdout.readline())}", d
    finally:
        p.kill()
        p.wait(timeout=10)


@pytest.mark.parametrize("domain,extra", [("auto", ["--stream"]), ("qcolumnar", [])])
def test_tab_delimiter_typed_as_backslash_t(capsys, base, tmp_path, domain, extra):
    url, www = base
    rc, _, err = run(capsys, "fetch", f"{url}/t.tsv", tmp_path / "f.qh7", domain, "--delim", "\\t")
    assert rc == 0, err
    want = "columnar" if domain == "auto" else domain
    rc, _, err = run(capsys, "compress", want, www / "t.tsv", tmp_path / "c.qh7", "--delim", "\\t", *extra)
    assert rc == 0, err
    assert (tmp_path / "f.qh7").read_bytes() == (tmp_path / "c.qh7").read_bytes()
    qh7.decompress(str(tmp_path / "f.qh7"), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == TSV


@pytest.mark.parametrize("name,argv,got", [
    ("cut.log", [], len(LOG)),                 # streamed as it arrives
    ("cut.log", ["log", "--buffer"], len(LOG)),  # spilled to disk first
    ("cut.dat", [], len(LOG)),                 # nothing inferred: spill, then automatic selection
    ("nobody.log", [], 0),                     # the head came, not one byte of the body
])
def test_interrupted_download(capsys, base, tmp_path, name, argv, got):
    url, _ = base
    out = tmp_path / "o.qh7"
    rc, _, err = run(capsys, "fetch", f"{url}/{name}", out, *argv)
    assert rc == 1
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"error: download interrupted after {got:,} bytes (")
    assert os.listdir(tmp_path) == []


def test_interrupted_download_keeps_an_older_archive(capsys, base, tmp_path):
    url, _ = base
    out = tmp_path / "o.qh7"
    out.write_bytes(b"the archive of yesterday")
    rc, _, _ = run(capsys, "fetch", f"{url}/cut.log", out)
    assert rc == 1 and out.read_bytes() == b"the archive of yesterday" and os.listdir(tmp_path) == ["o.qh7"]
