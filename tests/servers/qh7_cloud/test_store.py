import hashlib
import json
import os
import threading

import pytest
import qh7
import qh7_cloud
from cloud_fixtures import leftovers, private_tmp, table_csv  # noqa: F401


@pytest.fixture
def store(tmp_path):
    return qh7_cloud.CloudStore(str(tmp_path / "root"))


# Spellings that a path would fold onto another key, with that key.
ALIASES = [("/a", "a"), ("x//y", "x/y"), ("a/./b", "a/b"), ("./c", "c"), ("q/./", "q/"), ("q//", "q/"),
           ("a/b/.", "a/b"), ("//a", "a"), ("a/b//", "a/b/"), ("x/.qh7-work/y", None), (".qh7-work//y", None)]


@pytest.mark.parametrize("alias,other", ALIASES)
def test_a_key_that_names_another_is_refused(store, alias, other):
    """A key is kept as written or not at all: never stored over the key it would fold onto."""
    if other is not None:
        store.put(other, b"the other object\n")
    for call in (store._path, store.get, store.meta, store.reader_for):
        with pytest.raises(ValueError, match="^invalid key$"):
            call(alias)
    with pytest.raises(ValueError, match="^invalid key$"):
        store.put(alias, b"x")
    assert store.delete(alias) is False
    if other is not None:
        assert store.list_keys() == [other] and store.get(other) == b"the other object\n"


def test_a_folder_marker_is_its_own_key(store):
    """"dir/" (how S3 clients mark a folder) and "dir" are two objects: neither write touches the
    other, and both are listed, read and deleted as they were given."""
    assert store._path("dir/") != store._path("dir")
    store.put("dir", b"the object\n")
    store.put("dir/", b"")
    store.put("dir/a.txt", b"inside\n")
    assert store.list_keys() == ["dir", "dir/", "dir/a.txt"] and store.list_keys("dir/") == ["dir/", "dir/a.txt"]
    assert (store.get("dir"), store.get("dir/")) == (b"the object\n", b"")
    assert store.meta("dir/")["key"] == "dir/" and store.meta("dir")["orig_bytes"] == 11
    assert store.delete("dir/") is True and store.get("dir/") is None
    assert store.list_keys() == ["dir", "dir/a.txt"] and store.get("dir") == b"the object\n"


@pytest.mark.parametrize("key", ["", "///", "a/../b", "..", "a\\b", "C:/x", "a:b", "a\x00b", ".qh7-work/x", "/.qh7-work//p/in",
                                 "./", "/.//", ".qh7-work/", "a/../",
                                 # a work file's name, which a later run's sweep would take
                                 ".qh7work.99999.abcdefghij", "d/.qh7work.1.x/y",
                                 # names the file system cannot hold with the sidecar's suffix
                                 "n" * 248, "d" * 256 + "/x"])
def test_refused_keys(store, key):
    for call in (store._path, store.get, store.meta, store.reader_for):
        with pytest.raises(ValueError, match="^invalid key$"):
            call(key)
    with pytest.raises(ValueError, match="^invalid key$"):
        store.put(key, b"x")
    assert store.delete(key) is False


@pytest.mark.parametrize("key", ["..a", "a/...", "a..b", ".qh7-work", "a/.qh7-work", "a.", ".a/b", "dir/",
                                 "n" * 247, "d" * 255 + "/x"])
def test_dotted_keys_stay_inside(store, key):
    assert store._path(key).startswith(store.root + os.sep)
    store.put(key, b"x\n")
    assert store.list_keys() == [key] and store.get(key) == b"x\n" and store.meta(key)["key"] == key


def test_sidecar_path(store):
    assert store._path("x/y", qh7_cloud.META_SUFFIX) == store._path("x/y")[: -len(".qh7")] + ".qh7meta"


def test_listing(store, tmp_path):
    assert store.list_keys() == []
    for k in ("a/b", "a0", "B"):
        p = store._path(k)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, "wb").close()
    open(store._path("side", qh7_cloud.META_SUFFIX), "w").close()  # sidecar alone: not an object
    os.mkdir(store._path("dir"))  # a directory with the suffix is not an object
    assert store.list_keys() == ["B", "a/b", "a0"]
    assert store.list_keys("a") == ["a/b", "a0"]
    again = qh7_cloud.CloudStore(store.root)
    assert again.list_keys() == ["B", "a/b", "a0"]


def test_put_csv_round_trip(store, private_tmp):
    data = table_csv(300)
    rec = store.put("t.csv", data, "text/csv")
    assert list(rec) == ["key", "content_type", "orig_bytes", "compressed_bytes", "ratio", "sha256", "codec", "ts",
                         "md5"]
    assert rec["key"] == "t.csv" and rec["content_type"] == "text/csv" and rec["codec"] == "qcolumnar"
    assert rec["orig_bytes"] == len(data) and rec["sha256"] == hashlib.sha256(data).hexdigest()
    assert rec["md5"] == hashlib.md5(data).hexdigest()
    assert rec["compressed_bytes"] == os.path.getsize(store._path("t.csv"))
    assert rec["ratio"] == round(len(data) / rec["compressed_bytes"], 3) and isinstance(rec["ratio"], float)
    with open(store._path("t.csv", qh7_cloud.META_SUFFIX), "rb") as f:
        assert f.read() == json.dumps(rec).encode()
    assert store.get("t.csv") == data and store.meta("t.csv") == rec
    reader, names = store.reader_for("t.csv")
    assert names == ["a", "b", "name"] and reader.schema["rows"] == 301
    assert leftovers(private_tmp, store.root) == []


def test_ratio_written_with_a_fraction(store):
    rec = store.put("z", b"\x00" * 4096)
    text = open(store._path("z", qh7_cloud.META_SUFFIX)).read()
    assert json.loads(text)["ratio"] == rec["ratio"] and f'"ratio": {rec["ratio"]!r}' in text


def test_overwrite_and_counters(store):
    r1 = store.put("k", table_csv(50))
    r2 = store.put("k", table_csv(80))
    st = store.stats
    assert st["puts"] == 2 and st["stored_bytes"] == r1["compressed_bytes"] + r2["compressed_bytes"]
    assert st["orig_bytes_in"] == r1["orig_bytes"] + r2["orig_bytes"]
    assert store.get("k") == table_csv(80) and store.list_keys() == ["k"]
    assert store.stats is not store.stats  # a snapshot each time


def test_meta_without_sidecar_and_missing(store):
    data = b"hello world\n" * 20
    store.put("log.txt", data)
    os.remove(store._path("log.txt", qh7_cloud.META_SUFFIX))
    assert store.meta("log.txt") == {
        "key": "log.txt",
        "content_type": "application/octet-stream",
        "orig_bytes": len(data),
        "compressed_bytes": os.path.getsize(store._path("log.txt")),
        "sha256": hashlib.sha256(data).hexdigest(),
        "md5": hashlib.md5(data).hexdigest(),
    }
    with open(store._path("log.txt", qh7_cloud.META_SUFFIX), "wb") as f:
        f.write(b"\xff{not json")
    assert store.meta("log.txt")["orig_bytes"] == len(data)
    assert store.meta("nope") is None and store.get("nope") is None


def test_delete(store):
    store.put("d", b"abc\n")
    assert store.delete("d") is True and store.delete("d") is False
    assert not os.path.exists(store._path("d", qh7_cloud.META_SUFFIX))
    assert store.stats["deletes"] == 1
    open(store._path("s", qh7_cloud.META_SUFFIX), "w").close()
    assert store.delete("s") is False and not os.path.exists(store._path("s", qh7_cloud.META_SUFFIX))


def test_not_queryable_objects(store):
    # JSON lines are kept queryable (the goal "query" picks a JSON-lines codec); a log is not
    store.put("j.jsonl", b"".join(b'{"a": %d, "b": "x"}\n' % i for i in range(50)))
    assert store.meta("j.jsonl")["codec"] in ("qjson", "qjson2")
    assert store.reader_for("j.jsonl")[0].scan({"a": ("=", 7)})[0] == [("7", "x")]
    store.put("l.log", b"line one\nline two\n" * 30)
    assert store.reader_for("l.log") == (None, None)
    assert store.reader_for("missing") == (None, None)


def test_reader_memo(store):
    store.put("t", table_csv(40))
    r1, _ = store.reader_for("t")
    r2, _ = store.reader_for("t")
    assert r1 is r2 and "t" in store._readers
    store.put("t", table_csv(41))
    r3, _ = store.reader_for("t")
    assert r3 is not r1 and r3.schema["rows"] == 42
    store.delete("t")
    assert store.reader_for("t") == (None, None) and "t" not in store._readers


def test_failed_check_keeps_old_version(store, private_tmp, monkeypatch):
    store.put("v", table_csv(30))
    real = qh7.decompress

    def corrupting(src, dst):
        real(src, dst)
        with open(dst, "r+b") as f:
            f.write(b"X")

    monkeypatch.setattr(qh7, "decompress", corrupting)
    with pytest.raises(RuntimeError, match="^verify_failed$"):
        store.put("v", table_csv(31))
    monkeypatch.setattr(qh7, "decompress", real)
    assert store.get("v") == table_csv(30) and store.meta("v")["orig_bytes"] == len(table_csv(30))
    assert store.stats["puts"] == 1 and leftovers(private_tmp, store.root) == []


def test_pipeline_refusal_cleans_up(store, private_tmp, monkeypatch):
    def refusing(*a, **k):
        raise SystemExit(2)

    monkeypatch.setattr(qh7, "compress", refusing)
    with pytest.raises(SystemExit):
        store.put("r", b"data\n")
    assert store.list_keys() == [] and leftovers(private_tmp, store.root) == []


def test_directory_at_archive_path(store, private_tmp):
    store.put("a.qh7/x", b"nested\n")  # makes the directory <root>/a.qh7
    with pytest.raises(IsADirectoryError):
        store.put("a", b"x\n")
    store.put("b", b"x\n")
    with pytest.raises(OSError):
        store.put("b.qh7/c", b"y\n")  # runs through the archive file b.qh7
    assert store.list_keys() == ["a.qh7/x", "b"] and leftovers(private_tmp, store.root) == []


def test_mutated_archives_never_crash(store):
    data = table_csv(500)
    store.put("m", data)
    good = open(store._path("m"), "rb").read()
    for i in range(0, len(good), max(1, len(good) // 40)):
        bad = bytearray(good)
        bad[i] ^= 0x5A
        with open(store._path("m"), "wb") as f:
            f.write(bytes(bad))
        os.utime(store._path("m"), ns=(i + 1, i + 1))
        try:
            assert store.get("m") == data
        except Exception:
            pass
        try:
            reader, _ = store.reader_for("m")
            if reader is not None:
                reader.scan({0: (10, 20)}, [0, 2])
        except Exception:
            pass


def test_concurrent_puts_of_one_key(store):
    bodies = [table_csv(20 + i) for i in range(32)]
    store.put("hot", bodies[0])
    seen, errors = [], []

    def writer(b):
        try:
            store.put("hot", b)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def reader():
        for _ in range(5):
            seen.append(store.get("hot"))

    ts = [threading.Thread(target=writer, args=(b,)) for b in bodies] + [threading.Thread(target=reader) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(120)
    assert not errors and all(s in bodies for s in seen)
    assert store.meta("hot")["sha256"] == hashlib.sha256(store.get("hot")).hexdigest()
    assert store.stats["puts"] == 33
