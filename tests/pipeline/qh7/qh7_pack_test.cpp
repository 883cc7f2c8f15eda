// The packed stream set and the module's names: a set laid out from bodies made elsewhere is the
// set the module's own pack makes of the same bodies, and reads back entry by entry; an archive's
// head names its codec only behind one of the two magics.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/xz.hpp"
#include "format/codec_table.hpp"
#include "pipeline/qh7/qh7.hpp"
#include "pipeline/qh7/qh7_raw.hpp"

namespace pl = qh7::pl;

namespace {

std::vector<pl::PackItem> items_of(const std::vector<std::string>& data, const std::vector<uint8_t>& backends) {
    std::vector<pl::PackItem> items;
    for (size_t i = 0; i < data.size(); ++i) {
        pl::PackItem it;
        it.name = "s" + std::to_string(i);
        it.data = data[i];
        it.backend = backends[i];
        items.push_back(it);
    }
    return items;
}

TEST(PackWith, TheSameSetAsThePackOfTheSameBodiesAndItReadsBack) {
    const std::string big(70000, 'x');
    struct Case {
        std::vector<std::string> data;
        std::vector<uint8_t> backends;
    } cases[] = {
        {{}, {}},
        {{""}, {pl::B_XZ}},
        {{"abc", big, "a,b\n1,2\n"}, {pl::B_XZ, pl::B_ZSTD, pl::B_XZ}},
        {{std::string(300, '\0'), "z"}, {pl::B_ZSTD, pl::B_ZSTD}},
    };
    const pl::Preset p;
    for (const Case& c : cases) {
        const std::vector<pl::PackItem> items = items_of(c.data, c.backends);
        std::vector<size_t> own_lens, lens;
        const std::string own = pl::pack(items, p, 2, &own_lens);
        size_t asked = 0;
        const std::string got = pl::pack_with(items, [&](const pl::PackItem& it) {
            ++asked;
            return pl::backend_compress(it.data, it.backend, p);
        }, &lens);
        EXPECT_EQ(got, own);
        EXPECT_EQ(lens, own_lens);
        EXPECT_EQ(asked, items.size());
        std::exception_ptr failure;
        const std::vector<pl::PackedEntry> entries = pl::unpack_headers(got, 0, failure);
        EXPECT_FALSE(failure);
        ASSERT_EQ(entries.size(), items.size());
        const std::vector<std::string> back = pl::decode_bodies(entries, pl::MAX_BACKEND_OUT, 1);
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(entries[i].name, items[i].name);
            EXPECT_EQ(entries[i].backend, items[i].backend);
            EXPECT_EQ(back[i], c.data[i]);
        }
    }
}

TEST(PackWith, TakesTheBodiesAsTheyAreMadeAndAFailureEndsIt) {
    const std::vector<pl::PackItem> items = items_of({"one", "two"}, {7, pl::B_STORED});
    std::vector<size_t> lens;
    const std::string got = pl::pack_with(items, [](const pl::PackItem& it) { return "<" + it.name + ">"; }, &lens);
    EXPECT_EQ(got, std::string("\x02\x02s0\x07\x04<s0>\x02s1", 13) + char(pl::B_STORED) + "\x04<s1>");
    EXPECT_EQ(lens, (std::vector<size_t>{4, 4}));
    EXPECT_THROW(pl::pack_with(items, [](const pl::PackItem&) -> std::string { throw qh7::ValueError("no"); }, nullptr),
                 qh7::ValueError);
}

// A packing run ahead works on its own copy of the streams: once waited for, it is the pack of
// the same items; one made already is handed back as it is.
TEST(PackAhead, TheSamePackAsOnTheCallersThreadOrNone) {
    std::vector<std::string> data = {"a,b\n1,2\n", std::string(5000, 'y')};
    const std::vector<pl::PackItem> items = items_of(data, {pl::B_XZ, pl::B_ZSTD});
    const std::string want = pl::pack(items, pl::Preset{}, 1, nullptr);
    std::shared_ptr<pl::PackState> ahead = pl::start_pack(items, pl::Preset{}, 2);
    data.clear();  // the caller's streams may go at once
    const std::string* got = ahead->wait();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, want);
    const std::shared_ptr<pl::PackState> done = pl::packed_already("made");  // the pack lives in it
    const std::string* made = done->wait();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(*made, "made");
}

TEST(CodecIdOfHead, OnlyBehindEitherMagic) {
    const std::string magic(pl::MAGIC), stream(pl::MAGIC_STREAM);
    struct Case {
        std::string head;
        std::optional<uint8_t> id;
    } cases[] = {
        {magic + "\x05", 5},
        {stream + "\xff" + "rest", 255},
        {magic, std::nullopt},  // no id byte
        {"", std::nullopt},
        {"QH8x\x05", std::nullopt},
        {magic.substr(0, 3) + "\x05\x05", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(pl::codec_id_of_head(c.head), c.id) << c.head;
}

TEST(LazyAttrs, EveryNameOnceTheCodecClassesBoundHereAndTheReadersErrorLast) {
    const std::vector<pl::LazyAttr>& lazy = pl::lazy_attrs();
    std::set<std::string_view> names;
    for (const pl::LazyAttr& l : lazy) EXPECT_TRUE(names.insert(l.name).second) << l.name;
    for (const qh7::codecs::Codec& c : qh7::codecs::TABLE)
        EXPECT_EQ(names.count(c.cls), c.bound_in_qh7 ? 1u : 0u) << c.cls;
    ASSERT_FALSE(lazy.empty());
    EXPECT_EQ(lazy.back().name, pl::LAZY_MAY_FAIL);
    EXPECT_EQ(&lazy, &pl::lazy_attrs());
}

TEST(PackItems, TheIdBytesAndWhatTheirBodiesNeed) {
    EXPECT_EQ(pl::stream_backend(pl::B_ZSTD, false), pl::B_ZSTD);
    EXPECT_EQ(pl::stream_backend(255, false), 255);
    for (int64_t b : {int64_t(-1), int64_t(256), int64_t(1) << 40}) {
        EXPECT_EQ(pl::stream_backend(b, true), pl::B_STORED) << b;  // a stored stream writes no back-end of its own
        EXPECT_EQ(pl::stream_backend(b, false), std::nullopt) << b;
    }
    struct Case {
        std::vector<std::string> names;
        std::vector<uint8_t> backends;
        std::vector<bool> stored;
        bool xz, zstd, checked;
    } cases[] = {
        {{}, {}, {}, false, false, false},
        {{"a", "b"}, {pl::B_XZ, pl::B_STORED}, {false, true}, true, false, false},
        {{"a", "b"}, {pl::B_ZSTD, 7}, {false, false}, true, true, false},  // any other id is xz
        {{"blocks", "meta"}, {pl::B_STORED, pl::B_ZSTD}, {true, false}, false, true, true},
        // "blocks" on the stored back-end without being among the stored streams: no queryable set
        {{"blocks", "meta"}, {pl::B_STORED, pl::B_ZSTD}, {false, false}, false, true, false},
    };
    for (const Case& c : cases) {
        std::vector<pl::PackItem> items;
        for (size_t i = 0; i < c.names.size(); ++i) {
            pl::PackItem it;
            it.name = c.names[i];
            it.backend = c.backends[i];
            items.push_back(it);
        }
        const pl::PackNeeds needs = pl::settle_items(items, c.stored);
        EXPECT_EQ(needs.xz, c.xz);
        EXPECT_EQ(needs.zstd, c.zstd);
        for (const pl::PackItem& it : items) EXPECT_EQ(it.checked, c.checked) << it.name;
    }
}

// A body the codec made already is taken only where it is the body the pack would make: the set
// is then the very set packed from scratch.
TEST(TakeReady, OnlyTheBodyThePackWouldMakeAndTheSetIsTheSame) {
    const std::string data = "a,b\n1,2\n3,4\n";
    struct Case {
        uint8_t backend;
        bool need_xz;
        qh7::u128 made_preset;
        uint32_t pack_preset;
        bool taken;
    } cases[] = {
        {pl::B_XZ, true, 9, 9, true},
        {pl::B_XZ, true, 6, 9, true},   // presets 6 to 9 make the same stream of a small input
        {pl::B_XZ, true, 1, 9, false},
        {pl::B_XZ, true, 10, 9, false},  // no xz preset
        {pl::B_XZ, false, 9, 9, false},
        {pl::B_ZSTD, true, 9, 9, false},
    };
    for (const Case& c : cases) {
        pl::Preset p;
        p.xz = c.pack_preset;
        std::vector<pl::PackItem> items(1);
        items[0].name = "s0", items[0].data = data, items[0].backend = c.backend;
        const std::string fresh = pl::pack(items, p, 1, nullptr);
        const std::string made = c.made_preset <= 9 ? qh7::xz::Compressor().compress(data, uint32_t(c.made_preset)) : "x";
        EXPECT_EQ(pl::take_ready(items[0], c.need_xz, p, c.made_preset, made), c.taken);
        EXPECT_EQ(items[0].has_ready, c.taken);
        if (c.taken) {
            EXPECT_EQ(pl::pack(items, p, 1, nullptr), fresh);
        }
    }
}

}  // namespace
