"""Self-contained pages side by side: the page size against 4/3 x archive + block reader + 30 KB,
the page's archive of csv/geonames/cities15000.txt against `zstd -19` and `xz -9 -T1` of the file,
and in headless Chromium a 2% integer range over a 200,000-row sorted page against a full search
(groups scanned and time).
Usage: python bench/bench_page.py [size] [browser]"""
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import qh7_page

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"
CITIES = DATA / "csv" / "geonames" / "cities15000.txt"
WASM = pathlib.Path(qh7_page.HERE) / "demo" / "wasm"
CHROMIUM = "/usr/bin/chromium"


def packed(cmd, path):
    return len(subprocess.run(cmd + [str(path)], capture_output=True, check=True, timeout=3600).stdout)


def bench_size(tmp):
    if not CITIES.exists():
        print("size: skipped (no cities15000.txt)")
        return
    out = tmp / "cities.html"
    t = time.perf_counter()
    r = qh7_page.build(str(CITIES), str(out))
    secs = time.perf_counter() - t
    reader = sum((WASM / f).stat().st_size for f in ("qh7_block.wasm", "qh7_block.js"))
    wasm = (WASM / "qh7_block.wasm").stat().st_size
    zst = packed(["zstd", "-19", "-c", "-q"], CITIES)
    xz = packed(["xz", "-9", "-T1", "-c"], CITIES)
    src = CITIES.stat().st_size
    limit = 4 / 3 * r["archive_bytes"] + wasm + 30 * 1024
    print(f"size: source {src:,} B; page archive {r['archive_bytes']:,} B = {r['archive_bytes'] / zst:.3f}x zstd -19 "
          f"({zst:,} B), {r['archive_bytes'] / xz:.3f}x xz -9 ({xz:,} B); build {src / secs / 1e6:.1f} MB/s")
    print(f"size: page {r['html_bytes']:,} B; 4/3 x archive + wasm + 30 KB = {limit:,.0f} B "
          f"(ratio {r['html_bytes'] / limit:.3f}); block reader files {reader:,} B "
          f"(wasm {wasm:,}, glue {reader - wasm:,}); cols {len(r['cols'])}")


def bench_browser(tmp):
    if not os.path.exists(CHROMIUM):
        print("browser: skipped (no chromium)")
        return
    from playwright.sync_api import sync_playwright
    src = tmp / "sorted.csv"
    with open(src, "w") as f:
        f.write("id,name,score\n")
        for i in range(200_000):
            f.write(f"{i},item {i % 977} of {i % 13},{(i * 7919) % 100000 / 100}\n")
    out = tmp / "sorted.html"
    qh7_page.build(str(src), str(out))
    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"], timeout=60_000)
        try:
            page = b.new_page()
            page.set_default_timeout(120_000)
            page.goto(out.resolve().as_uri())
            page.wait_for_selector("#ui:not(.hidden)")
            js = """([conds, term, n]) => { const times = []; let r;
                      for (let i = 0; i < n; i++) { const t = performance.now(); r = runQuery(conds, term);
                                                    times.push(performance.now() - t); }
                      return [times, r.scanned, r.skipped, r.matched, nrg]; }"""
            rng = [{"col": 0, "type": 1, "op": "between", "a": "100000", "b": "103999", "nocase": False}]
            t_rng, sc, sk, m, nrg = page.evaluate(js, [rng, "", 9])
            t_full, sc2, _, m2, _ = page.evaluate(js, [[], "no such text", 5])
        finally:
            b.close()
    a, f = statistics.median(t_rng), statistics.median(t_full)
    print(f"browser: 200,000 rows in {nrg} groups; 2% range: {m:,} rows, scanned {sc}/{nrg} groups "
          f"({sc / nrg:.1%}), {a:.1f} ms; full search: scanned {sc2}/{nrg}, {m2} rows, {f:.1f} ms; "
          f"time ratio {a / f:.3f}")


def main():
    which = sys.argv[1:] or ["size", "browser"]
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        if "size" in which:
            bench_size(tmp)
        if "browser" in which:
            bench_browser(tmp)


if __name__ == "__main__":
    main()
