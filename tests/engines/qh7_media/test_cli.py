"""The media command line: qh7_media.cli and python -m qh7_media."""
import io
import os
import subprocess
import sys

import numpy as np
import pytest

import qh7_media as M
from conftest import shared_file

USAGE = "usage: qh7 media build|info|query|get|clip|export|redact|verify ...\n"
KINDS = "query kinds: time t0 t1 | motion [z] | cuts | similar i\n"


@pytest.fixture
def src(tmp_path):
    p = tmp_path / "s.qv"
    rng = np.random.default_rng(1)
    M.build([rng.integers(0, 256, (12, 10), dtype=np.uint8) for _ in range(9)], p)
    return p


def run(capsys, argv):
    status = M.cli(argv)
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("argv", [[], None])
def test_no_words(capsys, argv):
    assert run(capsys, argv) == (2, "", USAGE)


@pytest.mark.parametrize("op", ["Build", "frobnicate"])
def test_unknown_operation(capsys, op):
    assert run(capsys, [op, "x"]) == (2, "", f"unknown media op: {op}\n")


def usage_exit(capsys, argv):
    with pytest.raises(SystemExit) as e:
        M.cli(argv)
    out, err = capsys.readouterr()
    return e.value.code, out, err


@pytest.mark.parametrize("op", ["-h", "--help"])
def test_help(capsys, op):
    assert usage_exit(capsys, [op, "x"]) == (0, USAGE, "")


@pytest.mark.parametrize("argv, last", [
    (["info"], "missing arguments"), (["query", "f"], "missing arguments"),
    (["get", "f", "x"], "invalid int value: 'x'"), (["query", "f", "time", "0", "soon"], "invalid float value: 'soon'"),
    (["build", "a.y4m", "o.qv", "three"], "invalid int value: 'three'"),
    (["clip", "a", "b", "1,x"], "invalid int value: 'x'"), (["clip", "a", "b", "1,,2"], "invalid int value: ''"),
    (["info", "f", "--fast"], "unrecognized arguments: --fast"),
])
def test_word_mistakes_are_usage_errors(capsys, tmp_path, argv, last):
    assert usage_exit(capsys, argv) == (2, "", USAGE + f"qh7_media: error: {last}\n")
    assert list(tmp_path.iterdir()) == []


def test_verify(capsys, src):
    assert run(capsys, ["verify", str(src)]) == (0, "verify: ok=True\n", "")
    f, recs, *_ = M._index(src)
    f.close()
    data = bytearray(src.read_bytes())
    data[49 + 181 * 9 + recs[4]["off"] + 30] ^= 1
    src.write_bytes(bytes(data))
    assert run(capsys, ["verify", str(src)]) == (2, "verify: ok=False, tampered_frame=4\n", "")
    data[49 + 181 * 9 + recs[4]["off"] + 30] ^= 1
    data[17 + 181 * 9] ^= 1
    src.write_bytes(bytes(data))
    assert run(capsys, ["verify", str(src)]) == (2, "verify: ok=False\n", "")


def test_errors_pass_through_without_output(capsys, tmp_path):
    p = tmp_path / "junk"
    p.write_bytes(b"junk")
    for argv, err in [(["verify", str(p)], ValueError), (["verify", str(tmp_path / "no")], FileNotFoundError)]:
        with pytest.raises(err):
            M.cli(argv)
        assert capsys.readouterr() == ("", "")


def test_get(capsys, src, tmp_path):
    _, hexd = M.get(src, 7)
    status, out, _ = run(capsys, ["get", str(src), "007"])
    assert status == 0 and out == f"frame 007 -> (in-memory)  sha256={hexd[:16]}\u2026\n"
    dest = tmp_path / "f.png"
    status, out, _ = run(capsys, ["get", str(src), "-2", str(dest)])
    assert out == f"frame -2 -> {dest}  sha256={M.get(src, -2)[1][:16]}\u2026\n" and dest.exists()


def test_clip_export_redact_lines(capsys, src, tmp_path):
    c = tmp_path / "c.qv"
    status, out, _ = run(capsys, ["clip", str(src), str(c), "3,1,3", "ignored"])
    assert status == 0 and out == f"clip 3 frames -> {c} ({c.stat().st_size / 1000:.0f} KB, verified)\n"
    assert M.verify(c) == (True, None) and M.info(c)["frames"] == 3
    g = tmp_path / "a.gif"
    assert run(capsys, ["export", str(src), str(g), "0, 2"]) == (0, f"exported -> {g}\n", "")
    r = tmp_path / "r.qv"
    assert run(capsys, ["redact", str(src), str(r), "-1,1,1"]) == (0, f"redacted 2 frames -> {r}\n", "")


@pytest.mark.parametrize("op", ["clip", "export", "redact"])
@pytest.mark.parametrize("word", ["1,,2", "1,2,", ",1", "1,x", ""])
def test_bad_index_lists_fail_before_any_file(tmp_path, op, word):
    with pytest.raises(SystemExit) as e:
        M.cli([op, str(tmp_path / "missing.qv"), str(tmp_path / "out"), word])
    assert e.value.code == 2 and list(tmp_path.iterdir()) == []


def test_build_step_word_is_checked_first(tmp_path):
    with pytest.raises(SystemExit):
        M.cli(["build", str(tmp_path / "missing.y4m"), str(tmp_path / "o.qv"), "three"])


@pytest.mark.parametrize("size,kb", [(499, "0"), (500, "0"), (1499, "1"), (1500, "2"), (2500, "2"), (3500, "4")])
def test_kilobytes(capsys, monkeypatch, size, kb):
    monkeypatch.setattr(M, "clip", lambda path, idxs, out: {"path": out, "frames": len(idxs), "bytes": size})
    assert run(capsys, ["clip", "a", "b", "1"])[1] == f"clip 1 frames -> b ({kb} KB, verified)\n"


def test_words_reach_the_functions_converted(capsys, monkeypatch):
    calls = []
    for name in ("query_motion", "query_time", "scene_cuts", "frames_from_video"):
        monkeypatch.setattr(M, name, lambda *a, _n=name, **k: calls.append((_n, a, k)) or [])
    monkeypatch.setattr(M, "build", lambda frames, out: {"frames": 0, "bytes": 49})
    run(capsys, ["query", "p", "motion"])
    run(capsys, ["query", "p", "motion", "2"])
    run(capsys, ["query", "p", "time", " 1e-1 ", "inf"])
    run(capsys, ["query", "p", "cuts", "9"])
    assert run(capsys, ["build", "v.mp4", "o.qv", "1_0"]) == (0, "built 0 frames -> o.qv (0 KB)\n", "")
    assert run(capsys, ["build", "v.mp4", "o.qv"])[0] == 0
    assert calls == [("query_motion", ("p", 1.0), {}), ("query_motion", ("p", 2.0), {}),
                     ("query_time", ("p", 0.1, float("inf")), {}), ("scene_cuts", ("p",), {}),
                     ("frames_from_video", ("v.mp4",), {"every": 10}),
                     ("frames_from_video", ("v.mp4",), {"every": 1})]


def test_queries(capsys, src, tmp_path):
    status, out, _ = run(capsys, ["query", str(src), "similar", "4"])
    got = eval(out)
    assert status == 0 and len(got) == 5 and 4 not in got
    assert got == [i for i, _ in M.query_similar(src, 4)]
    assert run(capsys, ["query", str(src), "time", "5", "6"]) == (0, "[]\n", "")
    assert run(capsys, ["query", str(src), "time", "0", "0.034"]) == (0, "[0, 1]\n", "")
    assert run(capsys, ["query", str(src), "Time", "0", "1"]) == (2, "", KINDS)
    assert run(capsys, ["query", str(src), "cuts"])[0] == 0


def test_info(capsys, tmp_path):
    p = tmp_path / "e.qv"
    M.build([], p)
    assert run(capsys, ["info", str(p)]) == (
        0, "{'frames': 0, 'fps': 30.0, 'duration_s': 0, 'resolution': '-', 'bytes': 49}\n", "")


def test_stdout_that_cannot_be_reconfigured(monkeypatch):
    buf = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buf)
    assert M.cli(["query", "p", "nope"]) == 2


def module(*args, cwd):
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    return subprocess.run([sys.executable, "-m", "qh7_media", *map(str, args)], capture_output=True,
                          text=True, timeout=120, cwd=cwd, env=env, encoding="utf-8")


def test_main_program(tmp_path):
    r = module(cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", USAGE)
    r = module("verify", tmp_path / "missing.qv", cwd=tmp_path)
    assert r.returncode == 1 and "FileNotFoundError" in r.stderr and r.stdout == ""
    y = shared_file("video/libavif_y4m/webp_logo_animated.y4m")
    r = module("build", y, "w.qv", cwd=tmp_path)
    size = (tmp_path / "w.qv").stat().st_size
    assert (r.returncode, r.stdout) == (0, f"built 19 frames -> w.qv ({size / 1000:.0f} KB)\n")
    r = module("get", "w.qv", "3", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout.endswith("\u2026\n")
    data = bytearray((tmp_path / "w.qv").read_bytes())
    data[-10] ^= 0xFF
    (tmp_path / "w.qv").write_bytes(bytes(data))
    r = module("verify", "w.qv", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (2, "verify: ok=False, tampered_frame=18\n")
