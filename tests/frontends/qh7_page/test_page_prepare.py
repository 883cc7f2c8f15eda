"""Input preparation of the page builder: number test, header sniff, document and bundle tables."""
import os

import pytest

import qh7_page
from page_fixtures import make_docx, make_pdf, para, private_tmp  # noqa: F401

NO_TEXT = ("no searchable text in {} \u2014 it looks scanned/image-only. OCR is out of scope; the file still "
           "compresses byte-for-byte, it just isn't searchable.")
NO_DOCS = ("{} has no searchable documents (PDF/Word with a text layer). Use 'decompress' to get the original "
           "files back.")


@pytest.mark.parametrize("value,expected", [
    ("1", True), (" 2.5 ", True), ("-3e-2", True), ("1_000", True), ("inf", True), ("-Infinity", True),
    ("NaN", True), ("\u0661\u0662", True), (7, True),
    ("0x10", False), ("1,000", False), ("1__0", False), ("abc", False), ("", False), (None, False), ([], False),
])
def test_is_number(value, expected):
    assert qh7_page._is_number(value) is expected


@pytest.mark.parametrize("content,delim,expected", [
    (b"name,age\nbob,31\n", ",", ["name", "age"]),
    (b"id,2020\nx,1\n", ",", None),
    (b"inf,nan\nx,y\n", ",", None),
    (b"a,,b\n1,2,3\n", ",", None),
    (b" a ; b \n1;2\n", ";", ["a", "b"]),
    (b"a,b\n", ",", None),
    (b"a,b", ",", None),
    (b"", ",", None),
    (b"alone\nx\n", ",", None),
    (b"a,b\n\n", ",", ["a", "b"]),                  # a second line of only a line end counts
    (b"a\tb\r\nx\ty\r\n", "\t", ["a", "b"]),
    (b"a,b\rx,y\r", ",", ["a", "b"]),                # CR alone ends a line
    (b"r\xe9gion,units\nx,1\n", ",", ["r\ufffdgion", "units"]),
    (b"a,b\n" + b"x" * 3_000_000 + b"\n", ",", ["a", "b"]),
])
def test_sniff_header(tmp_path, content, delim, expected):
    p = tmp_path / "t.txt"
    p.write_bytes(content)
    assert qh7_page._sniff_header(str(p), delim) == expected


def test_sniff_header_unreadable(tmp_path):
    assert qh7_page._sniff_header(str(tmp_path / "missing.csv"), ",") is None
    assert qh7_page._sniff_header(str(tmp_path), ",") is None  # a folder


def table_of(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\n") and b"\r" not in data
    return [line.split("\t") for line in data.decode("utf-8").split("\n")[:-1]]


def extract(path, private_tmp):
    table, cols = qh7_page._extract_document(str(path))
    try:
        assert os.listdir(private_tmp) == [os.path.basename(table)] and table.endswith(".tsv")
        return cols, table_of(table)
    finally:
        os.remove(table)


def test_pdf_pages_keep_their_numbers(tmp_path, private_tmp):
    p = tmp_path / "REPORT.PDF"
    p.write_bytes(make_pdf(["first  page\twords", None, "third\npage   text"]))
    cols, rows = extract(p, private_tmp)
    assert cols == ["page", "text"]
    assert rows == [["page", "text"], ["1", "first page words"], ["3", "third page text"]]


def test_docx_paragraphs(tmp_path, private_tmp):
    body = (para("Intro") + para() + para("  ") + para("Body") + para("Hello", None, "World") +
            para("two ", " words") + "<w:p><w:r><w:t>outer</w:t></w:r>" + para("inner") + "</w:p>" +
            para("tab\u00a0and\u2028line\u3000breaks"))
    p = tmp_path / "notes.docx"
    p.write_bytes(make_docx(body))
    cols, rows = extract(p, private_tmp)
    assert cols == ["paragraph", "text"]
    assert rows == [["paragraph", "text"], ["1", "Intro"], ["2", "Body"], ["3", "HelloWorld"], ["4", "two words"],
                    ["5", "outerinner"], ["6", "inner"], ["7", "tab and line breaks"]]


@pytest.mark.parametrize("name,content,error", [
    ("scan.pdf", make_pdf([None, None]), RuntimeError(NO_TEXT.format("scan.pdf"))),
    ("empty.docx", make_docx(para() + para(" ")), RuntimeError(NO_TEXT.format("empty.docx"))),
    ("notes.txt", b"hello\n", RuntimeError("unsupported document type: .txt")),
    ("README", b"hello\n", RuntimeError("unsupported document type: ")),
    (".pdf", b"hello\n", RuntimeError("unsupported document type: ")),
])
def test_document_refusals(tmp_path, private_tmp, name, content, error):
    p = tmp_path / name
    p.write_bytes(content)
    with pytest.raises(type(error)) as e:
        qh7_page._extract_document(str(p))
    assert str(e.value) == str(error)
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize("name,content", [
    ("broken.pdf", b"%PDF-1.4\nthis is no pdf"),
    ("broken.docx", b"not a zip"),
    ("noxml.docx", None),
    ("badxml.docx", b"<w:document"),
])
def test_damaged_documents_raise_the_library_error(tmp_path, private_tmp, name, content):
    import zipfile
    p = tmp_path / name
    if content is None or name == "badxml.docx":
        with zipfile.ZipFile(p, "w") as z:
            z.writestr("word/other.xml" if content is None else "word/document.xml", content or b"")
    else:
        p.write_bytes(content)
    with pytest.raises(Exception) as e:
        qh7_page._extract_document(str(p))
    assert not isinstance(e.value, RuntimeError) or "searchable" not in str(e.value)
    assert os.listdir(private_tmp) == []


def make_bundle(tmp_path, monkeypatch, files, name="docs.qh7"):
    import qh7_bundle
    src = tmp_path / "src"
    for rel, data in files.items():
        f = src / rel
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_bytes(data)
    monkeypatch.chdir(src)
    out = tmp_path / name
    qh7_bundle.create(str(out), list(files), quiet=True)
    monkeypatch.chdir(tmp_path)
    return out


PDF_A = make_pdf(["alpha text"])
DOCX_B = make_docx(para("bravo") + para("charlie"))


def test_bundle_rows_from_documents_only(tmp_path, monkeypatch, private_tmp):
    b = make_bundle(tmp_path, monkeypatch, {"a.pdf": PDF_A, "notes/b.docx": DOCX_B, "data.csv": b"x,y\n1,2\n",
                                            "scan.pdf": make_pdf([None])})
    table, cols = qh7_page._extract_bundle_documents(str(b))
    try:
        assert cols == ["file", "page", "text"]
        assert os.listdir(private_tmp) == [os.path.basename(table)]
        assert table_of(table) == [["file", "page", "text"], ["a.pdf", "1", "alpha text"], ["b.docx", "1", "bravo"],
                                   ["b.docx", "2", "charlie"]]
    finally:
        os.remove(table)


def test_bundle_same_file_name_in_two_folders(tmp_path, monkeypatch, private_tmp):
    b = make_bundle(tmp_path, monkeypatch, {"x/report.pdf": make_pdf(["one"]), "y/report.pdf": make_pdf(["two"])})
    table, _ = qh7_page._extract_bundle_documents(str(b))
    rows = table_of(table)
    os.remove(table)
    assert rows[1:] == [["report.pdf", "1", "one"], ["report.pdf", "1", "two"]]


@pytest.mark.parametrize("files", [
    {"data.csv": b"x,y\n1,2\n", "notes.txt": b"hello\n"},
    {"scan.pdf": make_pdf([None]), "broken.docx": b"not a zip"},
])
def test_bundle_without_searchable_documents(tmp_path, monkeypatch, private_tmp, files):
    b = make_bundle(tmp_path, monkeypatch, files, name="archive_box.qh7")
    with pytest.raises(RuntimeError) as e:
        qh7_page._extract_bundle_documents(str(b))
    assert str(e.value) == NO_DOCS.format("archive_box.qh7")
    assert os.listdir(private_tmp) == []


def test_bundle_errors_propagate_and_leave_nothing(tmp_path, private_tmp):
    import qh7
    p = tmp_path / "plain.qh7"
    p.write_bytes(b"not a bundle at all")
    with pytest.raises(qh7.QH7Error):
        qh7_page._extract_bundle_documents(str(p))
    assert os.listdir(private_tmp) == []
