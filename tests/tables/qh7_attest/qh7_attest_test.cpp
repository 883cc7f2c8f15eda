// Attestation without the interpreter: the three layers over a table folder, through fakes of
// the table's chain check and the pipeline's decode, and the root hash's exact text.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "common/http_post.hpp"
#include "tables/qh7_attest/qh7_attest.hpp"
#include "common/test_scratch.hpp"

namespace at = qh7::attest;
using qh7::json::parse_node;
using qh7::json::Node;

namespace {

// put() gives the digest of what it wrote, as the receipts name segments.
struct TempDir : qh7test::TempDir {
    // Writes the file, then returns the SHA-256 hex of its bytes so a test can place the real
    // digest in a manifest.
    std::string put(const std::string& name, const std::string& bytes) const {
        qh7test::TempDir::put(name, bytes);
        return qh7::sha256_hex(bytes);
    }
};


// A fake of the interpreter's side: names in repr as a list, decodes that fail for named segments.
at::Sources fake(bool chain_ok, std::vector<std::string> undecodable, std::vector<std::string>* outs) {
    at::Sources s;
    s.verify_chain = [chain_ok] { return chain_ok; };
    // Records each output path and writes "decoded" there, so every decode leaves a file the
    // attestation must clean up; it fails only for segments whose path ends with a listed name.
    s.decodes = [undecodable, outs](const std::string& seg, const std::string& out) {
        if (outs) outs->push_back(out);
        std::ofstream(out) << "decoded";
        for (auto& u : undecodable)
            if (seg.size() >= u.size() && seg.compare(seg.size() - u.size(), u.size(), u) == 0) return false;
        return true;
    };
    // Joins the names single-quoted, comma-separated and in brackets, e.g. ['a', 'b'], the form
    // the detail texts below expect.
    s.repr_list = [](const std::vector<Node>& vs) {
        std::string r = "[";
        for (size_t i = 0; i < vs.size(); ++i) r += (i ? ", '" : "'") + vs[i].text + "'";
        return r + "]";
    };
    return s;
}

TEST(Attest, RootHashIsTheSortedJsonOfDigestsAndChainHead) {
    // The hash is taken over this exact text, with keys sorted, ": " and ", " separators and
    // "genesis" as the head when there are no events.
    EXPECT_EQ(at::root_hash({}, Node::string_of("genesis")),
              qh7::sha256_hex(R"({"chain_head": "genesis", "segments": []})"));
    EXPECT_EQ(at::root_hash({Node::string_of("ab"), Node::string_of("caf\xc3\xa9")}, Node::string_of("h")),
              qh7::sha256_hex(R"({"chain_head": "h", "segments": ["ab", "caf\u00e9"]})"));
}

TEST(Attest, LayersSayWhatFailedAndDeepDecodesLeaveNoTemporary) {
    TempDir table, tmp;
    // seg_000000 gets its true digest, seg_000001 the wrong "0", and "../x.qh7" carries b's digest
    // under a name outside the folder; seg_000002 is on disk but not in the manifest.
    std::string a = table.put("seg_000000.qh7", "A"), b = table.put("seg_000001.qh7", "B");
    table.put("seg_000002.qh7", "C");
    std::string text = R"({"segments": [{"file": "seg_000000.qh7", "sha256": ")" + a +
                       R"("}, {"file": "seg_000001.qh7", "sha256": "0"}, {"file": "../x.qh7", "sha256": ")" + b +
                       R"("}], "events": [{"chain": "head"}]})";
    Node m = parse_node(text);
    ::setenv("TMPDIR", tmp.path.c_str(), 1);
    std::vector<std::string> outs;
    // Deep checking is on, the chain check fails and seg_000000 cannot be decoded, so all three
    // layers fail.
    at::Report r = at::attest(table.path, m, true, fake(false, {"seg_000000.qh7"}, &outs));
    ::unsetenv("TMPDIR");
    ASSERT_EQ(r.checks.size(), 3u);
    EXPECT_EQ(r.checks[0].name, "contents");
    EXPECT_EQ(r.checks[0].status, false);
    // Three entries counted from the manifest, not from the four files on disk; the wrong digest
    // and the outside name both mismatch.
    EXPECT_EQ(r.checks[0].detail, "3 segment(s) re-hashed against the manifest; MISMATCH: ['seg_000001.qh7', '../x.qh7']");
    EXPECT_EQ(r.checks[1].detail, "hash chain recomputed across 1 event(s) (appends/compactions) -- CHAIN BROKEN");
    EXPECT_EQ(r.checks[2].detail, "3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original; "
                                  "FAILED: ['seg_000000.qh7', '../x.qh7']");
    EXPECT_FALSE(r.verdict);
    // The root hash uses the manifest's digests in listed order, the wrong "0" included, and
    // "head" from the event.
    EXPECT_EQ(r.root_hash, at::root_hash({Node::string_of(a), Node::string_of("0"), Node::string_of(b)}, Node::string_of("head")));
    ASSERT_EQ(outs.size(), 2u);  // the unsafe name is never decoded
    // Decode outputs go under TMPDIR with names starting "tmp", and none are left once attest
    // returns.
    EXPECT_EQ(outs[0].rfind(tmp.path + "/tmp", 0), 0u);
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(Attest, AVerifiedTableAndItsErrors) {
    TempDir table;
    std::string a = table.put("seg_000000.qh7", "A");
    Node m = parse_node(R"({"segments": [{"file": "seg_000000.qh7", "sha256": ")" + a + R"(", "rows": 2}]})");
    // Without deep checking the third layer has no status, and with no events the chain head falls
    // back to "genesis".
    at::Report r = at::attest(table.path, m, false, fake(true, {}, nullptr));
    EXPECT_TRUE(r.verdict);
    EXPECT_EQ(r.segments, 1u);
    EXPECT_EQ(r.events, 0u);
    EXPECT_FALSE(r.checks[2].status.has_value());
    EXPECT_EQ(r.root_hash, at::root_hash({Node::string_of(a)}, Node::string_of("genesis")));
    // A manifest with no "segments" key, or an entry with no "sha256", throws KeyError rather than
    // reporting a failed layer.
    EXPECT_THROW(at::attest(table.path, parse_node(R"({"events": []})"), false, fake(true, {}, nullptr)), qh7::KeyError);
    EXPECT_THROW(at::attest(table.path, parse_node(R"({"segments": [{"file": "seg_000000.qh7"}]})"), false,
                            fake(true, {}, nullptr)),
                 qh7::KeyError);
}

TEST(Attest, TimeStampRequestIsTheFixedDer) {
    std::string digest(32, '\x11');
    std::string tsq = at::build_tsq(digest);
    // 59 bytes: the 32-byte digest sits at offsets 24 to 55, and the last three bytes are a DER
    // BOOLEAN holding true.
    EXPECT_EQ(tsq.size(), 59u);
    EXPECT_EQ(tsq.substr(24, 32), digest);
    EXPECT_EQ(tsq.substr(56), "\x01\x01\xff");
    // A URL whose scheme is not HTTP is refused with BadRequest before any request is sent.
    EXPECT_THROW(at::timestamp(digest, "ftp://127.0.0.1/tsr", "/dev/null"), qh7::http::BadRequest);
}

TEST(AttestReport, LinesOfTheCommand) {
    std::vector<at::Layer> layers = {{"contents", true, "2 segments match"},
                                     {"history", false, "chain broken"},
                                     {"bytes", std::nullopt, "not asked for (--deep)"}};
    // Each status word is padded to 12 columns: "VERIFIED" plus 4 spaces, "FAILED" plus 6, "NOT
    // CHECKED" plus 1; a blank line sets off the root hash and verdict.
    std::vector<std::string> want = {"VERIFIED    contents: 2 segments match", "FAILED      history: chain broken",
                                     "NOT CHECKED bytes: not asked for (--deep)", "", "root hash: ab12",
                                     "verdict: VERIFICATION FAILED"};
    EXPECT_EQ(at::report_lines(layers, "ab12", false), want);
    EXPECT_EQ(at::report_lines({}, "", true).back(), "verdict: ALL CHECKS VERIFIED");
    std::vector<std::string> token = {
        "RFC 3161 token: r.html.tsr (5,000 B, digest embedded + granted: False)",
        "verify: openssl ts -verify -digest ab12 -in r.html.tsr -CAfile <TSA chain>"};
    // The granted flag prints as True or False with a capital letter.
    EXPECT_EQ(at::token_lines("r.html.tsr", "5,000", false, "ab12"), token);
    EXPECT_EQ(at::token_lines("t", "1", true, "h")[0], "RFC 3161 token: t (1 B, digest embedded + granted: True)");
    EXPECT_EQ(at::token_failed_line("URLError", "<urlopen error refused>"),
              "timestamp FAILED (URLError: <urlopen error refused>) -- attestation itself unaffected");
}

TEST(AttestReport, HttpReasonDropsTheStatusOpening) {
    // The "HTTP Error <status>: " opening is removed only when its number equals the status given;
    // otherwise the message is returned whole.
    EXPECT_EQ(at::http_reason("HTTP Error 503: Service Unavailable", 503), "Service Unavailable");
    EXPECT_EQ(at::http_reason("HTTP Error 503: ", 503), "");
    EXPECT_EQ(at::http_reason("HTTP Error 500: boom", 503), "HTTP Error 500: boom");  // another status: kept
    EXPECT_EQ(at::http_reason("bad gateway", 502), "bad gateway");
}

}  // namespace
