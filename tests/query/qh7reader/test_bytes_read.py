"""What a query says it read is what it read: `qh7 query`'s statistics line against the reads the
process made of the archive (strace), and the reader's byte counts by query shape: opening reads
the head only, a column named by text reads the group-0 blocks once, no block is read twice."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import qh7
import qh7reader
from conftest import stream_directory

TABLE = "id,city,price,qty,note\n" + "".join(
    f"{i},c{i % 50},{(i * 37) % 10000 / 100:.2f},{i % 500},note {i * 7919 % 10 ** 6}\n" for i in range(20000))


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    d = tmp_path_factory.mktemp("bytes")
    src, arc = d / "t.csv", d / "t.qh7"
    src.write_text(TABLE)
    qh7.compress("qcolumnar", str(src), str(arc), quiet=True, keep_queryable=True, row_group=2048)
    return str(arc)


def group0_bytes(path):
    return sum(clen for _, clen, _, _ in r_entries(path)[:5])


def r_entries(path):
    from exact_qcolumnar import QueryableColumnar
    streams = qh7.unpack(qh7._split_integrity(open(path, "rb").read())[0], 5)
    c = QueryableColumnar()
    return c._parse_index(streams["index"], c._parse_meta(streams["meta"]))


def test_reader_counts_by_query_shape(table):
    g0 = group0_bytes(table)
    total = sum(clen for _, clen, _, _ in r_entries(table))
    r = qh7reader.QH7Reader(table)
    _, st = r.scan({0: (-5, -1)}, None)  # every group pruned, the column by number: nothing read
    assert st["bytes_read"] == 0 and st["groups_scanned"] == 0
    r = qh7reader.QH7Reader(table)
    _, st = r.scan({r.resolve("id"): (-5, -1)}, None)  # by name: the group-0 blocks, once
    assert st["bytes_read"] == g0
    r = qh7reader.QH7Reader(table)
    assert r.column_names() == ["id", "city", "price", "qty", "note"]
    rows, st = r.scan({}, None)  # a full scan after the names: every block once, the header left out
    assert st["bytes_read"] == st["total_block_bytes"] == total and len(rows) == 20000
    rows2, st2 = r.scan({}, None)  # the same answer and count again
    assert rows2 == rows and st2 == st


def read_by_strace(path, *args):
    """(bytes the command read from `path`, the command's standard error)."""
    log = os.path.join(os.path.dirname(path), "strace.log")
    r = subprocess.run(["strace", "-f", "-e", "trace=openat,read,pread64,dup", "-o", log,
                        sys.executable, "-m", "qh7", *args], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    fds, total = {}, 0
    for line in open(log):
        m = re.match(r"(\d+)\s+openat\(.*\"([^\"]*)\".*= (\d+)$", line)
        if m:
            fds[(m.group(1), m.group(3))] = m.group(2).endswith(os.path.basename(path))
            continue
        m = re.match(r"(\d+)\s+dup\((\d+)\)\s*= (\d+)$", line)
        if m and fds.get((m.group(1), m.group(2))):
            fds[(m.group(1), m.group(3))] = True
            continue
        m = re.match(r"(\d+)\s+(?:pread64|read)\((\d+),.*= (\d+)$", line)
        if m and fds.get((m.group(1), m.group(2))):
            total += int(m.group(3))
    return total, r.stderr


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("args", [
    ["--where", "0:-5:-1"], ["--where", "id:-5:-1"], ["--limit", "0"], ["--where", "qty:3:3", "--select", "id,note"],
    ["--eq", "city:c7", "--limit", "1"],
])
def test_statistics_line_counts_what_the_command_read(table, args):
    # the head a reader reads ends where the blocks body starts (no stream follows it)
    head = next(st.body for st in stream_directory(open(table, "rb").read()) if st.name == "blocks")
    got, err = read_by_strace(table, "query", table, *args)
    said = int(re.search(r"\| read ([\d,]+)/", err).group(1).replace(",", ""))
    assert got == head + said, (args, got, head, said)


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("query", ["SELECT id WHERE id < 0", "SELECT c0 WHERE c0 < 0", "SELECT *",
                                   "SELECT note WHERE qty = 3"])
def test_sql_statistics_line_counts_what_the_command_read(table, query):
    got, err = read_by_strace(table, "sql", table, query)
    said = int(re.search(r"\| read ([\d,]+)/", err).group(1).replace(",", ""))
    assert said == got, (query, got, said)  # the integrity trailer, never read, never counted


HEADER_CASES = {
    # name: (table text, sidecar says no header, answer of scan({}, [1]))
    "numeric header": ("id,name\n1,ann\n2,bob\n", False, [("ann",), ("bob",)]),
    "all text": ("name,city\nann,oslo\nbob,rome\n", False, [("oslo",), ("rome",)]),
    "no header line": ("1,ann\n2,bob\n", False, [("ann",), ("bob",)]),
    "sidecar, no header": ("name,city\nann,oslo\nbob,rome\n", True, [("city",), ("oslo",), ("rome",)]),
    "sidecar, numeric": ("1,ann\n2,bob\n", True, [("ann",), ("bob",)]),
}


@pytest.mark.parametrize("reader", ["QH7Reader", "RangeReader"])
@pytest.mark.parametrize("case", sorted(HEADER_CASES))
def test_header_told_lazily_and_counted(tmp_path, reader, case):
    """The header row is told apart from the traits stream, which records what the cells of the
    first row and of the rest are: no block is read for it, and a sidecar saying there is no header
    reads nothing either."""
    import qh7_rangereader
    text, headerless, want = HEADER_CASES[case]
    src, arc = tmp_path / "t.csv", tmp_path / "t.qh7"
    src.write_text(text)
    qh7.compress("qcolumnar", str(src), str(arc), quiet=True, keep_queryable=True)
    if headerless:
        (tmp_path / "t.qh7.schema.json").write_text('{"header": false}')
    entries = r_entries(str(arc))
    make = qh7reader.QH7Reader if reader == "QH7Reader" else qh7_rangereader.RangeReader
    if text[0].isdigit() or case == "numeric header":  # a numeric first column: every group pruned reads nothing
        _, st = make(str(arc)).scan({0: (-5, -1)}, [1])
        assert st["bytes_read"] == 0
    r = make(str(arc))
    rows, st = r.scan({}, [1])
    assert rows == want
    # the column read, and nothing else
    got = st["block_bytes_read"] if reader == "RangeReader" else st["bytes_read"]
    assert got == entries[1][1]
    rows2, st2 = r.scan({}, [1])  # told once: the second scan reads the column alone
    assert rows2 == want
    if reader == "RangeReader":
        assert st2["block_bytes_read"] == entries[1][1]
    names = r.column_names() or []
    assert names == ([] if headerless or case == "no header line" else text.split("\n")[0].split(","))
