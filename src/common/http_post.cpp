/*
 * Runs one blocking POST on libcurl. It checks the scheme, configures an easy handle, then drives
 * it on a multi handle in steps of up to 100 ms, checking for a stop between steps. A PostState on
 * the stack is shared with both callbacks: on_write collects the body up to a cap, and on_header
 * keeps the reason phrase. When the transfer ends, the libcurl result, the status code and that
 * state decide between BadRequest, Failure and the returned body.
 */
#include "common/http_post.hpp"
#include "common/curl_lazy.hpp"
#include "common/stop.hpp"
#include <algorithm>
#include <cctype>
#include <mutex>

namespace qh7::http {

namespace {

// Guards libcurl's process-wide init so that concurrent first calls run it exactly once.
std::once_flag g_post_init;

struct PostState {
    std::string body;
    std::string reason;
    size_t cap = 0;
    bool too_long = false;
    // Zeroed up front so an empty first byte means libcurl left no message, and easy_strerror is
    // used instead.
    char errbuf[CURL_ERROR_SIZE] = {0};
};

size_t on_write(char* p, size_t sz, size_t n, void* ud) {
    auto* st = static_cast<PostState*>(ud);
    size_t len = sz * n;
    // Checked before appending: with cap 10, 8 bytes held and 3 arriving, 11 > 10 sets too_long.
    // Returning 0 makes libcurl fail the transfer with a write error.
    if (st->body.size() + len > st->cap) {
        st->too_long = true;
        return 0;  // aborts the transfer
    }
    st->body.append(p, len);
    return len;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 500 Internal Server Error").
size_t on_header(char* p, size_t sz, size_t n, void* ud) {
    auto* st = static_cast<PostState*>(ud);
    std::string_view line(p, sz * n);
    // Each status line overwrites the phrase, so an interim answer's is replaced by the final one.
    // "HTTP/1.1 500 Internal Server Error\r\n" gives "Internal Server Error"; a line with only one
    // space gives an empty phrase.
    if (line.substr(0, 5) == "HTTP/") {
        size_t a = line.find(' ');
        size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        std::string r;
        if (b != std::string_view::npos) r = std::string(line.substr(b + 1));
        while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.pop_back();
        st->reason = r;
    }
    // Returning anything other than the full size would abort the transfer.
    return sz * n;
}

std::string scheme_of(const std::string& url) {
    size_t c = url.find("://");
    if (c == std::string::npos) return {};
    std::string s = url.substr(0, c);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    return s;
}

}  // namespace

std::string post(const PostRequest& req) {
    std::string sch = scheme_of(req.url);
    if (sch.empty()) throw BadRequest("unknown url type: " + req.url);
    if (sch != "http" && sch != "https") throw BadRequest("unsupported url scheme '" + sch + "': " + req.url);
    std::call_once(g_post_init, [] { lc::global_init(CURL_GLOBAL_DEFAULT); });
    CURL* e = lc::easy_init();
    if (!e) throw Failure("URLError", "cannot start an HTTP request");
    curl_slist* hdrs = nullptr;
    PostState st;
    st.cap = req.max_reply_bytes;
    // Holds hdrs by reference, so the list grown further down is freed as well, even when building
    // it throws.
    struct Cleanup {
        CURL* e;
        curl_slist*& h;
        ~Cleanup() {
            lc::easy_cleanup(e);
            if (h) lc::slist_free_all(h);
        }
    } cleanup{e, hdrs};
    lc::easy_setopt(e, CURLOPT_URL, req.url.c_str());
    lc::easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    lc::easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    lc::easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Values below 1 are raised to 1 second, so zero or a negative number never reaches libcurl as
    // a time-out.
    lc::easy_setopt(e, CURLOPT_CONNECTTIMEOUT, std::max<long>(req.connect_timeout_s, 1));
    // Any 30 s stretch below one byte a second ends the request.
    lc::easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lc::easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(req.read_timeout_s, 1));
    lc::easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy these fields; req.body must outlive the transfer, which holds because
    // req outlives this call.
    lc::easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    // An explicit size lets the body hold NUL bytes and keeps libcurl from measuring it with
    // strlen.
    lc::easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    lc::easy_setopt(e, CURLOPT_ERRORBUFFER, st.errbuf);
    lc::easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    lc::easy_setopt(e, CURLOPT_WRITEDATA, &st);
    lc::easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    lc::easy_setopt(e, CURLOPT_HEADERDATA, &st);
    // The body is returned exactly as the server sent it, with no decompression.
    lc::easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // No "Expect: 100-continue" wait for small bodies of unknown servers.
    hdrs = lc::slist_append(hdrs, "Expect:");
    for (auto& [k, v] : req.headers) {
        std::string line = k + ": " + v;
        curl_slist* n = lc::slist_append(hdrs, line.c_str());
        // When an append fails, hdrs still points at the old list, which Cleanup frees.
        if (!n) throw Failure("URLError", "cannot build the request headers");
        hdrs = n;
    }
    lc::easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
    // The transfer runs on a multi handle in steps of at most a tenth of a second, so that a
    // stop asked for meanwhile (common/stop.hpp) ends the request within moments.
    CURLM* multi = lc::multi_init();
    if (!multi) throw Failure("URLError", "cannot start an HTTP request");
    // Declared after Cleanup so it is destroyed first: the easy handle leaves the multi handle
    // before easy_cleanup runs.
    struct MultiCleanup {
        CURLM* m;
        CURL* e;
        bool added = false;
        ~MultiCleanup() {
            if (added) lc::multi_remove_handle(m, e);
            lc::multi_cleanup(m);
        }
    } multi_cleanup{multi, e};
    if (lc::multi_add_handle(multi, e) != CURLM_OK) throw Failure("URLError", "cannot start an HTTP request");
    multi_cleanup.added = true;
    CURLcode rc = CURLE_OK;
    for (bool done = false; !done;) {
        // A stop throws out of post; both cleanup objects still run during unwinding.
        qh7::stop::check();
        int running = 0;
        CURLMcode mc = lc::multi_perform(multi, &running);
        if (mc != CURLM_OK) throw Failure("URLError", lc::multi_strerror(mc));
        int left = 0;
        while (CURLMsg* msg = lc::multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE) {
                done = true;
                rc = msg->data.result;
            }
        if (done) break;
        int nfds = 0;
        lc::multi_poll(multi, nullptr, 0, 100, &nfds);
    }
    long code = 0;
    // Stays 0 when no response head arrived, which the error mapping below relies on.
    lc::easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK) {
        std::string m = st.errbuf[0] ? std::string(st.errbuf) : std::string(lc::easy_strerror(rc));
        // Checked first because the abort in on_write shows up only as a generic write error.
        if (st.too_long) throw Failure("TransferError", "reply longer than " + std::to_string(st.cap) + " bytes");
        if (rc == CURLE_UNSUPPORTED_PROTOCOL) throw BadRequest(m);
        // A status line already received means the failure came during the answer, unless it was
        // the stall time-out, which is reported as URLError like a connect failure.
        if (code != 0 && rc != CURLE_OPERATION_TIMEDOUT) throw Failure("TransferError", m);
        throw Failure("URLError", m);
    }
    // With redirects off, a 3xx lands here too: a 302 becomes "HTTP Error 302: " followed by its
    // reason phrase.
    if (code < 200 || code > 299) {
        Failure f("HTTPError", "HTTP Error " + std::to_string(code) + ": " + st.reason, code);
        f.body = std::move(st.body);
        throw f;
    }
    return std::move(st.body);
}

}  // namespace qh7::http
