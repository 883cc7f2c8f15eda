// The JSON-lines codec without the interpreter: every input comes back byte for byte through
// the in-memory and the streaming encoder, a query and a line scan answer from the streams,
// damaged counts are refused in one message, and the line cut indexes as a str does.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <tuple>
#include <string>
#include <unistd.h>
#include <vector>

#include "codecs/exact_qjson/exact_qjson.hpp"
#include "common/errors.hpp"

namespace qj = qh7::qjson;

namespace {

// The ceiling handed to every decode, query and scan here; at 1 << 32 none of these small inputs
// reach it, while the ceiling test passes 10 instead.
constexpr uint64_t CEILING = uint64_t(1) << 32;

qj::StreamViews views_of(const qj::Encoded& e, const std::string& blocks) {
    qj::StreamViews v;
    v.meta = e.meta;
    v.tmpl = e.tmpl;
    v.index = e.index;
    v.blocks = blocks;
    v.verbatim = e.verbatim;
    v.row_modes = e.row_modes;
    return v;
}

// Concatenates the block parts in their order into the single blocks stream that decode and query
// address by offset and length, as the reader lambda in the query test does with substr.
std::string joined(const qj::Encoded& e) {
    std::string out;
    for (auto& p : e.block_parts) out += p;
    return out;
}

// With a row group of 3, the four structured lines of INPUTS[4] fall into two groups (3 + 1),
// which the query test checks as groups_scanned == 2.
qj::Settings small_groups() {
    qj::Settings s;
    s.row_group = 3;  // several row groups from a few lines
    s.preset = 1;
    return s;
}

// Edge cases kept together: empty text, a lone newline, a last line with and without its newline,
// non-JSON and blank lines, a nested object that reuses a key, escapes, CRLF endings and raw
// UTF-8. Later tests reuse entries 4, 5 and 6 by index.
const std::vector<std::string> INPUTS = {
    "",
    "\n",
    "{\"a\":1}",
    "{\"a\":1}\n",
    "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n{\"a\":3,\"b\":\"z\"}\n{\"a\":4,\"b\":\"w\"}\n",
    "{\"a\":1}\nnot json\n{\"a\":2}\n\n{\"other\":[1,2]}\n{\"a\":-7.25}",
    "{\"id\":1,\"meta\":{\"id\":10}}\n{\"id\":2,\"meta\":{\"id\":20}}\n",
    "{\"s\":\"\\u00e9\\\"q\"}\r\n{\"s\":\"caf\xc3\xa9\"}\r\n",
};

// Each input is encoded with no line limit and no limited-text output, then decoded from the
// joined blocks; the streamed text names the failing input.
TEST(QJsonCodec, EveryInputDecodesByteForByte) {
    for (const std::string& text : INPUTS) {
        qj::Encoded e = qj::encode(text, std::nullopt, small_groups(), nullptr);
        std::string blocks = joined(e);
        EXPECT_EQ(qj::decode(views_of(e, blocks), CEILING), text) << text;
    }
}

// The fixed seed makes the 40 rounds repeat exactly; about one line in seven is free text and each
// JSON field is an int, a decimal, a string or null.
TEST(QJsonCodec, RandomLinesDecodeByteForByte) {
    std::mt19937 rng(78);
    const char* keys[] = {"a", "b", "c"};
    for (int round = 0; round < 40; ++round) {
        std::string text;
        // rng() % 30 gives 0 to 29 lines, so an empty text comes up among the rounds too.
        int lines = int(rng() % 30);
        for (int i = 0; i < lines; ++i) {
            if (rng() % 7 == 0) {
                text += "free text " + std::to_string(rng() % 1000);
            } else {
                text += "{";
                for (int k = 0; k < 3; ++k) {
                    if (k) text += ",";
                    text += std::string("\"") + keys[k] + "\":";
                    switch (rng() % 4) {
                        case 0: text += std::to_string(int(rng() % 2000) - 1000); break;
                        case 1: text += std::to_string(rng() % 100) + "." + std::to_string(rng() % 100); break;
                        case 2: text += "\"t" + std::to_string(rng() % 50) + "\""; break;
                        default: text += "null"; break;
                    }
                }
                text += "}";
            }
            // Every line but the last gets its newline; the last gets one half the time, so both
            // endings are covered.
            if (i + 1 < lines || rng() % 2) text += "\n";
        }
        qj::Encoded e = qj::encode(text, std::nullopt, small_groups(), nullptr);
        std::string blocks = joined(e);
        ASSERT_EQ(qj::decode(views_of(e, blocks), CEILING), text) << text;
    }
}

TEST(QJsonCodec, LineLimitKeepsThatManyLines) {
    const std::string text = "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n";
    std::string limited;
    // A limit of 2 keeps the first two lines with their newlines; the kept text comes back through
    // the pointer, and decode must give that rather than the whole input.
    qj::Encoded e = qj::encode(text, int64_t(2), small_groups(), &limited);
    EXPECT_EQ(limited, "{\"a\":1}\n{\"a\":2}\n");
    std::string blocks = joined(e);
    EXPECT_EQ(qj::decode(views_of(e, blocks), CEILING), limited);
}

TEST(QJsonCodec, StreamingEncoderMatchesTheInMemoryOne) {
    char path[] = "/tmp/qjson_test_XXXXXX";
    // mkstemp replaces the XXXXXX in path in place with a unique name and opens the file it
    // creates.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string& text = INPUTS[5];
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    qj::Encoded s = qj::encode_streaming(path, small_groups());
    std::remove(path);
    qj::Encoded m = qj::encode(text, std::nullopt, small_groups(), nullptr);
    // Only meta, index and the joined blocks are compared between the two encoders; the round trip
    // below covers the rest.
    EXPECT_EQ(s.meta, m.meta);
    EXPECT_EQ(s.index, m.index);
    EXPECT_EQ(joined(s), joined(m));
    std::string blocks = joined(s);
    EXPECT_EQ(qj::decode(views_of(s, blocks), CEILING), text);
}

TEST(QJsonCodec, DecodeStopsAtTheCeiling) {
    qj::Encoded e = qj::encode(INPUTS[4], std::nullopt, small_groups(), nullptr);
    std::string blocks = joined(e);
    // A ceiling of 10 is far below the 64 bytes INPUTS[4] decodes to (four 16-byte lines), so
    // decode must refuse with ValueError.
    EXPECT_THROW(qj::decode(views_of(e, blocks), 10), qh7::ValueError);
}

TEST(QJsonCodec, QueryProjectsEveryStructuredRow) {
    qj::Encoded e = qj::encode(INPUTS[4], std::nullopt, small_groups(), nullptr);
    std::string blocks = joined(e);
    qj::Meta m = qj::parse_meta(e.meta);
    // The column types are copied into an int vector because that is the form parse_index takes
    // them in.
    std::vector<int> types(m.coltypes.begin(), m.coltypes.end());
    std::vector<qj::Entry> entries = qj::parse_index(e.index, m.nrg, m.ncols, types);
    qj::QueryOut out;
    // No predicates and a projection of column 1, the "b" field; the query's cells keep the JSON
    // text, quotes included.
    qj::query(m, entries, blocks, {}, {1}, nullptr, CEILING, out);
    ASSERT_EQ(out.matched, 4u);
    EXPECT_EQ(out.cells, (std::vector<std::string>{"\"x\"", "\"y\"", "\"z\"", "\"w\""}));
    EXPECT_EQ(uint64_t(out.groups_scanned), 2u);

    // the same answer through a caller's block reader, every block read once
    int reads = 0;
    // Returns the slice of the joined blocks at the asked offset and length, counting each call so
    // blocks_read can be checked against it.
    qj::BlockReader reader = [&](qh7::u128 off, qh7::u128 len) {
        ++reads;
        return blocks.substr(size_t(off), size_t(len));
    };
    qj::QueryOut via;
    // The blocks argument is empty here, so every block has to come through the reader.
    qj::query(m, entries, "", {}, {1}, &reader, CEILING, via);
    EXPECT_EQ(via.cells, out.cells);
    EXPECT_EQ(uint64_t(via.blocks_read), uint64_t(reads));
}

TEST(QJsonCodec, LineScanReadsStructuredAndVerbatimLinesInOrder) {
    const std::string text = "{\"a\":1}\nnot json\n{\"a\":\"two\"}\n{\"a\":3}\n";
    qj::Encoded e = qj::encode(text, std::nullopt, small_groups(), nullptr);
    std::string blocks = joined(e);
    qj::Meta m = qj::parse_meta(e.meta);
    // The counts are checked before the scan, as open_scan also does.
    qj::check_counts(m, e.index, e.tmpl, nullptr, nullptr);
    std::vector<int> types(m.coltypes.begin(), m.coltypes.end());
    std::vector<qj::Entry> entries = qj::parse_index(e.index, m.nrg, m.ncols, types);
    qj::ScanOut out;
    // LineStreams is filled in the order template, row modes, verbatim; swapping them would hand
    // the scan the wrong streams.
    qj::LineStreams ls{e.tmpl, e.row_modes, e.verbatim};
    qj::scan_lines(m, entries, blocks, ls, {}, {0}, nullptr, CEILING, out);
    std::vector<std::string> texts;
    for (auto& c : out.cells) texts.push_back(c.null ? "NULL" : c.text);
    // the line that is not JSON has no field "a", so is in the answer as NULL
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "NULL", "two", "3"}));
}

TEST(QJsonCodec, DamagedCountsAreRefused) {
    qj::Encoded e = qj::encode(INPUTS[4], std::nullopt, small_groups(), nullptr);
    qj::Meta m = qj::parse_meta(e.meta);
    struct Case {
        const char* what;
        std::string index, tmpl, row_modes;
    };
    // Each case cuts one stream and keeps the other two whole, so each message can be tied to that
    // one stream.
    const Case cases[] = {
        {"index shorter than its row groups", e.index.substr(0, 1), e.tmpl, e.row_modes},
        {"template does not fit the columns", e.index, e.tmpl.substr(0, 1), e.row_modes},
        {"row modes do not fit the lines", e.index, e.tmpl, e.row_modes.substr(1)},
    };
    for (const Case& c : cases) {
        // A view of this case's own row modes, living only for the iteration that checks it.
        std::string_view modes = c.row_modes;
        try {
            qj::check_counts(m, c.index, c.tmpl, nullptr, &modes);
            // ADD_FAILURE records the acceptance but lets the loop go on to the remaining cases.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const qh7::ValueError& err) {
            // The message must match exactly: the "qjson: damaged archive (" prefix followed by
            // the case's own wording.
            EXPECT_EQ(err.message(), std::string("qjson: damaged archive (") + c.what + ")");
        }
    }
    std::string_view modes = e.row_modes;
    EXPECT_NO_THROW(qj::check_counts(m, e.index, e.tmpl, nullptr, &modes));
}

TEST(QJsonCodec, FieldNamesComeFromTheTemplateElseThePaths) {
    qj::Encoded e = qj::encode(INPUTS[6], std::nullopt, small_groups(), nullptr);
    std::string_view tmpl = e.tmpl, meta = e.meta, paths = e.paths;
    // Nested keys come out joined with a dot, and the template with meta takes precedence over the
    // paths; without the template the paths alone give the names, and without paths, or with empty
    // paths, there are none.
    EXPECT_EQ(qj::field_names_of(&tmpl, &meta, &paths), (std::vector<std::string>{"id", "meta.id"}));
    EXPECT_EQ(qj::field_names_of(nullptr, nullptr, &paths), qj::parse_texts(e.paths));
    EXPECT_TRUE(qj::field_names_of(&tmpl, &meta, nullptr).empty());
    std::string_view none = "";
    EXPECT_TRUE(qj::field_names_of(nullptr, &meta, &none).empty());
}

TEST(QJsonLineCut, BalancedEndIndexesAsAStrDoes) {
    // n is 15; from 0 the "]" inside the quoted string does not close the array, so the end is 13,
    // just past the outer "]" at index 12; from 3 the object closes at index 11, giving 12.
    const std::string s = "[1,{\"a\":\"]\"}] x";
    const size_t n = s.size();
    struct Case {
        qh7::i128 start;
        qh7::i128 end;
    };
    const Case cases[] = {
        {0, 13}, {3, 12}, {qh7::i128(n), qh7::i128(n)}, {qh7::i128(n) + 5, qh7::i128(n)},
        {-qh7::i128(n), 13 - qh7::i128(n)},  // the same walk as from 0, counted from the end
        {-2, 13},  // the walk goes on from the end into the text's start
    };
    for (const Case& c : cases)
        EXPECT_EQ(qj::balanced_end_from(s, n, c.start), c.end) << int64_t(c.start);
    // a string's escape that steps past the start of the text
    EXPECT_THROW(qj::balanced_end_from(s, n, -qh7::i128(n) - 1), qh7::IndexError);
}

TEST(QJsonLineCut, SpansCoverEveryValue) {
    const std::string s = "{\"a\":12,\"b\":[1,2],\"c\":\"x\"}";
    std::vector<qj::Span> spans;
    // Each span is a start and an end past the last byte of one member's value: the array counts
    // as one value and a string keeps its quotes.
    qj::scan_value_spans(s, s.size(), spans);
    std::vector<std::string> values;
    for (auto [a, b] : spans) values.push_back(s.substr(a, b - a));
    EXPECT_EQ(values, (std::vector<std::string>{"12", "[1,2]", "\"x\""}));
}

}  // namespace

namespace {

// An encode's stream set as its caller holds it, by name.
std::vector<std::pair<std::string, std::string>> stream_set(const qj::Encoded& e) {
    // The names are those source_of is asked for, and the order matters: index 1 is the template,
    // which the damage case cuts.
    return {{"meta", e.meta},         {"template", e.tmpl},     {"paths", e.paths}, {"index", e.index},
            {"row_modes", e.row_modes}, {"verbatim", e.verbatim}, {"blocks", joined(e)}};
}

// The set is taken by value, so the caller's set stays whole; erase_if drops every pair with that
// name.
std::vector<std::pair<std::string, std::string>> without(std::vector<std::pair<std::string, std::string>> set,
                                                         const std::string& name) {
    std::erase_if(set, [&](auto& kv) { return kv.first == name; });
    return set;
}

}  // namespace

// A stream set asked by name: the decoder's views (the line streams may be missing, which the
// decoder reports itself), a query's and a line scan's layout (the scan's counts checked first,
// its line streams needed), and the field names.
TEST(QJsonStreams, SetsAreOpenedByName) {
    qj::Encoded e = qj::encode(INPUTS[5], std::nullopt, small_groups(), nullptr);
    auto set = stream_set(e);
    EXPECT_EQ(qj::decode(qj::decode_views(qh7::codec::source_of(set)), CEILING), INPUTS[5]);
    auto bare = without(without(set, "verbatim"), "row_modes");
    qj::StreamViews v = qj::decode_views(qh7::codec::source_of(bare));
    EXPECT_FALSE(v.has_verbatim || v.has_row_modes);
    // With the line streams missing, decode_views still succeeds and clears both flags; only
    // decode reports a missing stream, as a KeyError.
    EXPECT_THROW(qj::decode(v, CEILING), qh7::KeyError);

    qj::QuerySet q = qj::open_query(qh7::codec::source_of(without(set, "blocks")));
    EXPECT_TRUE(q.blocks.empty());
    // Even without blocks the index is read, one entry per row group and column.
    EXPECT_EQ(q.entries.size(), size_t(q.m.nrg * q.m.ncols));
    qj::ScanSet s = qj::open_scan(qh7::codec::source_of(set));
    EXPECT_EQ(s.ls.verbatim, e.verbatim);
    for (const char* name : {"template", "row_modes", "verbatim"}) {
        try {
            qj::open_scan(qh7::codec::source_of(without(set, name)));
            ADD_FAILURE() << name;
        } catch (const qh7::KeyError& err) {
            // The KeyError's message is just the name of the missing stream.
            EXPECT_EQ(err.message(), name);
        }
    }
    auto damaged = set;
    damaged[1].second = damaged[1].second.substr(0, 1);  // the template
    // With the template cut and verbatim also missing, the error is ValueError, not KeyError, so
    // the counts are checked before the line streams are required.
    EXPECT_THROW(qj::open_scan(qh7::codec::source_of(without(damaged, "verbatim"))), qh7::ValueError);

    qj::Encoded nested = qj::encode(INPUTS[6], std::nullopt, small_groups(), nullptr);
    auto named = stream_set(nested);
    EXPECT_EQ(qj::field_names_of(qh7::codec::source_of(named)), (std::vector<std::string>{"id", "meta.id"}));
    EXPECT_EQ(qj::field_names_of(qh7::codec::source_of(without(named, "template"))), qj::parse_texts(nested.paths));
    EXPECT_TRUE(qj::field_names_of(qh7::codec::source_of(without(named, "paths"))).empty());
}

TEST(QJsonStreams, ReportsNameTheirFieldsInOrder) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        text += "{";
        // Fourteen fields, f0 to f13, in each of four lines, so every line shares one template.
        for (int k = 0; k < 14; ++k) text += (k ? ",\"f" : "\"f") + std::to_string(k) + "\":" + std::to_string(i);
        text += "}\n";
    }
    qj::Encoded e = qj::encode(text, std::nullopt, small_groups(), nullptr);
    auto keys = [](const qh7::codec::Fields& f) {
        std::vector<std::string> k;
        for (auto& [name, v] : f) k.push_back(name);
        return k;
    };
    qh7::codec::Fields st = qj::encode_stats(e, 3, false);
    EXPECT_EQ(keys(st), (std::vector<std::string>{"rows", "structured", "verbatim", "columns", "row_groups",
                                                  "row_group", "fields"}));
    // The seventh entry, "fields", holds 12 names ending with "f11", not all 14.
    EXPECT_EQ(std::get<std::vector<std::string>>(st[6].second).size(), 12u);
    EXPECT_EQ(std::get<std::vector<std::string>>(st[6].second)[11], "f11");
    qh7::codec::Fields streaming = qj::encode_stats(e, 3, true);
    // With streaming set, one more entry, "streaming", comes last.
    EXPECT_EQ(keys(streaming).back(), "streaming");
    EXPECT_EQ(keys(qj::meta_fields(qj::parse_meta(e.meta))),
              (std::vector<std::string>{"nlines", "trailing", "ncols", "rg", "n_struct", "nrg", "coltypes"}));
    qj::ScanOut out;
    out.groups_scanned = 1;
    qh7::codec::Fields scan = qj::scan_stats(out, 3, 100);
    EXPECT_EQ(keys(scan), (std::vector<std::string>{"groups_scanned", "total_groups", "groups_skipped", "blocks_read",
                                                    "bytes_read", "total_block_bytes", "matched", "verbatim_lines",
                                                    "lines_read"}));
    // groups_skipped is total_groups less groups_scanned: 3 - 1 = 2.
    EXPECT_EQ(std::get<qh7::u128>(scan[2].second), 2u);
}

// The settings and conditions refused or shaped as the interpreter's callers expect, and a cell
// that does not convert fails with the interpreter's own sentence.
TEST(QJsonStreams, ArgumentsAndCellFailures) {
    const qh7::i128 big = qh7::i128(1) << 63;
    // An empty reason marks a size that must be accepted; there the value must come back
    // unchanged, and a throw would fail because its message is not empty.
    for (auto [asked, why] : std::vector<std::pair<qh7::i128, std::string>>{
             {0, "row group size must be positive"}, {-1, "row group size must be positive"},
             {big, "row group size too large"}, {1, ""}, {big - 1, ""}}) {
        try {
            EXPECT_EQ(qh7::i128(qj::row_group_of(asked)), asked);
            EXPECT_EQ(why, "");
        } catch (const qh7::ValueError& e) {
            EXPECT_EQ(e.message(), why);
        }
    }
    // A float side at infinity; minus_inf is the same side with its sign set.
    qj::Side inf;
    inf.kind = qj::Side::FLT;
    inf.d.kind = qh7::qcol::Decimal::INF;
    qj::Side minus_inf = inf;
    minus_inf.d.neg = true;
    // From -inf to +inf, both sides become OPEN, so the range bounds nothing.
    qj::LinePred open = qj::range_pred(2, minus_inf, inf);
    EXPECT_EQ(open.col, 2u);
    EXPECT_TRUE(open.lo.kind == qj::Side::OPEN && open.hi.kind == qj::Side::OPEN);
    qj::Side strict = inf;
    strict.strict = true;
    EXPECT_EQ(qj::range_pred(0, inf, strict).hi.kind, qj::Side::FLT);  // below +inf leaves it out
    EXPECT_EQ(qj::range_pred(0, inf, inf).lo.kind, qj::Side::FLT);     // from +inf is no open side
    // A default Side given to equal_pred becomes a TEXT value with no text.
    qj::LinePred none = qj::equal_pred(1, qj::Side());
    EXPECT_TRUE(none.eq && none.val.kind == qj::Side::TEXT && none.val.t.empty());

    // The messages follow the interpreter's quoting: single quotes by default, double quotes when
    // the cell holds an apostrophe, and the bytes written out as the expected text shows.
    for (auto [is_float, cell, message] : std::vector<std::tuple<bool, std::string, std::string>>{
             {false, "x", "invalid literal for int() with base 10: 'x'"},
             {true, "it's", "could not convert string to float: \"it's\""},
             {true, "caf\xe9\x85", "could not convert string to float: 'caf\xc3\xa9\\x85'"}})
        EXPECT_EQ(qj::CellError(is_float, cell).message(), message);
}
