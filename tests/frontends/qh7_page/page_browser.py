"""Headless Chromium for the page tests (the Debian browser, driven by playwright), and the
test archive format that the stand-in block reader (standin_glue.js) reads."""
import hashlib
import json
import os
import pathlib

import pytest

CHROMIUM = "/usr/bin/chromium"
HERE = pathlib.Path(__file__).resolve().parent
INT64 = range(-2 ** 63, 2 ** 63)


@pytest.fixture(scope="module")
def browser():
    if not os.path.exists(CHROMIUM):
        pytest.skip("chromium is not installed")
    pw = pytest.importorskip("playwright.sync_api")
    with pw.sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"], timeout=60_000)
        try:
            yield b
        finally:
            b.close()


class Opened:
    """One page opened from disk; `requests` holds every request the browser made for it."""

    def __init__(self, browser, path):
        self.url = pathlib.Path(path).resolve().as_uri()
        self.requests = []
        self.errors = []
        self.ctx = browser.new_context(accept_downloads=True, locale="en-US")
        self.ctx.on("request", lambda r: self.requests.append(r.url))
        self.page = self.ctx.new_page()
        self.page.set_default_timeout(20_000)
        self.page.on("pageerror", lambda e: self.errors.append(str(e)))
        self.page.goto(self.url)

    def wait_open(self):
        self.page.wait_for_selector("#ui:not(.hidden)")
        return self

    def network(self):
        """Requests other than the page itself and in-page data and blob URLs."""
        return [u for u in self.requests if u != self.url and not u.startswith(("data:", "blob:"))]

    def text(self, sel):
        return self.page.inner_text(sel)

    def search(self, text=""):
        self.page.fill("#q", text)
        self.page.click("#go")

    def cond(self, i, col, op, a="", b="", nocase=False):
        """Sets filter row i (adding rows as needed)."""
        p = self.page
        if "open" not in (p.get_attribute("#filters", "class") or ""):
            p.click("#ftoggle")
        while p.locator(".cond").count() <= i:
            p.click("#addc")
        row = p.locator(".cond").nth(i)
        row.locator("select").nth(0).select_option(str(col))
        row.locator("select").nth(1).select_option(op)
        row.locator("input.va").fill(a)
        if op == "between":
            row.locator("input.vb").fill(b)
        if nocase:
            row.locator("input[type=checkbox]").check()

    def rows(self):
        """The cells of the result rows shown (the first cell without its marker)."""
        got = self.page.eval_on_selector_all(
            "#tbody tr.r", "trs => trs.map(tr => Array.from(tr.cells).map(td => td.textContent))")
        return [[r[0][2:] if r[0][:2] in ("▸ ", "▾ ") else r[0]] + r[1:] for r in got]

    def download(self, button):
        with self.page.expect_download() as d:
            self.page.click(button)
        dl = d.value
        return dl.suggested_filename, pathlib.Path(dl.path()).read_bytes()

    def close(self):
        self.ctx.close()


@pytest.fixture
def opener(browser):
    opened = []

    def open_(path):
        o = Opened(browser, path)
        opened.append(o)
        return o

    yield open_
    for o in opened:
        try:
            assert o.network() == [], o.network()
            assert o.errors == [], o.errors
        finally:
            o.close()


def standin_archive(types, rows, group=100):
    """A test archive for the stand-in reader: rows (lists of cell texts) in groups of `group`,
    with an integer zone map for every integer column whose cells all fit 64 bits."""
    groups = []
    for at in range(0, len(rows), group):
        chunk = rows[at:at + group]
        cols = [[r[c] for r in chunk] for c in range(len(types))]
        zm = {}
        for c, t in enumerate(types):
            if t == 1:
                try:
                    vals = [int(v) for v in cols[c]]
                except ValueError:
                    continue
                if all(v in INT64 for v in vals):
                    zm[str(c)] = [str(min(vals)), str(max(vals))]
        groups.append({"cols": cols, "zm": zm})
    original = "\n".join(",".join(r) for r in rows)
    return json.dumps({"types": types, "total": len(rows), "groups": groups, "original": original,
                       "sha256": hashlib.sha256(original.encode()).hexdigest()}).encode()
