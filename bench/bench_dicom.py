"""DICOM codec on the native 16-bit images of the pydicom test files: the stream set packed as the
pipeline packs it (each stream xz -9, stored streams as they are, plus the packed-set framing; the
raw fallback where that is smaller, as the container does) against xz -9 -T1 and zstd -19 of each file, and encode wall time against one xz -9 of the file."""
import lzma
import pathlib
import subprocess
import sys
import time

import exact_dicom
import qh7_core

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data" / "dicom" / "pydicom"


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


def main():
    if not DATA.is_dir():
        sys.exit(f"DICOM data not found at {DATA}")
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


if __name__ == "__main__":
    main()
