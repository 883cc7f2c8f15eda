// An object's record as the store's meta() gives it: the sidecar's own text while that is a JSON
// document, else the record derived from the object, and none without either.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json_node.hpp"
#include "common/sha256.hpp"
#include "common/test_scratch.hpp"
#include "servers/qh7_cloud/qh7_cloud_store.hpp"

namespace cl = qh7::cloud;

namespace {

// An "archive" is the object behind a four-byte mark.
cl::Pipeline fake() {
    // The fake archive is the object behind "ARCH", decode strips those four bytes, and no object
    // is a table.
    cl::Pipeline p;
    p.encode = [](const std::string& in, const std::string& out) {
        qh7::io::write_atomic(out, "ARCH" + qh7::io::read_file(in));
        return std::string("fake");
    };
    p.decode = [](const std::string& in, const std::string& out, bool) {
        qh7::io::write_atomic(out, qh7::io::read_file(in).substr(4));
    };
    p.is_table = [](const std::string&) { return false; };
    return p;
}

TEST(CloudRecord, TheSidecarWhileItIsJsonElseTheObjectsOwn) {
    qh7test::TempDir root;
    cl::Store store(root.path, fake(), uint64_t(1) << 20, 1, uint64_t(1) << 30, 0);
    const std::string data = "hello\n";
    store.put("a.txt", data, "text/plain");
    // The second argument is the nesting bound: 1000 levels pass and 1001 throw.
    auto sidecar = store.record_json("a.txt", 1000);
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(*sidecar, qh7::io::read_file(store.sidecar_path("a.txt")));
    EXPECT_EQ(qh7::json::parse_node(*sidecar).at("content_type").text, "text/plain");

    // The derived record keeps none of the sidecar's content type and falls back to
    // application/octet-stream; orig_bytes is the six bytes of "hello\n", and compressed_bytes is
    // those plus the four-byte mark, 10.
    const std::string derived = std::string("{\"key\": \"a.txt\", \"content_type\": \"application/octet-stream\", ") +
                                "\"orig_bytes\": 6, \"compressed_bytes\": 10, \"sha256\": \"" + qh7::sha256_hex(data) +
                                "\", \"md5\": \"" + qh7::cloud::md5_hex(data) + "\"}";
    struct Case {
        const char* what;
        std::string text;
        bool own;  // the sidecar's text is the record
    };
    // Any valid JSON is kept as written, but a byte-order mark, bytes of no UTF-8 form or a
    // surrogate written in UTF-8 make the sidecar fall back to the derived record.
    const Case cases[] = {
        {"a JSON document of any kind", "12", true},
        {"repeated keys and lone surrogates written escaped", R"({"x": 1, "x": "\ud800"})", true},
        {"nested to the bound", std::string(1000, '[') + std::string(1000, ']'), true},
        {"no JSON", "not json", false},
        {"a byte-order mark", "\xEF\xBB\xBF{}", false},
        {"no UTF-8", "\"\xFF\"", false},
        {"a surrogate in UTF-8", "\"\xED\xA0\x80\"", false},
    };
    for (const Case& c : cases) {
        qh7::io::write_atomic(store.sidecar_path("a.txt"), c.text);
        EXPECT_EQ(store.record_json("a.txt", 1000), c.own ? c.text : derived) << c.what;
    }
    qh7::io::write_atomic(store.sidecar_path("a.txt"), std::string(1001, '[') + std::string(1001, ']'));
    // One level past the bound throws rather than falling back.
    EXPECT_THROW(store.record_json("a.txt", 1000), qh7::json::DepthError);
    ::unlink(store.sidecar_path("a.txt").c_str());
    EXPECT_EQ(store.record_json("a.txt", 1000), derived);
    // With neither object nor sidecar there is no record.
    EXPECT_FALSE(store.record_json("missing", 1000));
    store.close_work();
}

}  // namespace
