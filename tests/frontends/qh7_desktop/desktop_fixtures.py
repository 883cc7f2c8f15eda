"""Helpers of the desktop tests: the server as a child process, raw and JSON requests, a
loopback file server with byte ranges, and small tables."""
import contextlib
import http.client
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

BANNER = re.compile(r"QH-7 Desktop at http://127\.0\.0\.1:(\d+)  \(auth=(dev/none|key)\)")
START_TIMEOUT = 30


class Desktop:
    def __init__(self, proc, port, outdir, tmpdir, banner):
        self.proc, self.port, self.outdir, self.tmpdir, self.banner = proc, port, outdir, tmpdir, banner
        self.url = f"http://127.0.0.1:{port}"

    def request(self, method, path, body=None, headers=None, timeout=60):
        """(status, decoded JSON or text, headers) of one request on a fresh connection."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            ctype = r.getheader("Content-Type", "")
            assert r.getheader("Content-Length") == str(len(data))
            value = json.loads(data) if ctype == "application/json" else data.decode("utf-8")
            return r.status, value, r
        finally:
            c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)[:2]

    def post(self, path, body=b"", **kw):
        return self.request("POST", path, body=body, **kw)[:2]

    def query(self, req, **kw):
        return self.post("/api/query", json.dumps(req).encode(), **kw)

    def raw(self, data, timeout=15, half_close=False):
        """Sends raw bytes and returns everything the server wrote until it closed."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                out += chunk
                if not half_close and reply_complete(out):
                    break
            return out


def reply_complete(buf):
    head, sep, body = buf.partition(b"\r\n\r\n")
    if not sep:
        return False
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    return m is not None and len(body) >= int(m.group(1))


def status_of(reply):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", reply)
    return int(m.group(1)) if m else None


def json_of(reply):
    return json.loads(reply.partition(b"\r\n\r\n")[2])


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def start_desktop(tmp_path, *args, prelude=None, env_extra=None, browser=False):
    """Starts the desktop on a port the system chooses; returns a Desktop once its banner is out.
    `prelude` is Python run in the child before main (for example a lower upload cap)."""
    outdir = tmp_path / "out"
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir(exist_ok=True)
    env = dict(os.environ, TMPDIR=str(tmpdir), PYTHONUNBUFFERED="1", HOME=str(tmp_path / "home"))
    # the child runs in tmp_path: module locations must not depend on the working directory
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update(env_extra or {})
    if prelude:
        cmd = [sys.executable, "-c", f"import sys, qh7_desktop\n{prelude}\nsys.exit(qh7_desktop.main())"]
    else:
        cmd = [sys.executable, "-m", "qh7_desktop"]
    cmd += ["--port", "0", "--outdir", str(outdir), *args] + ([] if browser else ["--no-browser"])
    # Output goes to files, so a server that writes much never blocks on a full pipe.
    out_log, err_log = tmp_path / "stdout.log", tmp_path / "stderr.log"
    with open(out_log, "wb") as o, open(err_log, "wb") as e:
        proc = subprocess.Popen(cmd, stdout=o, stderr=e, env=env, cwd=str(tmp_path))
    deadline = time.monotonic() + START_TIMEOUT
    try:
        while True:
            text = out_log.read_bytes()
            if b"\n" in text:
                break
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"desktop did not start: {text!r} {err_log.read_bytes()!r}")
            time.sleep(0.05)
        banner = text.split(b"\n", 1)[0].decode()
        m = BANNER.fullmatch(banner)
        if not m:
            raise RuntimeError(f"unexpected banner {banner!r}")
        d = Desktop(proc, int(m.group(1)), outdir, tmpdir, banner)
        d.err_log = err_log
        return d
    except BaseException:
        stop(proc)
        raise


@contextlib.contextmanager
def running(tmp_path, *args, **kw):
    d = start_desktop(tmp_path, *args, **kw)
    try:
        yield d
    finally:
        stop(d.proc)


class _RangeHandler(http.server.BaseHTTPRequestHandler):
    root = None

    def log_message(self, *a):
        pass

    def do_GET(self):
        path = os.path.join(self.root, self.path.split("?")[0].lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if not m:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        a = int(m.group(1))
        b = min(int(m.group(2)) if m.group(2) else len(data) - 1, len(data) - 1)
        if a >= len(data):
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{len(data)}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        part = data[a:b + 1]
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {a}-{b}/{len(data)}")
        self.send_header("Content-Length", str(len(part)))
        self.end_headers()
        self.wfile.write(part)


@contextlib.contextmanager
def range_server(root):
    """Serves the files of `root` on loopback with single byte ranges; yields the base URL."""
    handler = type("H", (_RangeHandler,), {"root": str(root)})
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    srv.timeout = 10
    t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    t.start()
    try:
        yield f"http://127.0.0.1:{srv.server_address[1]}"
    finally:
        srv.shutdown()
        srv.server_close()
        t.join(10)


def page_builder_ready():
    """Whether the page builder is there with its block reader files."""
    try:
        import qh7_page
    except ImportError:
        return False
    wasm = os.path.join(os.path.dirname(qh7_page.__file__), "demo", "wasm")
    return hasattr(qh7_page, "build") and all(
        os.path.isfile(os.path.join(wasm, f)) for f in ("qh7_block.wasm", "qh7_block.js"))


def table_csv(rows=120):
    """Header a,b,name; a = i, b = (i * 7) % 50, name = n<i>."""
    lines = ["a,b,name"] + [f"{i},{(i * 7) % 50},n{i}" for i in range(rows)]
    return ("\n".join(lines) + "\n").encode()


def table_rows(rows=120):
    return [[str(i), str((i * 7) % 50), f"n{i}"] for i in range(rows)]


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """A temporary-files location of this test only, so leftovers can be seen."""
    d = tmp_path / "tmp"
    d.mkdir(exist_ok=True)
    monkeypatch.setenv("TMPDIR", str(d))
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", None)
    yield d
    tempfile.tempdir = None
