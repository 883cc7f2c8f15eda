// The object store's HTTP service (see qh7_cloud_http.hpp).
#include "qh7_cloud_http.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>
#include <tuple>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/pool.hpp"
#include "common/sha256.hpp"
#include "common/sigv4.hpp"
#include "common/stop.hpp"
#include "servers/iceberg_bridge/iceberg_bridge.hpp"

namespace qh7::cloud {

namespace {

// The id of the request this thread answers (every reply names it, as S3's do).
thread_local std::string t_request_id;

}  // namespace

std::string json_error(std::string_view msg) {
    std::string o = "{\"error\": ";
    qh7::json::put_string_utf8(o, msg, true);
    return o + "}";
}

std::string error_xml(std::string_view scode, std::string_view msg) {
    std::string x = qh7::httpd::xml_error(scode, msg);
    const std::string_view end = "</Error>";
    x.insert(x.size() - end.size(), "<RequestId>" + qh7::httpd::xml_escape(t_request_id) + "</RequestId>");
    return x;
}

namespace {

using qh7::httpd::Connection;
using qh7::httpd::Headers;

// The most block encoders an encoding child runs: the blocks of a table keep three busy, and
// each one more adds its match-finder tables.
constexpr unsigned MAX_CHILD_THREADS = 3;

bool loopback_client(const Connection& c) {
    return c.request().client_host == "127.0.0.1" || c.request().client_host == "::1";
}


std::string new_request_id() {
    static std::atomic<uint64_t> serial{0};
    static const uint64_t boot = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                 (uint64_t(::getpid()) << 40);
    uint64_t v = boot + 0x9E3779B97F4A7C15ull * (++serial);
    v ^= v >> 31;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", (unsigned long long)v);
    return buf;
}

void reply(Connection& c, int code, std::string_view body = {}, std::string_view ctype = "application/xml",
           const Headers& hs = {}, bool include = true) {
    c.send_response(code);
    c.send_header("Content-Type", ctype);
    c.send_header("Content-Length", std::to_string(body.size()));
    if (!t_request_id.empty()) c.send_header("x-amz-request-id", t_request_id);
    for (auto& [k, v] : hs) c.send_header(k, v);
    c.end_headers(include && !c.head_request() ? body : std::string_view{});
}

void reply_json_text(Connection& c, int code, const std::string& json) { reply(c, code, json, "application/json"); }

void s3_error(Connection& c, int code, std::string_view scode, std::string_view msg, const Headers& hs = {}) {
    reply(c, code, error_xml(scode, msg), "application/xml", hs);
}

void denied(Connection& c, std::string_view reason) { s3_error(c, 403, "AccessDenied", reason); }

// A key the store cannot keep as written.
void bad_key(Connection& c) { s3_error(c, 400, "InvalidArgument", "invalid key"); }

// A single-part object's entity tag: the MD5 of its bytes, quoted.
std::string etag_of(std::string_view md5_hex) { return "\"" + std::string(md5_hex) + "\""; }

class CloudHandler final : public qh7::httpd::Handler {
public:
    explicit CloudHandler(std::shared_ptr<Service> sv) : sv_(std::move(sv)) {}
    bool serves(std::string_view m) const override {
        return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "POST";
    }

    // The head is judged before any body byte is taken: the framing and size, then for an S3
    // request the Host rule and the signature, for "/sql" its bearer token. Only a request that
    // passes gets its "100 Continue" and has its body read; the body is then held to the payload
    // hash the signature covers.
    void handle(Connection& c) override {
        t_request_id = new_request_id();
        const auto& rq = c.request();
        const std::string& method = rq.method;
        Route r = route_of(rq, sv_->cfg.bucket, sv_->store.root);
        bool s3 = r.op != Op::TICKER && r.op != Op::SQL && r.op != Op::SQL_METHOD;
        std::string body;
        // Bodies of other methods are not read: the server layer closes the connection after the
        // reply when one was declared.
        if (method == "PUT" || method == "POST") {
            auto refuse = [&](int code, const char* scode, const char* msg) {
                c.close_connection = true;  // the declared body stays unread
                s3_error(c, code, scode, msg);
            };
            BodyPlan plan = plan_body(rq, sv_->cfg.max_put_body);
            if (plan.status) return refuse(plan.status, plan.code, plan.message);
            // A refusal of the head leaves the body unread (the server layer then closes).
            if (s3 && !head_ok(c, method, r)) return;
            if (r.op == Op::SQL && !sql_access(c)) return;
            // A large upload needs a place among those that may hold a body before its body is
            // taken (it then waits for an encode slot); none in time: 503 SlowDown. Small ones
            // only wait for a slot.
            if (r.op == Op::PUT && plan.length >= sv_->cfg.spawn_bytes) {
                EncodeGate& g = sv_->store.gate();
                if (!g.admit(g.closed() ? 0 : sv_->cfg.encode_wait_s)) {
                    c.close_connection = true;
                    return s3_error(c, 503, "SlowDown", g.closed() ? "the service is stopping" : "Please reduce your request rate.",
                                    {{"Retry-After", "5"}});
                }
                admitted_ = &g;
            }
            // Read also when empty: that sends the "100 Continue" a client may be waiting for.
            body = c.read_body_short(size_t(plan.length));
            if (int64_t(body.size()) < plan.length) return refuse(400, "IncompleteBody", "body");
            if (!body_digests_ok(rq.headers, body))
                return s3_error(c, 400, "BadDigest", "the body does not match the digest stated for it");
        } else if (s3 && !head_ok(c, method, r)) {
            return;
        }
        struct Done {
            CloudHandler* h;
            bool trim;
            ~Done() {
                h->slot_ = SlotHold();
                if (h->admitted_) h->admitted_->unadmit();
                h->admitted_ = nullptr;
                // what a large request took goes back to the system once it is done
                if (trim || h->trim_) malloc_trim(0);
                h->trim_ = false;
            }
        } done{this, body.size() >= (size_t(1) << 20)};
        route(c, r, body, method != "HEAD");
    }

    // A request whose work failed unexpectedly (the server has logged it): S3's InternalError.
    void failed(Connection& c) override {
        c.close_connection = true;
        // work that the service's stop (Ctrl-C, SIGTERM) cut short
        if (qh7::stop::requested() || sv_->store.gate().closed())
            return s3_error(c, 503, "SlowDown", "the service is stopping", {{"Retry-After", "5"}, {"Connection", "close"}});
        s3_error(c, 500, "InternalError", "We encountered an internal error. Please try again.", {{"Connection", "close"}});
    }

private:
    std::shared_ptr<Service> sv_;
    SlotHold slot_;  // the encode slot of the request under way
    EncodeGate* admitted_ = nullptr;  // the gate that admitted the upload under way
    bool trim_ = false;  // the request under way held much memory

    static std::string lower(std::string s) {
        for (auto& ch : s) ch = char(std::tolower((unsigned char)ch));
        return s;
    }
    bool host_ok(const Connection& c) const { return qh7::httpd::loopback_host(c.request().header("Host").value_or("")); }

    // The checks of an S3 request that need no body: the Host rule without keys, the signature
    // with them. false when it has answered.
    bool head_ok(Connection& c, const std::string& method, const Route& r) {
        if (!bool(sv_->hooks.verify) && !host_ok(c)) return denied(c, "bad Host header"), false;
        return verify_head(c, method, r.raw_path, r.raw_query);
    }

    void route(Connection& c, Route& r, std::string& body, bool include) {

        if (r.op == Op::TICKER) return ticker(c, r.raw_path);
        if (r.op == Op::SQL_METHOD) return reply_json_text(c, 405, "{\"error\": \"POST /sql\"}");
        if (r.op == Op::SQL) return sql(c, body);
        if (!payload_ok(c, body)) return;
        switch (r.op) {
            case Op::NO_BUCKET: return s3_error(c, 404, "NoSuchBucket", r.text);
            case Op::NOT_IMPLEMENTED:
                if (r.text == "uploads" || r.text == "uploadId" || r.text == "partNumber")
                    return s3_error(c, 501, "NotImplemented",
                                    "multipart uploads are not supported; raise the client's multipart threshold above "
                                    "the object size (at most " + std::to_string(sv_->cfg.max_put_body >> 20) + " MiB)");
                return s3_error(c, 501, "NotImplemented", r.text);
            case Op::LIST: return list(c, r.query);
            case Op::DELETE_MANY: return delete_objects(c, body);
            case Op::BAD_KEY: return bad_key(c);
            case Op::CREATE_BUCKET: return reply(c, 200, {}, "application/xml", {{"Location", "/" + sv_->cfg.bucket}});
            case Op::SELECT: return select(c, r.key, body);
            case Op::COPY: return copy(c, r.key, body);
            case Op::PUT: return put(c, r.key, body);
            case Op::DELETE: return del(c, r.key);
            case Op::GET: return get(c, r.key, include);
            default: return s3_error(c, 405, "MethodNotAllowed", r.text);
        }
    }

    void ticker(Connection& c, const std::string& raw_path) {
        if (!loopback_client(c)) return denied(c, "ticker is loopback-only");
        if (!host_ok(c)) return denied(c, "bad Host header");
        if (raw_path != "/_qh7/stats") return s3_error(c, 404, "NoSuchKey", raw_path);
        Store& s = sv_->store;
        Counters v = s.counters();
        size_t objects = list_keys(s.root, "").size();
        double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::string o = "{";
        for (size_t i = 0; i < N_COUNTERS; ++i) o += std::string(i ? ", " : "") + "\"" + COUNTER_NAMES[i] + "\": " + std::to_string(v[i]);
        int64_t saved = int64_t(v[SQL_BLOCK_BYTES]) - int64_t(v[SQL_BYTES_READ]);
        o += ", \"objects\": " + std::to_string(objects) + ", \"uptime_s\": " + std::to_string(int64_t(now - s.t0)) +
             ", \"pushdown_bytes_saved\": " + std::to_string(saved < 0 ? 0 : saved) + "}";
        reply_json_text(c, 200, o);
    }

    // The bearer token of "/sql" (or, without one, the loopback rule); false when it has answered.
    bool sql_access(Connection& c) {
        if (sv_->cfg.token) {
            std::string got = c.request().header("Authorization").value_or("");
            if (!qh7::sigv4::ct_equal(got, "Bearer " + *sv_->cfg.token))
                return reply_json_text(c, 401, json_error("missing or invalid bearer token")), false;
        } else {
            if (!loopback_client(c)) return reply_json_text(c, 401, json_error("missing or invalid bearer token")), false;
            if (!host_ok(c)) return reply(c, 403, json_error("bad Host header"), "application/json"), false;
        }
        return true;
    }

    void sql(Connection& c, const std::string& body) {
        if (!sql_access(c)) return;
        auto [code, out] = sv_->hooks.sql(body);
        reply_json_text(c, code, out);
    }

    // The signature of the request head (no body needed). false when it has answered.
    bool verify_head(Connection& c, const std::string& method, const std::string& raw_path,
                     const std::string& raw_query) {
        if (!sv_->hooks.verify) return true;
        std::map<std::string, std::string> hs;
        for (auto& [k, v] : c.request().headers) hs[lower(k)] = v;
        std::string reason;
        // Header bytes above 0x7f (a user metadata value) are signed by clients in one of two
        // ways: as the characters the bytes are in Latin-1 (Python's clients, which send a text
        // as Latin-1 and sign its UTF-8), or as the bytes themselves (Go's, curl). A mismatch
        // with the first reading is tried with the second.
        bool high = false;
        for (auto& [k, v] : hs)
            for (char ch : v) high = high || (unsigned char)ch >= 0x80;
        bool ok = false;
        for (int as_bytes = 0; as_bytes < (high ? 2 : 1) && !ok; ++as_bytes) {
            auto verdict = sv_->hooks.verify(method, raw_path, raw_query, hs, as_bytes);
            ok = verdict.first;
            if (!ok && !as_bytes) reason = verdict.second;
            if (reason != "signature mismatch") break;
        }
        if (!ok) {
            denied(c, reason);
            return false;
        }
        return true;
    }

    // The body against the payload hash the signature covers. false when it has answered.
    bool payload_ok(Connection& c, const std::string& body) {
        if (!sv_->hooks.verify) return true;
        std::string claimed = "UNSIGNED-PAYLOAD";
        for (auto& [k, v] : c.request().headers)
            if (lower(k) == "x-amz-content-sha256") claimed = v;  // the last one, as the verifier reads them
        if (claimed == "UNSIGNED-PAYLOAD" || claimed.empty() || claimed == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") return true;
        if (qh7::sha256_hex(body) != claimed) {
            denied(c, "payload hash mismatch");
            return false;
        }
        return true;
    }

    void list(Connection& c, const std::vector<std::pair<std::string, std::string>>& q) {
        auto find = [&](const char* n) -> const std::string* {
            for (auto& kv : q)
                if (kv.first == n) return &kv.second;
            return nullptr;
        };
        if (find("location")) return reply(c, 200, location_xml(sv_->cfg.region));
        ListRequest lr;
        auto decoded = [&](const char* n) { return find(n) ? qh7::httpd::percent_decode(*find(n)) : std::string(); };
        lr.prefix = decoded("prefix");
        std::string mk = find("max-keys") ? *find("max-keys") : "1000";
        int64_t max_keys = 0;
        bool parsed = qh7::httpd::parse_decimal(mk, max_keys, true);
        max_keys = std::clamp<int64_t>(max_keys, 0, 1000);
        if (!parsed) return s3_error(c, 400, "InvalidArgument", "max-keys");
        lr.max_keys = max_keys;
        lr.delimiter = decoded("delimiter");
        if (find("encoding-type")) {
            if (decoded("encoding-type") != "url")
                return s3_error(c, 400, "InvalidArgument", "Invalid Encoding Method specified in Request");
            lr.url_encoded = true;
        }
        lr.v2 = find("list-type") && *find("list-type") == "2";
        if (lr.v2) {
            lr.token = decoded("continuation-token");
            lr.start_after = decoded("start-after");
            if (!lr.token.empty()) {
                if (!parse_list_token(lr.token, lr.after))
                    return s3_error(c, 400, "InvalidArgument", "The continuation token provided is incorrect");
            } else {
                lr.after = lr.start_after;
            }
        } else {
            lr.marker = decoded("marker");
            lr.after = lr.marker;
        }
        const std::string& prefix = lr.prefix;
        std::vector<std::string> keys = list_keys(sv_->store.root, prefix);
        ListPage page = list_page(keys, lr);
        keys = page.keys;
        std::vector<ListEntry> rows;
        size_t i = 0;
        for (; i < keys.size(); ++i) {
            std::string md5, size = "0";
            int64_t ts = 0;
            try {
                Meta m;
                if (sv_->store.meta(keys[i], m) && m.object) {
                    md5 = m.md5.value_or("");
                    size = m.orig_text.value_or("0");
                    ts = m.ts.value_or(0);
                    // a record written before records held the MD5: hashed once, then recorded
                    if (!is_hex_digest(md5, 32)) md5 = sv_->store.md5_of_object(keys[i]);
                }
            } catch (const qh7::httpd::ConnectionLost&) {
                throw;
            } catch (const std::exception& e) {
                // One unreadable object must not take the whole listing with it.
                log_line("qh7-cloud: " + keys[i] + " left out of the listing: " + e.what());
                continue;
            }
            rows.push_back(ListEntry{keys[i], md5, size, stored_time(keys[i], ts)});
        }
        reply(c, 200, list_xml(sv_->cfg.bucket, lr, rows, page));
    }

    // When an object was stored: its record's time (whole seconds), else its archive's
    // modification time. An archive placed within the record's second gives that second's
    // fraction, so a listing never dates an object before the file it was uploaded from.
    double stored_time(const std::string& key, int64_t ts) const {
        double mt = -1;
        try {
            if (!mtime_of(key_path(sv_->store.root, key, QH7_SUFFIX), mt)) mt = -1;
        } catch (const qh7::ValueError&) {
        }
        if (ts <= 0) return mt < 0 ? 0 : mt;
        return mt >= double(ts) && mt < double(ts) + 1 ? mt : double(ts);
    }

    static void log_line(const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

    enum Outcome { STORED, DENIED, VERIFY, PENDING };

    // Runs the encode `f`: STORED when it ends, VERIFY for the pipeline's refusal and its
    // errors, DENIED for a value it refuses; nothing was stored then.
    Outcome encode_outcome(const std::function<void()>& f) {
        switch (sv_->store.encode_outcome(f)) {
            case Refusal::VERIFY: return VERIFY;
            case Refusal::DENIED: return DENIED;
            default: return STORED;
        }
    }

    // The verified write of one object in this thread; `r` gets the stored record. `ctype` is
    // the header's text (Latin-1); the record holds it as UTF-8.
    Outcome store_here(const std::string& key, std::string_view data, const std::string& ctype, Record& r,
                       const ObjectHeaders& headers = {}) {
        std::string ct;
        for (unsigned char ch : ctype) {
            if (ch < 0x80) {
                ct += char(ch);
            } else {
                ct += char(0xC0 | (ch >> 6));
                ct += char(0x80 | (ch & 0x3F));
            }
        }
        return encode_outcome([&] { r = sv_->store.put(key, data, ct, false, headers); });
    }

    static Headers stored_headers(const Record& r) {
        return {{"ETag", etag_of(r.md5)},
                {"x-qh7-sha256", r.sha256},
                {"x-qh7-codec", r.codec},
                {"x-qh7-original-bytes", std::to_string(r.orig_bytes)},
                {"x-qh7-compressed-bytes", std::to_string(r.compressed_bytes)},
                {"x-qh7-ratio", qh7::json::repr_double(r.ratio)}};
    }

    // Refusal of a write that stored nothing; false when the write succeeded.
    bool refused(Connection& c, Outcome o) {
        if (o == DENIED) return bad_key(c), true;
        if (o == VERIFY) return s3_error(c, 422, "VerifyFailed", "compressed object failed byte-exact verification"), true;
        return false;
    }

    // The preconditions of a write, "If-Match" and "If-None-Match" (entity tags or "*"), against
    // the object the key holds now: 0 when the write may go on, 412 when one fails. Called under
    // the key's lock for the answer that counts (and once before the encode, to fail early).
    // The object's tag is its MD5; the tag the store gave before its records held one (the
    // first 32 hex digits of the SHA-256) names the same object and matches too.
    static int preconditions(const qh7::httpd::Request& rq, const std::string& path, const std::string& mpath) {
        return preconditions(rq.header("If-Match"), rq.header("If-None-Match"), path, mpath);
    }
    static int preconditions(const std::optional<std::string>& im, const std::optional<std::string>& inm,
                             const std::string& path, const std::string& mpath) {
        if (!im && !inm) return 0;
        bool exists = is_regular(path);
        std::string md5, sha;  // the current object's digests, from its record
        if (exists) {
            try {
                std::string side = read_file(mpath);
                md5 = sidecar_hex(side, "md5", 32);
                sha = sidecar_hex(side, "sha256", 64).substr(0, 32);
            } catch (const qh7::Error&) {
            }
        }
        return precondition_status(im, inm, exists, md5, sha);
    }

    // A record written before records held the MD5 gets it before a tag is compared with it
    // (one decode of the object, once).
    void md5_for_preconditions(const qh7::httpd::Request& rq, const std::string& key, const Placement& p) {
        auto tagged = [](const std::optional<std::string>& h) { return h && h->find('"') != std::string::npos; };
        if (!tagged(rq.header("If-Match")) && !tagged(rq.header("If-None-Match"))) return;
        md5_for_tags(key, p.path, p.mpath);
    }
    void md5_for_tags(const std::string& key, const std::string& path, const std::string& mpath) {
        if (!is_regular(path)) return;
        try {
            if (!sidecar_hex(read_file(mpath), "md5", 32).empty()) return;
        } catch (const qh7::Error&) {
            return;
        }
        try {
            sv_->store.md5_of_object(key);
        } catch (const qh7::Error&) {
        } catch (const std::runtime_error&) {  // a decode that failed: the tags are compared without it
        }
    }

    static void precondition_failed(Connection& c, int code, const std::string& key) {
        if (code == 404) return s3_error(c, 404, "NoSuchKey", key);
        s3_error(c, 412, "PreconditionFailed", PRECONDITION_FAILED_TEXT);
    }

    // A write refused because its files would collide on disk with another key's.
    static void key_conflict(Connection& c, const KeyConflict& e) {
        s3_error(c, 409, "KeyConflict",
                 e.other.ends_with("/") ? "the key's files would collide on disk with those of the keys under '" + e.other + "'"
                                        : "the key's files would collide on disk with those of the key '" + e.other + "'");
    }

    static void metadata_too_large(Connection& c) {
        s3_error(c, 400, "MetadataTooLarge", "Your metadata headers exceed the maximum allowed metadata size (" +
                                                 std::to_string(MAX_USER_META) + " bytes).");
    }

    // An encode given up: a client that went away gets nothing, a superseded upload 409, one
    // cut short by the service's stop 503.
    static void cancelled(Connection& c, CancelWhy why) {
        if (why == CLIENT_GONE) throw qh7::httpd::ConnectionLost();
        if (why == SUPERSEDED)
            return s3_error(c, 409, "OperationAborted", "superseded by a later upload of the same key");
        c.close_connection = true;
        s3_error(c, 503, "SlowDown", "the service is stopping", {{"Retry-After", "5"}});
    }

    // Keeps a client whose reply takes long: interim replies every sv_->cfg.keepalive_s, and a peer
    // that closed its connection cancels the job (one that only half-closed its side still reads
    // and keeps it: a closed one answers an interim reply with a reset). Call every few tens of
    // milliseconds.
    struct Watch {
        double next_keep, probed = 0;
    };
    static double mono_now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void watch_client(Connection& c, EncodeJob& job, Watch& w) {
        if (job.cancelled()) return;
        double now = mono_now();
        auto interim = [&] {
            try {
                return c.send_continue();
            } catch (const qh7::httpd::ConnectionLost&) {
                job.cancel(CLIENT_GONE);
                return true;
            }
        };
        auto ps = c.peer_state();
        if (ps == Connection::FAILED) {
            job.cancel(CLIENT_GONE);
        } else if (ps == Connection::HALF_CLOSED && (!w.probed || now - w.probed > 2)) {
            if (!interim()) job.cancel(CLIENT_GONE);  // no probe to an HTTP/1.0 peer
            w.probed = now;
        } else if (now >= w.next_keep) {
            interim();
            w.next_keep = now + sv_->cfg.keepalive_s;
        }
    }

    // An encode slot for the upload: waits until one comes free, keeping its client (`c`; none
    // once the upload has been answered); false when the job was cancelled meanwhile (the service
    // stops, the client went, a later upload) or, with a client, when `answer_by` (steady clock)
    // came first (`late`).
    bool wait_for_slot(Connection* c, EncodeJob& job, bool supersedable, uint64_t cost, double answer_by, bool& late) {
        EncodeGate& g = sv_->store.gate();
        Watch w{mono_now() + sv_->cfg.keepalive_s};
        late = false;
        while (!g.acquire(0.05, cost)) {
            if (g.closed()) job.cancel(STOPPING);
            if (c) watch_client(*c, job, w);
            if (job.cancelled() && (supersedable || job.cancelled() != SUPERSEDED)) return false;
            if (c && mono_now() >= answer_by) {
                late = true;
                return false;
            }
        }
        slot_ = SlotHold(&g, cost);
        return true;
    }

    // Starts the encode of the staged upload in a child process with `threads` block encoders.
    // The child loads only the pipeline and this library's encoder module (not this module with
    // the gateways it binds).
    void spawn_encoder(EncodeJob& job, Staged& st, unsigned threads) {
        std::vector<std::string> argv = {
            sv_->cfg.python, "-c",
            "import sys, importlib.util as u; s = u.spec_from_file_location('qh7_cloud_encoder', sys.argv[1]); "
            "m = u.module_from_spec(s); s.loader.exec_module(m); sys.exit(m._encode_child(sys.argv[2], sys.argv[3]))",
            sv_->cfg.library, st.stage, st.digest};
        std::string n = std::to_string(threads);
        std::lock_guard lk(job.mu);
        if (job.cancelled()) return;  // the caller sees the cancel
        // made in the staging folder: what the pipeline leaves in its temporary folder goes
        // with the staging folder
        job.pid = spawn_child(argv, st.stage, st.stage + "/err",
                                  {{"QH7_ENCODE_WORKERS", n}, {"QH7_DECODE_WORKERS", n}});
    }

    // Waits for the encoding child, watched: a cancel kills it; with a client (`c`), one that
    // closes its connection cancels it and a long encode keeps it waiting with interim replies
    // until `answer_by`, when PENDING comes back (the child runs on). STORED: proven (or the job
    // was cancelled, which the caller tells); VERIFY, DENIED: the encode refused the object.
    Outcome await_encoder(Connection* c, EncodeJob& job, Staged& st, double answer_by) {
        Watch w{mono_now() + sv_->cfg.keepalive_s};
        int status = -1;
        for (;;) {
            {
                std::lock_guard lk(job.mu);
                if (job.pid < 0) return STORED;  // never started: cancelled
                status = child_status(job.pid, false);
                if (status >= 0) {
                    job.pid = -1;
                    break;
                }
            }
            if (c) {
                watch_client(*c, job, w);
                if (!job.cancelled() && mono_now() >= answer_by) return PENDING;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        if (job.cancelled()) return STORED;
        if (status == 3) return VERIFY;
        if (status == 4) return DENIED;
        if (status != 0) {
            std::string err;
            try {
                err = read_file(st.stage + "/err");
            } catch (const qh7::Error&) {
            }
            while (!err.empty() && err.back() == '\n') err.pop_back();
            size_t nl = err.rfind('\n');
            if (nl != std::string::npos) err = err.substr(nl + 1);
            throw std::runtime_error("the encoder of an upload ended with status " + std::to_string(status) +
                                     (err.empty() ? "" : ": " + err));
        }
        st.domain = read_file(st.stage + "/domain");
        st.comp = file_size(st.tmp);
        return STORED;
    }

    // An upload: staged, encoded (by a child process when it is large), proven and placed, unless
    // a later upload of the key supersedes it, its client goes away, the service stops, or a
    // precondition fails under the key's lock. An upload whose encode has not ended (or, every
    // slot being taken, not begun) sv_->cfg.answer_s after its body arrived is stored at once in the
    // quick archive and answered; its encode goes on and
    // takes the quick archive's place when it ends (answer_then_finish).
    void put(Connection& c, const std::string& key, std::string& body) {
        const auto& rq = c.request();
        Upload u;
        u.ctype = rq.header("Content-Type").value_or("application/octet-stream");
        if (!object_headers_of(rq, u.headers)) return metadata_too_large(c);
        u.answer = [](Connection& c, const Record& r, bool close) {
            Headers hs = stored_headers(r);
            if (close) hs.push_back({"Connection", "close"});
            reply(c, 200, {}, "application/xml", hs);
        };
        upload(c, key, body, u);
    }

    // What an upload stores besides its bytes, whether the request's conditions apply to it, and
    // how it is answered once stored (`close`: the connection ends after the answer).
    struct Upload {
        std::string ctype;
        ObjectHeaders headers;
        bool conditions = true;
        std::function<void(Connection&, const Record&, bool close)> answer;
    };

    void upload(Connection& c, const std::string& key, std::string& body, Upload& u) {
        const auto& rq = c.request();
        Store& s = sv_->store;
        Placement p;
        try {
            p = s.place_for(key, u.ctype, u.headers);
        } catch (const qh7::ValueError&) {
            return bad_key(c);
        } catch (const KeyConflict& e) {
            return key_conflict(c, e);
        }
        auto conditions = [&] { return u.conditions ? preconditions(rq, p.path, p.mpath) : 0; };
        if (u.conditions) md5_for_preconditions(rq, key, p);
        if (int pc = conditions()) return precondition_failed(c, pc, key);
        std::shared_ptr<EncodeJob> job = s.gate().enter(p.path);
        GateLeave leave{s.gate(), job};
        Cleanup guard;
        Staged st;
        s.stage_bytes(st, body);
        guard.paths.push_back(st.stage);
        std::string().swap(body);  // the staged file holds it now
        // The answer is due sv_->cfg.answer_s after the body has arrived.
        double answer_by = mono_now() + sv_->cfg.answer_s;
        // A small upload's encode runs here, briefly, to its end: it is not given up (a later
        // upload of the key simply lands after it, and stop() waits for it).
        bool in_child = int64_t(st.orig) >= sv_->cfg.spawn_bytes;
        if (in_child) malloc_trim(0);  // the body's memory goes back while the child encodes
        // A large upload's encoder threads: a table gets as many as its share of the memory
        // holds; anything else one, so that its RAW candidate (one xz stream over the whole object)
        // is made after the structured one and stops at its length. It waits until the encodes
        // under way leave room in the budget for its estimated peak.
        unsigned threads = 1;
        uint64_t cost = in_process_cost(st.orig);
        if (in_child) {
            EncodeGate& g = s.gate();
            bool table = s.pipeline().is_table(st.in);
            if (table) {
                uint64_t allowance = encode_allowance(st.orig, g.budget() / g.slots(), encode_peak(st.orig, 1, false));
                threads = encode_threads(st.orig, allowance, std::min(qh7::encode_workers(), MAX_CHILD_THREADS));
            }
            cost = encode_peak(st.orig, threads, !table);
        }
        bool late = false;
        // (a small upload that finds every slot taken by long encodes is answered in time too:
        // its encode then runs in a child after the answer)
        if (!wait_for_slot(&c, *job, in_child, cost, answer_by, late) && !late)
            return cancelled(c, job->cancelled());
        Outcome o = STORED;
        if (late) {
            o = PENDING;
        } else if (in_child) {
            spawn_encoder(*job, st, threads);
            o = await_encoder(&c, *job, st, answer_by);
        } else {
            o = encode_outcome([&] { s.encode_staged(st); });
        }
        if (in_child && job->cancelled()) return cancelled(c, job->cancelled());
        if (o == PENDING) return answer_then_finish(c, p, st, *job, threads, cost, !late, u, conditions);
        if (refused(c, o)) return;
        Record r;
        int code = 0;
        try {
            code = s.commit_staged(p, st, r, [&] {
                if (in_child && job->cancelled()) return -1;
                return conditions();
            });
        } catch (const KeyConflict& e) {
            return key_conflict(c, e);
        }
        if (code == -1) return cancelled(c, job->cancelled());
        if (code) return precondition_failed(c, code, key);
        u.answer(c, r, false);
    }

    // A large upload whose best encode has not ended in time: its bytes are stored at once in the
    // quick archive (write_fast_archive), proven by the pipeline's decode and placed durably,
    // and the client is answered (its connection then ends, as this thread goes on). The best
    // encode then runs to its end (`spawned`: it runs already) and, proven, takes the quick
    // archive's place, unless the key was written or removed meanwhile: the object's bytes, tag,
    // digest, time and headers stay what they were; its record gains the codec and size.
    void answer_then_finish(Connection& c, Placement& p, Staged& st, EncodeJob& job, unsigned threads,
                            uint64_t cost, bool spawned, Upload& u, const std::function<int()>& conditions) {
        Store& s = sv_->store;
        Staged quick = st;
        quick.tmp = st.stage + "/quick.qh7";
        quick.chk = st.stage + "/quickchk";
        quick.domain = "raw";
        Outcome o = STORED;
        try {
            write_fast_archive_checked(quick, job);
        } catch (const qh7::RuntimeError& e) {
            if (e.message() == "verify_failed") o = VERIFY;
            else if (job.cancelled()) return cancelled(c, job.cancelled());
            else throw;
        }
        if (job.cancelled()) return cancelled(c, job.cancelled());
        if (refused(c, o)) return;
        Record r;
        FileSig placed;
        int code = 0;
        try {
            code = s.commit_staged(
                p, quick, r,
                [&] {
                    if (job.cancelled()) return -1;
                    return conditions();
                },
                &placed);
        } catch (const KeyConflict& e) {
            return key_conflict(c, e);
        }
        if (code == -1) return cancelled(c, job.cancelled());
        if (code) return precondition_failed(c, code, p.keyb);
        std::string record_text = sidecar_json(r);
        u.answer(c, r, true);
        // from here on nobody waits for this thread: the best encode, then the swap
        if (!spawned) {
            bool late = false;
            if (!wait_for_slot(nullptr, job, true, cost, INFINITY, late)) return;
            spawn_encoder(job, st, threads);
        }
        Outcome best = await_encoder(nullptr, job, st, INFINITY);
        if (job.cancelled()) return;
        if (best != STORED) {
            log_line("qh7-cloud: " + p.keyb + " stays in its quick archive: its encode refused it");
            return;
        }
        Record nr = r;
        nr.compressed_bytes = st.comp;
        nr.ratio = ratio_of(st.orig, st.comp);
        nr.codec = st.domain;
        if (swap_in(job, p.path, p.mpath, placed, record_text, sidecar_json(nr), st.tmp) && s.pipeline().changed)
            s.pipeline().changed(p.keyb);
    }

    // The best archive (`tmp`) takes the quick archive's place, when the key still holds the very
    // archive and record that were placed (a write or delete since wins); true when it did.
    bool swap_in(EncodeJob& job, const std::string& path, const std::string& mpath, const FileSig& placed,
                 const std::string& record_text, const std::string& new_text, const std::string& tmp) {
        Store& s = sv_->store;
        KeyLock kl(s.key_locks(), path);
        FileSig now;
        std::string text;
        try {
            text = read_file(mpath);
        } catch (const qh7::Error&) {
            return false;
        }
        if (job.cancelled() || !file_sig(path, now) || !(now == placed) || text != record_text) return false;
        s.place_files(tmp, path, mpath, [&] { return new_text; });
        return true;
    }

public:
    // The objects that an earlier run left in their quick archive (stopped before their best
    // encode ended) get that encode now, one at a time as slots come free, on a thread of their
    // own that ends when the service stops. An object written, removed or being written meanwhile
    // is left as it is.
    void finish_left_over() {
        Store& s = sv_->store;
        for (const std::string& key : list_keys(s.root, "")) {
            if (s.gate().closed()) return;
            try {
                finish_one(key);
            } catch (const qh7::httpd::ConnectionLost&) {
                return;  // the interpreter ends
            } catch (const std::exception& e) {
                if (!s.gate().closed()) log_line("qh7-cloud: " + key + " stays in its quick archive: " + e.what());
            }
        }
    }

private:
    void finish_one(const std::string& key) {
        Store& s = sv_->store;
        std::string path, mpath, text;
        try {
            path = key_path(s.root, key, QH7_SUFFIX);
            mpath = key_path(s.root, key, META_SUFFIX);
            text = read_file(mpath);
        } catch (const qh7::Error&) {
            return;
        }
        FileSig placed;
        std::string sha = sidecar_hex(text, "sha256", 64);
        if (!sidecar_is_quick(text) || sha.empty() || !file_sig(path, placed)) return;
        std::shared_ptr<EncodeJob> job = s.gate().enter(path);  // a later upload supersedes it
        GateLeave leave{s.gate(), job};
        Cleanup guard;
        Staged st;
        st.name(make_staging(s.work().use(), "put"));
        guard.paths.push_back(st.stage);
        st.digest = sha;
        if (!read_fast_archive(path, st.in,
                                   [&] { return !job->cancelled() && !s.gate().closed() && !qh7::stop::requested(); }))
            return;
        st.orig = file_size(st.in);
        uint64_t cost = encode_peak(st.orig, 1, true);
        bool late = false;
        if (!wait_for_slot(nullptr, *job, true, cost, INFINITY, late)) return;
        spawn_encoder(*job, st, 1);
        Outcome best = await_encoder(nullptr, *job, st, INFINITY);
        slot_ = SlotHold();
        if (job->cancelled() || best != STORED) return;
        std::string now = sidecar_with_encode(text, st.comp, ratio_of(st.orig, st.comp), st.domain);
        if (!now.empty()) swap_in(*job, path, mpath, placed, text, now, st.tmp);
    }

    // The quick archive of a staged upload, proven: the pipeline decodes it back and the bytes
    // must be the upload's (RuntimeError "verify_failed" otherwise). A cancel of the job ends it.
    void write_fast_archive_checked(Staged& q, EncodeJob& job) {
        write_fast_archive(q.in, q.tmp, [&] { return !job.cancelled() && !qh7::stop::requested(); });
        q.comp = file_size(q.tmp);
        sv_->store.pipeline().decode(q.tmp, q.chk, true);
        if (qh7::sha256_file_hex(q.chk) != q.digest) throw qh7::RuntimeError("verify_failed");
        remove_file(q.chk);
    }

    // CopyObject: the source object's bytes are read back and written under the new key through
    // the same verified write as an upload, so a copy is proven byte-exact before it answers.
    void copy(Connection& c, const std::string& key, const std::string& body) {
        const auto& rq = c.request();
        if (!body.empty()) return s3_error(c, 400, "InvalidRequest", "a copy request carries no body");
        CopySource cs = copy_source_of(rq, sv_->cfg.bucket, sv_->store.root, key);
        if (cs.status) return s3_error(c, cs.status, cs.code, cs.text);
        const std::string& skey = cs.key;
        // REPLACE: the request's own metadata and headers; COPY: the source's
        ObjectHeaders oh;
        if (cs.replace_metadata && !object_headers_of(rq, oh)) return metadata_too_large(c);
        enum { FOUND, MISSING, UNREADABLE, LARGE } state = FOUND;
        Record r;
        Outcome o = STORED;
        Upload u;
        std::string bytes;  // a large source's, for the upload road
        try {
            Store& s = sv_->store;
            Meta m;
            try {
                if (auto dec = s.decoded_copy(skey)) {
                    bytes.resize(size_t(dec->size));
                    read_copy(*dec, bytes.data(), 0, dec->size);
                    s.meta(skey, m);
                } else {
                    state = MISSING;
                }
            } catch (const qh7::Error&) {
                state = UNREADABLE;
            } catch (const std::runtime_error&) {  // the pipeline's decode failed
                state = UNREADABLE;
            }
            if (state == FOUND) {
                std::string ctype = "application/octet-stream";
                if (cs.replace_metadata) ctype = rq.header("Content-Type").value_or(ctype);
                else if (m.content_type) ctype = *m.content_type;
                if (!cs.replace_metadata) oh = m.headers;
                if (int64_t(bytes.size()) >= sv_->cfg.spawn_bytes) {
                    // encoded as a large upload is: in a child, answered in time
                    state = LARGE;
                    u.ctype = ctype;
                    u.headers = oh;
                } else {
                    o = store_here(key, bytes, ctype, r, oh);
                }
            }
        } catch (const KeyConflict& e) {
            return key_conflict(c, e);
        }
        if (state == MISSING) return s3_error(c, 404, "NoSuchKey", skey);
        if (state == LARGE) {
            u.conditions = false;  // the copy's conditions are its source's (not served)
            u.answer = [this, key](Connection& c, const Record& r, bool close) {
                Headers hs = stored_headers(r);
                if (close) hs.push_back({"Connection", "close"});
                reply(c, 200, copy_result_xml(stored_time(key, r.ts), r.md5), "application/xml", hs);
            };
            return upload(c, key, bytes, u);
        }
        if (state == UNREADABLE) {
            // a read the service's stop cut short is no fault of the source
            if (qh7::stop::requested()) return cancelled(c, STOPPING);
            log_line("qh7-cloud: copy source " + skey + " cannot be read");
            return s3_error(c, 500, "InternalError", "the copy source cannot be read");
        }
        if (refused(c, o)) return;
        std::string doc = copy_result_xml(stored_time(key, r.ts), r.md5);
        reply(c, 200, doc, "application/xml", stored_headers(r));
    }

    // DeleteObjects: every named key is deleted (a key that holds nothing counts as deleted, as a
    // single delete does); a key the store refuses is reported as an error entry.
    void delete_objects(Connection& c, const std::string& body) {
        DeleteRequest dr;
        if (!parse_delete(body, dr))
            return s3_error(c, 400, "MalformedXML", "the Delete document is not well-formed or names more than 1000 keys");
        std::vector<DeleteOutcome> outcomes;
        for (size_t i = 0; i < dr.keys.size(); ++i) {
            const std::string& k = dr.keys[i];
            std::string path, mpath;
            try {
                path = key_path(sv_->store.root, k, QH7_SUFFIX);
                mpath = key_path(sv_->store.root, k, META_SUFFIX);
            } catch (const qh7::ValueError&) {
                outcomes.push_back({k, false});
                continue;
            }
            // An <ETag> makes that key's delete conditional, as If-Match does a single one.
            int code = conditional_delete(k, dr.etags[i], path, mpath);
            if (code == 404) outcomes.push_back({k, false, "NoSuchKey", "The specified key does not exist."});
            else if (code) outcomes.push_back({k, false, "PreconditionFailed", PRECONDITION_FAILED_TEXT});
            else outcomes.push_back({k, true});
        }
        reply(c, 200, delete_result_xml(outcomes, dr.quiet));
    }

    // A delete, conditional when if_match is given: checked against the object under the key's
    // lock, so a failed condition deletes nothing. 0, or the refusal's status (404, 412).
    int conditional_delete(const std::string& key, const std::optional<std::string>& if_match, const std::string& path,
                           const std::string& mpath) {
        Store::DeleteCheck check;
        if (if_match) {
            if (if_match->find('"') != std::string::npos || if_match->find('*') == std::string::npos)
                md5_for_tags(key, path, mpath);
            check = [&](const std::string& p, const std::string& mp) { return preconditions(if_match, std::nullopt, p, mp); };
        }
        bool removed = false;
        return sv_->store.delete_key(key, check, removed);
    }

    void del(Connection& c, const std::string& key) {
        std::string path = key_path(sv_->store.root, key, QH7_SUFFIX), mpath = key_path(sv_->store.root, key, META_SUFFIX);
        if (int code = conditional_delete(key, c.request().header("If-Match"), path, mpath))
            return precondition_failed(c, code, key);
        reply(c, 204);
    }

    // The object's decoded copy comes from the store's cache (one decode shared by the readers
    // of an object at once, kept for the next ranged read); the reply's bytes are sent from it in
    // 1 MiB pieces (none for HEAD), so a request in flight holds no decoded copy of its own.
    void get(Connection& c, const std::string& key, bool include) {
        std::shared_ptr<DecodedCache::Copy> dec;
        uint64_t total = 0;
        std::string ctype = "application/octet-stream", comp = "0", sha, md5;
        std::optional<std::string> range = c.request().header("Range");
        int rstate = 0;  // 0 whole, 1 range, 2 malformed, 3 unsatisfiable
        int64_t start = 0, end = 0, ts = 0;
        ObjectHeaders oh;
        dec = sv_->store.decoded_copy(key);
        if (dec) {
            total = dec->size;
            Meta m;
            sv_->store.meta(key, m);
            oh = m.headers;
            if (m.content_type) ctype = *m.content_type;
            if (m.compressed_text) comp = *m.compressed_text;
            ts = m.ts.value_or(0);
            // the record's digests name these bytes when it is of their length (the write
            // proved it); otherwise they are hashed from the copy
            if (m.orig_bytes && *m.orig_bytes == total) {
                sha = m.sha256.value_or("");
                md5 = m.md5.value_or("");
            }
            ByteRange br = byte_range(range, total);
            rstate = br.state;
            start = br.start;
            end = br.end;
        }
        if (!dec) return s3_error(c, 404, "NoSuchKey", key);
        if (rstate == 2) return s3_error(c, 400, "InvalidRange", "malformed Range");
        if (rstate == 3)
            return s3_error(c, 416, "InvalidRange", "unsatisfiable", {{"Content-Range", "bytes */" + std::to_string(total)}});
        constexpr uint64_t PIECE = uint64_t(1) << 20;
        std::string piece;
        if (!is_hex_digest(sha, 64) || !is_hex_digest(md5, 32)) {
            bool legacy = is_hex_digest(sha, 64);  // a record from before records held the MD5
            hash_copy(*dec, md5, sha);
            if (legacy)
                sv_->store.record_md5(key_path(sv_->store.root, key, QH7_SUFFIX),
                                      key_path(sv_->store.root, key, META_SUFFIX), md5, sha);
        }
        // A conditional read: If-Match names the object the client means to read (one written
        // since is refused, so that the parts of one download never mix two objects), and
        // If-None-Match one it holds already (not sent again).
        const std::string legacy = sha.substr(0, 32);
        if (auto im = c.request().header("If-Match"); im && !etag_list_matches(*im, true, md5, legacy))
            return s3_error(c, 412, "PreconditionFailed", PRECONDITION_FAILED_TEXT);
        if (auto inm = c.request().header("If-None-Match"); inm && etag_list_matches(*inm, true, md5, legacy)) {
            c.send_response(304);
            c.send_header("ETag", etag_of(md5));
            c.send_header("Last-Modified", qh7::httpd::http_date(stored_time(key, ts)));
            c.send_header("x-amz-request-id", t_request_id);
            return c.end_headers();
        }
        Headers hs = {{"ETag", etag_of(md5)},
                      {"Accept-Ranges", "bytes"},
                      {"x-qh7-compressed-bytes", comp},
                      {"x-qh7-sha256", sha},
                      {"Last-Modified", qh7::httpd::http_date(stored_time(key, ts))}};
        for (auto& kv : reply_headers(oh)) hs.push_back(kv);
        if (!apply_response_overrides(c.request().query(), ctype, hs))
            return s3_error(c, 400, "InvalidArgument", "a response-* header value holds a line break");
        // the whole object's checksum, for a client that asks to check it (S3 gives none for a range)
        std::string mode = c.request().header("x-amz-checksum-mode").value_or("");
        for (auto& ch : mode) ch = char(std::toupper((unsigned char)ch));
        if (mode == "ENABLED" && rstate != 1) hs.push_back({"x-amz-checksum-sha256", hex_base64(sha)});
        uint64_t off = 0, len = total;
        int code = 200;
        if (rstate == 1) {
            off = uint64_t(start);
            len = uint64_t(end - start + 1);
            code = 206;
            hs.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                               std::to_string(total)});
        }
        sv_->store.add({{GETS, 1}, {BYTES_SERVED, len}});
        trim_ = len >= (uint64_t(1) << 20);
        bool send = include && !c.head_request();
        piece.resize(send ? size_t(std::min(len, PIECE)) : 0);
        read_copy(*dec, piece.data(), off, piece.size());
        c.send_response(code);
        c.send_header("Content-Type", ctype);
        c.send_header("Content-Length", std::to_string(len));
        for (auto& [k, v] : hs) c.send_header(k, v);
        c.end_headers(piece);
        // the rest goes out piece by piece from the decoded copy
        for (uint64_t at = piece.size(); send && at < len; at += piece.size()) {
            piece.resize(size_t(std::min(len - at, PIECE)));
            read_copy(*dec, piece.data(), off + at, piece.size());
            c.send_more(piece);
        }
    }

    void select(Connection& c, const std::string& key, const std::string& body) {
        ServiceHooks::Reply r = sv_->hooks.select(key, body);
        if (r.xml) return reply(c, r.status, r.body);
        reply_json_text(c, r.status, r.body);
    }
};

}  // namespace

ByteRange byte_range(const std::optional<std::string>& header, uint64_t total) {
    ByteRange br;
    try {
        if (auto r = qh7::coldtier::parse_byte_range(header, int64_t(total))) {
            br.state = ByteRange::RANGE;
            std::tie(br.start, br.end) = *r;
        }
    } catch (const qh7::coldtier::RangeNotSatisfiable&) {
        br.state = ByteRange::UNSATISFIABLE;
    } catch (const qh7::ValueError&) {
        br.state = ByteRange::MALFORMED;
    }
    return br;
}

Service::Service(Store& s, ServiceConfig c, ServiceHooks h) : store(s), cfg(std::move(c)), hooks(std::move(h)) {}

Service::~Service() {
    if (httpd_) httpd_->shutdown();
    if (left_over_.joinable()) {
        if (left_over_.get_id() == std::this_thread::get_id()) {
            left_over_.detach();
        } else {
            store.gate().close();  // the encodes of left-over objects end at once
            left_over_.join();
        }
    }
}

std::unique_ptr<qh7::httpd::Handler> Service::handler() { return std::make_unique<CloudHandler>(shared_from_this()); }

void Service::start(const qh7::httpd::Options& opt, qh7::httpd::ErrorHook on_error) {
    store.gate().reopen();
    std::weak_ptr<Service> self = weak_from_this();
    httpd_ = std::make_shared<qh7::httpd::Server>(
        opt, [self] { return std::make_unique<CloudHandler>(self.lock()); }, std::move(on_error));
    // The serve thread and the connection threads it makes inherit this mask: the process'
    // signals (Ctrl-C) then reach the interpreter's threads, never a request thread, so the
    // main thread's sleep is woken.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    httpd_->start();
    left_over_ = std::thread([this] {
        try {
            finish_left_over();
        } catch (...) {
        }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

namespace {
// The store's work folder removed; memory freed by requests goes back to the system (the
// allocator keeps it otherwise).
void close_work_and_trim(Store& store) {
    store.close_work();
    malloc_trim(0);
}
}  // namespace

void Service::finish_left_over() { CloudHandler(shared_from_this()).finish_left_over(); }

void Service::stop(double wait_s) {
    if (auto srv = httpd_) {
        srv->shutdown();
        store.gate().close();
        // after Ctrl-C or SIGTERM the work under way has been told to stop: a request that still
        // runs after a moment is not waited for
        srv->wait_idle(qh7::stop::requested() ? std::min(wait_s, 0.4) : wait_s);
        // the encodes of objects left in their quick archive end with the closed gate
        if (left_over_.joinable()) left_over_.join();
        store.gate().reopen();  // the store stays usable as a library
    }
    close_work_and_trim(store);
}

void stop_serving(Service* svc, Store& store) {
    if (svc) svc->stop(svc->cfg.stop_wait_s);
    else close_work_and_trim(store);
}

int Service::port() const { return httpd_ ? httpd_->port() : 0; }
size_t Service::busy() const { return httpd_ ? httpd_->busy() : 0; }
size_t Service::workers() const { return httpd_ ? httpd_->workers() : 0; }

}  // namespace qh7::cloud
