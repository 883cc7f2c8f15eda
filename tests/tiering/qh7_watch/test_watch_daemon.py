"""The watched-folder daemon: scans that archive settled files, the loop with its banner and
totals, and the command line with its one-shot and ledger-check modes."""
import json
import os
import queue
import signal
import subprocess
import sys
import threading

import pytest

qh7_watch = pytest.importorskip("qh7_watch")
qh7 = pytest.importorskip("qh7")

LEDGER = ".qh7_watch_ledger.jsonl"
FILES = {
    "a.csv": "".join(f"{i},name{i % 11},{i * 3}\n" for i in range(300)),
    "sub/b.log": "".join(f"2024-01-01 10:00:{i % 60:02d} host app[{i}]: request {i}\n" for i in range(300)),
    "c.jsonl": "".join(f'{{"id": {i}, "ok": true}}\n' for i in range(300)),
    "scan.PDF": "%PDF-1.4 " * 50,
    "photo.Jpg": "x" * 400,
}
TIERED = ["a.csv", "c.jsonl", "sub/b.log"]


def folder(root):
    for name, text in FILES.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    return root


def events(root):
    return [json.loads(x) for x in (root / LEDGER).read_text().splitlines()]


def watch_cli(*args, timeout=180):
    return subprocess.run([sys.executable, "-m", "qh7_watch", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def test_once_archives_settled_files_and_the_ledger_verifies(tmp_path):
    root = folder(tmp_path / "d")
    r = watch_cli(root, "--once", "--older-than", "0")
    assert r.returncode == 0, r.stderr
    assert "qh7_watch:" not in r.stdout and "scan:" not in r.stdout
    ev = events(root)
    assert [e["op"] for e in ev] == ["tier"] * 3
    assert sorted(json.loads(e["detail"])["file"] for e in ev) == TIERED
    for name in TIERED:
        qh7.decompress(str(root / (name + ".qh7")), str(tmp_path / "back"))
        assert (tmp_path / "back").read_text() == FILES[name]
    assert not (root / "scan.PDF.qh7").exists() and not (root / "photo.Jpg.qh7").exists()
    assert not (root / (LEDGER + ".qh7")).exists()

    r = watch_cli(root, "--verify-ledger")
    assert (r.returncode, r.stdout) == (0, "ledger: VERIFIED (chain intact)\n")
    (root / "new.csv").write_text("x,y\n1,2\n")
    lines = (root / LEDGER).read_text().splitlines()
    lines[1] = lines[1].replace('"tier"', '"TIER"')
    (root / LEDGER).write_text("\n".join(lines) + "\n")
    r = watch_cli(root, "--verify-ledger", "--once", "--older-than", "0")
    assert (r.returncode, r.stdout) == (1, "ledger: TAMPERED (chain broken)\n")
    assert not (root / "new.csv.qh7").exists()   # verifying never scans


@pytest.mark.parametrize("args, code, err", [
    ([], 2, "the following arguments are required: dir"),
    (["D", "--interval", "often"], 2, "argument --interval: invalid duration 'often'"),
    (["D", "--bogus"], 2, "unrecognized arguments"),
    (["D", "--verify-ledger", "--older-than", "7x"], 2, "argument --older-than: invalid duration '7x'"),
])
def test_command_line_errors(tmp_path, args, code, err):
    r = watch_cli(*[str(tmp_path) if a == "D" else a for a in args])
    assert r.returncode == code and err in r.stderr
    if code == 2:
        assert r.stderr.startswith("usage: qh7_watch")


@pytest.mark.parametrize("args", [["--verify-ledger"], ["--once", "--older-than", "0"]])
def test_missing_folder_is_an_error(tmp_path, args):
    # A mistyped folder is never watched (nor its ledger verified) as an empty one.
    r = watch_cli(tmp_path / "none", *args)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"qh7_watch: error: FileNotFoundError: [Errno 2] No such file or directory: '{tmp_path / 'none'}'\n"
    assert not (tmp_path / "none").exists()


def test_scan_walks_everything_before_archiving(tmp_path):
    root = folder(tmp_path / "d")
    w = qh7_watch.Watcher(str(root), 0)
    assert w.scan_once() == [] and not list(root.rglob("*.qh7"))   # first sight only weighs
    seen, real = [], w.tier

    def tier(p):
        seen.append((p, len(w.sizes)))
        return None if p.endswith("c.jsonl") else real(p)

    w.tier = tier
    (root / "a.csv").write_text(FILES["a.csv"] + "1,2,3\n")        # still growing
    recs = w.scan_once()
    assert [os.path.relpath(p, root) for p, _ in seen] == ["c.jsonl", "sub/b.log"]
    assert {n for _, n in seen} == {3}                              # the walk was over before the first archive
    assert [r["file"] for r in recs] == ["sub/b.log"]
    assert recs[0]["in_bytes"] == len(FILES["sub/b.log"]) and recs[0]["out_bytes"] == (root / "sub/b.log.qh7").stat().st_size
    w.tier = real
    assert [r["file"] for r in w.scan_once()] == ["a.csv", "c.jsonl"]


class Stop(Exception):
    pass


@pytest.mark.parametrize("delete, dry, mode", [
    (False, False, "keep originals"), (True, False, "delete-original"), (False, True, "DRY RUN"), (True, True, "DRY RUN"),
])
def test_run_prints_banner_and_totals_of_non_empty_scans(tmp_path, monkeypatch, capsys, delete, dry, mode):
    root = folder(tmp_path / "d")
    monkeypatch.chdir(tmp_path)
    w = qh7_watch.Watcher("d", 1.5 * 3600, include="*.csv, *.log ,", delete_original=delete, dry_run=dry)
    w.older = 0.0
    naps = []

    def sleep(s):
        naps.append(s)
        if len(naps) == 3:
            raise Stop

    monkeypatch.setattr("time.sleep", sleep)
    with pytest.raises(Stop):
        w.run(7)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"qh7_watch: {root} (older than 0s, every 7s, {mode})"
    totals = [x for x in out if x.startswith("  scan:")]
    if dry:
        assert totals == []
    else:
        a, b = len(FILES["a.csv"]), len(FILES["sub/b.log"])
        size = sum((root / (n + ".qh7")).stat().st_size for n in ("a.csv", "sub/b.log"))
        assert totals == [f"  scan: tiered 2 file(s), {a + b:,} -> {size:,} B"]
        assert out.index(totals[0]) > 1
    assert naps == [7, 7, 7]


@pytest.mark.parametrize("older, text", [(qh7_watch.parse_age("7d"), "604800"), (qh7_watch.parse_age("90"), "90"),
                                         (2.5, "2"), (3.5, "4"), (59.99, "60"), (0, "0")])
def test_banner_shows_whole_seconds_and_a_missing_folder_stays_quiet(tmp_path, monkeypatch, capsys, older, text):
    def sleep(s):
        raise Stop

    monkeypatch.setattr("time.sleep", sleep)
    w = qh7_watch.Watcher(str(tmp_path / "none"), older)
    with pytest.raises(Stop):
        w.run(60)
    assert capsys.readouterr().out == f"qh7_watch: {tmp_path / 'none'} (older than {text}s, every 60s, keep originals)\n"


def test_totals_line_groups_digits(monkeypatch, capsys):
    w = qh7_watch.Watcher("/x", 0)
    scans = iter([[{"in_bytes": 1_000_000, "out_bytes": 4_000}, {"in_bytes": 234_000, "out_bytes": 300},
                   {"in_bytes": 567, "out_bytes": 21}], []])
    w.scan_once = lambda: next(scans)
    naps = []

    def sleep(s):
        naps.append(s)
        if len(naps) == 2:
            raise Stop

    monkeypatch.setattr("time.sleep", sleep)
    with pytest.raises(Stop):
        w.run(5)
    assert capsys.readouterr().out.splitlines()[1:] == ["  scan: tiered 3 file(s), 1,234,567 -> 4,321 B"]


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_daemon_process_banner_then_totals(tmp_path, sig, status):
    root = folder(tmp_path / "d")
    err = open(tmp_path / "stderr", "w+")
    p = subprocess.Popen([sys.executable, "-u", "-m", "qh7_watch", str(root), "--older-than", "0", "--interval", "1",
                          "--include", "*.log"], stdout=subprocess.PIPE, stderr=err, text=True)
    try:
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(x.rstrip("\n")) for x in p.stdout], daemon=True).start()
        assert lines.get(timeout=60) == f"qh7_watch: {root} (older than 0s, every 1s, keep originals)"
        got = [lines.get(timeout=60) for _ in range(2)]
        size = (root / "sub/b.log.qh7").stat().st_size
        assert got[0].startswith("  tiered sub/b.log: ")
        assert got[1] == f"  scan: tiered 1 file(s), {len(FILES['sub/b.log']):,} -> {size:,} B"
        assert p.poll() is None
        p.send_signal(sig)   # an interrupt, or a service manager's stop, ends the daemon without a report
        assert p.wait(timeout=60) == status
        err.seek(0)
        assert "Traceback" not in err.read()
    finally:
        p.kill()
        p.wait(timeout=30)
        p.stdout.close()
        err.close()


def test_module_constants_and_search_path():
    here = os.path.dirname(os.path.dirname(os.path.abspath(qh7_watch.__file__)))
    assert qh7_watch.HERE == here and here in sys.path
    assert qh7_watch.qh7 is sys.modules["qh7"]
    assert qh7_watch.LEDGER == LEDGER
    assert qh7_watch.SKIP_EXT == {".qh7", ".gz", ".zst", ".xz", ".zip", ".bz2", ".7z", ".png", ".jpg", ".jpeg",
                                  ".mp4", ".pdf"}


# The command killed outright at one step of tiering a.csv with --delete-original: as the
# archive is checked before the original goes (its decoded copy being written beside it), or
# as its "tier" line is about to be written.
KILLED_WATCH = """
import os, signal, sys, qh7, qh7_watch
at = sys.argv[1]
def die(*a, **k):
    os.kill(os.getpid(), signal.SIGKILL)
if at == "check":
    qh7.decompress = die
else:
    Real = qh7_watch.Watcher
    def Watcher(*a, **k):
        w = Real(*a, **k)
        real_log = w._log
        w._log = lambda op, detail: die() if op == "tier" else real_log(op, detail)
        return w
    qh7_watch.Watcher = Watcher
sys.argv = ["qh7_watch", *sys.argv[2:]]
qh7_watch.main()
"""


@pytest.mark.parametrize("at, delete", [("check", True), ("tier-line", True), ("tier-line", False)])
def test_a_killed_tiering_is_finished_by_the_next_scan(tmp_path, at, delete):
    root = tmp_path / "w"
    root.mkdir()
    data = FILES["a.csv"].encode()
    (root / "a.csv").write_bytes(data)
    args = ["--once", "--older-than", "0s"] + (["--delete-original"] if delete else [])
    r = subprocess.run([sys.executable, "-c", KILLED_WATCH, at, str(root), *args], capture_output=True, timeout=180)
    assert r.returncode == -signal.SIGKILL, r.stderr
    left = sorted(os.listdir(root))
    assert "a.csv" in left and "a.csv.qh7" in left
    if at == "check":
        assert any(n.startswith(".qh7work.") for n in left)  # its decoded copy, a work file

    r = watch_cli(root, *args)
    assert r.returncode == 0, r.stderr
    if delete:
        assert "finished a.csv: original deleted (its archive restores it)" in r.stdout
    else:
        assert "finished a.csv: its archive restores it" in r.stdout
    # no work file archived or left
    assert sorted(os.listdir(root)) == [LEDGER] + (["a.csv"] if not delete else []) + ["a.csv.qh7"]
    ops = [(e["op"], e["detail"].split(":")[0] if e["op"] != "tier" else json.loads(e["detail"])["file"])
           for e in events(root)]
    assert ops == [("tier", "a.csv")] + ([("delete-original", "a.csv")] if delete else [])
    tier = json.loads(events(root)[0]["detail"])
    assert tier["sha256"] == __import__("hashlib").sha256(data).hexdigest() and tier["codec"]
    qh7.decompress(str(root / "a.csv.qh7"), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == data
    assert watch_cli(root, "--verify-ledger").stdout == "ledger: VERIFIED (chain intact)\n"
    r = watch_cli(root, *args)  # and nothing more to do
    assert r.returncode == 0 and "finished" not in r.stdout and len(events(root)) == len(ops)


def test_an_archive_that_does_not_restore_its_original_keeps_it(tmp_path):
    root = tmp_path / "w"
    root.mkdir()
    (root / "a.csv").write_text(FILES["a.csv"])
    qh7.compress("columnar", str(root / "a.csv"), str(root / "a.csv.qh7"), quiet=True)
    (root / "a.csv").write_text(FILES["a.csv"] + "1,2,3\n")  # the user's own, older archive
    r = watch_cli(root, "--once", "--older-than", "0s", "--delete-original")
    assert r.returncode == 0 and "finished" not in r.stdout
    assert sorted(os.listdir(root)) == ["a.csv", "a.csv.qh7"]


def test_the_watchers_own_work_files_are_never_archived(tmp_path):
    root = tmp_path / "w"
    (root / "sub").mkdir(parents=True)
    (root / "a.csv").write_text(FILES["a.csv"])
    work = [".a.csv.qh7.AbCdEfGhIjKl.tmp", "sub/.b.log.qh7.x1_y2z3w.tmp"]  # an archive's, a check's
    for w in work:
        (root / w).write_text(FILES["a.csv"])
    kept = ["sub/.b.log.qh7.tmp", ".notes.tmp", "sub/c.qh7.AbCdEfGhIjKl.tmp"]  # not of that form
    for k in kept:
        (root / k).write_text(FILES["a.csv"])
    r = watch_cli(root, "--once", "--older-than", "0s")
    assert r.returncode == 0, r.stderr
    files = {os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs}
    assert not any(w in files or w + ".qh7" in files for w in work)
    assert {"a.csv.qh7", *kept, *(k + ".qh7" for k in kept)} <= files


def test_a_name_too_long_for_its_archive_leaves_the_scan_going(tmp_path):
    root = folder(tmp_path / "d")
    longest = "n" * 251 + ".csv"  # the archive's name would pass the longest a folder takes
    (root / longest).write_text("x,y\n1,2\n")
    r = watch_cli(root, "--once", "--older-than", "0", "--delete-original")
    assert r.returncode == 0, r.stderr
    assert f"  !! {root / longest}: its archive's name would be too long (left untouched)" in r.stdout.splitlines()
    assert (root / longest).read_text() == "x,y\n1,2\n"
    assert sorted(json.loads(e["detail"])["file"] for e in events(root) if e["op"] == "tier") == TIERED


def test_a_name_that_is_not_utf8_is_tiered_once_and_deleted(tmp_path):
    root = tmp_path / "d"
    root.mkdir()
    name = os.fsdecode(b"caf\xe9.csv")
    (root / name).write_text("x,y\n1,2\n")
    for more in [(), (), ("--delete-original",)]:
        r = subprocess.run([sys.executable, "-m", "qh7_watch", root, "--once", "--older-than", "0", *more],
                           capture_output=True, timeout=180)
        assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(root)) == sorted([LEDGER, name + ".qh7"])
    ev = events(root)
    assert [e["op"] for e in ev] == ["tier", "delete-original"]  # one line each, over three runs
    assert ev[1]["detail"].split(":")[0] == json.loads(ev[0]["detail"])["file"] == "caf\u00e9.csv"
    assert watch_cli(root, "--verify-ledger").stdout == "ledger: VERIFIED (chain intact)\n"


def test_watchers_of_one_folder_at_once_tier_each_file_once(tmp_path):
    root = tmp_path / "d"
    root.mkdir()
    data = {f"f{i}.csv": "".join(f"{j},{j * i}\n" for j in range(40 * i)) for i in range(1, 25)}
    for name, text in data.items():
        (root / name).write_text(text)
    runs = [subprocess.Popen([sys.executable, "-m", "qh7_watch", root, "--once", "--older-than", "0", "--delete-original"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for _ in range(3)]
    for p in runs:
        assert p.wait(timeout=180) == 0, p.stderr.read()
        p.stderr.close()
    assert sorted(os.listdir(root)) == sorted([LEDGER] + [n + ".qh7" for n in data])
    ev = events(root)
    assert sorted(json.loads(e["detail"])["file"] for e in ev if e["op"] == "tier") == sorted(data)
    assert sorted(e["detail"].split(":")[0] for e in ev if e["op"] == "delete-original") == sorted(data)
    assert watch_cli(root, "--verify-ledger").stdout == "ledger: VERIFIED (chain intact)\n"
