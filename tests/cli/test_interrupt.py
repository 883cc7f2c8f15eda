"""Ctrl-C and SIGTERM stop a compress within moments, wherever its work is (the trials on their
threads, an encoder, the packing, the RAW candidate, the check decode, a streamed chunk): status
130 or 143, no report, no output and no work file left anywhere."""
import os
import random
import signal
import subprocess
import sys
import time

import pytest

# Far below what the runs take to finish, and generous for a loaded machine of two cores.
STOP_WITHIN = 2.0
# The CPU time a run has spent before it is stopped: well into its work, past its start-up.
AT_WORK = 0.6
SIZE = 6_000_000


def fill(make_line, size):
    out, n, i = [], 0, 0
    while n < size:
        line = make_line(i)
        out.append(line)
        n += len(line)
        i += 1
    return "".join(out).encode()


def vcf(rng):
    gts = [f"{a}/{b}:{d}" for a in "01." for b in "01" for d in range(40)]
    head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\tD\n"
    pos = iter(range(10_000, 10**9, 137))
    return head.encode() + fill(lambda i: f"1\t{next(pos) + rng.randrange(100)}\trs{rng.randrange(10**7)}\t"
                                          f"{rng.choice('ACGT')}\t{rng.choice('ACGT')}\t{rng.randrange(99)}\tPASS\t"
                                          f"DP={rng.randrange(900)}\tGT:DP\t" + "\t".join(rng.choices(gts, k=4)) + "\n",
                                SIZE)


def csv(rng):
    paths = [f"/api/{w}/{n}" for w in ("users", "items", "orders") for n in range(300)]
    return b"id,host,level,ms,path\n" + fill(
        lambda i: f"{i},web{rng.randrange(40)},{rng.choice(('INFO', 'WARN', 'ERROR'))},{rng.random() * 900:.3f},"
                  f"{rng.choice(paths)}\n", SIZE)


def log(rng):
    what = ["Failed password for root from", "Accepted publickey for git from", "Invalid user admin from"]
    return fill(lambda i: f"Mar {1 + i // 90000 % 28:2d} {i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d} "
                          f"host{rng.randrange(9)} sshd[{rng.randrange(1000, 65000)}]: {rng.choice(what)} "
                          f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)} port "
                          f"{rng.randrange(1024, 65535)} ssh2\n", SIZE)


def jsonl(rng):
    return fill(lambda i: f'{{"id": {i}, "user": "u{rng.randrange(5000)}", "event": "{rng.choice(("view", "buy"))}", '
                          f'"value": {rng.random() * 1000:.4f}, "ok": {rng.choice(("true", "false"))}}}\n', SIZE)


MAKERS = {"vcf": vcf, "csv": csv, "log": log, "jsonl": jsonl}


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """An input of each kind, made once for the cases that use it."""
    cache = {}

    def get(kind):
        if kind not in cache:
            cache[kind] = tmp_path_factory.mktemp("inputs") / f"in.{kind}"
            cache[kind].write_bytes(MAKERS[kind](random.Random(kind)))
        return cache[kind]
    return get


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# (input, signal, the exit status it ends with, extra words, environment)
CASES = {
    "vcf-int": ("vcf", signal.SIGINT, 130, [], {}),
    "csv-term": ("csv", signal.SIGTERM, 143, [], {}),  # the trials, then the kept one's work
    "log-int": ("log", signal.SIGINT, 130, [], {}),
    "jsonl-term": ("jsonl", signal.SIGTERM, 143, [], {}),
    "csv-int-one-worker": ("csv", signal.SIGINT, 130, [], {"QH7_ENCODE_WORKERS": "1"}),  # one encoder at a time
    "log-term-stream": ("log", signal.SIGTERM, 143, ["--stream", "--chunk-lines", "20000"], {}),  # chunk threads
}


@pytest.mark.parametrize("kind,sig,status,words,env", CASES.values(), ids=CASES.keys())
def test_a_signal_stops_compress_within_moments(tmp_path, made, kind, sig, status, words, env):
    work = tmp_path / "work"
    tmp = tmp_path / "tmp"
    work.mkdir()
    tmp.mkdir()
    src = work / f"in.{kind}"
    os.link(made(kind), src)
    out = work / "out.qh7"
    p = subprocess.Popen([sys.executable, "-m", "qh7", "compress", "auto", *words, str(src), str(out)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, TMPDIR=str(tmp), **env))
    try:
        deadline = time.monotonic() + 120
        while p.poll() is None and cpu_seconds(p.pid) < AT_WORK and time.monotonic() < deadline:
            time.sleep(0.02)
        assert p.poll() is None, "the run ended before it could be stopped: make the input larger"
        p.send_signal(sig)
        sent = time.monotonic()
        _, err = p.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=30)
    assert p.returncode == status, err
    assert took < STOP_WITHIN, f"stopped {took:.2f} s after the signal"
    assert "Traceback" not in err and err.count("\n") <= 1, err
    assert sorted(os.listdir(work)) == [src.name] and os.listdir(tmp) == []
