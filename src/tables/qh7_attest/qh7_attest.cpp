/*
 * Builds and checks RFC 3161 time-stamp requests and replies, runs the attestation layers of an
 * appendable table, and renders the results as text lines or an HTML page. attest walks the
 * manifest's segment records up to three times: it re-hashes each file, decodes each into a
 * temporary file when deep is set, and then collects the recorded digests for root_hash.
 * Everything that needs the table object or the interpreter comes in through the Sources
 * callbacks, so this code itself touches only the file system and, in timestamp, the HTTP client.
 * The verdict starts true and is ANDed with each layer that ran, so a layer left unchecked never
 * changes it.
 */
#include "qh7_attest.hpp"
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include "common/http_post.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "common/workfile.hpp"
#include "../qh7_table/qh7_table.hpp"
#include "../qh7_table/qh7_table_manifest.hpp"
#include "../qh7_table/qh7_table_run.hpp"

namespace qh7::attest {

namespace {
// A request is these 24 bytes, then the digest, then the 3 bytes of TSQ_TAIL, so a 32-byte digest
// gives 24 + 32 + 3 = 59 bytes.
const unsigned char TSQ_HEAD[24] = {0x30, 0x39, 0x02, 0x01, 0x01, 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                    0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char TSQ_TAIL[3] = {0x01, 0x01, 0xFF};
// Green marks a passed layer or verdict, red a failed one, and amber a layer that was not checked.
const char GREEN[] = "#2da44e", RED[] = "#cf222e", AMBER[] = "#9a6700";
}  // namespace

// The digest is appended with no length check, so the result has the stated 59-byte form only for
// 32 bytes of input.
std::string build_tsq(std::string_view digest32) {
    std::string out(reinterpret_cast<const char*>(TSQ_HEAD), sizeof TSQ_HEAD);
    out.append(digest32);
    out.append(reinterpret_cast<const char*>(TSQ_TAIL), sizeof TSQ_TAIL);
    return out;
}

// These are byte-level tests with no DER parse: a size floor, the first byte, a substring search
// for the digest anywhere, and a search in a short head window.
bool token_ok(std::string_view token, std::string_view digest32) {
    if (token.size() <= 200) return false;
    if (static_cast<unsigned char>(token[0]) != 0x30) return false;
    if (token.find(digest32) == std::string_view::npos) return false;
    // A three-byte match that lies wholly inside the first 12 bytes must start at an offset from 0
    // to 9.
    size_t at = token.substr(0, 12).find(std::string_view("\x02\x01\x00", 3));
    return at != std::string_view::npos;
}

// Only the five listed characters are replaced and every other byte passes through unchanged, so
// the output is never shorter than the input; that is why it reserves the input size.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string render_page(const Page& p) {
    auto e = html_escape;
    std::string rows;
    for (auto& c : p.checks) {
        // An unset status means the layer did not run and gives amber; true gives green and false
        // gives red. Colour and word come from constants, so only name and detail need escaping.
        const char* colour = !c.status ? AMBER : (*c.status ? GREEN : RED);
        const char* word = !c.status ? "NOT CHECKED" : (*c.status ? "VERIFIED" : "FAILED");
        rows += "<tr><td>" + e(c.name) + "</td><td style='color:" + colour + "'>" + word + "</td><td>" + e(c.detail) +
                "</td></tr>";
    }
    std::string s;
    s += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QH-7 attestation</title>\n";
    s += "<style>body{font:14px/1.6 system-ui,sans-serif;max-width:760px;margin:2rem auto;color:#1b2733}\n";
    s += "table{border-collapse:collapse;width:100%}td,th{border:1px solid #d4dde5;padding:.4rem .6rem;text-align:left}\n";
    // The headline colour depends on the overall verdict only, not on the single layers.
    s += std::string(".v{font-size:1.3rem;font-weight:700;color:") + (p.verdict ? GREEN : RED) + "}\n";
    s += "code{background:#f2f7fb;padding:.1rem .3rem}</style></head><body>\n";
    s += "<h1>QH-7 archive attestation</h1>\n";
    s += std::string("<p class=\"v\">") + (p.verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED") + "</p>\n";
    // Segments, rows and events arrive as preformatted text and are escaped like every other
    // value; the three bytes are a UTF-8 em dash.
    s += "<p><b>" + e(p.dir) + "</b> \xE2\x80\x94 " + e(p.segments) + " segment(s), " + e(p.rows) + " rows,\n";
    s += e(p.events) + " history event(s), generated " + e(p.at) + " (UTC).</p>\n";
    s += "<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>" + rows + "</table>\n";
    s += "<p>Root hash (segment hashes + chain head): <code>" + e(p.root_hash) + "</code><br>\n";
    s += "Timestamp/sign this value externally (RFC 3161, sigstore) for third-party\n";
    s += "non-repudiation; this report is reproducible evidence, not a signature.</p>\n";
    s += "</body></html>";
    return s;
}

namespace {

// Uses at, so a record that lacks the key throws the KeyError the header names instead of yielding
// a default.
const json::Node& field(const json::Node& rec, const char* key) { return rec.at(key); }

bool safe_name(const json::Node& f) { return f.is_string() && table::safe_segment_name(f.text); }

// True when the file at `p` exists and hashes to `want` (a text).
bool matches(const std::string& p, const json::Node& want) {
    // The file is hashed only when it exists, and a recorded digest that is not a string never
    // matches, even for an existing file.
    if (!table::exists(p)) return false;
    std::string got = table::file_sha256(p);
    return want.is_string() && want.text == got;
}

}  // namespace

// With sort_keys set, chain_head is written before segments whatever order they were set in; the
// digests keep manifest order.
std::string root_hash(const std::vector<json::Node>& digests, const json::Node& chain_head) {
    json::Node body = json::Node::object();
    body.set("segments", json::Node::array(digests));
    body.set("chain_head", chain_head);
    json::Format f;
    f.sort_keys = true;
    return sha256_hex(json::dump_node(body, f));
}

Report attest(const std::string& dir, const json::Node& manifest, bool deep, const Sources& src) {
    Report r;
    // segments must be present; a manifest without events reads as having none.
    const std::vector<json::Node>& segs = manifest.at("segments").items;
    const std::vector<json::Node>& events = manifest.get("events", json::empty_array()).items;
    r.segments = segs.size();
    r.events = events.size();

    std::vector<json::Node> mismatch;
    for (const json::Node& s : segs) {
        const json::Node& f = field(s, "file");
        // A file value that is not a string or fails table::safe_segment_name counts as a mismatch
        // without being joined to dir or opened.
        bool pass = safe_name(f) && matches(table::join_path(dir, f.text), field(s, "sha256"));
        if (!pass) mismatch.push_back(f);
    }
    bool st = mismatch.empty();
    // Report starts with verdict true, and each layer that ran ANDs into it, so a single failed
    // layer fails the verdict.
    r.verdict = r.verdict && st;
    std::string detail = std::to_string(segs.size()) + " segment(s) re-hashed against the manifest";
    if (!st) detail += "; MISMATCH: " + src.repr_list(mismatch);
    r.checks.push_back({"contents", st, detail});

    // The history check is whatever the verify_chain callback reports; this code only records it.
    st = src.verify_chain();
    r.verdict = r.verdict && st;
    detail = "hash chain recomputed across " + std::to_string(events.size()) + " event(s) (appends/compactions)";
    if (!st) detail += " -- CHAIN BROKEN";
    r.checks.push_back({"history", st, detail});

    // The unchecked bytes layer carries no status, so verdict is left as the first two layers set
    // it.
    if (!deep) {
        r.checks.push_back(
            {"bytes", std::nullopt, "NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)"});
    } else {
        std::vector<json::Node> failed;
        for (const json::Node& s : segs) {
            const json::Node& f = field(s, "file");
            std::string tmp = io::make_temp_path();
            // An unsafe name fails without running the decode, though a temporary path is still
            // made and then removed.
            bool ok = safe_name(f);
            try {
                if (ok) ok = src.decodes(table::join_path(dir, f.text), tmp);
            } catch (...) {
                ::unlink(tmp.c_str());
                throw;
            }
            table::remove_quiet(tmp);
            if (!ok) failed.push_back(f);
        }
        st = failed.empty();
        r.verdict = r.verdict && st;
        detail = std::to_string(segs.size()) + " segment(s) decompressed; embedded SHA-256 trailer verified decode == original";
        if (!st) detail += "; FAILED: " + src.repr_list(failed);
        r.checks.push_back({"bytes", st, detail});
    }

    std::vector<json::Node> digests;
    for (const json::Node& s : segs) digests.push_back(field(s, "sha256"));
    // With no events the chain head is the string "genesis"; otherwise it is the chain value of
    // the last event.
    r.root_hash = root_hash(digests, events.empty() ? json::Node::string_of("genesis") : field(events.back(), "chain"));
    return r;
}

// A failed POST throws before anything is written. Any reply is saved, even one that fails
// token_ok; the flag only reports that check.
std::pair<bool, size_t> timestamp(std::string_view digest32, const std::string& url, const std::string& out) {
    http::PostRequest req;
    req.url = url;
    req.headers.push_back({"Content-Type", "application/timestamp-query"});
    req.body = build_tsq(digest32);
    std::string token = http::post(req);
    bool ok = token_ok(token, digest32);
    io::write_atomic(out, token);
    return {ok, token.size()};
}

std::vector<std::string> report_lines(const std::vector<Layer>& checks, std::string_view root_hash, bool verdict) {
    std::vector<std::string> out;
    for (const Layer& c : checks) {
        // Every word is padded to 11 characters, the width of NOT CHECKED, so the layer names line
        // up in a column.
        const char* word = !c.status ? "NOT CHECKED" : *c.status ? "VERIFIED   " : "FAILED     ";
        out.push_back(std::string(word) + " " + c.name + ": " + c.detail);
    }
    out.push_back("");
    out.push_back("root hash: " + std::string(root_hash));
    out.push_back(std::string("verdict: ") + (verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED"));
    return out;
}

// size is already text. The second line is the openssl command that checks the saved token against
// the root hash, with the authority's certificate chain left as a placeholder.
std::vector<std::string> token_lines(std::string_view token, std::string_view size, bool ok, std::string_view root_hash) {
    std::string t(token);
    return {"RFC 3161 token: " + t + " (" + std::string(size) + " B, digest embedded + granted: " +
                (ok ? "True" : "False") + ")",
            "verify: openssl ts -verify -digest " + std::string(root_hash) + " -in " + t + " -CAfile <TSA chain>"};
}

std::string token_failed_line(std::string_view kind, std::string_view what) {
    return "timestamp FAILED (" + std::string(kind) + ": " + std::string(what) + ") -- attestation itself unaffected";
}

// rfind at position 0 is a prefix test. For example, status 404 with the message "HTTP Error 404:
// Not Found" gives "Not Found"; a message without that exact prefix comes back whole.
std::string http_reason(const std::string& message, long status) {
    std::string head = "HTTP Error " + std::to_string(status) + ": ";
    return message.rfind(head, 0) == 0 ? message.substr(head.size()) : message;
}

}  // namespace qh7::attest
