import lzma
import os

import pytest
from hypothesis import given, settings, strategies as st

import exact_osm
import exact_ssh
import qh7_core as core

from conftest import xz_stream


@pytest.mark.parametrize("value,hexbytes", [
    (0, "00"), (1, "01"), (127, "7f"), (128, "8001"), (300, "ac02"), (16383, "ff7f"), (16384, "808001"),
    (2**63, "80" * 9 + "01"), (2**64 - 1, "ff" * 9 + "01"), (True, "01"),
])
def test_encode_varint_table(value, hexbytes):
    assert core.encode_varint(value).hex() == hexbytes


@pytest.mark.parametrize("value,hexbytes", [
    (0, "00"), (-1, "01"), (1, "02"), (-2, "03"), (63, "7e"), (-64, "7f"), (64, "8001"), (-65, "8101"),
])
def test_encode_signed_varint_table(value, hexbytes):
    assert core.encode_signed_varint(value).hex() == hexbytes


@pytest.mark.parametrize("bad,exc", [(-1, ValueError), (1.0, TypeError), ("1", TypeError), (None, TypeError)])
def test_encode_varint_rejects(bad, exc):
    with pytest.raises(exc):
        core.encode_varint(bad)


def test_signed_varint_rejects_non_integers():
    with pytest.raises(TypeError):
        core.encode_signed_varint(2.5)


@pytest.mark.parametrize("buf,pos,result", [
    (bytes.fromhex("058001"), 1, (128, 3)),
    (b"\xff" * 9 + b"\x01", 0, (2**64 - 1, 10)),
    (b"\x80" * 9 + b"\x01", 0, (2**63, 10)),
    (b"\x80\x00", 0, (0, 2)),
    (b"\x7f\x01", 0, (127, 1)),
])
def test_decode_varint_table(buf, pos, result):
    assert exact_ssh.decode_varint(buf, pos) == result
    assert exact_ssh.decode_varint(memoryview(buf), pos) == result
    assert exact_ssh.decode_varint(bytearray(buf), pos) == result


@pytest.mark.parametrize("buf,pos,message", [
    (b"", 0, "truncated varint"),
    (b"\x80", 0, "truncated varint"),
    (b"\x01", 1, "truncated varint"),
    (b"\x01", 5, "truncated varint"),
    (b"\xff" * 10 + b"\x01", 0, "varint too long"),
    (core.encode_varint(2**70), 0, "varint too long"),
])
def test_decode_varint_failures(buf, pos, message):
    with pytest.raises(ValueError, match=message):
        exact_ssh.decode_varint(buf, pos)


@given(st.integers(min_value=0, max_value=2**70 - 1), st.binary(max_size=4), st.binary(max_size=4))
def test_varint_round_trip(v, before, after):
    buf = before + core.encode_varint(v) + after
    assert exact_ssh.decode_varint(buf, len(before)) == (v, len(buf) - len(after))


@given(st.integers(min_value=-(2**69), max_value=2**69 - 1))
def test_signed_varint_round_trip(v):
    enc = core.encode_signed_varint(v)
    assert exact_osm.decode_signed_varint(enc, 0) == (v, len(enc))
    if -(2**63) <= v < 2**63:  # the usual 64-bit zigzag
        z = ((v << 1) ^ (v >> 63)) & (2**64 - 1)
        assert core.encode_varint(z) == enc


def test_huge_values_are_written_whole():
    v = 2**200 + 12345
    enc = core.encode_varint(v)
    assert len(enc) == (v.bit_length() + 6) // 7
    out = sum((b & 127) << (7 * i) for i, b in enumerate(enc))
    assert out == v
    assert core.encode_signed_varint(-v) == core.encode_varint(2 * v - 1)


def test_build_vocab():
    assert core.build_vocab(list("bacabd")) == ({"b": 0, "a": 1, "c": 2, "d": 3}, ["b", "a", "c", "d"])
    assert core.build_vocab(list("bacabd"), 2) == ({"b": 0, "a": 1}, ["b", "a"])
    assert core.build_vocab([]) == ({}, [])
    assert core.build_vocab(["x"], 0) == ({"x": 0}, ["x"])
    # Python equality: 1, True and 1.0 are one item, first seen form kept.
    d, lst = core.build_vocab([1, True, 1.0, "z", "z"])
    assert lst == [1, "z"] and d == {1: 0, "z": 1}
    with pytest.raises(TypeError):
        core.build_vocab([[1]])


@pytest.mark.parametrize("entries,hexbytes", [
    ([], "00"), (["ab", "é"], "02616200c3a900"), ([12, "x"], "023132007800"),
])
def test_encode_vocab(entries, hexbytes):
    assert core.encode_vocab(entries).hex() == hexbytes


@pytest.mark.parametrize("preset", [0, 1, 6, 9, 9 | lzma.PRESET_EXTREME])
@pytest.mark.parametrize("data", [b"", b"a", b"hello world " * 500, bytes(range(256)) * 40])
def test_compress_stream_matches_lzma(preset, data):
    # the lzma module's stream at the preset, its dictionary fitted to the input
    out = core.compress_stream(data, preset)
    assert out == xz_stream(data, preset)
    assert lzma.decompress(out) == data


def test_compress_stream_empty_and_bad_presets():
    assert len(core.compress_stream(b"")) == 32
    with pytest.raises(lzma.LZMAError):
        core.compress_stream(b"x", 10)
    with pytest.raises(OverflowError):
        core.compress_stream(b"x", -1)


# --- typed record fields ---------------------------------------------------------------

def test_encode_records_vectors():
    specs = [("a", core.DELTA_INT), ("b", core.DELTA_INT)]
    assert core.encode_records([{"a": 10, "b": 15}, {"a": 12, "b": 20}], specs).hex() == "140a0510"
    specs = [("n", core.VARINT), ("t", core.TIMESTAMP_DELTA), ("k", core.ENUM), ("s", core.RAW_BYTES),
             ("z", core.FIXED_INT)]
    recs = [dict(n=300, t=1000, k=2, s="hi", z=1), dict(n=1, t=1003, k=2, s="", z=7)]
    assert core.encode_records(recs, specs).hex() == "ac02d00f02686900010000000106020007000000"


def test_field_constants_are_their_names():
    for name in ("ENUM", "VOCAB_ID", "VARINT", "FIXED_INT", "DELTA_INT", "TIMESTAMP_DELTA", "RAW_BYTES"):
        assert getattr(core, name) == name


def test_delta_state_slots():
    state = {"other": 1}
    specs = [("d", "DELTA_INT"), ("t", "TIMESTAMP_DELTA")]
    out = core.encode_records([{"d": 5, "t": 100}, {"d": 7, "t": 90}], specs, state)
    assert out == bytes([10, 200, 1, 4, 19])
    assert state == {"other": 1, "_delta_key": 7, "_ts_key": 90}
    # Continuing with the same map continues the deltas; no map starts from zero.
    assert core.encode_records([{"d": 8}], [("d", "DELTA_INT")], state) == b"\x02"
    assert core.encode_records([{"d": 8}], [("d", "DELTA_INT")]) == b"\x10"
    # A missing delta field counts as 0 and resets the slot.
    st2 = {"_delta_key": 4}
    assert core.encode_records([{}], [("d", "DELTA_INT")], st2) == b"\x07" and st2["_delta_key"] == 0


@pytest.mark.parametrize("value,ftype,hexbytes", [
    (2**32 - 1, "FIXED_INT", "ffffffff"),
    (b"a\x00b", "RAW_BYTES", "61006200"),
    ("é", "RAW_BYTES", "c3a900"),
    (0, "VARINT", "00"),
])
def test_encode_field_table(value, ftype, hexbytes):
    assert core.encode_field(value, ftype).hex() == hexbytes


@pytest.mark.parametrize("value,ftype,exc", [
    (2**32, "FIXED_INT", "struct.error"),
    (-1, "FIXED_INT", "struct.error"),
    (1.5, "FIXED_INT", "struct.error"),
    (-1, "VARINT", ValueError),
    (0, "RAW_BYTES", TypeError),
    (1, "BOGUS", ValueError),
    ("x", "DELTA_INT", TypeError),
])
def test_encode_field_errors(value, ftype, exc):
    import struct
    exc = struct.error if exc == "struct.error" else exc
    with pytest.raises(exc):
        core.encode_field(value, ftype, {})


def test_unknown_type_message_and_state_untouched():
    state = {}
    with pytest.raises(ValueError, match="Unknown field type: 7"):
        core.encode_field(1, 7, state)
    with pytest.raises(TypeError):
        core.encode_field("x", "DELTA_INT", state)
    assert state == {}


def test_bad_spec_entries():
    with pytest.raises(ValueError):
        core.encode_records([{}], [("a",)])
    with pytest.raises(ValueError):
        core.encode_records([{}], [("a", "VARINT", 1)])
    assert core.encode_records([], [("a", "VARINT")]) == b""
    assert core.encode_records([{"a": 1}], []) == b""


# --- component file ----------------------------------------------------------------------

def _comp(name, data, preset=9):
    c = core.Component(name, data)
    c.compress(preset)
    return c


def test_component_properties():
    c = core.Component("x", b"a" * 1000)
    assert c.compressed is None and c.comp_size == 0 and c.ratio == 0.0 and c.raw_size == 1000
    c.compress(6)
    assert c.compressed == xz_stream(b"a" * 1000, 6)
    assert c.ratio == c.comp_size / 1000 * 100
    empty = core.Component("e", b"")
    assert empty.ratio == 0 and isinstance(empty.ratio, int)


def test_component_file_round_trip(tmp_path):
    p = tmp_path / "f.frm"
    core.write_qh7_file(str(p), [])
    assert p.read_bytes() == b"QH7FRM1\x00\x00\x00\x00"
    assert core.read_qh7_file(str(p)) == []
    comps = [_comp("a", b"alpha" * 50), _comp("b", b""), _comp("a", b"again"), _comp("é", b"x")]
    core.write_qh7_file(str(p), comps)
    data = p.read_bytes()
    assert data[:7] == core.MAGIC == b"QH7FRM1"
    assert b"\x02\x00\x00\x00\xc3\xa9" in data
    got = core.read_qh7_file(str(p))
    assert got == [("a", b"alpha" * 50), ("b", b""), ("a", b"again"), ("é", b"x")]
    p.write_bytes(data + b"trailing junk")
    assert core.read_qh7_file(str(p)) == got


def test_component_file_damage(tmp_path):
    import struct
    p = tmp_path / "f.frm"
    core.write_qh7_file(str(p), [_comp("first", b"1"), _comp("second", b"22")])
    data = bytearray(p.read_bytes())
    # Raw length of the second record is the file's last four bytes.
    data[-4:] = struct.pack("<I", 3)
    p.write_bytes(bytes(data))
    with pytest.raises(AssertionError, match="^second: size mismatch$"):
        core.read_qh7_file(str(p))
    # A name is whole in the message, NUL included.
    core.write_qh7_file(str(p), [_comp("a\x00b", b"1")])
    p.write_bytes(p.read_bytes()[:-4] + struct.pack("<I", 3))
    with pytest.raises(AssertionError) as ei:
        core.read_qh7_file(str(p))
    assert str(ei.value) == "a\x00b: size mismatch"
    p.write_bytes(bytes.fromhex("504b0304140006") + b"rest")
    with pytest.raises(AssertionError) as ei:
        core.read_qh7_file(str(p))
    assert str(ei.value) == r"Bad magic: b'PK\x03\x04\x14\x00\x06'"
    p.write_bytes(b"QH7FRM1\x01\x00\x00\x00\x05\x00")
    with pytest.raises(struct.error):
        core.read_qh7_file(str(p))
    with pytest.raises(FileNotFoundError):
        core.read_qh7_file(str(tmp_path / "missing"))


def test_writing_an_uncompressed_component_fails_and_leaves_no_file(tmp_path):
    p = tmp_path / "f.frm"
    with pytest.raises(TypeError):
        core.write_qh7_file(str(p), [core.Component("raw", b"abc")])
    assert not p.exists()


def test_component_names_written_strictly(tmp_path):
    # A name the reader cannot decode is refused before anything is written.
    p = tmp_path / "f.frm"
    with pytest.raises(UnicodeEncodeError):
        core.write_qh7_file(str(p), [_comp("ok", b"1"), _comp("bad\udcff", b"2")])
    assert not p.exists()


@pytest.mark.parametrize("raw_field,optimize,outcome", [
    (10, False, (AssertionError, "^big: size mismatch$")),  # stops once past the recorded length
    (2**32 - 1, False, (ValueError, "^component file: decoded size exceeds ceiling$")),
    (10, True, (ValueError, "^component file: decoded size exceeds ceiling$")),  # no check: the ceiling
])
def test_component_reader_bounds_its_output(tmp_path, raw_field, optimize, outcome):
    import struct
    import subprocess
    import sys
    body = lzma.compress(b"\x00" * (256 << 20), preset=0)  # 256 MiB in ~40 KB
    p = tmp_path / "bomb.frm"
    p.write_bytes(b"QH7FRM1" + struct.pack("<I", 1) + struct.pack("<I", 3) + b"big" + struct.pack("<I", len(body))
                  + body + struct.pack("<I", raw_field))
    code = ("import sys, qh7_core\n"
            "qh7_core._MAX_DECODE_OUT = 1 << 20\n"
            "try:\n    qh7_core.read_qh7_file(sys.argv[1])\n"
            "except (AssertionError, ValueError) as e:\n    print(type(e).__name__, e)\n"
            "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')))\n")
    r = subprocess.run([sys.executable, *(["-O"] if optimize else []), "-c", code, str(p)], capture_output=True,
                       text=True, timeout=60)
    kind, msg = r.stdout.split("\n")[0].split(" ", 1)
    assert kind == outcome[0].__name__ and __import__("re").match(outcome[1], msg), r.stderr
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer's own memory would count
        assert int(r.stdout.split("\n")[1]) < 100_000  # peak KiB: nothing near the 256 MiB the stream holds


def test_component_file_writes_are_atomic_and_unique(tmp_path):
    # Threads writing one path each get their own temporary: no collision, one whole file wins.
    import threading
    p = tmp_path / "f.frm"
    errors, bodies = [], {}

    def write(i):
        try:
            comps = [_comp("n", bytes([i]) * 1000)]
            core.write_qh7_file(str(p), comps)
            bodies[i] = p.read_bytes()
        except Exception as e:  # noqa: BLE001 - collected for the assertion below
            errors.append(e)

    threads = [threading.Thread(target=write, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == []
    assert core.read_qh7_file(str(p))[0][1] in {bytes([i]) * 1000 for i in range(16)}
    assert os.listdir(tmp_path) == ["f.frm"]
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(p).st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("make_target,errno_name", [
    (lambda d: d / "missing" / "f.frm", "ENOENT"),  # folder of the target is absent
    (lambda d: d / "adir", "EISDIR"),  # the target is a folder: the rename fails
])
def test_component_file_write_errors_name_the_target(tmp_path, make_target, errno_name):
    import errno
    (tmp_path / "adir").mkdir()
    (tmp_path / "adir" / "keep").write_bytes(b"")
    target = make_target(tmp_path)
    with pytest.raises(OSError) as ei:
        core.write_qh7_file(str(target), [_comp("a", b"x")])
    assert ei.value.errno == getattr(errno, errno_name) and ei.value.filename == str(target)
    assert sorted(os.listdir(tmp_path)) == ["adir"] and os.listdir(tmp_path / "adir") == ["keep"]


def test_paths_with_a_nul_byte_are_refused(tmp_path):
    # The system would see the name cut at the NUL and write or read another file.
    (tmp_path / "a").write_bytes(b"QH7FRM1\x00\x00\x00\x00")
    for call in (lambda p: core.write_qh7_file(p, []), core.read_qh7_file,
                 lambda p: exact_ssh.LosslessSSH().encode(p)):
        with pytest.raises(ValueError, match="embedded null byte"):
            call(str(tmp_path / "a") + "\0x")
    assert os.listdir(tmp_path) == ["a"]


# --- adapter framework ------------------------------------------------------------------

class Demo(core.Adapter):
    name = "demo"

    def __init__(self, parsed, specs, vocabs=None):
        self.parsed, self.specs, self.vocabs = parsed, specs, vocabs

    def parse(self, path):
        return self.parsed

    def get_field_specs(self):
        return self.specs

    def get_vocabs(self):
        return self.vocabs if self.vocabs is not None else super().get_vocabs()


def test_adapter_pipeline_lines(tmp_path, capsys):
    out = tmp_path / "o.frm"
    parsed = {"node": [{"id": i, "v": i % 3} for i in range(1000)], "way": [], "relation_long_name": [{}],
              "ignored": [{"id": 1}]}
    specs = {"node": [("id", core.DELTA_INT), ("v", core.ENUM)], "way": [("id", core.VARINT)],
             "missing": [("id", core.VARINT)], "relation_long_name": []}
    vocabs = {"keys": ["b", "a", "b"], 7: ["z"]}
    size = Demo(parsed, specs, vocabs).compress("in.txt", str(out), 6)
    assert size == os.path.getsize(out)
    lines = capsys.readouterr().out.split("\n")
    assert lines[0] == "[demo] Parsing in.txt..."
    assert lines[1].startswith("  Parsed 4 elements in ") and lines[1].endswith("s")
    node_raw = len(core.encode_records(parsed["node"], specs["node"]))
    node_comp = len(lzma.compress(core.encode_records(parsed["node"], specs["node"]), preset=6))
    assert lines[2] == "  node        : %12s -> %12s (%.1f%%)" % (
        f"{node_raw:,}", f"{node_comp:,}", node_comp / node_raw * 100)
    assert lines[3].startswith("  relation_long_name:            0 ->") and lines[3].endswith("(0.0%)")
    assert lines[4].startswith("  vocab_keys:            5 -> ")
    assert lines[5].startswith("  vocab_7:            3 -> ")
    assert lines[6] == ""
    assert lines[7] == f"  Output: {size:,} bytes ({size / 1048576:.2f} MB)"
    assert lines[8].startswith("  Total time: ")
    assert lines[9:] == ["  Checking stream integrity (NOT a losslessness check)...", "  Stream integrity OK", ""]
    names = [n for n, _ in core.read_qh7_file(str(out))]
    assert names == ["node", "relation_long_name", "vocab_keys", "vocab_7"]


def test_adapter_lines_pad_by_characters(tmp_path, capsys):
    Demo({"née": [{"x": 1}]}, {"née": [("x", core.VARINT)]}).compress(None, str(tmp_path / "o.frm"))
    lines = capsys.readouterr().out.split("\n")
    assert lines[0] == "[demo] Parsing None..."
    assert lines[2].startswith("  née         :            1 -> ")


@pytest.mark.parametrize("call,result", [
    # Arguments the Parts let be None reach the Part's own outcome, never a refusal of None.
    (lambda: core.encode_field(1, None), (ValueError, "Unknown field type: None")),
    (lambda: core.encode_field(None, "VARINT"), (TypeError, "cannot be interpreted as an integer")),
    (lambda: core.encode_records([{"a": 1}], [("a", "VARINT")], None), b"\x01"),
    (lambda: core.Component(None, b"ab").name, None),
    (lambda: core.print_results("x", 1, 1, None), None),
    (lambda: core.build_vocab(["a", "b", "a"], 1.5), ({"a": 0}, ["a"])),
])
def test_none_and_loose_arguments(call, result):
    if isinstance(result, tuple) and isinstance(result[0], type):
        with pytest.raises(result[0], match=result[1]):
            call()
    else:
        assert call() == result
    c = core.Component("a", b"x")
    c.compressed = None
    c.raw = None
    assert c.compressed is None and c.raw is None


def test_adapter_base_class(tmp_path, capsys):
    a = core.Adapter()
    assert a.name == "base" and a.get_vocabs() == {} and a.get_vocabs() is not a.get_vocabs()
    with pytest.raises(NotImplementedError) as ei:
        a.compress("x.log", str(tmp_path / "o"))
    assert ei.value.args == ()
    assert capsys.readouterr().out == "[base] Parsing x.log...\n"
    assert not (tmp_path / "o").exists()
    assert core.Adapter.parse.__doc__.startswith("parse(") or "Parse input file" in core.Adapter.parse.__doc__


def test_adapter_with_nothing_to_write(tmp_path, capsys):
    out = tmp_path / "o.frm"
    Demo({}, {"a": [("x", "VARINT")]}).compress("i", str(out))
    assert core.read_qh7_file(str(out)) == []


def test_adapter_records_whose_truth_fails(tmp_path, capsys):
    class Records(list):
        def __bool__(self):
            raise ValueError("no truth")

    out = tmp_path / "o.frm"
    with pytest.raises(ValueError, match="no truth"):
        Demo({"a": Records([{"x": 1}])}, {"a": [("x", "VARINT")]}).compress("i", str(out))
    assert not out.exists()


@pytest.mark.parametrize("args,expected", [
    (("QH-7", 1000, 500), ["", "Source                               Size    Ratio", "-" * 50,
                            "Input                            1,000 B    100.0%",
                            "QH-7                               500 B    50.00%"]),
    (("QH-7", 1000, 500, 0), None),
    (("x", 100, 200, 200), ["", "Source                               Size    Ratio", "-" * 50,
                             "Input                              100 B    100.0%",
                             "x                                  200 B   200.00%",
                             "Baseline                           200 B   200.00%", "",
                             "  Baseline beats QH-7 by 0.0%"]),
    # Padding counts characters, not UTF-8 bytes; a NaN of either sign prints "nan".
    (("Ümlaut é", 1000, float("-nan")), ["", "Source                               Size    Ratio", "-" * 50,
                                           "Input                            1,000 B    100.0%",
                                           "Ümlaut é                           nan B      nan%"]),
    ((None, 1, 1), ["", "Source                               Size    Ratio", "-" * 50,
                    "Input                                1 B    100.0%",
                    "None                                 1 B   100.00%"]),
    (("QH-7", 1000, 500, 600), ["", "Source                               Size    Ratio", "-" * 50,
                                 "Input                            1,000 B    100.0%",
                                 "QH-7                               500 B    50.00%",
                                 "Baseline                           600 B    60.00%", "",
                                 "  QH-7 beats baseline by 20.0%"]),
])
def test_print_results(args, expected, capsys):
    core.print_results(*args)
    out = capsys.readouterr().out.split("\n")[:-1]
    if expected is None:
        assert len(out) == 5
    else:
        assert out == expected


def test_print_results_zero_input(capsys):
    with pytest.raises(ZeroDivisionError):
        core.print_results("x", 0, 1)
    assert len(capsys.readouterr().out.split("\n")) == 5


# --- first-stream decoders of the shared layer (xz/.lzma and zstd) ------------------------

def _zstd_cli(data, *args):
    import shutil
    import subprocess
    if not shutil.which("zstd"):
        pytest.skip("zstd command not installed")
    return subprocess.run(["zstd", "-q", "-c", *args], input=data, capture_output=True, check=True,
                          timeout=60).stdout


DATA = b"first stream " * 300


@pytest.mark.parametrize("make,backend", [
    (lambda d: lzma.compress(d), 0),
    (lambda d: lzma.compress(d, format=lzma.FORMAT_ALONE), 0),
    (lambda d: _zstd_cli(d), 1),
    (lambda d: _zstd_cli(d, "--no-content-size"), 1),
    (lambda d: bytes.fromhex("502a4d1804000000") + b"skip" + _zstd_cli(d), 1),  # a skippable frame first
])
def test_first_stream_decoders(make, backend):
    body = make(DATA)
    other = make(b"second")
    # The first stream alone is decoded; what follows it is ignored and not counted as used.
    for tail in (b"", other, b"\x00garbage"):
        assert core._first_stream(body + tail, backend, 2**32) == ("ok", len(body), DATA, "")
    # The ceiling: exactly the output passes, one byte less fails.
    assert core._first_stream(body, backend, len(DATA))[0] == "ok"
    assert core._first_stream(body, backend, len(DATA) - 1)[0] == "over_ceiling"
    # Cut anywhere, or empty: a cut body, never a prefix reported as complete.
    for n in sorted({0, 1, len(body) // 2, len(body) - 1}):
        assert core._first_stream(body[:n], backend, 2**32)[0] == "cut", n


@pytest.mark.parametrize("body,backend,status", [
    (b"not compressed at all", 0, "damaged"),
    (b"not compressed at all", 1, "damaged"),
    (lzma.compress(DATA)[:30] + b"\xff" * 8 + lzma.compress(DATA)[38:], 0, "damaged"),
    # A zstd header declaring 2^40 bytes fails at once, without allocating from it.
    (bytes.fromhex("28b52ffde0") + (2**40).to_bytes(8, "little"), 1, "over_ceiling"),
])
def test_first_stream_damage(body, backend, status):
    got = core._first_stream(body, backend, 2**32)
    assert got[0] == status and got[2] == b"" or status == "damaged"
    if status == "damaged":
        assert got[3]


def test_first_stream_memory_follows_output(tmp_path):
    # 256 MiB of zeros in ~40 KB of xz against a 1 MiB ceiling: stops there, with a small peak.
    import subprocess
    import sys
    p = tmp_path / "zeros.xz"
    p.write_bytes(lzma.compress(b"\x00" * (256 << 20), preset=0))
    code = ("import sys, qh7_core\n"
            "print(qh7_core._first_stream(open(sys.argv[1], 'rb').read(), 0, 1 << 20)[0])\n"
            "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')))\n")
    r = subprocess.run([sys.executable, "-c", code, str(p)], capture_output=True, text=True, timeout=60)
    status, peak = r.stdout.split()
    assert status == "over_ceiling", r.stderr
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert int(peak) < 100_000  # KiB
