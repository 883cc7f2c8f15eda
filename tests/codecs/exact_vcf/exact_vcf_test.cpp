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

std::string decoded(const vcf::Encoded& e) {
    std::array<std::string_view, 13> views{};
    for (size_t i = 0; i < views.size(); ++i) views[i] = e.streams[i];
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
    const std::string two = text.substr(0, text.find('\n', text.find('\n') + 1) + 1);
    for (const Case& c : {Case{std::nullopt, text}, Case{2, two}, Case{100, text}}) {
        std::string source;
        vcf::Encoded e = vcf::encode_file(f.path, c.limit, source);
        EXPECT_EQ(source, c.source);
        EXPECT_EQ(decoded(e), c.source);
    }
    qh7test::TempDir d;
    std::string source;
    EXPECT_THROW(vcf::encode_file(d.at("absent.vcf"), std::nullopt, source), qh7::OSError);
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
