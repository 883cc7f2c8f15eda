#include "qh7_attest.hpp"

namespace qh7::attest {

namespace {
const unsigned char TSQ_HEAD[24] = {0x30, 0x39, 0x02, 0x01, 0x01, 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                    0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char TSQ_TAIL[3] = {0x01, 0x01, 0xFF};
const char GREEN[] = "#2da44e", RED[] = "#cf222e", AMBER[] = "#9a6700";
}  // namespace

std::string build_tsq(std::string_view digest32) {
    std::string out(reinterpret_cast<const char*>(TSQ_HEAD), sizeof TSQ_HEAD);
    out.append(digest32);
    out.append(reinterpret_cast<const char*>(TSQ_TAIL), sizeof TSQ_TAIL);
    return out;
}

bool token_ok(std::string_view token, std::string_view digest32) {
    if (token.size() <= 200) return false;
    if (static_cast<unsigned char>(token[0]) != 0x30) return false;
    if (token.find(digest32) == std::string_view::npos) return false;
    size_t at = token.substr(0, 12).find(std::string_view("\x02\x01\x00", 3));
    return at != std::string_view::npos;
}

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
        const char* colour = !c.status ? AMBER : (*c.status ? GREEN : RED);
        const char* word = !c.status ? "NOT CHECKED" : (*c.status ? "VERIFIED" : "FAILED");
        rows += "<tr><td>" + e(c.name) + "</td><td style='color:" + colour + "'>" + word + "</td><td>" + e(c.detail) +
                "</td></tr>";
    }
    std::string s;
    s += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QH-7 attestation</title>\n";
    s += "<style>body{font:14px/1.6 system-ui,sans-serif;max-width:760px;margin:2rem auto;color:#1b2733}\n";
    s += "table{border-collapse:collapse;width:100%}td,th{border:1px solid #d4dde5;padding:.4rem .6rem;text-align:left}\n";
    s += std::string(".v{font-size:1.3rem;font-weight:700;color:") + (p.verdict ? GREEN : RED) + "}\n";
    s += "code{background:#f2f7fb;padding:.1rem .3rem}</style></head><body>\n";
    s += "<h1>QH-7 archive attestation</h1>\n";
    s += std::string("<p class=\"v\">") + (p.verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED") + "</p>\n";
    s += "<p><b>" + e(p.dir) + "</b> \xE2\x80\x94 " + e(p.segments) + " segment(s), " + e(p.rows) + " rows,\n";
    s += e(p.events) + " history event(s), generated " + e(p.at) + " (UTC).</p>\n";
    s += "<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>" + rows + "</table>\n";
    s += "<p>Root hash (segment hashes + chain head): <code>" + e(p.root_hash) + "</code><br>\n";
    s += "Timestamp/sign this value externally (RFC 3161, sigstore) for third-party\n";
    s += "non-repudiation; this report is reproducible evidence, not a signature.</p>\n";
    s += "</body></html>";
    return s;
}

}  // namespace qh7::attest
