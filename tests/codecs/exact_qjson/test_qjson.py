"""Queryable JSON-lines codec: layout, encoders, decoder."""
import os
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import exact_qcolumnar
import exact_qjson as qj
from qjson_fixtures import lines_file, write_lines  # noqa: F401 (fixture)
from tests.conftest import shared_file

Q = qj.QueryableJSON
T_TEXT, T_INT, T_DEC = exact_qcolumnar.T_TEXT, exact_qcolumnar.T_INT, exact_qcolumnar.T_DEC


def enc(path, **kw):
    return Q().encode(path, **kw)


def hexes(streams):
    return {k: v.hex() for k, v in streams.items()}


# ---- layout ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("data,meta", [(b"", "0100008080010000"), (b"\n", "0101008080010000")])
def test_inputs_without_values(tmp_path, data, meta):
    p = tmp_path / "x"
    p.write_bytes(data)
    for s, st, raw in (Q().encode(str(p)), Q().encode_streaming(str(p))):
        assert hexes(s) == {"meta": meta, "template": "0100", "paths": "00", "row_modes": "00",
                            "verbatim": "", "index": "", "blocks": ""}
        assert list(s) == ["meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"]
        assert (st["rows"], st["structured"], st["verbatim"], st["columns"], st["row_groups"], st["fields"]) == \
            (1, 0, 1, 0, 0, [])
    assert Q().encode(str(p))[2] == data
    assert Q().decode(s) == data


def test_single_object_layout(tmp_path):
    p = tmp_path / "x"
    p.write_bytes(b'{"a":1}')
    s, st, raw = Q().encode(str(p))
    assert s["meta"].hex() == "010001808001010101"
    assert Q._parse_template(s["template"]) == ['{"a":', "}"]
    assert Q().field_names(s) == ["a"]
    assert s["row_modes"] == b"\x01" and s["verbatim"] == b""
    assert s["index"].endswith(b"\x02\x02")
    (off, clen, zmin, zmax), = Q()._parse_index(s["index"], Q._parse_meta(s["meta"]))
    assert (off, clen, zmin, zmax) == (0, len(s["blocks"]), 1, 1)
    assert Q().encode_streaming(str(p))[1]["streaming"] is True


def test_parsers():
    m = Q._parse_meta(bytes.fromhex("0301028080010302") + b"\x01\x02")
    assert m == {"nlines": 3, "trailing": 1, "ncols": 2, "rg": 16384, "n_struct": 3, "nrg": 2, "coltypes": [1, 2]}
    assert list(m) == ["nlines", "trailing", "ncols", "rg", "n_struct", "nrg", "coltypes"]
    assert Q._parse_meta(bytes.fromhex("05000301010100"))["coltypes"] == [0]  # short table passes
    assert Q._parse_paths(b"") == [] and Q().field_names({}) == []
    assert Q._parse_template(b"\x02\x01a\x05bc") == ["a", "bc"]
    # entries: offsets are running sums; bytes after the last entry are ignored
    idx = b"\x05\x00\x04" + b"\x07" + b"\x00" * 16 + b"junk"
    m = {"nrg": 1, "ncols": 2, "coltypes": [1, 2]}
    assert Q()._parse_index(idx[:3] + b"\x07" + b"\x00" * 16 + b"junk", m) == [(0, 5, 0, 2), (5, 7, 0.0, 0.0)]
    with pytest.raises(ValueError, match="^qjson index: decimal zone map truncated$"):
        Q()._parse_index(idx[:3] + b"\x07" + b"\x00" * 15, m)
    with pytest.raises(IndexError):
        Q()._parse_index(b"\x01\x01", {"nrg": 1, "ncols": 2, "coltypes": [0]})
    with pytest.raises(IndexError):
        Q._parse_meta(b"\x01")
    with pytest.raises(ValueError, match="truncated varint"):
        Q._parse_meta(b"\x80")
    with pytest.raises(ValueError, match="varint too long"):
        Q()._parse_index(b"\xff" * 11, {"nrg": 1, "ncols": 1, "coltypes": [0]})


def test_hostile_counts_cost_nothing():
    # nrg of 2^69 without columns, and a grid far larger than its index, end at once
    assert Q()._parse_index(b"", {"nrg": 2 ** 69, "ncols": 0, "coltypes": []}) == []
    with pytest.raises(ValueError, match="truncated varint"):
        Q()._parse_index(b"\x00" * 8, {"nrg": 2 ** 69, "ncols": 2 ** 60, "coltypes": [0] * 20})
    meta = bytes.fromhex("00") + b"\x00" + bytes.fromhex("00 01 00 ff ff ff ff ff ff ff ff 7f".replace(" ", ""))
    s = {"meta": meta, "template": b"\x00", "index": b"", "blocks": b"", "verbatim": b"", "row_modes": b""}
    assert Q().decode(s) == b""
    rows, st = Q().query(s)
    assert rows == [] and st["total_groups"] == st["groups_scanned"] == 2 ** 63 - 1
    # 2^64 columns and no group: nothing to read
    wide = b"\x00\x00" + b"\x80" * 9 + b"\x02" + b"\x01\x00\x00" + b"\x01"
    assert Q._parse_meta(wide)["ncols"] == 2 ** 64
    assert Q().query(dict(s, meta=wide), {0: (1, 2)}, [0])[0] == []


# ---- encoder --------------------------------------------------------------------------------------

def test_line_limit(lines_file):
    p = lines_file(["{}", '{"a":1}', '{"a":2}'], trailing=True)
    s, st, raw = enc(p, max_lines=0)
    assert raw == b"\n" and s["meta"][:2] == b"\x00\x01" and s["template"] == b"\x01\x00"
    p2 = lines_file(['{"a":1}', '{"a":2}', '{"a":3}'], trailing=False, name="b")
    assert enc(p2, max_lines=0)[2] == b""
    assert enc(p2, max_lines=2)[2] == b'{"a":1}\n{"a":2}'
    assert enc(p2, max_lines=-1)[2] == b'{"a":1}\n{"a":2}'
    assert enc(p2, max_lines=-5)[2] == b""


@pytest.mark.parametrize("lines,modal_segments,structured", [
    (['{"a":1}', '{"b":2}', '{"b":3}', '{"a":4}'], ['{"a":', "}"], 2),   # tie: the first seen
    (["{}", "{}", '{"a":1}'], ["{}"], 0),                                # no values: all verbatim
    (['{"a":1}\r', '{"a":1}', '{"a":2}\r'], ['{"a":', "}\r"], 2),       # CR stays in the template
])
def test_modal_template(lines_file, lines, modal_segments, structured):
    s, st, raw = enc(lines_file(lines))
    assert Q._parse_template(s["template"]) == modal_segments
    assert st["structured"] == structured and st["verbatim"] == len(lines) - structured
    assert Q().decode(s) == raw


@pytest.mark.parametrize("n,rg,groups", [(4, 4, 1), (5, 4, 2), (8, 4, 2), (9, 4, 3)])
def test_row_groups(lines_file, n, rg, groups):
    p = lines_file(['{"a":%d}' % i for i in range(n)])
    for s, st, _ in (Q(rg).encode(p), Q().encode(p, row_group=rg), Q(rg).encode_streaming(p)):
        assert st["row_groups"] == groups and st["row_group"] == rg
        assert Q._parse_meta(s["meta"])["nrg"] == groups


def test_row_group_defaults_and_refusals(lines_file):
    p = lines_file(['{"a":1}'])
    assert Q(0).row_group == Q().row_group == Q(None).row_group == 16384
    assert Q(row_group=7).row_group == 7 and Q().stored_streams == ("blocks",)
    assert Q(5).encode(p, row_group=0)[1]["row_group"] == 5
    for bad in (-1, 2 ** 63, 2 ** 80):
        for call in (lambda: Q(bad).encode(p), lambda: Q().encode(p, row_group=bad),
                     lambda: Q(bad).encode_streaming(p)):
            with pytest.raises(ValueError):
                call()
    with pytest.raises(OSError):
        Q().encode(p + ".missing")
    with pytest.raises(OSError):
        Q().encode_streaming(p + ".missing")


@pytest.mark.parametrize("cells,ctype", [
    (["1", "2", "-3"], T_INT),
    (['"x"', "2", "3"], T_TEXT),                       # every cell is typed, the first included
    (['"7"', "2", "3"], T_DEC),
    (["1", "2.5", "3"], T_DEC),
    (["1", str(2 ** 70), "3"], T_DEC),                 # beyond what a zone map holds
    (["1", str(2 ** 69 - 1), str(-(2 ** 69) + 1)], T_INT),
    (["1", "007", "3"], T_DEC),
    (["-0", "1e5", '"nan"'], T_DEC),
    (["true", "1"], T_TEXT),
])
def test_column_types(lines_file, cells, ctype):
    p = lines_file(['{"v":%s}' % c for c in cells])
    s, _, raw = enc(p)
    assert Q._parse_meta(s["meta"])["coltypes"] == [ctype]
    assert Q().encode_streaming(p)[0] == s
    assert Q().decode(s) == raw


def test_zone_maps_and_huge_ints(lines_file):
    p = lines_file(['{"v":%s}' % c for c in ["5", "-2", "9", str(2 ** 70), "3"]])
    s, _, raw = Q(2).encode(p)
    m = Q._parse_meta(s["meta"])
    assert m["coltypes"] == [T_DEC]
    ents = Q()._parse_index(s["index"], m)
    assert [(e[2], e[3]) for e in ents] == [(-2.0, 5.0), (9.0, float(2 ** 70)), (3.0, 3.0)]
    assert Q().decode(s) == raw
    rows, _ = Q().query(s, {0: (2 ** 69, None)})
    assert rows == [(str(2 ** 70),)]
    s, _, _ = Q(2).encode(lines_file(['{"v":%d}' % v for v in [5, -2, 9, 1]], name="i"))
    assert [(e[2], e[3]) for e in Q()._parse_index(s["index"], Q._parse_meta(s["meta"]))] == [(-2, 5), (1, 9)]


def test_fields_and_paths(lines_file):
    line = "{" + ", ".join('"k%d": %d' % (i, i) for i in range(14)) + "}"
    s, st, _ = enc(lines_file([line]))
    assert st["fields"] == ["k%d" % i for i in range(12)]
    assert Q().field_names(s) == ["k%d" % i for i in range(14)]


def test_encode_workers_do_not_change_output(lines_file, monkeypatch):
    p = lines_file(['{"t": %d, "x": "%s", "y": %d.25}' % (i, "ab" * (i % 5), i) for i in range(400)])
    monkeypatch.setattr(exact_qcolumnar, "ENCODE_WORKERS", 1)
    one = Q(8).encode(p)[0]
    monkeypatch.setattr(exact_qcolumnar, "ENCODE_WORKERS", 4)
    assert Q(8).encode(p)[0] == one
    c = Q(8)
    c.block_backend = "zstd"
    z = c.encode(p)[0]
    m = Q._parse_meta(z["meta"])
    assert all(z["blocks"][off] == 1 for off, *_ in Q()._parse_index(z["index"], m))
    assert Q().decode(z) == Q().decode(one) and c.encode_streaming(p)[0] == z


# ---- round trips ----------------------------------------------------------------------------------

piece = st.sampled_from(['{"a": ', '"x"', '"y\\"z"', "1", "-2", "3.5", "2e3", "\r", "", "{", "}", "[", "]",
                         '"', "\\", ",", "true", "null", " ", "\xe9", "\xff", "\x80", '"b":', "nan",
                         '{"a": 1, "b": "q"}', '{"a": 2, "b": "r"}', '{"a": "s", "b": 4}'])
json_lines = st.lists(st.lists(piece, max_size=8).map("".join), max_size=30)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(json_lines, st.booleans(), st.integers(1, 9), st.one_of(st.none(), st.integers(-40, 40)))
def test_round_trip(lines, trailing, rg, max_lines):
    p = write_lines(lines, trailing)
    try:
        s, st_, raw = Q(rg).encode(p, max_lines=max_lines)
        assert Q().decode(s) == raw
        if max_lines is None:
            with open(p, "rb") as f:
                assert raw == f.read()
            s2, st2, none = Q(rg).encode_streaming(p)
            assert s2 == s and none is None
            assert {k: v for k, v in st2.items() if k != "streaming"} == st_
    finally:
        os.unlink(p)


def test_round_trip_without_final_newline(lines_file):
    p = lines_file(['{"a":1}', "x\r", "", '{"a":2}'], trailing=False)
    s, _, raw = enc(p)
    assert raw.endswith(b"}") and Q().decode(s) == raw


def test_gharchive_round_trip():
    p = str(shared_file("ndjson/gharchive/2015-01-01-15.json"))
    c = Q(2048)
    c.block_backend = "zstd"
    s, st_, raw = c.encode(p)
    assert st_["structured"] > 0 and st_["row_groups"] > 1
    assert Q().decode(s) == raw
    assert c.encode_streaming(p)[0] == s


# ---- decoder --------------------------------------------------------------------------------------

def _set(lines, rg=16384, **kw):
    p = write_lines(lines, **kw)
    try:
        return Q(rg).encode(p)
    finally:
        os.unlink(p)


def test_decoder_edges():
    s, _, raw = _set(['{"a":1,"b":"x"}', "junk", '{"a":2,"b":"y"}'])
    t = dict(s)
    t["row_modes"] = b"\x01\x02\x01"  # any value but 1 takes a verbatim line
    assert Q().decode(t) == raw
    del t["paths"]
    assert Q().decode(t) == raw and Q().field_names(t) == []
    t["row_modes"] = b"\x01\x01\x01"
    with pytest.raises(IndexError):
        Q().decode(t)
    for name in ("meta", "template", "index", "blocks", "verbatim", "row_modes"):
        u = dict(s)
        del u[name]
        with pytest.raises(KeyError, match=name):
            Q().decode(u)


def test_inconsistent_cell_counts():
    s, _, _ = _set(['{"a":%d,"b":%d}' % (i, i) for i in range(4)])
    other, _, _ = _set(['{"a":%d,"b":%d}' % (i, i) for i in range(3)])
    m = Q._parse_meta(s["meta"])
    _, (o2, l2, *_) = Q()._parse_index(other["index"], Q._parse_meta(other["meta"]))
    (p1, k1, *_), _ = Q()._parse_index(s["index"], m)
    t = dict(s)
    # column 0 keeps its four cells, column 1 gets a block of three
    blk = other["blocks"][o2:o2 + l2]
    t["blocks"] = s["blocks"][p1:p1 + k1] + blk
    idx = bytearray()
    for b, col in ((s["blocks"][p1:p1 + k1], ["0", "1", "2", "3"]), (blk, ["0", "1", "2"])):
        idx += bytes([len(b)])
        exact_qcolumnar._encode_zonemap(T_INT, col, idx)
    t["index"] = bytes(idx)
    with pytest.raises(ValueError, match="^qjson: inconsistent cell counts within a row group$"):
        Q().decode(t)
    with pytest.raises(ValueError, match="^qjson: inconsistent cell counts within a row group$"):
        Q().query(t)


def test_decode_ceiling(monkeypatch):
    s, _, raw = _set(['{"a":"%s"}' % ("x" * 50)] * 20)
    monkeypatch.setattr(qj, "_MAX_DECODE_OUT", len(raw) - 1)
    with pytest.raises(ValueError, match="^qjson: decoded size exceeds ceiling$"):
        Q().decode(s)
    monkeypatch.setattr(qj, "_MAX_DECODE_OUT", len(raw))
    assert Q().decode(s) == raw
