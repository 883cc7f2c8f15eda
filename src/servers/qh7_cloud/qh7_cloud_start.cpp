// The rules a service starts by: its refusals, its limits and the times it runs with, and the
// lines the command says once it serves.
#include <algorithm>
#include <string>

#include "common/envvar.hpp"
#include "common/errors.hpp"
#include "qh7_cloud_http.hpp"

namespace qh7::cloud {

void check_start(bool started, std::string_view host, bool credentials, int64_t max_put_body,
                 std::string_view max_put_text) {
    if (started) throw qh7::RuntimeError("service already started");
    if (host != "127.0.0.1" && host != "localhost" && host != "::1" && !credentials)
        throw qh7::RuntimeError("refusing to bind non-loopback host without credentials");
    if (max_put_body <= 0)
        throw qh7::ValueError("QH7_CLOUD_MAX_PUT_MB must be at least 1, not '" + std::string(max_put_text) + "'");
}

// Converts megabytes to bytes and saturates instead of overflowing, since 2^42 MB is exactly 2^62
// bytes. For example, 3 becomes 3145728, 2^42 or more becomes 2^62, and -2^42 or less becomes -1.
// Negative results are later refused by check_start because they are not positive.
int64_t max_put_body_of(int64_t mb) {
    if (mb >= (int64_t(1) << 42)) return int64_t(1) << 62;
    if (mb <= -(int64_t(1) << 42)) return -1;
    return mb * 1048576;
}

int64_t env_limit(const char* name, int64_t dflt) {
    try {
        auto v = qh7::env::whole_number(name);
        // An unset variable gives dflt. A set one is clamped to half of int64's range, so 9e18
        // becomes INT64_MAX/2.
        return v ? int64_t(std::clamp<long long>(*v, INT64_MIN / 2, INT64_MAX / 2)) : dflt;
    } catch (const qh7::ValueError&) {
        return dflt;
    }
}

std::optional<std::string> environment_refusal() {
    // This call sits outside the try, so a ValueError for QH7_CLOUD_MAX_ROWS propagates to the
    // caller rather than coming back as a message.
    qh7::env::whole_number("QH7_CLOUD_MAX_ROWS");
    try {
        // Only this variable's refusal is turned into a returned message; nullopt means both
        // settings passed.
        qh7::env::count("QH7_CLOUD_MAX_PUT_MB");
    } catch (const qh7::ValueError& e) {
        return e.message();
    }
    return std::nullopt;
}

double body_stall_of(double s) {
    // The negated comparison also refuses NaN. Zero and negative values are refused, and 86400
    // itself is allowed.
    if (!(s > 0) || s > 86400) throw qh7::ValueError("_BODY_STALL_S must be between 0 and 86400 seconds");
    return s;
}

void apply_times(const StartTimes& t, ServiceConfig& cfg, qh7::httpd::Options& opt) {
    cfg.spawn_bytes = int64_t(t.spawn_bytes);
    cfg.encode_wait_s = t.encode_wait_s;
    // Keep-alive is floored at 0.05 s and the answer time at 0. The other times are copied
    // unchanged.
    cfg.keepalive_s = std::max(0.05, t.keepalive_s);
    cfg.answer_s = std::max(0.0, t.answer_s);
    cfg.stop_wait_s = t.stop_wait_s;
    opt.worker_idle_s = t.worker_idle_s;
}

httpd::Options server_options(const std::string& host, int port, double body_stall_s) {
    httpd::Options opt;
    opt.host = host;
    opt.port = port;
    opt.http11 = true;
    opt.server_name = "qh7-cloud";
    opt.head_timeout_s = 60;
    opt.body_timeout_s = body_stall_s;
    // The body's stall limit, from body_stall_of, becomes the body timeout. The head is always
    // given 60 s.
    opt.continue_on_read = true;  // refusals of the body's framing and size come before "100 Continue"
    return opt;
}

std::vector<std::string> serving_lines(std::string_view bucket, std::string_view root, std::string_view url,
                                       bool s3_auth, bool sql_auth) {
    std::string b(bucket);
    return {"QH-7 cloud: bucket '" + b + "' over " + std::string(root) + " at " + std::string(url) +
                " (S3 auth=" + (s3_auth ? "SigV4" : "OFF (loopback only)") + ", SQL auth=" + (sql_auth ? "bearer" : "OFF") +
                ")",
            "  PUT  s3://" + b + "/<key>   (writes land compressed+verified)",
            "  POST /sql  {\"sql\": \"SELECT ... FROM <key> WHERE ... LIMIT ...\"}"};
}

}  // namespace qh7::cloud
