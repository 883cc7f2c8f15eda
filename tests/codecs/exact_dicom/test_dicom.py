import io
import subprocess
import sys
import threading

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import exact_dicom
import qh7_core
from conftest import SHARED_DATA, shared_file, stream_directory, xz_stream

pydicom = pytest.importorskip("pydicom")
from pydicom.dataset import Dataset, FileMetaDataset  # noqa: E402
from pydicom.uid import ExplicitVRLittleEndian, generate_uid  # noqa: E402

D = exact_dicom.LosslessDICOM


def make_dicom(arr, bits=16, samples=1, rows=True, pixel=None, frames=None):
    meta = FileMetaDataset()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    if rows:
        ds.Rows = arr.shape[0]
    ds.Columns = arr.shape[1]
    ds.SamplesPerPixel = samples
    ds.BitsAllocated = bits
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 0
    ds.PhotometricInterpretation = "MONOCHROME2" if samples == 1 else "RGB"
    if frames:
        ds.NumberOfFrames = frames
    ds.PixelData = pixel if pixel is not None else arr.tobytes()
    b = io.BytesIO()
    ds.save_as(b, enforce_file_format=True)
    return b.getvalue()


def roundtrip(tmp_path, data, codec=None):
    p = tmp_path / "x.dcm"
    p.write_bytes(data)
    codec = codec or D()
    streams, stats, raw = codec.encode(str(p))
    assert raw == data
    assert D().decode(streams) == data
    return streams, stats, codec


GRADIENT = (np.add.outer(np.arange(64), np.arange(64)) * 37).astype("<u2")
NOISE16 = np.random.default_rng(1).integers(0, 65536, (16, 16)).astype("<u2")


def test_constants():
    assert (exact_dicom.T_RAW, exact_dicom.T_HDELTA, exact_dicom.T_VDELTA, exact_dicom.T_BYTEPLANE,
            exact_dicom.T_IMG_J2K, exact_dicom.T_IMG_JLS, exact_dicom.DC_BYTELEVEL, exact_dicom.DC_IMAGE) == (
        0, 1, 2, 3, 10, 11, 0, 1)
    c = D()
    assert c.stored_streams == [] and c.image_codecs is False


@pytest.mark.parametrize("name, arr, kw, tid", [
    ("16-bit gradient", GRADIENT, {}, (1, 2)),
    ("12 bits allocated", GRADIENT.astype("<u2"), {"bits": 12}, (0,)),
    ("32 bits allocated", GRADIENT.astype("<u4"), {"bits": 32}, (0,)),
    ("16-bit without Rows", GRADIENT, {"rows": False}, (0,)),
    ("8-bit gradient", (GRADIENT & 0xFF).astype("u1"), {"bits": 8}, (0, 1, 2)),
])
def test_written_fixtures(tmp_path, name, arr, kw, tid):
    streams, stats, codec = roundtrip(tmp_path, make_dicom(arr, **kw))
    assert stats["mode"] == "native" and stats["transform"] in tid, name
    assert list(streams) == ["meta", "pre", "suf", "pix"] and codec.stored_streams == []


def test_gradient_meta_record(tmp_path):
    streams, stats, _ = roundtrip(tmp_path, make_dicom(GRADIENT))
    assert streams["meta"] == bytes([1, stats["transform"], 0]) + qh7_core.encode_varint(64) * 2 + b"\x01\x10\x00"


def test_odd_8bit_and_multiframe_pads(tmp_path):
    odd = np.arange(15, dtype="u1").reshape(3, 5)
    streams, stats, _ = roundtrip(tmp_path, make_dicom(odd, bits=8, pixel=odd.tobytes() + b"\x00"))
    assert stats["pad"] == 1 and streams["meta"].endswith(b"\x01\x00")
    two = np.concatenate([GRADIENT, GRADIENT[::-1]])
    streams, stats, _ = roundtrip(tmp_path, make_dicom(GRADIENT, pixel=two.tobytes(), frames=2))
    assert stats["pad"] == GRADIENT.nbytes and len(streams["pix"]) == GRADIENT.nbytes


def test_short_pixel_value_keeps_raw(tmp_path):
    streams, stats, _ = roundtrip(tmp_path, make_dicom(GRADIENT, pixel=GRADIENT.tobytes()[:-64]))
    assert stats["transform"] == 0 and stats["pad"] == 0


def test_pixel_bytes_twice_and_not_dicom(tmp_path):
    data = make_dicom(GRADIENT)
    _, stats, _ = roundtrip(tmp_path, data + GRADIENT.tobytes())
    assert stats == {"mode": "verbatim", "reason": "pixeldata-not-uniquely-locatable"}
    streams, stats, _ = roundtrip(tmp_path, b"plain text, not a data set")
    assert streams == {"meta": b"\x00", "raw": b"plain text, not a data set"}
    assert stats["reason"].startswith("not-dicom-or-no-pixeldata:")


def test_no_transfer_syntax_counts_as_encapsulated(tmp_path):
    ds = Dataset()
    ds.preamble = b"\0" * 128
    ds.file_meta = FileMetaDataset()
    ds.Rows, ds.Columns, ds.SamplesPerPixel, ds.BitsAllocated = 4, 4, 1, 16
    ds.PixelData = GRADIENT[:4, :4].tobytes()
    b = io.BytesIO()
    ds.save_as(b, enforce_file_format=False, implicit_vr=False, little_endian=True)
    streams, stats, codec = roundtrip(tmp_path, b.getvalue())
    assert stats == {"mode": "encapsulated-verbatim"} and codec.stored_streams == ["pix"]
    assert streams["meta"] == bytes.fromhex("0100000404011000") and streams["pix"] == ds.PixelData


def test_without_numpy_only_raw(tmp_path, monkeypatch):
    monkeypatch.setattr(exact_dicom, "_try_numpy", lambda: None)
    streams, stats, _ = roundtrip(tmp_path, make_dicom(GRADIENT))
    assert stats["transform"] == 0


OUTCOMES = [
    ("SC_rgb_small_odd.dcm", {"mode": "native", "transform": 0, "decode_class": 0, "pad": 1}, []),
    ("image_dfl.dcm", {"mode": "verbatim", "reason": "pixeldata-not-uniquely-locatable"}, []),
    ("rtplan.dcm", "not-dicom-or-no-pixeldata:", []),
    ("JPEG2000.dcm", {"mode": "encapsulated-verbatim"}, ["pix"]),
]


@pytest.mark.parametrize("name, stats, stored", OUTCOMES)
def test_shared_outcomes(name, stats, stored):
    p = shared_file(f"dicom/pydicom/{name}")
    c = D()
    streams, got, raw = c.encode(str(p))
    if isinstance(stats, str):
        assert got["mode"] == "verbatim" and got["reason"].startswith(stats)
    else:
        assert got == stats
    assert c.stored_streams == stored
    if stored:
        assert streams["meta"][:3] == b"\x01\x00\x00" and streams["meta"][-1] == 0  # tid 0, dc 0, no pad
    assert D().decode(streams) == raw


def scored_pick(data, tmp_path):
    """The byte-level pick with every candidate scored to its end: (tid, payload)."""
    ds = pydicom.dcmread(io.BytesIO(data))
    rows, cols, samples, bits = ds.Rows, ds.Columns, ds.SamplesPerPixel, ds.BitsAllocated
    region = ds.PixelData[:rows * cols * samples * max(1, bits // 8)]
    best = None
    for tid, payload in D()._candidates(np, region, rows, cols, samples, bits):
        size = len(xz_stream(payload, 6))
        if best is None or size < best[0]:
            best = (size, tid, payload)
    return best[1], best[2]


SMOOTH = (np.add.outer(np.arange(256), np.arange(256) * 3) * 41 +
          np.random.default_rng(3).integers(0, 300, (256, 256))).astype("<u2")
WIDE = np.random.default_rng(4).integers(0, 4096, (96, 512)).astype("<u2")


@pytest.mark.parametrize("source", ["smooth", "wide noise", "rgb", "CT_small.dcm", "examples_overlay.dcm"])
def test_bounded_scoring_keeps_the_pick(tmp_path, monkeypatch, source):
    # Candidates given up once they cannot win, in whatever order the workers take them, pick
    # what scoring every one to its end picks (ties to the earlier), payload and all.
    if source == "smooth":
        data = make_dicom(SMOOTH)
    elif source == "wide noise":
        data = make_dicom(WIDE)
    elif source == "rgb":
        data = make_dicom((SMOOTH[:128] >> 4).astype("u1").repeat(3, axis=1), bits=8, samples=3)
    else:
        data = shared_file(f"dicom/pydicom/{source}").read_bytes()
    want = scored_pick(data, tmp_path)
    for workers in ("1", "2", "4"):
        monkeypatch.setenv("QH7_ENCODE_WORKERS", workers)
        streams, stats, _ = roundtrip(tmp_path, data)
        assert (stats["transform"], streams["pix"]) == want, (source, workers)


@pytest.mark.parametrize("preset", [9, 6, 9 | 0x80000000, 3])
def test_container_takes_the_scored_body_only_where_it_is_the_same(tmp_path, preset):
    # The scoring's .xz stream of the winner goes into the container where the container's own
    # options make that very stream (presets 6 to 9 on a small input), never otherwise: the
    # archive is the one packing every stream itself would write.
    import qh7
    data = make_dicom(SMOOTH)
    src, out = tmp_path / "s.dcm", tmp_path / "s.qh7"
    src.write_bytes(data)
    c = D()
    streams, stats, _ = c.encode(str(src))
    assert set(c._xz_bodies) == {"pix"} and c._xz_bodies["pix"][0] is streams["pix"]
    qh7.compress("dicom", str(src), str(out), preset=preset, quiet=True)
    archive = out.read_bytes()
    want = qh7.pack(streams, preset=preset, stored=[])[0]
    assert archive[4] == 9 and archive[5:-36] == want
    pix = {e.name: e for e in stream_directory(archive)}["pix"]
    assert D().decode(qh7.unpack(archive[5:-36], 0)) == data
    if preset in (6, 9):
        assert archive[pix.body:pix.body + pix.length] == c._xz_bodies["pix"][2] == xz_stream(streams["pix"], 9)


@st.composite
def scored_images(draw):
    bits = draw(st.sampled_from([8, 16]))
    rows, cols = draw(st.sampled_from([(16, 24), (40, 64), (128, 256)]))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    # rows of random walks with a drawn step and noise: now one transform wins, now another
    step, noise = draw(st.sampled_from([0, 1, 7, 300])), draw(st.sampled_from([0, 2, 50, 4000]))
    walk = np.cumsum(rng.integers(-step, step + 1, (rows, cols)), axis=draw(st.sampled_from([0, 1])))
    arr = walk + rng.integers(0, noise + 1, (rows, cols)) + draw(st.integers(0, 60000))
    return (arr % (1 << bits)).astype("<u2" if bits == 16 else "u1"), bits


@settings(max_examples=12, deadline=None)
@given(scored_images(), st.sampled_from(["1", "2", "4"]))
def test_bounded_scoring_keeps_the_pick_of_drawn_images(tmp_path_factory, image, workers):
    arr, bits = image
    data = make_dicom(arr, bits=bits)
    tmp = tmp_path_factory.mktemp("drawn")
    want = scored_pick(data, tmp)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("QH7_ENCODE_WORKERS", workers)
        streams, stats, _ = roundtrip(tmp, data)
    assert (stats["transform"], streams["pix"]) == want


def test_ties_go_to_the_earlier_candidate(tmp_path, monkeypatch):
    # All-zero pixels: every transform gives the same bytes, so the same length; T_RAW keeps it.
    data = make_dicom(np.zeros((256, 256), "<u2"))
    for workers in ("1", "4"):
        monkeypatch.setenv("QH7_ENCODE_WORKERS", workers)
        assert roundtrip(tmp_path, data)[1]["transform"] == 0


def test_the_program_loads_no_array_library_and_a_users_program_keeps_pydicom_whole(tmp_path):
    # In the project's own program the reader comes without the array and imaging libraries and
    # the HTTP client; in a user's program that calls the codec, pydicom loads whole and its pixel
    # decoders still work afterwards.
    src = shared_file("dicom/pydicom/CT_small.dcm")
    run = subprocess.run([sys.executable, "-X", "importtime", "-m", "qh7", "compress", "auto", str(src),
                          str(tmp_path / "ct.qh7")], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    loaded = {line.rsplit("|", 1)[1].strip() for line in run.stderr.splitlines() if line.startswith("import time:")}
    # a refused import is still listed, by its name alone; a real load brings its submodules
    assert "pydicom" in loaded
    assert not [m for m in loaded if m.split(".")[0] in ("numpy", "PIL", "requests") and "." in m]
    # nor the standard library's HTTP client, which the reader imports for its test-file downloads
    assert not loaded & {"http.client", "ssl", "socket"}
    code = ("import sys, types, exact_dicom\n"
            "exact_dicom.LosslessDICOM().encode(sys.argv[1])\n"
            "import pydicom\n"
            "print(type(sys.modules['urllib.request']) is types.ModuleType, 'http.client' in sys.modules)\n"
            "print(pydicom.dcmread(sys.argv[1]).pixel_array.shape)\n")
    out = subprocess.run([sys.executable, "-c", code, str(src)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split("\n")[:2] == ["True True", "(128, 128)"]


def test_after_a_program_run_the_readers_downloader_and_examples_load_whole(tmp_path):
    # What the program's load of the reader left for later loads on its first use, whole: the
    # HTTP client (TLS included) for the reader's own downloader as for any later import, and the
    # reader's example data sets.
    src = shared_file("dicom/pydicom/CT_small.dcm")
    code = ("import sys, qh7\n"
            "sys.argv = ['qh7', 'compress', 'auto', sys.argv[1], sys.argv[2]]\n"
            "qh7._entry()\n"
            "print('http.client' in sys.modules, 'ssl' in sys.modules, file=sys.stderr)\n"
            "import pydicom.data.download as d\n"
            "print(callable(d.urllib.request.urlretrieve), d.urllib.request.HTTPSHandler.__name__,\n"
            "      'http.client' in sys.modules, file=sys.stderr)\n"
            "import pydicom\n"
            "print(pydicom.examples.ct.Rows, pydicom.examples.get_path('mr').name, file=sys.stderr)\n")
    out = subprocess.run([sys.executable, "-c", code, str(src), str(tmp_path / "ct.qh7")], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stderr.splitlines()[-3:] == ["False False", "True HTTPSHandler True", "128 MR_small.dcm"]


def test_the_codecs_own_load_of_the_array_library_runs_on_one_thread():
    code = ("import ctypes, os, sys, exact_dicom\n"
            "exact_dicom._try_numpy()\n"
            "getenv = ctypes.CDLL(None).getenv\n"
            "getenv.restype = ctypes.c_char_p\n"
            "print('numpy' in sys.modules, getenv(b'OPENBLAS_NUM_THREADS'))\n"
            "print(len(os.listdir('/proc/self/task')))\n")
    env = {k: v for k, v in __import__("os").environ.items() if not k.endswith("_NUM_THREADS")}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    first, threads = out.stdout.splitlines()
    assert first == "True None"  # the variable is gone again
    assert int(threads) <= 2


def dicom_files():
    root = SHARED_DATA / "dicom" / "pydicom"
    return sorted(p for p in root.rglob("*") if p.is_file()) if root.is_dir() else []


def test_every_shared_file_roundtrips():
    files = dicom_files()
    if not files:
        pytest.skip("shared DICOM data not present")
    for p in files:
        streams, stats, raw = D().encode(str(p))
        assert D().decode(streams) == raw, p


def test_warnings_as_errors_change_nothing():
    files = [str(p) for p in dicom_files()]
    if not files:
        pytest.skip("shared DICOM data not present")
    code = ("import sys, exact_dicom\n"
            "for p in sys.argv[1:]:\n"
            "    print(exact_dicom.LosslessDICOM().encode(p)[1])\n")
    outs = [subprocess.run([sys.executable, *flags, "-c", code, *files], capture_output=True, text=True, timeout=300)
            for flags in ([], ["-W", "error"])]
    assert outs[0].returncode == 0 and outs[0].stdout == outs[1].stdout, outs[1].stderr[-2000:]


def candidate_model(tid, x, w, bits):
    """The transforms written out with NumPy, from their definitions."""
    dt = np.uint16 if bits == 16 else np.uint8
    v = np.frombuffer(x, dt).reshape(-1, w)
    if tid == 0:
        return x
    if tid == 1:
        y = v.copy()
        y[:, 1:] = v[:, 1:] - v[:, :-1]
    elif tid == 2:
        y = v.copy()
        y[1:] = v[1:] - v[:-1]
    else:
        s = v.ravel()
        return (s >> 8).astype(np.uint8).tobytes() + (s & 0xFF).astype(np.uint8).tobytes()
    return y.astype(dt).tobytes()


@st.composite
def regions(draw):
    bits = draw(st.sampled_from([8, 16]))
    cols, samples, rows = draw(st.integers(1, 6)), draw(st.integers(1, 3)), draw(st.integers(0, 6))
    n = rows * cols * samples * (bits // 8)
    fill = draw(st.sampled_from(["random", "00", "ff"]))
    data = draw(st.binary(min_size=n, max_size=n)) if fill == "random" else bytes.fromhex(fill) * n
    return data, rows, cols, samples, bits


@settings(max_examples=300, deadline=None)
@given(regions())
def test_candidates_and_inverses(region_args):
    region, rows, cols, samples, bits = region_args
    got = list(D()._candidates(np, region, rows, cols, samples, bits))
    assert [t for t, _ in got] == ([0, 1, 2, 3] if bits == 16 else [0, 1, 2])
    for tid, payload in got:
        assert payload == candidate_model(tid, region, cols * samples, bits)
        assert D._untransform(np, tid, payload, rows, cols, samples, bits) == region


def test_candidates_without_view():
    assert [t for t, _ in D()._candidates(np, b"\x01\x02\x03", 1, 2, 1, 16)] == [0]
    assert [t for t, _ in D()._candidates(None, b"\x01\x02", 1, 2, 1, 8)] == [0]
    view, dt = D._as2d(np, b"\x01\x00\x02\x00", 1, 2, 1, 16)
    assert view.tolist() == [[1, 2]] and dt == np.dtype("<u2")
    assert D._as2d(np, b"\x01\x02\x03", 1, 2, 1, 16)[0] is None


def split_set(tid, pix, rows=4, cols=4, samples=1, bits=16, dc=0, pad=b""):
    meta = bytes([1, tid, dc]) + b"".join(qh7_core.encode_varint(v) for v in (rows, cols, samples, bits, len(pad)))
    return {"meta": meta + pad, "pre": b"PRE", "suf": b"SUF", "pix": pix}


@pytest.mark.parametrize("streams, exc, msg", [
    ({"meta": b""}, ValueError, "dicom: bad meta mode"),
    ({"meta": b"\x02"}, ValueError, "dicom: bad meta mode"),
    ({"meta": b"\x01\x01"}, IndexError, None),
    ({"meta": b"\x01\x01\x00\x04"}, ValueError, "truncated varint"),
    (split_set(1, bytes(31)), ValueError, "dicom: pixel size mismatch"),
    (split_set(1, bytes(32), bits=12), ValueError, "dicom: pixel size mismatch"),
    (split_set(2, bytes(0), rows=0, cols=0), ValueError, "dicom: pixel size mismatch"),
    (split_set(3, bytes(32), rows=2**69, cols=2**69), ValueError, "dicom: pixel size mismatch"),
    ({k: v for k, v in split_set(0, b"").items() if k != "pix"}, KeyError, "pix"),
    ({"meta": b"\x00"}, KeyError, "raw"),
])
def test_decode_errors(streams, exc, msg):
    with pytest.raises(exc) as ei:
        D().decode(streams)
    if msg:
        assert msg in str(ei.value)


def test_decode_paths(monkeypatch):
    assert D().decode({"meta": b"\x00junk", "raw": b"abc"}) == b"abc"
    region = GRADIENT[:4, :4].tobytes()
    for tid in (1, 2, 3):
        pix = D._untransform(np, 0, region, 4, 4, 1, 16)  # identity first: the payload below is its transform
        payload = dict(D()._candidates(np, pix, 4, 4, 1, 16))[tid]
        assert D().decode(split_set(tid, payload, pad=b"P")) == b"PRE" + region + b"P" + b"SUF"
    # Any other byte-level tid is undone as the vertical delta.
    vpay = dict(D()._candidates(np, region, 4, 4, 1, 16))[2]
    assert D().decode(split_set(9, vpay)) == b"PRE" + region + b"SUF"
    monkeypatch.setattr(exact_dicom, "_try_numpy", lambda: None)
    assert D().decode(split_set(0, b"xyz")) == b"PRExyzSUF"
    with pytest.raises(ValueError, match="dicom: numpy required to decode delta/byteplane transform"):
        D().decode(split_set(1, bytes(32)))


def test_decode_of_a_transform_needs_numpy_importable(monkeypatch):
    # the inverse is the codec's own: only whether the library could be loaded counts
    payload = dict(D()._candidates(np, GRADIENT[:4, :4].tobytes(), 4, 4, 1, 16))[1]
    monkeypatch.setitem(sys.modules, "numpy", None)  # an import of it fails
    with pytest.raises(ValueError, match="dicom: numpy required to decode delta/byteplane transform"):
        D().decode(split_set(1, payload))


def test_decode_ceiling(monkeypatch):
    s = split_set(0, b"x" * 100)
    monkeypatch.setattr(exact_dicom, "_MAX_DECODE_OUT", 106)
    assert len(D().decode(s)) == 106
    monkeypatch.setattr(exact_dicom, "_MAX_DECODE_OUT", 105)
    with pytest.raises(ValueError, match="dicom: decoded size exceeds ceiling"):
        D().decode(s)


@pytest.fixture
def imagecodecs():
    return pytest.importorskip("imagecodecs")


@pytest.mark.parametrize("tid, enc", [(10, "jpeg2k_encode"), (11, "jpegls_encode")])
def test_image_codestreams_decode(imagecodecs, tid, enc):
    cs = getattr(imagecodecs, enc)(NOISE16, level=0)
    assert D().decode(split_set(tid, cs, rows=16, cols=16, dc=1)) == b"PRE" + NOISE16.tobytes() + b"SUF"



@pytest.mark.parametrize("tid, enc", [(10, "jpeg2k_encode"), (11, "jpegls_encode")])
def test_a_codestream_that_does_not_decode_is_damage(imagecodecs, tmp_path, tid, enc):
    """The image library's failure on a damaged codestream is the codec's damage, which the
    program's door says in its one line."""
    import hashlib
    import qh7
    cs = getattr(imagecodecs, enc)(NOISE16, level=0)
    for bad in (b"", b"\x00" * 64 + cs[64:], bytes(len(cs))):
        streams = split_set(tid, bad, rows=16, cols=16, dc=1)
        with pytest.raises(ValueError, match="^dicom: image codestream does not decode$"):
            D().decode(streams)
    body = qh7.pack(streams)[0]
    archive = tmp_path / "bad.qh7"
    archive.write_bytes(qh7.MAGIC + bytes([qh7.CODEC_ID["dicom"]]) + body + hashlib.sha256(b"PRE").digest()
                        + qh7.INTEG_MAGIC)
    r = subprocess.run([sys.executable, "-m", "qh7", "decompress", str(archive), str(tmp_path / "out")],
                       capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stderr) == (2, "qh7: error: damaged archive: dicom: image codestream does not decode\n")
    assert not (tmp_path / "out").exists()


def test_image_candidates(imagecodecs, tmp_path, monkeypatch):
    monkeypatch.setenv("QH7_DICOM_IMAGE_CODECS", "0")
    c = D()
    assert c.image_codecs is True
    smooth = (np.add.outer(np.arange(128), np.arange(128)) * 3 + np.random.default_rng(2).integers(0, 40, (128, 128)))
    data = make_dicom(smooth.astype("<u2"))
    streams, stats, c = roundtrip(tmp_path, data, c)
    if stats["decode_class"] == 1:
        assert stats["transform"] in (10, 11) and c.stored_streams == ["pix"]
    cand = c._image_candidate(np, None, smooth.astype("<u2").tobytes(), 128, 128, 1, 16)
    assert cand[0] in (10, 11) and cand[2] == len(cand[1])
    # Without the image-codec library the outcome is that of the variable unset.
    monkeypatch.setitem(sys.modules, "imagecodecs", None)
    monkeypatch.delenv("QH7_DICOM_IMAGE_CODECS")
    plain = roundtrip(tmp_path, data)[1]
    monkeypatch.setenv("QH7_DICOM_IMAGE_CODECS", "1")
    assert roundtrip(tmp_path, data)[1] == plain


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_random_damage_never_crashes(data):
    streams = split_set(1, dict(D()._candidates(np, GRADIENT[:4, :4].tobytes(), 4, 4, 1, 16))[1])
    name = data.draw(st.sampled_from(["meta", "pix"]))
    body = bytearray(streams[name])
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(0, len(body)))
        if data.draw(st.booleans()) and body:
            body[min(at, len(body) - 1)] = data.draw(st.integers(0, 255))
        else:
            del body[at:at + data.draw(st.integers(1, 3))]
    streams[name] = bytes(body)
    try:
        D().decode(streams)
    except (ValueError, IndexError, KeyError):
        pass
    except RuntimeError as e:  # a damaged dc byte hands the payload to the image-codec library
        assert type(e).__module__.startswith("imagecodecs")


def test_attributes_reassigned_during_encodes(tmp_path):
    p = tmp_path / "g.dcm"
    p.write_bytes(make_dicom(GRADIENT))
    c, stop, errors = D(), threading.Event(), []

    def flip():
        while not stop.is_set():
            c.stored_streams = ["x"]
            c.image_codecs = not c.image_codecs

    def work():
        try:
            for _ in range(20):
                streams, stats, raw = c.encode(str(p))
                assert D().decode(streams) == raw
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
