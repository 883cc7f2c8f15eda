"""Every program of the README met with a user's mistakes: no arguments, -h, an unknown option, an input
that is missing, a folder where a file belongs (or a file where a folder belongs), an output folder that
is not there, a word that is no number, a number-holding environment variable that holds none. Each
mistake ends with one error line (after argparse's usage, where the program has one) and a non-zero
status, never a traceback or success; -h gives the usage and status 0. Then a table of mistaken words
that belong to one program each (an operator, a bound, a count, a port, a source that is not there)."""
import concurrent.futures
import os
import subprocess
import sys

import pytest

# Each program (as `python -m MODULE`) and its command forms: {IN} a file it reads, {INDIR} a folder
# it reads or serves, {OUT} a file it writes, {OUTDIR} a folder it writes, {NUM} a number word.
PROGRAMS = {
    "qh7": [["compress", "auto", "{IN}", "{OUT}"], ["decompress", "{IN}", "{OUT}"], ["info", "{IN}"],
            ["integrity", "{IN}"], ["query", "{IN}", "--limit", "{NUM}"], ["sql", "{IN}", "SELECT c0"],
            ["verify", "columnar", "{IN}"], ["bench", "columnar", "{IN}"], ["arrow", "{IN}", "{OUT}"],
            ["bundle", "{OUT}", "{IN}"], ["migrate", "{INDIR}", "{OUTDIR}"], ["page", "{IN}", "{OUT}"]],
    "qh7_optimize": [["compress", "{IN}", "{OUT}", "--bound", "{NUM}"], ["decompress", "{IN}", "{OUT}"],
                     ["verify", "{IN}"]],
    "qh7_video": [["compress", "{IN}", "{OUT}"], ["verify", "{IN}"]],
    "qh7_media": [["build", "{IN}", "{OUT}", "{NUM}"], ["info", "{IN}"]],
    "qh7_bundle": [["create", "{OUT}", "{IN}"], ["list", "{IN}"], ["verify", "{IN}"]],
    "qh7_doctor": [["scan", "{INDIR}", "--sample-mb", "{NUM}"]],
    "qh7_migrate": [["{INDIR}", "{OUTDIR}", "--workers", "{NUM}"]],
    "parquet_bridge": [["to", "{IN}", "{OUT}"], ["from", "{IN}", "{OUT}"]],
    "qh7_duckdb": [["{IN}"]],
    "qh7_arrow": [["{IN}", "--to", "ipc"]],
    "qh7_sql": [["{IN}", "SELECT c0"]],
    "qh7remote": [["{URL}"]],
    "qh7_table": [["{INDIR}", "scan"], ["{INDIR}", "stats"]],
    "qh7_live": [["{OUTDIR}", "--batch-lines", "{NUM}"]],  # an appender: it makes its table
    "qh7_attest": [["{INDIR}"]],
    "db_cold": [["status", "--out", "{INDIR}"], ["query", "--out", "{INDIR}", "--table", "t", "--limit", "{NUM}"]],
    "iceberg_bridge": [["tier", "{INDIR}"], ["serve", "{INDIR}", "--port", "{NUM}"]],
    "s3_bridge": [["serve", "{INDIR}", "--port", "{NUM}"]],
    "qh7_cloud": [["serve", "{OUTDIR}", "--port", "{NUM}"]],
    "qh7_tier": [["--bucket", "b", "--interval", "{NUM}", "--once", "--dry-run"]],
    "delta_qh7": [["list", "{INDIR}"]],
    "qh7_watch": [["{INDIR}", "--once", "--interval", "{NUM}"]],
    "qh7_page": [["{IN}", "{OUT}"]],
    "qh7_desktop": [["--port", "{NUM}", "--no-browser"]],
    "qh7_mcp": [[]],  # a server on standard input and output: it takes no arguments
    # the codecs' self-checks
    "exact_ssh": [["{IN}", "", "{NUM}"]],
    "exact_columnar": [["{IN}", ",", "{NUM}"]],
    "exact_json_v3": [["{IN}", "{NUM}"]],
    "exact_json_v2": [["{IN}", "{NUM}"]],
    "exact_osm": [["{IN}", "{NUM}"]],
}
# Programs that run without any argument (a server on its defaults) have no "no arguments" mistake;
# the programs whose usage text the README prints on standard output keep that form for it.
RUN_WITHOUT_ARGUMENTS = {"qh7_desktop", "qh7_tier", "qh7_mcp"}
USAGE_ON_STDOUT = {"parquet_bridge", "qh7_duckdb", "qh7_sql", "qh7remote"}


def mistakes(w):
    good = dict(IN=f"{w}/t.csv", INDIR=f"{w}/adir", OUT=f"{w}/o.out", OUTDIR=f"{w}/odir", NUM="3",
                URL="http://127.0.0.1:1/x.qh7")
    kinds = {"missing input": dict(IN=f"{w}/nosuch.csv", INDIR=f"{w}/nosuchdir"),
             "wrong kind of input": dict(IN=f"{w}/adir", INDIR=f"{w}/t.csv"),
             "missing output folder": dict(OUT=f"{w}/nodir/o.out", OUTDIR=f"{w}/t.csv/sub"),
             "bad number": dict(NUM="zz")}
    cases = []
    for prog, forms in PROGRAMS.items():
        first = [a.format(**good) for a in forms[0]]
        if prog not in RUN_WITHOUT_ARGUMENTS:
            cases.append((prog, "no arguments", [], {}))
        cases.append((prog, "-h", ["-h"], {}))
        cases.append((prog, "unknown option", first + ["--bogus-opt"], {}))
        cases.append((prog, "bad environment variable", first, {"QH7_ENCODE_WORKERS": "abc"}))
        for kind, sub in kinds.items():
            for form in forms:
                if any("{" + k + "}" in " ".join(form) for k in sub):
                    cases.append((prog, kind, [a.format(**dict(good, **sub)) for a in form], {}))
    return cases


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    w = tmp_path_factory.mktemp("mistakes")
    (w / "t.csv").write_text("a,b\n" + "".join(f"{i},{i * 7}\n" for i in range(50)))
    (w / "adir").mkdir()
    (w / "adir" / "x.csv").write_text("a,b\n1,2\n")
    env = {k: v for k, v in os.environ.items() if k != "QH7_DEBUG"}
    if env.get("PYTHONPATH"):  # the children run in another folder
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)

    def run(case):
        prog, _, argv, extra = case
        try:
            r = subprocess.run([sys.executable, "-m", prog, *argv], capture_output=True, text=True, timeout=60,
                               env=dict(env, **extra), cwd=w, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return None
        return r.returncode, r.stdout, r.stderr

    cases = mistakes(w)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        got = list(pool.map(run, cases))
    return w, {(c[0], c[1], " ".join(c[2])): g for c, g in zip(cases, got)}


@pytest.mark.timeout(900)
@pytest.mark.parametrize("prog", sorted(PROGRAMS))
def test_every_mistake_is_one_line_and_a_failure(answers, prog):
    w, got = answers
    wrong = []
    for (p, kind, argv), answer in got.items():
        if p != prog:
            continue
        if answer is None:
            wrong.append(f"{kind} [{argv}]: still running after 60 s")
            continue
        status, out, err = answer
        lines = err.splitlines()
        if kind == "-h":
            ok = status == 0 and out.strip() != "" and "Traceback" not in err
        elif kind == "no arguments" and prog in USAGE_ON_STDOUT:
            ok = status == 2 and out.strip() != "" and err == ""
        else:
            ok = (status not in (0, None) and "Traceback" not in err + out and len(lines) >= 1
                  and (len(lines) == 1 or lines[0].startswith("usage:"))
                  and ("error" in lines[-1] or lines[-1].startswith("usage:")))
            if kind == "bad environment variable":
                ok = ok and "QH7_ENCODE_WORKERS must be a whole number, not 'abc'" in lines[-1]
        if not ok:
            wrong.append(f"{kind} [{argv}]: status {status}, stderr {err[-300:]!r}")
    assert wrong == []
    assert not (w / "nosuchdir").exists() and not (w / "nodir").exists()


@pytest.mark.timeout(300)
@pytest.mark.parametrize("variable, argv", [
    ("QH7_ENCODE_WORKERS", ["qh7", "--version"]),
    ("QH7_DECODE_WORKERS", ["db_cold", "status", "--out", "."]),
    ("QH7_CLOUD_MAX_PUT_MB", ["qh7_cloud", "serve", "."]),
    ("QH7_CLOUD_MAX_ROWS", ["qh7_sql", "t.qh7", "SELECT c0"]),
    ("QH7_CLOUD_MAX_ENCODES", ["qh7_cloud", "serve", "odir"]),
    ("QH7_CLOUD_ENCODE_MEMORY_MB", ["qh7_cloud", "serve", "odir"]),
])
@pytest.mark.parametrize("value", ["abc", "", "1.5"])
def test_a_number_variable_that_holds_none_is_one_line(tmp_path, variable, argv, value):
    env = {k: v for k, v in os.environ.items() if k != "QH7_DEBUG"}
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    env[variable] = value
    r = subprocess.run([sys.executable, "-m", *argv], capture_output=True, text=True, timeout=60, env=env,
                       cwd=tmp_path, stdin=subprocess.DEVNULL)
    prog = {"qh7_cloud": "qh7-cloud", "db_cold": "db-cold"}.get(argv[0], argv[0])
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr == f"{prog}: error: ValueError: {variable} must be a whole number, not {value!r}\n"
    assert os.listdir(tmp_path) == []


# Mistakes that name one program's own words: (case, argv, environment, status, the last line of standard
# error, a text standard output holds, files that must not be there afterwards). The argv is of `python -m`
# ({W} the work folder, {T} a queryable archive of t.csv with columns a and b, {C} a numeric column
# spanning 0 to 46), or of `python -c` when it starts with "-c".
USAGE_2 = "usage:"  # a usage error: the usage, then its one line
PORT = "argument --port: must be from 0 to 65535, not {}"
WORDS = [
    ("unsupported SQL operator", ["qh7", "sql", "{T}", "SELECT a WHERE b LIKE 'a'"], {}, 2,
     "error: unsupported operator 'LIKE'", "", []),
    ("lower-case SQL operator", ["qh7_sql", "{T}", "select a where b like 'a'"], {}, 2,
     "error: unsupported operator 'LIKE'", "", []),
    ("optimize help tells what the bound is", ["qh7_optimize", "--help"], {}, 0,
     None, "F a fraction of the column's\nvalue range (0.01 = 1 %)", []),
    ("optimize shows the absolute bound", ["qh7_optimize", "compress", "{C}", "{W}/c.qh7o", "--bound", "0.5"], {}, 0,
     None, "mode=bounded max_err=23\n", []),
    ("no rows in a row group", ["qh7", "compress", "qcolumnar", "{W}/t.csv", "{W}/rg.qh7", "--row-group", "0"], {},
     2, "qh7 compress: error: argument --row-group: must be at least 1, not 0", "", ["rg.qh7"]),
    ("a negative row group", ["delta_qh7", "tier", "{W}/adir", "--row-group", "-4"], {}, 2,
     "delta-qh7 tier: error: argument --row-group: must be at least 1, not -4", "", []),
    ("a text range on a numeric column", ["qh7", "query", "{T}", "--where", "b:a:c"], {}, 2,
     "qh7: error: column 'b' holds numbers, and 'a' is no number", "", []),
    ("no encode workers", ["qh7", "compress", "auto", "{W}/t.csv", "{W}/w.qh7"], {"QH7_ENCODE_WORKERS": "0"}, 2,
     "qh7: error: ValueError: QH7_ENCODE_WORKERS must be at least 1, not '0'", "", ["w.qh7"]),
    ("negative decode workers", ["qh7", "decompress", "{T}", "{W}/w.csv"], {"QH7_DECODE_WORKERS": "-3"}, 2,
     "qh7: error: ValueError: QH7_DECODE_WORKERS must be at least 1, not '-3'", "", ["w.csv"]),
    ("no object store encodes", ["qh7_cloud", "serve", "{W}/odir"], {"QH7_CLOUD_MAX_ENCODES": "0"}, 2,
     "qh7-cloud: error: ValueError: QH7_CLOUD_MAX_ENCODES must be at least 1, not '0'", "", ["odir"]),
    ("negative object store encodes", ["qh7_cloud", "serve", "{W}/odir"], {"QH7_CLOUD_MAX_ENCODES": "-1"}, 2,
     "qh7-cloud: error: ValueError: QH7_CLOUD_MAX_ENCODES must be at least 1, not '-1'", "", ["odir"]),
    ("an encode memory that is no number", ["qh7_cloud", "serve", "{W}/odir"], {"QH7_CLOUD_ENCODE_MEMORY_MB": "lots"},
     2, "qh7-cloud: error: ValueError: QH7_CLOUD_ENCODE_MEMORY_MB must be a whole number, not 'lots'", "", ["odir"]),
    ("no migration workers", ["qh7_migrate", "{W}/adir", "{W}/mig", "--workers", "0"], {}, 2,
     "qh7_migrate: error: argument --workers: must be at least 1, not 0", "", ["mig"]),
    ("object store port", ["qh7_cloud", "serve", "{W}/odir", "--port", "70000"], {}, 2,
     "qh7-cloud serve: error: " + PORT.format(70000), "", ["odir"]),
    ("S3 gateway port", ["s3_bridge", "serve", "{W}/adir", "--port", "-1"], {}, 2,
     "s3_bridge serve: error: " + PORT.format(-1), "", []),
    ("cold-tier gateway port", ["iceberg_bridge", "serve", "{W}/adir", "--port", "65536"], {}, 2,
     "iceberg_bridge serve: error: " + PORT.format(65536), "", []),
    ("desktop port", ["qh7_desktop", "--port", "99999", "--no-browser", "--outdir", "{W}/odir"], {}, 2,
     "qh7_desktop: error: " + PORT.format(99999), "", ["odir"]),
    ("vault port", ["qh7", "vault", "serve", "{T}", "--port", "70000"], {}, 2,
     "qh7 vault serve: error: " + PORT.format(70000), "", []),
    ("missing SQLite source", ["db_cold", "archive", "--dsn", "{W}/missing.sqlite", "--table", "t", "--watermark",
     "id", "--before", "5", "--out", "{W}/cold"], {}, 1,
     "db-cold: error: FileNotFoundError: [Errno 2] No such file or directory: '{W}/missing.sqlite'", "",
     ["missing.sqlite", "cold"]),
    ("missing vault container", ["qh7", "vault", "serve", "{W}/missing.qh7"], {}, 1,
     "qh7: error: FileNotFoundError: [Errno 2] No such file or directory: '{W}/missing.qh7'", "", ["missing.qh7"]),
    ("MCP server help", ["qh7_mcp", "--help"], {}, 0, None, "usage: python -m qh7_mcp\n", []),
    ("SSH self-check help", ["exact_ssh", "-h"], {}, 0, None, "usage: python -m exact_ssh [LOG", []),
    ("SSH self-check in the README's form", ["exact_ssh", "{W}/s.log"], {}, 0, None,
     "LOSSLESS (byte-for-byte): True\n", []),
    ("SQL that starts with a dash, after --", ["qh7", "sql", "--", "{T}", "--help"], {}, 2,
     "error: parse error near '--help'", "", []),
    ("SQL that starts with a dash, after -- of qh7_sql", ["qh7_sql", "--", "{T}", "-x"], {}, 2,
     "error: parse error near '-x'", "", []),
    ("MCP query whose SQL starts with a dash",
     ["-c", "import qh7_mcp; print(qh7_mcp.qh7_query({T!r}, '--help'))"], {}, 0, None,
     "error: parse error near '--help'\n", []),
]


@pytest.fixture(scope="module")
def words_work(tmp_path_factory):
    import qh7
    w = tmp_path_factory.mktemp("words")
    (w / "t.csv").write_text("a,b\n" + "".join(f"{i},{i * 7}\n" for i in range(50)))
    qh7.compress("qcolumnar", str(w / "t.csv"), str(w / "t.qh7"), quiet=True, keep_queryable=True)
    (w / "c.csv").write_text("".join(f"{i}\n" for i in range(47)))
    (w / "adir").mkdir()
    (w / "s.log").write_text("Dec 10 06:55:46 LabSZ sshd[24200]: Invalid user webmaster from 173.234.31.186\n"
                             "Dec 10 06:55:48 LabSZ sshd[24200]: Connection closed by 173.234.31.186 [preauth]\n")
    return w


@pytest.mark.timeout(300)
@pytest.mark.parametrize("argv, extra, status, last, out, absent", [c[1:] for c in WORDS], ids=[c[0] for c in WORDS])
def test_a_mistaken_word_is_one_line(words_work, argv, extra, status, last, out, absent):
    w = words_work
    if argv[0] == "qh7_mcp" or "qh7_mcp" in argv[-1]:
        pytest.importorskip("mcp")
    fill = dict(W=str(w), T=str(w / "t.qh7"), C=str(w / "c.csv"))
    argv = [a.format(**fill) for a in argv]
    env = {k: v for k, v in os.environ.items() if k not in ("QH7_DEBUG", "QH7_ENCODE_WORKERS", "QH7_DECODE_WORKERS")}
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    cmd = [sys.executable, *argv] if argv[0] == "-c" else [sys.executable, "-m", *argv]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=dict(env, **extra), cwd=w,
                       stdin=subprocess.DEVNULL)
    assert "Traceback" not in r.stderr + r.stdout
    assert r.returncode == status, r.stderr
    if last is None:
        assert r.stderr == ""
    else:
        lines = r.stderr.splitlines()
        assert lines[-1] == last.format(**fill)
        assert len(lines) == 1 or lines[0].startswith(USAGE_2), r.stderr
    assert out in r.stdout
    assert [a for a in absent if (w / a).exists()] == []
