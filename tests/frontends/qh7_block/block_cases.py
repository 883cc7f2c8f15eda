"""Tables the block reader tests run on: small generated ones that reach the edges (64-bit ends,
integers past 64 bits, empty and non-ASCII cells, lines outside the table, one row) and real
tables from shared/data, each turned into an archive of the page's profile."""
import pathlib

import pytest
from conftest import shared_file

from block_fixtures import headerless_copy, make_archive

I64MIN, I64MAX = -(1 << 63), (1 << 63) - 1

GENERATED = {
    # 64-bit ends exactly, "-0", negative zone maps; 3 rows per group.
    "int64_ends": (b"".join(b"%d,k%d\n" % (v, i) for i, v in enumerate(
        [I64MIN, I64MAX, 0, -5, 7, -1, 1 << 62, -(1 << 62), 42, 3, 9, 10])) + b"-0,z\n", ",", 3),
    # An integer column whose values pass 64 bits in some groups only: those groups have no
    # usable integer answers, the others keep theirs.
    "past_int64": (b"".join(b"%d;%d\n" % (i, v) for i, v in enumerate(
        [1, 2, 1 << 63, 3, 4, 5, -(1 << 63) - 1, 6, 7, 8])), ";", 2),
    # Decimals, UTF-8 and Latin-1 bytes, a line with another field count (kept outside the groups).
    "mixed_text": ("1.5,Zürich,a\n-0.25,caf\xe9,b\n1e3,\"x\",c\nshort line\n3,,d\n2.5,end,e\n"
                   .encode("utf-8").replace(b"caf\xc3\xa9", b"caf\xe9"), ",", 2),
    # Empty cells, a column of only empty cells, CR before LF kept in the last cell.
    "empty_cells": (b"a,,x\r\n,,y\r\nb,,\r\n,,\r\n", ",", 3),
    "one_row": (b"7\tseven\t7.0\n", "\t", None),
    # Many rows in the codec's own row groups (several groups of 16,384).
    "default_groups": (b"".join(b"%d,name%d,%d.5\n" % (i * 3 - 20000, i % 97, i) for i in range(33000)), ",", None),
}

# Real tables (headerless copies, as the page embeds them) and the row group to cut them in.
SHARED = {
    "uspop": ("csv/rust-csv/uspop.csv", ",", 1000),
    "uspop_latin1": ("csv/rust-csv/uspop-latin1.csv", ",", 1000),
    "nfl": ("csv/rust-csv/nfl.csv", ",", 777),
    "airports": ("csv/vega/airports.csv", ",", 500),
    "unemployment": ("csv/vega/unemployment.tsv", "\t", 300),
    "country_info": ("csv/geonames/countryInfo.txt", "\t", 64),
}


def archive_of(name, tmp_path):
    """(archive path, table path) of a named case."""
    tmp_path = pathlib.Path(tmp_path)
    if name in GENERATED:
        data, delim, rg = GENERATED[name]
        src = tmp_path / f"{name}.txt"
        src.write_bytes(data)
    else:
        rel, delim, rg = SHARED[name]
        src = headerless_copy(shared_file(rel), tmp_path / f"{name}.txt")
    return make_archive(src, tmp_path / f"{name}.qh7", delimiter=delim, row_group=rg), src


ALL_CASES = [*GENERATED, *SHARED]


class _Archives(dict):
    """Case name -> archive path, each made on first use (a worker makes only what its tests ask)."""

    def __init__(self, folder):
        super().__init__()
        self.folder = folder

    def __missing__(self, name):
        self[name] = archive_of(name, self.folder)[0]
        return self[name]


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    return _Archives(tmp_path_factory.mktemp("block_cases"))
