// The VCF codec's file encode without the interpreter: a file or its first lines come back from
// the streams byte for byte, and lines holding a newline are refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codecs/exact_vcf/exact_vcf.hpp"
#include "common/errors.hpp"
#include "common/test_scratch.hpp"

namespace vcf = qh7::vcf;

namespace {

// The decode of an encode's streams, looked up by name in the order the decoder asks for them.
std::string decoded(const vcf::Encoded& e, std::vector<std::string>* asked = nullptr) {
    // The lookup returns the stream at the position its name holds in NAMES, so e.streams must
    // follow NAMES order; each requested name is recorded when `asked` is given.
    auto views = vcf::fetch_streams([&](const std::string& name) -> std::string_view {
        if (asked) asked->push_back(name);
        for (size_t i = 0; i < vcf::NAMES.size(); ++i)
            if (name == vcf::NAMES[i]) return e.streams[i];
        // An unknown name throws rather than yielding an empty view, so the decoder asking for a
        // stream the encoder never names fails the test.
        throw qh7::KeyError(name);
    });
    // The ceiling of 2^32 bytes is far above any input here, so it never cuts a decode short.
    return vcf::decode(views, uint64_t(1) << 32);
}

TEST(VcfFile, FileOrItsFirstLinesComeBack) {
    const std::string text =
        "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
        "1\t100\t.\tA\tG\t50\tPASS\tDP=10\tGT\t0/1\n1\t200\trs1\tC\tT\t.\t.\t.\tGT\t1/1\n";
    qh7test::TempFile f(text);
    struct Case {
        std::optional<long long> limit;
        std::string source;
    };
    // The inner find locates the first line feed, the outer one the second, and +1 keeps that
    // feed: `two` is the meta line plus the header line, which is what a limit of 2 keeps.
    const std::string two = text.substr(0, text.find('\n', text.find('\n') + 1) + 1);
    for (const Case& c : {Case{std::nullopt, text}, Case{2, two}, Case{100, text}}) {
        std::string source;
        // `source` receives the text the encode actually read, already cut to the limit, and the
        // decode must match it.
        vcf::Encoded e = vcf::encode_file(f.path, c.limit, source);
        EXPECT_EQ(source, c.source);
        EXPECT_EQ(decoded(e), c.source);
    }
    qh7test::TempDir d;
    std::string source;
    EXPECT_THROW(vcf::encode_file(d.at("absent.vcf"), std::nullopt, source), qh7::OSError);
}

TEST(VcfLines, StreamsAskedInReadingOrderAndCounts) {
    vcf::Encoded e = vcf::encode_lines({"##x", "#CHROM\tPOS", "1\t5\t.\tA\tG\t.\t.\t.\tGT\t0/1", "odd"}, true);
    std::vector<std::string> asked;
    EXPECT_EQ(decoded(e, &asked), "##x\n#CHROM\tPOS\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t0/1\nodd\n");
    // Thirteen names, in the order the decoder reads them.
    EXPECT_EQ(asked, (std::vector<std::string>{"meta", "flags", "chrom", "pos", "id", "ref", "alt", "qual", "filter",
                                               "info", "format", "verbatim", "gt"}));
    const auto counts = e.stats.counts();
    std::vector<std::string> names;
    for (auto& [name, n] : counts) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"lines", "structured", "verbatim", "samples", "vocab"}));
    // The first count is "lines": all four, with the meta, header and odd lines counted.
    EXPECT_EQ(counts[0].second, 4u);
}

TEST(VcfLines, LinesHoldingANewlineAreRefused) {
    vcf::check_single_lines({"##x", "1\t2"});
    try {
        vcf::check_single_lines({"##x", "a\nb"});
        FAIL() << "a line holding a newline was taken";
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message(), "line 1 holds a newline");
    }
}

}  // namespace
