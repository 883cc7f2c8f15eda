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
    p.write_bytes(table(60_000))  # the xz RAW body stops two pieces in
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


@pytest.mark.parametrize("domain,make,raw_wins", [
    ("columnar", lambda: table(60_000), False), ("log", lambda: b"abc,def\n" * 30000, True),
    ("json", lambda: b"".join(b'{"id": %d, "v": "x%d"}\n' % (i, i % 7) for i in range(20000)), None)])
def test_one_worker_makes_the_raw_candidate_after_the_structured_one(tmp_path, monkeypatch, domain, make, raw_wins):
    # With one encode worker the RAW body is made from the codec's bytes once the structured
    # candidate is known (stopped at its length): the archive is the one made with RAW beside it.
    p = tmp_path / "in"
    p.write_bytes(make())
    outs = []
    for workers in ("8", "1"):
        monkeypatch.setenv("QH7_ENCODE_WORKERS", workers)
        out = tmp_path / f"w{workers}.qh7"
        text = report(lambda: qh7.compress(domain, str(p), str(out)))
        s, stopped, n = line4(text)
        if raw_wins is not None:
            assert (out.read_bytes()[4] == 255) == raw_wins and (not stopped and n < s) == raw_wins
        outs.append(out.read_bytes())
    assert outs[0] == outs[1]
    qh7.decompress(str(tmp_path / "w1.qh7"), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == p.read_bytes()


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
        time.sleep(1.5)
        return original(*a, **k)

    monkeypatch.setattr(qh7, "auto_select", slow)
    rc, out, err = cli(capsys, "compress", "auto", p, tmp_path / "o.qh7")
    assert rc == 0, err
    secs = float(re.search(r"LOSSLESS \(byte-for-byte\): True\s+\(([\d.]+)s", out).group(1))
    assert secs >= 1.5
    # A library call afterwards times itself alone again.
    text = report(lambda: qh7.compress("columnar", str(p), str(tmp_path / "o2.qh7")))
    assert float(re.search(r"True\s+\(([\d.]+)s", text).group(1)) < 1.5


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


@pytest.mark.parametrize("kind", ["table", "random lines"])
def test_raw_candidate_of_a_large_input_waits_for_the_structured_one(tmp_path, capsys, monkeypatch, kind):
    # From `_RAW_WAIT_FROM` bytes on, the RAW candidate is made after the structured one, against
    # its length from the start (not beside it): the same archive, the same winner.
    p = tmp_path / "t.csv"
    rnd = random.Random(9)
    p.write_bytes(table(6_000) if kind == "table" else
                  b"".join(b"%016x %d\n" % (rnd.getrandbits(64), rnd.randrange(10**6)) for _ in range(6_000)))
    outs = []
    for wait_from in (15 << 20, 0):
        monkeypatch.setattr(qh7, "_RAW_WAIT_FROM", wait_from)
        out = tmp_path / f"o{wait_from}.qh7"
        rc, text, err = cli(capsys, "compress", "auto", p, out)
        assert rc == 0, err
        s, stopped, n = line4(text)
        outs.append((out.read_bytes(), s, stopped or n >= s))
    assert outs[0] == outs[1]
    monkeypatch.setattr(qh7, "_RAW_WAIT_FROM", -1)
    with pytest.raises(ValueError, match="_RAW_WAIT_FROM"):
        qh7.main(["compress", "auto", str(p), str(tmp_path / "o.qh7")])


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


def framed_of(tmp_path, domain, data, chunk, **kw):
    p = tmp_path / f"in.{domain}"
    p.write_bytes(data)
    out = tmp_path / f"{domain}.qh7"
    report(lambda: qh7.compress_stream(domain, str(p), str(out), chunk_lines=chunk, **kw))
    return p, out


def sshd_lines(n, seed):
    rnd = random.Random(seed)
    return "".join(f"Dec 10 06:{i % 60:02d}:{rnd.randint(0, 59):02d} host sshd[{rnd.randint(100, 999)}]: "
                   f"Failed password for root from 10.0.{rnd.randint(0, 255)}.{rnd.randint(0, 255)} port "
                   f"{rnd.randint(1024, 65535)} ssh2\n" for i in range(n)).encode()


def jsonl(n, seed):
    rnd = random.Random(seed)
    return "".join(f'{{"id": {i}, "kind": "{rnd.choice(["push", "fork"])}", "n": {rnd.randint(0, 999)}}}\n'
                   for i in range(n)).encode()


@pytest.mark.parametrize("domain,make,chunk,kw", [
    ("log", lambda: framed_archive_bytes(), 1000, {}),
    ("columnar", lambda: table(6000), 700, {"delimiter": ","}),
    ("ssh", lambda: sshd_lines(3000, 3), 400, {}),      # templates carried from frame to frame
    ("json", lambda: jsonl(3000, 5), 500, {}),
])
def test_framed_decode_on_threads_matches_decode_in_line(tmp_path, monkeypatch, domain, make, chunk, kw):
    src, arc = framed_of(tmp_path, domain, make(), chunk, **kw)
    outs = []
    for workers, in_line in ((1, False), (3, False), (8, False), (8, True)):
        monkeypatch.setenv("QH7_DECODE_WORKERS", str(workers))
        if in_line:  # the module's unpack replaced: every frame through the module, one by one
            original = qh7.unpack
            monkeypatch.setattr(qh7, "unpack", lambda b, pos=0: original(b, pos))
        back = tmp_path / f"back{workers}{in_line}"
        report(lambda: qh7.decompress(str(arc), str(back)))
        outs.append(back.read_bytes())
    assert all(o == src.read_bytes() for o in outs)


def framed_archive_bytes():
    rnd = random.Random(7)
    return b"".join(b"same line again\n" * 900 if k % 2 else
                    "".join(f"2024-01-0{k + 1} 10:{i % 60:02d} INFO job {rnd.randint(0, 99999)} ok\n"
                            for i in range(900)).encode() for k in range(9))


def frame_places(blob):
    """(start of its length, start of its body, body length) of every frame of a framed file."""
    frames, pos = [], 5
    _, pos = qh7.decode_varint(blob, pos)
    while pos < len(blob) - 36:
        n, at = qh7.decode_varint(blob, pos)
        frames.append((pos, at, n))
        pos = at + n
    return frames


def restore_errors(tmp_path, monkeypatch, damaged):
    """The failure of restoring `damaged` on 8 and 2 decode threads and frame by frame through
    the module (a replaced `unpack` sends the restore in line); all three must be one, and none
    leaves an output behind."""
    errors = []
    for workers, in_line in ((8, False), (2, False), (1, True)):
        monkeypatch.setenv("QH7_DECODE_WORKERS", str(workers))
        if in_line:
            original = qh7.unpack
            monkeypatch.setattr(qh7, "unpack", lambda b, pos=0: original(b, pos))
        with pytest.raises(Exception) as e:
            report(lambda: qh7.decompress(str(damaged), str(tmp_path / "b2")))
        errors.append((type(e.value), str(e.value)))
        assert not (tmp_path / "b2").exists()
    assert errors[0] == errors[1] == errors[2]
    return errors


@pytest.mark.parametrize("cut", ["body", "length"])
def test_framed_failure_on_threads_is_the_in_line_one(tmp_path, monkeypatch, cut):
    # A damaged frame among many: on any number of threads the same error as in line, and no
    # output is left behind.
    src, arc = framed_of(tmp_path, "log", framed_archive_bytes(), 300)
    blob = arc.read_bytes()
    frames = frame_places(blob)
    head, at, n = frames[len(frames) // 2]
    bad = bytearray(blob)
    if cut == "body":
        bad[at + n - 20] ^= 0x55
    else:
        bad[head:at] = b"\xff\xff\xff\x0f"[:at - head] if at - head < 4 else bad[head:at]
        bad[head] |= 0x7f
    damaged = tmp_path / "bad.qh7"
    damaged.write_bytes(bytes(bad))
    restore_errors(tmp_path, monkeypatch, damaged)


@pytest.mark.parametrize("stream,cut", [("nums", 1), ("tpl_ids", 2), ("numfmt", 0)])
def test_framed_codec_failure_mid_file_is_the_in_line_one(tmp_path, monkeypatch, stream, cut):
    # A frame whose stream set unpacks but does not decode (one stream cut short), among many:
    # frames decoded by the codec's C++ decoder on any number of threads fail at that frame with
    # the error of the codec's decode called frame by frame through the module, said as damage.
    lines = [f"2024-01-01 10:{i % 60:02d} INFO job {i * 7} host{i % 5} ok" for i in range(24000)]
    src, arc = framed_of(tmp_path, "log", ("\n".join(lines) + "\n").encode(), 9000)
    blob = arc.read_bytes()
    frames = frame_places(blob)
    assert len(frames) == 3
    head, at, n = frames[1]
    streams = qh7.unpack(blob[at + 1:at + n])
    streams[stream] = streams[stream][:len(streams[stream]) // 2 + cut]
    body = b"\x00" + qh7.pack(streams)[0]
    varint = bytearray()
    m = len(body)
    while True:
        varint.append((m & 0x7F) | (0x80 if m > 0x7F else 0))
        m >>= 7
        if not m:
            break
    damaged = tmp_path / "bad.qh7"
    damaged.write_bytes(blob[:head] + bytes(varint) + body + blob[at + n:])
    errors = restore_errors(tmp_path, monkeypatch, damaged)
    assert errors[0][0] is qh7.QH7Error and errors[0][1].startswith("damaged archive: log: ")


def test_raw_under_keep_queryable_is_measured_not_made(tmp_path, monkeypatch):
    # RAW cannot be written when the queryable encoding is kept: line 4 gives its length measured
    # in blocks ("~"), or the length it passed once it could no longer be the shorter one (">");
    # the archive is the one written without keep_queryable wherever the structured one wins.
    monkeypatch.setattr(qh7, "_RAW_MEASURE_BLOCK", 64 << 10)
    monkeypatch.setenv("QH7_ENCODE_WORKERS", "4")  # several blocks whatever cores the machine lends
    p = tmp_path / "t.csv"
    p.write_bytes(table(20_000))
    kept, plain = tmp_path / "k.qh7", tmp_path / "p.qh7"
    text = report(lambda: qh7.compress("qcolumnar", str(p), str(kept), keep_queryable=True))
    m = re.search(r"vs structured ([\d,]+) / raw-lzma (~|> )([\d,]+)\n", text)
    assert m, text
    s, mark, n = int(m.group(1).replace(",", "")), m.group(2), int(m.group(3).replace(",", ""))
    if mark == "~":
        assert f"raw would be ~{n:,} B)]" in text or (n >= s and "[qcolumnar transform]" in text)
    else:
        assert n >= s and "[qcolumnar transform]" in text
    assert kept.read_bytes()[4] == 7 and qh7.is_queryable_qh7(str(kept))
    qh7.decompress(str(kept), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == p.read_bytes()
    # the structured container itself is the same bytes as the in-memory road always wrote
    text2 = report(lambda: qh7.compress("qcolumnar", str(p), str(plain), keep_queryable=True,
                                        backend=qh7.B_XZ, preset=9))
    assert kept.read_bytes() == plain.read_bytes()
    # one block: measured exactly, so the report reads as a RAW candidate made whole
    monkeypatch.setattr(qh7, "_RAW_MEASURE_BLOCK", 8 << 20)
    whole = tmp_path / "w.qh7"
    text3 = report(lambda: qh7.compress("qcolumnar", str(p), str(whole), keep_queryable=True))
    original = qh7._backend_compress
    monkeypatch.setattr(qh7, "_backend_compress", lambda d, b, pr: original(d, b, pr))
    made = report(lambda: qh7.compress("qcolumnar", str(p), str(tmp_path / "m.qh7"), keep_queryable=True))
    assert whole.read_bytes() == kept.read_bytes() == (tmp_path / "m.qh7").read_bytes()
    _, made_stopped, raw_len = line4(made)
    s3, stopped3, n3 = line4(text3)
    assert "~" not in text3 and (n3 == raw_len if not stopped3 else s3 <= n3 < raw_len)
    if mark == "~" and not made_stopped:
        # the estimate from a sample is scaled to the whole input
        assert raw_len / 2 <= n <= raw_len * 2, (n, raw_len)
    assert text2.count("\n") == text.count("\n")


@pytest.mark.parametrize("domain,data", [("qcolumnar", lambda: table(8000)), ("qjson", lambda: jsonl(3000, 2))])
def test_named_queryable_table_too_large_takes_the_bounded_road(tmp_path, capsys, roomless, domain, data):
    p = tmp_path / "t.in"
    p.write_bytes(data())
    out, ref = tmp_path / "o.qh7", tmp_path / "r.qh7"
    rc, so, se = cli(capsys, "compress", domain, p, out, "--keep-queryable")
    assert rc == 0, se
    assert f"streaming it as {domain} (--in-memory to hold it whole)" in so and "[bounded-memory]" in so
    report(lambda: qh7.compress_queryable_streaming(domain, str(p), str(ref)))
    assert out.read_bytes() == ref.read_bytes()
    rc, _, se = cli(capsys, "decompress", out, tmp_path / "back")
    assert rc == 0 and (tmp_path / "back").read_bytes() == p.read_bytes()
    # --in-memory, and settings the bounded road does not have, keep the in-memory road
    for extra in (["--in-memory"], ["--bloom"]):
        rc, so, se = cli(capsys, "compress", domain, p, out, *extra)
        assert rc == 0, se
        assert "hold in memory" not in so and "[bounded-memory]" not in so


def test_bounded_road_refuses_a_decode_that_differs(tmp_path, capsys, monkeypatch):
    # The check reads the input beside the decode: a reconstruction one byte off is refused and
    # nothing is written.
    p = tmp_path / "t.csv"
    p.write_bytes(table(3000))
    out = tmp_path / "o.qh7"
    out.write_bytes(b"before")
    real = qh7.make_codec

    class Off:
        def __init__(self, c):
            self.c = c
            self.stored_streams = getattr(c, "stored_streams", [])

        def encode_streaming(self, *a, **k):
            return self.c.encode_streaming(*a, **k)

        def _decode_to(self, streams, write):
            n = 0
            for piece in [self.c.decode(streams)[:-1] + b"?"]:
                write(piece)
                n += len(piece)
            return n

    monkeypatch.setattr(qh7, "make_codec", lambda *a, **k: Off(real(*a, **k)))
    with pytest.raises(SystemExit) as e:
        qh7.compress_queryable_streaming("qcolumnar", str(p), str(out))
    assert e.value.code == 2 and out.read_bytes() == b"before"
    assert "REFUSING TO TRUST THIS OUTPUT" in capsys.readouterr().out
