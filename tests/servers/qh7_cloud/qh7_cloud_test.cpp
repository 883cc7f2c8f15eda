// The object store's service without the interpreter: a real server over a store whose pipeline
// is a fake (an "archive" is the bytes behind a four-byte mark), answered through a socket.
// What is pinned: S3's answers to writes, reads, preconditions, conditional deletes, copies,
// listings and refused keys, and that a failed check keeps the object that was there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "servers/qh7_cloud/qh7_cloud.hpp"
#include "servers/qh7_cloud/qh7_cloud_http.hpp"
#include "servers/qh7_cloud/qh7_cloud_store.hpp"
#include "servers/http_exchange.hpp"

namespace cl = qh7::cloud;

namespace {

constexpr const char* MARK = "ARCH";

using Reply = qh7test::HttpReply;

// One request on a connection of its own ("Connection: close"), the whole reply read back.
Reply send(int port, const std::string& method, const std::string& target, const std::string& body = "",
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string head = "Host: 127.0.0.1\r\nConnection: close\r\n";
    for (auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    if (method == "PUT" || method == "POST") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return qh7test::exchange(port, method + " " + target + " HTTP/1.1", head, body);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A store over a fresh folder with the fake pipeline, and its service on a free port.
class Cloud : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qh7_cloud_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        cl::Pipeline p;
        p.encode = [this](const std::string& in, const std::string& out) {
            if (fail_encode_) throw std::runtime_error("the encoder broke");
            qh7::io::write_atomic(out, MARK + qh7::io::read_file(in));
            return std::string("fake");
        };
        p.decode = [this](const std::string& in, const std::string& out, bool quiet) {
            std::string a = qh7::io::read_file(in);
            if (a.rfind(MARK, 0) != 0) throw qh7::QH7Error("damaged archive: no mark");
            if (!quiet) ++loud_decodes_;
            qh7::io::write_atomic(out, a.substr(4) + (corrupt_ && quiet ? "X" : ""));
        };
        p.is_table = [](const std::string&) { return false; };
        p.changed = [this](const std::string& key) {
            std::lock_guard lk(mu_);
            changed_.push_back(key);
        };
        store_ = std::make_unique<cl::Store>(root_, p, uint64_t(1) << 30, 2, uint64_t(1) << 30, 0);
        cl::ServiceHooks h;
        h.sql = [](const std::string& body) { return std::make_pair(200, "{\"echo\": " + std::to_string(body.size()) + "}"); };
        cl::ServiceConfig cfg;
        cfg.bucket = "qh7";
        cfg.region = "us-east-1";
        svc_ = std::make_shared<cl::Service>(*store_, cfg, h);
        qh7::httpd::Options opt;
        opt.server_name = "qh7-cloud";
        opt.continue_on_read = true;
        svc_->start(opt, [this](const qh7::httpd::Failure&, std::exception_ptr) { ++failures_; });
        port_ = svc_->port();
    }
    void TearDown() override {
        svc_->stop(5);
        svc_.reset();
        store_.reset();
        cl::remove_tree(root_);
    }
    Reply put(const std::string& key, const std::string& body, const std::vector<std::pair<std::string, std::string>>& hs = {}) {
        return send(port_, "PUT", "/qh7/" + key, body, hs);
    }
    Reply get(const std::string& key, const std::vector<std::pair<std::string, std::string>>& hs = {}) {
        return send(port_, "GET", "/qh7/" + key, "", hs);
    }

    std::string root_;
    std::unique_ptr<cl::Store> store_;
    std::shared_ptr<cl::Service> svc_;
    int port_ = 0;
    std::atomic<bool> fail_encode_{false}, corrupt_{false};
    std::atomic<int> failures_{0}, loud_decodes_{0};
    std::mutex mu_;
    std::vector<std::string> changed_;
};

TEST_F(Cloud, AnUploadReadsBackWholeAndInRanges) {
    const std::string data = "id,name\n1,a\n2,b\n";
    Reply w = put("d/t.csv", data, {{"Content-Type", "text/csv"}, {"x-amz-meta-Owner", "ann"}});
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.header("etag"), quoted(cl::md5_hex(data)));
    EXPECT_EQ(w.header("x-qh7-codec"), "fake");
    EXPECT_EQ(w.header("x-qh7-compressed-bytes"), std::to_string(data.size() + 4));
    // the archive and its record are what the store keeps; nothing of the staging stays
    EXPECT_EQ(qh7::io::read_file(root_ + "/d/t.csv.qh7"), MARK + data);
    Reply r = get("d/t.csv");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, data);
    EXPECT_EQ(r.header("content-type"), "text/csv");
    EXPECT_EQ(r.header("x-amz-meta-owner"), "ann");
    EXPECT_EQ(r.header("etag"), w.header("etag"));
    EXPECT_EQ(r.header("x-qh7-sha256"), w.header("x-qh7-sha256"));
    Reply h = send(port_, "HEAD", "/qh7/d/t.csv");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("content-length"), std::to_string(data.size()));
    EXPECT_EQ(h.body, "");
    Reply part = get("d/t.csv", {{"Range", "bytes=3-6"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, data.substr(3, 4));
    EXPECT_EQ(part.header("content-range"), "bytes 3-6/" + std::to_string(data.size()));
    EXPECT_EQ(get("d/t.csv", {{"Range", "bytes=99-100"}}).status, 416);
    // the gateways' reading of the header: a suffix, an open end, a malformed one, another unit
    EXPECT_EQ(get("d/t.csv", {{"Range", "bytes=-4"}}).body, data.substr(data.size() - 4));
    EXPECT_EQ(get("d/t.csv", {{"Range", "bytes=12-"}}).body, data.substr(12));
    Reply bad = get("d/t.csv", {{"Range", "bytes=x-1"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("malformed Range"), std::string::npos) << bad.body;
    EXPECT_EQ(get("d/t.csv", {{"Range", "items=0-1"}}).body, data);
    // one decode serves every read of an unchanged archive; the write's own check is quiet
    EXPECT_EQ(loud_decodes_.load(), 1);
    EXPECT_EQ(get("d/none").status, 404);
    auto c = store_->counters();
    EXPECT_EQ(c[cl::PUTS], 1u);
    EXPECT_EQ(c[cl::ORIG_BYTES_IN], data.size());
    std::lock_guard lk(mu_);
    EXPECT_EQ(changed_, std::vector<std::string>{"d/t.csv"});
}

TEST_F(Cloud, WritePreconditionsAreJudgedAgainstTheObjectThere) {
    ASSERT_EQ(put("k", "old\n").status, 200);
    const std::string tag = quoted(cl::md5_hex("old\n")), other = quoted(std::string(32, '0'));
    struct Case {
        std::string header, value;
        int status;
    };
    const Case cases[] = {
        {"If-None-Match", "*", 412},       {"If-None-Match", tag, 412},  {"If-Match", other, 412},
        {"If-Match", other + ", W/" + tag, 200}, {"If-None-Match", other, 200}, {"If-Match", "*", 200},
    };
    for (const Case& c : cases) {
        const std::string body = "new " + c.header + c.value + "\n";
        Reply r = put("k", body, {{c.header, c.value}});
        EXPECT_EQ(r.status, c.status) << c.header << ": " << c.value << " " << r.body;
        if (r.status == 412) {
            EXPECT_NE(r.body.find("<Code>PreconditionFailed</Code>"), std::string::npos);
            EXPECT_NE(get("k").body, body);  // the object there stays
        } else {
            EXPECT_EQ(get("k").body, body);
            ASSERT_EQ(put("k", "old\n").status, 200);
        }
    }
    Reply missing = put("absent", "x", {{"If-Match", tag}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("<Code>NoSuchKey</Code>"), std::string::npos);
    EXPECT_EQ(get("absent").status, 404);
}

TEST_F(Cloud, ConditionalReadsAnswerNotModifiedOrPreconditionFailed) {
    ASSERT_EQ(put("k", "one\n").status, 200);
    const std::string tag = quoted(cl::md5_hex("one\n")), other = quoted(std::string(32, '0'));
    struct Case {
        std::string method, header, value;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"GET", "If-None-Match", tag, 304, ""},          {"GET", "If-None-Match", "*", 304, ""},
        {"HEAD", "If-None-Match", "W/" + tag, 304, ""},  {"GET", "If-None-Match", other, 200, "one\n"},
        {"GET", "If-Match", tag, 200, "one\n"},         {"GET", "If-Match", other + ", " + tag, 200, "one\n"},
        {"GET", "If-Match", other, 412, ""},            {"HEAD", "If-Match", other, 412, ""},
    };
    for (const Case& c : cases) {
        Reply r = send(port_, c.method, "/qh7/k", "", {{c.header, c.value}});
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.header << ": " << c.value;
        if (c.status == 304) {
            EXPECT_EQ(r.header("etag"), tag);
            EXPECT_EQ(r.body, "");
        } else if (c.status == 200 || c.method == "GET") {
            if (c.status == 200) EXPECT_EQ(r.body, c.method == "HEAD" ? "" : c.body);
            else EXPECT_NE(r.body.find("<Code>PreconditionFailed</Code>"), std::string::npos);
        }
    }
    // a ranged read of an object written since its first part was read is refused
    ASSERT_EQ(put("k", "two\n").status, 200);
    EXPECT_EQ(get("k", {{"Range", "bytes=0-1"}, {"If-Match", tag}}).status, 412);
    EXPECT_EQ(get("k", {{"Range", "bytes=0-1"}, {"If-Match", quoted(cl::md5_hex("two\n"))}}).body, "tw");
}

TEST_F(Cloud, ConditionalDeletesRemoveOnlyTheObjectNamed) {
    ASSERT_EQ(put("a", "aaa").status, 200);
    ASSERT_EQ(put("b", "bbb").status, 200);
    EXPECT_EQ(send(port_, "DELETE", "/qh7/a", "", {{"If-Match", quoted(cl::md5_hex("other"))}}).status, 412);
    EXPECT_EQ(get("a").body, "aaa");
    EXPECT_EQ(send(port_, "DELETE", "/qh7/a", "", {{"If-Match", quoted(cl::md5_hex("aaa"))}}).status, 204);
    EXPECT_EQ(get("a").status, 404);
    EXPECT_EQ(send(port_, "DELETE", "/qh7/a").status, 204);  // nothing there: deleted all the same
    // a multi-object delete: an ETag makes that key's delete conditional
    const std::string doc = "<Delete><Object><Key>b</Key><ETag>\"" + std::string(32, '0') +
                            "\"</ETag></Object><Object><Key>gone</Key></Object><Object><Key>x//y</Key></Object></Delete>";
    Reply r = send(port_, "POST", "/qh7?delete", doc);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("<Deleted><Key>gone</Key></Deleted>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<Code>PreconditionFailed</Code>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<Key>x//y</Key><Code>InvalidArgument</Code>"), std::string::npos) << r.body;
    EXPECT_EQ(get("b").body, "bbb");
    EXPECT_EQ(store_->counters()[cl::DELETES], 1u);
}

TEST_F(Cloud, CopiesAreVerifiedWritesAndNeverOntoThemselvesUnchanged) {
    ASSERT_EQ(put("src", "payload\n", {{"Content-Type", "text/plain"}, {"x-amz-meta-a", "1"}}).status, 200);
    Reply same = put("src", "", {{"x-amz-copy-source", "/qh7/src"}});
    EXPECT_EQ(same.status, 400);
    EXPECT_NE(same.body.find("<Code>InvalidRequest</Code>"), std::string::npos);
    Reply cp = put("dst", "", {{"x-amz-copy-source", "qh7/src"}});
    ASSERT_EQ(cp.status, 200) << cp.body;
    EXPECT_NE(cp.body.find("<ETag>&quot;" + cl::md5_hex("payload\n") + "&quot;</ETag>"), std::string::npos) << cp.body;
    Reply back = get("dst");
    EXPECT_EQ(back.body, "payload\n");
    EXPECT_EQ(back.header("content-type"), "text/plain");  // COPY keeps the source's metadata
    EXPECT_EQ(back.header("x-amz-meta-a"), "1");
    Reply replaced = put("src", "", {{"x-amz-copy-source", "/qh7/src"}, {"x-amz-metadata-directive", "REPLACE"},
                                     {"Content-Type", "text/csv"}});
    EXPECT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(get("src").header("content-type"), "text/csv");
    EXPECT_EQ(get("src").header("x-amz-meta-a"), "");
    EXPECT_EQ(put("dst2", "", {{"x-amz-copy-source", "/qh7/missing"}}).status, 404);
    EXPECT_EQ(put("dst2", "", {{"x-amz-copy-source", "/other/src"}}).status, 404);
}

TEST_F(Cloud, ListingsPageAndRollUpPrefixes) {
    for (const char* k : {"a/1", "a/2", "b/x/1", "c"}) ASSERT_EQ(put(k, k).status, 200);
    Reply all = send(port_, "GET", "/qh7?list-type=2&delimiter=/");
    ASSERT_EQ(all.status, 200);
    EXPECT_NE(all.body.find("<Prefix>a/</Prefix>"), std::string::npos) << all.body;
    EXPECT_NE(all.body.find("<Prefix>b/</Prefix>"), std::string::npos) << all.body;
    EXPECT_NE(all.body.find("<Key>c</Key>"), std::string::npos) << all.body;
    EXPECT_EQ(all.body.find("<Key>a/1</Key>"), std::string::npos) << all.body;
    Reply page = send(port_, "GET", "/qh7?list-type=2&prefix=a/&max-keys=1");
    EXPECT_NE(page.body.find("<Key>a/1</Key>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<ETag>&quot;" + cl::md5_hex("a/1") + "&quot;</ETag>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<Size>3</Size>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<IsTruncated>true</IsTruncated>"), std::string::npos) << page.body;
    size_t t = page.body.find("<NextContinuationToken>") + 23;
    std::string token = page.body.substr(t, page.body.find('<', t) - t);
    std::string enc;
    for (unsigned char ch : token) {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", ch);
        enc += std::isalnum(ch) ? std::string(1, char(ch)) : std::string(b);
    }
    Reply next = send(port_, "GET", "/qh7?list-type=2&prefix=a/&max-keys=1&continuation-token=" + enc);
    EXPECT_NE(next.body.find("<Key>a/2</Key>"), std::string::npos) << next.body;
    EXPECT_NE(next.body.find("<IsTruncated>false</IsTruncated>"), std::string::npos) << next.body;
    EXPECT_EQ(send(port_, "GET", "/qh7?list-type=2&continuation-token=junk").status, 400);
    EXPECT_EQ(send(port_, "GET", "/qh7?max-keys=many").status, 400);
}

TEST_F(Cloud, RefusedKeysAndFailedWritesStoreNothing) {
    for (const char* k : {"x//y", "a/./b", "a/../b", ".qh7-work/x", "a:b"}) {
        Reply r = put(k, "data");
        EXPECT_EQ(r.status, 400) << k;
        EXPECT_NE(r.body.find("<Message>invalid key</Message>"), std::string::npos) << k << r.body;
    }
    EXPECT_EQ(store_->counters()[cl::PUTS], 0u);
    ASSERT_EQ(put("v", "kept\n").status, 200);
    corrupt_ = true;  // the decoded check differs from the upload
    Reply bad = put("v", "other\n");
    EXPECT_EQ(bad.status, 422);
    EXPECT_NE(bad.body.find("<Code>VerifyFailed</Code>"), std::string::npos);
    corrupt_ = false;
    EXPECT_EQ(get("v").body, "kept\n");
    fail_encode_ = true;  // an error that is no refusal: the request fails, the server goes on
    Reply broken = put("v", "third\n");
    EXPECT_EQ(broken.status, 500);
    EXPECT_NE(broken.body.find("<Code>InternalError</Code>"), std::string::npos);
    EXPECT_EQ(failures_.load(), 1);
    fail_encode_ = false;
    EXPECT_EQ(get("v").body, "kept\n");
    EXPECT_EQ(store_->counters()[cl::PUTS], 1u);
    // a folder of one key's path cannot be another key's archive
    ASSERT_EQ(put("f.qh7/x", "1").status, 200);
    Reply clash = put("f", "2");
    EXPECT_EQ(clash.status, 409);
    EXPECT_NE(clash.body.find("<Code>KeyConflict</Code>"), std::string::npos) << clash.body;
    // nothing of the failed writes stays in the store's work folder
    auto left = cl::list_keys(root_, "");
    EXPECT_EQ(left, (std::vector<std::string>{"f.qh7/x", "v"}));
}

TEST_F(Cloud, ServiceRoutesBesidesObjects) {
    Reply stats = send(port_, "GET", "/_qh7/stats");
    EXPECT_EQ(stats.status, 200);
    EXPECT_EQ(stats.body.rfind("{\"puts\": 0, \"gets\": 0", 0), 0u) << stats.body;
    Reply sql = send(port_, "POST", "/sql", "{\"sql\": \"x\"}");
    EXPECT_EQ(sql.status, 200);
    EXPECT_EQ(sql.body, "{\"echo\": 12}");
    EXPECT_EQ(send(port_, "GET", "/sql").status, 405);
    EXPECT_EQ(send(port_, "GET", "/other?list-type=2").status, 404);
    EXPECT_EQ(send(port_, "PUT", "/qh7/k?acl", "x").status, 501);
    EXPECT_EQ(get("k").status, 404);  // the refused ACL write stored nothing
}

// A stop ends the service and removes the store's work folder; a store no service was started
// over is stopped alike, and stays usable after either.
TEST_F(Cloud, StoppingRemovesTheWorkFolderWithOrWithoutAService) {
    ASSERT_EQ(put("k", "abc").status, 200);
    const std::string work = store_->work().use();
    ASSERT_TRUE(cl::is_dir(work));
    cl::stop_serving(svc_.get(), *store_);
    EXPECT_FALSE(cl::is_dir(work));
    EXPECT_EQ(svc_->busy(), 0u);
    EXPECT_EQ(store_->work().use(), work);  // made again, under its name, by the next use
    cl::stop_serving(nullptr, *store_);
    EXPECT_FALSE(cl::is_dir(work));
    auto got = store_->decoded_copy("k");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, 3u);
}

}  // namespace

namespace {

// A record's members as the service reads them: the writer's own form, and the records an older
// writer, a hand or a damaged disk left.
TEST(CloudMeta, RecordsReadAsTheirMembers) {
    cl::Record r;
    r.key = "d/t.csv";
    r.content_type = "text/csv";
    r.orig_bytes = 12;
    r.compressed_bytes = 7;
    r.ratio = cl::ratio_of(12, 7);
    r.sha256 = std::string(64, 'a');
    r.codec = "qcolumnar";
    r.ts = 1700000000;
    r.md5 = std::string(32, 'b');
    r.headers.user = {{"owner", "ann"}, {"zone", "caf\xe9"}};
    r.headers.standard = {{"Cache-Control", "no-cache"}};
    cl::Meta m;
    ASSERT_TRUE(cl::parse_meta(cl::sidecar_json(r), m));
    EXPECT_TRUE(m.object);
    EXPECT_EQ(m.content_type, "text/csv");
    EXPECT_EQ(m.orig_bytes, 12u);
    EXPECT_EQ(m.orig_text, "12");
    EXPECT_EQ(m.compressed_text, "7");
    EXPECT_EQ(m.ts, 1700000000);
    EXPECT_EQ(m.sha256, r.sha256);
    EXPECT_EQ(m.md5, r.md5);
    EXPECT_EQ(m.headers, r.headers);

    struct Case {
        const char* text;
        bool parsed, object;
        std::optional<std::string> ctype, orig_text, compressed_text;
        std::optional<uint64_t> orig;
        size_t user;
    };
    const Case cases[] = {
        {"not json", false, false, {}, {}, {}, {}, 0},
        {"\"\xff\"", false, false, {}, {}, {}, {}, 0},  // no UTF-8
        {"[1, 2]", true, false, {}, {}, {}, {}, 0},
        // the last of repeated members counts, whatever its type
        {R"({"orig_bytes": 5, "orig_bytes": 6, "content_type": "a", "content_type": 3})", true, true, {}, "6", {}, 6, 0},
        {R"({"orig_bytes": -0, "compressed_bytes": 1.50})", true, true, {}, "0", "1.5", 0, 0},
        {R"({"orig_bytes": true, "compressed_bytes": null})", true, true, {}, "True", "None", {}, 0},
        // a content type beyond Latin-1 is none a header can carry
        {R"({"content_type": "\u20ac"})", true, true, {}, {}, {}, {}, 0},
        {R"({"content_type": "caf\u00e9"})", true, true, "caf\xe9", {}, {}, {}, 0},
        // entries a header line cannot carry are left out; a later "metadata" replaces the first
        {R"({"metadata": {"a": "1"}, "metadata": {"b": "x\ny", "c d": "2", "e": "\u20ac", "f": 3, "g": "ok"}})", true, true,
         {}, {}, {}, {}, 1},
    };
    for (const Case& c : cases) {
        cl::Meta got;
        EXPECT_EQ(cl::parse_meta(c.text, got), c.parsed) << c.text;
        EXPECT_EQ(got.object, c.object) << c.text;
        EXPECT_EQ(got.content_type, c.ctype) << c.text;
        EXPECT_EQ(got.orig_text, c.orig_text) << c.text;
        EXPECT_EQ(got.compressed_text, c.compressed_text) << c.text;
        EXPECT_EQ(got.orig_bytes, c.orig) << c.text;
        EXPECT_EQ(got.headers.user.size(), c.user) << c.text;
    }
}

}  // namespace

namespace {

// An encoder child started from a request thread runs on after that thread ends (the pool's
// threads end when they idle while an answered upload's encode goes on), and ends as it would.
TEST(CloudEncoder, AChildOutlivesTheThreadThatStartedIt) {
    char dir[] = "/tmp/qh7cloudXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string err = std::string(dir) + "/err";
    pid_t pid = -1;
    std::thread([&] {
        pid = cl::spawn_child({"/bin/sh", "-c", "sleep 0.5; echo \"$TMPDIR $QH7_X\" >&2; exit 7"}, dir, err,
                              {{"QH7_X", "set"}});
    }).join();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(cl::child_status(pid, true), 7);  // not 128 + SIGKILL
    EXPECT_EQ(qh7::io::read_file(err), std::string(dir) + " set\n");
    // a program that cannot start fails in the caller's thread
    EXPECT_THROW(cl::spawn_child({std::string(dir) + "/missing"}, dir, err), qh7::OSError);
    ::unlink(err.c_str());
    ::rmdir(dir);
}

}  // namespace
