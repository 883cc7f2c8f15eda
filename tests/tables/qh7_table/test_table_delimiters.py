"""A table reads a batch as a table: its delimiter found as automatic selection finds it (or
given), quoted fields kept whole, and a scan on a column the table lacks named in one line."""
import pytest

import qh7_table

from tables_fixtures import run_module, write

BATCHES = [
    (";", 'id;city;n\n1;"Bergen, Vestland";5\n2;Oslo;6\n3;"Tromsø";7\n4;"say ""hi""; ok";8\n'),
    ("\t", "id\tcity\tn\n1\tBergen, Vestland\t5\n2\tOslo\t6\n3\t\"Tromsø\"\t7\n4\t\"a\tb\"\t8\n"),
    ("|", 'id|city|n\n1|"Bergen, Vestland"|5\n2|Oslo|6\n3|Tromsø|7\n4|x|8\n'),
    (",", 'id,city,n\r\n1,"Bergen, Vestland",5\r\n2,Oslo,6\r\n3,Tromsø,7\r\n4,"x,y",8\r\n'),
]


@pytest.mark.parametrize("delim,text", BATCHES)
def test_append_finds_the_delimiter_and_keeps_quoted_fields(tmp_path, delim, text):
    import duckdb
    src = write(tmp_path / "b.csv", text.encode())
    t = qh7_table.AppendableTable(str(tmp_path / "T"))
    t.append_csv(src)
    rows, _ = t.scan(where={"n": (5, 8)}, select=["id", "city", "n"])
    want = duckdb.sql(f"SELECT * FROM read_csv('{src}', all_varchar=true)").fetchall()
    assert rows == want and len(want) == 4
    # the same through the command line, with the delimiter given
    r = run_module("qh7_table", [str(tmp_path / "U"), "append", src, "--delim", "\\t" if delim == "\t" else delim])
    assert r.returncode == 0, r.stderr
    assert qh7_table.AppendableTable(str(tmp_path / "U")).scan(select=["city"])[0] == [(w[1],) for w in want]


def test_a_given_delimiter_wins_where_the_head_cannot_tell(tmp_path):
    src = write(tmp_path / "b.csv", b'a;b\n1;"x;y"\n')  # two lines: too few to detect
    t = qh7_table.AppendableTable(str(tmp_path / "T"))
    t.append_csv(src, delim=";")
    assert t.scan(where={"a": (1, 1)})[0] == [("1", "x;y")]
    for bad in ("", "xx", "\\n"):
        with pytest.raises(ValueError, match="^delim must"):
            t.append_csv(src, delim=bad)
    assert t.stats()["segments"] == 1


@pytest.mark.parametrize("args,code,line", [
    (["scan", "7:6:7"], 2, b"qh7_table: error: no column 7 (the table has 3 columns: id, city, n)\n"),
    (["scan", "-1:6:7"], 2, b"qh7_table: error: no column -1 (the table has 3 columns: id, city, n)\n"),
    (["scan", "nope:6:7"], 2, b"qh7_table: error: no column 'nope' (the table has 3 columns: id, city, n)\n"),
    (["append", "x.csv", "--delim"], 2, b"qh7_table: error: argument --delim: expected one argument\n"),
    (["append", "x.csv", "--delim="], 2, b"qh7_table: error: argument --delim: must not be empty\n"),
    (["scan", "2:6:7"], 0, b""),
    (["scan", "c2:6:7"], 0, b""),
    (["scan", "n:6:7"], 0, b""),
])
def test_scan_names_a_column_the_table_lacks(tmp_path, args, code, line):
    src = write(tmp_path / "b.csv", BATCHES[0][1].encode())
    qh7_table.AppendableTable(str(tmp_path / "T")).append_csv(src)
    r = run_module("qh7_table", [str(tmp_path / "T"), *args])
    assert (r.returncode, r.stderr) == (code, line)
    if code == 0:
        assert r.stdout.startswith(b"2 rows; ")


def test_compaction_keeps_the_split_of_its_batches(tmp_path):
    t = qh7_table.AppendableTable(str(tmp_path / "T"))
    t.append_csv(write(tmp_path / "a.csv", BATCHES[0][1].encode()))
    t.append_csv(write(tmp_path / "b.csv", b'5;"Molde, Romsdal";9\n'))
    before = t.scan(where={2: (5, 9)}, select=[1])[0]  # a batch without a header has no names
    t.compact()
    assert len(t.segment_paths()) == 1
    assert t.scan(where={2: (5, 9)}, select=[1])[0] == before
    assert before[-1] == ("Molde, Romsdal",) and len(before) == 5
