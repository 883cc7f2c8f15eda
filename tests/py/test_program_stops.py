"""Ctrl-C and SIGTERM stop every program of the README within moments, whenever they come: one
line on standard error saying what was done ("PROGRAM: interrupted; ..." or "terminated"),
status 130 after SIGINT and 143 after SIGTERM, and no work file, temporary or partial output
left anywhere (the input folders, the output folders, the temporary directory). Each program
is signalled as it starts, and at work after a fraction of a CPU-second and after a second."""
import json
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import time

import pytest
from signal_probe import cpu_seconds, in_control

pytestmark = pytest.mark.timeout(600)

STOP_CPU = 1.0  # CPU-seconds a program may spend after the signal (a loaded machine included)
WORDS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]


def csv_text(rng, size):
    out, n = ["ts,host,level,latency_ms,msg\n"], 0
    i = 0
    while n < size:
        line = (f"2024-03-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:{(i * 7) % 60:02d},"
                f"h{rng.randrange(40)},{rng.choice(['INFO', 'WARN', 'ERROR'])},{rng.randrange(100000) / 100},"
                f"{' '.join(rng.choice(WORDS) for _ in range(rng.randrange(2, 9)))} {rng.getrandbits(40):x}\n")
        out.append(line)
        n += len(line)
        i += 1
    return "".join(out)


def jsonl_text(rng, size):
    out, n, i = [], 0, 0
    while n < size:
        rec = {"id": str(10_000_000 + i), "type": rng.choice(["PushEvent", "WatchEvent", "IssuesEvent"]),
               "actor": {"id": rng.randrange(10**6), "login": f"u{rng.randrange(5000)}"},
               "repo": {"id": rng.randrange(10**6), "name": f"o{rng.randrange(300)}/r{rng.randrange(900)}"},
               "payload": {"size": rng.randrange(9), "ref": f"refs/heads/b{rng.randrange(50)}",
                           "note": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 12)))},
               "public": True, "created_at": f"2024-01-01T12:{i % 60:02d}:{(i * 13) % 60:02d}Z"}
        line = json.dumps(rec, separators=(",", ":")) + "\n"
        out.append(line)
        n += len(line)
        i += 1
    return "".join(out)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Read-only inputs: a folder of four CSV files (12 MB together) and a JSON-lines file."""
    root = tmp_path_factory.mktemp("inputs")
    rng = random.Random(75)
    (root / "estate").mkdir()
    for k in range(4):
        (root / "estate" / f"part{k}.csv").write_text(csv_text(rng, 3_000_000))
    (root / "events.json").write_text(jsonl_text(rng, 8_000_000))
    return root


def listing(folder):
    return sorted(str(p.relative_to(folder)) for p in pathlib.Path(folder).rglob("*"))


def signalled(argv, sig, moment, cwd, env):
    """Runs `argv`, signals it at `moment` ("start": as soon as its module starts; a number: once it
    has spent that many CPU-seconds) and returns (status, CPU-seconds after the signal, stderr)."""
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd,
                         env=env)
    try:
        if moment == "start":
            deadline = time.monotonic() + 60
            while not in_control(p.pid) and time.monotonic() < deadline:
                time.sleep(0.0005)
        else:
            deadline = time.monotonic() + 120
            while p.poll() is None and cpu_seconds(p.pid) < moment and time.monotonic() < deadline:
                time.sleep(0.005)
            assert p.poll() is None, "the run ended before it could be stopped: make the input larger"
        at = cpu_seconds(p.pid)
        p.send_signal(sig)
        err = p.stderr.read()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    finally:
        if p.returncode is None:
            p.kill()
            p.wait(timeout=30)
    return p.returncode, usage.ru_utime + usage.ru_stime - at, err.decode("utf-8", "replace")


# program: (argv after the interpreter, the line's name, what its line says after the word, the
# outputs that must not be there after a stop)
def programs(inp, out):
    estate, events = inp / "estate", inp / "events.json"
    big = estate / "part0.csv"
    return {
        "qh7_bundle": (["-m", "qh7_bundle", "create", str(out / "b.qh7b"), *map(str, sorted(estate.iterdir()))],
                       r"\d+ of 4 files encoded, nothing written", ["b.qh7b"]),
        "qh7_doctor": (["-m", "qh7_doctor", "scan", str(estate), "--report", str(out / "r.html")],
                       r"\d+ of 4 files measured, no report written", ["r.html"]),
        "qh7_page": (["-m", "qh7_page", str(big), str(out / "p.html")], r"no page written", ["p.html"]),
        "qh7_migrate": (["-m", "qh7_migrate", str(estate), str(out / "m"), "--workers", "2"],
                        r"(\d+) of 4 files migrated|nothing migrated", []),
        "exact_columnar": (["-m", "exact_columnar", str(big)], r"round trip not checked", []),
        "exact_json_v3": (["-m", "exact_json_v3", str(events)], r"round trip not checked", []),
    }


MOMENTS = [("start", signal.SIGTERM), (0.3, signal.SIGINT), (0.3, signal.SIGTERM), (1.0, signal.SIGINT)]


@pytest.mark.parametrize("moment,sig", MOMENTS, ids=[f"{m}-{s.name}" for m, s in MOMENTS])
@pytest.mark.parametrize("name", ["qh7_bundle", "qh7_doctor", "qh7_page", "qh7_migrate", "exact_columnar",
                                  "exact_json_v3"])
def test_a_signal_stops_the_program_with_one_line_and_nothing_left(tmp_path, inputs, name, moment, sig):
    out, tmp = tmp_path / "out", tmp_path / "tmp"
    out.mkdir()
    tmp.mkdir()
    before = listing(inputs)
    argv, said, outputs = programs(inputs, out)[name]
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=os.pathsep.join(paths))  # the child runs elsewhere
    status, cpu, err = signalled([sys.executable, *argv], sig, moment, cwd=str(out), env=env)
    word = "interrupted" if sig == signal.SIGINT else "terminated"
    assert status == (130 if sig == signal.SIGINT else 143), err
    assert err.count("\n") == 1, err
    line = err.rstrip("\n")
    m = re.fullmatch(rf"{name}: (?:interrupted while starting|{word}(?:; (?:{said}))?)", line)
    assert m, line
    assert cpu <= STOP_CPU, f"{cpu:.2f} CPU-seconds after the signal"
    # nothing left but what the line says is done
    assert listing(inputs) == before
    assert listing(tmp) == []
    for o in outputs:
        assert not (out / o).exists()
    left = listing(out)
    if name == "qh7_migrate":
        done = int(m.group(1)) if m.lastindex and m.group(1) else 0
        archives = [p for p in left if p.endswith(".qh7")]
        assert len(archives) == done, left
        assert all(p == "m" or p.endswith(".qh7") for p in left), left
    else:
        assert left == [], left
    assert not [p for p in left if ".qh7work" in p or p.startswith(".")], left
