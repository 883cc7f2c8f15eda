import lzma
import os
import re
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st

import exact_ssh
import qh7_core
from conftest import shared_file

NAMES = ["meta", "templates", "flags", "months", "days", "times", "hosts", "pids", "template_ids", "vars",
         "rawmsgs", "verbatim"]

TEMPLATES = """EventId,EventTemplate
E1,Accepted password for <*> from <*> port <*> ssh2
E2,Connection closed by <*> [preauth]
E3,"  Failed <*> for <*>  "
E4,<*><*>x
e5,lower case id is ignored
X6,not a template
E7
E8,<*> said <*>
E9,Invalid user <*> from <*>
E10,caf\u00e9 <*>
"""


@pytest.fixture(scope="module")
def tmpl_csv(tmp_path_factory):
    p = tmp_path_factory.mktemp("t") / "templates.csv"
    p.write_text(TEMPLATES, encoding="utf-8")
    return str(p)


@pytest.fixture(scope="module")
def codec(tmpl_csv):
    return exact_ssh.LosslessSSH(tmpl_csv)


def reference_match(codec, msg):
    """The catalogue's own patterns, tried in order, with the fill check."""
    for i, (text, pat) in enumerate(codec.templates):
        m = pat.match(msg)
        if m:
            vals = list(m.groups())
            if codec._fill_template(i, vals) == msg:
                return i, vals
    return None, None


def reference_encode(codec, lines, trailing_nl):
    """Stream set built straight from the documented rules, with the interpreter's re. Only
    templates whose text comes back from the "templates" stream are used: one with a text, and
    no text up to it holding a line feed."""
    texts = codec.template_strs
    usable = next((i for i, t in enumerate(texts) if "\n" in t), len(texts))
    codec = type("Usable", (), {"templates": codec.templates[:usable], "template_strs": texts,
                                "_fill_template": codec._fill_template})()
    out = {n: [] for n in NAMES}
    flags, pids, tids = bytearray(), bytearray(), bytearray()
    for line in lines:
        m = exact_ssh.PREFIX_RE.match(line)
        if m:
            mo, da, ti, ho, pid, msg = m.groups()
            if int(pid) >= 2**70 or f"{mo} {da} {ti} {ho} sshd[{int(pid)}]: {msg}" != line:
                m = None
        if not m:
            flags.append(0)
            out["verbatim"].append(line)
            continue
        tid, vals = reference_match(codec, msg)
        if tid is not None and any("\x00" in v for v in vals):
            tid = None
        for k, v in zip(("months", "days", "times", "hosts"), (mo, da, ti, ho)):
            out[k].append(v)
        pids += qh7_core.encode_varint(int(pid))
        if tid is None:
            flags.append(1)
            out["rawmsgs"].append(msg)
        else:
            flags.append(2)
            tids += qh7_core.encode_varint(tid)
            out["vars"].append("\x00".join(vals))
    res = {"meta": qh7_core.encode_varint(len(lines)) + bytes([1 if trailing_nl else 0]),
           "templates": "\n".join(codec.template_strs).encode("latin-1"), "flags": bytes(flags)}
    for k in ("months", "days", "times", "hosts"):
        res[k] = "\n".join(out[k]).encode("latin-1")
    res["pids"] = bytes(pids)
    res["template_ids"] = bytes(tids)
    for k in ("vars", "rawmsgs", "verbatim"):
        res[k] = "\n".join(out[k]).encode("latin-1")
    return res


def test_catalogue_loading(codec):
    texts = codec.template_strs
    assert texts == ["EventTemplate", "Accepted password for <*> from <*> port <*> ssh2",
                     "Connection closed by <*> [preauth]", "Failed <*> for <*>", "<*><*>x", "<*> said <*>",
                     "Invalid user <*> from <*>", "café <*>"]
    assert [t for t, _ in codec.templates] == texts
    assert all(isinstance(p, re.Pattern) for _, p in codec.templates)
    assert not hasattr(codec, "stored_streams")
    empty = exact_ssh.LosslessSSH()
    assert empty.templates == [] and empty.template_strs == [] and empty.match_template("x") == (None, None)
    assert exact_ssh.LosslessSSH("").templates == []


def test_bom_and_errors(tmp_path):
    p = tmp_path / "bom.csv"
    p.write_bytes(b"\xef\xbb\xbfE1,first\nE2,second\n")
    assert exact_ssh.load_templates(str(p))[0][0] == "second"
    p.write_bytes(b"E1,\xff\n")
    with pytest.raises(UnicodeDecodeError):
        exact_ssh.LosslessSSH(str(p))
    with pytest.raises(FileNotFoundError):
        exact_ssh.LosslessSSH(str(tmp_path / "none.csv"))
    # A quoted cell holding a line feed is refused: the stored texts could not come back.
    p.write_text('E1,"two\nlines <*>"\nE2,ok <*>\n', encoding="utf-8")
    assert [t for t, _ in exact_ssh.load_templates(str(p))] == ["ok <*>"]


@pytest.mark.parametrize("msg,expected", [
    ("Accepted password for root from 1.2.3.4 port 22 ssh2", (1, ["root", "1.2.3.4", "22"])),
    ("Connection closed by 1.2.3.4 [preauth]", (2, ["1.2.3.4"])),
    ("EventTemplate", (0, [])),
    ("abx", (4, ["a", "b"])),
    ("abcdx", (4, ["a", "bcd"])),
    ("a said b said c", (5, ["a", "b said c"])),
    ("café latte", (7, ["latte"])),
    ("Connection closed by  [preauth]", (None, None)),
    ("nothing matches", (None, None)),
    ("Connection closed by x [preauth]\r", (None, None)),
    ("Invalid user a from b\r", (6, ["a", "b\r"])),
    ("Invalid user a\nb from c", (None, None)),
])
def test_match_template(codec, msg, expected):
    assert codec.match_template(msg) == expected
    assert reference_match(codec, msg) == expected


def test_fill_template(codec):
    assert codec._fill_template(1, ["u", "h", "p"]) == "Accepted password for u from h port p ssh2"
    assert codec._fill_template(1, ["u"]) == "Accepted password for u from "
    assert codec._fill_template(0, ["ignored"]) == "EventTemplate"
    with pytest.raises(IndexError):
        codec._fill_template(99, [])


LINES = [
    "Dec 10 06:55:46 LabSZ sshd[24200]: Connection closed by 1.2.3.4 [preauth]",
    "Dec  1 06:55:46 LabSZ sshd[1]: Accepted password for root from 10.0.0.1 port 22 ssh2",
    "Dec 1 06:55:46 LabSZ sshd[1]: one-digit day without space",
    "Xyz 10 06:55:46 h sshd[0]: any capitalised word is a month",
    "dec 10 06:55:46 h sshd[5]: lower-case month",
    "Dece 10 06:55:46 h sshd[5]: four letters",
    "Dec 10 06:55:46 h sshd[05]: leading zero",
    "Dec 10 06:55:46 h sshd[]: no pid",
    "Dec 10 06:55:46 h sshx[5]: other program",
    "Dec 10 06:55:46 h sshd[5]: ",
    "Dec 10 06:55:46 h\xa0x sshd[5]: nbsp in host",
    "Dec 10 06:55:46 h\x85x sshd[5]: nel in host",
    "Dec 10 06:55:46 h sshd[5]: crlf line\r",
    "Dec 10 06:55:46 h sshd[5]: Invalid user a\x00b from c",
    "Dec 10 06:55:46 h sshd[" + "9" * 30 + "]: huge pid",
    "Dec 10 06:55:46 h sshd[1180591620717411303423]: pid just below 2**70",
    "Dec 10 06:55:46 h sshd[1180591620717411303424]: pid 2**70",
    "",
    "\x00\xff\x80 binary",
]


def test_streams_match_reference(codec):
    streams, stats = codec.encode_lines(LINES, True)
    assert list(streams) == NAMES
    assert streams == reference_encode(codec, LINES, True)
    assert list(stats) == ["lines", "templated", "structured_raw", "verbatim"]
    assert stats["lines"] == len(LINES)
    assert sum(stats[k] for k in ("templated", "structured_raw", "verbatim")) == len(LINES)
    assert exact_ssh.LosslessSSH().decode(streams) == ("\n".join(LINES) + "\n").encode("latin-1")


latin1_text = st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=255, exclude_characters="\n"),
                      max_size=30)
ssh_like = st.builds(
    lambda mo, da, ti, ho, pid, msg: f"{mo} {da} {ti} {ho} sshd[{pid}]: {msg}",
    st.sampled_from(["Dec", "Jan", "Abc", "dec"]), st.sampled_from(["10", " 1", "1 ", "01"]),
    st.sampled_from(["06:55:46", "6:55:46"]), st.sampled_from(["LabSZ", "h\xa0", "a.b"]),
    st.sampled_from(["1", "0", "007", "24200"]),
    st.one_of(latin1_text, st.sampled_from(["Connection closed by 1.2.3.4 [preauth]", "a said b",
                                            "Invalid user x from y", "café", "abx", "EventTemplate"])))


@settings(max_examples=300, deadline=None)
@given(st.lists(st.one_of(latin1_text, ssh_like), max_size=12), st.booleans())
def test_round_trip_property(codec, lines, trailing_nl):
    streams, _ = codec.encode_lines(lines, trailing_nl)
    assert streams == reference_encode(codec, lines, trailing_nl)
    expected = ("\n".join(lines) + ("\n" if trailing_nl else "")).encode("latin-1")
    fresh = exact_ssh.LosslessSSH()
    assert fresh.decode(streams) == expected
    blob, sizes = exact_ssh.serialize(streams, 0)
    assert fresh.decode(exact_ssh.deserialize(blob)) == expected


@settings(max_examples=150, deadline=None)
@given(st.binary(max_size=300))
def test_file_round_trip_property(codec, tmp_path_factory, data):
    p = tmp_path_factory.mktemp("f") / "in.log"
    p.write_bytes(data)
    streams, stats, src = codec.encode(str(p))
    assert src == data
    assert exact_ssh.LosslessSSH().decode(streams) == data


@pytest.mark.parametrize("content,max_lines,meta,source", [
    (b"", None, b"\x01\x00", b""),
    (b"\n", None, b"\x01\x01", b"\n"),
    (b"a\nb\nc\n", 0, b"\x00\x01", b"\n"),
    (b"a\nb\nc\n", 2, b"\x02\x01", b"a\nb\n"),
    (b"a\nb\nc", 2, b"\x02\x00", b"a\nb"),
    (b"a\nb\nc", -1, b"\x02\x00", b"a\nb"),
    (b"a\nb\nc", 99, b"\x03\x00", b"a\nb\nc"),
    (b"a\nb\nc", 10**30, b"\x03\x00", b"a\nb\nc"),  # beyond the machine's range: all of it
])
def test_encode_line_limits(tmp_path, content, max_lines, meta, source):
    p = tmp_path / "in.log"
    p.write_bytes(content)
    codec = exact_ssh.LosslessSSH()
    streams, stats, src = codec.encode(str(p), max_lines)
    assert streams["meta"] == meta and src == source
    assert exact_ssh.LosslessSSH().decode(streams) == source


def test_a_limit_whose_comparison_fails_raises_its_error(tmp_path):
    class Unordered(int):
        def __lt__(self, other):
            raise ArithmeticError("no order")
    p = tmp_path / "in.log"
    p.write_bytes(b"a\nb\n")
    with pytest.raises(ArithmeticError, match="no order"):
        exact_ssh.LosslessSSH().encode(str(p), Unordered(10**30))


def test_decode_details(codec):
    streams, _ = codec.encode_lines(["Dec 10 06:55:46 h sshd[5]: Invalid user a from b"], False)
    # Without "templates" the object's own texts fill; with it they are replaced.
    no_t = dict(streams)
    del no_t["templates"]
    assert codec.decode(no_t) == b"Dec 10 06:55:46 h sshd[5]: Invalid user a from b"
    other = exact_ssh.LosslessSSH()
    other.decode(streams)
    assert other.template_strs == codec.template_strs
    # An unknown flag byte decodes as a raw message; a meta byte other than 1 means no final LF.
    s2 = dict(streams, flags=b"\x07", rawmsgs=b"raw", meta=b"\x01\x05")
    assert exact_ssh.LosslessSSH().decode(s2) == b"Dec 10 06:55:46 h sshd[5]: raw"
    # Surplus data is ignored.
    s3 = dict(streams, flags=streams["flags"] + b"\x00\x00", verbatim=b"x\ny", pids=streams["pids"] + b"\x80")
    assert exact_ssh.LosslessSSH().decode(s3) == exact_ssh.LosslessSSH().decode(streams)


@pytest.mark.parametrize("change,exc,msg", [
    ({"meta": b"\x02"}, IndexError, None),
    ({"meta": b""}, ValueError, "truncated varint"),
    ({"meta": b"\x05\x00"}, IndexError, None),
    ({"flags": b""}, IndexError, None),
    ({"pids": b""}, ValueError, "truncated varint"),
    ({"pids": b"\xff" * 11}, ValueError, "varint too long"),
    ({"template_ids": b"\x63"}, IndexError, None),
    ({"template_ids": b""}, ValueError, "truncated varint"),
    ({"vars": b"", "flags": b"\x02\x02"}, IndexError, None),
    ({"meta": b"\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x00"}, IndexError, None),
])
def test_damaged_stream_sets(codec, change, exc, msg):
    streams, _ = codec.encode_lines(["Dec 10 06:55:46 h sshd[5]: Invalid user a from b",
                                     "Dec 10 06:55:46 h sshd[6]: Invalid user c from d"], False)
    with pytest.raises(exc, match=msg):
        exact_ssh.LosslessSSH().decode(dict(streams, **change))


@pytest.mark.parametrize("name", NAMES[:1] + NAMES[2:])
def test_missing_stream_is_a_key_error(codec, name):
    streams, _ = codec.encode_lines(["x"], False)
    del streams[name]
    with pytest.raises(KeyError, match=name):
        exact_ssh.LosslessSSH().decode(streams)


@settings(max_examples=200, deadline=None)
@given(st.data())
def test_mutated_stream_sets_never_crash(codec, data):
    streams, _ = codec.encode_lines(LINES[:8], True)
    name = data.draw(st.sampled_from(NAMES))
    body = bytearray(streams[name])
    op = data.draw(st.sampled_from(["cut", "flip", "grow"]))
    if op == "cut" and body:
        body = body[: data.draw(st.integers(0, len(body) - 1))]
    elif op == "flip" and body:
        i = data.draw(st.integers(0, len(body) - 1))
        body[i] ^= data.draw(st.integers(1, 255))
    else:
        body += data.draw(st.binary(min_size=1, max_size=8))
    try:
        out = exact_ssh.LosslessSSH().decode(dict(streams, **{name: bytes(body)}))
        assert isinstance(out, bytes)
    except (ValueError, IndexError, KeyError):
        pass


def test_non_latin1_template_fails_encode(tmp_path):
    p = tmp_path / "t.csv"
    p.write_text("E1,snowman \u2603 <*>\n", encoding="utf-8")
    c = exact_ssh.LosslessSSH(str(p))
    with pytest.raises(UnicodeEncodeError):
        c.encode_lines(["x"], False)
    assert c.match_template("snowman \u2603 ok") == (0, ["ok"])
    assert c.match_template("snowman x ok") == (None, None)


# --- stream blob and self-check -------------------------------------------------------

def test_serialize_layout(codec):
    streams, _ = codec.encode_lines(LINES, False)
    shuffled = dict(reversed(list(streams.items())))
    shuffled["extra"] = b"ignored"
    blob, sizes = exact_ssh.serialize(shuffled)
    assert blob[:6] == b"\x0c\x04meta"
    assert list(sizes) == NAMES
    assert sizes["verbatim"][0] == len(streams["verbatim"])
    back = exact_ssh.deserialize(blob)
    assert list(back) == NAMES and back == streams
    assert exact_ssh.deserialize(blob + b"junk") == streams
    for n in NAMES:
        assert sizes[n] == (len(streams[n]), len(lzma.compress(streams[n], preset=9)))
    empty = dict.fromkeys(NAMES, b"")
    _, s = exact_ssh.serialize(empty)
    assert s["meta"] == (0, 32)


def test_serialize_and_deserialize_errors(codec):
    streams, _ = codec.encode_lines(["x"], False)
    with pytest.raises(KeyError):
        exact_ssh.serialize({k: v for k, v in streams.items() if k != "verbatim"})
    with pytest.raises(TypeError):
        exact_ssh.serialize(dict(streams, flags="text"))
    with pytest.raises(lzma.LZMAError):
        exact_ssh.serialize(streams, 10)
    assert exact_ssh.deserialize(b"\x00") == {}
    with pytest.raises(ValueError, match="truncated varint"):
        exact_ssh.deserialize(b"")
    blob, _ = exact_ssh.serialize(streams)
    with pytest.raises(lzma.LZMAError):
        exact_ssh.deserialize(blob[:-3])
    with pytest.raises(ValueError, match="truncated varint"):
        exact_ssh.deserialize(b"\x02\x01a")
    with pytest.raises(ValueError, match="truncated varint"):
        exact_ssh.deserialize(b"\x01\x09ab")
    with pytest.raises(UnicodeDecodeError):
        exact_ssh.deserialize(b"\x01\x01\xff\x00")


def _entry(name, data):
    body = lzma.compress(data)
    return qh7_core.encode_varint(len(name)) + name + qh7_core.encode_varint(len(body)) + body


@pytest.mark.timeout(10)
def test_deserialize_names_whole_and_linear():
    # Names are whole byte strings (a NUL inside does not cut them); a repeated name keeps its
    # first position and takes the later bytes; 50,000 distinct names decode in linear time.
    blob = b"\x04" + _entry(b"a\x00b", b"1") + _entry(b"a\x00c", b"2") + _entry(b"z", b"3") + _entry(b"a\x00b", b"4")
    assert list(exact_ssh.deserialize(blob).items()) == [("a\x00b", b"4"), ("a\x00c", b"2"), ("z", b"3")]
    n = 50_000
    empty = lzma.compress(b"")
    many = qh7_core.encode_varint(n) + b"".join(
        qh7_core.encode_varint(len(k)) + k + qh7_core.encode_varint(len(empty)) + empty
        for k in (b"s%d" % i for i in range(n)))
    got = exact_ssh.deserialize(many)
    assert len(got) == n and next(reversed(got)) == f"s{n - 1}"


def test_deserialize_ceiling(monkeypatch):
    blob = b"\x02" + _entry(b"a", b"x" * 600) + _entry(b"b", b"y" * 400)
    monkeypatch.setattr(exact_ssh, "_MAX_DECODE_OUT", 1000)
    assert exact_ssh.deserialize(blob)["b"] == b"y" * 400
    monkeypatch.setattr(exact_ssh, "_MAX_DECODE_OUT", 999)
    with pytest.raises(ValueError, match="^ssh: decoded size exceeds ceiling$"):
        exact_ssh.deserialize(blob)


def _run_cli(*args, cwd=None):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "exact_ssh", *args], capture_output=True, text=True, env=env,
                          cwd=cwd)


def test_self_check_on_sample_log():
    log = shared_file("ssh/OpenSSH_2k.log")
    tmpl = shared_file("ssh/OpenSSH_2k.log_templates.csv")
    r = _run_cli(str(log), str(tmpl), "9")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[:3] == ["", "=== Lossless SSH: OpenSSH_2k.log ===", "Original:                 225,216 bytes"]
    assert lines[3].startswith("Lines: 2,000 | templated: ")
    assert lines[5] == "Per-stream (raw -> lzma):"
    assert [l.split()[0] for l in lines[6:18]] == NAMES
    assert lines[20].startswith("plain LZMA (preset9):       11,840 bytes  (5.26% of original)")
    assert lines[21].startswith("Winner: QH-7 WINS by ")
    assert lines[23] == "LOSSLESS (byte-for-byte): True"
    ok, blob_len, xz_len = exact_ssh.run(str(log), str(tmpl), 9)
    assert ok and blob_len < xz_len == 11840


def test_run_report_format(tmp_path, capsys):
    p = tmp_path / "tiny.log"
    p.write_bytes(b"a\n")
    ok, blob_len, xz_len = exact_ssh.run(str(p), "", 0)
    out = capsys.readouterr().out.split("\n")
    assert ok and xz_len == len(lzma.compress(b"a\n", preset=0))
    assert out[6] == "  meta                      2 ->         60"
    assert out[19] == f"QH-7 lossless:       {blob_len:>12,} bytes  ({blob_len / 2 * 100:.2f}% of original)"
    assert out[20].startswith("plain LZMA (preset0): ")
    assert out[21].startswith("Winner: LZMA WINS by ")
    assert out[23:] == ["LOSSLESS (byte-for-byte): True", ""]


def test_cli_errors(tmp_path):
    r = _run_cli(str(tmp_path / "missing.log"), "")
    assert r.returncode != 0 and "FileNotFoundError" in r.stderr and r.stdout == ""
    p = tmp_path / "x.log"
    p.write_bytes(b"x")
    r = _run_cli(str(p), "", "nine")
    assert r.returncode != 0 and "ValueError" in r.stderr and r.stdout == ""


def test_cli_argv_that_is_no_sequence_is_refused():
    with pytest.raises(TypeError, match="not iterable"):
        exact_ssh._cli(5)


# --- the catalogue as the attributes stand at each call ------------------------------------

TEMPLATED = ["Dec 10 06:55:46 h sshd[5]: Invalid user a from b",
             "Dec 10 06:55:46 h sshd[6]: Connection closed by 1.2.3.4 [preauth]",
             "Dec 10 06:55:46 h sshd[7]: Hello world",
             "Dec 10 06:55:46 h sshd[8]: abx"]


def _canon(text):
    return text, re.compile("^" + re.escape(text).replace("<\\*>", "(.+?)") + "$")


def _other_set_decoded(c):
    other = exact_ssh.LosslessSSH()
    other.templates = [_canon("Hello <*>")]
    other.template_strs = ["Hello <*>"]
    c.decode(other.encode_lines(["x"], False)[0])  # replaces template_strs with ["Hello <*>"]


@pytest.mark.parametrize("change,templated", [
    # Texts set apart from the patterns: the fill check uses the texts that are stored.
    (lambda c: setattr(c, "template_strs", list(reversed(c.template_strs))), 0),
    (_other_set_decoded, 0),
    # In-place edits of the lists count from the next call on.
    (lambda c: (c.templates.append(_canon("Hello <*>")), c.template_strs.append("Hello <*>")), 4),
    (lambda c: (c.templates.clear(), c.template_strs.clear()), 0),
    (lambda c: c.templates.__setitem__(6, _canon("Invalid user <*> from <*> extra")), 2),
    # A pattern that is not built from its text decides by itself.
    (lambda c: c.templates.__setitem__(6, (c.templates[6][0], re.compile(r"^Invalid user (\w) from (\w)$"))), 3),
    (lambda c: c.templates.__setitem__(6, (c.templates[6][0], re.compile(r"^Invalid user (\w\w) from (\w)$"))), 2),
])
def test_encode_reads_the_attributes_of_the_moment(tmpl_csv, change, templated):
    c = exact_ssh.LosslessSSH(tmpl_csv)
    c.encode_lines(TEMPLATED, False)  # a catalogue built before the change must not be reused
    change(c)
    streams, stats = c.encode_lines(TEMPLATED, False)
    assert stats["templated"] == templated
    assert streams == reference_encode(c, TEMPLATED, False)
    assert exact_ssh.LosslessSSH().decode(streams) == "\n".join(TEMPLATED).encode()


def test_texts_that_cannot_be_stored(tmpl_csv):
    c = exact_ssh.LosslessSSH(tmpl_csv)
    # A text with a line feed would shift every later index on decode: from it on, lines go raw.
    # Fewer texts than patterns: a template without a text is not used (match_template, which
    # stores nothing, fails as indexing the texts does).
    for texts, templated in ((c.template_strs[:3] + ["Failed <*>\nfor <*>"] + c.template_strs[4:], 1),
                             (c.template_strs[:2], 0)):
        c.template_strs = texts
        streams, stats = c.encode_lines(TEMPLATED, False)
        assert stats["templated"] == templated  # only index 2 lies before the text that cannot be stored
        assert streams == reference_encode(c, TEMPLATED, False)
        assert exact_ssh.LosslessSSH().decode(streams) == "\n".join(TEMPLATED).encode()
    with pytest.raises(IndexError):
        c.match_template("Invalid user a from b")
    with pytest.raises(ValueError, match="line 1 holds a newline"):
        exact_ssh.LosslessSSH().encode_lines(["a", "b\nc"], False)


marker_texts = st.lists(st.text(alphabet="ab<*>", max_size=3), min_size=1, max_size=5).map("<*>".join)


@settings(max_examples=300, deadline=None)
@given(st.lists(marker_texts, min_size=1, max_size=4), st.lists(st.text(alphabet="ab<*>", max_size=14), max_size=6))
def test_matcher_agrees_with_re(texts, msgs):
    c = exact_ssh.LosslessSSH()
    c.templates = [_canon(t) for t in texts]
    c.template_strs = list(texts)
    for m in msgs:
        assert c.match_template(m) == reference_match(c, m)
    lines = [f"Dec 10 06:55:46 h sshd[1]: {m}" for m in msgs]
    streams, _ = c.encode_lines(lines, False)
    assert streams == reference_encode(c, lines, False)


def _run_limited(code, *args, timeout=120):
    """Runs code in a child limited to 4 GB of address space (as `ulimit -v 4000000`)."""
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (4_000_000_000, 4_000_000_000))

    # A sanitizer build maps terabytes of shadow memory: there the limit cannot apply.
    asan = "libasan" in os.environ.get("LD_PRELOAD", "")
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, preexec_fn=None if asan else limit)


MATCH_REPRO = r'''
import re, sys, exact_ssh
c = exact_ssh.LosslessSSH(sys.argv[1])
# 300 KB messages against the real catalogue: one that almost fits, one that fits.
near = "Accepted password for " + "x from " * 43000 + "ssh2"
assert c.match_template(near) == (None, None)
fits = "Accepted password for " + "x from " * 43000 + "y port 22 ssh2"
tid, vals = c.match_template(fits)
assert tid == 1 and vals == ["x", "from ".join(["x "] * 42999) + "from y", "22"], vals[:1]
streams, stats = c.encode_lines(["Dec 10 06:55:46 h sshd[1]: " + m for m in (near, fits)], False)
assert stats["templated"] == 1
# 801 markers against 5 MB of the piece between them.
text = ",".join(["<*>"] * 801)
c.templates = [(text, re.compile("^" + re.escape(text).replace("<\\*>", "(.+?)") + "$"))]
c.template_strs = [text]
msg = "," * 5_000_000
assert c.match_template(msg) == (0, [","] * 800 + ["," * (5_000_000 - 1600)])
assert c.match_template(msg[:1600]) == (None, None)
print("ok")
'''


def test_matching_is_linear_and_small():
    tmpl = shared_file("ssh/OpenSSH_2k.log_templates.csv")
    r = _run_limited(MATCH_REPRO, tmpl, timeout=60)
    assert r.returncode == 0 and r.stdout == "ok\n", r.stderr[-2000:]


THREADS_REPRO = r'''
import sys, threading, exact_ssh, qh7_core
tmpl, log, out = sys.argv[1:4]
c = exact_ssh.LosslessSSH(tmpl)
base = list(c.templates)
lines = open(log, encoding="latin-1").read().split("\n")
other = exact_ssh.LosslessSSH()
other_set = other.encode_lines(lines[:50], False)[0]
comp = qh7_core.Component("n", b"x" * 100000)

class Demo(qh7_core.Adapter):
    name = "demo"
    def parse(self, path):
        return {"t": [{"x": i} for i in range(2000)]}
    def get_field_specs(self):
        return {"t": [("x", "VARINT")]}

adapter = Demo()
real_stdout, sys.stdout = sys.stdout, open("/dev/null", "w")  # the adapter's progress lines
stop = threading.Event()
errors = []

def loop(f):
    def run():
        while not stop.is_set():
            try:
                f()
            except (IndexError, UnicodeEncodeError, TypeError):
                pass  # out of step, or a component not compressed yet: a Python error, never a crash
            except Exception as e:
                errors.append(repr(e)); stop.set()
    return run

workers = [loop(lambda: c.encode_lines(lines, True)), loop(lambda: c.encode(log)),
           loop(lambda: c.match_template(lines[3][30:])), loop(lambda: c.decode(other_set)),
           loop(lambda: comp.compress(0)), loop(lambda: qh7_core.write_qh7_file(out, [comp])),
           loop(lambda: adapter.compress(log, out + ".a", 0))]
ts = [threading.Thread(target=w) for w in workers]
for t in ts:
    t.start()
for i in range(400):
    c.templates = list(reversed(base)) if i % 2 else list(base)
    c.template_strs = [t for t, _ in c.templates]
    comp.raw = bytes([i % 256]) * (1000 + i)
    comp.compressed = None if i % 3 == 0 else b""
    comp.name = "n%d" % i
    adapter.name = i
stop.set()
for t in ts:
    t.join()
print(errors or "ok", file=real_stdout)
'''


def test_attributes_reassigned_during_encodes(tmp_path):
    # Every GIL-released path of LosslessSSH, Component and Adapter works on what it read at its start.
    tmpl = shared_file("ssh/OpenSSH_2k.log_templates.csv")
    log = shared_file("ssh/OpenSSH_2k.log")
    r = _run_limited(THREADS_REPRO, tmpl, log, tmp_path / "out.frm", timeout=300)
    assert r.returncode == 0 and r.stdout == "ok\n", (r.returncode, r.stdout, r.stderr[-2000:])


def _expanding_set(n, text_len):
    """A stream set of n templated lines that each fill a template of text_len bytes."""
    return {"meta": qh7_core.encode_varint(n) + b"\x00", "templates": b"t" * text_len, "flags": b"\x02" * n,
            "months": b"\n" * (n - 1), "days": b"\n" * (n - 1), "times": b"\n" * (n - 1),
            "hosts": b"\n" * (n - 1), "pids": b"\x00" * n, "template_ids": b"\x00" * n,
            "vars": b"\n" * (n - 1), "rawmsgs": b"", "verbatim": b""}


@pytest.mark.parametrize("ceiling,ok", [(None, True), (0, True), (1, False)])
def test_decode_ceiling(monkeypatch, ceiling, ok):
    # `ceiling` None: the default; else the exact output length less this many bytes.
    s = _expanding_set(5, 1000)
    want = b"\n".join([b"    sshd[0]: " + b"t" * 1000] * 5)
    if ceiling is not None:
        monkeypatch.setattr(exact_ssh, "_MAX_DECODE_OUT", len(want) - ceiling)
    if ok:
        assert exact_ssh.LosslessSSH().decode(s) == want
    else:
        with pytest.raises(ValueError, match="^ssh: decoded size exceeds ceiling$"):
            exact_ssh.LosslessSSH().decode(s)


def test_decode_bomb_stops_at_the_default_ceiling():
    # 2 MB of streams that would decode to 5 TB: refused before anything is allocated.
    import inspect
    code = ("import exact_ssh, qh7_core\n" + inspect.getsource(_expanding_set) +
            "s = _expanding_set(500_000, 10_000_000)\n"
            "try:\n    exact_ssh.LosslessSSH().decode(s)\nexcept ValueError as e:\n    print(e)\n")
    r = _run_limited(code, timeout=120)
    assert r.stdout == "ssh: decoded size exceeds ceiling\n", r.stderr[-2000:]


@pytest.mark.parametrize("call,result", [
    (lambda: exact_ssh.LosslessSSH().match_template(None), (None, None)),
    (lambda: exact_ssh.LosslessSSH(None).encode_lines([], None)[0]["meta"], b"\x00\x00"),
    (lambda: exact_ssh.LosslessSSH(None).template_strs, []),
])
def test_none_arguments(call, result):
    assert call() == result
    c = exact_ssh.LosslessSSH()
    c.templates = None  # plain attributes: any value is kept, and read when a call needs it
    with pytest.raises(TypeError):
        c.encode_lines(["x"], False)


@pytest.mark.parametrize("text,msg", [
    # Pieces that nearly occur everywhere: the search leaves memcmp for the border table.
    ("<*>" + "a" * 50 + "b<*>", "x" + "a" * 5000 + "b" + "yz"),
    ("<*>" + "a" * 50 + "b<*>", "x" + "a" * 5000 + "yz"),
    ("<*>" + "ab" * 40 + "c<*>ab<*>", "z" + "ab" * 3000 + "c" + "ab" * 5 + "q"),
    ("<*>aab<*>", "a" + "aaab" * 1000 + "x"),
])
def test_repetitive_pieces_agree_with_re(text, msg):
    c = exact_ssh.LosslessSSH()
    c.templates = [_canon(text)]
    c.template_strs = [text]
    assert c.match_template(msg) == reference_match(c, msg)
