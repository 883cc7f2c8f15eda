// The numeric engine's command line over stand-in steps: what each operation writes and says,
// and the order its steps run in.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/test_scratch.hpp"
#include "engines/qh7_optimize/engine_coding.hpp"
#include "engines/qh7_optimize/qh7_optimize.hpp"

namespace opt = qh7::optimize;

namespace {

// Passed as both size limits of every decode in this file; 1 << 30 is far above what 500 values
// need.
constexpr uint64_t CAP = uint64_t(1) << 30;

// Gives the same 500 values on every call: 1000 + 3i plus (i * 7919) % 11, which lies in 0..10.
// For example, i = 1 gives 1000 + 3 + 10 = 1013. Tests compare decoded output against a fresh
// call, so this must stay deterministic.
std::vector<int64_t> signal() {
    std::vector<int64_t> v;
    for (int64_t i = 0; i < 500; ++i) v.push_back(1000 + 3 * i + (i * 7919) % 11);
    return v;
}

// Steps that record what was asked of them; word i names `words[i]`.
struct Fake {
    // words[0] is the operation word. The path step reads words.at(i), so asking for an index past
    // the end throws std::out_of_range.
    std::vector<std::string> words;
    // The error bound given to compress_column; 0.0 is the lossless case below.
    double bound = 0.0;
    // Copied into the command's names vector by the compress step, as if a label line had been
    // read.
    std::vector<std::string> names;
    // Holds the most recently decoded values. decode sizes it through the sizing callback, and
    // values returns its data pointer, so it must outlive the command call.
    std::vector<int64_t> kept;
    // calls records each step in the order command invokes it; lines collects every string handed
    // to print.
    std::vector<std::string> calls, lines;

    explicit Fake(std::vector<std::string> w) : words(std::move(w)) {}
    // Uses the callback form of the decoder. decompress_column_into asks for room for n values;
    // the lambda resizes kept to n, records n in the Restored, and returns kept's buffer, so the
    // values land directly in kept.
    opt::Restored decode(std::string_view blob) {
        opt::Restored r;
        opt::decompress_column_into(blob, true, CAP, CAP, r.info, [&](size_t n) {
            kept.resize(n);
            r.n = n;
            return kept.data();
        });
        return r;
    }
    // Every hook captures this, so the Fake must stay alive and unmoved while command runs.
    opt::CommandSteps steps() {
        opt::CommandSteps s;
        s.op_repr = [this] { return "'" + words[0] + "'"; };
        s.refuse_same_file = [this] { calls.push_back("same"); };
        s.path = [this](size_t i) {
            calls.push_back("path " + std::to_string(i));
            return words.at(i);
        };
        // Ignores the input file. It compresses signal() at the current bound, decodes the blob
        // into got so the command can describe it, copies names out, and returns the blob for the
        // command to write.
        s.compress = [this](std::vector<std::string>& n, opt::Restored& got) {
            calls.push_back("compress");
            std::vector<int64_t> v = signal();
            std::string blob = opt::compress_column(v.data(), v.size(), bound, CAP, 1);
            got = decode(blob);
            n = names;
            return blob;
        };
        s.decode = [this](std::string_view blob) {
            calls.push_back("decode");
            return decode(blob);
        };
        // Points into kept, which is only meaningful after a decode has filled it.
        s.values = [this] { return kept.data(); };
        // Only records the name; no file is written here, which is what the .npy check below
        // relies on.
        s.write_npy = [this](const std::string& out) { calls.push_back("npy " + out); };
        s.print = [this](const std::string& l) { lines.push_back(l); };
        return s;
    }
    // The first word picks the operation. command returns 0 on success and throws on a mistake.
    int run() { return opt::command(words[0], steps()); }
};

TEST(OptimizeCommand, CompressThenDecompressAndVerify) {
    struct Case {
        double bound;
        std::vector<std::string> names;
        size_t lines;  // compress's: names, the result, the certificate
    };
    // Three cases, each with an expected number of compress lines. Lossless with no names prints
    // one line, the result. Lossless with two names prints the names line, then the result.
    // Bounded at 0.01 prints the result, then a certificate.
    for (const Case& c : {Case{0.0, {}, 1}, Case{0.0, {"a", "b"}, 2}, Case{0.01, {}, 2}}) {
        qh7test::TempDir d;
        Fake z({"compress", "in.csv", d.at("c.qh7o")});
        z.bound = c.bound;
        z.names = c.names;
        ASSERT_EQ(z.run(), 0);
        // The same-file refusal runs first, and the output path (word 2) is asked for only after
        // compress returns.
        EXPECT_EQ(z.calls, (std::vector<std::string>{"same", "compress", "path 2"}));
        ASSERT_EQ(z.lines.size(), c.lines);
        const std::string blob = qh7::io::read_file(d.at("c.qh7o"));
        opt::Restored got = z.decode(blob);
        // When names exist, the names line comes first, so the result line is at index 1 instead
        // of 0.
        EXPECT_EQ(z.lines[c.names.empty() ? 0 : 1], opt::compress_line(d.at("c.qh7o"), blob.size(), got.info));
        if (!c.names.empty()) {
            EXPECT_EQ(z.lines[0], opt::names_line(c.names, 500));
        }
        if (c.bound > 0) {
            EXPECT_EQ(z.lines.back().rfind("certificate: ", 0), 0u);
        }

        // Decompress reads path 1, decodes, then asks for path 2. A .txt output holds text_lines
        // of the decoded values.
        Fake t({"decompress", d.at("c.qh7o"), d.at("v.txt")});
        ASSERT_EQ(t.run(), 0);
        EXPECT_EQ(t.calls, (std::vector<std::string>{"same", "path 1", "decode", "path 2"}));
        EXPECT_EQ(qh7::io::read_file(d.at("v.txt")), opt::text_lines(t.kept.data(), t.kept.size()));
        // Only the lossless cases promise the exact signal back.
        if (c.bound == 0) {
            EXPECT_EQ(t.kept, signal());
        }
        EXPECT_EQ(t.lines, std::vector<std::string>{opt::decompress_line(d.at("v.txt"), 500, got.info)});

        // With a .npy output, the last step is write_npy with the full output path.
        Fake n({"decompress", d.at("c.qh7o"), d.at("v.npy")});
        ASSERT_EQ(n.run(), 0);
        EXPECT_EQ(n.calls.back(), "npy " + d.at("v.npy"));
        EXPECT_FALSE(d.has("v.npy")) << "the array file is the caller's to write";

        // Verify has no output path, so it skips the same-file check and runs only path 1 and
        // decode. It adds a second line, the certificate, only for a bounded container.
        Fake v({"verify", d.at("c.qh7o")});
        ASSERT_EQ(v.run(), 0);
        EXPECT_EQ(v.calls, (std::vector<std::string>{"path 1", "decode"}));
        EXPECT_EQ(v.lines.front(), opt::verify_line(500, got.info));
        EXPECT_EQ(v.lines.size(), c.bound > 0 ? 2u : 1u);
    }
}

TEST(OptimizeCommand, MistakesAndDamage) {
    qh7test::TempDir d;
    // An unknown operation throws UsageMistake before any step runs, so calls stays empty.
    Fake u({"squash", "a"});
    try {
        u.run();
        ADD_FAILURE() << "an unknown operation ran";
    } catch (const opt::UsageMistake& m) {
        EXPECT_EQ(m.message, "unknown operation 'squash'");
    }
    EXPECT_TRUE(u.calls.empty());
    // A damaged container makes verify throw qh7::Error before anything is printed.
    Fake bad({"verify", d.put("bad.qh7o", "QH7O not a container")});
    EXPECT_THROW(bad.run(), qh7::Error);
    EXPECT_TRUE(bad.lines.empty());
    // A missing input throws OSError, and the output file does not appear.
    Fake gone({"decompress", d.at("missing.qh7o"), d.at("out.txt")});
    EXPECT_THROW(gone.run(), qh7::OSError);
    EXPECT_FALSE(d.has("out.txt"));
}

}  // namespace

namespace {

// The back-end handles name the linked libraries as "lib<name> <major>.<minor>.<patch>".
TEST(EngineBackends, LibraryVersionsAreNamed) {
    // Each handle must start with its library prefix. The rest must contain only digits and dots,
    // with exactly two dots.
    for (const auto& [text, prefix] : {std::pair{qh7::engine::zstd_version(), std::string("libzstd ")},
                                       std::pair{qh7::engine::brotli_version(), std::string("libbrotli ")}}) {
        ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
        std::string v = text.substr(prefix.size());
        size_t dots = 0;
        for (char ch : v) {
            if (ch == '.') ++dots;
            else EXPECT_TRUE(ch >= '0' && ch <= '9') << text;
        }
        EXPECT_EQ(dots, 2u) << text;
        // A version text starting with '0' fails here.
        EXPECT_NE(v.front(), '0') << text;
    }
}

}  // namespace

namespace {

// The bound is the word after the first "--bound"; "--bound" as the last word is a mistake.
TEST(OptimizeCommand, BoundWord) {
    using Words = std::vector<std::optional<std::string>>;
    // at is the index of the word holding the bound's value, or nullopt when no --bound appears.
    struct Case {
        Words words;
        std::optional<size_t> at;
    };
    // Only the first --bound counts: case three gives 2, not 6. A nullopt word is passed over. A
    // --bound followed by another --bound takes that second word as its value, giving index 3. The
    // first word gets no special treatment: a leading --bound yields 1.
    for (const Case& c : {Case{{"compress", "a", "b"}, std::nullopt},
                          Case{{"compress", "a", "b", "--bound", "0.1"}, 4},
                          Case{{"compress", "--bound", "0.1", "a", "b", "--bound", "0.2"}, 2},
                          Case{{"compress", std::nullopt, "--bound", "--bound"}, 3},
                          Case{{"--bound", "x"}, 1}})
        EXPECT_EQ(opt::bound_word(c.words), c.at);
    // A trailing --bound has no word after it, so bound_word throws UsageMistake instead of
    // returning an index.
    try {
        opt::bound_word({"compress", "a", "b", "--bound"});
        ADD_FAILURE() << "no mistake";
    } catch (const opt::UsageMistake& m) {
        EXPECT_EQ(m.message, "argument --bound: expected one argument");
    }
}

}  // namespace
