"""Helpers of the page tests: small PDF and DOCX documents, a stand-in block reader folder,
and readers of what a built page carries."""
import base64
import io
import json
import re
import zipfile

import pytest


def make_pdf(pages):
    """A PDF with one page per item: a text (lines split at LF) or None for a page without text."""
    objs = {}
    n = len(pages)
    font = 3 + 2 * n
    kids = []
    for i, text in enumerate(pages):
        page_no, content_no = 3 + 2 * i, 4 + 2 * i
        kids.append(f"{page_no} 0 R")
        ops = []
        if text is not None:
            ops.append("BT /F1 12 Tf 72 720 Td 14 TL")
            for line in text.split("\n"):
                lit = line.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
                ops.append(f"({lit}) Tj T*")
            ops.append("ET")
        stream = "\n".join(ops).encode("latin-1")
        objs[page_no] = (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                         f"/Resources << /Font << /F1 {font} 0 R >> >> /Contents {content_no} 0 R >>").encode()
        objs[content_no] = b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream"
    objs[1] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objs[2] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {n} >>".encode()
    objs[font] = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n")
    offsets = {}
    for k in sorted(objs):
        offsets[k] = out.tell()
        out.write(b"%d 0 obj\n" % k + objs[k] + b"\nendobj\n")
    xref = out.tell()
    size = max(objs) + 1
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % size)
    for k in range(1, size):
        out.write(b"%010d 00000 n \n" % offsets[k])
    out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref))
    return out.getvalue()


W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"


def make_docx(body_xml):
    """A DOCX whose document body is `body_xml` (WordprocessingML with the w: prefix)."""
    doc = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
           f'<w:document xmlns:w="{W}"><w:body>{body_xml}</w:body></w:document>')
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>')
        z.writestr("word/document.xml", doc.encode("utf-8"))
    return buf.getvalue()


def para(*runs):
    """<w:p> with one <w:r><w:t> per text run; a run None is a tab element."""
    parts = []
    for r in runs:
        if r is None:
            parts.append("<w:r><w:tab/></w:r>")
        else:
            parts.append(f'<w:r><w:t xml:space="preserve">{r}</w:t></w:r>')
    return "<w:p>" + "".join(parts) + "</w:p>"


CONST = re.compile(r"^const (NAME|TITLE|SUBTITLE|COLS|HEADER|SITE|RESTORES) = (.*);$", re.M)
B64 = re.compile(r'^const (DATA|wasmBinary) = b64bytes\("([A-Za-z0-9+/=]*)"\);$', re.M)


def page_constants(html):
    """The script constants a built page carries: the JSON ones decoded, DATA and wasmBinary as bytes."""
    got = {k: json.loads(v) for k, v in CONST.findall(html)}
    for k, v in B64.findall(html):
        got[k] = base64.b64decode(v, validate=True)
    return got


@pytest.fixture
def standin_reader(tmp_path, monkeypatch):
    """Points the page builder at a folder holding stand-in block reader files."""
    import qh7_page

    here = tmp_path / "pkg"
    wasm = here / "demo" / "wasm"
    wasm.mkdir(parents=True)
    (wasm / "qh7_block.js").write_text("var QH7Module = undefined; // stand-in glue\n")
    (wasm / "qh7_block.wasm").write_bytes(b"\0asm\x01\0\0\0")
    monkeypatch.setattr(qh7_page, "HERE", str(here))
    return here


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """A fresh system temporary folder for one test, to see what a call leaves behind."""
    import tempfile

    d = tmp_path / "systmp"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return d
