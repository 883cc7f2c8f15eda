"""Every door's answer to a head that does not read: every cut of a queryable archive's head and
directory, every varint too long or too large, every codec id, other magics, from one table.

The doors: the packed stream set in memory (`qh7.unpack`), `qh7.decompress`, the range reader, the
reader of queryable archives, the remote reader over HTTP ranges and the block reader (its open
error: 1 no archive of its kind, 2 damaged). Each answer is the error's class and text (the path or
URL written <P>), or "ok"; where a group holds cuts at several places, the set of its answers.
"""
import contextlib
import io
import re

import pytest

from heads import MAGIC_STREAM, container, fields, trailer, uvarint
from query_fixtures import TABLE, make, qh7

qr = pytest.importorskip("qh7_rangereader")
qh7reader = pytest.importorskip("qh7reader")
qh7remote = pytest.importorskip("qh7remote")

pytestmark = pytest.mark.timeout(300)

EXPECTED = {
    'cut in magic': {
        'unpack': 'ValueError: truncated varint',
        'decompress': 'QH7Error: not an QH-7 file (only {n} bytes)',
        'range': {"NotQueryable: '<P>' is an empty file, not an QH-7 archive", "NotQueryable: '<P>' is not an QH-7 file"},
        'reader': {"NotQueryable: '<P>' is an empty file, not an QH-7 archive", "NotQueryable: '<P>' is not an QH-7 file"},
        'remote': {'OSError: HTTP Error 416: Range Not Satisfiable', 'QH7Error: <P> is not an QH-7 file'},
        'block': 'error 1',
    },
    'cut in codec id': {
        'unpack': 'ValueError: truncated varint',
        'decompress': 'QH7Error: not an QH-7 file (only {n} bytes)',
        'range': 'IndexError: damaged archive: the file ends before its codec id',
        'reader': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'remote': 'QH7Error: truncated container',
        'block': 'error 1',
    },
    'cut in count': {
        'unpack': 'ValueError: truncated varint',
        'decompress': 'QH7Error: damaged archive: no integrity trailer (the file is cut)',
        'range': 'EOFError: truncated varint',
        'reader': 'QH7Error: damaged archive: truncated varint',
        'remote': 'QH7Error: truncated container',
        'block': 'error 2',
    },
    'cut in name length': {
        'unpack': 'ValueError: truncated varint',
        'decompress': 'QH7Error: damaged archive: no integrity trailer (the file is cut)',
        'range': 'EOFError: truncated varint',
        'reader': 'QH7Error: damaged archive: truncated varint',
        'remote': 'QH7Error: truncated container',
        'block': {'error 2', 'error 1'},
    },
    'cut in name': {
        'unpack': 'QH7Error: stream name out of range',
        'decompress': 'QH7Error: damaged archive: no integrity trailer (the file is cut)',
        'range': 'IndexError: damaged archive: the file ends inside its stream directory',
        'reader': 'QH7Error: damaged archive: truncated stream header',
        'remote': 'QH7Error: truncated container',
        'block': {'error 2', 'error 1'},
    },
    'cut in backend': {
        'unpack': 'QH7Error: truncated stream header',
        'decompress': 'QH7Error: damaged archive: no integrity trailer (the file is cut)',
        'range': 'IndexError: damaged archive: the file ends inside its stream directory',
        'reader': 'QH7Error: damaged archive: truncated stream header',
        'remote': 'QH7Error: truncated container',
        'block': {'error 2', 'error 1'},
    },
    'cut in body length': {
        'unpack': 'ValueError: truncated varint',
        'decompress': 'QH7Error: damaged archive: no integrity trailer (the file is cut)',
        'range': 'EOFError: truncated varint',
        'reader': 'QH7Error: damaged archive: truncated varint',
        'remote': 'QH7Error: truncated container',
        'block': {'error 2', 'error 1'},
    },
    'cut in body': {
        'unpack': 'QH7Error: stream body out of range',
        'decompress': 'QH7Error: damaged archive: no integrity trailer (the file is cut)',
        'range': {'QH7Error: corrupt backend stream (EOFError)', 'QH7Error: damaged archive: no integrity trailer (the file is cut)', 'EOFError: truncated varint'},
        'reader': {'QH7Error: damaged archive: no integrity trailer (the file is cut)', 'QH7Error: damaged archive: a compressed stream that does not decode', 'QH7Error: damaged archive: truncated varint'},
        'remote': {'QH7Error: damaged archive: no integrity trailer (the file is cut)', 'QH7Error: truncated container'},
        'block': {'error 2', 'error 1'},
    },
    'cut in trailer': {
        'unpack': 'ok',
        'decompress': 'QH7Error: damaged archive: no integrity trailer (the file is cut)',
        'range': 'QH7Error: damaged archive: no integrity trailer (the file is cut)',
        'reader': 'QH7Error: damaged archive: no integrity trailer (the file is cut)',
        'remote': 'QH7Error: damaged archive: no integrity trailer (the file is cut)',
        'block': 'error 1',
    },
    'count of 11 bytes': {
        'unpack': 'ValueError: varint too long',
        'decompress': 'QH7Error: damaged archive: no meta stream',
        'range': 'QH7Error: varint too long',
        'reader': 'QH7Error: damaged archive: varint too long',
        'remote': 'ValueError: varint too long',
        'block': 'error 2',
    },
    'count of 10 bytes past 2**64': {
        'unpack': 'QH7Error: stream count exceeds input size',
        'decompress': 'QH7Error: stream count exceeds input size',
        'range': 'IndexError: damaged archive: the file ends inside its stream directory',
        'reader': 'QH7Error: damaged archive: truncated stream header',
        'remote': 'QH7Error: bad stream count',
        'block': 'error 2',
    },
    'name length of 11 bytes': {
        'unpack': 'ValueError: varint too long',
        'decompress': 'QH7Error: damaged archive: no meta stream',
        'range': 'QH7Error: varint too long',
        'reader': 'QH7Error: damaged archive: varint too long',
        'remote': 'ValueError: varint too long',
        'block': 'error 2',
    },
    'body length of 11 bytes': {
        'unpack': 'ValueError: varint too long',
        'decompress': 'QH7Error: damaged archive: no row_modes stream',
        'range': 'QH7Error: varint too long',
        'reader': 'QH7Error: damaged archive: varint too long',
        'remote': 'ValueError: varint too long',
        'block': 'error 2',
    },
    'body length past the file': {
        'unpack': 'QH7Error: stream body out of range',
        'decompress': 'QH7Error: damaged archive: no row_modes stream',
        'range': 'EOFError: truncated varint',
        'reader': 'QH7Error: damaged archive: truncated varint',
        'remote': 'QH7Error: stream exceeds decode ceiling',
        'block': 'error 2',
    },
    'count past the file': {
        'unpack': 'QH7Error: stream count exceeds input size',
        'decompress': 'QH7Error: stream count exceeds input size',
        'range': 'IndexError: damaged archive: the file ends inside its stream directory',
        'reader': 'QH7Error: damaged archive: truncated stream header',
        'remote': 'QH7Error: bad stream count',
        'block': 'error 1',
    },
    'id of a codec read whole': {
        'unpack': 'ok',
        'decompress': 'QH7Error: damaged archive: no meta stream',
        'range': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'reader': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'remote': 'QH7Error: <P>: codec {id} is not queryable (qcolumnar/qjson/qjson2 only)',
        'block': 'error 1',
    },
    'id 2': {
        'unpack': 'ok',
        'decompress': 'QH7Error: damaged archive: osm: truncated varint in stream meta',
        'range': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'reader': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'remote': 'QH7Error: <P>: codec {id} is not queryable (qcolumnar/qjson/qjson2 only)',
        'block': 'error 1',
    },
    'id 3': {
        'unpack': 'ok',
        'decompress': 'QH7Error: damaged archive: log: truncated varint in stream meta',
        'range': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'reader': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'remote': 'QH7Error: <P>: codec {id} is not queryable (qcolumnar/qjson/qjson2 only)',
        'block': 'error 1',
    },
    'id 6': {
        'unpack': 'ok',
        'decompress': 'QH7Error: damaged archive: jsondoc: truncated varint in stream meta',
        'range': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'reader': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'remote': 'QH7Error: <P>: codec {id} is not queryable (qcolumnar/qjson/qjson2 only)',
        'block': 'error 1',
    },
    'id 7': {
        'unpack': 'ok',
        'decompress': 'QH7Error: damaged archive: no meta stream',
        'range': 'QH7Error: damaged archive: no meta stream',
        'reader': 'QH7Error: damaged archive: no meta stream',
        'remote': 'QH7Error: damaged archive: no meta stream',
        'block': 'error 2',
    },
    'id 8': {
        'unpack': 'ok',
        'decompress': 'QH7Error: damaged archive: no meta stream',
        'range': 'QH7Error: damaged archive: no meta stream',
        'reader': 'QH7Error: damaged archive: no meta stream',
        'remote': 'QH7Error: damaged archive: no meta stream',
        'block': 'error 1',
    },
    'id 10': {
        'unpack': 'ok',
        'decompress': 'QH7Error: damaged archive: embed: truncated varint in stream meta',
        'range': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'reader': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'remote': 'QH7Error: <P>: codec {id} is not queryable (qcolumnar/qjson/qjson2 only)',
        'block': 'error 1',
    },
    'id 11': {
        'unpack': 'ok',
        'decompress': 'QH7Error: damaged archive: no meta stream',
        'range': 'QH7Error: damaged archive: no meta stream',
        'reader': 'QH7Error: damaged archive: no meta stream',
        'remote': 'QH7Error: damaged archive: no meta stream',
        'block': 'error 1',
    },
    'id 12': {
        'unpack': 'ok',
        'decompress': "KeyError: 'manifest'",
        'range': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'reader': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'remote': 'QH7Error: <P>: codec {id} is not queryable (qcolumnar/qjson/qjson2 only)',
        'block': 'error 1',
    },
    'id 13': {
        'unpack': 'ok',
        'decompress': 'QH7Error: unknown codec id 13',
        'range': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'reader': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'remote': 'QH7Error: <P>: codec {id} is not queryable (qcolumnar/qjson/qjson2 only)',
        'block': 'error 1',
    },
    'id 254': {
        'unpack': 'ok',
        'decompress': 'QH7Error: unknown codec id 254',
        'range': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'reader': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'remote': 'QH7Error: <P>: codec {id} is not queryable (qcolumnar/qjson/qjson2 only)',
        'block': 'error 1',
    },
    'id 255': {
        'unpack': 'ok',
        'decompress': 'QH7Error: corrupt backend stream (LZMAError)',
        'range': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'reader': "NotQueryable: '<P>' is not a queryable (qcolumnar/qjson) file",
        'remote': 'QH7Error: <P>: codec {id} is not queryable (qcolumnar/qjson/qjson2 only)',
        'block': 'error 1',
    },
    'framed': {
        'unpack': 'ok',
        'decompress': 'ok',
        'range': "NotQueryable: '<P>' is a framed (--stream) archive, which has no queryable table (decompress it, or compress the source without --stream to query it)",
        'reader': "NotQueryable: '<P>' is a framed (--stream) archive, which has no queryable table (decompress it, or compress the source without --stream to query it)",
        'remote': 'QH7Error: <P> is a framed (--stream) archive, which has no queryable table (decompress it, or compress the source without --stream to query it)',
        'block': 'error 1',
    },
    'other magic': {
        'unpack': 'ok',
        'decompress': "QH7Error: not an QH-7 file (bad magic b'QH8\\x02')",
        'range': "NotQueryable: '<P>' is not an QH-7 file",
        'reader': "NotQueryable: '<P>' is not an QH-7 file",
        'remote': 'QH7Error: <P> is not an QH-7 file',
        'block': 'error 1',
    },
    'empty': {
        'unpack': 'ValueError: truncated varint',
        'decompress': 'QH7Error: not an QH-7 file (only {n} bytes)',
        'range': "NotQueryable: '<P>' is an empty file, not an QH-7 archive",
        'reader': "NotQueryable: '<P>' is an empty file, not an QH-7 archive",
        'remote': 'OSError: HTTP Error 416: Range Not Satisfiable',
        'block': 'error 1',
    },
    'whole': {
        'unpack': 'ok',
        'decompress': 'ok',
        'range': 'ok',
        'reader': 'ok',
        'remote': 'ok',
        'block': 'error 1',
    },
}


def cases(good):
    """(group, label, bytes) of every case, from the sound archive `good`."""
    out = []
    for f, s, e in fields(good):
        # every byte of the record headers; a body or the trailer at its start, inside and before its end
        cuts = sorted({s, s + 1, e - 1} & set(range(s, e))) if f in ("body", "trailer") else range(s, e)
        out += [(f"cut in {f}", f"cut in {f} at {c}", good[:c]) for c in cuts]
    at = {f: (s, e) for f, s, e in reversed(fields(good))}  # the first of each field
    (cs, ce), (ns, ne), (bs, be) = at["count"], at["name length"], at["body length"]
    out += [
        ("count of 11 bytes", "", good[:cs] + b"\xff" * 10 + b"\x01" + good[ce:]),
        ("count of 10 bytes past 2**64", "", good[:cs] + b"\xff" * 9 + b"\x02" + good[ce:]),
        ("name length of 11 bytes", "", good[:ns] + b"\x80" * 10 + b"\x01" + good[ne:]),
        ("body length of 11 bytes", "", good[:bs] + b"\x80" * 10 + b"\x01" + good[be:]),
        ("body length past the file", "", good[:bs] + uvarint(1 << 40) + good[be:]),
        ("count past the file", "", good[:cs] + uvarint(10 ** 6) + good[ce:]),
        ("framed", "", MAGIC_STREAM + b"\x03\x00" + trailer()),
        ("other magic", "", b"QH8\x02\x07\x00" + trailer()),
        ("empty", "", b""),
        ("whole", "", good),
    ]
    for i in list(range(14)) + [254, 255]:
        group = f"id {i}" if f"id {i}" in EXPECTED else "id of a codec read whole"
        out.append((group, f"id {i}", container(i, b"\x00")))
    return out


def answer(fn, *hide):
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            fn()
        return "ok"
    except Exception as e:
        text = str(e)
        for h in hide:
            text = text.replace(h, "<P>")
        return f"{type(e).__name__}: {text}"


def test_every_door_answers_every_head(tmp_path):
    import sys, pathlib
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "block"))
    from block_fixtures import native_lib
    from range_server import serve

    lib = native_lib()
    good = open(make(tmp_path, "t", TABLE, row_group=8), "rb").read()
    srv, base, _ = serve(tmp_path)
    wrong = []
    try:
        for group, label, data in cases(good):
            p = tmp_path / "c.qh7"
            p.write_bytes(data)
            url = base + "/c.qh7"
            h = lib.qh7q_open(str(p).encode())
            if h > 0:
                lib.qh7q_close(h)
            got = {
                "unpack": answer(lambda: qh7.unpack(data, 5)),
                "decompress": answer(lambda: qh7.decompress(str(p), str(tmp_path / "o"), quiet=True), str(p)),
                "range": answer(lambda: qr.RangeReader(str(p)), str(p)),
                "reader": answer(lambda: qh7reader.QH7Reader(str(p)), str(p)),
                "remote": answer(lambda: qh7remote.RemoteQH7(url), url),
                "block": "ok" if h > 0 else f"error {lib.qh7q_open_error()}",
            }
            for door, g in got.items():
                g = re.sub(r"codec \d+ is not queryable", "codec {id} is not queryable", g)
                g = re.sub(r"only \d bytes", "only {n} bytes", g)
                want = EXPECTED[group][door]
                if not (g in want if isinstance(want, set) else g == want):
                    wrong.append((label or group, door, g, want))
    finally:
        srv.shutdown()
        srv.server_close()
    assert not wrong
