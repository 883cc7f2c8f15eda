"""Headers and types as DuckDB's sniffer reads a CSV file: the header decision of small tables
against sniff_csv's HasHeader, and the faults users met (a headerless table of dates and
booleans, "" in a number column, NaN, number bounds on a text column, records over several lines
at the start) through every door against DuckDB's own answer."""
import ctypes
import os
import re
import subprocess
import sys

import pytest
from decimal import Decimal

duckdb = pytest.importorskip("duckdb")
qh7 = pytest.importorskip("qh7")
qh7reader = pytest.importorskip("qh7reader")
qh7_rangereader = pytest.importorskip("qh7_rangereader")
qh7_catalog = pytest.importorskip("qh7_catalog")
qh7_sql = pytest.importorskip("qh7_sql")
qh7_arrow = pytest.importorskip("qh7_arrow")
qh7remote = pytest.importorskip("qh7remote")
qh7_cloud = pytest.importorskip("qh7_cloud")

from block_fixtures import native_counts  # noqa: E402  (the page's block reader, built natively)
from query_fixtures import matched  # noqa: E402


def archive(tmp_path, text, name="t"):
    src, arc = tmp_path / f"{name}.csv", tmp_path / f"{name}.qh7"
    src.write_bytes(text.encode())
    qh7.compress("qcolumnar", str(src), str(arc), keep_queryable=True, quiet=True,
                 backend=qh7.B_ZSTD, block_backend="zstd")
    return str(src), str(arc)


def page_header(arc):
    header, rows, _ = native_counts(arc)
    return header, rows


# first lines and the rest of small tables: dates, times, timestamps, booleans, numbers and text
HEADERS = [
    "2020-01-01,true,abc\n2020-01-02,false,def\n2020-01-03,true,ghi\n",
    "d,b,t\n2020-01-02,false,def\n2020-01-03,true,ghi\n",
    "10:00,x\n11:30:05,y\n12:00:00.5,z\n",
    "at,x\n11:30:05,y\n12:00:00.5,z\n",
    "2020-01-01 10:00:00,1\n2020-01-02T11:00:00,2\n",
    "when,n\n2020-01-01 10:00:00,1\n2020-01-02T11:00:00,2\n",
    "01/02/2020,a\n13/02/2020,b\n",
    "day,a\n01/02/2020,a\n13/02/2020,b\n",
    "2020-02-30,a\n2020-01-01,b\n2020-01-02,c\n",
    "t,x\nf,y\nyes,z\n",
    "TRUE,x\nfalse,y\n",
    "1,x\ntrue,y\nfalse,z\n",
    "y,x\nn,y\n",
    "a,b\nc,d\ne,f\n",
    "x,1\ny,2\n",
    "007,1\n8,2\n9,3\n",
    "+5,1\n8,2\n",
    "inf,a\n1.5,b\n2,c\n",
    "1.5,a\n1,b\n2,c\n",
    "99999999999999999999,a\n1,b\n",
    "nan,a\n1.5,b\n",
    ",1\n,2\n,3\n",
    "x,1\n,2\n,3\n",
    "1\n\n\n",
    "x\n",
    "1\n",
    "a,,b\n",
    'id,n\n1,"919"\n2,""\n3,"10"\n',
    # numbers beside infinity words are DOUBLE to DuckDB (infinity words alone are dates)
    "0,0,0\n0,0,007\n007,inf,0\n",
    "x,y\n1,-Infinity\n2,INF\n",
    "5,a\ninf,b\n-inf,c\n",
    "+inf,a\n1,b\n+inf,c\n",
    # an infinity word before a column's first number: a date to DuckDB, which the number makes text
    "x,6\ny,inf\nz,7\n",
    "a, 6\nb,-inf\nc, 6\n",
    "x,6\ny,-Infinity\nz,\nw,7\n",
    "x,6\ny,7\nz,-inf\n",
    # a whole number past 64 bits is an integer to DuckDB, which a decimal or an exponent does not fit
    "0.5,x\n12345678901234567890,y\n1,z\n",
    "1e3,x\n12345678901234567890,y\n1,z\n",
    "18446744073709551615,.5\n18446744073709551615,-9223372036854775809\n",
    "0.5,x\n12345678901234567890,y\n1e3,z\n",
    # white space after an integer
    "a,b\n2, 6 \n3,7\n",
    # a column NULL in every row
    '0,"",0\n007,"",007\n',
    "a,b,\nc,d,\ne,f,\n",
    "a,b,\n1,2,\n3,4,\n",
    # a first line of empty cells above rows names the columns
    ",,\n123,a,b\n345,c,d\n",
    ",,\n,,\n",
    '"",""\n1,2\n',
    ",\n,\n1,2\n",
    "\n",
    # a date column reads its dates in the first order all of its other dates fit (year, day,
    # month first); a first date that reads only in another order is the header
    "1,10/18/2010\n2,6/2/2010\n",
    "1,18/10/2010\n2,6/2/2010\n",
    "1,6/2/2010\n2,10/18/2010\n3,6/2/2010\n",
    "1,18/10/2010\n2,10/18/2010\n3,6/2/2010\n",
    "1,2010-06-02\n2,6/2/2010\n",
    "1,6/2/2010\n2,2010-06-02\n",
    "1,13/06/02\n2,10/06/02\n",
    "1,06/13/02\n2,10/06/02\n",
    "1,10-18-2010\n2,6-2-2010\n",
    "1,10/18/2010 10:00:00\n2,6/2/2010 11:00:00\n",
    "1,infinity\n2,6/2/2010\n",
]


@pytest.mark.parametrize("text", HEADERS)
def test_the_header_is_the_one_duckdbs_sniffer_finds(tmp_path, text):
    src, arc = archive(tmp_path, text)
    want = duckdb.connect().execute("SELECT HasHeader FROM sniff_csv(?)", [src]).fetchone()[0]
    rows = duckdb.connect().execute(f"SELECT count(*) FROM read_csv('{src}')").fetchone()[0]
    assert bool(qh7_rangereader.RangeReader(arc).column_names()) == want
    assert len(qh7reader.QH7Reader(arc).scan({}, [0])[0]) == rows
    assert page_header(arc) == (int(want), rows + int(want))  # the page counts the header row among its rows


REPRO = {
    "dates": ("2020-01-01,true,abc\n2020-01-02,false,def\n2020-01-03,true,ghi\n", "c1", "= 'true'"),
    "empty": ('id,n\n1,"919"\n2,""\n3,"10"\n4,"336"\n', "n", "BETWEEN 100 AND 1000"),
    "nan_range": ("id,x\n1,nan\n2,1.5\n3,2\n4,3\n5,4\n", "x", ">= 2"),
    "nan_eq": ("id,x\n1,nan\n2,1.5\n3,2\n4,3\n5,4\n", "x", "= 'nan'"),
    "nan_below": ("id,x\n1,nan\n2,1.5\n3,2\n4,3\n5,4\n", "x", "<= 3"),
    "grammar": ("id,x\n1,007\n2,1.5\n3,3\n4,+5\n5,1_000\n6,inf\n7,abc\n", "x", ">= 2"),
    "grammar_text": ("id,x\n1,007\n2,1.5\n3,3\n4,+5\n5,1_000\n6,inf\n7,abc\n", "x", ">= '2'"),
    "records": ('"hello\nworld","5"\n"what,\n brings, you here\n , today","6"\n', "c1", ">= 5"),
    # a quoted or padded first line of a table without a header is a row inside its zone map
    "quoted_first": ('"7",x\n1,y\n2,z\n', "c0", "= 7"),
    "quoted_first_range": ('"7",a\n1,b\n2,c\n', "c0", ">= 5"),
    "padded_first": (" 7 ,a\n1,b\n2,c\n", "c0", "BETWEEN 6 AND 8"),
    "quoted_first_dec": ('"7.5",a\n1.5,b\n2.5,c\n', "c0", ">= 5"),
    "quoted_first_crlf": ('a,"7"\r\nb,1\r\nc,2\r\n', "c1", "= 7"),
    "nan_quoted_range": ("id,x\n1,nan\n2,1.5\n3,2\n", "x", ">= 'nan'"),
    "nan_quoted_below": ("id,x\n1,nan\n2,1.5\n3,2\n", "x", "<= 'nan'"),
}


DUCK_AS_NUMBER = {"grammar": "NOT regexp_matches(x, '^[+]|^-?0[0-9]|_|(?i)inf') AND TRY_CAST(x AS DOUBLE) >= 2"}


def reader_where(col, cond):
    m = re.fullmatch(r"(>=|<=|=|BETWEEN) (.+?)(?: AND (.+))?", cond)
    op, a, b = m.groups()
    # a quoted literal is a text bound, a bare one a number
    a = a.strip("'") if a.startswith("'") else Decimal(a)
    b = b if b is None else Decimal(b)
    return {"=": ("=", a), ">=": (a, None), "<=": (None, a), "BETWEEN": (a, b)}[op]


@pytest.mark.parametrize("case", sorted(REPRO))
def test_the_reproducers_answer_as_duckdb_in_every_door(tmp_path, case):
    text, col, cond = REPRO[case]
    src, arc = archive(tmp_path, text)
    con = duckdb.connect()
    names = [r[0] for r in con.execute(f"DESCRIBE SELECT * FROM read_csv('{src}')").fetchall()]
    duck_col = names[int(col[1:])] if re.fullmatch(r"c\d+", col) and col not in names else col
    # a number bound on a text column: the cells that DuckDB would read as numbers, by value
    duck = DUCK_AS_NUMBER.get(case, f'"{duck_col}" {cond}')
    want = con.execute(f"SELECT count(*) FROM read_csv('{src}') WHERE {duck}").fetchone()[0]
    idx = int(col[1:]) if duck_col != col else names.index(col)
    w = {idx: reader_where(col, cond)}
    got = {
        "QH7Reader": len(qh7reader.QH7Reader(arc).scan(w, [0])[0]),
        "RangeReader": len(qh7_rangereader.RangeReader(arc).scan(where=w, select=[0])[0]),
        "catalog": len(qh7_catalog.QH7Catalog([arc]).scan(where=w, select=[0])[0]),
        "bindings": qh7_arrow.to_arrow(arc, where=w).num_rows,
        "qh7_sql": len(qh7_sql.run_sql(arc, f"SELECT * WHERE {col} {cond}")[0][0]),
    }
    commands = [["sql", arc, f"SELECT * WHERE {col} {cond}"]]
    if case != "grammar":  # the command line's bounds are texts, which a text column compares as texts
        commands.append(["query", arc, *(["--eq", f"{idx}:{w[idx][1]}"] if w[idx][0] == "=" else
                                         ["--where", f"{idx}:{w[idx][0] or ''}:{w[idx][1] or ''}"])])
    for args in commands:
        r = subprocess.run([sys.executable, "-m", "qh7", *args], capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        got["qh7 " + args[0]] = matched(r.stderr)
    svc = qh7_cloud.CloudService(str(tmp_path / "store"))
    svc.store.put("t.csv", text.encode())
    got["store /sql"] = svc.run_sql(f"SELECT * FROM t.csv WHERE {col} {cond}")["row_count"]
    from range_server import serve
    srv, base, _ = serve(tmp_path)
    try:
        got["qh7remote"] = len(qh7remote.RemoteQH7(f"{base}/t.qh7").query(w, [0])[0])
    finally:
        srv.shutdown()
        srv.server_close()
    # a text bound on a text column is the text itself in the readers: only SQL's quoted literal
    # and the command line's bounds say so; the readers' own text bounds compare as text too
    assert got == dict.fromkeys(got, want), (case, want)


def test_a_quoted_empty_number_is_none_in_the_bindings(tmp_path):
    _, arc = archive(tmp_path, 'id,n\n1,"919"\n2,""\n3,"10"\n4,"336"\n')
    t = qh7_arrow.to_arrow(arc)
    assert t.column(1).to_pylist() == [919, None, 10, 336]


def test_records_over_several_lines_at_the_start_are_rows_of_their_fields(tmp_path):
    _, arc = archive(tmp_path, '"hello\nworld","5"\n"what,\n brings, you here\n , today","6"\n')
    rows, _ = qh7reader.QH7Reader(arc).scan({}, [0, 1])
    assert rows == [("hello\nworld", "5"), ("what,\n brings, you here\n , today", "6")]


@pytest.mark.parametrize("nan", [False, True])
def test_a_range_open_above_prunes_by_zone_maps_only_without_nan(tmp_path, nan):
    # nine groups of two rows (the header the first); a NaN is in no zone map, so a range open above
    # reads every group of a column that holds one
    cells = [f"{i}.5" for i in range(16)]
    if nan:
        cells[1] = "nan"
    src, arc = tmp_path / "t.csv", tmp_path / "t.qh7"
    src.write_text("x\n" + "\n".join(cells) + "\n")
    qh7.compress("qcolumnar", str(src), str(arc), keep_queryable=True, quiet=True, row_group=2)
    want = [c for c in cells if c == "nan" or float(c) >= 13]
    for door in ("QH7Reader", "RangeReader"):
        r = qh7reader.QH7Reader(arc) if door == "QH7Reader" else qh7_rangereader.RangeReader(arc)
        rows, st = r.scan({0: (Decimal(13), None)}, [0])
        assert [x[0] for x in rows] == want, door
        assert st["groups_scanned"] == (9 if nan else 2), door


# cells of one kind: a column of them is typed by DuckDB (DESCRIBE), and its first line is a header
# exactly when that type is text (a typed column's first cell fits it)
KIND_CELLS = ["true", "-inf", "+inf", "epoch", "-Infinity", "False", "t", "F", "yes", "NO", "y", "on", "1", "0", "1.5", "-0", "007", "+5", "1_000",
              "nan", "-nan", "inf", "Infinity", "1e3", "2020-01-01", "2020/1/2", "2020.01.01", "01/02/2020",
              "13/02/2020", "01-02-20", "99-01-01", "2020-13-01", "2020-02-30", "2020-02-29", "2019-02-29",
              "10:00", "1:00", "10:00:00.5", "25:00", "10:00:00 AM", "2020-01-01 10:00:00", "2020-01-01T10:00",
              "2020-01-01 10:00:00.123456", "2020-01-01T10:00:00Z", "2020-01-01 10:00:00+02",
              "2020-01-01 10:00:00 UTC", "2020-01-01 10", "01/02/2020 10:00:00", "Jan 1 2020", "20200101",
              " 2020-01-01", "abc"]


@pytest.mark.parametrize("cell", KIND_CELLS)
def test_a_column_of_one_kind_is_typed_as_duckdb_describes_it(tmp_path, cell):
    text = f"{cell}\n" * 3
    src, arc = archive(tmp_path, text)
    con = duckdb.connect()
    typ = con.execute(f"DESCRIBE SELECT * FROM read_csv('{src}', header=false)").fetchall()[0][1]
    assert bool(qh7_rangereader.RangeReader(arc).column_names()) == (typ == "VARCHAR"), typ


@pytest.mark.parametrize("text", ["", "\n"])
def test_an_empty_file_is_no_row_in_every_door(tmp_path, text):
    src, arc = archive(tmp_path, text)
    assert duckdb.connect().execute(f"SELECT count(*) FROM read_csv('{src}')").fetchone()[0] == 0
    got = {
        "QH7Reader": len(qh7reader.QH7Reader(arc).scan()[0]),
        "RangeReader": len(qh7_rangereader.RangeReader(arc).scan()[0]),
        "catalog": len(qh7_catalog.QH7Catalog([arc]).scan()[0]),
        "bindings": qh7_arrow.to_arrow(arc).num_rows,
        "qh7_sql": len(qh7_sql.run_sql(arc, "SELECT *")[0][0]),
        "page": page_header(arc)[1] - page_header(arc)[0],
    }
    for args in (["sql", arc, "SELECT *"], ["query", arc]):
        r = subprocess.run([sys.executable, "-m", "qh7", *args], capture_output=True, text=True, timeout=120)
        assert r.returncode == 0 and r.stdout == "", r.stderr
        got["qh7 " + args[0]] = matched(r.stderr)
    assert got == dict.fromkeys(got, 0)
    with open(src, "rb") as f:
        assert f.read() == text.encode()  # and the archive still gives the file back
    out = tmp_path / "back"
    qh7.decompress(arc, str(out))
    assert out.read_bytes() == text.encode()


# SQL number literals whose exponents pass 64 bits, against the values they stand for
HUGE = [
    ("c0 >= 1e9223372036854775808", 0),
    ("c0 >= 1E99999999999999999999", 0),
    ("c0 <= -1e9223372036854775808", 0),
    ("c0 > -1e9223372036854775808", 4),
    ("c0 >= 1e-9223372036854775809", 2),   # above 0, below every positive cell
    ("c0 <= -1e-9223372036854775809", 1),
    ("c0 = 1e-99999999999999999999", 0),
    ("c0 BETWEEN -1e-9223372036854775809 AND 1e-9223372036854775809", 1),
]


@pytest.mark.parametrize("table", ["c0,c1\n-3,a\n0,b\n5,c\n7,d\n", "c0,c1\n-3.5,a\n0,b\n5.25,c\n7,d\n"])
def test_number_literals_of_any_exponent_compare_exactly_in_every_sql_door(tmp_path, table):
    import qh7_mcp
    from block_fixtures import native_lib

    src, arc = archive(tmp_path, table)
    svc = qh7_cloud.CloudService(str(tmp_path / "store"))
    svc.store.put("t.csv", table.encode())
    L = native_lib()
    h = L.qh7q_open(arc.encode())
    try:
        for cond, want in HUGE:
            sql = f"SELECT * WHERE {cond}"
            got = {"run_sql": len(qh7_sql.run_sql(arc, sql)[0][0]),
                   "store /sql": svc.run_sql(f"SELECT * FROM t.csv WHERE {cond}")["row_count"]}
            for mod in ("qh7", "qh7_sql"):
                args = [sys.executable, "-m", mod] + (["sql"] if mod == "qh7" else []) + [arc, sql]
                r = subprocess.run(args, capture_output=True, text=True, timeout=120)
                assert r.returncode == 0, r.stderr
                got[mod] = matched(r.stderr)
            mcp = qh7_mcp.qh7_query(arc, sql)
            got["mcp"] = int(re.search(r"# matched (\d+)", mcp).group(1))
            # the page's number filter, given the literal's sides as typed
            m = re.fullmatch(r"c0 (>=|<=|>|=|BETWEEN) (\S+)(?: AND (\S+))?", cond)
            op, a, b = m.groups()
            lo, hi = {">=": (a, None), ">": (a, None), "<=": (None, a), "=": (a, a), "BETWEEN": (a, b)}[op]
            n = L.qh7q_rows_in_group(h, 0)
            keep = (ctypes.c_uint8 * n)()
            side = [(None, -1) if v is None else (v.encode(), len(v)) for v in (lo, hi)]
            assert L.qh7q_filter_number(h, 0, 0, *side[0], *side[1], keep, n) == n
            cells = [line.split(",")[0] for line in table.split("\n")[1:-1]]
            # (its sides are inclusive: no cell lies on these bounds)
            got["page"] = len([c for c, k in zip(["c0"] + cells, keep) if k])
            assert got == dict.fromkeys(got, want), (cond, want)
    finally:
        L.qh7q_close(h)


@pytest.mark.parametrize("cond", ["c0 = '007'", "c0 = '+5'", "c0 >= '1_000'", "c0 <= 'inf'"])
def test_a_quoted_bound_on_a_number_column_is_read_by_the_cells_grammar(tmp_path, cond):
    src, arc = archive(tmp_path, "c0,c1\n7,a\n5,b\n1000,c\n")
    lit = cond.split(" ", 2)[2].strip("'")
    want = f"column 'c0' holds numbers, and '{lit}' is no number"
    with pytest.raises(ValueError, match=re.escape(want)):
        qh7_sql.run_sql(arc, f"SELECT * WHERE {cond}")
    r = subprocess.run([sys.executable, "-m", "qh7", "sql", arc, f"SELECT * WHERE {cond}"],
                       capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", f"qh7: error: {want}\n")
    w = {0: ("=", lit)} if "=" in cond and "<" not in cond and ">" not in cond else \
        {0: (lit, None)} if ">" in cond else {0: (None, lit)}
    for door in (lambda: qh7reader.QH7Reader(arc).scan(w), lambda: qh7_rangereader.RangeReader(arc).scan(where=w),
                 lambda: qh7_catalog.QH7Catalog([arc]).scan(where=w)):
        with pytest.raises(ValueError, match=re.escape(want)):
            door()
    # as a number the same bound is what it says
    assert len(qh7_sql.run_sql(arc, "SELECT * WHERE c0 = 7")[0][0]) == 1
