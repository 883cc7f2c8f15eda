"""A watch ledger that a crash cut short, or that holds any line that is no event: the ledger
check names the damaged line and fails, and no scan archives anything until it is repaired."""
import json
import subprocess
import sys

import pytest

qh7_watch = pytest.importorskip("qh7_watch")

LEDGER = ".qh7_watch_ledger.jsonl"


def cli(*args):
    return subprocess.run([sys.executable, "-m", "qh7_watch", *map(str, args)], capture_output=True, text=True,
                          timeout=180)


def good_ledger(root, n=3):
    w = qh7_watch.Watcher(str(root), 0)
    for i in range(n):
        w._log("tier", json.dumps({"file": f"f{i}.csv"}))
    return root / LEDGER


# how the ledger is damaged, the line named
DAMAGE = [
    ("cut inside the last line", lambda t: t[:-25], 3),
    ("cut inside the first line", lambda t: t.split("\n")[0][:40], 1),
    ("blank last line", lambda t: t + "\n", 4),
    ("line of blanks", lambda t: t.replace("\n", "\n  \n", 1), 2),
    ("not an object", lambda t: t + "[1, 2]\n", 4),
    ("a member missing", lambda t: t.replace('"at": ', '"when": ', 1), 1),
    ("a member that is no text", lambda t: t.rstrip("\n") + '\n{"op": "tier", "detail": 1, "prev": "", '
                                                           '"chain": "", "at": ""}\n', 4),
    ("not UTF-8", lambda t: t + "\udcff\n", 4),
]


@pytest.mark.parametrize("how, damage, line", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damaged_ledger_is_named_and_stops_scans(tmp_path, how, damage, line):
    root = tmp_path / "d"
    root.mkdir()
    p = good_ledger(root)
    p.write_bytes(damage(p.read_text()).encode("utf-8", "surrogateescape"))
    before = p.read_bytes()
    (root / "cold.csv").write_text("".join(f"{i},x{i}\n" for i in range(200)))

    r = cli(root, "--verify-ledger")
    assert (r.returncode, r.stdout, r.stderr) == (1, f"ledger damaged at line {line}\n", "")
    with pytest.raises(qh7_watch.LedgerDamaged) as e:
        qh7_watch.Watcher(str(root), 0).verify_ledger()
    assert e.value.line == line and isinstance(e.value, ValueError)

    r = cli(root, "--once", "--older-than", "0")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == (f"qh7_watch: ledger damaged at line {line}: {root / LEDGER}; "
                        "no scan runs until it is repaired\n")
    assert sorted(x.name for x in root.iterdir()) == [LEDGER, "cold.csv"] and p.read_bytes() == before


def test_repaired_ledger_scans_again(tmp_path):
    root = tmp_path / "d"
    root.mkdir()
    p = good_ledger(root, 2)
    good = p.read_text()
    p.write_text(good + good.splitlines()[0][:30])
    (root / "cold.csv").write_text("".join(f"{i},x{i}\n" for i in range(200)))
    assert cli(root, "--once", "--older-than", "0").returncode == 1
    p.write_text(good)  # the cut line removed
    r = cli(root, "--once", "--older-than", "0")
    assert r.returncode == 0, r.stderr
    assert (root / "cold.csv.qh7").exists()
    assert cli(root, "--verify-ledger").stdout == "ledger: VERIFIED (chain intact)\n"
