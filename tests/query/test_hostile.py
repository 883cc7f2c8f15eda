"""Damaged archives opened and scanned by every reader, each in a child process: they may fail
with an exception, never crash."""
import os
import random
import subprocess
import sys

import pytest

from query_fixtures import TABLE, make, qh7

pytest.importorskip("qh7_rangereader")

CHILD = r"""
import os, sys, pathlib
sys.path[:0] = [{here!r}, os.path.join({here!r}, "qh7remote"), str(pathlib.Path({here!r}).parent)]  # the query fixtures, the server, the head builder
import qh7_rangereader, qh7_catalog, qh7_sql, qh7remote
qh7_rangereader._MAX_STREAM_OUT = qh7remote._MAX_STREAM_OUT = 1 << 24
qh7_rangereader._MAX_BLOCK_OUT = qh7remote._MAX_BLOCK_OUT = 1 << 24
qh7remote._TIMEOUT = 10
from test_remote import serve
root = pathlib.Path({root!r})
srv, base, seen = serve(root)
names = sorted(os.listdir(root))
for n in names:
    p = str(root / n)
    for step in (
        lambda: qh7_rangereader.RangeReader(p),
        lambda: qh7_rangereader.RangeReader(p).scan(),
        lambda: qh7_rangereader.RangeReader(p).scan({{0: (1, 5)}}, [0]),
        lambda: qh7_rangereader.RangeReader(p).column_names(),
        lambda: qh7_catalog.QH7Catalog([p]).scan({{0: (1, 5)}}),
        lambda: qh7_sql.run_sql(p, "SELECT * WHERE c0 BETWEEN 1 AND 9"),
        lambda: qh7remote.RemoteQH7(base + "/" + n, header_chunk=64).query(),
        lambda: qh7remote.RemoteQH7(base + "/" + n).query({{1: ("=", "n3")}}),
    ):
        try:
            step()
        except Exception:
            pass
srv.shutdown()
print("survived", len(names))
"""


def mutants(data, rng, n):
    out = []
    for _ in range(n):
        b = bytearray(data)
        kind = rng.randrange(4)
        if kind == 0:
            for _ in range(rng.randint(1, 4)):
                b[rng.randrange(len(b))] = rng.randrange(256)
        elif kind == 1:
            del b[rng.randrange(len(b)):]
        elif kind == 2:
            i = rng.randrange(len(b))
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        else:
            i = rng.randrange(5, 40)
            b[i:i + 10] = b"\xff" * 9 + b"\x7f"  # a huge varint in the directory
        out.append(bytes(b))
    return out


@pytest.mark.parametrize("domain,text", [
    ("qcolumnar", TABLE),
    ("qjson", "".join(f'{{"id": {i}, "s": "v{i % 3}"}}\n' for i in range(60))),
])
def test_mutated_archives_never_crash(tmp_path, domain, text):
    src = make(tmp_path, "good", text, domain=domain, row_group=8)
    data = open(src, "rb").read()
    root = tmp_path / "m"
    root.mkdir()
    rng = random.Random(f"{domain}-7")
    for i, m in enumerate(mutants(data, rng, 120)):
        (root / f"m{i:03d}.qh7").write_bytes(m)
    code = CHILD.format(here=os.path.dirname(__file__), root=str(root))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip() == "survived 120"
