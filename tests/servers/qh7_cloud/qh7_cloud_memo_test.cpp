// The memo of open readers: a reader is given out only for the archive it was opened from, the
// entry put longest ago goes past the bound, and whatever the memo lets go of comes back to the
// caller.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "servers/qh7_cloud/qh7_cloud_memo.hpp"

namespace cl = qh7::cloud;

namespace {

TEST(CloudReaderMemo, GivesOutAReaderOnlyForTheArchiveItWasOpenedFrom) {
    cl::ReaderMemo<std::string> m;
    EXPECT_FALSE(m.find("t.csv", 1.0));
    EXPECT_TRUE(m.put("t.csv", 1.0, "r1").empty());
    EXPECT_EQ(m.find("t.csv", 1.0), "r1");
    EXPECT_FALSE(m.find("t.csv", 1.5));  // the archive changed since
    EXPECT_FALSE(m.find("other", 1.0));
    // a reader of the new archive takes the old one's place; the old one comes back
    EXPECT_EQ(m.put("t.csv", 1.5, "r2"), std::vector<std::string>{"r1"});
    EXPECT_EQ(m.find("t.csv", 1.5), "r2");
    EXPECT_FALSE(m.find("t.csv", 1.0));
}

TEST(CloudReaderMemo, PastItsBoundTheEntryPutLongestAgoGoes) {
    cl::ReaderMemo<std::string> m(3);
    m.put("a", 1, "ra");
    m.put("b", 1, "rb");
    m.put("c", 1, "rc");
    m.put("a", 2, "ra2");  // put again: now the newest
    EXPECT_EQ(m.put("d", 1, "rd"), std::vector<std::string>{"rb"});
    EXPECT_EQ(m.put("e", 1, "re"), std::vector<std::string>{"rc"});
    EXPECT_EQ(m.find("a", 2), "ra2");
    // replacing an entry and passing the bound in one put gives back both
    EXPECT_EQ(m.put("f", 1, "rf"), std::vector<std::string>{"ra2"});
    EXPECT_EQ(m.put("f", 2, "rf2"), std::vector<std::string>{"rf"});
    using E = std::tuple<std::string, double, std::string>;
    EXPECT_EQ(m.entries(), (std::vector<E>{{"d", 1, "rd"}, {"e", 1, "re"}, {"f", 2, "rf2"}}));
}

TEST(CloudReaderMemo, DropGivesBackWhatItHeldAndForgetsIt) {
    cl::ReaderMemo<std::string> m(2);
    m.put("a", 1, "ra");
    m.put("b", 1, "rb");
    EXPECT_EQ(m.drop("a"), "ra");
    EXPECT_FALSE(m.drop("a"));
    EXPECT_FALSE(m.find("a", 1));
    // a dropped key no longer counts toward the bound, nor is it the oldest
    EXPECT_TRUE(m.put("c", 1, "rc").empty());
    EXPECT_EQ(m.put("d", 1, "rd"), std::vector<std::string>{"rb"});
}

// A key's reader is opened once per state of its archive: the memo's one while the archive's time
// stands, a new one once it changed; no archive, or one `open` makes nothing of, holds nothing.
TEST(CloudReaderMemo, OpensAKeysArchiveOncePerStateOfIt) {
    char tmpl[] = "/tmp/qh7_cloud_memo.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/t.csv.qh7";
    cl::ReaderMemo<std::string> m;
    int opens = 0;
    std::optional<std::string> gives = "r1";
    auto open = [&](const std::string& p) {
        EXPECT_EQ(p, path);
        ++opens;
        return gives;
    };
    auto set_time = [&](long sec) {
        struct timespec ts[2] = {{sec, 0}, {sec, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    };
    EXPECT_FALSE(m.open_or_find("t.csv", path, open));  // no archive: nothing opened
    EXPECT_EQ(opens, 0);
    qh7::io::write_atomic(path, "a");
    set_time(1000);
    EXPECT_EQ(m.open_or_find("t.csv", path, open), "r1");
    gives = "r2";
    EXPECT_EQ(m.open_or_find("t.csv", path, open), "r1");  // the memo's, while the archive stands
    EXPECT_EQ(opens, 1);
    set_time(2000);
    EXPECT_EQ(m.open_or_find("t.csv", path, open), "r2");
    EXPECT_EQ(opens, 2);
    // an archive that holds no table is opened each time and held never
    gives = std::nullopt;
    set_time(3000);
    EXPECT_FALSE(m.open_or_find("t.csv", path, open));
    EXPECT_FALSE(m.open_or_find("t.csv", path, open));
    EXPECT_EQ(opens, 4);
    EXPECT_EQ(m.find("t.csv", 3000), std::nullopt);
    EXPECT_EQ(m.find("t.csv", 2000), "r2");  // the older reader stays until its entry is replaced
    // a folder in the archive's place is no archive
    std::string sub = dir + "/d.qh7";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    EXPECT_FALSE(m.open_or_find("d", sub, open));
    EXPECT_EQ(opens, 4);
    cl::remove_tree(dir);
}

}  // namespace
