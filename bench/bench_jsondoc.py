"""JSON document codecs side by side with xz -9 -T1 and zstd -19 on one hour of real events.

Run: PYTHONPATH=build/<name>/pkgs .venv/bin/python bench/bench_jsondoc.py [file]
Prints, for ShredDeriveJSON and ShredJSON: encode and decode speed (codec only, no back-end,
one core, MB/s of input), the self-check blob at preset 9, the per-stream zstd -19 sum, and
the ratios against xz -9 -T1 and zstd -19 of the whole file.
"""
import subprocess
import sys
import time
from pathlib import Path

import exact_json_v2
import exact_json_v3

DATA = Path(__file__).resolve().parents[1].parent / "shared" / "data"
DEFAULT = DATA / "ndjson" / "gharchive" / "2015-01-01-15.json"


def tool(cmd, data):
    return len(subprocess.run(cmd, input=data, capture_output=True, check=True).stdout)


def best_of(n, fn):
    best, out = 1e9, None
    for _ in range(n):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT
    if not path.exists():
        sys.exit(f"input not present: {path}")
    data = path.read_bytes()
    mb = len(data) / 1e6
    xz = tool(["xz", "-9", "-T1", "-c"], data)
    zst = tool(["zstd", "-19", "-q", "-c"], data)
    print(f"{path.name}: {len(data):,} bytes; xz -9 -T1 {xz:,}; zstd -19 {zst:,}")
    print(f"{'codec':<16}{'enc MB/s':>10}{'dec MB/s':>10}{'blob -9':>12}{'x xz':>7}{'x zstd':>8}{'zstd/stream':>13}")
    for mod, cls in ((exact_json_v3, "ShredDeriveJSON"), (exact_json_v2, "ShredJSON")):
        codec = getattr(mod, cls)
        t_enc, (streams, stats, raw) = best_of(3, lambda: codec().encode(path))
        t_dec, out = best_of(3, lambda: codec().decode(streams))
        assert out == raw == data, "round trip failed"
        blob, _ = mod.serialize(streams, preset=9)
        per_stream = sum(tool(["zstd", "-19", "-q", "-c"], body) for body in streams.values())
        print(f"{cls:<16}{mb / t_enc:>10.1f}{mb / t_dec:>10.1f}{len(blob):>12,}{xz / len(blob):>7.3f}"
              f"{zst / len(blob):>8.3f}{per_stream:>13,}")


if __name__ == "__main__":
    main()
