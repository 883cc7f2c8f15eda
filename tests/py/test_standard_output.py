"""A standard output that fails while a program runs (its reader gone, as with `| true` or `| head`;
a full disk, as `> /dev/full`) never throws the work away: what the program puts in place is
placed, and one line on standard error names standard output and that output. Real pipes and the
real full device, with the interpreter's standard output both buffered and unbuffered."""
import os
import subprocess
import sys

import pytest

import qh7

pytestmark = pytest.mark.timeout(300)

EPIPE_LINE = "qh7: error: BrokenPipeError: [Errno 32] Broken pipe"
ENOSPC_LINE = "qh7: error: OSError: [Errno 28] No space left on device"


def child_env(tmp, buffered):
    env = {k: v for k, v in os.environ.items() if k not in ("QH7_DEBUG", "PYTHONUNBUFFERED")}
    if env.get("PYTHONPATH"):  # the children run in another folder
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    if not buffered:
        env["PYTHONUNBUFFERED"] = "1"
    env["TMPDIR"] = str(tmp)
    return env


def sink(kind):
    """A standard output that fails: the write end of a pipe whose reader has already gone (`| true`
    once true has ended), or the full device."""
    if kind == "full":
        return os.open("/dev/full", os.O_WRONLY)
    r, w = os.pipe()
    os.close(r)
    return w


def run(words, cwd, stdout, buffered):
    try:
        return subprocess.run([sys.executable, "-m", *words], cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, text=True, timeout=240, env=child_env(cwd, buffered))
    finally:
        os.close(stdout)


def left_over(folder):
    return [n for n in os.listdir(folder) if n.startswith(".qh7work.") or n.startswith("tmp")]


@pytest.fixture
def table(tmp_path):
    src = tmp_path / "t.csv"
    src.write_text("id,name,price\n" + "".join(f"{i},n{i * 7919 % 1000},{i % 977}.{i % 89:02d}\n"
                                               for i in range(20000)))
    return src


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("kind, line", [("gone", EPIPE_LINE), ("full", ENOSPC_LINE)])
def test_the_archive_is_placed_and_one_line_names_standard_output(tmp_path, table, buffered, kind, line):
    r = run(["qh7", "compress", "auto", "t.csv", "ok.qh7"], tmp_path, sink(kind), buffered)
    assert r.returncode == 1, r.stderr
    assert r.stderr == line + " (on standard output, after the output ok.qh7 was in place)\n", r.stderr
    qh7.decompress(str(tmp_path / "ok.qh7"), str(tmp_path / "back.csv"), quiet=True)
    assert (tmp_path / "back.csv").read_bytes() == table.read_bytes()
    assert left_over(tmp_path) == []


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
def test_a_full_standard_output_of_a_program_that_places_nothing_says_so(tmp_path, table, buffered):
    qh7.compress("qcolumnar", str(table), str(tmp_path / "t.qh7"), quiet=True, keep_queryable=True)
    r = run(["qh7", "info", "t.qh7"], tmp_path, sink("full"), buffered)
    assert (r.returncode, r.stderr) == (1, ENOSPC_LINE + " (on standard output)\n")


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
def test_outputs_another_module_placed_are_named(tmp_path, table, buffered):
    # qh7_migrate's files are put in place by the qh7 pipeline, a module of their own
    (tmp_path / "src").mkdir()
    for name in ("a.csv", "b.csv"):
        (tmp_path / "src" / name).write_bytes(table.read_bytes())
    r = run(["qh7_migrate", "src", "dst", "--workers", "1"], tmp_path, sink("full"), buffered)
    assert r.returncode == 1 and r.stderr.count("\n") == 1, r.stderr
    assert r.stderr.startswith(ENOSPC_LINE.replace("qh7:", "qh7_migrate:") + " (on standard output, after "), r.stderr
    for name in ("a.csv", "b.csv"):
        qh7.decompress(str(tmp_path / "dst" / (name + ".qh7")), str(tmp_path / "back"), quiet=True)
        assert (tmp_path / "back").read_bytes() == table.read_bytes()


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
def test_decompress_to_a_reader_that_stops_early(tmp_path, buffered):
    # `qh7 decompress big.qh7 - | head -c 10`: the reader has its bytes, the copy stops there,
    # quietly, and nothing is left behind
    src = tmp_path / "big.csv"
    src.write_text("k,v\n" + "".join(f"{i},{i * 31 % 9973}\n" for i in range(400000)))
    assert src.stat().st_size > 4 << 20
    arc = tmp_path / "big.qh7"
    qh7.compress("columnar", str(src), str(arc), quiet=True)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    p = subprocess.Popen([sys.executable, "-m", "qh7", "decompress", str(arc), "-"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=child_env(tmp, buffered))
    try:
        head = subprocess.run(["head", "-c", "10"], stdin=p.stdout, capture_output=True, timeout=240)
        p.stdout.close()
        err = p.stderr.read()
        assert p.wait(timeout=240) == 1 and err == b"", err
    finally:
        p.kill()
        p.wait(timeout=30)
    assert head.stdout == src.read_bytes()[:10]
    assert os.listdir(tmp) == []


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
def test_decompress_to_a_pipe_writes_every_byte(tmp_path, buffered):
    # a pipe takes what it has room for at a time: the rest follows, none is dropped
    src = tmp_path / "big.csv"
    src.write_text("k,v\n" + "".join(f"{i},{i * 31 % 9973}\n" for i in range(300000)))
    arc = tmp_path / "big.qh7"
    qh7.compress("columnar", str(src), str(arc), quiet=True)
    r = subprocess.run([sys.executable, "-m", "qh7", "decompress", str(arc), "-"], capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=240, env=child_env(tmp_path, buffered))
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == src.read_bytes()
