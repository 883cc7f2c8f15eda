"""The JSON document codecs: stream layouts, rules, round trips, nesting, damaged stream sets."""
import functools
import json
import lzma
import pathlib
import sys
import tempfile

import pytest
from hypothesis import given, settings, strategies as st, HealthCheck

import exact_json_v2 as v2
import exact_json_v3 as v3
from exact_json_v2 import ShredJSON
from exact_json_v3 import ShredDeriveJSON

from conftest import shared_file

V3_NAMES = ["meta", "flags", "tape", "keyvocab", "rules", "value_index", "values", "verbatim"]
V2_NAMES = [n for n in V3_NAMES if n != "rules"]
GHA = "ndjson/gharchive/2015-01-01-15.json"
API, AV, WEB = v3.RULE_API_BASE, v3.RULE_AVATAR_BASE, v3.RULE_WEB_BASE


def write(tmp_path, data, name="in.json"):
    p = tmp_path / name
    p.write_bytes(data)
    return p


def hexes(streams):
    return {k: v.hex() for k, v in streams.items()}


# ---------------------------------------------------------------- byte layouts

@pytest.mark.parametrize("codec", [ShredDeriveJSON, ShredJSON])
def test_two_small_lines(tmp_path, codec):
    streams, stats, raw = codec().encode(write(tmp_path, b'{"a":1}\n{"a":2}\n'))
    h = hexes(streams)
    assert (h["meta"], h["flags"], h["tape"], h["keyvocab"], h["value_index"], h["values"], h["verbatim"]) == (
        "0201", "0101", "01010000000101000000", "226122", "0103", "310a32", "")
    assert raw == b'{"a":1}\n{"a":2}\n'
    assert list(streams) == (V3_NAMES if codec is ShredDeriveJSON else V2_NAMES)


def test_earlier_codec_worked_example(tmp_path):
    data = b'{"a":1,"b":[true,"x"]}\nhello\n{"a":2.5,"b":[]}\n'
    streams, stats, raw = ShredJSON().encode(write(tmp_path, data))
    assert hexes(streams) == {
        "meta": "0301", "flags": "010001", "tape": "010200000001020200010001" + "0102000000010200",
        "keyvocab": "2261220a226222", "value_index": "020508", "values": "310a322e3500747275650a227822",
        "verbatim": b"hello".hex()}
    assert stats == {"lines": 3, "structured": 2, "verbatim": 1, "columns": 2, "keys": 2}
    assert ShredJSON().decode(streams) == data


def rule_stream(source_ids):
    out = bytearray([len(v3.RULES)])
    for (_, pieces, sources), ids in zip(v3.RULES, source_ids):
        out.append(len(pieces))
        for p in pieces:
            out += bytes([len(p)]) + p.encode("latin-1")
        out.append(len(sources))
        out += bytes(ids)
    return bytes(out)


@pytest.mark.parametrize("data, meta", [(b"", "0100"), (b"\n", "0101")])
def test_empty_inputs(tmp_path, data, meta):
    streams, stats, raw = ShredDeriveJSON().encode(write(tmp_path, data))
    assert hexes(streams) == {"meta": meta, "flags": "00", "tape": "", "keyvocab": "", "value_index": "00",
                              "values": "", "verbatim": "", "rules": rule_stream([[0] * len(s) for _, _, s in v3.RULES]).hex()}
    assert stats == {"lines": 1, "structured": 0, "verbatim": 1, "columns": 0, "keys": 0, "derived": 0}
    assert raw == data
    s2, st2, raw2 = ShredJSON().encode(write(tmp_path, data))
    assert hexes(s2) == {k: v for k, v in hexes(streams).items() if k != "rules"}
    for codec in (ShredDeriveJSON, ShredJSON):
        assert codec().decode(streams) == data


def test_no_lines():
    streams, stats = ShredDeriveJSON().encode_lines([], False)
    assert streams["meta"] == b"\x00\x00" and streams["value_index"] == b"\x00"
    assert all(not v for k, v in streams.items() if k not in ("meta", "rules", "value_index"))
    assert ShredDeriveJSON().decode(streams) == b""


def test_rules_table():
    assert len(v3.RULES) == 15 and all(len(p) == len(s) + 1 for _, p, s in v3.RULES)
    assert v3.RULE_BY_PATH == {t: i for i, (t, _, _) in enumerate(v3.RULES)}
    assert v3.RULES[12] == ("/payload/pull_request/_links/review_comment/href",
                            (API + "/repos/", "/pulls/comments{/number}"), ("/repo/name",))


def test_serialize_empty_and_round_trip():
    assert v3.serialize({}) == (b"\x00", {})
    assert v3.deserialize(b"\x00") == {}
    streams = {"meta": b"\x01\x00", "empty": b"", "x": bytes(range(256)) * 3}
    for mod in (v3, v2):
        for preset in range(10):
            blob, sizes = mod.serialize(streams, preset=preset)
            assert mod.deserialize(blob + b"junk") == streams
            assert list(sizes) == list(streams) and sizes["empty"][0] == 0 and sizes["empty"][1] > 0


def test_deserialize_cut_body_fails_as_lzma_does():
    blob, _ = v3.serialize({"a": b"hello" * 100})
    with pytest.raises(lzma.LZMAError):
        v3.deserialize(blob[:-5])


# ---------------------------------------------------------------- derivation rules

def actor(order, login="octo", display="octo", ident=7):
    members = {"id": str(ident), "login": json.dumps(login), "display_login": json.dumps(display),
               "url": json.dumps(f"{API}/users/{login}"), "avatar_url": json.dumps(f"{AV}/u/{ident}?")}
    return '{"actor":{' + ",".join(f'"{k}":{members[k]}' for k in order) + "}}"


IN_ORDER = ["id", "login", "display_login", "url", "avatar_url"]


@pytest.mark.parametrize("lines, derived, stored_paths", [
    ([actor(IN_ORDER)], 3, {"/actor/id", "/actor/login"}),
    ([actor(IN_ORDER, display="Octo")], 2, {"/actor/id", "/actor/login", "/actor/display_login"}),
    ([actor(["url", "id", "login"])], 0, {"/actor/url", "/actor/id", "/actor/login"}),           # url before login
    ([actor(IN_ORDER), actor(["url", "id", "login"])], 4, {"/actor/id", "/actor/login"}),        # earlier line's login
    (['{"actor":{"login":"x","display_login":5}}'], 0, {"/actor/login", "/actor/display_login"}),  # number target
    (['{"repo":{"name":"a/b","url":"%s/repos/a/b"},"payload":{"pull_request":{"number":42,"_links":'
      '{"self":{"href":"%s/repos/a/b/pulls/42"},"html":{"href":"%s/a/b/pull/42"}}}}}' % (API, API, WEB)], 3,
     {"/repo/name", "/payload/pull_request/number"}),
])
def test_rule_cases(lines, derived, stored_paths):
    c = ShredDeriveJSON()
    streams, stats = c.encode_lines(lines, True)
    assert stats["derived"] == derived and c.derived_count == derived
    assert {p for p, col in c.path_map.items() if c.columns[col]} == stored_paths
    assert ShredDeriveJSON().decode(streams) == ("\n".join(lines) + "\n").encode("latin-1")


def test_rule_source_column_allocated_by_a_failed_test():
    c = ShredDeriveJSON()
    streams, _ = c.encode_lines(['{"repo":{"url":"x"}}'], False)
    assert c.path_map == {"/repo/name": 0, "/repo/url": 1} and c.columns == [[], ['"x"']]
    assert streams["value_index"] == b"\x02\x00\x03"
    assert c._derive(0, [0]) == '"' + API + '/repos/\x00"'


def test_python_level_helpers_share_the_model():
    c = ShredDeriveJSON()
    tape = bytearray()
    c._emit({"actor": {"login": "me", "display_login": "me"}, "v": [1, [2, 3]]}, "", tape)
    assert c.key_list == ['"actor"', '"login"', '"display_login"', '"v"'] and c._key_id("v") == 3
    assert c.path_map == {"/actor/login": 0, "/v/*": 1, "/v/*/*": 2}
    assert c.columns == [['"me"'], ["1"], ["2", "3"]] and c.last_content == {0: "me", 1: "1", 2: "3"}
    assert c.derived_count == 1 and c._col_id("/new") == 3
    assert bytes(tape) == bytes([1, 2, 0, 1, 2, 1, 0, 0, 2, 3, 3, 3, 2, 2, 0, 1, 2, 2, 0, 2, 0, 2])


def test_paths_shared_by_distinct_positions(tmp_path):
    data = b'{"x/y":1,"x":{"y":2},"a":{"*":3},"b":[4]}\n'
    c = ShredDeriveJSON()
    streams, stats, raw = c.encode(write(tmp_path, data))
    assert c.columns[c.path_map["/x/y"]] == ["1", "2"] and stats["columns"] == 3
    assert ShredDeriveJSON().decode(streams) == data


# ---------------------------------------------------------------- round trips

line_chars = st.characters(max_codepoint=0xFF)
json_leaf = st.none() | st.booleans() | st.integers() | st.floats() | st.text(line_chars, max_size=8)
json_obj = st.dictionaries(
    st.text(line_chars, max_size=4) | st.sampled_from(["login", "name", "id", "url", "display_login", "*"]),
    st.recursive(json_leaf, lambda k: st.lists(k, max_size=3) | st.dictionaries(st.sampled_from(
        ["login", "name", "id", "url", "sha", "x"]), k, max_size=3), max_leaves=8), max_size=5)


def json_lines():
    canon = json_obj.map(lambda o: json.dumps(o, ensure_ascii=False, separators=(",", ":")))
    other = json_obj.map(json.dumps) | st.text(line_chars, max_size=20)
    return st.lists((canon | other).map(lambda s: s.replace("\n", "")), max_size=8)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(json_lines(), st.booleans(), st.none() | st.integers(-3, 5))
def test_round_trip_on_a_fresh_instance(tmp_path, lines, trailing, limit):
    data = ("\n".join(lines) + ("\n" if trailing else "")).encode("latin-1")
    p = write(tmp_path, data)
    for codec in (ShredDeriveJSON, ShredJSON):
        try:
            streams, stats, raw = codec().encode(p, max_lines=limit)
        except UnicodeDecodeError:
            assert codec is ShredJSON
            continue
        assert codec().decode(streams) == raw
        assert stats["structured"] + stats["verbatim"] == stats["lines"]
    if limit is None:
        assert raw == data


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(json_lines(), st.booleans()), min_size=1, max_size=4))
def test_chunks_of_one_instance_decode_alone(chunks):
    c = ShredDeriveJSON()
    for lines, trailing in chunks:
        streams, _ = c.encode_lines(lines, trailing)
        assert ShredDeriveJSON().decode(streams) == ("\n".join(lines) + ("\n" if trailing else "")).encode("latin-1")
        assert c.decode(streams) == ShredDeriveJSON().decode(streams)


def test_threads_share_one_instance_safely(tmp_path):
    import threading
    p = shared_file(GHA)
    c = ShredDeriveJSON()
    want = ShredDeriveJSON().encode(p)[0]
    results, errors = [], []

    def work():
        try:
            results.append(c.encode(p)[0])
            c.encode_lines(['{"a":1}'], False)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        c.key_list, c.columns, c.path_map  # views read while the encodes run
    assert not errors and all(r == want for r in results)
    assert c.path_map == {"/a": 0}


def test_encoding_twice_gives_the_same_streams(tmp_path):
    p = write(tmp_path, b'{"a":{"login":"x"},"b":[1,2]}\n{"c":"\\u0001"}\r\n\n{"a":1}')
    for codec in (ShredDeriveJSON, ShredJSON):
        c = codec()
        assert c.encode(p)[0] == c.encode(p)[0] == codec().encode(p)[0]


@pytest.mark.parametrize("data, limit, scope", [
    (b"a\nb\nc\n", 2, b"a\nb\n"), (b"a\nb\nc", 2, b"a\nb"), (b"a\nb\nc\n", 0, b"\n"), (b"a\nb\nc", 0, b""),
    (b"a\nb\nc\n", -1, b"a\nb\n")])
def test_line_limit_scope(tmp_path, data, limit, scope):
    for codec in (ShredDeriveJSON, ShredJSON):
        streams, stats, raw = codec().encode(write(tmp_path, data), max_lines=limit)
        assert raw == scope and codec().decode(streams) == scope


def test_real_events_round_trip():
    p = shared_file(GHA)
    for codec in (ShredDeriveJSON, ShredJSON):
        streams, stats, raw = codec().encode(p)
        assert codec().decode(streams) == raw == p.read_bytes()
        assert stats["structured"] == 11351
    assert stats.keys() == {"lines", "structured", "verbatim", "columns", "keys"}


# ---------------------------------------------------------------- nesting

def test_deep_line_round_trips_and_deep_tapes_fail():
    limit = sys.getrecursionlimit()
    line = '{"a":' + "[" * 200_000 + "1" + "]" * 200_000 + "}"
    streams, stats = ShredDeriveJSON().encode_lines([line], False)
    assert stats["structured"] == 1
    assert ShredDeriveJSON().decode(streams) == line.encode()
    for codec, ceiling in ((ShredDeriveJSON, 1_000_000), (ShredJSON, 100_000)):
        deep = dict(streams, tape=b"\x02\x01" * (ceiling + 1) + b"\x00\x00", meta=b"\x01\x00", flags=b"\x01")
        with pytest.raises(RecursionError):
            codec().decode(deep)
    assert sys.getrecursionlimit() == limit


def test_earlier_codec_ceiling_on_encode(tmp_path):
    ok = '{"a":' + "[" * 99_999 + "]" * 99_999 + "}\n"
    streams, stats, raw = ShredJSON().encode(write(tmp_path, ok.encode()))
    assert stats["structured"] == 1 and ShredJSON().decode(streams) == raw
    with pytest.raises(RecursionError):
        ShredJSON().encode(write(tmp_path, ('{"a":' + "[" * 100_000 + "]" * 100_000 + "}").encode()))


# ---------------------------------------------------------------- errors and damage

def test_text_errors(tmp_path):
    with pytest.raises(UnicodeDecodeError):
        ShredJSON().encode(write(tmp_path, b'{"a":"\xff"}\n'))
    with pytest.raises(UnicodeEncodeError):
        ShredDeriveJSON().encode_lines(['{"a":"\u0100"}'], False)
    with pytest.raises(TypeError):
        ShredDeriveJSON().encode_lines([b"{}"], False)
    with pytest.raises(ValueError, match="line feed"):
        ShredDeriveJSON().encode_lines(["a", "b\nc"], False)
    with pytest.raises(FileNotFoundError):
        ShredDeriveJSON().encode(tmp_path / "missing.json")


@pytest.mark.parametrize("codec", [ShredDeriveJSON, ShredJSON])
def test_missing_stream_is_named(codec):
    streams, _, _ = codec().encode(shared_file("json/JSONTestSuite/test_parsing/y_object.json"))
    for name in list(streams):
        with pytest.raises(KeyError, match=name):
            codec().decode({k: v for k, v in streams.items() if k != name})


DAMAGE_ERRORS = (ValueError, IndexError, KeyError, RecursionError, UnicodeDecodeError)
SAMPLE = ['{"actor":{"id":7,"login":"o","display_login":"o","url":"%s/users/o"},"b":[1,"\\u0001",{"c":null}]}' % API,
          "verbatim line", '{"actor":{"id":8,"login":"p"}}', ""]


@functools.cache
def sample_streams(codec):
    with tempfile.TemporaryDirectory() as d:
        p = pathlib.Path(d) / "sample.json"
        p.write_bytes(("\n".join(SAMPLE) + "\n").encode())
        return codec().encode(p)[0]


@pytest.mark.parametrize("codec", [ShredDeriveJSON, ShredJSON])
@settings(max_examples=400, deadline=None)
@given(data=st.data())
def test_damaged_stream_sets_raise_or_decode(codec, data):
    streams = sample_streams(codec)
    name = data.draw(st.sampled_from(sorted(streams)))
    body = bytearray(streams[name])
    op = data.draw(st.sampled_from(["cut", "flip", "insert", "big"]))
    pos = data.draw(st.integers(0, len(body)))
    if op == "cut":
        body = body[:pos]
    elif op == "flip" and body:
        body[min(pos, len(body) - 1)] ^= data.draw(st.integers(1, 255))
    elif op == "insert":
        body[pos:pos] = data.draw(st.binary(min_size=1, max_size=4))
    else:
        body[pos:pos] = b"\xff\xff\xff\xff\x0f"
    damaged = dict(streams, **{name: bytes(body)})
    try:
        out = codec().decode(damaged)
    except DAMAGE_ERRORS:
        return
    assert isinstance(out, bytes)


def test_decode_output_ceiling(monkeypatch):
    streams, _ = ShredDeriveJSON().encode_lines(['{"a":"%s"}' % ("x" * 1000)] * 10, False)
    monkeypatch.setattr(v3, "_MAX_DECODE_OUT", 5000)
    with pytest.raises(ValueError, match="decoded size exceeds ceiling"):
        ShredDeriveJSON().decode(streams)


@functools.cache
def _one_object_streams():
    with tempfile.TemporaryDirectory() as d:
        return ShredJSON().encode(write(pathlib.Path(d), b'{"k":1}\n'))[0]


# Text runs of ASCII with a few bytes of any kind among them: the UTF-8 check takes the ASCII
# runs eight bytes at a time, so a fault at any offset within or after such a run must be
# reported exactly where Python's own decoder reports it.
@settings(max_examples=400, deadline=None)
@given(st.lists(st.binary(max_size=3) | st.text("ab\"", max_size=19).map(str.encode), max_size=8).map(b"".join))
def test_key_vocabulary_utf8_check_as_python(keyvocab):
    streams = dict(_one_object_streams())
    streams["keyvocab"] = keyvocab
    try:
        keyvocab.decode("utf-8")
        want = None
    except UnicodeDecodeError as e:
        want = (e.start, e.end, e.reason)
    try:
        ShredJSON().decode(streams)
        got = None
    except UnicodeDecodeError as e:
        got = (e.start, e.end, e.reason)
    except (ValueError, IndexError, KeyError):
        got = None
    assert got == want
