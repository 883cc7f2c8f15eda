// The page build without the interpreter: which archive a source becomes, how the page heads it,
// the texts it carries, its temporaries, and the archives a page refuses; the encode is a fake
// (its "archive" names the codec's delimiter and holds the source).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "frontends/qh7_page/qh7_page.hpp"

namespace pg = qh7::page;

namespace {

// slurp reads the whole file in binary mode, so pages and archives compare byte for byte.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
// The temporary stream closes, and so flushes, at the end of the statement, so the file is
// complete before the next line reads it.
void spill(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
// exists asks only whether the path is present, not whether it can be read.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The template holds one placeholder per field the build fills, each behind a letter so each
// substitution can be found in the output. The glue placeholder sits inside a script comment and
// is replaced by the glue text.
const char* const TPL = "N=__NAME__ T=__TITLE__ S=__SUBTITLE__ C=__COLS__ H=__HEADER__ W=__SITE__ R=__RESTORES__ "
                        "D=__DATA_B64__ /*__GLUE__*/";

// Build gives each test its own temporary folder and a set of fake calls whose effects it records.
// codec and picked_delim are what choose returns, compressed logs each compress as delimiter, bar,
// then q or -, temps lists every temporary handed out, and a negative id means the source has no
// codec id.
struct Build {
    std::string dir;
    std::string codec = "log", picked_delim;
    std::vector<std::string> compressed;  // "delim|quoted"
    std::set<std::string> temps;
    int64_t id = -1;
    Build() {
        char tmpl[] = "/tmp/qh7pagetest.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    // Removing the whole folder cleans up whatever a build left, even when an expectation failed.
    ~Build() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string at(const std::string& n) const { return dir + "/" + n; }
    pg::BuildCalls calls() {
        pg::BuildCalls c;
        // The stored id is reported only when it is not negative; otherwise the source counts as
        // no archive.
        c.codec_id = [this](const std::string&) { return id < 0 ? std::nullopt : std::optional<int64_t>(id); };
        c.choose = [this](const std::string&) { return std::pair<std::string, std::string>(codec, picked_delim); };
        // The fake compress checks that the codec is qcolumnar and writes "ARCHIVE:" followed by
        // the input bytes. That lets a page's data be compared with the base64 of a known string.
        c.compress = [this](const std::string& codec_, const std::string& in, const std::string& out,
                            const std::string& delim, bool quoted) {
            EXPECT_EQ(codec_, "qcolumnar");
            compressed.push_back(delim + "|" + (quoted ? "q" : "-"));
            spill(out, "ARCHIVE:" + slurp(in));
        };
        // document, and bundle through the copy below, write a two-column TSV with a header line
        // and register it as a temporary, so no_temps_left can check the build removed it.
        c.document = [this](const std::string&) {
            std::string t = at("doc.tsv");
            spill(t, "page\ttext\n1\thello\n");
            temps.insert(t);
            return pg::Table{t, {U"page", U"text"}};
        };
        c.bundle = c.document;
        // Each temporary is named after the current count of temporaries, so names do not repeat
        // within one Build; each is created empty.
        c.make_temp = [this](const char* suffix) {
            std::string t = at("tmp" + std::to_string(temps.size()) + suffix);
            spill(t, "");
            temps.insert(t);
            return t;
        };
        c.remove = [](const std::string& p) { ::unlink(p.c_str()); };
        c.headerless = [](const std::string&) { return false; };
        // The block script reads as "GLUE" and every other reader file as "WASM", so the glue's
        // place in the page can be checked.
        c.reader_file = [](const char* f) { return std::string(f) == "qh7_block.js" ? std::string("GLUE") : std::string("WASM"); };
        c.template_text = [] { return std::string(TPL); };
        c.site = [] { return std::string("qh7.example"); };
        return c;
    }
    // Call this after a build to check that every temporary handed out was removed.
    void no_temps_left() const {
        for (const std::string& t : temps) EXPECT_FALSE(exists(t)) << t;
    }
};

// A plain text file becomes a one-column table named "line", compressed with the 0x1f delimiter
// and no quoting. The download name adds ".qh7", and the title is the stem with its underscore and
// dash turned into spaces.
TEST(PageBuild, LinesOfTextBecomeATableOfOneColumn) {
    Build b;
    spill(b.at("app_server-log.txt"), "one line\nsecond line\n");
    pg::BuildCalls c = b.calls();
    pg::BuildResult r = pg::build_page({b.at("app_server-log.txt"), b.at("out.html"), std::nullopt, std::nullopt}, c);
    EXPECT_EQ(b.compressed, std::vector<std::string>{"\x1f|-"});
    EXPECT_EQ(r.dl_name, U"app_server-log.txt.qh7");
    EXPECT_EQ(r.cols, std::vector<std::u32string>{U"line"});
    std::string page = slurp(b.at("out.html"));
    // html_bytes is the size of the written page. archive_bytes is the size of the fake archive:
    // 29 bytes here, 8 for "ARCHIVE:" and 21 for the two lines.
    EXPECT_EQ(r.html_bytes, int64_t(page.size()));
    EXPECT_EQ(r.archive_bytes, int64_t(std::string("ARCHIVE:one line\nsecond line\n").size()));
    // With no given title or subtitle, S is empty and H is false since a text file has no header.
    // R says the archive restores the source byte for byte.
    EXPECT_EQ(page, "N=\"app_server-log.txt.qh7\" T=\"app server log\" S=\"\" C=[\"line\"] H=false W=\"qh7.example\" "
                    "R=\"an archive that restores app_server-log.txt byte for byte\" D=" +
                        pg::base64("ARCHIVE:one line\nsecond line\n") + " GLUE");
    b.no_temps_left();
}

// A PDF goes through the document call, and its TSV is compressed tab-delimited. The TSV's header
// line becomes the column names and is left out of the archive, and the subtitle names a full-text
// search of the file.
TEST(PageBuild, DocumentsGiveTheirTextTable) {
    Build b;
    spill(b.at("Annual_Report.pdf"), "%PDF");
    pg::BuildCalls c = b.calls();
    pg::BuildResult r = pg::build_page({b.at("Annual_Report.pdf"), b.at("out.html"), std::nullopt, std::nullopt}, c);
    EXPECT_EQ(b.compressed, std::vector<std::string>{"\t|-"});
    EXPECT_EQ(r.cols, (std::vector<std::u32string>{U"page", U"text"}));
    std::string page = slurp(b.at("out.html"));
    EXPECT_NE(page.find("T=\"Annual Report\" S=\"Full-text search of Annual_Report.pdf \\u2014 every page"), std::string::npos);
    EXPECT_NE(page.find(pg::base64("ARCHIVE:1\thello\n")), std::string::npos);  // the header line is off
    b.no_temps_left();
}

// Each refusal raises ValueError with the exact message, writes no page and leaves no temporary. A
// CSV with a NUL byte is refused as binary, and a .qh7 file without an integrity trailer is
// refused as damaged.
TEST(PageBuild, RefusalsWriteNoPageAndLeaveNoTemporary) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string codec;
        const char* message;
    } cases[] = {
        {"t.csv", std::string("a,b\n1,\0\n", 8), "qcolumnar",
         "t.csv holds binary data (NUL bytes): a page searches the lines of a text file or the rows of a table; no "
         "page was written"},
        {"cut.qh7", std::string("QH7\x02\x07 no trailer", 16), "", "damaged archive: no integrity trailer (the file is cut)"},
    };
    for (const Case& k : cases) {
        // A fresh Build for each case keeps one case's files and temporaries out of the next.
        Build b;
        b.codec = k.codec;
        spill(b.at(k.name), k.bytes);
        pg::BuildCalls c = b.calls();
        try {
            pg::build_page({b.at(k.name), b.at("out.html"), std::nullopt, std::nullopt}, c);
            // Reaching this line means the build returned instead of refusing.
            ADD_FAILURE() << k.name;
        } catch (const qh7::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
        EXPECT_FALSE(exists(b.at("out.html")));
        b.no_temps_left();
    }
}

// With codec id 7 the source counts as an archive and is embedded unchanged, so nothing is
// compressed. The given title is written as a JSON string with é and < escaped, C is an empty list
// and H is null.
TEST(PageBuild, GivenTitlesAndAnArchiveAsItIs) {
    Build b;
    // The test archive is 49 bytes: a five-byte start, 40 filler bytes and a four-byte end.
    std::string arc = std::string("QH7\x02\x07", 5) + std::string(40, 'x') + std::string("\xa1\x53\x36\x01", 4);
    spill(b.at("sales.qh7"), arc);
    b.id = 7;
    pg::BuildCalls c = b.calls();
    pg::BuildResult r = pg::build_page({b.at("sales.qh7"), b.at("out.html"), U"Caf\u00e9 <b>", U"sub"}, c);
    EXPECT_TRUE(b.compressed.empty());
    EXPECT_EQ(r.dl_name, U"sales.qh7");
    std::string page = slurp(b.at("out.html"));
    EXPECT_NE(page.find("T=\"Caf\\u00e9 \\u003cb>\" S=\"sub\" C=[] H=null"), std::string::npos);
    EXPECT_NE(page.find("R=\"the archive sales.qh7 itself, unchanged\""), std::string::npos);
    EXPECT_NE(page.find(pg::base64(arc)), std::string::npos);
}

// No id gives the plain not-an-archive text, ids 8 and 11 are refused as JSON-lines archives, and
// id 3 as not a queryable table. Id 7 with a missing file also yields a refusal.
TEST(PageRefusal, ArchivesAPageCannotOpen) {
    EXPECT_EQ(pg::page_refusal(std::nullopt, "/x"), "is not an QH-7 archive");
    EXPECT_EQ(pg::page_refusal(8, "/x").rfind("is a JSON-lines archive", 0), 0u);
    EXPECT_EQ(pg::page_refusal(11, "/x").rfind("is a JSON-lines archive", 0), 0u);
    EXPECT_EQ(pg::page_refusal(3, "/x"), "is not a queryable table archive (qcolumnar): a page cannot open it");
    EXPECT_FALSE(pg::page_refusal(7, "/no/such/file").empty());
    // as a QH7Error: the form the page cannot take after the file's name
    for (std::optional<int64_t> id : {std::optional<int64_t>(), std::optional<int64_t>(3), std::optional<int64_t>(7)}) {
        // check_archive raises QH7Error for each of these ids. Its message is the refusal itself
        // when that starts with "damaged archive: "; otherwise it is the file's name, a space,
        // then the refusal.
        try {
            pg::check_archive(id, "/no/such/file", "a.qh7");
            ADD_FAILURE() << "no refusal";
        } catch (const qh7::QH7Error& e) {
            std::string want = pg::page_refusal(id, "/no/such/file");
            EXPECT_EQ(e.message(), want.starts_with("damaged archive: ") ? want : "a.qh7 " + want);
        }
    }
}

// fs_text decodes file-system bytes as UTF-8 and keeps a byte that does not decode as a surrogate,
// here 0xFF becoming 0xDCFF. cell_text instead falls back to Latin-1 when the bytes are not UTF-8.
TEST(Texts, NamesAndCells) {
    EXPECT_EQ(pg::fs_text("caf\xc3\xa9"), U"caf\u00e9");
    EXPECT_EQ(pg::fs_text("a\xff"), std::u32string(U"a") + char32_t(0xDCFF));
    EXPECT_EQ(pg::cell_text("caf\xc3\xa9"), U"caf\u00e9");
    EXPECT_EQ(pg::cell_text("caf\xe9"), U"caf\u00e9");  // not UTF-8: Latin-1
}

// A first line heads the table only when every field is a label: stripped, unquoted as its cells
// read, neither empty nor a number.
TEST(Texts, HeaderLabels) {
    // asked records each field passed to the number test, in order.
    std::vector<std::u32string> asked;
    // Only "12" and "1e3" count as numbers here, so " 12" must be stripped before the test to
    // match.
    auto number = [&](const std::u32string& s) {
        asked.push_back(s);
        return s == U"12" || s == U"1e3";
    };
    using Labels = std::optional<std::vector<std::u32string>>;
    struct {
        std::vector<std::u32string> fields;
        Labels want;
    } cases[] = {
        {{U" id ", U"\u3000name\t"}, Labels({U"id", U"name"})},
        {{U"\"a,b\"", U"\"say \"\"hi\"\"\"", U"\"\"\"\"\""}, Labels({U"a,b", U"say \"hi\"", U"\"\""})},
        {{U"\"", U"x"}, Labels({U"\"", U"x"})},   // one quote alone is a label as it is
        {{U"only"}, std::nullopt},                 // one field is no header
        {{U"a", U" "}, std::nullopt},              // an empty label
        {{U"a", U"\"\""}, std::nullopt},           // empty once unquoted
        {{U"a", U" 12", U"b"}, std::nullopt},      // a number: the first row is a row
    };
    // The cases show U+3000 and tabs being stripped, doubled quotes inside quotes collapsing, and
    // a lone quote kept as it is. A single field, a blank field or a number makes no header.
    for (auto& c : cases) EXPECT_EQ(pg::header_labels(c.fields, number), c.want);
    // the fields are tried in order, up to the first that is no label
    EXPECT_EQ(asked.back(), U"12");
    // Clearing asked lets the next call show that the first non-label ends the check: only "1e3"
    // is tested, never "b".
    asked.clear();
    EXPECT_FALSE(pg::header_labels({U"1e3", U"b"}, number));
    EXPECT_EQ(asked, std::vector<std::u32string>{U"1e3"});
}

// take_options returns word indexes, not words. The first --title and first --subtitle each take
// the next word as their value, even if that word is another option. A repeated option and its
// word stay in rest, and missing names an option that ends the list with no value.
TEST(Command, OptionsTakeTheWordAfterThem) {
    using W = std::vector<std::optional<std::string>>;
    struct {
        W words;
        std::optional<size_t> title, subtitle;
        std::vector<size_t> rest;
        const char* missing;
    } cases[] = {
        {{"a", "b"}, {}, {}, {0, 1}, ""},
        {{"a", "--title", "T", "b", "--subtitle", "S"}, 2, 5, {0, 3}, ""},
        {{"--subtitle", "S", "a", "--title", "T", "--title", "U"}, 4, 1, {2, 5, 6}, ""},
        {{"--title", "--subtitle", "x"}, 1, {}, {2}, ""},  // the value is whatever word follows
        {{"a", "--title"}, {}, {}, {0, 1}, "--title"},
        {{"--title", "T", "--subtitle"}, 1, {}, {2}, "--subtitle"},
        {{std::nullopt, "--title", "T"}, 2, {}, {0}, ""},
    };
    for (auto& c : cases) {
        pg::Options o = pg::take_options(c.words);
        EXPECT_EQ(o.missing, c.missing);
        // Once an option lacks its value, the other fields are not checked.
        if (!o.missing.empty()) continue;
        EXPECT_EQ(o.title, c.title);
        EXPECT_EQ(o.subtitle, c.subtitle);
        EXPECT_EQ(o.rest, c.rest);
    }
}

// The cases accept letters, digits, dots and dashes, and refuse an empty name, a scheme, a slash,
// a space and non-ASCII letters. report_line groups thousands with commas and shows "?" for zero
// columns.
TEST(Command, SiteAndReport) {
    for (const char* ok : {"qh7.example", "a-b.C9"}) EXPECT_TRUE(pg::site_ok(ok)) << ok;
    for (const char* bad : {"", "https://x", "x/y", "a b", "caf\xc3\xa9"}) EXPECT_FALSE(pg::site_ok(bad)) << bad;
    EXPECT_EQ(pg::report_line("o.html", 1234567, 999, 3),
              "o.html: 1,234,567 B self-contained (archive 999 B + decoder); 3 named cols; open it in any browser");
    EXPECT_EQ(pg::report_line("o.html", 1, 0, 0),
              "o.html: 1 B self-contained (archive 0 B + decoder); ? named cols; open it in any browser");
    EXPECT_NE(std::string(pg::USAGE).find("usage: python -m qh7_page SRC OUT.html"), std::string::npos);
}

// Pages keep their place among the empty ones; paragraphs count only those with text.
TEST(Command, DocumentRowsByKind) {
    using Rows = std::vector<std::vector<std::string>>;
    // asked records, for each read, whether the reader was told the document is a PDF.
    std::vector<bool> asked;
    auto texts = [&](bool pdf) {
        asked.push_back(pdf);
        return std::vector<std::string>{"", "one", "", "two"};
    };
    auto name = [] { return std::string("d.pdf"); };
    // A PDF numbers rows by page, so empty pages 1 and 3 keep their numbers and "one" and "two"
    // are pages 2 and 4. A Word file numbers only paragraphs that have text, giving 1 and 2.
    pg::DocumentRows p = pg::document_rows(".pdf", texts, name);
    EXPECT_EQ(p.header, (std::vector<std::string>{"page", "text"}));
    EXPECT_EQ(p.rows, (Rows{{"2", "one"}, {"4", "two"}}));
    pg::DocumentRows w = pg::document_rows(".docx", texts, name);
    EXPECT_EQ(w.header, (std::vector<std::string>{"paragraph", "text"}));
    EXPECT_EQ(w.rows, (Rows{{"1", "one"}, {"2", "two"}}));
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
    // Any other extension raises RuntimeError before any text is read.
    try {
        pg::document_rows(".odt", texts, name);
        ADD_FAILURE() << "no refusal";
    } catch (const qh7::RuntimeError& e) {
        EXPECT_EQ(e.message(), "unsupported document type: .odt");
    }
    EXPECT_EQ(asked.size(), 2u);  // another kind is not read
    // A PDF whose pages are all empty raises RuntimeError calling it scanned or image-only.
    try {
        pg::document_rows(".pdf", [](bool) { return std::vector<std::string>{"", ""}; }, name);
        ADD_FAILURE() << "no refusal";
    } catch (const qh7::RuntimeError& e) {
        EXPECT_EQ(e.message().rfind("no searchable text in d.pdf \xe2\x80\x94 it looks scanned/image-only.", 0), 0u);
    }
}

// The bundle's documents give their rows under their file names; what is no document, is not
// in the folder or gives no table is passed over, and every table file is removed once read.
TEST(Command, BundleRowsFromItsDocuments) {
    // Every file except gone.pdf is on disk, so gone.pdf is named but never passed to document.
    Build b;
    spill(b.at("a.pdf"), "");
    spill(b.at("b.docx"), "");
    spill(b.at("c.txt"), "");
    spill(b.at("bad.pdf"), "");
    std::vector<std::string> asked, tables;
    // The fake gives no table for bad.pdf. For the other files its last line has a single field,
    // which gives no row.
    auto document = [&](const std::string& file) -> std::optional<std::string> {
        asked.push_back(file);
        if (file.ends_with("bad.pdf")) return std::nullopt;
        std::string t = file + ".tsv";
        spill(t, "page\ttext\n1\tone\n2\ttwo\nshort\n");
        tables.push_back(t);
        return t;
    };
    // exts and names are indexed together; the .txt entry is no document, so name_of is never
    // asked for index 1.
    std::vector<std::string> exts = {".pdf", ".txt", ".pdf", ".pdf", ".docx"};
    std::vector<pg::BundleName> names = {
        {"a.pdf", "a.pdf"}, {"c.txt", "c.txt"}, {"gone.pdf", "gone.pdf"}, {"bad.pdf", "bad.pdf"}, {"b.docx", "B.DOCX"}};
    std::vector<size_t> named;
    auto name_of = [&](size_t i) {
        named.push_back(i);
        return names[i];
    };
    auto rows = pg::bundle_rows(b.dir, exts, name_of, "x.qh7", document);
    // Rows carry the display name from the second member of each BundleName, so b.docx appears as
    // B.DOCX. Each row then takes the table's page and text, without the header line.
    std::vector<std::vector<std::string>> want = {
        {"a.pdf", "1", "one"}, {"a.pdf", "2", "two"}, {"B.DOCX", "1", "one"}, {"B.DOCX", "2", "two"}};
    EXPECT_EQ(rows, want);
    EXPECT_EQ(named, (std::vector<size_t>{0, 2, 3, 4}));  // documents only
    EXPECT_EQ(asked, (std::vector<std::string>{b.at("a.pdf"), b.at("bad.pdf"), b.at("b.docx")}));
    // Every table file is removed once it has been read.
    for (auto& t : tables) EXPECT_FALSE(exists(t)) << t;
    try {
        // Only the .txt entry and the absent gone.pdf remain, so no document gives rows and the
        // call raises RuntimeError naming the archive.
        pg::bundle_rows(b.dir, {".txt", ".pdf"}, [&](size_t i) { return names[i + 2]; }, "x.qh7", document);
        ADD_FAILURE() << "no rows, no error";
    } catch (const qh7::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("x.qh7 has no searchable documents (PDF/Word with a text layer).", 0), 0u);
    }
}

}  // namespace
