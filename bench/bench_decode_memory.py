"""Peak decode memory against the decoded size, on real data: each decode runs in a child
process of its own, which reports how far its resident size rose above what it held before the
call (the archive already read). A decoder that holds its output once reads about 1.0; one that
also holds every block, or builds a second copy, reads 2 or more. The file-writing paths
(`qh7.decompress`, the engines' verify) should stay far below 1.0.

Run from the project root:  PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_decode_memory.py
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

import qh7
import qh7_media
import qh7_optimize
import qh7_video

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"

CHILD = """
import sys
def status(key):
    with open("/proc/self/status") as f:
        return int(f.read().split(key + ":")[1].split()[0]) * 1024
{setup}
base = status("VmRSS")
{call}
print(status("VmHWM") - base)
"""


def grew(setup, call):
    code = CHILD.format(setup=textwrap.dedent(setup), call=textwrap.dedent(call))
    env = dict(os.environ, MALLOC_ARENA_MAX="2", QH7_DECODE_WORKERS="1")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=1800, env=env)
    if r.returncode:
        raise SystemExit(r.stderr)
    return int(r.stdout.split()[-1])


def row(name, decoded, setup, call):
    g = grew(setup, call)
    print(f"{name:<44}{decoded:>14,}{g:>14,}{g / decoded:>9.2f}")


def engine_rows(name, mod, fn, blob, decoded):
    """The library decode of a container file, then the command line's verify of it."""
    row(name, decoded, f"import {mod}\nblob = open({str(blob)!r}, 'rb').read()", f"out = {mod}.{fn}(blob)")
    row(name.split(":")[0] + ": verify", decoded, f"import {mod}, contextlib, io",
        f"with contextlib.redirect_stdout(io.StringIO()):\n    {mod}.main(['verify', {str(blob)!r}])")


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="qh7-decmem-"))
    print(f"{'decode':<44}{'decoded B':>14}{'peak rise B':>14}{'peak/out':>9}")

    src = DATA / "ndjson" / "gharchive" / "2015-01-01-15.json"
    if src.exists():
        size = src.stat().st_size
        for dom in ("qjson", "qjson2"):
            arc = tmp / f"gh.{dom}.qh7"
            qh7.compress(dom, str(src), str(arc), quiet=True, keep_queryable=True)
            load = f"""
                import qh7
                core = qh7._split_integrity(open({str(arc)!r}, "rb").read())[0]
                streams = qh7.unpack(core, 5)
                codec = qh7.make_codec({dom!r})
            """
            row(f"{dom}: codec decode (gharchive hour)", size, load, "out = codec.decode(streams)")
            # what decompress spends before the codec runs: the archive read and its streams
            # restored by the back-end (here mostly the verbatim lines)
            row(f"{dom}: archive read and unpacked alone", size, "import qh7",
                f"streams = qh7.unpack(qh7._split_integrity(open({str(arc)!r}, 'rb').read())[0], 5)")
            row(f"{dom}: qh7.decompress to a file", size, "import qh7, contextlib, io",
                f"with contextlib.redirect_stdout(io.StringIO()):\n"
                f"    qh7.decompress({str(arc)!r}, {str(tmp / 'out.json')!r})")
    else:
        print(f"(skipped qjson: {src} is missing)")

    # A RAW container of one zstd frame: 512 MiB of zeros in RLE blocks (a few hundred KB of archive),
    # streamed to the output, so the peak stays near one output piece whatever the frame holds.
    total = 512 << 20
    frame = bytearray(b"\x28\xb5\x2f\xfd" + bytes([0xC0, (17 - 10) << 3]) + total.to_bytes(8, "little"))
    for k in range(total >> 17):
        last = k == (total >> 17) - 1
        frame += (int(last) | (1 << 1) | ((1 << 17) << 3)).to_bytes(3, "little") + b"\0"
    raw = tmp / "zeros.raw.qh7"
    raw.write_bytes(qh7.MAGIC + bytes([qh7.RAW_ID, qh7.B_ZSTD]) + bytes(frame))
    row("raw zstd: qh7.decompress to a file", total, "import qh7, contextlib, io",
        f"with contextlib.redirect_stdout(io.StringIO()):\n"
        f"    qh7.decompress({str(raw)!r}, {str(tmp / 'zeros.out')!r})")
    (tmp / "zeros.out").unlink()

    cities = DATA / "csv" / "geonames" / "cities15000.txt"
    if cities.exists():
        big = tmp / "cities.tsv"  # the table ten times over (61 MB)
        big.write_bytes(cities.read_bytes() * 10)
        size = big.stat().st_size
        for dom, extra in (("qcolumnar", ", keep_queryable=True"), ("columnar", "")):
            arc = tmp / f"cities.{dom}.qh7"
            code = f"qh7.compress({dom!r}, {str(big)!r}, {str(arc)!r}, delimiter='\\t', quiet=True{extra})"
            subprocess.run([sys.executable, "-c", f"import qh7\n{code}"], check=True, timeout=1800)
            load = f"""
                import qh7
                core = qh7._split_integrity(open({str(arc)!r}, "rb").read())[0]
                streams = qh7.unpack(core, 5)
                del core
                codec = qh7.make_codec({dom!r})
            """
            row(f"{dom}: codec decode (geonames x10)", size, load, "out = codec.decode(streams)")
            row(f"{dom}: codec decode in pieces", size, load, "n = codec._decode_to(streams, len)")
            row(f"{dom}: qh7.decompress to a file", size, "import qh7, contextlib, io",
                f"with contextlib.redirect_stdout(io.StringIO()):\n"
                f"    qh7.decompress({str(arc)!r}, {str(tmp / 'cities.out')!r})")
    else:
        print(f"(skipped tables: {cities} is missing)")

    ecg = DATA / "numeric" / "scipy-ecg" / "ecg.npy"
    if ecg.exists():
        x = np.tile(np.load(ecg).astype(np.int64), 40)  # 4.3 M samples, so the output outweighs the interpreter
        blob = tmp / "ecg.qh7o"
        blob.write_bytes(qh7_optimize.compress_column(x))
        engine_rows("qh7o: decompress_column (MIT-BIH ECG x40)", "qh7_optimize", "decompress_column", blob, x.size * 8)
    else:
        print(f"(skipped qh7o: {ecg} is missing)")

    clip = DATA / "video" / "libavif_y4m" / "webp_logo_animated.y4m"
    if clip.exists():
        frames = qh7_video._read_y4m(str(clip))
        # the clip repeated to 190 frames, so that the output outweighs the interpreter
        frames = [f for _ in range(10) for f in frames]
        blob = tmp / "logo.qh7v"
        blob.write_bytes(qh7_video.encode_frames(frames))
        decoded = sum(f.size for f in frames) * 8
        engine_rows("qh7v: decode_frames (animated logo x10)", "qh7_video", "decode_frames", blob, decoded)
    else:
        print(f"(skipped qh7v: {clip} is missing)")

    stills = [DATA / "video" / "libavif_y4m" / f"kodim{k}_yuv420_8bpc.y4m" for k in ("03", "23")]
    if all(p.exists() for p in stills):
        # the video command line's compress of 20 Kodak stills in turn (768 x 512 luma): its peak
        # per luma sample, the five back-end trials of both streams included
        clip20 = tmp / "kodak20.y4m"
        parts = [p.read_bytes().split(b"\n", 1) for p in stills]
        clip20.write_bytes(parts[0][0] + b"\n" + (parts[0][1] + parts[1][1]) * 10)
        samples = 20 * 768 * 512
        g = grew("import qh7_video, contextlib, io",
                 f"with contextlib.redirect_stdout(io.StringIO()):\n"
                 f"    qh7_video.main(['compress', {str(clip20)!r}, {str(tmp / 'k.qh7v')!r}])")
        print(f"{'qh7v: compress, peak rise per luma sample':<44}{samples:>14,}{g:>14,}{g / samples:>9.2f}")

        lumas = [qh7_video._read_y4m(str(p))[0].astype(np.uint8) for p in stills]
        rgb = [np.stack([f, f[::-1], 255 - f], axis=2) for f in lumas] * 4
        media = tmp / "kodak.qmedia"
        qh7_media.build(rgb, str(media))
        one = rgb[0].size
        warm = f"import qh7_media\nqh7_media.get({str(media)!r}, 0)  # the image library loaded"
        row("media: get one frame (Kodak still, RGB)", one, warm, f"out = qh7_media.get({str(media)!r}, 1)")
        row("media: get every frame, one at a time", one, warm,
            f"for i in range({len(rgb)}):\n    out = qh7_media.get({str(media)!r}, i)")
        row("media: verify (every packet hashed)", one * len(rgb), warm, f"out = qh7_media.verify({str(media)!r})")
    else:
        print("(skipped media: the Kodak stills are missing)")


if __name__ == "__main__":
    main()
