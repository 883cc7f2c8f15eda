// The adapter framework's report lines and print_results' table, and the component file they
// report on, without the interpreter.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/decode_guard.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"
#include "core/qh7_core/qh7_core.hpp"

namespace {
namespace core = qh7::core;
using R = core::ResultsTable;

struct Sizes {
    const char* label;
    double in, out;
    std::optional<double> base;
};

std::string grouped(double v) {
    std::string d = std::to_string((long long)v), o;
    for (size_t i = 0; i < d.size(); ++i) {
        if (i && (d.size() - i) % 3 == 0) o += ',';
        o += d[i];
    }
    return o;
}

// The table's lines for `s`, and the rows it read, in order.
std::vector<std::string> table(const Sizes& s, std::vector<std::string>* reads = nullptr) {
    std::vector<std::string> lines;
    auto of = [&](R::Row r) { return r == R::INPUT ? s.in : r == R::OUTPUT ? s.out : *s.base; };
    auto note = [&](std::string what) {
        if (reads) reads->push_back(what);
    };
    R t;
    t.grouped = [&](R::Row r) { return note("grouped " + std::to_string(int(r))), grouped(of(r)); };
    t.value = [&](R::Row r) { return note("value " + std::to_string(int(r))), of(r); };
    t.label = [&] { return note("label"), s.label; };
    t.has_baseline = [&] { return s.base.has_value(); };
    t.out = [&](const std::string& l) { lines.push_back(l); };
    core::results_table(t);
    return lines;
}

const std::vector<std::string> HEAD = {"", "Source                               Size    Ratio", std::string(50, '-')};

TEST(ResultsTable, RowsRatiosAndVerdict) {
    struct Case {
        Sizes s;
        std::vector<std::string> tail;
    };
    const std::vector<Case> cases = {
        {{"QH-7", 1000, 500, std::nullopt},
         {"Input                            1,000 B    100.0%", "QH-7                               500 B    50.00%"}},
        {{"QH-7", 1000, 500, 600},
         {"Input                            1,000 B    100.0%", "QH-7                               500 B    50.00%",
          "Baseline                           600 B    60.00%", "", "  QH-7 beats baseline by 20.0%"}},
        {{"x", 100, 200, 200},
         {"Input                              100 B    100.0%", "x                                  200 B   200.00%",
          "Baseline                           200 B   200.00%", "", "  Baseline beats QH-7 by 0.0%"}},
        // padding counts characters, not UTF-8 bytes
        {{"\xc3\x9cmlaut", 10, 5, std::nullopt},
         {"Input                               10 B    100.0%", "\xc3\x9cmlaut" + std::string(31, ' ') + "5 B    50.00%"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> want = HEAD;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(table(c.s), want) << c.s.label;
    }
}

TEST(ResultsTable, ZeroSizesFailAfterWhatWasPrinted) {
    std::vector<std::string> lines;
    R t;
    t.grouped = [](R::Row) { return std::string("0"); };
    t.value = [](R::Row r) { return r == R::INPUT ? 0.0 : 1.0; };
    t.label = [] { return std::string("x"); };
    t.has_baseline = [] { return false; };
    t.out = [&](const std::string& l) { lines.push_back(l); };
    EXPECT_THROW(core::results_table(t), qh7::ZeroDivisionError);
    EXPECT_EQ(lines.size(), 4u);  // the head and the input's line

    // an empty output that beats the baseline has no ratio to it
    lines.clear();
    t.value = [](R::Row r) { return r == R::OUTPUT ? 0.0 : 10.0; };
    t.has_baseline = [] { return true; };
    EXPECT_THROW(core::results_table(t), qh7::ZeroDivisionError);
    EXPECT_EQ(lines.size(), 7u);
}

TEST(ResultsTable, ReadsEachValueWhenItComesToIt) {
    std::vector<std::string> reads;
    table({"QH-7", 1000, 500, 600}, &reads);
    const std::vector<std::string> want = {"grouped 0", "value 0", "value 1", "label", "grouped 1", "value 2", "grouped 2"};
    EXPECT_EQ(reads, want);
}

TEST(AdapterLines, ParsedAndOutput) {
    EXPECT_EQ(core::parsed_line(4, 0.04), "  Parsed 4 elements in 0.0s");
    EXPECT_EQ(core::parsed_line(12, 1.25), "  Parsed 12 elements in 1.2s");
    EXPECT_EQ(core::parsing_line("osm", "in.osm"), "[osm] Parsing in.osm...");
    const std::vector<std::string> want = {"", "  Output: 1,572,864 bytes (1.50 MB)", "  Total time: 2.5s",
                                           "  Checking stream integrity (NOT a losslessness check)..."};
    EXPECT_EQ(core::output_lines(1572864, 2.5), want);
    EXPECT_EQ(core::component_line("node", 1234, 56, 4.5, false), "  node        :        1,234 ->           56 (4.5%)");
}

TEST(ComponentFile, RoundTrip) {
    std::vector<core::ComponentRecord> recs;
    std::vector<std::pair<std::string, std::string>> want;
    for (std::string raw : {std::string(), std::string("abc"), std::string(5000, 'z')}) {
        core::ComponentRecord r;
        r.name = "c\xc3\xa9" + std::to_string(raw.size());
        r.compressed = qh7::xz::compress(raw, 1);
        r.raw_size = raw.size();
        recs.push_back(r);
        want.emplace_back(r.name, raw);
    }
    const std::string file = core::build_component_file(recs);
    ASSERT_TRUE(file.starts_with(core::FRM_MAGIC));
    for (bool check : {true, false}) {
        qh7::DecodeGuard guard("component file", 1 << 20);
        EXPECT_EQ(core::parse_component_file(file, check, guard), want);
    }
    qh7::DecodeGuard guard("component file", 1 << 20);
    EXPECT_THROW(core::parse_component_file(file.substr(0, file.size() - 3), true, guard), qh7::StructError);
}

// The little-endian two's complement of v in `width` bytes (sign-extended).
std::string le_of(qh7::i128 v, size_t width = 16) {
    std::string b;
    for (size_t i = 0; i < width; ++i) b.push_back(char(i < 16 ? uint8_t(qh7::u128(v) >> (8 * i)) : v < 0 ? 0xFF : 0));
    return b;
}

TEST(Varints, AnySizeAgreesWith128Bits) {
    std::mt19937_64 rng(7);
    std::vector<qh7::i128> values = {0, 1, 127, 128, -1, -64, -65, INT64_MIN, qh7::i128(INT64_MAX) + 1};
    for (int i = 0; i < 2000; ++i) {
        const int shift = int(rng() % 126);
        values.push_back(qh7::i128(((qh7::u128(rng()) << 64) | rng()) >> shift) * (i % 2 ? -1 : 1));
    }
    for (qh7::i128 v : values) {
        for (size_t width : {size_t(16), size_t(24)}) {  // extra sign bytes change nothing
            std::string want, got;
            qh7::put_varint128(want, qh7::zigzag(v));
            core::put_varint_le(got, core::zigzag_le(le_of(v, width)));
            ASSERT_EQ(got, want);
            if (v < 0) continue;
            want.clear(), got.clear();
            qh7::put_varint128(want, qh7::u128(v));
            core::put_varint_le(got, le_of(v, width));
            ASSERT_EQ(got, want);
        }
    }
    // past 128 bits: 2^200 + 1 has 201 bits, 29 groups of seven; its complement -(2^200) - 2
    // zigzags to 2^201 + 3
    std::string big(26, '\0'), out;
    big[0] = 1, big[25] = 1;
    core::put_varint_le(out, big);
    EXPECT_EQ(out, "\x81" + std::string(27, '\x80') + "\x10");
    std::string neg(26, '\xff');
    neg[0] = '\xfe', neg[25] = '\xfe';
    out.clear();
    core::put_varint_le(out, core::zigzag_le(neg));
    EXPECT_EQ(out, "\x83" + std::string(27, '\x80') + "\x20");
    out.clear();
    core::put_varint_le(out, "");
    EXPECT_EQ(out, std::string(1, '\0'));
}

TEST(Fields, NamesAndFixedInts) {
    for (size_t i = 0; i < core::FIELD_NAMES.size(); ++i) EXPECT_EQ(core::field_of(core::FIELD_NAMES[i]), core::Field(i));
    EXPECT_EQ(core::field_of("enum"), std::nullopt);
    EXPECT_EQ(core::field_of(""), std::nullopt);
    EXPECT_NE(core::delta_slot(core::Field::DELTA_INT), core::delta_slot(core::Field::TIMESTAMP_DELTA));
    std::string out;
    core::put_u32(out, 0xFFFFFFFFu);
    core::put_u32(out, 258);
    EXPECT_EQ(out, std::string("\xff\xff\xff\xff\x02\x01\x00\x00", 8));
    EXPECT_THROW(core::put_u32(out, 0x100000000ull), qh7::StructError);
}

}  // namespace
