"""Frame sources of qh7_media: the Y4M luma reader and video files through imageio."""
import shutil
import subprocess

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from PIL import Image

import qh7_media as M
from conftest import shared_file

CHROMA = {  # tag -> chroma bytes per frame for W, H
    None: lambda w, h: 2 * ((w + 1) // 2) * ((h + 1) // 2),
    "420jpeg": lambda w, h: 2 * ((w + 1) // 2) * ((h + 1) // 2),
    "420paldv": lambda w, h: 2 * ((w + 1) // 2) * ((h + 1) // 2),
    "422": lambda w, h: 2 * ((w + 1) // 2) * h,
    "444": lambda w, h: 2 * w * h,
    "444alpha": lambda w, h: 3 * w * h,
    "411": lambda w, h: 2 * ((w + 3) // 4) * h,
    "mono": lambda w, h: 0,
}


def y4m(w, h, lumas, tag=None, frame_line=b"FRAME\n", tail=b""):
    head = b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1" % (w, h) + (b" C" + tag.encode() if tag else b"") + b"\n"
    body = b"".join(frame_line + bytes(l) + bytes([128]) * CHROMA[tag](w, h) for l in lumas)
    return head + body + tail


def lumas(n, w, h, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, (h, w), dtype=np.uint8) for _ in range(n)]


# ---- Y4M -------------------------------------------------------------------------------------------------

@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.sampled_from(list(CHROMA)), st.integers(1, 9), st.integers(1, 9), st.integers(0, 4),
       st.sampled_from([b"FRAME\n", b"FRAME Ixyz\n"]))
def test_y4m_luma_frames(tmp_path, tag, w, h, n, frame_line):
    src = lumas(n, w, h, seed=w * h + n)
    p = tmp_path / "v.y4m"
    p.write_bytes(y4m(w, h, src, tag, frame_line))
    got = M.frames_from_video(str(p))
    assert len(got) == n
    for a, b in zip(got, src):
        assert a.dtype == np.uint8 and a.shape == (h, w) and np.array_equal(a, b)
        assert not a.flags.writeable


def test_y4m_frame_limit_and_step(tmp_path):
    p = tmp_path / "long.Y4M"
    src = lumas(121, 4, 2)
    p.write_bytes(y4m(4, 2, src))
    got = M.frames_from_video(str(p))
    assert len(got) == 120 and np.array_equal(got[-1], src[119])
    assert M.frames_from_video(str(p), max_frames=0) == []
    assert len(M.frames_from_video(str(p), 5, every=3)) == 5


@pytest.mark.parametrize("tail,n", [(b"\n", 3), (b"garbage", 3), (b"FRAME\n" + bytes(7), None), (b"", 3)])
def test_y4m_end_of_file(tmp_path, tail, n):
    p = tmp_path / "e.y4m"
    p.write_bytes(y4m(4, 2, lumas(3, 4, 2), tail=tail))
    if n is None:   # a luma plane cut short
        with pytest.raises(ValueError):
            M.frames_from_video(str(p))
    else:
        assert len(M.frames_from_video(str(p))) == n


def test_y4m_chroma_cut_keeps_the_last_frame(tmp_path):
    p = tmp_path / "c.y4m"
    p.write_bytes(y4m(4, 2, lumas(2, 4, 2))[:-3])
    assert len(M.frames_from_video(str(p))) == 2


@pytest.mark.parametrize("header", [
    b"YUV4MPEG2 H4 F25:1\n",                 # no width
    b"YUV4MPEG2 W4 F25:1\n",                 # no height
    b"YUV4MPEG2 W4 H4 C420p10\n",            # high bit depth
    b"YUV4MPEG2 W4 H4 Cmono12\n",
    b"YUV4MPEG2 W4 H4 Cweird\n",             # unknown colour space
])
def test_y4m_refused_headers(tmp_path, header):
    p = tmp_path / "h.y4m"
    p.write_bytes(header + b"FRAME\n" + bytes(64))
    with pytest.raises(ValueError):
        M.frames_from_video(str(p))


def test_y4m_huge_declared_size_allocates_nothing(tmp_path):
    p = tmp_path / "huge.y4m"
    p.write_bytes(b"YUV4MPEG2 W99999999999 H99999999999\nFRAME\n" + bytes(100))
    with pytest.raises(ValueError):
        M.frames_from_video(str(p))
    p.write_bytes(b"YUV4MPEG2 W99999999999 H99999999999\n")
    assert M.frames_from_video(str(p)) == []


def test_shared_y4m_files():
    p = shared_file("video/libavif_y4m/webp_logo_animated.y4m")
    data = p.read_bytes()
    got = M.frames_from_video(str(p))
    assert len(got) == 19 and got[0].shape == (80, 80)
    start = data.index(b"\n") + 1 + len(b"FRAME\n")
    assert got[0].tobytes() == data[start:start + 6400]
    step = len(b"FRAME\n") + 3 * 6400
    assert got[18].tobytes() == data[start + 18 * step:start + 18 * step + 6400]
    with pytest.raises(ValueError, match="10-bit"):
        M.frames_from_video(str(shared_file("video/libavif_y4m/cosmos1650_yuv444_10bpc_p3pq.y4m")))


# ---- other video files ----------------------------------------------------------------------------------

def ffmpeg_exe():
    exe = shutil.which("ffmpeg")
    if exe:
        return exe
    try:
        import imageio_ffmpeg
        return imageio_ffmpeg.get_ffmpeg_exe()
    except Exception:
        pytest.skip("no ffmpeg")


@pytest.fixture(scope="module")
def mp4(tmp_path_factory):
    """Ten 32x32 frames whose grey level tells their position (40 + 20 i)."""
    p = tmp_path_factory.mktemp("mp4") / "ten.mp4"
    raw = b"".join(bytes([40 + 20 * i]) * (32 * 32) for i in range(10))
    r = subprocess.run([ffmpeg_exe(), "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray", "-s", "32x32",
                        "-r", "10", "-i", "-", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p", str(p)],
                       input=raw, capture_output=True, timeout=120)
    if r.returncode != 0:
        pytest.skip("ffmpeg cannot write mp4: " + r.stderr.decode(errors="replace")[-200:])
    return p


def levels(frames):
    return [round((float(f.mean()) - 40) / 20) for f in frames]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kwargs,want", [
    (dict(), list(range(10))),
    (dict(every=3), [0, 3, 6, 9]),
    (dict(max_frames=2, every=3), [0, 3]),
    (dict(max_frames=0), [0]),
])
def test_video_frames(mp4, kwargs, want):
    got = M.frames_from_video(str(mp4), **kwargs)
    assert levels(got) == want
    assert all(f.shape == (32, 32, 3) for f in got)


@pytest.mark.timeout(120)
def test_video_zero_step(mp4):
    with pytest.raises(ZeroDivisionError):
        M.frames_from_video(str(mp4), every=0)


@pytest.mark.parametrize("mode,shape", [("RGBA", (3, 4, 3)), ("L", (3, 4)), ("RGB", (3, 4, 3))])
def test_image_files_through_imageio(tmp_path, mode, shape):
    p = tmp_path / "pic.png"
    Image.new(mode, (4, 3)).save(p)
    (got,) = M.frames_from_video(str(p))
    assert got.shape == shape


def test_missing_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        M.frames_from_video(str(tmp_path / "nope.y4m"))
