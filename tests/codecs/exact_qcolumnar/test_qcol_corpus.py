"""Archives of text without a quoted line break keep their bytes: the stream sets of a fixed corpus
(no double quotes, quotes inside fields, quoted fields without delimiters or line breaks; several
delimiters, CRLF, ragged and empty lines, non-ASCII) against the digests recorded before records over
several lines were kept verbatim. The "traits" stream (what the cells say of each column's type,
written since the bindings stopped reading every cell to type a column) came later and is left out:
the streams that were there keep their bytes. The digests were recorded again when the xz encoders
began to fit their dictionary to their input: only the xz blocks changed then (the dictionary field
of their headers and those headers' checks), every block keeping its length. Run this file as a
script to print the digests of a build."""
import hashlib
import json
import pathlib
import random
import sys

import pytest

DATA = pathlib.Path(__file__).with_name("data") / "corpus_sha256.json"
WORDS = ["Malmö", "東京", "naïve", "plain", "NA", "", "x y", "a-b", "Zürich", "z"]


def corpus():
    """(name, bytes, delimiter) of the corpus: deterministic for a given seed."""
    out = []
    for seed in range(12):
        r = random.Random(seed)
        delim = [",", ",", "\t", ";", "||", "|"][seed % 6]
        eol = "\r\n" if seed % 4 == 3 else "\n"
        quotes = seed % 3  # 0: none, 1: inside fields (5"), 2: quoted fields without delimiters
        n = r.randint(1, 400)
        lines = [delim.join(["id", "qty", "price", "name", "note"])]
        for i in range(n):
            w = r.choice(WORDS)
            if quotes == 1 and r.random() < 0.2:
                w += '5"'
            if quotes == 2 and r.random() < 0.3:
                w = '"' + w.replace('"', '""') + '"'
            cells = [str(i), str(r.randint(-9, 10**r.randint(1, 12))), f"{r.uniform(-50, 50):.{r.randint(0, 4)}f}",
                     w, r.choice(WORDS) + str(r.randint(0, 3))]
            if r.random() < 0.05:
                cells = cells[: r.randint(1, 4)]  # a ragged line, kept verbatim
            if r.random() < 0.02:
                cells = [""]
            lines.append(delim.join(cells))
        text = eol.join(lines) + (eol if seed % 5 else "")
        out.append((f"t{seed}", text.encode("utf-8"), delim))
    return out


def digest(streams):
    h = hashlib.sha256()
    for k in sorted(streams):
        if k == "traits":
            continue
        h.update(k.encode() + b"\0" + len(streams[k]).to_bytes(8, "little") + bytes(streams[k]))
    return h.hexdigest()


def digests(tmp):
    from exact_qcolumnar import QueryableColumnar
    got = {}
    for name, data, delim in corpus():
        p = pathlib.Path(tmp) / f"{name}.csv"
        p.write_bytes(data)
        for rg in (7, 16384):
            for qa in (False, True):
                c = QueryableColumnar(delim, row_group=rg, bloom=True, quote_aware=qa)
                key = f"{name}/rg{rg}/{'quoted' if qa else 'default'}"
                got[key] = digest(c.encode(str(p))[0])
                got[key + "/streaming"] = digest(c.encode_streaming(str(p))[0])
    return got


def test_archives_without_quoted_line_breaks_keep_their_bytes(tmp_path):
    want = json.loads(DATA.read_text())
    got = digests(tmp_path)
    assert sorted(got) == sorted(want)
    assert [k for k in want if got[k] != want[k]] == []


if __name__ == "__main__":
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        json.dump(digests(d), sys.stdout, indent=1, sort_keys=True)
        print()


def test_archives_written_before_still_decode_and_answer():
    # stream sets the earlier encoder wrote (quote-aware, two rows a group), records over lines in them
    import base64
    from exact_qcolumnar import QueryableColumnar
    sets = json.loads((DATA.parent / "earlier_archives.json").read_text())
    got = {}
    for name, v in sets.items():
        streams = {k: base64.b64decode(b) for k, b in v["streams"].items()}
        assert QueryableColumnar().decode(streams) == base64.b64decode(v["text"])
        got[name] = QueryableColumnar().query(streams, {0: (0, None)}, None)[0]
    # a record kept wholly in verbatim lines comes back whole; one whose first line went into the
    # blocks comes back as its lines
    assert got["middle"] == [("0", "a", "b"), ("1", "x, y\nz", "w"), ("2", "c", "d")]
    assert got["last_column"] == [("0", "0", '"a'), ("7", "c", 'd"'), ("1", "1", "x"), ("2", "2", '"p'), ("3", "3", "y")]
