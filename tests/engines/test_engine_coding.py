"""Back-ends and integer coding that both signal engines hold, each its own copy."""
import bz2
import lzma
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import qh7_optimize

try:
    import qh7_video
except ImportError:  # built separately
    qh7_video = None

ENGINES = [qh7_optimize] + ([qh7_video] if qh7_video else [])
I64 = st.integers(-2**63, 2**63 - 1)
I64_EDGES = st.one_of(I64, st.sampled_from([-2**63, -2**63 + 1, -2**62 - 1, -2**62, 2**62 - 1, 2**62, 2**63 - 1, -1, 0, 1]))


def unvarint(mod, buf, n):
    return mod._unvarint(buf, n) if mod is qh7_optimize else mod._unvarint(buf, n, 0)


@pytest.mark.parametrize("mod", ENGINES)
@pytest.mark.parametrize("values, hexed", [
    ([0, -1, 1, 64, -65], "00010280018101"),
    ([-2**63], "ff" * 9 + "01"),
    ([2**63 - 1], "fe" + "ff" * 8 + "01"),
    ([[1, 2], [3, 4]], "02040608"),
    ([], ""),
])
def test_varint_layout(mod, values, hexed):
    assert mod._varint(values).hex() == hexed


@pytest.mark.parametrize("mod", ENGINES)
@given(st.lists(I64_EDGES, max_size=60))
def test_varint_round_trip(mod, values):
    buf = mod._varint(np.array(values, dtype=np.int64))
    got, used = unvarint(mod, buf + b"\x07", len(values))
    assert got.dtype == np.int64 and got.tolist() == values and used == len(buf)


def test_unvarint_start_positions():
    assert [a.tolist() for a in [qh7_optimize._unvarint(bytes.fromhex("050607"), 2)[0]]] == [[-3, 3]]
    assert qh7_optimize._unvarint(bytes.fromhex("050607"), 2)[1] == 2
    if qh7_video:
        vals, nxt = qh7_video._unvarint(bytes.fromhex("050607"), 1, 2)
        assert vals.tolist() == [-4] and nxt == 3


@pytest.mark.parametrize("mod", ENGINES)
@pytest.mark.parametrize("buf, n, err", [
    (b"\x80", 1, IndexError),                      # continuation bit on the last byte
    (b"\xff" * 9 + b"\x02", 1, OverflowError),     # 65 bits
    (b"\x01", 2, IndexError),                      # fewer bytes than values: refused before reading
    (b"", 2**40, IndexError),
    (b"\x00", -1, ValueError),
])
def test_unvarint_errors(mod, buf, n, err):
    with pytest.raises(err):
        unvarint(mod, buf, n)


@pytest.mark.parametrize("mod", ENGINES)
def test_unvarint_over_long_forms_and_zero_count(mod):
    assert unvarint(mod, b"\x81\x80\x00", 1)[0].tolist() == [-1]
    assert unvarint(mod, b"\xff" * 9 + b"\x01", 1)[0].tolist() == [-2**63]
    vals, used = unvarint(mod, b"\x05", 0)
    assert vals.tolist() == [] and used == 0


@pytest.mark.parametrize("mod", ENGINES)
def test_zigzag_mapping(mod):
    v = np.array([0, -1, 1, -2, 2**63 - 1, -2**63], dtype=np.int64)
    z = mod._zig(v)
    assert z.dtype == np.uint64 and z.tolist() == [0, 1, 2, 3, 2**64 - 2, 2**64 - 1]
    back = mod._unzig(z)
    assert back.dtype == np.int64 and back.tolist() == v.tolist()
    assert mod._unzig(z.view(np.int64)).tolist() == v.tolist()  # signed with the same bits
    assert mod._zig(np.array([[1, -1]], dtype=np.int8)).shape == (1, 2)


def raw_lzma(data, preset):
    return lzma.compress(data, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": preset}])


@settings(max_examples=25, deadline=None)
@given(st.binary(max_size=3000) | st.builds(lambda b, k: b * k, st.binary(min_size=1, max_size=40), st.integers(1, 200)))
def test_backends_match_the_interpreters_libraries(data):
    assert qh7_optimize._xz_c(data) == raw_lzma(data, 9 | lzma.PRESET_EXTREME)
    assert qh7_optimize._bz_c(data) == bz2.compress(data, 9)
    assert qh7_optimize._zl_c(data) == zlib.compress(data, 9)
    if qh7_video:
        assert qh7_video._xz_c(data) == raw_lzma(data, 9)
        assert qh7_video._bz_c(data) == bz2.compress(data, 9)
        assert qh7_video._zl_c(data) == zlib.compress(data, 9)
    for mod in ENGINES:
        for entry in mod.CODECS.values():
            comp, decomp = entry[-2], entry[-1]
            assert decomp(comp(data)) == data


@pytest.mark.parametrize("mod", ENGINES)
@pytest.mark.parametrize("size", [1023, 1024, 1025, 2048, 4096, 65536, 131072])
@pytest.mark.parametrize("fill", ["zeros", "noise"])
def test_backends_round_trip_at_buffer_boundaries(mod, size, fill):
    # Outputs that fill the decoder's growing buffer exactly at the end of the frame.
    data = bytes(size) if fill == "zeros" else np.random.default_rng(size).bytes(size)
    for entry in mod.CODECS.values():
        comp, decomp = entry[-2], entry[-1]
        assert decomp(comp(data)) == data


@pytest.mark.parametrize("mod", ENGINES)
def test_backend_table(mod):
    assert sorted(mod.CODECS) == [0, 1, 2, 3, 4] and mod._AVAIL == [0, 2, 3, 1, 4]
    assert mod._zstd and mod._brotli
    if mod is qh7_optimize:
        assert [mod.CODECS[i][0] for i in range(5)] == ["xz", "zstd", "bz2", "zlib", "brotli"]
    else:
        assert all(len(e) == 2 for e in mod.CODECS.values())


def zstd_frame_declaring(size):
    # Frame header: magic, descriptor (8-byte content size, single segment), the size, then one
    # last raw block of 3 bytes: far less than declared.
    return (b"\x28\xb5\x2f\xfd" + bytes([0xE0]) + struct.pack("<Q", size)
            + (3 << 3 | 0 << 1 | 1).to_bytes(3, "little") + b"abc")


@pytest.mark.parametrize("mod", ENGINES)
@pytest.mark.parametrize("name, blob, err", [
    ("_xz_d", b"\x02\x00\x05hello", lzma.LZMAError),
    ("_xz_d", b"\xe0garbage", lzma.LZMAError),
    ("_bz_d", b"BZh9" + b"\x00" * 20, OSError),
    ("_bz_d", bz2.compress(b"x" * 100)[:-5], ValueError),
    ("_zl_d", b"\x00\x01garbage", zlib.error),
    ("_zl_d", zlib.compress(b"y" * 100)[:-3], zlib.error),
    ("_br_d", b"\xff\xff\xff\xff", ValueError),
    ("_zs_d", zstd_frame_declaring(2**40), ValueError),
    ("_zs_d", b"", ValueError),
])
def test_damaged_streams_raise_the_library_error(mod, name, blob, err):
    with pytest.raises(err):
        getattr(mod, name)(blob)


@pytest.mark.parametrize("mod", ENGINES)
def test_decoders_stop_at_the_stream_cap(mod, monkeypatch):
    data = b"z" * 5000
    monkeypatch.setattr(mod, "_MAX_STREAM", 4999)
    for comp, decomp in (e[-2:] for e in mod.CODECS.values()):
        with pytest.raises(ValueError, match="decoded size exceeds ceiling"):
            decomp(comp(data))
    monkeypatch.setattr(mod, "_MAX_STREAM", 5000)
    assert all(e[-1](e[-2](data)) == data for e in mod.CODECS.values())


def test_magic_checks_are_assertions_skipped_under_O():
    if qh7_video is None:
        pytest.skip("qh7_video not built")
    code = (
        "import numpy as np, qh7_optimize as q, qh7_video as v\n"
        "b = q.compress_column([1, 2, 3])\n"
        "print(q.decompress_column(b'XXXX' + b[4:])[0].tolist())\n"
        "f = v.encode_frames([np.arange(6).reshape(2, 3)])\n"
        "print(len(v.decode_frames(b'XXXX' + f[4:])))\n"
    )
    r = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["[1, 2, 3]", "1"]
