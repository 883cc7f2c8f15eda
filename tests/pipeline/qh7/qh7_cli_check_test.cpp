// The checks of info and integrity through fake steps: what each says of an archive, of a file
// that is none, of a cut one and of one that does not decode; and where a scratch file goes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "common/trailer.hpp"
#include "format/qh7_format.hpp"
#include "pipeline/qh7/qh7_cli_check.hpp"
#include "pipeline/qh7/cli_exit_of.hpp"
#include "common/test_scratch.hpp"

namespace {

using namespace qh7::cli;
using V = std::vector<std::string>;

// Thrown by every failing fake step, so a test can tell an error that info or integrity lets pass
// unchanged (EXPECT_THROW of Boom) from one they turn into an Exit.
struct Boom {};  // an error of the fake steps'

// The container magic that container() prefixes to each head; S holds the stream magic beside it.
const std::string C(qh7::format::MAGIC), S(qh7::format::MAGIC_STREAM);
// What a container without its trailer ends with: the trailer module's CUT text under the
// program's error prefix.
const std::string CUT_LINE = std::string("qh7: error: ") + qh7::trailer::CUT;

// The state each fake step reads or writes; the lambdas from steps() capture this and read the
// members when called, so a Fake must outlive its CheckSteps, and a member set after steps() still
// counts.
struct Fake {
    // The scratch path is placed beside dir.at("a.qh7"), so dir.entries() counts any scratch file
    // a command leaves behind.
    qh7test::TempDir dir;
    ArchiveFile file;
    std::string restored = "restored bytes";
    std::string no_archive = "";
    std::optional<Schema> schema;  // none: the reader fails
    bool decompress_fails = false;
    // What the command is told about the error in flight when a step throws Boom; the command
    // picks from its flags whether to end with an Exit or let the Boom through.
    Failure failure;
    V printed;
    // The last path the scratch step handed out, kept so a test can check afterwards that the file
    // is gone.
    std::string scratch;

    CheckSteps steps() {
        CheckSteps s;
        s.print = [this](const std::string& l) { printed.push_back(l); };
        s.failure = [this] { return failure; };
        s.read = [this] { return file; };
        s.no_archive_line = [this] { return no_archive; };
        s.schema = [this] {
            if (!schema) throw Boom{};
            return *schema;
        };
        // The assignment records the path and also returns it to the command.
        s.scratch = [this] { return scratch = scratch_path(dir.at("a.qh7"), ".tmp"); };
        s.decompress = [this](const std::string& into) {
            if (decompress_fails) throw Boom{};
            // The decoded copy is written to a real file, so the hash step below reads real bytes
            // on disk.
            std::ofstream(into, std::ios::binary) << restored;
        };
        // The real file hash; a nonzero err is turned into Boom like the other fake failures.
        s.hash = [](const std::string& f) {
            int err = 0;
            std::string got = hash_file(f, err);
            if (err) throw Boom{};
            return got;
        };
        return s;
    }
};

// A sound container of codec `id` with (or without) the digest of `restored`.
ArchiveFile container(int id, std::optional<std::string> restored) {
    // head and body_head get the same bytes: the magic then the codec id as one byte.
    ArchiveFile f;
    f.head = f.body_head = C + char(id);
    // The size that info's first line reports: "(100 bytes)".
    f.size = 100;
    // Without a restored text the digest stays empty, which is how these tests model a file with
    // no integrity trailer.
    if (restored) f.digest = qh7::sha256_bytes(*restored);
    return f;
}

using qh7test::exit_of;

// printed[4] is the fifth line info writes, the one that says whether the codec can be queried.
TEST(CliCheck, InfoOfAnArchiveAndItsSchema) {
    Fake k;
    k.file = container(7, "x");  // qcolumnar: queryable
    k.schema = Schema{"qcolumnar", "3", "3", "2", "1", "1000", {"int", "text"}};
    info_command("a.qh7", k.steps());
    ASSERT_GE(k.printed.size(), 5u);
    EXPECT_EQ(k.printed[0], "file        : a.qh7  (100 bytes)");
    EXPECT_EQ(k.printed[4], "queryable   : yes (qcolumnar)");

    Fake plain;
    plain.file = container(4, "x");  // columnar: decompress only
    info_command("b.qh7", plain.steps());
    EXPECT_EQ(plain.printed.back(), "queryable   : no (decompress to reconstruct the original)");
}

// schema is left empty, so the schema step throws Boom, and the Failure alone decides how info
// ends.
TEST(CliCheck, InfoWhenTheReaderFails) {
    struct Case {
        Failure failure;
        std::optional<std::string> line;  // the program's end, else the schema's place says it
    };
    // An exception without damage text: info keeps going and names its kind and message on the
    // queryable line.
    Failure plain;
    plain.exception = true;
    plain.kind = "OSError";
    plain.message = "gone";
    // The same error with damage text added: info stops with an Exit of that text and status 2.
    Failure damage = plain;
    damage.damage = "damaged archive: no rows stream";
    Failure interrupt;  // no Exception: it passes
    const Case cases[] = {
        {plain, std::nullopt},
        {damage, "qh7: error: damaged archive: no rows stream"},
    };
    for (const Case& c : cases) {
        Fake k;
        k.file = container(7, "x");
        k.failure = c.failure;
        // exit_of gives nullopt when info_command returns normally, which is the expected result
        // in the plain case.
        auto e = exit_of([&] { info_command("a.qh7", k.steps()); });
        if (c.line) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->line, *c.line);
            EXPECT_EQ(e->status, 2);
        } else {
            EXPECT_FALSE(e);
            EXPECT_EQ(k.printed.back(), "queryable   : yes, but schema read failed (OSError: gone)");
        }
    }
    Fake k;
    k.file = container(7, "x");
    k.failure = interrupt;
    // interrupt has no exception flag, so the Boom leaves info_command as it came.
    EXPECT_THROW(info_command("a.qh7", k.steps()), Boom);
}

TEST(CliCheck, InfoRefusesWhatIsNoWholeArchive) {
    Fake none;
    // A head without the magic; info reports exactly what no_archive_line returns, with status 2.
    none.file.head = none.file.body_head = "PK\x03\x04";
    none.no_archive = "qh7: error: 'x.zip' is not an QH-7 file";
    auto e = exit_of([&] { info_command("x.zip", none.steps()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line, none.no_archive);
    EXPECT_EQ(e->status, 2);

    // a container or framed file without its trailer is cut; a bundle carries none
    Fake cut;
    // Codec 4 with no digest: a non-bundle container without a trailer ends with CUT_LINE.
    cut.file = container(4, std::nullopt);
    e = exit_of([&] { info_command("a.qh7", cut.steps()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line, CUT_LINE);
    Fake bundle;
    // The bundle id with no digest is not cut: info returns normally.
    bundle.file = container(qh7::trailer::BUNDLE_ID, std::nullopt);
    EXPECT_FALSE(exit_of([&] { info_command("b.qh7", bundle.steps()); }));
}

// Integrity decodes into a scratch file, hashes it, compares with the stored digest and removes
// the copy on every outcome tested here.
TEST(CliCheck, IntegrityHashesTheDecodedCopyAndRemovesIt) {
    Fake ok;
    ok.file = container(4, ok.restored);
    EXPECT_EQ(integrity_command("a.qh7", ok.steps()), 0);
    ASSERT_EQ(ok.printed.size(), 1u);
    // rfind(x, 0) == 0 checks that the line starts with x: the first 16 hex digits of the digest.
    EXPECT_EQ(ok.printed[0].rfind("a.qh7: integrity OK  (sha256 " + qh7::hex(*ok.file.digest).substr(0, 16), 0), 0u);
    EXPECT_FALSE(ok.scratch.empty());
    // access failing shows the scratch copy was removed after a successful check.
    EXPECT_NE(::access(ok.scratch.c_str(), F_OK), 0);

    Fake bad;
    // A digest of other bytes never matches the restored text, so the command ends with an Exit of
    // status 2.
    bad.file = container(4, std::string("other bytes"));
    auto e = exit_of([&] { integrity_command("a.qh7", bad.steps()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 2);
    EXPECT_NE(e->line.find("INTEGRITY MISMATCH"), std::string::npos);
    // No scratch file remains even though the check ended with a mismatch Exit.
    EXPECT_EQ(bad.dir.entries(), 0u);
}

TEST(CliCheck, IntegrityWhenTheDecodeFails) {
    struct Case {
        const char* what;
        Failure failure;
        std::optional<std::string> line;  // none: the error passes as it is
    };
    // Builds an exception Failure of one kind, setting the single flag the pointer-to-member
    // names.
    auto kind = [](const char* k, bool Failure::*flag) {
        Failure f;
        f.exception = true;
        f.kind = k;
        f.*flag = true;
        return f;
    };
    Failure damaged = kind("QH7Error", &Failure::archive_error);
    damaged.damage = "damaged archive: a number cut off at the end of its stream";
    // An OS error that also has broken_pipe set; unlike the FileNotFoundError case it is not
    // turned into an INTEGRITY FAIL line.
    Failure pipe = kind("BrokenPipeError", &Failure::os_error);
    pipe.broken_pipe = true;
    const Case cases[] = {
        {"damage", damaged, "qh7: error: damaged archive: a number cut off at the end of its stream"},
        {"lzma", kind("LZMAError", &Failure::lzma_error),
         "a.qh7: INTEGRITY FAIL \xe2\x80\x94 file is corrupt or not decodable (LZMAError)"},
        {"os", kind("FileNotFoundError", &Failure::os_error),
         "a.qh7: INTEGRITY FAIL \xe2\x80\x94 file is corrupt or not decodable (FileNotFoundError)"},
        {"closed output", pipe, std::nullopt},
        {"other", kind("TypeError", &Failure::exception), std::nullopt},
    };
    // In every case decoding throws Boom after the scratch path exists, so the cleanup runs on the
    // failing road.
    for (const Case& c : cases) {
        Fake k;
        k.file = container(4, k.restored);
        k.decompress_fails = true;
        k.failure = c.failure;
        if (c.line) {
            auto e = exit_of([&] { integrity_command("a.qh7", k.steps()); });
            ASSERT_TRUE(e) << c.what;
            EXPECT_EQ(e->line, *c.line) << c.what;
            EXPECT_EQ(e->status, 2) << c.what;
        } else {
            EXPECT_THROW(integrity_command("a.qh7", k.steps()), Boom) << c.what;
        }
        EXPECT_EQ(k.dir.entries(), 0u) << c.what;  // the scratch copy is gone either way
    }
}

TEST(CliCheck, IntegrityOfAFileWithoutTrailer) {
    Fake cut;
    // A container without a trailer gets the same CUT_LINE from integrity as from info.
    cut.file = container(4, std::nullopt);
    auto e = exit_of([&] { integrity_command("a.qh7", cut.steps()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line, CUT_LINE);

    Fake other;
    other.file.head = other.file.body_head = "hello";
    other.no_archive = "qh7: error: 'a.txt' is not an QH-7 file";
    e = exit_of([&] { integrity_command("a.txt", other.steps()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line, other.no_archive);
    // The status for a file that is no archive is 1 here, while info ends with 2 for the same kind
    // of file.
    EXPECT_EQ(e->status, 1);

    // a bundle carries no trailer to check: said on standard output, status 1
    Fake bundle;
    bundle.file = container(qh7::trailer::BUNDLE_ID, std::nullopt);
    // A bundle is reported on standard output and gives status 1 as a return value rather than an
    // Exit.
    EXPECT_EQ(integrity_command("b.qh7", bundle.steps()), 1);
    EXPECT_EQ(bundle.printed, V{"b.qh7: no integrity trailer (cannot verify)"});
}

// The line of a file that is no archive, from its first bytes: an archive of either kind has none.
TEST(CliCheck, NoArchiveLineFromTheHead) {
    // An empty head gets the empty-file line, a foreign or too short head gets the not-a-file
    // line, and the last two heads are taken as archives, so their line is empty.
    const struct {
        std::string head, line;
    } cases[] = {
        {"", "qh7: error: 'f' is an empty file, not an QH-7 archive"},
        {"PK\x03\x04\x14", "qh7: error: 'f' is not an QH-7 file"},
        {"QH7", "qh7: error: 'f' is not an QH-7 file"},  // shorter than the magic
        {std::string("QH7\x02\x01", 5), ""},
        {std::string("QH7\x03\x00", 5), ""},
    };
    // The name is passed already quoted and is put into the line as given.
    for (const auto& c : cases) EXPECT_EQ(no_archive_line("'f'", c.head), c.line) << c.head;
}

TEST(CliCheck, ScratchFilesGoBesideAFileOrToTheTemporaryFolder) {
    qh7test::TempDir d;
    std::string beside = scratch_path(d.at("out.qh7"), ".csv");  // a name still free
    // A scratch file beside another goes in that file's folder under the ".qh7work." prefix and
    // ends with the suffix given.
    EXPECT_EQ(beside.rfind(d.path + "/.qh7work.", 0), 0u);
    EXPECT_TRUE(beside.ends_with(".csv"));
    ::unlink(beside.c_str());
    // a device or "-" is never a folder to write in; nor is a folder that takes no file
    for (std::string at : {std::string("/dev/null"), std::string("-")}) {
        // scratch_path creates the file: for a device or "-" the path it gives exists and is not
        // under /dev/.
        std::string p = scratch_path(at, ".tmp");
        EXPECT_EQ(p.rfind("/dev/", 0), std::string::npos) << at;
        EXPECT_EQ(::access(p.c_str(), F_OK), 0) << at;
        ::unlink(p.c_str());
    }
    // The folder is made read-only (0500) so that a scratch file cannot be created in it.
    d.dir("ro");
    ::chmod(d.at("ro").c_str(), 0500);
    if (::access(d.at("ro").c_str(), W_OK) != 0) {  // not so for root
        // The scratch file must then go elsewhere than the read-only folder.
        std::string p = scratch_path(d.at("ro/x"), ".tmp");
        EXPECT_EQ(p.rfind(d.at("ro"), 0), std::string::npos);
        ::unlink(p.c_str());
    }
    ::chmod(d.at("ro").c_str(), 0700);
}

}  // namespace
