"""The HTTP client layer through qh7._open_url: redirects, ranges, stalls, refused schemes."""
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import qh7

BODY = bytes(range(256)) * 40


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.path.startswith("/hop/"):
            n = int(self.path.split("/")[2])
            self.send_response(302)
            self.send_header("Location", f"/hop/{n - 1}" if n > 1 else "/body")
            self.end_headers()
            return
        if self.path == "/ftp":
            self.send_response(302)
            self.send_header("Location", "ftp://127.0.0.1/x")
            self.end_headers()
            return
        if self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"abc")
            self.wfile.flush()
            time.sleep(4)
            return
        rng = self.headers.get("Range")
        honour = self.path == "/body"
        if rng and honour:
            a, b = rng.split("=")[1].split("-")
            a = int(a)
            b = int(b) if b else len(BODY) - 1
            part = BODY[a:b + 1]
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {a}-{a + len(part) - 1}/{len(BODY)}")
            self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            self.wfile.write(part)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("X-Agent", self.headers.get("User-Agent", ""))
        self.send_header("X-Encoding", self.headers.get("Accept-Encoding", ""))
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)


@pytest.fixture(scope="module")
def base():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()
    srv.server_close()


def test_request_headers_and_body(base):
    r = qh7._open_url(base + "/plain")
    assert r.headers.get("x-agent") == "qh7-fetch/1.0" and r.headers.get("X-ENCODING") == "identity"
    assert r.read() == BODY


@pytest.mark.parametrize("hops,ok", [(3, True), (10, True), (11, False)])
def test_redirects_at_most_ten(base, hops, ok):
    if ok:
        r = qh7._open_url(f"{base}/hop/{hops}")
        assert r.url.endswith("/body") and r.read() == BODY
    else:
        with pytest.raises(OSError, match="URLError"):
            qh7._open_url(f"{base}/hop/{hops}")


def test_redirect_to_another_scheme_is_refused(base):
    with pytest.raises(ValueError):
        qh7._open_url(base + "/ftp")


@pytest.mark.parametrize("path,rng,want", [
    ("/body", (10, 19), BODY[10:20]),
    ("/body", (10000, None), BODY[10000:]),
    ("/plain", (0, 9), None),  # a server that answers 200 to a range is refused
])
def test_ranges(base, path, rng, want):
    if want is None:
        with pytest.raises(OSError, match="range not honoured"):
            qh7._open_url(base + path, range=rng)
    else:
        r = qh7._open_url(base + path, range=rng)
        assert r.status == 206 and r.read() == want


def test_stall_time_out_and_a_slow_reader(base):
    r = qh7._open_url(base + "/stall", timeout=1)
    assert r.read(3) == b"abc"
    t = time.monotonic()
    with pytest.raises(OSError, match="timed out"):
        r.read(10)
    assert time.monotonic() - t < 3.5
    # Time the reader spends away is not counted as a stall of the server.
    r = qh7._open_url(base + "/plain", timeout=1)
    first = r.read(100)
    time.sleep(1.5)
    assert first + r.read() == BODY


def test_closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with pytest.raises(OSError, match="URLError"):
        qh7._open_url(f"http://127.0.0.1:{port}/x")
