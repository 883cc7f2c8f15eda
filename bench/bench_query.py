"""Query access paths side by side: a selective SQL query through the local range reader against a
full decode and against DuckDB's read_csv on the same CSV; the same query through the remote reader
over nginx on loopback; a one-day predicate over 30 daily partitions against a full catalog scan;
a query that no zone map can prune (an equality on a text column and a narrow price range) on a
10-column table compressed with `--optimize query --keep-queryable`, through `qh7 query` and the
reader against DuckDB's read_csv on the CSV (a 1 GB table with QH7_BENCH_BIG=1).

    PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_query.py [--rows N] [--only unprunable]

Machines here are shared and noisy: the figures that matter are ratios and byte counts.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import qh7
import qh7_catalog
import qh7_rangereader
import qh7_sql
import qh7remote


def best(f, n=3):
    t = []
    for _ in range(n):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def write_csv(path, rows, start=0):
    with open(path, "w") as f:
        f.write("ts,price,sym\n")
        for i in range(start, start + rows):
            f.write(f"{1704067200000 + i * 7},{40000 + (i * 37) % 5000}.{i % 100:02d},S{i % 97}\n")


def compress(csv, arc):
    qh7.compress("qcolumnar", csv, arc, preset=6, quiet=True, keep_queryable=True, row_group=4096)


def start_nginx(root, d):
    exe = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(exe):
        return None, None
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = os.path.join(d, "nginx.conf")
    os.makedirs(os.path.join(d, "logs"), exist_ok=True)
    with open(conf, "w") as f:
        f.write(f"""{user}daemon off; worker_processes 1; error_log {d}/logs/error.log; pid {d}/nginx.pid;
events {{ worker_connections 64; }}
http {{ access_log off; client_body_temp_path {d}/b; proxy_temp_path {d}/p; fastcgi_temp_path {d}/f;
uwsgi_temp_path {d}/u; scgi_temp_path {d}/s;
server {{ listen 127.0.0.1:{port}; root {root}; }} }}
""")
    proc = subprocess.Popen([exe, "-p", d, "-c", conf, "-e", os.path.join(d, "logs", "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, f"http://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.05)
    proc.kill()
    return None, None


CITIES = ["Oslo", "Bergen", "Trondheim", "Stavanger", "Tromsø", "Drammen", "Kristiansand", "Fredrikstad",
          "Ålesund", "Bodø"]


def write_wide_csv(path, rows):
    """Ten columns, text last; prices spread so that every row group holds the whole range."""
    import random
    rnd = random.Random(42)
    with open(path, "w", encoding="utf-8") as f:
        f.write("id,ts,city,price,qty,sym,note,lat,lon,flag\n")
        for i in range(rows):
            f.write(f"{i},{1704067200 + i * 3},{CITIES[rnd.randrange(10)]},{rnd.randrange(100, 1000000) / 100:.2f},"
                    f"{rnd.randrange(1, 500)},S{rnd.randrange(300)},note {rnd.randrange(10**6)},"
                    f"{rnd.uniform(58, 71):.5f},{rnd.uniform(4, 31):.5f},{'YN'[rnd.randrange(2)]}\n")


def unprunable(d):
    big = os.environ.get("QH7_BENCH_BIG") == "1"
    rows = 13_500_000 if big else 400_000
    csv, arc = os.path.join(d, "wide.csv"), os.path.join(d, "wide.qh7")
    write_wide_csv(csv, rows)
    env = dict(os.environ)
    t0 = time.perf_counter()
    subprocess.run([sys.executable, "-m", "qh7", "compress", "auto", csv, arc, "--optimize", "query",
                    "--keep-queryable"], check=True, stdout=subprocess.DEVNULL, env=env)
    print(f"unprunable query: {rows:,} rows, csv {os.path.getsize(csv):,} B -> {os.path.getsize(arc):,} B "
          f"({time.perf_counter() - t0:.0f} s to compress)")
    cli = [sys.executable, "-m", "qh7", "query", arc, "--eq", "city:Oslo", "--where", "price:9999.00:9999.99"]
    out = subprocess.run(cli, capture_output=True, text=True, check=True, env=env)
    t_cli = best(lambda: subprocess.run(cli, capture_output=True, check=True, env=env))
    import qh7reader
    r = qh7reader.QH7Reader(arc)
    where = {"city": ("=", "Oslo"), "price": (9999.00, 9999.99)}
    got, st = r.scan(where, None)
    t_api = best(lambda: r.scan(where, None))
    try:
        import duckdb
    except ImportError:
        print("DuckDB not installed: comparison skipped")
        return
    con = duckdb.connect()
    dq = f"SELECT * FROM read_csv('{csv}') WHERE city = 'Oslo' AND price BETWEEN 9999.00 AND 9999.99"
    want = con.execute(dq).fetchall()
    assert len(want) == len(got) == st["matched"], (len(want), len(got))
    t_duck = best(lambda: con.execute(dq).fetchall())
    t_duck_cli = best(lambda: subprocess.run([sys.executable, "-c", f"import duckdb; duckdb.sql({dq!r}).fetchall()"],
                                             check=True, env=env))
    print(f"  {len(got)} rows, {st['groups_scanned']}/{st['total_groups']} groups scanned; "
          f"`qh7 query` {t_cli:.2f} s vs DuckDB in a fresh interpreter {t_duck_cli:.2f} s = {t_cli / t_duck_cli:.2f}x; "
          f"reader scan {t_api:.2f} s vs DuckDB read_csv {t_duck:.2f} s = {t_api / t_duck:.2f}x (target <= 1x)")
    assert "# matched " in out.stdout + out.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--days", type=int, default=30)
    ap.add_argument("--only", choices=["unprunable"], default=None)
    a = ap.parse_args()
    d = tempfile.mkdtemp(prefix="bench_query_")
    if a.only == "unprunable":
        try:
            return unprunable(d)
        finally:
            shutil.rmtree(d, ignore_errors=True)
    try:
        csv, arc = os.path.join(d, "t.csv"), os.path.join(d, "t.qh7")
        write_csv(csv, a.rows)
        t0 = time.perf_counter()
        compress(csv, arc)
        print(f"rows {a.rows:,}: csv {os.path.getsize(csv):,} B -> qh7 {os.path.getsize(arc):,} B "
              f"({time.perf_counter() - t0:.1f} s to compress)")
        lo = 1704067200000 + (a.rows // 2) * 7
        hi = lo + (a.rows // 100) * 7 - 1   # 1% of the rows
        q = f"SELECT ts, price WHERE ts BETWEEN {lo} AND {hi}"
        (rows, st), r = qh7_sql.run_sql(arc, q)
        frac = st["file_bytes_read"] / st["file_size"]
        print(f"1% range query: {len(rows):,} rows, read {st['file_bytes_read']:,}/{st['file_size']:,} B "
              f"= {frac:.2%} of the file (target <= 3%)")
        t_sql = best(lambda: qh7_sql.run_sql(arc, q))
        out = os.path.join(d, "full.csv")
        t_full = best(lambda: qh7.decompress(arc, out), n=1)
        print(f"run_sql {t_sql * 1000:.1f} ms; full decode {t_full * 1000:.1f} ms -> {t_full / t_sql:.1f}x faster "
              f"(target >= 10x)")
        try:
            import duckdb
            con = duckdb.connect()
            dq = f"SELECT ts, price FROM read_csv('{csv}') WHERE ts BETWEEN {lo} AND {hi}"
            assert len(con.execute(dq).fetchall()) == len(rows)
            t_duck = best(lambda: con.execute(dq).fetchall())
            print(f"DuckDB read_csv {t_duck * 1000:.1f} ms -> run_sql is {t_duck / t_sql:.1f}x DuckDB's speed "
                  f"(target >= 1x)")
        except ImportError:
            print("DuckDB not installed: comparison skipped")

        www = os.path.join(d, "www")
        os.makedirs(www)
        shutil.copy(arc, www)
        proc, base = start_nginx(www, os.path.join(d, "nginx"))
        if proc:
            try:
                rr = qh7remote.RemoteQH7(base + "/t.qh7")
                print(f"remote: construction {rr.http_requests} request(s), {rr.http_bytes:,} B of header")
                rlo = r.resolve("ts")
                t_rem = best(lambda: rr.query({rlo: (lo, hi)}, [0, 1]))
                rows_r, st_r = rr.query({rlo: (lo, hi)}, [0, 1])
                assert rows_r == rows
                print(f"remote query: {st_r['http_bytes_fetched']:,}/{st_r['file_bytes']:,} B = "
                      f"{st_r['http_bytes_fetched'] / st_r['file_bytes']:.2%} over {st_r['http_requests']} range-GETs "
                      f"for {st_r['blocks_read']} blocks; {t_rem * 1000:.1f} ms")
            finally:
                proc.terminate()
                proc.wait(timeout=10)
        else:
            print("nginx not available: remote figures skipped")

        parts = os.path.join(d, "parts")
        os.makedirs(parts)
        per = max(a.rows // a.days, 1)
        for day in range(a.days):
            c = os.path.join(d, f"day{day:02d}.csv")
            write_csv(c, per, start=day * per)
            compress(c, os.path.join(parts, f"day{day:02d}.qh7"))
            os.remove(c)
        cat = qh7_catalog.QH7Catalog(parts)
        dlo = 1704067200000 + 7 * per * 17
        one = {"ts": (dlo, dlo + 7 * per - 1)}
        rows_d, st_d = cat.scan(one, ["ts"])
        t_day = best(lambda: cat.scan(one, ["ts"]))
        t_all = best(lambda: cat.scan(None, ["ts"]), n=1)
        print(f"catalog over {a.days} partitions: one-day predicate scanned {st_d['files_scanned']} file(s), "
              f"skipped {st_d['files_skipped']}, {len(rows_d):,} rows; {t_day * 1000:.1f} ms vs full scan "
              f"{t_all * 1000:.1f} ms = {t_day / t_all:.3f} of it (target <= 0.1)")
        unprunable(d)
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
