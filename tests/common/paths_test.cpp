// Path forms must be the interpreter's: the tiering jobs compare data file paths that the Delta
// library and the log hand out with the ones they make, and a containment check that resolves
// links differently would let a path out of its table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include <sys/stat.h>

namespace {
namespace qp = qh7::paths;

TEST(Paths, BaseNamesAndStemsAsTheInterpreterGives) {
    // Each row read from os.path.basename and os.path.splitext(path)[0].
    struct Case {
        const char *path, *base, *stem;
    } cases[] = {
        {"/a/b/rows.csv", "rows.csv", "/a/b/rows"},
        {"rows.tar.gz", "rows.tar.gz", "rows.tar"},
        {"/a.d/rows", "rows", "/a.d/rows"},
        {".bashrc", ".bashrc", ".bashrc"},
        {"/x/..hidden.txt", "..hidden.txt", "/x/..hidden"},
        {"/x/...", "...", "/x/..."},
        {"dir/", "", "dir/"},
        {"a.", "a.", "a"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qp::basename(c.path), c.base) << c.path;
        EXPECT_EQ(qp::without_extension(c.path), c.stem) << c.path;
    }
}

TEST(Paths, NormDirAndBaseNamesAsTheInterpreterGives) {
    struct Case { const char *path, *norm, *dir, *base; };
    // Each row read from os.path.normpath, dirname and basename.
    const Case cases[] = {
        {"", ".", "", ""},
        {"/", "/", "/", ""},
        {"//", "//", "//", ""},
        {"///", "/", "///", ""},
        {"a/../..", "..", "a/..", ".."},
        {"/a/./b//c/", "/a/b/c", "/a/./b//c", ""},
        {"../x/../../y", "../../y", "../x/../..", "y"},
        {"//a/b/../c", "//a/c", "//a/b/..", "c"},
        {"a/b/..", "a", "a/b", ".."},
        {"/..", "/", "/", ".."},
        {"./", ".", ".", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(qp::normpath(c.path), c.norm);
        EXPECT_EQ(qp::dirname(c.path), c.dir);
        EXPECT_EQ(qp::basename(c.path), c.base);
    }
    EXPECT_EQ(qp::join("a", "/b"), "/b");
    EXPECT_EQ(qp::join("a/", "b"), "a/b");
    EXPECT_EQ(qp::abspath("x/../y"), qp::getcwd() + "/y");
}

TEST(Paths, RealpathFollowsLinksAndKeepsWhatIsMissing) {
    char t[] = "/tmp/paths_test.XXXXXX";
    std::string root = mkdtemp(t);
    root = qp::realpath(root);  // /tmp itself may be a link
    ASSERT_EQ(::mkdir((root + "/table").c_str(), 0777), 0);
    ASSERT_EQ(::symlink("table", (root + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("/", (root + "/up").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
    EXPECT_EQ(qp::realpath(root + "/link/part=1/../f.parquet"), root + "/table/f.parquet");
    EXPECT_EQ(qp::realpath(root + "/missing/../link"), root + "/table");
    EXPECT_EQ(qp::realpath(root + "/up/tmp/.."), "/");
    EXPECT_EQ(qp::realpath(root + "/loop/x"), root + "/loop/x");
    EXPECT_TRUE(qp::is_dir(root + "/link"));
    EXPECT_FALSE(qp::is_file(root + "/link"));
    EXPECT_EQ(qp::list_dir(root + "/table").size(), 0u);
    EXPECT_THROW(qp::list_dir(root + "/none"), qh7::OSError);
    std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
