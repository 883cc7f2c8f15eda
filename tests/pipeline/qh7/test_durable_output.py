"""Compress and decompress outputs reach the disk before they take their name: strace shows the
flush of the temporary before its rename, and an I/O error injected at that flush leaves the
output as it was and no temporary behind."""
import os
import re
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
TIMEOUT = 180
CSV = b"".join(b"%d,name%d,%d.5\n" % (i, i % 9, i) for i in range(2000))


def qh7_cmd(*args):
    return [sys.executable, "-m", "qh7", *map(str, args)]


ROADS = [
    ("compress", ["auto"], ".qh7"),
    ("compress", ["log", "--stream"], ".qh7"),
    ("compress", ["qcolumnar", "--in-memory"], ".qh7"),
    ("decompress", [], ".csv"),
]


@pytest.fixture
def archive(tmp_path):
    src = tmp_path / "in.csv"
    src.write_bytes(CSV)
    arc = tmp_path / "in.qh7"
    subprocess.run(qh7_cmd("compress", "auto", src, arc), check=True, capture_output=True, timeout=TIMEOUT)
    return src, arc


def road_args(verb, extra, src, arc, out):
    if verb == "decompress":
        return ["decompress", arc, out]
    return ["compress", extra[0], src, out, *extra[1:]]


@pytest.mark.parametrize("verb,extra,ext", ROADS)
def test_output_is_flushed_before_its_rename(tmp_path, archive, verb, extra, ext):
    src, arc = archive
    out = tmp_path / ("out" + ext)
    trace = tmp_path / "trace"
    r = subprocess.run(["strace", "-f", "-qq", "-y", "-o", str(trace), "-e", "trace=fsync,rename,renameat,renameat2",
                        *qh7_cmd(*road_args(verb, extra, src, arc, out))], capture_output=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    calls = [re.sub(r"^\d+\s+", "", c) for c in trace.read_text().splitlines()]
    put = next(i for i, c in enumerate(calls) if c.startswith("rename") and f'{out}"' in c)
    temp = calls[put].split('"')[1]
    assert any(c.startswith("fsync(") and f"/{os.path.basename(temp)}>" in c for c in calls[:put])


@pytest.mark.parametrize("verb,extra,ext", ROADS)
def test_failed_flush_leaves_the_output_as_it_was(tmp_path, archive, verb, extra, ext):
    src, arc = archive
    out = tmp_path / ("out" + ext)
    out.write_bytes(b"what was there")
    r = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=fsync",
                        "-e", "inject=fsync:error=EIO", *qh7_cmd(*road_args(verb, extra, src, arc, out))],
                       capture_output=True, timeout=TIMEOUT)
    assert r.returncode != 0
    assert b"Traceback" not in r.stderr
    assert out.read_bytes() == b"what was there"
    assert sorted(os.listdir(tmp_path)) == sorted(["in.csv", "in.qh7", out.name])
