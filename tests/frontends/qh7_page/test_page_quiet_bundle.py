"""A page built from a bundle prints the page builder's own line only: the bundle's quiet
extraction is quiet all the way through the decompressor."""
import os
import sys

import pytest

import qh7
import qh7_bundle
import qh7_page
from page_fixtures import make_docx, make_pdf, para, private_tmp, standin_reader  # noqa: F401


@pytest.fixture
def bundle(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "a.pdf").write_bytes(make_pdf(["alpha beta", "gamma"]))
    (tmp_path / "b.docx").write_bytes(make_docx(para("hello") + para("world")))
    (tmp_path / "t.csv").write_bytes(b"id,v\n" + b"".join(b"%d,%d\n" % (i, i * 3) for i in range(400)))
    qh7_bundle.create("docs.qh7", ["docs/a.pdf", "b.docx", "t.csv"], quiet=True)
    return tmp_path / "docs.qh7"


def test_quiet_extraction_prints_nothing(bundle, tmp_path, capfd):
    capfd.readouterr()
    qh7_bundle.extract(str(bundle), str(tmp_path / "q"), quiet=True)
    qh7.decompress(str(bundle), str(tmp_path / "d"), quiet=True)
    assert capfd.readouterr() == ("", "")
    for out in ("q", "d"):
        assert (tmp_path / out / "t.csv").read_bytes() == (tmp_path / "t.csv").read_bytes()
    # Without quiet both still report every entry, the decompressor's own lines among them.
    qh7_bundle.extract(str(bundle), str(tmp_path / "loud"))
    lines = capfd.readouterr().out.splitlines()
    size = (tmp_path / "t.csv").stat().st_size
    assert f"  = t.csv ({size:,} B, sha256 verified)" in lines
    assert sum("decompressed -> " in line for line in lines) == 3


def test_page_from_a_bundle_prints_only_its_own_line(bundle, standin_reader, private_tmp, monkeypatch, capfd):
    monkeypatch.setattr(sys, "argv", ["qh7_page", "docs.qh7", "docs.html"])
    capfd.readouterr()
    qh7_page.main()
    out, err = capfd.readouterr()
    size = os.path.getsize("docs.html")
    assert out.startswith(f"docs.html: {size:,} B self-contained (archive ") and out.count("\n") == 1, out
    assert err == "" and os.listdir(private_tmp) == []
