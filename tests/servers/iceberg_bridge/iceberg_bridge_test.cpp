// Tiering a folder without the interpreter: which files are found and in what order, what a
// failed check leaves (the file, no archive), and what a passed one does (the file goes).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "servers/iceberg_bridge/iceberg_bridge.hpp"
#include "common/test_scratch.hpp"

namespace ct = qh7::coldtier;

namespace {

using qh7test::TempDir;


// Top-level files come first in name order, then each subfolder's files, the folders also in name
// order although b was made before a; hidden names (leading dot), of files or folders, are
// skipped, as is "n.parquet.qh7", which does not end in ".parquet".
TEST(IcebergBridgeTier, FilesAreFoundOwnFirstSortedAndHiddenOnesLeft) {
    TempDir d;
    d.dir("b");
    d.dir("a");
    d.dir(".snap");
    d.put("z.parquet", "1");
    d.put("m.parquet", "1");
    d.put(".h.parquet", "1");
    d.put("a/x.parquet", "1");
    d.put("b/y.parquet", "1");
    d.put(".snap/s.parquet", "1");
    d.put("n.parquet.qh7", "1");
    d.put(".parquet", "1");
    std::vector<std::string> want = {d.path + "/m.parquet", d.path + "/z.parquet", d.path + "/a/x.parquet",
                                     d.path + "/b/y.parquet"};
    EXPECT_EQ(ct::find_parquet(d.path), want);
}

TEST(IcebergBridgeTier, AFailedCheckKeepsTheFileAndRemovesItsArchive) {
    TempDir d;
    d.put("good.parquet", "123456");
    d.put("bad.parquet", "abc");
    std::vector<std::string> warned, encoded;
    ct::TierSteps s;
    s.encode = [&](const std::string& p, const std::string& out) {
        encoded.push_back(p);
        std::ofstream(out) << "qh";
        std::ofstream(out + ".schema.json") << "{}";
    };
    s.same = [&](const std::string& p, const std::string&) { return p.find("good") != std::string::npos; };
    s.warn = [&](const std::string& line) { warned.push_back(line); };
    // The folder is given with a trailing "//", yet every path handed to encode joins to it with a
    // single slash.
    ct::TierTotals t = ct::tier_dir(d.path + "//", s);
    // Both files are encoded, bad before good in name order, so the check comes after each encode.
    EXPECT_EQ(encoded, (std::vector<std::string>{d.path + "/bad.parquet", d.path + "/good.parquet"}));
    // Only the file that passed counts: one file, the six bytes of "123456" before and the two
    // bytes of "qh" the fake encode writes.
    EXPECT_EQ(t.files, 1);
    EXPECT_EQ(t.parquet_bytes, 6);
    EXPECT_EQ(t.qh7_bytes, 2);
    EXPECT_EQ(warned, (std::vector<std::string>{"  !! VERIFY FAILED, not tiering: " + d.path + "/bad.parquet"}));
    EXPECT_TRUE(d.has("bad.parquet"));
    // A failed check removes the archive and its schema sidecar but keeps the source.
    EXPECT_FALSE(d.has("bad.parquet.qh7"));
    EXPECT_FALSE(d.has("bad.parquet.qh7.schema.json"));
    // A passed check deletes the source and keeps its archive.
    EXPECT_FALSE(d.has("good.parquet"));
    EXPECT_TRUE(d.has("good.parquet.qh7"));
    // a second run finds nothing more to tier
    EXPECT_EQ(ct::tier_dir(d.path, s).files, 0);
}

TEST(IcebergBridgeTier, ByteRanges) {
    using R = std::optional<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(ct::parse_byte_range(std::nullopt, 1000), R());
    // A suffix of 200 over a 1000-byte body is its last 200 bytes: from 1000 - 200 = 800 to the
    // last index, 999.
    EXPECT_EQ(ct::parse_byte_range(std::string("bytes=-200"), 1000), R({800, 999}));
    // An end past the body is cut back to its last byte.
    EXPECT_EQ(ct::parse_byte_range(std::string("bytes=900-5000"), 1000), R({900, 999}));
    // A start equal to the length points past the last byte, so it throws rather than giving an
    // empty range.
    EXPECT_THROW(ct::parse_byte_range(std::string("bytes=1000-"), 1000), ct::RangeNotSatisfiable);
}

TEST(IcebergBridgeText, TheCommandsLines) {
    // Counts get thousands separators, while the ratio text is put in as given.
    EXPECT_EQ(ct::tiered_line({3, 1234567, 4567}, "270.33"), "tiered 3 file(s): 1,234,567 -> 4,567 B = 270.33x smaller");
    EXPECT_EQ(ct::tiered_line({0, 0, 0}, "0"), "tiered 0 file(s): 0 -> 0 B = 0x smaller");
    EXPECT_EQ(ct::serving_line("/d", "http://127.0.0.1:8088"), "QH-7 cold-tier gateway serving /d at http://127.0.0.1:8088");
    EXPECT_EQ(ct::example_line("http://h:1", "/tmp/c"),
              "  e.g.  DuckDB:  SELECT * FROM 'http://h:1/<name>.parquet';   (cache: /tmp/c)");
}

// The memory cache as a copy, least recent first, that later inserts leave as it was.
TEST(IcebergBridgeCache, TheMemoryCopy) {
    TempDir root, tmp;
    ct::Core core(root.path, ct::prepare_cache_dir("", tmp.path, root.path), 1 << 20,
                  [](const std::string&) { return std::string(); });
    EXPECT_TRUE(core.memory().empty());
    {
        // The test holds core.mu around each mem_put_locked call.
        std::lock_guard lk(core.mu);
        core.mem_put_locked("a", std::make_shared<const std::string>("A"));
        core.mem_put_locked("b", std::make_shared<const std::string>("BB"));
    }
    auto mem = core.memory();
    ASSERT_EQ(mem.size(), 2u);
    // The entry put longest ago comes first.
    EXPECT_EQ(mem[0].first, "a");
    EXPECT_EQ(*mem[1].second, "BB");
    {
        std::lock_guard lk(core.mu);
        core.mem_put_locked("c", std::make_shared<const std::string>("C"));
    }
    // The copy taken before "c" went in still has two entries, while a fresh call sees three.
    EXPECT_EQ(mem.size(), 2u);
    EXPECT_EQ(core.memory().size(), 3u);
}

}  // namespace
