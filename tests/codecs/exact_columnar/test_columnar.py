import os
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st

import exact_columnar as E
from exact_columnar import ColumnarDelimited as CD

from conftest import SHARED_DATA, shared_file

NAMES = ["meta", "row_modes", "fieldcounts", "coltypes", "col_index", "values",
         "quotemodes", "quotebits", "verbatim", "header"]


def roundtrip(lines, trailing, delim=",", qa=False):
    streams, stats = CD(delim, qa).encode_lines(lines, trailing)
    assert list(streams) == NAMES
    text = "\n".join(lines) + ("\n" if trailing else "")
    assert CD().decode(streams) == text.encode("latin-1")
    return streams, stats


def coltypes(lines, delim=",", qa=False):
    return list(roundtrip(lines, False, delim, qa)[0]["coltypes"])


# ---- payload layouts --------------------------------------------------------------------

@pytest.mark.parametrize("fn,args,hexout", [
    (CD._enc_int, (["5", "7", "6"],), "0a0401"),
    (CD._enc_int, (["-1"],), "01"),
    (CD._enc_int, (["100", "164"],), "c8018001"),
    (CD._enc_int, ([],), ""),
    (CD._enc_shuf, (["1000", "1001", "1300", "999"],), "04ce0f0201022d0000000100"),
    (CD._enc_shuf, (["-3", "5", "0", "253"],), "0405020008030000000001"),
    (CD._enc_shuf, (["7"] * 16,), "100e01" + "00" * 16),
    (CD._enc_dec, (["1.25", "1.30", "-0.05"], 2), "02fa010a8d02"),
    (CD._enc_dec, ([], 2), "02"),
    (CD._enc_dict, (["b", "a", "b"],), "030201620161000100"),
    (CD._enc_dict, ([],), "0000"),
    (CD._enc_numexc, (["12", "y", "15", "", "-3"], 0, 0), "00051502017900180623"),
    (CD._enc_numexc, (["1.50", "x", "2.25", "3.1"], 1, 2), "0102040502017803332e31ac029601"),
    (CD._enc_numexc, ([str(i) for i in range(1, 10)] + ["x"], 0, 0), "000aff01010178" + "02" * 9),
    (CD._enc_numexc, ([], 1, 3), "01030000"),
    (CD._enc_derived, (0, ["x", "y"]), "0002017801 79".replace(" ", "")),
])
def test_payload_layouts(fn, args, hexout):
    assert fn(*args).hex() == hexout


def test_dict_codes_take_two_bytes_from_128():
    p = CD._enc_dict([f"v{i}" for i in range(200)])
    assert p.endswith(bytes(range(128)) + b"".join(bytes([0x80 | (i & 127), i >> 7]) for i in range(128, 200)))


def test_text_helpers():
    cases = [(12345, 2, "123.45"), (5, 3, "0.005"), (-5, 1, "-0.5"), (0, 2, "0.00"), (-120, 2, "-1.20"),
             (100, 2, "1.00"), (-1, 3, "-0.001"), (123, 3, "0.123"), (10 ** 40 + 7, 2, "1" + "0" * 37 + "0.07")]
    for n, d, s in cases:
        assert E.fmt_fixed(n, d) == s
    with pytest.raises(OverflowError):  # a count no text can have, not an internal cast failure
        E.fmt_fixed(1, 10 ** 30)
    assert [E.dec_digits(v) for v in ("3.14159", "0.5", "1.2.3")] == [5, 1, 3]
    with pytest.raises(IndexError):
        E.dec_digits("12")
    assert [CD._scale(v) for v in ("12.50", "-0.05", "0.00", "-3.14")] == [1250, -5, 0, -314]
    with pytest.raises(IndexError):
        CD._scale("")
    with pytest.raises(ValueError):
        CD._enc_int(["abc"])
    with pytest.raises(ValueError):
        CD._enc_dec(["1.5"], 256)
    assert E.INT_RE.match("-12") and not E.INT_RE.match("007") and E.DEC_RE.match("-0.5")


def test_encoders_refuse_what_the_reader_cannot_take_back():
    # A varint of more than ten bytes would be written and never read back.
    with pytest.raises(ValueError):
        CD._enc_int([str(2 ** 80)])
    with pytest.raises(ValueError):
        CD._enc_shuf([str(-(2 ** 75))] * 16)


def test_emit_quotemode():
    qm, qb = bytearray(), bytearray()
    CD._emit_quotemode([True, False, True], qm, qb)
    CD._emit_quotemode([True] * 9, qm, qb)
    CD._emit_quotemode([False] * 3, qm, qb)
    CD._emit_quotemode([True] + [False] * 8, qm, qb)
    assert bytes(qm) == b"\x02\x01\x00\x02" and bytes(qb) == b"\x05\x01\x00"


# ---- line parsing -----------------------------------------------------------------------

Q = '"'


@pytest.mark.parametrize("line,fields", [
    ("a,b,", [("a", False), ("b", False), ("", False)]),
    (",", [("", False), ("", False)]),
    ("", [("", False)]),
    (f"{Q}a{Q}{Q}b{Q},c", [(f"a{Q}b", True), ("c", False)]),
    (f"{Q}{Q},x", [("", True), ("x", False)]),
    (f"{Q}a{Q},", [("a", True), ("", False)]),
    (f"{Q}a{Q} ,b", None),
    (f"a{Q}b,c", None),
    (f"{Q}abc", None),
])
def test_parse_csv_line(line, fields):
    assert E.parse_csv_line(line, ",") == fields
    row = CD(",", True)._parse_row(line)
    if fields is None:
        assert row is None
    else:
        assert row == ([c for c, _ in fields], [q for _, q in fields])
        assert CD(",", True)._serialize_row(*row) == line


def test_parse_row_modes():
    assert E.parse_csv_line("a||b", "||") == [("a||b", False)]
    assert CD("||", True)._parse_row('"a"||b') is None
    assert CD(",")._parse_row('"a,b"') == (['"a', 'b"'], [False, False])
    assert CD(";")._parse_row("a;b") == (["a", "b"], [False, False])
    assert CD("||")._parse_row("a||b|||c") == (["a", "b", "|c"], [False] * 3)
    with pytest.raises(ValueError):
        CD("").encode_lines(["a"], False)


# ---- stream set and classification ------------------------------------------------------

def test_stream_set_example():
    s, stats = roundtrip(["x,y", "1,2.5", "3,4.0"], True)
    assert {k: v.hex() for k, v in s.items()} == {
        "meta": "020101012c02", "row_modes": "0101", "fieldcounts": "0202", "coltypes": "0102",
        "col_index": "0203", "values": "020401321e", "quotemodes": "0000", "quotebits": "",
        "verbatim": "", "header": "782c79"}
    assert stats == {"rows": 2, "structured": 2, "verbatim": 0, "columns": 2, "int_cols": 1, "dec_cols": 1,
                     "numexc_cols": 0, "derived_cols": 0, "dict_cols": 0, "text_cols": 0}


@pytest.mark.parametrize("trailing,meta", [(False, "010000012c01"), (True, "010100012c01")])
def test_empty_input(trailing, meta):
    s, _ = roundtrip([""], trailing)
    assert s["meta"].hex() == meta and s["row_modes"] == b"\x01" and s["coltypes"] == b"\x00"
    assert s["values"] == b"" and s["header"] == b""


@pytest.mark.parametrize("lines,header", [
    (["name,qty", "a,1", "b,2"], True),
    (["id,x", "1,y", "2,z"], True),
    (["1,2", "3,4", "5,6"], False),
    (["a,b", "1,2"], False),
    (["", "1", "2"], True),
])
def test_header_detection(lines, header):
    s, st = roundtrip(lines, True)
    assert s["meta"][2] == header
    assert s["header"] == (lines[0].encode() if header else b"")
    assert st["rows"] == len(lines) - header


def test_quote_aware_verbatim_line_rules_out_header():
    s, st = roundtrip(['"name,qty', "a,1", "b,2"], False, qa=True)
    assert s["meta"][2] == 0 and st["verbatim"] == 1


@pytest.mark.parametrize("cells,ctype", [
    (["1", "2", "3"], E.T_INT),
    (["1.5", "2.25"], E.T_NUMEXC),
    (["1", "2", "x"], E.T_NUMEXC),
    (["1", "x"], E.T_NUMEXC),
    (["1", "x", "y"], E.T_TEXT),
    (["1.5", "2", "3"], E.T_NUMEXC),
    (["1", "2.5"], E.T_NUMEXC),
    (["-0", "1"], E.T_NUMEXC),
    (["1.50", "2.25"], E.T_DEC),
    # signed zero decimals travel as exceptions or text, never as numbers
    (["-0.0", "1.5", "2.5"], E.T_NUMEXC),
    (["-0.00", "-0.0"], E.T_TEXT),
    # integers the varint reader could not take back travel as exceptions
    ([str(10 ** 30), "1", "2"], E.T_NUMEXC),
    ([str(2 ** 68), str(-(2 ** 68))], E.T_TEXT),
    (["0." + "0" * 300 + "1", "1.5", "2.5"], E.T_NUMEXC),
])
def test_column_types(cells, ctype):
    assert coltypes(cells)[0] == ctype


def test_shuffle_and_dictionary_trials():
    ints = [str(1000 + (i * 7919) % 50) for i in range(200)]
    assert coltypes(ints[:15])[0] == E.T_INT
    import random
    rnd = random.Random(7)
    cats = [rnd.choice(["Massachusetts", "Rhode Island", "Connecticut", "New Hampshire"]) for _ in range(600)]
    assert coltypes(cats)[0] == E.T_DICT
    assert coltypes(["same"] * 100)[0] == E.T_TEXT
    wide = [",".join(["1"] * 513)] * 20
    s, st = roundtrip(wide, False)
    assert st["columns"] == 513 and set(s["coltypes"]) == {E.T_INT}


def test_derivations():
    cols = [["a", "b"] * 4, ["x", "y"] * 4]
    assert CD._detect_derivations(cols) == {1: (0, ["x", "y"])}
    assert CD._detect_derivations([c[:7] for c in cols]) == {}
    assert CD._detect_derivations([["a", "b"] * 4]) == {}
    assert CD._detect_derivations([["a"] * 8, ["x"] * 8]) == {}
    assert CD._detect_derivations([["a", "b"] * 4, ["x", "y"] * 4, ["p", "q"] * 4]) == \
        {1: (0, ["x", "y"]), 2: (0, ["p", "q"])}
    lines = [f"{k},{'x' if k == 'a' else 'y'},{i}" for i, k in enumerate("abababab" * 3)]
    s, st = roundtrip(lines, True)
    assert s["coltypes"][1] == E.T_DERIVED and st["derived_cols"] == 1


# ---- decoder ----------------------------------------------------------------------------

def one_column(ctype, payload, rows):
    return {"meta": bytes([rows, 0, 0, 1]) + b",\x01", "row_modes": b"\x01" * rows,
            "fieldcounts": b"\x01" * rows, "coltypes": bytes([ctype]), "col_index": bytes([len(payload)]),
            "values": payload, "quotemodes": b"\x00", "quotebits": b"", "verbatim": b""}


@pytest.mark.parametrize("ctype,payload,cells", [
    (1, "0a0401", "5/7/6"),
    (2, "01323b", "2.5/-0.5"),
    (3, "000305010178 0a04", "5/x/7"),
    (3, "0102020101024e41c413", "12.50/NA"),
    (6, "04ce0f0201022d0000000100", "1000/1001/1300/999"),
    (6, "0405020008030000000001", "-3/5/0/253"),
    (5, "030201610162000100", "a/b/a"),
    (0, "", ""),
    (0, "610a", "a/"),
    (9, "610a62", "a/\n/b".replace("\n/", "")),
])
def test_decode_payloads(ctype, payload, cells):
    want = cells.split("/")
    s = one_column(ctype, bytes.fromhex(payload.replace(" ", "")), len(want))
    assert CD().decode(s) == "\n".join(want).encode()


def test_decode_wide_byte_planes_exactly():
    vals = [0, 2 ** 200 + 5, 3 ** 100]
    W = 26
    planes = b"".join(bytes((v >> (8 * x)) & 255 for v in vals) for x in range(W))
    payload = b"\x03" + bytes([0x0d]) + bytes([W]) + planes  # minimum -7
    s = one_column(6, payload, 3)
    assert CD().decode(s) == "\n".join(str(v - 7) for v in vals).encode()


def test_decode_derived_and_delimiter():
    s = {"meta": bytes.fromhex("03000001") + b";\x02", "row_modes": b"\x01\x01\x01",
         "fieldcounts": b"\x02\x02\x02", "coltypes": b"\x01\x04", "col_index": b"\x03\x06",
         "values": bytes.fromhex("020201") + bytes.fromhex("000201780179"), "quotemodes": b"\x00\x02",
         "quotebits": b"\x05", "verbatim": b""}
    c = CD()
    assert c.decode(s) == b'1;"x"\n2;y\n1;"x"'
    assert c.delim == ";"


def test_decode_header_rules():
    s, _ = roundtrip(["1", "2"], False)
    del s["header"]
    assert CD().decode(s) == b"1\n2"
    s, _ = roundtrip(["", "1", "2"], False)
    assert CD().decode(s) == b"\n1\n2"
    del s["header"]
    with pytest.raises(KeyError, match="header"):
        CD().decode(s)


def damaged(**changes):
    s, _ = CD().encode_lines(["a,1", "b,2", "a,3"], True)
    s.update(changes)
    for k, v in list(s.items()):
        if v is None:
            del s[k]
    return s


@pytest.mark.parametrize("changes,exc,msg", [
    ({"meta": b""}, ValueError, "truncated varint"),
    ({"meta": b"\x80" * 11}, ValueError, "varint too long"),
    ({"meta": b"\x03"}, IndexError, None),
    ({"values": None}, KeyError, "values"),
    ({"fieldcounts": None}, KeyError, "fieldcounts"),
    ({"row_modes": b"\x01"}, IndexError, None),
    ({"coltypes": b""}, IndexError, None),
    ({"col_index": b""}, ValueError, "truncated varint"),
    ({"fieldcounts": b"\x05\x02\x02"}, IndexError, None),
    ({"quotemodes": b"\x02\x02"}, IndexError, None),
    ({"values": b"\x01\x05\x01"}, IndexError, None),
    ({"verbatim": b"\n\n", "row_modes": b"\x00\x00\x00"}, None, None),
    ({"verbatim": b"", "row_modes": b"\x00\x00\x00"}, IndexError, None),
])
def test_decode_damage(changes, exc, msg):
    s = damaged(**changes)
    if exc is None:
        assert CD().decode(s) == b"\n\n\n"
        return
    with pytest.raises(exc) as ei:
        CD().decode(s)
    if msg:
        assert msg in str(ei.value)


def test_decode_tiny_sets_do_not_expand():
    # A constant byte-plane column claiming 2^62 cells and 5,000 derived columns over it:
    # only the cells that rows read are produced.
    n = 5000
    col0 = bytes.fromhex("80808080808080804000") + b"\x00"  # cnt = 2^62, mn = 0, W = 0
    der = bytes.fromhex("000101") + b"z"
    s = {"meta": b"\x02\x00\x00\x01,\xe8\x27"[:5] + bytes.fromhex("8827"), "row_modes": b"\x01\x01",
         "fieldcounts": bytes.fromhex("8827") * 2, "coltypes": b"\x06" + b"\x04" * (n - 1),
         "col_index": bytes([len(col0)]) + bytes([len(der)]) * (n - 1), "values": col0 + der * (n - 1),
         "quotemodes": b"", "quotebits": b"", "verbatim": b""}
    out = CD().decode(s)
    assert out == b"\n".join([b",".join([b"0"] + [b"z"] * (n - 1))] * 2)
    s["quotemodes"] = b"\x02"
    with pytest.raises(IndexError):
        CD().decode(s)


# ---- round trips ------------------------------------------------------------------------

cell = st.one_of(
    st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=255, blacklist_characters="\n"), max_size=6),
    st.sampled_from(["-0.0", "-0.00", "0", "-0", "1.5", "007", '"q"', '"a""b"', '""', "\r", "\xff\x80",
                     str(2 ** 64), str(-(2 ** 69)), str(10 ** 40), "1e3", "2.25"]),
    st.integers(-10 ** 25, 10 ** 25).map(str),
)
DELIMS = [",", "\t", ";", "|", "||"]


@st.composite
def tables(draw):
    d = draw(st.sampled_from(DELIMS))
    ncols = draw(st.integers(1, 4))
    rows = draw(st.lists(st.lists(cell, min_size=0, max_size=ncols + 1), max_size=25))
    lines = [d.join(r) for r in rows] or [""]
    if draw(st.booleans()):
        lines = [ln.replace("\n", "") for ln in lines]
    return d, lines, draw(st.booleans()), draw(st.booleans())


@settings(max_examples=300, deadline=None)
@given(tables())
def test_roundtrip_property(t):
    d, lines, trailing, qa = t
    roundtrip(lines, trailing, d, qa)


@settings(max_examples=150, deadline=None)
@given(st.lists(st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=255, blacklist_characters="\n"),
                        max_size=12), min_size=1, max_size=30),
       st.booleans(), st.booleans(), st.sampled_from(DELIMS))
def test_roundtrip_arbitrary_lines(lines, trailing, qa, d):
    roundtrip(lines, trailing, d, qa)


def test_roundtrip_numeric_columns_with_many_rows():
    lines = ["id,val,price,tag,flag"]
    for i in range(3000):
        lines.append(f"{i * 3 % 977},{(i * 37) % 1000 - 500},{i % 97}.{i % 10}{i % 7},t{i % 5},{'x' if i % 5 else 'y'}")
    s, st_ = roundtrip(lines, True)
    assert st_["int_cols"] == 2 and st_["dec_cols"] == 1


@pytest.mark.parametrize("rows", [2000, 40000])  # the larger one spreads its column trials over threads
def test_result_does_not_depend_on_pool_size(monkeypatch, rows):
    lines = [f"{i},{i * i % 1013},{'abc'[i % 3]},{i % 7}.5,{'xyz'[i % 3]}" for i in range(rows)]
    outs = []
    for w in ("1", "3", "8"):
        monkeypatch.setenv("QH7_ENCODE_WORKERS", w)
        outs.append(CD().encode_lines(lines, True))
    assert outs[0] == outs[1] == outs[2]


# ---- file entry, blob and self-check ---------------------------------------------------

@pytest.mark.parametrize("data,limit,ref", [
    (b"", None, b""),
    (b"\n", None, b"\n"),
    (b"a\r\nb\r\n", None, b"a\r\nb\r\n"),
    (b"1\n2\n3\n4\n5\n", 2, b"1\n2\n"),
    (b"1\n2\n3\n4\n5", 2, b"1\n2"),
    (b"1\n2\n3", 10, b"1\n2\n3"),
    (b"1\n2\n", 0, b"\n"),
    (b"1\n2", 0, b""),
    (bytes(range(256)), None, bytes(range(256))),
])
def test_encode_file(tmp_path, data, limit, ref):
    p = tmp_path / "in.csv"
    p.write_bytes(data)
    s, stats, got = CD().encode(str(p), limit)
    assert got == ref and CD().decode(s) == ref


def test_encode_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        CD().encode(str(tmp_path / "nope"))


def test_blob():
    assert E.serialize({}) == (b"\x00", {})
    assert E.deserialize(b"\x00") == {}
    blob, sizes = E.serialize({"a": b"", "b": b"xyz" * 100})
    assert sizes["a"][0] == 0 and sizes["a"][1] > 0 and sizes["b"][0] == 300
    assert E.deserialize(blob) == {"a": b"", "b": b"xyz" * 100}
    with pytest.raises(ValueError, match="truncated varint"):
        E.deserialize(b"\x02\x01a")
    import lzma
    with pytest.raises(lzma.LZMAError):
        E.deserialize(blob[:-5])


def run_cmd(*args):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "exact_columnar", *args], capture_output=True, text=True, env=env)


def test_self_check_command(tmp_path):
    p = tmp_path / "t.tsv"
    p.write_bytes(b"a\tb\n1\t2.5\n2\t3.5\n")
    r = run_cmd(str(p), "\\t", "-", "quoted")
    assert r.returncode == 0, r.stderr
    line = r.stdout.strip()
    assert line.startswith("t.tsv: orig=16 QH-7=") and "lossless=True qa=True {'rows': 2," in line
    assert run_cmd(str(p), "\\t", "-", "Q").stdout.count("qa=False") == 1
    assert run_cmd().returncode != 0
    assert run_cmd(str(tmp_path / "missing")).returncode != 0
    assert run_cmd(str(p), ",", "abc").returncode != 0
    assert run_cmd(str(p), "\\x1").returncode != 0


def test_run_returns_sizes(tmp_path, capsys):
    p = tmp_path / "e.csv"
    p.write_bytes(b"")
    ok, blob, xzlen = E.run(str(p))
    out = capsys.readouterr().out
    assert ok and out.startswith("e.csv: orig=0 QH-7=") and "lossless=True qa=False" in out
    assert out.endswith("'dict_cols': 0, 'text_cols': 1}\n")


# ---- real files nobody here wrote ----------------------------------------------------------

def messy_files():
    if not SHARED_DATA.is_dir():
        return []
    files = sorted((SHARED_DATA / "csv" / "csv-spectrum").rglob("*.csv"))
    files += [SHARED_DATA / "csv" / "rust-csv" / n for n in
              ("strange.csv", "uspop-latin1.csv", "uspop-null.csv", "smallpop-colon.csv", "game.csv")]
    files += sorted((SHARED_DATA / "csv" / "vega").glob("*.csv"))[:6]
    files.append(SHARED_DATA / "csv" / "vega" / "unemployment.tsv")
    return [f for f in files if f.exists()]


@pytest.mark.parametrize("path", messy_files(), ids=lambda p: p.name)
@pytest.mark.parametrize("qa", [False, True])
def test_real_files_round_trip(path, qa):
    d = "\t" if path.suffix == ".tsv" else (":" if "colon" in path.name else ",")
    s, stats, ref = CD(d, qa).encode(str(path), 3000)
    assert CD().decode(s) == ref


def test_benchmark_file_smaller_than_xz(capsys):
    p = shared_file("csv/rust-csv/gtfs-mbta-stop-times.csv")
    ok, blob, xzlen = E.run(str(p))
    assert ok and blob < xzlen


# ---- hostile and careless input ------------------------------------------------------------

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


@pytest.fixture
def ceiling():
    old = E._MAX_DECODE_OUT
    yield lambda v: setattr(E, "_MAX_DECODE_OUT", v)
    E._MAX_DECODE_OUT = old


def test_decode_stops_at_the_ceiling(ceiling):
    lines = [f"{i},{i * 7 % 13}.25,name{i % 5}" for i in range(300)]
    s, _ = CD().encode_lines(lines, True)
    want = ("\n".join(lines) + "\n").encode()
    ceiling(len(want))
    assert CD().decode(s) == want
    ceiling(len(want) - 1)
    with pytest.raises(ValueError, match="^columnar: decoded size exceeds ceiling$"):
        CD().decode(s)


@pytest.mark.parametrize("payload,ctype", [
    # a constant plane column of 2^40 cells and one derived column over it: 2^20 rows expand
    (bytes.fromhex("808080808020") + b"\x00\x00", 6),
    # decimals of 255 fraction digits: 257 output bytes for each byte of payload
    (b"\xff" + b"\x02" * 8000, 2),
])
def test_crafted_sets_stop_at_the_ceiling(ceiling, payload, ctype):
    rows = 1 << 20
    der = bytes([0, 1, 0xC8, 1]) + b"z" * 200
    s = {"meta": bytes.fromhex("8080400000012c02"), "row_modes": b"\x01" * rows, "fieldcounts": b"\x02" * rows,
         "coltypes": bytes([ctype, 4]), "col_index": varint(len(payload)) + varint(len(der)),
         "values": payload + der, "quotemodes": b"", "quotebits": b"", "verbatim": b""}
    ceiling(1 << 20)
    with pytest.raises(ValueError, match="exceeds ceiling"):
        CD().decode(s)


def test_columns_no_row_reaches_cost_nothing():
    # Ten million columns in a few kilobytes of xz, and no row: decodes to nothing, at once,
    # in a process that may not take a gigabyte.
    code = """
import lzma, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import exact_columnar as E
n = 10_000_000
meta = bytes([0, 0, 0, 1]) + b"," + bytes([0x80, 0xad, 0xe2, 0x04])
s = {"meta": meta, "row_modes": b"", "fieldcounts": b"", "coltypes": b"\\0" * n, "col_index": b"\\0" * n,
     "values": b"", "quotemodes": b"\\0" * n, "quotebits": b"", "verbatim": b""}
blob = E.serialize(s, 6)[0]
assert len(blob) < 10_000, len(blob)
assert E.ColumnarDelimited().decode(E.deserialize(blob)) == b""
"""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit does not combine with the sanitizer")
    # One encoder thread and few malloc arenas: the address-space limit is for the decoder, and
    # every further thread's arena reserves address space that the set-up would otherwise need.
    env = dict(os.environ, QH7_ENCODE_WORKERS="1", MALLOC_ARENA_MAX="2")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stderr


def test_deserialize_stops_at_the_ceiling_and_reads_names_first(ceiling):
    blob, _ = E.serialize({"a": b"x" * 100_000, "b": b"y"})
    ceiling(100_000)
    with pytest.raises(ValueError, match="^columnar: decoded size exceeds ceiling$"):
        E.deserialize(blob)
    ceiling(100_001)
    assert E.deserialize(blob) == {"a": b"x" * 100_000, "b": b"y"}
    # A bad name is reported before its (damaged) body is touched.
    with pytest.raises(UnicodeDecodeError):
        E.deserialize(b"\x01\x01\xff\x03abc")


def test_serialize_refuses_names_it_cannot_read_back():
    with pytest.raises(UnicodeEncodeError):
        E.serialize({"ok": b"", "bad\udc80": b""})
    blob, _ = E.serialize({"é\u2603": b"1"})
    assert E.deserialize(blob) == {"é\u2603": b"1"}


def test_encode_lines_refuses_a_line_with_a_newline():
    with pytest.raises(ValueError, match="line 1 holds a newline"):
        CD().encode_lines(["a,b", "c\nd,e"], False)


@pytest.mark.parametrize("text,want", [
    ("12.50", 1250), ("-0.05", -5), ("1" * 45 + ".5", int("1" * 45 + "5")), ("-" + "9" * 40 + ".0", -int("9" * 40 + "0")),
])
def test_scale_is_exact_at_any_size(text, want):
    assert CD._scale(text) == want


def test_none_arguments_are_tested_for_truth(tmp_path, capsys):
    c = CD(None, None)
    assert c.delim is None and c.quote_aware is None
    s, _ = CD().encode_lines(["a,1", "b,2"], False)
    assert c.decode(s) == b"a,1\nb,2" and c.delim == ","
    c.quote_aware = None
    s2, _ = c.encode_lines(["a,1", "b,2"], None)
    assert CD().decode(s2) == b"a,1\nb,2"
    p = tmp_path / "n.csv"
    p.write_bytes(b"x,y\n1,2\n")
    assert c.encode(str(p), None)[2] == b"x,y\n1,2\n"
    assert E.run(str(p), ",", 9, None, None)[0]
    assert " qa=None {" in capsys.readouterr().out


@pytest.mark.parametrize("args,status,words", [
    ([], 2, "usage:"),
    (["{f}", ",", "abc"], 2, "line limit"),
    (["{f}", ",", "-3"], 2, "line limit"),
    (["{f}", "\\x1"], 2, "bad delimiter escape"),
    (["{f}", "\\N{NO SUCH NAME}"], 2, "bad delimiter escape"),
    (["{f}", "\\"], 2, "bad delimiter escape"),
    (["{f}", "\\u2603", "6"], 0, "lossless=True"),  # one character beyond Latin-1: its UTF-8 bytes, as every --delim
    (["{f}", ";;"], 2, "must be one character"),
    (["{missing}"], 1, "No such file or directory"),
    (["{f}", ",", "6"], 0, "lossless=True"),
])
def test_self_check_command_errors(tmp_path, args, status, words):
    f = tmp_path / "t.csv"
    f.write_bytes(b"a,b\n" * 10)
    r = run_cmd(*[a.replace("{f}", str(f)).replace("{missing}", str(tmp_path / "missing")) for a in args])
    assert r.returncode == status, r.stderr
    if status:
        assert r.stdout == "" and "Traceback" not in r.stderr and r.stderr.count("\n") == 1, r.stderr
        assert words in r.stderr
    else:
        assert r.stdout.startswith("t.csv: orig=24 ") and words in r.stdout


def test_attributes_reassigned_during_encodes(tmp_path):
    import threading
    lines = [f"{i};x{i % 7},{i * 3}.5" for i in range(4000)]
    data = ("\n".join(lines) + "\n").encode()
    p = tmp_path / "r.csv"
    p.write_bytes(data)
    c = CD(";")
    stop = threading.Event()
    errs = []

    def flip():
        i = 0
        while not stop.is_set():
            i += 1
            c.delim = ";" if i % 2 else ","
            c.quote_aware = None if i % 3 else True

    def work():
        try:
            for _ in range(8):
                s, _ = c.encode_lines(lines, True)
                assert CD().decode(s) == data
                s, _, raw = c.encode(str(p))
                assert raw == data and c.decode(s) == data
        except Exception as e:  # noqa: BLE001 - reported below
            errs.append(e)
    ts = [threading.Thread(target=flip)] + [threading.Thread(target=work) for _ in range(3)]
    for t in ts:
        t.start()
    for t in ts[1:]:
        t.join()
    stop.set()
    ts[0].join()
    assert not errs, errs


def test_paths_with_a_nul_byte_are_refused(tmp_path):
    p = tmp_path / "a.csv"
    p.write_bytes(b"a,b\n")
    for call in (lambda s: CD().encode(s), lambda s: E.run(s)):
        with pytest.raises(ValueError, match="embedded null byte"):
            call(str(p) + "\0x")
