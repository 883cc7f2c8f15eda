"""Every program of the README met with a user's mistakes: no arguments, -h, an unknown option, an input
that is missing, a folder where a file belongs (or a file where a folder belongs), an output folder that
is not there, a word that is no number, a number-holding environment variable that holds none. Each
mistake ends with one error line (after argparse's usage, where the program has one) and a non-zero
status, never a traceback or success; -h gives the usage and status 0."""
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
}
# Programs that run without any argument (a server on its defaults) have no "no arguments" mistake;
# the programs whose usage text the README prints on standard output keep that form for it.
RUN_WITHOUT_ARGUMENTS = {"qh7_desktop", "qh7_tier"}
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
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == f"{prog}: error: ValueError: {variable} must be a whole number, not {value!r}\n"
    assert os.listdir(tmp_path) == []
