// The savings scan without the interpreter: bounded samples, one measurement through a fake
// pipeline (its temporary files gone however it ends), and the lines of the table and the page.
#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "tools/qh7_doctor/qh7_doctor.hpp"
#include "common/test_scratch.hpp"

namespace dr = qh7::doctor;

namespace {

using qh7test::TempDir;

// The limit keeps the file's first bytes and then cuts back to the last line feed, but only when
// the file is longer than the limit. For "ab\ncd\nef" (8 bytes), a limit of 7 keeps the 6 bytes
// "ab\ncd\n", while a limit of 8 keeps the whole file. With no line feed, or with one only at the
// first byte, the cut stays at the limit. Size is always the whole file's length.
TEST(DoctorSample, CutsAfterTheLastWholeLineOnlyWhenTheFileGoesOn) {
    TempDir t;
    struct Case {
        const char* bytes;
        long long limit;
        const char* want;
    };
    for (const Case& c : {Case{"ab\ncd\nef", 7, "ab\ncd\n"}, Case{"ab\ncd\nef", 8, "ab\ncd\nef"},
                          Case{"abcdef", 3, "abc"},  // no line feed to cut at
                          Case{"\nabcdef", 4, "\nabc"},  // the only line feed is the first byte
                          Case{"abc", 0, ""}, Case{"abc", -1, ""}}) {
        dr::Sample s = dr::read_sample(t.put("f", c.bytes), c.limit);
        EXPECT_EQ(s.data, c.want) << c.bytes << " " << c.limit;
        EXPECT_EQ(s.size, std::string(c.bytes).size());
    }
    // A missing path and a folder both fail with OSError rather than giving an empty sample.
    EXPECT_THROW(dr::read_sample(t.at("missing"), 10), qh7::OSError);
    EXPECT_THROW(dr::read_sample(t.path, 10), qh7::OSError);
}

// The scan takes non-empty regular files, follows links to files and goes down into subfolders.
// The predicate returning true drops a file, as the lambda here does for ".gz" names. Results come
// back as full paths in sorted order.
TEST(DoctorCandidates, SortedFilesWithBytesUpToTheLimit) {
    TempDir t;
    t.put("b.csv", "x");
    t.put("a.gz", "x");
    t.put("empty.csv", "");
    t.dir("sub");
    t.put("sub/c.csv", "y");
    ASSERT_EQ(::symlink(t.at("b.csv").c_str(), t.at("link").c_str()), 0);   // a link to a file is one
    ASSERT_EQ(::symlink(t.at("nowhere").c_str(), t.at("dead").c_str()), 0);  // a broken one is none
    std::vector<std::string> asked;
    auto gz = [&](const std::string& n) {
        asked.push_back(n);
        return n.ends_with(".gz");
    };
    std::vector<std::string> want = {t.at("b.csv"), t.at("link"), t.at("sub/c.csv")};
    EXPECT_EQ(dr::candidates(t.path, 200, gz), want);
    // The predicate sees the bare name of every entry that is not a folder, even broken links and
    // empty files. It sees them sorted within a folder, before the scan enters that folder's
    // subfolders.
    EXPECT_EQ(asked, (std::vector<std::string>{"a.gz", "b.csv", "dead", "empty.csv", "link", "c.csv"}));
    struct Case {
        long long limit;
        size_t found;
    };
    // Each file here holds one byte, so the limit caps how many are kept. Even a limit of zero or
    // below keeps the first file.
    for (const Case& c : {Case{2, 2}, Case{1, 1}, Case{0, 1}, Case{-5, 1}}) {
        std::vector<std::string> got = dr::candidates(t.path, c.limit, gz);
        ASSERT_EQ(got.size(), c.found) << c.limit;
        EXPECT_EQ(got[0], t.at("b.csv"));
    }
    // A missing root gives no files rather than an error.
    EXPECT_TRUE(dr::candidates(t.at("missing"), 10, gz).empty());
}

// A pipeline that writes `archive` (or fails as told) and records the files it was handed.
struct Fake {
    // The kind and error become the result that compress returns.
    explicit Fake(std::string folder, dr::Encoded::Kind kind = dr::Encoded::Ok, std::string error = "")
        : temp(std::move(folder)) {
        result.kind = kind;
        result.error = std::move(error);
    }
    std::string temp;
    dr::Encoded result;
    // The fifth byte becomes the measured codec id, and the string's length becomes the archive
    // size.
    std::string archive = "QH7\x01\x05rest";
    std::vector<std::string> seen;
    bool throws = false;
    dr::MeasureIo io() {
        dr::MeasureIo io;
        io.temp_dir = [this] { return temp; };
        // select records the sample's path, and compress then records the sample's contents and
        // the output path, so seen holds three entries per measure.
        io.select = [this](const std::string& src) { seen.push_back(src); };
        io.compress = [this](const std::string& src, const std::string& out) {
            std::ifstream in(src, std::ios::binary);
            seen.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
            seen.push_back(out);
            // The throw comes before any archive is written, so only the sample file needs
            // removing.
            if (throws) throw std::runtime_error("stopped");
            if (result.kind == dr::Encoded::Ok) std::ofstream(out, std::ios::binary) << archive;
            return result;
        };
        return io;
    }
};

// A 9-byte limit cuts the 11-byte file to its first two lines, 8 bytes. The archive is 9 bytes, so
// the ratio is sample over output, 8/9.
TEST(DoctorMeasure, EncodesTheSampleAndMeasuresTheArchive) {
    TempDir files, temp;
    Fake f(temp.path);
    dr::Measured m = dr::measure(files.put("a.csv", "x,y\n1,2\n3,4"), 9, f.io());
    EXPECT_EQ(m.size, 11u);
    EXPECT_FALSE(m.error);
    EXPECT_EQ(m.sample, 8u);
    EXPECT_EQ(m.out, 9);
    EXPECT_EQ(m.id, 5);
    EXPECT_DOUBLE_EQ(m.ratio(), 8.0 / 9.0);
    ASSERT_EQ(f.seen.size(), 3u);
    EXPECT_EQ(f.seen[0].rfind(temp.path + "/tmp", 0), 0u);  // the sample sits in the temporary folder
    EXPECT_EQ(f.seen[1], "x,y\n1,2\n");
    EXPECT_TRUE(f.seen[2].ends_with(".qh7"));
    // Both the sample and the archive are gone from the temporary folder after a successful run.
    EXPECT_EQ(temp.entries(), 0u);

    f.archive = "QH7\x01";  // too short to hold a codec id
    m = dr::measure(files.at("a.csv"), 100, f.io());
    EXPECT_EQ(m.id, -1);
    // An empty archive gives a ratio of 0, not a division by zero.
    f.archive = "";
    EXPECT_EQ(dr::measure(files.at("a.csv"), 100, f.io()).ratio(), 0.0);
}

TEST(DoctorMeasure, RefusalsFailuresAndErrorsLeaveNoTemporaries) {
    TempDir files, temp;
    std::string p = files.put("a.csv", "x\n");
    struct Case {
        dr::Encoded::Kind kind;
        const char* error;
        const char* note;
    };
    // A refused gate gets a fixed note, and a failure passes its error text through. Either way
    // the file's size is still reported.
    for (const Case& c : {Case{dr::Encoded::Refused, "", "did not verify (gate refused)"},
                          Case{dr::Encoded::Failed, "ValueError", "ValueError"}}) {
        Fake f(temp.path, c.kind, c.error);
        dr::Measured m = dr::measure(p, 8, f.io());
        EXPECT_EQ(m.error, c.note);
        EXPECT_EQ(m.size, 2u);
        EXPECT_EQ(temp.entries(), 0u);
    }
    Fake f(temp.path);
    f.throws = true;
    // The exception reaches the caller, yet the temporaries are still removed.
    EXPECT_THROW(dr::measure(p, 8, f.io()), std::runtime_error);
    EXPECT_EQ(temp.entries(), 0u);
    // a file that cannot be read fails before anything is made or asked of the pipeline
    Fake g(temp.path + "/nowhere");
    EXPECT_THROW(dr::measure(files.at("missing"), 8, g.io()), qh7::OSError);
    EXPECT_TRUE(g.seen.empty());
    // A temporary folder that does not exist makes measure fail with OSError.
    EXPECT_THROW(dr::measure(p, 8, g.io()), qh7::OSError);  // no temporary folder
}

TEST(DoctorReport, TableLines) {
    // The name column is 50 wide and the size is right-aligned in 11. The codec takes 10, followed
    // by the sample and ratio columns and then the note.
    EXPECT_EQ(dr::table_header(), "file" + std::string(46, ' ') + "       size     codec sample ratio  note");
    dr::TableRow ok{"a.csv", "1,024", std::nullopt, "qcolumnar", 4.236, false};
    EXPECT_EQ(dr::table_line(ok), "a.csv" + std::string(45, ' ') + "      1,024 qcolumnar        4.24x  measured");
    dr::TableRow tie{"b", "9", std::nullopt, "raw", 1.0, true};
    EXPECT_EQ(dr::table_line(tie),
              "b" + std::string(49, ' ') + "          9       raw        1.00x  ties xz -- no structural win");
    // An error row shows "-" for codec and ratio, with the error as its note.
    dr::TableRow bad{"c", "9", "did not verify (gate refused)", "", 0, false};
    EXPECT_EQ(dr::table_line(bad),
              "c" + std::string(49, ' ') + "          9         -            -  did not verify (gate refused)");
    // The 1.5e9 bytes print as 1.500 GB, and 3.4 seconds prints as whole seconds, 3s.
    EXPECT_EQ(dr::scanned_line(2, 1.5e9, 3.4, "8"),
              "\nscanned 2 file(s), 1.500 GB in 3s (sample=8 MB/file -- ratios measured, totals extrapolated)");
    EXPECT_EQ(dr::projected_line(2.5e8, "1,380", "0.023"),
              "projected after QH-7: 0.250 GB  -> ~$1,380/yr storage at $0.023/GB-mo (assumption)");
}

TEST(DoctorReport, PageRows) {
    // Names are used as given, with no further escaping. A sample text adds "measured on first N
    // bytes", and a tie note uses an em dash.
    std::vector<dr::PageRow> rows = {
        {"a&amp;b.csv", "1,000", std::nullopt, "qcolumnar", 3.0, false, "1000"},
        {"t.log", "5", std::nullopt, "raw", 1.0, true, ""},
        {"bad", "7", "ValueError", "", 0, false, ""},
    };
    EXPECT_EQ(dr::page_rows(rows),
              "<tr><td>a&amp;b.csv</td><td>1,000</td><td>qcolumnar</td><td>3.00x</td><td>measured on first 1000 "
              "bytes</td></tr>"
              "<tr><td>t.log</td><td>5</td><td>raw</td><td>1.00x</td><td>ties xz \u2014 no structural win</td></tr>"
              "<tr><td>bad</td><td>7</td><td>-</td><td>-</td><td>ValueError</td></tr>");
    EXPECT_EQ(dr::page_rows({}), "");
}

}  // namespace
