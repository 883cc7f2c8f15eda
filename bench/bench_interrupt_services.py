"""How soon the services end after Ctrl-C (SIGINT) or SIGTERM: a db-cold archive run of 400k rows
(SQLite), a compaction of two 30 MB segments (a library call), and qh7_live fed by a producer
that keeps its pipe open. Each is stopped once it has spent each of the CPU times in MOMENTS,
alternately by SIGINT and SIGTERM. Reported: the seconds and the CPU-seconds (the process and
the children it waited for) from the signal to the exit, the exit status, and what was left.

Run: PYTHONPATH=build/NAME/pkgs .venv/bin/python bench/bench_interrupt_services.py [ROWS [SEGMENT_MB]]

Measured on a busy 8-core machine (defaults; seconds and CPU-seconds from the signal to the exit):
    db-cold     0.7 CPU s (export)      SIGINT   0.08 s  0.09 CPU s  130, nothing left
    db-cold     3.0 (compress)          SIGTERM  0.04    0.04        143
    db-cold     8.0 (block encode)      SIGINT   4.12   16.24        130
    db-cold    15.0 (block encode)      SIGTERM  3.59   14.57        143
    compaction  0.7 (restores)          SIGINT   0.12    0.09        130, table unchanged, no work file
    compaction  3.0                     SIGTERM  0.57    0.48
    compaction  8.0                     SIGINT   0.62    0.45
    compaction 15.0 (block encode)      SIGTERM 18.11   57.48
    live        producer keeps its pipe SIGINT   0.10    0.10        130, the lines read sealed
    live        open, sends nothing     SIGTERM  0.09    0.10        143
The runs stopped inside the queryable codec's block encoder took seconds there: its block tasks
did not yet look at the stop request when this was measured.
"""
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time

MOMENTS = (0.7, 3.0, 8.0, 15.0)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop_at(p, at_cpu, sig):
    """(seconds, CPU-seconds after the signal, status), or None when the run ended first."""
    while p.poll() is None and cpu_seconds(p.pid) < at_cpu:
        time.sleep(0.02)
    if p.poll() is not None:
        return None
    before = cpu_seconds(p.pid)
    p.send_signal(sig)
    t = time.monotonic()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - t, usage.ru_utime + usage.ru_stime - before, p.returncode


def row(what, at, sig, r, left):
    if r is None:
        print(f"{what:<12}{at:>8.1f}{sig.name:>9}{'(ended first)':>14}")
        return False
    took, cpu, status = r
    print(f"{what:<12}{at:>8.1f}{sig.name:>9}{took:>10.2f}{cpu:>10.2f}{status:>8}  {left or '-'}")
    return True


def db_cold_case(work, rows):
    db = work / "src.db"
    conn = sqlite3.connect(db)
    conn.execute("CREATE TABLE events (id integer PRIMARY KEY, host text, level text, ms real, path text)")
    rng = random.Random(5)
    conn.executemany("INSERT INTO events VALUES (?,?,?,?,?)",
                     ((i, f"web{rng.randrange(40)}", rng.choice(("INFO", "WARN")), rng.random() * 900,
                       f"/api/v/{rng.randrange(5000)}") for i in range(rows)))
    conn.commit()
    conn.close()
    for i, at in enumerate(MOMENTS):
        sig = (signal.SIGINT, signal.SIGTERM)[i % 2]
        out = work / "out"
        shutil.rmtree(out, ignore_errors=True)
        p = subprocess.Popen([sys.executable, "-m", "db_cold", "archive", "--dsn", str(db), "--table", "events",
                              "--watermark", "id", "--before", str(rows), "--out", str(out)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not row("db-cold", at, sig, stop_at(p, at, sig), sorted(os.listdir(out)) if out.exists() else []):
            break


COMPACT = textwrap.dedent("""
    import signal, sys, qh7_table
    terms = []
    def term(signum, frame):
        terms.append(signum)
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, term)
    try:
        qh7_table.AppendableTable(sys.argv[1]).compact()
    except KeyboardInterrupt:
        sys.exit(143 if terms else 130)
""")


def compaction_case(work, mb):
    import qh7_table
    t = qh7_table.AppendableTable(str(work / "T0"))
    rng = random.Random(1)
    n = 0
    for k in range(2):
        lines, size = [b"id,host,level,ms,path\n"], 0
        while size < mb * 1_000_000:
            line = b"%d,web%d,%s,%.3f,/api/x/%d\n" % (n, rng.randrange(40), rng.choice((b"INFO", b"WARN")),
                                                     rng.random() * 900, rng.randrange(900))
            lines.append(line)
            size += len(line)
            n += 1
        (work / f"b{k}.csv").write_bytes(b"".join(lines))
        t.append_csv(str(work / f"b{k}.csv"), again=True)
    for i, at in enumerate(MOMENTS):
        sig = (signal.SIGINT, signal.SIGTERM)[i % 2]
        d = work / "T"
        shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(work / "T0", d)
        p = subprocess.Popen([sys.executable, "-c", COMPACT, str(d)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        r = stop_at(p, at, sig)
        left = sorted(f for f in os.listdir(d) if f.startswith("."))
        if not row("compaction", at, sig, r, left):
            break


def live_case(work):
    for sig in (signal.SIGINT, signal.SIGTERM):
        d = work / f"L{sig.name}"
        p = subprocess.Popen([sys.executable, "-m", "qh7_live", str(d), "--batch-lines", "1000"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.stdin.write(b"".join(b"%d,row %d\n" % (i, i) for i in range(500)))
        p.stdin.flush()
        time.sleep(2)  # the producer stays; the reader waits on its pipe
        r = stop_at(p, 0, sig)
        p.stdin.close()
        row("live", 0, sig, r, sorted(f for f in os.listdir(d) if f.startswith(".live-")))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 400_000
    mb = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    print(f"{'run':<12}{'CPU s':>8}{'signal':>9}{'exit s':>10}{'CPU after':>10}{'status':>8}  left")
    with tempfile.TemporaryDirectory() as tmp:
        for name, case in (("db", lambda w: db_cold_case(w, rows)), ("compact", lambda w: compaction_case(w, mb)),
                           ("live", live_case)):
            w = os.path.join(tmp, name)
            os.mkdir(w)
            from pathlib import Path
            case(Path(w))


if __name__ == "__main__":
    main()
