// The command line's words: the subcommands' table, the word swaps of the framed kin and the
// line a stop ends a subcommand with.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pipeline/qh7/qh7_cli_args.hpp"

namespace {

using namespace qh7::cli;

TEST(CliArgs, EverySubcommandOnceAndEveryOptionOncePerSubcommand) {
    std::set<std::string_view> seen;
    for (const Subcommand& s : subcommands()) {
        EXPECT_TRUE(seen.insert(s.name).second) << s.name;
        std::set<std::string_view> names;
        for (const Option& o : s.options) {
            EXPECT_TRUE(names.insert(o.name).second) << s.name << " " << o.name;
            EXPECT_EQ(o.choices == Choices::LIST, !o.list.empty()) << o.name;
            // a flag takes no default, type or choices of its own
            if (o.action == Action::STORE_TRUE) {
                EXPECT_TRUE(o.dflt.kind == Default::ABSENT && o.type == Type::NONE && o.choices == Choices::NONE);
            }
        }
        // an engine reads all the words after its name, and is the only kind that does
        EXPECT_EQ(s.engine.has_value(), s.options.size() == 1 && s.options[0].nargs == Nargs::REST) << s.name;
    }
    EXPECT_EQ(subcommand("compress"), &subcommands().front());
    EXPECT_EQ(subcommand("nosuch"), nullptr);
    for (const char* own : {"media", "optimize", "video"}) {
        EXPECT_TRUE(reads_own_words(own));
        ASSERT_NE(subcommand(own), nullptr);
        EXPECT_TRUE(subcommand(own)->engine.has_value());
    }
    EXPECT_FALSE(reads_own_words("audit"));
}

TEST(CliArgs, TheDefaultsOfAPlainCompress) {
    const Subcommand* c = subcommand("compress");
    ASSERT_NE(c, nullptr);
    auto find = [&](std::string_view n) -> const Option& {
        for (const Option& o : c->options)
            if (o.name == n) return o;
        ADD_FAILURE() << n;
        return c->options.front();
    };
    EXPECT_EQ(find("--preset").dflt.i, 9);
    EXPECT_EQ(find("--chunk-lines").dflt.i, 500000);
    EXPECT_EQ(find("--backend").dflt.s, "xz");
    EXPECT_EQ(find("--block-backend").dflt.s, "auto");
    EXPECT_EQ(find("--optimize").dflt.s, "size");
    EXPECT_EQ(find("--delim").dflt.kind, Default::NONE);  // found in the input when not given
    EXPECT_EQ(find("--row-group").type, Type::INT_FROM_1);
}

TEST(CliArgs, FramedKin) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"qcolumnar", "columnar"}, {"qjson", "json"}, {"qjson2", "json"}, {"vcf", "vcf"}, {"auto", "auto"}};
    for (const Case& k : cases) EXPECT_EQ(framed_kin(k.in), k.out) << k.in;
}

TEST(CliArgs, StoppedLine) {
    EXPECT_EQ(stopped_line("compress", false, 0, ""), "qh7: interrupted; nothing written");
    EXPECT_EQ(stopped_line("decompress", true, 1, "o.txt"), "qh7: terminated; the output o.txt was in place");
    EXPECT_EQ(stopped_line("fetch", false, 3, "c"), "qh7: interrupted; 3 outputs were in place, the last c");
    // the subcommands whose outputs other modules write tell them themselves
    EXPECT_EQ(stopped_line("bundle", true, 2, "b"), "qh7: terminated");
    EXPECT_EQ(stopped_line("", false, 0, ""), "qh7: interrupted");
}

TEST(CliArgs, RoadOfTheWords) {
    using W = std::vector<std::optional<std::string>>;
    auto is_domain = [](const std::string& d) { return d == "log" || d == "auto"; };
    struct Case {
        W words;
        Road::Kind kind;
        const char* sub;  // the engine's or the one parser's subcommand (nullptr: none)
    };
    const Case cases[] = {
        {{"decompress", "a.qh7", "a"}, Road::DECOMPRESS, nullptr},
        {{"decompress", "", "a"}, Road::DECOMPRESS, nullptr},  // an empty word is no option
        {{"decompress", "-h", "a"}, Road::PARSE, "decompress"},
        {{"decompress", "a.qh7"}, Road::PARSE, "decompress"},
        {{"compress", "log", "in", "out"}, Road::COMPRESS, nullptr},
        {{"compress", "auto", "in", "out"}, Road::COMPRESS, nullptr},
        {{"compress", "nope", "in", "out"}, Road::PARSE, "compress"},  // the parser says what is wrong
        {{"compress", "log", "in", "--stream"}, Road::PARSE, "compress"},
        {{"compress", "log", std::nullopt, "out"}, Road::PARSE, "compress"},
        {{"media", "-h"}, Road::ENGINE, "media"},  // its own command line reads even -h
        {{"query", "t.qh7"}, Road::PARSE, "query"},
        {{"--version"}, Road::PARSE, nullptr},
        {{std::nullopt, "x"}, Road::PARSE, nullptr},
        {{}, Road::PARSE, nullptr},
    };
    for (const Case& c : cases) {
        const std::string label = c.words.empty() || !c.words[0] ? "-" : *c.words[0] + " +" + std::to_string(c.words.size());
        const Road r = road_of(c.words, is_domain);
        EXPECT_EQ(r.kind, c.kind) << label;
        EXPECT_EQ(r.sub ? std::string(r.sub->name) : "", c.sub ? c.sub : "") << label;
    }
}

TEST(Options, KeptUnderTheNameArgparseGivesThem) {
    struct Case {
        std::string_view name;
        std::string dest;
    } cases[] = {{"input", "input"}, {"--max-lines", "max_lines"}, {"--in-memory", "in_memory"}, {"--x", "x"},
                 {"-q", "_q"}, {"rest", "rest"}};
    for (const Case& c : cases) EXPECT_EQ(dest_of(Option{c.name}), c.dest) << c.name;
    // every option of compress has its own
    std::set<std::string> seen;
    for (const Option& o : subcommand("compress")->options) EXPECT_TRUE(seen.insert(dest_of(o)).second) << o.name;
}

}  // namespace
