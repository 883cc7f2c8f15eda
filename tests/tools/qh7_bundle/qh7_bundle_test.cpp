// Bundles without the interpreter: the file's head, the manifest's rules, one entry's encode
// and restore through a fake pipeline (no temporary left however they end), and the places
// entries are restored to, which never lie outside the output folder or behind a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "tools/qh7_bundle/qh7_bundle.hpp"
#include "common/test_scratch.hpp"

namespace bd = qh7::bundle;

namespace {

using qh7test::TempDir;

// Reads a whole file in binary mode into a string.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The written bytes are the head, one more byte, then the packed bytes; is_bundle accepts them but
// rejects the head alone or the head followed by a different byte.
TEST(BundleFile, HeadThenPackedStreams) {
    TempDir t;
    bd::write_bundle(t.at("b.qh7"), "QH7\x01", "packed");
    std::string got = slurp(t.at("b.qh7"));
    EXPECT_EQ(got, std::string("QH7\x01\x0cpacked"));
    EXPECT_TRUE(bd::is_bundle(got, "QH7\x01"));
    EXPECT_FALSE(bd::is_bundle("QH7\x01\x0b", "QH7\x01"));
    EXPECT_FALSE(bd::is_bundle("QH7\x01", "QH7\x01"));
    EXPECT_THROW(bd::write_bundle(t.at("missing/b.qh7"), "QH7\x01", "x"), qh7::OSError);
    // Only the bundle written first is left in the folder.
    EXPECT_EQ(t.entries(), 1u);  // a failed write leaves nothing behind
}

// A manifest must be an array of objects, each with a string name, a string sha256 and an integer
// size from zero up to one below the int64 maximum; codec is optional and key order is free; every
// breach throws the same message.
TEST(BundleManifest, RulesOfItsEntries) {
    for (const char* ok : {R"([])", R"([{"name": "a", "sha256": "00", "size": 0, "codec": "x"}])",
                           R"([{"size": 9223372036854775806, "sha256": "", "name": ""}])"})
        EXPECT_NO_THROW(bd::check_manifest(qh7::json::parse_node(ok))) << ok;
    for (const char* bad : {R"({})", R"([1])", R"([{"name": "a", "sha256": "00"}])",
                            R"([{"name": 1, "sha256": "00", "size": 1}])",
                            R"([{"name": "a", "sha256": null, "size": 1}])",
                            R"([{"name": "a", "sha256": "00", "size": 1.0}])",
                            R"([{"name": "a", "sha256": "00", "size": true}])",
                            R"([{"name": "a", "sha256": "00", "size": -1}])",
                            R"([{"name": "a", "sha256": "00", "size": 9223372036854775807}])",
                            R"([{"name": "a", "sha256": "00", "size": 100000000000000000000}])"}) {
        try {
            bd::check_manifest(qh7::json::parse_node(bad));
            ADD_FAILURE() << bad;
        } catch (const qh7::QH7Error& e) {
            EXPECT_STREQ(e.what(), "malformed bundle manifest") << bad;
        }
    }
}

// A pipeline whose encode or decode writes `bytes` to `target` (the archive when empty) or fails.
struct Fake {
    Fake(std::string folder, std::string to, std::string what)
        : temp(std::move(folder)), target(std::move(to)), bytes(std::move(what)) {}
    // temp is what temp_dir hands out, target where code writes (the archive itself when empty),
    // bytes what it writes there.
    std::string temp, target, bytes;
    bool fails = false;
    std::vector<std::string> archives;
    bd::EntryIo io() {
        bd::EntryIo io;
        io.temp_dir = [this] { return temp; };
        // Records the archive's path and its contents at the moment of the call, then throws when
        // fails is set or else writes bytes.
        io.code = [this](const std::string& archive) {
            archives.push_back(archive);
            archives.push_back(slurp(archive));
            if (fails) throw std::runtime_error("stopped");
            std::ofstream(target.empty() ? archive : target, std::ios::binary) << bytes;
        };
        return io;
    }
};

// encode_entry makes a temporary "tmp...qh7" archive in temp_dir, has code fill it, reads it back
// as inner and keeps the input's size and digest; the temporary is gone whether code succeeds,
// throws or the input is missing.
TEST(BundleEntry, EncodeReadsTheArchiveAndDigestsTheInput) {
    TempDir files, temp;
    std::string in = files.put("a.csv", "x,y\n1,2\n");
    Fake f(temp.path, "", "inner");
    bd::Encoded e = bd::encode_entry(in, f.io());
    EXPECT_EQ(e.inner, "inner");
    EXPECT_EQ(e.size, 8u);
    EXPECT_EQ(e.sha256, qh7::sha256_hex("x,y\n1,2\n"));
    ASSERT_EQ(f.archives.size(), 2u);
    EXPECT_TRUE(f.archives[0].starts_with(temp.path + "/tmp") && f.archives[0].ends_with(".qh7"));
    EXPECT_EQ(temp.entries(), 0u);
    f.fails = true;
    EXPECT_THROW(bd::encode_entry(in, f.io()), std::runtime_error);
    EXPECT_EQ(temp.entries(), 0u);
    f.fails = false;
    EXPECT_THROW(bd::encode_entry(files.at("gone.csv"), f.io()), qh7::OSError);
    EXPECT_EQ(temp.entries(), 0u);
}

// restore_entry hands the inner archive to code as a temporary, which decodes it to dst; dst's
// digest is then compared, and on mismatch dst is removed and the error names the entry by the
// label it was given.
TEST(BundleEntry, RestoreChecksTheDigestAndRemovesAMismatch) {
    TempDir out, temp;
    std::string dst = out.at("a.csv");
    Fake f(temp.path, dst, "x,y\n");
    bd::restore_entry("body", dst, qh7::sha256_hex("x,y\n"), "'a.csv'", f.io());
    EXPECT_EQ(slurp(dst), "x,y\n");
    EXPECT_EQ(f.archives[1], "body");  // the decoder reads the entry's inner archive
    EXPECT_EQ(temp.entries(), 0u);
    try {
        bd::restore_entry("body", dst, qh7::sha256_hex("other"), "'a.csv'", f.io());
        ADD_FAILURE();
    } catch (const qh7::QH7Error& e) {
        EXPECT_STREQ(e.what(), "entry 'a.csv' failed manifest sha256");
    }
    EXPECT_FALSE(out.has("a.csv"));
    EXPECT_EQ(temp.entries(), 0u);
    f.fails = true;
    EXPECT_THROW(bd::restore_entry("body", dst, "", "'a.csv'", f.io()), std::runtime_error);
    EXPECT_EQ(temp.entries(), 0u);
}

// True only when dst starts with the prefix and goes on past it with no NUL byte, so the folder
// itself, "/outer/a" and a name hiding a NUL are all outside.
TEST(BundlePlace, OnlyStrictlyInsideTheFolder) {
    struct Case {
        std::string dst;
        bool inside;
    };
    // The length 8 keeps the embedded NUL that a plain literal would cut off.
    for (const Case& c : {Case{"/out/a", true}, Case{"/out/d/a", true}, Case{"/out/", false}, Case{"/out", false},
                          Case{"/outer/a", false}, Case{"/a", false}, Case{std::string("/out/a\0b", 8), false}})
        EXPECT_EQ(bd::inside_folder("/out/", c.dst), c.inside) << c.dst;
}

// make_place creates the missing folders up to the entry but not the entry itself, refuses with
// false when a symbolic link lies on the way, removes a link standing at the entry's own place
// while its target stays, and throws OSError where a plain file stands in for a folder.
TEST(BundlePlace, MakesFoldersButNeverThroughALink) {
    TempDir t, elsewhere;
    std::string prefix = t.path + "/";
    EXPECT_TRUE(bd::make_place(t.path, prefix, t.at("d/e/a.csv"), t.at("d/e/a.csv")));
    struct stat st;
    EXPECT_TRUE(::stat(t.at("d/e").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_FALSE(t.has("d/e/a.csv"));

    // a link on the way: refused, nothing made through it
    ASSERT_EQ(::symlink(elsewhere.path.c_str(), t.at("l").c_str()), 0);
    EXPECT_FALSE(bd::make_place(t.path, prefix, t.at("l/x/a.csv"), t.at("l/x/a.csv")));
    EXPECT_EQ(elsewhere.entries(), 0u);
    // a link at the entry's own place goes (its target stays)
    std::string target = elsewhere.put("t", "keep");
    ASSERT_EQ(::symlink(target.c_str(), t.at("d/b.csv").c_str()), 0);
    EXPECT_TRUE(bd::make_place(t.path, prefix, t.at("d/b.csv"), t.at("d/b.csv")));
    EXPECT_FALSE(t.has("d/b.csv"));
    EXPECT_EQ(slurp(target), "keep");
    // a file where a folder must be
    t.put("f", "x");
    EXPECT_THROW(bd::make_place(t.path, prefix, t.at("f/a.csv"), t.at("f/a.csv")), qh7::OSError);
}

// stopped_note says how far a stopped command got, in the noun of that command; list and an empty
// command give an empty note.
TEST(BundleText, WhatAStopSays) {
    struct Case {
        const char* cmd;
        const char* said;
    };
    for (const Case& c : {Case{"create", "1 of 3 files encoded, nothing written"}, Case{"extract", "1 of 3 entries extracted"},
                          Case{"verify", "1 of 3 entries checked, nothing verified"}, Case{"list", ""}, Case{"", ""}})
        EXPECT_EQ(bd::stopped_note(c.cmd, 1, 3), c.said) << c.cmd;
    EXPECT_EQ(bd::added_line("a.csv", 1234, 567, "qcolumnar"), "  + a.csv: 1,234 -> 567 B (qcolumnar)");
    EXPECT_EQ(bd::restored_line("a.csv", "1,234"), "  = a.csv (1,234 B, sha256 verified)");
    EXPECT_EQ(bd::bundle_line(3, 1234567, 890), "bundle: 3 entries, 1,234,567 -> 890 B");
    EXPECT_EQ(bd::verified_note(0), "0 entries byte-exact");
}

// Names relative to the working folder as os.path.relpath gives them; a file outside that folder
// goes by its base name.
TEST(BundleNames, RelativeToTheWorkingFolder) {
    // Normalization removes ".", doubled slashes and "d/..", drops a trailing slash, treats a
    // leading "//" in the working folder as "/", leaves an empty path empty, and does not count
    // "/wx" as inside "/w".
    struct {
        const char *path, *cwd, *name;
    } cases[] = {
        {"a.csv", "/w", "a.csv"},
        {"./d//e/../f.csv", "/w", "d/f.csv"},
        {"/w/d/f.csv", "/w/", "d/f.csv"},
        {"/w/d/f.csv", "//w", "d/f.csv"},
        {"/elsewhere/f.csv", "/w", "f.csv"},
        {"../f.csv", "/w/sub", "f.csv"},
        {"/w", "/w", "."},
        {"..", "/w/sub", ".."},
        {"/", "/", "."},
        {"d/", "/w", "d"},
        {"", "/w", ""},
        {"/wx/f", "/w", "f"},
    };
    for (auto& c : cases) EXPECT_EQ(bd::entry_name(c.path, c.cwd), c.name) << c.path << " in " << c.cwd;
}

}  // namespace
