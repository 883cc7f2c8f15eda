// The bridge's rules without pyarrow: the grammar of the sidecar's type texts, which columns
// CSV text holds (and in what form), the exact INT96 reading, and the sidecar's text.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/parquet_bridge/parquet_bridge.hpp"
#include "common/errors.hpp"
#include "common/test_scratch.hpp"

namespace pqb = qh7::pqb;
using pqb::Kind;

namespace {

// Sets only kind, text, unit and the zone flag; every other field keeps its default, so tests
// needing value, decimal128 or float16 set them afterwards.
pqb::TypeInfo type(Kind k, std::string text, std::string unit = "", bool zoned = false) {
    pqb::TypeInfo t;
    t.kind = k;
    t.text = std::move(text);
    t.unit = std::move(unit);
    t.zoned = zoned;
    return t;
}

// Returns the message of the ValueError that f throws, or an empty string when f returns normally;
// any other exception passes through and fails the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const qh7::ValueError& e) {
        return e.what();
    }
    return "";
}

// Each text must parse to a spec naming its factory, with unit, width, precision and scale filled
// only where the text carries them. Width -1 means no fixed width. The zoned timestamps show that
// the zone is not part of the spec and that spaces around the unit are allowed.
TEST(ParquetBridgeTypeTexts, EachTextNamesItsFactory) {
    struct Case {
        const char* text;
        const char* factory;
        std::string unit;
        int width, precision, scale;
    };
    const Case cases[] = {
        {"int64", "int64", "", -1, 0, 0},
        {"double", "float64", "", -1, 0, 0},
        {"halffloat", "float16", "", -1, 0, 0},
        {"bool", "bool_", "", -1, 0, 0},
        {"date32[day]", "date32", "", -1, 0, 0},
        {"timestamp[us]", "timestamp", "us", -1, 0, 0},
        {"timestamp[ns, tz=UTC]", "timestamp", "ns", -1, 0, 0},
        {"timestamp[ ms , tz=x]", "timestamp", "ms", -1, 0, 0},
        {"time32[ms]", "time32", "ms", -1, 0, 0},
        {"time64[ns]", "time64", "ns", -1, 0, 0},
        {"duration[s]", "duration", "s", -1, 0, 0},
        {"fixed_size_binary[16]", "binary", "", 16, 0, 0},
        {"decimal128(10, 2)", "decimal128", "", -1, 10, 2},
        {"decimal256(40, 5)", "decimal256", "", -1, 40, 5},
    };
    for (const Case& c : cases) {
        auto s = pqb::parse_type(c.text);
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->factory, c.factory) << c.text;
        EXPECT_EQ(s->unit, c.unit) << c.text;
        EXPECT_EQ(s->width, c.width) << c.text;
        EXPECT_EQ(s->precision, c.precision) << c.text;
        EXPECT_EQ(s->scale, c.scale) << c.text;
    }
}

// Each text must give no spec: an unknown name; an empty or unknown unit; a unit its type does not
// take (time32 with us, time64 with s); a width that is negative, zero-padded or not digits; a
// zero precision; trailing text; a missing scale; and nested or dictionary texts lacking their
// parts.
TEST(ParquetBridgeTypeTexts, UnknownOrMalformedTextsMakeNone) {
    for (const char* t : {"", "int128", "timestamp[]", "timestamp[ps]", "time32[us]", "time64[s]", "duration[]",
                          "duration[m s]", "fixed_size_binary[-1]", "fixed_size_binary[01]", "fixed_size_binary[x]",
                          "decimal128(0, 2)", "decimal128(10, 2)x", "decimal128(10)", "struct<a: int64>",
                          "list<item: int64>", "dictionary<values=string>"})
        EXPECT_FALSE(pqb::parse_type(t)) << t;
}

// A dictionary's values and indices come back as their inner texts, a zoned timestamp with its
// comma kept whole, and ordered=1 reads as true.
TEST(ParquetBridgeTypeTexts, DictionariesGiveTheirInnerTexts) {
    auto s = pqb::parse_type("dictionary<values=timestamp[us, tz=UTC], indices=int32, ordered=1>");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->factory, "dictionary");
    EXPECT_EQ(s->values, "timestamp[us, tz=UTC]");
    EXPECT_EQ(s->indices, "int32");
    EXPECT_TRUE(s->ordered);
    // ordered=2 still parses, but the factory comes back as "dictionary?" rather than
    // "dictionary".
    s = pqb::parse_type("dictionary<values=string, indices=int8, ordered=2>");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->factory, "dictionary?");  // read, but no type
}

// timestamp_zone takes the text after tz= with surrounding spaces stripped. It gives none for an
// empty zone, another key, or a text that is not a timestamp.
TEST(ParquetBridgeTypeTexts, ZonesAndTheInterpretersStrip) {
    EXPECT_EQ(pqb::timestamp_zone("timestamp[us, tz=Europe/Paris]"), "Europe/Paris");
    EXPECT_EQ(pqb::timestamp_zone("timestamp[us,  tz= +01:00 ]"), "+01:00");
    EXPECT_EQ(pqb::timestamp_zone("timestamp[us]"), std::nullopt);
    EXPECT_EQ(pqb::timestamp_zone("timestamp[us, tz=]"), std::nullopt);
    EXPECT_EQ(pqb::timestamp_zone("timestamp[us, zone=UTC]"), std::nullopt);
    EXPECT_EQ(pqb::timestamp_zone("int64"), std::nullopt);
    // py_strip removes, from both ends, the ASCII, control and non-ASCII spaces the interpreter's
    // strip removes, and only those; inner spaces stay.
    EXPECT_EQ(pqb::py_strip(" \t\x1c a b\xc2\xa0\xe3\x80\x80"), "a b");
    EXPECT_EQ(pqb::py_strip("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // U+200B is no space
    EXPECT_EQ(pqb::py_strip("  "), "");
}

// no_text gives an empty string for a column CSV text can hold and otherwise the reason. A
// dictionary is judged by its value type, but the reason names the dictionary's own text, without
// the nested wording. A dictionary whose values are again a dictionary is refused even when the
// innermost values are strings.
TEST(ParquetBridgeColumns, WhatCsvTextCannotHold) {
    auto dict = [](pqb::TypeInfo v, std::string text) {
        pqb::TypeInfo d = type(Kind::DICTIONARY, std::move(text));
        d.value = std::make_shared<pqb::TypeInfo>(std::move(v));
        return d;
    };
    EXPECT_EQ(pqb::no_text(type(Kind::INTEGER, "int64")), "");
    EXPECT_EQ(pqb::no_text(dict(type(Kind::STRING, "string"), "dictionary<...>")), "");
    EXPECT_EQ(pqb::no_text(type(Kind::NESTED, "struct<a: int64>")),
              "holds struct<a: int64>, whose nested values CSV text cannot hold");
    EXPECT_EQ(pqb::no_text(type(Kind::OTHER, "month_day_nano_interval")),
              "holds month_day_nano_interval, which CSV text cannot hold");
    EXPECT_EQ(pqb::no_text(dict(type(Kind::NESTED, "list<x>"), "D")), "holds D, which CSV text cannot hold");
    EXPECT_EQ(pqb::no_text(dict(dict(type(Kind::STRING, "string"), "E"), "D")), "holds D, which CSV text cannot hold");
}

// text_bounds gives the stored values CSV text can carry and the step between them; date64 steps
// by whole days in milliseconds. Its upper bound is 2932896 days, one below the 2932897 that a
// later test calls past 9999-12-31. The zoned second timestamp's bounds lie one day inside its
// plain range at each end, and a duration has no bounds.
TEST(ParquetBridgeColumns, TextBoundsAndReadTypes) {
    const int64_t day_ms = 86400000;
    auto b = pqb::text_bounds(type(Kind::DATE64, "date64[ms]"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->step, day_ms);
    EXPECT_EQ(b->hi, 2932896 * day_ms);
    b = pqb::text_bounds(type(Kind::TIMESTAMP, "timestamp[s, tz=UTC]", "s", true));
    EXPECT_EQ(b->lo, -62135596800LL + 86400);
    EXPECT_EQ(b->hi, 253402300800LL - 1 - 86400);
    b = pqb::text_bounds(type(Kind::TIME, "time32[ms]", "ms"));
    EXPECT_EQ(b->hi, 86400 * 1000 - 1);
    EXPECT_FALSE(pqb::text_bounds(type(Kind::DURATION, "duration[s]", "s")));
    // read_as chooses how a time column is read when its integer form is wanted: time32 as INT32
    // and time64 as INT64. Otherwise the column is read as itself.
    EXPECT_EQ(pqb::read_as(type(Kind::TIME, "time32[s]", "s"), true), pqb::ReadAs::INT32);
    EXPECT_EQ(pqb::read_as(type(Kind::TIME, "time64[us]", "us"), true), pqb::ReadAs::INT64);
    EXPECT_EQ(pqb::read_as(type(Kind::TIME, "time64[us]", "us"), false), pqb::ReadAs::SELF);
    // A decimal not marked decimal128 is read as a string; setting the flag lets the same text be
    // read as itself.
    pqb::TypeInfo d256 = type(Kind::DECIMAL, "decimal256(40, 5)");
    EXPECT_EQ(pqb::read_as(d256, false), pqb::ReadAs::STRING);
    d256.decimal128 = true;
    EXPECT_EQ(pqb::read_as(d256, false), pqb::ReadAs::SELF);
}

// A table of fixed columns: their types, UTF-8 state and stored integers.
struct FakeColumns : pqb::SourceColumns {
    // One column: its type, whether its binary is UTF-8, and the integers it stores, which give
    // its range and whole-step check.
    struct Col {
        pqb::TypeInfo type;
        bool utf8 = true;
        std::vector<int64_t> values;
    };
    std::vector<Col> cols;
    // Records each range and UTF-8 question in order, so tests see which columns were read and
    // that reading stops at a refusal.
    std::vector<std::string> asked;
    int64_t count() override { return int64_t(cols.size()); }
    pqb::FieldInfo field(int64_t i) override {
        std::string n = "c" + std::to_string(i);
        // Names run c0, c1, and so on, with the quoted form in single quotes; column 1 is the only
        // one reported not nullable.
        return {n, "'" + n + "'", cols[size_t(i)].type, i != 1};
    }
    bool binary_is_utf8(int64_t i) override {
        asked.push_back("utf8 " + std::to_string(i));
        return cols[size_t(i)].utf8;
    }
    std::optional<pqb::Range> storage_range(int64_t i) override {
        asked.push_back("range " + std::to_string(i));
        auto& v = cols[size_t(i)].values;
        // A column with no stored values has no range, which a test uses for a column with no
        // value.
        if (v.empty()) return std::nullopt;
        return pqb::Range{*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
    }
    bool storage_multiples(int64_t i, int64_t step) override {
        // Any value that is not a whole multiple of the step fails, e.g. 1 ms against a day step
        // of 86400000.
        for (int64_t v : cols[size_t(i)].values)
            if (v % step) return false;
        return true;
    }
};

// Integer text is chosen for a date column whose values leave the text bounds (2932897 days) or,
// for date64, are not whole days (1 ms). Whole days in range and an empty timestamp keep their
// text form. Dates and timestamps are asked for their range, binary for UTF-8, and the int64
// column is asked nothing.
TEST(ParquetBridgeColumns, EntriesAndIntegerForms) {
    const int64_t day_ms = 86400000;
    FakeColumns t;
    t.cols = {{type(Kind::DATE32, "date32[day]"), true, {0, 2932897}},          // past 9999-12-31
              {type(Kind::DATE64, "date64[ms]"), true, {day_ms, 2 * day_ms}},  // whole days
              {type(Kind::DATE64, "date64[ms]"), true, {1}},                   // not a whole day
              {type(Kind::TIMESTAMP, "timestamp[us]", "us"), true, {}},        // no value
              {type(Kind::BINARY, "binary"), true, {}},
              {type(Kind::INTEGER, "int64"), true, {}}};
    auto e = pqb::plan_columns(t);
    ASSERT_EQ(e.size(), 6u);
    std::vector<bool> forms;
    for (auto& x : e) forms.push_back(x.integer_text);
    EXPECT_EQ(forms, (std::vector<bool>{true, false, true, false, false, false}));
    EXPECT_FALSE(e[1].nullable);
    EXPECT_EQ(e[3].type, "timestamp[us]");
    EXPECT_EQ(t.asked, (std::vector<std::string>{"range 0", "range 1", "range 2", "range 3", "utf8 4"}));
    EXPECT_EQ(pqb::sidecar_json(e, 2, std::vector<std::string>{"c0", "\xc3\xa9"}),
              "{\"columns\": [{\"name\": \"c0\", \"type\": \"date32[day]\", \"text\": \"integer\"}, "
              "{\"name\": \"c1\", \"type\": \"date64[ms]\", \"nullable\": false}, "
              "{\"name\": \"c2\", \"type\": \"date64[ms]\", \"text\": \"integer\"}, "
              "{\"name\": \"c3\", \"type\": \"timestamp[us]\"}, {\"name\": \"c4\", \"type\": \"binary\"}, "
              "{\"name\": \"c5\", \"type\": \"int64\"}], \"rows\": 2, \"header\": false, "
              "\"cluster_by\": [\"c0\", \"\\u00e9\"]}");
    // With no cluster list, cluster_by is written as null.
    EXPECT_EQ(pqb::sidecar_json({}, 0, std::nullopt), "{\"columns\": [], \"rows\": 0, \"header\": false, \"cluster_by\": null}");
}

// plan_columns throws at the first column CSV cannot hold. Non-UTF-8 binary in c1 is refused
// before the nested c2, and once c1 is UTF-8 the nested c2 is the one refused.
TEST(ParquetBridgeColumns, TheFirstColumnCsvCannotHoldIsRefusedBeforeLaterOnesAreRead) {
    FakeColumns t;
    t.cols = {{type(Kind::INTEGER, "int64"), true, {}}, {type(Kind::BINARY, "binary"), false, {}},
              {type(Kind::NESTED, "list<x>"), true, {}}};
    EXPECT_EQ(refusal([&] { pqb::plan_columns(t); }), "column 'c1' holds binary that is not UTF-8");
    t.cols[1].utf8 = true;
    t.asked.clear();
    EXPECT_EQ(refusal([&] { pqb::plan_columns(t); }), "column 'c2' holds list<x>, whose nested values CSV text cannot hold");
}

// Writing an archive: each step in its turn, the rows read back and compared before the archive
// is written and the sidecar after it; a refusal at any check leaves neither, and no work file.
TEST(ParquetBridgeWrite, TheRowsReadBackBeforeTheArchiveAndTheSidecarAfterIt) {
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> cluster;
        int64_t reader_names = -1;         // the column the reader's error names
        // The columns and rows the reader reports. The table has 2 columns and 3 rows, so {2, 2}
        // loses rows and {1, 3} loses a column.
        std::pair<int64_t, int64_t> back{2, 3};
        int64_t differs = -1;              // the column read back otherwise
        std::string refusal;               // empty: written
        std::string log;
    };
    // The whole order on success with clustering: cluster names checked, sort, integer text on
    // column 0, row count, CSV written, read back, sizes, row count again, each column compared,
    // then compress.
    const std::string sorted = "names sort:c1 int:0 rows csv back size rows same:0 same:1 compress";
    const Case cases[] = {
        {"written, clustered", std::vector<std::string>{"c1"}, -1, {2, 3}, -1, "", sorted},
        {"written", std::nullopt, -1, {2, 3}, -1, "", "int:0 rows csv back size rows same:0 same:1 compress"},
        {"unknown cluster column", std::vector<std::string>{"c1", "x"}, -1, {2, 3}, -1,
         "cluster_by columns not in table: ['x']", "names"},
        {"the reader refuses a column", std::nullopt, 1, {2, 3}, -1,
         "column 'c1' does not read back from its CSV text as int64", "int:0 rows csv back"},
        {"rows lost", std::nullopt, -1, {2, 2}, -1,
         "the table does not read back from its CSV text with its rows and columns", "int:0 rows csv back size rows"},
        {"a column lost", std::nullopt, -1, {1, 3}, -1,
         "the table does not read back from its CSV text with its rows and columns", "int:0 rows csv back size"},
        {"values changed", std::nullopt, -1, {2, 3}, 0,
         "column 'c0' does not read back from its CSV text as the date32[day] values it holds",
         "int:0 rows csv back size rows same:0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        qh7test::TempDir dir;
        const std::string out = dir.at("t.qh7");
        FakeColumns t;
        // Column 0 is a date32 past the text bounds, so it is written as integer text; column 1 is
        // int64 and, as FakeColumns marks column 1, not nullable.
        t.cols = {{type(Kind::DATE32, "date32[day]"), true, {0, 2932897}}, {type(Kind::INTEGER, "int64"), true, {}}};
        std::string log, work;
        // Joins the calls with single spaces so each case's log is one comparable line.
        auto note = [&](const std::string& s) { log += (log.empty() ? "" : " ") + s; };
        pqb::WriteCalls c;
        c.names = [&] {
            note("names");
            return std::vector<std::string>{"c0", "c1"};
        };
        c.sort_by = [&](const std::vector<std::string>& by) { note("sort:" + by.at(0)); };
        c.rows = [&] {
            note("rows");
            return int64_t(3);
        };
        c.integer_text = [&](int64_t i) { note("int:" + std::to_string(i)); };
        c.write_csv = [&](const std::string& csv) {
            note("csv");
            work = csv;
            // The work CSV must be made in the archive's own folder.
            EXPECT_EQ(csv.rfind(dir.path + "/", 0), 0u);  // beside the archive
            std::ofstream(csv) << "rows\n";
        };
        c.read_back = [&](const std::string& csv, const std::string& side) {
            note("back");
            EXPECT_EQ(csv, work);
            EXPECT_EQ(side, "{\"columns\": [{\"name\": \"c0\", \"type\": \"date32[day]\", \"text\": \"integer\"}, "
                            "{\"name\": \"c1\", \"type\": \"int64\", \"nullable\": false}], \"rows\": 3, "
                            "\"header\": false, \"cluster_by\": " +
                                std::string(k.cluster ? "[\"c1\"]" : "null") + "}");
            // -1 means the reader named no column; any other number is the column the refusal
            // names.
            return k.reader_names;
        };
        c.back_size = [&] {
            note("size");
            // The column count is compared first: with one column lost, the row count is never
            // asked again.
            return k.back;
        };
        c.same_column = [&](int64_t i) {
            note("same:" + std::to_string(i));
            return i != k.differs;
        };
        c.compress = [&](const std::string& csv) {
            note("compress");
            EXPECT_EQ(csv, work);
            // The sidecar must not exist yet while the archive is compressed; it is written only
            // after.
            EXPECT_FALSE(dir.has("t.qh7.schema.json"));
            std::ofstream(out) << "archive";
        };
        c.temp_dir = [&] { return dir.path; };
        EXPECT_EQ(refusal([&] { pqb::write_archive(t, out, k.cluster, c); }), k.refusal);
        EXPECT_EQ(log, k.log);
        // On success only the archive and its sidecar remain. On any refusal the folder is empty,
        // so the work CSV and a half-made archive are removed every time.
        EXPECT_EQ(dir.has("t.qh7.schema.json"), k.refusal.empty());
        EXPECT_EQ(dir.entries(), k.refusal.empty() ? 2u : 0u);  // the archive and its sidecar
        EXPECT_TRUE(work.empty() || ::access(work.c_str(), F_OK) != 0);  // the work file gone
    }
}

// csv_error_column reads the digits after "In CSV column #" and gives -1 when the digits or the
// full prefix are missing.
TEST(ParquetBridgeColumns, CsvErrorColumn) {
    EXPECT_EQ(pqb::csv_error_column("In CSV column #3: CSV conversion error"), 3);
    EXPECT_EQ(pqb::csv_error_column("In CSV column #12"), 12);
    EXPECT_EQ(pqb::csv_error_column("In CSV column #x"), -1);
    EXPECT_EQ(pqb::csv_error_column("CSV column #"), -1);
    EXPECT_EQ(pqb::csv_error_column("other"), -1);
}

// A file of leaves and a table of columns: the reads the INT96 reading asks for, and what it sets.
struct FakeInt96 : pqb::Int96Reads {
    // The file's leaves in order; each leaf's index is its position here.
    std::vector<pqb::ParquetLeaf> file;
    // How many leaves each top-level field covers, in field order; {2, 1, 1, 1} puts leaves 0 and
    // 1 under s.
    std::vector<int64_t> spans;
    std::vector<std::string> names;
    // operator[] makes a missing leaf answer no range, as for a column with no value.
    std::map<int64_t, std::optional<pqb::Range>> ms;  // by leaf
    std::map<int64_t, pqb::Range> sub;                // by field
    bool whole_us = true;
    std::vector<std::string> log;
    // Every read is logged in call order, so tests see which leaves were read and which fields
    // were set.
    std::vector<pqb::ParquetLeaf> leaves() override { return file; }
    std::vector<int64_t> field_leaves() override { return spans; }
    int64_t columns() override { return int64_t(names.size()); }
    std::string column_name(int64_t f) override { return names[size_t(f)]; }
    std::optional<pqb::Range> read_ms(int64_t leaf) override {
        log.push_back("ms " + std::to_string(leaf));
        return ms[leaf];
    }
    pqb::Range sub_ms(int64_t f) override { return sub[f]; }
    bool sub_whole_us() override { return whole_us; }
    void set_us(int64_t f) override { log.push_back("us " + std::to_string(f)); }
    void set_ms(int64_t f) override { log.push_back("ms-set " + std::to_string(f)); }
};

pqb::ParquetLeaf leaf(std::string physical, std::string path, int64_t rep = 0) {
    // The name is the part after the last dot, or the whole path when there is none;
    // "s.y.list.element" gives element.
    std::string name = path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1);
    return {std::move(physical), path, name, "'" + name + "'", rep};
}

// Two fields are named at, and each INT96 leaf is matched to the field at its own position: leaf 2
// to field 1 and leaf 3 to field 2. Field 1's range reaches 9999-12-31 with a zero sub-millisecond
// part, so it is set to microseconds. Leaf 3's range needs no change, and the INT64 leaves are
// never read.
TEST(ParquetBridgeInt96, ColumnsOfOneNameAreEachReadByTheirPosition) {
    // s{x, y.list.element} at, at, k
    FakeInt96 r;
    r.file = {leaf("INT64", "s.x"), leaf("INT64", "s.y.list.element", 1), leaf("INT96", "at"), leaf("INT96", "at"),
              leaf("INT64", "k")};
    r.spans = {2, 1, 1, 1};
    r.names = {"s", "at", "at", "k"};
    const int64_t far = 253402214400000LL;  // 9999-12-31, in ms
    r.ms[2] = pqb::Range{0, far};
    r.ms[3] = pqb::Range{0, 1};
    r.sub[1] = pqb::Range{0, 0};
    pqb::exact_int96(r);
    EXPECT_EQ(r.log, (std::vector<std::string>{"ms 2", "us 1", "ms 3"}));
}

// The range's high end lies beyond what nanoseconds hold, so a coarser unit is chosen. Whole
// microseconds give microseconds. An all-zero sub part, or a high end past 9223372036854776 ms
// (just above the int64 maximum over 1000), gives milliseconds. Leftover sub-microsecond parts are
// refused, and a sub part of -1 or 1000000 means the two reads disagree.
TEST(ParquetBridgeInt96, TheUnitThatHoldsTheInstants) {
    const int64_t far = 253402214400000LL;
    struct Case {
        pqb::Range sub;
        bool whole_us;
        int64_t hi;
        std::string want;  // what is set, or the refusal
    };
    const Case cases[] = {
        {{0, 999000}, true, far, "us 0"},
        {{0, 0}, false, far, "ms-set 0"},
        {{0, 0}, true, 9223372036854776LL, "ms-set 0"},  // past the microsecond range
        {{0, 5}, false, far,
         "column 'at' holds INT96 instants with nanoseconds outside the years 1677-2262, which no timestamp unit holds"},
        {{-1, 0}, true, far, "column 'at' holds INT96 instants that its nanosecond and millisecond reads do not agree on"},
        {{0, 1000000}, true, far,
         "column 'at' holds INT96 instants that its nanosecond and millisecond reads do not agree on"},
    };
    for (const Case& c : cases) {
        FakeInt96 r;
        r.file = {leaf("INT96", "at")};
        r.spans = {1};
        r.names = {"at"};
        r.ms[0] = pqb::Range{0, c.hi};
        r.sub[0] = c.sub;
        r.whole_us = c.whole_us;
        std::string got = refusal([&] { pqb::exact_int96(r); });
        // When nothing is refused, the last set call is the answer.
        if (got.empty()) got = r.log.back();
        EXPECT_EQ(got, c.want);
    }
}

// A leaf with no values, and one within ±9223372036854 ms (the int64 nanosecond span in
// milliseconds), needs no change. The leaves under s and the one with rep 1 are never read.
// Renaming the first field means the leaf's column cannot be found, and that is refused.
TEST(ParquetBridgeInt96, InstantsTheNanosecondReadHoldsAndNestedOnesAreLeft) {
    FakeInt96 r;
    r.file = {leaf("INT96", "at"), leaf("INT96", "s.at"), leaf("INT96", "l", 1)};
    r.spans = {1, 1, 1};
    r.names = {"at", "s", "l"};
    r.ms[0] = std::nullopt;  // no value
    pqb::exact_int96(r);
    EXPECT_EQ(r.log, (std::vector<std::string>{"ms 0"}));
    r.ms[0] = pqb::Range{-9223372036854LL, 9223372036854LL};
    r.log.clear();
    pqb::exact_int96(r);
    EXPECT_EQ(r.log, (std::vector<std::string>{"ms 0"}));
    r.names = {"other", "s", "l"};
    EXPECT_EQ(refusal([&] { pqb::exact_int96(r); }),
              "column 'at' holds INT96 instants whose column the read table does not show where the file has it");
}

}  // namespace

namespace {

// split_ext splits as the interpreter does. Leading dots of the last part never start an
// extension, a dot in a folder name is ignored, a trailing dot is an extension of its own, and
// case is kept.
TEST(ParquetBridgeCommand, ExtensionsAsTheInterpreterSplitsThem) {
    struct Case {
        const char* path;
        const char* root;
        const char* ext;
    };
    const Case cases[] = {{"t.parquet", "t", ".parquet"}, {"a/b.c/t", "a/b.c/t", ""}, {".hidden", ".hidden", ""},
                          {"..x", "..x", ""},        {"d/.a.orc", "d/.a", ".orc"}, {"t.", "t", "."},
                          {"a.b.ORC", "a.b", ".ORC"}, {"", "", ""},              {"/x/", "/x/", ""}};
    for (const Case& c : cases) {
        auto [root, ext] = pqb::split_ext(c.path);
        EXPECT_EQ(root, c.root) << c.path;
        EXPECT_EQ(ext, c.ext) << c.path;
    }
    EXPECT_EQ(pqb::lower_ascii(".ORC"), ".orc");
    // take_cluster_by removes the flag and its value from the words and splits the value on
    // commas, keeping empty names. When the flag has no value, it gives no cluster.
    auto a = pqb::take_cluster_by({"p", "to", "--cluster-by", "a,,b", "t.parquet"});
    EXPECT_EQ(a.rest, (std::vector<std::string>{"p", "to", "t.parquet"}));
    EXPECT_EQ(*a.cluster, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_FALSE(pqb::take_cluster_by({"p", "to", "--cluster-by"}).cluster);
}

TEST(ParquetBridgeCommand, DefaultOutputsClusteringAndWorkFiles) {
    // "to" replaces the extension with .qh7, or appends it when there is none, as for a hidden
    // name; "from" appends .csv to the whole name.
    EXPECT_EQ(pqb::default_output("to", "d/t.v1.parquet"), "d/t.v1.qh7");
    EXPECT_EQ(pqb::default_output("to", "d.x/.hidden"), "d.x/.hidden.qh7");
    EXPECT_EQ(pqb::default_output("from", "t.qh7"), "t.qh7.csv");

    // Cluster names present in the table pass in any order. Missing ones are listed in their given
    // order in the interpreter's list form, with double quotes around a name holding a single
    // quote.
    pqb::check_cluster_by({"region", "day"}, {"day", "region"});
    try {
        pqb::check_cluster_by({"region"}, {"x", "region", "it's"});
        ADD_FAILURE();
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message(), "cluster_by columns not in table: ['x', \"it's\"]");
    }

    char tmpl[] = "/tmp/pqbXXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    bool fell_back = false;
    // work_beside makes the work file in the archive's folder, named after the archive with the
    // suffix, and the fallback is not called.
    std::string w = pqb::work_beside(dir + "/t.qh7", ".qh7csv", [&] {
        fell_back = true;
        return dir;
    });
    EXPECT_FALSE(fell_back);
    EXPECT_EQ(w.rfind(dir + "/", 0), 0u);
    EXPECT_NE(w.find("t.qh7.qh7csv"), std::string::npos);
    ::unlink(w.c_str());
    // a folder that takes no new file: the fallback's
    std::string other = pqb::work_beside(dir + "/none/t.qh7", ".qh7csv", [&] {
        fell_back = true;
        return dir;
    });
    EXPECT_TRUE(fell_back);
    EXPECT_EQ(other.rfind(dir + "/", 0), 0u);
    ::unlink(other.c_str());
    ::rmdir(dir.c_str());
}

// The work file goes when its section ends, also by an error; no path, nothing removed.
TEST(ParquetBridgeCommand, TheWorkFileGoesWithItsSection) {
    char tmpl[] = "/tmp/pqbXXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    // The file exists once work_beside returns, so the guard below has a real file to remove.
    std::string w = pqb::work_beside(dir + "/t.qh7", ".parqcsv", [&] { return dir; });
    ASSERT_EQ(::access(w.c_str(), F_OK), 0);
    try {
        // The guard removes the file when its scope ends, here by the thrown error; a guard with
        // no path removes nothing.
        pqb::RemoveAtEnd guard{w};
        throw qh7::ValueError("the check refused it");
    } catch (const qh7::ValueError&) {
    }
    EXPECT_NE(::access(w.c_str(), F_OK), 0);
    { pqb::RemoveAtEnd none; }
    EXPECT_EQ(::rmdir(dir.c_str()), 0);  // nothing else was left
}

// A string array as Arrow lays it out: the cells (nullopt: NULL) behind a validity bitmap.
struct Strings {
    // One bit per cell, lowest bit first. For cells {"1", null, "-20"}: validity 0b101, offsets
    // {0, 1, 1, 4}, bytes "1-20".
    std::vector<uint8_t> validity;
    std::vector<int32_t> offsets{0};
    std::string bytes;
    explicit Strings(const std::vector<std::optional<std::string>>& cells) {
        // Rounds up to whole bytes, e.g. 9 cells need 2 bytes.
        validity.assign((cells.size() + 7) / 8, 0);
        for (size_t i = 0; i < cells.size(); ++i) {
            if (cells[i]) {
                validity[i >> 3] |= uint8_t(1u << (i & 7));
                bytes += *cells[i];
            }
            // A NULL cell adds an offset equal to the previous one, giving it zero length.
            offsets.push_back(int32_t(bytes.size()));
        }
    }
    pqb::TextChunk chunk(int64_t offset, int64_t length) const {
        // The chunk holds raw pointers into this object, so the Strings must outlive each chunk
        // made from it.
        return {validity.data(), offsets.data(), bytes.data(), offset, length};
    }
};

// Integers alone give INT64, any decimal makes the column FLOAT64, and anything else gives TEXT. A
// leading zero (03795) counts as no number, so the text is kept as written. NULL cells are
// skipped, and a column of only NULLs is TEXT.
TEST(ParquetBridgeTyping, TextCellsTakeTheOneTypingRule) {
    using I = pqb::Inferred;
    struct Case {
        std::vector<std::optional<std::string>> cells;
        I want;
    } cases[] = {
        {{"1", std::nullopt, "-20"}, I::INT64},
        {{"1", "2.5"}, I::FLOAT64},
        {{"03795", "1"}, I::TEXT},  // no number's form: kept as written
        {{"1", "x"}, I::TEXT},
        {{std::nullopt, std::nullopt}, I::TEXT},  // nothing to type by
    };
    for (const Case& c : cases) {
        Strings s(c.cells);
        EXPECT_EQ(int(pqb::infer_text({s.chunk(0, int64_t(c.cells.size()))})), int(c.want));
    }
    // chunks with offsets into their arrays: only their own cells count
    Strings a({"x", "1", "2"}), b({"3", "4.5", "y"});
    // The chunks hold 1, 2 and 3, so INT64. Adding 4.5 gives FLOAT64, and adding y instead gives
    // TEXT; the x before offset 1 never counts.
    EXPECT_EQ(int(pqb::infer_text({a.chunk(1, 2), b.chunk(0, 1)})), int(I::INT64));
    EXPECT_EQ(int(pqb::infer_text({a.chunk(1, 2), b.chunk(0, 2)})), int(I::FLOAT64));
    EXPECT_EQ(int(pqb::infer_text({a.chunk(1, 2), b.chunk(1, 2)})), int(I::TEXT));
}

// The command's roads, with the interpreter's side recorded: what each word list calls, prints
// and answers.
struct Command {
    std::vector<std::string> log;
    // Every call logs one line. to_qh7 answers a fixed report, and from_qh7 answers the given
    // output or the source plus .csv.
    pqb::CommandCalls calls() {
        pqb::CommandCalls c;
        c.check_words = [this](const std::vector<std::string>& w) {
            std::string line = "check";
            for (auto& s : w) line += " " + s;
            log.push_back(line);
        };
        c.refuse_same_file = [this](const std::string& src, const std::optional<std::string>& out,
                                    const std::string& fallback) {
            log.push_back("same " + src + " " + (out ? *out : "(" + fallback + ")"));
        };
        c.to_qh7 = [this](const std::string& src, const std::optional<std::string>& out,
                          const std::optional<std::vector<std::string>>& cluster) {
            std::string line = "to " + src + " " + (out ? *out : "-");
            if (cluster)
                for (auto& n : *cluster) line += " [" + n + "]";
            log.push_back(line);
            // The ratio is 9876543 / 2000000 = 4.938..., printed as 4.94x.
            return pqb::ToReport{"o.qh7", 1234567, 12, 9876543, 2000000, 9876543 / 2000000.0};
        };
        c.from_qh7 = [this](const std::string& src, const std::optional<std::string>& out) {
            log.push_back("from " + src + " " + (out ? *out : "-"));
            return out ? *out : src + ".csv";
        };
        c.print = [this](const std::string& line) { log.push_back("print " + line); };
        return c;
    }
};

// Too few words print the usage and give 2 after only the word check. An unknown verb also reaches
// the same-file check, with x.csv as its fallback, before the usage. A run gives 0 and prints
// counts with thousands commas; the same-file fallback matches default_output.
TEST(ParquetBridgeCommand, EachWordListTakesItsRoad) {
    const std::string usage = std::string("print ") + pqb::USAGE;
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::vector<std::string> log;
    } cases[] = {
        {{"pb"}, 2, {"check", usage}},
        {{"pb", "to"}, 2, {"check to", usage}},
        {{"pb", "convert", "x"}, 2, {"check convert x", "same x (x.csv)", usage}},
        {{"pb", "to", "t.parquet"},
         0,
         {"check to t.parquet", "same t.parquet (t.qh7)", "to t.parquet -",
          "print t.parquet -> o.qh7: 1,234,567 rows x 12 cols  parquet 9,876,543 -> qh7 2,000,000  (4.94x)"}},
        {{"pb", "to", "t.parquet", "--cluster-by", "a,b", "x.qh7"},
         0,
         {"check to t.parquet --cluster-by a,b x.qh7", "same t.parquet x.qh7", "to t.parquet x.qh7 [a] [b]",
          "print t.parquet -> o.qh7: 1,234,567 rows x 12 cols  parquet 9,876,543 -> qh7 2,000,000  (4.94x)"}},
        {{"pb", "from", "t.qh7"},
         0,
         {"check from t.qh7", "same t.qh7 (t.qh7.csv)", "from t.qh7 -",
          "print t.qh7 -> t.qh7.csv (value-exact table CSV)"}},
        {{"pb", "from", "t.qh7", "back.csv"},
         0,
         {"check from t.qh7 back.csv", "same t.qh7 back.csv", "from t.qh7 back.csv",
          "print t.qh7 -> back.csv (value-exact table CSV)"}},
    };
    for (const Case& c : cases) {
        Command cmd;
        EXPECT_EQ(pqb::run_command(c.argv, cmd.calls()), c.status) << c.argv.size();
        EXPECT_EQ(cmd.log, c.log);
    }
}

TEST(ParquetBridgeCommand, AFolderIsRefusedBeforeAnythingIsReadAndAMistakeEndsTheRun) {
    qh7test::TempDir d;
    // A folder is made where the source file is expected.
    d.dir("t.parquet");
    Command cmd;
    try {
        pqb::run_command({"pb", "to", d.at("t.parquet")}, cmd.calls());
        ADD_FAILURE() << "a folder was read";
    } catch (const qh7::OSError& e) {
        // The refusal is an OSError with EISDIR that carries the folder's path.
        EXPECT_EQ(e.err, EISDIR);
        EXPECT_EQ(e.filename, d.at("t.parquet"));
    }
    EXPECT_EQ(cmd.log.size(), 2u);  // checked, and no call after the same-file check
    Command help;
    auto calls = help.calls();
    // An error from the word check ends the run before anything else is called, so nothing is
    // logged.
    calls.check_words = [](const std::vector<std::string>&) { throw qh7::ValueError("help"); };
    EXPECT_THROW(pqb::run_command({"pb", "-h"}, calls), qh7::ValueError);
    EXPECT_TRUE(help.log.empty());
}

// A type that answers the tests it is given as true, recording every question.
struct FakeType final : pqb::TypeProbe {
    std::string name;
    std::vector<std::string> holds;
    bool ext = false;
    std::string tz_unit = "us";
    bool tz = false;
    std::shared_ptr<FakeType> values;
    // Shared by a test and every copy, including those value_type hands out, so all questions land
    // in one list.
    std::vector<std::string>* asked;
    std::string text() override { return name; }
    bool extension() override { return ext; }
    // Logs the test's name and answers true only for the tests listed in holds.
    bool is(const char* test) override {
        asked->push_back(test);
        return std::find(holds.begin(), holds.end(), test) != holds.end();
    }
    // Gives a fresh copy of values for each call.
    std::unique_ptr<pqb::TypeProbe> value_type() override { return std::make_unique<FakeType>(*values); }
    std::string unit() override { return tz_unit; }
    bool zoned() override { return tz; }
};

// describe asks its tests in a fixed order and takes the first that holds. Both fixed-size and
// plain binary give BINARY, and is_null is asked before is_nested. When no test holds, the kind is
// OTHER.
TEST(ParquetBridgeTypes, ATypeIsTheFirstKindItsTestsGive) {
    std::vector<std::string> asked;
    auto fake = [&](std::string name, std::vector<std::string> holds) {
        FakeType t;
        t.name = std::move(name);
        t.holds = std::move(holds);
        t.asked = &asked;
        return t;
    };
    struct Case {
        std::vector<std::string> holds;
        Kind want;
    } cases[] = {
        {{"is_integer"}, Kind::INTEGER},
        {{"is_large_string"}, Kind::STRING},
        {{"is_large_binary"}, Kind::BINARY},
        {{"is_fixed_size_binary", "is_binary"}, Kind::BINARY},  // the first test that holds
        {{"is_nested"}, Kind::NESTED},
        {{"is_null", "is_nested"}, Kind::NULLTYPE},
        {{}, Kind::OTHER},
    };
    for (const Case& c : cases) {
        FakeType t = fake("t", c.holds);
        EXPECT_EQ(int(pqb::describe(t).kind), int(c.want)) << (c.holds.empty() ? "" : c.holds[0]);
    }
    // an extension type is OTHER whatever it stores: none of its tests is asked
    FakeType ext = fake("uuid", {"is_fixed_size_binary"});
    // Marked as an extension, the type is OTHER before any test is asked.
    ext.ext = true;
    asked.clear();
    EXPECT_EQ(int(pqb::describe(ext).kind), int(Kind::OTHER));
    EXPECT_TRUE(asked.empty());

    // A timestamp carries its text, its unit and whether it is zoned.
    FakeType ts = fake("timestamp[ns, tz=UTC]", {"is_timestamp"});
    ts.tz_unit = "ns";
    ts.tz = true;
    pqb::TypeInfo i = pqb::describe(ts);
    EXPECT_EQ(i.text, "timestamp[ns, tz=UTC]");
    EXPECT_EQ(i.unit, "ns");
    EXPECT_TRUE(i.zoned);
    // describe marks float16 for a half float, and decimal128 stays false for a decimal256 text.
    FakeType half = fake("halffloat", {"is_floating", "is_float16"});
    EXPECT_TRUE(pqb::describe(half).float16);
    FakeType dec = fake("decimal256(40, 5)", {"is_decimal"});
    EXPECT_FALSE(pqb::describe(dec).decimal128);

    // A dictionary is described with its value type as a TypeInfo of its own; its kind and unit
    // come from the values.
    FakeType dict = fake("dictionary<values=time32[s], indices=int8, ordered=0>", {"is_dictionary"});
    dict.values = std::make_shared<FakeType>(fake("time32[s]", {"is_time"}));
    dict.values->tz_unit = "s";
    pqb::TypeInfo d = pqb::describe(dict);
    ASSERT_TRUE(d.value);
    EXPECT_EQ(int(d.value->kind), int(Kind::TIME));
    EXPECT_EQ(d.value->unit, "s");
    // A time32[s] value type has narrow storage, while the dictionary's own TypeInfo keeps an
    // empty unit.
    EXPECT_TRUE(pqb::narrow_storage(*d.value));
    EXPECT_TRUE(d.unit.empty());  // a dictionary's own kind has no unit
}

}  // namespace
