// The desktop app's request rules without the interpreter: the key gate, the Host and origin guards, upload names, the road of an encode and a failure's words.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "frontends/qh7_desktop/qh7_desktop.hpp"

namespace dk = qh7::desktop;

namespace {

// The gate takes a flag and a key. With the flag set and an empty key, every request passes. With
// a key set, only the exact key passes, so a missing key or the prefix "s3cre" is refused. With
// the flag clear and no key, even an empty given key is refused.
TEST(Gate, DevModeOpenElseTheKey) {
    dk::Gate open{true, ""};
    EXPECT_TRUE(open.admits(std::nullopt));
    EXPECT_EQ(open.mode_word(), "dev (no auth, loopback only)");
    dk::Gate keyed{true, "s3cret"};
    EXPECT_FALSE(keyed.admits(std::nullopt));
    EXPECT_FALSE(keyed.admits(std::string("s3cre")));
    EXPECT_TRUE(keyed.admits(std::string("s3cret")));
    EXPECT_EQ(keyed.mode_word(), "key");
    dk::Gate shut{false, ""};
    EXPECT_FALSE(shut.admits(std::string("")));
}

TEST(Rules, HostsNamesAndRoads) {
    for (const char* h : {"127.0.0.1", "localhost:8181", " LOCALHOST ", "::1"}) EXPECT_TRUE(dk::host_ok(std::string(h))) << h;
    for (const char* h : {"example.com", "127.0.0.2", ""}) EXPECT_FALSE(dk::host_ok(std::string(h))) << h;
    EXPECT_FALSE(dk::host_ok(std::nullopt));
    // upload_name keeps only the last part of a backslash path; ".." and a missing name both fall
    // back to "input.bin".
    EXPECT_EQ(dk::upload_name(std::string("C:\\x\\a.csv")), "a.csv");
    EXPECT_EQ(dk::upload_name(std::string("..")), "input.bin");
    EXPECT_EQ(dk::upload_name(std::nullopt), "input.bin");
    // page_stem strips only the lower-case ".qh7" suffix, so "a.QH7" comes back unchanged.
    EXPECT_EQ(dk::page_stem("a.qh7"), "a");
    EXPECT_EQ(dk::page_stem("a.QH7"), "a.QH7");
    // Among these roads, qjson is bounded, qlog is queryable but unbounded, and log is not
    // queryable.
    EXPECT_TRUE(dk::road_of("qjson").bounded);
    EXPECT_TRUE(dk::road_of("qlog").queryable && !dk::road_of("qlog").bounded);
    EXPECT_FALSE(dk::road_of("log").queryable);
    // Even a request for zero workers yields at least one.
    EXPECT_GE(dk::bounded_workers(0), 1);
    // query_text turns an empty body into "{}" and strips a leading byte-order mark, but only at
    // the very first byte: a space before it keeps the mark in place.
    EXPECT_EQ(dk::query_text(""), "{}");
    EXPECT_EQ(dk::query_text("\xEF\xBB\xBF{\"a\": 1}"), "{\"a\": 1}");
    EXPECT_EQ(dk::query_text("\xEF\xBB\xBF"), "");  // a mark alone is no JSON
    EXPECT_EQ(dk::query_text(" \xEF\xBB\xBF{}"), " \xEF\xBB\xBF{}");
    // row_limit keeps a small count and caps a large one, so 100001 becomes 100000; with the
    // second flag set it gives 100000 even for 0.
    EXPECT_EQ(dk::row_limit(5, false), 5);
    EXPECT_EQ(dk::row_limit(100001, false), 100000);
    EXPECT_EQ(dk::row_limit(0, true), 100000);
}

// failure_reply maps NOT_FOUND to 404 and the other kinds to 400, and wraps the message as a JSON
// "error" field. NOT_JSON messages get a fixed lead-in, an empty message is replaced by a fixed
// sentence, and quotes and non-ASCII text such as é are escaped.
TEST(Rules, FailuresInWords) {
    struct {
        dk::Failure kind;
        const char* msg;
        int status;
        const char* body;
    } cases[] = {
        {dk::Failure::NOT_FOUND, "/no/such", 404, "{\"error\": \"/no/such\"}"},
        {dk::Failure::DAMAGED, "damaged archive: cut", 400, "{\"error\": \"damaged archive: cut\"}"},
        {dk::Failure::NOT_JSON, "Expecting value: line 1 column 1 (char 0)", 400,
         "{\"error\": \"the request is not JSON (Expecting value: line 1 column 1 (char 0))\"}"},
        {dk::Failure::OTHER, "", 400, "{\"error\": \"the request could not be answered\"}"},
        {dk::Failure::OTHER, "caf\xc3\xa9 \"x\"", 400, "{\"error\": \"caf\\u00e9 \\\"x\\\"\"}"},
    };
    // Each case checks both the status and the exact body text.
    for (auto& c : cases) {
        dk::Reply r = dk::failure_reply(c.kind, c.msg);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

// out_dir creates a missing folder with its parents and returns the path, and it accepts a folder
// that already exists. It raises OSError when the path is a file or lies under one. An empty path
// means the QH7 folder under HOME, with HOME's trailing slash not doubled.
TEST(Rules, TheOutputFolderIsMadeWithItsParents) {
    char tmpl[] = "/tmp/qh7desktoptest.XXXXXX";
    // mkdtemp fills the X's in place, so the template must be a writable array, not a literal.
    std::string dir = mkdtemp(tmpl);
    std::string deep = dir + "/a/b/c";
    EXPECT_EQ(dk::out_dir(deep), deep);
    struct stat st;
    EXPECT_TRUE(::stat(deep.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_EQ(dk::out_dir(deep), deep);  // there already
    std::string file = dir + "/f";
    std::system(("touch '" + file + "'").c_str());
    EXPECT_THROW(dk::out_dir(file), qh7::OSError);
    EXPECT_THROW(dk::out_dir(file + "/x"), qh7::OSError);
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // HOME is moved into the temporary folder only for the empty-path case, and restored right
    // after so later tests see the old value.
    setenv("HOME", (dir + "/home/").c_str(), 1);
    EXPECT_EQ(dk::out_dir(""), dir + "/home/QH7");
    setenv("HOME", home.c_str(), 1);
    // join_path adds a slash only when the folder does not already end with one.
    EXPECT_EQ(dk::join_path("/o/", "x.qh7"), "/o/x.qh7");
    EXPECT_EQ(dk::join_path("/o", "x.qh7"), "/o/x.qh7");
    std::system(("rm -rf '" + dir + "'").c_str());
}

// An upload's work folder holds the body under the upload's name once it is finished, and goes
// with the upload; a folder that takes no work folder is an OSError.
TEST(Upload, TheBodyLandsUnderItsNameAndLeavesWithTheUpload) {
    char tmpl[] = "/tmp/qh7desktopup.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path, folder;
    {
        // upload_of writes the whole body at once. finish returns the file's path inside a fresh
        // work folder under dir.
        auto up = dk::upload_of(dir, "a b.csv", "x,y\n1,2\n");
        path = up->finish();
        // The work folder is everything before the last slash, so it can be checked to be gone
        // once the upload leaves scope.
        folder = path.substr(0, path.rfind('/'));
        EXPECT_EQ(path.substr(path.rfind('/') + 1), "a b.csv");
        EXPECT_EQ(folder.substr(0, dir.size() + 1), dir + "/");
        EXPECT_EQ(qh7::io::read_file(path), "x,y\n1,2\n");
        EXPECT_EQ(up->finish(), path);  // finishing again changes nothing
    }
    struct stat st;
    // A failing stat shows the work folder was removed when the upload was destroyed.
    EXPECT_NE(::stat(folder.c_str(), &st), 0);
    {
        // UploadFile takes the body in pieces; the pieces join in order and an empty write adds
        // nothing.
        dk::UploadFile up(dir, "big.bin");
        up.write("ab");
        up.write("");
        up.write("cd");
        EXPECT_EQ(qh7::io::read_file(up.finish()), "abcd");
    }
    // A base folder that does not exist can take no work folder, so the constructor raises
    // OSError.
    EXPECT_THROW(dk::UploadFile(dir + "/none", "x"), qh7::OSError);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Rules, FirstHeaderOfEachNameAndTheListener) {
    qh7::httpd::Request rq;
    rq.headers = {{"X-Filename", "a.csv"}, {"Host", "localhost"}, {"x-filename", "b.csv"}, {"HOST", "x"}, {"K", ""}};
    std::vector<std::pair<std::string, std::string>> want = {{"X-Filename", "a.csv"}, {"Host", "localhost"}, {"K", ""}};
    EXPECT_EQ(dk::first_headers(rq), want);
    qh7::httpd::Options o = dk::server_options(8181);
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 8181);
    EXPECT_EQ(o.server_name, "qh7-desktop");
    EXPECT_TRUE(o.continue_on_read);
    EXPECT_EQ(dk::banner(8181, true), "QH-7 Desktop at http://127.0.0.1:8181  (auth=dev/none)");
    EXPECT_EQ(dk::banner(80, false), "QH-7 Desktop at http://127.0.0.1:80  (auth=key)");
}

}  // namespace
