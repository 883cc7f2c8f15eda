"""A block fetched over HTTP in pieces: a short 206 reply is completed with further range requests,
and a range the server never completes fails with the byte counts, not as a damaged block."""
import pytest

from query_fixtures import TABLE, make
from test_remote import RangeHandler, serve

rm = pytest.importorskip("qh7remote")
qr = pytest.importorskip("qh7_rangereader")


class ShortReplies(RangeHandler):
    """Answers each range with at most `cap` bytes, and nothing at or past `stop`."""
    cap = 1 << 30
    stop = 1 << 62

    def do_GET(self):
        import re
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if m:
            a, b = int(m.group(1)), int(m.group(2))
            b = min(b, a + self.cap - 1, self.stop - 1)
            self.headers.replace_header("Range", f"bytes={a}-{max(b, a)}")
            if b < a:
                self.seen.append((self.path, dict(self.headers)))
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {a}-{a}/*")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        super().do_GET()


@pytest.mark.parametrize("cap", [1, 7, 100])
def test_short_replies_are_completed(tmp_path, cap):
    p = make(tmp_path, "t", TABLE, row_group=8)
    srv, base, seen = serve(tmp_path, cap=cap)
    srv.RequestHandlerClass.__bases__ = (ShortReplies,)
    try:
        rows, st = rm.RemoteQH7(base + "/t.qh7").query({0: (3, 20)}, [0, 2])
        assert rows == qr.RangeReader(p).scan({0: (3, 20)}, [0, 2])[0] and len(rows) == 18
    finally:
        srv.shutdown()


def test_a_range_never_completed_says_how_short(tmp_path):
    p = make(tmp_path, "t", TABLE, row_group=8)
    r = qr.RangeReader(p)
    last = r._entries[-1]
    stop = r._blocks_off + last[0] + 1  # the server gives nothing past the last block's first byte
    srv, base, seen = serve(tmp_path, stop=stop)
    srv.RequestHandlerClass.__bases__ = (ShortReplies,)
    try:
        with pytest.raises(Exception, match=rf"^short read \(got 1 of {last[1]} bytes\)$"):
            rm.RemoteQH7(base + "/t.qh7").query(None, None)
    finally:
        srv.shutdown()
