"""Damaged archives met at every door: the command line (decompress, info, integrity, query, sql,
arrow), `python -m qh7_sql`, QH7Reader, RangeReader, the remote reader, the desktop and the
store's `/sql`. Each either answers as the sound archive does (a restore is the input itself) or
fails with one line in the project's words, "PROGRAM: error: damaged archive: <what>" and status 2
at a program's door, never a class name of a codec, a back-end or the interpreter. An archive that
lost its end (its trailer, or part of it) is refused as cut everywhere, with or without other
damage, before anything is written."""
import os
import random
import re
import sys
import urllib.parse

import pytest

import qh7
import qh7_rangereader
import qh7_sql
import qh7reader

from desktop_fixtures import range_server, start_desktop, stop  # noqa: E402

pytestmark = pytest.mark.timeout(600)

CLASS_NAME = re.compile(r"\b[A-Z][A-Za-z]*Error\b|NotQueryable")
CUT = "damaged archive: no integrity trailer (the file is cut)"
TEXT = "id,name,score\n" + "".join(f"{i},n{i % 9},{i * 0.25}\n" for i in range(400))
JSONL = "".join(f'{{"id": {i}, "name": "n{i % 9}"}}\n' for i in range(400))
LOG = "".join(f"Dec 17 07:{i % 60:02d}:00 host sshd[{i}]: Accepted key for u{i % 7}\n" for i in range(400))
# what a door says of a file that holds no queryable table any more (its head was hit)
NO_TABLE = ("is not an QH-7 file", "is not a queryable (qcolumnar/qjson) file", "is an empty file",
            "is a framed (--stream) archive", "isn't tabular", "is a bundle of files")


def door(capsys, *words, program=qh7.main):
    """A program's main in-process: (status, stderr). A damaged archive that a delegated module
    meets leaves it as the QH7Error its front door prints in that one line."""
    name = "qh7" if program is qh7.main else "qh7_sql"
    try:
        rc = program([str(w) for w in words])
    except SystemExit as e:
        rc = e.code
    except qh7.QH7Error as e:
        assert str(e).startswith("damaged archive: "), e
        capsys.readouterr()
        return 2, f"{name}: error: {e}\n"
    return (rc or 0), capsys.readouterr().err


def sql_module(words):
    """`python -m qh7_sql WORDS` in-process (its entry, with the path it is run by)."""
    return qh7_sql._entry(["qh7_sql/__main__.py", *map(str, words)])


def one_damage_line(err, program="qh7"):
    assert err.startswith(f"{program}: error: damaged archive: ") and err.count("\n") == 1, err
    assert not CLASS_NAME.search(err), err


# ---- an archive that lost its end ----------------------------------------------------------------

@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    """One archive of each form and codec the system writes, with its source bytes."""
    d = tmp_path_factory.mktemp("cut")
    src = {"csv": TEXT.encode(), "jsonl": JSONL.encode(), "log": LOG.encode(), "bin": random.Random(1).randbytes(3000)}
    for name, data in src.items():
        (d / name).write_bytes(data)
    out = {}

    def make(form, domain, source, **kw):
        path = d / f"{form}.qh7"
        qh7.compress(domain, str(d / source), str(path), quiet=True, **kw)
        out[form] = (path.read_bytes(), src[source], domain in ("qcolumnar", "qjson", "qjson2"))

    make("qcolumnar", "qcolumnar", "csv", row_group=64, keep_queryable=True)
    make("qjson", "qjson", "jsonl", row_group=64, keep_queryable=True)
    make("qjson2", "qjson2", "jsonl", keep_queryable=True)
    make("columnar", "columnar", "csv")
    make("json", "json", "jsonl")
    make("log", "log", "log")
    make("raw-zstd", "log", "bin", backend=qh7.B_ZSTD)  # the RAW container of one zstd frame (the store's quick form)
    qh7.compress_stream("columnar", str(d / "csv"), str(d / "framed.qh7"))
    out["framed"] = ((d / "framed.qh7").read_bytes(), src["csv"], False)
    qh7.compress_queryable_streaming("qcolumnar", str(d / "csv"), str(d / "qstream.qh7"), row_group=64)
    out["qstream"] = ((d / "qstream.qh7").read_bytes(), src["csv"], True)
    assert out["raw-zstd"][0][4] == 255 and out["raw-zstd"][0][5] == qh7.B_ZSTD
    return out


def cut_copies(blob):
    """(label, bytes): the trailer cut by 1 to 36 bytes, the whole trailer and more, with and
    without a flipped body byte."""
    body = len(blob) // 2
    for k in (1, 3, 4, 5, 16, 31, 32, 35, 36, 40):
        yield f"cut {k}", blob[:-k]
        b = bytearray(blob[:-k])
        b[body] ^= 0x5A
        yield f"cut {k} + flip", bytes(b)


@pytest.mark.parametrize("form", ["qcolumnar", "qjson", "qjson2", "columnar", "json", "log", "raw-zstd", "framed",
                                  "qstream"])
def test_an_archive_without_its_trailer_is_refused_at_every_door(tmp_path, capsys, archives, form):
    blob, want, queryable = archives[form]
    bad, out = tmp_path / "bad.qh7", tmp_path / "out"
    good = tmp_path / "good.qh7"
    good.write_bytes(blob)
    assert door(capsys, "decompress", good, out)[0] == 0 and out.read_bytes() == want
    line = f"qh7: error: {CUT}\n"
    for label, data in cut_copies(blob):
        bad.write_bytes(data)
        out.write_bytes(b"an older file of that name")
        # a cut into the streams themselves may meet a stream cut short first: damage either way
        into_streams = len(blob) - len(data) > 36
        words = [["decompress", bad, out], ["decompress", bad, "-"], ["info", bad], ["integrity", bad]]
        readers = [["query", bad, "--where", "0:3:90"], ["sql", bad, "SELECT * WHERE c0 BETWEEN 3 AND 90"],
                   ["arrow", bad, tmp_path / "t.arrow"]] if queryable else []
        for w in words:
            assert door(capsys, *w) == (2, line), (form, label, w)
        for w in readers:
            rc, err = door(capsys, *w)
            assert rc == 2 and (err == line or into_streams), (form, label, w, err)
            one_damage_line(err)
        assert out.read_bytes() == b"an older file of that name", (form, label)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.qh7", "good.qh7", "out"], (form, label)
        if queryable:
            rc, err = door(capsys, bad, "SELECT *", program=sql_module)
            assert rc == 2 and (err == f"qh7_sql: error: {CUT}\n" or into_streams), (form, label, err)
            one_damage_line(err, "qh7_sql")
            with pytest.raises(qh7.QH7Error, match="^" + (re.escape(CUT) + "$" if not into_streams else "damaged archive: ")):
                qh7reader.QH7Reader(str(bad))
            if not into_streams:  # the range reader's own kinds for a stream cut short
                with pytest.raises(qh7.QH7Error, match="^" + re.escape(CUT) + "$"):
                    qh7_rangereader.RangeReader(str(bad))
        with pytest.raises(qh7.QH7Error, match="^" + re.escape(CUT) + "$"):
            qh7.decompress(str(bad), str(out))
        assert out.read_bytes() == b"an older file of that name"


def test_a_bundle_carries_no_trailer_and_still_restores(tmp_path, capsys):
    import qh7_bundle
    (tmp_path / "a.txt").write_text("alpha\n")
    qh7_bundle.create(str(tmp_path / "b.qh7"), [str(tmp_path / "a.txt")], quiet=True)
    assert qh7._split_integrity((tmp_path / "b.qh7").read_bytes())[1] is None
    rc, err = door(capsys, "integrity", tmp_path / "b.qh7")
    assert rc == 1 and not err
    assert door(capsys, "decompress", tmp_path / "b.qh7", tmp_path / "out")[0] == 0


def test_the_remote_reader_refuses_a_cut_archive(tmp_path, archives):
    import qh7remote
    blob = archives["qcolumnar"][0]
    (tmp_path / "whole.qh7").write_bytes(blob)
    (tmp_path / "cut.qh7").write_bytes(blob[:-20])
    (tmp_path / "gone.qh7").write_bytes(blob[:-36])
    with range_server(str(tmp_path)) as base:
        assert qh7remote.RemoteQH7(base + "/whole.qh7").query({0: (3, 9)}, None)[0]
        for name in ("cut.qh7", "gone.qh7"):
            with pytest.raises(qh7.QH7Error, match="^" + re.escape(CUT) + "$"):
                qh7remote.RemoteQH7(base + "/" + name)


def test_the_store_refuses_a_cut_archive(tmp_path):
    qh7_cloud = pytest.importorskip("qh7_cloud")
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    sv.store.put("t.csv", TEXT.encode())
    path = sv.store._path("t.csv")
    blob = open(path, "rb").read()
    with open(path, "wb") as f:
        f.write(blob[:-36])
    with pytest.raises(qh7_cloud.SqlError) as e:
        sv.run_sql("SELECT * FROM t.csv WHERE id < 5")
    assert str(e.value) == CUT
    with pytest.raises(qh7.QH7Error, match="^" + re.escape(CUT) + "$"):
        sv.store.get("t.csv")


# ---- damage anywhere -----------------------------------------------------------------------------

def mutants(data, rng, n):
    out = []
    for _ in range(n):
        b = bytearray(data)
        kind = rng.randrange(4)
        if kind == 0:
            for _ in range(rng.randint(1, 4)):
                b[rng.randrange(len(b))] = rng.randrange(256)
        elif kind == 1:
            del b[rng.randrange(5, len(b)):]
        elif kind == 2:
            i = rng.randrange(5, len(b))
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        else:
            i = rng.randrange(5, 40)
            b[i:i + 10] = b"\xff" * 9 + b"\x7f"  # a huge varint in the directory
        out.append(bytes(b))
    return out


def no_table(err):
    return any(t in err for t in NO_TABLE)


@pytest.fixture(scope="module")
def desktop(tmp_path_factory):
    d = start_desktop(tmp_path_factory.mktemp("desk"))
    try:
        yield d
    finally:
        stop(d.proc)


@pytest.mark.parametrize("domain", ["qcolumnar", "qjson"])
def test_every_door_says_damage_in_one_form(tmp_path, capsys, desktop, domain):
    qh7_cloud = pytest.importorskip("qh7_cloud")
    src = tmp_path / "t.src"
    src.write_text(TEXT if domain == "qcolumnar" else JSONL)
    good = tmp_path / "good.qh7"
    qh7.compress(domain, str(src), str(good), row_group=64, keep_queryable=True, quiet=True)
    want = src.read_bytes()
    sv = qh7_cloud.CloudService(str(tmp_path / "root"))
    sv.store.put("t.csv" if domain == "qcolumnar" else "t.jsonl", want)
    key = "t.csv" if domain == "qcolumnar" else "t.jsonl"
    stored = sv.store._path(key)
    bad, out = tmp_path / "bad.qh7", tmp_path / "out"
    damaged = 0
    for i, m in enumerate(mutants(good.read_bytes(), random.Random(f"doors-{domain}"), 60)):
        bad.write_bytes(m)
        for words in (["decompress", bad, out], ["info", bad], ["integrity", bad], ["query", bad, "--where", "0:3:90"],
                      ["sql", bad, "SELECT * WHERE c0 BETWEEN 3 AND 90"], ["arrow", bad, tmp_path / "t.arrow"],
                      ["qh7_sql", bad, "SELECT * WHERE c0 BETWEEN 3 AND 90"]):
            program = "qh7_sql" if words[0] == "qh7_sql" else "qh7"
            rc, err = door(capsys, *words[1:], program=sql_module) if program == "qh7_sql" else door(capsys, *words)
            if words[0] == "decompress" and rc == 0:
                assert out.read_bytes() == want  # a restore is the input or nothing
            if rc == 0:
                continue
            if "damaged archive" not in err:
                # what is no queryable archive any more is said so by the reader's own line
                assert rc in (1, 2, 3) and err.count("\n") == 1 and no_table(err), (words, rc, err)
                assert not CLASS_NAME.search(err), err
                continue
            damaged += 1
            assert rc == 2, (words, err)
            one_damage_line(err, program)
            if words[0] == "decompress":
                assert not out.exists()
            out.unlink(missing_ok=True)
        out.unlink(missing_ok=True)
        # the library reader: an answer, or the damage in the same words (never a codec's class)
        try:
            qh7reader.QH7Reader(str(bad)).scan({0: (3, 90)}, None)
        except qh7reader.NotQueryable as e:
            assert no_table(str(e)) and not CLASS_NAME.search(str(e)), e
        except qh7.QH7Error as e:
            assert str(e).startswith("damaged archive: ") and "\n" not in str(e) and not CLASS_NAME.search(str(e)), e
        # the desktop's answer names no class
        status, reply = desktop.query({"path": str(bad), "where": {"0": [3, 90]}})
        if status != 200:
            assert status in (400, 404) and list(reply) == ["error"], reply
            assert not CLASS_NAME.search(reply["error"]), reply
            assert reply["error"].startswith("damaged archive: ") or no_table(reply["error"]), reply
        # the store's /sql on the same bytes in place of its object
        with open(stored, "wb") as f:
            f.write(m)
        os.utime(stored, ns=(i * 10**9 + 10**9, i * 10**9 + 10**9))
        try:
            sv.run_sql(f"SELECT * FROM {key} WHERE id >= 3 AND id <= 90")
        except qh7_cloud.SqlError as e:  # its one query error
            msg = str(e)
            assert not CLASS_NAME.search(msg) and "\n" not in msg, msg
            assert msg.startswith("damaged archive: ") or "is not queryable" in msg, msg
    assert damaged > 60


# ---- a file that holds no queryable table ---------------------------------------------------------

@pytest.mark.parametrize("kind", ["empty", "text", "framed"])
def test_a_file_with_no_table_is_said_one_way_in_every_door(tmp_path, capsys, kind):
    p = tmp_path / "f.qh7"
    if kind == "framed":
        (tmp_path / "t.csv").write_text(TEXT)
        qh7.compress_stream("columnar", str(tmp_path / "t.csv"), str(p))
        capsys.readouterr()
    else:
        p.write_bytes(b"" if kind == "empty" else b"id,name\n1,a\n")
    what = {"empty": " is an empty file, not an QH-7 archive", "text": " is not an QH-7 file",
            "framed": " is a framed (--stream) archive, which has no queryable table (decompress it, or compress "
                      "the source without --stream to query it)"}[kind]
    said = repr(str(p)) + what
    # (door, status): the statuses each command gives a file it cannot read as a table
    doors = [(["query", p], 2), (["arrow", p, tmp_path / "o.arrow"], 1)]
    if kind != "framed":  # a framed archive is an archive: it restores, and says what it is
        doors += [(["decompress", p, tmp_path / "o"], 2), (["info", p], 2), (["integrity", p], 1),
                  (["sql", p, "SELECT *"], 2)]
    for words, status in doors:
        assert door(capsys, *words) == (status, f"qh7: error: {said}\n"), words
    assert door(capsys, p, "SELECT *", program=sql_module) == (1, f"qh7_sql: error: {said}\n")
    if kind == "framed":  # the SQL command's own friendly line, status 3
        assert door(capsys, "sql", p, "SELECT *") == (3, f"qh7: error: f.qh7{what}\n")
    for open_ in (qh7reader.QH7Reader, qh7_rangereader.RangeReader):
        with pytest.raises(qh7reader.NotQueryable, match="^" + re.escape(said) + "$"):
            open_(str(p))
    assert not (tmp_path / "o").exists() and not (tmp_path / "o.arrow").exists()
