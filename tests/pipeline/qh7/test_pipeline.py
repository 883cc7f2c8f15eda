import glob
import hashlib
import io
import lzma
import os
import random
import shutil
import subprocess
import sys
import tempfile
import types

import pytest
from hypothesis import given, settings, strategies as st

import qh7

from conftest import shared_file, xz_stream

E = qh7.QH7Error
SHA_EMPTY = hashlib.sha256(b"").digest()
TAG = bytes.fromhex("a1533601")


def run(cmd, data=None):
    return subprocess.run(cmd, input=data, capture_output=True, timeout=120, check=True).stdout


# ---- constants and error class ----------------------------------------------------------

@pytest.mark.parametrize("name,value", [
    ("MAGIC", b"QH7\x02"), ("MAGIC_STREAM", b"QH7\x03"), ("INTEG_MAGIC", TAG), ("INTEG_LEN", 36),
    ("RAW_ID", 255), ("B_XZ", 0), ("B_ZSTD", 1), ("B_STORED", 2), ("_AUTO_SLICE", 4194304),
    ("_MAX_BACKEND_OUT", 17179869184), ("QH7_VERSION", "0.2.3"),
    ("STREAMABLE", {"log", "columnar", "vcf", "ssh", "json"}),
    ("CODEC_ID", {"ssh": 0, "json": 1, "osm": 2, "log": 3, "columnar": 4, "vcf": 5, "jsondoc": 6,
                  "qcolumnar": 7, "qjson": 8, "dicom": 9, "embed": 10, "qjson2": 11}),
])
def test_constants(name, value):
    assert getattr(qh7, name) == value


def test_codec_table_order_and_inverse():
    assert list(qh7.CODEC_ID) == ["ssh", "json", "osm", "log", "columnar", "vcf", "jsondoc", "qcolumnar",
                                  "qjson", "dicom", "embed", "qjson2"]
    assert qh7.ID_DOMAIN == {v: k for k, v in qh7.CODEC_ID.items()}
    assert 12 not in qh7.ID_DOMAIN and 255 not in qh7.ID_DOMAIN


def test_error_class():
    assert issubclass(E, ValueError) and E.__name__ == "QH7Error" and E.__module__ == "qh7"
    assert E.__doc__ == "Malformed/untrusted QH-7 input -- rejected cleanly (never a raw traceback)."
    # The archive error of any module's C++ is this very class.
    with pytest.raises(E):
        qh7.unpack(b"\x05")


@pytest.mark.parametrize("reader", ["", "raise RuntimeError('broken reader')\n", "NotQueryable = 1\ndel NotQueryable\n"])
def test_not_queryable_like_without_a_reader(tmp_path, reader):
    # An empty text stands for a missing reader (the real one may be installed beside qh7).
    (tmp_path / "qh7reader.py").write_text(reader or "raise ModuleNotFoundError(\"No module named 'qh7reader'\")\n")
    env = dict(os.environ, PYTHONPATH=f"{tmp_path}{os.pathsep}{os.environ.get('PYTHONPATH', '')}")
    code = "import qh7; assert qh7._NotQueryableLike == (), qh7._NotQueryableLike"
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr


# ---- back-ends --------------------------------------------------------------------------

DATA = b"".join(b"line %d of some text\n" % i for i in range(3000))


def test_xz_body_is_the_lzma_module_form():
    # the lzma module's stream at the preset, its dictionary fitted to the input
    assert qh7._backend_compress(DATA, 0, 9) == xz_stream(DATA, 9)
    assert qh7._backend_compress(DATA, 7, 6) == xz_stream(DATA, 6)
    # bodies written with the preset's whole dictionary (archives of earlier versions) decode
    assert qh7._backend_decompress(lzma.compress(DATA), 7) == DATA
    # small inputs and large ones take their encoder tables differently: the bytes are the same
    for n in (0, 1, 4096, 4097, 8191, 8192, 8193, 40000):
        assert qh7._backend_compress(DATA[:n], 0, 6) == xz_stream(DATA[:n], 6)
    # an input that the encoder takes a piece at a time gives the bytes of one taken whole
    big = DATA * 6
    assert qh7._backend_compress(big, 0, 6) == xz_stream(big, 6)


@pytest.mark.parametrize("n", [0, 5000, 70000])
def test_xz_presets_six_to_nine_agree_on_small_inputs(n):
    # up to 8 MiB the fitted dictionary is the same for presets 6 to 9, and so is the stream;
    # its length is what the preset's whole dictionary gives
    data = DATA[:n]
    bodies = {p: qh7._backend_compress(data, 0, p) for p in (6, 7, 8, 9)}
    assert len(set(bodies.values())) == 1
    assert len(bodies[9]) == len(lzma.compress(data, preset=9))
    assert lzma.decompress(bodies[9]) == data


@pytest.mark.skipif(not shutil.which("zstd"), reason="no zstd program to compare with")
@pytest.mark.parametrize("n", [40000, len(DATA) * 6])  # taken whole, and a piece at a time
def test_zstd_body_is_the_zstd_program_form(tmp_path, n):
    src = tmp_path / "in"
    src.write_bytes((DATA * 6)[:n])
    for level in (3, 19):
        made = subprocess.run(["zstd", f"-{level}", "--no-check", "-q", "-c", str(src)], capture_output=True,
                              check=True, timeout=120).stdout
        assert qh7._backend_compress(src.read_bytes(), 1, level) == made


def test_zstd_levels():
    bodies = {p: qh7._backend_compress(DATA, 1, p) for p in (0, 3, 9, 10, 19)}
    assert bodies[0] == bodies[3] == bodies[9]  # every preset below 10 is level 3
    assert bodies[10] != bodies[3] and bodies[19] != bodies[10]
    for body in bodies.values():
        fhd = body[4]
        assert body[:4] == b"\x28\xb5\x2f\xfd" and (fhd >> 6 or fhd & 0x20)  # content size in the header
        assert run(["zstd", "-dc"], body) == DATA and qh7._backend_decompress(body, 1) == DATA


@pytest.mark.parametrize("make,backend", [
    (lambda d: run(["zstd", "-q", "-c"], d), 1),                 # streamed frame, no content size
    (lambda d: run(["xz", "--format=lzma", "-c"], d), 0),      # the older .lzma format
    (lambda d: run(["xz", "-c"], d) + b"trailing junk", 0),     # bytes after the first stream
    (lambda d: qh7._backend_compress(d, 1, 3) + b"\x00junk", 1),
])
def test_foreign_bodies_decode(make, backend):
    assert qh7._backend_decompress(make(DATA), backend) == DATA


@pytest.mark.parametrize("body,backend,msg", [
    (lzma.compress(DATA)[:-20], 0, "corrupt backend stream (LZMAError)"),
    (b"", 0, "corrupt backend stream (LZMAError)"),
    (b"not xz at all", 0, "corrupt backend stream (LZMAError)"),
    (qh7._backend_compress(DATA, 1, 3), 0, "corrupt backend stream (LZMAError)"),
    (qh7._backend_compress(DATA, 1, 3)[:-5], 1, "corrupt zstd stream"),
    (b"", 1, "corrupt zstd stream"),
    (b"\x28\xb5\x2f\xfd garbage", 1, "corrupt zstd stream"),
])
def test_bad_bodies(body, backend, msg):
    with pytest.raises(E) as ei:
        qh7._backend_decompress(body, backend)
    assert str(ei.value) == msg


@pytest.mark.parametrize("backend,word", [(0, "xz"), (1, "zstd")])
def test_backend_ceiling_is_read_per_call(monkeypatch, backend, word):
    monkeypatch.setattr(qh7, "_MAX_BACKEND_OUT", 1000)
    assert qh7._backend_decompress(qh7._backend_compress(b"a" * 1000, backend, 9), backend) == b"a" * 1000
    with pytest.raises(E, match=f"^{word} output exceeds decode ceiling$"):
        qh7._backend_decompress(qh7._backend_compress(b"a" * 1001, backend, 9), backend)
    # stored bodies are not bound by it
    assert qh7._backend_decompress(b"a" * 5000, 2) == b"a" * 5000


def test_zstd_declared_size_over_the_ceiling_fails_at_once(monkeypatch):
    body = qh7._backend_compress(b"\0" * 10**7, 1, 3)
    monkeypatch.setattr(qh7, "_MAX_BACKEND_OUT", 10**6)
    with pytest.raises(E, match="zstd output exceeds decode ceiling"):
        qh7._backend_decompress(body, 1)


# ---- packed stream set ------------------------------------------------------------------

def test_pack_layout():
    assert qh7.pack({"a": b""}, stored=["a"])[0].hex() == "0101610200"
    assert qh7.pack({}) == (b"\x00", {})
    packed, sizes = qh7.pack({"a": b"xyz", "b": b""}, backend=2, stored=["zzz"])
    assert packed == b"\x02\x01a\x02\x03xyz\x01b\x02\x00" and sizes == {"a": (3, 3), "b": (0, 0)}
    packed, sizes = qh7.pack({"s": DATA, "t": b"kept"}, preset=6, backend=0, stored={"t"})
    assert qh7.unpack(packed) == {"s": DATA, "t": b"kept"}
    assert sizes["s"][1] == len(lzma.compress(DATA, preset=6)) and sizes["t"] == (4, 4)


@pytest.mark.parametrize("blob,err", [
    ("05", (E, "stream count exceeds input size")),
    ("01056162", (E, "stream name out of range")),
    ("010161", (E, "truncated stream header")),
    ("01016102056162", (E, "stream body out of range")),
    ("0201610200", (ValueError, "truncated varint")),       # a second entry is missing
    ("", (ValueError, "truncated varint")),
    ("01" + "ff" * 10 + "01", (ValueError, "varint too long")),
    ("0102ffff0200", (UnicodeDecodeError, None)),
])
def test_unpack_errors(blob, err):
    kind, msg = err
    with pytest.raises(kind) as ei:
        qh7.unpack(bytes.fromhex(blob))
    if msg:
        assert str(ei.value) == msg and (kind is E) == isinstance(ei.value, E)


def test_unpack_edges():
    assert qh7.unpack(b"\x00") == {}
    assert qh7.unpack(bytes.fromhex("0101610203616263")) == {"a": b"abc"}  # body ends the buffer
    # trailing bytes ignored, a start offset, a name seen twice keeps its first place and last body
    assert qh7.unpack(b"HEAD!" + bytes.fromhex("03016102017801620200016102017a") + b"junk", 5) == \
        {"a": b"z", "b": b""}
    # the first failure in stream order: a bad body before a bad header
    bad = bytes.fromhex("02") + b"\x01a\x00\x03xyz" + b"\x01b\x02\x09"
    with pytest.raises(E, match="corrupt backend stream"):
        qh7.unpack(bad)


@settings(max_examples=60, deadline=None)
@given(st.dictionaries(st.text(max_size=6), st.binary(max_size=200), max_size=6),
       st.sampled_from([0, 1, 2]), st.data())
def test_pack_round_trip(streams, backend, data):
    stored = data.draw(st.lists(st.sampled_from(sorted(streams) or ["x"]), max_size=3))
    packed, sizes = qh7.pack(streams, 1, backend, stored)
    back = qh7.unpack(packed)
    assert back == streams and list(back) == list(streams) and list(sizes) == list(streams)


# ---- integrity trailer and probes --------------------------------------------------------

def test_trailer_split_and_append():
    arch = qh7._append_integrity(b"core", b"src")
    assert arch == b"core" + hashlib.sha256(b"src").digest() + TAG
    assert qh7._split_integrity(arch) == (b"core", hashlib.sha256(b"src").digest())
    assert qh7._split_integrity(b"\0" * 32 + TAG) == (b"", b"\0" * 32)
    for whole in [b"\0" * 31 + TAG, b"\0" * 32 + b"\xa1\x53\x36\x02", b"\0" * 32 + b"\xa0\x53\x36\x01"]:
        assert qh7._split_integrity(whole) == (whole, None)


def test_verify_integrity(tmp_path, capsys):
    out = tmp_path / "o"
    out.write_bytes(b"x")
    qh7._verify_integrity(b"x", None, str(out))
    qh7._verify_integrity(b"x", hashlib.sha256(b"x").digest(), str(out))
    assert capsys.readouterr().out == "  (no integrity hash in file)\n  integrity: SHA-256 verified (decode == original)\n"
    with pytest.raises(E, match="^INTEGRITY CHECK FAILED -- decoded bytes do not match"):
        qh7._verify_integrity(b"x", b"\0" * 32, str(out))
    assert not out.exists()
    with pytest.raises(E):
        qh7._verify_integrity(b"x", b"\0" * 32, str(out))  # already gone: same error


@pytest.mark.parametrize("content,cid,queryable", [
    (b"QH7\x02\x07rest", 7, True), (b"QH7\x02\x08", 8, True), (b"QH7\x02\x0b", 11, True),
    (b"QH7\x02\xff\x00", 255, False), (b"QH7\x03\x03\x01", 3, False), (b"QH7\x02", None, False),
    (b"PK\x03\x04\x00", None, False), (None, None, False),
])
def test_header_probes(tmp_path, content, cid, queryable):
    p = tmp_path / "f"
    if content is not None:
        p.write_bytes(content)
    assert qh7.qh7_codec_id(str(p)) == cid
    assert qh7.is_queryable_qh7(str(p)) is queryable
    assert qh7.qh7_codec_id(str(tmp_path)) is None


# ---- codec registry ---------------------------------------------------------------------

def test_make_codec():
    c = qh7.make_codec("qjson", None, ",", False, 5000, False, "zstd")
    assert type(c).__name__ == "QueryableJSON" and c.block_backend == "zstd"
    assert type(qh7.make_codec("json", row_group=5000, block_backend="zstd")).__name__ == "ShredDeriveJSON"
    c = qh7.make_codec("columnar", delimiter="\t")
    assert type(c).__name__ == "ColumnarDelimited" and c.delim == "\t" and not c.quote_aware
    assert qh7.make_codec("qcolumnar", delimiter=";", bloom=True).block_backend == "auto"
    for name, cls in [("osm", "ColumnarOSM"), ("log", "LosslessLog"), ("jsondoc", "JSONDoc"),
                      ("embed", "LosslessEmbed"), ("vcf", "LosslessVCF"), ("ssh", "LosslessSSH")]:
        assert type(qh7.make_codec(name)).__name__ == cls
    assert qh7.make_codec("log") is not qh7.make_codec("log")
    for bad in ["auto", "CSV", "qlog", 3]:
        with pytest.raises(ValueError, match=f"^unknown domain: {bad}$") as ei:
            qh7.make_codec(bad)
        assert not isinstance(ei.value, E)


# ---- verified compress and decompress ---------------------------------------------------

def test_empty_compress_and_stream(tmp_path, capsys):
    src, out = tmp_path / "empty", tmp_path / "o.qh7"
    src.write_bytes(b"")
    assert qh7.compress("ssh", str(src), str(out)) == 74
    assert out.read_bytes() == bytes.fromhex("51483702ff00") + lzma.compress(b"", preset=9) + SHA_EMPTY + TAG
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "[ssh] empty"
    assert lines[2] == "  QH-7     :             74 bytes  (empty input)  [RAW-LZMA fallback]"
    assert qh7.compress_stream("log", str(src), str(out)) == 44
    assert out.read_bytes() == bytes.fromhex("5148370303a0c21e") + SHA_EMPTY + TAG
    assert capsys.readouterr().out.splitlines()[1:3] == [
        "  original :              0 bytes   (0 frames x 500,000 lines, 0 raw-fallback)",
        "  QH-7     :             44 bytes  (empty input)"]
    qh7.decompress(str(out), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == b""


REAL = [
    ("ssh", "ssh/OpenSSH_2k.log", ","), ("json", "ndjson/gharchive/2015-01-01-15.json", ","),
    ("osm", "osm/monaco_2014.osm", ","), ("log", "logs/loghub/Apache/Apache_2k.log", ","),
    ("columnar", "csv/vega/airports.csv", ","), ("vcf", "vcf/bcftools/test/convert.vcf", ","),
    ("jsondoc", "json/vega/us-10m.json", ","), ("qcolumnar", "csv/rust-csv/worldcitiespop.csv", ","),
    ("qjson", "ndjson/gharchive/2015-01-01-15.json", ","), ("dicom", "dicom/pydicom/CT_small.dcm", ","),
    ("embed", "numeric/scipy-ecg/ecg.npy", ","), ("qjson2", "ndjson/gharchive/2015-01-01-15.json", ","),
]


@pytest.mark.parametrize("domain,rel,delim", REAL, ids=[r[0] for r in REAL])
def test_every_domain_round_trips_a_real_file(tmp_path, capsys, domain, rel, delim):
    src = shared_file(rel)
    if domain == "qjson2" and not hasattr(pytest.importorskip("exact_qjson2"), "MultiTemplateJSON"):
        pytest.skip("multi-template codec not built")
    kw = {"max_lines": 3000} if rel.startswith("ndjson") else {}
    out, back = tmp_path / "a.qh7", tmp_path / "back"
    n = qh7.compress(domain, str(src), str(out), delimiter=delim, keep_queryable=True, **kw)
    arch = out.read_bytes()
    assert n == len(arch) and arch[:4] == qh7.MAGIC and arch[-4:] == TAG
    qh7.decompress(str(out), str(back))
    data = back.read_bytes()
    want = src.read_bytes()
    if kw:
        want = b"".join(want.splitlines(keepends=True)[:3000])
    assert data == want
    assert arch[-36:-4].hex() == run(["sha256sum", str(back)]).split()[0].decode()
    assert arch[4] == qh7.CODEC_ID[domain] or arch[4] == 255
    word = "raw" if arch[4] == 255 else domain
    assert f"[{word}] decompressed -> {back} ({len(want):,} bytes)" in capsys.readouterr().out


@pytest.mark.parametrize("backend,tool", [(0, "xz"), (1, "zstd")])
def test_raw_and_stream_bodies_decode_with_the_tools(tmp_path, backend, tool):
    src = tmp_path / "in.bin"
    src.write_bytes(os.urandom(3000))  # compresses better raw
    out = tmp_path / "o.qh7"
    qh7.compress("log", str(src), str(out), backend=backend, quiet=True)
    arch = out.read_bytes()
    assert arch[4] == 255 and arch[5] == backend
    assert run([tool, "-dc"], arch[6:-36]) == src.read_bytes()
    text = tmp_path / "t.log"
    text.write_bytes(b"".join(b"%d random %x\n" % (i, random.getrandbits(40)) for i in range(900)))
    qh7.compress_stream("log", str(text), str(out), backend=backend, chunk_lines=200)
    blob = out.read_bytes()[:-36]
    pos, chunks = 5, []
    pos += 1 if blob[pos] < 128 else 2
    while pos < len(blob):
        n, k = blob[pos], 1
        if n & 128:
            n, k = (n & 127) | (blob[pos + 1] << 7), 2
            if blob[pos + 1] & 128:
                n, k = (n & 0x3fff) | (blob[pos + 2] << 14), 3
        frame = blob[pos + k:pos + k + n]
        pos += k + n
        if frame[0] == 1:
            chunks.append(run([tool, "-dc"], frame[2:]))
        else:
            chunks.append(qh7.make_codec("log").decode(qh7.unpack(frame[1:])))
    assert b"".join(chunks) == text.read_bytes()


def test_report_labels_and_raw_choice(tmp_path, capsys):
    src = tmp_path / "t.csv"
    src.write_bytes(b"a,b\n1,2\n")
    out = tmp_path / "o.qh7"
    qh7.compress("qcolumnar", str(src), str(out))
    text = capsys.readouterr().out
    assert text.startswith("  note: RAW fallback won on size") and "[RAW-LZMA fallback]" in text
    assert out.read_bytes()[4] == 255
    qh7.compress("qcolumnar", str(src), str(out), keep_queryable=True)
    assert "[qcolumnar transform (kept queryable; raw would be " in capsys.readouterr().out
    assert out.read_bytes()[4] == 7 and qh7.is_queryable_qh7(str(out))
    qh7.compress("columnar", str(src), str(out), keep_queryable=True)
    assert out.read_bytes()[4] == 255
    capsys.readouterr()
    assert qh7.compress("log", str(src), str(out), quiet=True) == out.stat().st_size
    assert capsys.readouterr().out == ""


def test_line_limit(tmp_path):
    src = tmp_path / "t.log"
    src.write_bytes(b"one 1\ntwo 2\nthree 3\n")
    out, back = tmp_path / "o.qh7", tmp_path / "b"
    qh7.compress("log", str(src), str(out), max_lines=2, quiet=True)
    assert out.read_bytes()[-36:-4] == hashlib.sha256(b"one 1\ntwo 2\n").digest()
    qh7.decompress(str(out), str(back))
    assert back.read_bytes() == b"one 1\ntwo 2\n"


class Liar:
    def __init__(self, real):
        self.real = real

    def encode(self, *a, **k):
        return self.real.encode(*a, **k)

    def encode_lines(self, *a):
        return self.real.encode_lines(*a)

    def decode(self, streams):
        return self.real.decode(streams) + b"!"


def leftovers(d):
    return sorted(p for p in os.listdir(d) if p.startswith("."))


@pytest.mark.parametrize("call", ["compress", "compress_stream"])
def test_lying_decoder_is_refused(tmp_path, monkeypatch, capsys, call):
    src = tmp_path / "t.log"
    src.write_bytes(b"alpha 1\nbeta 2\n")
    out = tmp_path / "o.qh7"
    out.write_bytes(b"old archive")
    real = qh7.make_codec
    monkeypatch.setattr(qh7, "make_codec", lambda *a, **k: Liar(real(*a, **k)))
    with pytest.raises(SystemExit) as ei:
        getattr(qh7, call)("log", str(src), str(out), quiet=True) if call == "compress" else \
            qh7.compress_stream("log", str(src), str(out))
    assert ei.value.code == 2
    assert "  !! REFUSING TO TRUST THIS OUTPUT" in capsys.readouterr().out
    assert out.read_bytes() == b"old archive" and leftovers(tmp_path) == []


def test_flipped_digest_byte(tmp_path):
    src, out, back = tmp_path / "t.log", tmp_path / "o.qh7", tmp_path / "b"
    src.write_bytes(b"some text 1\n" * 50)
    for maker in (qh7.compress, qh7.compress_stream):
        maker("log", str(src), str(out))
        arch = bytearray(out.read_bytes())
        arch[-10] ^= 1
        out.write_bytes(arch)
        back.write_bytes(b"previous")
        with pytest.raises(E, match="^INTEGRITY CHECK FAILED"):
            qh7.decompress(str(out), str(back))
        assert back.read_bytes() == b"previous" and leftovers(tmp_path) == []


def test_same_file_stream_refused(tmp_path):
    src = tmp_path / "t.log"
    src.write_bytes(b"x 1\n")
    with pytest.raises(ValueError, match="^input and output are the same file: "):
        qh7.compress_stream("log", str(src), str(src))
    with open(src, "rb") as f, pytest.raises(ValueError, match="same file"):
        qh7.compress_stream("log", f, str(tmp_path / "." / "t.log"))
    assert src.read_bytes() == b"x 1\n"


@pytest.mark.parametrize("content,msg", [
    (b"", "not an QH-7 file (only 0 bytes)"),
    (b"QH7\x02", "not an QH-7 file (only 4 bytes)"),
    (b"\0" * 3 + b"\0" * 32 + TAG, "not an QH-7 file (only 3 bytes)"),
    (b"PK\x03\x04\x14\x00", "not an QH-7 file (bad magic b'PK\\x03\\x04')"),
    (b"QH7\x02\x0d\x00" + b"\0" * 32 + TAG, "unknown codec id 13"),
    (b"QH7\x02\xff" + b"\0" * 32 + TAG, "truncated raw container"),
    (b"QH7\x03\x0c\x00" + b"\0" * 32 + TAG, "unknown codec id 12"),
    # every archive but a bundle ends with its trailer: one without it was cut
    (b"QH7\x03\x03\x00", "damaged archive: no integrity trailer (the file is cut)"),
    (b"QH7\x02\x0d\x00", "damaged archive: no integrity trailer (the file is cut)"),
    (b"QH7\x02\xff\x02", "damaged archive: no integrity trailer (the file is cut)"),
    (b"QH7\x03\x03\x00\x00" + b"\0" * 32 + TAG, "frame length out of range"),
    (b"QH7\x03\x03\x00\x05ab" + b"\0" * 32 + TAG, "frame length out of range"),
    (b"QH7\x03\x03\x00\x01\x01" + b"\0" * 32 + TAG, "truncated raw frame"),
])
def test_decompress_errors(tmp_path, content, msg):
    p, out = tmp_path / "a", tmp_path / "o"
    p.write_bytes(content)
    with pytest.raises(E) as ei:
        qh7.decompress(str(p), str(out))
    assert str(ei.value) == msg and not out.exists()


def test_decompress_without_trailer_and_empty_raw(tmp_path, capsys):
    p, out = tmp_path / "a", tmp_path / "o"
    src = tmp_path / "s"
    src.write_bytes(b"hello 1\nhello 2\n")
    qh7.compress("log", str(src), str(p), quiet=True)
    p.write_bytes(p.read_bytes()[:-36])
    out.write_bytes(b"older")
    with pytest.raises(E, match=r"^damaged archive: no integrity trailer \(the file is cut\)$"):
        qh7.decompress(str(p), str(out))
    assert out.read_bytes() == b"older"
    p.write_bytes(b"QH7\x02\xff\x02" + hashlib.sha256(b"").digest() + TAG)
    qh7.decompress(str(p), str(out))
    assert out.read_bytes() == b"" and "[raw] decompressed -> " in capsys.readouterr().out


def test_bundle_goes_to_the_bundle_tool(tmp_path, monkeypatch, capsys):
    seen = []
    stub = types.ModuleType("qh7_bundle")
    stub.extract = lambda path, outdir: seen.append((path, outdir)) or ["a", "b"]
    monkeypatch.setitem(sys.modules, "qh7_bundle", stub)
    p = tmp_path / "b.qh7"
    p.write_bytes(qh7.MAGIC + b"\x0c" + qh7.pack({"manifest": b"[]"})[0])
    qh7.decompress(str(p), str(tmp_path / "dir"))
    assert seen == [(str(p), str(tmp_path / "dir"))]
    assert capsys.readouterr().out == f"[bundle] extracted 2 entries -> {tmp_path / 'dir'}\n"


def test_queryable_streaming(tmp_path, capsys):
    src, out, back = tmp_path / "t.csv", tmp_path / "o.qh7", tmp_path / "b"
    src.write_bytes(b"a,b\n1,x\n2,y\n")
    n = qh7.compress_queryable_streaming("qcolumnar", str(src), str(out), row_group=2)
    assert n == out.stat().st_size and out.read_bytes()[4] == 7
    assert capsys.readouterr().out.splitlines()[0] == "[qcolumnar stream] t.csv"
    qh7.decompress(str(out), str(back))
    assert back.read_bytes() == src.read_bytes()


# ---- framed streaming file --------------------------------------------------------------

@pytest.mark.parametrize("data,chunk,frames", [
    (b"a 1\nb 2\nc 3\n", 3, 1), (b"a 1\nb 2\nc 3\nd 4\n", 3, 2), (b"a 1\r\nb 2", 1, 2),
    (b"x\n\n\ny", 0, 4), (b"\n", 5, 1),
])
def test_stream_frames(tmp_path, capsys, data, chunk, frames):
    src, out, back = tmp_path / "s", tmp_path / "o", tmp_path / "b"
    src.write_bytes(data)
    qh7.compress_stream("log", str(src), str(out), chunk_lines=chunk)
    assert f"({frames} frames x {chunk:,} lines" in capsys.readouterr().out
    qh7.decompress(str(out), str(back))
    assert back.read_bytes() == data


def test_stream_from_an_open_stream_and_stored_frames(tmp_path, capsys):
    out, back = tmp_path / "o", tmp_path / "b"
    data = b"".join(os.urandom(20).replace(b"\n", b"") + b"\n" for _ in range(10))
    s = io.BytesIO(data)
    qh7.compress_stream("log", s, str(out), chunk_lines=5, backend=2)
    assert not s.closed
    assert capsys.readouterr().out.startswith("[log/stream] stream\n")
    qh7.compress_stream("log", io.BytesIO(data), str(out), chunk_lines=5, backend=2, label="")
    assert capsys.readouterr().out.startswith("[log/stream] stream\n")
    blob = out.read_bytes()
    first = b"".join(line + b"\n" for line in data.split(b"\n")[:5])
    assert blob[6] == len(first) + 2 and blob[7:9 + len(first)] == b"\x01\x02" + first  # raw frame, stored
    qh7.decompress(str(out), str(back))
    assert back.read_bytes() == data
    with pytest.raises(ValueError, match=r"^domain 'jsondoc' does not support streaming \(use \['columnar', "
                                         r"'json', 'log', 'ssh', 'vcf'\]\)$"):
        qh7.compress_stream("jsondoc", str(out), str(tmp_path / "never"))
    assert not (tmp_path / "never").exists()


def test_chunker_and_lines(tmp_path):
    p = tmp_path / "s"
    p.write_bytes(b"a\nb\nc")
    assert list(qh7._line_chunks(str(p), 2)) == [b"a\nb\n", b"c"]
    assert list(qh7._line_chunks([b"a\n", b"b\n", b"c"], 0)) == [b"a\n", b"b\n", b"c"]
    assert qh7._chunk_to_lines(b"a\r\n\xe9\n") == (["a\r", "\xe9"], True)
    assert qh7._chunk_to_lines(b"a\nb") == (["a", "b"], False)
    with pytest.raises(FileNotFoundError):
        next(iter(qh7._line_chunks(str(tmp_path / "missing"), 2)))


def test_decompress_stream_without_expected(tmp_path, capsys):
    # Every framed file ends with its trailer: a blob without one is a cut copy.
    src, out, back = tmp_path / "s", tmp_path / "o", tmp_path / "b"
    src.write_bytes(b"q 1\n")
    qh7.compress_stream("log", str(src), str(out))
    back.write_bytes(b"stale")
    with pytest.raises(E, match=r"^damaged archive: no integrity trailer \(the file is cut\)$"):
        qh7.decompress_stream(out.read_bytes()[:-36], str(back))
    assert back.read_bytes() == b"stale"


# ---- sniffing and selection -------------------------------------------------------------

SNIFF = [
    (b"", ("log", None)), (b"  \n\t \n", ("log", None)),
    (b"\0" * 128 + b"DICM", ("dicom", None)), (b"\0" * 127 + b"DICM", ("log", None)),
    (b"\x93NUMPY text, text, text\na,b\nc,d\n", ("embed", None)),
    (b"\n  ##fileformat=VCFv4.2\n", ("vcf", None)),
    (b'{"a": 1}\n{"b": 2}\n', ("ndjson", None)), (b'{"a": 1}', ("jsondoc", None)),
    (b"[1, 2, 3]", ("jsondoc", None)), (b'{"a":1}\n{"b":2}\n[3]\n', ("jsondoc", None)),
    (b"[1, 2]\n[3, 4]\n[5, 6]\n", ("table", ",")),
    (b'{"k": "' + b"x" * 70000 + b'"}', ("jsondoc", None)),
    (b"[Sun Dec 04] [notice] a\n[Sun Dec 04] [error] b\n[Sun] c\n", ("log", None)),
    (b"a,b\nc,d\n", ("log", None)), (b"a,b;c\nd,e;f\ng,h;i\n", ("table", ",")),
    (b"a,b,c|d\ne,f,g|h\ni,j,k|l\n", ("table", ",")),
    (b"a\tb\n" * 4 + b"c\n" * 6, ("log", None)),
    (b"a,b\nc,d\ne;;f\n", ("table", ",")),
    (b"\tx\n\ty\n\tz\n", ("table", "\t")),
    (b"x\n" * 200 + b"a,b\n" * 5, ("log", None)),
    (b"NaN", ("log", None)), (b"[NaN, Infinity]", ("jsondoc", None)),
    # markup is no table, however its indentation lines up
    (b"<?xml version='1.0'?>\n<osm>\n\t<node id='1'/>\n\t<node id='2'/>\n\t<node id='3'/>\n</osm>\n", ("log", None)),
    (b"  <osm version='0.6'>\n\t<node/>\n\t<node/>\n\t<node/>\n", ("log", None)),
    (b"<a,b\n<c,d\n<e,f\n", ("table", ",")), (b"<b>x</b>,1\n<i>y</i>,2\n<u>z</u>,3\n", ("table", ",")),
]


@pytest.mark.parametrize("content,want", SNIFF)
def test_detect_family(tmp_path, content, want):
    p = tmp_path / "f"
    p.write_bytes(content)
    assert qh7.detect_family(str(p)) == want


def test_detect_family_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        qh7.detect_family(str(tmp_path / "none"))


@pytest.fixture
def tmpdir_for_slices(tmp_path, monkeypatch):
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d


@pytest.mark.parametrize("sizes,want", [
    ({"columnar": 1000, "qcolumnar": 1100}, "qcolumnar"), ({"columnar": 1000, "qcolumnar": 1101}, "columnar"),
    ({"columnar": 1000, "qcolumnar": 1000}, "qcolumnar"), ({"columnar": None, "qcolumnar": None}, "columnar"),
    ({"columnar": None, "qcolumnar": 5}, "qcolumnar"),
])
def test_auto_select_trials(tmp_path, monkeypatch, tmpdir_for_slices, sizes, want):
    p = tmp_path / "t.csv"
    p.write_bytes(b"a,b\n1,2\n3,4\n")
    seen = []
    monkeypatch.setattr(qh7, "_trial_size", lambda d, path, delim: seen.append((d, delim)) or sizes[d])
    assert qh7.auto_select(str(p)) == (want, ",")
    assert seen == [("columnar", ","), ("qcolumnar", ",")]
    assert list(tmpdir_for_slices.iterdir()) == []


@pytest.mark.parametrize("content,optimize,want,trials", [
    (b"a,b\n1,2\n3,4\n", "query", ("qcolumnar", ","), []),
    (b'{"a": 1}\n{"b": 2}\n', "size", ("json", None), ["json", "jsondoc"]),
    (b'{"a": 1}\n{"b": 2}\n', "query", ("qjson", None), ["qjson", "qjson2"]),  # a tie: "qjson" first
    (b"plain log line\nanother\n", "size", ("log", None), []),
    (b"Dec 10 sshd[24]: x\n", "size", ("log", None), ["log", "ssh"]),  # a tie: "log" before "ssh"
    (b"##fileformat=VCF\n", "query", ("vcf", None), []),
])
def test_auto_select_candidates(tmp_path, monkeypatch, tmpdir_for_slices, content, optimize, want, trials):
    p = tmp_path / "f"
    p.write_bytes(content)
    seen = []
    monkeypatch.setattr(qh7, "_trial_size", lambda d, path, delim: seen.append(d) or {"log": 9, "ssh": 9, "json": 9}.get(d, 10))
    assert qh7.auto_select(str(p), optimize) == want
    assert seen == trials and list(tmpdir_for_slices.iterdir()) == []


def test_auto_select_interrupted_trial_removes_the_slice(tmp_path, monkeypatch, tmpdir_for_slices):
    p = tmp_path / "t.csv"
    p.write_bytes(b"a,b\n1,2\n3,4\n")

    def boom(*a):
        raise KeyboardInterrupt
    monkeypatch.setattr(qh7, "_trial_size", boom)
    with pytest.raises(KeyboardInterrupt):
        qh7.auto_select(str(p))
    assert list(tmpdir_for_slices.iterdir()) == []


@pytest.mark.parametrize("content,cap,want", [
    (b"abc\ndef\nghi", 100, b"abc\ndef\nghi"), (b"abc\ndef\nghi", 9, b"abc\ndef"),
    (b"abcdefghij", 4, b"abcd"), (b"\nabcdefg", 4, b"\nabc"),
])
def test_newline_slice(tmp_path, tmpdir_for_slices, content, cap, want):
    p = tmp_path / "f"
    p.write_bytes(content)
    s = qh7._newline_slice_to_tmp(str(p), cap)
    try:
        assert s.endswith(".qh7autosel") and open(s, "rb").read() == want
        assert os.stat(s).st_mode & 0o777 == 0o600
    finally:
        os.unlink(s)


def test_trial_size(tmp_path):
    p = tmp_path / "t.log"
    p.write_bytes(DATA)
    size = qh7._trial_size("log", str(p), None)
    assert size == min(4 + 1 + len(qh7.pack(qh7.make_codec("log").encode(str(p))[0], 6)[0]),
                       4 + 2 + len(lzma.compress(DATA, preset=6)))
    assert qh7._trial_size("nope", str(p), None) is None
    assert qh7._trial_size("log", str(tmp_path / "missing"), None) is None


# ---- damaged archives -------------------------------------------------------------------

@pytest.mark.parametrize("domain,maker", [("log", "compress"), ("jsondoc", "compress"), ("osm", "compress"),
                                          ("embed", "compress"), ("log", "compress_stream")])
def test_damaged_archives_raise_never_crash(tmp_path, capsys, domain, maker):
    src = tmp_path / "s"
    src.write_bytes(b"".join(b'<n id="%d" v="k%d"/> {"a": %d}\n' % (i, i % 7, i) for i in range(300)))
    out = tmp_path / "o"
    if maker == "compress":
        streams, _, data = qh7.make_codec(domain).encode(str(src))
        arch = qh7._append_integrity(qh7.MAGIC + bytes([qh7.CODEC_ID[domain]]) + qh7.pack(streams)[0], data)
    else:
        qh7.compress_stream(domain, str(src), str(out), chunk_lines=100)
        arch = out.read_bytes()
    rng = random.Random(3)
    bad = tmp_path / "bad"
    for i in range(150):
        b = bytearray(arch)
        if i % 3 == 0:
            b = b[:rng.randrange(len(b))]
        else:
            for _ in range(1 + i % 4):
                b[rng.randrange(len(b) - 36)] = rng.randrange(256)
            b = b[:-36]  # no trailer: the decoder itself must catch the damage or decode something
        bad.write_bytes(bytes(b))
        try:
            qh7.decompress(str(bad), str(tmp_path / "x"))
        except (ValueError, KeyError, IndexError, OverflowError):
            pass
    capsys.readouterr()
