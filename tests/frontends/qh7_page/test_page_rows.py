"""A page gives every row of its source: quoted CSV cells that hold the delimiter keep their row and
read unquoted, quoted labels read unquoted, and JSON lines keep their first record."""
import ctypes
import pathlib
import sys

import qh7
import qh7_page
from page_fixtures import page_constants, standin_reader  # noqa: F401

from block_fixtures import native_lib, native_text  # noqa: E402


def build(tmp_path, name, data):
    src = tmp_path / name
    src.write_bytes(data)
    out = tmp_path / "p.html"
    r = qh7_page.build(str(src), str(out))
    c = page_constants(out.read_text(encoding="utf-8"))
    arc = tmp_path / "page.qh7"
    arc.write_bytes(c["DATA"])
    return r, c, arc


def test_quoted_table_keeps_every_row(tmp_path, standin_reader):
    rows = [(i, f"Airport {i}, Town" if i % 3 == 0 else f"Field {i}", f'say ""{i}""') for i in range(40)]
    body = "".join(f'{i},"{a}","{b}"\n' for i, a, b in rows)
    r, c, arc = build(tmp_path, "airports.csv", ('"id","name","note"\n' + body).encode())
    assert r["cols"] == ["id", "name", "note"]
    L = native_lib()
    h = L.qh7q_open(str(arc).encode())
    try:
        # the label line is the archive's header row, which the page leaves out of its row count
        assert L.qh7q_header(h) == 1 and L.qh7q_total_rows(h) == len(rows) + 1
        n = L.qh7q_rows_in_group(h, 0)
        assert native_text(L, h, 0, 1, n)[1][:5] == [b"name", b"Airport 0, Town", b"Field 1", b"Field 2",
                                                    b"Airport 3, Town"]
        assert native_text(L, h, 0, 2, n)[1][:3] == [b"note", b'say "0"', b'say "1"']
    finally:
        L.qh7q_close(h)


def test_json_lines_keep_their_first_record(tmp_path, standin_reader):
    data = b"".join(b'{"id": %d, "name": "n%d"}\n' % (i, i) for i in range(30))
    _, c, arc = build(tmp_path, "events.jsonl", data)
    qh7.decompress(str(arc), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == data
    assert c["RESTORES"] == "an archive that restores events.jsonl byte for byte"
