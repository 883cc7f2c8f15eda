/*
 * Fetches one byte range of a remote archive over HTTP and makes URLs fit to show in messages.
 * fetch_range sets its own Range in place of any the caller gave, reads the body in chunks until
 * it holds the requested length, and turns the HTTP client's failures into BadUrl, RangeRefused or
 * TransportError, passing their messages through clean so that they show the redacted URL.
 */
#include "qh7remote.hpp"
#include <algorithm>
#include <cctype>
#include "common/http_client.hpp"

namespace qh7::remote {

std::string redact(const std::string& url) {
    std::string u = url.substr(0, url.find_first_of("?#"));
    size_t s = u.find("://");
    size_t host = s == std::string::npos ? 0 : s + 3;
    size_t end = u.find('/', host);
    // Searching back only from the first '/' after the host keeps an '@' in the path from being
    // taken as user-info.
    size_t at = u.rfind('@', end == std::string::npos ? u.size() : end);
    if (at != std::string::npos && at >= host) u.erase(host, at + 1 - host);
    return u;
}

namespace {

bool ieq(const std::string& a, const char* b) {
    size_t n = a.size();
    if (n != std::char_traits<char>::length(b)) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Every occurrence of the full URL in a message replaced by its redacted form.
std::string clean(std::string msg, const std::string& url) {
    std::string r = redact(url);
    // An empty URL would be found at every position and never leave the loop, so it returns first.
    if (url.empty() || r == url) return msg;
    for (size_t p; (p = msg.find(url)) != std::string::npos;) msg.replace(p, url.size(), r);
    return msg;
}

}  // namespace

Reply fetch_range(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                  uint64_t start, uint64_t length, long timeout_s) {
    http::Request req;
    req.url = url;
    for (auto& kv : headers)
        if (!ieq(kv.first, "Range")) req.headers.push_back(kv);
    req.connect_timeout_s = timeout_s;
    req.stall_timeout_s = timeout_s;
    // The Range end is inclusive: start 100 with length 50 asks for bytes 100-149.
    req.range = std::make_pair(start, std::optional<uint64_t>(start + length - 1));
    req.buffer_bytes = size_t(std::min<uint64_t>(length, uint64_t(1) << 20));
    Reply out;
    try {
        auto r = http::Response::open(req);
        out.content_range = r->header("Content-Range");
        char tmp[65536];
        while (out.body.size() < length) {
            size_t want = size_t(std::min<uint64_t>(sizeof tmp, length - out.body.size()));
            size_t k = r->read(tmp, want);
            if (!k) break;
            out.body.append(tmp, k);
        }
        r->close();
    } catch (const http::BadRequest& e) {
        throw BadUrl(clean(e.message(), url));
    } catch (const http::Failure& f) {
        // Only a message that begins with "range not honoured" becomes RangeRefused; its text
        // carries the status and no URL.
        if (f.kind == "HTTPError" && f.message().rfind("range not honoured", 0) == 0)
            throw RangeRefused("range request not honoured (status " + std::to_string(f.status) + ")");
        throw TransportError(clean(f.message(), url));
    }
    return out;
}

}  // namespace qh7::remote
