"""The programs' front door: an ordinary mistake ends a program with one line on standard error,
"PROGRAM: error: Kind: message", and its exit status, never a traceback (unless QH7_DEBUG=1)."""
import os
import pathlib
import runpy
import socket
import subprocess
import sys

import pytest

import qh7

REPO = pathlib.Path(__file__).resolve().parents[2]
MAIN_MODULES = sorted(p.parent.name for p in REPO.glob("src/*/*/__main__.py"))
ENTRY_NAMES = ("main", "_cli", "cli")


def child_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != "QH7_DEBUG"}
    if env.get("PYTHONPATH"):  # the children run in another folder
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    env.update(extra)
    return env


def run(args, cwd, **env):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=120,
                          env=child_env(**env), stdin=subprocess.DEVNULL)


@pytest.fixture
def busy_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def work(tmp_path):
    (tmp_path / "t.json").write_text('{"a": 1}\n')
    (tmp_path / "afile").write_text("x")
    csv = tmp_path / "t.csv"
    csv.write_text("a,b\n" + "".join(f"{i},{i * 7}\n" for i in range(50)))
    qh7.compress("qcolumnar", str(csv), str(tmp_path / "t.qh7"), quiet=True, keep_queryable=True)
    return tmp_path


# Each program with an ordinary mistake: the exit status and how the one line on standard error begins.
# {busy} is a port in use, {closed} one nobody listens on.
MISTAKES = [
    ("page from a missing source", ["qh7_page", "missing.csv", "out.html"], 1,
     "qh7_page: error: FileNotFoundError: [Errno 2] No such file or directory: 'missing.csv'"),
    ("desktop on a port in use", ["qh7_desktop", "--port", "{busy}", "--no-browser", "--outdir", "out"], 1,
     "qh7_desktop: error: OSError: [Errno 98] Address already in use"),
    ("S3 gateway on a port in use", ["s3_bridge", "serve", "--port", "{busy}", "."], 1,
     "s3_bridge: error: OSError: [Errno 98] Address already in use"),
    ("S3 gateway open to the network without keys", ["s3_bridge", "serve", "--host", "0.0.0.0", "."], 1,
     "s3_bridge: error: RuntimeError: refusing to bind non-loopback host without credentials"),
    ("cold-tier gateway on a port in use", ["iceberg_bridge", "serve", "--port", "{busy}", "."], 1,
     "iceberg_bridge: error: OSError: [Errno 98] Address already in use"),
    ("cold-tier gateway open to the network", ["iceberg_bridge", "serve", "--host", "0.0.0.0", "."], 1,
     "iceberg_bridge: error: RuntimeError: refusing to bind non-loopback host without --allow-remote"),
    ("object store on a port in use", ["qh7_cloud", "serve", "--port", "{busy}", "store"], 1,
     "qh7-cloud: error: OSError: [Errno 98] Address already in use"),
    ("object store rooted below a file", ["qh7_cloud", "serve", "afile/sub"], 1,
     "qh7-cloud: error: NotADirectoryError: [Errno 20] Not a directory: "),
    ("JSON self-check of a missing file", ["exact_json_v3", "missing.json"], 1,
     "exact_json_v3: error: FileNotFoundError: [Errno 2] No such file or directory: 'missing.json'"),
    ("earlier JSON self-check of a missing file", ["exact_json_v2", "missing.json"], 1,
     "exact_json_v2: error: FileNotFoundError: "),
    ("OSM self-check of a missing file", ["exact_osm", "missing.osm"], 1, "exact_osm: error: FileNotFoundError: "),
    ("SSH self-check of a missing file", ["exact_ssh", "missing.log", "missing.csv"], 1,
     "exact_ssh: error: FileNotFoundError: "),
    ("columnar self-check of a missing file", ["exact_columnar", "missing.csv"], 1,
     "exact_columnar: error: FileNotFoundError: [Errno 2] No such file or directory: 'missing.csv'"),
    ("db-cold with an unreachable PostgreSQL", ["db_cold", "archive", "--dsn", "postgresql://127.0.0.1:{closed}/x",
     "--table", "t", "--watermark", "w", "--before", "1", "--out", "o.qh7"], 1,
     "db-cold: error: OperationalError: connection failed: "),
    ("db-cold with an unreachable MariaDB", ["db_cold", "archive", "--dsn", "mysql://u:p@127.0.0.1:{closed}/x",
     "--table", "t", "--watermark", "w", "--before", "1", "--out", "o.qh7"], 1,
     "db-cold: error: InterfaceError: 2003: Can't connect to MySQL server"),
    ("qh7-tier with an unreachable endpoint", ["qh7_tier", "--bucket", "b", "--endpoint", "http://127.0.0.1:{closed}",
     "--access-key", "k", "--secret-key", "s", "--once"], 1,
     "qh7-tier: error: EndpointConnectionError: Could not connect to the endpoint URL"),
    ("delta-qh7 on a table that is not there", ["delta_qh7", "tier", "missing"], 1,
     "delta-qh7: error: TableNotFoundError: "),
    ("sql that does not parse", ["qh7", "sql", "t.qh7", "SELEC a"], 2,
     "error: query must start with SELECT"),
]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("args, status, line", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_a_mistake_ends_in_one_line_and_its_status(work, busy_port, args, status, line):
    args = [a.format(busy=busy_port, closed=closed_port()) for a in args]
    r = run(args, work)
    assert "Traceback" not in r.stderr + r.stdout
    assert r.returncode == status, r.stderr
    assert r.stderr.count("\n") == 1 and r.stderr.startswith(line), r.stderr


@pytest.mark.timeout(300)
@pytest.mark.parametrize("args, last", [
    (["qh7", "bogus"], "qh7: error: argument cmd: invalid choice: 'bogus'"),
    (["db_cold", "archive", "--dsn", "x"], "db-cold archive: error: the following arguments are required: "),
    (["qh7_cloud", "serve"], "qh7-cloud serve: error: the following arguments are required: root"),
    (["exact_columnar"], "usage: python -m exact_columnar INPUT"),
    (["exact_json_v3", "t.json", "nine"], "exact_json_v3: error: argument PRESET: invalid int value: 'nine'"),
    (["exact_osm", "in.log", "1", "x"], "exact_osm: error: argument LINES: invalid int value: 'x'"),
    (["db_cold", "query", "--out", ".", "--table", "t", "--where", "id=a..b"],
     "db-cold query: error: argument --where: 'a' in id=a..b is not a whole number"),
    (["qh7_desktop", "--port", "4294967297", "--no-browser", "--outdir", "out"],
     "qh7_desktop: error: argument --port: must be from 0 to 65535, not 4294967297"),
])
def test_usage_errors_keep_status_2(tmp_path, args, last):
    r = run(args, tmp_path)
    assert r.returncode == 2 and "Traceback" not in r.stderr
    assert r.stderr.splitlines()[-1].startswith(last), r.stderr


@pytest.mark.timeout(120)
def test_qh7_debug_keeps_the_traceback(tmp_path):
    r = run(["qh7_page", "missing.csv", "out.html"], tmp_path, QH7_DEBUG="1")
    assert r.returncode == 1 and "Traceback (most recent call last)" in r.stderr
    assert r.stderr.splitlines()[-1] == "FileNotFoundError: [Errno 2] No such file or directory: 'missing.csv'"
    r = run(["qh7_page", "missing.csv", "out.html"], tmp_path, QH7_DEBUG="0")
    assert r.returncode == 1 and "Traceback" not in r.stderr


@pytest.mark.timeout(120)
def test_a_reader_that_stops_early_ends_the_program_quietly(work):
    # `qh7 sql ... | head -1`: the rows beyond what the reader took go nowhere, without a report of
    # that; the query still ends as it does, with its own line of what it read
    p = subprocess.Popen([sys.executable, "-m", "qh7", "sql", "t.qh7", "SELECT a"], cwd=work, env=child_env(),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.close()
    try:
        err = p.stderr.read()
        assert p.wait(timeout=120) == 1 and err.startswith(b"# matched 50 ") and err.count(b"\n") == 1, err
    finally:
        p.kill()
        p.wait(timeout=30)


needs_strace = pytest.mark.skipif(__import__("shutil").which("strace") is None, reason="strace is not installed")


def library_of(module):
    """The file a child process loads `module` from (this process's path may have grown since)."""
    r = subprocess.run([sys.executable, "-c", "import importlib.util, sys; print(importlib.util.find_spec(sys.argv[1])"
                        ".origin)", module], capture_output=True, text=True, timeout=60, env=child_env())
    return os.path.realpath(r.stdout.strip())


def with_fault(args, cwd, path, inject, trace="openat"):
    """`args` run with one fault that strace injects into the calls on `path`."""
    cmd = ["strace", "-f", "-qq", "-o", os.devnull, "-P", path, "-e", f"trace={trace}", "-e", f"inject={inject}",
           sys.executable, *args]
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=120, env=child_env(),
                          stdin=subprocess.DEVNULL)


@needs_strace
@pytest.mark.timeout(300)
@pytest.mark.parametrize("args, loading, status, err", [
    # Ctrl-C while the program's own library loads, and while its start-up loads another
    (["-m", "db_cold", "status", "--out", "."], "db_cold", 130, "db_cold: interrupted while starting\n"),
    (["-m", "db_cold", "status", "--out", "."], "qh7reader", 130, "db_cold: interrupted while starting\n"),
    (["-m", "qh7_table", "T", "stats"], "qh7_table", 130, "qh7_table: interrupted while starting\n"),
    # a program that only imports the module keeps the interrupt as its own
    (["-c", "import db_cold"], "db_cold", -2, "KeyboardInterrupt\n"),
])
def test_ctrl_c_while_a_program_starts(tmp_path, args, loading, status, err):
    r = with_fault(args, tmp_path, library_of(loading), "openat:signal=INT:when=1")
    assert r.returncode == status and r.stderr.endswith(err), r.stderr
    if status == 130:
        assert r.stderr == err and r.stdout == ""


@needs_strace
@pytest.mark.timeout(300)
@pytest.mark.parametrize("error", ["ENOSPC", "EPIPE", "EIO"])
def test_a_report_lost_after_the_output_is_in_place_says_so(work, error):
    # the first line of the report reaches standard output; every later write to it fails, after
    # the archive was put in place
    out = work / "report.txt"
    with open(out, "w") as f:
        r = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-P", str(out), "-e", "trace=write",
                            "-e", f"inject=write:error={error}:when=2+", sys.executable, "-m", "qh7", "compress",
                            "columnar", "t.csv", "new.qh7"], cwd=work, stdout=f, stderr=subprocess.PIPE,
                           text=True, timeout=120, env=child_env(), stdin=subprocess.DEVNULL)
    assert r.returncode == 1 and r.stderr.count("\n") == 1, r.stderr
    assert r.stderr.startswith("qh7: error: ") and "Traceback" not in r.stderr
    assert r.stderr.endswith(" (on standard output, after the output new.qh7 was in place)\n"), r.stderr
    qh7.decompress(str(work / "new.qh7"), str(work / "back.csv"))
    assert (work / "back.csv").read_bytes() == (work / "t.csv").read_bytes()


# ---- the front door itself, in-process: what each way out of `main` becomes ----------------------

def raising(exc):
    def main(*args, **kwargs):
        raise exc
    return main


@pytest.mark.parametrize("exc, status, err", [
    (KeyError("col"), 1, "qh7_page: error: KeyError: 'col'\n"),
    (ValueError(), 1, "qh7_page: error: ValueError\n"),
    (RuntimeError("connection failed\n\tIs the server running?\n\n"), 1,
     "qh7_page: error: RuntimeError: connection failed Is the server running?\n"),
    (ExceptionGroup("unhandled errors in a TaskGroup", [FileNotFoundError(2, "No such file or directory", "x")]), 1,
     "qh7_page: error: FileNotFoundError: [Errno 2] No such file or directory: 'x'\n"),
    (ExceptionGroup("two", [KeyError("a"), KeyError("b")]), 1,
     "qh7_page: error: ExceptionGroup: two (2 sub-exceptions)\n"),
    (KeyboardInterrupt(), 130, "qh7_page: interrupted\n"),
    (SystemExit(3), 3, ""),
    (SystemExit("a message of its own"), "a message of its own", ""),
    (BaseExceptionGroup("g", [SystemExit(4)]), 4, ""),
])
def test_each_way_out_of_main(monkeypatch, capsys, exc, status, err):
    import qh7_page
    monkeypatch.delenv("QH7_DEBUG", raising=False)
    monkeypatch.setattr(qh7_page, "main", raising(exc))
    print("printed before")
    with pytest.raises(SystemExit) as e:
        qh7_page._entry()
    assert e.value.code == status
    assert capsys.readouterr() == ("printed before\n", err)


def test_main_called_in_process_still_raises_and_returns_as_it_did(monkeypatch):
    import qh7_page
    with pytest.raises(FileNotFoundError):
        qh7_page.build("/nonexistent/missing.csv", "/nonexistent/out.html")
    monkeypatch.setattr(qh7_page, "main", lambda *a, **k: ("result", a, k))
    assert qh7_page._entry(1, x=2) == ("result", (1,), {"x": 2})
    monkeypatch.setattr(qh7_page, "main", raising(KeyError("k")))
    monkeypatch.setenv("QH7_DEBUG", "1")
    with pytest.raises(KeyError):
        qh7_page._entry()


# ---- every program goes through it ---------------------------------------------------------------

def console_scripts():
    lines = (REPO / "src/launcher/scripts.txt").read_text().splitlines()
    return sorted(tuple(part.strip() for part in line.split("=")) for line in lines if line and line[0] != "#")


@pytest.mark.parametrize("script, target", console_scripts())
def test_every_console_script_enters_through_the_front_door(monkeypatch, capsys, script, target):
    name, attr = target.split(":")
    mod = __import__(name)
    for entry in ENTRY_NAMES:
        monkeypatch.setattr(mod, entry, raising(KeyError("boom")), raising=False)
    with pytest.raises(SystemExit) as e:
        getattr(mod, attr)()
    assert e.value.code == 1
    assert capsys.readouterr().err == f"{script}: error: KeyError: 'boom'\n"


@pytest.mark.parametrize("name", MAIN_MODULES)
def test_every_module_program_enters_through_the_front_door(monkeypatch, capsys, name):
    mod = __import__(name)
    for entry in ENTRY_NAMES:
        monkeypatch.setattr(mod, entry, raising(KeyError("boom")), raising=False)
    monkeypatch.setattr(sys, "argv", [name])
    with pytest.raises(SystemExit) as e:
        runpy.run_module(name, run_name="__main__")
    assert e.value.code == 1
    err = capsys.readouterr().err
    assert err.endswith(": error: KeyError: 'boom'\n") and err.count("\n") == 1, err
