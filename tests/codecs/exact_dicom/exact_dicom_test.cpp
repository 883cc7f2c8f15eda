// The DICOM codec's plan without the interpreter: the reader, the array library and the image
// codecs are fakes, asked only as far as a file needs them. Every split gives the file back
// byte for byte, each reason to keep a file whole is its own, and an image codestream wins
// only when it is smaller than the best byte-level one.
#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codecs/exact_dicom/exact_dicom.hpp"
#include "common/errors.hpp"

namespace dcm = qh7::dicom;

namespace {

// A 2^32 ceiling for plans and decodes, above every file built here, so only the tests that lower
// it see a ceiling error.
constexpr uint64_t CEILING = uint64_t(1) << 32;

// A smooth 16-bit frame of rows x cols samples (little-endian).
std::string frame16(unsigned rows, unsigned cols) {
    std::string out;
    for (unsigned r = 0; r < rows; ++r)
        for (unsigned c = 0; c < cols; ++c) {
            // Each sample is 1000 + 3·row + 2·col, low byte first: row 1, column 2 gives 1007,
            // stored as 0xEF then 0x03. The values stay small and change slowly, which is why a
            // delta transform can win on them.
            unsigned v = 1000 + r * 3 + c * 2;
            out.push_back(char(v & 0xFF));
            out.push_back(char(v >> 8));
        }
    return out;
}

std::string dicom_file(const std::string& pixels) {
    // A 128-byte zero preamble, the "DICM" mark, a header, the pixel bytes and a trailer; the plan
    // has to find the pixel bytes exactly once in this file.
    return std::string(128, '\0') + "DICM" + "header-bytes(7FE0,0010)" + pixels + "trailer";
}

// Fakes for the DICOM reader, the array library and the image codecs; each step appends its name
// to asked, so a test can check which steps the plan reached and in what order. image_codecs is
// answered without being recorded.
struct Fake {
    bool numpy = true, images = false, read_ok = true;
    std::string pixel_data, failure = "InvalidDicomError";
    dcm::Geometry g;
    std::optional<dcm::ImageCode> image;
    std::vector<std::string> asked;

    dcm::Libraries libs() {
        dcm::Libraries l;
        l.numpy_present = [this] {
            asked.push_back("numpy");
            return numpy;
        };
        // On success the reader fills pd with pixel_data; on failure it leaves pd as it is and
        // sets why to the failure name, which ends up in the plan's reason.
        l.read = [this](std::string& pd, std::string& why) {
            asked.push_back("read");
            if (!read_ok) why = failure;
            else pd = pixel_data;
            return read_ok;
        };
        l.geometry = [this] {
            asked.push_back("geometry");
            return g;
        };
        l.image_codecs = [this] { return images; };
        l.image = [this](std::string_view, const dcm::Geometry&) {
            asked.push_back("image");
            return image;
        };
        return l;
    }
};

// An uncompressed, one-sample, 16-bit geometry that matches the frame; pad is appended after the
// frame, so the plan has bytes past a whole frame to keep.
Fake native16(unsigned rows, unsigned cols, const std::string& pad = "") {
    Fake f;
    f.pixel_data = frame16(rows, cols) + pad;
    f.g.compressed = false;
    f.g.rows = rows;
    f.g.cols = cols;
    f.g.samples = 1;
    f.g.has_samples = true;
    f.g.bits = 16;
    return f;
}

// The file back from a native plan, the way decode rebuilds it.
std::string rebuilt(const dcm::Plan& p, const std::string& region_if_image = "") {
    std::string region;
    // In image mode pix holds the codestream, so the caller passes in the decoded region;
    // otherwise region_of rebuilds it from the meta record and pix.
    if (p.dc == dcm::DC_IMAGE) region = region_if_image;
    else {
        dcm::Meta m = dcm::read_meta(p.meta());
        region = dcm::region_of(m, p.pix);
    }
    return dcm::assemble(p.pre, region, p.pad, p.suf, CEILING);
}

TEST(DicomPlan, FilesKeptWholeSayWhy) {
    struct Case {
        const char* name;
        std::string file;
        Fake fake;
        std::string reason;
        std::vector<std::string> asked;
    };
    Fake unreadable = native16(4, 4);
    unreadable.read_ok = false;
    unreadable.failure = "AttributeError";
    Fake empty = native16(4, 4);
    empty.pixel_data.clear();
    Fake twice = native16(4, 4);
    // "short" and "no mark" are refused before any library is asked; the other three pass the mark
    // check, ask numpy and then read, and stop before geometry.
    std::vector<Case> cases = {
        {"short", "DICM", native16(4, 4), "not-dicom-or-no-pixeldata:InvalidDicomError", {}},
        {"no mark", std::string(200, 'x'), native16(4, 4), "not-dicom-or-no-pixeldata:InvalidDicomError", {}},
        {"reader refuses", dicom_file(frame16(4, 4)), unreadable, "not-dicom-or-no-pixeldata:AttributeError",
         {"numpy", "read"}},
        {"empty pixel data", dicom_file(""), empty, "empty-pixeldata", {"numpy", "read"}},
        {"pixel data twice", dicom_file(frame16(4, 4) + frame16(4, 4)), twice, "pixeldata-not-uniquely-locatable",
         {"numpy", "read"}},
    };
    for (Case& c : cases) {
        std::string_view file = c.file;
        dcm::Plan p = dcm::plan_encode(&file, 2, c.fake.libs());
        EXPECT_EQ(p.mode, dcm::Plan::VERBATIM) << c.name;
        EXPECT_EQ(p.reason, c.reason) << c.name;
        EXPECT_EQ(c.fake.asked, c.asked) << c.name;
    }
}

TEST(DicomPlan, NoBufferIsTheReadersToRefuse) {
    Fake f = native16(4, 4);
    f.read_ok = false;
    f.failure = "TypeError";
    // With no buffer the plan still asks the reader, and the reader's failure name becomes the
    // reason.
    dcm::Plan p = dcm::plan_encode(nullptr, 2, f.libs());
    EXPECT_EQ(p.reason, "not-dicom-or-no-pixeldata:TypeError");
}

TEST(DicomPlan, EncapsulatedSplitsAroundThePixelData) {
    Fake f = native16(4, 4);
    f.g.compressed = true;
    std::string file = dicom_file(f.pixel_data);
    std::string_view v = file;
    dcm::Plan p = dcm::plan_encode(&v, 2, f.libs());
    ASSERT_EQ(p.mode, dcm::Plan::ENCAPSULATED);
    // An encapsulated file is only split: pre, the pixel data as it stands, and suf join back to
    // the file; geometry is asked, but no image codec is.
    EXPECT_EQ(std::string(p.pre) + p.pixel_data + std::string(p.suf), file);
    EXPECT_EQ(f.asked, (std::vector<std::string>{"numpy", "read", "geometry"}));
}

TEST(DicomPlan, NativeFramesComeBackByteForByte) {
    struct Case {
        const char* name;
        Fake fake;
        bool transformed;  // a transform can win
    };
    Fake no_numpy = native16(32, 32);
    no_numpy.numpy = false;
    Fake eight = native16(32, 32);
    eight.g.bits = 8;
    eight.g.cols = 64;
    Fake partial = native16(32, 32);
    // 40 rows × 32 columns × 2 bytes is more than the 32×32 frame supplies, so no whole frame
    // exists and no transform can apply.
    partial.g.rows = 40;  // more rows than the data holds: no whole frame
    std::vector<Case> cases = {
        {"16 bits", native16(32, 32), true},
        {"16 bits with pad", native16(32, 32, std::string("\0", 1)), true},
        {"without the array library", no_numpy, false},
        {"8 bits", eight, true},
        {"no whole frame", partial, false},
    };
    for (Case& c : cases) {
        std::string file = dicom_file(c.fake.pixel_data);
        std::string_view v = file;
        dcm::Plan p = dcm::plan_encode(&v, 2, c.fake.libs());
        ASSERT_EQ(p.mode, dcm::Plan::NATIVE) << c.name;
        EXPECT_EQ(p.dc, dcm::DC_BYTELEVEL) << c.name;
        // a smooth frame deltas well
        EXPECT_EQ(p.tid != dcm::T_RAW, c.transformed) << c.name;
        EXPECT_EQ(rebuilt(p), file) << c.name;
        // images stays false in these fakes, so the image codec is never asked.
        EXPECT_EQ(std::count(c.fake.asked.begin(), c.fake.asked.end(), "image"), 0) << c.name;
    }
}

TEST(DicomPlan, AnImageCodestreamWinsOnlyWhenSmaller) {
    // A 3-byte codestream beats any byte-level stream of the frame, while a 1 MiB one loses to it;
    // the codec is asked, and asked last, in both cases.
    for (size_t size : {size_t(3), size_t(1) << 20}) {
        Fake f = native16(32, 32);
        f.images = true;
        f.image = dcm::ImageCode{dcm::T_IMG_JLS, std::string(size, 'j')};
        std::string file = dicom_file(f.pixel_data);
        std::string_view v = file;
        dcm::Plan p = dcm::plan_encode(&v, 2, f.libs());
        ASSERT_EQ(p.mode, dcm::Plan::NATIVE);
        EXPECT_EQ(f.asked.back(), "image");
        if (size == 3) {
            EXPECT_EQ(p.dc, dcm::DC_IMAGE);
            EXPECT_EQ(p.tid, dcm::T_IMG_JLS);
            EXPECT_EQ(p.pix, std::string(3, 'j'));
            // When the codestream wins no byte-level body is kept, and decoding needs the decoded
            // frame to be supplied.
            EXPECT_TRUE(p.body.empty());
            EXPECT_EQ(rebuilt(p, frame16(32, 32)), file);
        } else {
            EXPECT_EQ(p.dc, dcm::DC_BYTELEVEL);
            EXPECT_FALSE(p.body.empty());  // the scored .xz stream, for the container to reuse
            EXPECT_EQ(rebuilt(p), file);
        }
    }
}

// Each mode's stats, and whether "pix" is stored as it is.
TEST(DicomPlan, StatsAndStoredPixOfEachMode) {
    using Stats = std::vector<std::pair<std::string, std::variant<std::string, uint64_t>>>;
    auto stats = [](const dcm::Plan& p) {
        Stats out;
        for (auto& [k, v] : p.stats()) out.emplace_back(k, v);
        return out;
    };
    Fake f = native16(32, 32, std::string(3, '\0'));
    std::string file = dicom_file(f.pixel_data);
    std::string_view v = file;
    dcm::Plan native = dcm::plan_encode(&v, 2, f.libs());
    ASSERT_EQ(native.mode, dcm::Plan::NATIVE);
    // Byte-level native mode reports decode_class 0, and pad counts the three zero bytes appended
    // after the frame.
    EXPECT_EQ(stats(native), (Stats{{"mode", "native"}, {"transform", uint64_t(native.tid)}, {"decode_class", 0u},
                                    {"pad", 3u}}));
    EXPECT_FALSE(native.store_pix());
    f.images = true;
    f.image = dcm::ImageCode{dcm::T_IMG_J2K, "j"};
    dcm::Plan image = dcm::plan_encode(&v, 2, f.libs());
    // Image mode reports decode_class 1 and the codec's transform, and it stores pix as it is,
    // since pix is then the codestream.
    EXPECT_EQ(stats(image), (Stats{{"mode", "native"}, {"transform", 10u}, {"decode_class", 1u}, {"pad", 3u}}));
    EXPECT_TRUE(image.store_pix());
    f.g.compressed = true;
    dcm::Plan enc = dcm::plan_encode(&v, 2, f.libs());
    EXPECT_EQ(stats(enc), (Stats{{"mode", "encapsulated-verbatim"}}));
    EXPECT_TRUE(enc.store_pix());
    // Even the encapsulated plan's meta record carries T_RAW, the byte-level class and the fake's
    // 32×32, one-sample, 16-bit geometry, with an empty pad.
    EXPECT_EQ(enc.meta(), dcm::meta_record(dcm::T_RAW, dcm::DC_BYTELEVEL, 32, 32, 1, 16, ""));
    std::string_view none = "DICM";
    // "DICM" alone is too short to hold a preamble and a mark, so the plan is verbatim and its
    // stats carry the reason.
    EXPECT_EQ(stats(dcm::plan_encode(&none, 2, f.libs())),
              (Stats{{"mode", "verbatim"}, {"reason", "not-dicom-or-no-pixeldata:InvalidDicomError"}}));
}

// Absent attributes take their defaults, in the order the reader is asked for them.
TEST(DicomPlan, GeometryFromTheDataSetsAttributes) {
    std::vector<std::string> asked;
    std::map<std::string, unsigned> present = {{"Columns", 7}, {"BitsAllocated", 16}};
    // Asks are made in the order Rows, Columns, SamplesPerPixel, BitsAllocated; absent Rows
    // becomes 0, and absent SamplesPerPixel becomes 1 with has_samples false.
    dcm::Geometry g = dcm::geometry_of(false, [&](const char* name) -> std::optional<unsigned __int128> {
        asked.push_back(name);
        auto it = present.find(name);
        if (it == present.end()) return std::nullopt;
        return it->second;
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"Rows", "Columns", "SamplesPerPixel", "BitsAllocated"}));
    EXPECT_FALSE(g.compressed);
    EXPECT_TRUE(g.rows == 0 && g.cols == 7 && g.samples == 1 && g.bits == 16);
    EXPECT_FALSE(g.has_samples);
    present["SamplesPerPixel"] = 3;
    // The flag passed here is copied into compressed, and SamplesPerPixel, now present, sets
    // has_samples.
    g = dcm::geometry_of(true, [&](const char* name) -> std::optional<unsigned __int128> {
        auto it = present.find(name);
        if (it == present.end()) return std::nullopt;
        return it->second;
    });
    EXPECT_TRUE(g.compressed && g.has_samples && g.samples == 3 && g.bits == 16);
}

// The BLAS library comes up with one thread where nothing else chose its thread count.
TEST(DicomPlan, OneBlasThreadWhereTheEnvironmentChoseNone) {
    const char* vars[] = {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"};
    // All three variables are cleared first, so each block starts from an environment that has
    // chosen no thread count.
    for (const char* v : vars) ::unsetenv(v);
    auto blas = [] {
        const char* v = std::getenv("OPENBLAS_NUM_THREADS");
        return v ? std::string(v) : std::string("unset");
    };
    {
        // With false the guard sets OPENBLAS_NUM_THREADS to "1", and it unsets it again when the
        // guard goes out of scope.
        dcm::OneBlasThread one(false);
        EXPECT_EQ(blas(), "1");
    }
    EXPECT_EQ(blas(), "unset");
    {
        // With true the guard leaves the environment as it is.
        dcm::OneBlasThread one(true);  // loaded already
        EXPECT_EQ(blas(), "unset");
    }
    ::setenv("OMP_NUM_THREADS", "3", 1);
    {
        dcm::OneBlasThread one(false);
        EXPECT_EQ(blas(), "unset");
    }
    ::unsetenv("OMP_NUM_THREADS");
}

TEST(DicomPlan, AssembleStopsAtTheCeiling) {
    // The parts total 6 bytes: a ceiling of 6 passes and 5 throws, so a result exactly at the
    // ceiling is allowed.
    EXPECT_EQ(dcm::assemble("a", "bb", "c", "dd", 6), "abbcdd");
    EXPECT_THROW(dcm::assemble("a", "bb", "c", "dd", 5), qh7::ValueError);
}

// A stream set as a decode reads it: the names asked for, in order, from a map.
struct FakeSet {
    // Stream names missing from the map throw KeyError(name), and every lookup is recorded,
    // whether it succeeds or fails.
    std::map<std::string, std::string> streams;
    std::vector<std::string> asked;
    bool numpy = true;
    uint64_t ceiling = CEILING;
    dcm::DecodeSteps steps() {
        dcm::DecodeSteps s;
        s.stream = [this](const char* name) -> std::string_view {
            asked.push_back(name);
            auto it = streams.find(name);
            if (it == streams.end()) throw qh7::KeyError(name);
            return it->second;
        };
        s.ceiling = [this] { return ceiling; };
        s.numpy_present = [this] { return numpy; };
        s.image = [this](const dcm::Meta&) -> std::string {
            asked.push_back("image");
            return "";
        };
        return s;
    }
};

TEST(DicomDecode, StreamsRebuildTheFileInTheLayoutsOrder) {
    Fake f = native16(32, 32, std::string("\0", 1));
    std::string file = dicom_file(f.pixel_data);
    std::string_view v = file;
    dcm::Plan p = dcm::plan_encode(&v, 2, f.libs());
    ASSERT_NE(p.tid, dcm::T_RAW);
    FakeSet set;
    // The set holds the streams a native plan stores: its meta record, pre, suf and pix.
    set.streams = {{"meta", dcm::meta_record(p.tid, p.dc, p.g.rows, p.g.cols, p.g.samples, p.g.bits, p.pad)},
                   {"pre", std::string(p.pre)},
                   {"suf", std::string(p.suf)},
                   {"pix", std::string(p.pix)}};
    std::string out;
    std::string_view verbatim;
    // false means the file was rebuilt into out; true means the set is verbatim and the view
    // points at its raw stream.
    EXPECT_FALSE(dcm::decode(set.steps(), out, verbatim));
    EXPECT_EQ(out, file);
    // meta is read first because it decides the mode; then come pix, pre and suf, and the image
    // step is never called.
    EXPECT_EQ(set.asked, (std::vector<std::string>{"meta", "pix", "pre", "suf"}));

    struct Case {
        const char* why;
        bool numpy;
        uint64_t ceiling;
        const char* message;
    };
    // The array library is needed because this plan's transform is not raw; a ceiling of 10 is
    // below the pixel payload; file.size() - 1 is one byte short of the rebuilt file, so the whole
    // file is bound by the ceiling too.
    for (Case c : {Case{"no array library", false, CEILING, "dicom: numpy required to decode delta/byteplane transform"},
                   Case{"payload past the ceiling", true, 10, "dicom: decoded size exceeds ceiling"},
                   Case{"file past the ceiling", true, file.size() - 1, "dicom: decoded size exceeds ceiling"}}) {
        set.numpy = c.numpy;
        set.ceiling = c.ceiling;
        try {
            dcm::decode(set.steps(), out, verbatim);
            ADD_FAILURE() << c.why;
        } catch (const qh7::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.why;
        }
    }
}

TEST(DicomDecode, VerbatimSetIsItsRawStreamAndOtherModesAreRefused) {
    FakeSet set;
    // A meta whose mode byte is 0 marks a verbatim set: only "raw" is read, and out is left
    // untouched.
    set.streams = {{"meta", std::string("\0", 1)}, {"raw", "not a dicom file"}};
    std::string out;
    std::string_view verbatim;
    EXPECT_TRUE(dcm::decode(set.steps(), out, verbatim));
    EXPECT_EQ(verbatim, "not a dicom file");
    EXPECT_EQ(set.asked, (std::vector<std::string>{"meta", "raw"}));
    // An empty meta and a mode byte of 2 are both refused with the same message.
    for (const char* meta : {"", "\x02"}) {
        set.streams["meta"] = meta;
        try {
            dcm::decode(set.steps(), out, verbatim);
            ADD_FAILURE() << "meta mode " << int(meta[0]);
        } catch (const qh7::ValueError& e) {
            EXPECT_STREQ(e.what(), "dicom: bad meta mode");
        }
    }
    // With no meta the first lookup fails, and its KeyError propagates from decode unchanged.
    set.streams.erase("meta");
    EXPECT_THROW(dcm::decode(set.steps(), out, verbatim), qh7::KeyError);
}

}  // namespace
