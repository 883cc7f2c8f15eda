"""Pages built from real tables, opened in headless Chromium with the real WebAssembly block
reader: the rows a query shows are the rows a Python filter of the source gives."""
import csv
import io
import os
import pathlib
import random

import pytest

import qh7
import qh7_page
from page_browser import browser, opener  # noqa: F401

pytestmark = pytest.mark.timeout(300)

WASM = os.path.join(qh7_page.HERE, "demo", "wasm")


@pytest.fixture(autouse=True)
def real_reader():
    for f in ("qh7_block.js", "qh7_block.wasm"):
        if not os.path.isfile(os.path.join(WASM, f)):
            pytest.skip(f"block reader not built ({f} missing in {WASM})")


def build_page(tmp_path, name, text, **kw):
    src = tmp_path / name
    src.write_bytes(text if isinstance(text, bytes) else text.encode())
    out = tmp_path / (name + ".html")
    r = qh7_page.build(str(src), str(out), **kw)
    return out, r


def result_rows(o):
    return o.page.evaluate("RESULT.rows")


def make_table(n, seed=7):
    rnd = random.Random(seed)
    rows = []
    for i in range(n):
        rows.append([str(i), rnd.choice(["alpha", "Beta", "gamma ray", "delta"]) + f" {rnd.randrange(100)}",
                     f"{rnd.randrange(-5000, 5000) / 100}", str(rnd.randrange(-10 ** 6, 10 ** 6))])
    return rows


def test_rows_equal_a_python_filter_of_the_source(tmp_path, opener):
    rows = make_table(40_000)
    text = "id,label,amount,delta\n" + "".join(",".join(r) + "\n" for r in rows)
    out, r = build_page(tmp_path, "sales.csv", text)
    assert r["cols"] == ["id", "label", "amount", "delta"]
    o = opener(out).wait_open()
    ngroups = o.page.evaluate("nrg")
    assert o.page.evaluate("COLTYPES") == [1, 0, 2, 1] and ngroups >= 2
    assert "40,000 rows" in o.text("#chips")
    cases = [
        ([(0, "between", "100", "200")], "", lambda r: 100 <= int(r[0]) <= 200),
        ([(3, "ge", "900000")], "", lambda r: int(r[3]) >= 900000),
        ([(2, "le", "-49.5")], "", lambda r: float(r[2]) <= -49.5),
        ([(2, "between", "1.5", "1.75")], "", lambda r: 1.5 <= float(r[2]) <= 1.75),
        ([(1, "starts", "gamma"), (0, "le", "20000")], "", lambda r: r[1].startswith("gamma") and int(r[0]) <= 20000),
        ([(1, "eq", "beta 7", "", True)], "", lambda r: r[1].lower() == "beta 7"),
        ([(0, "ge", "30000")], "RAY 9", lambda r: int(r[0]) >= 30000 and "ray 9" in r[1].lower()),
    ]
    for conds, term, pred in cases:
        o.page.click("#clear")
        for i, c in enumerate(conds):
            o.cond(i, *c[:2], *c[2:])
        o.search(term)
        want = [x for x in rows if pred(x)]
        assert o.text("#count").startswith(f"{len(want):,} rows matched"), conds
        assert result_rows(o) == want[:5000], conds
    # a narrow integer range reads one group only
    o.page.click("#clear")
    o.cond(0, 0, "between", "100", "200")
    o.search()
    assert o.text("#count").endswith(f"· scanned 1/{ngroups} blocks, {ngroups - 1} skipped")
    # the downloaded archive restores the source, its label line too
    name, data = o.download("#dl")
    assert name == "sales.csv.qh7"
    a = tmp_path / "dl.qh7"
    a.write_bytes(data)
    qh7.decompress(str(a), str(tmp_path / "dl.csv"))
    assert (tmp_path / "dl.csv").read_text() == text


def test_twelve_thousand_rows_sorting_and_export(tmp_path, opener):
    rows = [[str(i % 13), f"t{i % 11}", f'say "{i}"'] for i in range(12_000)]
    text = "n,t,q\n" + "".join(",".join(r) + "\n" for r in rows)
    out, _ = build_page(tmp_path, "twelve.csv", text, title="</script><b>x", subtitle="__DATA_B64__")
    o = opener(out).wait_open()
    assert o.text("#title") == "</script><b>x" and o.text("#subtitle") == "__DATA_B64__"
    assert "12,000 rows" in o.text("#chips") and "3 columns" in o.text("#chips")
    assert o.text("#pageinfo") == "1–50 of 12,000"
    assert "(showing first 5,000)" in o.text("#count")
    heads = o.page.locator("#thead th")
    heads.nth(0).click()
    col = [r[0] for r in o.page.evaluate("SORTED")]
    assert col == sorted(col, key=int) and col.index("9") < col.index("10")
    heads.nth(1).click()
    col = [r[1] for r in o.page.evaluate("SORTED")]
    assert col == sorted(col) and col.index("t10") < col.index("t9")
    _, data = o.download("#csv")
    lines = data.decode().split("\n")
    assert len(lines) == 5_001 and lines[0] == "n,t,q"
    got = list(csv.reader(io.StringIO(data.decode())))[1:]
    assert sorted(map(tuple, got)) == sorted(map(tuple, o.page.evaluate("SORTED")))
    assert any('"say ""' in line for line in lines[1:])


def test_64_bit_values_and_wider(tmp_path, opener):
    top, low = 2 ** 63 - 1, -2 ** 63
    vals = [top, top - 1, top - 2, low, low + 1, 0, 5]
    out, _ = build_page(tmp_path, "big.csv", "v,w\n" + "".join(f"{v},x{v}\n" for v in vals))
    o = opener(out).wait_open()
    assert o.page.evaluate("COLTYPES")[0] == 1
    for op, a, b, want in [("eq", str(top - 1), "", [top - 1]), ("ge", str(top), "", [top]),
                           ("between", str(top - 2), str(top - 1), [top - 1, top - 2]),
                           ("le", str(low + 1), "", [low, low + 1]), ("ge", "1", "", [top, top - 1, top - 2, 5])]:
        o.page.click("#clear")
        o.cond(0, 0, op, a, b)
        o.search()
        assert sorted(int(r[0]) for r in result_rows(o)) == sorted(want), (op, a)

    wide = [10 ** 20, -(10 ** 20), 3, 2 ** 64]
    out, _ = build_page(tmp_path, "wide.csv", "v,w\n" + "".join(f"{v},y\n" for v in wide))
    o = opener(out).wait_open()
    o.cond(0, 0, "ge", "3")
    o.search()
    assert sorted(int(r[0]) for r in result_rows(o)) == sorted(v for v in wide if v >= 3)


def test_cells_that_are_not_utf8_and_archives_it_cannot_open(tmp_path, opener):
    body = b"".join(b"%d,caf\xe9 %d\n" % (i, i) if i % 2 else b"%d,ok %d\n" % (i, i) for i in range(40))
    out, _ = build_page(tmp_path, "bytes.csv", b"k,v\n" + body)
    o = opener(out).wait_open()
    assert [r[1] for r in result_rows(o)][:2] == ["ok 0", "caf\ufffd 1"]

    src = tmp_path / "t.csv"
    src.write_bytes(b"a,b\n1,2\n3,4\n")
    xz = tmp_path / "xz_backend.qh7"
    qh7.compress("qcolumnar", str(src), str(xz), quiet=True, keep_queryable=True)
    out = tmp_path / "xz.html"
    qh7_page.build(str(xz), str(out))
    o = opener(out)
    o.page.wait_for_selector(".chip.bad")
    assert o.text("#chips") == "This file is not a queryable QH-7 archive." and o.page.is_hidden("#ui")



# Sources that are no table: each line one cell of a one-column table, every line searchable,
# the download restoring the file byte for byte; binary data makes no page at all.
@pytest.mark.parametrize("name, col", [("events.jsonl", "record"), ("app.log", "line")])
def test_lines_of_a_source_that_is_no_table(tmp_path, opener, name, col):
    if name == "events.jsonl":
        data = (pathlib.Path(__file__).resolve().parents[3] / "samples" / "events.jsonl").read_bytes()
    else:
        data = "".join(f'{i} sshd[{i % 97}]: "quoted" line {i} \x1f something happened\r\n' for i in range(3000)).encode()
    lines = data.decode("utf-8").splitlines()
    out, r = build_page(tmp_path, name, data)
    assert r["cols"] == [col]
    o = opener(out).wait_open()
    assert f"{len(lines):,} rows" in o.text("#chips") and "1 column" in o.text("#chips")
    term = "dev175" if name == "events.jsonl" else "line 2345"
    o.search(term)
    want = [x for x in lines if term in x]
    assert want and o.text("#count").startswith(f"{len(want):,} rows matched")
    assert [row[0] for row in result_rows(o)] == want[:5000]
    dl, got = o.download("#dl")
    assert dl == name + ".qh7"
    (tmp_path / "dl.qh7").write_bytes(got)
    qh7.decompress(str(tmp_path / "dl.qh7"), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == data


def test_binary_source_makes_no_page(tmp_path):
    src = tmp_path / "blob.bin"
    src.write_bytes(bytes(range(256)) * 8)
    with pytest.raises(ValueError, match="blob.bin holds binary data"):
        qh7_page.build(str(src), str(tmp_path / "p.html"))
    assert sorted(os.listdir(tmp_path)) == ["blob.bin"]


def test_real_table_of_cities(tmp_path, opener):
    from conftest import shared_file
    src = shared_file("csv/geonames/cities15000.txt")
    out = tmp_path / "cities.html"
    r = qh7_page.build(str(src), str(out))
    lines = src.read_bytes().decode("utf-8").split("\n")[:-1]
    rows = [line.split("\t") for line in lines]
    o = opener(out).wait_open()
    types = o.page.evaluate("COLTYPES")
    assert f"{len(rows):,} rows" in o.text("#chips") and r["cols"] == []
    assert types[14] == 1  # population
    o.cond(0, 14, "between", "1000000", "2000000")
    o.search()
    want = [x for x in rows if 1_000_000 <= int(x[14]) <= 2_000_000]
    assert o.text("#count").startswith(f"{len(want):,} rows matched")
    assert result_rows(o) == want
    o.page.click("#clear")
    o.search("zürich")
    got = result_rows(o)
    assert got and got == [x for x in rows if any("zürich" in x[c].lower() for c, t in enumerate(types) if t == 0)]


def test_records_over_several_lines_come_back_whole(tmp_path, opener):
    # quoted line breaks in the middle and last columns, one continuation line with the table's
    # field count; the records stand between rows of the row groups, in line order
    rows = [[str(i), f"note {i}\nsecond, line" if i % 7 == 3 else f"n{i}", f"{i % 5}",
             f"a\n{i},b,c,d" if i % 11 == 5 else "é"] for i in range(300)]
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\n").writerows([["id", "note", "q", "tail"]] + rows)
    out, r = build_page(tmp_path, "notes.csv", buf.getvalue())
    o = opener(out).wait_open()
    assert "300 rows" in o.text("#chips")
    for conds, pred in [([], lambda x: True), ([(0, "between", "3", "40")], lambda x: 3 <= int(x[0]) <= 40),
                        ([(2, "eq", "3")], lambda x: x[2] == "3"), ([(1, "starts", "note 1")], lambda x: x[1].startswith("note 1"))]:
        o.page.click("#clear")
        for i, c in enumerate(conds):
            o.cond(i, *c)
        o.search()
        want = [x for x in rows if pred(x)]
        assert o.text("#count").startswith(f"{len(want):,} rows matched"), conds
        assert result_rows(o) == want, conds


def test_a_damaged_archive_shows_an_error_never_an_answer(tmp_path, opener):
    # an archive of the page's profile with one bit flipped at spread positions (directory, line
    # streams, index, blocks, trailer): the page opens with its answers unchanged only when the
    # damage changes nothing it reads, and says "verified lossless" only when the checksum holds
    rows = [[str(i), f"w{i % 13}", str(i * 7 % 101)] for i in range(3000)]
    src = tmp_path / "t.csv"
    src.write_text("".join(",".join(r) + "\n" for r in rows))
    good = tmp_path / "good.qh7"
    qh7.compress("qcolumnar", str(src), str(good), quiet=True, keep_queryable=True, backend=qh7.B_ZSTD,
                 block_backend="zstd", row_group=500)
    data = good.read_bytes()

    def answers(path):
        out = tmp_path / (path.name + ".html")
        try:
            qh7_page.build(str(path), str(out))
        except qh7.QH7Error as e:  # an archive that lost its trailer makes no page
            assert str(e) == "damaged archive: no integrity trailer (the file is cut)" and not out.exists()
            return str(e), None
        o = opener(out)
        o.page.wait_for_selector(".chip.bad, #ui:not(.hidden)")
        if o.page.is_hidden("#ui"):
            return o.text("#chips"), None
        got = [o.text("#count")]
        for conds in ([(2, "between", "10", "20")], [(1, "eq", "w3")]):
            o.page.click("#clear")
            for i, c in enumerate(conds):
                o.cond(i, *c)
            o.search()
            got.append((o.text("#count"), result_rows(o)))
        return o.text("#chips"), got

    chips, want = answers(good)
    assert "✓ verified lossless" in chips and want[1][1] == [r for r in rows if 10 <= int(r[2]) <= 20]
    refused = 0
    flips = [(5 + (len(data) - 6) * k // 19, 1 << (k % 8)) for k in range(20)]
    flips += [(data.index(name), 1) for name in (b"verbatim", b"row_modes", b"index")]  # stream names
    for k, (pos, bit) in enumerate(flips):
        bad = tmp_path / f"bad{k}.qh7"
        b = bytearray(data)
        b[pos] ^= bit
        bad.write_bytes(b)
        chips, got = answers(bad)
        if got is None:
            refused += 1
            assert "damaged" in chips, (pos, chips)
        else:
            assert got == want, (pos, chips)
            assert "✓ verified lossless" not in chips or bytes(b[-36:]) == data[-36:], (pos, chips)
    assert refused >= 18


def _duck(path, header, where="TRUE"):
    import duckdb

    con = duckdb.connect()
    try:
        rel = con.sql(f"SELECT * FROM read_csv('{path}', header={str(header).lower()}, all_varchar=true, "
                      f"delim=',', quote='\"') WHERE {where}")
        return rel.columns, [list(r) for r in rel.fetchall()]
    finally:
        con.close()


TEXT_ROWS = [[f"n{i}", ["oslo", "rome", "lima"][i % 3]] for i in range(250)]
NUM_ROWS = [[str(i), f"{(i * 37) % 1000 / 8}", f"w{i % 7}"] for i in range(250)]


@pytest.mark.parametrize("case, head, rows, sidecar, queries", [
    # every column text: the first row names the columns
    ("all_text", "name,city", TEXT_ROWS, False,
     [([], "", "TRUE"), ([(1, "eq", "rome")], "", "city = 'rome'"), ([], "n1", "name LIKE '%n1%'")]),
    # number columns under a text label line
    ("numbers", "id,amount,label", NUM_ROWS, False,
     [([], "", "TRUE"), ([(0, "between", "40", "120")], "", "CAST(id AS BIGINT) BETWEEN 40 AND 120"),
      ([(1, "le", "10")], "", "CAST(amount AS DOUBLE) <= 10"), ([(2, "eq", "w3")], "", "label = 'w3'")]),
    # numbers from the first line on: no header, every line a row
    ("headerless", None, NUM_ROWS, False,
     [([], "", "TRUE"), ([(0, "ge", "200")], "", "CAST(column0 AS BIGINT) >= 200")]),
    # text only, but the schema sidecar says the archive has no header line
    ("sidecar", None, TEXT_ROWS, True, [([], "", "TRUE"), ([(1, "eq", "oslo")], "", "column1 = 'oslo'")]),
])
def test_pages_of_archives_follow_the_header_rule(tmp_path, opener, case, head, rows, sidecar, queries):
    lines = ([head] if head else []) + [",".join(r) for r in rows]
    src = tmp_path / f"{case}.csv"
    src.write_text("".join(x + "\n" for x in lines))
    arc = tmp_path / f"{case}.qh7"
    qh7.compress("qcolumnar", str(src), str(arc), quiet=True, keep_queryable=True, backend=qh7.B_ZSTD,
                 block_backend="zstd", row_group=64)
    if sidecar:
        (tmp_path / f"{case}.qh7.schema.json").write_text('{"header": false}')
    out = tmp_path / f"{case}.html"
    qh7_page.build(str(arc), str(out))
    o = opener(out).wait_open()
    header = head is not None
    names, everything = _duck(src, header)
    ncols = len(rows[0])
    want_names = names if header else [f"col {i + 1}" for i in range(ncols)]
    assert o.page.evaluate(f"Array.from({{length: {ncols}}}, (_, i) => colName(i))") == want_names
    assert f"{len(everything):,} rows" in o.text("#chips")
    for conds, term, where in queries:
        o.page.click("#clear")
        for i, c in enumerate(conds):
            o.cond(i, *c)
        o.search(term)
        _, want = _duck(src, header, where)
        assert o.text("#count").startswith(f"{len(want):,} rows matched"), (case, where)
        assert result_rows(o) == want, (case, where)
    _, data = o.download("#csv")
    assert data.decode().split("\n")[0] == ",".join(want_names)


def test_a_page_of_a_text_table_leaves_its_label_line_out(tmp_path, opener):
    out, r = build_page(tmp_path, "people.csv", "name,city\nann,oslo\nbob,rome\n")
    o = opener(out).wait_open()
    assert "2 rows" in o.text("#chips") and result_rows(o) == [["ann", "oslo"], ["bob", "rome"]]
    assert o.page.evaluate("[colName(0), colName(1)]") == ["name", "city"]


def _qh7_query(arc, col, op, a, b):
    """The rows `qh7 query` answers for one page filter."""
    import subprocess
    import sys

    if op == "eq":
        args = ["--eq", f"{col}:{a}"]
    else:
        lo, hi = (a, b) if op == "between" else (a, "") if op == "ge" else ("", a)
        args = ["--where", f"{col}:{lo}:{hi}"]
    r = subprocess.run([sys.executable, "-m", "qh7", "query", str(arc), *args, "--limit", "100000"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return list(csv.reader(io.StringIO(r.stdout)))


def test_number_filters_answer_as_qh7_query(tmp_path, opener):
    # decimals at the bounds, ids past 2^53 and near 2^63, records over two lines (kept verbatim)
    amounts = ["0.1", "0.10000000000000001", "1234567890123456789.25", "1234567890123456789.3", "2.5", "-0.0025",
               "1e-7", "0.30000000000000004"]
    rows = [[str(i), amounts[i % len(amounts)], str(570_000_000_000_000_000 + (i - 300) * 10 ** 12),
             f"two\nlines {i}" if i % 97 == 5 else f"n{i}"] for i in range(600)]
    rows += [["9007199254740993", "0.3", str(2 ** 63 - 1), "wide"], ["-9007199254740993", "-0.3", str(-2 ** 63), "low"]]
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\n").writerows([["id", "amount", "tweet_id", "note"]] + rows)
    src = tmp_path / "n.csv"
    src.write_text(buf.getvalue())
    arc = tmp_path / "n.qh7"
    qh7.compress("qcolumnar", str(src), str(arc), quiet=True, keep_queryable=True, backend=qh7.B_ZSTD,
                 block_backend="zstd", row_group=100)
    out = tmp_path / "n.html"
    qh7_page.build(str(arc), str(out))
    o = opener(out).wait_open()
    assert o.page.evaluate("COLTYPES") == [1, 2, 1, 0]
    cases = [
        (1, "eq", "0.1", ""), (1, "ge", "1234567890123456789.3", ""), (1, "le", "0.1", ""),
        (1, "between", "0.30000000000000001", "0.30000000000000004"), (1, "eq", "1E-7", ""),
        (1, "between", "-2.5E-3", "2.5e0"), (0, "ge", "2.5", ""), (0, "between", "1e0", "3"),
        (0, "eq", "2.5", ""), (0, "ge", "9007199254740992.5", ""), (0, "le", "-9.007199254740993e15", ""),
        (2, "ge", "5.7e17", ""), (2, "between", "5.699999999999999995e17", "5.70000000000000001e17"),
        (2, "ge", "9223372036854775806.5", ""), (2, "le", "-9223372036854775808", ""),
    ]
    for col, op, a, b in cases:
        got = o.page.evaluate("c => runQuery([c], '')", {"col": col, "type": [1, 2, 1, 0][col], "op": op, "a": a,
                                                         "b": b, "nocase": False})
        want = _qh7_query(arc, col, op, a, b)
        assert got["err"] is None and got["matched"] == len(want), (col, op, a, b, got["err"])
        assert sorted(got["rows"]) == sorted(want), (col, op, a, b)
    # a bound that is no number is refused, as qh7 query refuses it
    got = o.page.evaluate("runQuery([{col: 0, type: 1, op: 'ge', a: '0x10', b: '', nocase: false}], '')")
    assert got["err"] == "column 'id' holds numbers, and '0x10' is no number" and got["rows"] == []
    # in the words of qh7 query, quoted as Python quotes a text
    for name, value in (("it's", "a\\b"), ('say "x"', "don't"), ("tab\there", "\x7f\xa0é")):
        got = o.page.evaluate("([n, v]) => NONNUM(n, v)", [name, value])
        assert got == f"column {name!r} holds numbers, and {value!r} is no number"


def test_filters_type_a_column_as_every_reader_does(tmp_path, opener):
    """Postal codes with leading zeros are text to a filter, whatever the codec stores (a decimal
    column), and a number column with empty cells is one of numbers, as qh7 query types them."""
    rows = [[str(i), ["007", "7", "0007", "08", "10"][i % 5], "" if i % 4 == 0 else f"{i * 37 % 100}.5"]
            for i in range(40)]
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\n").writerows([["id", "zip", "amount"]] + rows)
    src = tmp_path / "z.csv"
    src.write_text(buf.getvalue())
    arc = tmp_path / "z.qh7"
    qh7.compress("qcolumnar", str(src), str(arc), quiet=True, keep_queryable=True, backend=qh7.B_ZSTD,
                 block_backend="zstd", row_group=16)
    out = tmp_path / "z.html"
    qh7_page.build(str(arc), str(out))
    o = opener(out).wait_open()
    assert o.page.evaluate("COLTYPES") == [1, 2, 0] and o.page.evaluate("CMPTYPES") == [1, 0, 2]
    for col, op, a, b in [(1, "eq", "7", ""), (1, "eq", "007", ""), (2, "between", "10", "50.5"), (2, "ge", "90", "")]:
        got = o.page.evaluate("c => runQuery([c], '')", {"col": col, "type": [1, 0, 2][col], "op": op, "a": a,
                                                         "b": b, "nocase": False})
        want = _qh7_query(arc, col, op, a, b)
        assert got["err"] is None and sorted(got["rows"]) == sorted(want) and want, (col, op, a, b)
