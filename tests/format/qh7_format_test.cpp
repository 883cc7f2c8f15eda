// The container head reader: every cut of a head, every varint length, every codec id, and the
// same answers from every byte source (memory, pread with and without exceptions).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>
#include "common/varint.hpp"
#include "format/format_raise.hpp"
#include "format/qh7_format.hpp"

namespace fmt = qh7::format;
namespace codecs = qh7::codecs;

namespace {

// One directory entry: a name, one backend byte, and the body bytes.
struct Stream {
    std::string name;
    uint8_t backend;
    std::string body;
};

// Writes MAGIC and the one-byte codec id, then a varint stream count. For each stream it writes a
// varint name length, the name, one backend byte, a varint body length and the body. layout
// mirrors this byte for byte.
std::string container(uint8_t id, const std::vector<Stream>& streams) {
    std::string out(fmt::MAGIC);
    out.push_back(char(id));
    qh7::put_varint(out, streams.size());
    for (const Stream& s : streams) {
        qh7::put_varint(out, s.name.size());
        out += s.name;
        out.push_back(char(s.backend));
        qh7::put_varint(out, s.body.size());
        out += s.body;
    }
    return out;
}

// What each byte of `c` is (the layout the reader must follow), and where the directory ends.
enum Field { MAGIC, ID, COUNT, NAME_LEN, NAME, BACKEND, BODY_LEN, BODY };
// Starts with four MAGIC tags, so it assumes a four-byte magic. The test checks its size against
// container's, which keeps the two in step.
std::vector<Field> layout(const std::vector<Stream>& streams) {
    std::vector<Field> f(4, MAGIC);
    f.push_back(ID);
    // Encodes v only to learn how many bytes its varint takes.
    auto varint = [&](uint64_t v, Field what) {
        std::string b;
        qh7::put_varint(b, v);
        f.insert(f.end(), b.size(), what);
    };
    varint(streams.size(), COUNT);
    for (const Stream& s : streams) {
        varint(s.name.size(), NAME_LEN);
        f.insert(f.end(), s.name.size(), NAME);
        f.push_back(BACKEND);
        varint(s.body.size(), BODY_LEN);
        f.insert(f.end(), s.body.size(), BODY);
    }
    return f;
}

// A door that takes every body (failing on a short one) and keeps the entries.
template <class Src>
struct Collect : fmt::Hooks {
    Src& s;
    std::vector<Stream> got;
    explicit Collect(Src& src) : s(src) {}
    // Called once per directory entry. It takes body_len bytes from the source, and a short read
    // returns BODY_OVER instead of recording a partial entry.
    fmt::Fault entry(fmt::Entry& e) {
        std::string body;
        if (!s.take(e.body_len, body)) return fmt::Fault::BODY_OVER;
        got.push_back({e.name, e.backend, body});
        return fmt::Fault::NONE;
    }
};

// Runs the two head readers in order: read_magic, then read_directory. The id is reported even
// when the magic fails, and entries read before a fault are still copied to got.
template <class Src>
fmt::Fault read_all(Src& s, std::vector<Stream>* got = nullptr, uint8_t* id_out = nullptr) {
    uint8_t id = 0;
    fmt::Fault f = fmt::read_magic(s, id);
    if (id_out) *id_out = id;
    if (f != fmt::Fault::NONE) return f;
    Collect<Src> c(s);
    f = fmt::read_directory(s, c);
    if (got) *got = c.got;
    return f;
}

// A head cut short inside a field must fail with that field's fault. For example, a cut inside the
// 200-byte name gives CUT_NAME, and a cut at 0 falls in MAGIC and gives NOT_QH7.
fmt::Fault expected_cut(Field at) {
    switch (at) {
        case MAGIC: return fmt::Fault::NOT_QH7;
        case ID: return fmt::Fault::NO_CODEC_ID;
        case COUNT:
        case NAME_LEN:
        case BODY_LEN: return fmt::Fault::CUT_VARINT;
        case NAME: return fmt::Fault::CUT_NAME;
        case BACKEND: return fmt::Fault::CUT_BACKEND;
        case BODY: return fmt::Fault::BODY_OVER;
    }
    return fmt::Fault::NONE;
}

// The empty name and body test zero lengths.
const std::vector<Stream> STREAMS = {
    {"meta", fmt::B_STORED, "abc"},
    {"", fmt::B_XZ, ""},
    {std::string(200, 'n'), fmt::B_ZSTD, std::string(300, 'b')},  // two-byte varints
    {"blocks", fmt::B_STORED, "0123456789"},
};

// A temporary file holding `data`, removed at the end.
struct TempFile {
    std::string path;
    int fd = -1;
    // fd is set to -1 when the write comes up short, so tests assert fd >= 0 before reading.
    explicit TempFile(const std::string& data) {
        char tmpl[] = "/tmp/qh7_format_testXXXXXX";
        fd = ::mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0 && ::write(fd, data.data(), data.size()) != ssize_t(data.size())) {
            ::close(fd);
            fd = -1;
        }
    }
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
};

}  // namespace

TEST(FormatVarint, EveryLengthReadsBackAndAnEleventhByteIsTooLong) {
    for (unsigned bits = 0; bits < 64; ++bits) {
        // Sets bit `bits` and bit 0, so each bit length from 1 to 64 is tried once. For example,
        // bits = 7 gives 129, a two-byte varint.
        uint64_t v = (uint64_t(1) << bits) | (bits ? 1 : 0);
        std::string b;
        qh7::put_varint(b, v);
        fmt::BufferSource s(b);
        qh7::u128 got;
        ASSERT_EQ(fmt::read_varint(s, got), fmt::Fault::NONE);
        EXPECT_EQ(uint64_t(got), v);
        EXPECT_EQ(s.pos, b.size());
        // Every proper prefix of the encoding, the empty one included, must give CUT_VARINT.
        for (size_t cut = 0; cut < b.size(); ++cut) {
            fmt::BufferSource c(std::string_view(b).substr(0, cut));
            EXPECT_EQ(fmt::read_varint(c, got), fmt::Fault::CUT_VARINT) << bits << " cut at " << cut;
        }
    }
    std::string ten(9, '\xff');
    ten.push_back('\x7f');  // ten bytes, seventy bits: the longest the head takes
    fmt::BufferSource s10(ten);
    qh7::u128 v;
    EXPECT_EQ(fmt::read_varint(s10, v), fmt::Fault::NONE);
    EXPECT_EQ(v, (qh7::u128(1) << 70) - 1);
    // Ten zero-payload continuation bytes and then 0x01 put the value at 1 << 70, which fits a
    // u128. Eleven bytes are still refused by their count.
    std::string eleven(10, '\x80');
    eleven.push_back('\x01');
    fmt::BufferSource s11(eleven);
    EXPECT_EQ(fmt::read_varint(s11, v), fmt::Fault::LONG_VARINT);
}

TEST(FormatHead, EveryCutStopsAtTheFieldItFallsIn) {
    const std::string c = container(codecs::QCOLUMNAR.id, STREAMS);
    const std::vector<Field> f = layout(STREAMS);
    ASSERT_EQ(f.size(), c.size());
    std::vector<Stream> got;
    fmt::BufferSource whole(c);
    ASSERT_EQ(read_all(whole, &got), fmt::Fault::NONE);
    ASSERT_EQ(got.size(), STREAMS.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, STREAMS[i].name);
        EXPECT_EQ(got[i].backend, STREAMS[i].backend);
        EXPECT_EQ(got[i].body, STREAMS[i].body);
    }
    EXPECT_EQ(whole.pos, c.size());
    // For each cut, the fault expected is that of the field holding the first missing byte.
    // Memory, pread and fd sources must all give it.
    for (size_t cut = 0; cut < c.size(); ++cut) {
        std::string_view part = std::string_view(c).substr(0, cut);
        fmt::BufferSource mem(part);
        fmt::Fault want = expected_cut(f[cut]);
        EXPECT_EQ(read_all(mem), want) << "cut at " << cut;
        // The same answer from the file, read with and without exceptions.
        TempFile t{std::string(part)};
        ASSERT_GE(t.fd, 0);
        fmt::PreadSource pr(t.fd, part.size(), t.path);
        EXPECT_EQ(read_all(pr), want) << "pread, cut at " << cut;
        fmt::FdSource fd(t.fd, part.size());
        EXPECT_EQ(read_all(fd), want) << "fd, cut at " << cut;
    }
}

TEST(FormatHead, AVarintTooLongAnywhereInTheDirectory) {
    std::string head(fmt::MAGIC);
    head.push_back(char(codecs::QJSON.id));
    std::string eleven(10, '\xff');
    eleven.push_back('\x01');
    // Places the eleven-byte varint as the stream count (0), as the first name length (1), or as
    // the first body length after name "m" and backend byte 2 (2).
    for (int where = 0; where < 3; ++where) {
        std::string c = head;
        if (where == 0) {
            c += eleven;
        } else {
            c += "\x01";
            c += where == 1 ? eleven : std::string("\x01m\x02") + eleven;
        }
        fmt::BufferSource s(c);
        EXPECT_EQ(read_all(s), fmt::Fault::LONG_VARINT) << where;
    }
}

TEST(FormatHead, OtherMagicsAndEveryCodecId) {
    // Each of these four-byte heads, MAGIC_STREAM included, must give NOT_QH7, even though the
    // bytes after it would read as an id and a zero count.
    for (std::string_view m : {fmt::MAGIC_STREAM, std::string_view("QH8\x02", 4), std::string_view("\0\0\0\0", 4)}) {
        std::string c(m);
        c += "\x07\x00";
        fmt::BufferSource s(c);
        EXPECT_EQ(read_all(s), fmt::Fault::NOT_QH7);
    }
    std::set<std::string_view> names;
    // Every id byte 0..255 reads back unchanged. by_id finds a row exactly when id < TABLE.size(),
    // and by_name maps each row's name back to that row.
    for (unsigned id = 0; id < 256; ++id) {
        std::string c = container(uint8_t(id), {});
        fmt::BufferSource s(c);
        uint8_t got = 0;
        EXPECT_EQ(read_all(s, nullptr, &got), fmt::Fault::NONE);
        EXPECT_EQ(got, id);
        const codecs::Codec* row = codecs::by_id(id);
        EXPECT_EQ(row != nullptr, id < codecs::TABLE.size()) << id;
        if (!row) continue;
        EXPECT_EQ(codecs::by_name(row->name), row);
        names.insert(row->name);
    }
    // A set as large as the table means no two rows share a name.
    EXPECT_EQ(names.size(), codecs::TABLE.size());
    EXPECT_EQ(codecs::by_id(codecs::BUNDLE_ID), nullptr);
    EXPECT_EQ(codecs::by_id(codecs::RAW_ID), nullptr);
}

TEST(FormatCodecTable, TheSetsEveryListIsReadFrom) {
    std::set<std::string_view> queryable, streamable, apart;
    for (const codecs::Codec& c : codecs::TABLE) {
        if (c.queryable) queryable.insert(c.name);
        if (c.streamable) streamable.insert(c.name);
        if (c.decodes_apart) apart.insert(c.name);
        // decodes_apart must imply streamable.
        EXPECT_TRUE(!c.decodes_apart || c.streamable) << c.name;  // frames are what decode apart
    }
    EXPECT_EQ(queryable, (std::set<std::string_view>{"qcolumnar", "qjson", "qjson2"}));
    EXPECT_EQ(streamable, (std::set<std::string_view>{"ssh", "json", "log", "columnar", "vcf"}));
    EXPECT_EQ(apart, (std::set<std::string_view>{"json", "log", "columnar", "vcf"}));
    // compress auto's candidates, in their trial order, per family and goal
    auto cands = [](std::string_view family, bool for_query) {
        std::vector<std::pair<int, std::string_view>> r;
        for (const codecs::Codec& c : codecs::TABLE)
            if (int k = codecs::candidate_rank(c, family, for_query); k >= 0) r.emplace_back(k, c.name);
        std::sort(r.begin(), r.end());
        std::vector<std::string_view> out;
        for (auto& p : r) out.push_back(p.second);
        return out;
    };
    using V = std::vector<std::string_view>;
    EXPECT_EQ(cands("table", false), (V{"columnar", "qcolumnar"}));
    EXPECT_EQ(cands("ndjson", false), (V{"json", "jsondoc"}));
    EXPECT_EQ(cands("ndjson", true), (V{"qjson", "qjson2"}));
    EXPECT_EQ(cands("log", false), (V{"log", "ssh"}));
    for (std::string_view one : {"vcf", "jsondoc", "dicom", "embed"}) EXPECT_EQ(cands(one, false), V{one});
    // An empty family matches no codec.
    EXPECT_EQ(cands("", false), V{});
}

TEST(FormatSentences, EachDoorKeepsItsWords) {
    using F = fmt::Fault;
    using D = fmt::Door;
    struct Row {
        F f;
        D d;
        fmt::Kind kind;
        const char* text;
    } rows[] = {
        {F::CUT_VARINT, D::PIPELINE, fmt::Kind::VALUE, "truncated varint"},
        {F::CUT_VARINT, D::RANGE, fmt::Kind::EOF_ERROR, "truncated varint"},
        {F::CUT_VARINT, D::READER, fmt::Kind::QH7, "truncated varint"},
        {F::CUT_VARINT, D::REMOTE, fmt::Kind::VALUE, "truncated varint"},
        {F::LONG_VARINT, D::PIPELINE, fmt::Kind::VALUE, "varint too long"},
        {F::LONG_VARINT, D::RANGE, fmt::Kind::QH7, "varint too long"},
        {F::LONG_VARINT, D::REMOTE, fmt::Kind::VALUE, "varint too long"},
        {F::NO_CODEC_ID, D::RANGE, fmt::Kind::INDEX, "damaged archive: the file ends before its codec id"},
        {F::NO_CODEC_ID, D::REMOTE, fmt::Kind::QH7, "truncated container"},
        {F::COUNT_OVER, D::PIPELINE, fmt::Kind::QH7, "stream count exceeds input size"},
        {F::COUNT_OVER, D::REMOTE, fmt::Kind::QH7, "bad stream count"},
        {F::CUT_NAME, D::PIPELINE, fmt::Kind::QH7, "stream name out of range"},
        {F::CUT_NAME, D::READER, fmt::Kind::QH7, "truncated stream header"},
        {F::CUT_BACKEND, D::PIPELINE, fmt::Kind::QH7, "truncated stream header"},
        {F::CUT_BACKEND, D::RANGE, fmt::Kind::INDEX, "damaged archive: the file ends inside its stream directory"},
        {F::CUT_BACKEND, D::REMOTE, fmt::Kind::QH7, "truncated container"},
        {F::BODY_OVER, D::PIPELINE, fmt::Kind::QH7, "stream body out of range"},
    };
    // The same fault can have a different kind and text at each door. For example, CUT_VARINT is
    // an EOF_ERROR at RANGE but a QH7 error at READER.
    for (const Row& r : rows) {
        fmt::Sentence s = fmt::sentence(r.f, r.d);
        EXPECT_EQ(s.kind, r.kind) << r.text;
        EXPECT_STREQ(s.text, r.text);
    }
    // raise throws the exception type matching the kind that sentence gives for the same fault and
    // door.
    EXPECT_THROW(fmt::raise(F::CUT_VARINT, D::RANGE), fmt::EofError);
    EXPECT_THROW(fmt::raise(F::CUT_BACKEND, D::RANGE), qh7::IndexError);
    EXPECT_THROW(fmt::raise(F::CUT_VARINT, D::PIPELINE), qh7::ValueError);
    EXPECT_THROW(fmt::raise(F::CUT_NAME, D::READER), qh7::QH7Error);
}

TEST(FormatTrailer, RoomAndTag) {
    // With 41 as the second argument, 5 fits and 6 does not. With 0 and 35 there is no room
    // either.
    EXPECT_TRUE(fmt::trailer_room(5, 41));
    EXPECT_FALSE(fmt::trailer_room(6, 41));
    EXPECT_FALSE(fmt::trailer_room(0, 35));
    // Thirty-two zero bytes followed by INTEG_TAG form a trailer; flipping one bit in the tag's
    // last byte stops it being one.
    std::string t(32, '\0');
    t += fmt::INTEG_TAG;
    EXPECT_TRUE(fmt::is_trailer(t));
    t.back() ^= 1;
    EXPECT_FALSE(fmt::is_trailer(t));
    EXPECT_EQ(fmt::raw_head(fmt::B_ZSTD), std::string(fmt::MAGIC) + "\xff\x01");
}
