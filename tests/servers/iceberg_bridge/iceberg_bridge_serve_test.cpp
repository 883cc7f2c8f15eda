// The range gateway served through a socket: whole and ranged reads of an object the core
// rebuilds, the refusals of keys and hosts, that stopping takes the run's own cache along, and
// the core a gateway opens.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "common/test_scratch.hpp"
#include "servers/http_exchange.hpp"
#include "servers/iceberg_bridge/iceberg_bridge.hpp"

namespace ct = qh7::coldtier;
using qh7test::exchange;

namespace {

TEST(IcebergBridgeServe, RangesKeysAndHosts) {
    qh7test::TempDir root, tmp;
    root.put("t.parquet.qh7", "archive");
    root.put("plain.bin", "0123456789");
    // The rebuild function returns a fixed 17-byte object, so a request for t.parquet is served by
    // rebuilding from t.parquet.qh7, with 1 MiB as the cache bound.
    auto core = std::make_shared<ct::Core>(root.path, ct::prepare_cache_dir("", tmp.path, root.path), 1 << 20,
                                           [](const std::string&) { return std::string("PAR1-rebuilt-PAR1"); });
    const std::string cache = core->cache_dir;
    // Port 0 lets the system choose a port, which port() reads back after start.
    auto srv = ct::listen(core, "127.0.0.1", 0, {});
    srv->start();
    const int port = srv->port();
    const std::string host = "Host: 127.0.0.1\r\n";
    struct Case {
        const char* line;
        std::string head;
        int status;
        const char* body;
        const char* content_range;
    };
    const Case cases[] = {
        {"GET /t.parquet HTTP/1.0", host, 200, "PAR1-rebuilt-PAR1", ""},
        {"GET /t.parquet HTTP/1.0", host + "Range: bytes=5-11\r\n", 206, "rebuilt", "bytes 5-11/17"},
        {"GET /t.parquet?x=1 HTTP/1.0", host + "Range: bytes=-4\r\n", 206, "PAR1", "bytes 13-16/17"},
        {"GET /plain.bin HTTP/1.0", host + "Range: bytes=8-\r\n", 206, "89", "bytes 8-9/10"},
        {"GET /plain.bin HTTP/1.0", host + "Range: bytes=10-\r\n", 416, "", "bytes */10"},
        {"HEAD /plain.bin HTTP/1.0", host, 200, "", ""},
        {"GET /missing HTTP/1.0", host, 404, nullptr, ""},
        {"GET /.hidden HTTP/1.0", host, 404, nullptr, ""},
        {"GET /t.parquet.qh7.schema.json HTTP/1.0", host, 404, nullptr, ""},
        {"GET /../etc/passwd HTTP/1.0", host, 403, nullptr, ""},
        {"GET /a:b HTTP/1.0", host, 403, nullptr, ""},
        // bound to a loopback name, it answers no request for another host
        {"GET /plain.bin HTTP/1.0", "Host: example.com\r\n", 403, nullptr, ""},
    };
    for (const Case& c : cases) {
        auto r = exchange(port, c.line, c.head);
        EXPECT_EQ(r.status, c.status) << c.line << " " << c.head;
        // A null body means the case leaves the body unchecked.
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.line << " " << c.head;
        }
        EXPECT_EQ(r.header("content-range"), c.content_range) << c.line << " " << c.head;
    }
    EXPECT_EQ(exchange(port, "HEAD /plain.bin HTTP/1.0", host).header("content-length"), "10");
    EXPECT_EQ(exchange(port, "GET /plain.bin HTTP/1.0", host, "").header("accept-ranges"), "bytes");
    // The run's cache directory exists while serving, and stop removes it.
    ASSERT_EQ(::access(cache.c_str(), F_OK), 0);
    ct::stop(*srv, *core);
    EXPECT_NE(::access(cache.c_str(), F_OK), 0);
}

TEST(IcebergBridgeCore, ItsRootIsAbsoluteAndItsCachesBounded) {
    qh7test::TempDir root, tmp, given;
    auto rebuild = [](const std::string&) { return std::string("PAR1"); };
    struct Case {
        int64_t mb;
        uint64_t max_cache;
    };
    // The limit in megabytes is shifted left by 20 to give bytes; zero or a negative count gives
    // 0.
    for (const Case& c : {Case{2048, uint64_t(2048) << 20}, Case{1, 1048576}, Case{0, 0}, Case{-5, 0}}) {
        // A root given with a trailing "/./" is stored normalized to the plain path.
        auto core = ct::open_core(root.path + "/./", "", tmp.path, c.mb, rebuild);
        EXPECT_EQ(core->max_cache, c.max_cache) << c.mb;
        EXPECT_EQ(core->root, root.path);
        EXPECT_EQ(core->cache_dir.rfind(tmp.path + "/", 0), 0u) << core->cache_dir;  // a folder of its own
        core->drop_disk_cache();
    }
    // When a cache folder is given, the cache directory is created inside it, and dropping the
    // disk cache leaves the given folder in place.
    auto core = ct::open_core(root.path, given.path, "", 1, rebuild);
    EXPECT_EQ(core->cache_dir.rfind(given.path + "/", 0), 0u) << core->cache_dir;
    core->drop_disk_cache();
    EXPECT_EQ(::access(given.path.c_str(), F_OK), 0);  // a folder it was given stays
}

}  // namespace
