"""The desktop's page in headless Chromium against a real server: uploads, page export, key mode,
local and remote queries, and texts from replies shown as text."""
import json
import os
import re
import shutil

import pytest

pytest.importorskip("qh7_desktop")
sync_api = pytest.importorskip("playwright.sync_api")

from desktop_fixtures import page_builder_ready, range_server, start_desktop, stop, table_csv, table_rows

pytestmark = pytest.mark.timeout(240)

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
if not CHROMIUM:
    pytest.skip("chromium is not installed", allow_module_level=True)
HAVE_PAGE = page_builder_ready()
ROWS = 1200
WAIT_MS = 30000


@pytest.fixture(scope="module")
def browser():
    with sync_api.sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, headless=True, timeout=WAIT_MS)
        try:
            yield b
        finally:
            b.close()


@pytest.fixture(scope="module")
def dev(tmp_path_factory):
    d = start_desktop(tmp_path_factory.mktemp("uidev"))
    try:
        status, reply = d.post("/api/compress", table_csv(ROWS), headers={"X-Filename": "t.csv"})
        assert status == 200, reply
        d.archive = reply["output"]
        yield d
    finally:
        stop(d.proc)


@pytest.fixture(scope="module")
def keyed(tmp_path_factory):
    d = start_desktop(tmp_path_factory.mktemp("uikey"), "--key", "k3y")
    yield d
    stop(d.proc)


class Tab:
    """One browser page on a server, with every request it sends recorded."""

    def __init__(self, browser, server):
        self.ctx = browser.new_context(locale="en-US")
        self.page = self.ctx.new_page()
        self.page.set_default_timeout(WAIT_MS)
        self.requests = []
        self.page.on("request", self.requests.append)
        self.server = server
        self.page.goto(server.url + "/")

    def api_calls(self, path):
        return [r for r in self.requests if r.url.split("?")[0] == self.server.url + path]

    def text(self, sel):
        return self.page.locator(sel).inner_text()

    def close(self):
        others = [r.url for r in self.requests if not r.url.startswith(self.server.url + "/")]
        self.ctx.close()
        assert others == [], "the page reached beyond its server"


@pytest.fixture
def tab(browser, dev):
    t = Tab(browser, dev)
    yield t
    t.close()


def upload(t, name, data):
    t.page.set_input_files("#pick", files=[{"name": name, "mimeType": "application/octet-stream", "buffer": data}])


def test_layout_tabs_and_mode(tab):
    p = tab.page
    assert p.title() == "QH-7 Desktop"
    p.wait_for_function("document.getElementById('mode').textContent.length > 0")
    assert tab.text("#mode") == "dev (no auth, loopback only)"
    assert p.evaluate("getComputedStyle(document.body).backgroundColor") == "rgb(13, 17, 23)"
    assert p.is_visible("#p_c") and not p.is_visible("#p_l") and not p.is_visible("#p_r")
    p.click("text=Query local")
    assert p.is_visible("#p_l") and not p.is_visible("#p_c")
    assert p.locator(".tab.on").inner_text() == "Query local"
    p.click("text=Query remote")
    assert p.is_visible("#p_r") and not p.is_visible("#p_l") and p.locator(".tab.on").count() == 1
    assert not p.is_visible("#rq") and not p.is_visible("#lq")


def test_upload_and_page_export(tab, dev):
    p = tab.page
    body = table_csv(300)
    p.check("#mkpage")
    upload(tab, "sales.csv", body)
    ok = p.locator("#cres .ok").first
    ok.wait_for()
    out = str(dev.outdir / "sales.csv.qh7")
    size = os.path.getsize(out)
    first, second = ok.inner_text().split("\n")
    assert re.fullmatch(r"✓ verified lossless — ([\d,]+) → ([\d,]+) B \([\d.]+x, codec qcolumnar, queryable\)", first), first
    assert f"— {len(body):,} → {size:,} B" in first and second == out
    p.wait_for_function("!document.getElementById('pg')")
    last = p.locator("#cres > div").last
    calls = tab.api_calls("/api/page")
    assert len(calls) == 1 and calls[0].headers["x-filename"] == "sales.csv"
    if HAVE_PAGE:
        html = str(dev.outdir / "sales.csv.quarrendel.html")
        assert last.get_attribute("class") == "ok"
        lines = last.inner_text().split("\n")
        assert re.fullmatch(rf"✓ quarrendel database — {os.path.getsize(html):,} B self-contained "
                            r"\(archive [\d,]+ B \+ in-browser engine\)", lines[0]), lines
        assert lines[1:] == [html, "open it in any browser; nothing is uploaded"]
    else:
        assert last.get_attribute("class") == "err" and last.inner_text().startswith("quarrendel-db: ")


def test_key_mode(browser, keyed):
    t = Tab(browser, keyed)
    try:
        p = t.page
        p.wait_for_function("document.getElementById('mode').textContent === 'key'")
        assert t.api_calls("/api/mode")[0].headers.get("x-qh7-key") is None
        # a refused upload shows its error alone and starts no page build
        p.fill("#key", "wrong")
        p.check("#mkpage")
        upload(t, "a.csv", b"a,b\n1,2\n")
        err = p.locator("#cres .err")
        err.wait_for()
        assert err.inner_text() == "missing or invalid QH-7 key"
        assert p.locator("#cres > *").count() == 1 and t.api_calls("/api/page") == []
        p.click("text=Query local")
        p.fill("#lpath", "/x.qh7")
        p.click("#lopen")
        p.locator("#lsch .err").wait_for()
        assert t.text("#lsch") == "missing or invalid QH-7 key"
        # the key is remembered across reloads and then passes
        p.fill("#key", "k3y")
        p.reload()
        assert p.input_value("#key") == "k3y"
        p.uncheck("#mkpage")
        upload(t, "a.csv", b"a,b\n1,2\n")
        p.locator("#cres .ok").wait_for()
        assert t.api_calls("/api/compress")[-1].headers["x-qh7-key"] == "k3y"
    finally:
        t.close()


def open_pane(t, pane, field, value):
    p = t.page
    p.click("text=Query local" if pane == "l" else "text=Query remote")
    p.fill(field, value)
    # the answer of an earlier open must not pass for this one's
    p.evaluate("id => document.getElementById(id).replaceChildren()", f"{pane}sch")
    p.click(f"#{pane}open")
    p.locator(f"#{pane}sch .ok, #{pane}sch .err").first.wait_for()
    return t.text(f"#{pane}sch")


def run_query(t, pane, col, lo, hi):
    p = t.page
    fields = ("#qcol", "#qlo", "#qhi") if pane == "l" else ("#rcol", "#rlo", "#rhi")
    for f, v in zip(fields, (col, lo, hi)):
        p.fill(f, v)
    before = len(t.api_calls("/api/query"))
    with p.expect_response(lambda r: r.url.endswith("/api/query")):
        p.click(f"#{pane}go")
    p.wait_for_function(f"document.querySelector('#{pane}res .ok, #{pane}res .err') !== null")
    calls = t.api_calls("/api/query")
    assert len(calls) == before + 1
    req = calls[-1]
    assert req.headers["content-type"] == "application/json"
    return json.loads(req.post_data)


def cells(t, sel):
    return t.page.eval_on_selector_all(sel + " tr", "rows => rows.map(r => [...r.cells].map(c => c.textContent))")


def test_local_query(tab, dev):
    text = open_pane(tab, "l", "#lpath", dev.archive)
    status, want = dev.get("/api/schema?path=" + dev.archive)
    assert json.loads(text) == want["schema"] and "header fetched" not in text
    assert tab.page.is_visible("#lq")
    sent = run_query(tab, "l", "a", "10", "")
    assert sent == {"where": {"a": [10, None]}, "limit": 200, "path": dev.archive}
    proof = tab.text("#lres .ok")
    assert re.fullmatch(r"✓ matched \d+; skipped \d+/\d+ row-groups; read [\d,]+ of [\d,]+ block bytes", proof), proof
    assert cells(tab, "#lres") == [r for r in table_rows(ROWS) if int(r[0]) >= 10][:50]
    # a bound that is no number is an open side; a small match shows every row
    sent = run_query(tab, "l", "0", "abc", "12")
    assert sent["where"] == {"0": [None, 12]}
    assert cells(tab, "#lres") == table_rows(13)
    sent = run_query(tab, "l", "b", "", "")
    assert sent["where"] == {"b": [None, None]}
    assert len(cells(tab, "#lres")) == 50
    # an unknown column is an error line in the result area
    run_query(tab, "l", "nosuch", "1", "2")
    assert tab.text("#lres .err").startswith("unknown column/field ")


def test_remote_query(tab, dev):
    size = os.path.getsize(dev.archive)
    with range_server(dev.outdir) as base:
        url = base + "/t.csv.qh7"
        text = open_pane(tab, "r", "#rurl", url)
        m = re.fullmatch(r"(\{.*\}) — header fetched: (\d+) B", text)
        assert m and json.loads(m.group(1))["rows"] == ROWS + 1 and 0 < int(m.group(2)) <= size
        sent = run_query(tab, "r", "0", "100", "104")
        assert sent == {"where": {"0": [100, 104]}, "limit": 200, "url": url}
        proof = tab.text("#rres .ok")
        assert re.fullmatch(rf"✓ matched 5; skipped \d+/\d+ row-groups; fetched [\d,]+ B of {size:,} B over \d+ range-GETs",
                            proof), proof
        assert cells(tab, "#rres") == table_rows(105)[100:]
        assert open_pane(tab, "r", "#rurl", "file:///etc/passwd") == "url must be http or https"


def test_reply_texts_are_not_markup(tab):
    path = "<img src=x onerror=\"document.title='owned'\">"
    assert open_pane(tab, "l", "#lpath", path) == path
    assert tab.page.locator("#lsch img").count() == 0 and tab.page.title() == "QH-7 Desktop"
    assert not tab.page.is_visible("#lq")


def test_drop_zone(tab, dev):
    p = tab.page
    with p.expect_file_chooser() as chooser:
        p.click("#drop")
    assert not chooser.value.is_multiple()
    p.evaluate("""() => {
        const dt = new DataTransfer();
        dt.items.add(new File(["x,y\\n1,2\\n3,4\\n"], "dropped.csv"));
        document.getElementById("drop").dispatchEvent(new DragEvent("drop", {dataTransfer: dt, bubbles: true, cancelable: true}));
    }""")
    p.locator("#cres .ok").wait_for()
    assert tab.api_calls("/api/compress")[-1].headers["x-filename"] == "dropped.csv"
    assert tab.text("#cres .ok").endswith(str(dev.outdir / "dropped.csv.qh7"))
