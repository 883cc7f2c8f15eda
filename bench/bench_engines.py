"""Signal engines side by side: qh7_optimize on real numeric columns and qh7_video on real clips,
against xz -9 -T1 and zstd -19 of the raw samples, flac -8 (ECG), pcodec, and ffmpeg FFV1.

Run from the project root:  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_engines.py
Sizes are bytes; speeds MB/s of int64 samples (8 bytes a value) unless marked. Noisy shared machines:
read the ratios, not the absolute times.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import qh7_optimize
import qh7_video

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"
NAB = ["realKnownCause/machine_temperature_system_failure.csv", "realKnownCause/nyc_taxi.csv",
       "realAWSCloudwatch/ec2_cpu_utilization_24ae8d.csv", "realTraffic/speed_7578.csv",
       "realAdExchange/exchange-2_cpc_results.csv"]


def tool(cmd, data):
    if not shutil.which(cmd[0]):
        return None
    return len(subprocess.run(cmd, input=data, capture_output=True, check=True).stdout)


def timed(f, *a, repeat=1):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        r = f(*a)
        dt = time.perf_counter() - t
        best = dt if best is None or dt < best else best
    return r, best


def nab_column(path):
    """The value column scaled to integers exactly: every decimal string times 10^d."""
    texts = [line.split(",")[1].strip() for line in path.read_text().splitlines()[1:] if line.strip()]
    d = max((len(t.split(".")[1]) if "." in t else 0) for t in texts)
    out = []
    for t in texts:
        whole, _, frac = t.partition(".")
        out.append(int(whole + frac.ljust(d, "0")))
    return np.array(out, dtype=np.int64), d


def pcodec_size(x):
    try:
        from pcodec import ChunkConfig, standalone
    except ImportError:
        return None
    return len(standalone.simple_compress(x, ChunkConfig(compression_level=8)))


def flac_size(x):
    if not shutil.which("flac") or x.min() < -32768 or x.max() > 32767:
        return None
    raw = x.astype("<i2").tobytes()
    cmd = ["flac", "-8", "--silent", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=1",
           "--bps=16", "--sample-rate=360", "-c", "-"]
    return len(subprocess.run(cmd, input=raw, capture_output=True, check=True).stdout)


def fmt(v):
    return "-" if v is None else f"{v:,}"


def numeric():
    print("Numeric columns (qh7_optimize; sizes in bytes; MB/s of int64 values)")
    head = f"{'column':44} {'values':>8} {'raw i64':>10} {'qh7o':>9} {'method/codec':>18} {'xz -9':>9} {'zstd -19':>9} " \
           f"{'flac -8':>9} {'pcodec':>9} {'enc MB/s':>8} {'dec MB/s':>8}"
    print(head)
    cols = []
    for rel in NAB:
        p = DATA / "numeric" / "NAB" / rel
        if p.exists():
            x, d = nab_column(p)
            cols.append((f"NAB {pathlib.Path(rel).stem} (x1e{d})", x))
    ecg = DATA / "numeric" / "scipy-ecg" / "ecg.npy"
    if ecg.exists():
        cols.append(("scipy-ecg ecg.npy", np.load(ecg).astype(np.int64)))
    for name, x in cols:
        raw = x.astype("<i8").tobytes()
        blob, t_enc = timed(qh7_optimize.compress_column, x)
        (vals, info), t_dec = timed(qh7_optimize.decompress_column, blob, repeat=3)
        assert np.array_equal(vals, x)
        mb = len(raw) / 1e6
        print(f"{name[:44]:44} {len(x):>8,} {len(raw):>10,} {len(blob):>9,} {info['method'] + '/' + info['codec']:>18} "
              f"{fmt(tool(['xz', '-9', '-T1', '-c'], raw)):>9} {fmt(tool(['zstd', '-19', '-c', '-q'], raw)):>9} "
              f"{fmt(flac_size(x) if 'ecg' in name else None):>9} {fmt(pcodec_size(x)):>9} "
              f"{mb / t_enc:>8.2f} {mb / t_dec:>8.1f}")
    # A bounded run on the ECG column: the certificate's bound and the size it buys.
    if ecg.exists():
        x = np.load(ecg).astype(np.int64)
        for bound in (0.001, 0.01):
            blob = qh7_optimize.compress_column(x, bound)
            vals, info = qh7_optimize.decompress_column(blob)
            print(f"  bounded {bound}: {len(blob):,} bytes, max_abs_error {info['max_abs_error']} "
                  f"(observed {int(np.abs(vals - x).max())}), {info['method']}/{info['codec']}")


def method_speeds():
    print("\nTransforms and varints, one core, 4M int64 values of a random walk (MB/s of int64)")
    rng = np.random.default_rng(0)
    x = np.cumsum(rng.integers(-1000, 1000, 4_000_000)).astype(np.int64)
    mb = x.nbytes / 1e6
    buf, t = timed(qh7_optimize._varint, x, repeat=3)
    _, t2 = timed(qh7_optimize._unvarint, buf, len(x), repeat=3)
    print(f"  {'varint':14} encode {mb / t:8.0f}   decode {mb / t2:8.0f}")
    for mid, (name, enc, dec) in qh7_optimize.METHODS.items():
        (p, r), te = timed(enc, x, repeat=2)
        back, td = timed(dec, p, r, len(x), repeat=2)
        assert np.array_equal(back, x), name
        print(f"  {name:14} encode {mb / te:8.0f}   decode {mb / td:8.0f}")
    print("  decompress_column by method (residual through xz, the varints and the method; MB/s of int64 out)")
    for mid in qh7_optimize.METHODS:
        p, r = qh7_optimize.METHODS[mid][1](x)
        payload = qh7_optimize._xz_c(qh7_optimize._varint(r))
        blob = qh7_optimize._pack(0, mid, 0, p, payload, len(x), 0, x)
        _, t = timed(qh7_optimize.decompress_column, blob, repeat=2)
        print(f"  {qh7_optimize.METHODS[mid][0]:14} {mb / t:8.0f}")


def ffv1_size(frames, pix):
    if not shutil.which("ffmpeg"):
        return None
    h, w = frames[0].shape
    raw = np.stack(frames).astype(np.uint8 if pix == "gray" else "<u2").tobytes()
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "o.mkv")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", pix, "-s", f"{w}x{h}", "-r", "25",
                        "-i", "-", "-c:v", "ffv1", "-level", "3", "-threads", "1", out], input=raw, check=True)
        return os.path.getsize(out)


def video():
    print("\nFrame sequences (qh7_video, luma only; MB/s of luma samples as read; Msamp/s)")
    clips = []
    for p in sorted((DATA / "video").glob("*/*.y4m")):
        clips.append((p.name, qh7_video._read_y4m(str(p))))
    kod = DATA / "video" / "libavif_y4m" / "kodim03_yuv420_8bpc.y4m"
    if kod.exists():
        k = qh7_video._read_y4m(str(kod))[0]
        # 408 x 600: the grid leaves an 8-sample strip both ways, so the whole-grid search reaches
        # the pan of (1, 2) samples a frame.
        clips.append(("kodim03 60-frame pan (408x600)", [k[i:i + 408, 2 * i:2 * i + 600].copy() for i in range(60)]))
    print(f"{'clip':34} {'frames':>6} {'HxW':>9} {'raw':>11} {'qh7v':>10} {'inter':>5} {'xz -9':>10} {'zstd -19':>10} "
          f"{'FFV1':>10} {'enc Ms/s':>8} {'dec Ms/s':>8}")
    for name, frames in clips:
        deep = max(int(f.max()) for f in frames) > 255
        raw = np.stack(frames).astype("<u2" if deep else np.uint8).tobytes()
        samples = sum(f.size for f in frames)
        blob, te = timed(qh7_video.encode_frames, frames)
        back, td = timed(qh7_video.decode_frames, blob, repeat=2)
        assert all(np.array_equal(a, b) for a, b in zip(frames, back))
        inter = sum(1 for m in blob[19:19 + len(frames)] if m == 2)
        h, w = frames[0].shape
        print(f"{name[:34]:34} {len(frames):>6} {f'{h}x{w}':>9} {len(raw):>11,} {len(blob):>10,} {inter:>5} "
              f"{fmt(tool(['xz', '-9', '-T1', '-c'], raw)):>10} {fmt(tool(['zstd', '-19', '-c', '-q'], raw)):>10} "
              f"{fmt(ffv1_size(frames, 'gray10le' if deep else 'gray')):>10} {samples / te / 1e6:>8.2f} {samples / td / 1e6:>8.1f}")
    # The frame loop without the back-end bake-off: predictors and residual varints.
    if kod.exists():
        frames = clips[-1][1]
        t = time.perf_counter()
        prev = None
        for f in frames:
            qh7_video._varint(qh7_video._grad_fwd(f))
            if prev is not None:
                pred, mvs = qh7_video._motion_predict(f, prev)
                qh7_video._varint(f - pred)
            prev = f
        dt = time.perf_counter() - t
        print(f"  frame loop without the bake-off (both predictors, varints), one thread: "
              f"{sum(f.size for f in frames) / dt / 1e6:.1f} Msamples/s")


if __name__ == "__main__":
    os.environ.setdefault("QH7_ENCODE_WORKERS", str(os.cpu_count() or 1))
    which = sys.argv[1:] or ["numeric", "methods", "video"]
    if "numeric" in which:
        numeric()
    if "methods" in which:
        method_speeds()
    if "video" in which:
        video()
