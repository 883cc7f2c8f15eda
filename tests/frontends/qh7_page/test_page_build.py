"""The page build: kinds of source, names, titles, template fill, temporary files, command line."""
import base64
import os
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import qh7
import qh7_page
from page_fixtures import make_docx, make_pdf, page_constants, para, private_tmp, standin_reader  # noqa: F401


def built(src, out, **kw):
    r = qh7_page.build(str(src), str(out), **kw)
    html = open(out, encoding="utf-8").read()
    assert r["html_bytes"] == os.path.getsize(out)
    c = page_constants(html)
    assert r["archive_bytes"] == len(c["DATA"])
    return r, c, html


def restored(data, tmp_path):
    a, b = tmp_path / "x.qh7", tmp_path / "x.out"
    a.write_bytes(data)
    qh7.decompress(str(a), str(b))
    return b.read_bytes()


def test_delimited_table_with_labels(tmp_path, standin_reader, private_tmp, capsys):
    src = tmp_path / "sales.csv"
    rows = b"".join(b"r%d,%d\r\n" % (i % 7, i) for i in range(300))
    src.write_bytes(b"region,units\r\n" + rows)
    r, c, _ = built(src, tmp_path / "page.html")
    assert list(r) == ["archive_bytes", "html_bytes", "name", "cols"]
    assert r["name"] == "sales.csv.qh7" and r["cols"] == ["region", "units"]
    assert (c["NAME"], c["TITLE"], c["SUBTITLE"], c["COLS"]) == ("sales.csv.qh7", "sales", "", ["region", "units"])
    assert c["RESTORES"] == "an archive that restores sales.csv byte for byte"
    assert c["HEADER"] is None  # the page heads the table by the rule every reader follows
    assert capsys.readouterr().out == ""
    assert os.listdir(private_tmp) == []
    assert restored(c["DATA"], tmp_path) == src.read_bytes()
    assert c["DATA"][4] == qh7.CODEC_ID["qcolumnar"]
    assert c["wasmBinary"] == b"\0asm\x01\0\0\0"


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(body=st.lists(st.binary(max_size=12).filter(lambda b: not {10, 13, 0} & set(b)),
                     min_size=1, max_size=20),
       end=st.sampled_from([b"\n", b"\r\n", b"\r"]))
def test_labelled_source_keeps_every_byte(tmp_path, standin_reader, body, end):
    # Bytes that are not UTF-8 reach the archive as they are (never re-encoded), the label line too.
    src = tmp_path / "t.csv"
    rest = b"".join(b"v\xff%s,%d%s" % (b.replace(b",", b";"), i, end) for i, b in enumerate(body))
    src.write_bytes(b"key,n" + end + rest)
    _, c, _ = built(src, tmp_path / "p.html")
    assert restored(c["DATA"], tmp_path) == src.read_bytes()


def test_line_end_across_a_read_boundary(tmp_path, standin_reader):
    # the first line's CR is the last byte of the first 1 MiB read, its LF the first of the next
    src = tmp_path / "wide.csv"
    label = b"b" * (2 ** 20 - 3)
    rows = b"".join(b"x,%d\r\n" % i for i in range(50))
    src.write_bytes(b"a," + label + b"\r\n" + rows)
    _, c, _ = built(src, tmp_path / "p.html")
    assert c["COLS"] == ["a", label.decode()]
    assert restored(c["DATA"], tmp_path) == src.read_bytes()


def test_small_labelled_table_stays_queryable(tmp_path, standin_reader):
    src = tmp_path / "sales.csv"
    src.write_bytes(b"region,units\nnorth,5\nsouth,7\n")
    _, c, _ = built(src, tmp_path / "p.html")
    assert c["COLS"] == ["region", "units"] and c["DATA"][4] == qh7.CODEC_ID["qcolumnar"]
    assert restored(c["DATA"], tmp_path) == src.read_bytes()


def test_table_without_labels_and_existing_archive(tmp_path, standin_reader, private_tmp):
    src = tmp_path / "my_data-2024.tsv"
    data = b"".join(b"%d\t%d\n" % (i, i * i) for i in range(200))
    src.write_bytes(data)
    r, c, _ = built(src, tmp_path / "a.html")
    assert r["cols"] == [] and c["COLS"] == [] and c["TITLE"] == "my data 2024"
    assert c["RESTORES"] == "an archive that restores my_data-2024.tsv byte for byte"
    assert restored(c["DATA"], tmp_path) == data

    arch = tmp_path / "q1_report.qh7"
    arch.write_bytes(c["DATA"])
    r2, c2, _ = built(arch, tmp_path / "b.html")
    assert r2 == {"archive_bytes": arch.stat().st_size, "html_bytes": r2["html_bytes"], "name": "q1_report.qh7",
                  "cols": []}
    assert c2["DATA"] == arch.read_bytes() and c2["TITLE"] == "q1 report"
    junk = tmp_path / "q1_report-final.qh7"
    junk.write_bytes(b"not an archive")        # embedded unchanged; the page reports it
    _, c3, _ = built(junk, tmp_path / "c.html")
    assert c3["DATA"] == b"not an archive" and c3["TITLE"] == "q1 report final"
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize("name,title", [
    ("___.csv", "Quarrendel Database"), (".hidden", ".hidden"), ("a.b.c.txt", "a.b.c"), ("x_y-z", "x y z"),
])
def test_title_rule(tmp_path, standin_reader, name, title):
    src = tmp_path / name
    src.write_bytes(b"1,2\n3,4\n")
    assert built(src, tmp_path / "p.html")[1]["TITLE"] == title


def test_documents_and_bundles(tmp_path, standin_reader, private_tmp, monkeypatch):
    import qh7_bundle
    pdf = tmp_path / "Report.PDF"
    pdf.write_bytes(make_pdf(["alpha beta", None, "gamma"]))
    r, c, _ = built(pdf, tmp_path / "r.html")
    assert (r["name"], r["cols"], c["TITLE"]) == ("Report.PDF.qh7", ["page", "text"], "Report")
    assert c["SUBTITLE"] == "Full-text search of Report.PDF \u2014 every page, in one offline file."
    assert restored(c["DATA"], tmp_path) == b"1\talpha beta\n3\tgamma\n"
    assert c["RESTORES"] == ("an archive of the text table extracted from Report.PDF "
                             "(the document itself is not inside)")

    dash = tmp_path / "-.pdf"
    dash.write_bytes(make_pdf(["x"]))
    assert built(dash, tmp_path / "d.html")[1]["TITLE"] == "Document"

    monkeypatch.chdir(tmp_path)
    (tmp_path / "b.docx").write_bytes(make_docx(para("hello") + para("world")))
    qh7_bundle.create("legal_docs.qh7", ["Report.PDF", "b.docx"], quiet=True)
    r, c, _ = built(tmp_path / "legal_docs.qh7", tmp_path / "l.html")
    assert (r["name"], r["cols"], c["TITLE"]) == ("legal_docs.qh7.qh7", ["file", "page", "text"], "legal docs")
    assert c["SUBTITLE"] == "Full-text search across the documents in legal_docs.qh7."
    assert restored(c["DATA"], tmp_path) == (b"Report.PDF\t1\talpha beta\nReport.PDF\t3\tgamma\n"
                                             b"b.docx\t1\thello\nb.docx\t2\tworld\n")
    # explicit texts win for every kind; an empty subtitle leaves the page's own line
    r, c, _ = built(tmp_path / "legal_docs.qh7", tmp_path / "l2.html", title="T", subtitle="")
    assert (c["TITLE"], c["SUBTITLE"]) == ("T", "")

    # the bundle test is case-exact: .QH7 goes through codec selection like any file, and binary
    # data that is no table makes no page
    os.rename("legal_docs.qh7", "LEGAL.QH7")
    with pytest.raises(ValueError, match="LEGAL.QH7 holds binary data"):
        built(tmp_path / "LEGAL.QH7", tmp_path / "u.html")
    assert not (tmp_path / "u.html").exists()
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize("title,label", [
    ("</script><b>x", "__DATA_B64__"),
    ("__DATA_B64__", "/*__GLUE__*/"),
    ("qu\"ote \\ back", "r\u00e9gion \U0001f600 \u2028x"),
])
def test_values_stand_literally_in_the_page(tmp_path, standin_reader, title, label):
    src = tmp_path / "t.csv"
    src.write_text(f"{label},b\nx,1\n", encoding="utf-8")
    r, c, html = built(src, tmp_path / "p.html", title=title, subtitle=title)
    assert (c["TITLE"], c["SUBTITLE"], c["COLS"]) == (title, title, [label, "b"])
    assert c["DATA"] and c["wasmBinary"] == b"\0asm\x01\0\0\0"
    assert html.count("</script>") == qh7_page.TEMPLATE.count("</script>")
    script = html[html.index("const NAME"):html.index("const DATA")]
    assert script.isascii() and "<" not in script
    assert "var QH7Module = undefined; // stand-in glue" in html


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(title=st.text(), subtitle=st.text())
def test_any_title_round_trips_through_the_page_script(tmp_path, standin_reader, title, subtitle):
    src = tmp_path / "a.qh7"       # embedded unchanged: no compression in the loop
    src.write_bytes(b"QH7\x02\x07" + bytes(32) + b"\xa1\x53\x36\x01")  # a head and its trailer
    _, c, html = built(src, tmp_path / "p.html", title=title, subtitle=subtitle)
    assert (c["TITLE"], c["SUBTITLE"]) == (title, subtitle)
    script = html[html.index("const NAME"):html.index("const DATA")]
    assert script.isascii() and "<" not in script and script.count("\n") == 6


def test_site_setting(tmp_path, standin_reader, monkeypatch):
    src = tmp_path / "t.csv"
    src.write_bytes(b"1,2\n")
    monkeypatch.setattr(qh7_page, "SITE", "data.example.org")
    assert built(src, tmp_path / "p.html")[1]["SITE"] == "data.example.org"
    monkeypatch.setattr(qh7_page, "SITE", "https://evil.example/x")
    with pytest.raises(ValueError):
        qh7_page.build(str(src), str(tmp_path / "q.html"))
    assert not (tmp_path / "q.html").exists()


def test_failures_leave_no_page_and_no_temporary(tmp_path, standin_reader, private_tmp, monkeypatch):
    src = tmp_path / "t.csv"
    src.write_bytes(b"a,b\n1,2\n")
    out = tmp_path / "p.html"
    out.write_text("old page")

    with pytest.raises(FileNotFoundError):
        qh7_page.build(str(tmp_path / "missing.csv"), str(out))

    def broken(domain, inp, outp, **kw):
        with open(outp, "wb") as f:
            f.write(b"partial")
        raise qh7.QH7Error("codec failed")
    monkeypatch.setattr(qh7, "compress", broken)
    with pytest.raises(qh7.QH7Error, match="codec failed"):
        qh7_page.build(str(src), str(out))

    def refuses(*a, **kw):
        print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
        raise SystemExit(2)
    monkeypatch.setattr(qh7, "compress", refuses)
    with pytest.raises(SystemExit) as e:
        qh7_page.build(str(src), str(out))
    assert e.value.code == 2
    monkeypatch.undo()

    import tempfile
    monkeypatch.setenv("TMPDIR", str(private_tmp))
    monkeypatch.setattr(tempfile, "tempdir", None)
    monkeypatch.setattr(qh7_page, "HERE", str(tmp_path / "nowhere"))
    with pytest.raises(FileNotFoundError, match="emscripten") as e:
        qh7_page.build(str(src), str(out))
    assert e.value.filename == str(tmp_path / "nowhere" / "demo" / "wasm" / "qh7_block.js")
    with pytest.raises(FileNotFoundError):
        qh7_page.build(str(src), str(tmp_path / "no" / "dir.html"))
    assert out.read_text() == "old page"
    assert os.listdir(private_tmp) == []
    assert sorted(os.listdir(tmp_path)) == sorted(["t.csv", "p.html", "pkg", "systmp"])


def run_cli(args, cwd, timeout=120):
    env = dict(os.environ)
    pkgs = os.path.dirname(os.path.dirname(os.path.abspath(qh7_page.__file__)))
    env["PYTHONPATH"] = os.pathsep.join([pkgs, env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-m", "qh7_page", *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout)


def test_command_line(tmp_path, standin_reader, monkeypatch, capsys):
    src = tmp_path / "sales.csv"
    src.write_bytes(b"region,units\nnorth,5\nsouth,7\n")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", ["qh7_page", "--subtitle", "Sub", "sales.csv", "page.html", "--title", "T"])
    qh7_page.main()
    out = capsys.readouterr().out
    c = page_constants((tmp_path / "page.html").read_text())
    size = os.path.getsize("page.html")
    assert out == (f"page.html: {size:,} B self-contained (archive {len(c['DATA']):,} B + decoder); 2 named cols; "
                   "open it in any browser\n")
    assert (c["TITLE"], c["SUBTITLE"]) == ("T", "Sub")

    (tmp_path / "plain.txt").write_bytes(b"1\n2\n")
    monkeypatch.setattr(sys, "argv", ["qh7_page", "plain.txt", "p2.html"])
    qh7_page.main()
    assert "; 1 named cols; open it in any browser" in capsys.readouterr().out  # its lines


@pytest.mark.parametrize("args, last", [
    (["a.csv", "b.html", "c.html"], "qh7_page: error: expected SRC and OUT.html"),
    (["a.csv"], "qh7_page: error: expected SRC and OUT.html"),
    ([], "qh7_page: error: expected SRC and OUT.html"),
    (["a.csv", "b.html", "--title"], "qh7_page: error: --title needs a value"),
    (["--subtitle"], "qh7_page: error: --subtitle needs a value"),
    (["a.csv", "b.html", "--titel", "T"], "qh7_page: error: unrecognized arguments: --titel"),
])
def test_command_line_refusals(tmp_path, args, last):
    (tmp_path / "a.csv").write_bytes(b"x,y\n1,2\n")
    r = run_cli(args, tmp_path)
    assert r.returncode == 2 and r.stdout == ""
    assert not (tmp_path / "b.html").exists()
    assert r.stderr.splitlines()[-1] == last
    if "needs a value" not in last:
        assert r.stderr.startswith("usage: python -m qh7_page SRC OUT.html")
        assert "zstd-profile" in r.stderr and "uploads nothing" in r.stderr


def test_command_line_help_and_junk_archive(tmp_path):
    r = run_cli(["-h"], tmp_path)
    assert r.returncode == 0 and r.stdout.startswith("usage: python -m qh7_page SRC OUT.html")
    # 300 random bytes named .qh7 are no archive: refused as `qh7 page` refuses them, nothing written.
    (tmp_path / "junk.qh7").write_bytes(os.urandom(300))
    r = run_cli(["junk.qh7", "j.html"], tmp_path)
    assert r.returncode == 3 and r.stderr.count("\n") == 1
    assert r.stderr.startswith("qh7_page: error: junk.qh7 can't be searched")
    assert not (tmp_path / "j.html").exists()


def test_command_line_error_status(tmp_path):
    r = run_cli(["missing.csv", "p.html"], tmp_path)
    assert r.returncode == 1 and "FileNotFoundError" in r.stderr
    assert not (tmp_path / "p.html").exists()


def test_qh7_page_refuses_an_archive_the_page_cannot_serve(tmp_path):
    src = tmp_path / "t.csv"
    src.write_text("".join(f"{i},w{i % 7},{i * 3}\n" for i in range(400)))
    zstd = dict(quiet=True, keep_queryable=True, backend=qh7.B_ZSTD, block_backend="zstd", row_group=100)
    good = tmp_path / "good.qh7"
    qh7.compress("qcolumnar", str(src), str(good), **zstd)
    data = good.read_bytes()
    jl = tmp_path / "t.jsonl"
    jl.write_text("".join(f'{{"a": {i}}}\n' for i in range(50)))
    cases = {"xz.qh7": None, "lines.qh7": None, "trailer.qh7": -20, "block.qh7": len(data) // 2}
    qh7.compress("qcolumnar", str(src), str(tmp_path / "xz.qh7"), quiet=True, keep_queryable=True)
    qh7.compress("qjson", str(jl), str(tmp_path / "lines.qh7"), **zstd)
    for name, pos in cases.items():
        if pos is not None:
            b = bytearray(data)
            b[pos] ^= 0x01
            (tmp_path / name).write_bytes(b)
    env = dict(os.environ)
    run = lambda p: subprocess.run([sys.executable, "-m", "qh7", "page", str(p), str(tmp_path / "out.html")],
                                   capture_output=True, text=True, timeout=120, env=env)
    r = run(good)
    assert r.returncode == 0 and (tmp_path / "out.html").exists(), r.stderr
    os.remove(tmp_path / "out.html")
    words = {"xz.qh7": "zstd profile", "lines.qh7": "JSON-lines archive"}
    for name, word in words.items():
        r = run(tmp_path / name)
        lines = r.stderr.strip().splitlines()
        assert r.returncode == 1 and len(lines) == 1 and word in lines[0], (name, r.stderr)
        assert lines[0].startswith("error: " + name) and not (tmp_path / "out.html").exists()
    # a damaged archive in the words of every door, status 2; one that lost its end as cut
    (tmp_path / "cut.qh7").write_bytes(data[:-36])
    damage = {"trailer.qh7": "its content does not match its integrity trailer",
              "block.qh7": "a block disagrees with what the archive records",
              "cut.qh7": "no integrity trailer (the file is cut)"}
    for name, what in damage.items():
        r = run(tmp_path / name)
        assert (r.returncode, r.stderr) == (2, "qh7: error: damaged archive: " + what + "\n"), (name, r.stderr)
        assert not (tmp_path / "out.html").exists()


def test_qh7_page_refuses_a_damaged_archive_with_the_line_of_every_door(tmp_path):
    # the page of a damaged archive would open to an error; like `qh7 page`, the command writes none
    src = tmp_path / "t.csv"
    src.write_text("".join(f"{i},w{i % 7},{i * 3}\n" for i in range(400)))
    good = tmp_path / "good.qh7"
    qh7.compress("qcolumnar", str(src), str(good), quiet=True, keep_queryable=True, backend=qh7.B_ZSTD,
                 block_backend="zstd", row_group=100)
    data = good.read_bytes()
    assert run_cli(["good.qh7", "good.html"], tmp_path).returncode == 0
    for name, pos, what in [("block.qh7", len(data) // 2, "a block disagrees with what the archive records"),
                            ("trailer.qh7", len(data) - 20, "its content does not match its integrity trailer")]:
        b = bytearray(data)
        b[pos] ^= 0x01
        (tmp_path / name).write_bytes(b)
        r = run_cli([name, "p.html"], tmp_path)
        assert (r.returncode, r.stdout, r.stderr) == (2, "", "qh7_page: error: damaged archive: " + what + "\n")
        assert not (tmp_path / "p.html").exists()
