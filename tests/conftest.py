import collections
import os
import pathlib
import random
import signal
import sys

import pytest
from hypothesis import settings

# A property is about values, not speed: no per-example deadline, which a loaded 2-core machine
# (the CI's) would turn into failures of correct code.
settings.register_profile("qh7", deadline=None)
settings.load_profile("qh7")

# A runner started as a background job of a shell without job control has SIGINT ignored, and an
# exec passes an ignored signal on: the programs these tests signal would then keep it ignored, as
# a program started so should. The tests' children start as a user's do, with both at their defaults.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if signal.getsignal(signal.SIGTERM) == signal.SIG_IGN:
    signal.signal(signal.SIGTERM, signal.SIG_DFL)

# Memory over a whole process tree (a server and the children it encodes with), counted as the
# benches count it: TreeSampler(pid) as a context, its `peak` the highest sampled sum.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
from treemem import TreeSampler, tree_rss  # noqa: E402,F401

# The tests of src/ROOM/MODULE/ are in tests/ROOM/MODULE/; what several of them share (a room's
# fixtures, the block reader's cases) is imported by name from any folder: every folder of tests/
# that holds such a helper module is on the path.
_TESTS = pathlib.Path(__file__).resolve().parent
for _d in sorted({p.parent for p in _TESTS.rglob("*.py") if not p.name.startswith(("test_", "conftest"))}):
    if str(_d) not in sys.path:
        sys.path.insert(1, str(_d))

# Real data sets nobody here wrote live beside the checkout in shared/data.
SHARED_DATA = pathlib.Path(os.environ.get("QH7_SHARED_DATA") or pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data")


@pytest.fixture(scope="session")
def shared_data():
    if not SHARED_DATA.is_dir():
        pytest.skip(f"shared data folder not present at {SHARED_DATA}")
    return SHARED_DATA


def shared_file(rel):
    """Path of a file under shared/data, or skip the test when it is absent."""
    p = SHARED_DATA / rel
    if not p.exists():
        pytest.skip(f"shared data file not present: {p}")
    return p


# The xz stream the back-ends make: the lzma module's at the preset, with the preset's dictionary
# fitted to the input (its size rounded up to a power of two, 4 KiB at least, at most the preset's).
_PRESET_DICT = [1 << 18, 1 << 20, 1 << 21, 1 << 22, 1 << 22, 1 << 23, 1 << 23, 1 << 24, 1 << 25, 1 << 26]


def fitted_dict(size, preset=9):
    d = 4096
    while d < size and d < _PRESET_DICT[preset & 0x1F]:
        d <<= 1
    return min(d, _PRESET_DICT[preset & 0x1F])


def xz_stream(data, preset=9):
    import lzma
    filt = {"id": lzma.FILTER_LZMA2, "preset": preset, "dict_size": fitted_dict(len(data), preset)}
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, filters=[filt])


# One entry of an archive's stream directory: the stream's name, the offset of the name in the
# archive file, its back-end id, the offset of its body and the body's length.
Stream = collections.namedtuple("Stream", "name at backend body length")


def stream_directory(data):
    """The streams of a .qh7 archive's bytes `data`, in directory order, as Stream entries."""
    def uvarint(p):
        v = s = 0
        while True:
            v |= (data[p] & 0x7F) << s
            p += 1
            if data[p - 1] < 0x80:
                return v, p
            s += 7

    n, p = uvarint(5)
    out = []
    for _ in range(n):
        ln, p = uvarint(p)
        name = data[p:p + ln].decode()
        blen, body = uvarint(p + ln + 1)
        out.append(Stream(name, p, data[p + ln], body, blen))
        p = body + blen
    return out


ETT_KEYS = ["date", "HUFL", "HULL", "MUFL", "MULL", "LUFL", "LULL", "OT"]


def shuffled_json_rows(n, seed=0):
    """ETTh1-like rows (a date and seven loads to three places) as JSON objects whose key order is
    shuffled per line."""
    rnd = random.Random(seed)
    lines = []
    for i in range(n):
        row = [("date", '"2016-07-%02d %02d:00:00"' % (1 + i // 24 % 28, i % 24))]
        row += [(k, "%.3f" % rnd.uniform(-5, 40)) for k in ETT_KEYS[1:]]
        rnd.shuffle(row)
        lines.append("{" + ", ".join('"%s": %s' % kv for kv in row) + "}")
    return lines
