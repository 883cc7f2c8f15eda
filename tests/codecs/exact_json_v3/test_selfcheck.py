"""Self-check commands of both JSON document modules."""
import lzma
import subprocess
import sys

import pytest

import exact_json_v2 as v2
import exact_json_v3 as v3
from exact_json_v3 import ShredDeriveJSON

from conftest import shared_file

GHA = "ndjson/gharchive/2015-01-01-15.json"


def command(module, *args):
    return subprocess.run([sys.executable, "-m", module, *map(str, args)], capture_output=True, text=True,
                          timeout=600)


def g(n):
    return f"{n:,}"


def test_report_layout(tmp_path, capsys):
    data = b'{"a":1,"actor":{"login":"x","display_login":"x"}}\nplain\n' * 50
    p = tmp_path / "small.json"
    p.write_bytes(data)
    ok, blob_len, xz_len = v3.run(str(p), preset=6)
    streams, stats, raw = ShredDeriveJSON().encode(p)
    blob, sizes = v3.serialize(streams, preset=6)
    assert (ok, blob_len, xz_len) == (True, len(blob), len(lzma.compress(data, preset=6)))
    rows = sorted(sizes.items(), key=lambda kv: -kv[1][1])
    win = (f"Winner: QH-7 v3 WINS by {(xz_len / blob_len - 1) * 100:.1f}%  ({xz_len / blob_len:.2f}x)"
           if blob_len < xz_len else f"Winner: LZMA WINS by {(blob_len / xz_len - 1) * 100:.1f}%")
    expected = [
        "", "=== Lossless JSON v3 (shred+derive): small.json (full file) ===",
        f"Original (scope):    {g(len(data)):>14} bytes",
        f"Lines: 100 | structured: 50 | verbatim: 50 | columns: {stats['columns']} | derived leaves: 50",
        "", "Streams (raw -> lzma):",
        *[f"  {n:<14} {g(r):>14} -> {g(c):>12}" for n, (r, c) in rows],
        "", f"QH-7 v3 lossless:    {g(blob_len):>14} bytes  ({blob_len / len(data) * 100:.2f}% of original)",
        f"plain LZMA (preset6): {g(xz_len):>14} bytes  ({xz_len / len(data) * 100:.2f}% of original)",
        win, "", "LOSSLESS (byte-for-byte): True"]
    assert capsys.readouterr().out.split("\n")[:-1] == expected


@pytest.mark.parametrize("module, title, tail", [
    ("exact_json_v3", "=== Lossless JSON v3 (shred+derive): e.json (first 1 lines) ===", " | derived leaves: 0"),
    ("exact_json_v2", "=== Lossless JSON v2 (shredded): e.json (first 1 lines) ===", " | keys: 1"),
])
def test_command_line_limit_and_variant_lines(tmp_path, module, title, tail):
    (tmp_path / "e.json").write_bytes(b'{"k":"v"}\n{"k":"w"}\n')
    r = command(module, tmp_path / "e.json", 9, 1)
    assert r.returncode == 0, r.stderr
    out = r.stdout.split("\n")
    assert out[1] == title and out[3].endswith(tail) and "LOSSLESS (byte-for-byte): True" in out


def test_empty_input_and_bad_arguments(tmp_path):
    (tmp_path / "empty.json").write_bytes(b"")
    r = command("exact_json_v3", tmp_path / "empty.json")
    assert r.returncode == 0 and r.stdout.count("(empty input)") == 2
    for args, err in [(["nine"], "argument PRESET: invalid int value: 'nine'"),
                      (["1", "x"], "argument MAX_LINES: invalid int value: 'x'")]:
        r = command("exact_json_v3", tmp_path / "empty.json", *args)
        assert r.returncode == 2 and r.stdout == "" and "Traceback" not in r.stderr
        assert r.stderr.endswith(f"\nexact_json_v3: error: {err}\n"), r.stderr
    r = command("exact_json_v2", tmp_path / "missing.json")
    assert r.returncode == 1 and "FileNotFoundError" in r.stderr
    for mod in (v3, v2):
        with pytest.raises(TypeError, match="not iterable"):
            mod._cli(5)


CUT = 3000  # lines of the real events that the whole-file reports read: every event type is among them


@pytest.fixture(scope="module")
def events_cut(tmp_path_factory):
    src = shared_file(GHA)
    p = tmp_path_factory.mktemp("gha") / src.name
    with open(src, "rb") as f:
        p.write_bytes(b"".join(f.readline() for _ in range(CUT)))
    return p


@pytest.mark.parametrize("module, args, pieces", [
    ("exact_json_v3", [], ["=== Lossless JSON v3 (shred+derive): 2015-01-01-15.json (full file) ===",
                           "Lines: 3,000 | structured: 3,000 | verbatim: 0", "Winner: QH-7 v3 WINS by"]),
    ("exact_json_v3", [9, 1000], ["(first 1,000 lines)"]),
    ("exact_json_v2", [], ["=== Lossless JSON v2 (shredded): 2015-01-01-15.json (full file) ==="]),
])
def test_command_on_real_events(events_cut, module, args, pieces):
    # the whole-file reports read the cut; the limited one reads the first lines of the whole file
    r = command(module, events_cut if not args else shared_file(GHA), *args)
    assert r.returncode == 0, r.stderr
    for piece in pieces + ["LOSSLESS (byte-for-byte): True"]:
        assert piece in r.stdout
    if module == "exact_json_v3" and not args:
        derived = int(r.stdout.split("derived leaves: ")[1].split("\n")[0].replace(",", ""))
        assert derived > 13_000  # more than four a line
