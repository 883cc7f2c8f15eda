// The framed streaming compress: whatever the workers and whichever road packs the chunks, the
// file restores the input chunk by chunk; a chunk that does not decode back, or a failure while
// reading, leaves no output behind.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/fileio.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "common/varint.hpp"
#include "pipeline/qh7/qh7.hpp"
#include "pipeline/qh7/pipeline_test_files.hpp"
#include "pipeline/qh7/qh7_frames.hpp"
#include "pipeline/qh7/qh7_stream.hpp"

namespace pl = qh7::pl;
using qh7test::exists;
using qh7test::own;

namespace {

// Each output and the restored copy live under this directory, so names must differ between runs;
// the stream test numbers its outputs, while every restore reuses the same "restored" name.
std::string temp_dir() { return qh7test::scratch().path; }

// One stream per chunk ("text": the chunk itself); `bad` chunks decode to something else.
class FakeOps : public pl::StreamOps {
public:
    // next_chunk hands these out in order, one for each call.
    std::vector<std::string> chunks;
    // decodes_to reports a chunk equal to this one as not decoding back, even when its bytes come
    // back exactly.
    std::string bad;        // a chunk that does not decode back
    // The largest size_t, which next never reaches here, so by default no read fails; with fail_at
    // = 2 and three chunks, two are handed out and the third call throws.
    size_t fail_at = ~size_t(0);  // reading this chunk fails
    // Passed to compress_stream as its third argument; the tests read the report lines it collects
    // in said.
    qh7test::FakeRoad road;  // the RAW bodies where the back-ends are replaced, the report
    size_t next = 0;
    // Set only by start(); next_chunk expects it, so compress_stream must call start before it
    // asks for any chunk.
    bool started = false;
    void start() override { started = true; }
    bool next_chunk(pl::Held& chunk) override {
        EXPECT_TRUE(started);
        // The failure is checked before the end, so a fail_at equal to chunks.size() throws where
        // the stream would otherwise end.
        if (next == fail_at) throw std::runtime_error("read failed");
        if (next == chunks.size()) return false;
        chunk = own(chunks[next++]);
        return true;
    }
    // Used on one road: a single stream named "text" holding the chunk's bytes for XZ, carrying
    // the chunk's owner along with them.
    pl::ChunkStreams encode(const pl::Held& chunk) override {
        pl::ChunkStreams s;
        s.items.resize(1);
        s.items[0].name = "text";
        s.items[0].data = chunk.bytes;
        s.items[0].backend = pl::B_XZ;
        s.owner = chunk.owner;
        return s;
    }
    // Used on the other road: the same single "text" item, packed here for ZSTD.
    pl::Held encode_packed(const pl::Held& chunk) override {
        std::vector<pl::PackItem> items(1);
        items[0].name = "text", items[0].data = chunk.bytes, items[0].backend = pl::B_ZSTD;
        return own(pl::pack(items, pl::Preset{}, 1, nullptr));
    }
    // Unpacks the headers from offset 0, rethrows any failure, and decodes the bodies; the chunk
    // passes only as exactly one body equal to it and not the bad one.
    bool decodes_to(const pl::Held& packed, const pl::Held& chunk) override {
        std::exception_ptr failure;
        auto entries = pl::unpack_headers(packed.bytes, 0, failure);
        if (failure) std::rethrow_exception(failure);
        auto bodies = pl::decode_bodies(entries, pl::MAX_BACKEND_OUT, 1);
        return bodies.size() == 1 && bodies[0] == chunk.bytes && chunk.bytes != bad;
    }
};

// The framed file's chunks, each restored from its frame.
std::string restore(const std::string& file, uint64_t& chunk_lines) {
    // Byte 4 is skipped unchecked; the varint after it is the chunk_lines that settings wrote (3).
    EXPECT_EQ(file.substr(0, 4), pl::MAGIC_STREAM);
    size_t pos = 5;
    chunk_lines = qh7::get_varint64(file, pos);
    // The frames end where the INTEG_LEN-byte trailer begins.
    std::string_view core = std::string_view(file).substr(0, file.size() - pl::INTEG_LEN);
    std::string out = temp_dir() + "/restored";
    qh7::io::TempFile tf(out);
    qh7::Sha256 sha;
    // Each frame is either one backend body, decompressed by its backend byte, or a packed set
    // whose first decoded body is the chunk.
    pl::decode_frames_inline(
        core, pos,
        [](std::string_view body, uint8_t be) { return own(pl::backend_decompress(body, be, pl::MAX_BACKEND_OUT)); },
        [](std::string_view set) {
            std::exception_ptr failure;
            auto entries = pl::unpack_headers(set, 0, failure);
            return own(pl::decode_bodies(entries, pl::MAX_BACKEND_OUT, 1).at(0));
        },
        tf, sha);
    // The trailer must be sha's digest after decoding, followed by INTEG_MAGIC.
    EXPECT_EQ(sha.digest_bytes() + std::string(pl::INTEG_MAGIC), file.substr(core.size()));
    tf.commit();
    return qh7::io::read_file(out);
}

pl::StreamSettings settings(const std::string& out, bool native, unsigned workers) {
    pl::StreamSettings s;
    s.out_path = out;
    s.domain = "logs";
    s.name = "in.log";
    s.codec_id = 7;
    // Read back by restore and shown in the report as "x 3 lines".
    s.chunk_lines = 3;
    s.backend = pl::B_XZ;
    s.native = native;
    s.workers = workers;
    return s;
}

}  // namespace

// Three roads (native with 1 or 4 workers, or packed with 1) over four inputs: no chunks, one
// line, three chunks whose last lacks a newline, and long repeats.
TEST(CompressStream, EveryRoadWritesFramesThatRestoreTheInput) {
    std::string repeat;
    for (int i = 0; i < 200; ++i) repeat += "the same line again\n";
    const std::vector<std::vector<std::string>> inputs = {
        {}, {"one line\n"}, {"a\nb\nc\n", "d\ne\nf\n", "g"}, {repeat, "x\n", repeat}};
    struct Road {
        bool native;
        unsigned workers;
    };
    int n = 0;
    for (const Road road : {Road{true, 1}, Road{true, 4}, Road{false, 1}}) {
        for (const auto& chunks : inputs) {
            // n grows across all twelve runs, so no run overwrites another's output.
            const std::string out = temp_dir() + "/out" + std::to_string(n++);
            FakeOps ops;
            ops.chunks = chunks;
            std::string whole;
            for (auto& c : chunks) whole += c;
            const uint64_t size = pl::compress_stream(settings(out, road.native, road.workers), ops, ops.road);
            const std::string file = qh7::io::read_file(out);
            EXPECT_EQ(size, file.size());
            uint64_t chunk_lines = 0;
            EXPECT_EQ(restore(file, chunk_lines), whole);
            EXPECT_EQ(chunk_lines, 3u);
            ASSERT_EQ(ops.road.said.size(), 4u);
            EXPECT_EQ(ops.road.said[0], "[logs/stream] in.log");
            // The frame count is the chunk count, e.g. "(3 frames x 3 lines" for the third input
            // and 0 frames for the empty one.
            EXPECT_NE(ops.road.said[1].find("(" + std::to_string(chunks.size()) + " frames x 3 lines"), std::string::npos);
            EXPECT_EQ(ops.road.said[3].rfind("  LOSSLESS (byte-for-byte): True", 0), 0u);
        }
    }
}

// On both roads: a chunk that fails decodes_to makes compress_stream throw Refused after reporting
// False, and a throwing read propagates before anything is reported; neither leaves the output
// file.
TEST(CompressStream, AFrameThatDoesNotDecodeBackOrAFailedReadLeavesNoOutput) {
    for (bool native : {true, false}) {
        const std::string out = temp_dir() + "/refused" + std::to_string(native);
        FakeOps ops;
        ops.chunks = {"a\n", "b\n", "c\n"};
        ops.bad = "b\n";
        try {
            pl::compress_stream(settings(out, native, 2), ops, ops.road);
            ADD_FAILURE() << "no refusal";
        } catch (const pl::Refused& r) {
            EXPECT_EQ(r.line, "  !! REFUSING TO TRUST THIS OUTPUT");
        }
        EXPECT_EQ(ops.road.said.at(3).rfind("  LOSSLESS (byte-for-byte): False", 0), 0u);
        EXPECT_FALSE(exists(out));

        FakeOps failing;
        failing.chunks = {"a\n", "b\n", "c\n"};
        failing.fail_at = 2;
        EXPECT_THROW(pl::compress_stream(settings(out, native, 2), failing, failing.road), std::runtime_error);
        EXPECT_FALSE(exists(out));
        EXPECT_TRUE(failing.road.said.empty());
    }
}
