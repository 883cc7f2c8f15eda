// The multi-template codec's steps without the interpreter: the meta's counts as stored, a
// template's text written through a descriptor, and a template's sub-stream set read for the
// scan (counts checked, names by the template).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <tuple>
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

namespace {

// A stream set as the codec's encode makes it: each template's lines through the one-template
// codec, under "t<i>:", beside the plan's own streams; `subs[i]` template i's set by its names.
struct MultiSet {
    std::string text;
    q2::Plan plan;
    std::vector<std::pair<std::string, std::string>> streams;
    std::vector<std::vector<std::pair<std::string, std::string>>> subs;
    uint64_t structured = 0;
    explicit MultiSet(std::string t) : text(std::move(t)), plan(q2::plan(text, std::nullopt, nullptr)) {
        for (uint32_t i = 0; i < plan.ntemplates; ++i) {
            qj::Encoded e = qj::encode(q2::template_text(plan, i), std::nullopt, qj::Settings{}, nullptr);
            std::string blocks;
            for (auto& p : e.block_parts) blocks += p;
            auto& sub = subs.emplace_back(std::vector<std::pair<std::string, std::string>>{
                {"meta", e.meta}, {"template", e.tmpl}, {"paths", e.paths}, {"row_modes", e.row_modes},
                {"verbatim", e.verbatim}, {"index", e.index}, {"blocks", blocks}});
            for (auto& [name, bytes] : sub) streams.emplace_back("t" + std::to_string(i) + ":" + name, bytes);
            structured += e.n_struct;
        }
        streams.emplace_back("meta", plan.meta);
        streams.emplace_back("line_map", plan.line_map);
        streams.emplace_back("verbatim", plan.verbatim);
        if (!plan.key_order.empty()) streams.emplace_back("key_order", plan.key_order);
    }
    q2::SetSource source(const std::vector<std::pair<std::string, std::string>>& set, int* unlocked) const {
        return {qh7::codec::source_of(set), [this](uint64_t t) { return qh7::codec::source_of(subs.at(t)); },
                [unlocked](const std::function<void()>& f) {
                    ++*unlocked;
                    f();
                }};
    }
};

std::string mixed_lines() {
    std::string text;
    for (int i = 0; i < 10; ++i) {
        text += i % 3 ? "{\"a\":" + std::to_string(i) + ",\"b\":\"x\"}\n" : "{\"b\":\"y\",\"a\":" + std::to_string(i) + "}\n";
        text += "{\"k\":[" + std::to_string(i) + "],\"v\":2.5}\n";
        if (i % 4 == 0) text += "not json " + std::to_string(i) + "\n";
    }
    return text + "tail";
}

}  // namespace

// The stream set by name decodes byte for byte with its long steps run as the caller runs them,
// and a set that lacks one of its own streams names it once every template is decoded.
TEST(QJson2Streams, SetDecodesByNameAndNamesWhatItLacks) {
    MultiSet m(mixed_lines());
    ASSERT_EQ(m.plan.ntemplates, 2u);
    ASSERT_FALSE(m.plan.key_order.empty());
    int unlocked = 0;
    std::string out;
    q2::decode(m.source(m.streams, &unlocked), uint64_t(1) << 32, [&](std::string_view p) { out += p; });
    EXPECT_EQ(out, m.text);
    EXPECT_GE(unlocked, 2);  // the key order and the merge
    for (const char* name : {"line_map", "verbatim", "key_order", "meta"}) {
        auto set = m.streams;
        std::erase_if(set, [&](auto& kv) { return kv.first == name; });
        try {
            q2::decode(m.source(set, &unlocked), uint64_t(1) << 32, [](std::string_view) {});
            ADD_FAILURE() << name;
        } catch (const qh7::KeyError& e) {
            EXPECT_EQ(e.message(), name);
        }
    }
    EXPECT_THROW(q2::decode(m.source(m.streams, &unlocked), m.text.size() - 1, [](std::string_view) {}),
                 qh7::ValueError);
}

// The set read for a scan: every template loaded, the scan's statistics over all of them, and a
// template count past the limit refused before any template is asked for.
TEST(QJson2Streams, SetLoadsForTheScanAndReportsIt) {
    MultiSet m(mixed_lines());
    q2::Loaded l = q2::load(qh7::codec::source_of(m.streams));
    ASSERT_EQ(l.subs.size(), 2u);
    EXPECT_EQ(l.line_map, m.plan.line_map);
    q2::Schema sc = q2::schema_of(l.subs);
    EXPECT_EQ(sc.names, (std::vector<std::string>{"a", "b", "k", "v"}));
    std::vector<uint64_t> proj{0, 1, 2, 3};
    qj::ScanOut out;
    q2::scan(l.subs, sc, l.line_map, l.verbatim, {}, proj, uint64_t(1) << 32, out);
    qh7::codec::Fields st = q2::scan_stats(l, out);
    EXPECT_EQ(std::string(st[1].first), "total_groups");
    EXPECT_EQ(std::get<qh7::u128>(st[1].second), 2u);
    EXPECT_EQ(std::get<qh7::u128>(st[6].second), out.matched);

    auto many = m.streams;
    for (auto& [name, bytes] : many)
        if (name == "meta") bytes = varint(0) + std::string(1, '\0') + varint(q2::MAX_TEMPLATES + 1) + std::string(1, '\0');
    try {
        q2::load(qh7::codec::source_of(many));
        FAIL();
    } catch (const qh7::ValueError& e) {
        EXPECT_EQ(e.message(), "qjson2: damaged archive (template count)");
    }
}

// The encode's report: the rows the templates took, and their share rounded as the interpreter
// rounds it to three places (ties to even).
TEST(QJson2Streams, EncodeReportRoundsTheCoverage) {
    MultiSet m(mixed_lines());
    qh7::codec::Fields st = q2::encode_stats(m.plan, m.structured);
    std::vector<std::string> keys;
    for (auto& [k, v] : st) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"rows", "templates", "verbatim", "structured", "coverage"}));
    EXPECT_EQ(std::get<qh7::u128>(st[0].second), m.plan.lines.size());
    for (auto [rows, structured, coverage] :
         std::vector<std::tuple<size_t, uint64_t, double>>{{0, 0, 1.0}, {16, 1, 0.062}, {33, 16, 0.485}, {3, 2, 0.667}, {8, 8, 1.0}}) {
        q2::Plan p;
        p.lines.resize(rows);
        EXPECT_EQ(std::get<double>(q2::encode_stats(p, structured)[4].second), coverage) << rows << " " << structured;
    }
}

// Each template's text reaches the caller's codec through a work file beside the input, gone
// once that template is encoded, also when the codec fails; the structured rows add up.
TEST(QJson2Streams, TemplatesAreEncodedThroughWorkFiles) {
    qh7test::TempDir d;
    const std::string input = d.put("in.jsonl", mixed_lines());
    q2::Planned p;
    q2::read_plan(input, std::nullopt, p);
    ASSERT_EQ(p.plan.ntemplates, 2u);
    int unlocked = 0;
    std::vector<std::string> seen;
    q2::TemplateEncoder enc{[] { return std::string("/nonexistent"); }, [&](uint32_t i, const std::string& work) {
        EXPECT_EQ(qh7::io::folder_of(work), d.path);
        EXPECT_EQ(qh7::io::read_file(work), q2::template_text(p.plan, i));
        seen.push_back(work);
        return uint64_t(10 + i);
    }, [&](const std::function<void()>& f) {
        ++unlocked;
        f();
    }};
    EXPECT_EQ(q2::encode_templates(p.plan, input, enc), 21u);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(unlocked, 6);
    for (auto& w : seen) EXPECT_NE(::access(w.c_str(), F_OK), 0) << w;

    enc.encode = [&](uint32_t, const std::string& work) -> uint64_t {
        seen.push_back(work);
        throw qh7::ValueError("codec failed");
    };
    EXPECT_THROW(q2::encode_templates(p.plan, input, enc), qh7::ValueError);
    EXPECT_NE(::access(seen.back().c_str(), F_OK), 0);
}
