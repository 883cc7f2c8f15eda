"""Live ingestion stops within moments of a signal, whatever it was doing: asleep on a producer
that keeps the stream open (also when the shell that started it left SIGINT ignored), or busy
with a file on standard input. Timings are CPU-seconds spent after the signal, so a busy
machine does not flake them."""
import os
import re
import signal
import subprocess
import sys

import pytest

import qh7_table
from tables_fixtures import TIMEOUT, restore, wait_for

# Far above what a stopped run spends, far below what sealing a large batch takes.
CPU_AFTER = 1.0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop_and_reap(p, sig):
    """Sends sig and waits; (exit status, CPU-seconds the process tree spent after the signal)."""
    before = cpu_seconds(p.pid)
    p.send_signal(sig)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, usage.ru_utime + usage.ru_stime - before


def batch_bytes(d):
    return sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d) if f.startswith(".live-"))


def table_bytes(d, tmp_path):
    t = qh7_table.AppendableTable(str(d))
    return b"".join(restore(p, tmp_path) for p in t.segment_paths())


@pytest.mark.timeout(TIMEOUT)
@pytest.mark.parametrize("sig, status, ignored", [
    (signal.SIGINT, 130, False),
    (signal.SIGTERM, 143, False),
    (signal.SIGINT, 130, True),   # started in the background by a shell: SIGINT inherited as ignored
])
def test_a_producer_that_keeps_the_stream_open_does_not_hold_the_stop(tmp_path, sig, status, ignored):
    d = tmp_path / "T"
    data = b"id,v\n" + b"".join(b"%d,row %d\n" % (i, i) for i in range(99))
    pre = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignored else None
    p = subprocess.Popen([sys.executable, "-P", "-m", "qh7_live", str(d), "--batch-lines", "1000"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=pre)
    try:
        p.stdin.write(data)
        p.stdin.flush()
        wait_for(lambda: d.is_dir() and batch_bytes(d) == len(data), "every line in the batch file")
        code, cpu = stop_and_reap(p, sig)
        out, err = p.stdout.read(), p.stderr.read()
    finally:
        p.kill()
        p.stdin.close()
    assert code == status, err
    assert cpu <= CPU_AFTER, f"{cpu:.2f} CPU-seconds after the signal"
    word = b"terminated" if sig == signal.SIGTERM else b"interrupted"
    assert err == b"qh7_live: " + word + b"; sealing 100 lines; Ctrl-C again to keep them in a batch file\n"
    assert out.endswith(b"\nstream ended: 100 rows in 1 segment(s); chain verified: True\n")
    assert table_bytes(d, tmp_path) == data
    assert not [f for f in os.listdir(d) if f.startswith(".live-")]


@pytest.mark.timeout(TIMEOUT)
@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_file_on_standard_input_is_not_read_to_its_end_after_a_signal(tmp_path, sig, status):
    """Stopped in the middle of a file, the run ends at once: what it read is in the table or
    in one kept batch file (a seal that the signal stopped), and the rest stays unread."""
    d = tmp_path / "T"
    src = tmp_path / "in.csv"
    data = b"".join(b"%d,row %d,%d\n" % (i, i * 7, i % 13) for i in range(200_000))
    src.write_bytes(data)
    with open(src, "rb") as f:
        p = subprocess.Popen([sys.executable, "-P", "-m", "qh7_live", str(d), "--batch-lines", "5000"],
                             stdin=f, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # well into the run: a few batches sealed
            wait_for(lambda: p.poll() is not None or (d.is_dir() and len(
                [n for n in os.listdir(d) if n.startswith("seg_")]) >= 2), "two sealed segments")
            code, cpu = stop_and_reap(p, sig)
            out, err = p.stdout.read(), p.stderr.read()
        finally:
            p.kill()
        taken = os.lseek(f.fileno(), 0, os.SEEK_CUR)
    assert code == status, err
    assert cpu <= CPU_AFTER, f"{cpu:.2f} CPU-seconds after the signal"
    assert taken < len(data)
    stored = table_bytes(d, tmp_path)
    m = re.fullmatch(rb"qh7_live: interrupted; batch kept: (\S+) \(\d+ lines\)\n", err)
    if m:
        stored += open(m.group(1), "rb").read()
    else:
        # what was read is sealed, and the line said so first (nothing when it was all sealed)
        word = b"terminated" if sig == signal.SIGTERM else b"interrupted"
        assert re.fullmatch(rb"(qh7_live: " + word + rb"; sealing [\d,]+ lines; Ctrl-C again to keep them in a batch "
                            rb"file\n)?", err), err
        assert b"stream ended" in out
    assert stored == data[:taken]
