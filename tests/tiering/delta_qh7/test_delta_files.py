"""Active data files of a Delta table: the Delta library's answer and the replay of the JSON
commits, which must agree wherever the log has no checkpoint."""
import json
import os
import subprocess
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import delta_qh7
from delta_fixtures import CHILD_TIMEOUT, add, make_table, part, remove, run_hidden, write_log

CHECKPOINT_WARNING = ("warning: table has a checkpoint; install 'deltalake' for an authoritative active-file set "
                      "(the JSON-only fallback may under-count).")


def replay(tmp_path, commits):
    t = write_log(str(tmp_path / "t"), commits)
    return [os.path.relpath(p, t) for p in delta_qh7._active_from_log(t)]


@pytest.mark.parametrize("commits, want", [
    ([], []),
    ([[add("a.parquet"), add("b.parquet")], [remove("a.parquet")]], ["b.parquet"]),
    # a removal of a path never added changes nothing
    ([[add("a.parquet")], [remove("zz.parquet")]], ["a.parquet"]),
    # removed and added again: listed once, at its last addition
    ([[add("a.parquet"), add("b.parquet"), add("c.parquet")], [remove("a.parquet")], [add("a.parquet")]],
     ["b.parquet", "c.parquet", "a.parquet"]),
    # an add of a path already active keeps its place
    ([[add("a.parquet"), add("b.parquet")], [add("a.parquet")]], ["a.parquet", "b.parquet"]),
    # blank and white-space lines, CRLF line ends and actions of other kinds are skipped
    ([["", "   \t", json.dumps({"commitInfo": {"x": 1}}) + "\r", json.dumps({"protocol": {}}),
       json.dumps(add("a.parquet")), "\u3000"]], ["a.parquet"]),
    # stored paths are URI-encoded: Hive partition folders hold the once-decoded text
    ([[add("p=a%2520b/x%20y.parquet"), add("q%3D1/z.parquet")]], ["p=a%20b/x y.parquet", "q=1/z.parquet"]),
    # a "%" that starts no escape stays as it is
    ([[add("a%zz%4.parquet"), add("b%.parquet")]], ["a%zz%4.parquet", "b%.parquet"]),
])
def test_replay_cases(tmp_path, commits, want):
    assert replay(tmp_path, commits) == want


# White space as str.strip() takes it, without the line ends that split a commit file's lines.
SPACES = " \t\v\f\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"
NAMES = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="/\x00"), min_size=1,
                max_size=12).filter(lambda s: s not in (".", ".."))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(names=st.lists(NAMES, min_size=1, max_size=4, unique=True), pad=st.lists(st.text(SPACES, max_size=3),
                                                                              min_size=8, max_size=8),
       as_uri=st.booleans())
def test_replay_decodes_stored_names(tmp_path_factory, names, pad, as_uri):
    from urllib.parse import quote
    t = str(tmp_path_factory.mktemp("names") / "t")
    lines = []
    for i, n in enumerate(names):
        rel = "p=" + quote(n, safe="") + "/" + quote(n + ".parquet", safe="")
        stored = "file://" + quote(t, safe="/") + "/" + rel if as_uri else rel
        lines += [pad[2 * i] + json.dumps(add(stored), ensure_ascii=i % 2 == 0) + pad[2 * i + 1], pad[-1]]
    write_log(t, [lines])
    assert delta_qh7._active_from_log(t) == [os.path.join(t, "p=" + n, n + ".parquet") for n in names]


def test_replay_orders_commits_by_version_and_ignores_other_entries(tmp_path):
    t = str(tmp_path / "t")
    log = os.path.join(t, "_delta_log")
    os.makedirs(os.path.join(log, "_staged_commits"))
    # version 10 must come after version 2; hidden and foreign names are not commits
    for v, lines in ((10, [remove("a.parquet"), add("c.parquet")]), (2, [add("a.parquet"), add("b.parquet")])):
        with open(os.path.join(log, f"{v:020d}.json"), "w") as f:
            f.write("".join(json.dumps(x) + "\n" for x in lines))
    for junk in (".00000000000000000011.json", "00000000000000000011.crc", "_last_checkpoint"):
        with open(os.path.join(log, junk), "w") as f:
            f.write(json.dumps(add("junk.parquet")) + "\n")
    with open(os.path.join(log, "_staged_commits", "00000000000000000012.json"), "w") as f:
        f.write(json.dumps(add("staged.parquet")) + "\n")
    assert delta_qh7._active_from_log(t) == [os.path.join(t, "b.parquet"), os.path.join(t, "c.parquet")]


def test_replay_paths_absolute_and_local(tmp_path):
    other = tmp_path / "elsewhere"
    got = replay(tmp_path, [[add("file://" + str(other / "a%20b.parquet")), add(str(other / "c.parquet")),
                             add("file://localhost" + str(other / "d.parquet"))]])
    t = str(tmp_path / "t")
    assert [os.path.normpath(os.path.join(t, g)) for g in got] == [
        str(other / "a b.parquet"), str(other / "c.parquet"), str(other / "d.parquet")]
    with pytest.raises(ValueError, match=r"^not a local path: s3://bucket/k\.parquet$"):
        replay(tmp_path, [[add("s3://bucket/k.parquet")]])


@pytest.mark.parametrize("lines, error", [
    (["{not json"], json.JSONDecodeError),
    ([json.dumps({"add": {"size": 3}})], KeyError),
    ([json.dumps({"remove": {}})], KeyError),
    (["[1, 2]"], ValueError),
    ([json.dumps({"add": {"path": 5}})], TypeError),
])
def test_replay_refuses_damaged_commits(tmp_path, lines, error):
    with pytest.raises(error):
        replay(tmp_path, [[add("a.parquet")], lines])


def test_replay_refuses_undecodable_commit(tmp_path):
    t = write_log(str(tmp_path / "t"), [[add("a.parquet")]])
    with open(os.path.join(t, "_delta_log", "00000000000000000001.json"), "wb") as f:
        f.write(b'{"add": {"path": "\xff.parquet"}}\n')
    with pytest.raises(UnicodeDecodeError):
        delta_qh7._active_from_log(t)


@pytest.mark.parametrize("names, warned", [
    (["00000000000000000002.checkpoint.parquet"], True),
    (["00000000000000000002.checkpoint.0000000001.0000000002.parquet",
      "00000000000000000002.checkpoint.0000000002.0000000002.parquet"], False),
    ([], False),
])
def test_checkpoint_warning(tmp_path, capsys, names, warned):
    t = write_log(str(tmp_path / "t"), [[add("a.parquet")]])
    for n in names:
        open(os.path.join(t, "_delta_log", n), "wb").close()
    assert delta_qh7._active_from_log(t) == [os.path.join(t, "a.parquet")]
    cap = capsys.readouterr()
    assert cap.err == (CHECKPOINT_WARNING + "\n" if warned else "")
    assert cap.out == ""


def test_no_delta_log(tmp_path, capsys):
    (tmp_path / "t").mkdir()
    with pytest.raises(FileNotFoundError) as e:
        delta_qh7._active_from_log(str(tmp_path / "t"))
    assert str(e.value) == "not a Delta table (no _delta_log): " + str(tmp_path / "t")
    assert capsys.readouterr() == ("", "")


class FakeDeltaTable:
    uris = []

    def __init__(self, path):
        self.path = path

    def file_uris(self):
        return list(self.uris)


def test_library_uris_become_local_paths(tmp_path, monkeypatch):
    fake = types.ModuleType("deltalake")
    fake.DeltaTable = FakeDeltaTable
    monkeypatch.setitem(sys.modules, "deltalake", fake)
    monkeypatch.chdir(tmp_path)
    FakeDeltaTable.uris = ["file:///data/t/part-0.parquet", "file:///data/t/a%20b.parquet",
                           "/data/t/p=a%20b/c.parquet", "rel/d.parquet"]
    assert delta_qh7.active_data_files("t") == [
        "/data/t/part-0.parquet", "/data/t/a b.parquet", "/data/t/p=a%20b/c.parquet", str(tmp_path / "rel/d.parquet")]
    FakeDeltaTable.uris = ["s3://bucket/t/part-0.parquet"]
    with pytest.raises(ValueError, match="^not a local path: s3://bucket/t/part-0.parquet$"):
        delta_qh7.active_data_files("t")


def test_library_errors_reach_the_caller(tmp_path):
    from_lib = pytest.importorskip("deltalake.exceptions").TableNotFoundError
    (tmp_path / "t").mkdir()
    with pytest.raises(from_lib):
        delta_qh7.active_data_files(str(tmp_path / "t"))


OPS = st.lists(st.one_of(st.tuples(st.just("append"), st.integers(1, 5)),
                         st.tuples(st.just("delete"), st.integers(0, 40)),
                         st.tuples(st.just("overwrite"), st.integers(1, 3))), min_size=1, max_size=6)


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(ops=OPS, partitioned=st.booleans())
def test_replay_agrees_with_the_library(tmp_path_factory, ops, partitioned):
    deltalake = pytest.importorskip("deltalake")
    t = str(tmp_path_factory.mktemp("agree") / "t")
    base = 0
    for op, n in [("append", 2)] + ops:
        if op == "delete":
            if os.path.isdir(os.path.join(t, "_delta_log")):
                deltalake.DeltaTable(t).delete(f"id % 7 = {n % 7}")
            continue
        tbl = part(base, n)
        base += 1
        if partitioned:
            import pyarrow as pa
            tbl = tbl.append_column("p", pa.array([f"v {k % 2}%" for k in range(n)]))
        mode = "overwrite" if op == "overwrite" and os.path.isdir(os.path.join(t, "_delta_log")) else "append"
        deltalake.write_deltalake(t, tbl, mode=mode, partition_by=["p"] if partitioned else None)
    lib = delta_qh7.active_data_files(t)
    log = delta_qh7._active_from_log(t)
    assert sorted(lib) == sorted(log)
    assert all(os.path.isfile(p) for p in log)


def test_replay_route_without_the_library(tmp_path):
    pytest.importorskip("deltalake")
    t = make_table(tmp_path / "t", [part(0), part(1), part(2)])
    from deltalake import DeltaTable
    DeltaTable(t).delete("id = 100")
    want = delta_qh7.active_data_files(t)
    code = ("import sys, json\nsys.modules['deltalake'] = None\nimport delta_qh7\n"
            "print(json.dumps(delta_qh7.active_data_files(sys.argv[1])))\n")
    r = subprocess.run([sys.executable, "-c", code, os.path.relpath(t)], capture_output=True, text=True,
                       timeout=CHILD_TIMEOUT)
    assert r.returncode == 0, r.stderr
    assert sorted(json.loads(r.stdout)) == sorted(want)
    assert len(want) == 3

    missing = tmp_path / "plain"
    missing.mkdir()
    r = run_hidden(["list", str(missing)])
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith("not a Delta table (no _delta_log): " + str(missing))
    assert r.stdout == ""
