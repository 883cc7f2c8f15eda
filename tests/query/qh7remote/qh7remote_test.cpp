// A remote reader's range requests against a stand-in server: answers shorter than asked are
// completed once the resource's size is known, the stream directory is read however few bytes
// each answer holds, and blocks are checked for their range, their length and their ceiling.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "common/errors.hpp"
#include "common/trailer.hpp"
#include "common/varint.hpp"
#include "format/qh7_format.hpp"
#include "query/qh7remote/qh7remote_read.hpp"

namespace rq = qh7::remote;
namespace fmt = qh7::format;

namespace {

// A server of one resource: at most `most` bytes an answer, saying the size when `sized`.
struct Server {
    std::string data;
    size_t most = SIZE_MAX;
    bool sized = true;
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    rq::Remote::Get get() {
        return [this](uint64_t start, uint64_t length) {
            asked.emplace_back(start, length);
            rq::Reply r;
            if (start < data.size()) r.body = data.substr(size_t(start), std::min<size_t>({size_t(length), most}));
            if (sized) r.content_range = "bytes " + std::to_string(start) + "-/" + std::to_string(data.size());
            return r;
        };
    }
};

struct Stream {
    std::string name, body;
};

// A container of stored bodies (the blocks stream's included) and its trailer.
std::string container(const std::vector<Stream>& streams, bool trailer = true) {
    std::string out(fmt::MAGIC);
    out.push_back(char(qh7::codecs::QCOLUMNAR.id));
    qh7::put_varint(out, streams.size());
    for (const Stream& s : streams) {
        qh7::put_varint(out, s.name.size());
        out += s.name;
        out.push_back(char(fmt::B_STORED));
        qh7::put_varint(out, s.body.size());
        out += s.body;
    }
    if (trailer) out += std::string(32, '\0') + std::string(qh7::trailer::TAG);
    return out;
}

const std::vector<Stream> TABLE = {{"meta", "m"},          {"row_modes", ""}, {"verbatim", "v"},
                                   {"index", "ix"},        {"blocks", "BLOCKBYTES"}, {"bloom", "b"}};

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const qh7::Error& e) {
        return e.message();
    }
    return "(no error)";
}

}  // namespace

TEST(RemoteFetch, ShortAnswersAreCompletedOnceTheSizeIsKnown) {
    struct Case {
        size_t most;
        bool sized;
        uint64_t start, length;
        size_t got, requests;
    } cases[] = {
        {4, true, 0, 10, 10, 3},      // 4 + 4 + 2
        {4, true, 20, 10, 6, 2},      // the resource ends first: short at its end
        {4, false, 0, 10, 4, 1},      // the size unknown: the answer as it came
        {100, true, 0, 10, 10, 1},
        {100, true, 0, 0, 0, 0},      // nothing asked, nothing requested
    };
    for (const Case& c : cases) {
        Server s;
        s.data = "0123456789abcdefghijklmnopqrstuvwxyz";
        s.data.resize(26);
        s.most = c.most;
        s.sized = c.sized;
        rq::Remote r(s.get());
        std::string got = r.fetch(c.start, c.length);
        EXPECT_EQ(got, s.data.substr(std::min<size_t>(size_t(c.start), s.data.size()), c.got)) << c.start << " " << c.most;
        EXPECT_EQ(r.http_requests.load(), c.requests) << c.start << " " << c.most;
        EXPECT_EQ(r.http_bytes.load(), c.got);
        if (c.sized && c.requests) {
            EXPECT_EQ(r.file_size().value_or(0), 26u);
        }
        if (!c.sized) {
            EXPECT_FALSE(r.file_size());
        }
    }
}

TEST(RemoteFetch, TheDirectoryIsReadHoweverLittleEachAnswerHolds) {
    for (size_t most : {size_t(1), size_t(7), size_t(1000)})
        for (bool sized : {true, false}) {
            if (!sized && most < 36) continue;  // a short trailer from a server of no size: the file is cut
            Server s;
            s.data = container(TABLE);
            s.most = most;
            s.sized = sized;
            rq::Remote r(s.get());
            std::string first = r.fetch(0, 8);
            rq::Head h = rq::parse_head(r, first, 8, 1 << 20, false, false);
            ASSERT_EQ(h.streams.size(), 5u);
            EXPECT_EQ(h.streams[0], (std::pair<std::string, std::string>{"meta", "m"}));
            EXPECT_EQ(h.streams[4].first, "bloom");
            EXPECT_EQ(s.data.substr(size_t(h.blocks_abs), size_t(r.blocks_len)), "BLOCKBYTES");
        }
}

TEST(RemoteFetch, ADamagedHeadFailsInOneLine) {
    std::vector<Stream> twice = TABLE;
    twice.push_back({"meta", "again"});
    std::vector<Stream> lost = TABLE;
    lost.erase(lost.begin() + 3);  // no index
    std::string bad_name = container({{"me\xff", "x"}});
    struct Case {
        const char* label;
        std::string data;
        uint64_t ceiling;
        bool value_error;
    } cases[] = {
        {"named twice", container(twice), 1 << 20, false},
        {"a stream missing", container(lost), 1 << 20, false},
        {"no trailer", container(TABLE, false), 1 << 20, false},
        {"cut in a body", container(TABLE).substr(0, 20), 1 << 20, false},
        {"past the ceiling", container({{"meta", std::string(100, 'm')}}), 10, false},
    };
    for (const Case& c : cases)
        for (bool sized : {true, false}) {
            Server s;
            s.data = c.data;
            s.sized = sized;
            rq::Remote r(s.get());
            EXPECT_THROW(rq::parse_head(r, r.fetch(0, 8), 8, c.ceiling, false, false), qh7::QH7Error)
                << c.label << " sized " << sized;
        }
    Server s;
    s.data = bad_name;
    rq::Remote r(s.get());
    EXPECT_THROW(rq::parse_head(r, r.fetch(0, 8), 8, 1 << 20, false, false), qh7::UnicodeDecodeError);
    // a multi-template archive holds whatever streams it holds
    Server m;
    m.data = container({{"line_map", "x"}});
    rq::Remote rm(m.get());
    EXPECT_EQ(rq::parse_head(rm, rm.fetch(0, 8), 8, 1 << 20, false, true).streams.size(), 1u);
}

TEST(RemoteFetch, BlocksAreCheckedForRangeLengthAndCeiling) {
    std::mt19937 rng(3);
    std::string payload = "id\n";
    for (int i = 0; i < 3000; ++i) payload.push_back(char('0' + rng() % 10));
    const std::string blk = qh7::qcol::block_compress(payload, 6, true);
    Server s;
    s.data = "HEAD" + blk;
    rq::Remote r(s.get());
    r.blocks_abs = 4;
    EXPECT_EQ(r.checked_block(0, blk.size(), 1 << 20), blk);
    EXPECT_EQ(error_of([&] { r.checked_block(0, blk.size(), 100); }), "qh7remote: decoded block exceeds ceiling");
    EXPECT_EQ(error_of([&] { r.block(blk.size() - 2, 10); }), "short read (got 2 of 10 bytes)");
    EXPECT_EQ(error_of([&] { r.block(qh7::u128(UINT64_MAX), 1); }), "block range outside the resource");
    EXPECT_FALSE(r.fits(qh7::u128(UINT64_MAX), 1));
    // a block inside the bytes fetched for the head is taken from there
    const uint64_t before = r.http_requests.load();
    EXPECT_EQ(r.block(0, 5, s.data), blk.substr(0, 5));
    EXPECT_EQ(r.http_requests.load(), before);
}

namespace {

TEST(RemoteFetch, FirstLinesAndFirstCellsOfTheColumnsBlocks) {
    const std::string a = qh7::qcol::block_compress("\"id\"\n1\n2\n", 6, true);
    const std::string b = qh7::qcol::block_compress("name\r\nx\r\n", 6, true);
    Server s;
    s.data = "HEAD" + a + b;
    rq::Remote r(s.get());
    r.blocks_abs = 4;
    const qh7::u128 na = a.size(), nb = b.size();
    // a block within the head's bytes costs no request
    EXPECT_EQ(rq::first_line(r, 0, na, 1 << 20, s.data), "\"id\"");
    EXPECT_EQ(r.http_requests.load(), 0u);
    EXPECT_EQ(rq::first_line(r, na, nb, 1 << 20), "name\r");
    EXPECT_EQ(error_of([&] { rq::first_line(r, 0, na, 2); }), "qh7remote: decoded block exceeds ceiling");

    // the cells as read: quotes removed, the last column's "\r" dropped
    auto cells = rq::first_cells(r, {rq::BlockRange({0, na}), rq::BlockRange({na, nb})}, 2, 1 << 20);
    ASSERT_TRUE(cells);
    EXPECT_EQ(*cells, (std::vector<std::string>{"id", "name"}));
    // a block with no byte range, or one no resource holds, ends the walk there
    s.asked.clear();
    EXPECT_FALSE(rq::first_cells(r, {rq::BlockRange({0, na}), std::nullopt, rq::BlockRange({na, nb})}, 3, 1 << 20));
    EXPECT_EQ(s.asked.size(), 1u);
    EXPECT_FALSE(rq::first_cells(r, {rq::BlockRange({qh7::u128(UINT64_MAX), 1})}, 1, 1 << 20));
    EXPECT_EQ(s.asked.size(), 1u);
}

}  // namespace
