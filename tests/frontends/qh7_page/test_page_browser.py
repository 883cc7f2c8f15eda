"""The page in headless Chromium over the stand-in block reader: opening, query, zone-map
pruning, 64-bit bounds, sorting, paging, export and download, escaping, offline."""
import shutil

import pytest

import qh7_page
from page_browser import HERE, browser, opener, standin_archive  # noqa: F401
from page_fixtures import standin_reader  # noqa: F401

pytestmark = pytest.mark.timeout(180)


@pytest.fixture
def page_of(tmp_path, standin_reader):
    shutil.copy(HERE / "standin_glue.js", standin_reader / "demo" / "wasm" / "qh7_block.js")

    def make(archive, name="t.qh7", **kw):
        src = tmp_path / name
        src.write_bytes(archive)
        out = tmp_path / (name + ".html")
        qh7_page.build(str(src), str(out), **kw)
        return out
    return make


def live_blocks(o):
    return o.page.evaluate("window.__qh7_standin._live")


def test_opening_paging_and_the_row_cap(page_of, opener):
    rows = [[str(i), f"name {i}", f"{i / 4}"] for i in range(12_000)]
    o = opener(page_of(standin_archive([1, 0, 2], rows, group=16_384), title="big")).wait_open()
    chips = o.text("#chips")
    for part in ("12,000 rows", "3 columns", "KB on disk", "✓ verified lossless"):
        assert part in chips
    assert o.text("#pageinfo") == "1–50 of 12,000"
    assert o.text("#count") == "12,000 rows matched (showing first 5,000) · scanned 1/1 blocks, 0 skipped"
    assert o.rows()[:2] == [["0", "name 0", "0.0"], ["1", "name 1", "0.25"]] and len(o.rows()) == 50
    assert o.page.is_disabled("#prev") and not o.page.is_disabled("#next")
    o.page.click("#next")
    assert o.text("#pageinfo") == "51–100 of 12,000" and o.rows()[0][0] == "50"
    name, data = o.download("#csv")
    lines = data.decode().split("\n")
    assert name == "big.csv" and len(lines) == 5_001 and lines[0] == "col 1,col 2,col 3" and lines[-1] == "4999,name 4999,1249.75"
    assert live_blocks(o) == 0


def test_zone_maps_integer_bounds_and_filters(page_of, opener):
    rows = [[str(i), "n/a" if i % 10 == 0 else str(i / 2), ["Alpha", "beta", "GAMMA"][i % 3] + " 42"] for i in range(1000)]
    o = opener(page_of(standin_archive([1, 2, 0], rows))).wait_open()

    def run(conds, text=""):
        o.page.click("#clear")
        for i, c in enumerate(conds):
            o.cond(i, *c[:2], *c[2:])
        o.search(text)
        return o.text("#count")

    assert run([(0, "between", "100", "199")]).endswith("· scanned 1/10 blocks, 9 skipped")
    assert o.text("#count").startswith("100 rows matched")
    # an integer column takes any number as a bound: >= 2.5 is >= 3, = 12.5 holds no row
    assert run([(0, "eq", "12.5")]).startswith("0 rows matched")
    assert run([(0, "ge", "2.5"), (0, "le", "4")]).startswith("2 rows matched")
    assert run([(0, "between", "1e0", "3")]).startswith("3 rows matched")
    assert run([(0, "eq", " 0x10 ")]) == "column 'col 1' holds numbers, and ' 0x10 ' is no number"
    assert "err" in o.page.get_attribute("#count", "class") and o.rows() == []
    assert run([(0, "between", "", "7")]).startswith("8 rows matched")
    assert run([(0, "eq", " 1_6 ")]).startswith("1 rows matched") and o.rows()[0][0] == "16"
    assert run([(0, "ge", "995")]).startswith("5 rows matched")
    # decimal: "n/a" never matches; text: ignore case or not; two conditions narrow each other
    assert run([(1, "ge", "2.5")]).startswith(f"{sum(1 for i in range(1000) if i % 10 and i / 2 >= 2.5):,} rows")
    assert run([(2, "contains", "alpha", "", True), (0, "le", "9")]).startswith("4 rows matched")
    assert run([(2, "contains", "alpha"), (0, "le", "9")]).startswith("0 rows matched")
    assert not o.page.is_hidden("#empty") and o.text("#pageinfo") == "0"
    assert run([(2, "starts", "GAMMA")]).startswith("333 rows matched")
    # the search box looks at text columns only
    assert run([], "42").startswith("1,000 rows matched")
    assert run([], "995").startswith("0 rows matched")
    assert run([], "BETA").startswith("333 rows matched")
    assert live_blocks(o) == 0


def test_values_near_and_beyond_64_bits(page_of, opener):
    top, low = 2 ** 63 - 1, -2 ** 63
    rows = [[str(v)] for v in (top, top - 1, top - 2, low, low + 1, 0)]
    wide = [["99999999999999999999"], ["18446744073709551615"], ["5"]]
    o = opener(page_of(standin_archive([1], rows + wide, group=6))).wait_open()
    for op, a, b, want in [
        ("eq", str(top - 1), "", [top - 1]),
        ("ge", str(top), "", [top, 99999999999999999999, 18446744073709551615]),
        ("between", str(top - 2), str(top - 1), [top - 1, top - 2]),
        ("le", str(low + 1), "", [low, low + 1]),
        ("ge", "10000000000000000000", "", [99999999999999999999, 18446744073709551615]),
    ]:
        o.page.click("#clear")
        o.cond(0, 0, op, a, b)
        o.search()
        assert [int(r[0]) for r in o.rows()] == want, (op, a, b)


def test_sorting_export_quoting_and_names(page_of, opener):
    rows = [["10", "10", 'a"b,c'], ["9", "9", "x\ry"], ["100", "b", "two\nlines"], ["-1", "a", "plain"]]
    o = opener(page_of(standin_archive([1, 0, 0], rows), title="</script><b>x",
                       subtitle="<i>sub</i>")).wait_open()
    assert o.text("#title") == "</script><b>x" and o.text("#subtitle") == "<i>sub</i>"
    assert o.page.locator("#title b").count() == 0
    heads = o.page.locator("#thead th")
    assert heads.all_inner_texts() == ["col 1 ⇅", "col 2 ⇅", "col 3 ⇅"]
    heads.nth(0).click()
    assert [r[0] for r in o.rows()] == ["-1", "9", "10", "100"] and heads.nth(0).inner_text() == "col 1 ▲"
    heads.nth(0).click()
    assert [r[0] for r in o.rows()] == ["100", "10", "9", "-1"] and heads.nth(0).inner_text() == "col 1 ▼"
    heads.nth(1).click()
    assert [r[1] for r in o.rows()] == ["10", "9", "a", "b"]
    name, data = o.download("#csv")
    assert name == "__script__b_x.csv"  # the title, as the browser makes it a safe file name
    assert data == b'col 1,col 2,col 3\n10,10,"a""b,c"\n9,9,x\ry\n-1,a,plain\n100,b,"two\nlines"'
    # a row's detail opens and closes
    first = o.page.locator("#tbody tr.r").first
    first.click()
    assert o.page.locator("#tbody tr.d").first.is_visible() and first.inner_text().startswith("▾")
    first.click()
    assert not o.page.locator("#tbody tr.d").first.is_visible()


def test_column_names_markup_and_download(page_of, opener):
    archive = standin_archive([0, 0, 0], [["x", "y", "z"]])
    # column names come from a table's labels; over the stand-in archive they are set in the page directly
    out = page_of(archive, name="names.qh7")
    html = out.read_text().replace("const COLS = [];", 'const COLS = ["\\u003cb>bold\\u003c/b>", "second"];')
    out.write_text(html)
    o = opener(out).wait_open()
    assert o.page.locator("#thead th").all_inner_texts() == ["<b>bold</b> ⇅", "second ⇅", "col 3 ⇅"]
    assert o.page.locator("#thead b").count() == 0
    name, data = o.download("#dl")
    assert (name, data) == ("names.qh7", archive)
    assert o.page.get_attribute("#sitelink", "href") == "https://qh7.example"
    assert o.text("#restores") == o.text("#help-restores") == "the archive names.qh7 itself, unchanged"
    o.page.click("#help-open")
    assert o.page.is_visible("#help .dlg")
    o.page.mouse.click(5, 5)  # the backdrop, outside the dialog box
    assert not o.page.is_visible("#help .dlg")
    o.page.click("#help-open")
    o.page.click("#help-close")
    assert not o.page.is_visible("#help .dlg")


def test_unopenable_archive_and_missing_reader(page_of, opener, standin_reader):
    o = opener(page_of(b"not an archive at all"))
    o.page.wait_for_selector(".chip.bad")
    assert o.text("#chips") == "This file is not a queryable QH-7 archive."
    assert o.page.is_hidden("#ui")
    (standin_reader / "demo" / "wasm" / "qh7_block.js").write_text("var QH7Module = undefined;\n")
    o = opener(page_of(standin_archive([0], [["x"]]), name="u.qh7"))
    o.page.wait_for_timeout(500)
    assert o.text("#chips") == "opening…" and o.page.is_hidden("#ui")
