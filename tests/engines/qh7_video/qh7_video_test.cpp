// The frame-sequence engine without the interpreter: sequences come back in every bit, a compress
// is proven before it is handed out, a changed byte is refused, and the command line's texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "engines/qh7_video/qh7_video.hpp"

namespace vid = qh7::video;

namespace {

// Every frame in this file is H * W = 32 * 48 = 1536 pixels.
constexpr size_t H = 32, W = 48;

// A textured frame moved right by `shift` pixels each frame, plus a little noise: the motion
// predictor has something to find.
std::vector<vid::Plane> moving(size_t n, int64_t lo = 0, int64_t hi = 255) {
    // Reseeded with 3 on each call, so the same arguments always give the same frames.
    std::mt19937 rng(3);
    std::vector<vid::Plane> out;
    for (size_t t = 0; t < n; ++t) {
        vid::Plane p(H * W);
        for (size_t y = 0; y < H; ++y)
            for (size_t x = 0; x < W; ++x) {
                // The texture steps by 7 per column and 13 per row. Adding 2t to x shifts it along
                // x from frame to frame, and rng() % 3 adds 0..2 of noise. Before the % 200 and
                // the noise, x = 1, y = 0, t = 1 gives (1 + 2) * 7 = 21.
                int64_t v = int64_t((x + 2 * t) * 7 + y * 13) % 200 + int64_t(rng() % 3);
                // v lies in 0..201, so with lo = 0 and hi = 255 nothing is clipped. The other
                // ranges only offset the values above lo.
                p[y * W + x] = std::clamp(lo + v, lo, hi);
            }
        out.push_back(std::move(p));
    }
    return out;
}

// Each view points into a plane's storage, so frames must outlive the views. Every view is tagged
// I64.
std::vector<vid::FrameView> views(const std::vector<vid::Plane>& frames) {
    std::vector<vid::FrameView> v;
    for (auto& f : frames) v.push_back({f.data(), vid::Kind::I64});
    return v;
}

vid::Limits limits() { return {true, uint64_t(1) << 30, uint64_t(1) << 32}; }

TEST(Video, CompressIsProvenAndDecodesToEveryBit) {
    struct Case {
        size_t frames;
        int64_t lo, hi;
        unsigned workers;
    };
    // Covers one frame, six frames on four workers, values beyond 16 bits (-70000 and up), and
    // values just above INT64_MIN / 2.
    for (const Case& c : {Case{1, 0, 255, 1}, Case{6, 0, 255, 4}, Case{4, -70000, 70000, 2},
                          Case{3, INT64_MIN / 2, INT64_MAX / 2, 1}}) {
        auto frames = moving(c.frames, c.lo, c.hi);
        vid::Compressed got = vid::compress_checked(views(frames), H, W, limits(), c.workers);
        EXPECT_EQ(got.header.n, c.frames);
        EXPECT_EQ(got.header.h, H);
        EXPECT_EQ(got.header.w, W);
        // The motion count reported must equal what motion_frames reads back from the blob itself.
        EXPECT_EQ(got.motion, vid::motion_frames(got.blob, got.header.n));
        vid::Decoded d = vid::decode_frames(got.blob, true, uint64_t(1) << 30, uint64_t(1) << 32);
        ASSERT_EQ(d.frames.size(), c.frames);
        // Every decoded frame must equal its source plane exactly.
        for (size_t i = 0; i < c.frames; ++i) EXPECT_EQ(d.frames[i], frames[i]) << "frame " << i;
        vid::Header v = vid::verify(got.blob, limits());
        EXPECT_EQ(v.n, c.frames);
    }
}

TEST(Video, ChangedByteIsRefused) {
    auto frames = moving(3);
    std::string blob = vid::compress_checked(views(frames), H, W, limits(), 1).blob;
    std::string bad = blob;
    bad[bad.size() - 1] ^= 1;  // the trailer
    EXPECT_THROW(vid::verify(bad, limits()), qh7::ValueError);
    // Cutting the blob in half, or changing the first magic byte, is refused with a qh7::Error.
    EXPECT_THROW(vid::verify(blob.substr(0, blob.size() / 2), limits()), qh7::Error);
    std::string magic = blob;
    magic[0] = 'X';
    EXPECT_THROW(vid::verify(magic, limits()), qh7::Error);
    vid::Limits tight = limits();
    tight.max_out = 16;
    EXPECT_THROW(vid::verify(blob, tight), qh7::Error) << "the output ceiling holds before decoding";
}

TEST(Video, ShapesAndRefusals) {
    // An empty frame list throws IndexError, both at compress_checked and at check_shapes.
    EXPECT_THROW(vid::compress_checked({}, H, W, limits(), 1), qh7::IndexError);
    EXPECT_THROW(vid::check_shapes({}), qh7::IndexError);
    vid::check_shapes({{2, 3}, {2, 3}});
    try {
        // Shapes are (h, w) pairs. The first mismatch is reported by index and compared against
        // frame 0.
        vid::check_shapes({{2, 3}, {2, 3}, {3, 2}});
        FAIL();
    } catch (const qh7::ValueError& e) {
        EXPECT_STREQ(e.what(), "frame 2 has shape (3, 2), the first (2, 3)");
    }
    try {
        vid::same_shape({4, 5}, {4, 6});
        FAIL();
    } catch (const qh7::ValueError& e) {
        EXPECT_STREQ(e.what(), "frames of different shapes: (4, 5) and (4, 6)");
    }
}

TEST(Video, CommandLineTexts) {
    vid::Compressed c;
    c.blob = std::string(1500, 'x');
    c.header = {10, 20, 30};
    c.motion = 7;
    // The last argument is the pixel count: 1500 bytes / 6000 pixels = 0.250 bytes/px, printed
    // with three decimals.
    EXPECT_EQ(vid::compress_line("o.qh7v", c, 6000), "wrote o.qh7v  1500 bytes  10 frames (7 motion-compensated)  0.250 bytes/px");
    EXPECT_EQ(vid::decompress_line("o.npy", c.header), "wrote o.npy  10 frames (20, 30)");
    EXPECT_EQ(vid::verify_line(c.header), "OK  integrity verified  10 frames (20, 30)");
    struct Word {
        const char* op;
        size_t words;
    };
    // words_of gives each operation's word count, and 0 for an unknown word such as "info".
    for (const Word& w : {Word{"compress", 3}, Word{"decompress", 3}, Word{"verify", 2}, Word{"info", 0}})
        EXPECT_EQ(vid::words_of(w.op), w.words) << w.op;
    // npy_name adds .npy only when the name does not already end with it.
    EXPECT_EQ(vid::npy_name("a"), "a.npy");
    EXPECT_EQ(vid::npy_name("a.npy"), "a.npy");
    // fits_u8 accepts only values from 0 to 255: 256 and -1 both fail.
    const int64_t ok[] = {0, 255, 17}, wide[] = {0, 256}, neg[] = {-1};
    EXPECT_TRUE(vid::fits_u8(ok, 3));
    EXPECT_FALSE(vid::fits_u8(wide, 2));
    EXPECT_FALSE(vid::fits_u8(neg, 1));
}

}  // namespace
