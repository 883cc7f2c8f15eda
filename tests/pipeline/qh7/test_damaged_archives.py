"""A damaged archive of the line codecs and the multi-template codec, restored with
`qh7 decompress`: one "damaged archive: ..." line in the project's words, status 2, nothing
written. The codecs' own decode keeps the errors its callers know (a missing stream is a key
error naming it)."""
import hashlib
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import exact_ssh
import qh7
from qh7_core import encode_varint as uvarint

TEMPLATES = "EventId,EventTemplate\nE1,Accepted password for <*> from <*> port <*> ssh2\n" \
            "E2,Invalid user <*> from <*>\n"
SSH = "".join(f"Jan  1 00:0{i % 10}:1{i % 6} gate sshd[{2000 + i}]: " +
              (f"Accepted password for u{i} from 10.0.0.{i} port {4000 + i} ssh2" if i % 3 else f"Invalid user x{i} from 10.1.0.{i}")
              + "\n" for i in range(30))
VCF = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n" + "".join(
    f"1\t{100 + 50 * i}\trs{i}\tA\tG\t{20 + i}\tPASS\tDP={i}\tGT:DP\t0/1:{i}\t1/1:{i + 1}\n" for i in range(12))
CSV = "id,name,price\n" + "".join(f"{i},n{i % 4},{i * 1.5}\n" for i in range(59))
JSONL = "".join((f'{{"id": {i}, "k{i % 3}": "s{i}"}}' if i % 2 else f'{{"k{i % 3}": "s{i}", "id": {i}}}') + "\n"
                for i in range(40))


def packed(streams):
    """The packed set with stored bodies, so that a changed stream reaches the decoder as it is."""
    return qh7.pack(streams, 1, qh7.B_XZ, tuple(streams))[0]


def renamed(name):
    return lambda s: packed({(k + "x" if k == name else k): v for k, v in s.items()})


def cut(name, n):
    return lambda s: packed({**s, name: s[name][:n]})


def name_not_utf8(s):
    p = packed(s)
    return p[:2] + b"\xff" + p[3:]  # the first stream name's first byte


def container(domain, text, tmp_path, damage):
    src = tmp_path / "in"
    src.write_text(text)
    codec = qh7.make_codec(domain)
    if domain == "ssh":  # lines that match templates, so that the template streams are read
        (tmp_path / "t.csv").write_text(TEMPLATES)
        codec = exact_ssh.LosslessSSH(str(tmp_path / "t.csv"))
    streams, _, data = codec.encode(str(src))
    return qh7._append_integrity(qh7.MAGIC + bytes([qh7.CODEC_ID[domain]]) + damage(streams), data)


def framed(domain, text, tmp_path, damage):
    """A framed streaming file of three frames of 20 lines, the middle one's stream set damaged."""
    lines = text.split("\n")[:-1]
    codec = qh7.make_codec(domain)
    frames = [b"\x00" + packed(codec.encode_lines(lines[i:i + 20], True)[0]) for i in range(0, len(lines), 20)]
    assert len(frames) == 3
    frames[1] = b"\x00" + damage(qh7.unpack(frames[1][1:]))
    head = qh7.MAGIC_STREAM + bytes([qh7.CODEC_ID[domain]]) + uvarint(20)
    return head + b"".join(uvarint(len(f)) + f for f in frames) + hashlib.sha256(text.encode()).digest() \
        + qh7.INTEG_MAGIC


CASES = [
    ("ssh", SSH, container, renamed("meta"), "no meta stream"),
    ("ssh", SSH, container, cut("meta", 0), "a number cut off at the end of its stream"),
    ("ssh", SSH, container, cut("meta", 1), "an index or count beyond what its streams hold"),
    ("ssh", SSH, container, name_not_utf8, "text that is not UTF-8 (byte 0xff at offset 0)"),
    ("vcf", VCF, container, renamed("gt"), "no gt stream"),
    ("vcf", VCF, container, cut("meta", 0), "a number cut off at the end of its stream"),
    ("vcf", VCF, container, cut("flags", 2), "an index or count beyond what its streams hold"),
    ("vcf", VCF, container, name_not_utf8, "text that is not UTF-8 (byte 0xff at offset 0)"),
    ("columnar", CSV, framed, renamed("meta"), "no meta stream"),
    ("columnar", CSV, framed, cut("meta", 0), "a number cut off at the end of its stream"),
    ("columnar", CSV, framed, cut("meta", 1), "an index or count beyond what its streams hold"),
    ("columnar", CSV, framed, name_not_utf8, "text that is not UTF-8 (byte 0xff at offset 0)"),
    ("qjson2", JSONL, container, renamed("key_order"), "no key_order stream"),
    ("qjson2", JSONL, container, cut("key_order", 1), "qjson2 key order"),
    ("qjson2", JSONL, container, cut("t0:meta", 0), "a number cut off at the end of its stream"),
    ("qjson2", JSONL, container, name_not_utf8, "no t0:meta stream"),  # the directory check meets it first
]


@pytest.mark.parametrize("domain,text,make,damage,what", CASES)
def test_damage_is_one_line_in_the_project_words(capsys, tmp_path, domain, text, make, damage, what):
    arc, out = tmp_path / "bad.qh7", tmp_path / "out"
    arc.write_bytes(make(domain, text, tmp_path, damage))
    capsys.readouterr()
    with pytest.raises(SystemExit) as e:
        qh7.main(["decompress", str(arc), str(out)])
    err = capsys.readouterr().err
    assert e.value.code == 2 and not out.exists()
    assert err == f"qh7: error: damaged archive: {what}\n"


@pytest.mark.parametrize("domain,text,make", [("ssh", SSH, container), ("columnar", CSV, framed)])
def test_sound_archives_still_restore(capsys, tmp_path, domain, text, make):
    arc, out = tmp_path / "ok.qh7", tmp_path / "out"
    arc.write_bytes(make(domain, text, tmp_path, packed))
    qh7.decompress(str(arc), str(out))
    assert out.read_text() == text


def test_the_codec_itself_still_names_the_missing_stream(tmp_path):
    (tmp_path / "in").write_text(SSH)
    streams = qh7.make_codec("ssh").encode(str(tmp_path / "in"))[0]
    del streams["meta"]
    with pytest.raises(KeyError, match="meta"):
        qh7.make_codec("ssh").decode(streams)


def test_renamed_stream_from_the_command_line(tmp_path):
    arc = tmp_path / "bad.qh7"
    arc.write_bytes(container("qjson2", JSONL, tmp_path, renamed("key_order")))
    r = subprocess.run([sys.executable, "-m", "qh7", "decompress", str(arc), str(tmp_path / "out")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "Traceback" not in r.stderr
    assert r.stderr == "qh7: error: damaged archive: no key_order stream\n"


@pytest.fixture(scope="module")
def sound_sets(tmp_path_factory):
    """Each codec's stream set of its small input (the input's bytes beside it)."""
    d = tmp_path_factory.mktemp("sets")
    (d / "t.csv").write_text(TEMPLATES)
    out = {}
    for domain, text in [("ssh", SSH), ("vcf", VCF), ("columnar", CSV), ("qjson2", JSONL)]:
        (d / domain).write_text(text)
        codec = exact_ssh.LosslessSSH(str(d / "t.csv")) if domain == "ssh" else qh7.make_codec(domain)
        streams, _, data = codec.encode(str(d / domain))
        out[domain] = (streams, data)
    return out


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(domain=st.sampled_from(["ssh", "vcf", "columnar", "qjson2"]), pick=st.integers(0, 10 ** 6),
       at=st.integers(0, 10 ** 6), mask=st.integers(1, 255), how=st.sampled_from(["cut", "flip", "rename"]))
def test_any_damage_to_a_stream_restores_or_is_a_damaged_archive(sound_sets, tmp_path, domain, pick, at, mask, how):
    streams, data = sound_sets[domain]
    name = sorted(streams)[pick % len(streams)]
    body = streams[name]
    if how == "rename":
        bad = {(k + "x" if k == name else k): v for k, v in streams.items()}
    elif how == "cut":
        bad = {**streams, name: body[:at % (len(body) + 1)]}
    else:
        i = at % max(1, len(body))
        bad = {**streams, name: body[:i] + bytes([body[i] ^ mask]) + body[i + 1:]} if body else streams
    arc, out = tmp_path / "bad.qh7", tmp_path / "out"
    out.unlink(missing_ok=True)  # one folder serves every example
    arc.write_bytes(qh7._append_integrity(qh7.MAGIC + bytes([qh7.CODEC_ID[domain]]) + packed(bad), data))
    try:
        qh7.decompress(str(arc), str(out), quiet=True)
    except qh7.QH7Error as e:
        msg = str(e)
        assert "\n" not in msg and not out.exists()
        assert msg.startswith(("damaged archive: ", "INTEGRITY CHECK FAILED")), msg
    else:
        assert out.read_bytes() == data
