"""The shared JSON text helper: json.dumps forms, the canonical-line test, leaf contents."""
import json
import math
import pathlib
import sys
import tempfile

import pytest
from hypothesis import given, settings, strategies as st

import exact_json_v2 as v2
import exact_json_v3 as v3

from conftest import shared_file

COMPACT = dict(ensure_ascii=False, separators=(",", ":"))

any_char = st.characters(codec=None, exclude_categories=())  # every code point, surrogates included
latin1_char = st.characters(max_codepoint=0xFF)
floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from(
    [-0.0, 5e-324, 2.2250738585072014e-308, 1e16, 9999999999999998.0, 1e-4, 0.0001, 1e-5, 1.5e16, 1e22, 0.1])
ints = st.integers() | st.integers(min_value=-(10**4300 - 1), max_value=10**4300 - 1) | st.sampled_from(
    [10**4299, -(10**4300 - 1), 2**64, -(2**63) - 1])


def json_values(chars, keys=None):
    scalars = st.none() | st.booleans() | ints | floats | st.text(chars, max_size=12)
    return st.recursive(
        scalars,
        lambda kids: st.lists(kids, max_size=4) | st.dictionaries(st.text(chars, max_size=6) if keys is None else keys, kids, max_size=4),
        max_leaves=12)


@settings(max_examples=400, deadline=None)
@given(json_values(any_char))
def test_cdump_is_compact_json_dumps(v):
    assert v3.cdump(v) == json.dumps(v, **COMPACT)


layouts = st.fixed_dictionaries({
    "indent": st.none() | st.integers(-1, 3) | st.sampled_from(["\t", ""]),
    "separators": st.none() | st.sampled_from([(",", ":"), (", ", ": "), (" ,", " : ")]),
    "ensure_ascii": st.booleans(),
})


@settings(max_examples=200, deadline=None)
@given(json_values(any_char, keys=st.text(any_char, max_size=4) | st.integers() | st.floats() | st.booleans()
                   | st.none()), layouts)
def test_writer_layouts_match_json_dumps(v, layout):
    assert v3._json_dumps(v, **layout) == json.dumps(v, **layout)


@pytest.mark.parametrize("value, error", [
    ({(1, 2): 1}, TypeError),          # key type
    (object(), TypeError),
    ([float("nan")], ValueError),      # allow_nan=False
])
def test_writer_refusals_match_json_dumps(value, error):
    kwargs = {"allow_nan": False} if error is ValueError else {}
    with pytest.raises(error) as ours:
        v3._json_dumps(value, **kwargs)
    with pytest.raises(error) as theirs:
        json.dumps(value, **kwargs)
    assert str(ours.value) == str(theirs.value)


class Point:
    def __init__(self, x):
        self.x = x


@pytest.mark.parametrize("value, default", [
    ({"b": 1, "a": [Point(1), {"d": Point(2), "c": 3}]}, lambda o: {"x": o.x} if isinstance(o, Point) else o),
    ([Point(3)], lambda o: Point(o.x - 1) if o.x > 0 else o.x),   # default's result goes through default
    ({"z": {1, 2}}, sorted),
])
def test_writer_default_and_sort_keys_match_json_dumps(value, default):
    for sort_keys in (False, True):
        assert v3._json_dumps(value, default=default, sort_keys=sort_keys) == json.dumps(
            value, default=default, sort_keys=sort_keys)


@pytest.mark.parametrize("value, default, error", [
    ([Point(0)], lambda o: [o], ValueError),       # a cycle through default
    ([Point(0)], lambda o: o, ValueError),
    ({1: 1, "a": 2}, None, TypeError),             # sort_keys on mixed keys
])
def test_writer_default_and_sort_keys_refusals(value, default, error):
    kw = dict(default=default, sort_keys=True)
    with pytest.raises(error) as ours:
        v3._json_dumps(value, **kw)
    with pytest.raises(error) as theirs:
        json.dumps(value, **kw)
    assert str(ours.value) == str(theirs.value)


def test_writer_refuses_circular_and_too_deep_values():
    a = []
    a.append(a)
    with pytest.raises(ValueError, match="Circular reference detected"):
        v3.cdump(a)
    deep = []
    for _ in range(1_000_001):
        deep = [deep]
    with pytest.raises(RecursionError):
        v3.cdump(deep)


# ---------------------------------------------------------------- the structured test

def oracle(line):
    if not line.startswith("{"):
        return False
    try:
        v = json.loads(line)
    except ValueError:  # JSONDecodeError, and int() past its digit limit
        return False
    return isinstance(v, dict) and json.dumps(v, **COMPACT) == line


def structured(line):
    streams, _ = v3.ShredDeriveJSON().encode_lines([line], False)
    return streams["flags"] == b"\x01"


def spellings(v):
    """The value written as json.dumps writes it in several layouts."""
    return st.sampled_from([
        json.dumps(v, **COMPACT), json.dumps(v), json.dumps(v, separators=(",", ":")),
        json.dumps(v, **COMPACT) + " ", json.dumps(v, **COMPACT) + "\r"])


def mutate(text, data):
    ops = data.draw(st.lists(st.tuples(st.integers(0, 2), st.integers(0, max(len(text), 1)), latin1_char),
                             max_size=2))
    for op, pos, ch in ops:
        if op == 0:
            text = text[:pos] + ch + text[pos:]
        elif op == 1:
            text = text[:pos] + text[pos + 1:]
        else:
            text = text[:pos] + ch + text[pos + 1:]
    return text


objects = st.dictionaries(st.text(latin1_char, max_size=5), json_values(latin1_char), max_size=4)


@settings(max_examples=600, deadline=None)
@given(objects, st.data())
def test_structured_test_agrees_with_the_interpreter(obj, data):
    line = data.draw(spellings(obj))
    if data.draw(st.booleans()):
        line = mutate(line, data)
    line = line.replace("\n", " ")
    assert structured(line) == oracle(line), line


@pytest.mark.parametrize("line, expected", [
    ('{}', True),
    ('{"a":1,"a":2}', False),                 # repeated key
    ('{"a": 1}', False),
    ('{"a":1}\r', False),
    (' {"a":1}', False),
    ('{"a":"\xc3\xa9"}', True),               # UTF-8 bytes pass raw
    ('{"a":"\\u00e9"}', False),
    ('{"a":"\\u001f"}', True),
    ('{"a":"\\u001F"}', False),
    ('{"a":"\\/"}', False),
    ('{"a":"\\u000a"}', False),               # cdump writes \n
    ('{"a":"\x7f\xff"}', True),
    *[('{"a":%s}' % n, True) for n in ("1.0", "1e+16", "-0.0", "NaN", "Infinity", "-Infinity", "0.0001", "1e-05")],
    *[('{"a":%s}' % n, False) for n in ("1.00", "1e5", "1E+16", "1e16", "1.5e-7", "-0", "1e400", "01", "+1", ".5")],
    ('{"a":%s}' % ("9" * 4300), True),
    ('{"a":%s}' % ("-" + "9" * 4300), True),
    ('{"a":%s}' % ("9" * 4301), False),
])
def test_structured_test_cases(line, expected):
    assert structured(line) is expected
    assert oracle(line) is expected


def structured_v2(lines):
    """Flags of the earlier codec (strict UTF-8 text) for these lines."""
    with tempfile.TemporaryDirectory() as d:
        p = pathlib.Path(d) / "lines.json"
        p.write_bytes("".join(ln + "\n" for ln in lines).encode("utf-8"))
        streams = v2.ShredJSON().encode(p)[0]
    return [b == 1 for b in streams["flags"]]


def test_structured_test_agrees_on_the_json_test_suite():
    root = shared_file("json/JSONTestSuite/test_parsing")
    utf8_lines = []
    for f in sorted(pathlib.Path(root).iterdir()):
        data = f.read_bytes()
        for line in data.decode("latin-1").split("\n"):
            try:
                want = oracle(line)
            except RecursionError:
                continue
            assert structured(line) == want, f.name
        try:
            utf8_lines += [ln for ln in data.decode("utf-8").split("\n") if ln.count("[") < 500]
        except UnicodeDecodeError:
            pass
    assert structured_v2(utf8_lines) == [oracle(ln) for ln in utf8_lines]


unicode_char = st.characters(exclude_categories=("Cs",))


@settings(max_examples=200, deadline=None)
@given(st.lists(st.dictionaries(st.text(unicode_char, max_size=4), json_values(unicode_char), max_size=3),
                min_size=1, max_size=4), st.data())
def test_earlier_codec_structured_test_agrees_on_unicode_lines(objs, data):
    lines = [mutate(data.draw(spellings(o)), data).replace("\n", " ") for o in objs]
    lines = [ln for ln in lines if not any("\ud800" <= ch <= "\udfff" for ch in ln)]
    assert structured_v2(lines) == [oracle(ln) for ln in lines]


def test_nesting_past_the_ceiling_is_not_a_parse_error():
    limit = sys.getrecursionlimit()
    for line in ('{"a":' + "[" * 1_000_000 + "]" * 1_000_000 + "}",
                 '{ "a":' + "[" * 1_000_000 + "]" * 1_000_000 + "}"):  # canonical or not
        with pytest.raises(RecursionError):
            v3.ShredDeriveJSON().encode_lines([line], False)
    assert sys.getrecursionlimit() == limit


# ---------------------------------------------------------------- reader

def loads_outcome(fn, text):
    try:
        return "ok", repr(fn(text))
    except RecursionError:
        raise
    except ValueError as e:
        return type(e).__name__, str(e)


@settings(max_examples=500, deadline=None)
@given(json_values(any_char), st.data())
def test_reader_matches_json_loads(v, data):
    text = data.draw(spellings(v) | st.just(json.dumps(v, indent=1)))
    if data.draw(st.booleans()):
        text = mutate(text, data)
    assert loads_outcome(v3._json_loads, text) == loads_outcome(json.loads, text)


@pytest.mark.parametrize("text", ['{"a":1,"a":2,"b":3}', "[1,]", '{"a":1,}', "  ", "-", "[NaN, -Infinity]", "1" * 4301,
                                  '"\ud800x"', '"\ud83d\ude00"', "[" * 3 + "]" * 3, '{"é":"\u00e9"} x'])
def test_reader_cases(text):
    assert loads_outcome(v3._json_loads, text) == loads_outcome(json.loads, text)


# ---------------------------------------------------------------- leaf content

@settings(max_examples=300, deadline=None)
@given(st.text(any_char, max_size=20))
def test_leaf_content_of_a_string_literal_is_its_string(s):
    for text in (json.dumps(s), json.dumps(s, ensure_ascii=False)):
        assert v3.leaf_content(text) == s


@pytest.mark.parametrize("text, content", [
    ('"a\\"b"', 'a"b'), ("42", "42"), ("true", "true"), ("", ""), ("-0.0", "-0.0"), ('"\\ud83d\\ude00"', "\U0001F600")])
def test_leaf_content_cases(text, content):
    assert v3.leaf_content(text) == content


@pytest.mark.parametrize("text", ['"abc', '"a" x', '"\\q"', '"\x01"'])
def test_leaf_content_of_a_broken_string_is_a_decode_error(text):
    with pytest.raises(json.JSONDecodeError):
        v3.leaf_content(text)


@settings(max_examples=300, deadline=None)
@given(floats)
def test_float_text_is_repr(x):
    text = v3.cdump(x)
    if math.isnan(x):
        assert text == "NaN"
    elif math.isinf(x):
        assert text == ("Infinity" if x > 0 else "-Infinity")
    else:
        assert text == repr(x)
