"""Ctrl-C and SIGTERM stop a compress within moments, wherever its work is (the trials on their
threads, an encoder, the packing, the RAW candidate, the check decode, a streamed chunk), and so
a decompress, a query and an SQL query of a large table while its blocks decode: status 130 or
143, one line that says nothing was written, no output and no work file left anywhere. What a
run does after the signal is measured in CPU-seconds (of all its threads), so a loaded machine
does not make it look slow."""
import hashlib
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import qh7
from qh7_core import encode_varint as uvarint

# The CPU time a run may spend after the signal: a fraction of what the work left would take.
STOP_CPU = 0.5
# The CPU time a run has spent before it is stopped: well into its work, past its start-up.
AT_WORK = 0.6
SIZE = 6_000_000
# The one line of a stopped run: what it had put in place (nothing, here).
LINE = {signal.SIGINT: "qh7: interrupted; nothing written\n", signal.SIGTERM: "qh7: terminated; nothing written\n"}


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


def stopped(words, sig, at_work, env=None, cwd=None):
    """`python -m qh7 WORDS` signalled once it has spent `at_work` CPU-seconds: (status, CPU-seconds
    it spent after the signal, standard error)."""
    p = subprocess.Popen([sys.executable, "-m", "qh7", *map(str, words)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=dict(os.environ, **(env or {})), cwd=cwd)
    try:
        deadline = time.monotonic() + 120
        while p.poll() is None and cpu_seconds(p.pid) < at_work and time.monotonic() < deadline:
            time.sleep(0.01)
        assert p.poll() is None, "the run ended before it could be stopped: make the input larger"
        at = cpu_seconds(p.pid)
        p.send_signal(sig)
        err = p.stderr.read()  # to its end: the run has exited
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    finally:
        if p.returncode is None:
            p.kill()
            p.wait(timeout=30)
    return p.returncode, usage.ru_utime + usage.ru_stime - at, err.decode("utf-8", "replace")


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
    rc, after, err = stopped(["compress", "auto", *words, src, out], sig, AT_WORK, dict(env, TMPDIR=str(tmp)))
    assert rc == status, err
    assert after <= STOP_CPU, f"{after:.2f} CPU-seconds after the signal"
    assert err == LINE[sig], err
    assert sorted(os.listdir(work)) == [src.name] and os.listdir(tmp) == []


# ---- a large table read back -----------------------------------------------------------------

ROWS = 16384  # one row group


def grown_table(path, groups):
    """A queryable table of `groups` copies of one row group of varied rows (about 575 KB of text
    each), made from the codec's own streams of that group: each copy is the same stored blocks and
    index entries, the meta and row modes count them all. Built in moments where encoding as much
    text would take minutes; it decodes like any table of that size."""
    rng = random.Random(7)
    paths = [f"/api/{w}/{n}" for w in ("users", "items", "orders") for n in range(300)]
    text = "".join(f"{rng.randrange(10 ** 6)},{rng.choice(('INFO', 'WARN', 'ERROR'))},{rng.random() * 900:.3f},"
                   f"{rng.choice(paths)}\n" for _ in range(ROWS)).encode()
    seed = path.with_suffix(".seed")
    seed.write_bytes(text)
    codec = qh7.make_codec("qcolumnar", row_group=ROWS)
    streams = codec.encode(str(seed))[0]
    seed.unlink()
    m = codec._parse_meta(streams["meta"])
    assert (m["nrg"], m["n_struct"], m["delim"]) == (1, ROWS, ",")
    n = ROWS * groups
    grown = {"meta": uvarint(n) + b"\x01" + uvarint(1) + b"," + uvarint(m["ncols"]) + uvarint(ROWS) + uvarint(n)
                     + uvarint(groups) + bytes(m["coltypes"]),
             "row_modes": b"\x01" * n, "index": streams["index"] * groups, "blocks": streams["blocks"] * groups}
    streams = {k: grown.get(k, v) for k, v in streams.items()}
    digest = hashlib.sha256()
    for _ in range(groups):
        digest.update(text)
    packed = qh7.pack(streams, 6, qh7.B_XZ, ("blocks",))[0]
    path.write_bytes(qh7.MAGIC + bytes([qh7.CODEC_ID["qcolumnar"]]) + packed + digest.digest() + qh7.INTEG_MAGIC)
    return len(text) * groups


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """300 row groups: 172 MB of text, a few CPU-seconds to decompress and one or two to query."""
    path = tmp_path_factory.mktemp("table") / "t.qh7"
    assert grown_table(path, 300) == 172_352_700
    return path


# Each reads every block of a column or more; a signal at 0.4 CPU-seconds comes while they decode.
DECODES = {
    "decompress-int": (["decompress", "{t}", "{out}"], signal.SIGINT, 130),
    "decompress-term-one-worker": (["decompress", "{t}", "{out}"], signal.SIGTERM, 143),
    "query-int": (["query", "{t}", "--where", "c2:450.0001:450.0009"], signal.SIGINT, 130),
    "query-rows-term": (["query", "{t}", "--eq", "c1:ERROR", "--select", "c1"], signal.SIGTERM, 143),
    "sql-term": (["sql", "{t}", "SELECT c0 WHERE c2 BETWEEN 450.0001 AND 450.0009"], signal.SIGTERM, 143),
}


@pytest.mark.parametrize("words,sig,status", DECODES.values(), ids=DECODES.keys())
def test_a_signal_stops_reading_a_large_table_within_moments(tmp_path, table, words, sig, status):
    out = tmp_path / "back.csv"
    env = {"TMPDIR": str(tmp_path)}
    if "one-worker" in str(words) or sig == signal.SIGTERM and words[0] == "decompress":
        env["QH7_DECODE_WORKERS"] = "1"
    rc, after, err = stopped([w.format(t=table, out=out) for w in words], sig, 0.4, env)
    assert rc == status, err
    assert after <= STOP_CPU, f"{after:.2f} CPU-seconds after the signal"
    assert err == LINE[sig], err
    assert os.listdir(tmp_path) == []  # no output, no work file


def test_the_grown_table_restores_whole(tmp_path, table):
    """The table the signals stop is a sound one: read to its end it gives its text back."""
    r = subprocess.run([sys.executable, "-m", "qh7", "query", str(table), "--where", "c0:17:17", "--limit", "1"],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and "scanned" in r.stderr, r.stderr
    rc = subprocess.run([sys.executable, "-m", "qh7", "integrity", str(table)], capture_output=True, text=True,
                        timeout=300)
    assert rc.returncode == 0 and "integrity OK" in rc.stdout, rc.stdout + rc.stderr
