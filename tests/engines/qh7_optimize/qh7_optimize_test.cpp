// The numeric column engine without the interpreter: columns come back exactly (lossless) or
// within the certified error (bounded), a changed byte is refused, and the command line's
// files, refusals and lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "engines/qh7_optimize/qh7_optimize.hpp"

namespace opt = qh7::optimize;

namespace {

// Both decode limits in this file; far above any column built here.
constexpr uint64_t CAP = uint64_t(1) << 30;

// Builds n values of the named kind; any unlisted kind, such as "zero", gives all zeros. The
// generator is reseeded with 11 on each call, so "noise" repeats exactly. For noise, rng() >> 1 is
// never negative, and subtracting INT64_MAX / 2 centres it near zero. "edges" alternates INT64_MIN
// at even i and INT64_MAX at odd i, the widest possible jumps between neighbours.
std::vector<int64_t> column(const char* kind, size_t n) {
    std::mt19937_64 rng(11);
    std::vector<int64_t> x(n);
    for (size_t i = 0; i < n; ++i) {
        std::string k = kind;
        if (k == "ramp") x[i] = int64_t(3 * i + 1000);
        else if (k == "sine") x[i] = int64_t(std::lround(1000 * std::sin(double(i) / 7.0)));
        else if (k == "noise") x[i] = int64_t(rng() >> 1) - INT64_MAX / 2;
        else if (k == "edges") x[i] = i % 2 ? INT64_MAX : INT64_MIN;
        else x[i] = 0;
    }
    return x;
}

// Every kind is tried at lengths 1, 2, 100 and 3000. At bound 0.0 each must give an exact copy, an
// unbounded Info with zero error, and a verify line naming lossless mode and the value count.
TEST(Optimize, LosslessColumnsComeBackExactly) {
    for (const char* kind : {"ramp", "sine", "noise", "edges", "zero"}) {
        for (size_t n : {size_t(1), size_t(2), size_t(100), size_t(3000)}) {
            auto x = column(kind, n);
            std::string blob = opt::compress_column(x.data(), x.size(), 0.0, CAP, 2);
            opt::Info info;
            opt::Col back = opt::decompress_column(blob, true, CAP, CAP, info);
            EXPECT_EQ(back, x) << kind << " " << n;
            EXPECT_FALSE(info.bounded);
            EXPECT_EQ(info.max_abs_error(), 0);
            EXPECT_EQ(opt::verify_line(n, info).rfind("OK  integrity verified  " + std::to_string(n) + " values  {'mode': 'lossless'", 0), 0u);
        }
    }
}

// At bound 0.01, each decoded value may differ from the original by at most the max_abs_error that
// Info reports. The certificate carries the mode and the SHA-256 of the container's exact bytes.
TEST(Optimize, BoundedColumnsKeepTheCertifiedError) {
    auto x = column("sine", 2000);
    std::string blob = opt::compress_column(x.data(), x.size(), 0.01, CAP, 2);
    opt::Info info;
    opt::Col back = opt::decompress_column(blob, true, CAP, CAP, info);
    ASSERT_TRUE(info.bounded);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_LE(std::llabs(back[i] - x[i]), info.max_abs_error()) << i;
    opt::Certificate c = opt::certificate(blob, info);
    EXPECT_EQ(c.mode, "bounded");
    EXPECT_EQ(c.container_sha256, qh7::sha256_hex(blob));
    EXPECT_NE(opt::compress_line("o", blob.size(), info).find(" mode=bounded max_err="), std::string::npos);
    EXPECT_EQ(opt::certificate_text(c).rfind("{'mode': 'bounded', 'max_abs_error': " + std::to_string(c.max_abs_error), 0), 0u);
}

TEST(Optimize, ChangedByteIsRefused) {
    auto x = column("ramp", 500);
    std::string blob = opt::compress_column(x.data(), x.size(), 0.0, CAP, 1);
    opt::Info info;
    // Flips bit 0x10 in the last byte and in a middle byte; each damaged copy must be refused.
    for (size_t at : {blob.size() - 1, blob.size() / 2}) {
        std::string bad = blob;
        bad[at] ^= 0x10;
        EXPECT_THROW(opt::decompress_column(bad, true, CAP, CAP, info), qh7::Error) << at;
    }
    // A container missing its last three bytes is refused too.
    EXPECT_THROW(opt::decompress_column(blob.substr(0, blob.size() - 3), true, CAP, CAP, info), qh7::Error);
    // An output ceiling of 16 bytes is below 500 int64 values (4000 bytes), so even an intact blob
    // is refused.
    EXPECT_THROW(opt::decompress_column(blob, true, CAP, 16, info), qh7::Error) << "the output ceiling holds";
}

TEST(OptimizeCli, SourcesAndLabelLines) {
    struct Src {
        const char* path;
        opt::Source want;
    };
    // source_of goes by extension: .npy is Npy, .csv and .txt are Text, and anything else is
    // Bytes, including a bare "npy" with no dot.
    for (const Src& c : {Src{"a.npy", opt::Source::Npy}, Src{"a.csv", opt::Source::Text}, Src{"a.txt", opt::Source::Text},
                         Src{"a.bin", opt::Source::Bytes}, Src{"npy", opt::Source::Bytes}})
        EXPECT_EQ(opt::source_of(c.path), c.want) << c.path;

    // A field counts as a number when it is non-empty and uses only digits, '.', '-', '+' and 'e';
    // label_fields applies this test to the first line's fields.
    auto number = [](std::string_view f) {
        return !f.empty() && f.find_first_not_of("0123456789.-+e") == std::string_view::npos;
    };
    struct Head {
        const char* text;
        std::vector<std::string> names;
    };
    // A first line with a non-number field yields names, trimmed of spaces and the \r. An
    // all-number line yields none. "1,x # note" yields 1 and x: the comment is dropped, and the
    // numeric field stays a name beside the word. A leading comment line, or an empty text, yields
    // no names.
    for (const Head& h : {Head{"ts,value\n1,2\n", {"ts", "value"}}, Head{"1,2\n3,4\n", {}},
                          Head{" ts , v \r\n1,2", {"ts", "v"}}, Head{"1,x # note\n", {"1", "x"}},
                          Head{"# only a comment\n1\n", {}}, Head{"", {}}})
        EXPECT_EQ(opt::label_fields(h.text, number), h.names) << h.text;
    // A path that can't be opened gives an empty list, not an error; reporting the failure is left
    // to the loader.
    EXPECT_TRUE(opt::label_names("/nonexistent/qh7/file.csv", number).empty()) << "the loader reports it";

    char tmpl[] = "/tmp/qh7_optimize_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string p = std::string(tmpl) + "/t.csv";
    std::ofstream(p) << "time,load\n1,2\n";
    EXPECT_EQ(opt::label_names(p, number), (std::vector<std::string>{"time", "load"}));
    EXPECT_EQ(opt::names_line({"time", "load"}, 2),
              "label line taken as names, not stored: time, load  (2 values follow it, row by row)");
}

// ubyte_field accepts exactly 0..255 and throws StructError just outside on both sides.
TEST(OptimizeCli, FieldsTextAndRefusals) {
    EXPECT_EQ(opt::ubyte_field(0), 0);
    EXPECT_EQ(opt::ubyte_field(255), 255);
    EXPECT_THROW(opt::ubyte_field(256), qh7::StructError);
    EXPECT_THROW(opt::ubyte_field(-1), qh7::StructError);
    const int64_t v[] = {0, -5, INT64_MIN, INT64_MAX};
    // One value per line, each ending in a newline, with the int64 extremes written in full. Zero
    // values give an empty string.
    EXPECT_EQ(opt::text_lines(v, 4), "0\n-5\n-9223372036854775808\n9223372036854775807\n");
    EXPECT_EQ(opt::text_lines(v, 0), "");
    try {
        opt::refuse_inexact("1.5", "3");
        FAIL();
    } catch (const qh7::ValueError& e) {
        EXPECT_STREQ(e.what(), "qh7_optimize: lossless mode keeps int64 values exactly; value 1.5 at index 3 is not "
                               "an int64 (compress floats with --bound F)");
    }
    try {
        opt::refuse_unbounded(2, "2.5");
        FAIL();
    } catch (const qh7::ValueError& e) {
        EXPECT_STREQ(e.what(), "qh7_optimize: bounded mode cannot keep max_abs_error 2 on these values: the decoded "
                               "integers differ from them by up to 2.5 (scale fractional data to integers first)");
    }
    // One lossless Info rendered three ways: the decompress line, the info dictionary, and the
    // compress line.
    opt::Info info{false, 1, 0, 0};
    EXPECT_EQ(opt::decompress_line("o.txt", 9, info), "wrote o.txt  9 values  (delta/xz, lossless)");
    EXPECT_EQ(opt::info_text(info), "{'mode': 'lossless', 'method': 'delta', 'codec': 'xz', 'max_abs_error': 0}");
    EXPECT_EQ(opt::compress_line("o", 10, info), "wrote o  10 bytes  method=delta codec=xz mode=lossless");
}

}  // namespace
