// Typed Arrow columns from an archive's cells, without the interpreter: the fast paths of int()
// and float(), which cells they convert themselves and which they hand over (in order), and the
// buffers the columns export.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/qh7_duckdb/qh7_duckdb.hpp"
#include "bindings/qh7_duckdb/qh7_duckdb_rows.hpp"
#include "common/errors.hpp"

namespace ar = qh7::arrow;
using ar::Word;

namespace {

TEST(Qh7DuckdbNumbers, TheFastPathsAnswerOnlyWhatTheyAnswerExactly) {
    struct Case {
        const char* text;
        bool ok;
        int64_t v;
    };
    const Case ints[] = {{"0", true, 0},        {" -12 ", true, -12}, {"1_000", true, 1000},
                         {"+7", true, 7},       {"1__0", false, 0},   {"_1", false, 0},
                         {"9223372036854775807", true, INT64_MAX},   {"9223372036854775808", false, 0},
                         {"1.0", false, 0},     {"", false, 0},       {"0x10", false, 0}};
    for (const Case& c : ints) {
        int64_t v = 0;
        EXPECT_EQ(ar::parse_int_fast(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.v) << c.text;
        }
    }
    double d = 0;
    EXPECT_TRUE(ar::parse_double_fast("0.1", d));
    EXPECT_EQ(d, 0.1);
    EXPECT_TRUE(ar::parse_double_fast("-2.5E-3", d));
    EXPECT_EQ(d, -2.5e-3);
    EXPECT_FALSE(ar::parse_double_fast("nan", d));
    EXPECT_FALSE(ar::parse_double_fast("1_0.5", d));
}

// A scan's rows of `width` cells (nullptr: NULL).
qh7::reader::ScanCells rows_of(size_t width, const std::vector<const char*>& cells) {
    qh7::reader::ScanCells sc;
    sc.rows.width = width;
    for (const char* c : cells) sc.rows.add(c ? c : "", c == nullptr);
    sc.matched = cells.size() / width;
    return sc;
}

struct Slow {
    std::vector<std::string> seen;
    ar::SlowCell fn() {
        return [this](std::string_view t, Word w, bool, ar::Column& col, bool& overflow) {
            seen.emplace_back(t);
            if (t == "huge") {
                overflow = true;
                col.append_int(0);
            } else if (w == Word::INT) {
                col.append_int(-1);
            } else if (w == Word::DOUBLE) {
                col.append_double(-1.0);
            } else {
                throw qh7::ValueError("no text for " + std::string(t));
            }
        };
    }
};

TEST(Qh7DuckdbCells, FastCellsAndTheOnesTheInterpreterConverts) {
    // two columns: a number column with a NULL, an empty text (NULL when typed) and cells only
    // int() judges; a text column with UTF-8 and Latin-1 bytes
    auto sc = rows_of(2, {"1", "a", nullptr, "\xc3\xa9", "", "\xe9", " 2 ", "", "\xd9\xa3", nullptr});
    Slow slow;
    ar::Column ints(ar::Kind::INT64, 5), texts(ar::Kind::UTF8, 5);
    ar::build_from_cells(sc, 0, Word::INT, true, ints, slow.fn());
    ar::build_from_cells(sc, 1, Word::TEXT, true, texts, slow.fn());
    EXPECT_EQ(slow.seen, (std::vector<std::string>{"\xd9\xa3"}));  // an Arabic-Indic digit: int() alone
    ASSERT_EQ(ints.length(), 5u);
    ArrowSchema s{};
    ArrowArray a{};
    ints.export_to(&s, &a);
    EXPECT_STREQ(s.format, "l");
    EXPECT_EQ(a.null_count, 2);
    const int64_t* v = static_cast<const int64_t*>(a.buffers[1]);
    const uint8_t* valid = static_cast<const uint8_t*>(a.buffers[0]);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[3], 2);
    EXPECT_EQ(v[4], -1);
    EXPECT_EQ(valid[0] & 0x1F, 0x19);  // rows 1 and 2 NULL
    a.release(&a);
    s.release(&s);
    texts.export_to(&s, &a);
    EXPECT_STREQ(s.format, "u");
    const int32_t* off = static_cast<const int32_t*>(a.buffers[1]);
    const char* bytes = static_cast<const char*>(a.buffers[2]);
    EXPECT_EQ(std::string(bytes + off[1], size_t(off[2] - off[1])), "\xc3\xa9");
    EXPECT_EQ(std::string(bytes + off[2], size_t(off[3] - off[2])), "\xc3\xa9");  // Latin-1 0xE9 as UTF-8
    EXPECT_EQ(a.null_count, 1);
    a.release(&a);
    s.release(&s);
}

TEST(Qh7DuckdbCells, AnUntypedColumnKeepsTheEmptyTextAndOverflowIsOneErrorAfterEveryCell) {
    auto sc = rows_of(1, {"huge", "", "x1"});
    Slow slow;
    ar::Column col(ar::Kind::INT64, 3);
    try {
        ar::build_from_cells(sc, 0, Word::INT, false, col, slow.fn());
        FAIL() << "no overflow";
    } catch (const qh7::OverflowError& e) {
        EXPECT_STREQ(e.what(), "Python int too large to convert to C long");
    }
    EXPECT_EQ(slow.seen, (std::vector<std::string>{"huge", "", "x1"}));  // every cell met first
    auto texts = rows_of(1, {"a", "\xff\xfe"});
    ar::Column t(ar::Kind::UTF8, 2);
    Slow none;
    ar::build_from_cells(texts, 0, Word::TEXT, false, t, none.fn());
    EXPECT_TRUE(none.seen.empty());
    EXPECT_EQ(t.length(), 2u);
}

TEST(Qh7DuckdbCells, AColumnOfDoublesAndTheFirstErrorIsTheInterpreters) {
    std::string scratch;
    ar::Column d(ar::Kind::FLOAT64, 2);
    EXPECT_TRUE(ar::cell_fast("1e3", false, Word::DOUBLE, true, d, scratch));
    EXPECT_FALSE(ar::cell_fast("infinity", false, Word::DOUBLE, true, d, scratch));
    EXPECT_FALSE(ar::cell_fast("\xd9\xa3", false, Word::DOUBLE, true, d, scratch));
    EXPECT_TRUE(ar::cell_fast("", false, Word::DOUBLE, true, d, scratch));  // typed: NULL
    EXPECT_FALSE(ar::cell_fast("", false, Word::DOUBLE, false, d, scratch));
    EXPECT_EQ(d.length(), 2u);
    auto sc = rows_of(1, {"1", "x"});
    Slow slow;
    ar::Column t(ar::Kind::INT64, 2);
    // the text column's slow path throws: the error is the interpreter's, as it met it
    auto bad = rows_of(1, {"ok"});
    ar::Column text(ar::Kind::UTF8, 1);
    ar::build_from_cells(bad, 0, Word::TEXT, true, text, slow.fn());
    EXPECT_TRUE(slow.seen.empty());
    ar::build_from_cells(sc, 0, Word::INT, true, t, slow.fn());
    EXPECT_EQ(slow.seen, (std::vector<std::string>{"x"}));
}

// The values of an exported column as texts ("NULL" for a NULL).
std::vector<std::string> values(ar::Column& col) {
    ArrowSchema s{};
    ArrowArray a{};
    const ar::Kind kind = col.kind();
    col.export_to(&s, &a);
    const uint8_t* valid = static_cast<const uint8_t*>(a.buffers[0]);
    std::vector<std::string> out;
    for (int64_t i = 0; i < a.length; ++i) {
        if (valid && !(valid[i >> 3] & (1u << (i & 7)))) {
            out.emplace_back("NULL");
        } else if (kind == ar::Kind::INT64) {
            out.push_back(std::to_string(static_cast<const int64_t*>(a.buffers[1])[i]));
        } else if (kind == ar::Kind::FLOAT64) {
            out.push_back(std::to_string(static_cast<const double*>(a.buffers[1])[i]));
        } else {
            const int32_t* off = static_cast<const int32_t*>(a.buffers[1]);
            out.emplace_back(static_cast<const char*>(a.buffers[2]) + off[i], size_t(off[i + 1] - off[i]));
        }
    }
    a.release(&a);
    s.release(&s);
    return out;
}

TEST(Qh7DuckdbCells, AScanHeldByRowsIsConvertedColumnAfterColumn) {
    auto sc = rows_of(2, {"1", "a", "x", "b", nullptr, "\xe9"});
    Slow slow;
    auto cols = ar::build_from_scan(sc, {Word::INT, Word::TEXT}, {1, 1}, 4, slow.fn());
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(slow.seen, (std::vector<std::string>{"x"}));  // the number column's only, before the text's
    EXPECT_EQ(values(cols[0]), (std::vector<std::string>{"1", "-1", "NULL"}));
    EXPECT_EQ(values(cols[1]), (std::vector<std::string>{"a", "b", "\xc3\xa9"}));
}

TEST(Qh7DuckdbColumns, AnExportedColumnIsTakenOnceOrReleasedWithItself) {
    ar::Column col(ar::Kind::INT64, 2);
    col.append_int(5);
    col.append_null();
    ArrowSchema* s = nullptr;
    ArrowArray* a = nullptr;
    {
        ar::ExportedColumn e(col);
        ASSERT_TRUE(e.offered());
        EXPECT_EQ(col.length(), 0u);  // the buffers moved, not copied
        s = e.schema();
        a = e.array();
        EXPECT_EQ(a->length, 2);
        EXPECT_EQ(a->null_count, 1);
        e.schema_taken();
        EXPECT_FALSE(e.offered());
        e.array_taken();
    }
    // the taker's now: still whole after the offer went, freed by the taker's calls
    EXPECT_NE(a->release, nullptr);
    EXPECT_EQ(static_cast<const int64_t*>(a->buffers[1])[0], 5);
    a->release(a);  // a consumer that moved the array out releases it; freeing it then only deletes
    ar::free_array(a);
    ar::free_schema(s);
    ar::free_schema(nullptr);

    ar::Column untaken(ar::Kind::UTF8, 1);
    untaken.append_text("x");
    ar::ExportedColumn e(untaken);  // released when it goes (the leak checker of a sanitizer build sees it)
    EXPECT_STREQ(e.schema()->format, "u");
}

// A column's type from all of its cells: int64 while every cell is a whole number within 64
// bits, float64 while every one is exactly a double, else text; the interpreter judges only the
// forms the fast paths leave.
TEST(Qh7DuckdbTypes, AColumnsKindComesFromEveryCell) {
    std::vector<std::string> asked;
    ar::NumberKind::Judges judges{[&](std::string_view s) {
                                      asked.push_back("int " + std::string(s));
                                      return s == "1_000";
                                  },
                                  [&](std::string_view s) {
                                      asked.push_back("float " + std::string(s));
                                      return s == "1_000";
                                  }};
    struct Case {
        std::vector<const char*> cells;  // nullptr: a cell that is no ASCII text
        ar::Word want;
    } cases[] = {
        {{}, ar::Word::DOUBLE},  // no cell: the archive's word
        {{"1", "-20", "300"}, ar::Word::INT},
        {{"1", "2.5"}, ar::Word::DOUBLE},
        {{"1", "007"}, ar::Word::TEXT},  // no number to read_csv: kept as written
        {{"1", "x", "2"}, ar::Word::TEXT},
        {{"1", nullptr}, ar::Word::TEXT},
        {{"0.1", "12345678901234567890"}, ar::Word::TEXT},  // not exact as a double
    };
    for (const Case& c : cases) {
        ar::NumberKind kind(ar::Word::DOUBLE, judges);
        for (const char* cell : c.cells) {
            if (!cell) {
                kind.other();
                break;
            }
            if (!kind.add(cell)) break;
        }
        EXPECT_EQ(int(kind.result()), int(c.want)) << (c.cells.empty() ? "" : c.cells.back());
    }
    EXPECT_EQ(ar::archive_word("int"), ar::Word::INT);
    EXPECT_EQ(ar::archive_word("dec"), ar::Word::DOUBLE);
    EXPECT_EQ(ar::archive_word("str"), ar::Word::TEXT);
    EXPECT_EQ(ar::traits_word(false, true, true, ar::Word::TEXT), ar::Word::TEXT);
    EXPECT_EQ(ar::traits_word(true, false, true, ar::Word::TEXT), ar::Word::DOUBLE);
    EXPECT_EQ(ar::override_word("float"), ar::Word::DOUBLE);
    EXPECT_EQ(ar::override_word("INT"), ar::Word::TEXT);
    EXPECT_STREQ(ar::duckdb_type(ar::Word::INT), "BIGINT");
    EXPECT_EQ(ar::default_name(12), "c12");
}

// ---------------------------------------------------------------- a caller's rows

// A cell of a caller's row: what the binding tells of it, and whether its text has UTF-8.
struct FakeCell {
    ar::CellLook::Tag tag;
    std::string text;
    bool utf8 = true;
};
FakeCell none() { return {ar::CellLook::NONE, "", true}; }
FakeCell str(const char* t) {
    bool ascii = true;
    for (const char* p = t; *p; ++p) ascii = ascii && uint8_t(*p) < 0x80;
    return {ascii ? ar::CellLook::ASCII : ar::CellLook::TEXT, t, true};
}
FakeCell other(const char* t) { return {ar::CellLook::OTHER, t, true}; }

// The interpreter's side, recording what it was asked.
struct FakeCells {
    using Cell = const FakeCell*;
    static inline std::vector<std::string> asked;
    static const void* address(Cell c) { return c; }
    static ar::CellLook look(Cell c) {
        // a view of the cell's own text, never of a temporary
        return {c->tag, c->tag == ar::CellLook::ASCII ? std::string_view(c->text) : std::string_view(), c->text.empty()};
    }
    static bool utf8_quiet(Cell c, std::string_view& out) {
        out = c->text;
        return c->utf8;
    }
    static std::string_view utf8(Cell c) {
        asked.push_back("utf8 " + c->text);
        if (!c->utf8) throw qh7::ValueError("surrogates not allowed");
        return c->text;
    }
    static void int_slow(Cell c, ar::Column& col, bool& overflow) {
        asked.push_back("int " + c->text);
        if (c->text == "huge") overflow = true;
        else if (c->text != "\xd9\xa3") throw qh7::ValueError("invalid literal for int(): " + c->text);
        col.append_int(c->text == "huge" ? 0 : 3);
    }
    static void double_slow(Cell c, ar::Column& col) {
        asked.push_back("float " + c->text);
        if (c->text != "inf") throw qh7::ValueError("could not convert string to float: " + c->text);
        col.append_double(HUGE_VAL);
    }
    static void text_slow(Cell c, ar::Column& col) {
        asked.push_back("text " + c->text);
        col.append_text(c->text);
    }
};

// Rows of fake cells as the builders take them: a pointer to each row's first cell.
struct Rows {
    std::vector<std::vector<FakeCell>> cells;
    std::vector<std::vector<const FakeCell*>> refs;
    std::vector<const FakeCell**> ptrs;
    explicit Rows(std::vector<std::vector<FakeCell>> c) : cells(std::move(c)) {
        for (auto& r : cells) {
            refs.emplace_back();
            for (const FakeCell& f : r) refs.back().push_back(&f);
        }
        for (auto& r : refs) ptrs.push_back(r.data());
    }
    const std::vector<const FakeCell**>& items() const { return ptrs; }
};

TEST(Qh7DuckdbRows, TheOnePassConvertsWhatItCanAndStopsAtTheFirstCellForTheInterpreter) {
    Rows rows({{str("1"), str("2.5"), str("a")},
               {none(), str(""), str("\xc3\xa9")},
               {str(" 7 "), str("1e3"), str("")}});
    const std::vector<Word> words{Word::INT, Word::DOUBLE, Word::TEXT};
    const std::vector<char> typed{1, 1, 1};
    FakeCells::asked.clear();
    auto cols = ar::fresh_columns(words, 3);
    ASSERT_TRUE(ar::build_row_major<FakeCells>(rows.items(), words, typed, cols));
    EXPECT_TRUE(FakeCells::asked.empty());
    EXPECT_EQ(values(cols[0]), (std::vector<std::string>{"1", "NULL", "7"}));
    EXPECT_EQ(values(cols[1]), (std::vector<std::string>{"2.500000", "NULL", "1000.000000"}));
    EXPECT_EQ(values(cols[2]), (std::vector<std::string>{"a", "\xc3\xa9", ""}));  // text keeps its empty cell

    // each of these needs the interpreter: the pass gives up without asking it anything
    struct Case {
        FakeCell cell;
        Word w;
        bool typed;
    } cases[] = {
        {str("1_0x"), Word::INT, true},   {str("\xd9\xa3"), Word::INT, true}, {other("b'1'"), Word::INT, true},
        {str("inf"), Word::DOUBLE, true}, {str(""), Word::INT, false},       {other("b'x'"), Word::TEXT, true},
        {{ar::CellLook::TEXT, "\xed\xa0\x80", false}, Word::TEXT, true},
    };
    for (const Case& c : cases) {
        Rows one({{c.cell}});
        auto col = ar::fresh_columns({c.w}, 1);
        EXPECT_FALSE(ar::build_row_major<FakeCells>(one.items(), {c.w}, {char(c.typed)}, col)) << c.cell.text;
    }
    EXPECT_TRUE(FakeCells::asked.empty());
}

TEST(Qh7DuckdbRows, ColumnByColumnTheInterpreterJudgesInOrderAndOverflowComesAfterEveryCell) {
    // an empty text in a column `types=` names is converted like any other cell
    Rows rows({{str("1"), str("")}, {str("\xd9\xa3"), other("x")}, {str("huge"), str("\xc3\xa9")}});
    FakeCells::asked.clear();
    ar::Column ints(ar::Kind::INT64, 3), texts(ar::Kind::UTF8, 3);
    try {
        ar::build_column<FakeCells>(rows.items(), 0, Word::INT, false, ints);
        FAIL() << "no overflow";
    } catch (const qh7::OverflowError& e) {
        EXPECT_STREQ(e.what(), "Python int too large to convert to C long");
    }
    ar::build_column<FakeCells>(rows.items(), 1, Word::TEXT, false, texts);
    EXPECT_EQ(FakeCells::asked, (std::vector<std::string>{"int \xd9\xa3", "int huge", "text x", "utf8 \xc3\xa9"}));
    EXPECT_EQ(values(texts), (std::vector<std::string>{"", "x", "\xc3\xa9"}));

    // the first error is the first the column meets; no later cell is asked about
    Rows bad({{str("x")}, {str("y")}});
    FakeCells::asked.clear();
    ar::Column d(ar::Kind::FLOAT64, 2);
    EXPECT_THROW(ar::build_column<FakeCells>(bad.items(), 0, Word::DOUBLE, true, d), qh7::ValueError);
    EXPECT_EQ(FakeCells::asked, (std::vector<std::string>{"float x"}));
    Rows empty_int({{str("")}});
    ar::Column e(ar::Kind::INT64, 1);
    EXPECT_THROW(ar::build_column<FakeCells>(empty_int.items(), 0, Word::INT, false, e), qh7::ValueError);
    Rows lone({{{ar::CellLook::TEXT, "\xed\xa0\x80", false}}});
    ar::Column t(ar::Kind::UTF8, 1);
    EXPECT_THROW(ar::build_column<FakeCells>(lone.items(), 0, Word::TEXT, true, t), qh7::ValueError);
}

TEST(Qh7DuckdbRows, ARowNarrowerThanTheColumnsIsAnIndexError) {
    EXPECT_NO_THROW(ar::check_width(0, 0, 3));  // no rows: nothing is read
    EXPECT_NO_THROW(ar::check_width(2, 3, 3));
    EXPECT_THROW(ar::check_width(2, 2, 3), qh7::IndexError);
}

}  // namespace
