"""`compress auto` shares work between its steps (trials at once, the RAW candidate compressed
while the codec is chosen, the winning trial's encoding reused): the archives must be exactly
those of the plain steps, whatever the number of encode workers."""
import contextlib
import glob
import io
import os
import random
import subprocess
import sys
import tempfile

import pytest

import qh7

from conftest import shared_file
from pipeline_fixtures import table


def run_cli(*argv, workers=None, timeout=300):
    env = dict(os.environ)
    if workers is not None:
        env["QH7_ENCODE_WORKERS"] = str(workers)
    r = subprocess.run([sys.executable, "-m", "qh7", *map(str, argv)], capture_output=True, text=True, env=env,
                       timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def ndjson(rows, seed=2):
    rnd = random.Random(seed)
    return "".join(f'{{"id": {i}, "kind": "{rnd.choice(["push", "fork"])}", "n": {rnd.randint(0, 999)}}}\n'
                   for i in range(rows)).encode()


def sshd_log(rows, seed=3):
    rnd = random.Random(seed)
    return "".join(f"Dec 10 06:{i % 60:02d}:{rnd.randint(0, 59):02d} host sshd[{rnd.randint(100, 999)}]: "
                   f"Failed password for root from 10.0.{rnd.randint(0, 255)}.{rnd.randint(0, 255)} port "
                   f"{rnd.randint(1024, 65535)} ssh2\n" for i in range(rows)).encode()


INPUTS = {
    "table": lambda: table(3000),
    "ndjson": lambda: ndjson(2000),
    "sshd": lambda: sshd_log(1500),
    "table-tsv": lambda: table(2000).replace(b",", b"\t"),
}


@pytest.fixture(params=sorted(INPUTS))
def input_file(request, tmp_path):
    p = tmp_path / f"in-{request.param}.txt"
    p.write_bytes(INPUTS[request.param]())
    return p


def plain_archive(path, tmp_path):
    """The archive of the plain steps: auto_select through a wrapped trial (one trial after the
    other, nothing kept), then compress of the chosen domain."""
    original = qh7._trial_size
    mp = pytest.MonkeyPatch()
    mp.setattr(qh7, "_trial_size", lambda d, p, dl: original(d, p, dl))
    try:
        dom, delim = qh7.auto_select(str(path))
    finally:
        mp.undo()
    out = tmp_path / "plain.qh7"
    with contextlib.redirect_stdout(io.StringIO()):
        qh7.compress(dom, str(path), str(out), delimiter=delim or ",")
    return dom, out.read_bytes()


def test_compress_auto_matches_the_plain_steps_for_any_worker_count(input_file, tmp_path):
    dom, want = plain_archive(input_file, tmp_path)
    for workers in (1, 8):
        out = tmp_path / f"w{workers}.qh7"
        rc, so, se = run_cli("compress", "auto", input_file, out, workers=workers)
        assert rc == 0, se
        assert f"selected codec: {dom}" in so
        assert out.read_bytes() == want, f"archive with {workers} workers differs from the plain steps"


@pytest.mark.parametrize("rel", ["csv/rust-csv/gtfs-mbta-stop-times.csv", "ndjson/gharchive/2015-01-01-15.json"])
def test_compress_auto_of_real_data_for_any_worker_count(rel, tmp_path):
    src = shared_file(rel)
    if src.stat().st_size > 8 << 20:
        cut = tmp_path / "head.json"
        with open(src, "rb") as f:
            cut.write_bytes(b"".join(f.readline() for _ in range(1500)))
        src = cut
    outs = []
    for workers in (1, 8):
        out = tmp_path / f"w{workers}.qh7"
        rc, _, se = run_cli("compress", "auto", src, out, workers=workers)
        assert rc == 0, se
        outs.append(out.read_bytes())
    assert outs[0] == outs[1]
    rc, _, se = run_cli("decompress", tmp_path / "w8.qh7", tmp_path / "back")
    assert rc == 0, se
    assert (tmp_path / "back").read_bytes() == src.read_bytes()


def mixed_table(rows, seed, kind):
    """Tables whose structured and RAW trial sizes lie close together: the RAW size of the slice
    decides between columnar and qcolumnar there (within or past the queryable margin)."""
    rnd = random.Random(seed)
    cell = [lambda i: f"{rnd.getrandbits(40):x},{rnd.random():.6f},{rnd.choice('xy')}",
            lambda i: f"{i},{''.join(rnd.choice('abcdefgh') for _ in range(12))},{rnd.randint(0, 9)}",
            lambda i: f"{rnd.getrandbits(64)},{rnd.getrandbits(64)},{rnd.getrandbits(64)}",
            lambda i: f"{i * 7},{''.join(rnd.choice('ab') for _ in range(30))},{i % 5}"][kind]
    return ("a,b,c\n" + "".join(cell(i) + "\n" for i in range(rows))).encode()


def plain_pick(path, optimize="size"):
    """auto_select through a wrapped trial: one trial after the other, each with its own whole
    RAW count."""
    original = qh7._trial_size
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(qh7, "_trial_size", lambda d, p, dl: original(d, p, dl))
        return qh7.auto_select(str(path), optimize)


@pytest.mark.parametrize("kind,rows", [(k, r) for k in range(4) for r in (500, 3000)])
def test_the_raw_count_stops_only_where_it_cannot_change_the_pick(kind, rows, tmp_path):
    # (kind 3 at 500 rows: RAW is 1.0996 times columnar, so it alone makes qcolumnar the pick;
    # kind 2 at 500 rows: 1.104 times, just past the margin.)
    p = tmp_path / "t.csv"
    p.write_bytes(mixed_table(rows, kind, kind))
    assert qh7.auto_select(str(p)) == plain_pick(p)
    ndjson_file = tmp_path / "t.json"
    ndjson_file.write_bytes(ndjson(rows // 10 + 3, seed=kind))
    for goal in ("size", "query"):
        assert qh7.auto_select(str(ndjson_file), goal) == plain_pick(ndjson_file, goal)


def test_reuse_is_dropped_when_the_input_changes(tmp_path, monkeypatch):
    # A selection leaves the winning trial's encoding behind only for the compress of that very
    # content: another file, or the same file rewritten, is encoded afresh.
    p = tmp_path / "t.csv"
    p.write_bytes(table(800))
    dom, delim = qh7.auto_select(str(p))
    p.write_bytes(table(900, seed=7))
    out = tmp_path / "o.qh7"
    with contextlib.redirect_stdout(io.StringIO()):
        qh7.compress(dom, str(p), str(out), delimiter=delim)
    with contextlib.redirect_stdout(io.StringIO()):
        qh7.decompress(str(out), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == p.read_bytes()


def test_interrupted_trials_propagate_and_leave_no_slice(tmp_path, monkeypatch):
    # Trials run on threads of their own; an interruption in one of them reaches the caller.
    p = tmp_path / "t.csv"
    p.write_bytes(table(300))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))

    def boom(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(qh7, "make_codec", boom)
    with pytest.raises(KeyboardInterrupt):
        qh7.auto_select(str(p))
    assert not glob.glob(str(tmp_path / "*.qh7autosel"))


def repetitive_table():
    return b"a,b,c\n" + b"7,7,7\n" * 20000


@pytest.mark.parametrize("extra,want_id", [
    ([], 255),                      # one chunk, streamed result larger than RAW: the RAW container
    (["--keep-queryable"], None),   # a queryable choice kept on request
    (["--chunk-lines", "5000"], None),  # several chunks: the streamed archive stays
])
def test_stream_auto_raw_fallback_of_a_one_chunk_input(tmp_path, extra, want_id):
    p = tmp_path / "rep.csv"
    p.write_bytes(repetitive_table())
    out = tmp_path / "o.qh7"
    rc, so, se = run_cli("compress", "auto", p, out, "--stream", *extra)
    assert rc == 0, se
    blob = out.read_bytes()
    if want_id == 255:
        assert blob[4] == 255
        assert "note: RAW fallback won on size" in so
        import lzma
        assert len(blob) <= len(lzma.compress(p.read_bytes(), preset=9)) + 42
    else:
        assert blob[4] != 255
        assert "RAW fallback" not in so
    rc, _, se = run_cli("decompress", out, tmp_path / "back")
    assert rc == 0, se
    assert (tmp_path / "back").read_bytes() == p.read_bytes()


def test_stream_auto_keeps_a_smaller_streamed_archive(tmp_path):
    p = tmp_path / "t.csv"
    p.write_bytes(table(4000))
    out = tmp_path / "o.qh7"
    rc, so, se = run_cli("compress", "auto", p, out, "--stream")
    assert rc == 0, se
    assert out.read_bytes()[4] != 255 and "RAW fallback" not in so


def test_stream_auto_fallback_on_real_small_csv(tmp_path):
    src = shared_file("csv/rust-csv/game.csv")
    out = tmp_path / "o.qh7"
    rc, so, se = run_cli("compress", "auto", src, out, "--stream")
    assert rc == 0, se
    import lzma
    assert out.stat().st_size <= len(lzma.compress(src.read_bytes(), preset=9)) + 42


def repeated_table():
    """24 copies of one table, 8 to a chunk: each chunk's RAW body would be given up within its
    first copy, so from the second chunk on it follows its packing."""
    head, rows = table(20000, seed=4).split(b"\n", 1)
    return head + b"\n" + rows * 24


@pytest.mark.parametrize("domain,make,chunk_lines,preset", [
    ("columnar", lambda: table(2500), 300, 9), ("log", lambda: sshd_log(1200), 300, 9),
    ("json", lambda: ndjson(1500), 300, 9), ("columnar", repeated_table, 160000, 6)])
def test_stream_frames_are_the_same_on_worker_threads_and_in_line(domain, make, chunk_lines, preset, tmp_path,
                                                                   monkeypatch):
    # Chunks packed on worker threads (the module's own pack, each RAW body beside its packing or
    # after it) and packed in line through a replaced pack give the same framed file, with 1 or 8
    # workers.
    p = tmp_path / "in.txt"
    p.write_bytes(make())
    outs = []
    for workers, wrap in [(8, False), (1, False), (8, True)]:
        monkeypatch.setenv("QH7_ENCODE_WORKERS", str(workers))
        if wrap:
            original = qh7.pack
            monkeypatch.setattr(qh7, "pack", lambda *a, **k: original(*a, **k))
        out = tmp_path / f"o{workers}{wrap}.qh7"
        with contextlib.redirect_stdout(io.StringIO()):
            qh7.compress_stream(domain, str(p), str(out), preset=preset, chunk_lines=chunk_lines)
        outs.append(out.read_bytes())
    assert outs[0] == outs[1] == outs[2]
    with contextlib.redirect_stdout(io.StringIO()):
        qh7.decompress(str(tmp_path / "o8False.qh7"), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == p.read_bytes()


def test_stream_refuses_a_chunk_that_does_not_decode_back(tmp_path, monkeypatch):
    # The check of every chunk still runs, in order, when chunks are packed on worker threads.
    p = tmp_path / "in.csv"
    p.write_bytes(table(1000))
    cls = qh7.ColumnarDelimited
    calls = []

    class Liar:
        def __init__(self, *a, **k):
            self.inner = cls(*a, **k)

        def encode_lines(self, lines, tnl):
            return self.inner.encode_lines(lines, tnl)

        def decode(self, streams):
            calls.append(1)
            out = self.inner.decode(streams)
            return out if len(calls) != 2 else out + b"!"

    monkeypatch.setattr(qh7, "ColumnarDelimited", Liar)
    out = tmp_path / "o.qh7"
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), pytest.raises(SystemExit) as e:
        qh7.compress_stream("columnar", str(p), str(out), chunk_lines=200)
    assert e.value.code == 2 and "REFUSING TO TRUST" in buf.getvalue()
    assert len(calls) == 6   # every one of the 6 chunks was checked
    assert not out.exists()


def test_compress_auto_of_an_input_past_the_slice(tmp_path, monkeypatch):
    # Past the trial slice and with cores to spare, every candidate also encodes the whole input
    # while the trials run; the archive is still the plain steps' one. The slice is taken at 1 MiB
    # here (in this process and in the command line's) so the input past it stays small.
    slice_bytes = 1 << 20
    monkeypatch.setattr(qh7, "_AUTO_SLICE", slice_bytes)
    p = tmp_path / "big.csv"
    p.write_bytes(table(65_000, seed=9))
    assert p.stat().st_size > slice_bytes
    _, want = plain_archive(p, tmp_path)
    cli = f"import sys, qh7; qh7._AUTO_SLICE = {slice_bytes}; sys.exit(qh7._entry())"
    for workers in (8, 2):
        out = tmp_path / f"w{workers}.qh7"
        r = subprocess.run([sys.executable, "-c", cli, "compress", "auto", str(p), str(out)], capture_output=True,
                           text=True, env=dict(os.environ, QH7_ENCODE_WORKERS=str(workers)), timeout=300)
        assert r.returncode == 0, r.stderr
        assert "selected codec: columnar" in r.stdout
        assert out.read_bytes() == want


def sequence_table(rows):
    """Columns of arithmetic sequences: the columnar encoding is a fraction of the queryable one,
    whose trial is given up after its first blocks."""
    return ("id,b,c\n" + "".join(f"{i},{i * 3 + 1},{(i * 7) % 1000}\n" for i in range(rows))).encode()


def words_table(rows, seed=5):
    rnd = random.Random(seed)
    return ("w,x,y\n" + "".join(f"{''.join(rnd.choice('abcdefghij') for _ in range(8))},"
                                f"{rnd.choice(['red', 'blue'])},{rnd.getrandbits(20)}\n" for _ in range(rows))).encode()


@pytest.mark.parametrize("name", ["sequences", "words", "game"])
def test_a_queryable_trial_held_at_its_bound_gives_the_plain_archive(name, tmp_path):
    # sequences: the queryable trial passes its bound and is given up; words: it wins on its own
    # size; game: its blocks pass the bound, RAW is smaller than both, and the held trial goes on
    # to win (its encoding serves the compress).
    if name == "game":
        src = shared_file("csv/rust-csv/game.csv")
    else:
        src = tmp_path / f"{name}.csv"
        src.write_bytes(sequence_table(40000) if name == "sequences" else words_table(8000))
    dom, want = plain_archive(src, tmp_path)
    assert dom == {"sequences": "columnar"}.get(name, "qcolumnar")
    for workers in (1, 2):
        out = tmp_path / f"w{workers}.qh7"
        rc, so, se = run_cli("compress", "auto", src, out, workers=workers)
        assert rc == 0, se
        assert f"selected codec: {dom}" in so
        assert out.read_bytes() == want, f"archive with {workers} workers differs from the plain steps"


def raw_won_table(rows, seed=7, pool=300):
    """Rows drawn again and again from a few hundred distinct ones: one stream over the whole input
    finds each earlier row, the columns do not, so RAW is the smallest candidate."""
    rnd = random.Random(seed)

    def tok(n):
        return "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(n))
    distinct = [f"{tok(8)},{tok(12)},{rnd.randint(0, 10**9)},{tok(6)},{rnd.random():.6f}" for _ in range(pool)]
    return ("a,b,c,d,e\n" + "".join(rnd.choice(distinct) + "\n" for _ in range(rows))).encode()


def unbounded_archive(domain, path, tmp_path):
    """The archive of `compress` with nothing run ahead or bounded (the module's back-end wrapped)."""
    original = qh7._backend_compress
    mp = pytest.MonkeyPatch()
    mp.setattr(qh7, "_backend_compress", lambda d, b, pr: original(d, b, pr))
    out = tmp_path / "unbounded.qh7"
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            qh7.compress(domain, str(path), str(out))
    finally:
        mp.undo()
    return out.read_bytes()


def test_a_raw_won_table_stops_its_queryable_encode_at_raw(tmp_path):
    # RAW is the smallest: the queryable trial stops once its blocks pass RAW's container, the pick
    # is the one its whole size would have made, and the compress after it writes RAW without
    # encoding the table again. The archive is the plain steps' one.
    src = tmp_path / "rw.csv"
    src.write_bytes(raw_won_table(5000))
    dom, want = plain_archive(src, tmp_path)
    assert dom == "qcolumnar" and want[4] == 255
    for workers in (1, 2):
        out = tmp_path / f"w{workers}.qh7"
        rc, so, se = run_cli("compress", "auto", src, out, workers=workers)
        assert rc == 0, se
        assert "selected codec: qcolumnar" in so and "[RAW-LZMA fallback]" in so
        assert "vs structured > " in so, so
        assert out.read_bytes() == want


def noise_rows(rows, seed=11):
    """Rows of random tokens, none like another: no stream packs them much."""
    rnd = random.Random(seed)
    return "".join(f"{rnd.getrandbits(40):x},{rnd.getrandbits(60):x},{rnd.randint(0, 10**9)},{rnd.getrandbits(24):x},"
                   f"{rnd.random():.6f}\n" for _ in range(rows)).encode()


def auto_then_compress(src):
    """auto_select and then compress of its pick in this process: (archive, report)."""
    dom, delim = qh7.auto_select(str(src))
    out = src.with_suffix(".qh7")
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        qh7.compress(dom, str(src), str(out), delimiter=delim or ",")
    return dom, out.read_bytes(), text.getvalue()


@pytest.mark.parametrize("case", ["raw-won", "raw-won past the slice", "rest unlike the slice", "table-won"])
def test_a_large_table_far_behind_raw_runs_no_table_trial(case, tmp_path, monkeypatch):
    # From half a MiB on, a table's trials wait for an estimate from samples of its slice: where the
    # columns come out far past the slice's RAW count (rows repeated far apart), no table trial runs,
    # the compress makes no structured encode and says its size is an estimate. Should RAW of the
    # whole input be longer than that estimate (the rest of the input unlike its slice), the
    # structured encode is made whole after all. Either way the archive is the plain steps' one.
    if case != "raw-won":
        monkeypatch.setattr(qh7, "_AUTO_SLICE", 640 << 10)
    src = tmp_path / "t.csv"
    if case == "table-won":
        src.write_bytes(table(60000))
    elif case == "rest unlike the slice":
        src.write_bytes(raw_won_table(16000, pool=2000) + noise_rows(30000))
    else:
        src.write_bytes(raw_won_table(16000 if case == "raw-won" else 30000, pool=2000))
    assert src.stat().st_size > 640 << 10
    _, want = plain_archive(src, tmp_path)
    dom, got, report = auto_then_compress(src)
    assert got == want
    estimated = "vs structured ~" in report
    assert estimated == (case in ("raw-won", "raw-won past the slice")), report
    assert (want[4] == 255) == (case != "table-won")
    if case == "raw-won":
        # the command line's road (the RAW candidate made while the codec is chosen) agrees
        out = tmp_path / "cli.qh7"
        rc, so, se = run_cli("compress", "auto", src, out, workers=2)
        assert rc == 0, se
        assert "vs structured ~" in so and out.read_bytes() == want


@pytest.mark.parametrize("make", [lambda: raw_won_table(4000), lambda: table(3000)], ids=["raw-won", "table-won"])
def test_a_bounded_queryable_compress_gives_the_unbounded_archive(make, tmp_path, monkeypatch):
    # After a selection whose trial lost to RAW, compress qcolumnar bounds its encode by the RAW
    # candidate made beside it (and, one worker, after it, by the selection's estimate): whatever
    # stops where, the archive is the one of the encode made whole.
    src = tmp_path / "t.csv"
    src.write_bytes(make())
    want = unbounded_archive("qcolumnar", src, tmp_path)
    for workers in ("2", "1"):
        monkeypatch.setenv("QH7_ENCODE_WORKERS", workers)
        qh7.auto_select(str(src))  # leaves its estimate of RAW for the compress
        out = tmp_path / f"w{workers}.qh7"
        with contextlib.redirect_stdout(io.StringIO()):
            qh7.compress("qcolumnar", str(src), str(out))
        assert out.read_bytes() == want


def test_an_estimate_below_raw_has_the_queryable_encode_made_whole(tmp_path, monkeypatch):
    # The selection's slice is all repeats, the rest of the input is not: its estimate of RAW is far
    # too low, the encode after it stops there, RAW is then longer than the blocks made, and the
    # encode is made again, whole. The archive is the one of the encode made whole.
    monkeypatch.setattr(qh7, "_AUTO_SLICE", 1 << 16)
    monkeypatch.setattr(qh7, "_RAW_WAIT_FROM", 0)  # RAW after the structured candidate
    src = tmp_path / "t.csv"
    src.write_bytes(b"id,city,temp,flag\n" + b"1,Oslo,1.0,Y\n" * 6000 + table(20000).split(b"\n", 1)[1])
    want = unbounded_archive("qcolumnar", src, tmp_path)
    assert want[4] != 255
    qh7.auto_select(str(src))
    out = tmp_path / "o.qh7"
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        qh7.compress("qcolumnar", str(src), str(out))
    assert out.read_bytes() == want
    assert "vs structured > " not in text.getvalue()
