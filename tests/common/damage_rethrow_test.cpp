// A codec's C++ failures at an archive's door: damage becomes QH7Error "damaged archive: ...",
// limits of this machine and other failures pass as they are.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "common/damage_rethrow.hpp"
#include "common/errors.hpp"

namespace {

// What rethrow_plain makes of `e`: the QH7Error's message, or "as it is" when `e` itself came out.
template <class E>
std::string door(E e) {
    try {
        try {
            throw e;
        } catch (...) {
            qh7damage::rethrow_plain();
        }
    } catch (const qh7::QH7Error& q) {
        return q.message();
    } catch (...) {
        try {
            throw;
        } catch (const E&) {
            return "as it is";
        } catch (...) {
        }
    }
    return "";
}

TEST(DamageRethrow, KindsBecomeTheArchivesWords) {
    EXPECT_EQ(door(qh7::KeyError("meta")), "damaged archive: no meta stream");
    EXPECT_EQ(door(qh7::IndexError("list index out of range")),
              "damaged archive: an index or count beyond what its streams hold");
    EXPECT_EQ(door(qh7::OverflowError("int too big")), "damaged archive: a number too large to hold (int too big)");
    EXPECT_EQ(door(qh7::ValueError("truncated varint")), "damaged archive: a number cut off at the end of its stream");
    EXPECT_EQ(door(qh7::UnicodeDecodeError("utf-8", "ab\xff", 2, 3, "invalid start byte")),
              "damaged archive: text that is not UTF-8 (byte 0xff at offset 2)");
    EXPECT_EQ(door(qh7::QH7Error("integrity check failed")), "integrity check failed");  // the pipeline's own
    EXPECT_EQ(door(qh7::ValueError("decoded output exceeds ceiling")), "as it is");     // a limit, no damage
    EXPECT_EQ(door(qh7::OSError(2, "a.qh7")), "as it is");
    EXPECT_EQ(door(std::bad_alloc()), "as it is");
}

TEST(DamageRethrow, SentenceInPlainWords) {
    EXPECT_EQ(qh7damage::damage_sentence("damaged archive: corrupt backend stream (LZMAError)"),
              "damaged archive: a compressed stream that does not decode");
    EXPECT_EQ(qh7damage::damage_sentence("bad head (ValueError)"), "damaged archive: bad head");
    EXPECT_EQ(qh7damage::damage_sentence("block 3 exceeds ceiling"), "");
}

}  // namespace
