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

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
void spill(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

const char* const TPL = "N=__NAME__ T=__TITLE__ S=__SUBTITLE__ C=__COLS__ H=__HEADER__ W=__SITE__ R=__RESTORES__ "
                        "D=__DATA_B64__ /*__GLUE__*/";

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
    ~Build() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string at(const std::string& n) const { return dir + "/" + n; }
    pg::BuildCalls calls() {
        pg::BuildCalls c;
        c.codec_id = [this](const std::string&) { return id < 0 ? std::nullopt : std::optional<int64_t>(id); };
        c.choose = [this](const std::string&) { return std::pair<std::string, std::string>(codec, picked_delim); };
        c.compress = [this](const std::string& codec_, const std::string& in, const std::string& out,
                            const std::string& delim, bool quoted) {
            EXPECT_EQ(codec_, "qcolumnar");
            compressed.push_back(delim + "|" + (quoted ? "q" : "-"));
            spill(out, "ARCHIVE:" + slurp(in));
        };
        c.document = [this](const std::string&) {
            std::string t = at("doc.tsv");
            spill(t, "page\ttext\n1\thello\n");
            temps.insert(t);
            return pg::Table{t, {U"page", U"text"}};
        };
        c.bundle = c.document;
        c.make_temp = [this](const char* suffix) {
            std::string t = at("tmp" + std::to_string(temps.size()) + suffix);
            spill(t, "");
            temps.insert(t);
            return t;
        };
        c.remove = [](const std::string& p) { ::unlink(p.c_str()); };
        c.headerless = [](const std::string&) { return false; };
        c.reader_file = [](const char* f) { return std::string(f) == "qh7_block.js" ? std::string("GLUE") : std::string("WASM"); };
        c.template_text = [] { return std::string(TPL); };
        c.site = [] { return std::string("qh7.example"); };
        return c;
    }
    void no_temps_left() const {
        for (const std::string& t : temps) EXPECT_FALSE(exists(t)) << t;
    }
};

TEST(PageBuild, LinesOfTextBecomeATableOfOneColumn) {
    Build b;
    spill(b.at("app_server-log.txt"), "one line\nsecond line\n");
    pg::BuildCalls c = b.calls();
    pg::BuildResult r = pg::build_page({b.at("app_server-log.txt"), b.at("out.html"), std::nullopt, std::nullopt}, c);
    EXPECT_EQ(b.compressed, std::vector<std::string>{"\x1f|-"});
    EXPECT_EQ(r.dl_name, U"app_server-log.txt.qh7");
    EXPECT_EQ(r.cols, std::vector<std::u32string>{U"line"});
    std::string page = slurp(b.at("out.html"));
    EXPECT_EQ(r.html_bytes, int64_t(page.size()));
    EXPECT_EQ(r.archive_bytes, int64_t(std::string("ARCHIVE:one line\nsecond line\n").size()));
    EXPECT_EQ(page, "N=\"app_server-log.txt.qh7\" T=\"app server log\" S=\"\" C=[\"line\"] H=false W=\"qh7.example\" "
                    "R=\"an archive that restores app_server-log.txt byte for byte\" D=" +
                        pg::base64("ARCHIVE:one line\nsecond line\n") + " GLUE");
    b.no_temps_left();
}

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
        Build b;
        b.codec = k.codec;
        spill(b.at(k.name), k.bytes);
        pg::BuildCalls c = b.calls();
        try {
            pg::build_page({b.at(k.name), b.at("out.html"), std::nullopt, std::nullopt}, c);
            ADD_FAILURE() << k.name;
        } catch (const qh7::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
        EXPECT_FALSE(exists(b.at("out.html")));
        b.no_temps_left();
    }
}

TEST(PageBuild, GivenTitlesAndAnArchiveAsItIs) {
    Build b;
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

TEST(PageRefusal, ArchivesAPageCannotOpen) {
    EXPECT_EQ(pg::page_refusal(std::nullopt, "/x"), "is not an QH-7 archive");
    EXPECT_EQ(pg::page_refusal(8, "/x").rfind("is a JSON-lines archive", 0), 0u);
    EXPECT_EQ(pg::page_refusal(11, "/x").rfind("is a JSON-lines archive", 0), 0u);
    EXPECT_EQ(pg::page_refusal(3, "/x"), "is not a queryable table archive (qcolumnar): a page cannot open it");
    EXPECT_FALSE(pg::page_refusal(7, "/no/such/file").empty());
}

TEST(Texts, NamesAndCells) {
    EXPECT_EQ(pg::fs_text("caf\xc3\xa9"), U"caf\u00e9");
    EXPECT_EQ(pg::fs_text("a\xff"), std::u32string(U"a") + char32_t(0xDCFF));
    EXPECT_EQ(pg::cell_text("caf\xc3\xa9"), U"caf\u00e9");
    EXPECT_EQ(pg::cell_text("caf\xe9"), U"caf\u00e9");  // not UTF-8: Latin-1
}

}  // namespace
