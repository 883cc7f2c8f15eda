"""VCF codec: the stream set packed as the pipeline packs it (each stream xz -9, plus the packed-set
framing) against xz -9 -T1, zstd -19, `bcftools view -Ob` and `bgzip` of the same gunzipped file, and
encode/decode throughput of the codec alone (one core) on a file of at least 50 MB.

Then `qh7 compress auto` of a 28 MB VCF (each file's rows repeated), side by side with `xz -9 -T1`
of it: the peak resident memory over the process tree (`treemem`) against the input (goal <= 10x),
against xz's own peak, and the CPU and wall ratios.

  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_vcf.py [--memory-only] [--mb 28]
"""
import argparse
import gzip
import lzma
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import exact_vcf
import qh7_core

DATA = pathlib.Path(os.environ.get("QH7_DATA", pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data")) / "vcf" / "VariantAnnotation"
FILES = ["chr22.vcf.gz", "h1187-10k.vcf.gz", "hapmap_exome_chr22.vcf.gz", "chr7-sub.vcf.gz"]


def best_of(n, fn):
    best = None
    for _ in range(n):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None or dt < best else best
    return best, out


def packed_size(streams):
    """Size of the packed stream set: count, then per stream name, back-end byte, body."""
    n = len(qh7_core.encode_varint(len(streams)))
    for name, body in streams.items():
        comp = lzma.compress(body, preset=9)
        n += len(qh7_core.encode_varint(len(name))) + len(name) + 1 + len(qh7_core.encode_varint(len(comp))) + len(comp)
    return n


def tool_size(cmd):
    r = subprocess.run(cmd, capture_output=True)
    return len(r.stdout) if r.returncode == 0 else None


def memory_rows(mb):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_small  # noqa: E402 - the benches' one way of timing a command and its tree

    print(f"\n`compress auto` of a {mb} MB VCF (rows repeated) against `xz -9 -T1`, peaks over the process tree")
    print(f"{'from':<26}{'size':>12}{'pick':>18}{'peak MB':>9}{'x input':>8}{'xz MB':>7}{'vs xz':>7}"
          f"{'cpu x':>7}{'wall x':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        for name in FILES:
            src = DATA / name
            if not src.exists():
                continue
            raw = gzip.decompress(src.read_bytes())
            p = pathlib.Path(tmp) / ("big_" + name[:-3])
            p.write_bytes(raw * -(-mb * 1_000_000 // len(raw)))
            size = p.stat().st_size
            out = os.path.join(tmp, "out.qh7")
            qw, qc, qpeak, text = bench_small.run([sys.executable, "-m", "qh7", "compress", "auto", str(p), out],
                                                  stdout=subprocess.PIPE, sample=True)
            xw, xc, xpeak, _ = bench_small.run(["xz", "-9", "-T1", "-c", str(p)], stdout=subprocess.DEVNULL,
                                               sample=True)
            pick = "RAW" if "RAW-LZMA" in text else "vcf"
            pick += f" {os.path.getsize(out):,}"
            print(f"{p.name:<26}{size:>12,}{pick:>18}{qpeak / 1e6:>9.0f}{qpeak / size:>8.2f}{xpeak / 1e6:>7.0f}"
                  f"{qpeak / xpeak:>7.2f}{qc / xc:>7.2f}{qw / xw:>7.2f}")
            p.unlink()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--memory-only", action="store_true")
    ap.add_argument("--mb", type=int, default=28)
    args = ap.parse_args()
    if not DATA.is_dir():
        sys.exit(f"VCF data not found at {DATA}")
    if args.memory_only:
        memory_rows(args.mb)
        return
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        print(f"{'file':<26}{'size':>11}{'qh7 set':>10}{'xz -9':>10}{'zstd -19':>10}{'bcf':>10}{'bgzip':>10}"
              f"{'xz/qh7':>8}{'zstd/qh7':>9}")
        for name in FILES:
            src = DATA / name
            if not src.exists():
                continue
            raw = gzip.decompress(src.read_bytes())
            p = tmp / name[:-3]
            p.write_bytes(raw)
            streams, stats, _ = exact_vcf.LosslessVCF().encode(str(p))
            assert exact_vcf.LosslessVCF().decode(streams) == raw
            q = packed_size(streams)
            xz9 = tool_size(["xz", "-9", "-T1", "-c", str(p)])
            zst = tool_size(["zstd", "-19", "-c", "-q", str(p)])
            bcf = tool_size(["bcftools", "view", "-Ob", str(p)]) if shutil.which("bcftools") else None
            bgz = tool_size(["bgzip", "-c", str(p)]) if shutil.which("bgzip") else None
            fmt = lambda v: f"{v:>10,}" if v is not None else f"{'-':>10}"
            print(f"{p.name:<26}{len(raw):>11,}{q:>10,}{xz9:>10,}{zst:>10,}{fmt(bcf)}{fmt(bgz)}"
                  f"{xz9 / q:>8.3f}{zst / q:>9.3f}")

        # Throughput of the codec alone on a large file (the sample rows repeated).
        raw = gzip.decompress((DATA / FILES[0]).read_bytes())
        big = raw * -(-50_000_000 // len(raw))
        p = tmp / "big.vcf"
        p.write_bytes(big)
        t_enc, (streams, stats, _) = best_of(3, lambda: exact_vcf.LosslessVCF().encode(str(p)))
        t_dec, out = best_of(3, lambda: exact_vcf.LosslessVCF().decode(streams))
        assert out == big
        mb = len(big) / 1e6
        print()
        print(f"throughput on {FILES[0][:-3]} x{len(big) // len(raw)} ({len(big):,} bytes, one core):")
        print(f"  encode {mb / t_enc:8.1f} MB/s   decode {mb / t_dec:8.1f} MB/s")
    memory_rows(args.mb)


if __name__ == "__main__":
    main()
