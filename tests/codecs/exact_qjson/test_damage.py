"""Damaged stream sets raise, never crash (also run under the sanitizer build)."""
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import exact_qjson as qj
from qjson_fixtures import lines_file, write_lines  # noqa: F401 (fixture)

Q = qj.QueryableJSON
ERRORS = (ValueError, KeyError, IndexError, OverflowError)

LINES = ['{"t": %d, "f": %s, "s": "%s", "o": {"k": %d}}' % (i, ["1.5", '"nan"', "-3e2"][i % 3], "ab"[i % 2] * i, -i)
         for i in range(40)] + ["not json", "", '{"t": "x"}\r']


def _encode(rg, backend):
    p = write_lines(LINES)
    try:
        c = Q(rg)
        c.block_backend = backend
        return c.encode(p)[0]
    finally:
        os.unlink(p)


BASE = {(rg, b): _encode(rg, b) for rg in (1, 9) for b in ("auto", "zstd")}

mutation = st.one_of(
    st.tuples(st.just("flip"), st.integers(0, 10 ** 6), st.integers(1, 255)),
    st.tuples(st.just("cut"), st.integers(0, 10 ** 6), st.just(0)),
    st.tuples(st.just("insert"), st.integers(0, 10 ** 6), st.integers(0, 255)),
    st.tuples(st.just("drop"), st.just(0), st.just(0)),
)


def mutate(data, how):
    kind, pos, val = how
    if kind == "drop":
        return None
    if not data:
        return bytes([val]) if kind == "insert" else data
    pos %= len(data) + (kind == "insert")
    if kind == "flip":
        return data[:pos] + bytes([data[pos] ^ val]) + data[pos + 1:]
    if kind == "cut":
        return data[:pos]
    return data[:pos] + bytes([val]) + data[pos:]


def exercise(s):
    """Every read path over the stream set; only the expected kinds of failure pass."""
    for call in (lambda: Q().decode(s),
                 lambda: Q()._decode_to(s, len),
                 lambda: Q().query(s),
                 lambda: Q().query(s, {0: (3, 30), 1: (None, 0.0)}, [3, 2]),
                 lambda: Q().query(s, {2: ("=", "bb")}),
                 lambda: Q().query({k: v for k, v in s.items() if k != "blocks"}, {3: (None, -2)}, None,
                                   lambda off, clen: s.get("blocks", b"")[off:off + clen]),
                 lambda: Q().field_names(s),
                 lambda: Q()._parse_index(s["index"], Q._parse_meta(s["meta"]))):
        try:
            call()
        except ERRORS:
            pass


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.sampled_from(sorted(BASE)), st.lists(st.tuples(
    st.sampled_from(["meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"]), mutation),
    min_size=1, max_size=3))
def test_mutated_stream_sets_raise(key, muts):
    s = dict(BASE[key])
    for name, how in muts:
        if name not in s:
            continue
        v = mutate(s[name], how)
        if v is None:
            del s[name]
        else:
            s[name] = v
    exercise(s)


def test_base_sets_decode():
    for s in BASE.values():
        assert Q().decode(s) == ("\n".join(LINES) + "\n").encode("latin-1")


def _encode2():
    import random
    import exact_qjson2
    lines = LINES + ['{"a": %d, "b": [%d]}' % (i, i) for i in range(9)] + [""] * 8 + ["{}"] * 8
    random.Random(5).shuffle(lines)
    p = write_lines(lines)
    try:
        return exact_qjson2.MultiTemplateJSON(4).encode(p)[0]
    finally:
        os.unlink(p)


BASE2 = _encode2()


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.tuples(st.sampled_from(sorted(BASE2)), mutation), min_size=1, max_size=3))
def test_mutated_multi_template_sets_raise(muts):
    import exact_qjson2
    m2 = exact_qjson2.MultiTemplateJSON
    s = dict(BASE2)
    for name, how in muts:
        if name not in s:
            continue
        v = mutate(s[name], how)
        if v is None:
            del s[name]
        else:
            s[name] = v
    for call in (lambda: m2().decode(s), lambda: m2()._decode_to(s, len), lambda: m2().templates(s), lambda: m2().query(s, 0, {0: (1, 5)}),
                 lambda: m2().query(s, 1), lambda: m2._split_meta(s)):
        try:
            call()
        except ERRORS:
            pass
