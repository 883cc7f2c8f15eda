// The rules a service starts by: which starts it refuses and in what words, the upload limit of
// a count of MiB, the limits its environment sets, and the times it runs with.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "servers/qh7_cloud/qh7_cloud_http.hpp"

namespace cl = qh7::cloud;

namespace {

TEST(CloudStart, RefusalsComeInTheirOrderAndWords) {
    struct Case {
        bool started;
        const char* host;
        bool credentials;
        int64_t max_put;
        const char* error;  // none: it starts
        bool value_error;   // the refusal is a ValueError, else a RuntimeError
    };
    const Case cases[] = {
        {false, "127.0.0.1", false, 1, nullptr, false},
        {false, "localhost", false, 1, nullptr, false},
        {false, "::1", false, 1, nullptr, false},
        {false, "0.0.0.0", true, 1, nullptr, false},
        {true, "0.0.0.0", false, 0, "service already started", false},
        {false, "0.0.0.0", false, 0, "refusing to bind non-loopback host without credentials", false},
        {false, "LOCALHOST", false, 1, "refusing to bind non-loopback host without credentials", false},
        {false, "127.0.0.2", false, 1, "refusing to bind non-loopback host without credentials", false},
        {false, "127.0.0.1", false, 0, "QH7_CLOUD_MAX_PUT_MB must be at least 1, not '0'", true},
        {false, "127.0.0.1", false, -1, "QH7_CLOUD_MAX_PUT_MB must be at least 1, not '0'", true},
    };
    for (const Case& c : cases) {
        // The last argument is the limit's text as given, and the limit refusal quotes it, which
        // is why the -1 case also reads '0'.
        auto start = [&] { cl::check_start(c.started, c.host, c.credentials, c.max_put, "0"); };
        if (!c.error) {
            EXPECT_NO_THROW(start()) << c.host;
        } else if (c.value_error) {
            // A refusal of the other kind escapes this catch and fails the test as an uncaught
            // exception.
            try {
                start();
                ADD_FAILURE() << c.host;
            } catch (const qh7::ValueError& e) {
                EXPECT_EQ(e.message(), c.error);
            }
        } else {
            try {
                start();
                ADD_FAILURE() << c.host;
            } catch (const qh7::RuntimeError& e) {
                EXPECT_EQ(e.message(), c.error);
            }
        }
    }
}

// A count of MiB becomes bytes by a shift of 20, so 1 gives 1048576. From 2^42 up, where the shift
// would reach past 2^62, the result is held at 2^62. A negative count of -(2^42) comes back as -1,
// though -3 is scaled like any other count.
TEST(CloudStart, UploadLimitOfACountHoldsWhereMiBOverflow) {
    EXPECT_EQ(cl::max_put_body_of(512), int64_t(512) << 20);
    EXPECT_EQ(cl::max_put_body_of(1), 1048576);
    EXPECT_EQ(cl::max_put_body_of(0), 0);
    EXPECT_EQ(cl::max_put_body_of(-3), -3 * 1048576);
    EXPECT_EQ(cl::max_put_body_of((int64_t(1) << 42) - 1), ((int64_t(1) << 42) - 1) << 20);
    EXPECT_EQ(cl::max_put_body_of(int64_t(1) << 42), int64_t(1) << 62);
    EXPECT_EQ(cl::max_put_body_of(INT64_MAX / 2), int64_t(1) << 62);
    EXPECT_EQ(cl::max_put_body_of(-(int64_t(1) << 42)), -1);
}

TEST(CloudStart, BodyStallAndTimes) {
    EXPECT_EQ(cl::body_stall_of(60), 60);
    EXPECT_EQ(cl::body_stall_of(86400), 86400);
    // The stall must lie above 0 and at most 86400 seconds, and NaN and infinity are refused too.
    for (double bad : {0.0, -1.0, 86400.5, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(cl::body_stall_of(bad), qh7::ValueError) << bad;
    cl::ServiceConfig cfg;
    qh7::httpd::Options opt;
    // The six values go, in order, to spawn_bytes, encode_wait_s, keepalive_s, answer_s,
    // stop_wait_s and the workers' idle time. A keepalive of 0.001 is raised to 0.05 and an answer
    // time of -4 to 0.
    cl::apply_times({2048, 1.5, 0.001, -4, 7, 9}, cfg, opt);
    EXPECT_EQ(cfg.spawn_bytes, 2048);
    EXPECT_EQ(cfg.encode_wait_s, 1.5);
    EXPECT_EQ(cfg.keepalive_s, 0.05);  // interim replies never closer than this
    EXPECT_EQ(cfg.answer_s, 0);
    EXPECT_EQ(cfg.stop_wait_s, 7);
    EXPECT_EQ(opt.worker_idle_s, 9);
    cl::apply_times({1, 1, 15, 45, 30, 30}, cfg, opt);
    EXPECT_EQ(cfg.keepalive_s, 15);
    EXPECT_EQ(cfg.answer_s, 45);
}

TEST(CloudStart, LimitsFromTheEnvironment) {
    const char* var = "QH7_CLOUD_TEST_LIMIT";
    struct Case {
        const char* value;  // none: unset
        int64_t want;
    };
    // Surrounding spaces are allowed, but empty, non-numeric or fractional text falls back to the
    // default 7. Numbers beyond int64 are held at half its range.
    const Case cases[] = {
        {nullptr, 7}, {"12", 12}, {" -3 ", -3}, {"lots", 7}, {"", 7}, {"1.5", 7},
        {"99999999999999999999999", INT64_MAX / 2}, {"-99999999999999999999999", INT64_MIN / 2},
    };
    for (const Case& c : cases) {
        // Each case sets or clears the variable, so no value from an earlier case carries into the
        // next.
        if (c.value) ::setenv(var, c.value, 1);
        else ::unsetenv(var);
        EXPECT_EQ(cl::env_limit(var, 7), c.want) << (c.value ? c.value : "unset");
    }
    ::unsetenv(var);
}

// The command's environment: an upload limit that holds no count is refused in its own words,
// a row limit that holds no whole number is a ValueError before that.
TEST(CloudStart, TheCommandsEnvironment) {
    struct Case {
        const char* rows;  // none: unset
        const char* put_mb;
        const char* refusal;  // none: none
        bool throws;
    };
    // Rows "1.5" throws even though the limit "0" would be refused, so the row limit is read
    // first. Rows " 7 " pass with their spaces.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false},
        {" 7 ", "12", nullptr, false},
        {nullptr, "0", "QH7_CLOUD_MAX_PUT_MB must be at least 1, not '0'", false},
        {"5", "abc", "QH7_CLOUD_MAX_PUT_MB must be a whole number, not 'abc'", false},
        {"1.5", "0", nullptr, true},
    };
    for (const Case& c : cases) {
        // Both variables are set or cleared on every pass, so an unset case reads no value left by
        // the case before it.
        auto set = [](const char* var, const char* v) { v ? ::setenv(var, v, 1) : ::unsetenv(var); };
        set("QH7_CLOUD_MAX_ROWS", c.rows);
        set("QH7_CLOUD_MAX_PUT_MB", c.put_mb);
        if (c.throws) {
            EXPECT_THROW(cl::environment_refusal(), qh7::ValueError);
            continue;
        }
        auto why = cl::environment_refusal();
        EXPECT_EQ(why.has_value(), c.refusal != nullptr);
        // The texts are compared only when a refusal was both wanted and given, since the presence
        // check alone catches a missing or extra one.
        if (why && c.refusal) {
            EXPECT_EQ(*why, c.refusal);
        }
    }
    ::unsetenv("QH7_CLOUD_MAX_ROWS");
    ::unsetenv("QH7_CLOUD_MAX_PUT_MB");
}

TEST(CloudStart, TheListenersSettings) {
    qh7::httpd::Options o = cl::server_options("0.0.0.0", 9100, 12.5);
    EXPECT_EQ(o.host, "0.0.0.0");
    EXPECT_EQ(o.port, 9100);
    EXPECT_TRUE(o.http11);
    EXPECT_EQ(o.server_name, "qh7-cloud");
    // The head timeout is fixed at 60 seconds, while the body timeout is the third argument.
    EXPECT_EQ(o.head_timeout_s, 60);
    EXPECT_EQ(o.body_timeout_s, 12.5);
    EXPECT_TRUE(o.continue_on_read);
}

TEST(CloudStart, TheLinesOfAServiceThatListens) {
    // The fourth argument turns on S3 signing, and when it is false the loopback-only note is
    // shown. The fifth turns on SQL's bearer auth, and both show only in the first line.
    auto lines = cl::serving_lines("qh7", "/srv", "http://127.0.0.1:9100", false, true);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "QH-7 cloud: bucket 'qh7' over /srv at http://127.0.0.1:9100 (S3 auth=OFF (loopback only), SQL auth=bearer)");
    EXPECT_EQ(lines[1], "  PUT  s3://qh7/<key>   (writes land compressed+verified)");
    EXPECT_EQ(lines[2], "  POST /sql  {\"sql\": \"SELECT ... FROM <key> WHERE ... LIMIT ...\"}");
    EXPECT_EQ(cl::serving_lines("b", "r", "u", true, false)[0], "QH-7 cloud: bucket 'b' over r at u (S3 auth=SigV4, SQL auth=OFF)");
}

}  // namespace
