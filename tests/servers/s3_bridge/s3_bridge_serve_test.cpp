// The S3 gateway served through a socket: reads, listings and the select route over a hook, the
// counters a select adds to, the refusals of a read-only store, the start's refusal, and that
// stopping takes the run's own cache along.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "common/errors.hpp"
#include "common/test_scratch.hpp"
#include "servers/http_exchange.hpp"
#include "servers/s3_bridge/s3_bridge.hpp"

namespace s3 = qh7::s3;
namespace ct = qh7::coldtier;
using qh7test::exchange;

namespace {

// Connection: close asks the server to end each connection after one reply.
const std::string HEAD = "Host: 127.0.0.1\r\nConnection: close\r\n";

// Builds only the headers; the body is passed to exchange separately.
std::string post(const std::string& body) {
    return HEAD + "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

TEST(S3BridgeServe, ReadsListingsAndSelects) {
    qh7test::TempDir root, tmp;
    root.put("t.csv.qh7", "archive");
    root.put("notes.txt", "hello");
    auto g = std::make_shared<s3::Gateway>();
    // The cache dir comes from prepare_cache_dir("", tmp.path, root.path), with a 1 MiB budget.
    // The rebuild callable returns fixed CSV, so reading t.csv serves those bytes, not the
    // archive's "archive".
    g->core = std::make_shared<ct::Core>(root.path, ct::prepare_cache_dir("", tmp.path, root.path), 1 << 20,
                                         [](const std::string&) { return std::string("id,v\n1,2\n"); });
    g->bucket = "qh7";
    g->host = "127.0.0.1";
    std::vector<std::pair<std::string, std::string>> asked;
    // The hook records each key and body. The body "{" is reported as malformed; anything else
    // gets fixed counts.
    g->select = [&](const std::string& key, const std::string& body) {
        asked.emplace_back(key, body);
        s3::SelectResult r;
        if (body == "{") {
            r.malformed = true;
            return r;
        }
        r.json = R"({"rows": []})";
        r.matched = 3;
        r.bytes_read = 10;
        r.total_block_bytes = 40;
        return r;
    };
    // The loopback host with no verifier passes the start check.
    EXPECT_NO_THROW(s3::check_start(*g));
    auto srv = s3::listen(g, {});
    // listen stores the port it bound in the gateway, and it is not 0.
    EXPECT_EQ(g->port, srv->port());
    EXPECT_NE(g->port, 0);
    srv->start();
    // The cache path is read before stop so its removal can be checked afterwards.
    const std::string cache = g->core->cache_dir;

    auto r = exchange(g->port, "GET /qh7/t.csv HTTP/1.1", HEAD);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "id,v\n1,2\n");
    // The ETag is the quoted MD5 of the rebuilt bytes that were served.
    EXPECT_EQ(r.header("etag"), "\"" + ct::md5_hex("id,v\n1,2\n") + "\"");
    // The range 1-3 is inclusive, so "hello" gives "ell" with 206.
    r = exchange(g->port, "GET /qh7/notes.txt HTTP/1.1", HEAD + "Range: bytes=1-3\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "ell");
    r = exchange(g->port, "GET /qh7?list-type=2 HTTP/1.1", HEAD);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<Key>notes.txt</Key>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<Key>t.csv</Key>"), std::string::npos) << r.body;
    EXPECT_NE(exchange(g->port, "GET /qh7/missing HTTP/1.1", HEAD).body.find("<Code>NoSuchKey</Code>"),
              std::string::npos);
    // Writes are refused with 405, and select must be a POST.
    EXPECT_EQ(exchange(g->port, "PUT /qh7/new HTTP/1.1", post("x"), "x").status, 405);
    EXPECT_EQ(exchange(g->port, "GET /qh7/t.csv?select HTTP/1.1", HEAD).status, 405);

    r = exchange(g->port, "POST /qh7/t.csv?select HTTP/1.1", post("{}"), "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"rows": []})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    r = exchange(g->port, "POST /qh7/t.csv?select HTTP/1.1", post("{"), "{");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("<Code>MalformedJSON</Code>"), std::string::npos) << r.body;
    // The hook gets the key without the bucket, and it also sees the malformed body.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"t.csv", "{}"}, {"t.csv", "{"}}));
    {
        // The lock is taken before reading stats, which sit beside it in the gateway.
        std::lock_guard lk(g->lock);
        EXPECT_EQ(g->stats[s3::SELECTS], 1);  // a malformed body adds nothing
        // Rows and byte counts come from the one accepted select's matched 3, bytes_read 10 and
        // total_block_bytes 40.
        EXPECT_EQ(g->stats[s3::SELECT_ROWS], 3);
        EXPECT_EQ(g->stats[s3::SELECT_BYTES_READ], 10);
        EXPECT_EQ(g->stats[s3::SELECT_BLOCK_BYTES_TOTAL], 40);
    }
    ASSERT_EQ(::access(cache.c_str(), F_OK), 0);
    s3::stop(*srv, *g);
    // stop removes the cache dir the gateway's core used.
    EXPECT_NE(::access(cache.c_str(), F_OK), 0);
}

TEST(S3BridgeServe, ANonLoopbackHostNeedsCredentials) {
    s3::Gateway g;
    // Each of these hosts is refused without a verifier; once a verifier is set, the start check
    // passes.
    for (const char* host : {"0.0.0.0", "127.0.0.2", "LOCALHOST"}) {
        g.host = host;
        try {
            s3::check_start(g);
            ADD_FAILURE() << host;
        } catch (const qh7::RuntimeError& e) {
            EXPECT_EQ(e.message(), "refusing to bind non-loopback host without credentials");
        }
    }
    g.verifier = std::make_unique<qh7::sigv4::Verifier>("a", "b");
    EXPECT_NO_THROW(s3::check_start(g));
}

}  // namespace
