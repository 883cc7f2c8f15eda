"""A short command loads only the libraries its file needs: decompressing a small archive of any
codec loads none of the heavy optional ones (the DICOM decoder undoes its transforms itself), and
a DICOM compress of a file that cannot be DICOM loads neither the DICOM reader nor NumPy."""
import io
import pathlib
import random
import subprocess
import sys

import pytest

import qh7

SAMPLES = pathlib.Path(__file__).resolve().parents[2] / "samples"
# Libraries whose load alone costs many times a short command.
HEAVY = {"numpy", "pydicom", "pyarrow", "pandas", "polars", "duckdb", "imagecodecs", "requests", "boto3"}


def loaded_by(argv):
    """The top-level modules that `python -m qh7 ARGV` imported, and its standard output."""
    r = subprocess.run([sys.executable, "-X", "importtime", "-m", "qh7", *argv], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    names = {line.split("|")[2].strip().split(".")[0] for line in r.stderr.splitlines()
             if line.startswith("import time:") and line.count("|") == 2}
    return names, r.stdout


def vcf_text():
    rng = random.Random(4)
    rows = [f"1\t{100 + 7 * i}\t.\tA\tG\t50\tPASS\tDP={rng.randrange(90)}\tGT\t{rng.choice(['0/0', '0/1'])}"
            for i in range(300)]
    head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
    return (head + "\n".join(rows) + "\n").encode()


def dicom_gradient():
    """A 16-bit image whose smallest form is a transform, so that its decode has one to undo."""
    pytest.importorskip("pydicom")
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid
    meta = FileMetaDataset()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.Rows = ds.Columns = 64
    ds.SamplesPerPixel, ds.BitsAllocated, ds.BitsStored, ds.HighBit = 1, 16, 16, 15
    ds.PixelRepresentation, ds.PhotometricInterpretation = 0, "MONOCHROME2"
    ds.PixelData = b"".join(((r * r * 5 + c * c * 3 + r * c) & 0xFFFF).to_bytes(2, "little")
                            for r in range(64) for c in range(64))
    b = io.BytesIO()
    ds.save_as(b, enforce_file_format=True)
    return b.getvalue()


# domain -> the bytes of a small input of it ("log" of random bytes is the RAW container)
SOURCES = {
    "ssh": lambda: (SAMPLES / "sshd.log").read_bytes()[:20000],
    "columnar": lambda: (SAMPLES / "sensors.csv").read_bytes()[:20000],
    "qcolumnar": lambda: (SAMPLES / "sensors.csv").read_bytes()[:20000],
    "qjson": lambda: (SAMPLES / "events.jsonl").read_bytes()[:20000],
    "vcf": vcf_text,
    "dicom": dicom_gradient,
    "log": lambda: random.Random(1).randbytes(5000),
}


@pytest.mark.parametrize("domain", SOURCES)
def test_decompress_loads_no_heavy_library(tmp_path, domain):
    src, arc, out = tmp_path / "in", tmp_path / "a.qh7", tmp_path / "out"
    src.write_bytes(SOURCES[domain]())
    qh7.compress(domain, str(src), str(arc), quiet=True)
    if domain == "dicom":
        body = qh7._split_integrity(arc.read_bytes())[0]
        assert body[4] == qh7.CODEC_ID["dicom"] and qh7.unpack(body, 5)["meta"][1] != 0, "no transform to undo"
    names, _ = loaded_by(["decompress", str(arc), str(out)])
    assert out.read_bytes() == src.read_bytes()
    assert not names & HEAVY, sorted(names & HEAVY)


def test_dicom_compress_of_a_file_that_cannot_be_dicom_loads_no_reader(tmp_path):
    src = tmp_path / "x.dcm"
    src.write_bytes(b"\0" * 128 + b"DICX" + bytes(range(256)) * 8)
    names, out = loaded_by(["compress", "dicom", str(src), str(tmp_path / "x.qh7")])
    assert "'not-dicom-or-no-pixeldata:InvalidDicomError'" in out
    assert not names & HEAVY, sorted(names & HEAVY)
