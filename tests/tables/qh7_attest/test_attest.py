import hashlib
import http.server
import json
import os
import subprocess
import sys
import threading

import pytest

import qh7_attest
from tables_fixtures import TIMEOUT, csv_bytes, own_tmpdir, run_module, table_with, write

EMPTY_ROOT = hashlib.sha256(b'{"chain_head": "genesis", "segments": []}').hexdigest()


def root_of(t):
    m = t.manifest
    head = m["events"][-1]["chain"] if m["events"] else "genesis"
    text = json.dumps({"chain_head": head, "segments": [s["sha256"] for s in m["segments"]]}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()


def flip_byte(path, at):
    data = bytearray(open(path, "rb").read())
    data[at] ^= 0xFF
    write(path, bytes(data))


def run_main(monkeypatch, capsys, *args):
    monkeypatch.setattr(sys, "argv", ["qh7_attest", *args])
    rc = qh7_attest.main()
    return rc, capsys.readouterr().out


# ---------------------------------------------------------------- attestation layers

def test_attest_command_verified_then_changed_byte(tmp_path):
    t = table_with(tmp_path, [csv_bytes(3), csv_bytes(4)])
    r = run_module("qh7_attest", [t.dir])
    assert r.returncode == 0
    assert r.stdout.decode().split("\n") == [
        "VERIFIED    contents: 2 segment(s) re-hashed against the manifest",
        "VERIFIED    history: hash chain recomputed across 2 event(s) (appends/compactions)",
        "NOT CHECKED bytes: NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)",
        "", "root hash: " + root_of(t), "verdict: ALL CHECKS VERIFIED", ""]
    flip_byte(t.segment_paths()[1], 40)
    r = run_module("qh7_attest", [t.dir])
    lines = r.stdout.decode().split("\n")
    assert r.returncode == 1
    assert lines[0] == "FAILED      contents: 2 segment(s) re-hashed against the manifest; MISMATCH: ['seg_000001.qh7']"
    assert lines[4] == "root hash: " + root_of(t) and lines[5] == "verdict: VERIFICATION FAILED"


def test_attest_empty_or_missing_table(tmp_path):
    d = tmp_path / "new" / "T"
    # A folder that is not there is no table that verifies, and is not made.
    with pytest.raises(FileNotFoundError):
        qh7_attest.attest(str(d), deep=True)
    assert not (tmp_path / "new").exists()
    r = subprocess.run([sys.executable, "-m", "qh7_attest", str(d)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and r.stdout == "" and not (tmp_path / "new").exists()
    assert r.stderr == f"qh7_attest: error: FileNotFoundError: [Errno 2] No such file or directory: '{d}'\n"
    d.mkdir(parents=True)
    r = qh7_attest.attest(str(d), deep=True)
    assert os.listdir(d) == []
    assert (r["segments"], r["rows"], r["events"], r["root_hash"], r["verdict"]) == (0, 0, 0, EMPTY_ROOT, True)
    assert r["checks"] == [
        ("contents", True, "0 segment(s) re-hashed against the manifest"),
        ("history", True, "hash chain recomputed across 0 event(s) (appends/compactions)"),
        ("bytes", True, "0 segment(s) decompressed; embedded SHA-256 trailer verified decode == original")]
    assert list(r) == ["dir", "at", "segments", "rows", "events", "checks", "root_hash", "verdict"]
    assert r["dir"] == os.path.abspath(str(d))


def test_deep_layer_lists_broken_and_missing_segments(tmp_path, monkeypatch):
    t = table_with(tmp_path, [csv_bytes(2), csv_bytes(3), csv_bytes(4)])
    p0, p1, p2 = t.segment_paths()
    flip_byte(p0, -10)  # inside the integrity trailer's digest
    os.unlink(p2)
    tmpdir = own_tmpdir(monkeypatch, tmp_path)
    r = qh7_attest.attest(t.dir, deep=True)
    assert r["checks"][0][1] is False and r["checks"][0][2].endswith("; MISMATCH: ['seg_000000.qh7', 'seg_000002.qh7']")
    assert r["checks"][2] == ("bytes", False, "3 segment(s) decompressed; embedded SHA-256 trailer verified decode == "
                              "original; FAILED: ['seg_000000.qh7', 'seg_000002.qh7']")
    assert r["verdict"] is False and r["root_hash"] == root_of(t) and os.listdir(tmpdir) == []


def test_edited_history_and_unsafe_name(tmp_path):
    t = table_with(tmp_path, [csv_bytes(2), csv_bytes(2)])
    t.manifest["events"][0]["at"] = "2000-01-01T00:00:00Z"
    t.manifest["segments"][1]["file"] = "../x.qh7"
    write(os.path.join(os.path.dirname(t.dir), "x.qh7"), open(os.path.join(t.dir, "seg_000001.qh7"), "rb").read())
    t._save()
    r = qh7_attest.attest(t.dir, deep=True)
    assert r["checks"][1] == ("history", False, "hash chain recomputed across 2 event(s) (appends/compactions) -- CHAIN BROKEN")
    assert r["checks"][0][2].endswith("MISMATCH: ['../x.qh7']") and r["checks"][2][2].endswith("FAILED: ['../x.qh7']")
    assert r["root_hash"] == root_of(t)


def test_deep_report_page(tmp_path, monkeypatch, capsys):
    t = table_with(tmp_path, [csv_bytes(2), csv_bytes(3)])
    tmpdir = own_tmpdir(monkeypatch, tmp_path)
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    rc, out = run_main(monkeypatch, capsys, t.dir, "--deep", "--report", "out/a.html")
    assert rc == 0 and out.count("integrity: SHA-256 verified") == 2 and out.endswith("report: out/a.html\n")
    page = open("out/a.html", encoding="utf-8").read().split("\n")
    assert len(page) == 14 and page[6] == '<p class="v">ALL CHECKS VERIFIED</p>'
    assert page[7] == f"<p><b>{os.path.abspath(t.dir)}</b> \u2014 2 segment(s), 7 rows,"
    assert "<td>bytes</td><td style='color:#2da44e'>VERIFIED</td>" in page[9] and page[-1] == "</body></html>"
    assert os.listdir(tmpdir) == [] and os.listdir("out") == ["a.html"]


def test_render_escapes_and_groups(tmp_path):
    r = {"dir": "/t/a&b<c>", "at": "2026-01-01T00:00:00Z", "segments": 3, "rows": 1234567, "events": 4,
         "checks": [("contents", False, "x; MISMATCH: ['seg_000001.qh7']"), ("history", True, "ok"),
                    ("bytes", None, "NOT CHECKED (...)")],
         "root_hash": "ab" * 32, "verdict": False}
    path = str(tmp_path / "p.html")
    qh7_attest.render(r, path)
    page = open(path, encoding="utf-8").read().split("\n")
    assert page[3] == ".v{font-size:1.3rem;font-weight:700;color:#cf222e}"
    assert page[7] == "<p><b>/t/a&amp;b&lt;c&gt;</b> \u2014 3 segment(s), 1,234,567 rows,"
    assert page[8] == "4 history event(s), generated 2026-01-01T00:00:00Z (UTC).</p>"
    assert ("<tr><td>contents</td><td style='color:#cf222e'>FAILED</td><td>x; MISMATCH: [&#x27;seg_000001.qh7&#x27;]"
            "</td></tr>") in page[9]
    assert "<td style='color:#9a6700'>NOT CHECKED</td>" in page[9]


# ---------------------------------------------------------------- time stamps

def test_build_tsq_matches_openssl(tmp_path):
    h = hashlib.sha256(b"root").hexdigest()
    q = subprocess.run(["openssl", "ts", "-query", "-digest", h, "-sha256", "-cert", "-no_nonce"],
                       capture_output=True, timeout=TIMEOUT, check=True).stdout
    assert qh7_attest._build_tsq(bytes.fromhex(h)) == q and len(q) == 59
    for n in (0, 31, 33):
        with pytest.raises(AssertionError):
            qh7_attest._build_tsq(b"\x00" * n)
    r = subprocess.run([sys.executable, "-O", "-P", "-c", "import qh7_attest; qh7_attest._build_tsq(b'x' * 31)"],
                       capture_output=True, timeout=TIMEOUT)
    assert r.returncode == 1 and b"AssertionError" in r.stderr


TSA_CNF = """
[ tsa ]
default_tsa = tsa_config1
[ tsa_config1 ]
dir = {d}
serial = {d}/tsaserial
crypto_device = builtin
signer_cert = {d}/tsa.crt
signer_key = {d}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


@pytest.fixture(scope="module")
def tsa(tmp_path_factory):
    """A local time-stamping authority: a CA, a TSA certificate and a loopback handler."""
    d = tmp_path_factory.mktemp("tsa")
    ossl = lambda *a: subprocess.run(["openssl", *a], cwd=d, capture_output=True, timeout=TIMEOUT, check=True)
    ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
         "-subj", "/CN=qh7 test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out", "tsa.csr", "-subj", "/CN=qh7 test TSA")
    (d / "ext.cnf").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                               "extendedKeyUsage=critical,timeStamping\n")
    ossl("x509", "-req", "-in", "tsa.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out", "tsa.crt",
         "-days", "2", "-extfile", "ext.cnf")
    (d / "tsaserial").write_text("01\n")
    (d / "tsa.cnf").write_text(TSA_CNF.format(d=d))
    lock = threading.Lock()
    canned = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            if self.path == "/tsr":
                assert self.headers["Content-Type"] == "application/timestamp-query"
                with lock:
                    (d / "q.tsq").write_bytes(body)
                    ossl("ts", "-reply", "-config", "tsa.cnf", "-queryfile", "q.tsq", "-inkey", "tsa.key",
                         "-signer", "tsa.crt", "-out", "r.tsr")
                    reply, status = (d / "r.tsr").read_bytes(), 200
            elif self.path == "/500":
                reply, status = b"no", 500
            else:
                reply, status = canned[self.path](body[24:56]), 200
            self.send_response(status)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield {"url": f"http://127.0.0.1:{srv.server_port}", "dir": d, "canned": canned}
    srv.shutdown()
    srv.server_close()


def test_timestamp_with_local_tsa_verifies(tmp_path, monkeypatch, capsys, tsa):
    t = table_with(tmp_path, [csv_bytes(2)])
    monkeypatch.setattr(qh7_attest, "DEFAULT_TSA_URL", tsa["url"] + "/tsr")
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    rc, out = run_main(monkeypatch, capsys, t.dir, "--timestamp", "--report", "out/a.html")
    root = root_of(t)
    size = os.path.getsize("out/a.html.tsr")
    assert rc == 0 and os.path.exists("out/a.html")
    assert f"RFC 3161 token: out/a.html.tsr ({size} B, digest embedded + granted: True)\n" in out
    assert out.endswith(f"verify: openssl ts -verify -digest {root} -in out/a.html.tsr -CAfile <TSA chain>\n")
    v = subprocess.run(["openssl", "ts", "-verify", "-digest", root, "-in", "out/a.html.tsr", "-CAfile",
                        str(tsa["dir"] / "ca.crt")], capture_output=True, timeout=TIMEOUT)
    assert b"Verification: OK" in v.stdout


def _token(digest, n=260, first=0x30, status=b"\x02\x01\x00", at=6, with_digest=True):
    head = bytes([first]) + b"\x82\x01" + b"\x30" * (at - 3) + status
    body = head + (digest if with_digest else b"\x00" * 32)
    return body + b"\x04" * (n - len(body))


@pytest.mark.parametrize("name,make,ok", [
    ("good", lambda d: _token(d), True),
    ("len201", lambda d: _token(d, n=201), True),
    ("len200", lambda d: _token(d, n=200), False),
    ("notseq", lambda d: _token(d, first=0x31), False),
    ("at9", lambda d: _token(d, at=9), True),
    ("at10", lambda d: _token(d, at=10), False),
    ("mods", lambda d: _token(d, status=b"\x02\x01\x01"), False),
    ("nodigest", lambda d: _token(d, with_digest=False), False),
    ("empty", lambda d: b"", False),
])
def test_reply_sanity_tests_and_saved_token(tmp_path, tsa, name, make, ok):
    tsa["canned"]["/" + name] = make
    root = hashlib.sha256(name.encode()).hexdigest()
    out = str(tmp_path / "t.tsr")
    res = qh7_attest.rfc3161_timestamp(root, out, tsa["url"] + "/" + name)
    saved = open(out, "rb").read()
    assert res == (ok, len(saved)) and saved == make(bytes.fromhex(root))


@pytest.mark.parametrize("url", ["/500", "unreachable", "ftp"])
def test_timestamp_failures_do_not_change_outcome(tmp_path, monkeypatch, capsys, tsa, url):
    t = table_with(tmp_path, [csv_bytes(2)])
    target = {"/500": tsa["url"] + "/500", "unreachable": "http://127.0.0.1:9/tsr", "ftp": "ftp://127.0.0.1/tsr"}[url]
    monkeypatch.setattr(qh7_attest, "DEFAULT_TSA_URL", target)
    monkeypatch.chdir(tmp_path)
    rc, out = run_main(monkeypatch, capsys, t.dir, "--timestamp", "--report", "")
    assert rc == 0 and "report: " not in out
    line = out.strip().split("\n")[-1]
    assert line.startswith("timestamp FAILED (") and line.endswith(") -- attestation itself unaffected")
    assert not os.path.exists("attestation.tsr")
    if url == "/500":
        assert line == "timestamp FAILED (HTTPError: HTTP Error 500: Internal Server Error) -- attestation itself unaffected"
    with pytest.raises(ValueError):
        qh7_attest.rfc3161_timestamp("zz" * 32, "x.tsr", target)


def test_argument_errors_exit_2(tmp_path):
    for args in ([], [str(tmp_path), "--report"], [str(tmp_path), "--bogus"]):
        r = run_module("qh7_attest", args)
        assert r.returncode == 2 and r.stderr.startswith(b"usage: qh7_attest")
    r = run_module("qh7_attest", ["--help"])
    assert r.returncode == 0 and b"get an RFC 3161 token for the root hash from a public TSA" in r.stdout
