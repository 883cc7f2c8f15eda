"""Chained ledger of the relational cold tier and its watermark cursor."""
import hashlib
import json

import pytest

db_cold = pytest.importorskip("db_cold")


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def lines(d):
    return (d / ".db_cold_ledger.jsonl").read_text().splitlines()


def test_first_line_example(tmp_path):
    db_cold._append_ledger(str(tmp_path), {"rows": 3, "action": "archived"})
    raw = (tmp_path / ".db_cold_ledger.jsonl").read_bytes()
    chain = sha('{"action": "archived", "rows": 3}')
    assert raw == ('{"rows": 3, "action": "archived", "chain": "%s"}\n' % chain).encode()


def test_chain_links_and_key_order(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir(), b.mkdir()
    first = {"x": 1, "y": [1.5, None, True]}
    for d, rec in ((a, {"k": "v", "n": 2}), (b, {"n": 2, "k": "v"})):
        db_cold._append_ledger(str(d), first)
        db_cold._append_ledger(str(d), rec)
    la, lb = lines(a), lines(b)
    prev = json.loads(la[0])["chain"]
    assert json.loads(la[1])["chain"] == json.loads(lb[1])["chain"] == sha(prev + '{"k": "v", "n": 2}')
    assert la[1] != lb[1] and la[1].startswith('{"k": "v"') and lb[1].startswith('{"n": 2')


@pytest.mark.parametrize("tail", ["\n\n", "\n  \t\n", "\r\n\r\n", "\r \r"])
def test_blank_lines_skipped_for_prev(tmp_path, tail):
    db_cold._append_ledger(str(tmp_path), {"a": 1})
    p = tmp_path / ".db_cold_ledger.jsonl"
    first = p.read_text().rstrip("\n")
    p.write_bytes((first + tail).encode())
    db_cold._append_ledger(str(tmp_path), {"b": 2})
    raw = p.read_bytes().decode()
    assert raw.startswith(first + tail)
    last = json.loads(raw[len(first + tail):])
    assert last["chain"] == sha(json.loads(first)["chain"] + '{"b": 2}')


def test_non_ascii_line_is_ascii(tmp_path):
    db_cold._append_ledger(str(tmp_path), {"table": "caf\u00e9\U0001f600", "f": 1e16})
    raw = (tmp_path / ".db_cold_ledger.jsonl").read_bytes()
    assert raw.isascii() and b"caf\\u00e9\\ud83d\\ude00" in raw and b"1e+16" in raw
    rec = json.loads(raw)
    assert rec["chain"] == sha('{"f": 1e+16, "table": "caf\\u00e9\\ud83d\\ude00"}')


@pytest.mark.parametrize("content, kind", [
    ('{"a": 1, "chain": "x"}\n{"a": 2', json.JSONDecodeError),
    ('{"a": 1}\n', KeyError),
])
def test_bad_last_line_appends_nothing(tmp_path, content, kind):
    p = tmp_path / ".db_cold_ledger.jsonl"
    p.write_text(content)
    with pytest.raises(kind):
        db_cold._append_ledger(str(tmp_path), {"b": 1})
    assert p.read_text() == content


def test_unwritable_value_leaves_created_empty_file(tmp_path):
    with pytest.raises(TypeError):
        db_cold._append_ledger(str(tmp_path), {"v": object()})
    assert (tmp_path / ".db_cold_ledger.jsonl").read_bytes() == b""


def rec(wm, table="events", watermark="id", action="archived"):
    return {"table": table, "watermark": watermark, "action": action, "wm_high": wm}


@pytest.mark.parametrize("records, expected", [
    ([], None),
    ([rec(99), rec(150)], 150),
    ([rec(150), rec(99)], 150),
    ([rec(5), rec("5")], 5),
    ([rec("5"), rec(5)], "5"),
    ([rec(2.5), rec(3)], 3),
    ([rec("2024-01-02"), rec("2024-01-10")], "2024-01-10"),
    ([rec("2024-01-10 00:00:00+00:00"), rec("2024-01-02 00:00:00+00:00")], "2024-01-10 00:00:00+00:00"),
    ([rec(7, table="other"), rec(8, watermark="ts"), rec(9, action="noop")], None),
    ([{"table": "events", "watermark": "id"}], None),
])
def test_last_watermark(tmp_path, records, expected):
    for r in records:
        db_cold._append_ledger(str(tmp_path), r)
    got = db_cold.last_watermark(str(tmp_path), "events", "id")
    assert got == expected and type(got) is type(expected)


def test_last_watermark_without_ledger_and_errors(tmp_path):
    assert db_cold.last_watermark(str(tmp_path / "missing"), "t", "id") is None
    p = tmp_path / ".db_cold_ledger.jsonl"
    p.write_text('{"table": "events", "watermark": "id", "action": "archived"}\n')
    with pytest.raises(KeyError):
        db_cold.last_watermark(str(tmp_path), "events", "id")
    p.write_text("\r\n  \n{broken\n")
    with pytest.raises(json.JSONDecodeError):
        db_cold.last_watermark(str(tmp_path), "events", "id")


def test_replaced_ledger_name(tmp_path, monkeypatch):
    monkeypatch.setattr(db_cold, "LEDGER", "other.jsonl")
    assert db_cold._ledger_path(str(tmp_path)) == str(tmp_path / "other.jsonl")
    db_cold._append_ledger(str(tmp_path), rec(4))
    assert (tmp_path / "other.jsonl").exists() and not (tmp_path / ".db_cold_ledger.jsonl").exists()
    assert db_cold.last_watermark(str(tmp_path), "events", "id") == 4
