// Varints are the container's and every codec's length fields: a reader must give back every
// value a writer made and refuse what ends early or runs past ten bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "common/varint.hpp"

namespace {

TEST(Varint, EveryWrittenValueReadsBack) {
    std::mt19937_64 rng(7);
    std::vector<uint64_t> values = {0, 1, 127, 128, 255, 16383, 16384, UINT32_MAX, UINT64_MAX};
    for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
    std::string buf;
    for (uint64_t v : values) qh7::put_varint(buf, v);
    size_t pos = 0;
    for (uint64_t v : values) EXPECT_EQ(qh7::get_varint64(buf, pos), v);
    EXPECT_EQ(pos, buf.size());
}

TEST(Varint, SignedValuesReadBack) {
    for (int64_t v : {int64_t(0), int64_t(-1), int64_t(1), INT64_MIN, INT64_MAX}) {
        std::string buf;
        qh7::put_svarint(buf, v);
        size_t pos = 0;
        EXPECT_EQ(qh7::get_svarint(buf, pos), qh7::i128(v));
    }
}

TEST(Varint, CutAndOverlongAreRefusedWithoutMoving) {
    struct Case { std::string bytes; const char* message; };
    const Case cases[] = {
        {"", "truncated varint"},
        {"\x80", "truncated varint"},
        {"\xff\xff\xff", "truncated varint"},
        {std::string(10, '\xff') + "\x01", "varint too long"},
    };
    for (const Case& c : cases) {
        size_t pos = 0;
        try {
            qh7::get_varint(c.bytes, pos);
            ADD_FAILURE() << "accepted " << c.bytes.size() << " bytes";
        } catch (const qh7::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(pos, 0u);
    }
}

}  // namespace
