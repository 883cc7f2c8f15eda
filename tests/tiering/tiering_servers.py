"""Real PostgreSQL and MariaDB servers for the cold-tier tests.

Each fixture starts one server per test process on a free loopback port in a temporary
directory, with a password login, and stops it at the end. The servers refuse to run as root
(PostgreSQL) or need to be told (MariaDB): as root, PostgreSQL runs as the `postgres` account
(created here when the packages did not), MariaDB with --user=root. A fixture skips only when
the server programs are not installed."""
import contextlib
import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

PASSWORD = "s3cret-pw"
USER = "cold"
START_TIMEOUT = 150


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pg_bindir():
    cfg = shutil.which("pg_config")
    if cfg:
        d = subprocess.run([cfg, "--bindir"], capture_output=True, text=True, timeout=30).stdout.strip()
        if os.path.exists(os.path.join(d, "initdb")):
            return d
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


def _server_account():
    """The account PostgreSQL runs as when the tests run as root."""
    try:
        return pwd.getpwnam("postgres")
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "postgres"],
                       check=True, capture_output=True, timeout=60)
        return pwd.getpwnam("postgres")


class _Exited(Exception):
    """The server process ended while we waited for it."""


def _wait_for(probe, what, log_path):
    deadline = time.monotonic() + START_TIMEOUT
    last = None
    while time.monotonic() < deadline:
        try:
            return probe()
        except _Exited:
            raise
        except Exception as e:  # noqa: BLE001 - any failure means "not up yet"
            last = e
            time.sleep(0.3)
    tail = open(log_path, errors="replace").read()[-2000:] if os.path.exists(log_path) else ""
    raise RuntimeError(f"{what} did not start: {last!r}\n{tail}")


class Absent(Exception):
    """The server programs or the driver are not installed."""


@pytest.fixture(scope="session")
def postgres_dsn():
    """postgresql://cold:PASSWORD@127.0.0.1:PORT/postgres of a fresh server."""
    try:
        with postgres_server() as dsn:
            yield dsn
    except Absent as e:
        pytest.skip(str(e))


@pytest.fixture(scope="session")
def mariadb_url():
    """mysql://cold:PASSWORD@127.0.0.1:PORT/cold of a fresh server."""
    try:
        with mariadb_server() as url:
            yield url
    except Absent as e:
        pytest.skip(str(e))


def _need(module):
    try:
        return __import__(module)
    except ImportError as e:
        raise Absent(f"driver {module} is not installed: {e}") from None


@contextlib.contextmanager
def postgres_server():
    psycopg = _need("psycopg")
    bindir = pg_bindir()
    if not bindir:
        raise Absent("PostgreSQL server programs (initdb, pg_ctl) are not installed")
    top = tempfile.mkdtemp(prefix="qh7-pg-")
    data, sock, log = os.path.join(top, "data"), os.path.join(top, "sock"), os.path.join(top, "log")
    os.mkdir(sock)
    pwfile = os.path.join(top, "pw")
    with open(pwfile, "w") as f:
        f.write(PASSWORD + "\n")
    prefix = []
    if os.geteuid() == 0:
        acct = _server_account()
        for p in (top, sock, pwfile):
            os.chown(p, acct.pw_uid, acct.pw_gid)
        runner = shutil.which("runuser")
        prefix = [runner, "-u", "postgres", "--"] if runner else ["su", "postgres", "-s", "/bin/sh", "-c"]
    port = free_port()

    def run(args, **kw):
        if prefix and prefix[0] == "su":
            args = prefix + [" ".join(f"'{a}'" for a in args)]
        else:
            args = prefix + args
        return subprocess.run(args, capture_output=True, text=True, **kw)

    r = run([os.path.join(bindir, "initdb"), "-D", data, "-U", USER, f"--pwfile={pwfile}", "-A", "scram-sha-256",
             "-E", "UTF8", "--locale=C"], timeout=180)
    if r.returncode != 0:
        shutil.rmtree(top, ignore_errors=True)
        raise RuntimeError("initdb failed: " + r.stdout + r.stderr)
    for attempt in range(3):  # a port taken between its choice and the bind gets another try
        r = run([os.path.join(bindir, "pg_ctl"), "-D", data, "-l", log, "-w", "-t", str(START_TIMEOUT), "-o",
                 f"-c listen_addresses=127.0.0.1 -c timezone=UTC -p {port} -k {sock}", "start"],
                timeout=START_TIMEOUT + 30)
        if r.returncode == 0:
            break
        if attempt == 2:
            raise RuntimeError("pg_ctl start failed: " + r.stdout + r.stderr +
                               (open(log, errors="replace").read()[-3000:] if os.path.exists(log) else ""))
        port = free_port()
    dsn = f"postgresql://{USER}:{PASSWORD}@127.0.0.1:{port}/postgres"
    try:
        _wait_for(lambda: psycopg.connect(dsn, connect_timeout=5).close(), "PostgreSQL", log)
        yield dsn
    finally:
        run([os.path.join(bindir, "pg_ctl"), "-D", data, "-m", "immediate", "-w", "-t", "60", "stop"], timeout=90)
        shutil.rmtree(top, ignore_errors=True)


@contextlib.contextmanager
def mariadb_server():
    pymysql = _need("pymysql")
    server = shutil.which("mariadbd") or shutil.which("mysqld", path="/usr/sbin:/usr/bin:" + os.environ["PATH"])
    install = shutil.which("mariadb-install-db") or shutil.which("mysql_install_db")
    if not server or not install:
        raise Absent("MariaDB server programs (mariadbd, mariadb-install-db) are not installed")
    top = tempfile.mkdtemp(prefix="qh7-maria-")
    data, sockp, log = os.path.join(top, "data"), os.path.join(top, "s"), os.path.join(top, "log")
    tmp = os.path.join(top, "tmp")  # its own: servers of other test processes name temporary tables alike
    os.mkdir(tmp)
    as_root = ["--user=root"] if os.geteuid() == 0 else []
    r = subprocess.run([install, "--no-defaults", f"--datadir={data}", "--auth-root-authentication-method=normal",
                        "--skip-test-db", f"--tmpdir={tmp}"] + as_root, capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        shutil.rmtree(top, ignore_errors=True)
        raise RuntimeError("mariadb-install-db failed: " + r.stdout + r.stderr)
    proc = port = None
    try:
        for attempt in range(3):  # a port taken between its choice and the bind gets another try
            port = free_port()
            with open(log, "ab") as lf:
                proc = subprocess.Popen([server, "--no-defaults", f"--datadir={data}", f"--socket={sockp}",
                                         f"--port={port}", "--bind-address=127.0.0.1", "--skip-name-resolve",
                                         f"--tmpdir={tmp}",
                                         "--character-set-server=utf8mb4", "--collation-server=utf8mb4_bin",
                                         f"--log-error={log}"] + as_root, stdout=lf, stderr=subprocess.STDOUT)

            def probe():
                if proc.poll() is not None:
                    raise _Exited(proc.returncode)
                return pymysql.connect(unix_socket=sockp, user="root", connect_timeout=5)
            try:
                root = _wait_for(probe, "MariaDB", log)
                break
            except _Exited:
                if attempt == 2:
                    raise RuntimeError("MariaDB exited at start:\n" + open(log, errors="replace").read()[-3000:])
        with root.cursor() as c:
            for stmt in (f"CREATE USER '{USER}'@'127.0.0.1' IDENTIFIED BY '{PASSWORD}'",
                         "CREATE DATABASE cold CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
                         f"GRANT ALL ON cold.* TO '{USER}'@'127.0.0.1'"):
                c.execute(stmt)
        root.commit()
        root.close()
        yield f"mysql://{USER}:{PASSWORD}@127.0.0.1:{port}/cold"
    finally:
        if proc is not None:
            _stop(proc)
        shutil.rmtree(top, ignore_errors=True)


def _stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=30)
