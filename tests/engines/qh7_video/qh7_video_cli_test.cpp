// The frame-sequence command line over stand-in steps: the words each operation takes, the order
// its steps run in, and the files and lines a compress, decompress and verify leave.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/test_scratch.hpp"
#include "engines/qh7_video/qh7_video_cli.hpp"

namespace vid = qh7::video;

namespace {

// Every frame in this file is H * W = 96 pixels.
constexpr size_t H = 8, W = 12;

// Pixel i of frame t is (3i + 5t) % 251. For example, i = 10 and t = 1 give 35. Every value fits a
// byte, and consecutive frames differ. Each plane is passed through narrow before being stored.
vid::Frames ramp(size_t n) {
    vid::Frames f;
    f.h = H, f.w = W;
    for (size_t t = 0; t < n; ++t) {
        std::vector<int64_t> p(H * W);
        for (size_t i = 0; i < p.size(); ++i) p[i] = int64_t((i * 3 + t * 5) % 251);
        f.frames.push_back(vid::narrow(p.data(), p.size()));
    }
    return f;
}

// Steps that record what was asked of them; word i names `words[i]`.
struct Fake {
    std::vector<std::string> words;
    // Three ramp frames; the load step moves them out to the command.
    vid::Frames frames = ramp(3);
    std::vector<std::string> calls, lines;
    // The header from the last decode, kept so the test can rebuild the decompress line.
    vid::Header decoded;

    explicit Fake(std::vector<std::string> w) : words(std::move(w)) {}
    vid::CommandSteps steps() {
        vid::CommandSteps s;
        // The word count lets command check the arguments before any step runs.
        s.words = words.size();
        s.op_repr = [this] { return "'" + words[0] + "'"; };
        s.refuse_same_file = [this] { calls.push_back("same"); };
        s.path = [this](size_t i) {
            calls.push_back("path " + std::to_string(i));
            return words[i];
        };
        s.load = [this](size_t i) {
            calls.push_back("load " + std::to_string(i));
            return std::move(frames);
        };
        // Same limits as the decode step passes to verify.
        s.limits = [] { return vid::Limits{true, uint64_t(1) << 30, uint64_t(1) << 32}; };
        s.decode = [this](std::string_view blob) {
            calls.push_back("decode");
            // Verifies the blob and keeps its header in decoded before returning it.
            return decoded = vid::verify(blob, {true, uint64_t(1) << 30, uint64_t(1) << 32});
        };
        // Only records the name. The decompress test expects "out.npy" here for the word "out", so
        // the name arrives with .npy added.
        s.write = [this](const std::string& name) { calls.push_back("write " + name); };
        s.print = [this](const std::string& l) { lines.push_back(l); };
        return s;
    }
    int run() { return vid::command(words[0], steps()); }
};

TEST(VideoCommand, WrongWordsAreUsageMistakes) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // compress and decompress take three words and verify takes two. Fewer gives "missing
    // arguments", more gives "too many arguments", and an unknown word is named in quotes.
    for (const Case& c : {Case{{"compress", "in.npy"}, "missing arguments"},
                          Case{{"decompress", "a", "b", "c"}, "too many arguments"},
                          Case{{"verify"}, "missing arguments"},
                          Case{{"verify", "a", "b"}, "too many arguments"},
                          Case{{"squash", "a", "b"}, "unknown operation 'squash'"}}) {
        Fake f(c.words);
        try {
            f.run();
            ADD_FAILURE() << c.words[0] << " ran";
        } catch (const vid::UsageMistake& m) {
            EXPECT_EQ(m.message, c.message);
        }
        EXPECT_TRUE(f.calls.empty()) << "no step runs before the words are right";
    }
}

TEST(VideoCommand, CompressDecompressVerifyRoundTrip) {
    qh7test::TempDir d;
    const std::string packed = d.at("a.qh7v");
    Fake c{{"compress", "in.npy", packed}};
    ASSERT_EQ(c.run(), 0);
    // the same-file check first, the frames before the output is named
    EXPECT_EQ(c.calls, (std::vector<std::string>{"same", "load 1", "path 2"}));
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].rfind("wrote " + packed, 0), 0u) << c.lines[0];
    const std::string blob = qh7::io::read_file(packed);

    Fake v{{"verify", packed}};
    ASSERT_EQ(v.run(), 0);
    vid::Header h = vid::verify(blob, {true, uint64_t(1) << 30, uint64_t(1) << 32});
    EXPECT_EQ(v.lines, std::vector<std::string>{vid::verify_line(h)});
    // The header read back counts the three frames Fake loads.
    EXPECT_EQ(h.n, 3u);

    Fake x{{"decompress", packed, d.at("out")}};
    ASSERT_EQ(x.run(), 0);
    // The write step gets out.npy, while the printed line keeps the name as typed.
    EXPECT_EQ(x.calls, (std::vector<std::string>{"same", "path 1", "decode", "path 2", "write " + d.at("out.npy")}));
    EXPECT_EQ(x.lines, std::vector<std::string>{vid::decompress_line(d.at("out"), x.decoded)});
}

TEST(VideoCommand, FailuresWriteNothing) {
    qh7test::TempDir d;
    Fake none{{"compress", "in.npy", d.at("a.qh7v")}};
    // An empty Frames makes compress throw IndexError.
    none.frames = vid::Frames{};
    EXPECT_THROW(none.run(), qh7::IndexError);
    Fake bad{{"verify", d.put("bad.qh7v", "not a container")}};
    EXPECT_THROW(bad.run(), qh7::Error);
    EXPECT_TRUE(bad.lines.empty());
    Fake gone{{"decompress", d.at("missing.qh7v"), d.at("o.npy")}};
    EXPECT_THROW(gone.run(), qh7::OSError);
    // Afterwards the directory holds only bad.qh7v; neither the failed compress nor the failed
    // decompress left a file.
    EXPECT_EQ(d.entries(), 1u) << "only the file put there";
}

}  // namespace
