import gzip
import threading
from collections import Counter

import pytest
from hypothesis import given, settings, strategies as st

import exact_vcf
import qh7_core
from conftest import SHARED_DATA, shared_file

NAMES = ["meta", "flags", "chrom", "pos", "id", "ref", "alt", "qual", "filter", "info", "format", "gt", "verbatim"]

EXAMPLE = [
    "##fileformat=VCFv4.2",
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\ts3\ts4",
    "1\t100\t.\tA\tG\t50\tPASS\tDP=9\tGT\t0|0\t0|1\t0|0\t1|1",
    "1\t150\trs7\tC\tT\t.\tPASS\t.\tGT\t0|0\t0|0\t0|0\t0|0",
    "2\t90\t.\tG\tA\t20\tq10\tDP=3\tGT\t0|1\t0|0\t./.\t0|0",
]


def model(lines, trailing_nl):
    """The stream set built straight from the documented layout."""
    nsamp = None
    rows = []
    for line in lines:
        f = line.split("\t")
        if line.startswith("#") or "\t" not in line or len(f) <= 9:
            rows.append(None)
            continue
        if nsamp is None:
            nsamp = len(f) - 9
        rows.append(f if len(f) - 9 == nsamp else None)
    nsamp = nsamp or 0
    counts = Counter(t for f in rows if f for t in f[9:])
    ref = max(counts, key=counts.get) if counts else "0|0"  # first counted wins a tie
    vocab = sorted((t for t in counts if t != ref), key=lambda t: -counts[t])
    vid = {t: i for i, t in enumerate(vocab)}
    structured = [f for f in rows if f]
    canon = all(p.isascii() and p.isdigit() and str(int(p)) == p for p in (f[1] for f in structured))
    pos_delta, last, pos = canon, 0, b""
    if canon:
        for f in structured:
            d = int(f[1]) - last
            if abs(d) >= 2**69:
                pos_delta = False
                break
            pos += qh7_core.encode_signed_varint(d)
            last = int(f[1])
    enc = lambda s: s.encode("latin-1")
    meta = (qh7_core.encode_varint(len(lines)) + bytes([trailing_nl]) + qh7_core.encode_varint(nsamp)
            + bytes([pos_delta]) + qh7_core.encode_varint(len(enc(ref))) + enc(ref)
            + qh7_core.encode_varint(len(vocab)) + b"".join(qh7_core.encode_varint(len(enc(t))) + enc(t) for t in vocab))
    gt = bytearray()
    for f in structured:
        diff = [(i, vid[t]) for i, t in enumerate(f[9:]) if t != ref]
        gt += qh7_core.encode_varint(len(diff))
        lastix = 0
        for i, v in diff:
            gt += qh7_core.encode_varint(i - lastix) + qh7_core.encode_varint(v)
            lastix = i
    out = {"meta": meta, "flags": bytes(1 if f else 0 for f in rows)}
    for c, name in enumerate(NAMES[2:11]):
        out[name] = enc("\n".join(f[c] for f in structured))
    if pos_delta:
        out["pos"] = pos
    out["gt"] = bytes(gt)
    out["verbatim"] = enc("\n".join(l for l, f in zip(lines, rows) if not f))
    return out


def text_of(lines, trailing_nl):
    return ("\n".join(lines) + ("\n" if trailing_nl else "")).encode("latin-1")


def roundtrip(lines, trailing_nl):
    streams, stats = exact_vcf.LosslessVCF().encode_lines(lines, trailing_nl)
    assert list(streams) == NAMES
    assert streams == model(lines, trailing_nl)
    assert exact_vcf.LosslessVCF().decode(streams) == text_of(lines, trailing_nl)
    return streams, stats


def test_worked_example():
    streams, stats = roundtrip(EXAMPLE, True)
    assert streams["meta"].hex() == "0501040103307c300303307c3103317c31032e2f2e"
    assert streams["flags"].hex() == "0000010101"
    assert streams["pos"].hex() == "c8016477"
    assert streams["gt"].hex() == "0201000201000200000202"
    assert streams["chrom"] == b"1\n1\n2" and streams["id"] == b".\nrs7\n."
    assert streams["verbatim"] == "\n".join(EXAMPLE[:2]).encode()
    assert stats == {"lines": 5, "structured": 3, "verbatim": 2, "samples": 4, "vocab": 3}
    assert exact_vcf.FIXED == 9 and exact_vcf.POS_COL == 1
    # The trailing-newline flag is taken for its truth: None is false.
    assert exact_vcf.LosslessVCF().encode_lines(EXAMPLE, None)[0]["meta"][1] == 0


def test_no_lines():
    streams, stats = roundtrip([], False)
    assert streams["meta"].hex() == "0000000103307c3000"
    assert all(streams[n] == b"" for n in NAMES[1:])
    assert set(stats.values()) == {0}


ROW = "1\t{pos}\t.\tA\tG\t.\tPASS\t.\tGT\t{s}"


@pytest.mark.parametrize("lines, flags, pos_delta", [
    (["##a", "#CHROM\tPOS"], "0000", True),                                   # headers only
    (["1\t5\t.\tA\tG\t.\t.\t.\tGT"], "00", True),                             # nine fields: sites only
    (["#1\t5\t.\tA\tG\t.\t.\t.\tGT\t0"], "00", True),                         # '#' wins over the shape
    ([ROW.format(pos=5, s="0\t1"), ROW.format(pos=6, s="0")], "0100", True),  # sample count fixed by the first row
    ([ROW.format(pos=p, s="0") for p in ("0", "7")], "0101", True),           # a lone 0 is canonical
] + [([ROW.format(pos=p, s="0")], "01", False) for p in ("0100", "+5", "1e5", "", " 5", "5 ", "\xb2", "-1")])
def test_row_shapes_and_pos_forms(lines, flags, pos_delta):
    streams, _ = roundtrip(lines, True)
    assert streams["flags"].hex() == flags
    meta = streams["meta"]
    assert meta[3] == pos_delta  # line count, trailing byte, nsamp (one byte each here), POS-delta byte


def test_reference_tie_goes_to_first():
    streams, _ = roundtrip([ROW.format(pos=1, s="0/1\t0/1\t1/1\t1/1")], False)
    assert streams["gt"].hex() == "0202000100"
    assert streams["meta"].endswith(bytes([3]) + b"0/1" + bytes([1, 3]) + b"1/1")


@pytest.mark.parametrize("positions, pos_delta", [
    ([10**30], False),
    ([2**69 - 1], True),
    ([2**69], False),
    ([2**68, 2**69 + 2**68 - 1, 1], False),    # second delta is 2^69 - 1, the third -(2^69 + 2^68 - 2)
    ([2**68, 2**69 + 2**68 - 1], True),
    ([2**68 * k for k in range(1, 5)], True),   # values past 2^69 reached by fitting deltas
    ([10**40], False),
])
def test_large_positions(positions, pos_delta):
    streams, _ = roundtrip([ROW.format(pos=p, s="0") for p in positions], True)
    assert streams["meta"][3] == pos_delta


def test_crlf_and_empty_fields():
    lines = ["1\t5\t\tA\tG\t.\t.\t.\tGT\t0|0\t0|0\r", "1\t6\t\tA\tG\t.\t.\t.\tGT\t0|0\t0|0\r", "#x\r", ""]
    streams, _ = roundtrip(lines, False)
    assert streams["id"] == b"\n"
    assert streams["gt"].hex() == "010100" * 2  # the last sample carries the CR: not the reference


@pytest.mark.parametrize("lines", [["a\nb"], [ROW.format(pos=1, s="0\n1")], ["x", "#\n"]])
def test_lines_holding_a_newline_are_refused(lines):
    with pytest.raises(ValueError, match="holds a newline"):
        exact_vcf.LosslessVCF().encode_lines(lines, True)


def test_decode_edge_cases():
    c = exact_vcf.LosslessVCF()
    base = model(EXAMPLE, True)
    # flags other than 0 are rows; a trailing byte other than 1 means no final newline.
    s = dict(base, flags=b"\x00\x00\x07\x01\x02", meta=base["meta"][:1] + b"\x02" + base["meta"][2:])
    assert c.decode(s) == text_of(EXAMPLE, False)
    # Extra bytes in gt, columns, verbatim and pos are never reached; other streams are ignored.
    s = {k: v + (b"\x00\x05" if k in ("gt", "pos") else b"\nzz" if k != "meta" and k != "flags" else b"")
         for k, v in base.items()}
    s["extra"] = b"?"
    assert c.decode(s) == text_of(EXAMPLE, True)
    # n_lines 0, trailing byte 1: a single newline.
    assert c.decode(dict(model([], True))) == b"\n"
    # Text POS stream comes back as stored.
    lines = [ROW.format(pos="007", s="0")]
    assert c.decode(model(lines, False)) == text_of(lines, False)


# Latin-1 fields without TAB or LF; a few fixed tokens so that rows repeat.
field = st.one_of(st.sampled_from(["0|0", "0|1", "./.", "", ".", "\r", "#"]),
                  st.text(st.characters(min_codepoint=0, max_codepoint=255, exclude_characters="\t\n"), max_size=6))
pos_text = st.one_of(st.integers(0, 10**6).map(str), st.integers(0, 2**72).map(str),
                     st.sampled_from(["0100", "+5", "10" + "0" * 30, "", "-3"]))


@st.composite
def vcf_lines(draw):
    nsamp = draw(st.integers(0, 5))
    out = []
    for _ in range(draw(st.integers(0, 12))):
        kind = draw(st.integers(0, 5))
        if kind == 0:
            out.append(draw(field) + "\t".join(draw(st.lists(field, max_size=12))))
        else:
            n = nsamp if kind > 1 else draw(st.integers(0, 6))
            fixed = [draw(field) for _ in range(9)]
            fixed[1] = draw(pos_text)
            out.append("\t".join(fixed + [draw(field) for _ in range(n)]))
    return out


@settings(max_examples=400, deadline=None)
@given(vcf_lines(), st.booleans())
def test_roundtrip_property(lines, trailing_nl):
    roundtrip(lines, trailing_nl)


@settings(max_examples=100, deadline=None)
@given(vcf_lines(), st.booleans(), st.integers(1, 5))
def test_chunks_decode_on_their_own(lines, trailing_nl, chunk):
    enc, dec = exact_vcf.LosslessVCF(), exact_vcf.LosslessVCF()
    pieces = [lines[i:i + chunk] for i in range(0, len(lines), chunk)] or [[]]
    out = b""
    for k, part in enumerate(pieces):
        tnl = trailing_nl if k == len(pieces) - 1 else True
        streams, _ = enc.encode_lines(part, tnl)
        out += dec.decode(streams)
    assert out == text_of(lines, trailing_nl)


@pytest.mark.parametrize("data, max_lines, source", [
    (b"", None, b""),
    (b"a\n\n", None, b"a\n\n"),
    (b"a\nb\nc\n", 2, b"a\nb\n"),
    (b"a\nb\nc", 2, b"a\nb"),
    (b"a\nb\nc\n", -1, b"a\nb\n"),
    (b"a\nb\n", 0, b"\n"),
])
def test_encode_file(tmp_path, data, max_lines, source):
    p = tmp_path / "x.vcf"
    p.write_bytes(data)
    streams, stats, raw = exact_vcf.LosslessVCF().encode(str(p), max_lines)
    assert raw == source
    assert exact_vcf.LosslessVCF().decode(streams) == source


def test_encode_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        exact_vcf.LosslessVCF().encode(str(tmp_path / "nope.vcf"))


def vcf_files():
    root = SHARED_DATA / "vcf"
    return sorted(p for p in root.rglob("*") if p.is_file() and p.name != "LICENSE") if root.is_dir() else []


def test_shared_vcf_files_roundtrip(tmp_path):
    files = vcf_files()
    if not files:
        pytest.skip("shared VCF data not present")
    for p in files:
        src = p
        if p.suffix == ".gz":
            src = tmp_path / p.stem
            src.write_bytes(gzip.decompress(p.read_bytes()))
        streams, stats, raw = exact_vcf.LosslessVCF().encode(str(src))
        assert raw == src.read_bytes()
        assert exact_vcf.LosslessVCF().decode(streams) == raw, p


def test_real_file_structured():
    p = shared_file("vcf/VariantAnnotation/ex2.vcf")
    streams, stats, raw = exact_vcf.LosslessVCF().encode(str(p))
    assert stats["structured"] == 5 and stats["samples"] == 3
    assert streams["meta"][3] == 1


# Damaged stream sets: the specified error, never a crash.
def damaged(**changes):
    return dict(model(EXAMPLE, True), **changes)


@pytest.mark.parametrize("streams, exc, msg", [
    (damaged(meta=b""), ValueError, "truncated varint"),
    (damaged(meta=b"\x05"), IndexError, None),
    (damaged(meta=b"\xff" * 10), ValueError, "varint too long"),
    (damaged(flags=b"\x00"), IndexError, None),
    (damaged(verbatim=b""), IndexError, None),
    (damaged(chrom=b"1"), IndexError, None),
    (damaged(pos=b"\xc8\x01\x64"), IndexError, None),
    (damaged(pos=b"\xc8\x01\x64\x80"), ValueError, "truncated varint"),
    (damaged(gt=b"\x02\x01\x00"), ValueError, "truncated varint"),
    (damaged(gt=b"\x01\x04\x00" + b"\x00" * 4), IndexError, None),   # sample index 4 of 4
    (damaged(gt=b"\x01\x00\x03" + b"\x00" * 4), IndexError, None),   # vocabulary id 3 of 3
    ({k: v for k, v in model(EXAMPLE, True).items() if k != "gt"}, KeyError, "gt"),
])
def test_damaged_sets(streams, exc, msg):
    with pytest.raises(exc) as ei:
        exact_vcf.LosslessVCF().decode(streams)
    if msg:
        assert msg in str(ei.value)


def huge_meta(nsamp, ref=b"0|0"):
    return (qh7_core.encode_varint(1) + b"\x00" + qh7_core.encode_varint(nsamp) + b"\x01"
            + qh7_core.encode_varint(len(ref)) + ref + b"\x00")


@pytest.mark.parametrize("nsamp", [2**60, 2**70 - 1, 2**32])
def test_huge_sample_count_fails_at_once(nsamp):
    s = dict(model([ROW.format(pos=1, s="0|0")], False), meta=huge_meta(nsamp))
    with pytest.raises(ValueError, match="vcf: decoded size exceeds ceiling"):
        exact_vcf.LosslessVCF().decode(s)


def test_ceiling_is_read_at_call_time(monkeypatch):
    lines = [ROW.format(pos=i, s="0|0\t0|0") for i in range(100)]
    streams, _ = exact_vcf.LosslessVCF().encode_lines(lines, True)
    size = len(text_of(lines, True))
    monkeypatch.setattr(exact_vcf, "_MAX_DECODE_OUT", size)
    assert len(exact_vcf.LosslessVCF().decode(streams)) == size
    monkeypatch.setattr(exact_vcf, "_MAX_DECODE_OUT", size - 1)
    with pytest.raises(ValueError, match="vcf: decoded size exceeds ceiling"):
        exact_vcf.LosslessVCF().decode(streams)


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_random_damage_never_crashes(data):
    streams = model(EXAMPLE, True)
    name = data.draw(st.sampled_from(NAMES))
    body = bytearray(streams[name])
    for _ in range(data.draw(st.integers(1, 4))):
        op = data.draw(st.integers(0, 2))
        at = data.draw(st.integers(0, len(body)))
        if op == 0 and body:
            body[min(at, len(body) - 1)] = data.draw(st.integers(0, 255))
        elif op == 1:
            body[at:at] = data.draw(st.binary(min_size=1, max_size=4))
        else:
            del body[at:at + data.draw(st.integers(1, 4))]
    streams[name] = bytes(body)
    try:
        out = exact_vcf.LosslessVCF().decode(streams)
    except (ValueError, IndexError):
        return
    assert isinstance(out, bytes)


def test_threads_share_one_codec():
    c = exact_vcf.LosslessVCF()
    lines = [ROW.format(pos=i, s="0|0\t0|1") for i in range(20000)]
    want = text_of(lines, True)
    errors = []

    def work():
        try:
            for _ in range(3):
                assert c.decode(c.encode_lines(lines, True)[0]) == want
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=work) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout=60)
    assert not errors
