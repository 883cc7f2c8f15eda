"""A test HTTP server of byte ranges over a folder, for the remote readers' tests."""
import http.server
import os
import re
import threading
import time


class RangeHandler(http.server.BaseHTTPRequestHandler):
    """Serves files of `root` with single byte ranges; records each request's headers."""
    root = None
    seen = None
    total = None       # text written after "/" in Content-Range (None: the real size)
    redirect = None    # base URL to redirect every request to
    stall = False

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.seen.append((self.path, dict(self.headers)))
        if self.stall:
            time.sleep(30)
            return
        if self.redirect:
            self.send_response(302)
            self.send_header("Location", self.redirect + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(self.root, self.path.split("?")[0].lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        data = open(path, "rb").read()
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if not m:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        a, b = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
        if a >= len(data):
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{len(data)}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = data[a:b + 1]
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {a}-{b}/{self.total or len(data)}")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(root, **kw):
    cls = type("H", (RangeHandler,), dict(root=str(root), seen=[], **kw))
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), cls)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, f"http://127.0.0.1:{srv.server_address[1]}", cls.seen
