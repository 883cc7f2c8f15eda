import os

import pytest

from query_fixtures import make, qh7

qc = pytest.importorskip("qh7_catalog")
import qh7reader  # noqa: E402


def ts_file(d, name, lo, hi, extra=""):
    """An archive with columns ts (int), v (dec), s (text) whose ts runs from lo to hi."""
    vals = [lo, hi] if lo != hi else [lo]
    text = "ts,v,s" + extra + "\n" + "".join(f"{t},{t}.5,x{t}\n" for t in vals)
    return make(d, name, text)


@pytest.fixture
def three(tmp_path):
    d = tmp_path / "p"
    d.mkdir()
    return [ts_file(d, "f1", 150, 300), ts_file(d, "f2", 201, 300), ts_file(d, "f3", 0, 100)]


def test_directory_order_and_skips(tmp_path):
    d = tmp_path / "dir[1]"
    d.mkdir()
    for n in ("b", "a"):
        ts_file(d, n, 1, 2)
    ts_file(d, ".hidden", 1, 2)
    (d / "notes.txt").write_text("hello")
    (d / "raw.qh7").write_bytes(b"QH7\x02\xff\x02abc")
    (d / "other.qh7").write_bytes(b"not an archive")
    sub = d / "sub"
    sub.mkdir()
    ts_file(sub, "c", 1, 2)
    cat = qc.QH7Catalog(str(d))
    assert [os.path.basename(e["path"]) for e in cat.entries] == ["a.qh7", "b.qh7"]
    rows, st = cat.scan()
    assert st["files_total"] == 2 and st["files_scanned"] == 2 and len(rows) == 4  # headers are no rows
    # the same files through a pattern, and a pattern that matches nothing
    pat = os.path.join(str(d).replace("[", "[[]"), "?.qh7")
    assert [os.path.basename(e["path"]) for e in qc.QH7Catalog(pat).entries] == ["a.qh7", "b.qh7"]
    assert qc.QH7Catalog(str(tmp_path / "none*.qh7")).entries == []


def test_entry_fields(three):
    e = qc.QH7Catalog([three[0]]).entries[0]
    assert list(e) == ["path", "kind", "ncols", "names", "coltypes", "rows", "bounds", "size"]
    assert e["path"] == three[0] and e["kind"] == "qcolumnar" and e["ncols"] == 3
    assert e["names"] == ["ts", "v", "s"] and e["coltypes"] == [1, 2, 0] and e["rows"] == 3
    assert e["bounds"] == {0: (150, 300), 1: (150.5, 300.5)} and e["size"] == os.path.getsize(three[0])


def test_listed_paths(three, tmp_path):
    listed = [three[2], three[0], three[0]]
    cat = qc.QH7Catalog(listed)
    assert [e["path"] for e in cat.entries] == listed
    rows, st = cat.scan(select=["ts"])
    assert rows == [("0",), ("100",), ("150",), ("300",), ("150",), ("300",)]
    bad = tmp_path / "raw.qh7"
    bad.write_bytes(b"QH7\x02\xff\x02abc")
    with pytest.raises(qh7reader.NotQueryable):
        qc.QH7Catalog([three[0], str(bad)])
    with pytest.raises(FileNotFoundError):
        qc.QH7Catalog([str(tmp_path / "missing.qh7")])


@pytest.mark.parametrize("where,scanned,scannable", [
    ({"ts": (100, 200)}, [0, 2], True),
    ({"ts": (100, None)}, [0, 1, 2], True),
    ({"ts": (None, 50)}, [0, 1, 2], True),
    ({"ts": ("=", "42")}, [2], True),
    ({"ts": ("=", '"150"')}, [0], False),
    ({"ts": ("=", 300)}, [0, 1], True),
    ({"ts": (301, 400)}, [], True),
    ({"v": (100.5, 150.5)}, [0, 2], True),
    ({"v": (100.6, 150.4)}, [], True),
    ({"ts": ("abc", 5)}, [0, 1, 2], False),
    ({"s": (1, 2)}, [0, 1, 2], True),
    ({"s": ("=", "x9")}, [0, 1, 2], True),
    ({"c0": (0, 10)}, [2], True),
    ({"0": (0, 10)}, [2], True),
    ({"nope": (0, 10)}, [], True),
    ({"ts": (float("nan"), 10)}, [2], False),
    ({"ts": ("=", float("nan"))}, [0, 1, 2], False),
    ({"ts": (5,)}, [0, 1, 2], False),
    (None, [0, 1, 2], True),
    ({}, [0, 1, 2], True),
])
def test_skipping(three, where, scanned, scannable):
    cat = qc.QH7Catalog(three)
    assert [cat._file_can_match(e, where) for e in cat.entries] == [i in scanned for i in range(3)]
    if not scannable:
        return  # operands that the codec's own query refuses
    rows, st = cat.scan(where, ["ts"])
    assert st["files_scanned"] == len(scanned) and st["files_skipped"] == 3 - len(scanned)
    assert st["total_size"] == sum(os.path.getsize(p) for p in three)
    assert list(st) == ["files_total", "files_scanned", "files_skipped", "file_bytes_read", "total_size", "matched",
                        "verbatim_lines"]
    assert st["matched"] == len(rows)


def test_exact_integer_bounds(tmp_path):
    big = 2 ** 53 + 3
    p = ts_file(tmp_path, "big", big - 1, big)
    cat = qc.QH7Catalog([p])
    e = cat.entries[0]
    assert e["bounds"][0] == (big - 1, big)
    for lo in (big, str(big), f'"{big}"'):
        assert cat._file_can_match(e, {"ts": (lo, 2 ** 80)})
        assert cat._file_can_match(e, {"ts": ("=", lo)})
    assert not cat._file_can_match(e, {"ts": (big + 1, 2 ** 80)})
    rows, st = cat.scan({"ts": (big, 2 ** 80)}, ["ts"])
    assert rows == [(str(big),)] and st["files_scanned"] == 1


def test_missing_column_and_c_refs(tmp_path):
    a = ts_file(tmp_path, "a", 1, 5)
    b = make(tmp_path, "b", "other,c0\n1,2\n3,4\n")
    cat = qc.QH7Catalog([a, b])
    rows, st = cat.scan({"ts": (0, 9)})
    assert st["files_skipped"] == 1 and st["files_scanned"] == 1
    assert cat._idx(cat.entries[0], "c0") == 0 and cat._idx(cat.entries[1], "c0") == 1
    assert cat._idx(cat.entries[0], "-1") == -1 and cat._idx(cat.entries[0], "c3") is None
    with pytest.raises(ValueError):
        cat._idx(cat.entries[0], "--1")


def test_column_refs_name_the_column_the_files_reader_scans(three):
    # The catalog prunes by the column the range reader of each file then scans: a reference the
    # reader takes ("c" and digits of any script among them) names that column here too, so no
    # file that holds matching rows is left out.
    cat = qc.QH7Catalog(three)
    for ref in ("ts", '"ts"', "0", "\u0660", "c0", "C0", "c\u0660"):
        rows, st = cat.scan({ref: (150, 250)}, ["ts"])
        assert sorted(rows) == [("150",), ("201",)] and st["files_skipped"] == 1, ref
        assert [cat._idx(e, ref) for e in cat.entries] == [0, 0, 0], ref


def test_failures(three):
    cat = qc.QH7Catalog(three)
    with pytest.raises(IndexError):
        cat._file_can_match(cat.entries[0], {"ts": ("=",)})
    with pytest.raises(IndexError):
        cat._file_can_match(cat.entries[0], {"ts": ()})
    with pytest.raises(KeyError):
        cat.scan(select=["nope"])


def test_empty_and_schema(three):
    cat = qc.QH7Catalog([])
    assert cat.scan() == ([], {"files_total": 0, "files_scanned": 0, "files_skipped": 0, "file_bytes_read": 0,
                               "total_size": 0, "matched": 0, "verbatim_lines": 0})
    assert cat.schema() == {}
    s = qc.QH7Catalog(three).schema()
    assert s == {"files": 3, "kind": "qcolumnar", "columns": 3, "names": ["ts", "v", "s"], "total_rows": 9}
    assert qc.__doc__.splitlines()[0] == "Multi-file / partitioned scan with a zone-map catalog."


@pytest.mark.parametrize("x,want", [
    ("12", 12.0), (" 12 ", 12.0), ("1_000", 1000.0), ('"1e3"', 1000.0), ('"12', 1.0), (7, 7.0),
    (2.5, 2.5), ("abc", None), (None, None), ([1], None), ("inf", float("inf")),
])
def test_num(x, want):
    assert qc._num(x) == want


def test_num_overflow():
    with pytest.raises(OverflowError):
        qc._num(10 ** 400)


def test_json_lines_kept_verbatim_are_never_bounded_away(tmp_path):
    # the line whose keys come the other way round holds the only match, outside every zone map
    text = "".join('{"ts": %d, "s": "x"}\n' % t for t in range(10)) + '{"s": "y", "ts": 500}\n'
    p = make(tmp_path, "j", text, domain="qjson")
    cat = qc.QH7Catalog([p])
    assert cat.entries[0]["bounds"] == {}
    rows, st = cat.scan({"ts": (400, 600)}, ["s"])
    assert rows == [("y",)] and st["files_scanned"] == 1
