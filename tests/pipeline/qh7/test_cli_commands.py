"""Commands on real archives: compress/decompress, query and extraction, VCF regions, verify,
bench, info and integrity."""
import bz2
import csv
import gzip
import hashlib
import io
import lzma
import os
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import qh7
from conftest import shared_file
from cli_helpers import run, run_child


@pytest.fixture(autouse=True)
def private_tmpdir(tmp_path_factory, monkeypatch):
    # A temporary directory of this test's own, so other tests running beside it leave nothing there.
    monkeypatch.setenv("TMPDIR", str(tmp_path_factory.mktemp("tmpdir")))
    monkeypatch.setattr(tempfile, "tempdir", None)


def temp_listing():
    return set(os.listdir(tempfile.gettempdir()))


def test_compress_decompress_round_trip(capsys, tmp_path):
    src = tmp_path / "x.csv"
    src.write_text("".join(f"{i},{i * 3},name{i % 5}\n" for i in range(200)))
    rc, out, _ = run(capsys, "compress", "columnar", src, tmp_path / "a.qh7")
    assert rc == 0 and out.startswith("[columnar] delimiter=','  (found in the input; --delim sets another)\n[columnar] x.csv")
    rc, out, _ = run(capsys, "decompress", tmp_path / "a.qh7", tmp_path / "back.csv")
    assert rc == 0 and (tmp_path / "back.csv").read_bytes() == src.read_bytes()


TAIL = bytes(32) + b"\xa1\x53\x36\x01"  # an integrity trailer (of a digest never compared)


@pytest.mark.parametrize("content,kind", [
    (b"QH7\x02", "damaged archive: not an QH-7 file (only 4 bytes)"),
    (b"QH7\x02\x63" + b"\x00" * 8 + TAIL, "damaged archive: unknown codec id 99"),
    (b"QH7\x02\x63" + b"\x00" * 8, "damaged archive: no integrity trailer (the file is cut)"),
    # no archive at all: said as every door says it
    (b"just some text\n", "{p!r} is not an QH-7 file"),
    (b"", "{p!r} is an empty file, not an QH-7 archive"),
])
def test_decompress_refusals(capsys, tmp_path, content, kind):
    p = tmp_path / "bad.qh7"
    p.write_bytes(content)
    rc, out, err = run(capsys, "decompress", p, tmp_path / "o")
    assert rc == 2 and err == "qh7: error: " + kind.format(p=str(p)) + "\n"


def test_decompress_missing_input_is_status_1(tmp_path):
    rc, _, err = run_child("decompress", tmp_path / "none.qh7", tmp_path / "o")
    assert rc == 1 and "FileNotFoundError" in err


# Two plain words go straight to the decompress; every other form still meets the parser.
@pytest.mark.parametrize("words,rc_want,err_has", [
    (["{a}"], 2, "the following arguments are required: output"),
    (["{a}", "{o}", "extra"], 2, "unrecognized arguments: extra"),
    (["--", "{a}", "{o}"], 0, ""),
    (["{a}", "--bogus", "{o}"], 2, "unrecognized arguments: --bogus"),
])
def test_decompress_words_the_parser_reads(capsys, tmp_path, words, rc_want, err_has):
    src = tmp_path / "x.csv"
    src.write_text("a,b\n1,2\n")
    assert run(capsys, "compress", "columnar", src, tmp_path / "a.qh7")[0] == 0
    argv = [w.format(a=tmp_path / "a.qh7", o=tmp_path / "o.csv") for w in words]
    rc, _, err = run(capsys, "decompress", *argv)
    assert rc == rc_want and err_has in err
    if rc == 0:
        assert (tmp_path / "o.csv").read_bytes() == src.read_bytes()


# ---- query ------------------------------------------------------------------------------------

def make_table(tmp_path, rows, header=("id", "name", "score"), row_group=16):
    src = tmp_path / "t.csv"
    with open(src, "w", newline="") as f:
        f.write(",".join(header) + "\n")
        for r in rows:
            f.write(",".join(map(str, r)) + "\n")
    out = tmp_path / "t.qh7"
    qh7.compress("qcolumnar", str(src), str(out), quiet=True, keep_queryable=True, row_group=row_group)
    return str(out)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(rows=st.lists(st.tuples(st.integers(-100, 100), st.sampled_from(["ab", "cd", "ef"])), min_size=1, max_size=60),
       lo=st.integers(-120, 120), span=st.integers(0, 80), name=st.sampled_from(["ab", "cd", "zz"]),
       use_eq=st.booleans(), limit=st.integers(0, 70))  # a negative limit is a usage error
def test_query_prints_what_a_filter_keeps(capsys, tmp_path, rows, lo, span, name, use_eq, limit):
    rows = [(i, a, b) for i, (a, b) in enumerate(rows)]
    p = make_table(tmp_path, [(a, b, i) for i, a, b in rows], header=("v", "name", "pos"), row_group=7)
    argv = ["query", p, "--where", f"v:{lo}:{lo + span}", "--select", "pos,v", "--limit", str(limit)]
    if use_eq:
        argv += ["--eq", f"name:{name}"]
    rc, out, err = run(capsys, *argv)
    keep = [(str(i), str(a)) for i, a, b in rows if lo <= a <= lo + span and (not use_eq or b == name)]
    shown = keep[:limit]
    lines = out.splitlines()
    assert lines[:len(shown)] == [",".join(r) for r in shown]
    assert rc == 0, err
    if len(keep) > limit:
        assert lines[len(shown):] == [f"... ({len(keep):,} rows total; showing {limit})"]
    else:
        assert len(lines) == len(shown)
    assert rc == 0 and err.startswith(f"# matched {len(keep):,} rows | scanned ")
    assert err.rstrip().endswith("x less I/O than full decode)")


def test_query_stats_line_and_limit(capsys, tmp_path):
    p = make_table(tmp_path, [(i, f"n{i}", i * 2) for i in range(200)], row_group=20)
    rc, out, err = run(capsys, "query", p, "--where", "id:40:59")
    assert out.splitlines()[0] == "40,n40,80" and len(out.splitlines()) == 20
    assert err.startswith("# matched 20 rows | scanned 2/11 row-groups (skipped 9) | read ")
    rc, out, _ = run(capsys, "query", p, "--limit", "0")
    assert out == "... (200 rows total; showing 0)\n"


@pytest.mark.parametrize("argv,status,err", [
    (["--where", "nope:1:2"], 2, "error: \"unknown column/field 'nope'\"\n"),
    (["--eq", "c9:1"], 2, "error: \"unknown column/field 'c9'\"\n"),
    (["--select", "id,zz"], 2, "error: \"unknown column/field 'zz'\"\n"),
])
def test_query_unknown_columns(capsys, tmp_path, argv, status, err):
    p = make_table(tmp_path, [(1, "a", 2)])
    assert run(capsys, "query", p, *argv) == (status, "", err)


@pytest.mark.parametrize("item", ["id:5", "id:1:2:3"])
def test_query_malformed_where_is_a_value_error(tmp_path, item):
    p = make_table(tmp_path, [(1, "a", 2)])
    with pytest.raises(ValueError):
        qh7.query(p, [item])


def test_query_on_a_non_queryable_file(capsys, tmp_path):
    src = tmp_path / "x.csv"
    src.write_text("a,b\n1,2\n")
    qh7.compress("columnar", str(src), str(tmp_path / "c.qh7"), quiet=True)
    rc, out, err = run(capsys, "query", tmp_path / "c.qh7")
    assert rc == 2 and out == "" and err == f"qh7: error: {str(tmp_path / 'c.qh7')!r} is not a queryable (qcolumnar/qjson) file\n"


CELLS = ["plain", "a,b", 'say "hi"', "", None, "x\ny", "ünï", "=1,2"]


def test_extract_rows_quotes_and_decompresses(capsys, tmp_path):
    rows = [(c, str(i)) for i, c in enumerate(CELLS)]
    before = temp_listing()
    qh7._extract_rows(str(tmp_path / "e.qh7"), ["v", "i"], rows)
    assert temp_listing() - before == set()
    capsys.readouterr()
    qh7.decompress(str(tmp_path / "e.qh7"), str(tmp_path / "e.csv"))
    text = (tmp_path / "e.csv").read_bytes().decode("utf-8")
    assert "\r" not in text
    got = list(csv.reader(io.StringIO(text, newline="")))
    assert got == [["v", "i"]] + [["" if c is None else c, str(i)] for i, c in enumerate(CELLS)]
    capsys.readouterr()
    rc, out, _ = run(capsys, "query", tmp_path / "e.qh7", "--eq", "v:a,b", "--select", "i")
    assert out == "1\n"
    rc, out, _ = run(capsys, "query", tmp_path / "e.qh7", "--eq", 'v:say "hi"', "--select", "i")
    assert out == "2\n"


@pytest.mark.parametrize("header,rows,text", [
    ([], [], "\n"),
    ([""], [[None], []], '""\n""\n\n'),
    (["a"], [["x,y"], ['q"']], 'a\n"x,y"\n"q"""\n'),
])
def test_extract_rows_records(capsys, tmp_path, header, rows, text):
    qh7._extract_rows(str(tmp_path / "r.qh7"), header, rows)
    capsys.readouterr()
    qh7.decompress(str(tmp_path / "r.qh7"), str(tmp_path / "r.csv"))
    assert (tmp_path / "r.csv").read_text(newline="") == text


def test_extract_rows_removes_its_temporary_on_failure(tmp_path, monkeypatch):
    def boom(*a, **k):
        raise qh7.QH7Error("refused")
    monkeypatch.setattr(qh7, "compress", boom)
    before = temp_listing()
    with pytest.raises(qh7.QH7Error):
        qh7._extract_rows(str(tmp_path / "x.qh7"), ["a"], [["1"]])
    assert temp_listing() - before == set()


def test_query_extract_header_and_stats(capsys, tmp_path):
    p = make_table(tmp_path, [(i, f"n{i}", i % 3) for i in range(30)], row_group=8)
    rc, out, err = run(capsys, "query", p, "--where", "id:3:5", "--select", "score,name", "--extract", tmp_path / "o.qh7")
    assert rc == 0
    assert out.splitlines()[-1] == (f"extracted 3 matching rows -> {tmp_path / 'o.qh7'}  (a new verified, queryable "
                                    ".qh7 \u2014 source never rehydrated)")
    assert err.startswith("# matched 3 rows")
    qh7.decompress(str(tmp_path / "o.qh7"), str(tmp_path / "o.csv"))
    assert (tmp_path / "o.csv").read_text() == "score,name\n0,n3\n1,n4\n2,n5\n"


def test_query_extract_without_names_numbers_the_cells(capsys, tmp_path):
    p = make_table(tmp_path, [(i, i * 2, i * 3) for i in range(10)], header=("0", "1", "2"))
    run(capsys, "query", p, "--where", "0:2:3", "--select", "2,0", "--extract", tmp_path / "o.qh7")
    qh7.decompress(str(tmp_path / "o.qh7"), str(tmp_path / "o.csv"))
    assert (tmp_path / "o.csv").read_text() == "c0,c1\n6,2\n9,3\n"


# ---- VCF region ------------------------------------------------------------------------------

def vcf_filter(text, chrom, a, b):
    out, n = [], 0
    for line in text.splitlines(keepends=True):
        if line.startswith("#"):
            out.append(line)
            continue
        parts = line.split("\t", 2)
        if len(parts) < 2 or parts[0] != chrom:
            continue
        try:
            pos = int(parts[1])
        except ValueError:
            continue
        if a <= pos <= b:
            out.append(line)
            n += 1
    return "".join(out), n


def test_region_matches_a_python_filter(capsys, tmp_path):
    src = shared_file("vcf/bcftools/test/mpileup.vcf")
    arc = tmp_path / "v.qh7"
    qh7.compress("vcf", str(src), str(arc), quiet=True, delimiter="\t")
    rc, out, _ = run(capsys, "query", arc, "--region", "17:100-250", "--extract", tmp_path / "r.qh7")
    want, n = vcf_filter(src.read_text(), "17", 100, 250)
    assert rc == 0 and f"extracted {n:,} variants in 17:100-250" in out
    qh7.decompress(str(tmp_path / "r.qh7"), str(tmp_path / "r.vcf"))
    assert (tmp_path / "r.vcf").read_text() == want


@pytest.mark.parametrize("region", ["chr1:100", "chr1:100-", "chr1:1,000-2,000", "chr1:-5-10", ":1-2", "chr1:a-b"])
def test_bad_regions(tmp_path, region):
    with pytest.raises(qh7.QH7Error, match="bad region '.*', expected CHR:START-END"):
        qh7.extract_vcf_region(str(tmp_path / "none.qh7"), region, str(tmp_path / "o.qh7"))


def test_region_edges(capsys, tmp_path):
    body = ("##fileformat=VCFv4.2\r\n#CHROM\tPOS\r\nchr1\t99\r\nchr1\t100\r\nchr1\t+150 \r\nchr1\t200\r\n"
            "chr1\t201\r\nchr1\t.\r\nchr2\t150\r\nchr1\t0000000000000000000000000150\r\nchr1\t1_5_0")
    src = tmp_path / "s.vcf"
    src.write_bytes(body.encode())
    qh7.compress("log", str(src), str(tmp_path / "s.qh7"), quiet=True)
    n = qh7.extract_vcf_region(str(tmp_path / "s.qh7"), "chr1:100-200", str(tmp_path / "o.qh7"))
    assert n == 5
    qh7.decompress(str(tmp_path / "o.qh7"), str(tmp_path / "o.vcf"))
    assert (tmp_path / "o.vcf").read_bytes() == (
        b"##fileformat=VCFv4.2\n#CHROM\tPOS\nchr1\t100\nchr1\t+150 \nchr1\t200\n"
        b"chr1\t0000000000000000000000000150\nchr1\t1_5_0")
    assert qh7.extract_vcf_region(str(tmp_path / "s.qh7"), "chr1:300-200", str(tmp_path / "p.qh7")) == 0


# ---- verify and bench -------------------------------------------------------------------------

def test_verify_report(capsys, tmp_path):
    src = tmp_path / "sub" / "data.csv"
    src.parent.mkdir()
    src.write_text("".join(f"{i},{i * 7}\n" for i in range(1000)))
    rc, out, _ = run(capsys, "verify", "columnar", src, "--max-lines", "10")
    assert rc == 0
    size = len("".join(f"{i},{i * 7}\n" for i in range(10)))
    assert out.startswith(f"[columnar] data.csv: original={size:,}  qh7=") and out.endswith("  LOSSLESS=True\n")


class BadCodec:
    def __init__(self, data, back):
        self.data, self.back = data, back

    def encode(self, path, max_lines=None):
        return {"x": b""}, {}, self.data

    def decode(self, streams):
        return self.back


@pytest.mark.parametrize("data,back,diff", [
    (bytes(range(50)) + b"a\t'\xff" + bytes(50), bytes(range(50)) + b"Z\t'\xff" + bytes(50), "  first diff @ 50: "),
    (b"abc", b"ab", None),
])
def test_verify_mismatch(capsys, monkeypatch, data, back, diff):
    calls = []
    monkeypatch.setattr(qh7, "make_codec", lambda *a, **k: calls.append(a) or BadCodec(data, back))
    rc, out, _ = run(capsys, "verify", "log", "f.log")
    lines = out.splitlines()
    assert rc == 2 and lines[0].endswith("  LOSSLESS=False")
    if diff is None:
        assert len(lines) == 1
    else:
        assert lines[1] == diff + repr(data[20:80]) + " vs " + repr(back[20:80])


def test_bench_sizes_match_the_interpreter(capsys, tmp_path):
    src = tmp_path / "b.log"
    data = "".join(f"2024-01-01 12:00:{i % 60:02d} host{i % 4} job {i} done\n" for i in range(2000)).encode()
    src.write_bytes(data)
    rc, out, _ = run(capsys, "bench", "log", src)
    lines = out.splitlines()
    assert rc == 0 and lines[0] == "" and lines[1] == "=== QH-7 bench: log / b.log (full) ==="
    assert lines[2] == f"original: {len(data):,} bytes   |   QH-7 lossless verified: True"
    assert lines[3] == "method" + " " * 31 + "size" + " " * 4 + "ratio" + " " * 3 + "vs QH-7"
    assert lines[4] == "-" * 62
    sizes = {ln[:26].rstrip(): int(ln[26:41].replace(",", "")) for ln in lines[5:]}
    assert sizes["gzip -9"] == len(gzip.compress(data, 9))
    assert sizes["bzip2 -9"] == len(bz2.compress(data, 9))
    assert sizes["xz/lzma -9"] == len(lzma.compress(data, preset=9))
    assert list(sizes.values()) == sorted(sizes.values())
    q = sizes["QH-7 (structure-aware)"]
    row = next(ln for ln in lines if ln.startswith("gzip -9"))
    assert row.endswith(f"{sizes['gzip -9'] / q:.2f}x".rjust(9)) and f"{sizes['gzip -9'] / len(data) * 100:.2f}% " in row


def test_bench_refuses_a_codec_that_does_not_round_trip(monkeypatch):
    monkeypatch.setattr(qh7, "make_codec", lambda *a, **k: BadCodec(b"abc", b"abd"))
    with pytest.raises(AssertionError, match="QH-7 not lossless -- aborting bench"):
        qh7.bench("log", "f.log", max_lines=10000)


# ---- info and integrity -----------------------------------------------------------------------

@pytest.fixture
def archives(tmp_path):
    src = tmp_path / "t.csv"
    src.write_text("id,name\n" + "".join(f"{i},n{i}\n" for i in range(100)))
    q = tmp_path / "q.qh7"
    qh7.compress("qcolumnar", str(src), str(q), quiet=True, keep_queryable=True, row_group=30)
    raw = tmp_path / "raw.qh7"
    tiny = tmp_path / "tiny.txt"
    tiny.write_text("x")
    qh7.compress("columnar", str(tiny), str(raw), quiet=True)
    log = tmp_path / "l.log"
    log.write_text("a line\n" * 10)
    framed = tmp_path / "f.qh7"
    import contextlib
    with contextlib.redirect_stdout(io.StringIO()):
        qh7.compress_stream("log", str(log), str(framed))
    bundle = tmp_path / "b.qh7"
    bundle.write_bytes(b"QH7\x02\x0c" + b"\x00" * 40)
    magic = tmp_path / "m.qh7"
    magic.write_bytes(b"QH7\x02")
    return {"q": q, "raw": raw, "framed": framed, "bundle": bundle, "magic": magic, "src": src}


@pytest.mark.parametrize("name,lines", [
    ("q", ["format      : container", "codec       : qcolumnar (7)", "integrity   : SHA-256 trailer present",
           "queryable   : yes (qcolumnar)", "rows        : 101  (structured 101)",
           "columns     : 2   row-groups: 4 (size 30)", "coltypes    : c0:int, c1:text"]),
    ("raw", ["format      : container", "codec       : id255 (255)", "integrity   : SHA-256 trailer present",
             "queryable   : no (decompress to reconstruct the original)"]),
    ("framed", ["format      : framed/streaming", "codec       : log (3)", "integrity   : SHA-256 trailer present",
                "queryable   : no (decompress to reconstruct the original)"]),
    ("bundle", ["format      : container", "codec       : id12 (12)", "integrity   : none",
                "queryable   : no (decompress to reconstruct the original)"]),
])
def test_info_lines(capsys, archives, name, lines):
    p = archives[name]
    rc, out, _ = run(capsys, "info", p)
    got = out.splitlines()
    assert rc == 0 and got[0] == f"file        : {p}  ({os.path.getsize(p):,} bytes)"
    assert got[1:] == lines


def test_info_refusal_and_schema_failure(capsys, archives, monkeypatch):
    rc, out, err = run(capsys, "info", archives["src"])
    assert (rc, out, err) == (2, "", f"qh7: error: {str(archives['src'])!r} is not an QH-7 file\n")
    # the head of an archive and nothing after it: cut
    rc, out, err = run(capsys, "info", archives["magic"])
    assert (rc, out, err) == (2, "", "qh7: error: damaged archive: no integrity trailer (the file is cut)\n")
    import qh7reader
    monkeypatch.setattr(qh7reader, "QH7Reader", None)
    rc, out, _ = run(capsys, "info", archives["q"])
    assert rc == 0 and out.splitlines()[-1].startswith("queryable   : yes, but schema read failed (TypeError: ")


def test_integrity(capsys, archives, tmp_path):
    before = temp_listing()
    rc, out, _ = run(capsys, "integrity", archives["q"])
    digest = hashlib.sha256(archives["src"].read_bytes()).hexdigest()[:16]
    assert rc == 0 and out.splitlines()[-1] == f"{archives['q']}: integrity OK  (sha256 {digest}\u2026, byte-for-byte)"
    assert run(capsys, "integrity", archives["bundle"])[:2] == (1, f"{archives['bundle']}: no integrity trailer (cannot verify)\n")
    data = bytearray(archives["q"].read_bytes())
    data[-10] ^= 0xFF
    bad = tmp_path / "bad.qh7"
    bad.write_bytes(bytes(data))
    rc, out, err = run(capsys, "integrity", bad)
    assert (rc, err) == (2, "qh7: error: damaged archive: INTEGRITY CHECK FAILED -- decoded bytes do not match the "
                            "embedded SHA-256 (corrupt file or tampered output); output discarded\n")
    fake = tmp_path / "fake.qh7"
    fake.write_bytes(b"hello world " * 4 + b"\xa1\x53\x36\x01")
    rc, _, err = run(capsys, "integrity", fake)
    assert (rc, err) == (2, "qh7: error: damaged archive: not an QH-7 file (bad magic b'hell')\n")
    assert temp_listing() - before == set()
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".qh7work.")]


@pytest.mark.skipif(__import__("shutil").which("strace") is None, reason="strace is not installed")
def test_a_killed_integrity_check_leaves_its_copy_for_the_next_run(archives, tmp_path):
    # its decoded copy is a work file beside the archive: killed as the copy is put in place,
    # it stays until the next run there
    import signal
    import subprocess
    import sys
    r = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=rename", "-e",
                        "inject=rename:signal=KILL:when=1", sys.executable, "-m", "qh7", "integrity",
                        str(archives["q"])], capture_output=True, timeout=120)
    assert r.returncode == -signal.SIGKILL, r.stderr
    assert [n for n in os.listdir(tmp_path) if n.startswith(".qh7work.")]
    rc, out, err = run_child("integrity", archives["q"])
    assert rc == 0 and "integrity OK" in out, err
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".qh7work.")]


def test_integrity_mismatch_on_disk(capsys, archives, monkeypatch):
    real = qh7.decompress

    def truncating(i, o):
        real(i, o)
        with open(o, "ab") as f:
            f.write(b"!")
    monkeypatch.setattr(qh7, "decompress", truncating)
    rc, _, err = run(capsys, "integrity", archives["q"])
    assert (rc, err) == (2, f"{archives['q']}: INTEGRITY MISMATCH \u2014 reconstructed bytes do not match the recorded digest\n")
