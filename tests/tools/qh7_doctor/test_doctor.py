import os
import tempfile

import pytest

qh7 = pytest.importorskip("qh7")
qh7_doctor = pytest.importorskip("qh7_doctor")
from tools_fixtures import run_module  # noqa: E402

CSV = b"id,name,score\n" + b"".join(b"%d,user%d,%d\n" % (i, i % 17, i * 7 % 1000) for i in range(2000))


def make_tree(root, files):
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)


def test_candidates(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make_tree(tmp_path, {"r/a.csv": b"1", "r/B.csv": b"2", "r/report.GZ": b"3", "r/a.tar.gz": b"4",
                         "r/old.QH7": b"5", "r/x.gz.txt": b"6", "r/.gz": b"7", "r/empty.txt": b"",
                         "r/sub/deep.log": b"8", "target.txt": b"9"})
    os.symlink(tmp_path / "target.txt", tmp_path / "r" / "link.txt")
    os.symlink(tmp_path / "missing", tmp_path / "r" / "broken.txt")
    os.symlink(tmp_path / "r" / "sub", tmp_path / "r" / "subdirlink")
    want = ["r/.gz", "r/B.csv", "r/a.csv", "r/link.txt", "r/x.gz.txt", "r/sub/deep.log"]
    assert qh7_doctor._candidates("r", 200) == want
    assert qh7_doctor._candidates("r", 1) == want[:1]
    assert qh7_doctor._candidates("r", 0) == want[:1]
    assert qh7_doctor._candidates(str(tmp_path / "r"), 2) == [str(tmp_path / p) for p in want[:2]]
    assert qh7_doctor._candidates("nowhere", 5) == [] and qh7_doctor._candidates("target.txt", 5) == []


@pytest.mark.parametrize("data, limit, want", [
    (b"a\nb\nc", 100, b"a\nb\nc"),          # fits: never cut, line feed or not
    (b"ab\ncd\nef\n", 7, b"ab\ncd\n"),      # cut after the last line feed of the sample
    (b"abcdefghij", 4, b"abcd"),            # no line feed: exactly the limit
    (b"\nabcdefgh", 5, b"\nabcd"),          # a single line feed at the first byte: not cut
    (b"abc\n", 0, b""),                     # nothing read for a limit of 0 or less
    (b"abc\n", -1, b""),
])
def test_sample(tmp_path, data, limit, want):
    p = tmp_path / "f"
    p.write_bytes(data)
    assert qh7_doctor._sample(str(p), limit) == (want, len(data))
    assert qh7_doctor._sample.__doc__.endswith("First sample_bytes of the file, cut at a newline so line codecs see whole rows.")


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    d = tmp_path / "systmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d


def test_measure(tmp_path, private_tmp, monkeypatch):
    p = tmp_path / "t.csv"
    p.write_bytes(CSV)
    r = qh7_doctor.measure(str(p))
    assert list(r) == ["file", "size", "sample", "out", "ratio", "codec", "raw_fallback"]
    assert (r["file"], r["size"], r["sample"], r["raw_fallback"]) == (str(p), len(CSV), len(CSV), False)
    assert r["ratio"] == len(CSV) / r["out"] and r["ratio"] > 2
    assert os.listdir(private_tmp) == []

    real = qh7.compress

    def raw_fallback(domain, src, dst, **kw):
        n = real(domain, src, dst, **kw)
        with open(dst, "r+b") as f:
            f.seek(4)
            f.write(bytes([qh7.RAW_ID]))
        return n

    def sniff_fails(path, optimize="size"):
        raise OSError("cannot sniff")

    monkeypatch.setattr(qh7, "compress", raw_fallback)
    monkeypatch.setattr(qh7, "auto_select", sniff_fails)
    r = qh7_doctor.measure(str(p), 1)
    assert (r["codec"], r["raw_fallback"]) == ("log", True)


@pytest.mark.parametrize("raised, note", [
    (SystemExit(2), "did not verify (gate refused)"),
    (ValueError("boom"), "ValueError"),
    (qh7.QH7Error("bad"), "QH7Error"),
])
def test_measure_error_notes(tmp_path, private_tmp, monkeypatch, capsys, raised, note):
    def compress(*a, **k):
        if isinstance(raised, SystemExit):
            print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
        raise raised

    p = tmp_path / "t.csv"
    p.write_bytes(CSV)
    monkeypatch.setattr(qh7, "compress", compress)
    assert qh7_doctor.measure(str(p)) == {"file": str(p), "size": len(CSV), "error": note}
    assert os.listdir(private_tmp) == []


def test_measure_keyboard_interrupt_passes(tmp_path, private_tmp, monkeypatch):
    def compress(*a, **k):
        raise KeyboardInterrupt

    p = tmp_path / "t.csv"
    p.write_bytes(CSV)
    monkeypatch.setattr(qh7, "compress", compress)
    with pytest.raises(KeyboardInterrupt):
        qh7_doctor.measure(str(p))
    assert os.listdir(private_tmp) == []


def fake_rows(rows):
    def measure(path, sample_mb=8):
        return rows[os.path.basename(path)]
    return measure


def test_scan_output_and_totals(tmp_path, monkeypatch, capsys):
    long = "d" * 55 + ".csv"
    make_tree(tmp_path, {"root/big.csv": b"x", f"root/{long}": b"y", "root/z/err.log": b"z"})
    root = str(tmp_path / "root")
    rows = {
        "big.csv": {"file": f"{root}/big.csv", "size": 100_000_000_000, "sample": 8_388_608, "out": 1,
                    "ratio": 5.0, "codec": "qcolumnar", "raw_fallback": False},
        long: {"file": f"{root}/{long}", "size": 1234567, "sample": 1234567, "out": 1, "ratio": 12.3456,
               "codec": "log", "raw_fallback": True},
        "err.log": {"file": f"{root}/z/err.log", "size": 10, "error": "did not verify (gate refused)"},
    }
    monkeypatch.setattr(qh7_doctor, "measure", fake_rows(rows))
    got = qh7_doctor.scan(root)
    lines = capsys.readouterr().out.splitlines()
    assert [r["file"] for r in got] == [f"{root}/big.csv", f"{root}/{long}", f"{root}/z/err.log"]
    assert lines[0] == "file" + " " * 46 + " " + "size".rjust(10) + " " + "codec".rjust(9) + " " + \
        "sample ratio".rjust(12) + "  note"
    assert lines[1] == "big.csv".ljust(50) + " " + "100,000,000,000" + " qcolumnar " + "5.00".rjust(11) + "x  measured"
    assert lines[2] == long[:50] + " " + " 1,234,567" + "       log " + "12.35".rjust(11) + \
        "x  ties xz -- no structural win"
    assert lines[3] == "z/err.log".ljust(50) + " " + "10".rjust(10) + " " + "-".rjust(9) + " " + "-".rjust(12) + \
        "  did not verify (gate refused)"
    assert lines[4] == ""
    assert lines[5].startswith("scanned 3 file(s), 100.001 GB in ")
    assert lines[5].endswith("s (sample=8 MB/file -- ratios measured, totals extrapolated)")
    est = 100_000_000_000 / 5.0 + 1234567 / 12.3456 + 10
    assert lines[6] == f"projected after QH-7: {est / 1e9:.3f} GB  -> ~${(100_001_234_577 - est) / 1e9 * 0.023 * 12:,.0f}" \
        "/yr storage at $0.023/GB-mo (assumption)"


@pytest.mark.parametrize("rows, rate, line", [
    ([{"size": 100_000_000_000, "ratio": 5.0, "codec": "x", "raw_fallback": False}], 0.023,
     "projected after QH-7: 20.000 GB  -> ~$22/yr storage at $0.023/GB-mo (assumption)"),
    ([{"size": 5_000_000_000_000, "ratio": 1 / 0.999, "codec": "x", "raw_fallback": False}], 23,
     "projected after QH-7: 4995.000 GB  -> ~$1,380/yr storage at $23.0/GB-mo (assumption)"),
    ([{"size": 7, "error": "ValueError"}, {"size": 3, "ratio": 0.0, "codec": "x", "raw_fallback": False}], 0.1,
     "projected after QH-7: 0.000 GB  -> ~$0/yr storage at $0.1/GB-mo (assumption)"),
    ([{"size": 10 ** 9, "ratio": 0.5, "codec": "x", "raw_fallback": False},
      {"size": 10 ** 9, "ratio": 4.0, "codec": "x", "raw_fallback": False}], 1,
     "projected after QH-7: 2.250 GB  -> ~$0/yr storage at $1.0/GB-mo (assumption)"),
])
def test_projection_line(tmp_path, monkeypatch, capsys, rows, rate, line):
    for i, r in enumerate(rows):
        (tmp_path / f"f{i}").write_bytes(b"x")
        r["file"] = str(tmp_path / f"f{i}")
    monkeypatch.setattr(qh7_doctor, "measure", fake_rows({f"f{i}": r for i, r in enumerate(rows)}))
    qh7_doctor.scan(str(tmp_path), rate_storage=rate)
    assert capsys.readouterr().out.splitlines()[-1] == line


def test_scan_totals_of_a_row_that_does_not_divide_raise(tmp_path, monkeypatch):
    # a size that the ratio cannot divide is the interpreter's TypeError, not a crash
    (tmp_path / "f").write_bytes(b"x")
    row = {"file": str(tmp_path / "f"), "size": 10, "ratio": "2", "codec": "x", "raw_fallback": False}
    monkeypatch.setattr(qh7_doctor, "measure", fake_rows({"f": row}))
    with pytest.raises(TypeError):
        qh7_doctor.scan(str(tmp_path))


def test_measure_sample_size_must_be_whole(tmp_path):
    p = tmp_path / "t.csv"
    p.write_bytes(CSV)
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        qh7_doctor.measure(str(p), 1.5)


def test_command_line(tmp_path):
    (tmp_path / "empty").mkdir()
    r = run_module(["qh7_doctor", "scan", "empty", "--rate-storage", "1", "--report", "r.html"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1:] == [
        "", "scanned 0 file(s), 0.000 GB in 0s (sample=8 MB/file -- ratios measured, totals extrapolated)",
        "projected after QH-7: 0.000 GB  -> ~$0/yr storage at $1.0/GB-mo (assumption)", "report written: r.html"]
    page = (tmp_path / "r.html").read_text(encoding="utf-8")
    assert "<th>provenance</th></tr></table>" in page and "~$0/yr" in page
    for args in (["scan"], [], ["scan", "empty", "--sample-mb", "0"], ["scan", "empty", "--max-files", "x"]):
        r = run_module(["qh7_doctor", *args], tmp_path)
        assert r.returncode == 2 and "usage: qh7_doctor" in r.stderr and r.stdout == ""
    r = run_module(["qh7_doctor", "scan", "empty", "--report", "nodir/r.html"], tmp_path)
    assert r.returncode == 1 and "FileNotFoundError" in r.stderr and "report written" not in r.stdout
    assert r.stdout.splitlines()[-1].startswith("projected after QH-7: ")


def test_scan_of_real_files_writes_page(tmp_path, monkeypatch, capsys):
    make_tree(tmp_path, {"d/t.csv": CSV * 3})
    monkeypatch.chdir(tmp_path)
    rows = qh7_doctor.scan("d", 1, 200, 0.023, "")
    assert not any(p.endswith(".html") for p in os.listdir(tmp_path))
    assert rows[0]["sample"] == len(CSV * 3) and "report written" not in capsys.readouterr().out


def test_page_pieces(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    long = "p" * 60 + ".csv"
    rows = [
        {"file": "r/a<&'\".csv", "size": 9_000_000, "sample": 1_048_000, "out": 1, "ratio": 3.14159,
         "codec": "q<c>", "raw_fallback": False},
        {"file": f"r/{long}", "size": 5, "sample": 5, "out": 1, "ratio": 0.5, "codec": "log", "raw_fallback": True},
        {"file": "r/e.log", "size": 1234, "error": "did not verify (gate refused)"},
    ]
    (tmp_path / "page.html").write_text("old content " * 100)
    qh7_doctor._write_html("page.html", "r", rows, 9_001_239, 3_000_000.0, 1380.4, 0.023, 8)
    page = (tmp_path / "page.html").read_bytes().decode("utf-8")
    assert page.startswith('<!DOCTYPE html><html><head><meta charset="utf-8"><title>QH-7 savings scan</title>\n<style>')
    assert "<h1>QH-7 savings scan \u2014 r</h1>" in page
    assert "the first 8 MB of each file was compressed\nthrough" in page
    assert '<div class="tot"><b>0.009 GB scanned</b> \u2192 projected <b>0.003 GB</b> after QH-7\n\u2192 ' \
        "<b>~$1,380/yr</b> storage saved at $0.023/GB-month (<i>rate is an assumption \u2014 your bill may differ</i>)" \
        "</div>" in page
    assert page.endswith(
        "<tr><td>a&lt;&amp;&#x27;&quot;.csv</td><td>9,000,000</td><td>q&lt;c&gt;</td><td>3.14x</td>"
        "<td>measured on first 1048000 bytes</td></tr>"
        f"<tr><td>{long}</td><td>5</td><td>log</td><td>0.50x</td><td>ties xz \u2014 no structural win</td></tr>"
        "<tr><td>e.log</td><td>1,234</td><td>-</td><td>-</td><td>did not verify (gate refused)</td></tr>"
        "</table>\n</body></html>")
    qh7_doctor._write_html("root.html", "/", [], 0, 0, 0, 1, 8)
    assert "<h1>QH-7 savings scan \u2014 </h1>" in (tmp_path / "root.html").read_text(encoding="utf-8")
    qh7_doctor._write_html("dot.html", ".", [], 0, 0, 0, 1, 8)
    assert f"\u2014 {tmp_path.name}</h1>" in (tmp_path / "dot.html").read_text(encoding="utf-8")
    with pytest.raises(IsADirectoryError):
        qh7_doctor._write_html(str(tmp_path), "r", [], 0, 0, 0, 1, 8)
