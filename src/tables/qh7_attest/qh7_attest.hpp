// Attestation: the hand-built RFC 3161 request, the sanity tests of a time-stamp reply, and the
// self-contained HTML page of an attestation report.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/json_node.hpp"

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

// What an attestation needs of the table and of the pipeline: whether the table's history
// verifies (the table's own check), whether a segment decodes to `out` with its integrity
// trailer verified (false when the decode fails), and the interpreter's repr of a list of
// manifest values, as the report names them.
struct Sources {
    std::function<bool()> verify_chain;
    std::function<bool(const std::string& segment, const std::string& out)> decodes;
    std::function<std::string(const std::vector<json::Node>&)> repr_list;
};
// The layers of an attestation of the table in `dir` whose manifest is `manifest`: contents
// (every segment re-hashed against its recorded digest), history (the chain), and with `deep`
// bytes (every segment decoded into a temporary file of the system's temporary folder,
// removed again); the root hash over the recorded digests and the chain head, and the
// verdict. KeyError for a record without its file or digest.
struct Report {
    std::vector<Layer> checks;
    std::string root_hash;
    bool verdict = true;
    size_t segments = 0, events = 0;
};
Report attest(const std::string& dir, const json::Node& manifest, bool deep, const Sources& src);

// The SHA-256 of json.dumps({"chain_head": head, "segments": digests}, sort_keys=True).
std::string root_hash(const std::vector<json::Node>& digests, const json::Node& chain_head);

// Sends the time-stamp request of a 32-byte digest to `url` and saves the token to `out`:
// whether the token passes token_ok, and its size. BadRequest or Failure of the HTTP client
// as they come (common/http_post.hpp); OSError when the token cannot be saved.
std::pair<bool, size_t> timestamp(std::string_view digest32, const std::string& url, const std::string& out);

// The command's report: one line per layer ("VERIFIED   contents: ..."), then a blank line,
// the root hash and the verdict.
std::vector<std::string> report_lines(const std::vector<Layer>& checks, std::string_view root_hash, bool verdict);
// The lines after a time-stamp token was saved to `token` (`size` bytes, passing token_ok or
// not), with the command that verifies it; and the line of a request that failed with an error
// of kind `kind` saying `what`.
std::vector<std::string> token_lines(std::string_view token, std::string_view size, bool ok, std::string_view root_hash);
std::string token_failed_line(std::string_view kind, std::string_view what);
// The reason of a time-stamp authority's HTTP error `status` as urllib's HTTPError holds it: the
// client's message without its "HTTP Error STATUS: " opening.
std::string http_reason(const std::string& message, long status);

}  // namespace qh7::attest
