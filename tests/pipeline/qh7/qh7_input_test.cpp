// The pipeline's input: chunks are whole lines and together the input byte for byte; the checks
// that choose a road read sizes and lines exactly; the encoders are bounded as the input asks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/pool.hpp"
#include "common/xz.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "pipeline/qh7/qh7_input.hpp"

namespace pl = qh7::pl;

namespace {

std::string dir() {
    static std::string d = [] {
        std::string t = testing::TempDir() + "qh7_input_XXXXXX";
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        return t;
    }();
    return d;
}

// Each call writes `data` to a new file with its own name.
std::string file_with(const std::string& data) {
    static int n = 0;
    std::string p = dir() + "/in" + std::to_string(n++);
    qh7::io::write_atomic(p, data, false);
    return p;
}

// Drains the chunker until next returns false.
std::vector<std::string> chunks_of(const std::string& path, uint64_t lines) {
    pl::LineChunker c(path, lines);
    std::vector<std::string> out;
    for (std::string ch; c.next(ch);) out.push_back(ch);
    return out;
}

// A final line without a newline becomes the last chunk as it is. Blank lines count as lines. An
// empty file gives no chunks.
TEST(LineChunker, WholeLinesThatMakeTheInput) {
    struct Case {
        std::string data;
        uint64_t lines;
        std::vector<std::string> chunks;
    } cases[] = {
        {"a\nb\nc\n", 2, {"a\nb\n", "c\n"}},
        {"a\nb\nc", 2, {"a\nb\n", "c"}},
        {"a\nb\n", 0, {"a\n", "b\n"}},  // 0 counts as 1
        {"a\n\n\nb", 1, {"a\n", "\n", "\n", "b"}},
        {"", 5, {}},
        {"no line end", 3, {"no line end"}},
    };
    for (const Case& c : cases) EXPECT_EQ(chunks_of(file_with(c.data), c.lines), c.chunks) << c.data;
    // a long input across the reader's pieces
    std::string big;
    // The numbers 0 to 299999, one per line, make 1,988,890 bytes, spread across several of the
    // reader's pieces.
    for (int i = 0; i < 300000; ++i) big += std::to_string(i) + "\n";
    std::string joined;
    size_t n = 0;
    for (const std::string& ch : chunks_of(file_with(big), 7777)) {
        EXPECT_EQ(ch.back(), '\n');
        joined += ch;
        ++n;
    }
    EXPECT_EQ(joined, big);
    // Ceiling division: 7777 * 38 = 295526 lines, so the 39th chunk holds the last 4474 lines.
    EXPECT_EQ(n, (300000 + 7776) / 7777);
}

TEST(LineChunker, AFileThatDoesNotOpenIsAnOSError) {
    // A missing path and a directory both construct without error and throw at the first next.
    for (const std::string& p : {dir() + "/missing", dir()}) {
        pl::LineChunker c(p, 10);
        std::string ch;
        EXPECT_THROW(c.next(ch), qh7::OSError) << p;
    }
}

// True when the file has no more lines than `lines`, counting a last line without a newline, with
// 0 acting as 1. A directory or a missing path gives false.
TEST(InputChecks, FitsOneChunkCountsEveryLine) {
    struct Case {
        std::string data;
        uint64_t lines;
        bool fits;
    } cases[] = {
        {"a\nb\n", 2, true}, {"a\nb\nc", 2, false}, {"a\nb", 2, true}, {"", 0, true},
        {"a\n", 0, true},    {"a\nb\n", 0, false},  {"a\nb\n", 1, false},
    };
    for (const Case& c : cases) EXPECT_EQ(pl::fits_one_chunk(file_with(c.data), c.lines), c.fits) << c.data;
    EXPECT_FALSE(pl::fits_one_chunk(dir(), 10));
    EXPECT_FALSE(pl::fits_one_chunk(dir() + "/missing", 10));
}

TEST(InputChecks, FileHoldsAndRegularSize) {
    // 3 << 20 is 3 MiB of 'q'. Only content equal to the file, with no byte missing or extra,
    // holds.
    const std::string data(3 << 20, 'q'), p = file_with(data);
    EXPECT_TRUE(pl::file_holds(p, data));
    EXPECT_FALSE(pl::file_holds(p, data.substr(1)));
    EXPECT_FALSE(pl::file_holds(p, data + "q"));
    // A missing file does not hold even the empty string.
    EXPECT_FALSE(pl::file_holds(dir() + "/missing", ""));
    EXPECT_EQ(pl::regular_size(p), (long long)data.size());
    // A directory has no regular size and gives -1.
    EXPECT_EQ(pl::regular_size(dir()), -1);
}

// A hard link and an open descriptor give the same id as the path. A second file with the same
// byte gives another id.
TEST(InputChecks, AFileIsTheSameThroughItsPathALinkAndAnOpenDescriptor) {
    const std::string a = file_with("a"), b = file_with("a");
    const std::string link = a + ".link";
    ASSERT_EQ(::link(a.c_str(), link.c_str()), 0);
    const int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pl::file_id(a).has_value());
    EXPECT_EQ(pl::file_id(a), pl::file_id(link));
    EXPECT_EQ(pl::file_id(a), pl::file_id(fd));
    EXPECT_NE(pl::file_id(a), pl::file_id(b));  // the same bytes, another file
    ::close(fd);
    EXPECT_EQ(pl::file_id(dir() + "/missing"), std::nullopt);
    // A missing path and the descriptor -1 both give nullopt.
    EXPECT_EQ(pl::file_id(-1), std::nullopt);
}

// Without streaming, the budget is 28 times the size plus 80 MB. For 15 MiB that is 440,401,920 +
// 80,000,000 = 520,401,920, and dividing by 160 MiB (167,772,160) gives 3 workers. With 2 hardware
// workers, or with workers given by the user, it stays 0. Streamed, the budget is 9 times the size
// plus 96 MB, and 65 MiB gives 0.
TEST(Sizing, TheEncodersAreBoundedAsTheRoadAndTheInputAsk) {
    const uint64_t MiB = uint64_t(1) << 20, MB = 1000000, wait = 15 * MiB;
    struct Case {
        uint64_t size;
        bool streamed, given;
        unsigned hardware;
        pl::Sizing want;
    } cases[] = {
        {MiB, false, false, 8, {false, 28 * MiB + 80 * MB, 0}},
        {wait, false, false, 64, {true, 28 * wait + 80 * MB, (28 * wait + 80 * MB) / (160 * MiB)}},
        {wait, false, false, 2, {true, 28 * wait + 80 * MB, 0}},  // fewer than the machine's: kept
        {wait, false, true, 64, {true, 28 * wait + 80 * MB, 0}},  // the user's word holds
        {wait, true, false, 64, {false, 9 * wait + 96 * MB, 0}},
        {65 * MiB, true, false, 64, {false, 0, 0}},  // more than a chunk streams unbounded
    };
    for (const Case& c : cases) {
        // Streamed cases pass UINT64_MAX as the wait size, and the others pass 15 MiB.
        pl::Sizing z = pl::sizing_for(c.size, c.streamed, c.streamed ? UINT64_MAX : wait, c.given, c.hardware);
        EXPECT_EQ(z.map_large_blocks, c.want.map_large_blocks) << c.size;
        EXPECT_EQ(z.encoder_budget, c.want.encoder_budget) << c.size;
        EXPECT_EQ(z.workers, c.want.workers) << c.size;
    }
}

// The query must give a positive amount.
TEST(Memory, AvailableMemoryIsKnownHere) { EXPECT_GT(pl::available_memory(), 0u); }

TEST(Memory, TooLargeToHoldOnlyARegularFileBeyondTheMemory) {
    const std::string p = file_with(std::string(1000, 'a'));
    const qh7::u128 avail = pl::available_memory();
    // The second argument scales the file's size. Factors 1 and 0 leave 1000 bytes, or nothing,
    // far below the free memory.
    EXPECT_FALSE(pl::too_large_to_hold(p, 1));
    EXPECT_FALSE(pl::too_large_to_hold(p, 0));
    // The memory free moves while other work runs beside this test, so each case keeps a margin of
    // a factor of two or more from the line.
    EXPECT_TRUE(pl::too_large_to_hold(p, avail));      // 1000 times the memory
    EXPECT_FALSE(pl::too_large_to_hold(p, avail / 2000));  // half of it
    // An empty file scaled by any factor is still 0 bytes. A directory or a missing path is never
    // too large.
    EXPECT_FALSE(pl::too_large_to_hold(file_with(""), avail));
    EXPECT_FALSE(pl::too_large_to_hold(dir(), avail));
    EXPECT_FALSE(pl::too_large_to_hold(dir() + "/missing", avail));
}

// The sizing set on the process is what sizing_for() says, and unsize() takes back only what it set.
TEST(Sizing, AppliedToTheProcessAndTakenBack) {
    const uint64_t MiB = uint64_t(1) << 20, wait = 15 * MiB;
    ::unsetenv("QH7_ENCODE_WORKERS");
    struct Case {
        uint64_t size;
        bool streamed;
    } cases[] = {{MiB, false}, {4 * MiB + 1, false}, {wait, false}, {wait, true}, {65 * MiB, true}};
    // apply_sizing sets the xz encoder budget, and sets QH7_ENCODE_WORKERS only when sizing_for
    // gives workers. It returns whether it set them. unsize(set) must then clear the budget and
    // remove the variable.
    for (const Case& c : cases) {
        const uint64_t raw_wait = c.streamed ? UINT64_MAX : wait;
        const pl::Sizing z = pl::sizing_for(c.size, c.streamed, raw_wait, false, qh7::hardware_workers());
        const bool set = pl::apply_sizing(c.size, c.streamed, raw_wait);
        EXPECT_EQ(set, z.workers != 0) << c.size;
        EXPECT_EQ(qh7::xz::encoder_budget(), z.encoder_budget) << c.size;
        const char* w = std::getenv("QH7_ENCODE_WORKERS");
        EXPECT_EQ(w ? std::string(w) : std::string(), set ? std::to_string(z.workers) : std::string()) << c.size;
        pl::unsize(set);
        EXPECT_EQ(qh7::xz::encoder_budget(), 0u);
        EXPECT_EQ(std::getenv("QH7_ENCODE_WORKERS"), nullptr);
    }
    // the user's workers stay as they were, and stay after unsize
    ::setenv("QH7_ENCODE_WORKERS", "3", 1);
    // With the variable already set, apply_sizing does not set workers and returns false.
    // unsize(false) leaves the value as it was.
    EXPECT_FALSE(pl::apply_sizing(20 * MiB, false, wait));
    pl::unsize(false);
    EXPECT_STREQ(std::getenv("QH7_ENCODE_WORKERS"), "3");
    ::unsetenv("QH7_ENCODE_WORKERS");
}

}  // namespace

namespace {

// Pieces fed in order must join to the file exactly, with nothing short, extra or changed, for
// finish to return true. The digest is then the SHA-256 of the file's bytes.
TEST(InputCheck, PiecesAreTheFileByteForByteAndAllOfIt) {
    const std::string data = "id,name\n1,a\n2,b\n3,c\n", p = file_with(data);
    struct Case {
        std::vector<std::string> pieces;
        bool same;
    } cases[] = {
        {{"id,name\n", "1,a\n2,b\n", "3,c\n"}, true},
        {{data}, true},
        {{"id,name\n", "1,a\n"}, false},                  // less than the file
        {{data, "x"}, false},                              // more
        {{"id,name\n", "1,X\n2,b\n", "3,c\n"}, false},     // a byte changed
    };
    for (const Case& c : cases) {
        pl::InputCheck check(p);
        for (const std::string& piece : c.pieces) check.feed(piece);
        EXPECT_EQ(check.finish(), c.same) << c.pieces.size();
        if (c.same) {
            EXPECT_EQ(check.digest(), qh7::sha256_bytes(data));
        }
    }
    // Unlike LineChunker, a missing file throws as soon as the check is constructed.
    EXPECT_THROW(pl::InputCheck(dir() + "/missing"), qh7::OSError);
}

}  // namespace
