import math
import re
import os
import subprocess
import sys
import threading

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import qh7
import qh7reader

QUIET = dict(quiet=True, keep_queryable=True)


def make(tmp_path, name, text, domain="qcolumnar", **kw):
    src = tmp_path / (name + ".src")
    src.write_bytes(text.encode("latin-1") if isinstance(text, str) else text)
    out = tmp_path / (name + ".qh7")
    qh7.compress(domain, str(src), str(out), **QUIET, **kw)
    return str(out)


TABLE = "id,name,price\n" + "".join(f"{i},n{i % 7},{i * 1.25}\n" for i in range(1, 41))


@pytest.fixture
def table(tmp_path):
    return make(tmp_path, "t", TABLE, row_group=8)


def test_schema_and_names(table):
    r = qh7reader.QH7Reader(table)
    s = r.schema
    assert s == {"kind": "qcolumnar", "rows": 41, "structured": 41, "columns": 3, "row_groups": 6,
                 "row_group": 8, "coltypes": ["int", "text", "dec"]}
    import json
    json.dumps(s)
    assert r.column_names() == ["id", "name", "price"]
    rows, stats = r.scan(None, None)
    assert rows[0] == ("1", "n1", "1.25") and len(rows) == 40  # the header is never a row
    assert stats["matched"] == 40 and stats["total_block_bytes"] > 0


# JSON lines of three templates (67, 67 and 66 lines), and one line no template holds
LINES3 = "".join('{"id": %d, "v": %d.5}\n' % (i, i) if i % 3 == 0 else '{"name": "n%d", "k": [%d]}\n' % (i, i)
                 if i % 3 == 1 else '{"x": %d, "y": "s"}\n' % i for i in range(200)) + "bad\n"


@pytest.mark.parametrize("row_group,groups", [(None, 3), (8, 27)])
def test_a_multi_template_schema_says_its_own_row_groups(tmp_path, row_group, groups):
    s = qh7reader.QH7Reader(make(tmp_path, "j", LINES3, "qjson2", row_group=row_group)).schema
    assert s == {"kind": "qjson2", "rows": 201, "structured": 200, "columns": 6, "row_groups": groups,
                 "row_group": row_group or 16384, "coltypes": ["int", "dec", "text", "text", "int", "text"]}


@pytest.mark.parametrize("ref,want", [
    (0, 0), (2, 2), ("1", 1), ("002", 2), ("name", 1), ("price", 2), ("c0", 0), ("C2", 2),
    (True, 1),
    ("3", KeyError), (3, KeyError), (-1, KeyError), ("-1", KeyError), ("--1", KeyError),
    ("c3", KeyError), ("c", KeyError), ("nope", KeyError), ("", KeyError), (" name", KeyError),
])
def test_resolve(table, ref, want):
    r = qh7reader.QH7Reader(table)
    if want is KeyError:
        with pytest.raises(KeyError) as e:
            r.resolve(ref)
        assert str(e.value) == repr("unknown column/field " + repr(ref))
    else:
        assert r.resolve(ref) == want


def test_name_lookup_before_c_form(tmp_path):
    p = make(tmp_path, "c", "c2,x,y\na,1,2\nb,3,4\n")
    r = qh7reader.QH7Reader(p)
    assert r.resolve("c2") == 0 and r.resolve("c1") == 1


def ids(rows):
    return [int(r[0]) for r in rows]


@pytest.mark.parametrize("pred,want", [
    ({0: ("5", "7")}, [5, 6, 7]),
    ({0: (5, 7)}, [5, 6, 7]),
    ({0: (4.5, 7.5)}, [5, 6, 7]),          # non-integral bounds round inward
    ({0: ("4.5", "7.9")}, [5, 6, 7]),
    ({0: (None, 2)}, [1, 2]),
    ({0: ("", "2")}, [1, 2]),
    ({0: (39, "")}, [39, 40]),
    ({0: ("=", "7")}, [7]),
    ({0: ("=", 7.5)}, []),
    ({"price": (2.5, 5)}, [2, 3, 4]),
    ({2: ("=", "2.5")}, [2]),
    ({2: ("=", float("nan"))}, []),
    ({2: (float("nan"), None)}, []),
    ({1: ("=", "n3")}, [3, 10, 17, 24, 31, 38]),
    ({1: ("n5", "n6")}, [5, 6, 12, 13, 19, 20, 26, 27, 33, 34, 40]),  # text bounds by code point
    ({1: ("n6", None), 0: (None, 14)}, [6, 13]),
    ({1: ("10", None)}, list(range(1, 41))),   # a numeric-looking text orders as text on a text column
    ({1: (None, "10")}, []),
    ({"name": ("=", "n3"), "c1": ("=", "n4")}, [4, 11, 18, 25, 32, 39]),  # later key wins
    ({}, list(range(1, 41))),
])
def test_bound_kinds(table, pred, want):
    rows, stats = qh7reader.QH7Reader(table).scan(pred, None)
    assert ids(rows) == want
    assert stats["matched"] == len(want)


@pytest.mark.parametrize("pred", [{0: ("x", None)}, {"price": (None, ("<", "cheap"))}, {"id": ("1", "many")}])
def test_a_text_bound_that_is_no_number_on_a_number_column_is_an_error(table, pred):
    col = repr({0: "id"}.get(next(iter(pred)), next(iter(pred))))  # the column by its name
    with pytest.raises(ValueError, match=rf"^column {col} holds numbers, and '\w+' is no number$"):
        qh7reader.QH7Reader(table).scan(pred, None)


def test_pruning_and_projection(table):
    r = qh7reader.QH7Reader(table)
    rows, stats = r.scan({0: (8, 15)}, [2, 2, "name"])
    assert rows[0] == ("10.0", "10.0", "n1") and len(rows) == 8
    assert stats["groups_scanned"] == 1 and stats["groups_skipped"] == 5
    assert stats["bytes_read"] < stats["total_block_bytes"]
    rows, _ = r.scan({0: (1, 3)}, [])
    assert rows == [(), (), ()]


@pytest.mark.parametrize("text,names,first", [
    ("a,b\n1,2\n3,4\n", ["a", "b"], ("1", "2")),       # header: its cells fail the int type
    ("1,2\n3,4\n", [], ("1", "2")),                     # every numeric cell fits: no names
    ("x,y\np,q\n", ["x", "y"], ("p", "q")),              # all text: row 0 is names, as read_csv reads it
])
def test_header_rules(tmp_path, text, names, first):
    r = qh7reader.QH7Reader(make(tmp_path, "h", text))
    assert r.column_names() == names
    rows, _ = r.scan(None, None)
    assert (rows[0] if rows else None) == first


def test_qjson(tmp_path):
    p = make(tmp_path, "j", "".join(f'{{"a": {i}, "b": "v{i % 3}"}}\n' for i in range(30)), "qjson", row_group=10)
    r = qh7reader.QH7Reader(p)
    assert r.schema["kind"] == "qjson" and r.column_names() == ["a", "b"]
    assert r.resolve("b") == 1
    rows, stats = r.scan({"a": (3.5, "6")}, ["a"])
    assert rows == [("4",), ("5",), ("6",)] and stats["groups_skipped"] == 2
    # a text that is no number, on a column of numbers: the one error, for an equality as for a range
    for cond in [("=", "x"), ("x", None)]:
        with pytest.raises(ValueError, match="^column 'a' holds numbers, and 'x' is no number$"):
            r.scan({"a": cond}, None)
    rows, stats = r.scan({"b": ("v2", None), "a": (None, 10)}, [0])
    assert rows == [("2",), ("5",), ("8",)] and stats["matched"] == 3


@pytest.mark.parametrize("content,msg", [
    (b"", "is an empty file, not an QH-7 archive"),
    (b"hello,world\n", "is not an QH-7 file"),
    (b"QH7\x03\x03rest", "is a framed (--stream) archive, which has no queryable table (decompress it, or compress the source without --stream to query it)"),
    (b"QH7\x02", "is not a queryable (qcolumnar/qjson) file"),
    (b"QH7\x02\x04\x00", "is not a queryable (qcolumnar/qjson) file"),
    (b"QH7\x02\x0c\x00", "is not a queryable (qcolumnar/qjson) file"),
    (b"QH7\x02\xff\x00", "is not a queryable (qcolumnar/qjson) file"),
])
def test_refusals(tmp_path, content, msg):
    p = tmp_path / "f.qh7"
    p.write_bytes(content)
    with pytest.raises(qh7reader.NotQueryable) as e:
        qh7reader.QH7Reader(str(p))
    assert str(e.value) == repr(str(p)) + " " + msg
    assert not isinstance(e.value, ValueError)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        qh7reader.QH7Reader(str(tmp_path / "none.qh7"))


def test_threads_match_one(table):
    r = qh7reader.QH7Reader(table)
    queries = [({0: (i, i + 9)}, [1, 0]) for i in range(0, 40, 3)] + [({1: ("=", "n2")}, None)]
    want = [r.scan(*q) for q in queries]
    got, errors = {}, []

    def work(t):
        try:
            got[t] = [r.scan(*q) for q in queries for _ in range(3)][::3]
        except Exception as e:  # pragma: no cover
            errors.append(e)

    ts = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    assert not errors and all(got[t] == want for t in range(8))


def test_survives_replace_and_remove(tmp_path, table):
    r = qh7reader.QH7Reader(table)
    want = r.scan({0: (20, 22)}, None)
    other = make(tmp_path, "o", "q,w\n9,9\n")
    os.replace(other, table)
    assert r.scan({0: (20, 22)}, None) == want
    os.remove(table)
    assert r.scan({0: (20, 22)}, None) == want


def test_ceilings(table, monkeypatch):
    monkeypatch.setattr(qh7reader, "_MAX_BLOCK_OUT", 10)
    with pytest.raises(qh7.QH7Error):  # opening reads no block; the names are the first it reads
        qh7reader.QH7Reader(table).column_names()
    monkeypatch.setattr(qh7reader, "_MAX_BLOCK_OUT", 1 << 28)
    r = qh7reader.QH7Reader(table)
    monkeypatch.setattr(qh7reader, "_MAX_BLOCK_OUT", 10)
    with pytest.raises(qh7.QH7Error):
        r.scan(None, None)
    monkeypatch.setattr(qh7reader, "_MAX_STREAM_OUT", 4)
    with pytest.raises(qh7.QH7Error):
        qh7reader.QH7Reader(table)


def test_qjson_block_ceiling(tmp_path, monkeypatch):
    p = make(tmp_path, "j", "".join(f'{{"a": {i}}}\n' for i in range(50)), "qjson")
    r = qh7reader.QH7Reader(p)
    monkeypatch.setattr(qh7reader, "_MAX_BLOCK_OUT", 10)
    with pytest.raises(qh7.QH7Error):
        r.scan(None, None)


def test_damaged_archives_fail_cleanly(table, tmp_path):
    data = open(table, "rb").read()
    for cut in range(5, len(data), max(1, len(data) // 60)):
        for variant in (data[:cut], data[:cut] + bytes([data[cut] ^ 0x5A]) + data[cut + 1:]):
            p = tmp_path / "d.qh7"
            p.write_bytes(variant)
            try:
                r = qh7reader.QH7Reader(str(p))
                r.scan({0: (3, 30)}, None)
                r.scan(None, [1])
            except (ValueError, KeyError, IndexError, OSError):
                pass


@pytest.mark.parametrize("first", ["qh7reader", "qh7"])
def test_either_import_order_binds_one_class(first):
    second = "qh7" if first == "qh7reader" else "qh7reader"
    code = (f"import {first}, {second}, sys\n"
            "assert 'qh7' not in sys.modules or qh7._NotQueryableLike is qh7reader.NotQueryable\n"
            "assert qh7reader.NotQueryable.__bases__ == (Exception,)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    r = subprocess.run([sys.executable, "-c", "import qh7reader, sys; assert 'qh7' not in sys.modules"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


cell_int = st.integers(-50, 50)
cell_txt = st.text(alphabet="ab\"xé", max_size=3)
bound_val = st.one_of(st.none(), st.just(""), st.integers(-60, 60), st.floats(-60, 60, allow_nan=False),
                      st.integers(-60, 60).map(str), st.sampled_from(["a", "b", "x", "ab", '"a"']))


def model_num(v, lo, hi):
    def side(b, low):
        if b is None or b == "":
            return True
        try:
            f = float(b)
        except ValueError:
            return None
        return v >= math.ceil(f) if low else v <= math.floor(f)
    return side(lo, True), side(hi, False)


def read_cell(c):
    """A stored cell as the reader gives it: RFC 4180 quotes removed, empty unquoted as NULL."""
    if c == "":
        return None
    if len(c) >= 2 and c[0] == c[-1] == '"' and re.fullmatch(r'(?:[^"]|"")*', c[1:-1]):
        return c[1:-1].replace('""', '"')
    return c


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(rows=st.lists(st.tuples(cell_int, cell_txt), min_size=1, max_size=30), lo=bound_val, hi=bound_val,
       col=st.sampled_from([0, 1]), rg=st.integers(1, 7))
def test_scan_matches_brute_force(tmp_path, rows, lo, hi, col, rg):
    # the text in the middle: a last cell that opens a quote would start a record over the next line
    text = "n,t,z\n" + "".join(f"{a},{b},z\n" for a, b in rows)
    # (a cell that opens a quote it does not close makes the split quote-aware and the line no row)
    if any("," in b or "\n" in b or (b.startswith('"') and read_cell(b) == b) for _, b in rows):
        return
    p = make(tmp_path, "p", text, row_group=rg)
    r = qh7reader.QH7Reader(p)
    if r.schema["coltypes"] != ["int", "text", "text"]:
        return
    def no_number(b):
        try:
            float(b)
            return False
        except ValueError:
            return True
    if col == 0 and any(isinstance(b, str) and b.strip() and no_number(b) for b in (lo, hi)):
        with pytest.raises(ValueError, match="holds numbers"):  # a text bound on a number column
            r.scan({col: (lo, hi)}, [0, 1])
        return
    got, stats = r.scan({col: (lo, hi)}, [0, 1])
    want = []
    for a, b in rows:
        ok = True
        tb = read_cell(b)
        for bound, low in ((lo, True), (hi, False)):
            if bound is None or bound == "":
                continue
            try:
                f = float(bound) if not isinstance(bound, str) or bound.strip() else None
            except ValueError:
                f = None
            if f is None or (col == 1 and isinstance(bound, str)):  # text: compared with the read cell
                cell = str(a) if col == 0 else tb
                ok &= cell is not None and (cell >= bound if low else cell <= bound)
            elif col == 1:  # a number on a text column: the cells that read as numbers, by value
                try:
                    v = float(tb)
                except (TypeError, ValueError):
                    ok = False
                    continue
                ok &= v >= f if low else v <= f
            else:
                v = a
                ok &= v >= math.ceil(f) if low else v <= math.floor(f)
        if ok:
            want.append((str(a), tb))
    assert got == want and stats["matched"] == len(want)


def test_the_column_traits_of_a_damaged_archive_are_refused_as_damage(tmp_path):
    """The cells read for the columns' traits (the DuckDB binding types its columns by them) meet
    a damaged index as every read does: QH7Error "damaged archive: ...", never the codec's kinds."""
    from query_fixtures import container
    core, _ = qh7._split_integrity(open(make(tmp_path, "t", TABLE, row_group=8), "rb").read())
    streams = qh7.unpack(core[5:])
    del streams["traits"]  # the traits are read off the cells
    bad, refused = tmp_path / "bad.qh7", 0
    for at in range(len(streams["index"])):
        index = bytearray(streams["index"])
        index[at] ^= 0x40
        bad.write_bytes(container([(k, bytes(index) if k == "index" else v, 2) for k, v in streams.items()]))
        try:
            qh7reader.QH7Reader(str(bad))._column_traits()
        except qh7.QH7Error as e:
            assert str(e).startswith("damaged archive: ") and "Error" not in str(e), (at, e)
            refused += 1
    assert refused > len(streams["index"]) // 2
