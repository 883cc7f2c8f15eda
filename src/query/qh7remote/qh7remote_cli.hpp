// The command line of the remote reader and what it checks before any request: its texts, the
// request headers a caller may add, and the first bytes of the resource.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qh7::remote {

// The module's documentation (the help text), and the usage line alone.
extern const char* const USAGE;
extern const char* const SHORT_USAGE;

// Whether a request header a caller gives may be sent: a name that is not empty and holds no
// ':', line break or NUL, a value with no line break or NUL (a line break would let the value
// write further headers of its own).
bool header_ok(std::string_view name, std::string_view value);

// What the first bytes of a resource say. `magic`: the container's first four bytes; the fifth
// byte is the codec id, one of the three queryable ones. A failure carries its sentence, which
// starts with the redacted URL `where` where the resource itself is named.
struct HeadCodec {
    enum Kind { QCOLUMNAR, QJSON, QJSON2, FAILED } kind = FAILED;
    std::string error;
};
HeadCodec head_codec(std::string_view buf, std::string_view magic, std::string_view where, int id_qcolumnar,
                     int id_qjson, int id_qjson2);

// Whether `msg`, a failure of the reader's open, says its head is damaged: one of the sentences
// this door gives a directory that does not read (format/qh7_format.hpp), or a stream body that
// does not decode. A server's refusal, a URL, a file of no table and a ceiling never are.
bool head_damage(std::string_view msg);

// The command's last line: "... M matched; fetched B B over N range-GETs (file: S B)", B and S
// with thousands separators, S "?" when the server gave no size.
std::string summary_line(std::string_view matched, std::string_view fetched, std::string_view requests,
                         const std::optional<std::string>& file_bytes);
// Decimal digits with a ',' between each three from the right ("-" kept in front).
std::string with_thousands(std::string_view digits);

}  // namespace qh7::remote
