// URLs and DSNs split into their parts, the way the interpreter's urllib.parse.urlsplit (and
// urlparse, for schemes without ";params") splits them, so every door reads a URL one way.
// Texts are UTF-8; nothing is percent-decoded unless asked with `unquote`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qh7::url {

struct Parts {
    std::string scheme;    // lowercased; empty when the text has none
    std::string netloc;    // what follows "//" up to the first of "/?#"
    std::string path;
    std::string query;     // after the first "?", without it
    std::string fragment;  // after the first "#", without it

    // The user and password of "user:password@host"; none without an "@" (password: without a ":").
    std::optional<std::string> username() const;
    std::optional<std::string> password() const;
    // The host lowercased (an IPv6 zone after "%" kept as written); none when empty.
    std::optional<std::string> hostname() const;
    // The port as written after the host's ":"; none when absent or empty.
    std::optional<std::string> port_text() const;
    // The port as a number; none when absent. Throws ValueError "Port could not be cast to integer
    // value as '...'" for what is not ASCII digits and "Port out of range 0-65535" past the range.
    std::optional<uint16_t> port() const;
};

// Splits `text`. Leading C0 controls and spaces are dropped, tabs and line ends removed anywhere.
// Throws ValueError "Invalid IPv6 URL" for an unpaired bracket in the netloc, and the
// interpreter's messages for a bracketed host that is no IPv6 (or IPvFuture) address.
Parts split(std::string_view text);

// %XX escapes decoded (a "%" without two hex digits stays as it is), the bytes read as UTF-8 with
// each invalid sequence replaced by U+FFFD; `plus` also turns "+" into a space (form encoding).
std::string unquote(std::string_view text, bool plus = false);

}  // namespace qh7::url
