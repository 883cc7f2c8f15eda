// The media command line over stand-in steps: the words each operation takes and in what order,
// its defaults, its result lines and its exit status.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engines/qh7_media/qh7_media_cli.hpp"

namespace md = qh7::media;

namespace {

// Steps that record what was asked of them; an operation's answer is its name and what it got.
struct Fake {
    std::vector<std::string> words;  // the operation's, then the rest
    std::vector<std::string> calls, out, err;
    bool ok = true;

    explicit Fake(std::vector<std::string> w) : words(std::move(w)) {}
    void note(const std::string& c) { calls.push_back(c); }
    md::CliSteps steps() {
        md::CliSteps s;
        s.rest = words.size() - 1;
        s.op_is = [this](const char* t) { return words[0] == t; };
        s.op_text = [this] { return words[0]; };
        s.is = [this](size_t k, const char* t) { return words.at(k + 1) == t; };
        s.text = [this](size_t k) { return words.at(k + 1); };
        s.refuse_same_file = [this](size_t a, size_t b) { note("same " + std::to_string(a) + std::to_string(b)); };
        s.build = [this](bool every) {
            note(every ? "build every" : "build");
            return md::Written{"3", 1500};
        };
        s.info = [this] { return "{'frames': 0}"; };
        s.verify = [this] { return md::Verified{ok ? "True" : "False", ok ? std::nullopt : std::optional<std::string>("4")}; };
        s.verified_ok = [this] { return ok; };
        s.get = [this](bool to_file) {
            note(to_file ? "get file" : "get");
            return md::Got{"0123456789abcdef0123", to_file ? std::optional<std::string>(words[3]) : std::nullopt};
        };
        s.query_time = [] { return "[0, 1]"; };
        s.query_motion = [](bool z) { return z ? "[2]" : "[1]"; };
        s.scene_cuts = [] { return "[]"; };
        s.query_similar = [] { return "[5, 6]"; };
        s.indices = [this] { note("indices"); };
        s.clip = [this] {
            note("clip");
            return md::Written{"2", 499};
        };
        s.export_gif = [this] { note("export"); };
        s.redact = [this] {
            note("redact");
            return std::string("1");
        };
        s.out = [this](const std::string& l) { out.push_back(l); };
        s.err = [this](const std::string& l) { err.push_back(l); };
        return s;
    }
    int run() { return md::cli(steps()); }
};

TEST(MediaCli, EachOperationSaysItsLine) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::vector<std::string> calls;
        std::string line;  // on standard output, else standard error
        bool on_err = false;
    };
    const std::vector<Case> cases = {
        {{"build", "v.y4m", "o.qv"}, 0, {"same 01", "build"}, "built 3 frames -> o.qv (2 KB)"},
        {{"build", "v.y4m", "o.qv", "2"}, 0, {"same 01", "build every"}, "built 3 frames -> o.qv (2 KB)"},
        {{"info", "o.qv"}, 0, {}, "{'frames': 0}"},
        {{"verify", "o.qv"}, 0, {}, "verify: ok=True"},
        {{"get", "o.qv", "-1"}, 0, {"get"}, "frame -1 -> (in-memory)  sha256=0123456789abcdef\u2026"},
        {{"get", "o.qv", "2", "f.png"}, 0, {"get file"}, "frame 2 -> f.png  sha256=0123456789abcdef\u2026"},
        {{"query", "o.qv", "time", "0", "1"}, 0, {}, "[0, 1]"},
        {{"query", "o.qv", "motion"}, 0, {}, "[1]"},
        {{"query", "o.qv", "motion", "3"}, 0, {}, "[2]"},
        {{"query", "o.qv", "cuts"}, 0, {}, "[]"},
        {{"query", "o.qv", "similar", "4"}, 0, {}, "[5, 6]"},
        {{"query", "o.qv", "Time"}, 2, {}, md::QUERY_KINDS, true},
        {{"clip", "o.qv", "c.qv", "1,2"}, 0, {"indices", "same 01", "clip"}, "clip 2 frames -> c.qv (0 KB, verified)"},
        {{"export", "o.qv", "a.gif", "0"}, 0, {"indices", "same 01", "export"}, "exported -> a.gif"},
        {{"redact", "o.qv", "r.qv", "1"}, 0, {"indices", "same 01", "redact"}, "redacted 1 frames -> r.qv"},
        {{"squash", "o.qv"}, 2, {}, "unknown media op: squash", true},
    };
    for (const Case& c : cases) {
        Fake f(c.words);
        EXPECT_EQ(f.run(), c.status) << c.words[0];
        EXPECT_EQ(f.calls, c.calls) << c.words[0];
        EXPECT_EQ(c.on_err ? f.err : f.out, std::vector<std::string>{c.line}) << c.words[0];
        EXPECT_TRUE((c.on_err ? f.out : f.err).empty()) << c.words[0];
    }
}

TEST(MediaCli, TamperedFileEndsWithStatusTwo) {
    Fake f({"verify", "o.qv"});
    f.ok = false;
    EXPECT_EQ(f.run(), 2);
    EXPECT_EQ(f.out, std::vector<std::string>{"verify: ok=False, tampered_frame=4"});
}

TEST(MediaCli, Kilobytes) {
    for (auto [bytes, kb] : std::vector<std::pair<double, std::string>>{
             {499, "0"}, {500, "0"}, {1499, "1"}, {1500, "2"}, {2500, "2"}, {3500, "4"}})
        EXPECT_EQ(md::kilobytes(bytes), kb) << bytes;
}

}  // namespace
