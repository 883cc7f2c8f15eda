/*
 * HTTP transfers over libcurl through the lc wrappers. Response::open runs an easy handle on a
 * multi handle and pumps it on demand: first until the final answer's head is complete, then
 * checking status and range; read pumps until unread bytes exist, while on_write pauses the
 * transfer once cap bytes wait unread. A stall clock turns silence longer than stall_s into a
 * Failure. post runs a whole POST to completion with a bounded reply, checking for a stop every
 * tenth of a second.
 */
#include "http_client.hpp"
#include "common/curl_lazy.hpp"
#include "common/stop.hpp"
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qh7::http {

namespace {

std::once_flag g_init;

// libcurl's global init runs once per process, however many threads open transfers.
void global_init() {
    std::call_once(g_init, [] { lc::global_init(CURL_GLOBAL_DEFAULT); });
}

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
    return std::string(s.substr(a, b - a));
}

// The scheme of a URL, lower-cased; empty when it has none.
std::string scheme_of(const std::string& url) {
    // libcurl's URL parser splits the URL; a URL it rejects yields an empty scheme.
    CURLU* u = lc::url();
    if (!u) throw std::bad_alloc();
    std::string out;
    if (lc::url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* s = nullptr;
        if (lc::url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) {
            out = s;
            lc::free(s);
        }
    }
    lc::url_cleanup(u);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Holds the handles and the receive state that the callbacks fill and pump and read consume; the
// callbacks reach it through WRITEDATA and HEADERDATA, so it must stay at one address while the
// handle lives.
struct Response::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* hdrs = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string buf;        // bytes received, not yet read
    size_t pos = 0;         // read so far within buf
    size_t cap = 1 << 20;
    bool paused = false, done = false, body_started = false;
    bool head_end = false;  // the blank line that ends the latest answer's head was seen
    CURLcode result = CURLE_OK;
    long stall_s = 60;
    Headers headers;        // of the latest answer
    std::string reason;     // of the latest status line
    std::chrono::steady_clock::time_point last_data;

    ~Impl() {
        if (multi && easy) lc::multi_remove_handle(multi, easy);
        if (easy) lc::easy_cleanup(easy);
        if (multi) lc::multi_cleanup(multi);
        if (hdrs) lc::slist_free_all(hdrs);
    }

    // Returning CURL_WRITEFUNCTION_PAUSE makes libcurl keep this chunk and hand it over again once
    // the transfer resumes, so no bytes are lost.
    static size_t on_write(char* p, size_t sz, size_t n, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        size_t len = sz * n;
        self->body_started = true;
        size_t pending = self->buf.size() - self->pos;
        // The pause comes only once cap bytes wait unread, so one chunk can still carry buf past
        // cap: with cap 1 MiB and 1 MiB-1 pending, another 16 KiB chunk is accepted.
        if (pending >= self->cap) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // A fully read buffer is emptied; otherwise consumed bytes are cut from the front once
        // they pass half of cap, so buf does not keep growing.
        if (self->pos > 0 && self->pos == self->buf.size()) {
            self->buf.clear();
            self->pos = 0;
        } else if (self->pos > (self->cap >> 1)) {
            self->buf.erase(0, self->pos);
            self->pos = 0;
        }
        self->buf.append(p, len);
        self->last_data = std::chrono::steady_clock::now();
        return len;
    }

    static size_t on_header(char* p, size_t sz, size_t n, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        std::string_view line(p, sz * n);
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
            self->headers.clear();  // a new answer (after a redirect or 100 Continue)
            self->head_end = false;
            // The reason is everything after the second space: "HTTP/1.1 404 Not Found\r\n" gives
            // "Not Found"; a line with fewer than two spaces gives none.
            size_t s1 = line.find(' ');
            size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
            self->reason = s2 == std::string_view::npos ? std::string() : trim(line.substr(s2 + 1));
        } else if (line == "\r\n" || line == "\n") {
            // success_head in open reads this flag to know that a head is complete.
            self->head_end = true;
        } else {
            size_t c = line.find(':');
            // Lines without a colon are ignored; names and values are trimmed, and duplicates are
            // all kept in order.
            if (c != std::string_view::npos) self->headers.emplace_back(trim(line.substr(0, c)), trim(line.substr(c + 1)));
        }
        self->last_data = std::chrono::steady_clock::now();
        return sz * n;
    }

    // Runs the transfer until `want()` holds or it ends; the stall clock runs only while the
    // transfer is not held back by a full buffer.
    template <class Want>
    void pump(Want want) {
        // Time spent outside (the reader busy with what it got) is not a stall of the server.
        const auto since = std::chrono::steady_clock::now();
        while (!want() && !done) {
            // Resumes once the reader has freed room below cap; resuming can deliver data at once,
            // so want is checked straight away.
            if (paused && buf.size() - pos < cap) {
                paused = false;
                // The clock restarts here so that time spent paused never counts as a stall.
                last_data = std::chrono::steady_clock::now();
                lc::easy_pause(easy, CURLPAUSE_CONT);
                if (want()) return;
            }
            int running = 0;
            CURLMcode mc = lc::multi_perform(multi, &running);
            if (mc != CURLM_OK) throw Failure("TransferError", lc::multi_strerror(mc));
            int left = 0;
            while (CURLMsg* msg = lc::multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    result = msg->data.result;
                }
            if (done || want()) break;
            if (paused) continue;
            // Example: with stall_s 60, data last seen 70 s ago but pump entered 10 s ago, since
            // is used and there is no timeout. Silence before any head end or body byte is a
            // URLError; later it is a TransferError.
            if (std::chrono::steady_clock::now() - std::max(last_data, since) > std::chrono::seconds(stall_s))
                throw Failure(body_started || head_end ? "TransferError" : "URLError",
                              "timed out (no data for " + std::to_string(stall_s) + " s)");
            int nfds = 0;
            lc::multi_poll(multi, nullptr, 0, 250, &nfds);
        }
    }

    std::string message() const {
        // libcurl's error buffer holds the detailed text when it was filled; otherwise the generic
        // text of result is used.
        std::string m = errbuf[0] ? std::string(errbuf) : std::string(lc::easy_strerror(result));
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
        return m;
    }
};

std::unique_ptr<Response> Response::open(const Request& req) {
    // No scheme is "unknown url type"; any scheme but http and https is unsupported, and the same
    // two are imposed on redirects.
    std::string sch = scheme_of(req.url);
    if (sch != "http" && sch != "https") {
        if (sch.empty()) throw BadRequest("unknown url type: " + req.url);
        throw BadRequest("unsupported url scheme '" + sch + "': " + req.url);
    }
    global_init();
    std::unique_ptr<Response> r(new Response());
    r->impl_ = std::make_unique<Impl>();
    Impl& im = *r->impl_;
    // Both floors keep zero or negative settings usable: at least 16384 bytes and 1 s.
    im.cap = std::max<size_t>(req.buffer_bytes, 16384);
    im.stall_s = std::max<long>(req.stall_timeout_s, 1);
    im.easy = lc::easy_init();
    im.multi = lc::multi_init();
    if (!im.easy || !im.multi) throw std::bad_alloc();
    CURL* e = im.easy;
    lc::easy_setopt(e, CURLOPT_URL, req.url.c_str());
    lc::easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    lc::easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lc::easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    lc::easy_setopt(e, CURLOPT_MAXREDIRS, req.max_redirects);
    lc::easy_setopt(e, CURLOPT_CONNECTTIMEOUT, std::max<long>(req.connect_timeout_s, 1));
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when transfers run
    // in threads.
    lc::easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // With FAILONERROR off, a 4xx or 5xx answer arrives with its head, so its status and reason
    // can be reported below.
    lc::easy_setopt(e, CURLOPT_FAILONERROR, 0L);
    lc::easy_setopt(e, CURLOPT_ERRORBUFFER, im.errbuf);
    lc::easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    lc::easy_setopt(e, CURLOPT_WRITEDATA, &im);
    lc::easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    lc::easy_setopt(e, CURLOPT_HEADERDATA, &im);
    lc::easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    lc::easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    for (auto& [k, v] : req.headers) {
        std::string line = k + ": " + v;
        // On failure slist_append returns null and leaves the old list intact, so im.hdrs is
        // replaced only on success and ~Impl frees it either way.
        curl_slist* n = lc::slist_append(im.hdrs, line.c_str());
        if (!n) throw std::bad_alloc();
        im.hdrs = n;
    }
    if (im.hdrs) lc::easy_setopt(e, CURLOPT_HTTPHEADER, im.hdrs);
    std::string range;
    if (req.range) {
        // Example: {100, 199} asks "100-199", and {100, none} asks "100-", up to the end.
        range = std::to_string(req.range->first) + "-" + (req.range->second ? std::to_string(*req.range->second) : "");
        lc::easy_setopt(e, CURLOPT_RANGE, range.c_str());
    }
    lc::multi_add_handle(im.multi, e);
    im.last_data = std::chrono::steady_clock::now();
    // The head of the final answer is complete once a success head has ended, the body starts or
    // the transfer ends; whatever goes wrong after a complete success head is a failure of the body.
    auto success_head = [&] {
        long c = 0;
        return im.head_end && lc::easy_getinfo(e, CURLINFO_RESPONSE_CODE, &c) == CURLE_OK && c >= 200 && c < 300;
    };
    // Returns once a body byte arrived or a 2xx head ended; a redirect's 3xx head does not satisfy
    // success_head, so pumping continues past it.
    im.pump([&] { return im.body_started || success_head(); });
    // A finished transfer with an error fails open, unless the body had started and the error is a
    // write error, or a complete success head was seen; those leave the error for read.
    if (im.done && im.result != CURLE_OK && !(im.result == CURLE_WRITE_ERROR && im.body_started) && !success_head()) {
        if (im.result == CURLE_UNSUPPORTED_PROTOCOL) throw BadRequest(im.message());
        throw Failure("URLError", im.message());
    }
    long code = 0;
    lc::easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    r->status_ = code;
    char* eff = nullptr;
    if (lc::easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) r->url_ = eff;
    r->headers_ = im.headers;
    // Any 3xx still standing as the final answer is reported as too many redirects.
    if (code >= 300 && code < 400) throw Failure("HTTPError", "HTTP Error " + std::to_string(code) + ": too many redirects", code);
    // Codes below 200, 0 included, and 400 and up become HTTPError with the code and the status
    // line's reason.
    if (code >= 400 || code < 200)
        throw Failure("HTTPError", "HTTP Error " + std::to_string(code) + ": " + im.reason, code);
    if (req.range) {
        // Only 206 passes, with a Content-Range that starts at the asked first byte and ends
        // within the asked end: asking 100-199, "bytes 100-149/500" passes and "bytes 0-499/500"
        // fails.
        if (code != 206) throw Failure("HTTPError", "range not honoured: status " + std::to_string(code), code);
        auto cr = r->header("Content-Range");
        unsigned long long a = 0, b = 0;
        char slash = 0;
        if (!cr || std::sscanf(cr->c_str(), "bytes %llu-%llu%c", &a, &b, &slash) != 3 || slash != '/' ||
            a != req.range->first || b < a || (req.range->second && b > *req.range->second))
            throw Failure("HTTPError", "range not honoured: Content-Range " + (cr ? *cr : std::string("missing")), code);
    }
    return r;
}

Response::~Response() = default;

// Returns the first header of that name in the final answer, ignoring case; later duplicates are
// never seen.
std::optional<std::string> Response::header(std::string_view name) const {
    for (auto& [k, v] : headers_)
        if (ieq(k, name)) return v;
    return std::nullopt;
}

size_t Response::read(char* out, size_t n) {
    if (!impl_ || n == 0) return 0;
    Impl& im = *impl_;
    im.pump([&] { return im.buf.size() > im.pos; });
    size_t have = im.buf.size() - im.pos;
    // Nothing unread: the body ended if the transfer succeeded; otherwise the stored failure is
    // thrown as a TransferError, on every later read too.
    if (have == 0) {
        if (im.result != CURLE_OK) throw Failure("TransferError", im.message());
        return 0;
    }
    size_t k = std::min(n, have);
    std::memcpy(out, im.buf.data() + im.pos, k);
    im.pos += k;
    return k;
}

// Reads until read returns 0; a failure throws with the bytes read so far already in out.
void Response::read_all(std::string& out) {
    char tmp[65536];
    while (size_t k = read(tmp, sizeof tmp)) out.append(tmp, k);
}

// Dropping Impl detaches and frees the handles, which aborts any unfinished transfer; reads after
// this return 0.
void Response::close() { impl_.reset(); }

std::string get(const Request& req) {
    auto r = Response::open(req);
    std::string out;
    r->read_all(out);
    return out;
}

// ---------------------------------------------------------------- POST
namespace {

// Filled by the POST callbacks: the reply body up to cap bytes, the reason of the last status
// line, and whether cap was exceeded.
struct PostState {
    std::string body;
    std::string reason;
    size_t cap = 0;
    bool too_long = false;
    char errbuf[CURL_ERROR_SIZE] = {0};
};

size_t on_write(char* p, size_t sz, size_t n, void* ud) {
    auto* st = static_cast<PostState*>(ud);
    size_t len = sz * n;
    // A chunk that would pass cap aborts the transfer with a short write: with cap 1000 and 900
    // bytes held, a 200-byte chunk aborts it.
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
    if (line.substr(0, 5) == "HTTP/") {
        size_t a = line.find(' ');
        size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        std::string r;
        if (b != std::string_view::npos) r = std::string(line.substr(b + 1));
        while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.pop_back();
        st->reason = r;
    }
    return sz * n;
}

// A POST names its scheme by the text before "://".
std::string post_scheme_of(const std::string& url) {
    size_t c = url.find("://");
    if (c == std::string::npos) return {};
    std::string s = url.substr(0, c);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    return s;
}

}  // namespace

std::string post(const PostRequest& req) {
    std::string sch = post_scheme_of(req.url);
    if (sch.empty()) throw BadRequest("unknown url type: " + req.url);
    if (sch != "http" && sch != "https") throw BadRequest("unsupported url scheme '" + sch + "': " + req.url);
    global_init();
    CURL* e = lc::easy_init();
    if (!e) throw Failure("URLError", "cannot start an HTTP request");
    curl_slist* hdrs = nullptr;
    PostState st;
    st.cap = req.max_reply_bytes;
    // Frees the easy handle and the header list on every exit, thrown or not; hdrs is held by
    // reference, so it frees the list as last appended.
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
    lc::easy_setopt(e, CURLOPT_CONNECTTIMEOUT, std::max<long>(req.connect_timeout_s, 1));
    // Any 30 s stretch below one byte a second ends the request.
    lc::easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lc::easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(req.read_timeout_s, 1));
    lc::easy_setopt(e, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy, so req.body must stay alive until the transfer ends, which post
    // waits for; the explicit size lets the body hold NUL bytes.
    lc::easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    lc::easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    lc::easy_setopt(e, CURLOPT_ERRORBUFFER, st.errbuf);
    lc::easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    lc::easy_setopt(e, CURLOPT_WRITEDATA, &st);
    lc::easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    lc::easy_setopt(e, CURLOPT_HEADERDATA, &st);
    lc::easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // No "Expect: 100-continue" wait for small bodies of unknown servers.
    hdrs = lc::slist_append(hdrs, "Expect:");
    for (auto& [k, v] : req.headers) {
        std::string line = k + ": " + v;
        curl_slist* n = lc::slist_append(hdrs, line.c_str());
        if (!n) throw Failure("URLError", "cannot build the request headers");
        hdrs = n;
    }
    lc::easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
    // The transfer runs on a multi handle in steps of at most a tenth of a second, so that a
    // stop asked for meanwhile (common/stop.hpp) ends the request within moments.
    CURLM* multi = lc::multi_init();
    if (!multi) throw Failure("URLError", "cannot start an HTTP request");
    // MultiCleanup is declared after Cleanup, so it runs first: the easy handle leaves the multi
    // handle before it is freed.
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
        // A stop asked for ends the request here, before the next step.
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
    lc::easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    // An oversized reply is checked first because its abort is the error. Then an unsupported
    // protocol is a BadRequest, and an error after a status that is not a timeout is a
    // TransferError. Anything else is a URLError.
    if (rc != CURLE_OK) {
        std::string m = st.errbuf[0] ? std::string(st.errbuf) : std::string(lc::easy_strerror(rc));
        if (st.too_long) throw Failure("TransferError", "reply longer than " + std::to_string(st.cap) + " bytes");
        if (rc == CURLE_UNSUPPORTED_PROTOCOL) throw BadRequest(m);
        if (code != 0 && rc != CURLE_OPERATION_TIMEDOUT) throw Failure("TransferError", m);
        throw Failure("URLError", m);
    }
    // Non-2xx replies become HTTPError carrying the status and whatever body arrived.
    if (code < 200 || code > 299) {
        Failure f("HTTPError", "HTTP Error " + std::to_string(code) + ": " + st.reason, code);
        f.body = std::move(st.body);
        throw f;
    }
    return std::move(st.body);
}

}  // namespace qh7::http
