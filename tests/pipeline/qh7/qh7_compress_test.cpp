// The verified compress and the decompress road through fakes of the codec objects: the shorter
// trusted candidate is written with its trailer (a queryable encoding kept where asked), a
// candidate that does not decode back leaves no output, and every archive written restores its
// source, while a cut, tampered or foreign file is refused with the output left as it was.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/sha256.hpp"
#include "common/trailer.hpp"
#include "format/codec_table.hpp"
#include "pipeline/qh7/qh7.hpp"
#include "pipeline/qh7/pipeline_test_files.hpp"
#include "pipeline/qh7/qh7_compress.hpp"
#include "pipeline/qh7/qh7_decompress.hpp"
#include "pipeline/qh7/qh7_restore.hpp"
#include "pipeline/qh7/qh7_stream.hpp"
#include "pipeline/qh7/qh7_verdict.hpp"

namespace pl = qh7::pl;
using qh7test::exists;
using qh7test::FakeRoad;
using qh7test::own;

namespace {

std::string temp_path(const std::string& name) { return qh7test::scratch().at(name); }

// Any failure the header scan records is thrown here; the bodies are decoded under MAX_BACKEND_OUT
// and only the first is returned, with at(0) throwing if there is none.
std::string unpack_one(std::string_view set) {
    std::exception_ptr failure;
    auto entries = pl::unpack_headers(set, 0, failure);
    if (failure) std::rethrow_exception(failure);
    return pl::decode_bodies(entries, pl::MAX_BACKEND_OUT, 1).at(0);
}

// Takes the first entry of the codec table that is not queryable, so the fakes write an id the
// decompress road takes as an ordinary codec.
const qh7::codecs::Codec& plain_codec() {
    for (const auto& c : qh7::codecs::TABLE)
        if (!c.queryable) return c;
    throw std::logic_error("no codec that is not queryable");
}

// The "codec" keeps the input as one stream stored as it is; `broken` decodes it wrong.
class FakeCompress : public pl::CompressOps {
public:
    // Path of the input file that encode and pack read from.
    std::string in;
    bool broken = false;
    // Counters the tests check: how often the codec encoded and how often it was rebuilt.
    int encodes = 0, remakes = 0;
    // No test here keeps a trial, so reaching this throws.
    pl::Held take_kept(bool) override { throw std::logic_error("no kept trial"); }
    // The encoding is simply the input's bytes, counted in encodes.
    pl::Held encode(qh7::TrialBound*, bool&) override {
        ++encodes;
        return own(qh7::io::read_file(in));
    }
    // Packs the input as one stored stream named "text", keeping the bytes in source_ while the
    // set is built.
    pl::Held pack(bool) override {
        std::vector<pl::PackItem> items(1);
        source_ = qh7::io::read_file(in);
        items[0].name = "text", items[0].data = source_, items[0].backend = pl::B_STORED;
        return own(pl::pack(items, pl::Preset{}, 1, nullptr));
    }
    // Decodes the packed set back and compares it with the source; broken makes every check fail.
    bool verify(const pl::Held& packed, const pl::Held& source) override {
        return !broken && unpack_one(packed.bytes.substr(0)) == source.bytes;
    }
    void drop_encoding() override {}
    void remake() override { ++remakes; }
    std::string stats_text() override { return "{}"; }

private:
    std::string source_;
};

// Everything one verified compress leaves behind: the size returned, the written bytes, the output
// path and both fakes, with the road set to the plain codec's id.
struct Compressed {
    std::optional<uint64_t> size;
    std::string file, out;
    FakeCompress ops;
    FakeRoad road;
    Compressed() { road.id = plain_codec().id; }
};

// The static counter gives every call its own in and out names, so archives from earlier cases are
// never overwritten; reading the output at the end throws when no file was written.
void run(Compressed& c, const std::string& input, bool native, bool queryable, bool keep, bool quiet) {
    static int n = 0;
    c.ops.in = temp_path("in" + std::to_string(n));
    qh7::io::write_atomic(c.ops.in, input, false);
    pl::RawJob prefetch;
    pl::CompressPlan plan;
    plan.domain = "text";
    plan.in_path = c.ops.in;
    plan.out_path = c.out = temp_path("out" + std::to_string(n++) + ".qh7");
    plan.native = native;
    plan.raw_preset = pl::Preset{};
    plan.queryable = queryable, plan.keep_queryable = keep, plan.quiet = quiet;
    plan.prefetch = &prefetch;
    c.size = pl::verified_compress(plan, c.ops, c.road);
    c.file = qh7::io::read_file(plan.out_path);
}

std::string random_text(size_t n) {
    std::string s;
    uint32_t x = 12345;
    // A fixed seed gives the same 26-letter text on every run, which repetition-based compression
    // cannot shrink much.
    for (size_t i = 0; i < n; ++i) s.push_back(char('a' + (x = x * 1103515245 + 12345) % 26));
    return s;
}

// The restore of an archive through the decompress road, its codec's streams decoded as stored.
class FakeDecompress : public pl::DecompressOps {
public:
    // Collects the road's reports, such as "stream" and the final verified line.
    FakeRoad road;
    std::string set;
    // Core and digest are views into one shared copy of the archive; expected is set only when
    // split_integrity cut something off, that is, when a trailer was present.
    void split(std::string&& archive, pl::Held& core, std::optional<pl::Held>& expected) override {
        auto whole = std::make_shared<std::string>(std::move(archive));
        std::string_view digest;
        std::string_view c = pl::split_integrity(*whole, &digest);
        core = pl::Held{c, whole};
        if (c.size() != whole->size()) expected = pl::Held{digest, whole};
    }
    // A framed stream only leaves a "stream" report, which the framed case checks.
    void decompress_stream(const pl::Held&, const std::optional<pl::Held>&) override { road.say("stream"); }
    size_t extract_bundle() override { return 0; }
    uint64_t raw_ceiling() override { return pl::MAX_BACKEND_OUT; }
    [[noreturn]] void out_of_memory() override { throw std::bad_alloc(); }
    pl::Held backend_decompress(std::string_view body, uint8_t backend) override {
        return own(pl::backend_decompress(body, backend, pl::MAX_BACKEND_OUT));
    }
    // Keeps the core past its first five bytes, the magic and the codec id byte at index 4, as the
    // packed set for decode.
    bool open_codec(const std::string&, const pl::Held& core) override {
        set = std::string(core.bytes.substr(5));
        return false;
    }
    pl::Held decode() override { return own(unpack_one(set)); }
    uint64_t decode_to(const std::function<void(std::string_view)>&) override { return 0; }
    void verify_integrity(const pl::Held&, const std::optional<pl::Held>&) override {}
};

// The output already holds "before", so a refusal can be checked to leave it untouched; the error
// is then rethrown for the test to see.
std::string restore(const std::string& file, FakeDecompress& ops) {
    static int n = 0;
    pl::DecompressPlan plan;
    plan.in_path = temp_path("archive" + std::to_string(n));
    plan.out_path = temp_path("restored" + std::to_string(n++));
    plan.out_text = "OUT";
    qh7::io::write_atomic(plan.in_path, file, false);
    qh7::io::write_atomic(plan.out_path, "before", false);
    try {
        pl::decompress(plan, ops, ops.road);
    } catch (...) {
        EXPECT_EQ(qh7::io::read_file(plan.out_path), "before");  // left as it was
        throw;
    }
    return qh7::io::read_file(plan.out_path);
}

}  // namespace

// Expected cases: repeated lines make RAW the shorter candidate, while 40 random letters and an
// empty input leave the codec's container ahead; a queryable domain that loses to RAW is noted,
// unless keep holds on to its encoding.
TEST(VerifiedCompress, TheShorterTrustedCandidateIsWrittenAndRestores) {
    std::string repeat;
    for (int i = 0; i < 2000; ++i) repeat += "the same line again\n";
    struct Case {
        std::string input;
        bool native, queryable, keep;
        bool raw;  // the RAW container is the one written
    };
    const std::vector<Case> cases = {
        {repeat, true, false, false, true},
        {repeat, false, false, false, true},
        {random_text(40), true, false, false, false},
        {"", true, false, false, false},
        {repeat, true, true, false, true},   // a queryable domain loses to RAW: the user is told
        {repeat, true, true, true, false},   // unless its encoding is kept
    };
    for (const Case& k : cases) {
        Compressed c;
        run(c, k.input, k.native, k.queryable, k.keep, false);
        ASSERT_TRUE(c.size);
        EXPECT_EQ(*c.size, c.file.size());
        // Byte 4 of the file is the codec id, RAW_ID when the RAW container was written.
        EXPECT_EQ(uint8_t(c.file[4]) == pl::RAW_ID, k.raw);
        // The test expects the road to build one RAW body when native is false and none when
        // native is true.
        EXPECT_EQ(c.road.raw_bodies, k.native ? 0 : 1);
        // When present, the not-queryable note comes first and pushes the input line to index 1.
        const bool noted = !c.road.said.empty() && c.road.said[0] == pl::NOT_QUERYABLE_NOTE;
        EXPECT_EQ(noted, k.queryable && k.raw);
        EXPECT_EQ(c.road.said.at(noted ? 1 : 0), "[text] in.txt");
        // With keep, the third line reports the size RAW would have had.
        if (k.keep) {
            EXPECT_NE(c.road.said.at(2).find("(kept queryable; raw would be "), std::string::npos);
        }
        EXPECT_EQ(c.ops.remakes, 0);
        FakeDecompress d;
        EXPECT_EQ(restore(c.file, d), k.input);
        EXPECT_EQ(d.road.said.back(), pl::VERIFIED_LINE);
    }
}

// With keep and quiet on a non-native plan, no RAW candidate is built at all, the plain codec's
// archive is written, and nothing is reported.
TEST(VerifiedCompress, NoRawCandidateWhereAQueryableEncodingIsKeptQuietly) {
    std::string repeat;
    for (int i = 0; i < 2000; ++i) repeat += "the same line again\n";
    Compressed c;
    run(c, repeat, false, true, true, true);
    EXPECT_EQ(c.road.raw_bodies, 0);
    EXPECT_EQ(uint8_t(c.file[4]), plain_codec().id);
    EXPECT_TRUE(c.road.said.empty());
}

// Either failure, a codec whose verify fails or a RAW candidate from the road that does not decode
// back, must refuse with MISMATCH_REFUSAL, report nothing and leave no output file.
TEST(VerifiedCompress, ACandidateThatDoesNotDecodeBackIsRefused) {
    std::string repeat;
    for (int i = 0; i < 2000; ++i) repeat += "the same line again\n";
    for (int broken = 0; broken < 2; ++broken) {
        Compressed c;
        try {
            if (broken == 0) c.ops.broken = true;
            else c.road.raw_broken = true;
            run(c, repeat, true, false, false, false);
            ADD_FAILURE() << "no refusal";
        } catch (const pl::Refused& r) {
            EXPECT_EQ(r.line, pl::MISMATCH_REFUSAL);
        }
        EXPECT_TRUE(c.road.said.empty());
        EXPECT_FALSE(exists(c.out));
    }
}

TEST(VerifiedCompress, AnEncodeSkippedForRawThatRawDoesNotBeatIsMadeAfterAllByAFreshCodec) {
    const std::string input = random_text(4000);
    Compressed c;
    c.ops.in = temp_path("skipped_in");
    qh7::io::write_atomic(c.ops.in, input, false);
    pl::RawJob prefetch;
    pl::CompressPlan plan;
    plan.domain = "text";
    plan.in_path = c.ops.in;
    plan.out_path = c.out = temp_path("skipped_out.qh7");
    plan.backend = pl::B_XZ;
    plan.raw_preset = pl::Preset{};
    // RAW is made later and the structured encode may be bounded; the hint below decides what is
    // skipped.
    plan.raw_later = true;
    plan.may_bound = true;
    plan.prefetch = &prefetch;
    // The selection's sample put the structured container past RAW's: its encode is skipped,
    // and RAW, given up past that estimate, cannot stand in for it.
    plan.hint.path = c.ops.in;
    plan.hint.size = input.size();
    plan.hint.raw_won = true;
    plan.hint.estimate = 100;
    plan.hint.struct_estimate = 10;
    // Expected: one rebuild of the codec and one encode, which is the skipped encode made after
    // all, and no_bound set on the plan.
    const uint64_t size = pl::verified_compress(plan, c.ops, c.road);
    EXPECT_EQ(c.ops.remakes, 1);
    EXPECT_EQ(c.ops.encodes, 1);
    EXPECT_TRUE(plan.no_bound);
    const std::string file = qh7::io::read_file(c.out);
    EXPECT_EQ(size, file.size());
    EXPECT_EQ(c.road.said.at(0), "[text] in.txt");
    FakeDecompress d;
    EXPECT_EQ(restore(file, d), input);
}

// A mark is handed out once: the first read returns it, later reads return their own time; the
// waits are 20 ms each, so the later reads land past marked + 0.01 and then past marked + 0.02.
TEST(WorkStart, AMarkTimesOneRoadOnly) {
    pl::mark_work_start();
    const double marked = pl::now_seconds();
    usleep(20000);
    EXPECT_LE(pl::work_start(), marked);
    EXPECT_GT(pl::work_start(), marked + 0.01);  // taken: the next road times from its own start
    // A mark that is cleared before it is read is never handed out.
    pl::mark_work_start();
    pl::clear_work_start();
    usleep(20000);
    EXPECT_GT(pl::work_start(), marked + 0.02);
}

TEST(Decompress, AFileThatIsCutTamperedOrForeignIsRefused) {
    const std::string source = "some text\n";
    // A RAW container by hand: magic, RAW id, backend byte, then the xz body of the source.
    const std::string raw = std::string(pl::MAGIC) + char(pl::RAW_ID) + char(pl::B_XZ) +
                            pl::backend_compress(source, pl::B_XZ, pl::Preset{});
    std::string whole = pl::append_integrity(raw, source);
    FakeDecompress ok;
    EXPECT_EQ(restore(whole, ok), source);
    // The 10 bytes are the length of "some text\n".
    EXPECT_EQ(ok.road.said.at(0), "[raw] decompressed -> OUT (10 bytes)");

    // The trailer digest is taken over a different text, so the archive body no longer matches it.
    std::string tampered = pl::append_integrity(raw, "other text");
    struct Case {
        std::string file, message;
    };
    // Expected refusals, one per way a file can be wrong: a digest mismatch, no trailer at all,
    // two bytes, a wrong magic (only the first four bytes are shown), an id with no codec, and a
    // RAW container with nothing after its id.
    const std::vector<Case> cases = {
        {tampered, pl::INTEGRITY_FAILED},
        {raw, qh7::trailer::CUT},
        {"QH", "not an QH-7 file (only 2 bytes)"},
        {pl::append_integrity("NOPE!", ""), "not an QH-7 file (bad magic b'NOPE')"},
        {pl::append_integrity(std::string(pl::MAGIC) + char(250), ""), "unknown codec id 250"},
        {pl::append_integrity(std::string(pl::MAGIC) + char(pl::RAW_ID), ""), "truncated raw container"},
    };
    for (const Case& k : cases) {
        FakeDecompress d;
        try {
            restore(k.file, d);
            ADD_FAILURE() << "no refusal of " << k.message;
        } catch (const qh7::QH7Error& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    FakeDecompress framed;
    // A framed stream is handed to decompress_stream rather than decoded in place.
    std::string stream = pl::append_integrity(std::string(pl::MAGIC_STREAM) + char(plain_codec().id), "");
    restore(stream, framed);
    EXPECT_EQ(framed.road.said, std::vector<std::string>{"stream"});
}

// Expected cases: a streamed archive of 100,000 bytes is replaced by the shorter RAW one, 50 bytes
// is kept, and a RAW body that does not decode back never replaces it; a kept file still reads
// "streamed" and nothing is reported.
TEST(RawFallback, TheRawContainerReplacesALongerStreamedArchiveOnlyWhenItDecodesBack) {
    std::string repeat;
    for (int i = 0; i < 2000; ++i) repeat += "the same line again\n";
    struct Case {
        uint64_t streamed;
        bool decodes, replaced;
    };
    const std::vector<Case> cases = {{100000, true, true}, {50, true, false}, {100000, false, false}};
    int n = 0;
    for (const Case& k : cases) {
        pl::RawJob prefetch;
        pl::FallbackPlan plan;
        plan.in_path = temp_path("fallback_in" + std::to_string(n));
        plan.out_path = temp_path("fallback_out" + std::to_string(n++));
        qh7::io::write_atomic(plan.in_path, repeat, false);
        qh7::io::write_atomic(plan.out_path, "streamed", false);
        plan.backend = pl::B_XZ;
        plan.preset = pl::Preset{};
        // The length of the streamed archive that RAW must come in under.
        plan.streamed = k.streamed;
        plan.prefetch = &prefetch;
        FakeRoad road;
        road.raw_broken = !k.decodes;
        auto size = pl::raw_fallback(plan, road);
        EXPECT_EQ(size.has_value(), k.replaced);
        const std::string file = qh7::io::read_file(plan.out_path);
        if (!k.replaced) {
            EXPECT_EQ(file, "streamed");
            EXPECT_TRUE(road.said.empty());
            continue;
        }
        EXPECT_EQ(*size, file.size());
        EXPECT_EQ(road.said.size(), 1u);
        FakeDecompress d;
        EXPECT_EQ(restore(file, d), repeat);
    }
    // No streamed length to beat: the input is never read (here it does not even exist).
    pl::RawJob prefetch;
    // streamed keeps its default here.
    pl::FallbackPlan plan;
    plan.in_path = temp_path("fallback_missing");
    plan.out_path = temp_path("fallback_missing_out");
    plan.prefetch = &prefetch;
    FakeRoad road;
    EXPECT_FALSE(pl::raw_fallback(plan, road).has_value());
    EXPECT_TRUE(road.said.empty());
}

namespace {

// The bounded-memory road's codec: the input as one stored stream, handed back whole or in two
// pieces; `broken` hands back something else.
class FakeBounded : public pl::BoundedOps {
public:
    // Path of the input the bounded road packs.
    std::string in;
    // pieces is what open_checker answers; broken makes the decoded output differ from the input.
    bool pieces = false, broken = false;
    // Packs the input as one stored stream named "text", keeping its bytes in source_.
    pl::Held encode_packed() override {
        source_ = qh7::io::read_file(in);
        std::vector<pl::PackItem> items(1);
        items[0].name = "text", items[0].data = source_, items[0].backend = pl::B_STORED;
        return own(pl::pack(items, pl::Preset{}, 1, nullptr));
    }
    bool open_checker() override { return pieces; }
    // Splits at half the length: the 12-byte input gives 6 and 6, and a broken one (13 bytes with
    // its extra "x") gives 6 and 7.
    void decode_to(const pl::Held& packed, const std::function<void(std::string_view)>& piece) override {
        std::string all = unpack_one(packed.bytes) + (broken ? "x" : "");
        piece(std::string_view(all).substr(0, all.size() / 2));
        piece(std::string_view(all).substr(all.size() / 2));
    }
    // Whole-buffer check, used when open_checker answered false.
    bool decodes_to(const pl::Held& packed, std::string_view source) override {
        return !broken && unpack_one(packed.bytes) == source;
    }
    std::string stats_text() override { return "{}"; }

private:
    std::string source_;
};

}  // namespace

// All four pairings of pieces and broken: a broken codec must throw Refused and leave no output,
// and any other pairing must write an archive that restores the input.
TEST(CompressBounded, TheArchiveRestoresItsInputOrNothingIsWritten) {
    int n = 0;
    for (bool pieces : {false, true}) {
        for (bool broken : {false, true}) {
            FakeBounded ops;
            ops.in = temp_path("bounded_in" + std::to_string(n));
            ops.pieces = pieces, ops.broken = broken;
            qh7::io::write_atomic(ops.in, "a,b\n1,2\n3,4\n", false);
            pl::BoundedPlan plan;
            plan.domain = "columnar";
            plan.in_path = ops.in;
            plan.out_path = temp_path("bounded_out" + std::to_string(n++));
            FakeRoad road;
            // The input name the road puts in its "[columnar stream]" report.
            road.input_name = "in.csv";
            road.id = plain_codec().id;
            if (broken) {
                EXPECT_THROW(pl::compress_bounded(plan, ops, road), pl::Refused);
                EXPECT_FALSE(exists(plan.out_path));
                continue;
            }
            const uint64_t size = pl::compress_bounded(plan, ops, road);
            const std::string file = qh7::io::read_file(plan.out_path);
            EXPECT_EQ(size, file.size());
            EXPECT_EQ(road.said.at(0), "[columnar stream] in.csv");
            FakeDecompress d;
            EXPECT_EQ(restore(file, d), "a,b\n1,2\n3,4\n");
        }
    }
}
