"""Block reader: WebAssembly size and text-decode throughput in node against the native C interface.

  PYTHONPATH=build/NAME/pkgs .venv/bin/python bench/bench_block.py [--table REL] [--repeat N]

REL is a table under shared/data (default csv/geonames/cities15000.txt). Its rows after the first
line become an archive of the page's profile (queryable columnar, zstd streams and blocks, the
codec's own row groups), as a page build makes it. Prints the sizes of qh7_block.wasm / .js
(target: wasm <= 200 KB), the archive against zstd -19 of the table, and the throughput of
qh7q_decode_text over every block (the page's two calls per block) in node and natively
through ctypes (target: node >= 0.5x native), by wall and by CPU time (the figure that
holds on a busy machine). Temporary files are removed at the end.
"""
import argparse
import ctypes
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT.parent / "shared" / "data"
sys.path.insert(0, str(ROOT / "tests" / "block"))

from block_fixtures import DUMP_JS, _find, headerless_copy, make_archive, native_lib  # noqa: E402


def native_throughput(lib, path, min_seconds=1.5):
    h = lib.qh7q_open(str(path).encode())
    assert h, "archive does not open natively"
    nc, ng = lib.qh7q_ncols(h), lib.qh7q_nrowgroups(h)
    rows = max(lib.qh7q_rows_in_group(h, g) for g in range(ng))
    offs = (ctypes.c_uint32 * (rows + 1))()
    need = ctypes.c_int32()
    total = rounds = 0
    t0, c0 = time.perf_counter(), time.process_time()
    while True:
        for g in range(ng):
            n = lib.qh7q_rows_in_group(h, g)
            for c in range(nc):
                r = lib.qh7q_decode_text(h, g, c, offs, n + 1, None, 0, ctypes.byref(need))
                if r == -2:
                    want = max(need.value, 1)
                    buf = (ctypes.c_uint8 * want)()
                    r = lib.qh7q_decode_text(h, g, c, offs, n + 1, buf, want, ctypes.byref(need))
                    total += want
                assert r >= 0
        rounds += 1
        dt = time.perf_counter() - t0
        if dt >= min_seconds and rounds >= 2:
            break
    cpu = time.process_time() - c0
    lib.qh7q_close(h)
    return total / dt, total / cpu, rounds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--table", default="csv/geonames/cities15000.txt")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    js, wasm = _find("qh7_page/demo/wasm/qh7_block.js"), _find("qh7_page/demo/wasm/qh7_block.wasm")
    if js is None or wasm is None:
        sys.exit("qh7_block.{js,wasm} not built (needs emcc)")
    ws, jsz = wasm.stat().st_size, js.stat().st_size
    print(f"qh7_block.wasm {ws:,} B ({ws / 1024:.1f} KB, target <= 200 KB: {'ok' if ws <= 200 * 1024 else 'OVER'}); "
          f"qh7_block.js {jsz:,} B")
    src = DATA / args.table
    if not src.exists():
        sys.exit(f"{src} not present")
    import qh7

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench_block_"))
    try:
        body = headerless_copy(src, tmp / ("rows" + src.suffix))
        _, delim = qh7.auto_select(str(body), optimize="query")
        arc = make_archive(body, tmp / "t.qh7", delimiter=delim or ",")
        asz = arc.stat().st_size
        z = subprocess.run(["zstd", "-19", "-q", "-c", str(body)], capture_output=True, check=True).stdout
        print(f"table {args.table}: {body.stat().st_size:,} B of rows; archive {asz:,} B; zstd -19 {len(z):,} B; "
              f"ratio archive/zstd {asz / len(z):.3f}")
        # Interleaved runs, best of each: other work on the machine only ever slows a run down.
        nat = nat_cpu = node = node_cpu = 0.0
        for _ in range(args.repeat):
            a, b, nrounds = native_throughput(native_lib(), arc)
            nat, nat_cpu = max(nat, a), max(nat_cpu, b)
            p = subprocess.run(["node", str(DUMP_JS), str(js), str(wasm), "--bench", str(arc)],
                               capture_output=True, timeout=300, check=True)
            (d,) = json.loads(p.stdout)
            node, node_cpu = max(node, d["bytes"] / d["seconds"]), max(node_cpu, d["bytes"] / d["cpu_seconds"])
        print(f"{'reader':<18}{'MB/s wall':>12}{'MB/s CPU':>12}   (MB of cell bytes; best of {args.repeat} runs)")
        print(f"{'native (ctypes)':<18}{nat / 1e6:>12.1f}{nat_cpu / 1e6:>12.1f}")
        print(f"{'wasm (node)':<18}{node / 1e6:>12.1f}{node_cpu / 1e6:>12.1f}")
        print(f"node / native: {node / nat:.2f}x wall, {node_cpu / nat_cpu:.2f}x CPU "
              f"(target >= 0.5x: {'ok' if node_cpu >= 0.5 * nat_cpu else 'BELOW'})")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
