"""The servers stop on Ctrl-C and SIGTERM within moments, with work under way: they print
"stopped", end with 130 or 143, and leave no work folder. The vault does not wait for the
queries that wait on its control plane; the desktop drops the uploads still arriving."""
import http.server
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

pytestmark = pytest.mark.timeout(180)

qh7 = pytest.importorskip("qh7")

# From the signal to the process's end, on a loaded machine: the stop itself takes a fraction of
# a second, the waits it must not make (a control plane's answer, an upload's body) far longer.
STOP_WALL = 4.0


def child_env(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir(exist_ok=True)
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, TMPDIR=str(tmp), PYTHONUNBUFFERED="1", HOME=str(tmp_path), PYTHONPATH=os.pathsep.join(paths))


def first_line(path, proc, deadline=60):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        text = path.read_bytes()
        if b"\n" in text:
            return text.split(b"\n", 1)[0].decode()
        assert proc.poll() is None, path.with_name("err.log").read_bytes()
        time.sleep(0.05)
    raise AssertionError("the server did not start")


def stop_and_wait(proc, sig):
    t0 = time.monotonic()
    proc.send_signal(sig)
    try:
        proc.wait(60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return time.monotonic() - t0


class SlowControlPlane:
    """A control plane that answers no request within the test's life."""

    def __init__(self):
        self.asked = threading.Event()
        cp = self

        class H(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                cp.asked.set()
                time.sleep(60)

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.srv.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.srv.server_address[1]}/"
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_the_vault_stops_at_once_while_queries_wait_on_its_control_plane(tmp_path, sig, status):
    src = tmp_path / "t.csv"
    src.write_text("id,city\n" + "".join(f"{i},c{i % 7}\n" for i in range(500)))
    container = tmp_path / "t.csv.qh7"
    qh7.compress("qcolumnar", str(src), str(container), quiet=True, keep_queryable=True)
    cp = SlowControlPlane()
    out, err = tmp_path / "out.log", tmp_path / "err.log"
    try:
        with open(out, "wb") as o, open(err, "wb") as e:
            p = subprocess.Popen([sys.executable, "-m", "qh7", "vault", "serve", str(container), "--vault-url", cp.url,
                                  "--port", "0"], stdout=o, stderr=e, env=child_env(tmp_path), cwd=str(tmp_path))
        port = int(first_line(out, p).rsplit(":", 1)[1])
        body = b'{"token": "t", "sql": "SELECT COUNT(*) FROM t"}'
        clients = []
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"POST /query HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            clients.append(s)
        assert cp.asked.wait(30)
        time.sleep(0.2)
        took = stop_and_wait(p, sig)
    finally:
        cp.close()
    assert p.returncode == status, err.read_bytes()
    assert out.read_text().rstrip("\n").endswith("\nstopped"), out.read_text()
    assert err.read_bytes() == b""
    assert took < STOP_WALL, f"{took:.1f} s from the signal to the end"
    for s in clients:
        s.close()


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_the_desktop_stops_at_once_with_uploads_in_flight_and_leaves_no_work_folder(tmp_path, sig, status):
    outdir = tmp_path / "outdir"
    out, err = tmp_path / "out.log", tmp_path / "err.log"
    with open(out, "wb") as o, open(err, "wb") as e:
        p = subprocess.Popen([sys.executable, "-m", "qh7_desktop", "--port", "0", "--outdir", str(outdir),
                              "--no-browser"], stdout=o, stderr=e, env=child_env(tmp_path), cwd=str(tmp_path))
    try:
        port = int(first_line(out, p).split(":")[2].split()[0])
        # three uploads whose bodies have begun to arrive and then wait
        clients = []
        for i in range(3):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: u%d.csv\r\n"
                      b"Content-Length: 50000000\r\n\r\n" % i)
            s.sendall(b"id,name\n" + b"".join(b"%d,n%d\n" % (k, k) for k in range(200_000)))
            clients.append(s)
        end = time.monotonic() + 30
        while time.monotonic() < end and len(list(outdir.glob(".qh7work*"))) < 3:
            time.sleep(0.05)
        assert len(list(outdir.glob(".qh7work*"))) == 3, list(outdir.iterdir())
        took = stop_and_wait(p, sig)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == status, err.read_bytes()
    assert out.read_text().rstrip("\n").endswith("\nstopped"), out.read_text()
    assert took < STOP_WALL, f"{took:.1f} s from the signal to the end"
    assert list(outdir.iterdir()) == []
    assert list((tmp_path / "tmp").iterdir()) == []
    for s in clients:
        s.close()


# A user's program compacting a table takes SIGTERM as the merged segment is being made.
COMPACT = """
import os, signal, sys, qh7, qh7_table
d, own = sys.argv[1:3]
if own == "handler":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(7))
real = qh7.compress
def compress(*a, **k):
    os.kill(os.getpid(), signal.SIGTERM)
    return real(*a, **k)
qh7.compress = compress
qh7_table.AppendableTable(d).compact()
print("compact returned")
"""


@pytest.mark.parametrize("own, status", [("default", -signal.SIGTERM), ("handler", 7)])
def test_a_library_compaction_that_takes_sigterm_cleans_up_and_ends_as_sigterm_does(tmp_path, own, status):
    qh7_table = pytest.importorskip("qh7_table")
    d = tmp_path / "t"
    t = qh7_table.AppendableTable(str(d))
    for k in range(3):
        b = tmp_path / f"b{k}.csv"
        b.write_text("id,v\n" + "".join(f"{k * 100 + i},{i * i}\n" for i in range(100)))
        t.append_csv(str(b))
    before = sorted(os.listdir(d))
    manifest = (d / "_manifest.json").read_bytes()
    p = subprocess.run([sys.executable, "-c", COMPACT, str(d), own], capture_output=True, env=child_env(tmp_path),
                       timeout=120)
    assert p.returncode == status, p.stderr
    assert b"compact returned" not in p.stdout and b"Traceback" not in p.stderr, p.stderr
    assert sorted(os.listdir(d)) == before
    assert (d / "_manifest.json").read_bytes() == manifest
    assert list((tmp_path / "tmp").iterdir()) == []
