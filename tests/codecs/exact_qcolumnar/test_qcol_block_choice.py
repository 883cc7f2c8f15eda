"""The best-of block form (xz at the block preset or zstd -19, whichever is shorter) skips the xz
form when the zstd frame is already shorter than any xz stream can be; the chosen block must be
exactly the full comparison's, alone and on a pool."""
import lzma
import random

from hypothesis import given, settings, strategies as st

import exact_qcolumnar as q


def full_best_of(raw, preset):
    xz_blk = b"\x00" + lzma.compress(raw, preset=preset)
    zs_blk = q._block_compress(raw, preset, "zstd")
    return zs_blk if len(zs_blk) < len(xz_blk) else xz_blk


@settings(max_examples=150, deadline=None)
@given(st.one_of(st.binary(max_size=80), st.binary(min_size=50, max_size=3000),
                 st.lists(st.sampled_from([b"0", b"1", b"ab", b"-7.5", b""]), max_size=400).map(b"\n".join)))
def test_block_is_the_full_best_of(raw):
    assert q._block_compress(raw, 6) == full_best_of(raw, 6)


def test_pooled_blocks_match_single_ones_across_the_small_block_bound():
    rnd = random.Random(5)
    payloads = [b"", b"x", b"1\n2\n3"] + [bytes(rnd.randrange(4) for _ in range(n)) for n in
                                          (100, 16383, 16384, 16385, 40000)]
    payloads += [b"\n".join(b"%d" % rnd.randrange(10**6) for _ in range(n)) for n in range(0, 6000, 300)]
    pool = q._make_pool(10**6)
    try:
        pooled = q._compress_many(payloads, 6, pool)
    finally:
        if pool is not None:
            pool.shutdown()
    assert pooled == q._compress_many(payloads, 6, None) == [q._block_compress(p, 6) for p in payloads]
    assert all(q._block_decompress(b) == p for b, p in zip(pooled, payloads))


def test_blocks_of_one_call_match_the_lzma_module_whatever_came_before():
    # One call keeps its encoders from block to block; small and large blocks in turn (on both
    # sides of the size from which an encoder keeps its tables) must each be the fresh result.
    rnd = random.Random(11)
    words = [b"alpha", b"beta", b"gamma", b"%d" % 7, b"delta-epsilon"]
    sizes = [9000, 100, 8191, 8192, 70000, 8193, 5, 30000, 0, 12000]
    payloads = [b"\n".join(rnd.choice(words) for _ in range(n))[:n] for n in sizes]
    assert [len(p) for p in payloads] == sizes
    assert q._compress_many(payloads, 6, None) == [full_best_of(p, 6) for p in payloads]
