"""Object store benchmarks against `xz -9 -T1` on the same machine (ratios matter, absolute times
are noisy). The service runs as its own process (`python -m qh7_cloud serve`, loopback, no keys), clients
here (boto3 still signs its requests).

  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_cloud.py [--rows 1000000] [--skip-sizes]

- boto3 PUT of every file over 100 KB in the shared csv folder: stored bytes against the summed
  `xz -9 -T1` sizes (goal <= 1.05x); each loghub log against its xz size (goal <= xz + 42 B);
- PUT of cities15000.txt against `xz -9 -T1` + `xz -d` (goal <= 1.5x), whole GET against
  `xz -d` (goal <= 1.5x), each best of 3;
- 1% range SQL on a sorted N-row object: pushdown_bytes_saved / sql_block_bytes (goal >= 97%)
  and its wall time against a whole GET (goal <= 0.1x);
- 16 concurrent GET clients against one: throughput ratio (goal >= 4x on 8 cores), once with the
  codec's default decode pool (a single GET already runs on several cores) and once with
  QH7_DECODE_WORKERS=1;
- a big CSV upload (--upload-mb, default 50; 0 skips), side by side in one run: the PUT's time
  against `qh7 compress auto` of the same file plus the bytes' loopback transfer (goal <= 1.3x),
  the service's peak memory during the PUT against the object's size (goal <= 3x), and 8
  concurrent whole GETs against 8 decoded copies (goal <= 1x: one copy per request in flight);
- a 200 MB CSV object (--range-mb; 0 skips): a 100-byte ranged GET after the first read (goal
  <= 0.05 s, served from the store's decoded copy), and the service's peak memory while 8 parallel
  GETs read it from a fresh start (goal <= 2x the object: the readers share one decode);
- peak memory per PUT size (--put-mb, default 10,35,200; 0 skips): one boto3 PUT with aws-cli's
  time-outs (60 s, retries on) of a CSV object of each size, the service's own peak and the peak of
  its whole process tree (the service plus the child that encodes) against the object (goal <= 4x),
  the PUT's time and whether it was stored once (a client that timed out and re-sent would store
  it twice or not at all); then 6 concurrent PUTs of the middle size (goal: tree peak <= 16x one),
  with the default encode memory budget and, with --put-budget-mb, with that one;
- 300 connections that send a PUT head (Content-Length 100000) and then one body byte a second:
  the slowest of the normal GETs made meanwhile (goal <= 2 s).
"""
import argparse
import glob
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import treemem  # noqa: E402

DATA = os.environ.get("QH7_DATA", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data"))


def xz_size_and_times(path):
    t = time.perf_counter()
    packed = subprocess.run(["xz", "-9", "-T1", "-c", path], capture_output=True, check=True).stdout
    t_c = time.perf_counter() - t
    t = time.perf_counter()
    subprocess.run(["xz", "-d", "-c"], input=packed, capture_output=True, check=True)
    return len(packed), t_c, time.perf_counter() - t


def best(fn, n=3):
    ts = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        ts.append(time.perf_counter() - t)
    return min(ts)


class Service:
    def __init__(self, root, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QH7_CLOUD_")}
        env.update(extra)
        env["QH7_CLOUD_MAX_ROWS"] = "100000"  # loopback service without keys: plain GETs need no signing
        self.p = subprocess.Popen([sys.executable, "-m", "qh7_cloud", "serve", root, "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        line = self.p.stdout.readline()
        self.url = line.split(" at ", 1)[1].split(" ", 1)[0]
        self.port = int(self.url.rsplit(":", 1)[1])
        # the decode reports of the pipeline go to the service's stdout: keep the pipe drained
        threading.Thread(target=lambda: [None for _ in self.p.stdout], daemon=True).start()

    def stop(self):
        treemem.stop(self.p)


def client(url):
    import boto3
    import botocore

    cfg = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                 connect_timeout=30, read_timeout=3600, max_pool_connections=64)
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id="AK",
                        aws_secret_access_key="SK", config=cfg)


def put(s3, key, data):
    r = s3.put_object(Bucket="qh7", Key=key, Body=data)
    return int(r["ResponseMetadata"]["HTTPHeaders"]["x-qh7-compressed-bytes"])


def raw_get(port, path, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    if conn is None:
        c.close()
    assert r.status == 200, r.status
    return body


def stats(port):
    return json.loads(raw_get(port, "/_qh7/stats"))


def sql(port, q):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    c.request("POST", "/sql", body=json.dumps({"sql": q}).encode())
    r = c.getresponse()
    out = json.loads(r.read())
    c.close()
    assert r.status == 200, out
    return out


def sizes(svc, s3):
    print("== stored size against xz -9 -T1")
    csvs = sorted(p for p in glob.glob(os.path.join(DATA, "csv", "**", "*"), recursive=True)
                  if os.path.isfile(p) and os.path.getsize(p) > 100_000)
    tot_s = tot_x = 0
    for p in csvs:
        with open(p, "rb") as f:
            data = f.read()
        s = put(s3, "csv/" + os.path.relpath(p, DATA), data)
        x = xz_size_and_times(p)[0]
        tot_s += s
        tot_x += x
        print(f"  {os.path.relpath(p, DATA):45s} {len(data):>10,} -> {s:>9,}  xz {x:>9,}  {s / x:.3f}x")
    print(f"  csv total: {tot_s:,} against xz {tot_x:,}: {tot_s / tot_x:.3f}x (goal <= 1.05x)")
    worst = None
    logs = sorted(glob.glob(os.path.join(DATA, "logs", "loghub", "*", "*.log")))
    over = []
    for p in logs:
        with open(p, "rb") as f:
            data = f.read()
        s = put(s3, "log/" + os.path.basename(p), data)
        x = xz_size_and_times(p)[0]
        d = s - x
        worst = d if worst is None else max(worst, d)
        if d > 42:
            over.append(os.path.basename(p))
        print(f"  {os.path.basename(p):25s} {len(data):>9,} -> {s:>8,}  xz {x:>8,}  {d:+6d} B")
    print(f"  logs: worst {worst:+d} B against xz (goal <= +42 B); over the goal: {over or 'none'}")


def timing(svc, s3):
    p = os.path.join(DATA, "csv", "geonames", "cities15000.txt")
    if not os.path.exists(p):
        return
    print("== cities15000.txt")
    with open(p, "rb") as f:
        data = f.read()
    _x, t_c, t_d = xz_size_and_times(p)
    t_c = min(t_c, *(xz_size_and_times(p)[1] for _ in range(2)))
    t_put = best(lambda: put(s3, "cities", data))
    t_get = best(lambda: raw_get(svc.port, "/qh7/cities"))
    assert raw_get(svc.port, "/qh7/cities") == data
    print(f"  PUT {t_put:.2f} s against xz -9 -T1 + xz -d {t_c + t_d:.2f} s: {t_put / (t_c + t_d):.2f}x (goal <= 1.5x)")
    print(f"  GET {t_get:.3f} s against xz -d {t_d:.3f} s: {t_get / t_d:.2f}x (goal <= 1.5x)")


def range_sql(svc, s3, rows):
    print(f"== 1% range SQL on a sorted {rows:,}-row object")
    lines = ["id,val,name"] + [f"{i},{(i * 7919) % 100003},name{i % 997}" for i in range(rows)]
    data = ("\n".join(lines) + "\n").encode()
    t = time.perf_counter()
    put(s3, "big.csv", data)
    print(f"  PUT of {len(data):,} bytes: {time.perf_counter() - t:.1f} s")
    lo = rows // 2
    hi = lo + rows // 100 - 1
    q = f"SELECT id, name FROM big.csv WHERE id BETWEEN {lo} AND {hi}"
    before = stats(svc.port)
    out = sql(svc.port, q)
    after = stats(svc.port)
    assert out["row_count"] == hi - lo + 1, out["row_count"]
    blocks = after["sql_block_bytes"] - before["sql_block_bytes"]
    saved = after["pushdown_bytes_saved"] - before["pushdown_bytes_saved"]
    t_sql = best(lambda: sql(svc.port, q))
    t_get = best(lambda: raw_get(svc.port, "/qh7/big.csv"))
    print(f"  pushdown saved {saved:,} of {blocks:,} block bytes: {100 * saved / max(blocks, 1):.1f}% (goal >= 97%)")
    print(f"  SQL {t_sql:.3f} s against a whole GET {t_get:.3f} s: {t_sql / t_get:.3f}x (goal <= 0.1x)")


def concurrency(svc, s3, label):
    print(f"== concurrent GET clients ({label})")
    p = os.path.join(DATA, "csv", "rust-csv", "worldcitiespop.csv")
    with open(p, "rb") as f:
        data = f.read()
    if "conc" not in [o["Key"] for o in s3.list_objects_v2(Bucket="qh7").get("Contents", [])]:
        put(s3, "conc", data)
    per = 8

    def one_client(out):
        c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=3600)
        n = 0
        for _ in range(per):
            n += len(raw_get(svc.port, "/qh7/conc", c))
        c.close()
        out.append(n)

    def run(k):
        got = []
        ts = [threading.Thread(target=one_client, args=(got,)) for _ in range(k)]
        t = time.perf_counter()
        for th in ts:
            th.start()
        for th in ts:
            th.join()
        dt = time.perf_counter() - t
        assert sum(got) == k * per * len(data)
        return sum(got) / dt

    one = max(run(1) for _ in range(2))
    many = max(run(16) for _ in range(2))
    print(f"  1 client {one / 1e6:.1f} MB/s, 16 clients {many / 1e6:.1f} MB/s on {os.cpu_count()} cores: "
          f"{many / one:.2f}x (goal >= 4x)")


def child_peak(cmd):
    """Peak resident memory of a child process that runs cmd, in bytes (from wait4)."""
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _pid, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    assert p.returncode == 0, cmd
    return ru.ru_maxrss * 1024


def loopback_transfer(data):
    """Seconds to move data through a loopback TCP connection to a reader that discards it."""
    import socket

    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)

    def sink():
        c, _ = srv.accept()
        while c.recv(1 << 20):
            pass
        c.close()

    th = threading.Thread(target=sink)
    th.start()
    t = time.perf_counter()
    with socket.create_connection(srv.getsockname()) as c:
        c.sendall(data)
    th.join()
    srv.close()
    return time.perf_counter() - t


def big_upload(mb):
    print(f"== {mb} MB CSV upload against qh7 compress auto")
    work = tempfile.mkdtemp(prefix="bench_cloud_up_")
    try:
        path, data = big_object(work, mb)
        t = time.perf_counter()
        cli_peak = child_peak([sys.executable, "-m", "qh7", "compress", "auto", path, path + ".qh7"])
        t_cli = time.perf_counter() - t
        dec_peak = child_peak([sys.executable, "-m", "qh7", "decompress", path + ".qh7", path + ".back"])
        t_net = loopback_transfer(data)
        svc = Service(os.path.join(work, "root"))
        try:
            base = treemem.status_bytes(svc.p.pid, "VmRSS")
            treemem.reset_peak(svc.p.pid)
            t = time.perf_counter()
            c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=7200)
            c.request("PUT", "/qh7/big.tsv", body=data)
            r = c.getresponse()
            r.read()
            c.close()
            t_put = time.perf_counter() - t
            assert r.status == 200, r.status
            peak = treemem.status_bytes(svc.p.pid, "VmHWM") - base
            print(f"  PUT {t_put:.1f} s against compress auto {t_cli:.1f} s + transfer {t_net:.2f} s: "
                  f"{t_put / (t_cli + t_net):.2f}x (goal <= 1.3x)")
            print(f"  service peak during the PUT {peak / 1e6:.0f} MB for {len(data) / 1e6:.0f} MB: "
                  f"{peak / len(data):.2f}x (goal <= 3x); compress auto alone peaks at {cli_peak / 1e6:.0f} MB "
                  f"({cli_peak / len(data):.2f}x), decompress at {dec_peak / 1e6:.0f} MB ({dec_peak / len(data):.2f}x)")
            base = treemem.status_bytes(svc.p.pid, "VmRSS")
            if treemem.reset_peak(svc.p.pid):
                got = []
                ts = [threading.Thread(target=lambda: got.append(len(raw_get(svc.port, "/qh7/big.tsv"))))
                      for _ in range(8)]
                for th in ts:
                    th.start()
                for th in ts:
                    th.join()
                assert got == [len(data)] * 8
                peak = treemem.status_bytes(svc.p.pid, "VmHWM") - base
                print(f"  8 concurrent GETs: peak {peak / 1e6:.0f} MB over {8 * len(data) / 1e6:.0f} MB of decoded "
                      f"copies: {peak / (8 * len(data)):.2f}x (goal <= 1x)")
        finally:
            svc.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def big_csv(path, mb):
    src = os.path.join(DATA, "csv", "geonames", "cities15000.txt")
    with open(src, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    size = 0
    with open(path, "wb") as f:
        while size < mb * 1_000_000:
            for ln in lines:
                f.write(ln)
                size += len(ln)
    return size


def put_memory(sizes_mb, budget_mb=0):
    import boto3
    import botocore

    def aws_cli(url):
        cfg = botocore.config.Config(s3={"addressing_style": "path"}, connect_timeout=60, read_timeout=60,
                                     retries={"mode": "standard", "max_attempts": 3}, max_pool_connections=16)
        return boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id="AK",
                            aws_secret_access_key="SK", config=cfg)

    def measured(svc, puts):
        """Runs the puts on threads; (seconds, service peak, tree peak, largest child peak) over the
        service's start (the tree: the service and every process under it, sampled)."""
        base = treemem.tree_rss(svc.p.pid)
        t = time.perf_counter()
        with treemem.TreeSampler(svc.p.pid) as s:
            ts = [threading.Thread(target=f) for f in puts]
            for th in ts:
                th.start()
            for th in ts:
                th.join()
        t = time.perf_counter() - t
        child = max(s._hwm.values(), default=0)
        return t, treemem.status_bytes(svc.p.pid, "VmHWM") - base, s.peak - base, child

    print("== peak memory per PUT size (boto3 with aws-cli's time-outs)")
    work = tempfile.mkdtemp(prefix="bench_cloud_pm_")
    try:
        for mb in sizes_mb:
            path, data = big_object(work, mb)
            svc = Service(os.path.join(work, f"root{mb}"))
            try:
                s3 = aws_cli(svc.url)
                t, own, tree, child = measured(svc, [lambda: s3.put_object(Bucket="qh7", Key="k", Body=data)])
                n = stats(svc.port)["puts"]
                print(f"  {len(data) / 1e6:6.0f} MB: {t:6.1f} s, service peak {own / len(data):.2f}x, "
                      f"service + encoder {tree / len(data):.2f}x (goal <= 4x; the encoder alone "
                      f"{child / 1e6:.0f} MB, {child / len(data):.2f}x), stored {n} time(s)")
            finally:
                svc.stop()
        mid = sorted(sizes_mb)[len(sizes_mb) // 2]
        path, data = big_object(work, mid)
        for budget in [0] + ([budget_mb] if budget_mb else []):
            extra = {"QH7_CLOUD_ENCODE_MEMORY_MB": str(budget)} if budget else {}
            svc = Service(os.path.join(work, f"root6_{budget}"), **extra)
            try:
                s3 = aws_cli(svc.url)
                t, own, tree, child = measured(svc, [lambda i=i: s3.put_object(Bucket="qh7", Key=f"k{i}", Body=data)
                                                     for i in range(6)])
                n = stats(svc.port)["puts"]
                label = f"budget {budget} MB" if budget else "default budget"
                print(f"  6 concurrent {len(data) / 1e6:.0f} MB PUTs ({label}): {t:.1f} s, service peak "
                      f"{own / len(data):.2f}x, service + encoders {tree / len(data):.2f}x one object (goal <= 16x), "
                      f"stored {n} of 6")
            finally:
                svc.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def big_object(work, mb):
    """big.tsv of about mb MB in `work`: its path and its bytes."""
    path = os.path.join(work, "big.tsv")
    big_csv(path, mb)
    with open(path, "rb") as f:
        return path, f.read()


def ranges_and_parallel(mb):
    print(f"== ranged and parallel GETs of a {mb} MB object")
    work = tempfile.mkdtemp(prefix="bench_cloud_rg_")
    try:
        path, data = big_object(work, mb)
        root = os.path.join(work, "root")
        svc = Service(root)
        try:
            c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=7200)
            c.request("PUT", "/qh7/big.tsv", body=data)
            r = c.getresponse()
            r.read()
            assert r.status == 200, r.status
            t = time.perf_counter()
            assert raw_get(svc.port, "/qh7/big.tsv") == data
            t_first = time.perf_counter() - t
            at = len(data) // 2

            def ranged():
                c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=600)
                c.request("GET", "/qh7/big.tsv", headers={"Range": f"bytes={at}-{at + 99}"})
                r = c.getresponse()
                body = r.read()
                c.close()
                assert r.status == 206 and body == data[at:at + 100]

            t_rg = best(ranged, 5)
            print(f"  first whole GET {t_first:.2f} s; a 100 B ranged GET after it {t_rg:.4f} s (goal <= 0.05 s)")
        finally:
            svc.stop()
        svc = Service(root)  # a fresh start: the 8 readers meet no decoded copy
        try:
            base = treemem.status_bytes(svc.p.pid, "VmRSS")
            if treemem.reset_peak(svc.p.pid):
                got = []
                ts = [threading.Thread(target=lambda: got.append(raw_get(svc.port, "/qh7/big.tsv") == data))
                      for _ in range(8)]
                for th in ts:
                    th.start()
                for th in ts:
                    th.join()
                assert got == [True] * 8
                peak = treemem.status_bytes(svc.p.pid, "VmHWM") - base
                print(f"  8 parallel GETs from a fresh start: peak {peak / 1e6:.0f} MB for a {len(data) / 1e6:.0f} MB "
                      f"object: {peak / len(data):.2f}x (goal <= 2x)")
        finally:
            svc.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def slow_bodies(n=300, seconds=20):
    import socket

    print(f"== normal GETs while {n} connections trickle PUT bodies at one byte a second")
    work = tempfile.mkdtemp(prefix="bench_cloud_slow_")
    svc = Service(os.path.join(work, "root"))
    socks, stop = [], threading.Event()
    try:
        c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)
        c.request("PUT", "/qh7/small.txt", body=b"hello\n")
        c.getresponse().read()
        c.close()
        head = (f"PUT /qh7/slow HTTP/1.1\r\nHost: 127.0.0.1:{svc.port}\r\nContent-Length: 100000\r\n\r\n").encode()

        def attacker():
            # reconnects whenever the service cuts a trickle off, as an attacker would
            live = []
            while not stop.is_set():
                while len(live) < n:
                    try:
                        s = socket.create_connection(("127.0.0.1", svc.port), timeout=5)
                        s.sendall(head)
                        live.append(s)
                    except OSError:
                        break
                for s in list(live):
                    try:
                        s.sendall(b"x")
                    except OSError:
                        s.close()
                        live.remove(s)
                stop.wait(1)
            socks.extend(live)

        th = threading.Thread(target=attacker)
        th.start()
        time.sleep(2)
        worst = 0.0
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            t = time.perf_counter()
            assert raw_get(svc.port, "/qh7/small.txt") == b"hello\n"
            worst = max(worst, time.perf_counter() - t)
            time.sleep(0.25)
        stop.set()
        th.join()
        print(f"  slowest normal GET over {seconds} s: {worst:.3f} s (goal <= 2 s)")
    finally:
        for s in socks:
            s.close()
        svc.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--skip-sizes", action="store_true")
    ap.add_argument("--upload-mb", type=int, default=50)
    ap.add_argument("--only-upload", action="store_true")
    ap.add_argument("--range-mb", type=int, default=200)
    ap.add_argument("--only-new", action="store_true", help="only the ranged, parallel and slow-body measures")
    ap.add_argument("--put-mb", default="10,35,200", help="object sizes of the PUT memory measure (0 skips)")
    ap.add_argument("--only-put-memory", action="store_true")
    ap.add_argument("--put-budget-mb", type=int, default=0,
                    help="also run the 6 concurrent PUTs with this QH7_CLOUD_ENCODE_MEMORY_MB")
    a = ap.parse_args()
    put_sizes = [int(x) for x in a.put_mb.split(",") if int(x) > 0]
    if a.only_put_memory:
        return put_memory(put_sizes, a.put_budget_mb)
    if a.only_upload:
        return big_upload(a.upload_mb)
    if a.only_new:
        slow_bodies()
        if a.range_mb:
            ranges_and_parallel(a.range_mb)
        return
    if not shutil.which("xz"):
        sys.exit("xz is needed")
    root = tempfile.mkdtemp(prefix="bench_cloud_")
    svc = Service(root)
    try:
        s3 = client(svc.url)
        if not a.skip_sizes:
            sizes(svc, s3)
        timing(svc, s3)
        range_sql(svc, s3, a.rows)
        concurrency(svc, s3, "default decode workers: one GET already decodes on several cores")
    finally:
        svc.stop()
    try:
        svc = Service(root, QH7_DECODE_WORKERS="1")
        concurrency(svc, client(svc.url), "QH7_DECODE_WORKERS=1: one core per GET")
    finally:
        svc.stop()
        shutil.rmtree(root, ignore_errors=True)
    if a.upload_mb:
        big_upload(a.upload_mb)
    if put_sizes:
        put_memory(put_sizes, a.put_budget_mb)
    slow_bodies()
    if a.range_mb:
        ranges_and_parallel(a.range_mb)


if __name__ == "__main__":
    main()
