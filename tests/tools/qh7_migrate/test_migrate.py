import json
import os
import pickle
import sys
import time

import pytest

qh7 = pytest.importorskip("qh7")
qh7_migrate = pytest.importorskip("qh7_migrate")
from tools_fixtures import run_module  # noqa: E402

CSV = b"id,name,score\n" + b"".join(b"%d,user%d,%d\n" % (i, i % 17, i * 7 % 1000) for i in range(400))
TSV = CSV.replace(b",", b"\t")
LOG = b"".join(b"2024-01-01 12:00:%02d INFO worker %d finished job %d in %d ms\n" % (i % 60, i % 8, i, i * 3)
               for i in range(300))


def make_tree(root, files):
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)


def test_walk(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make_tree(tmp_path, {"data/a/x.CSV": b"1\n", "data/a/x.csv.qh7": b"", "data/b.txt": b"2\n",
                         "data/.hidden.log": b"3\n", "data/notes.md": b"4\n", "data/y.QH7": b"5\n"})
    os.symlink(tmp_path / "data" / "a", tmp_path / "data" / "linkdir")
    os.symlink(tmp_path / "nowhere", tmp_path / "data" / "broken.log")
    assert qh7_migrate._walk("data", qh7_migrate.DEFAULT_EXTS) == [
        "data/.hidden.log", "data/a/x.CSV", "data/b.txt", "data/broken.log"]
    assert qh7_migrate._walk("data", [".qh7"]) == ["data/y.QH7"]
    assert qh7_migrate._walk("data", []) == sorted(
        ["data/.hidden.log", "data/a/x.CSV", "data/b.txt", "data/broken.log", "data/notes.md", "data/y.QH7"])
    assert qh7_migrate._walk("missing", []) == []
    assert qh7_migrate._walk("data/b.txt", []) == []


@pytest.mark.parametrize("n, text", [(0, "0.0 B"), (1023, "1023.0 B"), (1024, "1.0 KB"), (1.5 * 1024, "1.5 KB"),
                                     (1024 ** 5, "1024.0 TB"), (-2048, "-2.0 KB"), (3 * 1024 ** 3, "3.0 GB")])
def test_human(n, text):
    assert qh7_migrate._human(n) == text


@pytest.mark.parametrize("sec, text", [(0, "0s"), (89.4, "89s"), (89.6, "90s"), (90, "1.5 min"), (5400, "1.5 h"),
                                       (172800, "2.0 days"), (6e6, "69.4 days"), (0.5, "0s"), (2.5, "2s")])
def test_fmt_dur(sec, text):
    assert qh7_migrate._fmt_dur(sec) == text


def refuse(*a, **k):
    print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
    raise SystemExit(2)


def test_encode_one_records(tmp_path, monkeypatch):
    make_tree(tmp_path, {"t.tsv": TSV, "a.csv": CSV})
    ok = qh7_migrate._encode_one((str(tmp_path / "a.csv"), str(tmp_path / "o" / "a.csv.qh7"), "auto", "query"))
    assert list(ok) == ["src", "dst", "codec", "orig", "qh7", "sec", "ok"]
    assert ok["ok"] is True and ok["orig"] == len(CSV) and ok["qh7"] == os.path.getsize(ok["dst"])
    qh7.decompress(ok["dst"], str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == CSV

    bad = qh7_migrate._encode_one((str(tmp_path / "a.csv"), str(tmp_path / "n.qh7"), "nope", "query"))
    assert (bad["ok"], bad["err"], list(bad)) == (False, "ValueError: unknown domain: nope", ["src", "ok", "err", "sec"])
    gone = qh7_migrate._encode_one((str(tmp_path / "gone.csv"), str(tmp_path / "g.qh7"), "auto", "size"))
    assert gone["err"].startswith("FileNotFoundError: ")

    calls = []
    real = qh7.compress

    def spy(domain, src, dst, **kw):
        calls.append((domain, kw["delimiter"]))
        return real(domain, src, dst, **kw)

    monkeypatch.setattr(qh7, "compress", spy)
    r = qh7_migrate._encode_one((str(tmp_path / "t.tsv"), str(tmp_path / "t.qh7"), "columnar", "query"))
    assert r["ok"] and calls == [("columnar", ",")]

    monkeypatch.setattr(qh7, "compress", refuse)
    r = qh7_migrate._encode_one((str(tmp_path / "a.csv"), str(tmp_path / "r.qh7"), "auto", "query"))
    assert (r["ok"], r["err"], "sec" in r) == (False, "exit 2 (verify)", True)
    assert not (tmp_path / "r.qh7").exists() and not (tmp_path / "n.qh7").exists()


def test_job_pickles_by_name():
    assert pickle.loads(pickle.dumps(qh7_migrate._encode_one)) is qh7_migrate._encode_one
    assert qh7_migrate._encode_one.__doc__ == "Encode one file to .qh7 (auto-codec by default), verified byte-exact."


@pytest.mark.parametrize("mode", ["thread", "process"])
def test_command_line_mirrors_tree(tmp_path, mode):
    files = {"data/a.csv": CSV, "data/sub/t.tsv": TSV, "data/sub/deep/app.log": LOG, "data/x.json": b'{"a": 1}\n',
             "data/skip.md": b"no\n"}
    make_tree(tmp_path, files)
    r = run_module(["qh7_migrate", "data", "out", "--workers", "2", "--mode", mode, "--manifest", "m.json"], tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"migrating 4 files  src=data -> dst=out  mode={mode} workers=2 codec=auto optimize=query"
    progress = [ln for ln in lines if ln.startswith("  [")]
    assert [ln.split("]")[0] for ln in progress] == [f"  [{i}/4" for i in range(1, 5)]
    assert all(" ok  | " in ln and ln.endswith(" MB/s agg") for ln in progress)
    assert "  files ok           : 4 / 4" in lines and lines[-1] == "  manifest -> m.json"
    text = (tmp_path / "m.json").read_text()
    man = json.loads(text)
    assert text == json.dumps(man, indent=1)
    assert list(man) == ["wall", "agg_mbps", "ratio", "ok", "failed", "mode", "workers", "results"]
    assert (man["ok"], man["failed"], man["mode"], man["workers"]) == (4, 0, mode, 2)
    assert [os.path.basename(x["src"]) for x in man["results"]] == [ln[8:48].rstrip() for ln in progress]
    for rel, data in files.items():
        arc = tmp_path / "out" / (rel[len("data/"):] + ".qh7")
        if rel.endswith(".md"):
            assert not arc.exists()
            continue
        qh7.decompress(str(arc), str(tmp_path / "restored"))
        assert (tmp_path / "restored").read_bytes() == data


def test_command_line_no_match_and_usage(tmp_path):
    (tmp_path / "data").mkdir()
    r = run_module(["qh7_migrate", "data", "out"], tmp_path)
    assert (r.returncode, r.stdout) == (
        1, "no matching files under data (extensions: .csv, .tsv, .log, .json, .ndjson, .jsonl, .txt, .vcf)\n")
    r = run_module(["qh7_migrate", "data", "out", "--ext", "csv,.TSV, log"], tmp_path)
    assert r.stdout == "no matching files under data (extensions: .csv, .TSV, . log)\n"
    r = run_module(["qh7_migrate", "data"], tmp_path)
    assert r.returncode == 2 and "usage:" in r.stderr
    make_tree(tmp_path, {"data/a.csv": CSV, "data/b.TSV": TSV})
    r = run_module(["qh7_migrate", "data", "out", "--ext", "csv,.TSV", "--codec", "nope", "--workers", "1"], tmp_path)
    # a run where any file failed ends non-zero, also through `qh7 migrate`
    assert r.returncode == 1 and r.stdout.startswith("migrating 1 files")
    assert r.stdout.splitlines()[-1] == "  !! FAILED data/a.csv: ValueError: unknown domain: nope"
    r = run_module(["qh7", "migrate", "data", "out3", "--workers", "1"], tmp_path)
    assert r.returncode == 0 and "  files ok           : 2 / 2" in r.stdout
    r = run_module(["qh7", "migrate", "data", "out0", "--workers", "0"], tmp_path)  # 0: the default
    assert r.returncode == 0 and "  files ok           : 2 / 2" in r.stdout


def run_main(monkeypatch, capsys, *args):
    monkeypatch.setattr(sys, "argv", ["qh7_migrate", *args])
    qh7_migrate.main()
    return capsys.readouterr().out.splitlines()


def test_refused_file_and_all_failing(tmp_path, monkeypatch, capsys):
    long_name = "n" * 46 + ".csv"
    make_tree(tmp_path, {f"data/{long_name}": CSV, "data/b.csv": CSV, "data/refuse.log": LOG})
    monkeypatch.chdir(tmp_path)
    real = qh7.compress

    def gate(domain, src, dst, **kw):
        return refuse() if src.endswith("refuse.log") else real(domain, src, dst, **kw)

    monkeypatch.setattr(qh7, "compress", gate)
    lines = run_main(monkeypatch, capsys, "data", "out", "--workers", "2", "--manifest", "m.json")
    progress = {ln[8:48]: ln[49:] for ln in lines if ln.startswith("  [")}
    assert progress["n" * 40].startswith("ok  | ")
    assert progress["b.csv" + " " * 35].startswith("ok  | ")
    assert progress["refuse.log" + " " * 30].startswith("FAIL: exit 2 (verify)  | ")
    assert "  files ok           : 2 / 3   FAILED: 1" in lines
    assert lines[-2] == "  !! FAILED data/refuse.log: exit 2 (verify)"
    assert not (tmp_path / "out" / "refuse.log.qh7").exists()

    monkeypatch.setattr(qh7, "compress", refuse)
    lines = run_main(monkeypatch, capsys, "data", "out2")
    assert "  original           : 0.0 B" in lines and "  QH-7               : 0.0 B   (0.0x smaller)" in lines
    assert any(ln.startswith("  aggregate encode   : 0.0 MB/s  (0.0 MB/s/core x ") for ln in lines)
    assert not any(">>" in ln for ln in lines)


def test_timeout_record_and_late_archive_dropped(tmp_path, monkeypatch, capsys):
    make_tree(tmp_path, {"data/a.csv": CSV, "data/slow.log": LOG})
    monkeypatch.chdir(tmp_path)
    real = qh7.compress

    def slow(domain, src, dst, **kw):
        n = real(domain, src, dst, **kw)
        if src.endswith("slow.log"):
            time.sleep(3)
        return n

    monkeypatch.setattr(qh7, "compress", slow)
    lines = run_main(monkeypatch, capsys, "data", "out", "--workers", "2", "--timeout", "0.5", "--manifest", "m.json")
    assert any(ln.startswith("  [") and "FAIL: timeout >0.5s  |" in ln for ln in lines)
    assert "  !! FAILED data/slow.log: timeout >0.5s" in lines
    man = json.loads((tmp_path / "m.json").read_text())
    assert [(r["src"], r["ok"]) for r in man["results"]] == [("data/a.csv", True), ("data/slow.log", False)]
    assert "sec" not in man["results"][1]
    assert sorted(os.listdir(tmp_path / "out")) == ["a.csv.qh7"]


def test_a_stop_that_ends_a_job_in_its_worker_ends_the_run_with_one_line(tmp_path):
    # Jobs long enough that the stop reaches the workers' encodes while they run.
    import signal
    import subprocess
    import random
    rng = random.Random(5)
    rows = "".join(f"{i},{rng.random()},{rng.choice(['x', 'yy', 'zzz'])}\n" for i in range(400_000)).encode()
    make_tree(tmp_path / "data", {f"f{k}.csv": b"a,b,c\n" + rows for k in range(4)})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    p = subprocess.Popen([sys.executable, "-m", "qh7_migrate", str(tmp_path / "data"), str(tmp_path / "out"),
                          "--workers", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                         # as a shell starts a job in the background: Ctrl-C ignored
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        assert p.stdout.readline().startswith(b"migrating 4 files")
        time.sleep(1.0)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=30)
    assert p.returncode == 143, err
    assert err.decode().count("\n") == 1 and err.startswith(b"qh7_migrate: terminated"), err
    assert b"FAIL" not in out
