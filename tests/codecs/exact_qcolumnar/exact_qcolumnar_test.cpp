// The queryable columnar codec's steps around its block core, without the interpreter: the
// settings it refuses, the input read, the size-trial forms, the bloom stream over fake
// columns, and a query's whole run over an encoded table (header told, range reader, stats).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codecs/exact_qcolumnar/exact_qcolumnar_streams.hpp"
#include "common/errors.hpp"
#include "common/xz.hpp"
#include "common/test_scratch.hpp"

namespace qc = qh7::qcol;

namespace {

// row_group_of returns the asked size unchanged from 1 up to UINT64_MAX. One past that, and an
// absent value, are both OverflowError "row group size too large". Zero and negatives are
// ValueError. kind names the catch each case must land in.
TEST(QColumnarSettings, RowGroupIsCheckedAsAsked) {
    struct Case {
        std::optional<qh7::i128> asked;
        int kind;  // 0 accepted, 1 OverflowError, 2 ValueError
        const char* message;
    };
    const Case cases[] = {
        {qh7::i128(1), 0, ""},
        {qh7::i128(16384), 0, ""},
        {qh7::i128(UINT64_MAX), 0, ""},
        {qh7::i128(UINT64_MAX) + 1, 1, "row group size too large"},
        {std::nullopt, 1, "row group size too large"},
        {qh7::i128(0), 2, "row group size must be positive"},
        {qh7::i128(-5), 2, "row group size must be positive"},
    };
    for (const Case& c : cases) {
        try {
            uint64_t r = qc::row_group_of(c.asked);
            EXPECT_EQ(c.kind, 0);
            // Only accepted cases reach this line, and each of them holds a value, so the
            // dereference is defined.
            EXPECT_EQ(qh7::i128(r), *c.asked);
        } catch (const qh7::OverflowError& e) {
            EXPECT_EQ(c.kind, 1);
            EXPECT_EQ(e.message(), c.message);
        } catch (const qh7::ValueError& e) {
            EXPECT_EQ(c.kind, 2);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// A traits stream of up to TRAITS_STORED_MAX bytes is stored after the blocks. One byte more and
// only "blocks" is stored.
TEST(QColumnarSettings, SmallTraitsAreStoredAsTheyAre) {
    qc::Encoded e;
    e.traits.assign(qc::TRAITS_STORED_MAX, 'x');
    EXPECT_EQ(qc::stored_streams(e), (std::vector<std::string>{"blocks", "traits"}));
    e.traits.push_back('x');
    EXPECT_EQ(qc::stored_streams(e), (std::vector<std::string>{"blocks"}));
}

// A column of numbers and infinity words is DOUBLE to DuckDB only when a number comes before its
// first such word; read in two parts, the merge of the parts in order says what one reading does.
TEST(QColumnarTraits, InfinityWordsBesideNumbersAreADoubleOnlyAfterANumber) {
    struct Case {
        std::vector<const char*> cells;  // nullptr: a NULL cell
        bool num_inf;
    };
    const Case cases[] = {
        {{"6", "inf", "7"}, true},
        {{"6", "-inf", "-inf"}, true},
        {{"nan", "inf", "7"}, true},
        {{"inf", "6"}, false},
        {{"-Infinity", "6.5"}, false},
        {{"inf", "nan", "6"}, false},
        {{"inf", nullptr, "6"}, false},
        {{nullptr, "6", "inf"}, true},
    };
    // TR_NUM_INF is the trait under test; a case expects it when a number comes before the first
    // infinity word. "nan" counts as such a number: nan, inf, 7 is true, while inf, nan, 6 is
    // false.
    auto bit = [](const qc::ColTraits& t) { return bool(t.bits() & qc::core::TR_NUM_INF); };
    for (const Case& c : cases) {
        std::string seen;
        for (const char* cell : c.cells) seen += std::string(cell ? cell : "NULL") + " ";
        qc::ColTraits all;
        // add takes a NULL flag and the text; a NULL cell passes an empty text.
        for (const char* cell : c.cells) all.add(cell == nullptr, cell ? cell : "");
        EXPECT_EQ(bit(all), c.num_inf) << seen;
        // Each cut from 1 to size-1 splits the cells into a head [0, cut) and a tail [cut, size),
        // and merging the tail into the head must give the single-reading bit. For 6, inf, 7 cut
        // at 1, the tail alone starts with inf, yet the merge stays true because the head saw 6
        // first.
        for (size_t cut = 1; cut < c.cells.size(); ++cut) {
            qc::ColTraits head, tail;
            for (size_t i = 0; i < c.cells.size(); ++i)
                (i < cut ? head : tail).add(c.cells[i] == nullptr, c.cells[i] ? c.cells[i] : "");
            head.merge(tail);
            EXPECT_EQ(bit(head), c.num_inf) << seen << "cut at " << cut;
        }
    }
}

// A first row of a decimal over whole numbers past 64 bits is the header (they are an integer type
// to DuckDB); a stream written before whole numbers were recorded keeps calling it a row.
TEST(QColumnarTraits, WholeNumbersPastSixtyFourBitsAreTheirOwnType) {
    struct Case {
        std::vector<std::vector<std::string_view>> rows;
        int header;
    };
    const Case cases[] = {
        {{{"0.5", "x"}, {"12345678901234567890", "y"}, {"1", "z"}}, 1},
        {{{"1e3", "x"}, {"12345678901234567890", "y"}}, 1},
        {{{"5", "x"}, {"12345678901234567890", "y"}}, 0},
        {{{"-0", "x"}, {"-12345678901234567890", "y"}}, 0},
        {{{"0.5", "x"}, {"12345678901234567890", "y"}, {"1e3", "z"}}, 0},
        {{{"0.5", "x"}, {"7", "y"}}, 1},
    };
    for (const Case& c : cases) {
        // Two columns. The second argument of add_row marks the first row, the one traits_header
        // rules on.
        qc::CellTraits t(2);
        for (size_t i = 0; i < c.rows.size(); ++i) t.add_row(c.rows[i], i == 0);
        std::string s = t.stream();
        // traits_header gives 1 when the first row is a header and 0 when it is data. 0.5 or 1e3
        // over a 20-digit whole number is a header, 5 or -0 over one is not, and a later 1e3 in
        // the column makes 0.5 a row again.
        EXPECT_EQ(qc::core::traits_header(s, 2), c.header) << c.rows[0][0] << " over " << c.rows[1][0];
        // Clears TR_WHOLE from bytes 1 to 4, as a stream written without whole-number traits would
        // hold them. Every case with a second row of 20 or more characters then reads as 0, while
        // 0.5 over 7 stays a header.
        for (size_t i = 1; i < 5; ++i) s[i] = char(uint8_t(s[i]) & ~qc::core::TR_WHOLE);
        const bool past_64 = c.rows[1][0].size() >= 20;
        EXPECT_EQ(qc::core::traits_header(s, 2), past_64 ? 0 : c.header) << "earlier stream, " << c.rows[0][0];
    }
}

// The variable is unset first so the environment running the test cannot change the default, which
// must lie in 1 to 8. A number is taken as given and a word is a ValueError. The variable is unset
// again at the end so no later test sees it.
TEST(QColumnarSettings, WorkerCountFromTheEnvironment) {
    const char* var = "QH7_QCOL_TEST_WORKERS";
    ::unsetenv(var);
    long long dflt = qc::worker_count(var);
    EXPECT_GE(dflt, 1);
    EXPECT_LE(dflt, 8);
    ::setenv(var, "3", 1);
    EXPECT_EQ(qc::worker_count(var), 3);
    ::setenv(var, "many", 1);
    EXPECT_THROW(qc::worker_count(var), qh7::ValueError);
    ::unsetenv(var);
}

// 20,000 lines of "i,a" make a file of 148,890 bytes. A buffer of exactly in.size() bytes takes it
// in one read, which returns the full length and leaves rest empty.
TEST(QColumnarInput, ReadsTheWholeFileOnce) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",a\n";
    qh7test::TempFile f(text);
    qc::InputFile in(f.path);
    ASSERT_EQ(in.size(), text.size());
    std::string buf(in.size(), '\0'), rest;
    EXPECT_EQ(in.read(buf.data(), rest), text.size());
    EXPECT_EQ(buf, text);
    EXPECT_TRUE(rest.empty());
}

// The OSError carries ENOENT and the exact path given to the constructor.
TEST(QColumnarInput, MissingFileIsAnOSErrorNamingIt) {
    qh7test::TempDir d;
    try {
        qc::InputFile in(d.at("absent.csv"));
        FAIL() << "opened a missing file";
    } catch (const qh7::OSError& e) {
        EXPECT_EQ(e.err, ENOENT);
        EXPECT_EQ(e.filename, d.at("absent.csv"));
    }
}

// A folder given as the input (the JSON-lines encoder reads through InputFile too) is refused
// as the folder it is, naming it.
TEST(QColumnarInput, FolderIsAnOSErrorNamingIt) {
    // The try covers both the constructor and the read, so whichever step refuses the folder must
    // report EISDIR and the folder's path.
    qh7test::TempDir d;
    try {
        qc::InputFile in(d.path);
        std::string rest;
        char buf[1];
        in.read(buf, rest);
        FAIL() << "read a folder as a file";
    } catch (const qh7::OSError& e) {
        EXPECT_EQ(e.err, EISDIR);
        EXPECT_EQ(e.filename, d.path);
    }
}

// In the pair, first must be an xz stream that decompresses to the payload, and second must be
// non-empty. A flag already set to true makes block_forms give up and return nothing.
TEST(QColumnarTrials, BlockFormsDecodeBackOrAreGivenUp) {
    std::string payload;
    for (int i = 0; i < 3000; ++i) payload += "row " + std::to_string(i % 97) + "\n";
    auto forms = qc::block_forms(payload, 6, nullptr);
    ASSERT_TRUE(forms);
    EXPECT_EQ(qh7::xz::decompress(forms->first), payload);
    EXPECT_FALSE(forms->second.empty());
    std::atomic<bool> raised{true};
    EXPECT_FALSE(qc::block_forms(payload, 6, &raised));
}

// compress_many with one worker is the reference. With a bound of UINT64_MAX >> 1, compress_within
// must give the same outputs in the same order with 1 or 3 workers; with a bound of 10 it gives
// up.
TEST(QColumnarTrials, CompressWithinGivesUpPastItsBound) {
    std::vector<std::string> texts;
    for (int b = 0; b < 6; ++b) {
        std::string t;
        for (int i = 0; i < 2000; ++i) t += std::to_string(i * (b + 3)) + ";";
        texts.push_back(t);
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<std::string> all = qc::compress_many(views, 6, 1, false);
    for (long workers : {1L, 3L}) {
        auto within = qc::compress_within(views, 6, workers, UINT64_MAX >> 1);
        ASSERT_TRUE(within);
        EXPECT_EQ(*within, all);
        EXPECT_FALSE(qc::compress_within(views, 6, workers, 10));
    }
}

// Columns as the fake gives them, with every slice asked for recorded.
struct FakeColumns {
    // cols[c] holds column c's cells, and asked logs each [lo, hi) slice the code under test
    // requests, in request order.
    std::vector<std::vector<std::string>> cols;
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    // The length and slice callbacks capture this, so the FakeColumns must outlive the ColumnCells
    // it returns. Each slice is a copy of cells lo to hi.
    qc::ColumnCells cells() {
        return {[this](size_t c) { return uint64_t(cols[c].size()); },
                [this](size_t c, uint64_t lo, uint64_t hi) {
                    asked.push_back({lo, hi});
                    return std::vector<std::string>(cols[c].begin() + long(lo), cols[c].begin() + long(hi));
                }};
    }
};

TEST(QColumnarBloom, StreamHoldsEveryCellOfItsGroups) {
    FakeColumns f;
    std::vector<std::string> a, b;
    for (int i = 0; i < 100; ++i) a.push_back("city" + std::to_string(i));
    for (int i = 0; i < 60; ++i) b.push_back("tag" + std::to_string(i % 7));  // shorter than the rows
    f.cols = {a, {}, b};
    // Columns 0 and 2 of 3, in groups of 40 over 100 rows: 0-40, 40-80 and 80-100. Slices are
    // asked group by group, column 0 before column 2, and column 2's 60 cells cut group 1 to
    // 40-60. Column 1 is never listed, so it is never asked for.
    std::string blob = qc::build_bloom_stream({0, 2}, 3, 40, 100, f.cells());
    // group 2 of column 2 lies past its end: not asked for
    EXPECT_EQ(f.asked, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 40}, {0, 40}, {40, 80}, {40, 60}, {80, 100}}));
    std::map<std::pair<uint64_t, uint64_t>, qc::BloomFilter> by;
    // Filters are keyed by (group, column). Each cell of a group's rows, clamped to the column's
    // length, must test as maybe present, since a bloom filter gives no false negative.
    for (auto& bf : qc::parse_bloom_stream(blob)) by[{uint64_t(bf.g), uint64_t(bf.c)}] = bf;
    for (auto& [key, bf] : by) {
        auto [g, c] = key;
        const auto& col = f.cols[c];
        for (uint64_t r = g * 40; r < std::min<uint64_t>((g + 1) * 40, col.size()); ++r)
            EXPECT_TRUE(qc::bloom_maybe(bf.bits, bf.m, col[r])) << g << " " << c << " " << col[r];
    }
    // a block of few distinct cells (column 2, the last short group) holds no filter
    EXPECT_EQ(by.size(), 2u);
    // Only groups 0 and 1 of column 0 carry a filter.
    EXPECT_TRUE(by.count({0, 0}) && by.count({1, 0}));
}

TEST(QColumnarBloom, NothingToFilterIsAnEmptyStream) {
    FakeColumns f;
    f.cols = {{"x", "y"}};
    // An empty column list, or a table of zero columns, builds an empty stream without asking for
    // any slice.
    EXPECT_EQ(qc::build_bloom_stream({}, 1, 10, 2, f.cells()), "");
    EXPECT_EQ(qc::build_bloom_stream({0}, 0, 10, 2, f.cells()), "");
    EXPECT_TRUE(f.asked.empty());
}

// A small table encoded in memory, its streams as a query reads them.
struct Table {
    qc::Encoded e;
    std::string blocks;
    // Encodes with row groups of rg rows and a comma delimiter. blocks joins the block parts in
    // order; it is the one buffer the range reader below cuts with substr at the offsets it is
    // given.
    explicit Table(const std::string& text, uint64_t rg = 4) {
        qc::EncodeSettings s;
        s.row_group = rg;
        s.delim = ",";
        std::string limited;
        e = qc::encode(text, std::nullopt, s, &limited);
        for (auto& p : e.block_parts) blocks += p;
    }
    qc::QueryStreams streams() const {
        return {blocks, e.bloom, e.traits, qc::LineStreams{e.row_modes, e.verbatim}};
    }
};

// A header and six data rows: seven lines in all, each ending in a line feed.
const std::string CITIES =
    "name,pop\nOslo,700000\nBergen,285000\nTromso,77000\nBodo,52000\nAlta,21000\nMolde,32000\n";

TEST(QColumnarQuery, HeaderIsToldFromTheFirstGroupOrAsGiven) {
    Table t(CITIES);
    qc::QueryLayout l = qc::open_query(t.e.meta, t.e.index);
    ASSERT_EQ(l.m.ncols, 2u);
    struct Case {
        qc::HeaderMode mode;
        size_t rows;
        std::optional<bool> told;
    };
    for (const Case& c : {Case{qc::HeaderMode::tell, 6, true}, Case{qc::HeaderMode::yes, 6, std::nullopt},
                          Case{qc::HeaderMode::no, 7, std::nullopt}}) {
        // Projection {1, 0} puts column 1 first, so positions[1] is the name column. tell rules on
        // the header from the first group and reports true (6 rows). yes drops the header without
        // telling (6 rows). no keeps it as a row (7 rows), so the first match reads "name".
        qc::QueryAnswer a = qc::run_query(l, t.streams(), {}, {1, 0}, {}, 1, uint64_t(1) << 32, c.mode);
        EXPECT_EQ(a.out.matches.size(), c.rows);
        EXPECT_EQ(a.header_told, c.told);
        EXPECT_EQ(a.stats.matched, c.rows);
        EXPECT_EQ(a.stats.total_block_bytes, t.blocks.size());
        EXPECT_EQ(a.stats.total_groups, l.m.nrg);
        // Every group is either scanned or skipped.
        EXPECT_EQ(a.stats.groups_skipped, l.m.nrg - a.stats.groups_scanned);
        ASSERT_EQ(a.positions.size(), 2u);
        std::string scratch;
        std::string first(a.out.read(a.out.matches[0], a.positions[1], scratch).text);
        EXPECT_EQ(first, c.rows == 6 ? "Oslo" : "name");
    }
}

TEST(QColumnarQuery, RangeReaderServesTheBlocksAndItsCeilingIsDamage) {
    Table t(CITIES);
    qc::QueryLayout l = qc::open_query(t.e.meta, t.e.index);
    qc::QueryStreams s = t.streams();
    s.blocks = {};  // the blocks come from the reader only
    size_t calls = 0;
    // Counts its calls and cuts the joined blocks at the offset and compressed length asked for,
    // so blocks_read must equal the number of calls.
    qc::BlockReader reader = [&](qh7::u128 off, qh7::u128 clen) {
        ++calls;
        return t.blocks.substr(size_t(off), size_t(clen));
    };
    qc::RangeSource src;
    src.reader = &reader;
    qc::QueryAnswer a = qc::run_query(l, s, {}, {0}, src, 1, uint64_t(1) << 32, qc::HeaderMode::tell);
    EXPECT_EQ(a.out.matches.size(), 6u);
    EXPECT_EQ(a.header_told, true);
    EXPECT_GT(calls, 0u);
    EXPECT_EQ(a.stats.blocks_read, calls);

    // With a ceiling of 1, the run must throw a QH7Error whose message is src.over unchanged.
    src.block_ceiling = 1;
    src.over = "block past the reader's ceiling";
    try {
        qc::run_query(l, s, {}, {0}, src, 1, uint64_t(1) << 32, qc::HeaderMode::no);
        FAIL() << "a block past its ceiling was read";
    } catch (const qh7::QH7Error& e) {
        EXPECT_EQ(e.message(), src.over);
    }
}

TEST(QColumnarQuery, TruncatedBlocksAreDamage) {
    Table t(CITIES);
    qc::QueryLayout l = qc::open_query(t.e.meta, t.e.index);
    qc::QueryStreams s = t.streams();
    // Half of the joined blocks; reading columns 0 and 1 must hit the cut and raise a ValueError.
    std::string cut = t.blocks.substr(0, t.blocks.size() / 2);
    s.blocks = cut;
    EXPECT_THROW(qc::run_query(l, s, {}, {0, 1}, {}, 1, uint64_t(1) << 32, qc::HeaderMode::tell), qh7::ValueError);
}

// Every piece of a file cut at its line ends, through pulls; a missing file ends
// the stream at its first pull.
TEST(QColumnarLines, CursorPullsEveryLineThenEnds) {
    qh7test::TempFile f("a,1\nb,2\nlast");
    // begin gives a pull until the cursor is finished or closed. run reads one line into line, and
    // end takes the pull with run's result and returns false once no line is left.
    qc::LineCursor ls;
    ls.path = f.path;
    ls.chunk = 3;  // lines straddle chunks
    std::vector<std::string> got;
    while (auto p = ls.begin()) {
        std::string line;
        if (!ls.end(*p, qc::LineCursor::run(*p, line))) break;
        got.push_back(line);
    }
    // The last line comes back although the file does not end in a line feed. Afterwards finished
    // is set and begin gives nothing.
    EXPECT_EQ(got, (std::vector<std::string>{"a,1", "b,2", "last"}));
    EXPECT_TRUE(ls.finished);
    EXPECT_FALSE(ls.begin());

    qh7test::TempDir d;
    qc::LineCursor missing;
    missing.path = d.at("absent");
    // A missing file still yields a first pull; it is run that throws the OSError. failed must
    // then be told so that the next begin gives nothing.
    auto p = missing.begin();
    ASSERT_TRUE(p);
    std::string line;
    EXPECT_THROW(qc::LineCursor::run(*p, line), qh7::OSError);
    missing.failed(*p);
    EXPECT_FALSE(missing.begin());
}

TEST(QColumnarLines, ClosedCursorPullsNothing) {
    qh7test::TempFile f("x\ny\n");
    qc::LineCursor ls;
    ls.path = f.path;
    ls.chunk = 64;
    auto p = ls.begin();
    std::string line;
    ASSERT_TRUE(ls.end(*p, qc::LineCursor::run(*p, line)));
    EXPECT_EQ(line, "x");
    // close ends the cursor even though "y" is still unread.
    ls.close();
    EXPECT_FALSE(ls.begin());
}

TEST(QColumnarLayout, IndexOfColumnsBeyondTheirTypesIsRefused) {
    Table t(CITIES);
    qc::QueryLayout l = qc::open_query(t.e.meta, t.e.index);
    // With every column's type, the index parses into as many entries as open_query found. With
    // only the first type, it throws IndexError "list index out of range".
    EXPECT_EQ(qc::parse_index_typed(t.e.index, l.m.nrg, l.m.ncols, l.m.coltypes).size(), l.entries.size());
    std::vector<uint8_t> fewer(l.m.coltypes.begin(), l.m.coltypes.begin() + 1);
    try {
        qc::parse_index_typed(t.e.index, l.m.nrg, l.m.ncols, fewer);
        FAIL() << "read an index past its column types";
    } catch (const qh7::IndexError& e) {
        EXPECT_EQ(e.message(), "list index out of range");
    }
}

TEST(QColumnarQuery, NativeReaderFailuresKeepTheirKind) {
    struct Case {
        const char* why;
        int err;
    };
    // Three callback outcomes: no reason returns the bytes, a reason with errno 0 is a ValueError
    // carrying the reason, and a reason with a nonzero errno is an OSError.
    for (Case c : {Case{nullptr, 0}, Case{"range past the end", 0}, Case{"io", EIO}}) {
        // Captures nothing and reaches its Case through ctx. It fills clen copies of 'a' + off, so
        // off 1 and clen 3 give "bbb".
        auto read = [](void* ctx, qh7::u128 off, qh7::u128 clen, std::string& out, int& err) -> const char* {
            const Case& k = *static_cast<const Case*>(ctx);
            out = std::string(size_t(clen), char('a' + int(off)));
            err = k.err;
            return k.why;
        };
        // &c is the loop's own copy; it lives for this iteration, which is as long as r is used.
        qc::BlockReader r = qc::native_block_reader(read, &c);
        if (!c.why) {
            EXPECT_EQ(r(1, 3), "bbb");
        } else if (c.err) {
            EXPECT_THROW(r(0, 1), qh7::OSError);
        } else {
            try {
                r(0, 1);
                FAIL();
            } catch (const qh7::ValueError& e) {
                EXPECT_EQ(e.message(), c.why);
            }
        }
    }
}

TEST(QColumnarQuery, StatsAreReportedInTheirOrder) {
    Table t(CITIES);
    // rows is 7 because the header line counts: CITIES has seven lines.
    qc::StatFields enc = qc::encode_stats(t.e, 4);
    std::vector<std::string> keys;
    for (auto& f : enc) keys.push_back(f.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"rows", "structured", "verbatim", "columns", "row_groups", "row_group"}));
    EXPECT_EQ(enc[0].second, 7u);
    qc::QueryLayout l = qc::open_query(t.e.meta, t.e.index);
    qc::QueryAnswer a = qc::run_query(l, t.streams(), {}, {0}, {}, 1, uint64_t(1) << 32, qc::HeaderMode::no);
    keys.clear();
    // stat_fields lists the query stats in this fixed order.
    for (auto& f : qc::stat_fields(a.stats)) keys.push_back(f.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"groups_scanned", "total_groups", "groups_skipped", "blocks_read",
                                              "bytes_read", "total_block_bytes", "matched", "verbatim_lines"}));
}

// A stream set asked by name decodes byte for byte, names the first stream it lacks, and its
// meta reports every field in order.
TEST(QColumnarStreams, SetByNameDecodesAndReportsItsMeta) {
    const std::string text = "a,b\n1,x\nodd\n2,y\n3,z";
    // Row groups of 2 over five lines: a header, two rows, "odd" with one field, and a last row
    // without a line feed.
    Table t(text, 2);
    std::vector<std::pair<std::string, std::string>> set = {
        {"meta", t.e.meta}, {"index", t.e.index}, {"blocks", t.blocks}, {"verbatim", t.e.verbatim},
        {"row_modes", t.e.row_modes}};
    // These five streams are enough to decode; bloom and traits are not in the set. Dropping any
    // one of them makes decode_views throw a KeyError naming it.
    EXPECT_EQ(qc::decode(qc::decode_views(qh7::codec::source_of(set)), 1), text);
    for (size_t drop = 0; drop < set.size(); ++drop) {
        auto partial = set;
        partial.erase(partial.begin() + long(drop));
        try {
            qc::decode_views(qh7::codec::source_of(partial));
            FAIL() << set[drop].first;
        } catch (const qh7::KeyError& e) {
            EXPECT_EQ(e.message(), set[drop].first);
        }
    }
    // Meta fields in order: nlines 5, delim ",", rg 2, and one column type for each of the two
    // columns.
    qh7::codec::Fields f = qc::meta_fields(qc::parse_meta(t.e.meta));
    std::vector<std::string> keys;
    for (auto& [k, v] : f) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"nlines", "trailing", "delim", "ncols", "rg", "n_struct", "nrg", "coltypes"}));
    EXPECT_EQ(std::get<qh7::u128>(f[0].second), 5u);
    EXPECT_EQ(std::get<std::string>(f[2].second), ",");
    EXPECT_EQ(std::get<qh7::u128>(f[4].second), 2u);
    EXPECT_EQ(std::get<std::vector<qh7::u128>>(f[7].second).size(), 2u);
}

// The fields of a line join back to it with the delimiter, whichever split is used.
TEST(QColumnarText, SplitFieldsJoinBackToTheLine) {
    struct Case {
        std::string line, delim;
        bool quote_aware;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"a,b,c", ",", false, {"a", "b", "c"}},
        {"a,\"b,c\",d", ",", true, {"a", "\"b,c\"", "d"}},
        {"a,\"b,c\",d", ",", false, {"a", "\"b", "c\"", "d"}},
        {"x::y::", "::", false, {"x", "y", ""}},
        {"", ",", true, {""}},
    };
    for (const Case& c : cases) {
        // Quote-aware splitting keeps a quoted delimiter inside its field, while plain splitting
        // cuts at every delimiter, including a multi-byte one. A trailing delimiter leaves an
        // empty last field and an empty line is one empty field, so joining always gives the line
        // back.
        std::vector<std::string_view> f = qc::split_fields(c.line, c.delim, c.quote_aware);
        EXPECT_EQ(std::vector<std::string>(f.begin(), f.end()), c.fields) << c.line;
        std::string joined;
        for (size_t i = 0; i < f.size(); ++i) joined += (i ? c.delim : "") + std::string(f[i]);
        EXPECT_EQ(joined, c.line);
    }
}

TEST(QColumnarLines, ChunkIsPositiveAndAtMostATebibyte) {
    // line_chunk keeps 1 to 2^40 as given and clamps larger values to 2^40 = 1,099,511,627,776.
    // Zero is a ValueError.
    EXPECT_EQ(qc::line_chunk(1), 1u);
    EXPECT_EQ(qc::line_chunk(1048576), 1048576u);
    EXPECT_EQ(qc::line_chunk(UINT64_MAX), size_t(1) << 40);
    try {
        qc::line_chunk(0);
        FAIL() << "a chunk of no bytes was taken";
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message(), "chunk must be positive");
    }
}

TEST(QColumnarQuery, ProjectedColumnsAreWithinTheTable) {
    // -1, 2 (equal to the column count), 2^100 and an absent value are all out of range for a
    // two-column table. all_columns(n) lists 0 to n-1 and is empty for 0.
    for (std::optional<qh7::i128> c : {std::optional<qh7::i128>(-1), std::optional<qh7::i128>(2),
                                       std::optional<qh7::i128>(qh7::i128(1) << 100), std::optional<qh7::i128>()}) {
        try {
            qc::projected_column(c, 2);
            FAIL() << "a column outside the table was projected";
        } catch (const qh7::IndexError& e) {
            EXPECT_EQ(e.message(), "column index out of range");
        }
    }
    EXPECT_EQ(qc::projected_column(qh7::i128(0), 2), 0u);
    EXPECT_EQ(qc::projected_column(qh7::i128(1), 2), 1u);
    EXPECT_EQ(qc::all_columns(3), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_TRUE(qc::all_columns(0).empty());
}

// What is asked reaches the run: no projection is every column in order, and the line streams
// count only when the set holds both (the verbatim line then shows in the stats; with one of
// them the table's verbatim line has no stream to come from).
TEST(QColumnarQuery, AskedStreamsAndProjectionReachTheRun) {
    Table t("name,pop\nOslo,700000\na note\nBergen,285000\n");
    qc::QueryLayout l = qc::open_query(t.e.meta, t.e.index);
    qc::QueryAsk ask;
    ask.blocks = t.blocks;
    ask.traits = t.e.traits;
    ask.row_modes = t.e.row_modes;
    ask.verbatim = t.e.verbatim;
    ask.header = qc::HeaderMode::yes;
    // No projection means both columns in order. With the header skipped, "a note" is the one
    // verbatim line, so Oslo and Bergen are the two matches.
    qc::QueryAnswer a = qc::answer_query(l, {}, ask);
    ASSERT_EQ(a.positions.size(), 2u);
    ASSERT_EQ(a.out.matches.size(), 2u);
    std::string scratch;
    EXPECT_EQ(std::string(a.out.read(a.out.matches[1], a.positions[0], scratch).text), "Bergen");
    EXPECT_EQ(std::string(a.out.read(a.out.matches[1], a.positions[1], scratch).text), "285000");
    EXPECT_EQ(a.stats.verbatim_lines, 1u);

    // Projecting column 1 alone leaves one position, and it reads the first match's pop, 700000.
    ask.projection = std::vector<uint64_t>{1};
    a = qc::answer_query(l, {}, ask);
    ASSERT_EQ(a.positions.size(), 1u);
    EXPECT_EQ(std::string(a.out.read(a.out.matches[0], a.positions[0], scratch).text), "700000");

    // With verbatim gone but row_modes kept, the table's verbatim line has no source, so the run
    // is refused as a damaged archive.
    ask.verbatim.reset();
    try {
        qc::answer_query(l, {}, ask);
        FAIL() << "a verbatim line was read without its stream";
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message(), "qcolumnar: damaged archive: the row_modes or verbatim stream is missing");
    }
}

}  // namespace
