/*
 * Serves a read-only S3-style bucket over the files of one directory root. handle screens the
 * method and reads a select POST's body, then route does the rest in order: it checks the Host,
 * answers the loopback stats endpoints, checks the SigV4 signature and payload digest, splits
 * bucket from key, and answers a location, listing, select, or object GET/HEAD with byte ranges.
 * Gateway keeps per-key memos of object sizes and ETags, valid while the backing file's size and
 * mtime stay, plus the counters, all under its one mutex. Objects come from core->materialize; the
 * select and clock hooks must be set before requests that use them arrive.
 */
#include "s3_bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/sha256.hpp"

namespace qh7::s3 {

using qh7::httpd::Connection;

// Order must match the Counter enum: stats_json and the bindings pair COUNTER_NAMES[i] with
// stats[i].
const char* const COUNTER_NAMES[N_COUNTERS] = {"objects_served", "bytes_served", "selects",
                                               "select_bytes_read", "select_block_bytes_total", "select_rows"};

// The page reads at_rest_bytes, bytes_served, selects, pushdown_bytes_saved, select_rows and
// uptime_s from /_qh7/stats by name, and its catch swallows errors, so a renamed member in
// stats_json just leaves a tile blank.
const char* const TICKER_HTML = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>QH-7 savings ticker</title>
<style>
body{background:#10141a;color:#e6e9ef;font-family:system-ui,sans-serif;margin:0}
main{max-width:720px;margin:40px auto;padding:0 16px}
h1{font-size:20px;font-weight:600}
.grid{display:grid;grid-template-columns:1fr 1fr;gap:14px}
.tile{border:1px solid #2c3440;border-radius:10px;padding:18px;background:#161c24}
.num{font-size:34px;font-weight:700;color:#4ade80}
.lbl{font-size:13px;color:#8b95a5;margin-top:6px}
</style>
</head>
<body>
<main>
<h1>QH-7 gateway &mdash; live (refreshes every 2s; every number measured, none estimated)</h1>
<div class="grid">
<div class="tile"><div class="num" id="rest">-</div><div class="lbl">bytes at rest (compressed .qh7)</div></div>
<div class="tile"><div class="num" id="served">-</div><div class="lbl">bytes served (objects)</div></div>
<div class="tile"><div class="num" id="sel">-</div><div class="lbl">pushdown selects answered</div></div>
<div class="tile"><div class="num" id="saved">-</div><div class="lbl">bytes NOT read thanks to pushdown</div></div>
<div class="tile"><div class="num" id="rows">-</div><div class="lbl">rows returned by selects</div></div>
<div class="tile"><div class="num" id="up">-</div><div class="lbl">uptime</div></div>
</div>
</main>
<script>
function size(n){
  if(n>1e9)return (n/1e9).toFixed(2)+" GB";
  if(n>1e6)return (n/1e6).toFixed(1)+" MB";
  if(n>1e3)return (n/1e3).toFixed(1)+" KB";
  return n+" B";
}
function put(id,t){document.getElementById(id).textContent=t;}
async function poll(){
  try{
    const r=await fetch("/_qh7/stats");
    const s=await r.json();
    put("rest",size(s.at_rest_bytes));
    put("served",size(s.bytes_served));
    put("sel",s.selects.toLocaleString());
    put("saved",size(Math.max(0,s.pushdown_bytes_saved)));
    put("rows",s.select_rows.toLocaleString());
    put("up",Math.floor(s.uptime_s/60)+"m "+(s.uptime_s%60)+"s");
  }catch(e){}
}
poll();
setInterval(poll,2000);
</script>
</body>
</html>
)HTML";

// The checks run in order, so INVALID outranks TRAVERSAL, which outranks OTHER: "a/../b" is
// TRAVERSAL though it also has a '/', and "..x" is TRAVERSAL before the leading-dot test sees it.
KeyCheck check_key(std::string_view key) {
    // A NUL byte names no file and has no place in an XML reply: refused as the store refuses it.
    if (key.find('\0') != std::string_view::npos) return KeyCheck::INVALID;
    if (key.find("..") != std::string_view::npos || key.find('\\') != std::string_view::npos ||
        key.find(':') != std::string_view::npos)
        return KeyCheck::TRAVERSAL;
    // An empty key, a subfolder path, a hidden name or a schema sidecar is not refused: route
    // answers it 404 and reader_archive answers None.
    if (key.empty() || key.find('/') != std::string_view::npos || key[0] == '.' || key.ends_with(".schema.json"))
        return KeyCheck::OTHER;
    return KeyCheck::OK;
}

// Only INVALID and TRAVERSAL get a reason; callers reach this only after handling OK and OTHER.
const char* refusal(KeyCheck k) {
    return k == KeyCheck::INVALID ? "invalid key" : k == KeyCheck::TRAVERSAL ? "path traversal" : "";
}

namespace {

const char* XMLNS = "http://s3.amazonaws.com/doc/2006-03-01/";
const char* DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Expects a non-empty a, since its last char is read; a trailing slash is not doubled, so "/r/"
// with "k" gives "/r/k", as does "/r".
std::string join(const std::string& a, const std::string& b) { return a.back() == '/' ? a + b : a + "/" + b; }

// c_str() would cut a path at an embedded NUL and stat another file, so such a path counts as
// absent; directories and other non-regular entries are false too.
bool stat_regular(const std::string& p, struct stat& st) {
    if (p.find('\0') != std::string::npos) return false;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Content-Length is always the full body's size, so a HEAD or include_body=false reply announces
// what a GET would send while sending no body.
void reply(Connection& c, int code, std::string_view body, std::string_view ctype = "application/xml",
           const std::vector<std::pair<std::string, std::string>>& headers = {}, bool include_body = true) {
    c.send_response(code);
    c.send_header("Content-Type", ctype);
    c.send_header("Content-Length", std::to_string(body.size()));
    for (auto& [k, v] : headers) c.send_header(k, v);
    c.end_headers(include_body && !c.head_request() ? body : std::string_view{});
}

// include_body is passed through so HEAD errors keep the XML length but carry no body.
void error_reply(Connection& c, int code, std::string_view s3code, std::string_view msg, bool include_body = true,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    reply(c, code, xml_error(s3code, msg), "application/xml", headers, include_body);
}

// Every refusal is a 403 AccessDenied whose message is the reason given.
void denied(Connection& c, std::string_view reason) { error_reply(c, 403, "AccessDenied", reason); }

void read_only(Connection& c) { error_reply(c, 405, "MethodNotAllowed", "this gateway is a read-only cold tier"); }

// Whether a raw query names the select parameter ("select", "select=..."), as the route reads it.
bool asks_select(std::string_view raw_query) {
    for (auto& [name, value] : qh7::httpd::query_map(raw_query))
        if (name == "select") return true;
    return false;
}

}  // namespace

std::string xml_error(std::string_view code, std::string_view message) { return qh7::httpd::xml_error(code, message); }

std::string location_xml(std::string_view region) {
    return std::string(DECL) + "<LocationConstraint xmlns=\"" + XMLNS + "\">" + qh7::httpd::xml_escape(region) + "</LocationConstraint>";
}

// Unquotes only a value that starts and ends with '"' and is at least 2 chars long, collapsing
// each doubled quote: "\"a\"\"b\"" gives a"b, while a lone '"' or an unquoted value comes back
// unchanged.
std::string csv_cell(std::string_view v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    std::string_view in = v.substr(1, v.size() - 2);
    std::string o;
    for (size_t i = 0; i < in.size(); ++i) {
        o += in[i];
        // Skips the second quote of a pair; a single inner quote is kept as it stands.
        if (in[i] == '"' && i + 1 < in.size() && in[i + 1] == '"') ++i;
    }
    return o;
}

// The set both sorts and removes duplicates, so "x.qh7" and a plain "x" yield one key "x"; an
// unreadable root gives an empty list.
std::vector<std::string> Gateway::list_keys(std::string_view prefix) const {
    std::set<std::string> keys;
    DIR* d = ::opendir(core->root.c_str());
    if (!d) return {};
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Skips hidden entries, "." and ".." among them.
        if (n.empty() || n[0] == '.') continue;
        struct stat st;
        if (!stat_regular(join(core->root, n), st)) continue;
        // Schema sidecars are never objects, matching check_key's OTHER.
        if (n.size() >= 12 && n.compare(n.size() - 12, 12, ".schema.json") == 0) continue;
        // An archive is listed under its key without the ".qh7" suffix; the prefix test runs after
        // this strip, so prefix "da" matches "data.qh7".
        if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".qh7") == 0) n.resize(n.size() - 4);
        if (n.compare(0, prefix.size(), prefix) == 0) keys.insert(n);
    }
    ::closedir(d);
    return {keys.begin(), keys.end()};
}

// Prefers the archive key+".qh7" to the plain file key; size is the backing file's own (an
// archive's compressed size), not the object's size.
bool Gateway::backing(const std::string& key, int64_t& size, int64_t& mtime_ns) const {
    struct stat st;
    if (!stat_regular(join(core->root, key + ".qh7"), st) && !stat_regular(join(core->root, key), st)) return false;
    size = int64_t(st.st_size);
    mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

// A memo hit needs only an equal mtime_ns; a miss materializes the whole object to learn its size
// and ETag, with the lock released meanwhile so other requests are not held up.
std::optional<ObjectStat> Gateway::stat(const std::string& key) {
    int64_t bsize, mtime_ns;
    if (!backing(key, bsize, mtime_ns)) return std::nullopt;
    {
        std::lock_guard lk(lock);
        auto it = sizes.find(key);
        if (it != sizes.end() && it->second.mtime_ns == mtime_ns) return it->second;
    }
    auto data = core->materialize(key);
    if (!data) return std::nullopt;
    // Splits the nanoseconds back into seconds and the remainder: 5250000000 ns gives 5 s and
    // 250000000 ns, so mtime 5.25.
    struct timespec ts{time_t(mtime_ns / 1000000000), long(mtime_ns % 1000000000)};
    ObjectStat e{int64_t(data->size()), double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9, mtime_ns, etag_of(key, *data)};
    std::lock_guard lk(lock);
    sizes[key] = e;
    return e;
}

// Integer division drops the fraction before the double conversion, giving whole seconds for
// Last-Modified; a file that has gone yields the current time.
double Gateway::mtime_of(const std::string& key) const {
    int64_t size, mtime_ns;
    if (!backing(key, size, mtime_ns)) return now_s();
    return double(mtime_ns / 1000000000);
}

// The memo holds only while backing size, mtime_ns and object length all match; a key with no
// backing file gets its MD5 computed every time and never remembered.
std::string Gateway::etag_of(const std::string& key, const std::string& data) {
    int64_t bsize, mtime_ns;
    bool has = backing(key, bsize, mtime_ns);
    if (has) {
        std::lock_guard lk(lock);
        auto it = etags_.find(key);
        if (it != etags_.end() && it->second.backing_size == bsize && it->second.mtime_ns == mtime_ns &&
            it->second.length == data.size())
            return it->second.md5;
    }
    // The MD5 is computed outside the lock, so a long object does not block counters or other
    // memos.
    std::string md5 = qh7::coldtier::md5_hex(data);
    if (has) {
        std::lock_guard lk(lock);
        etags_[key] = EtagMemo{bsize, mtime_ns, data.size(), md5};
    }
    return md5;
}

std::string Gateway::list_objects_xml(std::string_view prefix, int64_t max_keys) {
    auto keys = list_keys(prefix);
    // A negative max_keys becomes 0; with 1500 keys and max_keys 1000 the page is 1000 and
    // IsTruncated is true. Keys past the page are never stat'ed.
    size_t page = std::min<size_t>(keys.size(), size_t(std::max<int64_t>(0, max_keys)));
    // KeyCount is the number of entries the page holds: a key left out below is not counted.
    std::string contents;
    size_t listed = 0;
    for (size_t i = 0; i < page; ++i) {
        std::optional<ObjectStat> st;
        try {
            // stat may materialize each object not yet memoized, so a first listing costs one full
            // read per listed key.
            st = stat(keys[i]);
        } catch (const qh7::httpd::ConnectionLost&) {
            throw;
        } catch (const std::exception& e) {
            // One unreadable archive must not take the whole listing with it.
            std::fprintf(stderr, "s3_bridge: %s left out of the listing: %s\n", keys[i].c_str(), e.what());
            std::fflush(stderr);
            continue;
        }
        // A key whose file went away between the directory scan and stat is left out and not
        // counted.
        if (!st) continue;
        ++listed;
        contents += "\n<Contents><Key>" + qh7::httpd::xml_escape(keys[i]) + "</Key><LastModified>" + qh7::httpd::iso_time(st->mtime) +
             "</LastModified><ETag>&quot;" + st->etag + "&quot;</ETag><Size>" + std::to_string(st->size) +
             "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    }
    // MaxKeys echoes the requested value (route clamps it to 0..1000), not the number listed.
    return std::string(DECL) + "\n<ListBucketResult xmlns=\"" + XMLNS + "\">\n<Name>" + qh7::httpd::xml_escape(bucket) +
           "</Name>\n<Prefix>" + qh7::httpd::xml_escape(prefix) + "</Prefix>\n<KeyCount>" + std::to_string(listed) +
           "</KeyCount>\n<MaxKeys>" + std::to_string(max_keys) + "</MaxKeys>\n<IsTruncated>" +
           (keys.size() > page ? "true" : "false") + "</IsTruncated>" + contents + "\n</ListBucketResult>";
}

// The at-rest sum reads the directory without the lock; counters and memo sizes are copied under
// the lock so the JSON is built without holding it.
std::string Gateway::stats_json() {
    int64_t at_rest = 0;
    if (DIR* d = ::opendir(core->root.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            // Only ".qh7" archives count as bytes at rest; plain files do not.
            if (n.size() < 4 || n.compare(n.size() - 4, 4, ".qh7") != 0) continue;
            struct stat st;
            if (stat_regular(join(core->root, n), st)) at_rest += int64_t(st.st_size);
        }
        ::closedir(d);
    }
    int64_t c[N_COUNTERS];
    int64_t known = 0;
    {
        std::lock_guard lk(lock);
        std::copy(stats, stats + N_COUNTERS, c);
        // Only objects stat'ed since start are in sizes, so this is a lower bound on the served
        // space.
        for (auto& [k, v] : sizes) known += v.size;
    }
    std::string o = "{";
    for (int i = 0; i < N_COUNTERS; ++i) o += std::string(i ? ", " : "") + "\"" + COUNTER_NAMES[i] + "\": " + std::to_string(c[i]);
    o += ", \"at_rest_bytes\": " + std::to_string(at_rest);
    o += ", \"materialized_known_bytes\": " + std::to_string(known);
    // Block bytes minus bytes read: 10000000 scanned-block bytes with 2000000 read gives 8000000;
    // the ticker clamps a negative value to 0.
    o += ", \"pushdown_bytes_saved\": " + std::to_string(c[SELECT_BLOCK_BYTES_TOTAL] - c[SELECT_BYTES_READ]);
    o += ", \"uptime_s\": " + std::to_string(int64_t(now_s() - t0));
    return o + "}";
}

// PUT and DELETE are refused before any auth check; a POST must be a select with a Content-Length
// body of at most MAX_SELECT_BODY bytes; GET and HEAD go straight to route.
void S3Handler::handle(Connection& c) {
    const auto& req = c.request();
    const std::string& m = req.method;
    // A body this gateway does not read closes the connection after the reply (the server layer
    // sees to that), so no byte of it is ever taken for a next request.
    auto framing = qh7::httpd::body_framing(req);
    if (m == "PUT" || m == "DELETE") return read_only(c);
    if (m == "POST") {
        // a POST is a select of an object or nothing this gateway serves
        if (!asks_select(req.query())) return read_only(c);
        // Chunked or unparseable framing gets 400 and the connection closes, since the body is
        // left unread.
        if (framing.kind == qh7::httpd::BodyFraming::BAD || framing.kind == qh7::httpd::BodyFraming::CHUNKED) {
            c.close_connection = true;
            return error_reply(c, 400, "InvalidArgument", "content-length");
        }
        int64_t n = framing.length;
        // An over-large body is refused unread, and the connection closes for the same reason.
        if (n < 0 || n > int64_t(MAX_SELECT_BODY)) {
            c.close_connection = true;
            return error_reply(c, 413, "EntityTooLarge", "select body");
        }
        std::string body = c.read_body(size_t(n));
        // A short read means the client went away, so the request is abandoned instead of
        // answered.
        if (body.size() < size_t(n)) throw qh7::httpd::ConnectionLost();
        return route(c, "POST", true, body);
    }
    // HEAD gets include_body false; serves() admits only the five methods handled here.
    route(c, m, m != "HEAD", std::string());
}

void S3Handler::route(Connection& c, const std::string& method, bool include_body, const std::string& body) {
    Gateway& g = *gw_;
    const auto& req = c.request();
    const std::string& target = req.target;
    auto qpos = target.find('?');
    std::string raw_path = target.substr(0, qpos);
    std::string raw_query = qpos == std::string::npos ? std::string() : target.substr(qpos + 1);

    // Without credentials only a loopback Host is served; a request with no Host header passes
    // this check.
    if (!g.verifier) {
        auto h = req.header("Host");
        if (h && !qh7::httpd::loopback_host(*h)) return denied(c, "host not allowed");
    }
    // The /_qh7/ endpoints are answered before SigV4, so they need no keys but require both a
    // loopback peer address and a loopback Host.
    if (raw_path.compare(0, 6, "/_qh7/") == 0) {
        if (method == "POST") return read_only(c);
        if (req.client_host != "127.0.0.1" && req.client_host != "::1") return denied(c, "ticker is loopback-only");
        // a loopback page only: a foreign Host (DNS rebinding) is refused with keys too
        if (!qh7::httpd::loopback_host(req.header("Host").value_or(""))) return denied(c, "bad Host header");
        if (raw_path == "/_qh7/stats") return reply(c, 200, g.stats_json(), "application/json");
        if (raw_path == "/_qh7/ticker") return reply(c, 200, TICKER_HTML, "text/html; charset=utf-8");
        return error_reply(c, 404, "NoSuchKey", raw_path);
    }
    // Header names are lowercased for ASCII letters only; of two headers with one name the later
    // wins. Names and values go from Latin-1 bytes to UTF-8, as the verifier receives them.
    qh7::sigv4::HeaderMap hm;
    for (auto& [k, v] : req.headers) {
        std::string lk;
        for (char ch : k) lk += (ch >= 'A' && ch <= 'Z') ? char(ch + 32) : ch;
        hm[qh7::sigv4::to_utf8_latin1(lk)] = qh7::sigv4::to_utf8_latin1(v);
    }
    if (g.verifier) {
        // The bindings' clock hook, when set, replaces the wall clock for the signature's time
        // check.
        double now = g.clock ? g.clock() : now_s();
        auto verdict = g.verifier->verify(method, qh7::sigv4::to_utf8_latin1(raw_path),
                                          qh7::sigv4::to_utf8_latin1(raw_query), hm, now);
        if (!verdict.ok) return denied(c, verdict.reason);
        auto it = hm.find("x-amz-content-sha256");
        // A missing digest header counts as unsigned payload.
        std::string claimed = it == hm.end() ? "UNSIGNED-PAYLOAD" : it->second;
        // An unsigned payload is accepted for GET and HEAD, whose body is empty, but a select's
        // body must be covered by the signature.
        if (claimed == "UNSIGNED-PAYLOAD" || claimed.empty()) {
            if (method == "POST") return denied(c, "payload hash required for POST");
        } else if (!qh7::sigv4::ct_equal(claimed, qh7::sha256_hex(body))) {
            return denied(c, "payload hash mismatch");
        }
    }
    // Decoding comes before the split, so an encoded '/' in a key becomes a real one and check_key
    // then answers OTHER; leading slashes are dropped, so "//b/k" gives bucket "b", key "k".
    std::string path = qh7::httpd::percent_decode(raw_path);
    size_t b = 0;
    while (b < path.size() && path[b] == '/') ++b;
    path = path.substr(b);
    auto slash = path.find('/');
    std::string bucket = path.substr(0, slash), key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (bucket != g.bucket) return error_reply(c, 404, "NoSuchBucket", bucket, include_body);
    std::map<std::string, std::string> params;
    {
        size_t i = 0;
        // "<=" lets the piece after the last '&' be read; empty pieces are skipped, a repeated
        // name keeps its last value, and values stay encoded (prefix is decoded below).
        while (i <= raw_query.size()) {
            size_t amp = raw_query.find('&', i);
            if (amp == std::string::npos) amp = raw_query.size();
            std::string piece = raw_query.substr(i, amp - i);
            if (!piece.empty()) {
                auto eq = piece.find('=');
                if (eq == std::string::npos) params[piece] = "";
                else params[piece.substr(0, eq)] = piece.substr(eq + 1);
            }
            i = amp + 1;
        }
    }
    if (key.empty()) {
        if (method == "POST") return read_only(c);
        // "?location" wins over a listing when both could apply.
        if (params.count("location")) return reply(c, 200, location_xml(g.region));
        std::string prefix = params.count("prefix") ? qh7::httpd::percent_decode(params["prefix"]) : std::string();
        // With no max-keys the default 1000 is used; values above 1000 or below 0 are clamped, so
        // "5000" lists at most 1000.
        int64_t mk = 1000;
        if (params.count("max-keys") && !qh7::httpd::parse_decimal(params["max-keys"], mk, true))
            return error_reply(c, 400, "InvalidArgument", "max-keys");
        mk = std::clamp<int64_t>(mk, 0, 1000);
        return reply(c, 200, g.list_objects_xml(prefix, mk));
    }
    // Runs on the decoded key, the same test reader_archive applies.
    switch (KeyCheck kc = check_key(key)) {
        case KeyCheck::OK: break;
        case KeyCheck::OTHER: return error_reply(c, 404, "NoSuchKey", key);
        default: return denied(c, refusal(kc));
    }
    // A select on GET or HEAD is 405; counters grow only for a 200 answer, by the rows, bytes read
    // and block bytes the select reports.
    if (params.count("select")) {
        if (method != "POST") return error_reply(c, 405, "MethodNotAllowed", "select requires POST");
        SelectResult r = g.select(key, body);
        if (r.malformed) return error_reply(c, 400, "MalformedJSON", "select body");
        if (r.status == 200) {
            std::lock_guard lk(g.lock);
            g.stats[SELECTS] += 1;
            g.stats[SELECT_ROWS] += r.matched;
            g.stats[SELECT_BYTES_READ] += r.bytes_read;
            g.stats[SELECT_BLOCK_BYTES_TOTAL] += r.total_block_bytes;
        }
        return reply(c, r.status, r.json, "application/json");
    }
    // Holds whatever materialize returns so the try block can assign it.
    decltype(g.core->materialize(key)) data;
    try {
        data = g.core->materialize(key);
    } catch (const qh7::httpd::ConnectionLost&) {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "s3_bridge: %s cannot be read: %s\n", key.c_str(), e.what());
        std::fflush(stderr);
        return error_reply(c, 500, "InternalError", "the archive of this object cannot be read", include_body);
    }
    if (!data) return error_reply(c, 404, "NoSuchKey", key, include_body);
    int64_t total = int64_t(data->size());
    // The ETag is of the whole object even when only a range is sent.
    std::string etag = g.etag_of(key, *data);
    std::optional<std::pair<int64_t, int64_t>> rng;
    try {
        // No Range header yields nullopt and the whole object; otherwise an inclusive (first,
        // last) pair within total.
        rng = qh7::coldtier::parse_byte_range(req.header("Range"), total);
    } catch (const qh7::coldtier::RangeNotSatisfiable&) {
        return error_reply(c, 416, "InvalidRange", "unsatisfiable", include_body,
                           {{"Content-Range", "bytes */" + std::to_string(total)}});
    } catch (const qh7::ValueError&) {
        return error_reply(c, 400, "InvalidRange", "malformed Range", include_body);
    }
    std::vector<std::pair<std::string, std::string>> hdrs = {
        {"ETag", "\"" + etag + "\""}, {"Accept-Ranges", "bytes"}, {"Last-Modified", qh7::httpd::http_date(g.mtime_of(key))}};
    // Inclusive bounds: bytes=0-99 gives 100. A HEAD is counted too, with the length a GET would
    // send.
    int64_t len = rng ? rng->second - rng->first + 1 : total;
    {
        std::lock_guard lk(g.lock);
        g.stats[OBJECTS_SERVED] += 1;
        g.stats[BYTES_SERVED] += len;
    }
    if (rng) {
        hdrs.emplace_back("Content-Range", "bytes " + std::to_string(rng->first) + "-" + std::to_string(rng->second) +
                                               "/" + std::to_string(total));
        return reply(c, 206, std::string_view(*data).substr(size_t(rng->first), size_t(len)), "binary/octet-stream", hdrs,
                     include_body);
    }
    reply(c, 200, *data, "binary/octet-stream", hdrs, include_body);
}

// Only ".qh7" archives are found here, not plain files; key_path runs only after check_key lets
// the key through.
std::optional<ReaderArchive> reader_archive(const std::string& root, std::string_view key,
                                            const std::function<std::string()>& key_path) {
    // a key the route refuses or does not serve names no file of the root here either
    KeyCheck kc = check_key(key);
    if (kc == KeyCheck::OTHER) return std::nullopt;
    if (kc != KeyCheck::OK) throw qh7::ValueError(refusal(kc));
    std::string file = qh7::paths::join(root, key_path() + ".qh7");
    if (!qh7::paths::is_file(file)) return std::nullopt;
    struct stat st;
    // A file that passes is_file yet fails stat raises OSError with errno and the path.
    if (::stat(file.c_str(), &st) != 0) throw qh7::OSError(errno, file);
    double mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
    return ReaderArchive{std::move(file), mtime};
}

void check_start(const Gateway& g) {
    // Binding a non-loopback host needs a verifier, so an anonymous gateway is never reachable by
    // name from outside.
    if (!qh7::coldtier::is_loopback_name(g.host) && !g.verifier)
        throw qh7::RuntimeError("refusing to bind non-loopback host without credentials");
}

// Binds but does not serve; port 0 becomes the port actually bound, written back into the gateway.
// Every handler the server makes shares this one Gateway.
std::shared_ptr<qh7::httpd::Server> listen(const std::shared_ptr<Gateway>& g, qh7::httpd::ErrorHook on_error) {
    qh7::httpd::Options opt;
    opt.host = g->host;
    opt.port = g->port;
    opt.http11 = true;
    auto srv = std::make_shared<qh7::httpd::Server>(
        opt, [g] { return std::make_unique<S3Handler>(g); }, std::move(on_error));
    g->port = srv->port();
    return srv;
}

void stop(qh7::httpd::Server& srv, Gateway& g) {
    // Requests end before the core's disk cache is dropped, so none reads from it as it goes.
    srv.shutdown();
    g.core->drop_disk_cache();  // a cache of this run's own goes with it
}

// auth selects the wording only.
std::string serving_line(std::string_view bucket, std::string_view root, std::string_view url, bool auth) {
    return "QH-7 S3 gateway: bucket '" + std::string(bucket) + "' over " + std::string(root) + " at " +
           std::string(url) + " (auth=" + (auth ? "SigV4" : "OFF (anonymous, loopback only)") + ")";
}

std::string duckdb_line(std::string_view host, int port) {
    return "  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT '" + std::string(host) + ":" +
           std::to_string(port) + "', USE_SSL false, URL_STYLE 'path');";
}

}  // namespace qh7::s3
