"""Multi-template JSON-lines codec: template choice, temporary files, decode, listing, query."""
import base64
import glob
import json
import os
import random
import stat
import subprocess
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import exact_qjson
import exact_qjson2 as q2
from qjson_fixtures import lines_file, varint, write_lines  # noqa: F401 (fixture)
from tests.conftest import ETT_KEYS, shared_file, shuffled_json_rows

M = q2.MultiTemplateJSON
Q = exact_qjson.QueryableJSON


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    """A private TMPDIR (tempfile reads it anew), to see every temporary file the codec makes."""
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return d


def shapes(n_shapes, per, seed=0):
    lines = ['{"s%d": %d, "v": "x%d"}' % (s, i, i) for s in range(n_shapes) for i in range(per)]
    random.Random(seed).shuffle(lines)
    return lines


def test_empty_and_newline_inputs(lines_file, tmpdir_env):
    for data, meta in ((b"", "010000"), (b"\n", "010100")):
        p = tmpdir_env.parent / "in"
        p.write_bytes(data)
        c = M()
        s, st_, raw = c.encode(str(p))
        assert {k: v.hex() for k, v in s.items()} == {"meta": meta, "line_map": "00", "verbatim": ""}
        assert c.stored_streams == () and raw == data
        assert st_ == {"rows": 1, "templates": 0, "verbatim": 1, "structured": 0, "coverage": 0.0}
        assert M().decode(s) == data
    assert list(tmpdir_env.iterdir()) == []


def test_line_limit(lines_file):
    lines = ['{"a": %d}' % i for i in range(20)]
    for trailing, tail in ((False, b""), (True, b"\n")):
        p = lines_file(lines, trailing=trailing, name="t%d" % trailing)
        s, st_, raw = M().encode(p, max_lines=10)
        assert raw == ("\n".join(lines[:10])).encode() + tail
        assert M._split_meta(s) == (10, int(trailing), 1) and M().decode(s) == raw
        s, st_, raw = M().encode(p, max_lines=0)
        assert (st_["rows"], st_["templates"], st_["coverage"], raw) == (0, 0, 1.0, tail)
        assert M().decode(s) == raw


@pytest.mark.parametrize("count,chosen", [(7, 0), (8, 1)])
def test_minimum_rows(lines_file, count, chosen):
    lines = ['{"a": %d}' % i for i in range(count)] + ["x%d" % i for i in range(5)]
    s, st_, raw = M().encode(lines_file(lines))
    assert st_["templates"] == chosen and st_["verbatim"] == len(lines) - 8 * chosen - (count - 8) * chosen
    assert M().decode(s) == raw


def test_at_most_32_templates(lines_file):
    # shape 0 is the rarest (8 lines); shapes 1..32 have 9: shape 0 is the one left out
    lines = ['{"s0": %d}' % i for i in range(8)] + ['{"s%d": %d}' % (s, i) for s in range(1, 33) for i in range(9)]
    c = M()
    s, st_, raw = c.encode(lines_file(lines))
    assert st_["templates"] == 32 and st_["verbatim"] == 8
    assert [t[1] for t in M().templates(s)] == [["s%d" % k] for k in range(1, 33)]
    assert c.stored_streams == tuple("t%d:blocks" % i for i in range(32))
    assert M().decode(s) == raw
    # equal counts at the cut: the first seen wins
    lines = ['{"s%d": %d}' % (s, i) for s in range(33) for i in range(8)]
    s, st_, _ = M().encode(lines_file(lines, name="tie"))
    assert [t[1] for t in M().templates(s)] == [["s%d" % k] for k in range(32)]


def test_templates_without_values_and_empty_lines(lines_file):
    lines = ["{}"] * 8 + [""] * 9 + ['{"a":1}\r'] * 8 + ['{"a":1}'] * 8
    random.Random(3).shuffle(lines)
    s, st_, raw = M().encode(lines_file(lines))
    assert st_["templates"] == 4 and st_["structured"] == 16 and st_["coverage"] == round(16 / 33, 3)
    assert M().decode(s) == raw
    assert sorted(t[2] for t in M().templates(s)) == [0, 0, 8, 8]


def test_stream_order_and_sub_streams(lines_file):
    lines = shapes(11, 8)
    c = M()
    s, _, _ = c.encode(lines_file(lines))
    names = ["meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"]
    assert list(s) == ["t%d:%s" % (i, n) for i in range(11) for n in names] + ["meta", "line_map", "verbatim"]
    sub = M._sub_streams(s, 1)
    assert list(sub) == names and all(sub[n] is s["t1:" + n] for n in names)
    assert M._sub_streams(s, "1") == sub and M._sub_streams(s, 99) == {}
    assert M._split_meta({"meta": bytes.fromhex("030102ff")}) == (3, 1, 2)
    with pytest.raises(IndexError):
        M._split_meta({"meta": b"\x03"})
    with pytest.raises(KeyError):
        M._split_meta({})


def test_row_group_choice(lines_file):
    p = lines_file(['{"a": %d}' % i for i in range(10)])
    rg = lambda s: Q._parse_meta(s["t0:meta"])["rg"]
    assert rg(M().encode(p)[0]) == 16384
    assert rg(M(3).encode(p)[0]) == 3 and rg(M(3).encode(p, row_group=0)[0]) == 3
    assert rg(M(3).encode(p, row_group=4)[0]) == 4
    assert M(5).row_group == 5 and M().row_group is None


def test_backend_reaches_blocks(lines_file):
    c = M()
    c.block_backend = "zstd"
    s, _, _ = c.encode(lines_file(['{"a": "%s"}' % ("q" * i) for i in range(20)]))
    assert s["t0:blocks"][0] == 1


def test_templates_and_query(lines_file):
    lines = ['{"id": %d, "name": "n%d"}' % (i, i) for i in range(12)] + ['{"k": %d}' % i for i in range(10)] + \
        ['{"z": %d, "w": 1}' % i for i in range(9)]
    s, _, _ = M().encode(lines_file(lines))
    assert M().templates(s) == [(0, ["id", "name"], 12), (1, ["k"], 10), (2, ["z", "w"], 9)]
    rows, stats = M().query(s, 2, {0: (3, 5)})
    assert rows == [("3", "1"), ("4", "1"), ("5", "1")]
    assert stats["total_block_bytes"] == len(s["t2:blocks"])
    assert M().query(s, "0", None, [1])[0][0] == ('"n0"',)
    with pytest.raises(KeyError):
        M().query(s, 3)
    assert M().templates({"meta": b"\x00\x00\x00"}) == []


def test_hand_made_stream_sets():
    assert M().decode({"meta": b"\x03\x01\x00", "line_map": b"\x00\x00\x00", "verbatim": b"a\nb\nc"}) == b"a\nb\nc\n"
    assert M().decode({"meta": b"\x00\x01\x00", "line_map": b"", "verbatim": b""}) == b"\n"
    assert M().decode({"meta": b"\x00\x00\x00", "line_map": b"", "verbatim": b""}) == b""
    with pytest.raises(IndexError):
        M().decode({"meta": b"\x02\x00\x00", "line_map": b"\x00\x00", "verbatim": b"a"}) == b""
    with pytest.raises(ValueError, match="truncated varint"):
        M().decode({"meta": b"\x02\x00\x00", "line_map": b"\x00", "verbatim": b"a\nb"})
    for call in (M().decode, M().templates):  # a count beyond the templates present
        with pytest.raises(KeyError, match="meta"):
            call({"meta": b"\x00\x00\xff\xff\xff\xff\x0f", "line_map": b"", "verbatim": b""})


def test_line_map_beyond_templates(lines_file):
    s, _, _ = M().encode(lines_file(shapes(4, 8)))
    t = dict(s, line_map=b"\x05" + s["line_map"][1:])
    with pytest.raises(IndexError):
        M().decode(t)
    with pytest.raises(KeyError, match="line_map"):
        M().decode({k: v for k, v in s.items() if k != "line_map"})


def test_work_files_beside_the_input(lines_file, tmpdir_env, monkeypatch):
    p = lines_file(shapes(3, 9))
    folder = os.path.dirname(p)
    seen = []

    class Spy:
        def __init__(self, row_group=None):
            self.inner = Q(row_group)

        def encode(self, path):
            st_ = os.stat(path)
            name = os.path.basename(path)
            seen.append((os.path.dirname(path), name.startswith(".qh7work.%d." % os.getpid()), name.endswith(".qj2"),
                         stat.S_IMODE(st_.st_mode)))
            self.inner.block_backend = self.block_backend
            return self.inner.encode(path)

    monkeypatch.setattr(exact_qjson, "QueryableJSON", Spy)
    s, st_, raw = M().encode(p)
    monkeypatch.undo()
    assert seen == [(folder, True, True, 0o600)] * 3
    assert sorted(os.listdir(folder)) == ["in.jsonl", "tmp"] and list(tmpdir_env.iterdir()) == []
    assert M().decode(s) == raw


def test_a_killed_encode_leaves_a_work_file_that_the_next_one_sweeps(lines_file):
    p = lines_file(shapes(2, 9))
    folder = os.path.dirname(p)
    child = subprocess.Popen([sys.executable, "-c",
                              "import exact_qjson, exact_qjson2, os, signal, sys\n"
                              "class Stop:\n"
                              "    def __init__(self, *a): pass\n"
                              "    def encode(self, path): os.kill(os.getpid(), signal.SIGKILL)\n"
                              "exact_qjson.QueryableJSON = Stop\n"
                              "exact_qjson2.MultiTemplateJSON().encode(sys.argv[1])\n", p])
    child.wait(timeout=120)
    left = glob.glob(os.path.join(folder, ".qh7work.*.qj2"))
    assert len(left) == 1 and ".qh7work.%d." % child.pid in left[0]
    s, _, raw = M().encode(p)
    assert os.listdir(folder) == ["in.jsonl"] and M().decode(s) == raw


def test_no_temporary_file_left_on_failure(lines_file, tmpdir_env):
    p = lines_file(shapes(2, 8))
    c = M(-1)
    with pytest.raises(ValueError):
        c.encode(p)
    assert list(tmpdir_env.iterdir()) == [] and c.stored_streams == ()


piece = st.sampled_from(['{"a": ', '"x"', "1", "-2", "3.5", "\r", "", "{", "}", "[", "]", '"', "\\", ",", " ",
                         "\xe9", "\xff", '"b":', '{"a": 1, "b": "q"}', '{"c": [1]}'])
json_lines = st.lists(st.lists(piece, max_size=4).map("".join), max_size=12)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(json_lines, st.integers(1, 4), st.booleans(), st.integers(1, 5), st.one_of(st.none(), st.integers(-30, 60)))
def test_round_trip(lines, repeat, trailing, rg, max_lines):
    lines = [ln for ln in lines for _ in range(repeat * 4)]
    random.Random(len(lines)).shuffle(lines)
    p = write_lines(lines, trailing)
    try:
        s, st_, raw = M(rg).encode(p, max_lines=max_lines)
        assert M().decode(s) == raw
        if max_lines is None:
            with open(p, "rb") as f:
                assert raw == f.read()
    finally:
        os.unlink(p)


def test_gharchive_round_trip():
    p = str(shared_file("ndjson/gharchive/2015-01-01-15.json"))
    c = M(2048)
    c.block_backend = "zstd"
    s, st_, raw = c.encode(p)
    assert st_["templates"] > 0 and 0 < st_["coverage"] <= 1
    assert M().decode(s) == raw


# ---- key order: lines whose keys come in any order share their key set's template ---------------

def test_shuffled_keys_make_one_template_and_answer_by_key(lines_file):
    lines = shuffled_json_rows(300) + ["not json", '{"date": 1, "date": 2}']
    s, st_, raw = M().encode(lines_file(lines))
    assert (st_["templates"], st_["structured"], st_["verbatim"]) == (1, 300, 2)
    assert M._split_meta(s)[2] == 1 and s["meta"][-1:] == b"\x01" and "key_order" in s
    assert M().decode(s) == raw
    names, types = M()._schema(s)
    assert sorted(names) == sorted(ETT_KEYS) and len(names) == 8
    ot, date = names.index("OT"), names.index("date")
    rows, stats = M()._scan_lines(s, {ot: ("10", "11")}, [date, ot])
    want = [(o["date"], "%.3f" % o["OT"]) for o in map(json.loads, lines[:300]) if 10 <= o["OT"] <= 11]
    assert rows == want and stats["total_block_bytes"] == len(s["t0:blocks"])
    # lines in one order need no key order
    s, _, raw = M().encode(lines_file(['{"a": %d, "b": %d}' % (i, -i) for i in range(9)], name="same"))
    assert "key_order" not in s and s["meta"] == b"\x09\x01\x01"


@pytest.mark.parametrize("change,error", [
    (lambda s: {k: v for k, v in s.items() if k != "key_order"}, (KeyError, "key_order")),
    (lambda s: dict(s, key_order=s["key_order"][:-1]), (ValueError, r"qjson2: damaged archive \(key order\)")),
    (lambda s: dict(s, key_order=s["key_order"] + b"\x00"), (ValueError, r"damaged archive \(key order\)")),
    # 8! is no permutation of eight members
    (lambda s: dict(s, key_order=varint(40320) + s["key_order"][1:]), (ValueError, r"damaged archive \(key order\)")),
    (lambda s: dict(s, key_order=b"\xff" * 11), (ValueError, r"damaged archive \(key order\)")),
    # a rank for a line that is no object
    (lambda s: dict(s, key_order=s["key_order"][:-1] + b"\x01"), (ValueError, r"damaged archive \(key order\)")),
])
def test_damaged_key_order(lines_file, change, error):
    s, _, _ = M().encode(lines_file(shuffled_json_rows(20) + ["x"]))
    assert s["key_order"][0] == 0 and s["key_order"][-1] == 0
    with pytest.raises(error[0], match=error[1]):
        M().decode(change(s))


# An archive of nine lines in shuffled key orders, written before lines of one key set shared a
# template: every line is kept verbatim, so it has no columns.
EARLIER = base64.b64decode(
    "UUg3AgsDBG1ldGEAPP03elhaAAAE5ta0RgIAIQEcAAAAEM9YzAEAAgkBAAAAXTc+mWFinOsAARsDCy+5EB+2830BAAAAAARZWghs"
    "aW5lX21hcABE/Td6WFoAAATm1rRGAgAhARwAAAAQz1jM4AAIAAZdAABq/lQAAAAAAHA1YT1ft8GyAAEiCa9L6P4ftvN9AQAAAAAE"
    "WVoIdmVyYmF0aW0AmAH9N3pYWgAABObWtEYCACEBHAAAABDPWMzgAQwAVV0APYiIQjcoQJ7rtwQqG1VR+HwhLh9+68TW1FeosD2c"
    "z6K/bce9NUiaUo4khlL/iM0rKc4dyXWh7Km5onietrFKy2BJThKqhE5gSLSsk2Y/IRgXi3FUAAAAAABEaPEnG921fwABcY0CAAAA"
    "EbZU4LHEZ/sCAAAAAARZWsPp4F91A4Q9bPPJO2vLHbIVwuLB5OAAtF+zY4lhUpyKoVM2AQ==")
EARLIER_TEXT = ('{"b": "x0", "c": 1.5, "a": 0}\n{"c": 1.5, "b": "x1", "a": 1}\n{"c": 1.5, "b": "x2", "a": 2}\n'
                '{"c": 1.5, "a": 3, "b": "x3"}\n{"b": "x4", "a": 4, "c": 1.5}\n{"b": "x5", "a": 5, "c": 1.5}\n'
                '{"a": 6, "c": 1.5, "b": "x6"}\n{"a": 7, "b": "x7", "c": 1.5}\n{"a": 8, "b": "x8", "c": 1.5}\n')


def test_an_archive_written_before_decodes_and_says_it_has_no_columns(tmp_path):
    arc, back = tmp_path / "old.qh7", tmp_path / "back"
    arc.write_bytes(EARLIER)
    r = subprocess.run([sys.executable, "-m", "qh7", "decompress", str(arc), str(back)], capture_output=True,
                       timeout=120)
    assert r.returncode == 0 and back.read_bytes() == EARLIER_TEXT.encode(), r.stderr
    r = subprocess.run([sys.executable, "-m", "qh7", "query", str(arc), "--limit", "3"], capture_output=True,
                       timeout=120)
    assert (r.returncode, r.stdout) == (2, b"") and b"holds no columns" in r.stderr
    # written now, the same lines make one template, in the order most of them take (the first of a tie)
    s, st_, raw = M().encode(write_lines(EARLIER_TEXT.splitlines(), path=str(tmp_path / "in.jsonl")))
    assert st_["templates"] == 1 and M()._schema(s)[0] == ["c", "b", "a"] and M().decode(s) == raw


keys = st.sampled_from(['"a"', '"b"', '"c d"', '"e\\""', '"f"', '"g"', '"h"', '"i"'])
values = st.sampled_from(["1", "-2.5e3", '"x"', '"a, b}"', '"q\\"}"', "null", "true", '[1, {"k": "]"}]',
                          '{"n": {"m": 1}, "o": 2}', '"\xe9"', '"{"', "-0"])
odd_values = st.sampled_from(["", "}", '"open', "[1", "1 2"])
separators = st.sampled_from([",", " , ", ",\t"])
colons = st.sampled_from([":", " :  "])


@st.composite
def shuffled_objects(draw):
    """Lines of one key set in shuffled orders; some with other spacing, a key twice or a broken value."""
    members = draw(st.lists(st.tuples(keys, values), min_size=1, max_size=8, unique_by=lambda kv: kv[0]))
    if draw(st.integers(0, 3)) == 0:
        members.append(draw(st.tuples(keys, odd_values if draw(st.booleans()) else values)))
    rnd = random.Random(draw(st.integers(0, 2 ** 32)))
    out = []
    for _ in range(draw(st.integers(1, 40)) if draw(st.booleans()) else 12):
        m = members[:]
        rnd.shuffle(m)
        sep = draw(separators) if rnd.random() < 0.1 else ", "
        col = draw(colons) if rnd.random() < 0.1 else ": "
        lead, pad = (" ", rnd.choice([" ", "\r"])) if rnd.random() < 0.1 else ("", "")
        out.append(lead + "{" + sep.join(k + col + v for k, v in m) + "}" + pad)
    return out


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(shuffled_objects(), st.booleans(), st.one_of(st.none(), st.integers(-5, 40)))
def test_round_trip_over_shuffled_key_orders(lines, trailing, max_lines):
    p = write_lines(lines, trailing)
    try:
        s, st_, raw = M().encode(p, max_lines=max_lines)
        assert M().decode(s) == raw
        if max_lines is None:
            with open(p, "rb") as f:
                assert raw == f.read()
    finally:
        os.unlink(p)
