// The media container's logic without the interpreter: written containers read back, verify,
// and answer queries; a changed byte is found; copies keep their packets; the refusals say why.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/textfmt.hpp"
#include "engines/qh7_media/qh7_media.hpp"

namespace md = qh7::media;

namespace {

std::string temp_dir() {
    char tmpl[] = "/tmp/qh7_media_test.XXXXXX";
    const char* d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    return d ? d : "/tmp";
}

std::vector<uint16_t> feat_of(int seed) {
    std::vector<uint16_t> f(md::FDIM);
    for (size_t j = 0; j < md::FDIM; ++j) f[j] = md::half_from_double(double((int(j) * seed) % 17) - 8.0);
    return f;
}

// A container of n packets "packet-<i>" with shapes (4, 6, 3) and distinct features.
std::string build(const std::string& dir, size_t n, const char* name = "a.qh7m") {
    md::Gatherer g(10.0);
    for (size_t i = 0; i < n; ++i)
        g.add("packet-" + std::to_string(i), double(i) / 10.0, 4, 6, 3, feat_of(int(i) + 1));
    std::string path = dir + "/" + name;
    g.write(path);
    return path;
}

TEST(Media, WrittenContainerReadsBackAndVerifies) {
    std::string dir = temp_dir();
    std::string path = build(dir, 5);
    md::Reader rd(path);
    const md::Index& idx = rd.index();
    ASSERT_EQ(idx.count, 5u);
    EXPECT_EQ(idx.ps, md::payload_start(5));
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(rd.packet(idx.rec(i)), "packet-" + std::to_string(i));
    auto [ok, bad] = md::verify(path);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(bad.has_value());

    md::Summary s = md::summary(idx);
    EXPECT_FALSE(s.empty);
    EXPECT_EQ(s.frames, 5u);
    EXPECT_EQ(s.resolution, "6x4");
    EXPECT_DOUBLE_EQ(s.duration_s, 0.4);
    EXPECT_EQ(s.bytes, qh7::io::file_size(path));

    // the nearest frame to itself is never listed; k bounds the answer
    auto near = md::similar(idx, 2, 3);
    ASSERT_EQ(near.size(), 3u);
    for (auto& [i, d] : near) EXPECT_NE(i, 2u);
    EXPECT_TRUE(md::similar(idx, 2, -1).empty());
    EXPECT_EQ(md::query_time(idx, 0.05, 0.35), (std::vector<size_t>{1, 2, 3}));
}

TEST(Media, EmptyContainerSummary) {
    std::string dir = temp_dir();
    md::Reader rd(build(dir, 0));
    md::Summary s = md::summary(rd.index());
    EXPECT_TRUE(s.empty);
    EXPECT_EQ(s.resolution, "-");
}

TEST(Media, ChangedPacketByteIsFoundByVerifyAndGet) {
    std::string dir = temp_dir();
    std::string path = build(dir, 3);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(md::payload_start(3) + 9));  // inside packet 1 ("packet-0" is 8 bytes)
        f.put('X');
    }
    auto [ok, bad] = md::verify(path);
    EXPECT_FALSE(ok);
    EXPECT_EQ(bad, std::optional<size_t>(1));

    md::Reader rd(path);
    try {
        md::get_checked(rd, 1, "-2");
        FAIL() << "a changed packet was handed out";
    } catch (const qh7::ValueError& e) {
        EXPECT_STREQ(e.what(), "frame -2 integrity check failed");
    }

    md::Reader rd2(path);
    auto [pkt, hex] = md::get_checked(rd2, 2, "2");
    EXPECT_EQ(pkt, "packet-2");
    EXPECT_EQ(hex, qh7::sha256_hex("packet-2"));
    std::string out = dir + "/one.png";
    md::save_packet(out, pkt);
    EXPECT_EQ(qh7::io::read_file(out), "packet-2");
}

TEST(Media, ClipAndRedactKeepOrBlankPackets) {
    std::string dir = temp_dir();
    std::string path = build(dir, 4);
    md::Reader src(path);
    std::string clipped = dir + "/clip.qh7m";
    md::clip(src, {{3, "-1"}, {0, "0"}}, clipped);
    md::Reader c(clipped);
    ASSERT_EQ(c.index().count, 2u);
    EXPECT_EQ(c.packet(c.index().rec(0)), "packet-3");
    EXPECT_EQ(c.packet(c.index().rec(1)), "packet-0");
    EXPECT_TRUE(md::verify(clipped).first);

    md::Reader src2(path);  // a copy closes its source
    int made = 0;
    auto blanks = md::blanks_for(src2.index(), {1, 2}, [&](uint16_t H, uint16_t W, uint8_t C) {
        ++made;
        return "blank " + std::to_string(H) + "x" + std::to_string(W) + "x" + std::to_string(C);
    });
    EXPECT_EQ(made, 1) << "one picture per distinct shape";
    std::string redacted = dir + "/red.qh7m";
    md::redact(src2, blanks, redacted);
    md::Reader r(redacted);
    EXPECT_EQ(r.packet(r.index().rec(0)), "packet-0");
    EXPECT_EQ(r.packet(r.index().rec(1)), "blank 4x6x3");
    EXPECT_EQ(r.packet(r.index().rec(3)), "packet-3");
    EXPECT_TRUE(md::verify(redacted).first);
}

TEST(Media, ShapelessFrameCannotBeBlanked) {
    std::string dir = temp_dir();
    md::Gatherer g(30.0);
    g.add("opaque", 0.0, 0, 0, 1, feat_of(1));
    std::string path = dir + "/p.qh7m";
    g.write(path);
    md::Reader rd(path);
    try {
        md::blanks_for(rd.index(), {0}, [](uint16_t, uint16_t, uint8_t) { return std::string(); });
        FAIL();
    } catch (const qh7::ValueError& e) {
        EXPECT_STREQ(e.what(), "redact: frame 0 has no recorded picture shape (0x0) to blank");
    }
}

TEST(Media, RefusalTexts) {
    md::Index idx;
    idx.dim = 8;
    try {
        md::require_fdim(idx, "clip");
        FAIL();
    } catch (const qh7::ValueError& e) {
        EXPECT_STREQ(e.what(), "clip: the container's feature dimension is 8, not 64");
    }
    struct Case {
        size_t count;
        const char* want;
    };
    for (const Case& c : {Case{0, "frame 5 is out of range: the archive holds 0 frames"},
                          Case{1, "frame 5 is out of range: the archive holds 1 frame (0 to 0)"},
                          Case{3, "frame 5 is out of range: the archive holds 3 frames (0 to 2)"}})
        EXPECT_EQ(md::out_of_range("5", c.count), c.want);
    EXPECT_THROW(md::thumb_feature(std::string(63, 'a')), qh7::ValueError);
}

TEST(Media, PayloadSpanStaysInsideTheFile) {
    struct Case {
        qh7::i128 ps, off, ln, size, pos, n;
        bool past;
    };
    for (const Case& c : {Case{10, 0, 5, 100, 10, 5, false}, Case{10, 85, 50, 100, 95, 5, false},
                          Case{10, 90, 5, 100, 100, 0, true}, Case{10, 200, 5, 100, 100, 0, true}}) {
        md::Span s = md::payload_span(c.ps, true, c.off, true, c.ln, true, c.size);
        EXPECT_EQ(s.pos, c.pos);
        EXPECT_EQ(s.n, c.n);
        EXPECT_EQ(s.past_end, c.past);
    }
    EXPECT_THROW(md::payload_span(-1, true, 0, true, 1, true, 10), qh7::ValueError);
    EXPECT_THROW(md::payload_span(0, true, 0, false, 1, true, 10), qh7::ValueError);
}

TEST(Media, ExtensionAsSplitextGivesIt) {
    struct Case {
        const char* path;
        const char* ext;
    };
    for (const Case& c : {Case{"a.gif", ".gif"}, Case{"d/a.b.gif", ".gif"}, Case{"d.x/a", ""}, Case{".gif", ""},
                          Case{"d/..gif", ""}, Case{"d/.a.gif", ".gif"}, Case{"a.", "."}, Case{"a", ""}})
        EXPECT_EQ(md::extension(c.path), c.ext) << c.path;
}

TEST(Media, Y4mStreamsByTheirNameInAnyCase) {
    for (const char* p : {"v.y4m", "d/V.Y4M", "a.b.Y4m", ".y4m"}) EXPECT_TRUE(md::is_y4m(p)) << p;
    for (const char* p : {"v.mp4", "y4m", "v.y4m.gz", "v_y4m", "", "v.y4"}) EXPECT_FALSE(md::is_y4m(p)) << p;
}

TEST(Media, ThumbnailFeatureAndGrey) {
    std::string px(64, char(10));
    px[0] = char(74);  // mean 11: sample 0 is +63, the rest -1
    auto f = md::thumb_feature(px);
    EXPECT_EQ(md::half_to_float(f[0]), 63.0f);
    EXPECT_EQ(md::half_to_float(f[1]), -1.0f);
    const unsigned char rgb[] = {0, 1, 2, 255, 255, 254};
    EXPECT_EQ(md::grey_of(rgb, 2, 3), std::string("\x01\xfe", 2));
}

TEST(Media, Y4MFileRate) {
    std::string dir = temp_dir();
    std::string p = dir + "/v.y4m";
    std::ofstream(p, std::ios::binary) << "YUV4MPEG2 W2 H2 F25:1 C mono\nFRAME\n" << std::string(4, 'x');
    EXPECT_DOUBLE_EQ(md::y4m_file_rate(p), 25.0);
    EXPECT_EQ(md::stated_rate(p), std::optional<double>(25.0));
    std::ofstream(p, std::ios::binary) << "YUV4MPEG2 W2 H2 C mono\nFRAME F30:1\n";
    EXPECT_EQ(md::y4m_file_rate(p), 0.0) << "only the first line counts";
    EXPECT_EQ(md::stated_rate(p), std::nullopt) << "a build takes its default";
}

}  // namespace

namespace {

// The build order through a scripted source: "ok" frames, "bad" ones that fail to be taken.
struct Script {
    explicit Script(std::vector<std::string> f) : frames(std::move(f)) {}
    std::vector<std::string> frames;
    size_t next = 0;
    std::vector<std::string> log;
    md::EncodeSteps steps() {
        md::EncodeSteps s;
        s.take = [this] {
            if (next == frames.size()) return false;
            const std::string& f = frames[next++];
            if (f == "bad") throw qh7::ValueError("frame " + std::to_string(next - 1) + " is bad");
            log.push_back("take " + std::to_string(next - 1));
            return true;
        };
        s.start = [this] { log.push_back("start"); };
        s.gather = [this](double t) { log.push_back("gather " + qh7::fmt::fixed(t, 2)); };
        return s;
    }
};

TEST(MediaOrder, FramesAreGatheredInOrderWithinTheWindow) {
    Script sc({"ok", "ok", "ok"});
    md::encode_in_order(sc.steps(), 1, 2.0, "float division by zero");
    EXPECT_EQ(sc.log, (std::vector<std::string>{"take 0", "start", "take 1", "start", "gather 0.00", "take 2",
                                                "start", "gather 0.50", "gather 1.00"}));
    Script now({"ok", "ok"});
    md::encode_in_order(now.steps(), 0, 4.0, "x");
    EXPECT_EQ(now.log, (std::vector<std::string>{"take 0", "start", "gather 0.00", "take 1", "start", "gather 0.25"}));
}

TEST(MediaOrder, AFailingFrameComesAfterEveryEarlierFrame) {
    Script sc({"ok", "ok", "bad", "ok"});
    EXPECT_THROW(md::encode_in_order(sc.steps(), 4, 1.0, "x"), qh7::ValueError);
    EXPECT_EQ(sc.log.back(), "gather 1.00") << "both earlier frames gathered before the failure";
    EXPECT_EQ(sc.next, 3u) << "nothing taken after the failing frame";
}

TEST(MediaOrder, ZeroRateFailsOnceAFrameIsTaken) {
    Script none({});
    md::encode_in_order(none.steps(), 2, 0.0, "division by zero");
    Script one({"ok"});
    try {
        md::encode_in_order(one.steps(), 2, 0.0, "division by zero");
        FAIL();
    } catch (const qh7::ZeroDivisionError& e) {
        EXPECT_STREQ(e.what(), "division by zero");
    }
    EXPECT_EQ(one.log, (std::vector<std::string>{"take 0"}));
}

TEST(MediaOrder, PickFramesEveryNthUpToTheLimit) {
    struct Case {
        int64_t max_frames, every;
        size_t frames;
        std::vector<int> kept;
    };
    for (const Case& c : {Case{10, 1, 3, {0, 1, 2}}, Case{10, 2, 5, {0, 2, 4}}, Case{2, 1, 5, {0, 1}},
                          Case{0, 1, 5, {0}}, Case{-1, 1, 5, {0}}, Case{10, -2, 5, {0, 2, 4}}, Case{3, 3, 0, {}}}) {
        int i = -1;
        std::vector<int> kept;
        md::FrameSteps s;
        s.next = [&] { return ++i < int(c.frames); };
        s.keep = [&] { kept.push_back(i); };
        md::pick_frames(s, c.max_frames, c.every);
        EXPECT_EQ(kept, c.kept) << c.max_frames << " " << c.every;
    }
    md::FrameSteps s;
    s.next = [] { return true; };
    s.keep = [] {};
    EXPECT_THROW(md::pick_frames(s, 5, 0), qh7::ZeroDivisionError);
}

}  // namespace

namespace {

// Opaque packets with their shapes and features: they read back as given, each feature cut to 64
// values in binary16, and the features of every record lie in one run in record order.
TEST(MediaPayloads, PacketsShapesAndFeaturesReadBack) {
    std::string dir = temp_dir();
    md::Gatherer g(4.0);
    std::vector<double> long_feat(70);
    for (size_t j = 0; j < long_feat.size(); ++j) long_feat[j] = double(j) / 4.0 - 3.0;
    std::string raw(reinterpret_cast<const char*>(long_feat.data()), long_feat.size() * 8);
    md::add_payload(g, "p0", 0, 4.0, "division by zero", {}, std::nullopt);
    md::add_payload(g, "p1", 1, 4.0, "division by zero", {7, 9, 3}, std::string_view(raw));
    md::add_payload(g, "p2", 2, 4.0, "division by zero", {1, 2, 1}, std::string_view(raw).substr(0, 24));
    std::string path = dir + "/p.qh7m";
    g.write(path);
    md::Reader rd(path);
    const md::Index& idx = rd.index();
    ASSERT_EQ(idx.count, 3u);
    md::Record r1 = idx.rec(1);
    EXPECT_EQ(rd.packet(r1), "p1");
    EXPECT_EQ(r1.t, 0.25f);
    EXPECT_EQ(r1.H, 7u);
    EXPECT_EQ(r1.W, 9u);
    EXPECT_EQ(r1.C, 3u);
    EXPECT_EQ(idx.rec(0).C, 1u) << "no shape given: (0, 0, 1)";

    md::FeatureRun run = md::feature_run(idx);
    ASSERT_EQ(run.spans.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        auto [b, e] = run.spans[k];
        md::Record r = idx.rec(k);
        ASSERT_EQ(e - b, r.nfeat);
        for (size_t j = 0; j < r.nfeat; ++j) EXPECT_EQ(run.all[b + j], r.feat_at(j));
        if (k) {
            EXPECT_EQ(b, run.spans[k - 1].second);
        }
    }
    // the first 64 of 70 values, then 3 values: each as binary16 gives it back
    md::Record r2 = idx.rec(2);
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(r2.feat_at(j), float(long_feat[j]));
    EXPECT_EQ(idx.rec(1).feat_at(63), float(long_feat[63]));
}

TEST(MediaPayloads, RefusalsComeBeforeAnythingIsGathered) {
    md::Gatherer g(0.0);
    EXPECT_THROW(md::add_payload(g, "p", 0, 0.0, "float division by zero", {}, std::nullopt), qh7::ZeroDivisionError);
    md::Gatherer h(1.0);
    struct Case {
        md::PayloadShape shape;
    };
    for (const Case& c : {Case{{70000, 1, 1}}, Case{{1, -1, 1}}, Case{{1, 1, 256}}, Case{{1, 1, 1, false}}})
        EXPECT_THROW(md::add_payload(h, "p", 0, 1.0, "", c.shape, std::nullopt), qh7::Error);
    EXPECT_EQ(h.count(), 0u);
}

}  // namespace
