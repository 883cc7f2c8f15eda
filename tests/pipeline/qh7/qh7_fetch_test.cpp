// URL ingest's choices: the codec by the path's extension (".gz" set aside) before the response's
// type, and the label a stream is reported under.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "pipeline/qh7/qh7_fetch.hpp"

namespace {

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
    for (const Case& c : cases) EXPECT_EQ(qh7::fetch::infer_domain(c.url, c.type), c.domain) << c.url;
}

TEST(FetchLabel, TheLastPartOfThePathOrTheWholeURL) {
    EXPECT_EQ(qh7::fetch::label("https://h/a/b/rows.csv?x=1"), "rows.csv");
    EXPECT_EQ(qh7::fetch::label("https://h/a/"), "https://h/a/");
    EXPECT_EQ(qh7::fetch::label("https://h"), "https://h");
    EXPECT_EQ(qh7::fetch::label("file.csv"), "file.csv");
}

TEST(FetchLabel, AnUnpairedBracketIsRefusedAsTheInterpreterRefusesIt) {
    EXPECT_THROW(qh7::fetch::label("http://[::1/x"), qh7::ValueError);
}

}  // namespace
