"""Words after an engine subcommand belong to the engine, option-like ones included; a JSON
line nested past the codec's ceiling ends `qh7 compress` with one error line."""
import os
import resource
import subprocess
import sys

import pytest


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


def qh7(*words, cwd=None):
    return subprocess.run([sys.executable, "-m", "qh7", *words], capture_output=True, text=True, timeout=120,
                          cwd=cwd, preexec_fn=None if "asan" in os.environ.get("LD_PRELOAD", "") else limited)


@pytest.mark.parametrize("words, status, out, err", [
    (["media", "-h"], 0, "usage: qh7 media build|info|query|get|clip|export|redact|verify ...", ""),
    (["media", "--help"], 0, "usage: qh7 media build|info|query|get|clip|export|redact|verify ...", ""),
    (["media", "get", "f.qh7m", "one"], 2, "",
     "usage: qh7 media build|info|query|get|clip|export|redact|verify ...\nqh7_media: error: invalid int value: 'one'\n"),
    (["media", "Build"], 2, "", "unknown media op: Build\n"),
    # the numeric and video command lines print their documentation for -h
    (["optimize", "-h"], 0, "qh7_optimize \u2014 QH-7 adaptive numeric/columnar compressor", ""),
    (["video", "--help"], 0, "qh7_video \u2014 lossless video / frame-sequence codec", ""),
])
def test_engine_gets_every_word(words, status, out, err):
    r = qh7(*words)
    assert r.returncode == status
    assert r.stdout.startswith(out) and (out or r.stdout == "")
    assert r.stderr == err


def test_the_front_end_help_stays_with_the_front_end():
    r = qh7("-h")
    assert r.returncode == 0 and "media" in r.stdout and "optimize" in r.stdout


def test_json_nested_past_the_ceiling_is_one_line(tmp_path):
    n = 1_000_001
    src = tmp_path / "deep.jsonl"
    src.write_text('{"a":' * n + "1" + "}" * n + "\n")
    r = qh7("compress", "json", str(src), str(tmp_path / "deep.qh7"))
    assert (r.returncode, r.stderr) == (1, "error: JSON nesting deeper than 1,000,000 levels\n")
    assert sorted(os.listdir(tmp_path)) == ["deep.jsonl"]
