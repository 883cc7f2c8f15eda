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

def _pin_inputs(d):
    rows = ["id,city,price"] + [f"{i},{['oslo', 'rome', 'lima'][i % 3]},{i * 7 % 101}.{i % 10}" for i in range(3000)]
    (d / "pin_comma.csv").write_text("\n".join(rows) + "\n")
    (d / "pin_quoted.csv").write_text('name,note\n' + "".join(f'n{i},"a, b {i}"\n' for i in range(500)))
    (d / "pin.jsonl").write_text("".join('{"a": %d, "b": "x%d"}\n' % (i, i % 7) for i in range(2000)))
    rows = ["id;city;price"] + [f"{i};{['oslo', 'rome', 'lima'][i % 3]};{i * 7 % 101},{i % 10}" for i in range(3000)]
    (d / "pin_semi.csv").write_text("\n".join(rows) + "\n")


@pytest.mark.parametrize("args,digest", [
    (["qcolumnar", "pin_comma.csv", "--keep-queryable"], "502e585b41af010e43730fe603796e1c0548dd698b0a9e4ca56cd8f402cea1ec"),
    (["qcolumnar", "pin_comma.csv", "--keep-queryable", "--stream"],
     "502e585b41af010e43730fe603796e1c0548dd698b0a9e4ca56cd8f402cea1ec"),
    (["columnar", "pin_comma.csv"], "b6ca2285faa8f06e0b201650a916dc5b41c88dad098eb868227c705b8be9ea08"),
    (["auto", "pin_comma.csv"], "b6ca2285faa8f06e0b201650a916dc5b41c88dad098eb868227c705b8be9ea08"),
    (["qcolumnar", "pin_quoted.csv", "--keep-queryable"], "eb96e1f250775a4d538c267f92d9c2864c23143f1d483726a72f601d8d0b87bf"),
    (["auto", "pin.jsonl"], "ceac12254c1825e75beeec386d73ce8954aaf2b189c6898622a9782761b83b35"),
    (["qcolumnar", "pin_semi.csv", "--keep-queryable", "--delim", ";"],
     "6c49832c303783dd90bf1f660ddabf04d642ee9315bd2fc04c6d540f181baea9"),
    (["columnar", "pin_semi.csv", "--delim", ";"], "ca8ea55214a30c0d5f4562d09fc9c8f80ab10a23a8f3cc62a9dbb92e09d3f816"),
])
def test_archives_of_untouched_inputs_keep_their_bytes(tmp_path, args, digest):
    _pin_inputs(tmp_path)
    out = tmp_path / "o.qh7"
    rc, _, err = run("qh7", "compress", args[0], tmp_path / args[1], out, *args[2:])
    assert rc == 0, err
    assert hashlib.sha256(out.read_bytes()).hexdigest() == digest
