"""Delimited tables through every door that names columns, against DuckDB's read_csv on the same
file with the README's own commands: an all-text header is names and no row, a ';' or TAB file is
split on its own delimiter, lines with another field count are named in the statistics, and printed
cells that hold the delimiter, a quote or a line break read back as they were."""
import csv
import hashlib
import io
import os
import subprocess
import sys

import duckdb
import pytest

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def run(*args, timeout=180):
    r = subprocess.run([sys.executable, "-m", *map(str, args)], capture_output=True, timeout=timeout, env=ENV)
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")


# ---- archives of inputs these doors do not change keep their bytes -------------------------------
# (the queryable tables recorded again when the codec began to write its column traits stream, and
# when it began to store a small one as it is; its other streams kept their bytes; all of them recorded
# again when the xz encoders began to fit their dictionary to their input, every archive keeping its size;
# the queryable tables once more when the traits stream took the kinds of the cells, two bytes per column)

def _pin_inputs(d):
    rows = ["id,city,price"] + [f"{i},{['oslo', 'rome', 'lima'][i % 3]},{i * 7 % 101}.{i % 10}" for i in range(3000)]
    (d / "pin_comma.csv").write_text("\n".join(rows) + "\n")
    (d / "pin_quoted.csv").write_text('name,note\n' + "".join(f'n{i},"a, b {i}"\n' for i in range(500)))
    (d / "pin.jsonl").write_text("".join('{"a": %d, "b": "x%d"}\n' % (i, i % 7) for i in range(2000)))
    rows = ["id;city;price"] + [f"{i};{['oslo', 'rome', 'lima'][i % 3]};{i * 7 % 101},{i % 10}" for i in range(3000)]
    (d / "pin_semi.csv").write_text("\n".join(rows) + "\n")


@pytest.mark.parametrize("args,digest", [
    (["qcolumnar", "pin_comma.csv", "--keep-queryable"], "7f71c057f5b33c437c5e7f070bac700b82b4737190d3eb8b2381dcd1aa115c4a"),
    (["qcolumnar", "pin_comma.csv", "--keep-queryable", "--stream"],
     "7f71c057f5b33c437c5e7f070bac700b82b4737190d3eb8b2381dcd1aa115c4a"),
    (["columnar", "pin_comma.csv"], "8cfb3e209c2bc58eabd569e0320ffc27698e0163e96e96bfe2ff41479a61a35c"),
    (["auto", "pin_comma.csv"], "8cfb3e209c2bc58eabd569e0320ffc27698e0163e96e96bfe2ff41479a61a35c"),
    (["qcolumnar", "pin_quoted.csv", "--keep-queryable"], "82931aecee15e041687400bd6fde0ac81b4281db736694b571e1882a81fce413"),
    (["auto", "pin.jsonl"], "063a4ceecf47a427329b53204e62276dcdcf6f9ca7e46691cf1fe1f255fd85b3"),
    (["qcolumnar", "pin_semi.csv", "--keep-queryable", "--delim", ";"],
     "25dd64242593f78a14c1a2b2655ad40f5c281b31535f1a9967affda939daf18e"),
    (["columnar", "pin_semi.csv", "--delim", ";"], "0cb56cfb216cf3ec0c711698c44f90d8f8b0da01e7d3d42846667fcd726752fb"),
])
def test_archives_of_untouched_inputs_keep_their_bytes(tmp_path, args, digest):
    _pin_inputs(tmp_path)
    out = tmp_path / "o.qh7"
    rc, _, err = run("qh7", "compress", args[0], tmp_path / args[1], out, *args[2:])
    assert rc == 0, err
    assert hashlib.sha256(out.read_bytes()).hexdigest() == digest


# ---- DuckDB's answer and each door's ----------------------------------------------------------------

import ast  # noqa: E402

import pyarrow.ipc as ipc  # noqa: E402
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

import qh7_catalog  # noqa: E402
import qh7_duckdb  # noqa: E402
import qh7_rangereader  # noqa: E402
import qh7reader  # noqa: E402

NOTE = "lines with another field count are not in this answer"


def duck(src, delim=None, where="", select="*"):
    """Rows of DuckDB's read_csv of the file, every value as its text (NULL as the empty text)."""
    opts = ", all_varchar=true, ignore_errors=true" + (f", delim='{delim}'" if delim else "")
    rel = duckdb.sql(f"SELECT {select} FROM read_csv('{src}'{opts}) {where}")
    return rel.columns, [["" if v is None else v for v in row] for row in rel.fetchall()]


def compress(src, arc, *extra):
    rc, out, err = run("qh7", "compress", "qcolumnar", src, arc, "--keep-queryable", *extra)
    assert rc == 0, err
    return out


def printed(out):
    """Rows a command printed, read back as RFC 4180 text."""
    return [r for r in csv.reader(io.StringIO(out))] if out else []


def query(arc, *args):
    rc, out, err = run("qh7", "query", arc, "--limit", "100000", *args)
    assert rc == 0, err
    return printed(out), err


def sql(arc, text):
    rc, out, err = run("qh7", "sql", arc, text)
    assert rc == 0, err
    return printed(out), err


def table_rows(table):
    cols = [table.column(i).to_pylist() for i in range(table.num_columns)]
    return [["" if v is None else str(v) for v in row] for row in zip(*cols)]


HEADERS = [
    ("name,city\nann,oslo\nbob,rome\n", ["name", "city"]),          # all text: the first line names
    ("ann,oslo\nbob,rome\ncid,paris\n", ["ann", "oslo"]),           # all text, no header meant: still names
    ("1,2\nann,oslo\nbob,rome\n", ["1", "2"]),                       # digits over text columns
    ("id,city\n1,oslo\n2,rome\n", ["id", "city"]),                   # a number column under its name
    ("1,oslo\n2,rome\n3,lima\n", None),                              # a number first row is data
    ("name\nann\nbob\n", ["name"]),
]


@pytest.mark.parametrize("text,names", HEADERS)
def test_every_door_reads_the_first_line_as_duckdb_does(tmp_path, text, names):
    src, arc = tmp_path / "t.csv", tmp_path / "t.qh7"
    src.write_text(text)
    compress(src, arc)
    cols, want = duck(src)
    assert (cols if names else None) == names  # the fixture holds what DuckDB says
    ncols = len(want[0])
    assert query(arc)[0] == want
    assert sql(arc, "SELECT " + ", ".join(f"c{i}" for i in range(ncols)))[0] == want
    first = text.split("\n")[0].split(",")[0]
    typed = duckdb.sql(f"DESCRIBE SELECT * FROM read_csv('{src}')").fetchall()[0][1]
    if typed != "VARCHAR" and not first.lstrip("-").isdigit():
        # a column of numbers under its name: an equality with a word is the user's mistake there
        rc, _, err = run("qh7", "query", arc, "--eq", f"0:{first}")
        assert rc == 2 and err.endswith(f"holds numbers, and {first!r} is no number\n"), err
    else:
        got, err = query(arc, "--eq", f"0:{first}")
        assert got == duck(src, where=f"WHERE \"{cols[0]}\" = '{first}'")[1], err
    r = qh7reader.QH7Reader(str(arc))
    assert (r.column_names() or None) == names and [list(x) for x in r.scan({}, None)[0]] == want
    rr = qh7_rangereader.RangeReader(str(arc))
    assert rr.column_names() == names and [list(x) for x in rr.scan()[0]] == want
    table, st = qh7_duckdb.read_qh7(str(arc))
    assert table_rows(table) == want and st["matched"] == len(want)
    con = duckdb.connect()
    qh7_duckdb.attach_qh7(con, "t", str(arc))
    assert con.sql("SELECT count(*) FROM t").fetchall() == [(len(want),)]
    rc, out, err = run("qh7_duckdb", arc)
    assert rc == 0, err
    assert ast.literal_eval(out.strip().splitlines()[-1]) == [(len(want),)]
    rc, _, err = run("qh7", "arrow", arc, tmp_path / "t.arrow")
    assert rc == 0, err
    with ipc.open_stream(str(tmp_path / "t.arrow")) as f:
        assert table_rows(f.read_all()) == want


@pytest.mark.parametrize("delim,name", [(";", "semi.csv"), ("\t", "tab.tsv"), ("|", "bar.txt")])
def test_named_table_codecs_find_the_delimiter(tmp_path, delim, name):
    src, arc = tmp_path / name, tmp_path / "t.qh7"
    rows = [["id", "price", "city"]] + [[str(i), f"{i},{i % 10}", ["oslo", "rome"][i % 2]] for i in range(60)]
    src.write_text("".join(delim.join(r) + "\n" for r in rows))
    out = compress(src, arc)
    assert f"[qcolumnar] delimiter={delim!r}  (found in the input" in out.splitlines()[0]
    assert qh7_rangereader.RangeReader(str(arc))._meta["delim"] == delim
    got, err = query(arc, "--where", "id:10:19", "--eq", "city:rome")
    assert got == duck(src, delim, "WHERE CAST(id AS INT) BETWEEN 10 AND 19 AND city = 'rome'")[1] and len(got) == 5
    assert NOTE not in err
    got = sql(arc, "SELECT price WHERE id BETWEEN 10 AND 19")[0]
    assert got == duck(src, delim, "WHERE CAST(id AS INT) BETWEEN 10 AND 19", "price")[1] and len(got) == 10
    rc, out, _ = run("qh7", "compress", "columnar", src, tmp_path / "c.qh7")
    assert rc == 0 and out.startswith(f"[columnar] delimiter={delim!r}")
    # --delim still forces one: the comma, here, makes most lines another field count
    out = compress(src, arc, "--delim", ",")
    assert "delimiter=" not in out
    assert qh7_rangereader.RangeReader(str(arc))._meta["delim"] == ","


def test_a_table_codec_says_when_the_input_shows_no_delimiter(tmp_path):
    src, arc = tmp_path / "one.txt", tmp_path / "t.qh7"
    src.write_text("alpha\nbeta\ngamma\n")
    assert "[qcolumnar] delimiter=','  (no other found in the input" in compress(src, arc)


RAGGED = "name;city\nann;oslo\nshort\nbob;rome;extra\ncid;\"a;b\"\ndan;\"two\nlines\"\n"


def test_lines_left_out_are_counted_by_every_reader_and_said(tmp_path):
    src, arc = tmp_path / "r.csv", tmp_path / "r.qh7"
    src.write_text(RAGGED)
    compress(src, arc)
    _, want = duck(src, ";")
    got, err = query(arc)
    assert got == want and f"| 2 {NOTE}" in err.splitlines()[-1]
    got, err = sql(arc, "SELECT c0, c1")
    assert got == want and f"| 2 {NOTE}" in err.splitlines()[-1]
    # a filter that matches nothing still says what the table leaves out
    assert f"2 {NOTE}" in query(arc, "--eq", "city:nowhere")[1]
    assert qh7reader.QH7Reader(str(arc)).scan({}, None)[1]["verbatim_lines"] == 2
    assert qh7_rangereader.RangeReader(str(arc)).scan()[1]["verbatim_lines"] == 2
    rr = qh7_rangereader.RangeReader(str(arc))
    streams = dict(rr._streams)
    assert rr._codec.query(streams, None, [0], read_block=rr._read_block)[1]["verbatim_lines"] == 2
    assert qh7_duckdb.read_qh7(str(arc))[1]["verbatim_lines"] == 2
    assert qh7_catalog.QH7Catalog([str(arc)]).scan()[1]["verbatim_lines"] == 2
    assert qh7_duckdb.attach_qh7(duckdb.connect(), "t", str(arc))["verbatim_lines"] == 2


def test_no_note_when_every_line_takes_part(tmp_path):
    src, arc = tmp_path / "t.csv", tmp_path / "t.qh7"
    src.write_text("a,b\n1,\"x\ny\"\n2,z\n")
    compress(src, arc)
    got, err = query(arc)
    assert got == [["1", "x\ny"], ["2", "z"]] and NOTE not in err
    assert qh7reader.QH7Reader(str(arc)).scan({}, None)[1]["verbatim_lines"] == 0
    # JSON lines kept verbatim are read and answered: no line of them is left out
    src, arc = tmp_path / "t.jsonl", tmp_path / "j.qh7"
    src.write_text('{"a": 1, "b": 2}\n' * 5 + '{"b": 3, "a": 4}\n')
    rc, _, err = run("qh7", "compress", "qjson", src, arc, "--keep-queryable")
    assert rc == 0, err
    got, err = query(arc)
    assert len(got) == 6 and NOTE not in err


PLAIN = st.text(alphabet="abcdefghij", min_size=1, max_size=6)


@st.composite
def tables(draw):
    delim = draw(st.sampled_from([",", ";", "\t"]))
    ncols = draw(st.integers(2, 3))
    special = st.builds(lambda w, k: [w + delim + w, w + '"' + w, w + "\n" + w, '"' + w][k], PLAIN, st.integers(0, 3))
    nrows = draw(st.integers(4, 12))
    rows = [[draw(PLAIN) for _ in range(ncols)]]
    for i in range(nrows):
        row = [draw(PLAIN) for _ in range(ncols)]
        if i % 3 == 1:  # at most a third of the records hold a cell that needs quotes
            row[-1] = draw(special)
        rows.append(row)
    records = []
    for r in rows:
        buf = io.StringIO()
        csv.writer(buf, delimiter=delim, lineterminator="\n").writerow(r)
        records.append(buf.getvalue())
    ragged = draw(st.lists(st.sampled_from(["zz", delim.join(["q"] * (ncols + 1))]), max_size=2))
    for k, line in enumerate(ragged):
        records.insert(2 + 2 * k, line + "\n")  # between records, never the first
    return delim, "".join(records), len(ragged)


@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tables())
def test_printed_answers_read_back_as_duckdb_reads_the_file(tmp_path, t):
    delim, text, nragged = t
    src, arc = tmp_path / "p.csv", tmp_path / "p.qh7"
    src.write_text(text)
    out = compress(src, arc)
    assert f"delimiter={delim!r}" in out.splitlines()[0]
    cols, want = duck(src, delim)
    got, err = query(arc)
    assert got == want
    assert (f"| {nragged} {NOTE}" in err) == (nragged > 0)
    names = ", ".join(f"c{i}" for i in range(len(cols)))
    got, err = sql(arc, f"SELECT {names}")
    assert got == want and (f"| {nragged} {NOTE}" in err) == (nragged > 0)
