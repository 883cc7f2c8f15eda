"""DICOM codec on the native 16-bit images of the pydicom test files: the stream set packed as the
pipeline packs it (each stream xz -9, stored streams as they are, plus the packed-set framing; the
raw fallback where that is smaller, as the container does) against xz -9 -T1 and zstd -19 of each file, and encode wall time against one xz -9 of the file.

Then `qh7 compress auto FILE` against `xz -9 -T1` of the same file, side by side in one run (the
median of --repeat pairs): the wall and CPU (user+sys over the process tree) ratios and the wall
above xz's. The interpreter's start and the DICOM reader's load are most of a small file's run.
Goal: wall <= 2.5x xz's ("ok"); none above 4x unless within half a second of it ("near"). Besides the
shared files, an MR-like native 512x512 16-bit image (a lossless JPEG 2000 file of the set decoded
and written uncompressed), whose four byte-level candidates are all scored; `--cores 6,7` pins
both sides to those cores (bench_2core.py --only dicom runs every DICOM file of the data).

  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_dicom.py [--repeat 3] [--cli-only] [--cores 6,7]
"""
import argparse
import lzma
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import exact_dicom
import qh7_core

DATA = pathlib.Path(os.environ.get("QH7_DATA", pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data")) / "dicom" / "pydicom"


def packed_size(streams, stored):
    n = len(qh7_core.encode_varint(len(streams)))
    for name, body in streams.items():
        comp = body if name in stored else lzma.compress(body, preset=9)
        n += len(qh7_core.encode_varint(len(name))) + len(name) + 1 + len(qh7_core.encode_varint(len(comp))) + len(comp)
    return n


def best_of(n, fn):
    best = None
    for _ in range(n):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None or dt < best else best
    return best, out


def mr_like(tmp):
    """A native 512x512 16-bit MR-like file: J2K_pixelrep_mismatch.dcm decoded, stored uncompressed."""
    import pydicom
    from pydicom.uid import ExplicitVRLittleEndian
    ds = pydicom.dcmread(str(DATA / "J2K_pixelrep_mismatch.dcm"))
    arr = ds.pixel_array
    ds.PixelData = arr.astype("<u2").tobytes()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds["PixelData"].VR = "OW"
    out = pathlib.Path(tmp) / "MR512_native.dcm"
    ds.save_as(str(out), enforce_file_format=True)
    return out


def cli_rows(repeat, cores=""):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_small  # noqa: E402 - the benches' one way of timing a command and its tree

    null = subprocess.DEVNULL
    pin = ["taskset", "-c", cores] if cores else []
    print(f"\n`compress auto` against `xz -9 -T1` (median of {repeat}; cores {cores or 'all'})")
    print(f"{'file':<26}{'size':>9}{'tid':>4}{'xz wall':>8}{'wall':>7}{'wall x':>7}{'cpu x':>7}{'+wall':>7}{'goal':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        files = [mr_like(tmp)] + [DATA / n for n in ("CT_small.dcm", "MR_small.dcm", "examples_overlay.dcm",
                                                   "examples_palette.dcm", "examples_rgb_color.dcm")]
        out = os.path.join(tmp, "out.qh7")
        for p in files:
            if not p.exists():
                continue
            rows = []
            text = ""
            for _ in range(repeat):
                xw, xc, _, _ = bench_small.run(pin + ["xz", "-9", "-T1", "-c", str(p)], stdout=null)
                qw, qc, _, text = bench_small.run(pin + [sys.executable, "-m", "qh7", "compress", "auto", str(p), out],
                                                  stdout=subprocess.PIPE)
                rows.append((xw, qw, qw / xw, qc / max(xc, 1e-3)))
            xw, qw, wr, cr = (statistics.median(v) for v in zip(*rows))
            tid = text.split("'transform': ", 1)[1].split(",", 1)[0] if "'transform': " in text else "-"
            goal = "ok" if wr <= 2.5 else "near" if wr <= 4 or qw - xw <= 0.5 else "over"
            print(f"{p.name:<26}{p.stat().st_size:>9,}{tid:>4}{xw:>8.2f}{qw:>7.2f}{wr:>7.2f}{cr:>7.2f}"
                  f"{qw - xw:>7.2f}{goal:>6}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cli-only", action="store_true")
    ap.add_argument("--cores", default="")
    args = ap.parse_args()
    if not DATA.is_dir():
        sys.exit(f"DICOM data not found at {DATA}")
    if args.cli_only:
        cli_rows(args.repeat, args.cores)
        return
    import pydicom
    rows = []
    for p in sorted(q for q in DATA.rglob("*") if q.is_file()):
        c = exact_dicom.LosslessDICOM()
        streams, stats, raw = c.encode(str(p))
        if stats["mode"] != "native":
            continue
        ds = pydicom.dcmread(str(p), stop_before_pixels=True)
        if int(ds.get("BitsAllocated", 0) or 0) != 16:
            continue
        t_enc, (streams, stats, raw) = best_of(3, lambda: c.encode(str(p)))
        t_xz, xz_body = best_of(3, lambda: lzma.compress(raw, preset=9))
        t_dec, out = best_of(3, lambda: exact_dicom.LosslessDICOM().decode(streams))
        assert out == raw
        zst = len(subprocess.run(["zstd", "-19", "-c", "-q", str(p)], capture_output=True, check=True).stdout)
        xz9 = len(subprocess.run(["xz", "-9", "-T1", "-c", str(p)], capture_output=True, check=True).stdout)
        # The container ships the raw fallback (id 255, back-end byte, whole file xz) when smaller.
        q = min(packed_size(streams, c.stored_streams), 2 + len(xz_body))
        rows.append((p.name, len(raw), q, xz9, zst, stats["transform"], t_enc, t_xz, t_dec))
    print(f"{'file':<26}{'size':>10}{'qh7':>10}{'xz -9':>10}{'zstd -19':>10}{'tid':>4}{'xz/qh7':>8}"
          f"{'enc/xz time':>12}")
    for name, size, q, xz9, zst, tid, te, tx, td in rows:
        print(f"{name:<26}{size:>10,}{q:>10,}{xz9:>10,}{zst:>10,}{tid:>4}{xz9 / q:>8.3f}{te / tx:>12.2f}")
    tot = [sum(r[i] for r in rows) for i in (1, 2, 3, 4, 6, 7, 8)]
    print(f"{'sum (' + str(len(rows)) + ' files)':<26}{tot[0]:>10,}{tot[1]:>10,}{tot[2]:>10,}{tot[3]:>10,}{'':>4}"
          f"{tot[2] / tot[1]:>8.3f}{tot[4] / tot[5]:>12.2f}")
    print(f"decode: {tot[0] / 1e6 / tot[6]:.1f} MB/s over the set")
    cli_rows(args.repeat, args.cores)


if __name__ == "__main__":
    main()
