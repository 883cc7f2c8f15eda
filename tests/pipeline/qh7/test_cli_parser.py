"""Parser, exit statuses, shared values and the hand-over to handlers and engines."""
import sys

import pytest

import qh7
from cli_helpers import run, run_child, write_module


@pytest.mark.parametrize("argv,status,err_has", [
    (["--version"], 0, ""),
    ([], 2, "required: cmd"),
    (["verify", "auto", "f"], 2, "invalid choice: 'auto'"),
    (["bench", "auto", "f"], 2, "invalid choice"),
    (["compress", "columnar", "a", "b", "--delim", ""], 2, "--delim"),
    (["compress", "columnar", "a", "b", "--delim", "\\"], 2, "--delim"),
    (["compress", "columnar", "a", "b", "--delim", "\\x4"], 2, "--delim"),
    (["compress", "columnar", "a", "b", "--chunk-lines", "0"], 2, "--chunk-lines"),
    (["fetch", "http://x/y", "o", "--chunk-lines", "-1"], 2, "--chunk-lines"),
    (["compress", "columnar", "a", "b", "--preset", "x"], 2, "invalid int value"),
    (["compress", "columnar", "a"], 2, "required"),
    (["bundle", "out"], 2, "required: inputs"),
    (["audit", "--json", "a.csv"], 2, "unrecognized arguments"),
    (["query", "f", "--nope"], 2, "unrecognized arguments"),
    (["frobnicate"], 2, "invalid choice"),
    (["compress", "--help"], 0, ""),
])
def test_usage_table(capsys, argv, status, err_has):
    rc, out, err = run(capsys, *argv)
    assert rc == status
    assert err_has in err
    if argv == ["--version"]:
        assert out == "QH-7 0.2.3\n"


def test_child_process_version_and_no_words():
    assert run_child("--version")[:2] == (0, "QH-7 0.2.3\n")
    rc, out, err = run_child()
    assert rc == 2 and out == "" and err.startswith("usage: qh7")


class Recorder:
    def __init__(self, result=None):
        self.calls, self.result = [], result

    def __call__(self, *a, **kw):
        self.calls.append((a, kw))
        return self.result


@pytest.mark.parametrize("extra,delim", [
    ([], ","), (["--delim", "\\t"], "\t"), (["--delim", ";"], ";"), (["--delim", "\\x7c"], "|"),
    (["--delim", "é"], "\xc3\xa9"),  # UTF-8 bytes, one character each, as the codec reads files
    (["--delim", "€"], "\xe2\x82\xac"), (["--delim", "\\u20ac"], "\xe2\x82\xac"), (["--delim", "\\xe9"], "\xe9"),
])
def test_compress_hands_the_decoded_delimiter(capsys, monkeypatch, extra, delim):
    rec = Recorder(1)
    monkeypatch.setattr(qh7, "compress", rec)
    rc, _, _ = run(capsys, "compress", "columnar", "in.csv", "out.qh7", "--chunk-lines", "7", *extra)
    assert rc == 0
    (a, kw), = rec.calls
    assert a == ("columnar", "in.csv", "out.qh7", 9, None, None, delim, False, 0, None)
    assert kw == {"bloom": False, "keep_queryable": False, "block_backend": "auto"}


@pytest.mark.parametrize("words,pick", [
    (["compress", "auto", "in.csv", "out.qh7"], ("columnar", "\t")),
    (["compress", "auto", "in", "out"], ("log", None)),
    (["compress", "qcolumnar", "", "out.qh7"], None),
    (["compress", "json", "in.jsonl", "o"], None),
    (["compress", "dicom", "x.dcm", "y"], None),
])
def test_compress_without_options_is_what_the_parser_makes_of_it(capsys, monkeypatch, words, pick):
    """`compress DOMAIN IN OUT` skips the parser: each step gets what the words with an option that
    repeats a default (which the parser reads) give it."""
    def steps(argv):
        recs = {n: Recorder(1) for n in ("compress", "compress_stream", "compress_queryable_streaming")}
        for n, r in recs.items():
            monkeypatch.setattr(qh7, n, r)
        asked = []
        monkeypatch.setattr(qh7, "auto_select", lambda p, pol: asked.append((p, pol)) or pick)
        got = run(capsys, *argv)
        return got, asked, {n: r.calls for n, r in recs.items()}
    plain = steps(words)
    assert plain == steps(words + ["--preset", "9"]) == steps(words + ["--block-backend", "auto"])
    assert plain[0][0] == 0 and sum(map(len, plain[2].values())) == 1


@pytest.mark.parametrize("words", [["compress", "nope", "a", "b"], ["compress", "auto", "a", "-x"]])
def test_compress_words_the_parser_must_read(capsys, words):
    rc, _, err = run(capsys, *words)
    assert rc == 2 and err.startswith("usage: qh7 compress")


@pytest.mark.parametrize("delim", ["ab", ";;", "\\t\\t", "\\x41\\x42", "é;", "\\ud800"])
@pytest.mark.parametrize("words", [
    ["compress", "columnar", "{src}", "{out}"], ["compress", "qcolumnar", "{src}", "{out}"],
    ["compress", "auto", "{src}", "{out}"], ["verify", "columnar", "{src}"], ["bench", "columnar", "{src}"],
    ["fetch", "http://127.0.0.1:9/t.csv", "{out}", "columnar"],
])
def test_a_delimiter_of_more_than_one_character_is_refused(capsys, tmp_path, words, delim):
    src = tmp_path / "t.csv"
    src.write_text("a;b\n1;2\n")
    argv = [w.format(src=src, out=tmp_path / "o.qh7") for w in words]
    rc, out, err = run(capsys, *argv, "--delim", delim)
    assert rc == 2 and out == ""
    assert err.splitlines()[-1] == f"qh7 {words[0]}: error: argument --delim: must be one character, got {delim!r}"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.csv"]


@pytest.mark.parametrize("pick,argv_extra,path,line", [
    (("columnar", "\t"), [], "compress", "[auto] selected codec: columnar  (delimiter='\\t')  [--optimize size]"),
    (("log", None), ["--optimize", "query"], "compress", "[auto] selected codec: log  [--optimize query]"),
    (("qcolumnar", ","), ["--stream"], "compress_queryable_streaming", None),
    (("qjson", None), ["--stream"], "compress_queryable_streaming", None),
    (("columnar", "|"), ["--stream"], "compress_stream", None),
])
def test_compress_auto_paths(capsys, monkeypatch, pick, argv_extra, path, line):
    recs = {n: Recorder(1) for n in ("compress", "compress_stream", "compress_queryable_streaming")}
    for n, r in recs.items():
        monkeypatch.setattr(qh7, n, r)
    monkeypatch.setattr(qh7, "auto_select", lambda p, pol: pick)
    rc, out, _ = run(capsys, "compress", "auto", "in", "out", "--delim", ";", "--keep", "--bloom", *argv_extra)
    assert rc == 0
    if line:
        assert out.splitlines()[0] == line
    used = [n for n, r in recs.items() if r.calls]
    assert used == [path]
    (a, kw), = recs[path].calls
    want_delim = pick[1] if pick[1] is not None else ";"
    assert a[0] == pick[0] and want_delim in a
    if path == "compress":
        assert kw["keep_queryable"] is True  # "--keep" is an abbreviation of --keep-queryable


def test_compress_qh7error_is_status_4_other_errors_pass(capsys, monkeypatch):
    def boom(*a, **k):
        raise qh7.QH7Error("bad input")
    monkeypatch.setattr(qh7, "compress", boom)
    rc, out, err = run(capsys, "compress", "columnar", "a", "b")
    assert (rc, err) == (4, "error: bad input\n")
    rc, _, _ = run_child("compress", "jsondoc", "/nonexistent", "o", "--stream")
    assert rc == 1


def test_fetch_defaults_and_delim_read_like_compress(capsys, monkeypatch):
    rec = Recorder(0)
    monkeypatch.setattr(qh7, "_cli_fetch", rec)
    assert run(capsys, "fetch", "http://h/x.log", "o.qh7")[0] == 0
    assert run(capsys, "fetch", "http://h/x.log", "o.qh7", "columnar", "--delim", "\\t", "--backend", "zstd",
               "--buffer")[0] == 0
    assert rec.calls[0][0] == ("http://h/x.log", "o.qh7", "auto", 9, 500000, ",", 0, False)
    assert rec.calls[1][0] == ("http://h/x.log", "o.qh7", "columnar", 9, 500000, "\t", 1, True)
    rec.result = 1
    assert run(capsys, "fetch", "http://h/x", "o")[0] == 1

    def boom(*a):
        raise qh7.QH7Error("frame refused")
    monkeypatch.setattr(qh7, "_cli_fetch", boom)
    assert run(capsys, "fetch", "http://h/x", "o")[:3] == (4, "", "error: frame refused\n")


def test_query_hand_over(capsys, monkeypatch):
    rec = Recorder(([], {}))
    monkeypatch.setattr(qh7, "query", rec)
    run(capsys, "query", "f.qh7", "--where", "a:1:2", "--where", "b::3", "--eq", "t:12:30", "--select", "a, b",
        "--limit", "0", "--extract", "o.qh7")
    run(capsys, "query", "f.qh7")
    (a1, k1), (a2, k2) = rec.calls
    assert a1 == ("f.qh7", ["a:1:2", "b::3"], ["t:12:30"], "a, b", 0) and k1 == {"extract": "o.qh7", "backend": 0}
    assert a2 == ("f.qh7", None, None, None, 50) and k2 == {"extract": None, "backend": 0}


@pytest.mark.parametrize("argv", [["query", "v.qh7", "--region", "1:1-2"],
                                  ["query", "v.qh7", "--region", "1:1-2", "--extract", ""]])
def test_region_requires_extract(capsys, argv):
    assert run(capsys, *argv) == (2, "", "error: --region requires --extract OUT.qh7\n")


def test_region_count_is_grouped(capsys, monkeypatch):
    monkeypatch.setattr(qh7, "extract_vcf_region", lambda *a: 1234567)
    rc, out, _ = run(capsys, "query", "v.qh7", "--region", "chr1:1-9", "--extract", "o.qh7")
    assert out == "extracted 1,234,567 variants in chr1:1-9 -> o.qh7  (a new verified sub-cohort .qh7)\n"


@pytest.fixture
def standins(tmp_path, monkeypatch):
    d = tmp_path / "mods"
    d.mkdir()
    monkeypatch.syspath_prepend(str(d))
    saved = dict(sys.modules)
    yield d
    for name in list(sys.modules):
        if name.startswith("qh7_") and getattr(sys.modules[name], "__file__", "") and \
                str(d) in sys.modules[name].__file__:
            del sys.modules[name]
    # Put back the real modules a test popped, so other tests' references stay the live module.
    for name, mod in saved.items():
        if sys.modules.get(name) is not mod:
            sys.modules[name] = mod


ENGINE = "CALLS = []\ndef {entry}(words):\n    CALLS.append(list(words))\n    return {ret}\n"


@pytest.mark.parametrize("cmd,module,entry,ret,status", [
    ("media", "qh7_media", "cli", "None", 0),
    ("optimize", "qh7_optimize", "main", "3", 3),
    ("audit", "qh7_audit", "cli", "0", 0),
    ("vault", "qh7_vault", "cli", "7", 7),
    ("risk-tape", "qh7_risktape", "cli", "None", 0),
])
def test_engines_get_the_remainder(capsys, standins, cmd, module, entry, ret, status):
    write_module(standins, module, ENGINE.format(entry=entry, ret=ret))
    sys.modules.pop(module, None)
    assert run(capsys, cmd)[0] == status
    assert run(capsys, cmd, "x", "--flag", "-v")[0] == status
    assert sys.modules[module].CALLS == [[], ["x", "--flag", "-v"]]


def test_missing_engine_and_engine_failing_to_load(capsys, standins):
    assert run(capsys, "audit", "a.csv", "--json") == (
        1, "", "error: the compressibility-audit engine is not installed in this build (No module named 'qh7_audit')\n")
    write_module(standins, "qh7_evidence_capsule", "import no_such_library_here\n")
    rc, out, err = run(capsys, "evidence-capsule", "demo")
    assert rc == 1 and out == ""
    assert err == ("error: the evidence-capsule engine is not installed in this build "
                   "(No module named 'no_such_library_here')\n")


SQL = '''
class R:
    def column_names(self):
        return NAMES
NAMES = ["x", "y", "z"]
ROWS = []
CALLS = []
def run_sql(path, q):
    return (ROWS, {}), R()
def main(words):
    CALLS.append(words)
    return 0
'''


@pytest.mark.parametrize("query,rows,names,header", [
    ("SELECT b, a WHERE x > 1", [("1", "2")], ["x", "y", "z"], ["b", "a"]),
    ("SELECT * WHERE x > 1", [("1", "2")], ["x", "y", "z"], ["x", "y"]),
    ("select b,a", [("1", "2")], [], ["b", "a"]),
    ("SELECT\n a ,b\nlimit 3", [("1", "2", "3")], [], ["a", "b"]),
    ("SELECT * ", [("1", "2")], [], ["c0", "c1"]),
    ("SELECT a", [], [], []),
])
def test_sql_extraction_header(capsys, monkeypatch, standins, query, rows, names, header):
    write_module(standins, "qh7_sql", SQL)
    sys.modules.pop("qh7_sql", None)
    import qh7_sql
    qh7_sql.ROWS[:] = rows
    qh7_sql.NAMES[:] = names
    rec = Recorder()
    monkeypatch.setattr(qh7, "_extract_rows", rec)
    rc, out, _ = run(capsys, "sql", "f.qh7", query, "--extract", "o.qh7")
    assert rc == 0
    assert rec.calls == [(("o.qh7", header, rows, 0), {})]
    assert out == f"extracted {len(rows)} matching rows -> o.qh7  (a new verified, queryable .qh7)\n"
    run(capsys, "sql", "f.qh7", query)
    assert qh7_sql.CALLS == [["qh7_sql", "f.qh7", query]]


def test_sql_not_queryable_is_status_3(capsys, standins, tmp_path):
    write_module(standins, "qh7_sql", "import qh7reader\ndef main(words):\n"
                                      "    raise qh7reader.NotQueryable('x')\n")
    sys.modules.pop("qh7_sql", None)
    p = tmp_path / "docs.qh7"
    p.write_bytes(b"QH7\x02\x0c")
    rc, out, err = run(capsys, "sql", str(p), "SELECT a")
    assert rc == 3 and err.startswith("qh7: error: docs.qh7 is a bundle of files.")


@pytest.mark.parametrize("argv,out", [
    (["arrow", "t.qh7"], "wrote 1,234 bytes -> t.qh7.arrow  (ipc)\n"),
    (["arrow", "t.qh7", "--format", "feather"], "wrote 1,234 bytes -> t.qh7.feather  (feather)\n"),
    (["arrow", "t.qh7", "o.f", "--format", "feather"], "wrote 1,234 bytes -> o.f  (feather)\n"),
    (["page", "report.pdf"], "quarrendel-database HTML written: report.quarrendel.html (2,048 B self-contained; ? named cols)\n"),
    (["page", "notes"], "quarrendel-database HTML written: notes.quarrendel.html (2,048 B self-contained; ? named cols)\n"),
    (["page", "d/.profile", "--title", "T"],
     "quarrendel-database HTML written: d/.profile.quarrendel.html (2,048 B self-contained; ? named cols)\n"),
    (["bundle", "b.qh7", "x", "y"], "bundle written: b.qh7 (2 entries)\n"),
    (["migrate", "s", "d", "--workers", "0"], ""),
    (["migrate", "s", "d", "--workers", "3"], ""),
])
def test_tool_glue(capsys, standins, argv, out):
    write_module(standins, "qh7_arrow", "def write_ipc(i, o):\n    return 1234\nwrite_feather = write_ipc\n")
    write_module(standins, "qh7_page", "def build(i, o, title=None, subtitle=None):\n"
                                       "    return {'html_bytes': 2048, 'cols': []}\n")
    write_module(standins, "qh7_bundle", "def create(o, inputs, quiet=False):\n    return []\n")
    write_module(standins, "qh7_migrate", "import sys\nSEEN = []\ndef main(words=None):\n    SEEN.append(list(sys.argv))\n")
    for m in ("qh7_arrow", "qh7_page", "qh7_bundle", "qh7_migrate"):
        sys.modules.pop(m, None)
    saved = list(sys.argv)
    try:
        assert run(capsys, *argv)[:2] == (0, out)
    finally:
        sys.argv[:] = saved
    if argv[0] == "migrate":
        want = ["qh7_migrate", "s", "d"] + (["--workers", "3"] if argv[-1] == "3" else [])
        assert sys.modules["qh7_migrate"].SEEN == [want]


def test_page_refuses_a_plain_archive_and_reports_builder_failures(capsys, standins, tmp_path):
    write_module(standins, "qh7_page", "def build(i, o, title=None, subtitle=None):\n"
                                       "    raise RuntimeError('unsupported document type: .xyz')\n")
    sys.modules.pop("qh7_page", None)
    src = tmp_path / "t.csv"
    src.write_text("a,b\n1,2\n")
    arc = tmp_path / "t.qh7"
    qh7.compress("columnar", str(src), str(arc), quiet=True)
    rc, _, err = run(capsys, "page", str(arc))
    assert rc == 3 and "t.qh7 can't be searched - it isn't tabular data." in err
    rc, _, err = run(capsys, "page", str(src))
    assert (rc, err) == (3, "error: unsupported document type: .xyz\n")


def test_friendly_not_queryable(tmp_path):
    b = tmp_path / "docs.qh7"
    b.write_bytes(b"QH7\x02\x0cxx")
    assert qh7._friendly_not_queryable(str(b)).startswith("docs.qh7 is a bundle of files. To search")
    assert qh7._friendly_not_queryable(str(tmp_path / "gone.qh7"), ValueError("x")).startswith(
        "gone.qh7 can't be searched - it isn't tabular data.")
    f = tmp_path / "framed.qh7"
    f.write_bytes(b"QH7\x03\x04rest")
    assert qh7._friendly_not_queryable(str(f)) == ("framed.qh7 is a framed (--stream) archive, which has no queryable "
                                                   "table (decompress it, or compress the source without --stream to "
                                                   "query it)")


def test_quiet_compress_prints_no_report_and_keeps_the_archive(tmp_path, capsys):
    # --quiet: no report; with --keep-queryable no RAW candidate is made for it (nothing would
    # show it), and the archive is the one the reporting compress writes.
    src = tmp_path / "t.csv"
    src.write_bytes(("a,b\n" + "".join(f"{i},{i % 7}\n" for i in range(3000))).encode())
    loud, quiet = tmp_path / "loud.qh7", tmp_path / "quiet.qh7"
    rc, out, _ = run(capsys, "compress", "qcolumnar", str(src), str(loud), "--keep-queryable")
    assert rc == 0 and "raw-lzma" in out
    rc, out, _ = run(capsys, "compress", "qcolumnar", str(src), str(quiet), "--keep-queryable", "--quiet")
    assert rc == 0 and "raw-lzma" not in out and "LOSSLESS" not in out
    assert quiet.read_bytes() == loud.read_bytes()
