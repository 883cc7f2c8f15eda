"""Helpers of the Delta tiering tests: real tables written by deltalake, hand-written logs for
the replay, and child processes that run with the Delta library hidden."""
import json
import os
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq

CHILD_TIMEOUT = 180

# Runs delta_qh7's command line with `import deltalake` failing, as on a machine without it.
HIDDEN_CLI = ("import sys\nsys.modules['deltalake'] = None\nimport delta_qh7\n"
              "delta_qh7.main(sys.argv[1:])\n")


def part(i, n=4):
    """A small table whose rows differ by `i` (ints with a null, text with a comma and
    non-ASCII, floats, booleans)."""
    return pa.table({
        "id": pa.array([i * 100 + k for k in range(n)], pa.int64()),
        "name": pa.array([f"c{i},{k} \u00e9" if k != 1 else None for k in range(n)], pa.string()),
        "score": pa.array([i + k / 8 for k in range(n)], pa.float64()),
        "flag": pa.array([k % 2 == 0 for k in range(n)], pa.bool_()),
    })


def make_table(path, parts):
    """A Delta table of one data file per part (one append each)."""
    from deltalake import write_deltalake
    for t in parts:
        write_deltalake(str(path), t, mode="append")
    return str(path)


def write_log(table_dir, commits):
    """A _delta_log of commit files 0, 1, ...; each commit is a list of lines (dicts become
    JSON actions, text is written as it stands)."""
    log = os.path.join(table_dir, "_delta_log")
    os.makedirs(log, exist_ok=True)
    for v, lines in enumerate(commits):
        text = "".join((json.dumps(x) if isinstance(x, dict) else x) + "\n" for x in lines)
        with open(os.path.join(log, f"{v:020d}.json"), "w", encoding="utf-8") as f:
            f.write(text)
    return table_dir


def add(path):
    return {"add": {"path": path, "size": 1, "dataChange": True}}


def remove(path):
    return {"remove": {"path": path, "dataChange": True}}


def write_parquet(path, table):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pq.write_table(table, path)


def child_env():
    """The environment with PYTHONPATH entries made absolute, for children in another folder."""
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    return env


def run_hidden(args, cwd=None):
    """delta_qh7's command line in a child process without the Delta library."""
    return subprocess.run([sys.executable, "-c", HIDDEN_CLI, *args], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT, cwd=cwd, env=child_env())


def run_module(args, cwd=None):
    return subprocess.run([sys.executable, "-m", "delta_qh7", *args], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT, cwd=cwd, env=child_env())


def table_rows(path):
    """Every row of the Delta table as deltalake reads it, in a fixed order."""
    from deltalake import DeltaTable
    rows = pa.table(DeltaTable(path).to_pyarrow_table()).to_pylist()
    return sorted(rows, key=lambda r: repr(sorted(r.items())))


def chain_ok(ledger_text):
    """Recomputes every chain of a ledger: SHA-256 of the previous chain (empty at first) and
    the record's sorted JSON, with `chain` as the last member."""
    import hashlib
    prev = ""
    for line in ledger_text.splitlines():
        if not line.strip():
            continue
        rec = json.loads(line)
        if list(rec)[-1] != "chain":
            return False
        chain = rec.pop("chain")
        want = hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode()).hexdigest()
        if chain != want:
            return False
        prev = chain
    return True
