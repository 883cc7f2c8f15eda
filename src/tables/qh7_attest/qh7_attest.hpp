// Attestation: the hand-built RFC 3161 request, the sanity tests of a time-stamp reply, and the
// self-contained HTML page of an attestation report.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::attest {

// The 59-byte DER TimeStampReq (version 1, SHA-256 imprint with NULL parameters, certReq TRUE,
// no policy, nonce or extensions) of a 32-byte digest. The caller checks the length.
std::string build_tsq(std::string_view digest32);
// Longer than 200 bytes, starts with a SEQUENCE, holds the digest, PKIStatus granted
// (02 01 00) starting at one of the offsets 0 to 9.
bool token_ok(std::string_view token, std::string_view digest32);

// & < > " ' escaped for HTML text and attribute values.
std::string html_escape(std::string_view s);

struct Layer {
    std::string name;
    std::optional<bool> status;
    std::string detail;
};
struct Page {
    bool verdict = false;
    std::string dir, at, root_hash;
    std::string segments, rows, events;  // already formatted
    std::vector<Layer> checks;
};
// The 14 lines of the page joined by LF, no LF after the last.
std::string render_page(const Page& p);

}  // namespace qh7::attest
