"""A framed streaming archive that lost its end (cut at a frame boundary, inside a frame, inside the
trailer, or down to its header) never decompresses to a prefix with status 0."""
import pytest

import qh7
from cli_helpers import run

LINES = b"".join(b"row %d value %d\n" % (i, i * 7 % 1000) for i in range(3000))


def frame_ends(blob):
    """Offsets just after the header and after each frame of a framed file (trailer excluded)."""
    _, pos = qh7.decode_varint(blob, 5)
    ends = [pos]
    while pos < len(blob) - 36:
        n, pos = qh7.decode_varint(blob, pos)
        pos += n
        ends.append(pos)
    return ends


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    d = tmp_path_factory.mktemp("cut")
    (d / "in.log").write_bytes(LINES)
    qh7.main(["compress", "log", str(d / "in.log"), str(d / "s.qh7"), "--stream", "--chunk-lines", "1000"])
    blob = (d / "s.qh7").read_bytes()
    ends = frame_ends(blob)
    assert ends[0] == 7 and len(ends) == 4 and ends[-1] == len(blob) - 36
    return blob, ends


@pytest.mark.parametrize("cut", ["after-first-frame", "after-last-frame", "header-only", "inside-frame",
                                 "inside-trailer"])
def test_cut_stream_fails_and_leaves_the_old_output(capsys, tmp_path, archive, cut):
    blob, ends = archive
    size = {"after-first-frame": ends[1], "after-last-frame": ends[-1], "header-only": ends[0],
            "inside-frame": ends[1] + 10, "inside-trailer": len(blob) - 1}[cut]
    (tmp_path / "cut.qh7").write_bytes(blob[:size])
    out = tmp_path / "out.log"
    out.write_bytes(b"an older file of that name")
    rc, _, err = run(capsys, "decompress", tmp_path / "cut.qh7", out)
    assert rc == 2
    assert err == "qh7: error: damaged archive: no integrity trailer (the file is cut)\n"
    assert out.read_bytes() == b"an older file of that name"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cut.qh7", "out.log"]


def test_whole_stream_still_restores(capsys, tmp_path, archive):
    (tmp_path / "s.qh7").write_bytes(archive[0])
    rc, out, _ = run(capsys, "decompress", tmp_path / "s.qh7", tmp_path / "back")
    assert rc == 0 and "integrity: SHA-256 verified" in out
    assert (tmp_path / "back").read_bytes() == LINES
