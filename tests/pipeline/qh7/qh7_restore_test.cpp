// The decompress road's output: only bytes whose digest matches the trailer take the output's
// name; a mismatch or a damaged RAW body leaves what was there as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "pipeline/qh7/qh7.hpp"
#include "pipeline/qh7/qh7_restore.hpp"

namespace pl = qh7::pl;

namespace {

// Each call gives a new path, out0, out1 and so on, in one temporary folder made on the first
// call, and writes `before` there, so each case starts from its own old content.
std::string fresh_target(const char* before) {
    static std::string dir = [] {
        std::string t = testing::TempDir() + "qh7_restore_XXXXXX";
        // mkdtemp fills in the XXXXXX of `t` in place, so it needs the buffer's writable data.
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        return t;
    }();
    static int n = 0;
    std::string out = dir + "/out" + std::to_string(n++);
    qh7::io::write_atomic(out, before, false);
    return out;
}

TEST(Settle, OnlyAMatchingDigestTakesTheOutputsName) {
    const std::string data = "decoded bytes\n", good = qh7::sha256_bytes(data), bad(32, 'x');
    struct Case {
        std::optional<std::string_view> expected;
        bool placed;
        const char* line;
    } cases[] = {
        {std::nullopt, true, pl::NO_HASH_LINE},
        {std::string_view(good), true, pl::VERIFIED_LINE},
        {std::string_view(bad), false, nullptr},
    };
    // The three cases: with no expected digest the bytes are placed and NO_HASH_LINE is returned;
    // with a matching digest, VERIFIED_LINE; with a wrong one, settle throws and "what was there"
    // stays.
    for (const Case& c : cases) {
        const std::string out = fresh_target("what was there");
        std::string digest;
        qh7::io::TempFile tf = pl::write_hashing(out, data, c.expected.has_value(), digest);
        // The digest is checked only where one is expected, as only then is the write asked to
        // hash.
        if (c.expected) {
            EXPECT_EQ(digest, good);
        }
        if (c.placed) {
            EXPECT_STREQ(pl::settle(tf, c.expected, [&] { return digest; }), c.line);
            EXPECT_EQ(qh7::io::read_file(out), data);
        } else {
            EXPECT_THROW(pl::settle(tf, c.expected, [&] { return digest; }), qh7::QH7Error);
            EXPECT_EQ(qh7::io::read_file(out), "what was there");
        }
    }
}

// The 20000 rows repeat the values i * 7919 % 1000, which gives each back-end a body well below
// the data's size.
TEST(DecodeRawTo, TheBodyDecodedWholeOrTheOutputLeftAsItWas) {
    std::string data;
    for (int i = 0; i < 20000; ++i) data += "row " + std::to_string(i * 7919 % 1000) + "\n";
    for (uint8_t backend : {pl::B_ZSTD, pl::B_XZ}) {
        const std::string body = pl::backend_compress(data, backend, pl::Preset{});
        std::string damaged = body;
        // Changing the first byte makes each back-end fail with its own error message.
        damaged[0] ^= 0x5a;
        struct Case {
            std::string_view body;
            uint64_t ceiling;
            const char* error;  // nullptr: decodes
        } cases[] = {
            {body, uint64_t(1) << 30, nullptr},
            {body, data.size(), nullptr},
            {body, data.size() - 1, "raw: decoded size exceeds ceiling"},
            {damaged, uint64_t(1) << 30, backend == pl::B_ZSTD ? "corrupt zstd stream" : "corrupt backend stream (LZMAError)"},
        };
        for (const Case& c : cases) {
            const std::string out = fresh_target("old");
            qh7::io::TempFile tf(out);
            qh7::Sha256 sha;
            bool no_memory = false;
            // The ceiling is inclusive: a ceiling of exactly data.size() decodes, while
            // data.size() - 1 fails with the ceiling error.
            if (!c.error) {
                EXPECT_EQ(pl::decode_raw_to(c.body, backend, c.ceiling, tf, sha, no_memory), data.size());
                EXPECT_EQ(sha.digest_bytes(), qh7::sha256_bytes(data));
                // Only the commit puts the decoded bytes under the output's name. The failing
                // cases never commit, so "old" remains.
                tf.commit();
                EXPECT_EQ(qh7::io::read_file(out), data);
            } else {
                try {
                    pl::decode_raw_to(c.body, backend, c.ceiling, tf, sha, no_memory);
                    ADD_FAILURE() << "no failure for " << c.error;
                } catch (const qh7::QH7Error& e) {
                    EXPECT_STREQ(e.what(), c.error);
                }
                EXPECT_EQ(qh7::io::read_file(out), "old");
            }
            // No case runs out of memory, so the flag stays false for both back-ends.
            EXPECT_FALSE(no_memory);
        }
    }
}

}  // namespace
