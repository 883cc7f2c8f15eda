"""Inputs that can be read only once (a FIFO, a pipe through /dev/stdin, "-" for standard input, a
character device): `qh7 compress` reads each exactly once, whatever the codec or road, and the
archive restores every byte that was written, or the command refuses in one line."""
import glob
import os
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

# The command under the front door, with the spool's limit and a stream's chunk bound set
# small so that a small input takes the streaming road too.
RUNNER = """import sys, qh7
qh7._SPOOL_LIMIT = int(sys.argv[1])
qh7._SPOOL_CHUNK_BYTES = int(sys.argv[2])
sys.exit(qh7._entry(sys.argv[3:]))
"""

CSV = b"".join(b"%d,%d,name%d,%s\n" % (i, i * 37 % 1001, i % 23, b"x" * (i % 7)) for i in range(12000))
ZEROS = bytes(300_000)  # no line end at all: a device's kind of stream

MODES = {
    "auto": ["auto"],
    "log": ["log"],
    "columnar": ["columnar"],
    "qcolumnar": ["qcolumnar"],
    "stream": ["auto", "--stream"],
}

# the spool holds it all / the input goes on past the spool (cut into chunks of 50 kB)
SIZES = {"spooled": (1 << 25, 1 << 26), "streamed": (65536, 50_000)}


def feed_fifo(path, data):
    def go():
        with open(path, "wb") as f:
            f.write(data)
    t = threading.Thread(target=go, daemon=True)
    t.start()
    return t


def spooled(tmp_path):
    """Waits (10 s at most) until a run has spooled what it was given of in.fifo; whether it did."""
    for _ in range(200):
        if glob.glob(str(tmp_path / ".qh7work.*" / "in.fifo")):
            return True
        time.sleep(0.05)
    return False


def compress_once(tmp_path, source, data, mode, size):
    """Runs compress with `data` offered once through `source`: (status, stdout, stderr, out)."""
    out = tmp_path / "out.qh7"
    limit, chunk = SIZES[size]
    argv = [sys.executable, "-c", RUNNER, str(limit), str(chunk), "compress", MODES[mode][0]]
    stdin = subprocess.DEVNULL
    feeder = None
    if source in ("fifo", "zeros_fifo"):
        fifo = tmp_path / "in.fifo"
        os.mkfifo(fifo)
        feeder = feed_fifo(fifo, data)
        argv.append(str(fifo))
    elif source == "dev_stdin":
        argv.append("/dev/stdin")
        stdin = subprocess.PIPE
    elif source == "dash":
        argv.append("-")
        stdin = subprocess.PIPE
    else:  # a character device that ends at once
        argv.append("/dev/null")
    argv += [str(out), *MODES[mode][1:], "--preset", "1"]
    r = subprocess.run(argv, input=data if stdin == subprocess.PIPE else None,
                       stdin=None if stdin == subprocess.PIPE else stdin,
                       capture_output=True, timeout=300)
    if feeder:
        feeder.join(timeout=30)
    return r.returncode, r.stdout.decode(), r.stderr.decode(), out


SOURCES = {"fifo": CSV, "dev_stdin": CSV, "dash": CSV, "zeros_fifo": ZEROS, "devnull": b""}


@pytest.mark.parametrize("size", list(SIZES))
@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("source", list(SOURCES))
def test_every_byte_written_comes_back(tmp_path, source, mode, size):
    data = SOURCES[source]
    rc, out_text, err, out = compress_once(tmp_path, source, data, mode, size)
    # nothing of the run is left beside the output: no spooled copy, no trial slice, no temporary
    assert not glob.glob(str(tmp_path / ".qh7work.*")) and not glob.glob(str(tmp_path / ".out.qh7.*"))
    if rc != 0:
        # a codec may refuse such an input, then in one line and without an output
        assert len(err.strip().splitlines()) == 1, err
        assert not out.exists()
        assert source == "zeros_fifo", err
        return
    assert "LOSSLESS (byte-for-byte): True" in out_text
    back = tmp_path / "back"
    r = subprocess.run([sys.executable, "-m", "qh7", "decompress", str(out), str(back)],
                       capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert back.read_bytes() == data
    if size == "streamed" and source != "devnull" and mode != "qcolumnar":
        # past the spool, the framed road: its report counts every byte read, in chunks of the bound
        # (the queryable codec reads its input several times: it is spooled whole instead)
        assert "/stream] " in out_text and f"{len(data):,}" in out_text


def test_a_spooled_input_compresses_as_its_file_does(tmp_path):
    # An input that ends within the spool gives the archive a regular file of its bytes gives.
    f = tmp_path / "in.csv"
    f.write_bytes(CSV)
    r = subprocess.run([sys.executable, "-m", "qh7", "compress", "auto", str(f), str(tmp_path / "f.qh7"),
                        "--preset", "1"], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr
    r = subprocess.run([sys.executable, "-m", "qh7", "compress", "auto", "-", str(tmp_path / "p.qh7"),
                        "--preset", "1"], input=CSV, capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "p.qh7").read_bytes() == (tmp_path / "f.qh7").read_bytes()
    assert b"[columnar] stdin" in r.stdout


def limit_file_size(n):
    def pre():
        resource.setrlimit(resource.RLIMIT_FSIZE, (n, n))
    return pre


@pytest.mark.parametrize("mode", list(MODES))
def test_an_endless_device_is_refused_in_one_line_when_the_disk_gives_out(tmp_path, mode):
    # /dev/zero never ends; with room for 4 MiB of files the spool cannot hold its head and
    # the command ends in one line, status 1, leaving nothing behind.
    out = tmp_path / "z.qh7"
    r = subprocess.run([sys.executable, "-m", "qh7", "compress", *MODES[mode][:1], "/dev/zero", str(out),
                        *MODES[mode][1:]], capture_output=True, text=True, timeout=300,
                       preexec_fn=limit_file_size(4 << 20))
    assert r.returncode == 1, r.stderr
    assert len(r.stderr.strip().splitlines()) == 1 and "File too large" in r.stderr, r.stderr
    assert sorted(os.listdir(tmp_path)) == []


@pytest.mark.parametrize("next_input", ["-", "file"])  # the next run spools too, or reads a file
def test_a_killed_run_leaves_work_that_the_next_run_sweeps(tmp_path, next_input):
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    p = subprocess.Popen([sys.executable, "-m", "qh7", "compress", "log", str(fifo), str(tmp_path / "a.qh7")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with open(fifo, "wb") as w:
            w.write(CSV[:100_000])
            w.flush()
            # the run has spooled what it was given and waits for more
            assert spooled(tmp_path)
            p.kill()
            p.wait(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=60)
    left = glob.glob(str(tmp_path / ".qh7work.*"))
    assert left and str(p.pid) in left[0]
    # any later run that writes in the folder removes it
    if next_input == "file":
        (tmp_path / "in.csv").write_bytes(b"a\nb\n")
    r = subprocess.run([sys.executable, "-m", "qh7", "compress", "log",
                        "-" if next_input == "-" else str(tmp_path / "in.csv"), str(tmp_path / "b.qh7")],
                       input=b"a\nb\n", capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert not glob.glob(str(tmp_path / ".qh7work.*"))


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_a_compress_killed_before_its_commit_leaves_a_temporary_that_the_next_run_sweeps(tmp_path):
    src = tmp_path / "in.csv"
    src.write_bytes(CSV)
    # killed as its archive is renamed into place
    r = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=rename", "-e",
                        "inject=rename:signal=KILL:when=1", sys.executable, "-m", "qh7", "compress", "auto",
                        str(src), str(tmp_path / "a.qh7")], capture_output=True, timeout=300)
    assert r.returncode == -signal.SIGKILL, r.stderr
    left = [n for n in os.listdir(tmp_path) if n != "in.csv"]
    assert len(left) == 1 and left[0].startswith(".qh7work.") and left[0].endswith(".a.qh7.tmp"), left
    r = subprocess.run([sys.executable, "-m", "qh7", "compress", "auto", str(src), str(tmp_path / "b.qh7")],
                       capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp_path)) == ["b.qh7", "in.csv"]


def test_ctrl_c_while_a_quiet_pipe_waits_ends_the_run_and_leaves_nothing(tmp_path):
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    p = subprocess.Popen([sys.executable, "-m", "qh7", "compress", "auto", str(fifo), str(tmp_path / "a.qh7")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        with open(fifo, "wb") as w:  # the writer stays, silent, while the run waits in its read
            w.write(CSV[:1000])
            w.flush()
            spooled(tmp_path)
            time.sleep(0.3)
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=60)
    assert p.returncode == 130, err
    assert err.count(b"\n") <= 1 and b"Traceback" not in err
    assert sorted(os.listdir(tmp_path)) == ["in.fifo"]


def test_a_killed_selection_leaves_a_slice_that_the_next_one_sweeps(tmp_path):
    # The trial slice is a work file beside the input; a selection killed during its trials
    # leaves it, and the next selection there removes it.
    big = tmp_path / "big.csv"
    big.write_bytes(CSV * 60)  # past the slice, so the slice is a file of its own
    p = subprocess.Popen([sys.executable, "-c",
                          "import qh7, sys, os, signal\n"
                          "real = qh7._trial_size\n"
                          "def stop(*a):\n"
                          "    os.kill(os.getpid(), signal.SIGKILL)\n"
                          "qh7._trial_size = stop\n"
                          "qh7.auto_select(sys.argv[1])\n", str(big)])
    p.wait(timeout=120)
    left = glob.glob(str(tmp_path / ".qh7work.*.qh7autosel"))
    assert left and str(p.pid) in left[0]
    r = subprocess.run([sys.executable, "-c", "import qh7, sys; print(qh7.auto_select(sys.argv[1]))", str(big)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and "columnar" in r.stdout, r.stderr
    assert not glob.glob(str(tmp_path / ".qh7work.*"))


@pytest.mark.parametrize("source", ["fifo", "dash"])
@pytest.mark.parametrize("kind", ["archive", "bundle"])
def test_decompress_reads_its_archive_once(tmp_path, source, kind):
    # A bundle's entries are read from the archive again: an archive offered once is spooled whole.
    f = tmp_path / "in.csv"
    f.write_bytes(CSV)
    arc = tmp_path / "a.qh7"
    words = ["compress", "columnar", str(f), str(arc)] if kind == "archive" else ["bundle", str(arc), str(f)]
    assert subprocess.run([sys.executable, "-m", "qh7", *words], capture_output=True, timeout=300).returncode == 0
    out = tmp_path / "out"
    data = arc.read_bytes()
    if source == "fifo":
        fifo = tmp_path / "arc.fifo"
        os.mkfifo(fifo)
        feeder = feed_fifo(fifo, data)
        r = subprocess.run([sys.executable, "-m", "qh7", "decompress", str(fifo), str(out)], capture_output=True,
                           timeout=300)
        feeder.join(timeout=30)
    else:
        r = subprocess.run([sys.executable, "-m", "qh7", "decompress", "-", str(out)], input=data,
                           capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr
    got = (out / "in.csv") if kind == "bundle" else out
    assert got.read_bytes() == CSV
    assert not glob.glob(str(tmp_path / ".qh7work.*"))


def test_a_line_limit_reads_an_endless_stream_only_as_far_as_it_needs(tmp_path):
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)

    def endless():
        try:
            with open(fifo, "wb") as f:
                for i in range(10**9):
                    f.write(b"".join(b"line %d of many\n" % (i * 1000 + k) for k in range(1000)))
        except BrokenPipeError:
            pass
    t = threading.Thread(target=endless, daemon=True)
    t.start()
    out = tmp_path / "h.qh7"
    r = subprocess.run([sys.executable, "-m", "qh7", "compress", "log", str(fifo), str(out), "--max-lines", "2500"],
                       capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr
    back = tmp_path / "back"
    assert subprocess.run([sys.executable, "-m", "qh7", "decompress", str(out), str(back)],
                          capture_output=True, timeout=300).returncode == 0
    assert back.read_bytes() == b"".join(b"line %d of many\n" % i for i in range(2500))
    t.join(timeout=30)
