// AWS Signature Version 4 (AWS4-HMAC-SHA256, header-signed requests): the signing-key chain and
// the verifier of one access key. Every text here is UTF-8; a request read as Latin-1 is turned
// into UTF-8 by the caller (to_utf8_latin1) before it is verified.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qh7::sigv4 {

inline constexpr double CLOCK_SKEW = 900;

// header name in lower case -> value as received
using HeaderMap = std::unordered_map<std::string, std::string>;

struct Verdict {
    bool ok;
    std::string reason;
};

// 32-byte HMAC-SHA256 of msg under key.
std::string hmac(std::string_view key, std::string_view msg);
// Lower-case hex signature of string_to_sign under the key chain of secret and the scope.
std::string signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                      std::string_view service, std::string_view string_to_sign);
std::string canonical_query(std::string_view raw_query);
// Equality of two byte strings in time independent of where they differ.
bool ct_equal(std::string_view a, std::string_view b);
// Latin-1 bytes (one character per byte) as UTF-8.
std::string to_utf8_latin1(std::string_view s);
// Seconds since the epoch of "%Y%m%dT%H%M%SZ"; false when it is not such a date and time.
bool parse_amz_date(std::string_view s, double& out);

class Verifier {
public:
    Verifier(std::string access_key, std::string secret_key)
        : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)) {}
    const std::string& access_key() const { return access_key_; }
    const std::string& secret_key() const { return secret_key_; }
    // `now`: the server clock, seconds since the epoch.
    Verdict verify(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                   const HeaderMap& headers, double now) const;

private:
    std::string access_key_, secret_key_;
};

// The quoted literal of a text as the interpreter's repr writes it for ASCII: single quotes, or
// double quotes when it holds a single quote and no double quote; backslash, the quote, LF, CR,
// TAB escaped, other control characters as \xHH. Used in refusal messages.
std::string quoted_literal(std::string_view s);

}  // namespace qh7::sigv4
