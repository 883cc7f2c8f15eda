"""Queries of JSON-lines archives give DuckDB's answers on every line: the lines outside the
modal template take part, strings compare and come back as their JSON values (raw UTF-8 and
escapes alike), null is NULL, numbers compare by value and integers exactly. Hostile counts in
"meta" fail with one line before anything is sized by them, and archives of inputs whose lines
share one template keep the bytes they always had."""
import hashlib
import json
import os
import subprocess
import sys

import duckdb
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import exact_qjson
import qh7
import qh7_duckdb
import qh7_rangereader
import qh7reader
import qh7_sql

from qjson_fixtures import varint

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def run(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "qh7", *args], capture_output=True, timeout=timeout, env=ENV)


def archive(tmp_path, text, name="t", domain="qjson"):
    src, arc = tmp_path / f"{name}.jsonl", tmp_path / f"{name}.qh7"
    src.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    qh7.compress(domain, str(src), str(arc), keep_queryable=True, quiet=True)
    return src, arc


def query_out(arc, *args):
    r = run("query", str(arc), "--limit", "100000", *args)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode("utf-8").splitlines(), r.stderr.decode("utf-8")


# ---- the reproducers ---------------------------------------------------------------------------

def test_lines_outside_the_template_are_searched_and_counted(tmp_path):
    _, arc = archive(tmp_path, '{"a": 1, "b": 2}\n{"a": 1, "b": 2}\n{"b": 2, "a": 1}\n{"b": 3}\n')
    rows, err = query_out(arc, "--eq", "a:1")
    assert rows == ["1,2"] * 3 and "# matched 3 rows" in err
    assert query_out(arc, "--where", "b:3:")[0] == [",3"]
    # in line order, the line without "a" as NULL
    assert query_out(arc)[0] == ["1,2", "1,2", "1,2", ",3"]
    rows, st = qh7reader.QH7Reader(str(arc)).scan({"a": ("=", 1)}, ["b"])
    assert rows == [("2",)] * 3 and st["matched"] == 3 and st["verbatim_lines"] == 2


def rfc4180(v):
    """A printed cell as RFC 4180 writes it: quoted when it holds a comma, a quote or a line break."""
    return '"' + v.replace('"', '""') + '"' if any(c in v for c in ',"\r\n') else v


@pytest.mark.parametrize("line,ask,want", [
    ('{"city": "M\u00fcnchen"}', "city:M\u00fcnchen", "M\u00fcnchen"),
    ('{"city": "caf\\u00e9"}', "city:caf\u00e9", "caf\u00e9"),
    ('{"city": "\\ud83d\\ude00 \\u4e2d\\u6587"}', "city:\U0001F600 \u4e2d\u6587", "\U0001F600 \u4e2d\u6587"),
    ('{"city": "a\\"quote"}', 'city:a"quote', 'a"quote'),
    ('{"city": "tab\\tsep"}', "city:tab\tsep", "tab\tsep"),
])
def test_strings_compare_and_return_as_their_json_values(tmp_path, line, ask, want):
    _, arc = archive(tmp_path, (line + "\n") * 3 + '{"city": null}\n')
    rows, err = query_out(arc, "--eq", ask)
    shown = rfc4180(want)
    assert rows == [shown] * 3, err
    got, _ = qh7reader.QH7Reader(str(arc)).scan()
    assert got == [(want,)] * 3 + [(None,)]
    table, _ = qh7_duckdb.read_qh7(str(arc))
    assert table.column(0).to_pylist() == [want] * 3 + [None]


def test_a_null_keeps_a_numeric_field_numeric(tmp_path):
    _, arc = archive(tmp_path, "".join('{"v": %s}\n' % v for v in ["1", "null", "1.5", "7", "-2"]))
    assert query_out(arc, "--where", "v:1:2")[0] == ["1", "1.5"]
    assert query_out(arc, "--where", "v::0")[0] == ["-2"]
    rows, _ = qh7_sql.run_sql(str(arc), "SELECT v WHERE v > 1")[0]
    assert rows == [("1.5",), ("7",)]


@pytest.mark.parametrize("values,where,want", [
    ([-2 ** 69, 5], "v::-590295810358705651712", ["-590295810358705651712"]),
    ([2 ** 63 - 1, 2 ** 63, -2 ** 63], "v:9223372036854775808:", ["9223372036854775808"]),
    ([2 ** 63 - 1, 2 ** 63, -2 ** 63, 1.5], "v:9223372036854775808:", ["9223372036854775808"]),
    ([2 ** 63 - 1, 2 ** 63, -2 ** 63], "v::-9223372036854775808", ["-9223372036854775808"]),
])
def test_integer_ranges_are_exact(tmp_path, values, where, want):
    _, arc = archive(tmp_path, "".join('{"v": %s}\n' % v for v in values))
    assert query_out(arc, "--where", where)[0] == want
    if isinstance(values[-1], int):  # integers only: an integer column, -2^69 included
        assert qh7reader.QH7Reader(str(arc)).schema["coltypes"] == ["int"]


def test_statistics_count_the_lines_read(tmp_path):
    # every 21st line has its keys the other way round
    lines = ['{"b": "y", "a": %d}' % i if i % 21 == 20 else '{"a": %d, "b": "x"}' % i for i in range(42000)]
    src, arc = archive(tmp_path, "\n".join(lines) + "\n")
    rows, st = qh7reader.QH7Reader(str(arc)).scan({"a": (7, 20)}, ["b"])
    assert rows == [("x",)] * 13 + [("y",)] and st["verbatim_lines"] == 2000
    # the blocks of the one group kept, and the verbatim lines, which every answer reads
    s, _, _ = exact_qjson.QueryableJSON().encode(str(src))
    blocks = exact_qjson.QueryableJSON()._scan_lines(s, {0: (7, 20)}, [1])[1]
    assert st["groups_scanned"] == 1 and st["groups_skipped"] == blocks["total_groups"] - 1
    assert blocks["bytes_read"] < st["bytes_read"] < st["total_block_bytes"]
    assert st["bytes_read"] - blocks["bytes_read"] >= 2000  # the verbatim stream, compressed
    err = query_out(arc, "--where", "a:7:20", "--select", "b")[1]
    assert f"read {st['bytes_read']:,}/{st['total_block_bytes']:,} block bytes" in err
    rows2, st2 = qh7_rangereader.RangeReader(str(arc)).scan(where={"a": (7, 20)}, select=["b"])
    assert rows2 == rows and st2["file_bytes_read"] < st2["file_size"]


def test_qjson2_archives_answer_from_the_command_line(tmp_path):
    text = "".join('{"a": %d}\n' % i if i % 2 else '{"b": "%d", "a": %d}\n' % (i, i) for i in range(40))
    text += '{"a": 7, "z": "caf\\u00e9"}\n{"b": "M\u00fcnchen"}\n'
    src, arc = archive(tmp_path, text, domain="qjson2")
    assert qh7reader.QH7Reader(str(arc)).fields() == ["b", "a"]
    # the template of "a" alone, and the line of no template, in line order
    assert query_out(arc, "--eq", "a:7")[0] == [",7", ",7"]
    assert query_out(arc, "--eq", "b:M\u00fcnchen")[0] == ["M\u00fcnchen,"]
    assert query_out(arc, "--where", "a:3:6")[0] == [",3", "4,4", ",5", "6,6"]
    rows, st = qh7_sql.run_sql(str(arc), "SELECT b WHERE a BETWEEN 3 AND 6")[0]
    assert rows == [(None,), ("4",), (None,), ("6",)] and st["matched"] == 4
    info = run("info", str(arc)).stdout.decode()
    assert "queryable   : yes (qjson2)" in info
    out = tmp_path / "back.jsonl"
    qh7.decompress(str(arc), str(out), quiet=True)
    assert out.read_bytes() == src.read_bytes()


# ---- hostile counts --------------------------------------------------------------------------------

def meta(nlines=2000, ncols=2, rg=16384, ns=2000, nrg=1):
    return varint(nlines) + b"\x01" + varint(ncols) + varint(rg) + varint(ns) + varint(nrg) + b"\x01\x00"


HOSTILE = {"ncols": meta(ncols=1 << 34), "nrg": meta(nrg=1 << 40), "n_struct": meta(ns=1 << 40),
           "nlines": meta(nlines=1 << 40), "groups": meta(rg=1)}


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    d = tmp_path_factory.mktemp("hostile")
    src = d / "in.jsonl"
    src.write_text("".join('{"a": %d, "b": "x%d"}\n' % (i, i) for i in range(2000)))
    s, _, _ = exact_qjson.QueryableJSON().encode(str(src))
    out = {}
    for name, m in HOSTILE.items():
        streams = dict(s, meta=m)
        packed = qh7.pack(streams, 9, 1, ("blocks",))[0]
        p = d / f"{name}.qh7"
        p.write_bytes(qh7.MAGIC + bytes([qh7.CODEC_ID["qjson"]]) + packed + b"\0" * 32 + bytes.fromhex("a1533601"))
        out[name] = p
    return out


LIMITED = """
import resource, runpy, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
sys.argv = sys.argv[1:]
runpy.run_module(sys.argv[0], run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize("name", sorted(HOSTILE))
@pytest.mark.parametrize("door", [
    ["qh7", "query", "{a}", "--eq", "a:5"],
    ["qh7", "arrow", "{a}", "{out}"],
    ["qh7", "sql", "{a}", "SELECT b WHERE a = 5"],
    ["qh7_duckdb", "{a}", "SELECT count(*) FROM t"],
])
def test_hostile_counts_fail_with_one_line(hostile, tmp_path, name, door):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit does not combine with the sanitizer")
    args = [a.format(a=hostile[name], out=tmp_path / "o.arrow") for a in door]
    r = subprocess.run([sys.executable, "-c", LIMITED, *args], capture_output=True, text=True, timeout=120, env=ENV)
    assert r.returncode != 0, r.stdout
    err = r.stderr.strip().splitlines()
    # every door says the damage in its one form, with its program's name
    want = f"{door[0]}: error: damaged archive: qjson "
    assert len(err) == 1 and want in err[0], r.stderr
    assert "matched" not in r.stdout


# ---- archives keep their bytes -------------------------------------------------------------------

def corpus():
    c = {}
    c["ints"] = "".join('{"id": %d, "v": %d}\n' % (i, i * 7 - 300) for i in range(500))
    c["mixed_num"] = "".join('{"a": %d, "b": %s, "c": "x%d"}\n' % (i, repr(i / 8), i % 13) for i in range(400))
    c["nulls"] = "".join('{"a": %s, "b": "t"}\n' % ("null" if i % 5 == 0 else str(i)) for i in range(300))
    c["utf8"] = "".join('{"city": "M\u00fcnchen %d", "n": %d}\n' % (i, i) for i in range(200))
    c["escapes"] = "".join('{"s": "caf\\u00e9 %d", "t": "a\\"q"}\n' % i for i in range(200))
    c["big"] = "".join('{"v": %d}\n' % v for v in [2**63 - 1, -2**63, 2**63, -2**69 + 1, 2**69 - 1, 0, 1] * 20)
    c["no_trailing"] = "\n".join('{"k": %d}' % i for i in range(50))
    c["nested"] = "".join('{"a": {"id": %d}, "b": [%d, "x"]}\n' % (i, i) for i in range(100))
    c["crlf"] = "".join('{"a": %d}\r\n' % i for i in range(100))
    return c


# SHA-256 of the stream sets and of the archives, as the codec wrote them before queries took
# in every line (recorded again, every size kept, when the xz encoders began to fit their
# dictionary to their input; "nested" again when its "paths" stream took the key path `a.id`,
# every other stream the same).
KEPT = {
    "big:archive": "428ee357708a8aab566050f3a7490a3547d08ed642fafcc3576dc1561488438f",
    "big:streams": "3d617231e5cfa24c68f91638a57b0d71775f626038e7a5650a938d4edef8c7bf",
    "crlf:archive": "bae020466f903d1cf270560a08594a334fb9402341c8602354f6b5e6390e756f",
    "crlf:streams": "9e8750c3bb4422347a488bcccd4cebd4d6c7adff95a8169c1aa3392393f27a55",
    "escapes:archive": "cc9d614489e0e31421d763323e13b3cb48fca7c31e0fd906a5c0f359e81c3485",
    "escapes:streams": "d4e54078897f252c04a82053c6322603399ad59c4105d65baf3dfcc3a2abd5f6",
    "ints:archive": "c60fa1713f81adaa1670c6ad3b4c2c710feb4f6ab9400f817701626ec1982059",
    "ints:streams": "03173cabc6dc1fd4e64d805e1a8e263899f2afdcaf2d5f0c30ea5e55283d1e6a",
    "mixed_num:archive": "ccc89994f8f63776edadd79834bba2530a1ae8ad74811dd445433526e9a3b838",
    "mixed_num:streams": "e3777bc63d872f345ca54679bbc8545caec557bc42086e1fc82498cad23f901e",
    "nested:archive": "93242fe0ee63e3d0b916bce95f948d8221300da91a08256804d303a019566a85",
    "nested:streams": "10849078f76263a22caa1b35235018d55a5cf407835852114686893bd608997b",
    "no_trailing:archive": "9c194d89d4c815ca9f48116c036787501ab1286ba4878a2913b0da4e9603009a",
    "no_trailing:streams": "6e4036757a293f285437fd7b93bdf98605954eb21519f2929e465045f69861de",
    "nulls:archive": "ae5ffd99b1d1cfb21dd7123786b28862e63dc8e19572cd95540362940cfbac08",
    "nulls:streams": "708d37db65284b7ec3e8c5c18d4ca6544688b40f9f2b18bf68a3a46f472c539a",
    "utf8:archive": "c83addcac481e6e0a7506827752a6403ee1d2a7da3f3eccc053382f827c32ac8",
    "utf8:streams": "d639e699346f46d0242ac1fc441fbb58c6015e74967f6806d29b6816fb2fd356",
}


def test_single_template_archives_keep_their_bytes(tmp_path):
    got = {}
    for name, text in corpus().items():
        p = tmp_path / f"{name}.jsonl"
        p.write_bytes(text.encode("utf-8"))
        s, _, _ = exact_qjson.QueryableJSON().encode(str(p))
        h = hashlib.sha256()
        for k, v in s.items():
            h.update(k.encode() + b"\0" + len(v).to_bytes(8, "little") + v)
        got[name + ":streams"] = h.hexdigest()
        a = tmp_path / f"{name}.qh7"
        qh7.compress("qjson", str(p), str(a), keep_queryable=True, quiet=True)
        got[name + ":archive"] = hashlib.sha256(a.read_bytes()).hexdigest()
    assert got == KEPT


# ---- every door against DuckDB ----------------------------------------------------------------------

KEYS = ["id", "s", "n", "f"]
DUCK_TYPES = "{'id': 'BIGINT', 's': 'VARCHAR', 'n': 'HUGEINT', 'f': 'DOUBLE'}"
EDGES = [2 ** 63 - 1, 2 ** 63, -2 ** 63, -2 ** 63 - 1, 2 ** 69 - 1, -2 ** 69, 2 ** 69 - 2, 0, -1, 1]
TEXTS = st.text(st.characters(codec="utf-8", exclude_categories=["Cs"]), max_size=6) | st.sampled_from(
    ["caf\u00e9", "M\u00fcnchen", "\U0001F600", "\u4e2d\u6587", 'a"q', "tab\tsep", "x,y", "\\", "/"])


@st.composite
def records(draw):
    rec = {"id": draw(st.integers(-50, 50))}
    if draw(st.booleans()):
        rec["s"] = draw(st.none() | TEXTS)
    if draw(st.booleans()):
        rec["n"] = draw(st.none() | st.sampled_from(EDGES) | st.integers(-2 ** 69, 2 ** 69 - 1))
    if draw(st.booleans()):
        rec["f"] = draw(st.none() | st.floats(-1e6, 1e6).map(lambda x: round(x, 3)))
    keys = draw(st.permutations(list(rec)))
    return {k: rec[k] for k in keys}, draw(st.booleans())


def line_of(rec, ascii_only):
    return "{" + ", ".join(f"{json.dumps(k)}: {json.dumps(v, ensure_ascii=ascii_only)}" for k, v in rec.items()) + "}"


def anchor(i):
    # full lines in key order, so the modal template holds every key
    return {"id": i, "s": f"anchor{i}", "n": i, "f": i + 0.5}


def norm(key, v):
    if v is None:
        return None
    if key in ("id", "n"):
        return int(v)
    if key == "f":
        return float(v)
    return v


@settings(max_examples=12, deadline=None, suppress_health_check=list(HealthCheck))
@given(recs=st.lists(records(), min_size=1, max_size=25), pick=st.randoms(use_true_random=False),
       domain=st.sampled_from(["qjson", "qjson2"]))
def test_every_door_answers_as_duckdb(tmp_path_factory, recs, pick, domain):
    d = tmp_path_factory.mktemp("duck")
    lines = [line_of(anchor(i), False) for i in range(len(recs) + 8)]
    lines += [line_of(r, a) for r, a in recs]
    pick.shuffle(lines)
    src, arc = archive(d, "\n".join(lines) + "\n", domain=domain)
    assert qh7reader.QH7Reader(str(arc)).fields() == KEYS
    con = duckdb.connect()
    rel = f"read_json('{src}', format='newline_delimited', columns={DUCK_TYPES})"
    ss = [r.get("s") for r, _ in recs if isinstance(r.get("s"), str)] or ["anchor1"]
    target_s = pick.choice(ss)
    lo, hi = sorted([pick.choice(EDGES), pick.choice(EDGES)])
    cases = [  # (DuckDB WHERE, reader predicates)
        ("TRUE", None),
        ("s = ?", {"s": ("=", target_s)}),
        ("n BETWEEN ? AND ?", {"n": (lo, hi)}),
        ("n >= ?", {"n": (lo, None)}),
        ("id = ?", {"id": ("=", 3)}),
        ("f <= ?", {"f": (None, 0.5)}),
    ]
    params = {"TRUE": [], "s = ?": [target_s], "n BETWEEN ? AND ?": [lo, hi], "n >= ?": [lo], "id = ?": [3],
              "f <= ?": [0.5]}
    reader = qh7reader.QH7Reader(str(arc))
    table, _ = qh7_duckdb.read_qh7(str(arc), None, None, KEYS, {"n": "text"})
    dcon = duckdb.connect()
    dcon.register("q", table)
    for where, preds in cases:
        want = con.execute(f"SELECT {', '.join(KEYS)} FROM {rel} WHERE {where}", params[where]).fetchall()
        want = [tuple(norm(k, v) for k, v in zip(KEYS, row)) for row in want]
        got, _ = reader.scan(preds)
        assert [tuple(norm(k, v) for k, v in zip(KEYS, row)) for row in got] == want, where
        got, _ = qh7_rangereader.RangeReader(str(arc)).scan(where=preds)
        assert [tuple(norm(k, v) for k, v in zip(KEYS, row)) for row in got] == want, where
        duck = dcon.execute(f"SELECT * FROM q WHERE {where.replace('n ', 'CAST(n AS HUGEINT) ')}",
                            params[where]).fetchall()
        assert [tuple(norm(k, v) for k, v in zip(KEYS, row)) for row in duck] == want, where
    # the command lines, as the README gives them (one selective query each)
    want = con.execute(f"SELECT s FROM {rel} WHERE n BETWEEN ? AND ?", [lo, hi]).fetchall()
    out = run("query", str(arc), "--where", f"n:{lo}:{hi}", "--select", "s", "--limit", "100000")
    assert out.returncode == 0, out.stderr
    # a row of one cell that is empty or missing is one empty field, as RFC 4180 writes it
    assert out.stdout.decode("utf-8") == "".join(('""' if not v else rfc4180(v)) + "\n" for (v,) in want)
    cli_s = target_s if "\x00" not in target_s else "anchor1"  # a command line holds no NUL
    want = con.execute(f"SELECT id, n FROM {rel} WHERE s = ?", [cli_s]).fetchall()
    q = cli_s.replace("'", "''")
    out = subprocess.run([sys.executable, "-m", "qh7", "sql", str(arc), f"SELECT id, n WHERE s = '{q}'"],
                         capture_output=True, timeout=120, env=ENV)
    assert out.returncode == 0, out.stderr
    shown = want[:50]
    text = "".join(",".join("" if v is None else str(v) for v in row) + "\n" for row in shown)
    assert out.stdout.decode("utf-8").startswith(text)
