// The vault's answers without the interpreter: the JSON values as the interpreter reads and
// writes them, a grant's decision, the two answer modes, and a control plane out of reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "servers/qh7_vault/qh7_vault.hpp"

namespace vt = qh7::vault;

namespace {

TEST(VaultJson, ReadAndWrittenAsTheInterpreterDoes) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"{}", "{}"},
        {" {\"a\": 1, \"b\": [true, null, 1.50, -0, 1e2]} ", "{\"a\": 1, \"b\": [true, null, 1.5, 0, 100.0]}"},
        {"{\"k\": 1, \"j\": 2, \"k\": 3}", "{\"k\": 3, \"j\": 2}"},  // first place, last value
        {"\"caf\xc3\xa9\"", "\"caf\\u00e9\""},
        {"\xEF\xBB\xBF[NaN, -Infinity]", "[NaN, -Infinity]"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
    };
    // Each case is parsed with parse_json and written back with dump_node. The outputs show that
    // surrounding white space is dropped and 1.50 is written as 1.5. They also show -0 written as
    // 0, 1e2 written as the float 100.0, and an integer wider than 64 bits kept digit for digit.
    for (auto& c : cases) EXPECT_EQ(qh7::json::dump_node(vt::parse_json(c.in)), c.out) << c.in;
    struct {
        const char* in;
        const char* message;
    } bad[] = {
        {"{nope", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"[1,\n 2,\n x]", "Expecting value: line 3 column 2 (char 9)"},
        {"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
        {"", "Expecting value: line 1 column 1 (char 0)"},
    };
    for (auto& b : bad) {
        try {
            vt::parse_json(b.in);
            // Reached only if parse_json returned instead of throwing; an exception other than
            // ValueError would leave the test unhandled.
            ADD_FAILURE() << b.in;
        } catch (const qh7::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
    // Only null, false, zero numbers (including -0 and 0.0) and empty strings, arrays and objects
    // count as false.
    for (const char* f : {"null", "false", "0", "0.0", "\"\"", "[]", "{}", "-0"}) EXPECT_FALSE(vt::parse_json(f).truthy()) << f;
    // Contents do not matter, only emptiness and zero. An array holding 0, an object whose value
    // is 0, a one-space string and NaN all count as true.
    for (const char* t : {"true", "1", "0.5", "NaN", "\" \"", "[0]", "{\"a\": 0}"}) EXPECT_TRUE(vt::parse_json(t).truthy()) << t;
}

// Records every call answer makes through QueryCalls. validate logs the token and returns the
// preset status and grant text. run logs the SQL, stores its row cap in kept, and returns the
// preset result. kept starts at -1, which no call here ever passes.
struct Plane {
    int status = 200;
    std::optional<std::string> grant = std::string("{\"allowed\": true}");
    std::vector<std::string> tokens, sqls;
    vt::RunResult result;
    int64_t kept = -1;
    // Both lambdas capture this, so the Plane must outlive the QueryCalls it returns; each test
    // keeps the two in one scope.
    vt::QueryCalls calls() {
        vt::QueryCalls c;
        c.validate = [this](const std::string& token) {
            tokens.push_back(token);
            return std::make_pair(status, grant);
        };
        // The third argument is ignored; only the SQL text and the row cap are recorded.
        c.run = [this](const std::string& sql, int64_t rows, bool) {
            sqls.push_back(sql);
            kept = rows;
            return result;
        };
        return c;
    }
};

// The cases show the checks run in order. An empty body asks for a token rather than being invalid
// JSON. Malformed or non-object JSON is invalid_body. A missing token is reported before a missing
// sql. An empty sql with an empty query is still "sql required".
TEST(VaultAnswer, RequestsThatNeverAskTheControlPlane) {
    struct {
        const char* body;
        int status;
        const char* out;
    } cases[] = {
        {"", 401, "{\"error\": \"token required\"}"},
        {"{nope", 400, "{\"error\": \"invalid_body\"}"},
        {"[1]", 400, "{\"error\": \"invalid_body\"}"},
        {"{\"sql\": \"SELECT 1\"}", 401, "{\"error\": \"token required\"}"},
        {"{\"token\": \"t\"}", 400, "{\"error\": \"sql required\"}"},
        {"{\"token\": \"t\", \"sql\": \"\", \"query\": \"\"}", 400, "{\"error\": \"sql required\"}"},
    };
    for (auto& c : cases) {
        Plane p;
        vt::QueryCalls calls = p.calls();
        EXPECT_EQ(vt::answer(c.body, calls), std::make_pair(c.status, std::string(c.out))) << c.body;
        // validate was never called, so every refusal here comes from the body alone.
        EXPECT_TRUE(p.tokens.empty());
    }
}

// allowed must be exactly true: the string "yes" and the number 1 are denied. When allowed is
// false, the grant's own error value is passed through whole. A non-200 status becomes
// http_<status>. A null grant, a non-object policy, or a max_rows that is "ten" or a bool is an
// invalid grant.
TEST(VaultAnswer, GrantDecisions) {
    struct {
        int status;
        std::optional<std::string> grant;
        int want;
        const char* out;
    } cases[] = {
        {200, "{\"allowed\": \"yes\"}", 403, "{\"error\": \"denied\"}"},
        {200, "{\"allowed\": 1}", 403, "{\"error\": \"denied\"}"},
        {200, "{\"allowed\": false, \"error\": {\"why\": \"revoked\"}}", 403, "{\"error\": {\"why\": \"revoked\"}}"},
        {500, "{\"allowed\": true}", 403, "{\"error\": \"http_500\"}"},
        {200, std::nullopt, 403, "{\"error\": \"invalid grant\"}"},
        {200, "{\"allowed\": true, \"policy\": \"rows\"}", 403, "{\"error\": \"invalid grant\"}"},
        {200, "{\"allowed\": true, \"policy\": {\"max_rows\": \"ten\"}}", 403, "{\"error\": \"invalid grant\"}"},
        {200, "{\"allowed\": true, \"policy\": {\"max_rows\": true}}", 403, "{\"error\": \"invalid grant\"}"},
    };
    for (auto& c : cases) {
        Plane p;
        p.status = c.status;
        p.grant = c.grant;
        vt::QueryCalls calls = p.calls();
        // The integer token 5 reaches validate as the text "5".
        EXPECT_EQ(vt::answer("{\"token\": 5, \"sql\": \"S\"}", calls), std::make_pair(c.want, std::string(c.out)));
        EXPECT_EQ(p.tokens, std::vector<std::string>{"5"});
        // No refused grant ever reaches run.
        EXPECT_TRUE(p.sqls.empty());
    }
}

// With no policy the answer is in aggregates mode and run is asked for 0 rows. matched is written
// as a number, and io_x is file_size / file_bytes_read to one decimal: 1000 / 30 = 33.33, written
// as 33.3.
TEST(VaultAnswer, AggregatesAndRows) {
    Plane p;
    p.result.file_size = 1000;
    p.result.file_bytes_read = 30;
    p.result.matched = "100";
    vt::QueryCalls calls = p.calls();
    // sql is empty, so query is used instead. It reaches run in its JSON form, quotes included, as
    // the next check shows.
    EXPECT_EQ(vt::answer("{\"token\": \"t\", \"sql\": \"\", \"query\": \"Q\"}", calls),
              std::make_pair(200, std::string("{\"ok\": true, \"mode\": \"aggregates\", \"matched\": 100, \"io_x\": 33.3}")));
    EXPECT_EQ(p.sqls, std::vector<std::string>{"\"Q\""});
    EXPECT_EQ(p.kept, 0);
    struct {
        const char* policy;
        int64_t kept;
    } modes[] = {{"{\"mode\": \"rows\"}", 1000}, {"{\"mode\": \"rows\", \"max_rows\": 7.9}", 7},
                 {"{\"mode\": \"rows\", \"max_rows\": -3}", 0}, {"{\"mode\": \"rows\", \"max_rows\": \"5\"}", 5}};
    // Rows mode caps run at 1000 with no max_rows. It truncates 7.9 to 7, raises -3 to 0, and
    // reads the string "5" as 5. Each cell is spliced in as JSON text, so "1" is written as the
    // number 1, and matched is row_count.
    for (auto& m : modes) {
        Plane q;
        q.grant = std::string("{\"allowed\": true, \"policy\": ") + m.policy + "}";
        q.result.rows = {{"\"100\"", "\"Oslo\""}, {"1", "\"\""}};
        q.result.row_count = 2;
        vt::QueryCalls c = q.calls();
        EXPECT_EQ(vt::answer("{\"token\": \"t\", \"sql\": \"Q\"}", c),
                  std::make_pair(200, std::string("{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"100\", \"Oslo\"], [1, \"\"]], "
                                                  "\"matched\": 2}")));
        EXPECT_EQ(q.kept, m.kept) << m.policy;
    }
    // A failed run becomes 400 query_failed, with the runner's detail copied in.
    Plane f;
    f.result.failed = true;
    f.result.detail = "no such column: x";
    vt::QueryCalls c = f.calls();
    EXPECT_EQ(vt::answer("{\"token\": \"t\", \"sql\": \"Q\"}", c),
              std::make_pair(400, std::string("{\"error\": \"query_failed\", \"detail\": \"no such column: x\"}")));
}

// The test expects nothing to answer on loopback port 9. Neither that nor a URL with no scheme
// raises; both give status 0 and an error text with the control_plane_unreachable prefix.
TEST(VaultControlPlane, OutOfReachIsUnreachable) {
    for (const char* url : {"http://127.0.0.1:9/", "nonsense-url"}) {
        auto [status, ans] = vt::validate(url, "{\"token\": \"t\"}");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ans.rfind("{\"error\": \"control_plane_unreachable: ", 0), 0u) << ans;
    }
}

TEST(Vault, ServingLines) {
    std::vector<std::string> want = {
        "QH-7 Vault self-host: serving /c.qh7 on :8799",
        "  control plane: https://vault.qh7.invalid  \xC2\xB7  grantees POST {token, sql} to http://<this-host>:8799/query",
        "  the container never leaves this machine; only query results are returned"};
    // The path, the default control-plane URL and the port each appear in the lines as given.
    EXPECT_EQ(vt::serving_lines("/c.qh7", vt::DEFAULT_VAULT_URL, 8799), want);
}

}  // namespace
