"""How `qh7 compress` spends its work: the RAW candidate given up once it cannot win, the report's
time over the whole command, and the streaming road taken by itself for inputs the machine cannot
hold several times over."""
import contextlib
import io
import random
import re
import time

import pytest

import qh7

from pipeline_fixtures import table as pipeline_table


def table(rows, seed=1):
    return pipeline_table(rows, seed, days=True)


def report(fn):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        fn()
    return buf.getvalue()


def line4(text):
    m = re.search(r"vs structured ([\d,]+) / raw-lzma (> )?([\d,]+)", text)
    assert m, text
    return int(m.group(1).replace(",", "")), bool(m.group(2)), int(m.group(3).replace(",", ""))


@pytest.mark.parametrize("backend", [qh7.B_XZ, qh7.B_ZSTD])
def test_raw_candidate_given_up_early_leaves_the_archive_alone(tmp_path, monkeypatch, backend):
    # A structured table packs far below the RAW body: the RAW encoder may stop once its body
    # reaches the structured length, and then line 4 gives the length it passed. The archive is
    # the one of a RAW candidate made whole (the module's back-end replaced, so nothing runs ahead).
    p = tmp_path / "t.csv"
    p.write_bytes(table(120_000))
    fast = tmp_path / "fast.qh7"
    text = report(lambda: qh7.compress("columnar", str(p), str(fast), backend=backend))
    s, stopped, n = line4(text)
    original = qh7._backend_compress
    monkeypatch.setattr(qh7, "_backend_compress", lambda d, b, pr: original(d, b, pr))
    whole = tmp_path / "whole.qh7"
    s2, stopped2, raw_len = line4(report(lambda: qh7.compress("columnar", str(p), str(whole), backend=backend)))
    assert not stopped2 and s2 == s
    assert fast.read_bytes() == whole.read_bytes()
    assert raw_len > s
    if stopped:
        assert s <= n < raw_len and "[columnar transform]" in text
    else:
        assert n == raw_len
    if backend == qh7.B_ZSTD:
        assert not stopped  # only the xz encoder is run in pieces


def test_raw_fallback_still_wins_whole(tmp_path):
    # When RAW is the shorter candidate its encoder runs to the end: the archive is RAW.
    p = tmp_path / "r.txt"
    p.write_bytes(b"abc,def\n" * 30000)
    out = tmp_path / "o.qh7"
    text = report(lambda: qh7.compress("log", str(p), str(out)))
    s, stopped, n = line4(text)
    assert not stopped and n < s and out.read_bytes()[4] == 255


def cli(capsys, *argv):
    try:
        rc = qh7.main([str(a) for a in argv])
    except SystemExit as e:
        rc = e.code
    out, err = capsys.readouterr()
    return (0 if rc is None else rc), out, err


def test_report_time_covers_the_codec_choice(tmp_path, capsys, monkeypatch):
    p = tmp_path / "t.csv"
    p.write_bytes(table(500))
    original = qh7.auto_select

    def slow(*a, **k):
        time.sleep(0.6)
        return original(*a, **k)

    monkeypatch.setattr(qh7, "auto_select", slow)
    rc, out, err = cli(capsys, "compress", "auto", p, tmp_path / "o.qh7")
    assert rc == 0, err
    secs = float(re.search(r"LOSSLESS \(byte-for-byte\): True\s+\(([\d.]+)s", out).group(1))
    assert secs >= 0.6
    # A library call afterwards times itself alone again.
    text = report(lambda: qh7.compress("columnar", str(p), str(tmp_path / "o2.qh7")))
    assert float(re.search(r"True\s+\(([\d.]+)s", text).group(1)) < 0.6


@pytest.fixture
def roomless(monkeypatch):
    """Every input counts as too large to hold in memory several times over."""
    monkeypatch.setattr(qh7, "_IN_MEMORY_FACTOR", 10 ** 15)


@pytest.mark.parametrize("extra,magic,domain", [
    ([], b"QH7\x03", "columnar"),                               # framed file of the queryable pick's kin
    (["--optimize", "query"], b"QH7\x02", "qcolumnar"),         # the queryable bounded-memory road
    (["--in-memory"], b"QH7\x02", None),                        # the in-memory road on request
])
def test_auto_streams_what_it_cannot_hold(tmp_path, capsys, roomless, extra, magic, domain):
    p = tmp_path / "t.csv"
    p.write_bytes(table(30_000))
    out = tmp_path / "o.qh7"
    rc, so, se = cli(capsys, "compress", "auto", p, out, *extra)
    assert rc == 0, se
    notes = [line for line in so.splitlines() if "hold in memory" in line]
    if domain:
        assert notes == [f"[auto] {p} is more than this machine can hold in memory several times over: "
                         f"streaming it as {domain} (--in-memory to hold it whole)"]
    else:
        assert notes == []
    assert out.read_bytes()[:4] == magic
    rc, _, se = cli(capsys, "decompress", out, tmp_path / "back")
    assert rc == 0, se
    assert (tmp_path / "back").read_bytes() == p.read_bytes()


def test_auto_holds_what_cannot_be_streamed(tmp_path, capsys, roomless):
    # A JSON document has no streaming road: it stays in memory, with no note.
    p = tmp_path / "d.json"
    p.write_bytes(b'{"a": [1, 2, 3], "b": {"c": "d"}}\n')
    rc, so, se = cli(capsys, "compress", "auto", p, tmp_path / "o.qh7")
    assert rc == 0, se
    assert "hold in memory" not in so and (tmp_path / "o.qh7").read_bytes()[:4] == b"QH7\x02"


def test_auto_keeps_in_memory_by_default_here(tmp_path, capsys):
    p = tmp_path / "t.csv"
    p.write_bytes(table(2000))
    rc, so, se = cli(capsys, "compress", "auto", p, tmp_path / "o.qh7")
    assert rc == 0 and "hold in memory" not in so


def test_in_memory_factor_must_be_a_number(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(qh7, "_IN_MEMORY_FACTOR", "many")
    p = tmp_path / "t.csv"
    p.write_bytes(table(50))
    with pytest.raises(ValueError, match="_IN_MEMORY_FACTOR"):
        qh7.main(["compress", "auto", str(p), str(tmp_path / "o.qh7")])


def framed_archive(tmp_path):
    """A framed file of many frames, packed ones and RAW ones."""
    p = tmp_path / "mixed.log"
    rnd = random.Random(4)
    parts = []
    for k in range(6):
        if k % 2:
            parts.append(b"same line again\n" * 3000)
        else:
            parts.append("".join(f"2024-01-0{k + 1} 10:{i % 60:02d} INFO job {rnd.randint(0, 99999)} ok\n"
                                 for i in range(3000)).encode())
    p.write_bytes(b"".join(parts))
    out = tmp_path / "m.qh7"
    report(lambda: qh7.compress_stream("log", str(p), str(out), chunk_lines=3000))
    return p, out


def test_framed_decode_ahead_gives_the_same_bytes_and_failures(tmp_path, monkeypatch):
    src, arc = framed_archive(tmp_path)
    blob = arc.read_bytes()
    back = tmp_path / "back"
    report(lambda: qh7.decompress(str(arc), str(back)))
    assert back.read_bytes() == src.read_bytes()
    # A damaged body in the fifth frame: the frames before it decode, and the error is the one
    # of the back-end calls made one by one through the module.
    frames, pos = [], 5
    _, pos = qh7.decode_varint(blob, pos)
    while pos < len(blob) - 36:
        n, at = qh7.decode_varint(blob, pos)
        frames.append((at, n))
        pos = at + n
    at, n = frames[4]
    bad = bytearray(blob)
    bad[at + n - 20] ^= 0x55
    damaged = tmp_path / "bad.qh7"
    damaged.write_bytes(bytes(bad))
    errors = []
    for replace in (False, True):
        if replace:
            original = qh7._backend_decompress
            monkeypatch.setattr(qh7, "_backend_decompress", lambda d, b: original(d, b))
        with pytest.raises(Exception) as e:
            report(lambda: qh7.decompress(str(damaged), str(tmp_path / "b2")))
        errors.append((type(e.value), str(e.value)))
        assert not (tmp_path / "b2").exists()
    assert errors[0] == errors[1]
