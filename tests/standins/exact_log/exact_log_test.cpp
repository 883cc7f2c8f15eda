// The log codec's decode assembled from its pieces: the pieces side by side make the one decode,
// whatever the number of workers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lines.hpp"
#include "standins/exact_log/exact_log.hpp"

namespace {
namespace lc = qh7::logc;

// Fills the seven views in STREAM_NAMES order by matching each stream's name; a name the encode
// never wrote leaves its slot as an empty view.
lc::Views views_of(const qh7::standin::Streams& out) {
    std::string_view s[7];
    for (auto& [name, bytes] : out)
        for (size_t i = 0; i < 7; ++i)
            if (name == lc::STREAM_NAMES[i]) s[i] = bytes;
    return lc::views_of(s);
}

TEST(ExactLog, PiecesMakeTheWholeDecode) {
    std::string text;
    // 5000 lines whose minute, host and duration vary with i, so the encode sees repeated shapes
    // with changing digit runs.
    for (int i = 0; i < 5000; ++i)
        text += "2026-12-17 10:" + std::to_string(i % 60) + " host" + std::to_string(i % 7) + " took " +
                std::to_string(i * 37) + "ms\n";
    bool tnl;
    auto lines = qh7::lines::split_lines(text, tnl);
    qh7::standin::Streams out;
    lc::Stats st;
    lc::encode_lines(lines, tnl, out, st);
    EXPECT_EQ(st.lines, 5000u);
    const lc::Views v = views_of(out);
    EXPECT_EQ(lc::decode(v, 1 << 24), text);
    // One worker and four must give back the same bytes, so how the lines are shared out cannot
    // change the result.
    for (unsigned workers : {1u, 4u}) {
        std::vector<std::string> pieces = lc::decode_pieces(v, 1 << 24, workers);
        // Offsets are running sums starting at 0, one more than the pieces, and the last equals
        // the decoded size.
        const std::vector<size_t> at = lc::piece_offsets(pieces);
        ASSERT_EQ(at.size(), pieces.size() + 1);
        ASSERT_EQ(at.back(), text.size());
        std::string whole(at.back(), '\0');
        lc::copy_pieces(pieces, at, whole.data(), workers);
        EXPECT_EQ(whole, text) << workers;
        for (const auto& p : pieces) EXPECT_TRUE(p.empty());  // each freed once copied
    }
}

TEST(ExactLog, OffsetsOfNoPieces) {
    std::vector<std::string> none;
    EXPECT_EQ(lc::piece_offsets(none), std::vector<size_t>{0});
    std::vector<std::string> some = {"ab", "", "cde"};
    // An empty piece repeats the previous offset: 0, then 0+2, 2+0, 2+3.
    EXPECT_EQ(lc::piece_offsets(some), (std::vector<size_t>{0, 2, 2, 5}));
}

}  // namespace
