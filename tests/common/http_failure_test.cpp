// The log line of a request that failed on a server's thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "common/http_failure.hpp"
#include "common/stop.hpp"

namespace {
namespace hd = qh7::httpd;

template <class E>
std::string words(E e) {
    // Wrapping the value in an exception_ptr lets failure_words rethrow it as the exact type
    // given, including a non-exception such as an int.
    return hd::failure_words(std::make_exception_ptr(e));
}

TEST(HttpFailure, WordsOfEachKind) {
    // An OSError gives "[Errno n]" and the system's text for that number, and the quoted path only
    // when it is not empty.
    EXPECT_EQ(words(qh7::OSError(ENOENT, "a.qh7")), "OSError: [Errno 2] No such file or directory: 'a.qh7'");
    EXPECT_EQ(words(qh7::OSError(EACCES, "")), "OSError: [Errno 13] Permission denied");
    EXPECT_EQ(words(qh7::QH7Error("no meta stream")), "damaged archive: no meta stream");
    // The "damaged archive: " opening is added once: a message that already has it is not prefixed
    // twice.
    EXPECT_EQ(words(qh7::QH7Error("damaged archive: no meta stream")), "damaged archive: no meta stream");
    EXPECT_EQ(words(qh7::ValueError("bad")), "ValueError: bad");
    EXPECT_EQ(words(qh7::KeyError("k")), "KeyError: k");
    EXPECT_EQ(words(qh7::RuntimeError("r")), "RuntimeError: r");
    // A plain std::runtime_error reads as RuntimeError; a thrown int is unknown.
    EXPECT_EQ(words(std::runtime_error("boom")), "RuntimeError: boom");
    EXPECT_EQ(words(qh7::Interrupted{}), "KeyboardInterrupt: the work was stopped");
    EXPECT_EQ(words(42), "RuntimeError: unknown error");
}

TEST(HttpFailure, OneLineTexts) {
    // CR, LF and DEL become lowercase \xNN escapes, so the text stays on one line.
    EXPECT_EQ(hd::one_line("a\r\nb\x7f"), "a\\x0d\\x0ab\\x7f");
    // The default cap keeps 400 characters and marks the cut with "...".
    EXPECT_EQ(hd::one_line(std::string(500, 'x')), std::string(400, 'x') + "...");
    EXPECT_EQ(hd::one_line("abcdef", 3), "abc...");
    // Fields in order: program, client address, method, path, port; both the path and the words
    // are escaped, and the line ends in one newline.
    hd::Failure f{"qh7_cloud", "127.0.0.1", "GET", "/a\nb", 8080};
    EXPECT_EQ(hd::failure_line(f, "ValueError: x\ny"),
              "qh7_cloud: error: GET /a\\x0ab from 127.0.0.1:8080 failed: ValueError: x\\x0ay\n");
}

}  // namespace
