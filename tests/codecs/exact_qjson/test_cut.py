"""Line cut of the JSON-lines codecs: segments and values of any line, and column names."""
import pytest
from hypothesis import given, settings, strategies as st

import exact_qjson as qj

CUT_CASES = [
    ("", [""], []),
    ("{}", ["{}"], []),
    ("abc", ["abc"], []),
    ("42", ["", ""], ["42"]),
    ("error 404 at -1", ["error ", " at ", ""], ["404", "-1"]),
    ('{"a" : 1}', ['{"a" : ', "}"], ["1"]),
    ('{"a"\t: 1}', ['{"a"\t: ', "}"], ["1"]),
    ('{"a"\r: 1}', ["{", "\r: ", "}"], ['"a"', "1"]),
    ('"a"', ["", ""], ['"a"']),
    ('["a]b", 1] tail', ["", " tail"], ['["a]b", 1]']),
    ('{"a": "xyz', ['{"a": ', ""], ['"xyz']),
    ('{"a": "xyz\\', ['{"a": ', ""], ['"xyz\\']),
    ("[1, [2]", ["", ""], ["[1, [2]"]),
    ('{"a":[1,2}', ['{"a":', ""], ["[1,2}"]),
    ("[}", ["", ""], ["[}"]),
    ("+1 .5", ["+", " .", ""], ["1", "5"]),
    ("trueish nullable falsey", ["", "ish ", "able ", "y"], ["true", "null", "false"]),
    ("untrue", ["un", ""], ["true"]),
    ("x\xb2", ["x", ""], ["\xb2"]),
    ('{"a":"x\\"y"}', ['{"a":', "}"], ['"x\\"y"']),
    ("- 1-2 1.2.3 --", ["", " ", " ", " ", ""], ["-", "1-2", "1.2.3", "--"]),
    ('{"id": 7, "name": "x", "tags": [1, 2], "ok": true}',
     ['{"id": ', ', "name": ', ', "tags": ', ', "ok": ', "}"], ["7", '"x"', "[1, 2]", "true"]),
    ('{"a":{"b":1,"c":"x"}}', ['{"a":{"b":', ',"c":', "}}"], ["1", '"x"']),
]


@pytest.mark.parametrize("line,segs,vals", CUT_CASES)
def test_split_line_cases(line, segs, vals):
    assert qj.split_line(line) == (segs, vals)
    assert qj.split_line(s=line) == (segs, vals)


@pytest.mark.parametrize("line,spans", [
    ('"ab', [(0, 4)]),          # unterminated string runs one past the end
    ('"ab\\', [(0, 6)]),        # ... two past when the line ends in a backslash
    ("[1,2] 3", [(0, 5), (6, 7)]),
])
def test_scan_value_spans_ends(line, spans):
    assert qj.scan_value_spans(line) == spans


@pytest.mark.parametrize("s,i,end", [
    ("[1,2}", 0, 5), ('["]", 1]', 0, 8), ("[[", 0, 2), ("x[1]", 1, 4), ("[1]", 5, 3), ("[1]", -3, 0),
])
def test_balanced_end(s, i, end):
    assert qj._balanced_end(s, i) == end


latin1_lines = st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=255, exclude_characters="\n"),
                       max_size=80)
jsonish = st.lists(st.sampled_from(['{', '}', '[', ']', '"', '\\', ':', ',', ' ', '\t', 'true', 'null', 'fals',
                                    'false', '-', '1', '2.5e', '\xb2', '\xb9', 'a', '\r', '\xff', '"k": ']),
                   max_size=40).map("".join)


@settings(max_examples=400)
@given(st.one_of(latin1_lines, jsonish))
def test_segments_and_values_rebuild_the_line(line):
    segs, vals = qj.split_line(line)
    assert len(segs) == len(vals) + 1
    assert all(vals)
    out = segs[0] + "".join(v + s for v, s in zip(vals, segs[1:]))
    assert out == line


def test_wide_text_cuts_too():
    assert qj.split_line('{"\u20ac": 5}') == (['{"\u20ac": ', "}"], ["5"])


NAME_CASES = [
    ('{"id": ', "id"),
    ('{"a":{"b":', "b"),
    ('{"k\\"q":', 'k\\"q'),
    ('{"a":\xa0', "a"),
    ('{"a"\t:\t', "a"),
    (" ", None),
    ("", None),
    ('"a": :', None),
    ('"x\\":', None),
]




@pytest.mark.parametrize("seg,name", NAME_CASES)
def test_key_regex_cases(seg, name):
    m = qj._KEY_RE.search(seg)
    assert (m.group(1) if m else None) == name


def _encode_names(tmp_path, line):
    p = tmp_path / "x.jsonl"
    p.write_bytes(line.encode("latin-1"))
    return qj.QueryableJSON().field_names(qj.QueryableJSON().encode(str(p))[0])


@pytest.mark.parametrize("line,names", [
    # a nested field is named by its key path, so no two fields take one name
    ('{"a":{"id":1},"b":{"id":2}}', ["a.id", "b.id"]),
    ('{"id":1,"meta":{"id":10}}', ["id", "meta.id"]),
    ('{ "x" : [ {"id": 1} ], "y": {"z": {"w": "s"}}, "e": {} }', ["x", "y.z.w"]),
    # a name that is taken anyway gets the first free _N
    ('{"a.b":1,"a":{"b":2},"a.b_1":3}', ["a.b", "a.b_2", "a.b_1"]),
    ('{"a":1,"a":2}', ["a", "a_1"]),
    ("42", ["[0]"]),
    ("1 2", ["[0]", "[1]"]),
    ('{"k\\"q": {"r": 1}}', ['k\\"q.r']),
    # not JSON to the reader (a no-break space before a value): the key just before each value
    ('{"a":\xa01, "b":\t2}', ["a", "b"]),
    ('{"a":\xa0{"id": 1}, "b": {"id": 2}}', ["id", "id_1"]),
])
def test_column_names(tmp_path, line, names):
    assert _encode_names(tmp_path, line) == names


def test_names_come_from_the_template_in_archives_of_any_age(tmp_path):
    # Archives written before nested fields took their key path recorded the innermost key in
    # "paths"; they are read with the names of today, and a set with no template keeps its paths.
    streams = qj.QueryableJSON().encode(str(_line_file(tmp_path, '{"id":1,"meta":{"id":10}}')))[0]
    old = dict(streams, paths=b"\x02\x02id\x02id")
    assert qj.QueryableJSON().field_names(old) == ["id", "meta.id"]
    assert qj.QueryableJSON().field_names({"paths": old["paths"]}) == ["id", "id"]
    assert qj.QueryableJSON().field_names({}) == []


def _line_file(tmp_path, line):
    p = tmp_path / "one.jsonl"
    p.write_text(line + "\n")
    return p


seg_text = st.lists(st.sampled_from(['"', '\\', ':', ' ', '\xa0', '\x1c', '\x85', 'a', 'b', '\t', '\r']),
                    max_size=14).map("".join)


@settings(max_examples=500)
@given(seg_text)
def test_hand_matcher_agrees_with_key_regex(tmp_path_factory, seg):
    # The segment before a value: a line of that segment and one number gives the column its name.
    m = qj._KEY_RE.search(seg)
    want = m.group(1) if m else "[0]"
    line = seg + "7"
    segs, vals = qj.split_line(line)
    if segs != [seg, ""]:
        return  # the segment itself holds a value; covered by the cut tests
    d = tmp_path_factory.mktemp("k")
    assert _encode_names(d, line) == [want]


json_key = st.text(alphabet="ab_.x\"", min_size=0, max_size=3)
json_tree = st.recursive(st.one_of(st.integers(-5, 5), st.just("s"), st.none(), st.lists(st.integers(), max_size=2)),
                         lambda kids: st.dictionaries(json_key, kids, min_size=1, max_size=3), max_leaves=8)


def leaf_paths(v, path=()):
    if isinstance(v, dict):
        for k, x in v.items():
            yield from leaf_paths(x, path + (k,))
    else:
        yield path


@settings(max_examples=300, deadline=None)
@given(json_tree.filter(lambda v: isinstance(v, dict) and any(True for _ in leaf_paths(v))))
def test_nested_names_are_key_paths_and_never_repeat(tmp_path_factory, record):
    import json
    line = json.dumps(record)
    names = _encode_names(tmp_path_factory.mktemp("n"), line)
    paths = list(leaf_paths(record))
    assert len(names) == len(paths) and len(set(names)) == len(names)
    # a path whose keys hold no dot and that no other path spells alike keeps its dotted form
    spelled = [".".join(json.dumps(k)[1:-1] for k in p) for p in paths]
    for name, s in zip(names, spelled):
        if spelled.count(s) == 1 and not any(o != s and o.startswith(s + "_") for o in spelled):
            assert name == s
        else:
            assert name == s or (name.startswith(s + "_") and name[len(s) + 1:].isdigit())
