"""Blocks of an encode wanted below a size: the forms are made in another order (and given up
once the blocks pass the size), but a call that stays within it gives exactly the blocks of the
unbounded one; and a compressor handed a cancel flag that is never raised makes the very same
stream as without it."""
import lzma
import random

import pytest
from hypothesis import given, settings, strategies as st

import exact_qcolumnar as q


def payload(kind, size, seed):
    rnd = random.Random(seed)
    if kind == 0:  # incompressible
        return rnd.randbytes(size)
    if kind == 1:  # a column of numbers
        out = b"\n".join(b"%d" % rnd.randrange(10**rnd.randrange(1, 8)) for _ in range(size // 4 + 1))
        return out[:size]
    return bytes(rnd.choice(b"ab\n") for _ in range(size))  # few symbols


payloads_st = st.lists(
    st.tuples(st.integers(0, 2), st.sampled_from([0, 1, 40, 3000, 16383, 16385, 70000, 140000]),
              st.integers(0, 2**16)),
    min_size=1, max_size=9).map(lambda specs: [payload(*s) for s in specs])


@settings(max_examples=25, deadline=None)
@given(payloads_st, st.sampled_from([1, 3, 8]), st.floats(0, 1.5))
def test_bounded_blocks_are_the_unbounded_ones_or_given_up(payloads, workers, share):
    full = q._compress_many(payloads, 6, None)
    total = sum(map(len, full))
    for above in sorted({0, total - 1, total, int(total * share)}):
        if above < 0:
            continue
        got = q._compress_many_within(payloads, 6, workers, above)
        if above >= total:
            assert got == full
        else:
            assert got is None  # the blocks pass the bound, however far the call got


@settings(max_examples=40, deadline=None)
@given(st.sampled_from([0, 1, 40, 3000, 65536, 65537, 140000]), st.integers(0, 2), st.integers(0, 2**16))
def test_cancel_flag_left_down_changes_no_stream(size, kind, seed):
    raw = payload(kind, size, seed)
    xz_form, zstd_form = q._block_forms(raw, 6, False)
    assert (xz_form, zstd_form) == q._block_forms(raw, 6, None)
    assert lzma.decompress(xz_form) == raw
    assert zstd_form == q._block_compress(raw, 6, "zstd")[1:]
    assert q._block_forms(raw, 6, True) is None


def test_cancel_flag_whose_truth_fails_raises_its_error():
    class Unsure:
        def __bool__(self):
            raise RuntimeError("no truth here")

    with pytest.raises(RuntimeError, match="no truth here"):
        q._block_forms(b"abc" * 100, 6, Unsure())
