// The S3 gateway's object space without the interpreter: which files are keys, their sizes and
// ETags from the bytes served, the listing document, and the cell and error texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "servers/s3_bridge/s3_bridge.hpp"

namespace s3 = qh7::s3;
namespace ct = qh7::coldtier;

namespace {

// mkdtemp makes a fresh directory and the destructor deletes it recursively. file writes a path
// relative to that directory.
struct Root {
    std::string path;
    Root() {
        char tmpl[] = "/tmp/qh7-s3-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Root() { std::system(("rm -rf '" + path + "'").c_str()); }
    void file(const std::string& rel, const std::string& data) const { std::ofstream(path + "/" + rel) << data; }
};

// The cache lives under the root's .cache. Each rebuild increments *rebuilds and returns text
// naming the archive's base name, so served bytes show which archive made them.
std::shared_ptr<s3::Gateway> gateway(const Root& r, int* rebuilds) {
    auto g = std::make_shared<s3::Gateway>();
    ct::CacheDir cd = ct::prepare_cache_dir(r.path + "/.cache", "/tmp", r.path);
    g->core = std::make_shared<ct::Core>(r.path, std::move(cd), 1 << 20, [rebuilds](const std::string& archive) {
        ++*rebuilds;
        return "PAR1 rebuilt from " + archive.substr(archive.rfind('/') + 1);
    });
    g->bucket = "qh7";
    return g;
}

TEST(S3BridgeObjects, KeysSizesAndETagsAreThoseOfTheBytesServed) {
    Root r;
    r.file("sales.parquet.qh7", "archive");
    r.file("sales.parquet.qh7.schema.json", "{}");
    r.file("notes.txt", "hello");
    r.file(".hidden", "x");
    ::mkdir((r.path + "/sub").c_str(), 0700);
    int rebuilds = 0;
    auto g = gateway(r, &rebuilds);
    // The .qh7 suffix is dropped from keys. The schema sidecar, the hidden file and the
    // subdirectory are not listed, and a prefix filters the keys.
    EXPECT_EQ(g->list_keys(""), (std::vector<std::string>{"notes.txt", "sales.parquet"}));
    EXPECT_EQ(g->list_keys("sa"), (std::vector<std::string>{"sales.parquet"}));
    auto st = g->stat("sales.parquet");
    ASSERT_TRUE(st);
    const std::string served = "PAR1 rebuilt from sales.parquet.qh7";
    // The size and ETag are those of the rebuilt bytes, not the 7-byte archive.
    EXPECT_EQ(st->size, int64_t(served.size()));
    EXPECT_EQ(st->etag, ct::md5_hex(served));
    EXPECT_EQ(g->stat("notes.txt")->etag, ct::md5_hex("hello"));
    EXPECT_FALSE(g->stat("missing"));
    // A directory is no object.
    EXPECT_FALSE(g->stat("sub"));
    g->stat("sales.parquet");
    EXPECT_EQ(rebuilds, 1);  // remembered while the backing file stays
    // With a maximum of one key, the listing holds only notes.txt, a KeyCount of 1, and
    // IsTruncated true.
    std::string xml = g->list_objects_xml("", 1);
    EXPECT_NE(xml.find("<KeyCount>1</KeyCount>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<IsTruncated>true</IsTruncated>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Key>notes.txt</Key>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("sales.parquet"), std::string::npos) << xml;
    // Clears the disk cache this test filled.
    g->core->drop_disk_cache();
}

TEST(S3BridgeTexts, CellsAndErrors) {
    struct Case {
        const char* in;
        const char* out;
    };
    // One pair of enclosing quotes is removed and doubled quotes become single. A lone quote, or a
    // quote never closed, is left as is.
    const Case cells[] = {{"plain", "plain"}, {"\"q\"", "q"}, {"\"a\"\"b\"", "a\"b"}, {"\"", "\""}, {"\"x", "\"x"}};
    for (const Case& c : cells) EXPECT_EQ(s3::csv_cell(c.in), c.out) << c.in;
    // The message is XML-escaped inside the error document.
    std::string e = s3::xml_error("NoSuchKey", "a<b");
    EXPECT_NE(e.find("<Code>NoSuchKey</Code>"), std::string::npos) << e;
    EXPECT_NE(e.find("a&lt;b"), std::string::npos) << e;
    EXPECT_NE(s3::location_xml("eu-west-1").find(">eu-west-1</LocationConstraint>"), std::string::npos);
}

TEST(S3BridgeKeys, OnlyFilesOfTheRootAreObjects) {
    using K = s3::KeyCheck;
    struct Case {
        std::string key;
        K want;
    };
    // Parent steps, backslashes and colons are TRAVERSAL, and an embedded NUL is INVALID. Absolute
    // paths, subpaths, hidden names, schema sidecars and the empty key are OTHER.
    const Case cases[] = {
        {"t.csv", K::OK},          {"a b&c.txt", K::OK},       {"x..", K::TRAVERSAL},   {"../t.csv", K::TRAVERSAL},
        {"a\\b", K::TRAVERSAL},    {"c:t", K::TRAVERSAL},      {std::string("t\0x", 3), K::INVALID},
        {"/etc/passwd", K::OTHER}, {"sub/t.csv", K::OTHER},    {".hidden", K::OTHER},   {"t.schema.json", K::OTHER},
        {"", K::OTHER},
    };
    for (const Case& c : cases) EXPECT_EQ(s3::check_key(c.key), c.want) << c.key;
    EXPECT_STREQ(s3::refusal(K::TRAVERSAL), "path traversal");
    EXPECT_STREQ(s3::refusal(K::INVALID), "invalid key");
}

TEST(S3BridgeKeys, AReaderOpensOnlyAnArchiveOfTheRoot) {
    Root r;
    r.file("t.csv.qh7", "archive");
    r.file("plain.csv", "a,b");
    ::mkdir((r.path + "/d.qh7").c_str(), 0700);
    ::mkdir((r.path + "/sub").c_str(), 0700);
    r.file("sub/in.csv.qh7", "archive");
    int asked = 0;
    auto open = [&](const std::string& key) {
        // The callback counts how often reader_archive calls it, and it returns the key.
        return s3::reader_archive(r.path, key, [&] {
            ++asked;
            return key;
        });
    };
    auto a = open("t.csv");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->path, r.path + "/t.csv.qh7");
    struct stat st;
    ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
    // mtime is the archive's modification time in seconds, nanoseconds included.
    EXPECT_DOUBLE_EQ(a->mtime, double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9);
    EXPECT_EQ(asked, 1);
    for (const char* none : {"plain.csv", "d", "missing"}) EXPECT_FALSE(open(none)) << none;
    // The callback ran for plain.csv, d and missing as well. None of them yields a reader:
    // plain.csv has no archive, d.qh7 is a directory, and missing has no file.
    EXPECT_EQ(asked, 4);
    // keys that name nothing the gateway serves, and refused ones, never reach the file system
    for (const char* other : {"sub/in.csv", ".hidden", "/etc/passwd"}) EXPECT_FALSE(open(other)) << other;
    // Refused keys throw ValueError with the refusal's text, and the callback count stays at 4.
    for (auto [key, reason] : {std::pair<std::string, std::string>{"../t.csv", "path traversal"},
                               {"a:b", "path traversal"},
                               {std::string("t.csv\0", 6), "invalid key"}}) {
        try {
            open(key);
            ADD_FAILURE() << key;
        } catch (const qh7::ValueError& e) {
            EXPECT_EQ(e.message(), reason);
        }
    }
    EXPECT_EQ(asked, 4);
}

TEST(S3BridgeText, TheCommandsLines) {
    // With auth on, the line reads SigV4; with it off, it reads anonymous, loopback only.
    EXPECT_EQ(s3::serving_line("qh7", "/d", "http://127.0.0.1:9000", true),
              "QH-7 S3 gateway: bucket 'qh7' over /d at http://127.0.0.1:9000 (auth=SigV4)");
    EXPECT_EQ(s3::serving_line("b", "r", "u", false), "QH-7 S3 gateway: bucket 'b' over r at u (auth=OFF (anonymous, loopback only))");
    // The host and port are joined into the ENDPOINT value.
    EXPECT_EQ(s3::duckdb_line("127.0.0.1", 9000),
              "  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT '127.0.0.1:9000', USE_SSL false, URL_STYLE 'path');");
}

}  // namespace
