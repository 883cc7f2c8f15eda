// The range reader's reads of the blocks body: the column names' first lines cost about what
// they hold and are read once, a scan takes the blocks read for them, every range is checked
// against the body and counted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "common/errors.hpp"
#include "query/qh7_rangereader/qh7_rangereader.hpp"

namespace rr = qh7::rangereader;
using qh7::u128;

namespace {

// A stored block whose payload is `first` then `noise` bytes that do not compress.
std::string block(const std::string& first, size_t noise) {
    std::mt19937 rng(7);
    std::string raw = first + "\n";
    for (size_t i = 0; i < noise; ++i) raw.push_back(char(rng()));
    raw += "\n";
    return qh7::qcol::block_compress(raw, 6, true);
}

// A blocks body as a string, its reads counted.
struct Body {
    std::string bytes;
    u128 asked = 0;
    int reads = 0;
    rr::FirstBlocks::Pread pread() {
        return [this](u128 off, u128 n) {
            ++reads;
            asked += n;
            if (off >= bytes.size()) return std::string();
            return bytes.substr(size_t(off), size_t(n));
        };
    }
    rr::FirstBlocks::ReadBlock whole(u128 off, u128 n) {
        return [this, off, n] {
            ++reads;
            asked += n;
            if (off + n > bytes.size()) throw qh7::ValueError(rr::outside_blocks(off, off + n, bytes.size()));
            return bytes.substr(size_t(off), size_t(n));
        };
    }
};

}  // namespace

TEST(RangeReaderBlocks, ALongBlocksFirstLineCostsAboutWhatItHolds) {
    Body body;
    // several zstd blocks of payload, the first whole in a prefix
    const std::string b0 = block("name", 600000), b1 = block("price", 600000);
    body.bytes = b0 + b1;
    rr::FirstBlocks first;
    const u128 len = body.bytes.size();
    EXPECT_EQ(first.first_line(0, b0.size(), len, 1 << 20, body.pread(), body.whole(0, b0.size())), "name");
    const u128 one = body.asked;  // a prefix held the line: 1 KiB, then four times as many
    EXPECT_LT(one, u128(b0.size()));
    EXPECT_EQ(one & (one - 1), u128(0));
    EXPECT_EQ(first.first_line(b0.size(), b1.size(), len, 1 << 20, body.pread(), body.whole(b0.size(), b1.size())),
              "price");
    // asked again: from what was kept, nothing read
    const int reads = body.reads;
    EXPECT_EQ(first.first_line(0, b0.size(), len, 1 << 20, body.pread(), body.whole(0, b0.size())), "name");
    EXPECT_EQ(body.reads, reads);
    // a prefix is no block a scan can take; what was read for the names is counted once
    std::string out;
    EXPECT_FALSE(first.take(0, b0.size(), out));
    EXPECT_EQ(first.unreported(), body.asked);
    EXPECT_EQ(first.unreported(), u128(0));
}

TEST(RangeReaderBlocks, AShortBlockIsReadWholeAndKeptForTheScan) {
    Body body;
    const std::string b0 = block("id", 10);
    ASSERT_LT(b0.size(), 1024u);
    body.bytes = b0;
    rr::FirstBlocks first;
    EXPECT_EQ(first.first_line(0, b0.size(), b0.size(), 1 << 20, body.pread(), body.whole(0, b0.size())), "id");
    EXPECT_EQ(body.reads, 1);
    std::string out;
    ASSERT_TRUE(first.take(0, b0.size(), out));  // the scan's read, from what the names read
    EXPECT_EQ(out, b0);
    EXPECT_EQ(first.unreported(), u128(0));  // in the scan's statistics already
    EXPECT_FALSE(first.take(1, b0.size(), out));
}

TEST(RangeReaderBlocks, AFileEndingInsideTheBlockOrABlockOutsideTheBodyFailsAsTheCheckedReadSays) {
    const std::string b0 = block("name", 20000);
    Body body;
    body.bytes = b0.substr(0, 500);  // the file ends inside the block, before 1 KiB
    rr::FirstBlocks first;
    EXPECT_THROW(first.first_line(0, b0.size(), b0.size(), 1 << 20, body.pread(), body.whole(0, b0.size())),
                 qh7::ValueError);
    rr::FirstBlocks other;
    try {
        other.first_line(400, 200, 500, 1 << 20, body.pread(), body.whole(400, 200));
        FAIL() << "no error";
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message(), "block range [400,600) outside blocks region (len 500)");
    }
}

TEST(RangeReaderBlocks, AWholeBlockDecodesUnderTheCeiling) {
    Body body;
    body.bytes = block("id", 500);
    rr::FirstBlocks first;
    try {
        first.first_line(0, body.bytes.size(), body.bytes.size(), 100, body.pread(), body.whole(0, body.bytes.size()));
        FAIL() << "no error";
    } catch (const qh7::QH7Error& e) {
        EXPECT_EQ(e.message(), "qh7_rangereader: decoded block exceeds ceiling");
    }
}

TEST(RangeReaderBlocks, ScanReadsAreCheckedCountedAndTakenFromTheNames) {
    char path[] = "/tmp/qh7-rangereader-test-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string head = "HEAD", b0 = block("id", 10);
    const std::string file = head + b0 + "tail";
    ASSERT_EQ(::write(fd, file.data(), file.size()), ssize_t(file.size()));
    ::unlink(path);
    rr::BodyReads reads;
    reads.fd = std::make_shared<rr::Fd>(fd);
    reads.off = head.size();
    reads.len = b0.size() + 14;  // the body runs past the file's end
    EXPECT_EQ(reads.read(0, b0.size()), b0);
    EXPECT_EQ(reads.read(b0.size(), 10), "tail");  // short at the end of the file
    try {
        reads.read(b0.size(), 15);
        FAIL() << "no error";
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message(), rr::outside_blocks(b0.size(), b0.size() + 15, b0.size() + 14));
    }
    // a block the names read is taken from there
    Body body;
    body.bytes = b0;
    reads.first = std::make_shared<rr::FirstBlocks>();
    reads.first->first_line(0, b0.size(), b0.size(), 1 << 20, body.pread(), body.whole(0, b0.size()));
    reads.first->unreported();
    EXPECT_EQ(reads.read(0, b0.size()), b0);
    EXPECT_EQ(reads.first->unreported(), u128(0));  // the scan took it, reported with the scan's
    reads.fd.reset();  // closed: not even what is held can be had
    try {
        reads.read(1, 2);
        FAIL() << "no error";
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message(), "I/O operation on closed file.");
    }
    // every range asked for is counted, those that failed included
    EXPECT_EQ(reads.counter, u128(b0.size()) + 10 + 15 + b0.size() + 2);
}

TEST(RangeReaderBlocks, ColumnsOutOfRangeAreNamedWithTheTablesColumns) {
    struct Case {
        size_t n;
        const char* msg;
    } cases[] = {
        {0, "column 9 is out of range: the table has no columns"},
        {1, "column 9 is out of range: the table has 1 column (0)"},
        {4, "column 9 is out of range: the table has 4 columns (0 to 3)"},
    };
    for (const Case& c : cases) EXPECT_EQ(rr::column_out_of_range("9", c.n), c.msg);
}

// The reads a native block reader reports: the bytes, else the message with errno for a read
// that failed (and no errno for a refused range or a closed file).
TEST(RangeReaderBlocks, NativeReadsReportTheirFailures) {
    char path[] = "/tmp/qh7-rangereader-test-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "HEADbody", 8), 8);
    ::unlink(path);
    rr::BodyReads reads;
    reads.fd = std::make_shared<rr::Fd>(fd);
    reads.off = 4;
    reads.len = 4;
    struct Case {
        u128 o, c;
        bool closed;
        const char* got;   // the bytes, or null for a failure
        std::string why;
    };
    const std::vector<Case> cases = {
        {0, 4, false, "body", ""},
        {1, 2, false, "od", ""},
        {2, 3, false, nullptr, rr::outside_blocks(2, 5, 4)},
        {0, 1, true, nullptr, "I/O operation on closed file."},
    };
    for (const Case& c : cases) {
        if (c.closed) reads.fd.reset();
        std::string out, why;
        int err = 0;
        const char* msg = rr::read_reporting(reads, c.o, c.c, out, err, why);
        if (c.got) {
            EXPECT_EQ(msg, nullptr);
            EXPECT_EQ(out, c.got);
        } else {
            ASSERT_NE(msg, nullptr);
            EXPECT_EQ(std::string(msg), c.why);
            EXPECT_EQ(msg, why.c_str()) << "the message lives in `why`";
        }
        EXPECT_EQ(err, 0);
    }
    // a read the system refuses: its errno
    int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    rr::BodyReads of_dir;
    of_dir.fd = std::make_shared<rr::Fd>(dir);
    of_dir.len = 8;
    std::string out, why;
    int err = 0;
    ASSERT_NE(rr::read_reporting(of_dir, 0, 4, out, err, why), nullptr);
    EXPECT_EQ(err, EISDIR) << why;
}

// A head that lacks a stream its codec reads is a damaged archive, named by the first one missing.
TEST(RangeReaderHead, AHeadWithoutAStreamItsCodecReadsIsDamaged) {
    rr::Head h;
    for (const char* n : {"meta", "row_modes", "verbatim", "index"}) h.streams.emplace_back(n, "");
    EXPECT_THROW(rr::require_streams(h, false), qh7::QH7Error);  // no blocks body
    h.has_blocks = true;
    EXPECT_NO_THROW(rr::require_streams(h, false));
    try {
        rr::require_streams(h, true);  // JSON lines read their template too
        FAIL() << "no error";
    } catch (const qh7::QH7Error& e) {
        EXPECT_EQ(e.message(), "damaged archive: no template stream");
    }
    h.streams.erase(h.streams.begin());
    try {
        rr::require_streams(h, false);
        FAIL() << "no error";
    } catch (const qh7::QH7Error& e) {
        EXPECT_EQ(e.message(), "damaged archive: no meta stream");
    }
}
