"""Candidate rules of the object tiering job: durations, times, the key test and the digest."""
import datetime as dt
import hashlib
import os

import pytest
from hypothesis import given, settings, strategies as st

qh7_tier = pytest.importorskip("qh7_tier")


@pytest.mark.parametrize("text, seconds", [
    ("7d", 604800), ("12h", 43200), ("30m", 1800), ("90s", 90), ("3600", 3600), ("1.5h", 5400),
    ("2W", 1209600), ("0", 0), ("0s", 0), ("0.5s", 0), (" 2 H ", 7200), ("1e3", 1000), (90, 90), (2.9, 2),
])
def test_dur(text, seconds):
    got = qh7_tier._dur(text)
    assert got == seconds and type(got) is int


@pytest.mark.parametrize("text", ["", "d", "xd", "7x", "7 days", "-3m", "inf", "1e400s", "nan", True, -1])
def test_dur_refuses(text):
    with pytest.raises(ValueError, match=r"invalid duration .*: expected a number of seconds or a number with s, m, "
                                         r"h, d or w \(e\.g\. 90, 30s, 15m, 12h, 7d, 2w\)"):
        qh7_tier._dur(text)


def test_epoch_honours_the_time_zone():
    t = dt.datetime(2024, 1, 1, 12, 0, 0, 250000, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    assert qh7_tier._epoch(t) == 1704103200.25
    assert qh7_tier._epoch(1704103200) == 1704103200.0 and type(qh7_tier._epoch(5)) is float
    assert qh7_tier._epoch("12.5") == 12.5


DEFAULT = ["*.csv", "*.tsv", "*.log", "*.json", "*.ndjson", "*.jsonl"]


@pytest.mark.parametrize("key, includes, want", [
    ("a.csv.qh7", [], False),
    ("a.gz", [], False),
    ("logs/x.tar.zst", ["*"], False),
    ("a.GZ", [], True),                         # the suffix test is exact: patterns decide
    ("a.GZ", DEFAULT, False),
    ("a.GZ", ["*.GZ"], True),
    (".qh7_tier_ledger.jsonl", [], False),     # the root ledger, although *.jsonl matches it
    (".qh7_tier_ledger.jsonl", DEFAULT, False),
    ("x/.qh7_tier_ledger.jsonl", DEFAULT, True),  # the same name below a folder is ordinary
    ("a/b/c.csv", DEFAULT, True),
    ("a/b/c.csv", ["b/*"], False),              # patterns see the base name only
    ("a/b/c.CSV", DEFAULT, False),              # letter case as file names here
    ("data.bin", [], True),
    ("data.bin", DEFAULT, False),
    ("r2024.csv", ["r[0-9]*.csv"], True),
    ("rx.csv", ["r[!0-9]*"], True),
    ("r1.csv", ["r[!0-9]*"], False),
    ("a?.log", ["a[?].log"], True),
    ("caf\u00e9.log", ["caf?.log"], True),
    ("tab\nnew.csv", ["*.csv"], True),
])
def test_should_tier(key, includes, want):
    assert qh7_tier.should_tier(key, includes) is want


def test_constants():
    assert qh7_tier.LEDGER_KEY == ".qh7_tier_ledger.jsonl"
    assert qh7_tier._ALREADY == (".qh7", ".gz", ".bz2", ".xz", ".zst", ".zip", ".7z", ".br", ".lz4")


@settings(max_examples=25, deadline=None)
@given(st.binary(max_size=3000), st.sampled_from([0, 1, (1 << 20) - 1, 1 << 20, (1 << 20) + 1]))
def test_sha256_file_matches_hashlib(tmp_path_factory, head, pad):
    data = head + b"\x5a" * pad   # across the 1 MiB read boundary
    p = tmp_path_factory.mktemp("sha") / "f"
    p.write_bytes(data)
    assert qh7_tier._sha256_file(str(p)) == hashlib.sha256(data).hexdigest()
    assert qh7_tier._sha256_file(p) == hashlib.sha256(data).hexdigest()


def test_sha256_file_missing(tmp_path):
    with pytest.raises(FileNotFoundError):
        qh7_tier._sha256_file(str(tmp_path / "none"))
    with pytest.raises(IsADirectoryError):
        qh7_tier._sha256_file(str(tmp_path))


@pytest.mark.parametrize("pattern", ["[?-.!]", "[b-a]", "[a--b]", "[a-]", "[!a-c]", "[!]a]", "[]-a]", "[a-c-e]",
                                     "[z-a-c]", "[\\]", "[^a]", "[!-a]", "[", "a[", "*[!b]*"])
def test_set_patterns_read_as_fnmatch_reads_them(pattern):
    import fnmatch
    for name in ["a", "b", "c", "d", "e", "-", "!", "]", "[", "^", "\\", ".", "\u00e9", "ab", "a["]:
        assert qh7_tier.should_tier(name, [pattern]) is fnmatch.fnmatchcase(name, pattern), name
