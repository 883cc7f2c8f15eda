import hashlib
import json
import os
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import qh7_table
from tables_fixtures import (TIMEOUT, batches_of, csv_bytes, exec_wrapper, own_tmpdir, restore, run_module, sha,
                             shell_program, table_with, wait_for, write, wrapper_args)

AppendableTable = qh7_table.AppendableTable


def manifest_of(d):
    with open(os.path.join(d, "_manifest.json"), "rb") as f:
        return f.read()


# ---------------------------------------------------------------- manifest and history

def test_new_table_creates_directory_and_writes_nothing(tmp_path):
    d = tmp_path / "a" / "b" / "T"
    t = AppendableTable(str(d))
    assert d.is_dir() and os.listdir(d) == []
    assert list(t.manifest) == ["created", "segments", "events"]
    assert t.verify_chain() and t.stats() == {"segments": 0, "rows": 0, "bytes": 0}
    assert t.verify_immutable() and t.segment_paths() == []


def test_two_appends_records_events_and_saved_layout(tmp_path):
    t = table_with(tmp_path, [csv_bytes(3), csv_bytes(2)])
    recs = t.manifest["segments"]
    assert [(r["id"], r["file"]) for r in recs] == [(0, "seg_000000.qh7"), (1, "seg_000001.qh7")]
    assert list(recs[0]) == ["id", "file", "rows", "bytes", "sha256", "added", "source"]
    assert [r["rows"] for r in recs] == [4, 3]
    d = t.dir
    for r in recs:
        p = os.path.join(d, r["file"])
        assert r["sha256"] == sha(p) and r["bytes"] == os.path.getsize(p)
    raw = manifest_of(d)
    m = json.loads(raw)
    assert list(m) == ["created", "segments", "events", "next_id"] and m["next_id"] == 2
    assert raw.decode("ascii") == json.dumps(m, indent=2)
    e0, e1 = m["events"]
    assert e0["detail"] == "seg_000000.qh7:" + recs[0]["sha256"]
    link = "genesis|append|" + e0["detail"] + "|" + e0["at"]
    assert e0["chain"] == hashlib.sha256(link.encode()).hexdigest() and e0["prev"] == "genesis"
    assert e1["prev"] == e0["chain"] and t.verify_chain()
    # nothing but the manifest, its lock and the segments stays behind
    assert sorted(os.listdir(d)) == ["_manifest.json", "_manifest.json.lock", "seg_000000.qh7", "seg_000001.qh7"]
    assert AppendableTable(d).manifest == t.manifest


@pytest.mark.parametrize("manifest,nid,after", [
    ({"segments": [{"id": 3}, {"id": 7}], "events": [{"detail": "seg_000009.qh7:x"}]}, 10, 11),
    ({"segments": [], "events": []}, 0, 1),
    ({"segments": [], "events": [{"detail": "seg_12a456.qh7:x"}, {"detail": "seg_000002.qh7:x"}]}, 3, 4),
    ({"segments": [{"id": 5}], "events": [], "next_id": 6}, 6, 7),
    ({"segments": [], "events": [{"detail": "seg_1000000.qh7:x:from=[1]"}]}, 1000001, 1000002),
    ({"segments": [{"id": 1}]}, 2, 3),
])
def test_next_id(tmp_path, manifest, nid, after):
    t = AppendableTable(str(tmp_path / "T"))
    t.manifest = manifest
    assert t._next_id() == nid and t.manifest["next_id"] == after


def _tamper_cases():
    def field(k, v):
        def f(ev):
            ev[1][k] = v
        return f

    def swap(ev):
        ev[0], ev[1] = ev[1], ev[0]
    return [field("op", "compact"), field("detail", "seg_000001.qh7:00"), field("at", "2000-01-01T00:00:00Z"),
            field("prev", "genesis"), field("chain", "0" * 64), swap]


@pytest.mark.parametrize("tamper", _tamper_cases())
def test_chain_detects_any_edit(tmp_path, tamper):
    t = AppendableTable(str(tmp_path / "T"))
    for i in range(3):
        t._chain("append", f"seg_{i:06d}.qh7:{i}")
    assert t.verify_chain()
    assert t.manifest["events"][0]["chain"] != t.manifest["events"][1]["chain"]
    tamper(t.manifest["events"])
    assert not t.verify_chain()


def test_chain_prefix_verifies_and_missing_key_raises(tmp_path):
    t = AppendableTable(str(tmp_path / "T"))
    for i in range(3):
        t._chain("append", f"seg_{i:06d}.qh7:{i}")
    del t.manifest["events"][2]
    assert t.verify_chain()
    del t.manifest["events"]
    assert t.verify_chain()
    t._chain("append", "x")
    del t.manifest["events"][0]["at"]
    with pytest.raises(KeyError):
        t.verify_chain()


def test_non_ascii_manifest_saved_with_escapes(tmp_path):
    t = AppendableTable(str(tmp_path / "T"))
    t.manifest["note"] = "caf\u00e9 \U0001f600"
    t._save()
    raw = manifest_of(t.dir)
    assert b"\\u00e9" in raw and max(raw) < 128
    assert AppendableTable(t.dir).manifest == t.manifest
    assert not os.path.exists(t.mpath + ".tmp")


def test_bad_manifest_json_fails_construction(tmp_path):
    d = tmp_path / "T"
    d.mkdir()
    (d / "_manifest.json").write_text("{not json")
    with pytest.raises(ValueError):
        AppendableTable(str(d))


# ---------------------------------------------------------------- appending

@pytest.mark.parametrize("row_group,tail", [(None, ["--keep-queryable", "--quiet"]), (0, ["--keep-queryable", "--quiet"]),
                                            (5000, ["--keep-queryable", "--quiet", "--row-group", "5000"])])
def test_append_child_arguments(tmp_path, monkeypatch, row_group, tail):
    monkeypatch.setattr(sys, "executable", exec_wrapper(tmp_path))
    t = table_with(tmp_path, [csv_bytes(3)], row_group=row_group)
    args = wrapper_args(tmp_path)
    assert args[1:6] == ["-P", "-m", "qh7", "compress", "qcolumnar"]
    assert args[-len(tail):] == tail and args[6].endswith("batch0.csv")
    # the child writes a temporary name, never the segment name
    assert os.path.basename(args[7]) != "seg_000000.qh7"
    assert t.stats()["segments"] == 1


def test_failed_append_leaves_no_record_event_or_file(tmp_path):
    t = table_with(tmp_path, [csv_bytes(2)])
    before = manifest_of(t.dir)
    stale = os.path.join(t.dir, "seg_000001.qh7")
    write(stale, b"stale bytes that are no segment")
    with pytest.raises(FileNotFoundError, match="missing.csv"):
        t.append_csv(str(tmp_path / "missing.csv"))
    assert manifest_of(t.dir) == before
    assert sorted(os.listdir(t.dir)) == ["_manifest.json", "_manifest.json.lock", "seg_000000.qh7", "seg_000001.qh7"]
    # the id was spent in memory; a new instance hands it out again and writes a real segment
    t2 = AppendableTable(t.dir)
    rec = t2.append_csv(write(tmp_path / "ok.csv", csv_bytes(1)))
    assert rec["file"] == "seg_000001.qh7" and rec["sha256"] == sha(stale)


def test_second_writer_is_refused_and_first_survives(tmp_path):
    d = str(tmp_path / "T")
    a, b = AppendableTable(d), AppendableTable(d)
    a.append_csv(write(tmp_path / "x.csv", csv_bytes(2)))
    kept = manifest_of(d)
    with pytest.raises(RuntimeError, match="manifest changed by another writer -- reopen the table"):
        b.append_csv(write(tmp_path / "y.csv", csv_bytes(2)))
    assert manifest_of(d) == kept and "next_id" not in b.manifest
    assert os.listdir(d).count("seg_000000.qh7") == 1 and AppendableTable(d).verify_immutable()


def test_rows_count_every_line(tmp_path):
    t = table_with(tmp_path, [b"a,b\n1,2\n3,4\n5,6\n", b"a,b\n1,2\n3,4"])
    assert [r["rows"] for r in t.manifest["segments"]] == [4, 3]
    assert t.segment_paths() == [os.path.join(t.dir, "seg_000000.qh7"), os.path.join(t.dir, "seg_000001.qh7")]


@pytest.mark.parametrize("data,n", [(b"", 0), (b"\n", 1), (b"a\nb", 2), (b"a\nb\n", 2), (b"a\r\nb\r\n", 2),
                                    (b"a\rb", 1), (b"h\n1\n2\n3\n", 4)])
def test_count_rows(tmp_path, data, n):
    assert qh7_table._count_rows(write(tmp_path / "f", data)) == n


# ---------------------------------------------------------------- time travel, scans, extraction

@pytest.fixture
def compacted(tmp_path):
    """Appends 0-3 (events 0-3), then the first two compacted into segment 4 (event 4)."""
    t = table_with(tmp_path, [csv_bytes(3, start=10 * i) for i in range(4)])
    rec = t.compact(2)
    return t, rec


def test_time_travel_after_compaction(compacted):
    t, rec = compacted
    names = lambda ps: [os.path.basename(p) for p in ps]
    assert rec["id"] == 4 and rec["compacted_from"] == [0, 1]
    assert names(t.segments_as_of(4)) == ["seg_000002.qh7", "seg_000003.qh7", "seg_000004.qh7"]
    assert [r["file"] for r in t.manifest["segments"]] == ["seg_000004.qh7", "seg_000002.qh7", "seg_000003.qh7"]
    for idx in (1, 3):
        with pytest.raises(FileNotFoundError) as e:
            t.segments_as_of(idx)
        assert str(e.value) == (f"time travel to event {idx} needs reclaimed segment(s): "
                                "['seg_000000.qh7', 'seg_000001.qh7']")
    assert t.segments_as_of(-1) == []
    rows, st = t.scan_as_of(-1)
    assert rows == [] and st["as_of_event"] == -1
    with pytest.raises(IndexError, match=r"event_idx out of range \(have 5 events\)"):
        t.segments_as_of(5)


def test_time_travel_refuses_changed_segment_then_edited_event(compacted):
    t, _ = compacted
    p = os.path.join(t.dir, "seg_000003.qh7")
    data = bytearray(open(p, "rb").read())
    data[len(data) // 2] ^= 1
    write(p, bytes(data))
    assert not t.verify_immutable()
    with pytest.raises(RuntimeError, match="segment seg_000003.qh7 does not match its chained digest -- refusing"):
        t.segments_as_of(4)
    t.manifest["events"][1]["at"] = "2000-01-01T00:00:00Z"
    with pytest.raises(RuntimeError, match="event chain verification failed -- history may be tampered"):
        t.segments_as_of(4)


def test_scan_counts_match_brute_force(tmp_path):
    t = table_with(tmp_path, [csv_bytes(50, start=0), csv_bytes(50, start=100)], row_group=16)
    for lo, hi in [(10, 20), (120, 130), (0, 1000), (500, 600)]:
        rows, st = t.scan(where={"a": (lo, hi)})
        want = sum(1 for v in list(range(50)) + list(range(100, 150)) if lo <= v <= hi)
        assert len(rows) == want == st["matched"]
        assert list(st)[-3:] == ["segments_total", "segments_skipped", "segments_scanned"]
        assert not any(k.startswith("files_") for k in st)
        assert st["segments_total"] == 2 and st["segments_skipped"] + st["segments_scanned"] == 2
    rows, st = t.scan(where={"a": (500, 600)})
    assert st["segments_skipped"] == 2
    rows, st = t.scan_as_of(1, where={"c0": (10, 20)})
    assert {"files_total", "files_scanned", "files_skipped"} <= set(st) and list(st)[-1] == "as_of_event"


@pytest.fixture
def headed_then_bare(tmp_path):
    """A table of three batches, the later two appended without the header line."""
    return table_with(tmp_path, [b"a,b\n1,x\n2,y\n3,z\n", b"1,x\n2,y\n", b"4,w\n2,v\n"])


@pytest.mark.parametrize("col", ["a", "0", 0, "c0", '"a"'])
def test_every_door_scans_the_rows_of_batches_without_a_header(headed_then_bare, tmp_path, col):
    t = headed_then_bare
    want = [("1", "x"), ("2", "y"), ("1", "x"), ("2", "y"), ("2", "v")]
    rows, st = t.scan(where={col: (1, 2)})
    assert [tuple(r) for r in rows] == want and st["matched"] == 5 and st["segments_skipped"] == 0
    rows, st = t.scan_as_of(2, where={col: (1, 2)})
    assert [tuple(r) for r in rows] == want and st["matched"] == 5
    rows, _ = t.scan(where={col: (4, 4)}, select=["b", col])
    assert [tuple(r) for r in rows] == [("w", "4")]
    if isinstance(col, str):
        r = run_module("qh7_table", [t.dir, "scan", f"{col}:1:2"])
        assert r.returncode == 0, r.stderr
        assert r.stdout.decode().startswith('5 rows; {"file_bytes_read"')
    out = str(tmp_path / "x.qh7")
    assert t.extract(out, where={col: (1, 2)})["rows"] == 5
    assert restore(out, tmp_path).replace(b"\r\n", b"\n") == b"a,b\n1,x\n2,y\n1,x\n2,y\n2,v\n"


@pytest.mark.parametrize("first", [b'"99",990\n', b' 99 ,990\n', b'" 99",990\n'])
def test_a_bare_batch_that_starts_with_a_quoted_number_keeps_it_in_its_zone_map(tmp_path, first):
    t = table_with(tmp_path, [b"a,b\n1,10\n2,20\n", first + b"3,30\n4,40\n"])
    rows, st = t.scan(where={"a": (90, 100)})
    assert [tuple(r) for r in rows] == [(first.split(b",")[0].decode().strip('"'), "990")]
    assert st["matched"] == 1 and st["segments_scanned"] == 1
    rows, _ = t.scan(where={"a": (3, None)})
    assert [r[1] for r in rows] == ["990", "30", "40"]
    t.compact()  # merged, the line is still inside its group's bounds
    assert [tuple(r) for r in t.scan(where={"a": (90, 100)})[0]] == [tuple(x) for x in rows[:1]]


def test_scan_of_empty_table(tmp_path):
    rows, st = AppendableTable(str(tmp_path / "T")).scan()
    assert rows == [] and (st["segments_total"], st["segments_skipped"], st["segments_scanned"]) == (0, 0, 0)


def test_a_reader_that_loses_a_segment_to_a_compaction_reads_the_new_manifest(tmp_path, monkeypatch):
    import qh7_catalog
    t = table_with(tmp_path, [csv_bytes(3), csv_bytes(2, start=10), csv_bytes(1, start=20)])
    want = t.scan()[0]
    real, lists = qh7_catalog.QH7Catalog, []

    def compacting(paths):
        # The reader's catalog opens the old list; then a compaction beside the reader
        # switches the table and removes the files it merged, before the scan reads them.
        cat = real(paths)
        lists.append([os.path.basename(p) for p in paths])
        if len(lists) == 1:
            AppendableTable(t.dir).compact(2)
        return cat
    monkeypatch.setattr(qh7_catalog, "QH7Catalog", compacting)
    rows, st = t.scan()
    assert rows == want and st["segments_total"] == 2
    assert lists[0] == ["seg_000000.qh7", "seg_000001.qh7", "seg_000002.qh7"]
    assert lists[-1] == ["seg_000003.qh7", "seg_000002.qh7"] == [s["file"] for s in t.manifest["segments"]]
    # A segment file gone while the manifest stays as it is: the error it is.
    os.unlink(t.segment_paths()[-1])
    with pytest.raises(FileNotFoundError):
        t.scan()
    with pytest.raises(FileNotFoundError):
        t.extract(str(tmp_path / "x.qh7"))


def test_extract_header_and_rows(tmp_path):
    pytest.importorskip("qh7reader")
    t = table_with(tmp_path, [csv_bytes(5), csv_bytes(5, start=5)])
    out = str(tmp_path / "x.qh7")
    r = t.extract(out, where={"a": (3, 6)}, select=" b , a ")
    assert r == {"out": out, "rows": 4, "matched": 4}
    assert restore(out, tmp_path) == b"b,a\r\nn3,3\r\nn4,4\r\nn5,5\r\nn6,6\r\n" or \
        restore(out, tmp_path).replace(b"\r\n", b"\n") == b"b,a\nn3,3\nn4,4\nn5,5\nn6,6\n"
    out2 = str(tmp_path / "y.qh7")
    r = t.extract(out2, where={"a": (0, 0)}, as_of=0)
    assert r["rows"] == 1 and restore(out2, tmp_path).splitlines()[0] == b"a,b,c"


@pytest.mark.parametrize("bad", ["../x.qh7", "seg_00001.qh7", "seg_\u0661\u0662\u0663\u0664\u0665\u0666.qh7",
                                 "sub/seg_000001.qh7", 7])
def test_unsafe_segment_names_are_refused(tmp_path, bad):
    t = table_with(tmp_path, [csv_bytes(2), csv_bytes(2)])
    outside = write(tmp_path / "x.qh7", open(t.segment_paths()[0], "rb").read())
    t.manifest["segments"][0]["file"] = bad
    before = manifest_of(t.dir)
    for call in (t.compact, t.scan, t.segment_paths):
        with pytest.raises(ValueError, match="unsafe segment file name in manifest: "):
            call()
    assert not t.verify_immutable()
    assert os.path.exists(outside) and manifest_of(t.dir) == before
    t2 = AppendableTable(t.dir)
    t2.manifest["events"][0]["detail"] = f"{bad}:{t2.manifest['segments'][0]['sha256']}"
    # the chain no longer verifies either, so give the edited history a fresh chain
    evs = t2.manifest["events"]
    t2.manifest["events"] = []
    for e in evs:
        t2._chain(e["op"], e["detail"])
    with pytest.raises(ValueError, match="unsafe segment file name in manifest: "):
        t2.segments_as_of(1)


# ---------------------------------------------------------------- compaction

@pytest.mark.parametrize("batches,joined,held", [
    ([b"a,b\n1,2\n", b"a,b\n3,4", b"a,b\n5,6\n"], b"a,b\n1,2\na,b\n3,4\na,b\n5,6\n", [[2, "a,b\n"], [4, "a,b\n"]]),
    # one-line batches of text: each segment reads its line as its header
    ([b"x,y", b"z,w"], b"x,y\nz,w", [[1, "z,w"]]),
])
def test_compact_joins_batches_with_one_newline(tmp_path, monkeypatch, batches, joined, held):
    t = table_with(tmp_path, batches)
    tmpdir = own_tmpdir(monkeypatch, tmp_path)
    rows_before = t.stats()["rows"]
    victims = t.segment_paths()
    rec = t.compact()
    # The later batches' header lines are held in the record, not in the merged file's rows,
    # and the table puts them back when it restores the segment.
    assert rec["header_lines"] == held
    lines = joined.splitlines(keepends=True)
    assert restore(os.path.join(t.dir, rec["file"]), tmp_path) == b"".join(
        ln for i, ln in enumerate(lines) if i not in {n for n, _ in held})
    assert batches_of(t, tmp_path) == joined
    assert rec["rows"] == rows_before == t.stats()["rows"] and t.stats()["segments"] == 1
    assert list(rec)[-3:] == ["compacted_from", "sources", "header_lines"]
    assert rec["compacted_from"] == list(range(len(batches)))
    assert [(s["name"], s["rows"]) for s in rec["sources"]] == [
        (f"batch{i}.csv", 1 + b.count(b"\n") - b.endswith(b"\n")) for i, b in enumerate(batches)]
    ids = ", ".join(str(i) for i in range(len(batches)))
    assert t.manifest["events"][-1]["detail"] == f"{rec['file']}:{rec['sha256']}:from=[{ids}]"
    assert rec["sha256"] == sha(os.path.join(t.dir, rec["file"])) and t.verify_chain() and t.verify_immutable()
    assert not any(os.path.exists(v) for v in victims)
    assert os.listdir(tmpdir) == []
    assert sorted(os.listdir(t.dir)) == ["_manifest.json", "_manifest.json.lock", rec["file"]]
    assert json.loads(manifest_of(t.dir)) == t.manifest


# Batches that each carry the header line; in the first a data row reads as the header.
HEADED = [b"name,qty\napple,3\nname,qty\n", b"name,qty\npear,2\nfig,5\n", b"name,qty\nkiwi,7\n"]


def answers(t, tmp_path):
    """What the table answers: rows, a range, an equality, the extract, the totals and the
    command line's count."""
    out = str(tmp_path / "x.qh7")
    t.extract(out)
    r = run_module("qh7_table", [t.dir, "scan"])
    assert r.returncode == 0, r.stderr
    return {"rows": t.scan()[0], "range": t.scan(where={"qty": (2, 5)})[0],
            "equal": t.scan(where={"name": ("=", "name")})[0],
            "extract": restore(out, tmp_path).replace(b"\r\n", b"\n"), "stats": t.stats()["rows"],
            "command": r.stdout.split(b" rows; ")[0]}


def test_compaction_changes_no_answer(tmp_path):
    t = table_with(tmp_path, HEADED[:2])
    data = [("apple", "3"), ("name", "qty"), ("pear", "2"), ("fig", "5")]
    before = answers(t, tmp_path)
    assert before["rows"] == data and before["equal"] == [("name", "qty")] and before["command"] == b"4"
    assert before["extract"] == b"name,qty\napple,3\nname,qty\npear,2\nfig,5\n"  # no row dropped for its text
    rec = t.compact()
    assert rec["header_lines"] == [[3, "name,qty\n"]]
    assert answers(t, tmp_path) == before
    # Again, with the merged segment among the victims.
    t.append_csv(write(tmp_path / "more.csv", HEADED[2]))
    before = answers(t, tmp_path)
    assert before["rows"] == data + [("kiwi", "7")]
    rec = t.compact()
    assert rec["header_lines"] == [[3, "name,qty\n"], [6, "name,qty\n"]]
    assert answers(t, tmp_path) == before
    assert batches_of(t, tmp_path) == b"".join(HEADED)
    assert restore(os.path.join(t.dir, rec["file"]), tmp_path) == b"name,qty\napple,3\nname,qty\npear,2\nfig,5\nkiwi,7\n"


def test_a_table_compacted_by_an_earlier_version_reads_and_compacts(tmp_path):
    # An earlier version's merged segment holds its later batches' header lines as rows, and
    # its record holds none: it answers as it did, and a new compaction keeps that answer.
    import qh7
    t = table_with(tmp_path, HEADED[:2])
    rec = t.compact()
    seg = os.path.join(t.dir, rec["file"])
    qh7.compress("qcolumnar", write(tmp_path / "joined.csv", batches_of(t, tmp_path)), seg, keep_queryable=True,
                 quiet=True)
    rec["sha256"], rec["bytes"] = sha(seg), os.path.getsize(seg)
    del rec["header_lines"]
    t._save()
    t = AppendableTable(t.dir)
    old = [("apple", "3"), ("name", "qty"), ("name", "qty"), ("pear", "2"), ("fig", "5")]
    before = answers(t, tmp_path)
    assert before["rows"] == old and before["extract"] == b"name,qty\n" + b"".join(b"%s,%s\n" % (
        a.encode(), b.encode()) for a, b in old)
    assert batches_of(t, tmp_path) == b"".join(HEADED[:2])
    t.append_csv(write(tmp_path / "more.csv", HEADED[2]))
    before = answers(t, tmp_path)
    rec = t.compact()
    assert rec["header_lines"] == [[6, "name,qty\n"]]
    assert answers(t, tmp_path) == before and before["rows"] == old + [("kiwi", "7")]
    assert batches_of(t, tmp_path) == b"".join(HEADED)


def test_a_compaction_that_would_change_an_answer_is_refused(tmp_path, monkeypatch):
    # The first batch has no header line; the second's segment reads its first line as one.
    # Merged, the first batch's first row would name the columns.
    t = table_with(tmp_path, [b"1,x\n2,y\n", b"p,q\nr,s\n"])
    tmpdir = own_tmpdir(monkeypatch, tmp_path)
    before, files = manifest_of(t.dir), sorted(os.listdir(t.dir))
    with pytest.raises(RuntimeError, match=r"^compaction would change what the table answers \(the columns would be "
                                           r"named \['1', 'x'\], not \['p', 'q'\]\); table unchanged$"):
        t.compact()
    assert manifest_of(t.dir) == before and sorted(os.listdir(t.dir)) == files and os.listdir(tmpdir) == []
    assert t.scan()[0] == [("1", "x"), ("2", "y"), ("r", "s")]


def test_compact_keeps_following_segments_and_ids_grow(tmp_path):
    t = table_with(tmp_path, [csv_bytes(2, start=i * 10) for i in range(5)])
    rec = t.compact(2)
    assert [r["id"] for r in t.manifest["segments"]] == [5, 2, 3, 4]
    rec2 = t.compact(2)
    assert rec2["id"] == 6 and rec2["compacted_from"] == [5, 2]
    assert [r["id"] for r in t.manifest["segments"]] == [6, 3, 4]
    assert t.verify_chain() and rec["file"] not in os.listdir(t.dir)


@pytest.mark.parametrize("n,upto", [(0, None), (1, None), (3, 0), (3, 1), (3, -3), (1, 5)])
def test_compact_below_two_victims_changes_nothing(tmp_path, n, upto):
    t = table_with(tmp_path, [csv_bytes(2, start=i) for i in range(n)])
    before = json.dumps(t.manifest)
    files = sorted(os.listdir(t.dir))
    assert t.compact(upto) is None
    assert json.dumps(t.manifest) == before and sorted(os.listdir(t.dir)) == files


def test_compact_refuses_victim_replaced_by_other_segment(tmp_path, monkeypatch):
    t = table_with(tmp_path, [csv_bytes(2), csv_bytes(3)])
    a, b = t.segment_paths()
    write(a, open(b, "rb").read())  # a valid archive, but not the recorded one
    before, tmpdir = manifest_of(t.dir), own_tmpdir(monkeypatch, tmp_path)
    with pytest.raises(RuntimeError, match="segment seg_000000.qh7 does not match its recorded digest -- table unchanged"):
        t.compact()
    assert manifest_of(t.dir) == before and "next_id" in t.manifest and t.manifest["next_id"] == 2
    assert os.listdir(tmpdir) == []


def test_compact_failures_leave_table_unchanged(tmp_path, monkeypatch):
    t = table_with(tmp_path, [csv_bytes(2), csv_bytes(3)])
    tmpdir = own_tmpdir(monkeypatch, tmp_path)
    before = manifest_of(t.dir)
    t.manifest["segments"][1]["rows"] += 1
    with pytest.raises(RuntimeError, match=r"compaction row-count mismatch \(7 != 8\); table unchanged"):
        t.compact()
    t.manifest["segments"][1]["rows"] -= 1
    os.unlink(t.segment_paths()[0])
    with pytest.raises(FileNotFoundError):
        t.compact()
    assert manifest_of(t.dir) == before and os.listdir(tmpdir) == []
    assert sorted(os.listdir(t.dir)) == ["_manifest.json", "_manifest.json.lock", "seg_000001.qh7"]


def test_compact_verify_mismatch_removes_merged_segment(tmp_path, monkeypatch):
    import qh7
    t = table_with(tmp_path, [csv_bytes(2), csv_bytes(3)])
    tmpdir = own_tmpdir(monkeypatch, tmp_path)
    real = qh7.decompress
    calls = []

    def lying(src, dst):
        real(src, dst)
        calls.append(src)
        if len(calls) == 3:  # the check restore of the merged segment
            with open(dst, "ab") as f:
                f.write(b"!")
    monkeypatch.setattr(qh7, "decompress", lying)
    before = manifest_of(t.dir)
    with pytest.raises(RuntimeError, match="compaction verify failed; table unchanged"):
        t.compact()
    assert manifest_of(t.dir) == before and os.listdir(tmpdir) == []
    assert sorted(os.listdir(t.dir)) == ["_manifest.json", "_manifest.json.lock", "seg_000000.qh7", "seg_000001.qh7"]


# ---------------------------------------------------------------- command line

def test_cli_usage_append_scan_and_totals(tmp_path):
    d = tmp_path / "T"
    usage = b"usage: qh7_table <dir> append <csv> [--delim D] [--again] | <dir> scan [col:lo:hi] | <dir> stats\n"
    for args in ([], [str(d)]):
        r = run_module("qh7_table", args)
        assert r.returncode == 2 and r.stderr.startswith(usage) and r.stderr.count(b"\n") == 2
    r = run_module("qh7_table", ["-h"])
    assert r.returncode == 0 and r.stdout == usage
    # Only append makes a table: stats and scan of a folder that is not there fail.
    for op in (["stats"], ["scan"]):
        r = run_module("qh7_table", [str(d), *op])
        assert r.returncode == 1 and r.stderr.startswith(b"qh7_table: error: FileNotFoundError: ")
    assert not d.exists()
    a = write(tmp_path / "a.csv", csv_bytes(9))
    for again in ([], ["--again"]):
        r = run_module("qh7_table", [str(d), "append", a, *again])
        assert r.returncode == 0, r.stderr
    rec_line, totals = r.stdout.decode().splitlines()
    assert rec_line.startswith("{'id': 1, 'file': 'seg_000001.qh7', 'rows': 10, 'bytes': ")
    assert totals.startswith("{'segments': 2, 'rows': 20, 'bytes': ")
    r = run_module("qh7_table", [str(d), "scan", "c0:1:5"])
    line = r.stdout.decode().splitlines()[0]
    n, st = line.split(" rows; ")
    st = json.loads(st)
    assert int(n) == 10 == st["matched"] and list(st) == ["file_bytes_read", "total_size", "matched", "verbatim_lines",
                                                        "segments_total", "segments_skipped", "segments_scanned"]
    assert st["segments_total"] == 2
    r = run_module("qh7_table", [str(d), "scan", "a:-5:-1"])
    assert r.stdout.decode().startswith("0 rows; ")
    r = run_module("qh7_table", [str(d), "stats"])
    assert r.stdout.decode().startswith("{'segments': 2")


@pytest.mark.parametrize("args,status,err", [
    (["append"], 2, b"qh7_table: error: append takes one CSV file"),
    (["SCAN"], 2, b"qh7_table: error: unknown operation 'SCAN'"),
    (["scan", "--where"], 2, b"qh7_table: error: unrecognized arguments: --where"),
    (["scan", "a:1"], 2, b"qh7_table: error: a range is col:lo:hi, not 'a:1'"),
    (["scan", "a:1:x"], 2, b"qh7_table: error: argument hi: invalid int value: 'x'"),
    (["scan", "a:1:2:3"], 2, b"qh7_table: error: a range is col:lo:hi, not 'a:1:2:3'"),
    (["append", "/nonexistent/x.csv"], 1,
     b"qh7_table: error: FileNotFoundError: [Errno 2] No such file or directory: '/nonexistent/x.csv'"),
    (["scan", "--again"], 2, b"qh7_table: error: unrecognized arguments: --again"),
    (["append", "in.csv", "--delim", "xx"], 2,
     b"qh7_table: error: argument --delim: must be one character other than a line end, not 'xx'"),
    (["append", "in.csv", "--delim=\\n"], 2,
     b"qh7_table: error: argument --delim: must be one character other than a line end, not '\\\\n'"),
])
def test_cli_errors_one_line(tmp_path, args, status, err):
    r = run_module("qh7_table", [str(tmp_path / "T"), *args])
    assert r.returncode == status and r.stderr.splitlines()[-1] == err
    assert b"Traceback" not in r.stderr and not (tmp_path / "T").exists()


def _fifo_append(tmp_path, d, data):
    """Appends through a FIFO whose writer comes only after another append went through: the
    one waiting for its input holds no lock meanwhile."""
    import subprocess
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    p = subprocess.Popen([sys.executable, "-P", "-m", "qh7_table", d, "append", fifo], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        r = run_module("qh7_table", [d, "append", write(tmp_path / "other.csv", csv_bytes(2, start=500))])
        assert r.returncode == 0, r.stderr
        with open(fifo, "wb") as f:
            f.write(data)
        out, err = p.communicate(timeout=120)
    finally:
        p.kill()
        p.wait()
    return p.returncode, out, err


@pytest.mark.parametrize("how", ["-", "/dev/stdin", "fifo", "<(...)"])
def test_append_reads_a_one_shot_input_once(tmp_path, how):
    import subprocess
    d = str(tmp_path / "T")
    data = csv_bytes(1460)
    if how == "fifo":
        status, out, err = _fifo_append(tmp_path, d, data)
    elif how == "<(...)":
        src = write(tmp_path / "src.csv", data)
        r = subprocess.run(["bash", "-c", f'"$0" -P -m qh7_table "$1" append <(cat "$2")', sys.executable, d, src],
                           capture_output=True, timeout=120)
        status, out, err = r.returncode, r.stdout, r.stderr
    else:
        r = run_module("qh7_table", [d, "append", how], stdin=data)
        status, out, err = r.returncode, r.stdout, r.stderr
    assert status == 0, err
    t = AppendableTable(d)
    (rec,) = [s for s in t.manifest["segments"] if s["rows"] == 1461]
    assert rec["source"]["sha256"] == hashlib.sha256(data).hexdigest()
    assert restore(os.path.join(d, rec["file"]), tmp_path) == data
    assert "'rows': 1461" in out.decode().splitlines()[0]
    r = run_module("qh7_table", [d, "append", "-"], stdin=b"")
    assert r.returncode == 1 and r.stderr == b"qh7_table: error: RuntimeError: stdin is empty: no rows to append\n"
    # nothing of the spool stays
    assert sorted(f for f in os.listdir(d) if not f.startswith("seg_")) == ["_manifest.json", "_manifest.json.lock"]
    # the same rows through a one-shot input again are the same batch
    r = run_module("qh7_table", [d, "append", "-"], stdin=data)
    assert r.returncode == 1 and r.stderr.startswith(b"qh7_table: error: RuntimeError: stdin is already in the "
                                                     b"table as " + rec["file"].encode() + b" (1,461 rows); ")


def test_the_next_writer_removes_the_spool_of_a_killed_append(tmp_path):
    import subprocess
    from tables_fixtures import wait_for
    d = tmp_path / "T"
    p = subprocess.Popen([sys.executable, "-P", "-m", "qh7_table", str(d), "append", "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        p.stdin.write(b"1,2\n")
        p.stdin.flush()
        wait_for(lambda: d.is_dir() and any(f.startswith(".qh7work.") for f in os.listdir(d)), "the spool")
    finally:
        p.kill()
        p.wait()
        p.stdin.close()
    r = run_module("qh7_table", [str(d), "append", write(tmp_path / "b.csv", csv_bytes(2))])
    assert r.returncode == 0, r.stderr
    assert sorted(f for f in os.listdir(d) if not f.startswith("seg_")) == ["_manifest.json", "_manifest.json.lock"]


def test_a_batch_in_the_table_is_refused_unless_asked_again(tmp_path):
    t = table_with(tmp_path, [csv_bytes(3), csv_bytes(2, start=10)])
    first = str(tmp_path / "batch0.csv")
    again = write(tmp_path / "copy.csv", csv_bytes(3))  # another name, the same bytes
    for path in (first, again):
        with pytest.raises(RuntimeError, match=r"^(batch0|copy)\.csv is already in the table as seg_000000\.qh7 "
                                               r"\(4 rows\); to take it once more, append it with --again$"):
            t.append_csv(path)
    assert t.stats()["rows"] == 7
    # compacted, each batch is still known, with its own rows
    t.compact()
    for path, rows in ((first, 4), (str(tmp_path / "batch1.csv"), 3)):
        with pytest.raises(RuntimeError, match=rf"already in the table as seg_000002\.qh7 \({rows} rows\)"):
            t.append_csv(path)
    assert t.append_csv(again, again=True)["rows"] == 4 and t.stats()["rows"] == 11
    # every segment that holds it is named: whether a run killed after its save took it
    # once more shows
    r = run_module("qh7_table", [t.dir, "append", again])
    assert r.returncode == 1 and r.stderr == (b"qh7_table: error: RuntimeError: copy.csv is already in the table as "
                                              b"seg_000002.qh7 (4 rows) and seg_000003.qh7 (4 rows); to take it "
                                              b"once more, append it with --again\n")
    r = run_module("qh7_table", [t.dir, "append", "--again", again])
    assert r.returncode == 0 and b"'segments': 3, 'rows': 15" in r.stdout
    t = AppendableTable(t.dir)
    t.append_csv(write(tmp_path / "other.csv", csv_bytes(1, start=50)))
    t.compact(2)
    with pytest.raises(RuntimeError, match=r"as seg_000006\.qh7 \(2 copies of 4 rows\) and seg_000004\.qh7 "
                                           r"\(4 rows\); to take"):
        t.append_csv(first)


def test_concurrent_command_line_appends_all_land_once(tmp_path):
    """Appenders of the command line in several processes at once: each takes the manifest as it
    is under the lock, so every batch lands, each as one segment."""
    import subprocess
    d = str(tmp_path / "T")
    qh7_table.AppendableTable(d)
    workers, each = 4, 4
    batches = {(w, i): write(tmp_path / f"b{w}_{i}.csv", csv_bytes(2, start=100 * w + 10 * i))
               for w in range(workers) for i in range(each)}
    code = ("import subprocess, sys\n"
            "for b in sys.argv[2:]:\n"
            "    r = subprocess.run([sys.executable, '-P', '-m', 'qh7_table', sys.argv[1], 'append', b],"
            " capture_output=True, text=True)\n"
            "    if r.returncode: sys.exit(r.stderr)\n")
    procs = [subprocess.Popen([sys.executable, "-P", "-c", code, d, *(batches[(w, i)] for i in range(each))],
                              stderr=subprocess.PIPE, text=True) for w in range(workers)]
    for p in procs:
        _, err = p.communicate(timeout=600)
        assert p.returncode == 0, err
    t = qh7_table.AppendableTable(d)
    segs = t.manifest["segments"]
    assert len(segs) == workers * each and sorted(s["id"] for s in segs) == list(range(workers * each))
    got = sorted(restore(p, tmp_path) for p in t.segment_paths())
    assert got == sorted(open(b, "rb").read() for b in batches.values())
    assert t.verify_chain() and t.verify_immutable()


@pytest.mark.parametrize("child,reason", [
    # the compressor refuses its options: its last error line, not its whole output pasted
    (None, "argument --row-group: invalid int value: 'many'"),
    # killed, or ended without a word, after the line that says which delimiter it took
    ("echo \"[qcolumnar] delimiter=','  (found in the input; --delim sets another)\"\nkill -KILL $$",
     "the compressor was killed by signal 9 (SIGKILL)"),
    ("echo \"[qcolumnar] delimiter=','\"\nexit 3", "the compressor ended with status 3 and no report"),
])
def test_a_failed_child_is_one_line_of_its_own(tmp_path, monkeypatch, child, reason):
    t = AppendableTable(str(tmp_path / "T"), row_group="many" if child is None else None)
    if child is not None:
        monkeypatch.setattr(sys, "executable", shell_program(tmp_path, child))
    with pytest.raises(RuntimeError) as e:
        t.append_csv(write(tmp_path / "a.csv", csv_bytes(3)))
    assert str(e.value) == "segment compress failed: " + reason
    assert t.stats()["segments"] == 0 and sorted(os.listdir(t.dir)) == ["_manifest.json.lock"]


def _interrupted(cmd, ready, stdin=None):
    """Runs the command, sends it SIGINT once ready() holds, and returns its end."""
    import signal
    import subprocess
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if stdin:
            p.stdin.write(stdin)
            p.stdin.flush()
        wait_for(lambda: ready() or p.poll() is not None, "the append to get going")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=TIMEOUT)
    finally:
        p.kill()
        p.wait()
    return p.returncode, out, err


@pytest.mark.parametrize("when", ["reading", "compressing"])
def test_an_interrupted_append_ends_in_one_line(tmp_path, when):
    d = tmp_path / "T"
    if when == "reading":
        # producer | qh7_table DIR append -, the producer still writing
        cmd = [sys.executable, "-P", "-m", "qh7_table", str(d), "append", "-"]
        status, out, err = _interrupted(cmd, lambda: d.is_dir() and any(
            f.startswith(".qh7work.") for f in os.listdir(d)), stdin=b"1,2\n")
    else:
        ready = tmp_path / "ready"
        gate = tmp_path / "gate"
        os.mkfifo(gate)
        wrapper = shell_program(tmp_path, f'touch "{ready}"\nread x < "{gate}"')
        code = (f"import sys, qh7_table; sys.executable = {wrapper!r}; "
                f"sys.argv = ['qh7_table', {str(d)!r}, 'append', {write(tmp_path / 'b.csv', csv_bytes(2))!r}]; "
                f"sys.exit(qh7_table._entry())")
        try:
            status, out, err = _interrupted([sys.executable, "-P", "-c", code], ready.exists)
        finally:
            from tables_fixtures import open_gate
            open_gate(gate)
    assert (status, out, err) == (130, b"", b"qh7_table: interrupted; nothing appended\n")
    assert sorted(os.listdir(d)) in ([], ["_manifest.json.lock"])


_cell = st.sampled_from(["name", "qty", "7", "x y", "", "0"])


@settings(max_examples=6, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.tuples(st.booleans(), st.lists(st.tuples(_cell, _cell), max_size=3), st.booleans(),
                          st.sampled_from([b"\n", b"\r\n"])), min_size=2, max_size=3))
def test_compaction_keeps_the_answer_and_the_bytes_of_any_batches(tmp_path_factory, batches):
    # Batches with or without the header line, rows that may read as it, with or without a
    # last line end: a compaction keeps what the table answers and restores every byte, or
    # refuses and leaves the table as it was.
    tmp_path = tmp_path_factory.mktemp("b")
    data = []
    for headed, rows, ends, nl in batches:
        lines = ([b"name,qty"] if headed else []) + [f"{a},{b}".encode() for a, b in rows]
        text = nl.join(lines) + (nl if ends and lines else b"")
        data.append(text or b"name,qty\n")
    t = table_with(tmp_path, data)
    before = t.scan()[0]
    assert batches_of(t, tmp_path) == b"".join(data)
    joined = b""
    for d in data:
        joined += (b"\n" if joined and not joined.endswith(b"\n") else b"") + d
    try:
        t.compact()
    except RuntimeError as e:
        assert str(e).startswith("compaction would change what the table answers (")
        assert [s["id"] for s in t.manifest["segments"]] == list(range(len(data)))
        joined = b"".join(data)
    assert t.scan()[0] == before and batches_of(t, tmp_path) == joined
