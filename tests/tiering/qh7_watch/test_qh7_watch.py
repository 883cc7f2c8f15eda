"""Watched-folder core: the chained ledger, the choice of settled files and the tiering of one
file."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import pytest

qh7_watch = pytest.importorskip("qh7_watch")
qh7 = pytest.importorskip("qh7")

LEDGER = ".qh7_watch_ledger.jsonl"


def events(root):
    return [json.loads(x) for x in (root / LEDGER).read_text().splitlines()]


# ----------------------------------------------------------------- ledger
def test_ledger_lines_and_chain(tmp_path):
    w = qh7_watch.Watcher(str(tmp_path), 0)
    assert w.verify_ledger() is True
    w._log("refused", "/x/caf\u00e9.csv:gate")
    w._log("refused", "/x/caf\u00e9.csv:gate")
    raw = (tmp_path / LEDGER).read_bytes()
    assert raw.isascii() and b"caf\\u00e9" in raw
    ev = events(tmp_path)
    assert [list(e) for e in ev] == [["op", "detail", "prev", "chain", "at"]] * 2
    assert ev[0]["prev"] == "genesis" and ev[1]["prev"] == ev[0]["chain"] and ev[0]["chain"] != ev[1]["chain"]
    for e in ev:
        assert e["chain"] == hashlib.sha256(f"{e['prev']}|{e['op']}|{e['detail']}|{e['at']}".encode()).hexdigest()
        assert time.strptime(e["at"], "%Y-%m-%dT%H:%M:%SZ")
    assert raw.decode().splitlines()[0] == json.dumps(ev[0])
    assert w.verify_ledger() is True


def edit_line(path, index, key, value):
    lines = path.read_text().splitlines()
    rec = json.loads(lines[index])
    rec[key] = value
    lines[index] = json.dumps(rec)
    path.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("edit, result", [
    (None, True),
    (lambda p: edit_line(p, 1, "detail", "changed"), False),
    (lambda p: edit_line(p, 2, "prev", "0" * 64), False),
    (lambda p: p.write_text("\n".join(p.read_text().splitlines()[:2]) + "\n"), True),   # cut after a line
    (lambda p: p.write_text("\n".join(p.read_text().splitlines()[1:]) + "\n"), False),  # first line removed
    (lambda p: p.write_bytes(p.read_bytes().replace(b"\n", b"\r\n")), True),
    (lambda p: p.write_bytes(p.read_bytes().replace(b"\n", b"\r")), True),
    (lambda p: p.write_text(p.read_text() + "\n"), ValueError),
    (lambda p: edit_line(p, 0, "at", None) or p.write_text(p.read_text().replace('"at": null', '"x": 1')),
     qh7_watch.LedgerDamaged),
])
def test_verify_ledger(tmp_path, edit, result):
    w = qh7_watch.Watcher(str(tmp_path), 0)
    for i in range(3):
        w._log("tier", f"detail {i}")
    p = tmp_path / LEDGER
    if edit:
        edit(p)
    if isinstance(result, bool):
        assert w.verify_ledger() is result
    else:
        with pytest.raises(result):
            w.verify_ledger()


def test_append_after_crlf_and_blank_last_line(tmp_path):
    w = qh7_watch.Watcher(str(tmp_path), 0)
    w._log("tier", "a")
    p = tmp_path / LEDGER
    p.write_bytes(p.read_bytes().replace(b"\n", b"\r\n"))
    w._log("tier", "b")
    assert w.verify_ledger() is True
    p.write_bytes(p.read_bytes() + b"\n")
    before = p.read_bytes()
    with pytest.raises(ValueError):
        w._log("tier", "c")
    assert p.read_bytes() == before


def test_watcher_fields(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    w = qh7_watch.Watcher("a/./b/../c", 7.5, include=" *.csv, ,*.log ,", delete_original=True)
    assert (w.root, w.older, w.include, w.delete, w.dry, w.sizes) == (str(tmp_path / "a/c"), 7.5,
                                                                      ["*.csv", "*.log"], True, False, {})
    assert w.lpath == os.path.join(w.root, LEDGER)
    assert qh7_watch.Watcher(".", 1, "").include == [] and not os.path.exists(w.root)


# ----------------------------------------------------------------- candidates
@pytest.mark.parametrize("text, value", [("7d", 604800.0), ("90", 90.0), ("30m", 1800.0), ("12h", 43200.0),
                                         ("2w", 1209600.0), ("1.5h", 5400.0), (" 7d", 604800.0), ("1e1m", 600.0),
                                         ("7d ", 604800.0), ("7D", 604800.0), ("10s", 10.0), ("0s", 0.0),
                                         ("-2", ValueError), ("abc", ValueError), ("d", ValueError), ("", ValueError)])
def test_parse_age(text, value):
    if isinstance(value, float):
        got = qh7_watch.parse_age(text)
        assert got == value and type(got) is float
    else:
        with pytest.raises(value):
            qh7_watch.parse_age(text)


def make(root, rel, data=b"x,y\n1,2\n", age=3600):
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data)
    t = time.time() - age
    os.utime(p, (t, t))
    return str(p)


def two_scans(w):
    first = list(w.candidates())
    return first, list(w.candidates())


def test_candidates_rules(tmp_path):
    eligible = [make(tmp_path, n) for n in ("b.csv", "c.txt", ".pdf", "report.pdf.txt", "sub/deep/z.log")]
    for n in ("data.csv.qh7", "PHOTO.JPG", "logs.tar.gz", LEDGER, "sub/" + LEDGER, "x.ZST"):
        make(tmp_path, n)
    make(tmp_path, "data.csv")                       # its archive is beside it
    make(tmp_path, "empty.csv", data=b"")
    make(tmp_path, "young.csv", age=-3600)           # modified in the future
    os.symlink(tmp_path / "sub", tmp_path / "linkdir")
    os.symlink(tmp_path / "gone", tmp_path / "broken.csv")
    os.symlink(tmp_path / "b.csv", tmp_path / "alias.csv")
    w = qh7_watch.Watcher(str(tmp_path), 0)
    first, second = two_scans(w)
    assert first == []
    top = sorted(p for p in eligible if os.path.dirname(p) == str(tmp_path)) + [str(tmp_path / "alias.csv")]
    assert sorted(second) == sorted(top + [eligible[-1]])
    assert second[-1] == eligible[-1] and second[:-1] == sorted(second[:-1])   # root's files first, by name
    assert set(w.sizes) == set(second)


def test_candidates_settle_and_age(tmp_path):
    grow = make(tmp_path, "grow.csv")
    make(tmp_path, "old.csv", age=1000)
    make(tmp_path, "fresh.csv", age=990)
    w = qh7_watch.Watcher(str(tmp_path), 1000)
    for _ in range(3):
        with open(grow, "ab") as f:
            f.write(b"3,4\n")
        os.utime(grow, (time.time() - 5000,) * 2)
        got = list(w.candidates())
    assert got == [str(tmp_path / "old.csv")]


def test_include_patterns(tmp_path):
    for n in ("a.csv", "b.log", "c.txt", "sub/d.csv", "sub/e.LOG", "sub/f.csv.bak", "[x].csv", "g1.tsv"):
        make(tmp_path, n)
    cases = [("*.csv, *.log", {"a.csv", "b.log", "sub/d.csv", "[x].csv"}),
             ("sub/*.csv", set()),
             ("[!a]*.csv", {"sub/d.csv", "[x].csv"}),
             ("[[]x].csv, g?.tsv", {"[x].csv", "g1.tsv"}),
             ("[a-b].*", {"a.csv", "b.log"})]
    for include, names in cases:
        w = qh7_watch.Watcher(str(tmp_path), 0, include)
        got = two_scans(w)[1]
        assert {os.path.relpath(p, tmp_path) for p in got} == names, include


# ----------------------------------------------------------------- tier
def table_csv(rows=400):
    return b"id,name,price\n" + b"".join(b"%d,item %d,%d.25\n" % (i, i % 7, i) for i in range(rows))


@pytest.fixture
def csv_file(tmp_path):
    root = tmp_path / "watch"
    return root, make(root, "sub/a.csv", table_csv())


def test_tier_csv_stays_queryable(csv_file, capsys):
    qh7reader = pytest.importorskip("qh7reader")
    root, p = csv_file
    w = qh7_watch.Watcher(str(root), 0)
    rec = w.tier(p)
    size = os.path.getsize(p)
    out = os.path.getsize(p + ".qh7")
    assert rec == {"file": os.path.join("sub", "a.csv"), "codec": "qcolumnar", "in_bytes": size, "out_bytes": out,
                   "sha256": hashlib.sha256(table_csv()).hexdigest()}
    assert list(rec) == ["file", "codec", "in_bytes", "out_bytes", "sha256"]
    assert qh7reader.QH7Reader(p + ".qh7").column_names() == ["id", "name", "price"]
    ev = events(root)
    assert [e["op"] for e in ev] == ["tier"] and json.loads(ev[0]["detail"]) == rec
    assert ev[0]["detail"] == json.dumps(rec, sort_keys=True)
    assert capsys.readouterr().out.splitlines()[-1] == \
        f"  tiered sub/a.csv: {size:,} -> {out:,} B ({size / out:.1f}x, qcolumnar)"
    assert os.path.exists(p) and list(w.candidates()) == []


def test_tier_delete_original(csv_file, capsys):
    root, p = csv_file
    w = qh7_watch.Watcher(str(root), 0, delete_original=True)
    rec = w.tier(p)
    assert not os.path.exists(p) and os.path.exists(p + ".qh7")
    ev = events(root)
    assert [e["op"] for e in ev] == ["tier", "delete-original"]
    assert ev[1]["detail"] == "sub/a.csv:" + rec["sha256"]
    line = capsys.readouterr().out.splitlines()[-1]
    assert line.startswith("  tiered sub/a.csv: ") and line.endswith("x, qcolumnar, original deleted)")
    assert w.verify_ledger() is True


@pytest.mark.parametrize("how", ["archive-differs", "source-rewritten"])
def test_tier_delete_refused(csv_file, capsys, monkeypatch, how, tmp_path):
    root, p = csv_file
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    real = qh7.decompress

    def fake(src, dst):
        real(src, dst)
        if how == "archive-differs":
            with open(dst, "ab") as f:
                f.write(b"9,x,1\n")
        else:
            with open(p, "ab") as f:   # a writer touches the source after its encoding
                f.write(b"9,x,1\n")
    monkeypatch.setattr(qh7, "decompress", fake)
    w = qh7_watch.Watcher(str(root), 0, delete_original=True)
    rec = w.tier(p)
    assert rec is not None and os.path.exists(p) and os.path.exists(p + ".qh7")
    assert [(e["op"], e["detail"]) for e in events(root)][1] == ("delete-refused", "sub/a.csv:verify-mismatch")
    out = capsys.readouterr().out.splitlines()
    assert out[-2] == f"  !! re-verify failed for {p}; original KEPT" and out[-1].endswith("x, qcolumnar)")
    assert os.listdir(scratch) == []   # the re-decoded copy is gone


def test_tier_gate_refusal(csv_file, capsys, monkeypatch):
    root, p = csv_file

    def refuse(*a, **kw):
        print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
        raise SystemExit(2)
    monkeypatch.setattr(qh7, "compress", refuse)
    w = qh7_watch.Watcher(str(root), 0, delete_original=True)
    assert w.tier(p) is None and w.tier(p) is None
    assert [(e["op"], e["detail"]) for e in events(root)] == [("refused", p + ":gate")] * 2
    assert capsys.readouterr().out.splitlines()[-1] == f"  !! gate refused {p} (left untouched)"
    assert os.path.exists(p) and not os.path.exists(p + ".qh7")


def test_tier_dry_run_and_codec_fallback(tmp_path, capsys, monkeypatch):
    p = make(tmp_path, "big.txt", b"line\n" * 246913 + b"ab")
    w = qh7_watch.Watcher(str(tmp_path), 0, dry_run=True)
    assert w.tier(p) is None
    assert capsys.readouterr().out == f"  would tier {p} (1,234,567 B)\n"
    assert not os.path.exists(tmp_path / LEDGER) and not os.path.exists(p + ".qh7")

    def broken(*a, **kw):
        raise OSError("cannot sniff")
    monkeypatch.setattr(qh7, "auto_select", broken)
    rec = qh7_watch.Watcher(str(tmp_path), 0).tier(p)
    assert rec["codec"] == "log" and rec["file"] == "big.txt"
    assert capsys.readouterr().out.splitlines()[-1].endswith("x, log)")


NAMES = ["a", "b", "ab", "a-b", "[a]", "!a", "a.b", "-", "]", "ba!", "a]b", "\u00e9a", "aa.bb", "*", "?x"]


@pytest.fixture(scope="module")
def named_folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("names")
    for n in NAMES:
        make(root, n)
    w = qh7_watch.Watcher(str(root), 0)
    list(w.candidates())
    return w


def test_include_matches_like_fnmatch(named_folder):
    fnmatch = pytest.importorskip("fnmatch")
    hyp = pytest.importorskip("hypothesis")
    st = pytest.importorskip("hypothesis.strategies")

    @hyp.settings(max_examples=400, deadline=None)
    @hyp.given(st.text(alphabet="ab-[]!*?.\u00e9", max_size=8))
    def check(pattern):
        named_folder.include = [pattern]
        got = {os.path.basename(p) for p in named_folder.candidates()}
        assert got == {n for n in NAMES if fnmatch.fnmatchcase(n, pattern)}, pattern
    check()


FORMS = "expected a number of seconds or a number with s, m, h, d or w (e.g. 90, 30s, 15m, 12h, 7d, 2w)"


@pytest.mark.parametrize("module, args, option", [
    ("qh7_watch", ["{d}", "--once", "--older-than={v}"], "--older-than"),
    ("qh7_watch", ["{d}", "--once", "--interval={v}"], "--interval"),
    ("qh7_tier", ["--bucket", "b", "--once", "--older-than={v}"], "--older-than"),
    ("qh7_tier", ["--bucket", "b", "--once", "--interval={v}"], "--interval"),
    ("qh7_live", ["{d}", "--batch-secs={v}"], "--batch-secs"),
])
def test_every_duration_option_reads_alike(tmp_path, module, args, option):
    """One reader for the time options of every tool: a bad value names its option and the
    forms it takes; 0s and a unit are taken everywhere."""
    def run(v):
        argv = [a.format(d=tmp_path, v=v) for a in args]
        return subprocess.run([sys.executable, "-m", module, *argv], capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL, env={**os.environ, "AWS_EC2_METADATA_DISABLED": "true"})
    for bad in ("5x", "-1s", "ten"):
        r = run(bad)
        assert r.returncode == 2 and "Traceback" not in r.stderr
        assert r.stderr.splitlines()[-1].endswith(f"error: argument {option}: invalid duration '{bad}': {FORMS}")
    if module == "qh7_watch":
        r = run("0s")
        assert r.returncode == 0 and "Traceback" not in r.stderr, r.stderr
