"""Small doors of the command line: `-` as the output of a decompress is standard output, and a
delimiter's unknown backslash escape is one usage error in every program that takes one."""
import os
import subprocess
import sys

import pytest

import qh7


def child(*words, cwd=None, timeout=120):
    env = dict(os.environ)
    if env.get("PYTHONPATH"):  # a child in another folder finds the same modules
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    return subprocess.run([sys.executable, "-W", "default", "-m", *map(str, words)], capture_output=True,
                          cwd=cwd, timeout=timeout, env=env, stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    d = tmp_path_factory.mktemp("dash")
    src = d / "t.csv"
    src.write_text("id,name\n" + "".join(f"{i},n{i % 5}\n" for i in range(3000)))
    arc = d / "t.qh7"
    qh7.compress("qcolumnar", str(src), str(arc), quiet=True, keep_queryable=True)
    return src, arc


def test_decompress_to_dash_writes_standard_output(tmp_path, archive):
    src, arc = archive
    r = child("qh7", "decompress", arc, "-", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == src.read_bytes() and r.stderr == b""
    assert os.listdir(tmp_path) == []  # no file named "-", no work file


def test_decompress_from_standard_input_to_standard_output(tmp_path, archive):
    src, arc = archive
    r = subprocess.run([sys.executable, "-m", "qh7", "decompress", "-", "-"], input=arc.read_bytes(),
                       capture_output=True, cwd=tmp_path, timeout=120, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert (r.returncode, r.stderr) == (0, b"") and r.stdout == src.read_bytes()
    assert os.listdir(tmp_path) == []


def test_decompress_of_damage_to_dash_writes_nothing(tmp_path, archive):
    data = bytearray(archive[1].read_bytes())
    data[len(data) // 2] ^= 0xFF
    bad = tmp_path / "bad.qh7"
    bad.write_bytes(bytes(data))
    r = child("qh7", "decompress", bad, "-", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode().startswith("qh7: error: damaged archive: ") and r.stderr.count(b"\n") == 1
    assert os.listdir(tmp_path) == ["bad.qh7"]


def test_a_bundle_is_not_restored_to_standard_output(tmp_path, archive):
    bundle = tmp_path / "b.qh7"
    assert child("qh7", "bundle", bundle, archive[0]).returncode == 0
    r = child("qh7", "decompress", bundle, "-", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (2, b"") and b"folder" in r.stderr and r.stderr.count(b"\n") == 1


# (program words with {IN} a CSV file and {DIR} a table folder, the escape given)
ESCAPES = [
    (["qh7", "compress", "columnar", "{IN}", "{OUT}", "--delim"], "\\q"),
    (["qh7", "compress", "auto", "{IN}", "{OUT}", "--delim"], "\\777"),
    (["qh7", "verify", "columnar", "{IN}", "--delim"], "\\x4"),
    (["qh7", "bench", "columnar", "{IN}", "--delim"], "\\q"),
    (["exact_columnar", "{IN}"], "\\q"),
    (["qh7_table", "{DIR}", "append", "{IN}", "--delim"], "\\q"),
]


@pytest.mark.parametrize("words,escape", ESCAPES)
def test_an_unknown_delimiter_escape_is_one_usage_error(tmp_path, archive, words, escape):
    words = [w.format(IN=archive[0], OUT=tmp_path / "o.qh7", DIR=tmp_path / "tbl") for w in words] + [escape]
    r = child(*words)
    err = r.stderr.decode()
    assert r.returncode == 2, err
    assert "Warning" not in err and "Traceback" not in err, err
    last = err.splitlines()[-1]
    assert ": error: " in last and escape in last.replace("\\\\", "\\"), err
    assert not (tmp_path / "o.qh7").exists()


def test_known_escapes_still_stand_for_their_character(tmp_path):
    src = tmp_path / "t.tsv"
    src.write_text("".join(f"{i}\tn{i % 3}\n" for i in range(200)))
    r = child("qh7", "compress", "columnar", src, tmp_path / "o.qh7", "--delim", "\\t")
    assert r.returncode == 0 and b"Warning" not in r.stderr, r.stderr
    r = child("qh7", "compress", "columnar", src, tmp_path / "p.qh7", "--delim", "\\x09")
    assert r.returncode == 0 and (tmp_path / "p.qh7").read_bytes() == (tmp_path / "o.qh7").read_bytes()


# (program words, the last line on standard error): each a usage error, status 2, before any work
# {IN} is a CSV file, {ARC} a queryable archive of it, {DIR} its folder, {OUT} a path not yet there
USAGE_ERRORS = [
    # a loop needs a pause between its passes
    (["qh7_tier", "--bucket", "b", "--interval", "0"], "qh7-tier: error: argument --interval: must be more than 0 "
                                                       "seconds, not '0'"),
    (["qh7_tier", "--bucket", "b", "--interval", "0m"], "qh7-tier: error: argument --interval: must be more than 0 "
                                                        "seconds, not '0m'"),
    (["qh7_tier", "--bucket", "b", "--interval", "-5"], "qh7-tier: error: argument --interval: invalid duration '-5': "
                                                        "expected a number of seconds or a number with s, m, h, d or "
                                                        "w (e.g. 90, 30s, 15m, 12h, 7d, 2w)"),
    # the self-check's delimiter is one character, as every --delim
    (["exact_columnar", "{IN}", ";;"], "exact_columnar: error: the delimiter must be one character, got ';;'"),
    (["exact_columnar", "{IN}", "abc"], "exact_columnar: error: the delimiter must be one character, got 'abc'"),
    (["exact_columnar", "{IN}", "\\t\\t"], "exact_columnar: error: the delimiter must be one character, got '\\\\t\\\\t'"),
    (["qh7", "query", "{ARC}", "--limit", "-1"], "qh7 query: error: argument --limit: must be at least 0, not -1"),
    (["qh7_migrate", "{DIR}", "{OUT}", "--timeout", "-1"],
     "qh7_migrate: error: argument --timeout: must be more than 0, not -1.0"),
    (["qh7_migrate", "{DIR}", "{OUT}", "--timeout", "0"],
     "qh7_migrate: error: argument --timeout: must be more than 0, not 0.0"),
    (["qh7_migrate", "{DIR}", "{OUT}", "--timeout", "nan"],
     "qh7_migrate: error: argument --timeout: must be more than 0, not nan"),
]


@pytest.mark.parametrize("words, last", USAGE_ERRORS)
def test_values_no_run_can_use_are_usage_errors(tmp_path, archive, words, last):
    words = [w.format(IN=archive[0], ARC=archive[1], DIR=archive[0].parent, OUT=tmp_path / "out") for w in words]
    r = child(*words, cwd=tmp_path)
    err = r.stderr.decode()
    assert r.returncode == 2 and "Traceback" not in err, err
    assert err.splitlines()[-1] == last and r.stdout == b""
    assert os.listdir(tmp_path) == []


def test_the_self_check_takes_a_character_beyond_ascii_as_one(tmp_path):
    src = tmp_path / "t.csv"
    src.write_text("".join(f"{i}§n{i % 3}\n" for i in range(200)), encoding="utf-8")
    r = child("exact_columnar", src, "§")
    assert r.returncode == 0 and b"lossless=True" in r.stdout, r.stderr
