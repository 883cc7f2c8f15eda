"""A decompress that fails keeps what was at the output path, whatever kind of name it is; a RAW
zstd body far past the ceiling fails at once with one line and never eats memory."""
import hashlib
import os
import resource
import struct
import subprocess
import sys
import textwrap

import pytest

import qh7

DATA = b"".join(b"2024-05-01 10:%02d:%02d INFO worker %d finished job %d\n" % (i // 60, i % 60, i % 7, i)
                for i in range(3000))
OLD = b"the previous contents\n"


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    d = tmp_path_factory.mktemp("bad")
    (d / "src.log").write_bytes(DATA)
    qh7.compress("log", str(d / "src.log"), str(d / "a.qh7"), quiet=True)
    qh7.compress_stream("log", str(d / "src.log"), str(d / "s.qh7"), chunk_lines=1000)
    a, s = (d / "a.qh7").read_bytes(), (d / "s.qh7").read_bytes()

    def flip(blob, at):
        b = bytearray(blob)
        b[at] ^= 0x40
        return bytes(b)

    bad = {
        "digest-flipped": flip(a, -5),
        "stream-digest-flipped": flip(s, -5),
        "stream-cut": s[: len(s) // 2],
        "body-flipped": flip(a, len(a) // 2),
        "stream-body-flipped": flip(s, len(s) // 2),
    }
    for name, blob in bad.items():
        (d / f"{name}.qh7").write_bytes(blob)
    return d


def make_output(tmp_path, kind):
    """The name to decompress to, and the file whose bytes must survive."""
    real = tmp_path / "real.log"
    real.write_bytes(OLD)
    if kind == "regular":
        return real, real
    if kind == "symlink":
        link = tmp_path / "link.log"
        link.symlink_to("real.log")
        return link, real
    other = tmp_path / "other.log"
    os.link(real, other)
    return other, real


@pytest.mark.parametrize("kind", ["regular", "symlink", "hardlink"])
@pytest.mark.parametrize("damage", ["digest-flipped", "stream-digest-flipped", "stream-cut", "body-flipped",
                                    "stream-body-flipped"])
def test_failed_decompress_keeps_the_previous_bytes(archives, tmp_path, kind, damage):
    out, real = make_output(tmp_path, kind)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(Exception):
        qh7.decompress(str(archives / f"{damage}.qh7"), str(out))
    assert real.read_bytes() == OLD and out.read_bytes() == OLD
    assert sorted(os.listdir(tmp_path)) == before  # no temporary left behind
    if kind == "symlink":
        assert out.is_symlink()
    if kind == "hardlink":
        assert os.stat(real).st_nlink == 2


@pytest.mark.parametrize("damage", ["digest-flipped", "stream-cut"])
def test_command_line_failure_keeps_the_previous_bytes(archives, tmp_path, damage):
    out, real = make_output(tmp_path, "symlink")
    r = subprocess.run([sys.executable, "-m", "qh7", "decompress", str(archives / f"{damage}.qh7"), str(out)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0 and len(r.stderr.splitlines()) == 1
    assert real.read_bytes() == OLD and out.is_symlink()


def test_good_archive_still_replaces_every_kind(archives, tmp_path):
    for kind in ("regular", "symlink", "hardlink"):
        d = tmp_path / kind
        d.mkdir()
        out, real = make_output(d, kind)
        qh7.decompress(str(archives / "s.qh7"), str(out))
        assert real.read_bytes() == DATA


# ---- a RAW zstd body past the ceiling ----------------------------------------------------------

def rle_frame(total, declare):
    """A zstd frame of `total` zero bytes as RLE blocks of 128 KiB (four bytes of input each)."""
    head = struct.pack("<I", 0xFD2FB528) + bytes([0xC0 if declare else 0x00, (17 - 10) << 3])
    if declare:
        head += struct.pack("<Q", total)
    out, left = bytearray(head), total
    while left:
        n = min(1 << 17, left)
        left -= n
        out += ((left == 0) | (1 << 1) | (n << 3)).to_bytes(3, "little") + b"\0"
    return bytes(out)


def trailer(data=None):
    """The integrity trailer every archive ends with: the digest of `data` (zeros when the test
    never gets as far as comparing it)."""
    return (hashlib.sha256(data).digest() if data is not None else bytes(32)) + qh7.INTEG_MAGIC


def raw_archive(path, frame, data=None):
    path.write_bytes(qh7.MAGIC + bytes([qh7.RAW_ID, qh7.B_ZSTD]) + frame + trailer(data))


def limited(code, timeout=120):
    """Runs Python code in a child whose address space is limited to 1 GB."""
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          preexec_fn=cap)


def test_declared_size_past_the_ceiling_fails_before_decoding(tmp_path):
    arch = tmp_path / "bomb.qh7"
    raw_archive(arch, rle_frame(int(4.5 * (1 << 30)), declare=True))  # 4.5 GiB of zeros in ~150 KB
    out = tmp_path / "out.log"
    out.write_bytes(OLD)
    r = limited(f"import sys, qh7; sys.argv = ['qh7', 'decompress', {str(arch)!r}, {str(out)!r}]; "
                "sys.exit(qh7._entry())")
    assert r.returncode == 1, r.stderr
    assert r.stderr.splitlines() == ["error: raw: decoded size exceeds ceiling"]
    assert out.read_bytes() == OLD and sorted(os.listdir(tmp_path)) == ["bomb.qh7", "out.log"]


def test_undeclared_frame_streams_and_stops_at_the_ceiling(tmp_path):
    arch = tmp_path / "big.qh7"
    raw_archive(arch, rle_frame(96 << 20, declare=False), bytes(96 << 20))
    code = textwrap.dedent(f"""
        import os, qh7
        qh7._MAX_DECODE_OUT = 64 << 20
        try:
            qh7.decompress({str(arch)!r}, {str(tmp_path / 'a')!r})
        except qh7.QH7Error as e:
            print("refused:", e)
        qh7._MAX_DECODE_OUT = 1 << 32
        qh7.decompress({str(arch)!r}, {str(tmp_path / 'b')!r})
        print(os.path.getsize({str(tmp_path / 'b')!r}))
    """)
    r = limited(code)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "refused: raw: decoded size exceeds ceiling" in lines and lines[-1] == str(96 << 20)
    assert sorted(os.listdir(tmp_path)) == ["b", "big.qh7"]


def test_raw_zstd_round_trip_and_damage(tmp_path):
    arch = tmp_path / "r.qh7"
    raw_archive(arch, rle_frame(300_000, declare=True), bytes(300_000))
    qh7.decompress(str(arch), str(tmp_path / "z"))
    assert (tmp_path / "z").read_bytes() == bytes(300_000)
    raw_archive(arch, rle_frame(300_000, declare=True)[:-3])
    with pytest.raises(qh7.QH7Error, match="^corrupt zstd stream$"):
        qh7.decompress(str(arch), str(tmp_path / "y"))
    assert not (tmp_path / "y").exists()


def test_memory_running_out_is_not_called_damage(tmp_path):
    # A container whose one stream is a zstd frame of 3 GiB of zeros (under the back-end ceiling):
    # the child's address space cannot hold it, and the command says memory ran out.
    frame = rle_frame(3 << 30, declare=True)
    name = b"body"
    packed = bytes([1, len(name)]) + name + bytes([qh7.B_ZSTD]) + qh7.encode_varint(len(frame)) + frame
    arch = tmp_path / "big.qh7"
    arch.write_bytes(qh7.MAGIC + bytes([qh7.CODEC_ID["log"]]) + packed + trailer())
    r = limited(f"import sys, qh7; sys.argv = ['qh7', 'decompress', {str(arch)!r}, {str(tmp_path / 'o')!r}]; "
                "sys.exit(qh7._entry())")
    assert r.returncode == 1, r.stderr
    assert r.stderr.splitlines() == [f"error: MemoryError: not enough memory to decode {arch}"]
    assert sorted(os.listdir(tmp_path)) == ["big.qh7"]


def test_raw_xz_streams_under_the_ceiling(tmp_path, monkeypatch):
    import lzma
    data = b"".join(b"line %d of a raw body\n" % i for i in range(200_000))
    arch = tmp_path / "x.qh7"
    arch.write_bytes(qh7.MAGIC + bytes([qh7.RAW_ID, qh7.B_XZ]) + lzma.compress(data) + trailer(data))
    qh7.decompress(str(arch), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == data
    monkeypatch.setattr(qh7, "_MAX_DECODE_OUT", len(data) - 1)
    with pytest.raises(qh7.QH7Error, match="^raw: decoded size exceeds ceiling$"):
        qh7.decompress(str(arch), str(tmp_path / "back"))
    monkeypatch.setattr(qh7, "_MAX_DECODE_OUT", 1 << 32)
    cut = tmp_path / "cut.qh7"
    cut.write_bytes(arch.read_bytes()[:-76] + trailer(data))  # the body cut, its trailer kept
    with pytest.raises(qh7.QH7Error, match=r"^corrupt backend stream \(LZMAError\)$"):
        qh7.decompress(str(cut), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == data
    assert sorted(os.listdir(tmp_path)) == ["back", "cut.qh7", "x.qh7"]
