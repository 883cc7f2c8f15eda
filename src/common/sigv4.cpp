/*
 * Checks requests signed with AWS Signature Version 4 against one access key and secret.
 * Verifier::verify reads the Credential, SignedHeaders and Signature fields, checks the key, the
 * x-amz-date and its skew, then builds the canonical request from the method, the raw path,
 * canonical_query and the signed headers passed through collapse. It hashes that into the string
 * to sign, derives the expected value with signature, and compares it with ct_equal.
 */
#include "common/sigv4.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <vector>

#include "common/sha256.hpp"

namespace qh7::sigv4 {

namespace {

// White space as str.split() sees it, for the characters a Latin-1 request can carry.
size_t space_len(std::string_view s, size_t i) {
    unsigned char c = (unsigned char)s[i];
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    if (c == 0xc2 && i + 1 < s.size() && ((unsigned char)s[i + 1] == 0x85 || (unsigned char)s[i + 1] == 0xa0)) return 2;
    return 0;
}

// Turns each run of white space between words into one space and drops leading and trailing runs,
// so "  a  b " becomes "a b".
std::string collapse(std::string_view v) {
    std::string out;
    size_t i = 0;
    bool pending = false;
    while (i < v.size()) {
        size_t n = space_len(v, i);
        if (n) {
            // Space met while out is still empty never yields a separator, and a trailing run is
            // lost because the space is written only before a later character.
            pending = !out.empty();
            i += n;
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += v[i++];
    }
    return out;
}

// The tail is scanned backwards, so a two-byte C2 85 or C2 A0 is removed only when both bytes lie
// past b.
std::string_view strip(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t n = space_len(s, b);
        if (!n) break;
        b += n;
    }
    size_t e = s.size();
    while (e > b) {
        unsigned char c = (unsigned char)s[e - 1];
        if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) --e;
        else if (e - b >= 2 && (unsigned char)s[e - 2] == 0xc2 && (c == 0x85 || c == 0xa0)) e -= 2;
        else break;
    }
    return s.substr(b, e - b);
}

// Keeps empty pieces ("a,,b" gives three, "" gives one), and the views point into s, which must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t b = 0;
    for (;;) {
        size_t p = s.find(sep, b);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(b));
            return out;
        }
        out.push_back(s.substr(b, p - b));
        b = p + 1;
    }
}


}  // namespace

std::string quoted_literal(std::string_view s) {
    // Double quotes only for a text with a single quote and no double quote; a text with both
    // kinds gets single quotes, and its single quotes are escaped.
    bool sq = s.find('\'') != std::string_view::npos, dq = s.find('"') != std::string_view::npos;
    char q = (sq && !dq) ? '"' : '\'';
    static const char* hx = "0123456789abcdef";
    std::string o(1, q);
    for (unsigned char c : s) {
        if (c == '\\') o += "\\\\";
        else if (c == (unsigned char)q) { o += '\\'; o += char(c); }
        else if (c == '\n') o += "\\n";
        else if (c == '\r') o += "\\r";
        else if (c == '\t') o += "\\t";
        else if (c < 0x20 || c == 0x7f) { o += "\\x"; o += hx[c >> 4]; o += hx[c & 15]; }
        else o += char(c);
    }
    return o + q;
}

std::string hmac(std::string_view key, std::string_view msg) {
    unsigned char out[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                      std::string_view service, std::string_view string_to_sign) {
    // Each HMAC keys the next: the secret prefixed with AWS4 keys the date, then the region, the
    // service and aws4_request, and that key signs the text.
    std::string k = hmac("AWS4" + std::string(secret), scope_date);
    k = hmac(k, region);
    k = hmac(k, service);
    k = hmac(k, "aws4_request");
    return qh7::hex(hmac(k, string_to_sign));
}

std::string canonical_query(std::string_view q) {
    if (q.empty()) return {};
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (auto piece : split(q, '&')) {
        // Empty pieces are dropped and a piece without = gets an empty value, so "b=2&a=1&c"
        // becomes "a=1&b=2&c=".
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) pairs.emplace_back(piece, std::string_view{});
        else pairs.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
    }
    // Sorts byte-wise by name, then by value; nothing is decoded or re-encoded.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += '&';
        out.append(pairs[i].first);
        out += '=';
        out.append(pairs[i].second);
    }
    return out;
}

bool ct_equal(std::string_view a, std::string_view b) {
    // On unequal lengths the volatile result keeps the self-comparison from being optimised away.
    if (a.size() != b.size()) {
        // still touch the bytes, so the time tells nothing beyond the lengths
        volatile int sink = CRYPTO_memcmp(a.data(), a.data(), a.size());
        (void)sink;
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_utf8_latin1(std::string_view s) {
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (ascii) return std::string(s);
    std::string o;
    o.reserve(s.size() * 2);
    for (unsigned char c : s) {
        if (c < 0x80) o += char(c);
        else {
            // 0xE9 becomes 0xC0|3 = 0xC3 and then 0x80|0x29 = 0xA9; twice the size is the largest
            // possible output.
            o += char(0xc0 | (c >> 6));
            o += char(0x80 | (c & 0x3f));
        }
    }
    return o;
}

bool parse_amz_date(std::string_view s, double& out) {
    // Only the exact 16-character form is taken: no fraction and no offset.
    if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
        if (s[i] < '0' || s[i] > '9') return false;
    auto num = [&](size_t b, size_t n) {
        int v = 0;
        for (size_t i = b; i < b + n; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), se = num(13, 2);
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return false;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets 29 days in years divisible by 4, except those divisible by 100 and not by 400.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > mdays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    out = double(timegm(&tm));
    return true;
}

Verdict Verifier::verify(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                         const HeaderMap& headers, double now) const {
    auto get = [&](const char* name) -> const std::string* {
        auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    };
    const std::string* auth = get("authorization");
    static const std::string_view prefix = "AWS4-HMAC-SHA256 ";
    if (!auth || auth->compare(0, prefix.size(), prefix) != 0) return {false, "missing SigV4 Authorization header"};
    std::map<std::string_view, std::string_view> fields;
    // When a field name repeats, the later value replaces the earlier one.
    for (auto piece : split(std::string_view(*auth).substr(prefix.size()), ',')) {
        piece = strip(piece);
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) fields[piece] = std::string_view{};
        else fields[piece.substr(0, eq)] = piece.substr(eq + 1);
    }
    auto cred_it = fields.find("Credential"), sh_it = fields.find("SignedHeaders"), sig_it = fields.find("Signature");
    if (cred_it == fields.end() || sh_it == fields.end() || sig_it == fields.end())
        return {false, "malformed Authorization header"};
    // The five parts are access key, date, region, service and aws4_request.
    auto cred = split(cred_it->second, '/');
    if (cred.size() != 5) return {false, "malformed Authorization header"};
    auto signed_names = split(sh_it->second, ';');
    std::string_view client_sig = sig_it->second;
    // A bad terminator and a wrong key give the same reason.
    if (cred[4] != "aws4_request") return {false, "unknown access key"};
    if (!ct_equal(cred[0], access_key_)) return {false, "unknown access key"};
    const std::string* amz_date = get("x-amz-date");
    double t;
    if (!amz_date || amz_date->empty() || !parse_amz_date(*amz_date, t)) return {false, "missing or malformed x-amz-date"};
    // With CLOCK_SKEW at 900, a skew of 900 seconds passes and one of 901 is refused.
    if (std::fabs(now - t) > CLOCK_SKEW) return {false, "request time too far from server time"};
    const std::string* ph = get("x-amz-content-sha256");
    // A value that is given is used as it stands and is never compared with any body.
    std::string_view payload_hash = ph ? std::string_view(*ph) : std::string_view("UNSIGNED-PAYLOAD");
    std::string canon;
    canon.reserve(512);
    canon.append(method);
    canon += '\n';
    canon.append(raw_path);
    canon += '\n';
    canon += canonical_query(raw_query);
    canon += '\n';
    // Headers go in the order SignedHeaders lists them, looked up by name as written there, and
    // any missing one ends the check.
    for (auto name : signed_names) {
        auto it = headers.find(std::string(name));
        if (it == headers.end()) return {false, "signed header " + quoted_literal(name) + " absent from request"};
        canon.append(name);
        canon += ':';
        canon += collapse(it->second);
        canon += '\n';
    }
    // a signature must cover the target host and its own time
    if (std::find(signed_names.begin(), signed_names.end(), "host") == signed_names.end() ||
        std::find(signed_names.begin(), signed_names.end(), "x-amz-date") == signed_names.end())
        return {false, "host and x-amz-date must be signed"};
    canon += '\n';
    canon.append(sh_it->second);
    canon += '\n';
    canon.append(payload_hash);
    // The scope and the key chain both come from the client's credential parts, so the claimed
    // scope is the one verified.
    std::string scope = std::string(cred[1]) + "/" + std::string(cred[2]) + "/" + std::string(cred[3]) + "/aws4_request";
    std::string sts = "AWS4-HMAC-SHA256\n" + *amz_date + "\n" + scope + "\n" + qh7::sha256_hex(canon);
    std::string expected = signature(secret_key_, cred[1], cred[2], cred[3], sts);
    // The comparison is byte for byte, so upper-case hex fails.
    if (!ct_equal(expected, client_sig)) return {false, "signature mismatch"};
    return {true, "ok"};
}

}  // namespace qh7::sigv4
