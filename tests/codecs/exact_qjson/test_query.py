"""Pushdown query of the queryable JSON-lines codec."""
import math
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import exact_qcolumnar
import exact_qjson as qj
from qjson_fixtures import lines_file, write_lines  # noqa: F401 (fixture)

Q = qj.QueryableJSON


def encode(lines, rg=16384):
    p = write_lines(lines)
    try:
        return Q(rg).encode(p)[0]
    finally:
        os.unlink(p)


def unquote(v):
    return v[1:-1] if len(v) >= 2 and v[0] == '"' and v[-1] == '"' else v


def brute(streams, predicates, projection):
    """Every structured line's cells, filtered by the row tests one by one."""
    m = Q._parse_meta(streams["meta"])
    cols = list(zip(*Q().query(streams)[0])) if m["n_struct"] else []
    norm = exact_qcolumnar.QueryableColumnar._norm_predicates(predicates, m["coltypes"])
    proj = list(range(m["ncols"])) if projection is None else projection
    if not proj and not norm:
        return []  # no column needed: a group yields no row
    out = []
    for r in range(m["n_struct"]):
        ok = True
        for c, p in norm.items():
            v = cols[c][r]
            if p[0] == "range":
                ok = p[1] <= int(v) <= p[2]
            elif p[0] == "frange":
                ok = p[1] <= float(unquote(v)) <= p[2]
            else:
                ok = p[1] in (v, unquote(v))
            if not ok:
                break
        if ok:
            out.append(tuple(cols[c][r] for c in proj))
    return out


def records(n, seed=0):
    import random
    rnd = random.Random(seed)
    out = []
    for i in range(n):
        f = rnd.choice(['"nan"', "%.2f" % rnd.uniform(-50, 50), "1e2", '"-inf"', "7"])
        out.append('{"ts": %d, "n": %d, "f": %s, "cat": "%s", "o": {"id": %d}, "q": "%s"}' % (
            1000 + i, rnd.randint(-20, 20), f, rnd.choice("abc"), rnd.randint(0, 9), rnd.choice(["x", "y\\\"z"])))
    return out


DATA = records(120)
SETS = {rg: encode(DATA, rg) for rg in (1, 7, 16384)}
bound = st.one_of(st.none(), st.integers(-25, 1130), st.floats(-60, 1200), st.just(float("nan")), st.just(float("inf")))
pred = st.one_of(st.tuples(bound, bound), st.tuples(st.just("="), st.one_of(
    st.integers(-25, 1130), st.floats(-60, 60), st.sampled_from(["a", "b", '"a"', "x", 'y\\"z', 'y"z', "7"]))))
# columns: 0 ts (int), 1 n (int), 2 f (dec), 3 cat (text), 4 o.id (int), 5 q (text)
pred_map = st.dictionaries(st.sampled_from([0, 1, 2, 4]), pred, max_size=3) | st.dictionaries(
    st.sampled_from([3, 5]), st.tuples(st.just("="), st.sampled_from(["a", "b", "x", 'y\\"z', 'y"z'])), max_size=2)
projection = st.one_of(st.none(), st.lists(st.integers(0, 5), max_size=4))


def test_types_of_the_fixture():
    assert Q._parse_meta(SETS[7]["meta"])["coltypes"] == [1, 1, 2, 0, 1, 0]
    assert Q().field_names(SETS[7]) == ["ts", "n", "f", "cat", "o.id", "q"]


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(pred_map, projection)
def test_query_is_a_filter_of_the_cells(preds, proj):
    try:
        want = brute(SETS[16384], preds, proj)
    except ValueError:  # a bound that does not convert (a NaN bound on an integer column)
        for s in SETS.values():
            with pytest.raises(ValueError):
                Q().query(s, preds, proj)
        return
    for rg, s in SETS.items():
        rows, stats = Q().query(s, preds, proj)
        assert rows == want, rg
        assert stats["matched"] == len(rows)
        assert stats["groups_scanned"] + stats["groups_skipped"] == stats["total_groups"]


@settings(max_examples=40, deadline=None)
@given(pred_map, projection)
def test_block_reader_is_asked_for_indexed_blocks(preds, proj):
    s = SETS[7]
    try:
        full = Q().query(s, preds, proj)[0]
    except ValueError:  # a bound that does not convert
        return
    entries = Q()._parse_index(s["index"], Q._parse_meta(s["meta"]))
    calls = []

    def read_block(off, clen):
        calls.append((off, clen))
        return s["blocks"][off:off + clen]

    lean = {k: v for k, v in s.items() if k != "blocks"}
    rows, stats = Q().query(lean, preds, proj, read_block)
    assert (rows, stats["total_block_bytes"]) == (full, 0)
    assert len(calls) == stats["blocks_read"]
    assert set(calls) <= {(e[0], e[1]) for e in entries}
    assert stats["bytes_read"] == sum(c[1] for c in calls)
    assert calls == sorted(calls)  # groups ascending, columns ascending within a group


def test_all_rows_and_counts():
    s = SETS[7]
    rows, stats = Q().query(s)
    assert len(rows) == len(DATA) and rows[0] == tuple(qj.split_line(DATA[0])[1])
    assert stats == {"groups_scanned": 18, "total_groups": 18, "groups_skipped": 0, "blocks_read": 18 * 6,
                     "bytes_read": len(s["blocks"]), "total_block_bytes": len(s["blocks"]), "matched": 120}
    rows, stats = Q().query(s, None, [])
    assert rows == [] and stats["groups_scanned"] == 18 and stats["blocks_read"] == stats["bytes_read"] == 0
    rows, _ = Q().query(s, {0: (1000, 1002)}, [])
    assert rows == [(), (), ()]
    rows, stats = Q().query(s, {0: (1000, 1002)}, [3, 3])
    assert stats["blocks_read"] == 2 and all(r[0] == r[1] for r in rows)


def test_zone_map_bounds_are_inclusive():
    s = SETS[7]  # group 0 holds ts 1000..1006
    assert Q().query(s, {0: (1006, 1006)})[1]["groups_scanned"] == 1
    rows, stats = Q().query(s, {0: (1007, 1013)}, [0])
    assert stats["groups_scanned"] == 1 and stats["groups_skipped"] == 17 and len(rows) == 7
    rows, stats = Q().query(s, {0: (5000, None)})
    assert rows == [] and (stats["groups_scanned"], stats["blocks_read"], stats["bytes_read"]) == (0, 0, 0)


def test_integer_column_with_float_bounds():
    s = encode(['{"v":%d}' % i for i in range(1, 10)], rg=2)
    assert Q().query(s, {0: (2.5, 5.5)})[0] == [("3",), ("4",), ("5",)]
    assert Q().query(s, {0: ("=", 4.0)})[0] == [("4",)]
    assert Q().query(s, {0: ("=", 4.5)})[0] == []
    assert Q().query(s, {0: ("=", 7)})[1]["groups_scanned"] == 1


def test_nan_never_matches():
    s = encode(['{"f":%s}' % v for v in ['"nan"', "1.5", '"NaN"', "-2"]])
    assert Q().query(s, {0: (None, None)})[0] == [("1.5",), ("-2",)]
    assert Q().query(s, {0: (float("nan"), None)})[0] == []
    assert Q().query(s, {0: ("=", "nan")})[0] == []


def test_text_equality():
    s = encode(['{"t":%s}' % v for v in ['"abc"', "true", '"a\\"b"', "7", '"7"', '"x"']])
    assert Q().query(s, {0: ("=", "abc")})[0] == [('"abc"',)]
    assert Q().query(s, {0: ("=", "true")})[0] == [("true",)]
    assert Q().query(s, {0: ("=", 'a\\"b')})[0] == [('"a\\"b"',)]
    assert Q().query(s, {0: ("=", 'a"b')})[0] == []
    assert Q().query(s, {0: ("=", 7)})[0] == [("7",), ('"7"',)]
    assert Q().query(s, {0: ("=", "\u20ac")})[0] == []


def test_unreadable_cells_fail_the_query():
    s = encode(['{"t":"a"}', '{"t":"b"}'])
    with pytest.raises(ValueError, match=r"^invalid literal for int\(\) with base 10: '\"a\"'$"):
        Q().query(s, {0: (1, 2)})
    with pytest.raises(IndexError):
        Q().query(s, {5: (1, 2)})
    with pytest.raises(IndexError):
        Q().query(s, None, [3])
    with pytest.raises(KeyError, match="index"):
        Q().query({"meta": s["meta"]})


def test_short_blocks_are_corrupt():
    s = SETS[7]
    lean = {k: v for k, v in s.items() if k != "blocks"}
    with pytest.raises(ValueError, match=r"^corrupt qcolumnar block \(EOFError\)$"):
        Q().query(lean, None, None, lambda off, clen: s["blocks"][off:off + clen - 1])
    # longer answers are held to clen
    assert Q().query(lean, None, None, lambda off, clen: s["blocks"][off:off + clen] + b"zz")[0] == \
        Q().query(s)[0]
    cut = dict(s, blocks=s["blocks"][:-3])
    with pytest.raises(ValueError, match=r"^corrupt qcolumnar block \(EOFError\)$"):
        Q().query(cut)
    with pytest.raises(ValueError, match=r"^corrupt qcolumnar block \(EOFError\)$"):
        Q().decode(cut)

    def boom(off, clen):
        raise RuntimeError("reader down")
    with pytest.raises(RuntimeError, match="reader down"):
        Q().query(lean, None, None, boom)
