"""OSM element codec: the demo blob of monaco_2014.osm as it is (its layout is not the codec's, so it
goes verbatim) and of the same data rewritten into the codec's layout (element line with id, version,
timestamp, lat, lon; nd, member, tag lines; two-space indent), each against xz -9 -T1 and zstd -19 of
the same text, the PBF size from osmium-tool beside them, and encode/decode throughput of the codec
alone (one core) on the rewrite repeated to at least 50 MB."""
import contextlib
import io
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

import exact_osm

SRC = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data" / "osm" / "monaco_2014.osm"


def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def rewrite(src):
    """The data of an OSM file in the codec's own layout."""
    out = ["<?xml version='1.0' encoding='UTF-8'?>", '<osm version="0.6">']
    for el in ET.parse(src).getroot():
        a = el.attrib
        if el.tag not in ("node", "way", "relation"):
            out.append("  <" + el.tag + "".join(f' {k}="{esc(v)}"' for k, v in a.items()) + "/>")
            continue
        head = f'  <{el.tag} id="{a["id"]}" version="{a["version"]}" timestamp="{a["timestamp"]}"'
        if el.tag == "node":
            head += f' lat="{a["lat"]}" lon="{a["lon"]}"'
        kids = []
        for c in el.findall("nd"):
            kids.append(f'    <nd ref="{c.attrib["ref"]}"/>')
        for c in el.findall("member"):
            m = c.attrib
            kids.append(f'    <member type="{m["type"]}" ref="{m["ref"]}" role="{esc(m["role"])}"/>')
        for c in el.findall("tag"):
            kids.append(f'    <tag k="{esc(c.attrib["k"])}" v="{esc(c.attrib["v"])}"/>')
        if kids:
            out += [head + ">"] + kids + [f"  </{el.tag}>"]
        else:
            out.append(head + "/>")
    out.append("</osm>")
    return ("\n".join(out) + "\n").encode("utf-8")


def tool_size(cmd):
    return len(subprocess.run(cmd, capture_output=True, check=True).stdout)


def best_of(n, fn):
    best = None
    for _ in range(n):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None or dt < best else best
    return best, out


def main():
    if not SRC.exists():
        sys.exit(f"OSM data not found at {SRC}")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        rw = tmp / "monaco_rewritten.osm"
        rw.write_bytes(rewrite(SRC))
        pbf = None
        if shutil.which("osmium"):
            subprocess.run(["osmium", "cat", str(rw), "-o", str(tmp / "x.osm.pbf")], check=True, capture_output=True)
            pbf = (tmp / "x.osm.pbf").stat().st_size
        print(f"{'file':<24}{'size':>11}{'qh7 blob':>10}{'xz -9':>10}{'zstd -19':>10}{'pbf':>10}"
              f"{'blob/xz':>9}{'xz/blob':>9}")
        for path in (SRC, rw):
            with contextlib.redirect_stdout(io.StringIO()) as report:
                ok, blob_len = exact_osm.run(str(path), 9, None, pbf)
            assert ok
            xz9 = tool_size(["xz", "-9", "-T1", "-c", str(path)])
            zst = tool_size(["zstd", "-19", "-c", "-q", str(path)])
            print(f"{path.name:<24}{path.stat().st_size:>11,}{blob_len:>10,}{xz9:>10,}{zst:>10,}"
                  f"{pbf if pbf else '-':>10}{blob_len / xz9:>9.3f}{xz9 / blob_len:>9.3f}")
        print()
        print("demo report on the rewrite:")
        print("\n".join("  " + l for l in report.getvalue().strip("\n").split("\n")))

        data = rw.read_bytes()
        body = data.split(b"\n", 2)[2].rsplit(b"</osm>", 1)[0]
        big = tmp / "big.osm"
        reps = -(-50_000_000 // len(body))
        big.write_bytes(data.split(b"\n", 2)[0] + b"\n<osm>\n" + body * reps + b"</osm>\n")
        codec = exact_osm.LosslessOSM()
        t_enc, (streams, stats, raw) = best_of(3, lambda: exact_osm.LosslessOSM().encode(str(big)))
        t_dec, out = best_of(3, lambda: codec.decode(streams))
        assert out == raw
        mb = len(raw) / 1e6
        print()
        print(f"throughput on the rewrite x{reps} ({len(raw):,} bytes, one core): encode {mb / t_enc:.1f} MB/s, "
              f"decode {mb / t_dec:.1f} MB/s; blocks {stats}")


if __name__ == "__main__":
    main()
