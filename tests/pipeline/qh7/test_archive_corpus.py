"""The archives of a small, varied corpus stay the same byte for byte: `qh7 compress auto` (the
in-memory road, with one and with eight encode workers) and `qh7.compress` with named codecs must
write exactly the archives recorded in data/corpus_archives.json. Any change to how the work is
scheduled, shared or stopped early must leave these bytes alone.

The qcolumnar archives (app.log and the named table.csv rows) were recorded again when the codec
began to write its column traits (a "traits" stream: what the cells say of each column's type, so
the bindings need not read every cell to type one), and again when a small one came to be stored as
it is rather than in an xz container, and again when that stream took the kinds of the cells (two
bytes more per column: booleans, dates, times, timestamps, NaN), and again when it took the orders a
column's dates read in (bits of those bytes that earlier readers leave alone). That stream is the only
change: the others keep
their bytes (tests/codecs/exact_qcolumnar/test_qcol_corpus.py), and archives written before it decode and answer
as they did (a reader reads their cells once instead).

The whole record was written again when the xz encoders began to fit their dictionary to their
input (a power of two from 4 KiB up to the preset's): every xz stream then names that dictionary
in its header, while the archives kept their sizes and picks, and archives written before decode
as they did.

The framed streaming file (`--stream`) is held to its record the same way. Regenerate the record
only for a deliberate format change:
    PYTHONPATH=build/dev/pkgs python tests/pipeline/qh7/test_archive_corpus.py --record"""
import contextlib
import hashlib
import io
import json
import os
import pathlib
import random
import subprocess
import sys

import pytest

RECORD = pathlib.Path(__file__).with_name("data") / "corpus_archives.json"


def _table(rows, seed, delim=",", crlf=False, quoted=False):
    rnd = random.Random(seed)
    cities = ["Oslo", "Lima", "Pune", "Kyiv", "São Paulo", "Zürich"]
    nl = "\r\n" if crlf else "\n"
    out = ["id" + delim + "city" + delim + "temp" + delim + "when" + delim + "flag"]
    for i in range(rows):
        city = rnd.choice(cities)
        if quoted and i % 7 == 0:
            city = f'"{city}{delim} and ""more"""'
        out.append(delim.join([str(i), city, f"{rnd.randint(-300, 400) / 10}",
                               f"2024-{rnd.randint(1, 12):02d}-{rnd.randint(1, 28):02d}", rnd.choice("YN")]))
    return (nl.join(out) + nl).encode()


def _log(rows, seed):
    rnd = random.Random(seed)
    levels = ["INFO", "WARN", "ERROR", "DEBUG"]
    return "".join(f"2024-03-{1 + i // 5000:02d} 12:{i % 60:02d}:{rnd.randint(0, 59):02d},{rnd.randint(0, 999):03d} "
                   f"{rnd.choice(levels)} [worker-{rnd.randint(1, 9)}] request {rnd.randint(1000, 99999)} took "
                   f"{rnd.randint(1, 900)} ms\n" for i in range(rows)).encode()


def _sshd(rows, seed):
    rnd = random.Random(seed)
    return "".join(f"Dec 10 06:{i % 60:02d}:{rnd.randint(0, 59):02d} host sshd[{rnd.randint(100, 999)}]: "
                   f"Failed password for root from 10.0.{rnd.randint(0, 255)}.{rnd.randint(0, 255)} port "
                   f"{rnd.randint(1024, 65535)} ssh2\n" for i in range(rows)).encode()


def _ndjson(rows, seed):
    rnd = random.Random(seed)
    lines = []
    for i in range(rows):
        rec = {"id": i, "kind": rnd.choice(["push", "fork", "watch"]), "n": rnd.randint(0, 999),
               "who": rnd.choice(["ana", "bjørn", "chen"])}
        if i % 5 == 0:
            rec = {"n": rec["n"], "id": i, "extra": None}
        lines.append(json.dumps(rec, ensure_ascii=i % 2 == 0))
    return ("\n".join(lines) + "\n").encode()


def _jsondoc(seed):
    rnd = random.Random(seed)
    doc = {"items": [{"k": rnd.randint(0, 50), "v": [rnd.random() for _ in range(3)]} for _ in range(400)]}
    return json.dumps(doc, indent=2).encode()


CORPUS = {
    "table.csv": lambda: _table(3000, 1),
    "table-crlf-quoted.csv": lambda: _table(1500, 2, crlf=True, quoted=True),
    "table.tsv": lambda: _table(2000, 3, delim="\t"),
    "table-large.csv": lambda: _table(40_000, 4),
    "app.log": lambda: _log(6000, 5),
    "sshd.log": lambda: _sshd(1500, 6),
    "events.jsonl": lambda: _ndjson(2500, 7),
    "doc.json": lambda: _jsondoc(8),
    "empty.txt": lambda: b"",
    "one-byte.txt": lambda: b"x",
    "no-final-newline.csv": lambda: b"a,b\n1,2\n3,4",
    "blank-lines.txt": lambda: b"\n\n\n",
    "binary.bin": lambda: bytes(random.Random(9).randrange(256) for _ in range(5000)),
    "repetitive.txt": lambda: b"abc,def\n" * 20000,
}

# (domain, extra compress arguments) for the named-codec rows of the record.
NAMED = {
    "table.csv": [("columnar", {}), ("qcolumnar", {}), ("qcolumnar", {"keep_queryable": True}),
                  ("columnar", {"backend": 1, "preset": 19})],
    "app.log": [("log", {})],
    # qjson2 as written before lines of one key set in other orders shared a template: each key
    # set here comes in one order, so nothing is reordered
    "events.jsonl": [("json", {}), ("qjson", {"keep_queryable": True}), ("qjson2", {"keep_queryable": True})],
}


# (domain, chunk lines) of the framed streaming rows: several frames each, RAW frames among them.
STREAMED = {
    "table.csv": ("columnar", 700),
    "app.log": ("log", 2000),
    "events.jsonl": ("json", 600),
    "sshd.log": ("ssh", 400),
    "repetitive.txt": ("log", 5000),
}


def _write_corpus(folder):
    folder.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name, make in CORPUS.items():
        p = folder / name
        p.write_bytes(make())
        paths[name] = p
    return paths


def _cli(argv, workers):
    env = dict(os.environ, QH7_ENCODE_WORKERS=str(workers))
    r = subprocess.run([sys.executable, "-m", "qh7", *map(str, argv)], capture_output=True, text=True, env=env,
                       timeout=600)
    assert r.returncode == 0, r.stderr
    return r.stdout


def _sha(p):
    return hashlib.sha256(p.read_bytes()).hexdigest()


def _auto_digest(path, out, workers):
    _cli(["compress", "auto", path, out], workers)
    return _sha(out)


def _named_digest(path, out, domain, kwargs):
    import qh7
    with contextlib.redirect_stdout(io.StringIO()):
        qh7.compress(domain, str(path), str(out), **kwargs)
    return _sha(out)


def _stream_digest(path, out, domain, chunk, workers):
    _cli(["compress", domain, path, out, "--stream", "--chunk-lines", chunk], workers)
    return _sha(out)


def _key(domain, kwargs):
    return domain + "".join(f";{k}={v}" for k, v in sorted(kwargs.items()))


def record(folder):
    paths = _write_corpus(folder / "in")
    rec = {"auto": {}, "named": {}}
    for name, p in paths.items():
        rec["auto"][name] = _auto_digest(p, folder / "a.qh7", 8)
    for name, rows in NAMED.items():
        for domain, kw in rows:
            rec["named"][f"{name}|{_key(domain, kw)}"] = _named_digest(paths[name], folder / "n.qh7", domain, kw)
    rec["stream"] = record_stream(folder, paths)
    return rec


def record_stream(folder, paths):
    return {name: _stream_digest(paths[name], folder / "s.qh7", d, c, 8) for name, (d, c) in STREAMED.items()}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return _write_corpus(tmp_path_factory.mktemp("corpus"))


@pytest.fixture(scope="module")
def recorded():
    return json.loads(RECORD.read_text())


@pytest.mark.parametrize("name", sorted(CORPUS))
def test_compress_auto_archives_are_unchanged(name, corpus, recorded, tmp_path):
    for workers in (1, 8):
        got = _auto_digest(corpus[name], tmp_path / f"w{workers}.qh7", workers)
        assert got == recorded["auto"][name], f"{name}: archive with {workers} workers changed"
    _cli(["decompress", tmp_path / "w8.qh7", tmp_path / "back"], 1)
    assert (tmp_path / "back").read_bytes() == corpus[name].read_bytes()


@pytest.mark.parametrize("name,domain,kwargs", [(n, d, k) for n, rows in NAMED.items() for d, k in rows])
def test_named_codec_archives_are_unchanged(name, domain, kwargs, corpus, recorded, tmp_path):
    got = _named_digest(corpus[name], tmp_path / "n.qh7", domain, kwargs)
    assert got == recorded["named"][f"{name}|{_key(domain, kwargs)}"]


@pytest.mark.parametrize("name", sorted(STREAMED))
def test_streamed_archives_are_unchanged(name, corpus, recorded, tmp_path):
    domain, chunk = STREAMED[name]
    for workers in (1, 8):
        got = _stream_digest(corpus[name], tmp_path / "s.qh7", domain, chunk, workers)
        assert got == recorded["stream"][name], f"{name}: streamed archive with {workers} workers changed"


if __name__ == "__main__" and "--record-stream" in sys.argv:
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        rec = json.loads(RECORD.read_text())
        rec["stream"] = record_stream(pathlib.Path(d), _write_corpus(pathlib.Path(d) / "in"))
        RECORD.write_text(json.dumps(rec, indent=1, sort_keys=True) + "\n")
    print("recorded", RECORD)

if __name__ == "__main__" and "--record" in sys.argv:
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        RECORD.parent.mkdir(exist_ok=True)
        RECORD.write_text(json.dumps(record(pathlib.Path(d)), indent=1, sort_keys=True) + "\n")
    print("recorded", RECORD)
