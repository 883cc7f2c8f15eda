// The encode a child process runs over its stage folder: the status it leaves with for a proven
// archive, a refused object and a value the pipeline does not take, and the domain it hands back.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "common/test_scratch.hpp"
#include "common/fileio.hpp"
#include "servers/qh7_cloud/qh7_cloud_store.hpp"

namespace cl = qh7::cloud;

namespace {

// An "archive" is the upload behind a four-byte mark; `flip` makes the decode give other bytes.
cl::Pipeline fake(bool flip, const std::function<void()>& before_encode = {}) {
    cl::Pipeline p;
    p.encode = [before_encode](const std::string& in, const std::string& out) {
        if (before_encode) before_encode();
        qh7::io::write_atomic(out, "ARCH" + qh7::io::read_file(in));
        return std::string("table");
    };
    p.decode = [flip](const std::string& in, const std::string& out, bool) {
        std::string b = qh7::io::read_file(in).substr(4);
        if (flip && !b.empty()) b[0] ^= 1;
        qh7::io::write_atomic(out, b);
    };
    return p;
}

TEST(CloudEncodeChild, StatusesAndTheDomainHandedBack) {
    const std::string upload = "id,v\n1,2\n";
    struct Case {
        const char* what;
        cl::Pipeline pipe;
        int status;
    };
    const Case cases[] = {
        {"proven", fake(false), 0},
        {"the check differs", fake(true), 3},
        {"the pipeline refuses", fake(false, [] { throw qh7::QH7Error("not an archive it makes"); }), 3},
        {"a value it does not take", fake(false, [] { throw qh7::ValueError("bad value"); }), 4},
    };
    for (const Case& c : cases) {
        qh7test::TempDir stage;
        stage.put("in", upload);
        EXPECT_EQ(cl::encode_child(c.pipe, stage.path, qh7::sha256_hex(upload)), c.status) << c.what;
        EXPECT_EQ(stage.has("domain"), c.status == 0) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(qh7::io::read_file(stage.at("domain")), "table");
            EXPECT_EQ(qh7::io::read_file(stage.at("out.qh7")), "ARCH" + upload);
            EXPECT_FALSE(stage.has("chk"));  // the check's copy goes
        }
    }
    // an error that is no refusal leaves as it was
    qh7test::TempDir stage;
    stage.put("in", upload);
    EXPECT_THROW(cl::encode_child(fake(false, [] { throw std::logic_error("bug"); }), stage.path, ""), std::logic_error);
    // a stage without its upload is an OSError
    qh7test::TempDir empty;
    EXPECT_THROW(cl::encode_child(fake(false), empty.path, ""), qh7::OSError);
}

}  // namespace
