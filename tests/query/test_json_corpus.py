"""The newline-delimited files among DuckDB's own JSON reader tests, through every door that takes
JSON lines, against DuckDB's read_json: the row count, a range on every number field and an
equality on a value of each field give DuckDB's counts. What the doors do not model is named in
KEPT, and every miss must fall in one of those classes."""
import contextlib
import gzip
import io
import json
import os
import re
import subprocess
import sys
from decimal import Decimal

import pytest

from conftest import SHARED_DATA

duckdb = pytest.importorskip("duckdb")
qh7 = pytest.importorskip("qh7")
import exact_qjson  # noqa: E402
import qh7_catalog  # noqa: E402
import qh7_duckdb  # noqa: E402
import qh7_rangereader  # noqa: E402
import qh7_sql  # noqa: E402
import qh7reader  # noqa: E402
import qh7remote  # noqa: E402

from range_server import serve  # noqa: E402

CORPUS = SHARED_DATA / "csv" / "duckdb-tests" / "json"

# What the doors do not model, by the file and the DuckDB type of the field a question is on.
KEPT = {
    # DuckDB reads a GeoJSON feature as a geometry with its properties as columns: no field of
    # the doors' stands for one of its columns (the row count is still DuckDB's)
    "geojson": lambda f, t: f.endswith((".geojson", ".geojsonl")) and t is not None,
    # an array or an object is one value to the doors, its JSON text; DuckDB compares lists,
    # structs and maps by their items
    "nested value": lambda f, t: t is not None and (t.endswith("]") or t.startswith(("STRUCT", "MAP", "JSON"))),
}

NUMBER_TYPES = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
                "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE"}


def newline_delimited():
    """The corpus files whose every line is one JSON object (a .gz file read inside)."""
    if not CORPUS.is_dir():
        return []
    out = []
    for root, _, names in os.walk(CORPUS):
        for n in sorted(names):
            p = os.path.join(root, n)
            raw = open(p, "rb").read()
            if p.endswith(".gz"):
                raw = gzip.decompress(raw)
            lines = [ln for ln in raw.split(b"\n") if ln.strip()]
            try:
                if lines and all(isinstance(json.loads(ln), dict) for ln in lines):
                    out.append(os.path.relpath(p, CORPUS))
            except ValueError:
                pass
    return sorted(out)


FILES = newline_delimited()


def leaf_paths(template):
    """The key path of each value of a template, in order: the template read as JSON with 0 for every value."""
    text = "0".join(template)
    paths = []

    def walk(v, path):
        if isinstance(v, list) and (not v or isinstance(v[0], tuple)):  # an object, as its pairs
            for k, x in v:
                walk(x, path + [k])
        elif isinstance(v, list):
            for x in v:
                walk(x, path)
        else:
            paths.append(path)

    walk(json.loads(text, object_pairs_hook=list), [])
    return paths


def top_keys(raw):
    """The top-level keys of the lines in order of first appearance (DuckDB's column order)."""
    keys = []
    for ln in raw.split(b"\n"):
        if ln.strip():
            for k, _ in json.loads(ln, object_pairs_hook=list):
                if k not in keys:
                    keys.append(k)
    return keys


def quote_ident(name):
    return '"' + name.replace('"', '""') + '"'


def sql_text(t):
    return "'" + t.replace("'", "''") + "'"


class Archive:
    """One corpus file: its archive, the questions asked of it and DuckDB's answers."""

    def __init__(self, rel, tmp):
        raw = open(CORPUS / rel, "rb").read()
        if rel.endswith(".gz"):
            raw = gzip.decompress(raw)
        self.rel = rel
        self.src = str(tmp / (rel.replace("/", "_").removesuffix(".gz")))
        open(self.src, "wb").write(raw)
        self.path = self.src + ".qh7"
        with contextlib.redirect_stdout(io.StringIO()):
            qh7.compress("qjson", self.src, self.path, quiet=True, keep_queryable=True)
        self.questions = []
        con = duckdb.connect()
        try:
            con.execute(f"CREATE TABLE t AS SELECT row_number() OVER () AS rn, * FROM read_json({sql_text(self.src)})")
        except duckdb.Error:
            return  # DuckDB does not read it (a key twice in one object): nothing to compare with
        self.rows = con.execute("SELECT count(*) FROM t").fetchone()[0]
        columns = [c[0] for c in con.execute("DESCRIBE t").fetchall()][1:]
        keys = top_keys(raw)
        reader = qh7reader.QH7Reader(self.path)
        template = exact_qjson.QueryableJSON._parse_template(qh7_rangereader.RangeReader(self.path)._streams["template"])
        cells = reader.scan({}, None)[0]
        # (what, column, pred for the doors, DuckDB's count, DuckDB type of the field)
        self.questions = [("rows", None, None, self.rows, None)]
        if self.kept(""):
            return  # the row count only
        types = dict(con.execute("SELECT column_name, column_type FROM (DESCRIBE t)").fetchall())
        for c, path in enumerate(leaf_paths(template)):
            rest = path
            if len(columns) == 1 and types[columns[0]].startswith("MAP") and path[0] not in columns:
                expr = quote_ident(columns[0])  # the records read as one map
            elif (len(keys) == len(columns) and path[0] in keys
                  and columns[keys.index(path[0])].lower().startswith(path[0].lower())):
                # the top-level keys in order, a name met again renamed with "_1"
                expr = quote_ident(columns[keys.index(path[0])])
                rest = path[1:]
            else:
                continue  # no column of DuckDB's stands for this field
            expr += "".join(f"[{sql_text(k)}]" for k in rest)
            dtype = con.execute(f"SELECT typeof({expr}) FROM t LIMIT 1").fetchone()[0]
            values = [r[c] for r in cells]
            k = next((i for i, v in enumerate(values) if v is not None), None)
            if k is None:
                continue
            # an equality on the value of one row: DuckDB compares its own reading of that row
            want = con.execute(f"SELECT count(*) FROM t WHERE {expr} = (SELECT {expr} FROM t WHERE rn = {k + 1})").fetchone()[0]
            self.questions.append((f"{path} = {values[k]!r}", c, ("=", values[k]), want, dtype))
            if dtype in NUMBER_TYPES:
                nums = sorted({v for v in values if v is not None}, key=Decimal)
                lo, hi = nums[len(nums) // 4], nums[(3 * len(nums)) // 4]
                want = con.execute(f"SELECT count(*) FROM t WHERE {expr} BETWEEN {lo} AND {hi}").fetchone()[0]
                self.questions.append((f"{path} in [{lo}, {hi}]", c, (lo, hi), want, dtype))

    def kept(self, dtype):
        return [name for name, test in KEPT.items() if test(self.rel, dtype)]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    if not FILES:
        pytest.skip(f"the JSON reader tests are not present at {CORPUS}")
    tmp = tmp_path_factory.mktemp("json")
    archives = [Archive(rel, tmp) for rel in FILES]
    return [a for a in archives if a.questions]


@pytest.fixture(scope="module")
def site(corpus):
    srv, base, _ = serve(os.path.dirname(corpus[0].path))
    yield base
    srv.shutdown()
    srv.server_close()


def sql_of(c, pred):
    if pred is None:
        return "SELECT *"
    col = f"c{c}"
    if pred[0] == "=":
        return f"SELECT {col} WHERE {col} = {sql_text(pred[1])}"
    return f"SELECT {col} WHERE {col} BETWEEN {pred[0]} AND {pred[1]}"


# Each door: (archive, column, pred) -> the number of rows it answers.
DOORS = {
    "QH7Reader": lambda a, c, s, base: len(qh7reader.QH7Reader(a.path).scan({c: s} if s else {}, None)[0]),
    "RangeReader": lambda a, c, s, base: len(qh7_rangereader.RangeReader(a.path).scan(where={c: s} if s else None)[0]),
    "catalog": lambda a, c, s, base: len(qh7_catalog.QH7Catalog([a.path]).scan(where={c: s} if s else None)[0]),
    "qh7remote": lambda a, c, s, base: len(
        qh7remote.RemoteQH7(f"{base}/{os.path.basename(a.path)}").query({c: s} if s else None, None)[0]),
    "read_qh7": lambda a, c, s, base: qh7_duckdb.read_qh7(a.path, where={c: s} if s else None)[0].num_rows,
    "sql": lambda a, c, s, base: len(qh7_sql.run_sql(a.path, sql_of(c, s))[0][0]),
}


@pytest.mark.parametrize("door", list(DOORS))
def test_every_door_answers_as_read_json(corpus, site, door):
    misses = []
    asked = 0
    for a in corpus:
        for what, c, pred, want, dtype in a.questions:
            asked += 1
            try:
                got = DOORS[door](a, c, pred, site)
            except Exception as e:  # noqa: BLE001 - a refusal is a miss like a wrong count
                got = f"{type(e).__name__}: {e}"
            if got != want and not a.kept(dtype):
                misses.append((a.rel, what, dtype, got, want))
    assert asked > 40
    assert misses == []


def cli_count(*args):
    r = subprocess.run([sys.executable, "-m", "qh7", *args], capture_output=True, text=True, timeout=120)
    m = re.search(r"^# matched ([\d,]+)", r.stderr, re.M)
    assert r.returncode == 0 and m, r.stderr
    return int(m.group(1).replace(",", ""))


def test_the_command_line_answers_as_read_json(corpus):
    sample = [a for a in corpus if a.rel in ("15601/fragment1.json", "bluesky.json.gz", "union.ndjson")]
    assert sample
    for a in sample:
        for what, c, pred, want, dtype in a.questions:
            if a.kept(dtype):
                continue
            if pred is None:
                args = []
            elif pred[0] == "=":
                args = ["--eq", f"{c}:{pred[1]}"]
            else:
                args = ["--where", f"{c}:{pred[0]}:{pred[1]}"]
            assert cli_count("query", a.path, *args, "--limit", "1") == want, (a.rel, what)
            assert cli_count("sql", a.path, sql_of(c, pred)) == want, (a.rel, what)
