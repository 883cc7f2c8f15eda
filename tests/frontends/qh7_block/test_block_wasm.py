"""The WebAssembly build of the block reader, run by node the way the page calls it, against the
codec and the native build."""
import random

import pytest

from block_cases import ALL_CASES, GENERATED, archives  # noqa: F401  (fixture)
from block_fixtures import expected, make_archive, native_dump, native_lib, wasm_dump, wasm_files


def test_every_block_matches_the_codec_and_the_native_build(archives):
    names = list(ALL_CASES)
    got = wasm_dump(*(archives[n] for n in names))
    lib = native_lib()
    for name, answer in zip(names, got):
        want = expected(archives[name])
        assert answer == want, name
        assert native_dump(lib, archives[name]) == answer, name


def test_growing_memory_keeps_64_bit_values_exact(tmp_path):
    # Blocks of tens of megabytes make the module's memory grow between calls; values read
    # afterwards must come from the grown memory, exact to the last bit.
    big = b"y" * 3000
    rows = [b"%d,%s%d\n" % (v, big, i) for i, v in enumerate([(1 << 63) - 1 - i for i in range(6000)])]
    src = tmp_path / "wide.csv"
    src.write_bytes(b"".join(rows) + b"%d,end\n" % -(1 << 63))
    arc = make_archive(src, tmp_path / "wide.qh7")
    (answer,) = wasm_dump(arc)
    assert answer == expected(arc)
    assert answer["groups"][0]["cols"][0]["zone"] == (-(1 << 63), (1 << 63) - 1)


def test_files_that_are_not_queryable_open_as_0(tmp_path):
    table = tmp_path / "t.csv"
    table.write_bytes(b"".join(b"%d,x%d\n" % (i, i) for i in range(100)))
    xz = make_archive(table, tmp_path / "xz.qh7", zstd=False)
    junk = tmp_path / "junk.qh7"
    junk.write_bytes(b"QH7\x02\x07" + b"\xff" * 40)
    assert wasm_dump(xz, table, junk) == [None, None, None]


def _mutants(data, n, seed):
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        d = bytearray(data)
        kind = rnd.choice(["flip", "cut", "splice"])
        if kind == "flip":
            for _ in range(rnd.randint(1, 4)):
                d[rnd.randrange(len(d))] = rnd.randrange(256)
        elif kind == "cut":
            d = d[:rnd.randrange(len(d))]
        else:
            at = rnd.randrange(5, len(d))
            d[at:at] = rnd.randbytes(rnd.randint(1, 12))
        out.append(bytes(d))
    return out


@pytest.mark.parametrize("seed", [1, 2])
def test_mutated_archives_answer_like_the_native_build_and_never_trap(tmp_path, seed):
    # One node process reads every mutant; a trap would end it with an error. Whatever a mutant
    # opens to, the WebAssembly answers are the native ones.
    wasm_files()
    data, delim, rg = GENERATED["int64_ends"]
    src = tmp_path / "t.txt"
    src.write_bytes(data)
    base = make_archive(src, tmp_path / "t.qh7", delimiter=delim, row_group=rg).read_bytes()
    paths = []
    for k, m in enumerate(_mutants(base, 150, seed)):
        p = tmp_path / f"m{k}.qh7"
        p.write_bytes(m)
        paths.append(p)
    got = wasm_dump(*paths)
    lib = native_lib()
    assert [native_dump(lib, p) for p in paths] == got
    assert sum(g is None for g in got) > 0 and sum(g is not None for g in got) > 0
