import hashlib
import http.server
import json
import os
import signal
import subprocess
import sys
import threading

import pytest

vault = pytest.importorskip("qh7_vault")
qh7 = pytest.importorskip("qh7")
pytest.importorskip("qh7_sql")
from servers_fixtures import request  # noqa: E402

pytestmark = pytest.mark.timeout(120)


class ControlPlane:
    """A loopback control plane whose next answers the test sets; it records what it was sent."""

    def __init__(self):
        self.answer = (200, b'{"allowed": true}')
        self.seen = []
        cp = self

        class H(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length", 0))
                cp.seen.append((self.path, self.headers.get("Content-Type"), json.loads(self.rfile.read(n))))
                code, body = cp.answer
                self.send_response(code)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = f"http://127.0.0.1:{self.srv.server_address[1]}/"
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


@pytest.fixture(scope="module")
def container(tmp_path_factory):
    d = tmp_path_factory.mktemp("vault")
    src = d / "t.csv"
    src.write_text("id,city,price\n" + "".join(f"{i},{['Oslo', 'Rome'][i % 2]},{i}\n" for i in range(3000)))
    out = d / "t.csv.qh7"
    qh7.compress("qcolumnar", str(src), str(out), quiet=True, keep_queryable=True, row_group=100)
    return out


@pytest.fixture(scope="module")
def running(container):
    cp = ControlPlane()
    p = subprocess.Popen([sys.executable, "-m", "qh7", "vault", "serve", str(container), "--vault-url", cp.url,
                          "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        banner = [p.stdout.readline() for _ in range(3)]
        assert banner[0].startswith(f"QH-7 Vault self-host: serving {container} on :"), banner
        port = int(banner[0].rsplit(":", 1)[1])
        assert banner[1] == f"  control plane: {cp.url}  \u00b7  grantees POST {{token, sql}} to http://<this-host>:{port}/query\n"
        yield cp, port, p
    finally:
        p.send_signal(signal.SIGINT)
        try:
            p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
        cp.close()


def ask(port, body=None, raw=None, headers=None):
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    st, _, hdrs, out = request(port, "POST", "/query", headers, data)
    assert dict(hdrs)["Content-Type"] == "application/json"
    return st, json.loads(out)


Q = "SELECT id, city WHERE price BETWEEN 100 AND 199"


def test_paths_and_body_checks(running):
    cp, port, _ = running
    assert request(port, "GET", "/health")[0::3] == (200, b'{"ok": true}')
    for m, t in [("GET", "/health?probe=1"), ("GET", "/query"), ("POST", "/health")]:
        st, _, _, out = request(port, m, t)
        assert (st, json.loads(out)) == (404, {"error": "not_found"})
    assert request(port, "PUT", "/query")[0] == 501
    cases = [
        (dict(raw=b""), 401, {"error": "token required"}),
        (dict(raw=b"{nope"), 400, {"error": "invalid_body"}),
        (dict(raw=b"[1]"), 400, {"error": "invalid_body"}),
        (dict(raw=b"", headers={"Content-Length": "abc"}), 400, {"error": "invalid_body"}),
        (dict(raw=b"", headers={"Content-Length": "-1"}), 400, {"error": "invalid_body"}),
        (dict(raw=b"", headers={"Content-Length": str(2 << 20)}), 413, {"error": "body too large"}),
        (dict(body={"sql": Q}), 401, {"error": "token required"}),
        (dict(body={"token": "t"}), 400, {"error": "sql required"}),
        (dict(body={"token": "t", "sql": "", "query": ""}), 400, {"error": "sql required"}),
    ]
    n = len(cp.seen)
    for kw, st, want in cases:
        if "headers" in kw:
            st2, _, _, out = request(port, "POST", "/query", kw["headers"])
            assert (st2, json.loads(out)) == (st, want), kw
        else:
            assert ask(port, **kw) == (st, want), kw
    assert len(cp.seen) == n  # none of these asked the control plane


@pytest.mark.parametrize("answer,status,body", [
    ((200, b'{"allowed": true}'), 200, None),
    ((200, b'{"allowed": "yes"}'), 403, {"error": "denied"}),
    ((200, b'{"allowed": false, "error": "revoked"}'), 403, {"error": "revoked"}),
    ((500, b'{"allowed": true}'), 403, {"error": "http_500"}),
    ((401, b"not json"), 403, {"error": "http_401"}),
    ((200, b"[true]"), 403, {"error": "invalid grant"}),
    ((200, b'{"allowed": true, "policy": "rows"}'), 403, {"error": "invalid grant"}),
    ((200, b'{"allowed": true, "policy": {"mode": "rows", "max_rows": "ten"}}'), 403, {"error": "invalid grant"}),
])
def test_grant_decisions(running, container, answer, status, body):
    cp, port, _ = running
    cp.answer = answer
    st, res = ask(port, {"token": "tok", "sql": Q})
    assert st == status
    if body is not None:
        assert res == body
    path, ctype, sent = cp.seen[-1]
    assert path == "/api/vault/validate" and ctype == "application/json"
    assert sent == {"token": "tok", "container": hashlib.sha256(container.read_bytes()).hexdigest()}


def test_aggregates_and_rows(running):
    cp, port, _ = running
    cp.answer = (200, b'{"allowed": true}')
    st, res = ask(port, {"token": "t", "sql": "", "query": Q})
    assert st == 200 and list(res) == ["ok", "mode", "matched", "io_x"]
    assert res["mode"] == "aggregates" and res["matched"] == 100 and isinstance(res["io_x"], float) and res["io_x"] > 1
    cp.answer = (200, b'{"allowed": true, "policy": {"mode": "rows", "max_rows": 7.9}}')
    st, res = ask(port, {"token": "t", "sql": Q, "query": "SELECT nonsense"})
    assert st == 200 and list(res) == ["ok", "mode", "rows", "matched"]
    assert res["rows"] == [[str(i), ["Oslo", "Rome"][i % 2]] for i in range(100, 107)] and res["matched"] == 100
    for policy, n in [({"mode": "rows"}, 100), ({"mode": "rows", "max_rows": 0}, 0), ({"mode": "rows", "max_rows": -3}, 0),
                      ({"mode": "rows", "max_rows": "5"}, 5)]:
        cp.answer = (200, json.dumps({"allowed": True, "policy": policy}).encode())
        st, res = ask(port, {"token": "t", "sql": Q})
        assert st == 200 and len(res["rows"]) == n and res["matched"] == 100
    st, res = ask(port, {"token": "t", "sql": "DROP TABLE x"})
    assert st == 400 and res["error"] == "query_failed" and res["detail"]


def test_control_plane_down(container):
    st, ans = vault._validate("http://127.0.0.1:9/", "t")
    assert st == 0 and ans["error"].startswith("control_plane_unreachable: ")
    st, ans = vault._validate("nonsense-url", "t")
    assert st == 0 and ans["error"].startswith("control_plane_unreachable: ")


def test_listens_on_loopback_and_refuses_plain_files(running, tmp_path):
    _, port, p = running
    out = subprocess.run(["ss", "-ltnp"], capture_output=True, text=True).stdout if os.path.exists("/usr/bin/ss") else ""
    if out:
        assert f"127.0.0.1:{port}" in out
    (tmp_path / "x.csv").write_text("a\n1\n")
    r = subprocess.run([sys.executable, "-m", "qh7", "vault", "serve", str(tmp_path / "x.csv"), "--port", "0"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stdout == "error: container is not a queryable .qh7 (compress with keep_queryable=True / --optimize query)\n"
    assert vault.cli([]) == 1
