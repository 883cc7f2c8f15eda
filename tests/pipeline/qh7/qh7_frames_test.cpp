// The framed file's restore: whatever the pool's size and whichever way a frame's stream set is
// decoded, the frames come out whole and in order, each failure at its own frame with the frames
// before it written, and a damaged table ends where it is damaged.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "common/trailer.hpp"
#include "common/varint.hpp"
#include "format/codec_table.hpp"
#include "pipeline/qh7/qh7.hpp"
#include "pipeline/qh7/qh7_decompress.hpp"
#include "pipeline/qh7/qh7_frames.hpp"
#include "pipeline/qh7/qh7_restore.hpp"

namespace pl = qh7::pl;

namespace {

// Builds a frame as a varint length that counts the kind byte plus the body, then the kind byte,
// then the body. For example, the body "ab" gives length 3, so the frame is 4 bytes. These tests
// use kind 0 for packed sets and kind 1 for raw bodies.
std::string frame(char kind, std::string_view bytes) {
    std::string f;
    qh7::put_varint(f, bytes.size() + 1);
    f.push_back(kind);
    f.append(bytes);
    return f;
}

// A packed frame of two streams ("a", "b": a chunk split in two), on the given back-ends.
std::string packed_frame(const std::string& a, const std::string& b, uint8_t ba, uint8_t bb) {
    std::vector<pl::PackItem> items(2);
    items[0].name = "a", items[0].data = a, items[0].backend = ba;
    items[1].name = "b", items[1].data = b, items[1].backend = bb;
    return frame('\x00', pl::pack(items, pl::Preset{}, 1, nullptr));
}

// A raw frame's body is one byte naming the back-end, followed by the whole chunk compressed by
// that back-end.
std::string raw_frame(const std::string& chunk, uint8_t backend) {
    std::string body(1, char(backend));
    body += pl::backend_compress(chunk, backend, pl::Preset{});
    return frame('\x01', body);
}

// The stream set "a" + "b" is the chunk; a chunk starting with "FAIL" fails to decode.
class FakeCodec : public pl::FrameCodec {
public:
    // `apart` is what the codec reports to decode_frames. `native` is what make_workers returns
    // after it records the thread count in `workers`.
    FakeCodec(bool apart, bool native) : apart_(apart), native_(native) {}
    bool apart() const override { return apart_; }
    bool make_workers(unsigned threads) override {
        workers = threads;
        return native_;
    }
    pl::Held decode(const std::vector<pl::PackedEntry>& entries, std::vector<std::string>& bodies,
                    unsigned w) override {
        // Decoding apart must use a worker slot below the number of workers made. Otherwise the
        // work runs in the caller's CALLER slot.
        if (apart_) EXPECT_LT(w, workers);
        else EXPECT_EQ(w, CALLER);
        // The shared string owns the joined bytes, and the Held view points into it, so the bytes
        // outlive this call.
        auto out = std::make_shared<std::string>(join(entries, bodies));
        if (out->starts_with("FAIL")) throw qh7::ValueError("bad set");
        // Decodes apart run on several threads, so the counter is updated under the mutex.
        std::lock_guard<std::mutex> lk(mu);
        ++decodes;
        return pl::Held{*out, out};
    }
    int decode_native(const std::vector<pl::PackedEntry>& entries, const std::vector<std::string>& bodies, unsigned,
                      void* ctx, void (*sink)(void*, std::string&&), std::string& error) noexcept override {
        std::string all = join(entries, bodies);
        if (all.starts_with("FAIL")) {
            error = "bad set";
            return 1;
        }
        // The sink gets 3-byte pieces, for example "abcd" as "abc" then "d", so the restore must
        // put the pieces together in order.
        for (size_t at = 0; at < all.size(); at += 3) sink(ctx, all.substr(at, 3));  // in pieces
        return 0;
    }
    unsigned workers = 0;
    int decodes = 0;

private:
    // Each entry named "a" fills `a` and any other name fills `b`. A later entry with the same
    // name overwrites an earlier one.
    static std::string join(const std::vector<pl::PackedEntry>& entries, const std::vector<std::string>& bodies) {
        std::string a, b;
        for (size_t k = 0; k < entries.size(); ++k) (entries[k].name == "a" ? a : b) = bodies[k];
        return a + b;
    }
    bool apart_, native_;
    std::mutex mu;
};

struct Restored {
    std::string bytes;  // what the output holds once committed (or what was written before a failure)
    std::string error;  // the failure's message, if any
    std::string digest;
};

// The directory is made once per process, on first use. A failed mkdtemp throws out of the static
// initialiser.
std::string temp_dir() {
    static std::string d = [] {
        std::string t = testing::TempDir() + "qh7_frames_XXXXXX";
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        return t;
    }();
    return d;
}

template <class F>
Restored restore(F&& run) {
    Restored r;
    // A counter gives each restore its own output name within the process.
    static int n = 0;
    const std::string out = temp_dir() + "/out" + std::to_string(n++);
    qh7::io::TempFile tf(out);
    qh7::Sha256 sha;
    try {
        run(tf, sha);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    r.bytes = qh7::io::read_file(tf.path());
    r.digest = sha.digest_bytes();
    tf.discard();
    return r;
}

// Decodes from offset 0 with a 1 GiB size cap and `pool` threads.
Restored pooled(const std::string& file, bool apart, bool native, unsigned pool) {
    FakeCodec codec(apart, native);
    return restore([&](qh7::io::TempFile& tf, qh7::Sha256& sha) {
        pl::decode_frames(file, 0, codec, uint64_t(1) << 30, pool, tf, sha);
    });
}

// The caller-driven road. A raw body is decompressed in one piece. A packed set has its headers
// read from offset 0, any header failure rethrown, its bodies decoded on one thread, and the set
// decoded in the CALLER slot.
Restored inline_(const std::string& file) {
    FakeCodec codec(false, false);
    return restore([&](qh7::io::TempFile& tf, qh7::Sha256& sha) {
        pl::decode_frames_inline(
            file, 0,
            [](std::string_view body, uint8_t be) {
                auto s = std::make_shared<std::string>(pl::backend_decompress(body, be, uint64_t(1) << 30));
                return pl::Held{*s, s};
            },
            [&](std::string_view set) {
                std::exception_ptr fail;
                auto entries = pl::unpack_headers(set, 0, fail);
                if (fail) std::rethrow_exception(fail);
                auto bodies = pl::decode_bodies(entries, uint64_t(1) << 30, 1);
                return codec.decode(entries, bodies, pl::FrameCodec::CALLER);
            },
            tf, sha);
    });
}

// Every road: inline, and the pool at 1, 2 and 5 threads, in order and apart, native or not.
std::vector<Restored> every_road(const std::string& file) {
    // One inline road plus three pool sizes times three codec modes makes ten restores per file.
    std::vector<Restored> all{inline_(file)};
    for (unsigned pool : {1u, 2u, 5u})
        for (auto [apart, native] : {std::pair{false, false}, {true, false}, {true, true}})
            all.push_back(pooled(file, apart, native, pool));
    return all;
}

// A well-formed table of two frames is followed by each damaged tail. The frames before the damage
// must still be listed, and the fault is returned through `end` instead of thrown.
TEST(FrameTable, EndsWhereItIsDamaged) {
    const std::string good = raw_frame("x\n", pl::B_STORED) + packed_frame("y", "z", pl::B_ZSTD, pl::B_XZ);
    struct Case {
        std::string tail;
        size_t frames;
        const char* error;  // nullptr: none
    } cases[] = {
        {"", 2, nullptr},
        {std::string("\x00", 1), 2, "frame length out of range"},
        {"\x05\x00", 2, "frame length out of range"},
        {std::string("\x01\x01", 2), 2, "truncated raw frame"},
        {"\x80", 2, "truncated varint"},
    };
    for (const Case& c : cases) {
        std::exception_ptr end;
        auto frames = pl::frame_table(good + c.tail, 0, end);
        EXPECT_EQ(frames.size(), c.frames) << c.error;
        if (!c.error) {
            EXPECT_FALSE(end);
            continue;
        }
        ASSERT_TRUE(end);
        try {
            std::rethrow_exception(end);
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// Chunk i is "line i", then i*37 copies of one letter, then a newline. Chunks 3, 8, 13, 18 and 23
// (i%5==3) go raw: odd i on zstd, even i on xz. The rest are packed, split in half, with back-end
// ids cycling through 0, 1 and 2.
TEST(DecodeFrames, EveryRoadGivesTheFramesInOrder) {
    std::string file, want;
    for (int i = 0; i < 24; ++i) {
        const std::string chunk = "line " + std::to_string(i) + std::string(size_t(i * 37), char('a' + i % 26)) + "\n";
        want += chunk;
        if (i % 5 == 3) file += raw_frame(chunk, i % 2 ? pl::B_ZSTD : pl::B_XZ);
        else file += packed_frame(chunk.substr(0, chunk.size() / 2), chunk.substr(chunk.size() / 2),
                                  uint8_t(i % 3), uint8_t((i + 1) % 3));
    }
    file += packed_frame("", "", pl::B_STORED, pl::B_STORED);  // an empty chunk is a frame too
    // Every road must write the whole input and feed exactly those bytes to the digest.
    for (const Restored& r : every_road(file)) {
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.bytes, want);
        EXPECT_EQ(r.digest, qh7::sha256_bytes(want));
    }
}

TEST(DecodeFrames, AFailureComesAtItsOwnFrame) {
    // These two frames restore "one\ntwo\nthree\n", which every road must write before stopping.
    const std::string before = packed_frame("one\n", "two\n", pl::B_ZSTD, pl::B_XZ) + raw_frame("three\n", pl::B_XZ);
    // In a raw frame whose length fits one varint byte, index 0 is the length, 1 the kind, 2 the
    // back-end, and 3 the first compressed byte.
    std::string corrupt_raw = raw_frame("four\n", pl::B_ZSTD);
    corrupt_raw[3] ^= 0x55;  // the body's magic
    struct Case {
        std::string bad;
        const char* error;
    } cases[] = {
        {packed_frame("FAIL", "x", pl::B_STORED, pl::B_STORED), "bad set"},
        {corrupt_raw, ""},  // the back-end's own words
        {frame('\x00', "\x01\x01"), ""},  // headers that do not read
        {"\x7f\x00", "frame length out of range"},
    };
    // This frame lies past the bad one, and its bytes must never appear.
    const std::string after = packed_frame("never\n", "", pl::B_XZ, pl::B_XZ);
    for (const Case& c : cases) {
        for (const Restored& r : every_road(before + c.bad + after)) {
            EXPECT_EQ(r.bytes, "one\ntwo\nthree\n");
            EXPECT_NE(r.error, "");
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        }
    }
}

// Two packed frames are decoded apart on a pool of 8.
TEST(DecodeFrames, TheWorkersCodecsAreMadeOnceForAFramesDomainDecodedApart) {
    const std::string file = packed_frame("a", "b", pl::B_ZSTD, pl::B_ZSTD) + packed_frame("c", "d", pl::B_XZ, pl::B_XZ);
    FakeCodec codec(true, false);
    Restored r = restore([&](qh7::io::TempFile& tf, qh7::Sha256& sha) {
        pl::decode_frames(file, 0, codec, uint64_t(1) << 30, 8, tf, sha);
    });
    EXPECT_EQ(r.bytes, "abcd");
    EXPECT_EQ(codec.workers, 6u);  // no more threads than pieces of work: 2 bodies and a decode a frame
    // One decode call per packed frame.
    EXPECT_EQ(codec.decodes, 2);
}

// A raw frame's body carries an extra back-end byte. So a raw body of 9 bytes makes a 10-byte
// body, no smaller than the 10-byte packed set, and the packed set is kept. A raw body of 8 makes
// a 9-byte body, and raw is chosen.
TEST(FrameOf, TheShorterOfThePackedSetAndAWholeRawBody) {
    struct Case {
        std::string packed, raw;
        bool whole, is_raw;
    } cases[] = {
        {"0123456789", "0123", true, true},
        {"0123456789", "01234567", true, true},    // shorter by two
        {"0123456789", "012345678", true, false},  // by one only: not worth a frame of its own
        {"0123456789", "0123", false, false},      // given up: longer than it made
    };
    for (const Case& c : cases) {
        // The flag starts opposite to the expected value, so a frame_of that leaves it unset
        // fails.
        bool is_raw = !c.is_raw;
        std::string f = pl::frame_of(c.packed, c.raw, c.whole, pl::B_XZ, is_raw);
        EXPECT_EQ(is_raw, c.is_raw);
        EXPECT_EQ(f, c.is_raw ? frame('\x01', std::string(1, char(pl::B_XZ)) + c.raw) : frame('\x00', c.packed));
    }
}

// 4000 short text lines, split into streams at byte 100, are packed on xz and on zstd, with
// `beside` off and on.
TEST(PackChunk, FramesItMakesRestoreTheChunks) {
    std::string chunk;
    for (int i = 0; i < 4000; ++i) chunk += "2024-01-01 host" + std::to_string(i % 7) + " ok " + std::to_string(i) + "\n";
    for (int64_t backend : {int64_t(pl::B_XZ), int64_t(pl::B_ZSTD)})
        for (bool beside : {false, true}) {
            std::vector<pl::PackItem> items(2);
            items[0].name = "a", items[0].data = std::string_view(chunk).substr(0, 100), items[0].backend = uint8_t(backend);
            items[1].name = "b", items[1].data = std::string_view(chunk).substr(100), items[1].backend = uint8_t(backend);
            pl::ChunkPack cp;
            std::atomic<bool> after{false};
            pl::pack_chunk(items, pl::Preset{}, chunk, backend, pl::Preset{}, 2, beside, cp, &after);
            ASSERT_FALSE(cp.err);
            // The packed set must match a plain pack of the same items.
            EXPECT_EQ(cp.packed, pl::pack(items, pl::Preset{}, 1, nullptr));
            if (cp.raw_whole) {
                EXPECT_EQ(pl::backend_decompress(cp.raw, backend, uint64_t(1) << 30), chunk);
            }
            bool is_raw;
            // Whichever frame frame_of picks must restore the chunk on every road.
            const std::string file = pl::frame_of(cp.packed, cp.raw, cp.raw_whole, uint8_t(backend), is_raw);
            for (const Restored& r : every_road(file)) EXPECT_EQ(r.bytes, chunk);
        }
}

TEST(FramesDecodeApart, OnlyDecodersThatKeepNothingBetweenFrames) {
    // The empty domain also counts as one that does not decode apart.
    for (const char* d : {"log", "columnar", "vcf", "json"}) EXPECT_TRUE(pl::frames_decode_apart(d));
    for (const char* d : {"ssh", "qcolumnar", "osm", ""}) EXPECT_FALSE(pl::frames_decode_apart(d));
}

// For each name asked for, the body of the last entry with that name is given, so "a" gives "A2".
// A name no entry has gives an empty view.
TEST(BodiesByName, InTheDecodersOrderEmptyWhereNoEntryHasIt) {
    const std::vector<pl::PackedEntry> entries{{"b", 0, {}}, {"a", 0, {}}, {"c", 0, {}}, {"a", 0, {}}};
    const std::vector<std::string> bodies{"B", "A1", "C", "A2"};
    const char* const names[] = {"a", "z", "b"};
    EXPECT_EQ(pl::bodies_by_name(entries, bodies, names, 3), (std::vector<std::string_view>{"A2", "", "B"}));
    // A count of 0 gives an empty result.
    EXPECT_TRUE(pl::bodies_by_name(entries, bodies, names, 0).empty());
    // With no entries, each name asked for still gets an empty view.
    EXPECT_EQ(pl::bodies_by_name({}, {}, names, 2), (std::vector<std::string_view>{"", ""}));
}

// A framed file of `frames` behind a head of codec id `id` and chunk-line count `lines`.
std::string framed(uint8_t id, uint64_t lines, const std::string& frames) {
    // The head is MAGIC_STREAM, one codec id byte and a varint chunk-line count, followed by the
    // frames.
    std::string f(pl::MAGIC_STREAM);
    f.push_back(char(id));
    qh7::put_varint(f, lines);
    return f + frames;
}

TEST(FramedHead, TheDomainAndWhereTheFramesStartOrTheHeadsFault) {
    const uint8_t id = qh7::codecs::TABLE[0].id;
    const std::string file = framed(id, 300, "FRAMES");
    // The head names the domain of the id's table entry, and pos is the offset just past the head.
    const pl::FramedHead h = pl::framed_head(file);
    EXPECT_EQ(h.domain, std::string(qh7::codecs::TABLE[0].name));
    EXPECT_EQ(file.substr(h.pos), "FRAMES");
    struct Case {
        std::string file, error;
    } bad[] = {
        {"QH7", "not an QH-7 file (only 3 bytes)"},
        {"", "not an QH-7 file (only 0 bytes)"},
        {framed(250, 1, ""), "unknown codec id 250"},
    };
    // Each bad head must throw a QH7Error with exactly this message. Reaching ADD_FAILURE means
    // nothing was thrown.
    for (const Case& c : bad) {
        try {
            pl::framed_head(c.file);
            ADD_FAILURE() << c.error;
        } catch (const qh7::QH7Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // a chunk-line count cut short is the head's own fault
    EXPECT_THROW(pl::framed_head(file.substr(0, 5) + "\x80"), qh7::Error);
}

// Records what restore_framed did: lines said, the hooks in the order they ran, and whether it
// returned or threw.
struct Framed {
    std::vector<std::string> said;
    std::vector<std::string> order;  // the steps in the order they were taken
    bool committed = false;
    std::string error;
};

// restore_framed() writing `body` to `out`, the trailer's digest being `expected` (none: cut).
Framed restore_framed(const std::string& out, const std::string& body, const std::optional<std::string>& expected) {
    Framed f;
    pl::FramedRestore r;
    r.domain = "log";
    r.out_path = out;
    // Each hook adds its name to `order` so the test sees which ran, and in what order.
    r.out_text = [&] {
        f.order.push_back("name");
        return std::string("OUT");
    };
    // A false has_expected stands for a cut trailer.
    r.has_expected = expected.has_value();
    r.expected = [&] {
        f.order.push_back("expected");
        return *expected;
    };
    r.say = [&](const std::string& l) { f.said.push_back(l); };
    r.unlocked = [&](const std::function<void()>& g) {
        f.order.push_back("unlocked");
        g();
    };
    r.decode = [&](qh7::io::TempFile& tf, qh7::Sha256& sha) {
        f.order.push_back("decode");
        tf.write(body);
        sha.update(body);
    };
    // committed is set only when restore_framed returns; a QH7Error's message is kept instead.
    try {
        pl::restore_framed(r);
        f.committed = true;
    } catch (const qh7::QH7Error& e) {
        f.error = e.what();
    }
    return f;
}

TEST(RestoreFramed, TheOutputTakesItsNameOnlyWhenTheDigestMatches) {
    const std::string out = temp_dir() + "/framed_out";
    const std::string body = "line 1\nline 2\n";
    // The output starts as "before", so any write or rename of it shows in what it reads back as.
    qh7::io::write_atomic(out, "before", false);
    // cut: refused before anything is opened or written
    Framed cut = restore_framed(out, body, std::nullopt);
    EXPECT_EQ(cut.error, qh7::trailer::CUT);
    // With a cut trailer, not one hook ran.
    EXPECT_TRUE(cut.order.empty());
    EXPECT_EQ(qh7::io::read_file(out), "before");
    // another digest: the output stays as it was
    Framed bad = restore_framed(out, body, qh7::sha256_bytes("other"));
    EXPECT_EQ(bad.error, pl::STREAM_INTEGRITY_FAILED);
    EXPECT_EQ(bad.said, (std::vector<std::string>{"[log/stream] decompressed -> OUT"}));
    // Decoding runs inside `unlocked`. The output's name and the expected digest are asked for
    // only after decoding.
    EXPECT_EQ(bad.order, (std::vector<std::string>{"unlocked", "decode", "name", "expected"}));
    EXPECT_EQ(qh7::io::read_file(out), "before");
    // the digest of what was written
    Framed good = restore_framed(out, body, qh7::sha256_bytes(body));
    EXPECT_TRUE(good.committed) << good.error;
    EXPECT_EQ(good.said, (std::vector<std::string>{"[log/stream] decompressed -> OUT", pl::VERIFIED_LINE}));
    // A match gives the output the decoded bytes.
    EXPECT_EQ(qh7::io::read_file(out), body);
}

}  // namespace
