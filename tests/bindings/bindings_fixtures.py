"""Shared helpers of the binding tests: a reader that serves given rows, the pure-Python
model of the Arrow conversion, the build tree's environment for child processes."""
import os
import subprocess
import sys
import types
from decimal import Decimal

import pyarrow as pa

try:
    import qh7reader
    HAVE_READER = hasattr(qh7reader, "QH7Reader")
except ImportError:
    HAVE_READER = False
if not HAVE_READER:
    # The module import needs a reader class to exist; every test that uses this path replaces
    # qh7_duckdb.QH7Reader with FakeReader below.
    _stub = types.ModuleType("qh7reader")

    class _Missing:
        def __init__(self, path):
            raise RuntimeError("qh7reader is not built")

    _stub.QH7Reader = _Missing
    _stub.NotQueryable = type("NotQueryable", (Exception,), {})
    sys.modules["qh7reader"] = _stub


class FakeReader:
    """Serves `rows` of an archive of len(coltypes) columns, projecting as a reader does and
    recording what it was asked."""

    calls = []

    def __init__(self, coltypes, rows, stats=None):
        self.coltypes, self.rows, self.stats = coltypes, rows, stats or {"matched": len(rows)}

    def __call__(self, path):
        self.path = path
        return self

    @property
    def schema(self):
        return {"columns": len(self.coltypes), "coltypes": list(self.coltypes)}

    def scan(self, preds, proj):
        FakeReader.calls.append((preds, proj))
        if proj is None:
            return [tuple(r) for r in self.rows], self.stats
        return [tuple(r[i] for i in proj) for r in self.rows], self.stats


def csv_number_form(x):
    """Whether DuckDB's read_csv reads a number of this form: ASCII, no underscore, no plus
    sign, no leading zero before a digit, not the word inf or infinity."""
    t = x.strip(" \t\n\v\f\r")
    return (x.isascii() and "_" not in x and t != "" and t[0] != "+" and not (t[:1] == "0" and t[1:2].isdigit())
            and t.lstrip("-").lower() not in ("inf", "infinity"))


def kind_of(cells, word):
    """A column's kind from all of its cells other than NULL: int when all convert with int()
    within 64 bits, else double when float64 holds every one's value exactly, else string; a
    cell without a number's form to DuckDB's read_csv makes it string. No cells: the archive's
    word."""
    vals = [x for x in cells if x is not None]
    if not vals:
        return word
    if not all(isinstance(x, str) and x.isascii() and csv_number_form(x) for x in vals):
        return "string"

    def int64(x):
        try:
            v = int(x)
        except ValueError:
            return False
        return -2**63 <= v < 2**63

    def exact(x):
        try:
            f = float(x)
        except ValueError:
            return False
        if f != f:
            return True
        if f in (float("inf"), float("-inf")):
            return False
        return Decimal(x.strip()) == Decimal(repr(f))
    if all(int64(x) for x in vals):
        return "int"
    return "double" if all(exact(x) for x in vals) else "string"


def model_read(coltypes, rows, columns=None, where=None, names=None, types=None):
    """What the Arrow conversion gives, written the plain way (the reference semantics)."""
    n = len(coltypes)
    eff = names if names else [f"c{i}" for i in range(n)]

    def res(c):
        if isinstance(c, str):
            if c not in eff:
                raise ValueError(f"unknown column {c!r}")
            return eff.index(c)
        return c if isinstance(c, int) else int(c)

    proj = None if columns is None else [res(c) for c in columns]
    if where:
        {res(k): v for k, v in where.items()}
    got = FakeReader(coltypes, rows).scan(None, proj)[0]
    out = proj if proj is not None else list(range(n))
    cols = list(zip(*got)) if got else [[] for _ in out]
    whole = list(zip(*rows)) if rows else [[] for _ in coltypes]
    d = {}
    for j, c in enumerate(out):
        name = eff[c]
        cells = cols[j]
        # the type comes from every cell of the archive's column, whatever was kept
        w = (types or {}).get(name) or kind_of(whole[c], {"int": "int", "dec": "double"}.get(coltypes[c], "string"))
        if w == "int":
            arr = pa.array([None if x is None else int(x) for x in cells], pa.int64())
        elif w in ("double", "float"):
            arr = pa.array([None if x is None else float(x) for x in cells], pa.float64())
        else:
            arr = pa.array(list(cells), pa.string())
        d[name] = arr
    return pa.table(d)


def outcome(fn):
    """The table's schema and values as comparable text, or the error's kind and message."""
    try:
        t = fn()
    except Exception as e:  # noqa: BLE001 - the error is the result being compared
        return ("error", type(e).__name__, str(e))
    return ("table", str(t.schema), repr(t.to_pydict()), t.num_rows)


ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
    return env


def run_module(module, *args, cwd=None, timeout=300):
    return subprocess.run([sys.executable, "-m", module, *args], capture_output=True, text=True,
                          cwd=cwd, env=child_env(), timeout=timeout)
