/*
 * Holds the command line's texts and the checks made around the first request of the remote
 * reader. header_ok screens caller headers before any request is built. head_codec reads the
 * container magic and codec id from the first chunk already fetched. head_damage sorts an open
 * failure's message into head damage or not. with_thousands and summary_line write the command's
 * closing line. Each function works only on the strings passed in.
 */
#include "qh7remote_cli.hpp"
#include "format/damage_words.hpp"
#include "format/qh7_format.hpp"

namespace qh7::remote {

const char* const USAGE =
    "qh7remote -- query a queryable .qh7 sitting in ANY HTTP/S3 bucket with ZERO\n"
    "deployed infrastructure: no gateway, no decode server, just ranged GETs.\n"
    "\n"
    "A queryable archive keeps its small streams (meta, index) in front of the large\n"
    "blocks stream, so a reader fetches a few kilobytes of header, learns the offset and\n"
    "length of every block from the index, and then fetches only the blocks a query\n"
    "touches.\n"
    "\n"
    "    r = RemoteQH7('https://bucket.example.com/trades.qh7')\n"
    "    rows, stats = r.query({0: (29500, None)}, select=[0, 2])\n"
    "    print(stats['http_bytes_fetched'], 'of', stats['file_bytes'], 'bytes fetched')\n"
    "\n"
    "Authentication is by extra request headers (for example a bearer token in an\n"
    "Authorization header) or by a pre-signed URL: the client signs no requests.\n"
    "The server must honour RFC 7233 range requests (a single bytes= range, 206 reply).\n"
    "\n"
    "usage: python -m qh7remote URL ['{\"COL\": [LO, HI] | [\"=\", VALUE], ...}']\n";

// This is the last line of USAGE without its newline, so a change to one has to be copied to the
// other.
const char* const SHORT_USAGE = "usage: python -m qh7remote URL ['{\"COL\": [LO, HI] | [\"=\", VALUE], ...}']";

bool header_ok(std::string_view name, std::string_view value) {
    // The set is built with an explicit length so it holds the NUL byte; a plain literal would end
    // at the NUL and let it through. For example, a value "a\r\nHost: y" is refused, as is any
    // name holding a colon.
    return !name.empty() && name.find_first_of(std::string_view(":\r\n\0", 4)) == std::string_view::npos &&
           value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HeadCodec head_codec(std::string_view buf, std::string_view magic, std::string_view where, int id_qcolumnar,
                     int id_qjson, int id_qjson2) {
    HeadCodec h;
    // Too short, or first four bytes other than the magic, means no table. Up to five bytes go
    // into the message; substr copes with fewer.
    if (buf.size() < 4 || buf.substr(0, 4) != magic) {
        h.error = std::string(where) + qh7damage::no_table(buf.substr(0, 5));
        return h;
    }
    // The magic is there but the head stops before the codec id byte.
    if (buf.size() < qh7::format::HEAD_LEN) {
        h.error = qh7::format::sentence(qh7::format::Fault::NO_CODEC_ID, qh7::format::Door::REMOTE).text;
        return h;
    }
    // The byte is read unsigned, so a byte 0xC8 gives 200, not a negative id.
    const int id = uint8_t(buf[4]);
    if (id == id_qcolumnar) h.kind = HeadCodec::QCOLUMNAR;
    else if (id == id_qjson) h.kind = HeadCodec::QJSON;
    else if (id == id_qjson2) h.kind = HeadCodec::QJSON2;
    else h.error = std::string(where) + ": codec " + std::to_string(id) + " is not queryable (qcolumnar/qjson/qjson2 only)";
    return h;
}

bool head_damage(std::string_view msg) {
    namespace fmt = qh7::format;
    using F = fmt::Fault;
    // Each directory fault is matched by the exact sentence the remote door gives it, so a change
    // to that wording must hold here too.
    for (F f : {F::CUT_VARINT, F::LONG_VARINT, F::NO_CODEC_ID, F::COUNT_OVER, F::CUT_NAME, F::CUT_BACKEND, F::BODY_OVER})
        if (msg == fmt::sentence(f, fmt::Door::REMOTE).text) return true;
    // the body decode's words (common/stream_body.cpp); memory running out is no damage
    if (qh7damage::no_damage(std::string(msg))) return false;
    // Beyond the directory sentences, only these two body-decode texts count as damage.
    return msg == "corrupt zstd stream" || msg.starts_with("corrupt backend stream (");
}

std::string with_thousands(std::string_view digits) {
    std::string sign;
    if (!digits.empty() && digits[0] == '-') {
        sign = "-";
        digits.remove_prefix(1);
    }
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the count of digits after it is a multiple of three.
        // For "1234567" (7 digits), commas go before i=1 and i=4, giving "1,234,567"; "-1234"
        // gives "-1,234".
        if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return sign + out;
}

std::string summary_line(std::string_view matched, std::string_view fetched, std::string_view requests,
                         const std::optional<std::string>& file_bytes) {
    // When the server gave no size, the file part reads "?".
    return "... " + std::string(matched) + " matched; fetched " + with_thousands(fetched) + " B over " +
           std::string(requests) + " range-GETs (file: " + (file_bytes ? with_thousands(*file_bytes) : "?") + " B)\n";
}

}  // namespace qh7::remote
