"""Nested JSON fields: every door names them by their key path (`meta.id`), no two alike, and
answers by that name what DuckDB's read_json finds at the path."""
import json
import os
import random
import subprocess
import sys

import duckdb
import pytest

import qh7
import qh7_catalog
import qh7_rangereader
import qh7_sql
import qh7reader

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
NAMES = ["id", "meta.id", "meta.geo.lat", "user.id", "tags"]


def records(n, shuffle):
    r = random.Random(5)
    out = []
    for i in range(n):
        rec = {"id": i, "meta": {"id": i * 10 % 997, "geo": {"lat": r.randrange(-90, 90)}},
               "user": {"id": r.randrange(50)}, "tags": [{"id": i}]}
        if shuffle and i % 2:
            rec = {k: rec[k] for k in reversed(rec)}
        out.append(json.dumps(rec))
    return out


def cli(*args):
    r = subprocess.run([sys.executable, "-m", "qh7", *map(str, args)], capture_output=True, text=True, timeout=180,
                       env=ENV)
    assert r.returncode == 0, r.stderr
    return [line.split(",") for line in r.stdout.splitlines()]


@pytest.mark.parametrize("domain, shuffle", [("qjson", False), ("qjson2", True)])
def test_nested_fields_answer_by_their_key_path_in_every_door(tmp_path, domain, shuffle):
    src, arc = tmp_path / "n.jsonl", tmp_path / "n.qh7"
    src.write_text("\n".join(records(2500, shuffle)) + "\n")
    qh7.compress(domain, str(src), str(arc), keep_queryable=True, quiet=True, row_group=500)
    reader = qh7reader.QH7Reader(str(arc))
    assert reader.column_names() == NAMES or sorted(reader.column_names()) == sorted(NAMES)
    rel = f"read_json('{src}', format='newline_delimited')"
    want = sorted((str(a), str(b)) for a, b in duckdb.connect().execute(
        f"SELECT id, meta.id FROM {rel} WHERE meta.id BETWEEN 100 AND 140 AND user.id >= 25").fetchall())
    assert want

    def pairs(rows):
        return sorted((str(a), str(b)) for a, b in rows)

    where = {"meta.id": (100, 140), "user.id": (25, None)}
    assert pairs(reader.scan(where, ["id", "meta.id"])[0]) == want
    assert pairs(qh7_rangereader.RangeReader(str(arc)).scan(where=where, select=["id", "meta.id"])[0]) == want
    assert pairs(qh7_catalog.QH7Catalog([str(arc)]).scan(where, ["id", "meta.id"])[0]) == want
    sql = "SELECT id, meta.id WHERE meta.id BETWEEN 100 AND 140 AND user.id >= 25"
    assert pairs(qh7_sql.run_sql(str(arc), sql)[0][0]) == want
    assert pairs(cli("sql", arc, sql)) == want
    assert pairs(cli("query", arc, "--where", "meta.id:100:140", "--where", "user.id:25:", "--select", "id,meta.id",
                     "--limit", "100000")) == want
    # the top-level id is not the nested one
    assert cli("sql", arc, "SELECT meta.id WHERE id = 7")[0] == ["70"]
