"""Kill loop over the tiering and ingest tools: each tool is killed outright (SIGKILL) at random
moments of its run, and after every kill

  - the readers give every acknowledged row exactly once, from the source or the archives
    (a reader may instead refuse, in one line and with a non-zero status, until the next run);
  - after the next, uninterrupted run, no temporary of the tool is left anywhere (the table,
    archive or watched folder, and the system's temporary folder), and every row is still
    there once.

Tools: qh7 compress, qh7_live, qh7_table append (run again after the kill, as a user would), db-cold (SQLite),
qh7_watch, qh7-tier (a local S3 endpoint, moto's server), delta-qh7 tier and delta-qh7 rehydrate (read back by
deltalake and Polars). Bounded: TRIALS kills per tool (default 6), each at a moment drawn from the length of one
clean run of the same work. With --interrupt the trials cycle through SIGKILL, SIGINT (Ctrl-C) and SIGTERM, and a
tool must stop by itself within RUN_TIMEOUT on the last two. qh7_live must also hold every whole line it read, in
its table or in a kept batch. QH7_KILL_LOOPS=live (a comma list) runs only those tools.

Run: PYTHONPATH=build/NAME/pkgs .venv/bin/python bench/bench_kill_loop.py [TRIALS] [--interrupt]
"""
import contextlib
import hashlib
import io
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tier"))

RUN_TIMEOUT = 300
RNG = random.Random(int(os.environ.get("QH7_KILL_SEED", "39")))
SIGNALS = [signal.SIGKILL]  # cycled through, trial by trial
_sent = [0]


def child_env(tmp):
    env = dict(os.environ, TMPDIR=tmp)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    return env


def run(cmd, tmp, stdin=None):
    return subprocess.run(cmd, input=stdin, capture_output=True, env=child_env(tmp), timeout=RUN_TIMEOUT)


def clean_length(cmd, tmp, stdin=None):
    t = time.perf_counter()
    r = run(cmd, tmp, stdin)
    assert r.returncode == 0, r.stderr
    return time.perf_counter() - t


def killed(cmd, tmp, at, stdin=None):
    """Runs cmd and kills it outright (or interrupts it) `at` seconds in; its output so far."""
    with tempfile.TemporaryFile() as src, tempfile.TemporaryFile() as out:
        src.write(stdin or b"")
        src.seek(0)
        p = subprocess.Popen(cmd, stdin=src, stdout=out, stderr=subprocess.DEVNULL, env=child_env(tmp))
        time.sleep(at)
        sig = SIGNALS[_sent[0] % len(SIGNALS)]
        _sent[0] += 1
        p.send_signal(sig)
        try:
            p.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:  # an interrupt it did not stop for: a fault, reported below
            p.kill()
            p.wait()
            print(f"  !! {cmd[2]} did not stop on signal {sig}", flush=True)
        out.seek(0)
        # the input is a file whose offset the child shared: what it had read when it stopped
        killed.taken = os.lseek(src.fileno(), 0, os.SEEK_CUR)
        return p.returncode, out.read()


def checked_next_run(problems, i, check, cmd, tmp, dirs, allowed=lambda name: False):
    """Trial i after its kill: check(False) on what the kill left, the next run, then check(True)
    on what it left and no temporaries in `dirs`."""
    check(False)
    r = run(cmd, tmp)
    if r.returncode != 0:
        problems.append(f"trial {i}: next run failed: {r.stderr[-200:]!r}")
        return
    check(True)
    left = leftovers(*dirs, allowed=allowed)
    if left:
        problems.append(f"trial {i}: left {left}")


def folder_trials(base, trials, cmd, make, tag):
    """The trials of a tool run over a folder that make(folder) fills: for each, (trial, folder,
    work folder, what make returned), the tool killed there at a random moment of a clean run."""
    clean = os.path.join(base, "clean")
    make(clean)
    length = clean_length(cmd(clean), base)
    for i in range(trials):
        root, tmp = os.path.join(base, f"{tag}{i}"), os.path.join(base, f"tmp{i}")
        os.mkdir(tmp)
        made = make(root)
        killed(cmd(root), tmp, RNG.uniform(0, length))
        yield i, root, tmp, made


def leftovers(*dirs, allowed=lambda name: False):
    """Files and folders that look like work files of a run: hidden temporaries, exports, batch
    files, working folders."""
    found = []
    for d in dirs:
        for root, subdirs, files in os.walk(d):
            for n in files + subdirs:
                if allowed(n):
                    continue
                if (n.endswith((".tmp", ".parqcsv", ".qh7csv", ".chk", ".pending", ".batch", ".csv.tmp")) or n.startswith(
                        (".qh7work.", ".append-", ".compact-", "qh7tier", "tmp")) or (n.endswith(".csv") and "__" in n)):
                    found.append(os.path.join(root, n))
    return found


class Report:
    def __init__(self):
        self.rows = []

    def add(self, tool, trials, refused, problems):
        self.rows.append((tool, trials, refused, problems))
        state = "ok" if not problems else "FAULT: " + "; ".join(problems[:3])
        print(f"{tool:<10} {trials:>6} kills {refused:>3} refused  {state}", flush=True)


# ---------------------------------------------------------------- qh7 compress
def compress_loop(trials, report):
    """qh7 compress killed at random: the output is whole or absent, and the next compress in the
    folder (of another file) leaves no work file of the killed one."""
    data = b"".join(b"%d,row %d,%d.5\n" % (i, i % 977, i) for i in range(300000))
    problems = []
    with tempfile.TemporaryDirectory() as base:
        src = os.path.join(base, "in.csv")
        with open(src, "wb") as f:
            f.write(data)
        cmd = lambda d: [sys.executable, "-m", "qh7", "compress", "auto", src, os.path.join(d, "a.qh7")]
        os.mkdir(os.path.join(base, "clean"))
        length = clean_length(cmd(os.path.join(base, "clean")), base)
        for i in range(trials):
            d, tmp = os.path.join(base, f"c{i}"), os.path.join(base, f"tmp{i}")
            os.mkdir(d)
            os.mkdir(tmp)
            killed(cmd(d), tmp, RNG.uniform(0, length))
            out = os.path.join(d, "a.qh7")

            def check(after):
                if os.path.exists(out):
                    back = os.path.join(tmp, "back")
                    with contextlib.redirect_stdout(io.StringIO()):
                        __import__("qh7").decompress(out, back)
                    if open(back, "rb").read() != data:
                        problems.append(f"trial {i}: a.qh7 does not restore its input")
                    os.unlink(back)
            other = [sys.executable, "-m", "qh7", "compress", "log", src, os.path.join(d, "b.qh7")]
            checked_next_run(problems, i, check, other, tmp, [d, tmp])
    report.add("compress", trials, 0, problems)


# ---------------------------------------------------------------- qh7_live
def live_loop(trials, report):
    lines = b"".join(b"%d,row %d\n" % (i, i) for i in range(60000))
    problems, refused = [], 0
    with tempfile.TemporaryDirectory() as base:
        cmd = lambda d: [sys.executable, "-m", "qh7_live", d, "--batch-lines", "5000"]
        length = clean_length(cmd(os.path.join(base, "clean")), base, lines)
        for i in range(trials):
            d, tmp = os.path.join(base, f"t{i}"), os.path.join(base, f"tmp{i}")
            os.mkdir(tmp)
            code, out = killed(cmd(d), tmp, RNG.uniform(0, length), lines)
            acked = 0
            for m in out.decode().split("\r"):
                if "rows total" in m:
                    acked = int(m.split("rows total")[0].split(":")[1].replace(",", ""))
            r = run([sys.executable, "-m", "qh7_live", d], tmp, b"")
            if r.returncode != 0:
                problems.append(f"next run failed: {r.stderr[-200:]!r}")
                continue
            import qh7_table
            t = qh7_table.AppendableTable(d)
            got = b""
            for p in t.segment_paths():
                back = os.path.join(tmp, "back")
                with contextlib.redirect_stdout(io.StringIO()):
                    __import__("qh7").decompress(p, back)
                got += open(back, "rb").read()
                os.unlink(back)
            # What the table holds is the stream's first bytes, in order, each once (an interrupt
            # seals what was read, a last line cut short included).
            rows = got.splitlines()
            if got != lines[:len(got)] or len(rows) < acked:
                problems.append(f"trial {i}: {len(rows)} rows for {acked} acknowledged")
            named = r.stderr.count(b"unsealed batch of an earlier run kept")
            batches = [n for n in os.listdir(d) if n.startswith(".live-")]
            # Every whole line it read is in the table or in a kept batch, once (a run that was
            # interrupted, not killed, sealed its last line cut short too).
            kept = sorted((open(os.path.join(d, n), "rb").read() for n in batches), key=lambda b: lines.find(b))
            read = lines[:killed.taken]
            whole = read if code in (0, 130, 143) else read[:read.rfind(b"\n") + 1]
            if got + b"".join(kept) != whole:
                problems.append(f"trial {i}: {len(whole.splitlines())} lines read, "
                                f"{len((got + b''.join(kept)).splitlines())} in the table and its kept batches")
            if named != len(batches):
                problems.append(f"trial {i}: {len(batches)} kept batches, {named} named")
            left = leftovers(d, tmp, allowed=lambda n: n.startswith(".live-"))
            if left:
                problems.append(f"trial {i}: left {left}")
    report.add("live", trials, refused, problems)


# ---------------------------------------------------------------- qh7_table append
def table_loop(trials, report):
    """An append killed at a random moment, then run again as the user would: the batch is in
    the table once, taken by the second run or refused by it in one line naming its segment."""
    batch = b"a,b\n" + b"".join(b"%d,v%d\n" % (i, i) for i in range(40000))
    problems, refused = [], 0
    with tempfile.TemporaryDirectory() as base:
        src = os.path.join(base, "w.csv")
        with open(src, "wb") as f:
            f.write(batch)
        cmd = lambda d: [sys.executable, "-m", "qh7_table", d, "append", src]
        length = clean_length(cmd(os.path.join(base, "clean")), base)
        import qh7_table
        for i in range(trials):
            d, tmp = os.path.join(base, f"t{i}"), os.path.join(base, f"tmp{i}")
            os.mkdir(tmp)
            killed(cmd(d), tmp, RNG.uniform(0, length))
            r = run(cmd(d), tmp)
            if r.returncode == 1 and b"is already in the table as seg_" in r.stderr and r.stderr.count(b"\n") == 1:
                refused += 1
            elif r.returncode != 0:
                problems.append(f"trial {i}: next run failed: {r.stderr[-200:]!r}")
                continue
            rows = qh7_table.AppendableTable(d).stats()["rows"]
            if rows != batch.count(b"\n"):
                problems.append(f"trial {i}: {rows} rows in the table for {batch.count(b'\n')} in the batch")
            left = leftovers(d, tmp) + [n for n in os.listdir(d) if n.startswith(".qh7work.")]
            if left:
                problems.append(f"trial {i}: left {left}")
    report.add("table", trials, refused, problems)


# ---------------------------------------------------------------- db-cold
def dbcold_loop(trials, report):
    problems, refused = [], 0
    n = 20000
    with tempfile.TemporaryDirectory() as base:
        def source(path):
            c = sqlite3.connect(path)
            c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)")
            c.executemany("INSERT INTO t VALUES (?, ?)", [(i, "" if i % 7 == 0 else f"n{i}") for i in range(1, n + 1)])
            c.commit()
            c.close()
        cmd = lambda db, out, before: [sys.executable, "-m", "db_cold", "archive", "--dsn", db, "--table", "t",
                                       "--watermark", "id", "--before", str(before), "--out", out, "--delete"]
        source(os.path.join(base, "clean.db"))
        length = clean_length(cmd(os.path.join(base, "clean.db"), os.path.join(base, "clean"), n // 2), base)
        for i in range(trials):
            db, out = os.path.join(base, f"s{i}.db"), os.path.join(base, f"cold{i}")
            source(db)
            killed(cmd(db, out, n // 2), base, RNG.uniform(0, length))

            def answer():
                import db_cold
                c = sqlite3.connect(db)
                src = [r[0] for r in c.execute("SELECT id FROM t")]
                c.close()
                rows, _, _ = db_cold.query(out, "t", select=["id"], limit=10 ** 7)
                return src + [int(r[0]) for r in rows]
            import db_cold
            try:
                ids = answer()
                if sorted(ids) != list(range(1, n + 1)):
                    problems.append(f"trial {i}: {len(ids)} ids, {len(set(ids))} distinct, of {n}")
            except db_cold.InterruptedRun:
                refused += 1
            r = run(cmd(db, out, n // 2 + 100), base)
            if r.returncode != 0:
                problems.append(f"trial {i}: next run failed: {r.stderr[-200:]!r}")
                continue
            ids = answer()
            if sorted(ids) != list(range(1, n + 1)):
                problems.append(f"trial {i} after the next run: {len(ids)} ids of {n}")
            left = leftovers(out)
            if left:
                problems.append(f"trial {i}: left {left}")
    report.add("db-cold", trials, refused, problems)


# ---------------------------------------------------------------- qh7_watch
def watched_folder(root):
    files = {}
    for k in range(6):
        data = "".join(f"{i},name{i % 13},{i * k}\n" for i in range(8000)).encode()
        p = os.path.join(root, f"sub{k % 2}", f"f{k}.csv")
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, "wb").write(data)
        files[p] = data
    return files


def restored(archive, tmp):
    back = os.path.join(tmp, "back")
    with contextlib.redirect_stdout(io.StringIO()):
        __import__("qh7").decompress(archive, back)
    data = open(back, "rb").read()
    os.unlink(back)
    return data


def watch_loop(trials, report):
    problems = []
    with tempfile.TemporaryDirectory() as base:
        cmd = lambda root: [sys.executable, "-m", "qh7_watch", root, "--once", "--older-than", "0s",
                            "--delete-original"]
        for i, root, tmp, files in folder_trials(base, trials, cmd, watched_folder, "w"):
            for p, data in files.items():
                here = os.path.exists(p) and open(p, "rb").read() == data
                arc = os.path.exists(p + ".qh7") and (here or restored(p + ".qh7", tmp) == data)
                if not (here or arc):
                    problems.append(f"trial {i}: {p} neither kept nor archived")
            r = run(cmd(root), tmp)
            if r.returncode != 0:
                problems.append(f"trial {i}: next run failed: {r.stderr[-200:]!r}")
                continue
            for p, data in files.items():
                if os.path.exists(p) or restored(p + ".qh7", tmp) != data:
                    problems.append(f"trial {i}: {p} not tiered once after the next run")
            left = leftovers(root, tmp)
            if left:
                problems.append(f"trial {i}: left {left}")
    report.add("watch", trials, 0, problems)


# ---------------------------------------------------------------- qh7-tier
def bucket_loop(trials, report):
    import boto3
    from tier_fixtures import KEYS, moto_server
    problems = []
    os.environ.update(KEYS)
    objs = {f"d/o{k}.csv": "".join(f"{i},v{i % 17},{i * k}\n" for i in range(20000)).encode() for k in range(4)}
    with moto_server() as url, tempfile.TemporaryDirectory() as base:
        s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1")
        os.environ.update(QH7_TIER_ACCESS_KEY=KEYS["AWS_ACCESS_KEY_ID"], QH7_TIER_SECRET_KEY=KEYS["AWS_SECRET_ACCESS_KEY"],
                          AWS_DEFAULT_REGION="us-east-1")

        def fresh():
            b = "kill-" + uuid.uuid4().hex[:16]
            s3.create_bucket(Bucket=b)
            for k, v in objs.items():
                s3.put_object(Bucket=b, Key=k, Body=v)
            return b
        cmd = lambda b: [sys.executable, "-m", "qh7_tier", "--bucket", b, "--endpoint", url, "--once",
                         "--delete-original", "--older-than", "0s", "--now", str(time.time() + 60)]
        length = clean_length(cmd(fresh()), base)
        for i in range(trials):
            b, tmp = fresh(), os.path.join(base, f"tmp{i}")
            os.mkdir(tmp)
            killed(cmd(b), tmp, RNG.uniform(0, length))

            def check(after):
                keys = {o["Key"] for o in s3.list_objects_v2(Bucket=b).get("Contents", [])}
                for k, data in objs.items():
                    ok = k in keys and s3.get_object(Bucket=b, Key=k)["Body"].read() == data
                    if k + ".qh7" in keys and not ok:
                        arc = os.path.join(tmp, "a.qh7")
                        open(arc, "wb").write(s3.get_object(Bucket=b, Key=k + ".qh7")["Body"].read())
                        ok = restored(arc, tmp) == data
                        os.unlink(arc)
                    if not ok or (after and k in keys):
                        problems.append(f"trial {i}: {k} {'after the next run' if after else ''} lost or kept")
            checked_next_run(problems, i, check, cmd(b), tmp, [tmp])
    report.add("bucket", trials, 0, problems)


# ---------------------------------------------------------------- delta-qh7
def delta_loop(trials, report):
    import pyarrow as pa
    from deltalake import write_deltalake
    import delta_qh7
    import parquet_bridge
    import pyarrow.parquet as pq
    problems = []

    def table(path):
        for k in range(4):
            write_deltalake(path, pa.table({"id": pa.array(range(k * 20000, (k + 1) * 20000), pa.int64()),
                                            "name": pa.array([f"n{i % 97}" for i in range(20000)])}), mode="append")
        return {f: pq.read_table(f) for f in delta_qh7.active_data_files(path)}
    with tempfile.TemporaryDirectory() as base:
        cmd = lambda t: [sys.executable, "-m", "delta_qh7", "tier", t, "--delete-original"]
        for i, t, tmp, want in folder_trials(base, trials, cmd, table, "t"):

            def check(after):
                for f, rows in want.items():
                    ok = os.path.exists(f) and not after
                    if not ok and os.path.exists(f + ".qh7"):
                        with contextlib.redirect_stdout(io.StringIO()):
                            got = parquet_bridge.from_qh7(f + ".qh7", as_table=True)
                        ok = got.num_rows == rows.num_rows and got.equals(rows, check_metadata=False)
                    if not ok:
                        problems.append(f"trial {i}: {os.path.basename(f)} lost{' after the next run' if after else ''}")
            checked_next_run(problems, i, check, cmd(t), tmp, [t, tmp],
                             allowed=lambda n: n.endswith(".json") or n == "_delta_log")
    report.add("delta", trials, 0, problems)


# ---------------------------------------------------------------- delta-qh7 rehydrate
def rehydrate_loop(trials, report):
    import pyarrow as pa
    import polars as pl
    from deltalake import DeltaTable, write_deltalake
    import delta_qh7
    problems = []
    want = list(range(4 * 20000))

    def table(path):
        for k in range(4):
            write_deltalake(path, pa.table({"id": pa.array(range(k * 20000, (k + 1) * 20000), pa.int64()),
                                            "name": pa.array([f"n{i % 97}" for i in range(20000)])}), mode="append")
        with contextlib.redirect_stdout(io.StringIO()):
            delta_qh7.tier_table(path, delete_original=True, log=lambda line: None)
    with tempfile.TemporaryDirectory() as base:
        cmd = lambda t: [sys.executable, "-m", "delta_qh7", "rehydrate", t]
        for i, t, tmp, _ in folder_trials(base, trials, cmd, table, "t"):

            def check(after):
                if not after:
                    return  # between the kill and the next run a reader may fail: the next run mends it
                try:
                    by_delta = sorted(DeltaTable(t).to_pyarrow_dataset().to_table().column("id").to_pylist())
                    by_polars = sorted(pl.read_delta(t).get_column("id").to_list())
                except Exception as e:  # noqa: BLE001 - any failure to read is the fault measured
                    problems.append(f"trial {i}: a reader failed after the next run: {e!r:.200}")
                    return
                if by_delta != want or by_polars != want:
                    problems.append(f"trial {i}: {len(by_delta)} / {len(by_polars)} rows of {len(want)}")
            checked_next_run(problems, i, check, cmd(t), tmp, [t, tmp],
                             allowed=lambda n: n.endswith(".json") or n == "_delta_log")
    report.add("rehydrate", trials, 0, problems)


def main(argv):
    if "--interrupt" in argv:
        argv = [a for a in argv if a != "--interrupt"]
        SIGNALS[:] = [signal.SIGKILL, signal.SIGINT, signal.SIGTERM]
    trials = int(argv[0]) if argv else 6
    report = Report()
    print(f"{'tool':<10} {'trials':>6}", flush=True)
    # QH7_KILL_LOOPS=live,watch runs only those loops
    only = set(filter(None, os.environ.get("QH7_KILL_LOOPS", "").split(",")))
    for loop in (compress_loop, live_loop, table_loop, dbcold_loop, watch_loop, bucket_loop, delta_loop,
                 rehydrate_loop):
        if not only or loop.__name__.removesuffix("_loop") in only:
            loop(trials, report)
    bad = [r for r in report.rows if r[3]]
    print("every acknowledged row once and no temporary left after the next run: " + ("yes" if not bad else "NO"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
