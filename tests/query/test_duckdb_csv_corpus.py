"""DuckDB's own CSV reader tests as a new user meets them: every plain-dialect file (quote `"` or
none, no skipped or comment lines) that DuckDB reads with auto detection becomes a queryable
archive with the delimiter DuckDB's sniffer found, and the doors count what DuckDB counts: the
rows, a range on every number column and an equality on a text cell of every column. The
in-process doors answer for every file, the command line, the store's /sql, qh7remote and the
page's block reader for a sample. The misses that remain fall in the classes the doors do not
model, each named below and checked to be what it says."""
import csv
import io
import os
import pathlib
import re
import subprocess
import sys
from decimal import Decimal

import pytest

from conftest import SHARED_DATA
from query_fixtures import matched

duckdb = pytest.importorskip("duckdb")
qh7 = pytest.importorskip("qh7")
qh7reader = pytest.importorskip("qh7reader")
qh7_rangereader = pytest.importorskip("qh7_rangereader")
qh7_catalog = pytest.importorskip("qh7_catalog")
qh7_sql = pytest.importorskip("qh7_sql")
qh7_arrow = pytest.importorskip("qh7_arrow")

CORPUS = SHARED_DATA / "csv" / "duckdb-tests" / "csv"
NUMBER_TYPES = ("BIGINT", "DOUBLE", "INTEGER", "SMALLINT", "TINYINT", "HUGEINT", "UBIGINT")


def corpus_files():
    if not CORPUS.is_dir():
        return []
    return sorted(str(p.relative_to(CORPUS)) for p in CORPUS.rglob("*")
                  if p.is_file() and p.suffix in (".csv", ".tsv") and p.stat().st_size <= 200_000)


def sniff(path):
    """DuckDB's reading of the file, or None when it is not a plain-dialect file DuckDB reads."""
    con = duckdb.connect()
    try:
        r = con.execute("SELECT Delimiter, Quote, Escape, NewLineDelimiter, Comment, SkipRows, HasHeader, Columns "
                        "FROM sniff_csv(?)", [path]).fetchone()
        delim, quote, escape, nl, comment, skip, header, cols = r
        if quote not in ('"', "(empty)") or escape not in ('"', "(empty)") or comment != "(empty)" or skip:
            return None
        if nl not in ("\\n", "\\r\\n", "(empty)") or len(delim) != 1:
            return None
        rel = f"read_csv('{path}')"
        typed = con.execute(f"SELECT * FROM {rel}")
        rows = typed.fetchall()
        text = con.execute(f"SELECT * FROM read_csv('{path}', all_varchar=true, header={header})").fetchall()
    except duckdb.Error:
        return None
    types = [c["type"] for c in cols]
    raw = pathlib.Path(path).read_bytes()
    if b"\r" in raw.replace(b"\r\n", b""):
        return None  # bare CR line ends: a kept class, not a plain dialect
    return dict(delim=delim, header=header, types=types, rows=rows, text=text, quote=quote)


def questions(info):
    """(column, predicate for the readers, DuckDB's count) for the file."""
    rows, text, types = info["rows"], info["text"], info["types"]
    out = []
    for c, t in enumerate(types):
        vals = [r[c] for r in rows if r[c] is not None]
        if t in NUMBER_TYPES:
            nums = sorted(v for v in vals if v == v)  # NaN apart
            if nums:
                lo, hi = nums[len(nums) // 3], nums[(2 * len(nums)) // 3]
                lo_t, hi_t = str(Decimal(str(lo))), str(Decimal(str(hi)))
                want = sum(1 for v in vals if v == v and Decimal(str(lo)) <= Decimal(str(v)) <= Decimal(str(hi)))
                out.append((c, "range", (lo_t, hi_t), want))
            continue
        cells = [r[c] for r in text if r[c] is not None]
        if cells:
            v = cells[len(cells) // 2]
            if "\n" not in v and "\r" not in v:
                out.append((c, "eq", v, sum(1 for x in cells if x == v)))
    return out


FILES = corpus_files()


def rfc4180(raw, delim, quote):
    """Whether every double quote of the file is RFC 4180 quoting (a quote opens a field only at its
    start, a quoted field ends at its closing quote, "" inside stands for one) and the sniffer
    found that quoting."""
    if b'"' not in raw:
        return True
    if quote != '"':
        return False
    d = delim.encode("latin-1")
    i, n, start, inq = 0, len(raw), True, False
    while i < n:
        c = raw[i:i + 1]
        if inq:
            if c == b'"':
                if raw[i + 1:i + 2] == b'"':
                    i += 2
                    continue
                inq = False
                nxt = raw[i + 1:i + 2]
                if nxt not in (b"", d, b"\n", b"\r"):
                    return False  # text after the closing quote
            i += 1
            continue
        if c == b'"':
            if not start:
                return False  # a quote inside an unquoted field
            inq = True
        start = c in (d, b"\n", b"\r")
        i += 1
    return not inq  # a quote that never closes


def inexact_numbers(info):
    """Whether a number column holds a value binary64 does not hold as written (the doors compare
    the exact decimal, DuckDB its double)."""
    for c, t in enumerate(info["types"]):
        if t in ("DOUBLE",):
            for r in info["text"]:
                v = r[c]
                if v is not None and v.strip().lower().lstrip("+-") not in ("nan", "inf", "infinity"):
                    if Decimal(v.strip()) != Decimal(float(v)):
                        return True
    return False


# Files whose answers the doors do not give as DuckDB does, by the class that explains it: each a
# behaviour the doors keep, checked below to hold of the file and to still make a difference.
QUOTING = "quoting other than RFC 4180 (unescaped or unclosed quotes, text around a quoted field)"
INEXACT = "numbers binary64 does not hold as written (compared as exact decimals)"
KEPT = {
    "14512.csv": QUOTING,
    "afl/3977/case_5.csv": QUOTING,
    "afl/no_parameter/8.csv": QUOTING,
    "afl/no_parameter/9.csv": QUOTING,
    "afl/no_parameter/15.csv": QUOTING,
    "afl/no_parameter/19.csv": QUOTING,
    "afl/no_parameter/23.csv": QUOTING,
    "empty_space_start_value.csv": QUOTING,
    "rejects/unquoted/unquoted_last_value.csv": QUOTING,
    "big_number.csv": INEXACT,
}


def in_class(kind, path, info):
    raw = pathlib.Path(path).read_bytes()
    if kind == QUOTING:
        return not rfc4180(raw, info["delim"], info["quote"])
    return inexact_numbers(info)


@pytest.fixture(scope="session")
def corpus_archives(tmp_path_factory):
    """Archives made once per file, with DuckDB's reading of it."""
    made = {}
    root = tmp_path_factory.mktemp("corpus")

    def get(rel):
        if rel not in made:
            path = str(CORPUS / rel)
            info = sniff(path)
            if info is None:
                made[rel] = None
            else:
                arc = root / (rel.replace("/", "_") + ".qh7")
                qh7.compress("qcolumnar", path, str(arc), delimiter=info["delim"], keep_queryable=True, quiet=True,
                             backend=qh7.B_ZSTD, block_backend="zstd")
                made[rel] = (str(arc), info)
        return made[rel]
    return get


def count(rows):
    return len(rows)


def doors(arc):
    return {
        "QH7Reader": lambda w: len(qh7reader.QH7Reader(arc).scan(w, [0])[0]),
        "RangeReader": lambda w: len(qh7_rangereader.RangeReader(arc).scan(where=w, select=[0])[0]),
        "catalog": lambda w: len(qh7_catalog.QH7Catalog([arc]).scan(where=w, select=[0])[0]),
        "bindings": lambda w: qh7_arrow.to_arrow(arc, columns=None, where=w).num_rows,
    }


def sql_literal(kind, v):
    if kind == "range":
        return f"BETWEEN {v[0]} AND {v[1]}"
    return "= '" + v.replace("'", "''") + "'"


def answers(arc, info):
    """What each door answers against what DuckDB does: {(door, question): (got, want)} of misses."""
    miss = {}
    ncols = len(info["types"])
    want_rows = len(info["rows"])
    for door, ask in doors(arc).items():
        try:
            got = ask({})
        except Exception as e:  # noqa: BLE001  (a door's failure is a miss of its own)
            got = f"{type(e).__name__}: {e}"
        if got != want_rows:
            miss[(door, "rows")] = (got, want_rows)
    for c, kind, v, want in questions(info):
        w = {c: (v[0], v[1]) if kind == "range" else ("=", v)}
        for door, ask in doors(arc).items():
            try:
                got = ask(w)
            except Exception as e:  # noqa: BLE001
                got = f"{type(e).__name__}: {e}"
            if got != want:
                miss[(door, c, kind, v)] = (got, want)
        name = sql_column(arc, c)
        if "'" in str(v) or ncols == 0 or name is None:
            continue
        try:
            (rows, _), _ = qh7_sql.run_sql(arc, f"SELECT * WHERE {name} {sql_literal(kind, v)}")
            got = len(rows)
        except Exception as e:  # noqa: BLE001
            got = f"{type(e).__name__}: {e}"
        if got != want:
            miss[("qh7 sql", c, kind, v)] = (got, want)
    return miss


def sql_column(arc, c):
    """The column as SQL names it: its header name, or c0, c1, ... without a header; None when the
    name is no plain identifier or is not the only column of that name."""
    names = qh7_rangereader.RangeReader(arc).column_names()
    if not names:
        return f"c{c}"
    if c >= len(names):
        return None
    name = names[c]
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) or names.count(name) > 1:
        return None
    return name


@pytest.mark.parametrize("rel", FILES)
def test_a_duckdb_corpus_file_answers_as_duckdb(corpus_archives, rel):
    got = corpus_archives(rel)
    if got is None:
        pytest.skip("not a plain-dialect file DuckDB reads")
    arc, info = got
    miss = answers(arc, info)
    if rel in KEPT:
        assert in_class(KEPT[rel], str(CORPUS / rel), info), (rel, KEPT[rel])
        assert miss, f"{rel} now answers as DuckDB: take it off the kept list ({KEPT[rel]})"
        return
    assert not miss, miss


# The doors outside the process, on a sample: dates, times, timestamps, booleans, doubles, NULLs.
SAMPLE = ["aws_locations.csv", "hive-partitioning/hive_types/himym.csv", "real/ontime_sample.csv",
          "soccer_kaggle.csv", "sample-0.csv", "auto/time_date_timestamp.csv",
          "issue_13525/stat_stat_chars.csv", "auto_date/device_metadata_1.csv"]


def page_counts(arc):
    from block_fixtures import native_counts
    header, rows, records = native_counts(arc)
    return header, rows + records - max(header, 0)


@pytest.mark.parametrize("rel", SAMPLE)
def test_a_sample_answers_as_duckdb_outside_the_process(corpus_archives, tmp_path, rel):
    if not (CORPUS / rel).is_file():
        pytest.skip(f"shared data file not present: {CORPUS / rel}")
    qh7remote = pytest.importorskip("qh7remote")
    qh7_cloud = pytest.importorskip("qh7_cloud")
    from range_server import serve
    got = corpus_archives(rel)
    assert got is not None, rel
    arc, info = got
    assert page_counts(arc) == (int(info["header"]), len(info["rows"])), "page"
    svc = qh7_cloud.CloudService(str(tmp_path / "store"))
    svc.store.put("t.csv", (CORPUS / rel).read_bytes())
    (tmp_path / "t.qh7").write_bytes(pathlib.Path(arc).read_bytes())
    srv, base, _ = serve(tmp_path)
    try:
        remote = qh7remote.RemoteQH7(f"{base}/t.qh7")
        assert len(remote.query({}, [0])[0]) == len(info["rows"]), "qh7remote"
        assert svc.run_sql("SELECT * FROM t.csv")["row_count"] == len(info["rows"]), "store /sql"
        for c, kind, v, want in questions(info)[:4]:
            w = {c: (v[0], v[1]) if kind == "range" else ("=", v)}
            assert len(remote.query(w, [0])[0]) == want, ("qh7remote", c, v)
            name = sql_column(arc, c)
            if name is None or "'" in str(v):
                continue
            where = f"{name} {sql_literal(kind, v)}"
            assert svc.run_sql(f"SELECT * FROM t.csv WHERE {where}")["row_count"] == want, ("store /sql", where)
            for args in (["sql", arc, f"SELECT * WHERE {where}"],
                         ["query", arc, *(["--where", f"{c}:{v[0]}:{v[1]}"] if kind == "range" else ["--eq", f"{c}:{v}"])]):
                r = subprocess.run([sys.executable, "-m", "qh7", *args], capture_output=True, text=True, timeout=120)
                assert r.returncode == 0 and matched(r.stderr) == want, (args, r.stderr, want)
    finally:
        srv.shutdown()
        srv.server_close()
