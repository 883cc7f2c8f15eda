"""Helpers of the block reader tests: archives of the page's profile, what the codec itself says
about every block (the expected answers), and the same questions put to the native library
(ctypes) and to the WebAssembly build (node)."""
import ctypes
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
DUMP_JS = HERE / "block_dump.js"
INT64 = (-(1 << 63), (1 << 63) - 1)
_CANON = re.compile(rb"-?(?:0|[1-9][0-9]*)")


def _find(rel):
    for entry in sys.path:
        p = pathlib.Path(entry or ".") / rel
        if p.exists():
            return p
    return None


def native_lib():
    p = _find("qh7_block/libqh7_block.so")
    if p is None:
        pytest.fail("libqh7_block.so is not built (qh7_block target)")
    lib = ctypes.CDLL(str(p))
    i32, p32 = ctypes.c_int32, ctypes.POINTER(ctypes.c_int32)
    pu32, pu8, pi64 = ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_int64)
    sig = {
        "qh7q_open": (i32, [ctypes.c_char_p]),
        "qh7q_close": (None, [i32]),
        "qh7q_ncols": (i32, [i32]),
        "qh7q_nrowgroups": (i32, [i32]),
        "qh7q_total_rows": (i32, [i32]),
        "qh7q_coltype": (i32, [i32, i32]),
        "qh7q_rows_in_group": (i32, [i32, i32]),
        "qh7q_decode_text": (i32, [i32, i32, i32, pu32, i32, pu8, i32, p32]),
        "qh7q_decode_int": (i32, [i32, i32, i32, pi64, i32]),
        "qh7q_zonemap_int": (i32, [i32, i32, i32, pi64, pi64]),
        "qh7q_nrecords": (i32, [i32]),
        "qh7q_record_before": (i32, [i32, i32]),
        "qh7q_record_text": (i32, [i32, i32, i32, pu8, i32, p32]),
        "qh7q_restore": (i32, [i32, ctypes.POINTER(pu8), pu32]),
        "qh7q_digest": (i32, [i32, pu8]),
        "qh7q_header": (i32, [i32]),
        "qh7q_is_number": (i32, [ctypes.c_char_p, i32]),
        "qh7q_number_in": (i32, [i32, ctypes.c_char_p, i32, ctypes.c_char_p, i32, ctypes.c_char_p, i32]),
        "qh7q_zone_excludes": (i32, [i32, i32, i32, ctypes.c_char_p, i32, ctypes.c_char_p, i32]),
        "qh7q_filter_number": (i32, [i32, i32, i32, ctypes.c_char_p, i32, ctypes.c_char_p, i32, pu8, i32]),
    }
    for name, (res, args) in sig.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


def wasm_files():
    """(glue, wasm) of the WebAssembly build; skips only where emcc is not installed."""
    js, wasm = _find("qh7_page/demo/wasm/qh7_block.js"), _find("qh7_page/demo/wasm/qh7_block.wasm")
    if js is None or wasm is None:
        if shutil.which("emcc"):
            pytest.fail("emcc is installed but qh7_page/demo/wasm/qh7_block.{js,wasm} were not built")
        pytest.skip("emcc not installed: the WebAssembly block reader is not built")
    if not shutil.which("node"):
        pytest.skip("node not installed")
    return js, wasm


def make_archive(src, out, delimiter=",", row_group=None, zstd=True, domain="qcolumnar"):
    import qh7

    kw = dict(delimiter=delimiter, quiet=True, keep_queryable=True, row_group=row_group)
    if zstd:
        kw.update(backend=qh7.B_ZSTD, block_backend="zstd")
    qh7.compress(domain, str(src), str(out), **kw)
    return pathlib.Path(out)


def headerless_copy(src, out):
    """The rows after the first line, bytes unchanged (as the page build copies a table)."""
    data = pathlib.Path(src).read_bytes()
    cut = re.search(rb"\r\n|\r|\n", data)
    pathlib.Path(out).write_bytes(data[cut.end():] if cut else b"")
    return pathlib.Path(out)


def _ints(cells):
    vals = []
    for c in cells:
        if not _CANON.fullmatch(c):
            return None
        v = int(c)
        if not INT64[0] <= v <= INT64[1]:
            return None
        vals.append(v)
    return vals


def read_bytes(cell, last):
    """A stored cell as the readers give it, in bytes: a quoted field without its quotes (doubled
    quotes made single), the last column without the "\\r" of a CRLF line end."""
    if last and cell.endswith(b"\r"):
        cell = cell[:-1]
    if len(cell) >= 2 and cell[:1] == cell[-1:] == b'"' and re.fullmatch(rb'(?:[^"]|"")*', cell[1:-1]):
        cell = cell[1:-1].replace(b'""', b'"')
    return cell


def text_of(b):
    """Bytes as the readers give text: UTF-8 when they are UTF-8, else one character per byte."""
    try:
        return b.decode("utf-8")
    except UnicodeDecodeError:
        return b.decode("latin-1")


def expected(path):
    """Every block's answers as the codec gives them: {ncols, nrg, total, types, header, groups}
    (header: whether the reader of queryable archives names the columns from the first row)."""
    import exact_qcolumnar as q
    import qh7
    import qh7reader

    s = qh7.unpack(pathlib.Path(path).read_bytes(), 5)
    m = q.QueryableColumnar._parse_meta(s["meta"])
    entries = q.QueryableColumnar(m["delim"])._parse_index(s["index"], m)
    blocks = s["blocks"]
    out = {"ncols": m["ncols"], "nrg": m["nrg"], "total": m["n_struct"], "types": list(m["coltypes"]), "groups": [],
           "header": int(bool(qh7reader.QH7Reader(str(path)).column_names()))}
    for g in range(m["nrg"]):
        rows = min(m["rg"], m["n_struct"] - g * m["rg"])
        cols = []
        for c in range(m["ncols"]):
            off, clen, lo, hi = entries[g * m["ncols"] + c]
            cells = q._block_decompress(blocks[off:off + clen]).split(b"\n")
            zone = None
            if m["coltypes"][c] == q.T_INT and INT64[0] <= lo <= INT64[1] and INT64[0] <= hi <= INT64[1]:
                zone = (lo, hi)
            last = c == m["ncols"] - 1
            cols.append({"cells": [read_bytes(x, last) for x in cells], "ints": _ints(cells), "zone": zone})
        out["groups"].append({"rows": rows, "cols": cols})
    return out


def native_text(lib, h, g, c, rows):
    """(result, cells) of the page's two-call text decode."""
    offs = (ctypes.c_uint32 * (rows + 1))()
    need = ctypes.c_int32(-1)
    r = lib.qh7q_decode_text(h, g, c, offs, rows + 1, None, 0, ctypes.byref(need))
    buf = None
    if r == -2:
        buf = (ctypes.c_uint8 * max(need.value, 1))()
        r = lib.qh7q_decode_text(h, g, c, offs, rows + 1, buf, max(need.value, 1), ctypes.byref(need))
    if r < 0:
        return r, None
    raw = bytes(buf) if buf is not None else b""
    return r, [raw[offs[i]:offs[i + 1]] for i in range(r)]


def native_ints(lib, h, g, c, rows):
    buf = (ctypes.c_int64 * max(rows, 1))()
    r = lib.qh7q_decode_int(h, g, c, buf, rows)
    return r, (list(buf[:r]) if r >= 0 else None)


def native_zone(lib, h, g, c):
    lo, hi = ctypes.c_int64(), ctypes.c_int64()
    return (lo.value, hi.value) if lib.qh7q_zonemap_int(h, g, c, ctypes.byref(lo), ctypes.byref(hi)) else None


def native_dump(lib, path):
    """The native library's answers in the shape of expected(); None when the archive does not open."""
    h = lib.qh7q_open(str(path).encode())
    if h == 0:
        return None
    try:
        out = {"ncols": lib.qh7q_ncols(h), "nrg": lib.qh7q_nrowgroups(h), "total": lib.qh7q_total_rows(h)}
        out["types"] = [lib.qh7q_coltype(h, c) for c in range(out["ncols"])]
        out["header"] = lib.qh7q_header(h)
        out["groups"] = []
        for g in range(out["nrg"]):
            rows = lib.qh7q_rows_in_group(h, g)
            cols = []
            for c in range(out["ncols"]):
                _, cells = native_text(lib, h, g, c, rows)
                _, ints = native_ints(lib, h, g, c, rows)
                cols.append({"cells": cells, "ints": ints, "zone": native_zone(lib, h, g, c)})
            out["groups"].append({"rows": rows, "cols": cols})
        return out
    finally:
        lib.qh7q_close(h)


def run_node(*args, timeout=180):
    js, wasm = wasm_files()
    # node is not built with the sanitizers: a sanitizer run's preload stays out of it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    p = subprocess.run(["node", str(DUMP_JS), str(js), str(wasm), *map(str, args)],
                       capture_output=True, timeout=timeout, env=env)
    assert p.returncode == 0, p.stderr.decode(errors="replace")[-2000:]
    return json.loads(p.stdout)


def _from_wasm(d):
    if not d["handle"]:
        return None
    out = {k: d[k] for k in ("ncols", "nrg", "total", "types", "header")}
    out["groups"] = []
    for grp in d["groups"]:
        cols = []
        for col in grp["cols"]:
            t, i = col["text"], col["int"]
            cols.append({
                "cells": [bytes.fromhex(x) for x in t["cells"]] if t["r"] >= 0 else None,
                "ints": [int(v) for v in i["values"]] if i["r"] >= 0 else None,
                "zone": tuple(int(v) for v in col["zone"]) if col["zone"] else None,
            })
        out["groups"].append({"rows": grp["rows"], "cols": cols})
    return out


def wasm_dump(*paths, timeout=180):
    """The WebAssembly build's answers for each archive (one node process for all of them)."""
    return [_from_wasm(d) for d in run_node(*paths, timeout=timeout)]


def native_counts(path):
    """The page's block reader on an archive: its header answer, the rows of its blocks and the
    records it keeps as lines."""
    lib = native_lib()
    h = lib.qh7q_open(str(path).encode())
    assert h > 0
    try:
        return lib.qh7q_header(h), lib.qh7q_total_rows(h), lib.qh7q_nrecords(h)
    finally:
        lib.qh7q_close(h)
