"""Gateway benchmarks, side by side on one machine (ratios matter, absolute times are noisy).

  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_gateways.py [--mb 100]

- whole cached GET of an N MB object through s3_bridge against nginx serving the same file
  (when nginx is installed), each best of 3;
- a 1-byte range of that object through s3_bridge (median of 200);
- 64 concurrent range clients against one client: errors and the throughput ratio;
- SigV4Verifier.verify calls per second;
- a select over a 1% id range: bytes read against total block bytes;
- the cold-tier rebuild of a tiered Parquet file against its cached reads.
"""
import argparse
import hashlib
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path, headers=None, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    if conn is None:
        c.close()
    return r.status, data


def best(fn, n=3):
    ts = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        ts.append(time.perf_counter() - t)
    return min(ts)


def nginx_time(root, name, size):
    exe = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not exe:
        return None
    d = tempfile.mkdtemp(prefix="bench_nginx_")
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1; daemon off; pid {d}/pid; error_log {d}/err.log;
events {{ worker_connections 256; }}
http {{ access_log off; sendfile on; client_body_temp_path {d}; proxy_temp_path {d}; fastcgi_temp_path {d};
uwsgi_temp_path {d}; scgi_temp_path {d};
server {{ listen 127.0.0.1:{port}; root {root}; }} }}
""")
    p = subprocess.Popen([exe, "-c", conf, "-p", d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        st, data = get(port, "/" + name)
        if st != 200 or len(data) != size:
            print(f"nginx answered {st} with {len(data)} bytes: no comparison")
            return None
        return best(lambda: get(port, "/" + name))
    finally:
        p.terminate()
        p.wait(10)
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=100)
    a = ap.parse_args()
    import s3_bridge
    import qh7

    work = tempfile.mkdtemp(prefix="bench_gw_")
    root = os.path.join(work, "root")
    os.makedirs(root)
    name = "blob.bin"
    size = a.mb * 1024 * 1024
    with open(os.path.join(root, name), "wb") as f:
        f.write(os.urandom(size))
    for d in (work, root):  # nginx workers run as another user
        os.chmod(d, 0o755)
    os.chmod(os.path.join(root, name), 0o644)
    gw = s3_bridge.S3Gateway(root, cache_dir=os.path.join(work, "cache"))
    gw.start()
    port = gw.port
    key = f"/qh7/{name}"
    get(port, key)  # into the caches
    t_gw = best(lambda: get(port, key))
    print(f"cached GET {a.mb} MB via s3_bridge: {t_gw * 1000:.1f} ms ({size / t_gw / 1e6:.0f} MB/s)")
    t_ng = nginx_time(root, name, size)
    if t_ng:
        print(f"same file via nginx: {t_ng * 1000:.1f} ms -> gateway speed {t_ng / t_gw:.2f}x nginx")

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    lat = []
    for i in range(200):
        t = time.perf_counter()
        st, data = get(port, key, {"Range": f"bytes={i}-{i}"}, conn)
        lat.append(time.perf_counter() - t)
        assert st == 206 and len(data) == 1
    conn.close()
    print(f"1-byte range of the {a.mb} MB object: median {statistics.median(lat) * 1000:.2f} ms, "
          f"p95 {sorted(lat)[189] * 1000:.2f} ms")

    def ranges(n_req, errors, counter):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for i in range(n_req):
            try:
                st, data = get(port, key, {"Range": f"bytes={i * 4096}-{i * 4096 + 65535}"}, c)
                if st != 206 or len(data) != 65536:
                    errors.append(st)
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        counter.append(n_req)
        c.close()

    def run_clients(k, per):
        errors, counter = [], []
        ts = [threading.Thread(target=ranges, args=(per, errors, counter)) for _ in range(k)]
        t = time.perf_counter()
        for th in ts:
            th.start()
        for th in ts:
            th.join()
        return sum(counter) / (time.perf_counter() - t), errors

    one, e1 = run_clients(1, 400)
    many, e64 = run_clients(64, 50)
    # the clients are Python threads in this one process: run them as processes too
    procs = []
    start_at = time.time() + 3  # every process connects first, then all start together
    code = (f"import http.client,time\nc=http.client.HTTPConnection('127.0.0.1',{port},timeout=60)\n"
            f"time.sleep(max(0,{start_at}-time.time()))\n"
            f"for i in range(300):\n c.request('GET','{key}',headers={{'Range':'bytes=0-65535'}})\n"
            f" r=c.getresponse(); d=r.read(); assert r.status==206 and len(d)==65536\n"
            f"print(time.time())\n")
    for _ in range(64):
        procs.append(subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True))
    outs = [p.communicate()[0] for p in procs]
    bad = sum(p.returncode != 0 for p in procs)
    wall = max(float(o) for o in outs if o.strip()) - start_at
    print(f"range clients: 1 client {one:.0f} req/s; 64 client threads {many:.0f} req/s ({many / one:.2f}x), "
          f"errors {len(e1) + len(e64)}; 64 client processes {64 * 300 / wall:.0f} req/s "
          f"({64 * 300 / wall / one:.2f}x), failed {bad}; cores {os.cpu_count()}")
    gw.stop()

    # SigV4 verification rate
    v = s3_bridge.SigV4Verifier("AK", "SK")
    amz = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    headers = {"host": "127.0.0.1:9000", "x-amz-date": amz, "x-amz-content-sha256": hashlib.sha256(b"").hexdigest()}
    canon = "\n".join(["GET", "/qh7/k", "", f"host:{headers['host']}\nx-amz-content-sha256:{headers['x-amz-content-sha256']}\n"
                       f"x-amz-date:{amz}\n", "host;x-amz-content-sha256;x-amz-date", headers["x-amz-content-sha256"]])
    scope = f"{amz[:8]}/us-east-1/s3/aws4_request"
    sts = "\n".join(["AWS4-HMAC-SHA256", amz, scope, hashlib.sha256(canon.encode()).hexdigest()])
    sig = s3_bridge._sigv4_signature("SK", amz, amz[:8], "us-east-1", "s3", sts)
    headers["authorization"] = (f"AWS4-HMAC-SHA256 Credential=AK/{scope}, "
                                f"SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature={sig}")
    assert v.verify("GET", "/qh7/k", "", headers) == (True, "ok")
    n = 50000
    t = time.perf_counter()
    for _ in range(n):
        v.verify("GET", "/qh7/k", "", headers)
    dt = time.perf_counter() - t
    print(f"SigV4Verifier.verify: {n / dt:,.0f} per second (one thread, through the binding)")

    # select over a 1% range
    csv = os.path.join(work, "rows.csv")
    with open(csv, "w") as f:
        f.write("id,city,amount\n")
        for i in range(200000):
            f.write(f"{i},city{i % 97},{i * 37 % 100000}\n")
    qroot = os.path.join(work, "q")
    os.makedirs(qroot)
    qh7.compress("qcolumnar", csv, os.path.join(qroot, "rows.csv.qh7"), quiet=True, keep_queryable=True, row_group=2000)
    sg = s3_bridge.S3Gateway(qroot, cache_dir=os.path.join(work, "cache2"))
    st, res = sg.select("rows.csv", {"where": {"id": [50000, 51999]}, "limit": 100000})
    s = res["stats"]
    print(f"select over 1% of ids: {res['row_count']} rows, read {s['bytes_read']:,} of {s['total_block_bytes']:,} "
          f"block bytes ({100 * s['bytes_read'] / s['total_block_bytes']:.2f}%)")

    # rebuild against cached reads of a tiered Parquet file
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
        import parquet_bridge
        troot = os.path.join(work, "t")
        os.makedirs(troot)
        tbl = pa.table({"id": list(range(200000)), "amount": [i * 0.25 for i in range(200000)],
                        "city": [f"city{i % 97}" for i in range(200000)]})
        pq.write_table(tbl, os.path.join(troot, "sales.parquet"))
        parquet_bridge.to_qh7(os.path.join(troot, "sales.parquet"), os.path.join(troot, "sales.parquet.qh7"))
        os.remove(os.path.join(troot, "sales.parquet"))
        import iceberg_bridge
        core = iceberg_bridge.ColdTierGateway(troot, cache_dir=os.path.join(work, "cache3"))
        import contextlib
        import io
        with contextlib.redirect_stdout(io.StringIO()):
            t = time.perf_counter()
            core._materialize("sales.parquet")
            rebuild = time.perf_counter() - t
        t = time.perf_counter()
        core._materialize("sales.parquet")
        mem = time.perf_counter() - t
        core2 = iceberg_bridge.ColdTierGateway(troot, cache_dir=os.path.join(work, "cache3"))
        t = time.perf_counter()
        core2._materialize("sales.parquet")
        disk = time.perf_counter() - t
        print(f"tiered Parquet (200,000 rows): rebuild {rebuild * 1000:.0f} ms, disk-cache hit {disk * 1000:.1f} ms, "
              f"memory hit {mem * 1000:.2f} ms")
    except ImportError as e:
        print(f"rebuild timing skipped ({e})")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
