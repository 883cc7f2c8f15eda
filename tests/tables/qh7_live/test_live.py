import os
import subprocess
import sys
import textwrap

import pytest

import qh7_table
from tables_fixtures import TIMEOUT, restore, run_module

STREAM = b"a,b\r\n1,\xe9\n2,\xc3\xa9\n3"


def joined_segments(d, tmp_path):
    t = qh7_table.AppendableTable(str(d))
    return t, b"".join(restore(p, tmp_path) for p in t.segment_paths())


def test_stream_sealed_by_lines_restores_byte_for_byte(tmp_path):
    d = tmp_path / "T"
    r = run_module("qh7_live", [str(d), "--batch-lines", "2"], stdin=STREAM)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    lines = out.split("\n")
    assert lines[0].startswith("\r  sealed seg 0: 2 rows total, 9 -> ") and lines[0].endswith(" rows/s, queryable NOW")
    assert lines[1].startswith("\r  sealed seg 1: 4 rows total, 15 -> ")
    assert lines[2:] == ["", "stream ended: 4 rows in 2 segment(s); chain verified: True", ""]
    t, data = joined_segments(d, tmp_path)
    assert data == STREAM and [s["rows"] for s in t.manifest["segments"]] == [2, 2]


@pytest.mark.parametrize("stream,args,rows", [
    (b"", [], []),
    (b"x,y\n1,2\n", ["--batch-lines", "2"], [2]),
    (b"x,y\n1,2\n3,4\n", ["--batch-lines", "2"], [2, 1]),
    (b"x,y\n\n\n", ["--batch-lines", "50000"], [3]),
    (b"x,y\n1,2\n3,4\n", ["--batch-secs", "0"], [1, 1, 1]),
])
def test_batches(tmp_path, stream, args, rows):
    d = tmp_path / "T"
    r = run_module("qh7_live", [str(d), *args], stdin=stream)
    assert r.returncode == 0, r.stderr
    t, data = joined_segments(d, tmp_path)
    assert [s["rows"] for s in t.manifest["segments"]] == rows and data == stream
    assert r.stdout.decode().count("sealed seg") == len(rows)
    assert r.stdout.decode().endswith(f"\nstream ended: {sum(rows)} rows in {len(rows)} segment(s); "
                                      "chain verified: True\n")


def test_a_record_over_lines_stays_in_one_segment(tmp_path):
    # the batch would end inside the quoted field: the seal waits for the record's last line
    stream = b'id,s,q\n1,"a\nb, c\nd",2\n3,x,4\n5,"e\nf",6\n'
    d = tmp_path / "T"
    r = run_module("qh7_live", [str(d), "--batch-lines", "2"], stdin=stream)
    assert r.returncode == 0, r.stderr
    t, data = joined_segments(d, tmp_path)
    assert data == stream and [s["rows"] for s in t.manifest["segments"]] == [4, 3]  # lines
    rows, _ = t.scan({2: (0, None)})
    assert [tuple(x) for x in rows] == [("1", "a\nb, c\nd", "2"), ("3", "x", "4"), ("5", "e\nf", "6")]


def test_later_run_continues_table_and_quiet_prints_nothing(tmp_path):
    d = tmp_path / "T"
    assert run_module("qh7_live", [str(d)], stdin=b"a\n1\n").returncode == 0
    code = f"import qh7_live; t = qh7_live.run({str(d)!r}, 1, 30.0, None, True); print(len(t.manifest['segments']))"
    r = subprocess.run([sys.executable, "-P", "-c", code], input=b"b\n2\n", capture_output=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"3\n"
    r = run_module("qh7_live", [str(d)], stdin=b"")
    assert r.stdout == b"\nstream ended: 0 rows in 3 segment(s); chain verified: True\n"


def test_argument_errors_exit_2(tmp_path):
    t = str(tmp_path / "T")
    for args in ([], [t, "--batch-lines", "x"], [t, "--nope"], [t, "--batch-lines", "0"], [t, "--batch-lines", "-5"],
                 [t, "--row-group", "0"]):
        r = run_module("qh7_live", args, stdin=b"1,2\n3,4\n")
        assert r.returncode == 2 and r.stderr.startswith(b"usage: qh7_live"), args
        assert r.stderr.splitlines()[-1].startswith(b"qh7_live: error: ") and not (tmp_path / "T").exists()


# A stand-in table class wrapped around the real one, run in a child so that standard input
# is a pipe of the test's own.
HARNESS = textwrap.dedent("""
    import os, signal, sys, threading, time
    import qh7_table, qh7_live
    mode = sys.argv[2]
    Real = qh7_table.AppendableTable
    calls = []
    def interrupt_in_child():
        # Ctrl-C once the append's compressor child runs (however fast this machine is)
        me = os.getpid()
        while True:
            for tid in os.listdir(f"/proc/{me}/task"):
                try:
                    with open(f"/proc/{me}/task/{tid}/children") as f:
                        if f.read().split():
                            os.kill(me, signal.SIGINT)
                            return
                except OSError:
                    pass
            time.sleep(0.001)
    class Table(Real):
        def append_csv(self, path, header=False, again=False):
            calls.append(path)
            if mode == "fail":
                raise RuntimeError("segment compress failed: boom")
            if mode == "before" and len(calls) == 1:
                raise KeyboardInterrupt
            if mode == "child" and len(calls) == 1:
                threading.Thread(target=interrupt_in_child, daemon=True).start()
            rec = Real.append_csv(self, path, header, again=again)
            if mode == "after" and len(calls) == 1:
                raise KeyboardInterrupt
            return rec
    qh7_table.AppendableTable = Table
    qh7_live.run(sys.argv[1], 2)
""")


@pytest.mark.parametrize("mode", ["before", "after", "child"])
def test_interrupt_during_seal_keeps_every_line_once(tmp_path, monkeypatch, mode):
    """An interrupt once the seal's batch is in lets the run seal the rest and end; one that
    stops the seal (before its append, or in its compressor) ends the run at once, with every
    line read in one kept batch file, named: nothing is lost and nothing is in twice."""
    d = tmp_path / "T"
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = dict(os.environ, TMPDIR=str(tmpdir))
    stream = b"".join(b"%d,%d\n" % (i, i * i) for i in range(2000))
    r = subprocess.run([sys.executable, "-P", "-c", HARNESS, str(d), mode], input=stream, capture_output=True,
                       env=env, timeout=TIMEOUT)
    kept = b""
    if mode == "after":
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == -2 and r.stderr.startswith(b"qh7_live: interrupted; batch kept: "), r.stderr
        path = r.stderr.split(b"batch kept: ", 1)[1].split(b" (", 1)[0]
        kept = open(path, "rb").read()
        os.unlink(path)
    t, data = joined_segments(d, tmp_path)
    assert sorted((data + kept).splitlines()) == sorted(stream.splitlines())
    assert t.verify_chain() and os.listdir(tmpdir) == []
    assert not [f for f in os.listdir(d) if not f.startswith(("seg_", "_manifest"))]


def test_failed_append_keeps_batch_and_exits_1(tmp_path):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = dict(os.environ, TMPDIR=str(tmpdir))
    r = subprocess.run([sys.executable, "-P", "-c", HARNESS, str(tmp_path / "T"), "fail"], input=b"a\nb\nc\n",
                       capture_output=True, env=env, timeout=TIMEOUT)
    assert r.returncode == 1 and b"segment compress failed: boom" in r.stderr
    assert os.listdir(tmpdir) == []  # the batches are kept beside their table
    kept = {open(os.path.join(tmp_path / "T", f), "rb").read(): os.path.join(tmp_path / "T", f)
            for f in os.listdir(tmp_path / "T") if f.endswith(".batch")}
    assert sorted(kept) == [b"a\nb\n", b"c\n"] and all(os.path.basename(p).startswith(".live-") for p in kept.values())
    # the failed one, and the line read after it
    assert f"qh7_live: append failed; batch kept: {kept[b'a\nb\n']} (2 lines)".encode() in r.stderr
    assert f"qh7_live: not sealed; batch kept: {kept[b'c\n']} (1 lines)".encode() in r.stderr
    assert b"stream ended" not in r.stdout


# Killed outright once the batch of its first seal is in its file, as the append begins.
KILLED_SEAL = textwrap.dedent("""
    import os, signal, sys
    import qh7_table, qh7_live
    class Table(qh7_table.AppendableTable):
        def append_csv(self, path, header=False, again=False):
            os.kill(os.getpid(), signal.SIGKILL)
    qh7_table.AppendableTable = Table
    sys.argv = ["qh7_live", sys.argv[1], "--batch-lines", "3"]
    qh7_live.main()
""")


def test_unsealed_batch_of_a_killed_run_is_named_by_every_later_run_and_never_appended(tmp_path):
    d = tmp_path / "T"
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = dict(os.environ, TMPDIR=str(tmpdir))
    r = subprocess.run([sys.executable, "-P", "-c", KILLED_SEAL, str(d)], input=b"1,a\n2,b\n3,c\n4,d\n",
                       capture_output=True, env=env, timeout=TIMEOUT)
    assert r.returncode == -9 and os.listdir(tmpdir) == []
    # the batch being sealed, and the line read after it: each in its file
    kept = {open(d / f, "rb").read(): str(d / f) for f in os.listdir(d) if f.endswith(".batch")}
    assert sorted(kept) == [b"1,a\n2,b\n3,c\n", b"4,d\n"]
    lines = b"".join(sorted(
        (f"qh7_live: unsealed batch of an earlier run kept: {path} ({data.count(b'\n')} lines, never appended); "
         f"append it with: qh7_table {d} append {path} -- then remove it\n").encode() for data, path in kept.items()))
    for more in (b"5,e\n", b"6,f\n"):
        r = run_module("qh7_live", [str(d)], stdin=more, env=env)
        assert r.returncode == 0 and b"".join(sorted(r.stderr.splitlines(keepends=True))) == lines
    t, data = joined_segments(d, tmp_path)
    assert data == b"5,e\n6,f\n"  # never appended unasked
    for path in kept.values():
        r = run_module("qh7_table", [str(d), "append", path], env=env)
        assert r.returncode == 0, r.stderr
        os.unlink(path)
    r = run_module("qh7_live", [str(d)], stdin=b"", env=env)
    assert r.returncode == 0 and r.stderr == b""
    t, data = joined_segments(d, tmp_path)
    assert sorted(data.splitlines()) == sorted([b"1,a", b"2,b", b"3,c", b"4,d", b"5,e", b"6,f"])
    assert os.listdir(tmpdir) == []


def test_a_run_removes_the_work_files_killed_writers_left_in_its_table(tmp_path):
    d = tmp_path / "T"
    qh7_table.AppendableTable(str(d))
    stale = d / ".append-3-0123456789abcdef.tmp"  # a killed append's compressor output
    stale.write_bytes(b"partial")
    os.utime(stale, (1, 1))
    r = run_module("qh7_live", [str(d)], stdin=b"")
    assert r.returncode == 0, r.stderr
    assert not stale.exists() and r.stderr == b""
