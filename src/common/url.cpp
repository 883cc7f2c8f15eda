/*
 * Splits a URL text into scheme, netloc, path, query and fragment, reads user, password, host and
 * port back out of the netloc on demand, and percent-decodes text into UTF-8. split first cleans
 * the input, takes a scheme only when its characters qualify, cuts the netloc after "//" and
 * checks a bracketed host, then peels the fragment before the query. Each Parts accessor re-scans
 * netloc on every call: the userinfo is whatever precedes the last "@", and the host and port are
 * whatever follows it. Errors are ValueError, with texts quoted by text_repr.
 */
#include "common/url.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "common/errors.hpp"

namespace qh7::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }
// Returns -1 for any non-hex character, which callers test with >= 0; both letter cases count, so
// "%2f" and "%2F" decode alike.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// repr() of a short text: single quotes unless it holds ' and no ".
std::string text_repr(std::string_view s) {
    // Double quotes are chosen only when the text has a single quote and no double quote: it's
    // gives "it's" with no escape, while a text holding both quote kinds stays in single quotes
    // and escapes each '.
    char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
    std::string out(1, q);
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : s) {
        if (c == '\\' || c == (unsigned char)q) {
            out += '\\';
            out += char(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            // Other C0 controls and DEL become \x plus two lowercase hex digits, high nibble
            // first, so byte 0x1b gives \x1b; bytes 0x80 and up are copied unchanged.
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    out += q;
    return out;
}

// A bracketed host must be an IPv6 address (a zone after "%" allowed) or "v<hex>.<more>".
void check_bracketed_host(std::string_view host) {
    // The IPvFuture form needs at least one hex digit after "v", then a ".", then at least one
    // more character: "v1.x" passes, while "v.x", "v1" and "v1." throw.
    if (!host.empty() && host[0] == 'v') {
        size_t i = 1;
        while (i < host.size() && hex_value(host[i]) >= 0) ++i;
        if (i == 1 || i >= host.size() || host[i] != '.' || i + 1 >= host.size())
            throw ValueError("IPvFuture address is invalid");
        return;
    }
    std::string addr(host);
    unsigned char buf[16];
    // A dotted IPv4 text is rejected first, so it gets its own message rather than the generic one
    // below.
    if (inet_pton(AF_INET, addr.c_str(), buf) == 1) throw ValueError("An IPv4 address cannot be in brackets");
    size_t zone = addr.find('%');
    std::string bare = addr.substr(0, zone);
    // A zone, when present, must be non-empty: "fe80::1%" throws, while "fe80::1%eth0" has only
    // "fe80::1" checked by inet_pton.
    bool zone_ok = zone == std::string::npos || zone + 1 < addr.size();
    if (!zone_ok || bare.find('%') != std::string::npos || inet_pton(AF_INET6, bare.c_str(), buf) != 1)
        throw ValueError(text_repr(host) + " does not appear to be an IPv4 or IPv6 address");
}

// The text after the last "@" of the netloc.
std::string_view hostinfo(std::string_view netloc) {
    // rfind makes the last "@" the split point, so "a@b@host" leaves "host" as the hostinfo.
    size_t at = netloc.rfind('@');
    return at == std::string_view::npos ? netloc : netloc.substr(at + 1);
}

// Host and port text of the hostinfo, split as the interpreter splits them.
std::pair<std::string_view, std::string_view> host_and_port(std::string_view netloc) {
    std::string_view info = hostinfo(netloc);
    size_t open = info.find('[');
    // With a "[" anywhere, the host is the text up to the next "]" and the port is what follows
    // the first ":" after that "]": "[::1]:80" gives "::1" and "80", "[::1]x" gives no port.
    if (open != std::string_view::npos) {
        std::string_view bracketed = info.substr(open + 1);
        size_t close = bracketed.find(']');
        // Without a closing bracket, everything after "[" is the host and there is no port.
        if (close == std::string_view::npos) return {bracketed, {}};
        std::string_view rest = bracketed.substr(close + 1);
        size_t colon = rest.find(':');
        return {bracketed.substr(0, close), colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1)};
    }
    // Unbracketed, the first ":" splits, so "h:1:2" gives host "h" and port text "1:2", which
    // port() then rejects as not digits.
    size_t colon = info.find(':');
    if (colon == std::string_view::npos) return {info, {}};
    return {info.substr(0, colon), info.substr(colon + 1)};
}

// Appends the UTF-8 reading of `b`, each maximal invalid subsequence as one U+FFFD.
void append_utf8_replacing(std::string& out, std::string_view b) {
    size_t i = 0;
    const size_t n = b.size();
    while (i < n) {
        unsigned char c = (unsigned char)b[i];
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        size_t need;
        // The first continuation byte gets a narrower range after E0, ED, F0 and F4 (A0..BF,
        // 80..9F, 90..BF, 80..8F), which excludes overlong forms, surrogates and values above
        // U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // C0, C1, F5..FF and a stray continuation byte are each replaced on their own and
            // consume one byte.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (size_t k = 0; k < need; ++k, ++j) {
            if (j >= n) { ok = false; break; }
            unsigned char d = (unsigned char)b[j];
            unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (d < l || d > h) { ok = false; break; }
        }
        if (ok) out.append(b.substr(i, j - i));
        else out += "\xEF\xBF\xBD";
        // On failure j stops at the byte that broke the sequence, so that byte is read again as a
        // new start: E2 82 41 gives one U+FFFD, then "A".
        i = j;
    }
}

}  // namespace

// The user is the userinfo up to its first ":", and may be empty: "@host" yields an empty string,
// not none.
std::optional<std::string> Parts::username() const {
    size_t at = netloc.rfind('@');
    if (at == std::string::npos) return std::nullopt;
    std::string_view info(netloc.data(), at);
    return std::string(info.substr(0, info.find(':')));
}

std::optional<std::string> Parts::password() const {
    size_t at = netloc.rfind('@');
    if (at == std::string::npos) return std::nullopt;
    std::string_view info(netloc.data(), at);
    // The first ":" splits, so "u:p:q@h" gives the password "p:q".
    size_t colon = info.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::string(info.substr(colon + 1));
}

std::optional<std::string> Parts::hostname() const {
    std::string_view host = host_and_port(netloc).first;
    if (host.empty()) return std::nullopt;
    // Only the part before "%" is lowercased, so an IPv6 zone keeps its case: "[FE80::1%Eth0]"
    // gives "fe80::1%Eth0".
    size_t pct = host.find('%');
    if (pct == std::string_view::npos) return ascii_lower(host);
    return ascii_lower(host.substr(0, pct)) + std::string(host.substr(pct));
}

std::optional<std::string> Parts::port_text() const {
    std::string_view port = host_and_port(netloc).second;
    if (port.empty()) return std::nullopt;
    return std::string(port);
}

std::optional<uint16_t> Parts::port() const {
    auto text = port_text();
    if (!text) return std::nullopt;
    // Every character is checked as a digit before the range is judged, so "8x" raises the cast
    // error even though its value would be small.
    uint32_t v = 0;
    for (char c : *text) {
        if (!is_digit(c)) throw ValueError("Port could not be cast to integer value as " + text_repr(*text));
        // v stays at most 65536 because of the clamp below, so the multiply never nears uint32
        // overflow; "70000" reaches 65536 at its fifth digit and then throws out of range, while
        // "00080" gives 80.
        v = v * 10 + uint32_t(c - '0');
        if (v > 65535) v = 65536;  // saturates: leading zeros still count as nothing
    }
    if (v > 65535) throw ValueError("Port out of range 0-65535");
    return uint16_t(v);
}

Parts split(std::string_view text) {
    size_t start = 0;
    while (start < text.size() && (unsigned char)text[start] <= 0x20) ++start;
    std::string url;
    url.reserve(text.size() - start);
    for (char c : text.substr(start))
        if (c != '\t' && c != '\r' && c != '\n') url += c;

    Parts p;
    std::string_view rest(url);
    size_t colon = rest.find(':');
    // A scheme needs a letter first and only letters, digits, "+", "-" or "." before the first
    // ":"; otherwise the colon stays in the text: "1a:b" has no scheme, and "Mailto:x" gives
    // "mailto".
    if (colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
        bool all = true;
        for (char c : rest.substr(0, colon))
            if (!is_scheme_char(c)) { all = false; break; }
        if (all) {
            p.scheme = ascii_lower(rest.substr(0, colon));
            rest = rest.substr(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        // The netloc ends at the first "/", "?" or "#" after "//", so "//h?x" has netloc "h" and
        // query "x".
        size_t end = rest.find_first_of("/?#", 2);
        if (end == std::string_view::npos) end = rest.size();
        p.netloc = std::string(rest.substr(2, end - 2));
        rest = rest.substr(end);
        // One bracket kind without the other throws; with both, check_bracketed_host sees the text
        // from the first "[" up to the next "]".
        bool open = p.netloc.find('[') != std::string::npos, close = p.netloc.find(']') != std::string::npos;
        if (open != close) throw ValueError("Invalid IPv6 URL");
        if (open) {
            std::string_view b(p.netloc);
            b = b.substr(b.find('[') + 1);
            check_bracketed_host(b.substr(0, b.find(']')));
        }
    }
    // The fragment is cut before the query, so in "p#a?b" the "?" belongs to the fragment "a?b".
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        p.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        p.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    p.path = std::string(rest);
    return p;
}

std::string unquote(std::string_view text, bool plus) {
    // A text with no "%" (and, with plus, no "+") is returned as it is, without the UTF-8 pass.
    if (text.find('%') == std::string_view::npos && !(plus && text.find('+') != std::string_view::npos))
        return std::string(text);
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An escape needs two hex digits inside the text: "%41" becomes "A", while "%4" and "%zz"
        // are copied literally.
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (plus && c == '+') {
            bytes += ' ';
        } else {
            bytes += c;
        }
    }
    std::string out;
    out.reserve(bytes.size());
    // Decoding runs after all escapes are joined, so a character split across escapes, such as
    // "%C3%A9", becomes one character.
    append_utf8_replacing(out, bytes);
    return out;
}

}  // namespace qh7::url
