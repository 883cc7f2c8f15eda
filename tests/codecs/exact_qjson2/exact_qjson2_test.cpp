// The multi-template codec's steps without the interpreter: the meta's counts as stored, a
// template's text written through a descriptor, and a template's sub-stream set read for the
// scan (counts checked, names by the template).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "codecs/exact_qjson/exact_qjson.hpp"
#include "codecs/exact_qjson2/exact_qjson2.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/test_scratch.hpp"
#include "common/workfile.hpp"
#include "common/varint.hpp"

namespace q2 = qh7::qjson2;
namespace qj = qh7::qjson;

namespace {

std::string varint(qh7::u128 v) {
    std::string s;
    qh7::put_varint128(s, v);
    return s;
}

// Counts past 64 bits come back whole (split_meta saturates them); a meta cut before its
// trailing byte is damage.
TEST(QJson2Meta, StoredCountsComeBackWhateverTheirSize) {
    const qh7::u128 big = (qh7::u128(1) << 64) + 5;
    const std::string meta = varint(big) + "\x01" + varint(3) + std::string(1, '\0');
    q2::StoredMeta m = q2::stored_meta(meta);
    EXPECT_TRUE(m.nlines == big);
    EXPECT_EQ(m.trailing, 1u);
    EXPECT_TRUE(m.ntemplates == 3);
    EXPECT_EQ(q2::split_meta(meta).nlines, UINT64_MAX);
    try {
        q2::stored_meta(varint(5));
        FAIL() << "a meta without its trailing byte was read";
    } catch (const qh7::IndexError& e) {
        EXPECT_EQ(e.message(), "qjson2: damaged archive (meta ends before its trailing byte)");
    }
}

TEST(QJson2Template, TextIsWrittenWholeOrNamesItsFile) {
    qh7test::TempDir d;
    const std::string path = d.at("t0.qj2");
    std::string text(3 << 20, 'x');
    for (size_t i = 0; i < text.size(); i += 97) text[i] = '\n';
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    q2::write_all(fd, path, text);
    ::close(fd);
    EXPECT_EQ(qh7::io::read_file(path), text);

    int ro = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    try {
        q2::write_all(ro, path, "more");
        FAIL() << "a write through a read-only descriptor went through";
    } catch (const qh7::OSError& e) {
        EXPECT_EQ(e.err, EBADF);
        EXPECT_EQ(e.filename, path);
    }
    ::close(ro);
    q2::write_all(-1, path, "");  // nothing to write asks nothing of the descriptor
}

// One template's streams as the one-template codec makes them: read back with the names its
// template gives, and refused once its index no longer fits its meta.
TEST(QJson2Scan, SubStreamsAreCheckedAndNamedByTheirTemplate) {
    std::string limited;
    qj::Encoded e = qj::encode("{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n{\"a\":3,\"b\":\"z\"}\n",
                               std::nullopt, qj::Settings{}, &limited);
    std::string blocks;
    for (auto& p : e.block_parts) blocks += p;
    q2::SubViews v{e.meta, e.paths, e.index, e.tmpl, blocks, e.row_modes, e.verbatim};
    q2::Sub s = q2::load_sub(v);
    EXPECT_EQ(s.names, e.names);
    EXPECT_EQ(s.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(s.meta.ncols == 2);
    EXPECT_EQ(s.blocks, blocks);
    EXPECT_EQ(s.ls.row_modes, e.row_modes);
    EXPECT_FALSE(s.entries.empty());

    std::string cut = e.index.substr(0, e.index.size() / 2);
    v.index = cut;
    EXPECT_THROW(q2::load_sub(v), qh7::Error);
}

// The work file goes beside the input; where the input's folder is not there to take it, into
// the temporary folder the caller names (asked for only then).
TEST(QJson2Template, WorkFileGoesBesideTheInputElseToTheTemporaryFolder) {
    qh7test::TempDir beside, temp;
    int asked = 0;
    auto temp_dir = [&] {
        ++asked;
        return temp.path;
    };
    {
        qh7::io::WorkPath w = q2::template_work_file(beside.at("in.jsonl"), temp_dir);
        EXPECT_EQ(qh7::io::folder_of(w.path()), beside.path);
        EXPECT_EQ(w.path().substr(w.path().size() - 4), ".qj2");
        EXPECT_EQ(asked, 0);
    }
    qh7::io::WorkPath w = q2::template_work_file(beside.at("gone/in.jsonl"), temp_dir);
    EXPECT_EQ(qh7::io::folder_of(w.path()), temp.path);
    EXPECT_EQ(asked, 1);
    auto nowhere = [&] { return beside.at("also-gone"); };
    EXPECT_THROW(q2::template_work_file(beside.at("gone/in.jsonl"), nowhere), qh7::OSError);
}

}  // namespace
