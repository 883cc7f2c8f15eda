import contextlib
import io
import lzma
import os
import pathlib
import subprocess
import sys
import threading
from collections import Counter

import pytest
from hypothesis import given, settings, strategies as st

import exact_osm as osm
import qh7_core
from conftest import shared_file

L = osm.LosslessOSM
ORDER = ["meta", "opcodes", "tag_keys", "roles", "nodes", "ways", "relations", "verbatim"]

NODE = '  <node id="1" version="2" timestamp="2019-01-01T00:00:00Z" lat="49.611621" lon="6.1319346"/>'
WAYHEAD = '  <way id="5" version="1" timestamp="2019-01-01T00:00:00Z">'
RELHEAD = '  <relation id="9" version="1" timestamp="2019-01-01T00:00:00Z">'


def node(i=1, v=2, ts="2019-01-01T00:00:00Z", lat="49.611621", lon="6.1319346", tags=()):
    head = f'  <node id="{i}" version="{v}" timestamp="{ts}" lat="{lat}" lon="{lon}"'
    if not tags:
        return [head + "/>"]
    return [head + ">"] + [f'    <tag k="{k}" v="{x}"/>' for k, x in tags] + ["  </node>"]


def way(i=5, refs=(1,), tags=(), ts="2019-01-01T00:00:00Z"):
    return ([f'  <way id="{i}" version="1" timestamp="{ts}">'] + [f'    <nd ref="{r}"/>' for r in refs]
            + [f'    <tag k="{k}" v="{x}"/>' for k, x in tags] + ["  </way>"])


def rel(i=9, members=(("node", 1, "a"),), tags=()):
    return ([f'  <relation id="{i}" version="1" timestamp="2019-01-01T00:00:00Z">']
            + [f'    <member type="{t}" ref="{r}" role="{ro}"/>' for t, r, ro in members]
            + [f'    <tag k="{k}" v="{x}"/>' for k, x in tags] + ["  </relation>"])


def encode_text(tmp_path, text, codec=None, max_lines=None):
    p = tmp_path / "in.osm"
    p.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    codec = codec or L()
    streams, stats, raw = codec.encode(str(p), max_lines)
    assert list(streams) == ORDER
    assert L().decode(streams) == raw
    return streams, stats, raw


# ---- blocks, parsing and rendering ----

def test_canonical_node_parses_and_renders():
    op, rec = L().parse_block([NODE])
    assert (op, rec) == (1, {"id": "1", "version": "2", "ts": "2019-01-01T00:00:00Z", "lat": "49.611621",
                             "lon": "6.1319346", "tags": []})
    assert L.build_node(rec) == [NODE] and L()._reconstruct(1, rec) == [NODE]


@pytest.mark.parametrize("block, op, field, value, renders", [
    ([NODE[:-2] + ' user="x"/>'], 1, "lat", "49.611621", False),                  # extra attribute ignored
    ([WAYHEAD, '    <nd ref="007"/>', "  </way>"], 2, "nds", [7], False),
    ([WAYHEAD, '    <tag k="a" v="b"/>', '    <nd ref="3"/>', "  </way>"], 2, "tags", [("a", "b")], False),
    ([NODE[:-2] + ">", "  </node>"], 1, "tags", [], False),                       # no child: renders "/>"
    ([NODE[:-2] + ">"], 1, "tags", [], False),                                    # opening line alone
    ([NODE[:-2] + ">", '    <tag k="n" v="a &amp; b"/>', "  </node>"], 1, "tags", [("n", "a &amp; b")], True),
    ([WAYHEAD, '    <nd ref="3"/>', '    <tag k="a" v="b"/>', "  </way>"], 2, "nds", [3], True),
    ([RELHEAD, '    <member type="way" ref="4" role=""/>', "  </relation>"], 3, "members", [("way", 4, "")], True),
    (['  <nodeX id="1">', "whatever"], 1, "id", "1", False),                       # prefix test
    (['  <node aéid="1"/>'], 1, "id", None, False),                                # Unicode word class
    ([WAYHEAD, '    <nd ref="١٢"/>', "  </way>"], 2, "nds", [12], False),          # Unicode digits
    (["\u00a0" + NODE.lstrip()], 1, "version", "2", False),                        # Unicode white space
    ([WAYHEAD, '    <nd ref="3"/>\n', "  </way>"], 2, "nds", [3], False),          # $ before a final newline
])
def test_parse_block_cases(block, op, field, value, renders):
    got_op, rec = L().parse_block(block)
    assert got_op == op and rec[field] == value
    assert (L()._reconstruct(op, rec) == block) is renders


@pytest.mark.parametrize("block", [
    [RELHEAD, '    <member type="area" ref="4" role=""/>', "  </relation>"],
    [NODE[:-2] + ">", '    <tag k="a" v="b" />', "  </node>"],
    ["<osm>"],
    [WAYHEAD, '    <member type="way" ref="4" role=""/>', "  </way>"],
])
def test_parse_block_refuses(block):
    assert L().parse_block(block) == (None, None)


def test_reconstruct_other_opcodes_and_builders():
    rec = L().parse_block([NODE])[1]
    assert L()._reconstruct(0, rec) is None and L()._reconstruct(7, rec) is None and L()._reconstruct(None, rec) is None
    assert L()._reconstruct(True, rec) == [NODE]
    assert L.build_way({"id": 1, "version": None, "ts": "t", "nds": [], "tags": []}) == [
        '  <way id="1" version="None" timestamp="t"/>']
    assert L.build_rel({"id": -3, "version": 1, "ts": "t", "members": [("node", 2, "r")], "tags": [("k", "v")]}) == [
        '  <relation id="-3" version="1" timestamp="t">', '    <member type="node" ref="2" role="r"/>',
        '    <tag k="k" v="v"/>', "  </relation>"]
    with pytest.raises(KeyError):
        L.build_node({"id": 1})
    c = L()
    assert c.tag_key_counter == Counter() and c.role_counter == Counter()
    assert osm.MEMBER_TYPE == {"node": 0, "way": 1, "relation": 2}
    assert osm.MEMBER_TYPE_INV == {0: "node", 1: "way", 2: "relation"}
    assert (osm.OP_VERBATIM, osm.OP_NODE, osm.OP_WAY, osm.OP_REL) == (0, 1, 2, 3)


# ---- encoder ----

def test_empty_file_and_single_newline(tmp_path):
    for text, meta in (("", "00"), ("\n", "01")):
        streams, stats, raw = encode_text(tmp_path, text)
        assert {k: v.hex() for k, v in streams.items()} == {
            "meta": meta, "opcodes": "00", "tag_keys": "00", "roles": "00", "nodes": "", "ways": "", "relations": "",
            "verbatim": "00"}
        assert stats == {"verbatim": 1} and raw == text.encode()


def test_small_file(tmp_path):
    text = "<?xml version='1.0'?>\n<osm>\n" + NODE + "\n</osm>\n"
    streams, stats, _ = encode_text(tmp_path, text)
    assert streams["opcodes"].hex() == "00000100" and streams["meta"] == b"\x01"
    assert stats == {"verbatim": 3, "nodes": 1}
    assert streams["verbatim"] == b"\x15<?xml version='1.0'?>\x05<osm>\x06</osm>"
    ts = osm.parse_ts("2019-01-01T00:00:00Z")
    assert streams["nodes"] == (qh7_core.encode_signed_varint(1) + qh7_core.encode_varint(2)
                                + qh7_core.encode_signed_varint(ts) + qh7_core.encode_signed_varint(496116210)
                                + qh7_core.encode_signed_varint(61319346) + b"\x00")


@pytest.mark.parametrize("lines, opcodes", [
    (node(tags=[("a", "b"), ("c", "d")]), "01"),
    ([l + "\r" for l in node(tags=[("a", "b")])], "00"),                # CR LF: verbatim, one block
    (node(tags=[("a", "b")])[:-1] + ["<x/>", "<y/>"], "00"),             # no closing line: to the end
    (way(refs=(1, 2), tags=[("highway", "x")]) + rel(), "0203"),
    (["\t" + NODE.strip()], "00"),
])
def test_blocks(tmp_path, lines, opcodes):
    streams, _, _ = encode_text(tmp_path, "\n".join(lines) + "\n")
    assert streams["opcodes"].hex() == opcodes


def test_max_lines(tmp_path):
    streams, stats, raw = encode_text(tmp_path, "a\nb\n", max_lines=0)
    assert streams["opcodes"] == b"" and raw == b"\n" and stats == {}
    streams, stats, raw = encode_text(tmp_path, "a\nb\nc", max_lines=2)
    assert raw == b"a\nb"


def test_vocab_ranking_and_bases(tmp_path):
    lines = (node(1000, tags=[("b", "1"), ("c", "1")]) + node(999, tags=[("a", "1"), ("c", "1")])
             + node(5, tags=[("b", "1"), ("a", "2"), ("c", "3")]))
    lines += way(1, refs=(5,)) + way(2, refs=(1005, 1004))
    lines += rel(1, members=[("way", 60, "outer")]) + rel(2, members=[("way", 50, "x"), ("node", 100, "outer")])
    c = L()
    streams, stats, _ = encode_text(tmp_path, "\n".join(lines), c)
    assert c._tag_keys == ["c", "b", "a"] and c._tag_key_dict == {"c": 0, "b": 1, "a": 2}
    assert c._roles == ["outer", "x"] and c.role_counter == Counter({"outer": 2, "x": 1})
    assert streams["tag_keys"] == b"\x03c\x00b\x00a\x00"
    ways = streams["ways"]
    ts = osm.parse_ts("2019-01-01T00:00:00Z")
    enc_z = qh7_core.encode_signed_varint
    assert ways == (enc_z(1) + b"\x01" + enc_z(ts) + b"\x01" + enc_z(5) + b"\x00"
                    + enc_z(1) + b"\x01" + enc_z(0) + b"\x02" + enc_z(1000) + enc_z(-1) + b"\x00")
    rels = streams["relations"]
    assert rels.endswith(b"\x02" + b"\x01" + enc_z(-10) + b"\x01" + b"\x00" + enc_z(50) + b"\x00" + b"\x00")


def test_id_deltas(tmp_path):
    streams, _, _ = encode_text(tmp_path, "\n".join(node(1000, lat="0", lon="0") + node(999, lat="0", lon="0")))
    ts = qh7_core.encode_signed_varint(osm.parse_ts("2019-01-01T00:00:00Z"))
    assert streams["nodes"] == bytes.fromhex("d00f02") + ts + bytes.fromhex("000000" + "01020000" "0000")


def test_counters_carry_over(tmp_path):
    c = L()
    encode_text(tmp_path, "\n".join(node(tags=[("old", "1")])), c)
    streams, _, _ = encode_text(tmp_path, "\n".join(node(tags=[("new", "1"), ("new", "2")])), c)
    assert c._tag_keys == ["new", "old"] and c.tag_key_counter == Counter({"old": 1, "new": 2})
    assert streams["tag_keys"] == b"\x02new\x00old\x00"


@pytest.mark.parametrize("kw", [
    {"i": "007"}, {"i": "+5"}, {"i": "1_000"}, {"i": "-0"}, {"i": str(2**69)}, {"i": "x"},
    {"v": "-1"}, {"v": "01"}, {"v": str(2**70)},
    {"lat": "49.61160"}, {"lat": "nan"}, {"lat": "1e400"}, {"lat": "-0"}, {"lat": "2361183241434822606848"},
    {"ts": "2019-1-1T0:0:0Z"}, {"ts": "2019-02-29T00:00:00Z"}, {"ts": "2019-01-01t00:00:00z"},
])
def test_values_that_would_not_come_back_stay_verbatim(tmp_path, kw):
    lines = node(**kw)
    streams, stats, raw = encode_text(tmp_path, "\n".join(lines) + "\n")
    assert streams["opcodes"] == b"\x00" and stats == {"verbatim": 1}


@pytest.mark.parametrize("lines", [
    node(i=-7, v=0, lat="-0.5", lon="180"), node(i=0, lat="0", lon="-180"), node(i=2**69 - 1),
    way(refs=(0, 2**69 - 1)), rel(members=[("relation", 2**68, "r")]), node(tags=[("k", "v\u00e9")]),
])
def test_canonical_values_are_structured(tmp_path, lines):
    streams, _, _ = encode_text(tmp_path, "\n".join(lines))
    assert b"\x00" not in streams["opcodes"]


def test_references_past_the_reader_stay_verbatim(tmp_path):
    streams, _, _ = encode_text(tmp_path, "\n".join(way(refs=(2**69,)) + way(refs=(0, 2**69 + 1))))
    assert streams["opcodes"] == b"\x00\x00"
    streams, _, _ = encode_text(tmp_path, "\n".join(way(refs=(5,)) + way(refs=(2**69 + 4,))))
    assert streams["opcodes"] == b"\x02\x02"   # +2^69 - 1 against the previous way's last ref


def test_zero_character_in_key_stays_verbatim(tmp_path):
    streams, _, _ = encode_text(tmp_path, "\n".join(node(tags=[("a\x00b", "1")]) + node(tags=[("k", "v")])))
    assert streams["opcodes"] == b"\x00\x01" and streams["tag_keys"] == b"\x01k\x00"


def test_encode_errors(tmp_path):
    p = tmp_path / "bad.osm"
    p.write_bytes(b"ok\n\xff\n")
    c = L()
    with pytest.raises(UnicodeDecodeError):
        c.encode(str(p))
    assert c.tag_key_counter == Counter()
    with pytest.raises(FileNotFoundError):
        c.encode(str(tmp_path / "missing.osm"))


# A block generator: canonical elements, near-canonical variants and stray lines.
text_val = st.text(st.characters(blacklist_characters='"\n\r', blacklist_categories=["Cs"]), max_size=5)
num_txt = st.one_of(st.integers(-10**6, 10**6).map(str), st.sampled_from(["007", "+5", "-0", "1_0", "x"]))
coord = st.one_of(st.integers(-1800000000, 1800000000).map(osm.fmt_coord), st.sampled_from(["1.50", "+1", "1e-7"]))
tstamp = st.one_of(st.integers(0, 2**31).map(osm.fmt_ts), st.sampled_from(["2019-1-1T0:0:0Z"]))
tags = st.lists(st.tuples(text_val, text_val), max_size=3)


@st.composite
def blocks(draw):
    kind = draw(st.integers(0, 4))
    if kind == 0:
        return node(draw(num_txt), draw(st.integers(0, 9)), draw(tstamp), draw(coord), draw(coord), draw(tags))
    if kind == 1:
        return way(draw(num_txt), draw(st.lists(st.integers(0, 2**40), max_size=4)), draw(tags), draw(tstamp))
    if kind == 2:
        members = draw(st.lists(st.tuples(st.sampled_from(["node", "way", "relation"]), st.integers(0, 10**9),
                                          text_val), max_size=3))
        return rel(draw(st.integers(-5, 5)), members, draw(tags))
    if kind == 3:
        b = draw(st.sampled_from([node(tags=[("a", "b")]), way(refs=(1, 2)), rel()]))
        i = draw(st.integers(0, len(b) - 1))
        changed = draw(st.sampled_from(["", " ", "\t", "<x>", b[i] + " ", b[i] + "\r", "\u2003" + b[i].lstrip(),
                                        "\x1c" + b[i], b[i].replace("  ", " ", 1), b[i].replace("/>", ">"),
                                        b[i].replace('"1"', '"01"'), "  </node >", "  <nodes>", "<way>"]))
        return b[:i] + [changed] + b[i + 1:]
    return [draw(st.text(st.characters(blacklist_characters="\n", blacklist_categories=["Cs"]), max_size=8))]


def _cut_blocks(lines):
    """The encoder's element blocks: an opening line runs to the first line starting with its closing tag."""
    out, i = [], 0
    while i < len(lines):
        s = lines[i].lstrip()
        j = i + 1
        if s.startswith(("<node", "<way", "<relation")) and not s.rstrip().endswith("/>"):
            close = "</" + s[1:].split(" ")[0].split(">")[0] + ">"
            while j < len(lines):
                j += 1
                if lines[j - 1].lstrip().startswith(close):
                    break
        out.append(lines[i:j])
        i = j
    return out


@settings(max_examples=300, deadline=None)
@given(st.lists(blocks(), max_size=8), st.booleans())
def test_roundtrip_property(tmp_path_factory, bl, final_nl):
    tmp = tmp_path_factory.mktemp("rt")
    text = "\n".join(l for b in bl for l in b) + ("\n" if final_nl else "")
    streams, _, raw = encode_text(tmp, text)
    assert raw == text.encode()
    assert streams["opcodes"].count(b"\x00") <= len(text.split("\n"))
    # A canonical block is structured wherever the cut keeps it a block of its own (an element
    # left open takes the lines after it, up to its closing tag, into its own block).
    if any(b in (node(), way(), rel()) for b in _cut_blocks(text.split("\n"))):
        assert any(op != 0 for op in streams["opcodes"])


def test_shared_osm_files_roundtrip():
    for name in ("osm/monaco_2014.osm", "osm/jvalue_test.osm"):
        p = shared_file(name)
        streams, stats, raw = L().encode(str(p))
        assert raw == p.read_bytes() and L().decode(streams) == raw


# ---- decoder ----

def streams_of(**kw):
    s = {"meta": b"\x00", "opcodes": b"", "tag_keys": b"\x00", "roles": b"\x00", "nodes": b"", "ways": b"",
         "relations": b"", "verbatim": b""}
    s.update(kw)
    return s


TS = qh7_core.encode_signed_varint(osm.parse_ts("2019-01-01T00:00:00Z"))


@pytest.mark.parametrize("streams, out", [
    (streams_of(meta=b"\x01"), b"\n"),
    (streams_of(), b""),
    (streams_of(meta=b"\x01", opcodes=b"\x00", verbatim=b"\x00"), b"\n"),
    (streams_of(meta=b"\x02", opcodes=b"\x00", verbatim=b"\x03a\nb"), b"a\nb"),
    (streams_of(opcodes=b"\x07", roles=b"\x01r\x00", relations=b"\x12\x01" + TS + b"\x01\x00\x04\x00\x00"),
     ('  <relation id="9" version="1" timestamp="2019-01-01T00:00:00Z">\n    <member type="node" ref="2" '
      'role="r"/>\n  </relation>').encode()),
    (streams_of(opcodes=b"\x02\x02", ways=b"\x00\x01" + TS + b"\x01\x0a\x00" + b"\x00\x01\x00\x02"
                + qh7_core.encode_signed_varint(1000) + b"\x01\x00"),
     "\n".join(way(0, (5,), ts="2019-01-01T00:00:00Z") + way(0, (1005, 1004))).encode()),
    (streams_of(opcodes=b"\x01", nodes=b"\x02\x02" + TS + b"\x00\x00\x00" + b"trailing junk"),
     b'  <node id="1" version="2" timestamp="2019-01-01T00:00:00Z" lat="0" lon="0"/>'),
])
def test_decode_cases(streams, out):
    assert L().decode(streams) == out


@pytest.mark.parametrize("streams, exc, msg", [
    (streams_of(meta=b""), IndexError, None),
    ({"meta": b"\x00"}, KeyError, "opcodes"),
    ({k: v for k, v in streams_of().items() if k != "verbatim"}, KeyError, "verbatim"),
    (streams_of(tag_keys=b"\x01abc"), ValueError, "subsection not found"),
    (streams_of(tag_keys=b"\x01\xff\x00"), UnicodeDecodeError, None),
    (streams_of(opcodes=b"\x00", verbatim=b"\x02\xc3"), UnicodeDecodeError, None),
    (streams_of(opcodes=b"\x00\x00", verbatim=b"\x05ab"), ValueError, "truncated varint"),
    (streams_of(opcodes=b"\x01", nodes=b"\x02"), ValueError, "truncated varint"),
    (streams_of(opcodes=b"\x01", nodes=b"\xff" * 11), ValueError, "varint too long"),
    (streams_of(opcodes=b"\x01", nodes=b"\x02\x02" + TS + b"\x00\x00\x01\x00\x00"), IndexError, None),
    (streams_of(opcodes=b"\x03", relations=b"\x02\x01" + TS + b"\x01\x03\x00\x00\x00"), KeyError, None),
    (streams_of(opcodes=b"\x03", relations=b"\x02\x01" + TS + b"\x01\x00\x00\x00\x00"), IndexError, None),
    (streams_of(opcodes=b"\x01", nodes=b"\x02\x02" + qh7_core.encode_signed_varint(2**62) + b"\x00\x00\x00"),
     ValueError, None),
])
def test_decode_errors(streams, exc, msg):
    with pytest.raises(exc) as ei:
        L().decode(streams)
    if msg:
        assert msg in str(ei.value)


def test_long_key_used_many_times_fails_at_once():
    n = 200_000
    body = b"\x02\x01" + TS + b"\x00" + qh7_core.encode_varint(n) + b"\x00\x00" * n + b"\x00"
    s = streams_of(opcodes=b"\x02", tag_keys=b"\x01" + b"k" * 65536 + b"\x00", ways=body)
    with pytest.raises(ValueError, match="osm: decoded size exceeds ceiling"):
        L().decode(s)


def test_ceiling_is_exact(tmp_path, monkeypatch):
    streams, _, raw = encode_text(tmp_path, "\n".join(node(tags=[("a", "b")]) + way(refs=(1, 2)) + rel()) + "\n")
    monkeypatch.setattr(osm, "_MAX_DECODE_OUT", len(raw))
    assert L().decode(streams) == raw
    monkeypatch.setattr(osm, "_MAX_DECODE_OUT", len(raw) - 1)
    with pytest.raises(ValueError, match="osm: decoded size exceeds ceiling"):
        L().decode(streams)


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_random_damage_never_crashes(data):
    lines = node(tags=[("a", "b")]) + way(refs=(1, 2), tags=[("c", "d")]) + rel() + ["<x/>"]
    streams, _ = _encoded(tuple(lines))
    streams = dict(streams)
    name = data.draw(st.sampled_from(ORDER))
    body = bytearray(streams[name])
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(0, len(body)))
        if data.draw(st.booleans()) and body:
            body[min(at, len(body) - 1)] = data.draw(st.integers(0, 255))
        else:
            body[at:at] = data.draw(st.binary(min_size=1, max_size=3))
    streams[name] = bytes(body)
    try:
        L().decode(streams)
    except (ValueError, IndexError, KeyError):
        pass


_cache = {}


def _encoded(lines):
    if lines not in _cache:
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            p = pathlib.Path(d) / "x.osm"
            p.write_text("\n".join(lines), encoding="utf-8")
            _cache[lines] = L().encode(str(p))[:2]
    return _cache[lines]


# ---- blob and demo ----

def test_blob(tmp_path):
    streams, _, _ = encode_text(tmp_path, "\n".join(node(tags=[("a", "b")])))
    blob, sizes = osm.serialize(streams)
    assert blob[:6] == b"\x08\x04meta"
    assert blob[7:13] == bytes.fromhex("fd377a585a00")
    assert list(sizes) == ORDER and sizes["nodes"] == (len(streams["nodes"]), len(lzma.compress(streams["nodes"], preset=9)))
    back = osm.deserialize(blob)
    assert list(back) == ORDER and back == streams
    assert osm.deserialize(b"\x00") == {}
    with pytest.raises(ValueError, match="truncated varint"):
        osm.deserialize(b"")
    with pytest.raises(KeyError):
        osm.serialize({"meta": b""})


def run_report(*args, **kw):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        res = osm.run(*args, **kw)
    return res, out.getvalue().split("\n")


def test_run_report(tmp_path):
    p = tmp_path / "small.osm"
    p.write_text("<osm>\n" + "\n".join(node(tags=[("a", "b")])) + "\n</osm>\n", encoding="utf-8")
    (ok, blob_len), lines = run_report(str(p), 9, None, 1_000_000)
    assert ok is True
    assert lines[0] == "" and lines[1] == "=== Lossless OSM: small.osm (full file) ==="
    assert lines[2] == "Original (scope):    " + f"{p.stat().st_size:>14,}" + " bytes"
    assert lines[3] == "Counts: {'verbatim': 2, 'nodes': 1}"
    assert lines[5] == "Streams (raw -> lzma):" and lines[6].startswith("  meta         ")
    assert lines[15] == f"QH-7 lossless:       {blob_len:>14,} bytes  ({blob_len / 1048576:.2f} MB)"
    assert lines[16] == "PBF baseline:             1,000,000 bytes  (0.95 MB)"
    assert lines[17] == f"  QH-7 beats PBF by {(1_000_000 / blob_len - 1) * 100:.1f}%"
    assert lines[19] == "LOSSLESS (byte-for-byte): True" and lines[20].startswith("timings: encode ")
    (_, _), lines = run_report(str(p), 9, 1000, blob_len)
    assert lines[1].endswith("(first 1,000 lines) ===")
    assert f"  PBF beats QH-7 by 0.0%" in lines


def test_run_reports_a_mismatch(tmp_path, monkeypatch):
    real = osm.LosslessOSM

    class Lossy:
        def __init__(self):
            self.c = real()

        def encode(self, path, max_lines=None):
            return self.c.encode(path, max_lines)

        def decode(self, streams):
            return self.c.decode(streams)[:-1]

    monkeypatch.setattr(osm, "LosslessOSM", Lossy)
    p = tmp_path / "x.osm"
    p.write_text("abc\n", encoding="utf-8")
    (ok, _), lines = run_report(str(p))
    assert ok is False and "LOSSLESS (byte-for-byte): False" in lines
    assert lines[-2] == "  len original=4 decoded=3" and not any("first diff" in l for l in lines)

    class Changed(Lossy):
        def decode(self, streams):
            return b"abd\n"

    monkeypatch.setattr(osm, "LosslessOSM", Changed)
    (ok, _), lines = run_report(str(p))
    i = lines.index("  first diff at byte 2:")
    assert lines[i + 1] == "    orig: b'abc\\n'" and lines[i + 2] == "    dec : b'abd\\n'"


def run_cli(args, cwd, timeout=120):
    # The modules under test, wherever the working directory is.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(osm.__file__).resolve().parents[1]))
    return subprocess.run([sys.executable, "-m", "exact_osm", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, env=env)


def test_demo_command(tmp_path):
    (tmp_path / "sample.osm").write_text("\n".join(node()) + "\n", encoding="utf-8")
    r = run_cli([], tmp_path)
    assert r.returncode == 0 and r.stdout.rstrip("\n").split("\n")[-2] == "LOSSLESS (byte-for-byte): True"
    assert "(full file)" in run_cli(["sample.osm", "6", "0"], tmp_path).stdout
    r = run_cli(["missing.osm"], tmp_path)
    assert r.returncode == 1 and r.stderr.startswith("exact_osm: error: FileNotFoundError: ")
    assert r.stderr.count("\n") == 1
    for args, err in [(["sample.osm", "nine"], "argument PRESET: invalid int value: 'nine'"),
                      (["sample.osm", "1", "x"], "argument LINES: invalid int value: 'x'"),
                      (["sample.osm", "1", "0", "1e3"], "argument PBF_SIZE: invalid int value: '1e3'")]:
        r = run_cli(args, tmp_path)
        assert r.returncode == 2 and r.stdout == "" and "Traceback" not in r.stderr
        assert r.stderr.endswith(f"\nexact_osm: error: {err}\n"), r.stderr


def test_demo_on_monaco(tmp_path):
    p = shared_file("osm/monaco_2014.osm")
    r = run_cli([str(p)], tmp_path)
    assert r.returncode == 0 and "LOSSLESS (byte-for-byte): True" in r.stdout
    blob, _ = osm.serialize(L().encode(str(p))[0])
    assert len(blob) <= 1.06 * 244_120


# ---- threads ----

def test_counters_reassigned_during_encodes(tmp_path):
    p = tmp_path / "t.osm"
    p.write_text("\n".join(l for i in range(2000) for l in node(i, tags=[("k%d" % (i % 7), "v")])), encoding="utf-8")
    c, stop, errors = L(), threading.Event(), []

    def flip():
        while not stop.is_set():
            c.tag_key_counter = Counter({"x": 3})
            c.role_counter = Counter()
            c._tag_keys = None

    def work():
        try:
            for _ in range(10):
                streams, _, raw = c.encode(str(p))
                assert L().decode(streams) == raw
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=flip)] + [threading.Thread(target=work) for _ in range(3)]
    for t in ts:
        t.start()
    for t in ts[1:]:
        t.join(timeout=120)
    stop.set()
    ts[0].join(timeout=10)
    assert not errors


# ---- the encoder against a model written from the documented rules ----

def model_parse(blk):
    head = blk[0]
    s = head.lstrip()
    attrs = {m.group(1): m.group(2) for m in osm.ATTR_RE.finditer(head)}
    rec = {"id": attrs.get("id"), "version": attrs.get("version"), "ts": attrs.get("timestamp")}
    kids = blk[1:-1] if len(blk) >= 2 else []
    if s.startswith("<node"):
        op, rec = 1, dict(rec, lat=attrs.get("lat"), lon=attrs.get("lon"), tags=[])
        pats = []
    elif s.startswith("<way"):
        op, rec, pats = 2, dict(rec, nds=[], tags=[]), [(osm.ND_RE, "nds", lambda m: int(m.group(1)))]
    elif s.startswith("<relation"):
        op, rec = 3, dict(rec, members=[], tags=[])
        pats = [(osm.MEMBER_RE, "members", lambda m: (m.group(1), int(m.group(2)), m.group(3)))]
    else:
        return None, None
    pats = pats + [(osm.TAG_RE, "tags", lambda m: (m.group(1), m.group(2)))]
    for line in kids:
        for pat, key, conv in pats:
            m = pat.match(line)
            if m:
                rec[key].append(conv(m))
                break
        else:
            return None, None
    return op, rec


def model_values(op, rec, bases):
    """The stored numbers when every value comes back as written and fits the reader, else None."""
    import re
    fits = lambda d: -(2**69) <= d < 2**69
    if not re.fullmatch(r"-?(0|[1-9][0-9]*)", rec["id"]) or rec["id"] == "-0":
        return None
    if not re.fullmatch(r"0|[1-9][0-9]*", rec["version"]) or int(rec["version"]) >= 2**70:
        return None
    try:
        ts = osm.parse_ts(rec["ts"])
        if osm.fmt_ts(ts) != rec["ts"]:
            return None
        coords = [osm.quant(rec[k]) for k in ("lat", "lon")] if op == 1 else []
    except (ValueError, OverflowError):
        return None
    if any(not fits(q) or osm.fmt_coord(q) != rec[k] for q, k in zip(coords, ("lat", "lon"))):
        return None
    i = int(rec["id"])
    if not fits(i - bases["id", op]):
        return None
    nb = dict(bases)
    nb["id", op], nb["ts", op] = i, ts
    for key, base in (("nds", "nd"), ("members", "mref")):
        for x in rec.get(key, []):
            r = x if key == "nds" else x[1]
            if not fits(r - nb[base]):
                return None
            nb[base] = r
    if any("\x00" in k for k, _ in rec["tags"]) or any("\x00" in m[2] for m in rec.get("members", [])):
        return None
    return nb, i, int(rec["version"]), ts, coords


def model_encode(text):
    z, v = qh7_core.encode_signed_varint, qh7_core.encode_varint
    lines = text.split("\n")
    trailing = text.endswith("\n")
    if trailing:
        lines.pop()
    bases = {("id", 1): 0, ("id", 2): 0, ("id", 3): 0, "nd": 0, "mref": 0}
    blocks, keys, roles, i = [], Counter(), Counter(), 0
    while i < len(lines):
        s = lines[i].lstrip()
        if not s.startswith(("<node", "<way", "<relation")):
            blocks.append((0, [lines[i]], None))
            i += 1
            continue
        if s.rstrip().endswith("/>"):
            blk = [lines[i]]
            i += 1
        else:
            closing = "</" + s[1:].split(" ")[0].split(">")[0] + ">"
            blk = []
            while i < len(lines):
                blk.append(lines[i])
                i += 1
                if blk[-1].lstrip().startswith(closing):
                    break
        op, rec = model_parse(blk)
        got = model_values(op, rec, bases) if op and L()._reconstruct(op, rec) == blk else None
        if got is None:
            blocks.append((0, blk, None))
            continue
        bases = got[0]
        keys.update(k for k, _ in rec["tags"])
        roles.update(m[2] for m in rec.get("members", []))
        blocks.append((op, blk, (rec,) + got[1:]))
    rank = lambda c: sorted(c, key=lambda k: -c[k])
    tk, rl = rank(keys), rank(roles)
    out = {n: bytearray() for n in ORDER}
    out["meta"] = bytearray([trailing])
    last = {("id", 1): 0, ("id", 2): 0, ("id", 3): 0, ("ts", 1): 0, ("ts", 2): 0, ("ts", 3): 0, "nd": 0, "mref": 0}
    for op, blk, vals in blocks:
        out["opcodes"].append(op)
        if op == 0:
            payload = "\n".join(blk).encode()
            out["verbatim"] += v(len(payload)) + payload
            continue
        rec, ident, version, ts, coords = vals
        o = out[{1: "nodes", 2: "ways", 3: "relations"}[op]]
        o += z(ident - last["id", op]) + v(version) + z(ts - last["ts", op])
        last["id", op], last["ts", op] = ident, ts
        for q in coords:
            o += z(q)
        if op == 2:
            o += v(len(rec["nds"]))
            for r in rec["nds"]:
                o += z(r - last["nd"])
                last["nd"] = r
        if op == 3:
            o += v(len(rec["members"]))
            for t, r, role in rec["members"]:
                o += v(osm.MEMBER_TYPE[t]) + z(r - last["mref"]) + v(rl.index(role))
                last["mref"] = r
        o += v(len(rec["tags"]))
        for k, x in rec["tags"]:
            o += v(tk.index(k)) + v(len(x.encode())) + x.encode()
    out["tag_keys"] = qh7_core.encode_vocab(tk)
    out["roles"] = qh7_core.encode_vocab(rl)
    return {k: bytes(b) for k, b in out.items()}


@settings(max_examples=300, deadline=None)
@given(st.lists(blocks(), max_size=8), st.booleans())
def test_encoder_matches_model(tmp_path_factory, bl, final_nl):
    text = "\n".join(l for b in bl for l in b) + ("\n" if final_nl else "")
    streams, _, _ = encode_text(tmp_path_factory.mktemp("m"), text)
    assert streams == model_encode(text)
