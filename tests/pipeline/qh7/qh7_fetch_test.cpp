// URL ingest's choices: the codec by the path's extension (".gz" set aside) before the response's
// type, and the label a stream is reported under.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "pipeline/qh7/qh7_fetch.hpp"

namespace {

// Each case gives a URL and a response's content type, and expects a codec domain or nullopt.
// "data.CSV" gives columnar, so the extension's case is ignored. "data.tsv.gz" is read as ".tsv".
// The ".log" after "?" and the ".csv" after "#" are not read, because the query and the fragment
// are not part of the path. "a.ndjson" with text/csv gives json. "export?f=a.csv" with
// application/json gives nullopt: neither the query nor that type names a domain.
TEST(FetchInferDomain, ThePathsEndingThenTheResponsesType) {
    struct Case {
        const char* url;
        const char* type;
        std::optional<std::string> domain;
    } cases[] = {
        {"https://h/x/data.CSV", "", "columnar"},
        {"https://h/x/data.tsv.gz", "", "columnar"},
        {"https://h/calls.vcf.GZ?x=.log", "", "vcf"},
        {"https://h/a.ndjson", "text/csv", "json"},  // the path first
        {"https://h/a.jsonl#frag.csv", "", "json"},
        {"https://h/server.log", "", "log"},
        {"https://h/export", "Text/CSV; charset=utf-8", "columnar"},
        {"https://h/export", "application/x-ndjson", "json"},
        {"https://h/export?f=a.csv", "application/json", std::nullopt},
        {"https://h/a.gz", "", std::nullopt},
        {"https://h/", "", std::nullopt},
    };
    // The URL is streamed into a failure message so the failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(qh7::fetch::infer_domain(c.url, c.type), c.domain) << c.url;
}

// The query is dropped before the last path segment is taken. A path that ends in "/", or a URL
// with no path, gives the whole URL. A bare name with no scheme is its own label.
TEST(FetchLabel, TheLastPartOfThePathOrTheWholeURL) {
    EXPECT_EQ(qh7::fetch::label("https://h/a/b/rows.csv?x=1"), "rows.csv");
    EXPECT_EQ(qh7::fetch::label("https://h/a/"), "https://h/a/");
    EXPECT_EQ(qh7::fetch::label("https://h"), "https://h");
    EXPECT_EQ(qh7::fetch::label("file.csv"), "file.csv");
}

TEST(FetchHeaders, ANameMatchesWithoutRegardToCase) {
    // Two entries share a name that differs only in case, and the last name is made only of bytes
    // outside ASCII.
    const qh7::http::Headers h{{"Content-Type", "text/csv"}, {"X-Two", "1"}, {"x-two", "2"}, {"\xc3\x84", "a"}};
    EXPECT_EQ(qh7::fetch::header_value(h, "content-type"), "text/csv");
    EXPECT_EQ(qh7::fetch::header_value(h, "CONTENT-TYPE"), "text/csv");
    EXPECT_EQ(qh7::fetch::header_value(h, "x-TWO"), "1");  // the first of several
    // Only the whole name matches, so a prefix of "Content-Type" finds nothing.
    EXPECT_EQ(qh7::fetch::header_value(h, "Content-Typ"), std::nullopt);
    EXPECT_EQ(qh7::fetch::header_value(h, "\xc3\xa4"), std::nullopt);  // ASCII letters only
    // An empty header list gives nullopt rather than failing.
    EXPECT_EQ(qh7::fetch::header_value({}, "a"), std::nullopt);
}

TEST(FetchLabel, AnUnpairedBracketIsRefusedAsTheInterpreterRefusesIt) {
    EXPECT_THROW(qh7::fetch::label("http://[::1/x"), qh7::ValueError);
}

}  // namespace

namespace {

// Records what fetch_command does through its steps. `said` collects printed lines, with error
// lines prefixed "err ". `calls` keeps stream, close and compress in the order they came.
// `inferred` is what the infer_domain step answers. `spill` is the path handed to auto_select or
// compress.
struct Steps {
    std::vector<std::string> said, calls;
    std::optional<std::string> inferred;
    std::string spill;
    qh7::fetch::FetchSteps steps() {
        qh7::fetch::FetchSteps s;
        s.print = [this](const std::string& l) { said.push_back(l); };
        s.print_err = [this](const std::string& l) { said.push_back("err " + l); };
        // The given work runs at once on the caller's thread.
        s.unlocked = [](const std::function<void()>& f) { f(); };
        s.infer_domain = [this] { return inferred; };
        // Here only "log" counts as line-streamable.
        s.streamable = [](const std::string& d) { return d == "log"; };
        s.compress_stream = [this](const std::string& d, const std::string& label) {
            calls.push_back("stream " + d + " " + label);
        };
        s.interpreter_error = [] { return false; };
        s.close = [this] { calls.push_back("close"); };
        // Always answers columnar with ";", so a compress call that shows ";" proves the delimiter
        // came from auto-selection and not from the "," the command was given.
        s.auto_select = [this](const std::string& p) {
            spill = p;
            return std::make_pair(std::string("columnar"), std::optional<std::string>(";"));
        };
        s.compress = [this](const std::string& d, const std::string& p, const std::string& delim) {
            // When a codec is named, auto_select is not called, so the first compress call fixes
            // the spill path.
            if (spill.empty()) spill = p;
            EXPECT_EQ(p, spill);
            EXPECT_EQ(::access(p.c_str(), F_OK), 0);  // the spill is there while it is compressed
            calls.push_back("compress " + d + " " + delim);
        };
        return s;
    }
};

TEST(FetchCommand, ALineStreamableCodecStreamsAnyOtherSpillsFirst) {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed.
    std::string dir = ::testing::TempDir() + "qh7_fetch_testXXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    {
        Steps st;
        st.inferred = "log";
        qh7::fetch::Body body(nullptr);
        // With "auto" and an inferred streamable domain, the body is streamed under the label
        // "a.log" and then closed, with no spill and no compress.
        EXPECT_EQ(qh7::fetch::fetch_command("https://h/a.log", dir + "/o.qh7", "auto", ",", false, body, st.steps()), 0);
        EXPECT_EQ(st.calls, (std::vector<std::string>{"stream log a.log", "close"}));
        EXPECT_EQ(st.said.at(0), "[fetch] streaming https://h/a.log\n        -> " + dir + "/o.qh7   (codec=log; raw plaintext never stored)");
    }
    {
        Steps st;  // nothing inferred: the codec is chosen from the downloaded bytes
        qh7::fetch::Body body(nullptr);
        // With nothing inferred, the body is closed before compress runs, and the codec and the
        // ";" delimiter come from auto_select.
        EXPECT_EQ(qh7::fetch::fetch_command("https://h/x", dir + "/o.qh7", "auto", ",", false, body, st.steps()), 0);
        EXPECT_EQ(st.calls, (std::vector<std::string>{"close", "compress columnar ;"}));
        EXPECT_EQ(st.said.at(1), "[fetch] downloaded 0 bytes; compressing\xe2\x80\xa6");
        EXPECT_EQ(st.said.at(2), "[auto] selected codec: columnar");
        // access returns -1 once the spill file is gone.
        EXPECT_EQ(::access(st.spill.c_str(), F_OK), -1);  // and removed after
        // rfind at position 0 checks a prefix: the spill sits in the output's directory.
        EXPECT_EQ(st.spill.rfind(dir + "/", 0), 0u);        // beside the output
    }
    {
        Steps st;  // --buffer: a streamable codec named is downloaded first too
        qh7::fetch::Body body(nullptr);
        // The codec "log" is named and buffering is on. The calls show close before compress, with
        // the given "|" delimiter, and no streaming.
        EXPECT_EQ(qh7::fetch::fetch_command("https://h/a.log", dir + "/o.qh7", "log", "|", true, body, st.steps()), 0);
        EXPECT_EQ(st.calls, (std::vector<std::string>{"close", "compress log |"}));
        EXPECT_EQ(st.said.at(0).rfind("[fetch] codec 'log' is not line-streamable", 0), 0u);
    }
}

}  // namespace
