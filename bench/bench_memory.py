"""Memory as the README states it, every figure counted over the whole process tree (a service or a
command and all its children, sampled every 20 ms by `treemem`), against the object or input size or
against `xz -9` on the same input.

  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_memory.py [--only store,after,desktop,stream,small]
      [--put-mb 12,40,200] [--log-mb 34] [--after-mb 200] [--desktop-mb 40] [--stream-mb 64]
      [--small-mb 0.1,0.5,1,4,10,16]

- store: one PUT (plain HTTP, loopback) of a CSV object of each --put-mb size and of a --log-mb log:
  the tree's peak above the store's start (goal <= 4x the object + 128 MB);
- after: six concurrent --after-mb PUTs, then the tree's resident memory 40 s after the last one
  answered (goal <= 2x the start + 64 MB);
- desktop: one /api/compress upload of a --desktop-mb CSV: the app's tree peak above its start
  (goal <= 4x + 128 MB);
- stream: `compress auto --stream` of a --stream-mb CSV (one chunk): peak against the input (goal
  <= 12x) and against `xz -9 -T0` of the same file;
- small: `compress auto` of CSVs and logs of each --small-mb size: peak against the input (goal
  <= 35x + 150 MB) and against `xz -9` of the same file.
"""
import argparse
import http.client
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import treemem  # noqa: E402

DATA = os.environ.get("QH7_DATA", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data"))
QH7 = [sys.executable, "-m", "qh7"]
MB = 1_000_000


def make_csv(path, size):
    """A CSV-like table (the geonames cities, tab-separated) of `size` bytes, repeated as needed and
    cut at a line end."""
    src = os.path.join(DATA, "csv", "geonames", "cities15000.txt")
    with open(src, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    n = 0
    with open(path, "wb") as f:
        while n < size:
            for ln in lines:
                if n + len(ln) > size and n:
                    return n
                f.write(ln)
                n += len(ln)
    return n


def make_log(path, size, seed=7):
    """Lines of a server log of `size` bytes: fixed words and changing numbers."""
    rng = random.Random(seed)
    n = 0
    with open(path, "wb") as f:
        i = 0
        while n < size:
            ln = b"2024-05-%02d 12:%02d:%02d host%d app[%d]: request id=%d took %d ms status=%d path=/api/v%d/item/%d\n" % (
                1 + i % 28, i % 60, rng.randrange(60), rng.randrange(40), rng.randrange(9000), rng.randrange(10**9),
                rng.randrange(5000), rng.choice([200, 200, 200, 404, 500]), rng.randrange(3), rng.randrange(10**6))
            f.write(ln)
            n += len(ln)
            i += 1
    return n


class Proc:
    """A server started as its own process that prints its URL on its first line."""

    def __init__(self, cmd, env=None, cwd=None):
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env, cwd=cwd)
        line = self.p.stdout.readline()
        url = line.split(" at ", 1)[1].split()[0]
        self.port = int(url.rsplit(":", 1)[1])
        threading.Thread(target=lambda: [None for _ in self.p.stdout], daemon=True).start()

    def request(self, method, path, body=None, headers=None, timeout=7200):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def stop(self):
        treemem.stop(self.p)


def store(root):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QH7_CLOUD_")}
    env["QH7_CLOUD_MAX_ROWS"] = "100000"
    return Proc([sys.executable, "-m", "qh7_cloud", "serve", root, "--port", "0"], env=env)


def settle(pid, secs=1.0):
    time.sleep(secs)
    return treemem.tree_rss(pid)


def row(name, peak, size, goal):
    ok = "ok" if peak <= goal else "OVER"
    print(f"  {name:<44} {treemem.mb(peak):8.0f} MB  {peak / size:6.2f}x  goal {treemem.mb(goal):6.0f} MB  {ok}",
          flush=True)


def bench_store(work, sizes_mb, log_mb):
    print("== object store: one PUT, tree peak above the store's start (goal <= 4x + 128 MB)")
    cases = [("csv", mb) for mb in sizes_mb] + ([("log", log_mb)] if log_mb else [])
    for kind, mb in cases:
        path = os.path.join(work, f"obj.{kind}")
        size = (make_csv if kind == "csv" else make_log)(path, int(mb * MB))
        with open(path, "rb") as f:
            data = f.read()
        svc = store(os.path.join(work, f"root_{kind}{mb}"))
        try:
            base = settle(svc.p.pid)
            with treemem.TreeSampler(svc.p.pid) as s:
                st, _ = svc.request("PUT", f"/qh7/{kind}{mb}", body=data)
            assert st == 200, st
            del data
            row(f"PUT {kind} {size / MB:.0f} MB", s.peak - base, size, 4 * size + 128 * MB)
        finally:
            svc.stop()


def bench_after(work, mb, wait_s=40):
    print(f"== object store after load: six {mb} MB PUTs, then the tree {wait_s} s after the last "
          f"(goal <= 2x start + 64 MB)")
    path = os.path.join(work, "after.csv")
    make_csv(path, int(mb * MB))
    with open(path, "rb") as f:
        data = f.read()
    svc = store(os.path.join(work, "root_after"))
    try:
        start = settle(svc.p.pid, 2)
        codes = []
        ts = [threading.Thread(target=lambda i=i: codes.append(svc.request("PUT", f"/qh7/k{i}", body=data)[0]))
              for i in range(6)]
        for th in ts:
            th.start()
        for th in ts:
            th.join()
        del data
        t0 = time.monotonic()
        figs = {}
        while time.monotonic() - t0 < wait_s + 0.5:
            figs[int(time.monotonic() - t0)] = treemem.tree_rss(svc.p.pid)
            time.sleep(1)
        at = figs[max(k for k in figs if k <= wait_s)]
        print(f"  statuses {sorted(codes)}; start {treemem.mb(start):.0f} MB; after 1 s {treemem.mb(figs[min(figs)]):.0f} MB, "
              f"after {wait_s} s {treemem.mb(at):.0f} MB against goal {treemem.mb(2 * start + 64 * MB):.0f} MB: "
              f"{'ok' if at <= 2 * start + 64 * MB else 'OVER'}", flush=True)
    finally:
        svc.stop()


def bench_desktop(work, mb):
    print("== desktop app: one /api/compress upload, tree peak above its start (goal <= 4x + 128 MB)")
    out = os.path.join(work, "desk_out")
    os.makedirs(out, exist_ok=True)
    for kind in ("csv", "log"):
        path = os.path.join(work, f"desk.{kind}")
        size = (make_csv if kind == "csv" else make_log)(path, int(mb * MB))
        with open(path, "rb") as f:
            data = f.read()
        app = Proc([sys.executable, "-m", "qh7_desktop", "--port", "0", "--no-browser", "--outdir", out], cwd=work)
        try:
            base = settle(app.p.pid)
            with treemem.TreeSampler(app.p.pid) as s:
                st, body = app.request("POST", "/api/compress", body=data,
                                       headers={"X-Filename": f"big.{kind}", "Host": f"127.0.0.1:{app.port}"})
            assert st == 200, (st, body[:200])
            del data
            row(f"upload {kind} {size / MB:.0f} MB", s.peak - base, size, 4 * size + 128 * MB)
        finally:
            app.stop()


def bench_stream(work, mb):
    print("== compress auto --stream of a one-chunk CSV (goal <= 12x the input)")
    path = os.path.join(work, "stream.csv")
    size = make_csv(path, int(mb * MB))
    peak, dt = treemem.run_peak(QH7 + ["compress", "auto", path, path + ".qh7", "--stream"])
    xz, _ = treemem.run_peak(["sh", "-c", f"xz -9 -T0 -c {path} > /dev/null"])
    row(f"--stream {size / MB:.0f} MB CSV ({dt:.0f} s)", peak, size, 12 * size)
    print(f"  xz -9 -T0 of the same file {treemem.mb(xz):.0f} MB; qh7 {peak / xz:.2f}x it", flush=True)


def bench_small(work, sizes_mb):
    print("== compress auto of small inputs (goal <= 35x + 150 MB)")
    for kind in ("csv", "log"):
        for mb in sizes_mb:
            path = os.path.join(work, f"small.{kind}")
            size = (make_csv if kind == "csv" else make_log)(path, int(mb * MB))
            peak, dt = treemem.run_peak(QH7 + ["compress", "auto", path, path + ".qh7"])
            xz, _ = treemem.run_peak(["sh", "-c", f"xz -9 -T1 -c {path} > /dev/null"])
            row(f"{kind} {size / MB:g} MB ({dt:.1f} s; {peak / xz:.1f}x xz -9)", peak, size, 35 * size + 150 * MB)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="store,after,desktop,stream,small")
    ap.add_argument("--put-mb", default="12,40,200")
    ap.add_argument("--log-mb", type=float, default=34)
    ap.add_argument("--after-mb", type=float, default=200)
    ap.add_argument("--desktop-mb", type=float, default=40)
    ap.add_argument("--stream-mb", type=float, default=64)
    ap.add_argument("--small-mb", default="0.1,0.5,1,4,10,16")
    a = ap.parse_args()
    only = set(a.only.split(","))
    floats = lambda s: [float(x) for x in s.split(",") if x]  # noqa: E731
    work = tempfile.mkdtemp(prefix="bench_memory_", dir=".")
    try:
        if "store" in only:
            bench_store(work, floats(a.put_mb), a.log_mb)
        if "after" in only:
            bench_after(work, a.after_mb)
        if "desktop" in only:
            bench_desktop(work, a.desktop_mb)
        if "stream" in only:
            bench_stream(work, a.stream_mb)
        if "small" in only:
            bench_small(work, floats(a.small_mb))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
