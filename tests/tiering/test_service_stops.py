"""db-cold and the watch stop within moments of Ctrl-C or SIGTERM: one line that says what was
committed, status 130 or 143, no work file left, the source as it was. Timings are CPU-seconds
spent after the signal, so a busy machine does not flake them."""
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

pytest.importorskip("db_cold")

from tiering_servers import postgres_dsn  # noqa: E402,F401

pytestmark = pytest.mark.timeout(600)

ROWS = 400_000
CPU_AFTER = 1.0
TIMEOUT = 300


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop_when(p, ready, sig):
    """Once ready() holds, sends sig and reaps: (status, CPU-seconds the process tree spent after
    the signal)."""
    deadline = time.monotonic() + TIMEOUT
    while not ready():
        assert p.poll() is None, p.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.01)
    before = cpu_seconds(p.pid)
    p.send_signal(sig)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, usage.ru_utime + usage.ru_stime - before


FILL = ("INSERT INTO events SELECT g, 'host' || (g % 40), CASE WHEN g % 7 = 0 THEN 'WARN' ELSE 'INFO' END, "
        "(g * 37) % 9000 / 10.0, '/api/v/' || (g % 5000) FROM {series}")


@pytest.fixture(params=["sqlite", "postgres"])
def source(request, tmp_path):
    if request.param == "sqlite":
        dsn = str(tmp_path / "src.db")
        conn = sqlite3.connect(dsn)
        series = f"(WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < {ROWS}) SELECT g FROM s)"
    else:
        import db_cold
        dsn = request.getfixturevalue("postgres_dsn")
        conn = db_cold.connect(dsn)
        series = f"generate_series(1, {ROWS}) AS g"
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS events")
    cur.execute("CREATE TABLE events (id integer PRIMARY KEY, host text, level text, ms real, path text)")
    cur.execute(FILL.format(series=series))
    conn.commit()
    conn.close()
    return dsn


def count_rows(dsn):
    import db_cold
    conn = db_cold.connect(dsn)
    cur = conn.cursor()
    cur.execute("SELECT count(*) FROM events")
    n = cur.fetchone()[0]
    conn.close()
    return n


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_an_archive_run_stops_during_its_export(source, tmp_path, sig, status):
    out = tmp_path / "out"
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    p = subprocess.Popen([sys.executable, "-m", "db_cold", "archive", "--dsn", source, "--table", "events",
                          "--watermark", "id", "--before", str(ROWS + 1), "--out", str(out), "--delete"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=str(tmpdir)))
    try:
        # past the start-up, inside the export of the rows (it ends once its file is written)
        code, cpu = stop_when(p, lambda: out.is_dir() and cpu_seconds(p.pid) >= 0.6, sig)
        err = p.stderr.read()
    finally:
        p.kill()
    assert code == status, err
    assert err == b"db-cold: interrupted; nothing archived\n"
    assert cpu <= CPU_AFTER, f"{cpu:.2f} CPU-seconds after the signal"
    assert os.listdir(out) == [] and os.listdir(tmpdir) == []
    assert count_rows(source) == ROWS


qh7_watch = pytest.importorskip("qh7_watch")


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_the_watch_daemon_stops_in_its_sleep(tmp_path, sig, status):
    d = tmp_path / "w"
    d.mkdir()
    banner = tmp_path / "out.txt"
    with open(banner, "wb") as o:
        p = subprocess.Popen([sys.executable, "-m", "qh7_watch", str(d), "--interval", "1h"],
                             stdout=o, stderr=subprocess.PIPE, env=dict(os.environ, PYTHONUNBUFFERED="1"))
    try:
        # its banner is out and its first scan found nothing: asleep for an hour
        code, cpu = stop_when(p, lambda: banner.read_bytes().startswith(b"qh7_watch: ") and time.sleep(0.3) is None, sig)
        err = p.stderr.read()
    finally:
        p.kill()
    assert code == status, err
    assert err == b"qh7_watch: interrupted\n"
    assert cpu <= CPU_AFTER
