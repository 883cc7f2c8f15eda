"""Writing an output never replaces what the path is: devices, FIFOs and sockets are written in
place, symbolic links are followed, hard links keep sharing the new contents, an existing file keeps
its mode and owner, and a failed write leaves nothing half-done. Every node is made in a temp dir."""
import os
import socket
import stat
import subprocess
import sys
import threading

import pytest

import qh7

DATA = b"".join(b"2024-05-01 10:%02d:%02d INFO worker %d finished job %d\n" % (i // 60, i % 60, i % 7, i)
                for i in range(3000))


def child(*argv, timeout=60):
    """python -m qh7 argv in a child process, so that a writer that hangs fails the test fast."""
    return subprocess.run([sys.executable, "-m", "qh7", *map(str, argv)], capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    d = tmp_path_factory.mktemp("writers")
    src = d / "src.log"
    src.write_bytes(DATA)
    qh7.compress("log", str(src), str(d / "a.qh7"), quiet=True)
    qh7.compress_stream("log", str(src), str(d / "s.qh7"), chunk_lines=1000)
    return d


# Each writer of the pipeline, and the bytes it gives on a fresh path (the archives are deterministic).
WRITERS = {
    "decompress": lambda w, out: qh7.decompress(str(w / "a.qh7"), str(out)),
    "decompress-stream": lambda w, out: qh7.decompress(str(w / "s.qh7"), str(out)),
    "compress": lambda w, out: qh7.compress("log", str(w / "src.log"), str(out), quiet=True),
    "compress-stream": lambda w, out: qh7.compress_stream("log", str(w / "src.log"), str(out), chunk_lines=1000),
}


def expected(work, name, tmp_path):
    fresh = tmp_path / f"fresh-{name}"
    WRITERS[name](work, fresh)
    return fresh.read_bytes()


@pytest.mark.parametrize("name", WRITERS)
def test_device_node_stays_a_device(work, tmp_path, name):
    dev = tmp_path / "nulldev"
    os.mknod(dev, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    WRITERS[name](work, dev)
    st = os.lstat(dev)
    assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
    assert sorted(os.listdir(tmp_path)) == ["nulldev"]  # no temporary left beside it


def test_device_reproducer_from_the_command_line(work, tmp_path):
    dev = tmp_path / "nulldev"
    os.mknod(dev, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    r = child("decompress", work / "s.qh7", dev)
    assert r.returncode == 0, r.stderr
    assert stat.S_ISCHR(os.lstat(dev).st_mode)


def test_link_to_the_standard_output_writes_into_the_pipe(work, tmp_path):
    # What /dev/stdout is: a link to the process's descriptor 1, here a pipe to this test.
    (tmp_path / "stdout").symlink_to("/proc/self/fd/1")
    r = subprocess.run([sys.executable, "-m", "qh7", "decompress", str(work / "a.qh7"), str(tmp_path / "stdout")],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(DATA) and b"integrity: SHA-256 verified" in r.stdout[len(DATA):]
    assert (tmp_path / "stdout").is_symlink() and os.listdir(tmp_path) == ["stdout"]


def test_full_device_reports_the_error_and_stays(work, tmp_path):
    full = tmp_path / "full"
    os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))  # writes fail with ENOSPC
    with pytest.raises(OSError) as e:
        qh7.decompress(str(work / "a.qh7"), str(full))
    assert e.value.filename == str(full)
    assert stat.S_ISCHR(os.lstat(full).st_mode)


def read_fifo(path, writer, timeout=30):
    """The bytes a writer sends into the FIFO at `path`, read by a thread that gives up in time."""
    got = {}

    def reader():
        with open(path, "rb") as f:  # waits for the writer to open its end
            got["data"] = f.read()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    writer()
    t.join(timeout)
    if t.is_alive():  # the writer never opened the FIFO: release the reader
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        t.join(timeout)
    return got.get("data")


@pytest.mark.parametrize("archive", ["a.qh7", "s.qh7"])
def test_fifo_gets_the_bytes_and_stays(work, tmp_path, archive):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    r = {}
    data = read_fifo(fifo, lambda: r.setdefault("run", child("decompress", work / archive, fifo)))
    assert r["run"].returncode == 0, r["run"].stderr
    assert data == DATA
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_fifo_in_process_compress_stream(work, tmp_path):
    # The open of the FIFO waits for its reader without holding the interpreter.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    data = read_fifo(fifo, lambda: WRITERS["compress-stream"](work, fifo))
    assert data == expected(work, "compress-stream", tmp_path)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_socket_is_connected_and_written(work, tmp_path):
    path = tmp_path / "sock"
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(str(path))
    srv.listen(1)
    srv.settimeout(30)
    got = {}

    def serve():
        conn, _ = srv.accept()
        conn.settimeout(30)
        chunks = []
        while b := conn.recv(65536):
            chunks.append(b)
        got["data"] = b"".join(chunks)
        conn.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    qh7.decompress(str(work / "a.qh7"), str(path))
    t.join(30)
    srv.close()
    assert got.get("data") == DATA
    assert stat.S_ISSOCK(os.lstat(path).st_mode)


@pytest.mark.parametrize("name", WRITERS)
@pytest.mark.parametrize("layout", ["relative", "absolute", "chain", "dangling", "other-folder"])
def test_symlink_stays_and_its_target_gets_the_bytes(work, tmp_path, name, layout):
    want = expected(work, name, tmp_path)
    (tmp_path / "sub").mkdir()
    target = tmp_path / ("sub/real" if layout == "other-folder" else "real")
    if layout != "dangling":
        target.write_bytes(b"old contents\n")
    link = tmp_path / "link"
    if layout == "relative":
        link.symlink_to("real")
    elif layout == "chain":
        (tmp_path / "mid").symlink_to("real")
        link.symlink_to("mid")
    elif layout == "other-folder":
        link.symlink_to("sub/real")
    else:
        link.symlink_to(target)
    WRITERS[name](work, link)
    assert link.is_symlink() and target.read_bytes() == want
    assert not [n for n in os.listdir(tmp_path) + os.listdir(tmp_path / "sub") if n.endswith(".tmp")]


def test_symlink_loop_is_an_error_and_stays(work, tmp_path):
    (tmp_path / "a").symlink_to("b")
    (tmp_path / "b").symlink_to("a")
    with pytest.raises(OSError) as e:
        qh7.decompress(str(work / "a.qh7"), str(tmp_path / "a"))
    assert e.value.errno == 40 and (tmp_path / "a").is_symlink() and (tmp_path / "b").is_symlink()


@pytest.mark.parametrize("name", WRITERS)
def test_hard_links_all_see_the_new_contents(work, tmp_path, name):
    want = expected(work, name, tmp_path)
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(b"x" * 100000)  # longer than the new contents: the file is cut to them
    os.link(a, b)
    ino = os.stat(a).st_ino
    WRITERS[name](work, a)
    assert os.stat(a).st_ino == ino and os.stat(a).st_nlink == 2
    assert a.read_bytes() == want and b.read_bytes() == want
    assert sorted(os.listdir(tmp_path)) == ["a", "b", f"fresh-{name}"]


@pytest.mark.parametrize("name", WRITERS)
def test_existing_file_keeps_mode_and_owner(work, tmp_path, name):
    want = expected(work, name, tmp_path)
    out = tmp_path / "out"
    out.write_bytes(b"old")
    os.chmod(out, 0o640)
    os.chown(out, 12345, 54321)  # as root; an ordinary user keeps what it may
    WRITERS[name](work, out)
    st = os.stat(out)
    assert out.read_bytes() == want
    assert stat.S_IMODE(st.st_mode) == 0o640
    if os.geteuid() == 0:
        assert (st.st_uid, st.st_gid) == (12345, 54321)


def test_new_file_gets_the_umask_mode(work, tmp_path):
    old = os.umask(0o027)
    try:
        qh7.decompress(str(work / "a.qh7"), str(tmp_path / "new"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "new").st_mode) == 0o640


def test_directory_target_is_refused_untouched(work, tmp_path):
    d = tmp_path / "dir"
    d.mkdir()
    (d / "keep").write_bytes(b"k")
    with pytest.raises(IsADirectoryError):
        qh7.decompress(str(work / "a.qh7"), str(d))
    assert os.listdir(d) == ["keep"] and os.listdir(tmp_path) == ["dir"]


def corrupt_digest(src, dst):
    blob = bytearray(src.read_bytes())
    blob[-5] ^= 1  # the last byte of the recorded digest
    dst.write_bytes(bytes(blob))


@pytest.mark.parametrize("archive", ["a.qh7", "s.qh7"])
def test_failed_check_never_removes_a_device_or_touches_hard_links(work, tmp_path, archive):
    bad = tmp_path / "bad.qh7"
    corrupt_digest(work / archive, bad)
    dev = tmp_path / "nulldev"
    os.mknod(dev, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    with pytest.raises(qh7.QH7Error, match="INTEGRITY CHECK FAILED"):
        qh7.decompress(str(bad), str(dev))
    assert stat.S_ISCHR(os.lstat(dev).st_mode)
    # A hard-linked output is never half-written: both names keep the old contents.
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(b"old contents\n")
    os.link(a, b)
    with pytest.raises(qh7.QH7Error, match="INTEGRITY CHECK FAILED"):
        qh7.decompress(str(bad), str(a))
    assert a.read_bytes() == b.read_bytes() == b"old contents\n" and os.stat(a).st_nlink == 2
    assert sorted(os.listdir(tmp_path)) == ["a", "b", "bad.qh7", "nulldev"]
