"""Every command with an input and an output refuses to write the output over its input: the same
path, a symbolic link to the input or another hard link of it. One line, status 1, the input as it
was (its bytes and its modification time)."""
import hashlib
import os
import shutil
import subprocess
import sys

import pytest

IN = "{IN}"
OUT = "{OUT}"

# (fixture the input is, program run as python -m PROGRAM, its words)
COMMANDS = {
    "compress": ("csv", "qh7", ["compress", "auto", IN, OUT]),
    "compress --stream": ("csv", "qh7", ["compress", "log", IN, OUT, "--stream"]),
    "decompress": ("qh7", "qh7", ["decompress", IN, OUT]),
    "query --extract": ("qh7", "qh7", ["query", IN, "--eq", "c2:name1", "--extract", OUT]),
    "query --region": ("qh7", "qh7", ["query", IN, "--region", "chr1:1-9", "--extract", OUT]),
    "sql --extract": ("qh7", "qh7", ["sql", IN, "SELECT c0 WHERE c1 >= 0", "--extract", OUT]),
    "arrow": ("qh7", "qh7", ["arrow", IN, OUT]),
    "page": ("csv", "qh7", ["page", IN, OUT]),
    "bundle": ("csv", "qh7", ["bundle", OUT, IN]),
    "optimize compress": ("npy", "qh7", ["optimize", "compress", IN, OUT]),
    "optimize decompress": ("npy", "qh7", ["optimize", "decompress", IN, OUT]),
    "video compress": ("frames", "qh7", ["video", "compress", IN, OUT]),
    "video decompress": ("frames", "qh7", ["video", "decompress", IN, OUT]),
    "media build": ("frames", "qh7", ["media", "build", IN, OUT]),
    "media get": ("frames", "qh7", ["media", "get", IN, "0", OUT]),
    "media clip": ("frames", "qh7", ["media", "clip", IN, OUT, "0"]),
    "media export": ("frames", "qh7", ["media", "export", IN, OUT, "0"]),
    "media redact": ("frames", "qh7", ["media", "redact", IN, OUT, "0"]),
    "qh7-optimize": ("npy", "qh7_optimize", ["compress", IN, OUT]),
    "qh7_video": ("frames", "qh7_video", ["compress", IN, OUT]),
    "qh7_media build": ("frames", "qh7_media", ["build", IN, OUT]),
    "qh7_bundle create": ("csv", "qh7_bundle", ["create", OUT, IN]),
    "parquet_bridge to": ("parquet", "parquet_bridge", ["to", IN, OUT]),
    "parquet_bridge from": ("qh7", "parquet_bridge", ["from", IN, OUT]),
    "qh7_page": ("csv", "qh7_page", [IN, OUT]),
    "qh7_arrow": ("qh7", "qh7_arrow", [IN, "--to", "ipc", "--out", OUT]),
}


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    d = tmp_path_factory.mktemp("same_file_inputs")
    csv = d / "in.csv"
    csv.write_bytes(b"".join(b"%d,%d,name%d\n" % (i, i * 7, i % 5) for i in range(400)))
    qh7_file = d / "t.qh7"
    r = subprocess.run([sys.executable, "-m", "qh7", "compress", "qcolumnar", str(csv), str(qh7_file),
                        "--keep-queryable"], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    np = pytest.importorskip("numpy")
    npy = d / "in.npy"
    np.save(npy, np.arange(1000, dtype=np.int64) % 97)
    frames = d / "frames.npy"
    np.save(frames, (np.arange(3 * 16 * 16) % 251).astype(np.uint8).reshape(3, 16, 16))
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    parquet = d / "t.parquet"
    pq.write_table(pa.table({"a": [1, 2, 3], "b": ["x", "y", "z"]}), parquet)
    return {"csv": csv, "qh7": qh7_file, "npy": npy, "frames": frames, "parquet": parquet}


def state(p):
    st = os.stat(p)
    return hashlib.sha256(open(p, "rb").read()).hexdigest(), st.st_mtime_ns, st.st_nlink


@pytest.mark.parametrize("how", ["same path", "symbolic link", "hard link"])
@pytest.mark.parametrize("name", list(COMMANDS))
def test_output_that_is_the_input_is_refused(tmp_path, fixtures, name, how):
    kind, prog, words = COMMANDS[name]
    src = fixtures[kind]
    inp = tmp_path / src.name
    shutil.copy2(src, inp)
    if how == "same path":
        out = inp
    elif how == "symbolic link":
        out = tmp_path / ("link-" + src.name)
        out.symlink_to(inp.name)
    else:
        out = tmp_path / ("hard-" + src.name)
        os.link(inp, out)
    before = state(inp)
    argv = [w.replace(IN, str(inp)).replace(OUT, str(out)) for w in words]
    r = subprocess.run([sys.executable, "-m", prog, *argv], capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 1, (r.stdout, r.stderr)
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].endswith("input and output are the same file: " + str(out)), r.stderr
    assert state(inp) == before
    assert sorted(os.listdir(tmp_path)) == sorted({inp.name, out.name})
    if how == "symbolic link":
        assert out.is_symlink()


def test_an_output_named_by_default_that_is_the_input_is_refused(tmp_path, fixtures):
    # `parquet_bridge to t.qh7` would write t.qh7 (the input's name with .qh7)
    inp = tmp_path / "t.qh7"
    shutil.copy2(fixtures["qh7"], inp)
    before = state(inp)
    r = subprocess.run([sys.executable, "-m", "parquet_bridge", "to", str(inp)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 1 and "input and output are the same file: " in r.stderr, r.stderr
    assert state(inp) == before


def test_a_new_output_or_another_file_changes_nothing_here(tmp_path, fixtures):
    # the check names only outputs that exist and are the input: an existing other file is replaced
    inp = tmp_path / "in.csv"
    shutil.copy2(fixtures["csv"], inp)
    other = tmp_path / "other.qh7"
    other.write_bytes(b"old")
    r = subprocess.run([sys.executable, "-m", "qh7", "compress", "auto", str(inp), str(other)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert other.read_bytes()[:3] == b"QH7"
