import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

qh7 = pytest.importorskip("qh7")
qh7_bundle = pytest.importorskip("qh7_bundle")
from tools_fixtures import (CHILD_TIMEOUT, build_bundle, inner_archive, run_module, stream_headers,  # noqa: E402
                            tree_digests, write_streams)

CSV = b"id,city,amount\n" + b"".join(b"%d,city%d,%d.%02d\n" % (i, i % 7, i * 13, i % 100) for i in range(300))
LOG = b"".join(b"Dec 10 06:55:%02d LabSZ sshd[%d]: Failed password for root from 10.0.0.%d port %d ssh2\n"
               % (i % 60, 24000 + i, i % 250, 40000 + i) for i in range(200))
JSON = json.dumps({"k": list(range(50)), "name": "caf\u00e9"}).encode()


@pytest.fixture
def tree(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "logs").mkdir()
    (tmp_path / "a.csv").write_bytes(CSV)
    (tmp_path / "logs" / "auth.log").write_bytes(LOG)
    (tmp_path / "x.json").write_bytes(JSON)
    return tmp_path


INPUTS = ["a.csv", "logs/auth.log", "x.json"]


def test_command_line_round_trip(tree):
    r = run_module(["qh7_bundle", "create", "b.qh7", *INPUTS], tree)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    manifest = qh7_bundle.list_entries("b.qh7")
    for line, e in zip(lines, manifest):
        assert line == f"  + {e['name']}: {e['size']:,} -> {e['qh7_bytes']:,} B ({e['codec']})"
    total = sum(e["size"] for e in manifest)
    assert lines[3] == f"bundle: 3 entries, {total:,} -> {os.path.getsize('b.qh7'):,} B"
    assert manifest[0]["codec"] == "qcolumnar"

    r = run_module(["qh7_bundle", "list", "b.qh7"], tree)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"{e['name']:<40} {e['size']:>12,} -> {e['qh7_bytes']:>10,} B  {e['codec']}"
                                     for e in manifest]

    r = run_module(["qh7", "decompress", "b.qh7", "out"], tree)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "[bundle] extracted 3 entries -> out"
    want = subprocess.run(["sha256sum", *INPUTS], cwd=tree, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    got = subprocess.run(["sha256sum", *INPUTS], cwd=tree / "out", capture_output=True, text=True,
                         timeout=CHILD_TIMEOUT)
    assert got.stdout == want.stdout and got.returncode == 0

    r = run_module(["qh7_bundle", "verify", "b.qh7"], tree)
    assert (r.returncode, r.stdout.splitlines()[-1]) == (0, "OK: 3 entries byte-exact")

    r = run_module(["qh7", "bundle", "b2.qh7", *INPUTS], tree)
    assert r.returncode == 0, r.stderr
    assert qh7_bundle.verify("b2.qh7") == (True, "3 entries byte-exact")


def test_list_line_form(tmp_path):
    write_streams(tmp_path / "b.qh7", {"e0": b""},
                  [{"name": "a.csv", "size": 1234567, "sha256": "0" * 64, "codec": "qcolumnar", "qh7_bytes": 45678}])
    r = run_module(["qh7_bundle", "list", "b.qh7"], tmp_path)
    assert r.stdout == "a.csv" + " " * 39 + "1,234,567 -> " + " " * 4 + "45,678 B  qcolumnar\n"


def test_layout(tree):
    manifest = qh7_bundle.create("b.qh7", INPUTS, quiet=True)
    blob = (tree / "b.qh7").read_bytes()
    assert blob[:5] == qh7.MAGIC + b"\x0c"
    heads = stream_headers(blob)
    assert [(n, b) for n, b, _ in heads] == [("e0", 2), ("e1", 2), ("e2", 2), ("manifest", qh7.B_XZ)]
    assert blob.endswith(b"YZ") and blob[-4:] != bytes.fromhex("A1533601")
    streams = qh7.unpack(blob, 5)
    assert list(streams) == ["e0", "e1", "e2", "manifest"]
    assert streams["manifest"] == json.dumps(manifest).encode()
    assert streams["e0"][4] == qh7.CODEC_ID["qcolumnar"]
    for i, (name, e) in enumerate(zip(INPUTS, manifest)):
        (tree / f"e{i}.qh7").write_bytes(streams[f"e{i}"])
        qh7.decompress(f"e{i}.qh7", f"r{i}")
        data = (tree / f"r{i}").read_bytes()
        assert data == (tree / name).read_bytes()
        assert (e["name"], e["size"], e["sha256"], e["qh7_bytes"]) == (
            name, len(data), hashlib.sha256(data).hexdigest(), len(streams[f"e{i}"]))
        assert list(e) == ["name", "size", "sha256", "codec", "qh7_bytes"]


def test_empty_and_eleven_inputs(tree, capsys):
    assert qh7_bundle.create("empty.qh7", []) == []
    assert capsys.readouterr().out.splitlines()[-1].startswith("bundle: 0 entries, 0 -> ")
    assert qh7.unpack((tree / "empty.qh7").read_bytes(), 5) == {"manifest": b"[]"}
    names = []
    for i in range(11):
        (tree / f"f{i}.txt").write_bytes(b"line %d\n" % i)
        names.append(f"f{i}.txt")
    qh7_bundle.create("eleven.qh7", names, quiet=True)
    streams = qh7.unpack((tree / "eleven.qh7").read_bytes(), 5)
    assert len(streams) == 12 and "e10" in streams


def test_naming_rule_and_fallbacks(tree, monkeypatch):
    outside = tree.parent / f"{tree.name}-x"
    outside.mkdir()
    (outside / "auth.log").write_bytes(LOG)
    (tree / "data").mkdir()
    (tree / "data" / "sales.csv").write_bytes(CSV)

    def failing(path, optimize="size"):
        raise RuntimeError("no sniff")

    names = [str(tree / "data" / "sales.csv"), f"../{tree.name}-x/auth.log"]
    m = qh7_bundle.create("b.qh7", names, quiet=True)
    assert [e["name"] for e in m] == ["data/sales.csv", "auth.log"]
    monkeypatch.setattr(qh7, "auto_select", failing)
    m = qh7_bundle.create("c.qh7", ["a.csv"], quiet=True)
    assert m[0]["codec"] == "log"
    qh7_bundle.extract("c.qh7", "o", quiet=True)
    assert (tree / "o" / "a.csv").read_bytes() == CSV


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """The system's temporary directory, private to the test, to see what is left there."""
    d = tmp_path.parent / f"{tmp_path.name}-systmp"  # outside the working directory, as /tmp is
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d


@pytest.mark.parametrize("inputs, kind, message", [
    (["a.csv", "missing.txt"], FileNotFoundError, "missing.txt"),
    (["a.csv", "logs"], FileNotFoundError, "logs"),
    (["a.csv", "./a.csv"], ValueError, "duplicate entry name 'a.csv'"),
    (["a.csv", "../{up}-y/a.csv"], ValueError, "duplicate entry name 'a.csv'"),
])
def test_create_refusals_write_nothing(tree, private_tmp, inputs, kind, message):
    (tree.parent / f"{tree.name}-y").mkdir()
    (tree.parent / f"{tree.name}-y" / "a.csv").write_bytes(b"other\n")
    (tree / "b.qh7").write_bytes(b"previous")
    with pytest.raises(kind) as ei:
        qh7_bundle.create("b.qh7", [p.format(up=tree.name) for p in inputs], quiet=True)
    assert str(ei.value) == message
    assert (tree / "b.qh7").read_bytes() == b"previous"
    assert os.listdir(private_tmp) == []


def test_gate_refusal_leaves_no_file(tree, private_tmp, monkeypatch):
    def refuse(*a, **k):
        print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
        raise SystemExit(2)

    monkeypatch.setattr(qh7, "compress", refuse)
    with pytest.raises(SystemExit) as ei:
        qh7_bundle.create("b.qh7", INPUTS, quiet=True)
    assert ei.value.code == 2
    assert not (tree / "b.qh7").exists()
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize("name", ["../evil.txt", "/etc/passwd", "a/../../b", "", ".", "a\x00/b", "out/../../x"])
def test_unsafe_names_refused(tmp_path, name):
    build_bundle(tmp_path / "b.qh7", [("ok.txt", b"fine\n"), (name, b"evil\n"), ("after.txt", b"x\n")])
    with pytest.raises(qh7.QH7Error) as ei:
        qh7_bundle.extract(str(tmp_path / "b.qh7"), str(tmp_path / "out"), quiet=True)
    assert str(ei.value) == "unsafe entry path " + repr(name)
    assert sorted(os.listdir(tmp_path / "out")) == ["ok.txt"]
    assert not (tmp_path / "evil.txt").exists() and not (tmp_path / "b").exists()


def test_normalised_name_written_inside(tmp_path):
    build_bundle(tmp_path / "b.qh7", [("a/../b", b"bee\n")])
    got = qh7_bundle.extract(str(tmp_path / "b.qh7"), str(tmp_path / "out"), quiet=True)
    assert got == [str(tmp_path / "out" / "b")]
    assert (tmp_path / "out" / "b").read_bytes() == b"bee\n" and not (tmp_path / "out" / "a").exists()


def test_link_inside_outdir_refused(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (tmp_path / "out").mkdir()
    os.symlink(elsewhere, tmp_path / "out" / "logs")
    build_bundle(tmp_path / "b.qh7", [("logs/auth.log", LOG)])
    with pytest.raises(qh7.QH7Error, match="unsafe entry path 'logs/auth.log'"):
        qh7_bundle.extract(str(tmp_path / "b.qh7"), str(tmp_path / "out"), quiet=True)
    assert os.listdir(elsewhere) == []
    # a link at the file's own place is replaced, never written through
    target = tmp_path / "target.txt"
    target.write_bytes(b"keep")
    os.symlink(target, tmp_path / "out" / "f.txt")
    build_bundle(tmp_path / "c.qh7", [("f.txt", b"new\n")])
    qh7_bundle.extract(str(tmp_path / "c.qh7"), str(tmp_path / "out"), quiet=True)
    assert target.read_bytes() == b"keep" and not os.path.islink(tmp_path / "out" / "f.txt")


@pytest.mark.parametrize("names", [["a.txt", "a.txt"], ["b", "a/../b"]])
def test_duplicate_paths_at_extract(tmp_path, names):
    build_bundle(tmp_path / "b.qh7", [(names[0], b"first\n"), (names[1], b"second\n")])
    with pytest.raises(qh7.QH7Error) as ei:
        qh7_bundle.extract(str(tmp_path / "b.qh7"), str(tmp_path / "out"), quiet=True)
    assert str(ei.value) == "duplicate entry path " + repr(names[1])
    assert (tmp_path / "out" / names[0]).read_bytes() == b"first\n"


def test_not_a_bundle(tree):
    (tree / "q.qh7").write_bytes(inner_archive(CSV, "qcolumnar"))
    (tree / "m.qh7").write_bytes(qh7.MAGIC)
    for name in ["q.qh7", "m.qh7"]:
        with pytest.raises(qh7.QH7Error) as ei:
            qh7_bundle.extract(name, "out")
        assert str(ei.value) == f"'{name}' is not an QH-7 bundle"
    assert not (tree / "out").exists()
    r = run_module(["qh7_bundle", "list", "q.qh7"], tree)
    assert r.returncode == 1 and r.stderr == "qh7_bundle: error: QH7Error: 'q.qh7' is not an QH-7 bundle\n"


@pytest.mark.parametrize("manifest", [
    b"{}", b"not json", b"\xff\xfe", b'[{"name": "a"}]', b'[{"name": 1, "size": 1, "sha256": "x"}]',
    b'[{"name": "a", "size": "1", "sha256": "x"}]', b'[{"name": "a", "size": true, "sha256": "x"}]',
    b'[{"name": "a", "size": -1, "sha256": "x"}]', b"[" * 10000,
])
def test_malformed_manifest(tmp_path, manifest):
    write_streams(tmp_path / "b.qh7", {"e0": inner_archive(b"x\n")}, manifest)
    with pytest.raises(qh7.QH7Error, match="^malformed bundle manifest$"):
        qh7_bundle.list_entries(str(tmp_path / "b.qh7"))


def test_missing_streams(tmp_path):
    packed, _ = qh7.pack({"e0": b"x"}, stored=["e0"])
    (tmp_path / "b.qh7").write_bytes(qh7.MAGIC + b"\x0c" + packed)
    with pytest.raises(KeyError, match="manifest"):
        qh7_bundle.list_entries(str(tmp_path / "b.qh7"))
    write_streams(tmp_path / "c.qh7", {}, [{"name": "a", "size": 1, "sha256": "0" * 64}])
    with pytest.raises(KeyError, match="e0"):
        qh7_bundle.extract(str(tmp_path / "c.qh7"), str(tmp_path / "out"), quiet=True)


def _no_manifest(path):
    packed, _ = qh7.pack({"e0": b"x"}, stored=["e0"])
    path.write_bytes(qh7.MAGIC + b"\x0c" + packed)


def _cut(path):
    qh7_bundle.create(str(path), ["a.csv"], quiet=True)
    path.write_bytes(path.read_bytes()[:60])


def _bad_digest(path):
    m = qh7_bundle.create(str(path), ["a.csv"], quiet=True)
    streams = qh7.unpack(path.read_bytes(), 5)
    write_streams(path, {"e0": streams["e0"]}, [dict(m[0], sha256="0" * 64)])


DAMAGED = [  # (how the bundle is damaged, which commands read the damage, the line's words)
    (_no_manifest, ["list", "verify", "extract"], "no manifest stream"),
    (lambda p: write_streams(p, {"e0": inner_archive(b"x\n")}, b"not json"), ["list", "verify", "extract"],
     "malformed bundle manifest"),
    (lambda p: write_streams(p, {}, [{"name": "a", "size": 1, "sha256": "0" * 64}]), ["verify", "extract"],
     "no e0 stream"),
    (_bad_digest, ["verify", "extract"], "entry 'a.csv' failed manifest sha256"),
    (_cut, ["list", "verify", "extract"], None),
]


@pytest.mark.parametrize("damage,commands,words", DAMAGED)
def test_the_program_says_a_damaged_bundle_in_one_line(tree, damage, commands, words):
    damage(tree / "d.qh7")
    for cmd in commands:
        r = run_module(["qh7_bundle", cmd, "d.qh7"] + (["-C", "out"] if cmd == "extract" else []), tree)
        where = f"{cmd}: {r.returncode} {r.stderr!r}"
        assert r.returncode == 2 and r.stderr.count("\n") == 1, where
        assert r.stderr.startswith("qh7_bundle: error: damaged archive: "), where
        if words:
            assert r.stderr == f"qh7_bundle: error: damaged archive: {words}\n", where
    # the user's own mistakes stay theirs
    qh7_bundle.create("ok.qh7", ["a.csv"], quiet=True)
    r = run_module(["qh7_bundle", "extract", "ok.qh7", "zz", "-C", "out2"], tree)
    assert r.returncode == 1 and "damaged" not in r.stderr and "no entry named 'zz'" in r.stderr


def test_damaged_entries(tree):
    m = qh7_bundle.create("b.qh7", INPUTS, quiet=True)
    streams = qh7.unpack((tree / "b.qh7").read_bytes(), 5)
    bad = [dict(e) for e in m]
    bad[0]["sha256"] = "0" * 64
    write_streams(tree / "sha.qh7", {k: v for k, v in streams.items() if k != "manifest"}, bad)
    with pytest.raises(qh7.QH7Error, match="^entry 'a.csv' failed manifest sha256$"):
        qh7_bundle.extract("sha.qh7", "o1", quiet=True)
    assert not (tree / "o1" / "a.csv").exists()

    flipped = dict(streams)
    inner = bytearray(flipped["e1"])
    inner[-20] ^= 0x01  # inside the trailer's digest: the decode is sound, the proof is not
    flipped["e1"] = bytes(inner)
    write_streams(tree / "flip.qh7", {k: v for k, v in flipped.items() if k != "manifest"}, m)
    with pytest.raises(qh7.QH7Error, match="^INTEGRITY CHECK FAILED"):
        qh7_bundle.extract("flip.qh7", "o2", quiet=True)
    assert os.listdir(tree / "o2" / "logs") == []
    assert qh7_bundle.extract("flip.qh7", "o2", entry="x.json", quiet=True) == [os.path.join("o2", "x.json")]
    r = run_module(["qh7_bundle", "verify", "flip.qh7"], tree)
    assert r.returncode == 2 and r.stderr.startswith("qh7_bundle: error: damaged archive: INTEGRITY CHECK FAILED")


def test_subset_and_missing_entry(tree, private_tmp):
    qh7_bundle.create("b.qh7", INPUTS, quiet=True)
    assert qh7_bundle.subset("b.qh7", "s.qh7", [0, "logs/auth.log", -1], quiet=True) == INPUTS
    m = qh7_bundle.list_entries("s.qh7")
    assert [e["name"] for e in m] == ["a.csv", "auth.log", "x.json"]
    assert [e["sha256"] for e in m] == [e["sha256"] for e in qh7_bundle.list_entries("b.qh7")]
    with pytest.raises(ValueError, match="duplicate entry name 'a.csv'"):
        qh7_bundle.subset("b.qh7", "t.qh7", [0, 0], quiet=True)
    assert not (tree / "t.qh7").exists()
    with pytest.raises(IndexError):
        qh7_bundle.subset("b.qh7", "t.qh7", [5], quiet=True)
    with pytest.raises(KeyError) as ei:
        qh7_bundle.extract("b.qh7", "out", entry="x.csv")
    assert ei.value.args[0] == "no entry named 'x.csv'"
    assert os.listdir(tree / "out") == []
    assert qh7_bundle.verify("s.qh7") == (True, "3 entries byte-exact")
    assert os.listdir(private_tmp) == []


DAMAGE_CHILD = r"""
import random, sys, qh7, qh7_bundle, tempfile, os
blob = open(sys.argv[1], "rb").read()
rng = random.Random(int(sys.argv[2]))
for trial in range(int(sys.argv[3])):
    b = bytearray(blob)
    kind = trial % 3
    at = rng.randrange(5, len(b))
    if kind == 0:
        b = b[:at]
    elif kind == 1:
        b[at] ^= 1 << rng.randrange(8)
    else:
        b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "b.qh7")
        open(p, "wb").write(bytes(b))
        try:
            qh7_bundle.extract(p, os.path.join(d, "out"), quiet=True)
        except (ValueError, KeyError, OSError, MemoryError, LookupError):
            pass
print("survived")
"""


def test_random_damage_never_crashes(tree):
    qh7_bundle.create("b.qh7", INPUTS, quiet=True)
    r = subprocess.run([sys.executable, "-c", DAMAGE_CHILD, "b.qh7", "7", "240"], cwd=tree, capture_output=True,
                       text=True, timeout=CHILD_TIMEOUT * 3)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines()[-1] == "survived"


SEGMENT = st.text(alphabet="abcxyz_-.\u00e9\u4e2d", min_size=1, max_size=6).filter(lambda s: s not in (".", ".."))


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.dictionaries(st.lists(SEGMENT, min_size=1, max_size=3).map("/".join),
                       st.one_of(st.binary(max_size=300), st.lists(st.sampled_from(
                           [b"a,b,c", b"1,2,3", b"x y z", b"", b"\xff\x00"]), max_size=40).map(b"\n".join)),
                       max_size=4))
def test_round_trip_property(files):
    # no name may be a folder of another
    names = sorted(files)
    assume(not any(b.startswith(a + "/") for a in names for b in names))
    cwd = os.getcwd()
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        try:
            os.mkdir("in")
            for name, data in files.items():
                os.makedirs(os.path.dirname(os.path.join("in", name)) or ".", exist_ok=True)
                with open(os.path.join("in", name), "wb") as f:
                    f.write(data)
            os.chdir("in")
            manifest = qh7_bundle.create("../b.qh7", names, quiet=True)
            os.chdir(d)
            assert [e["name"] for e in manifest] == names
            written = qh7_bundle.extract("b.qh7", "out", quiet=True)
            assert written == [os.path.join("out", n) for n in names]
            assert tree_digests("out") == tree_digests("in")
        finally:
            os.chdir(cwd)
