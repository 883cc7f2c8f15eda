// A file's encode and the codec's self-check: the streams packed into one blob, read back,
// decoded and compared with the input byte for byte, sized against plain .xz.
#include <algorithm>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/lines.hpp"
#include "common/textfmt.hpp"
#include "common/xz.hpp"
#include "exact_columnar.hpp"

namespace qh7::columnar {

// Reads the file once and splits it into lines, noting whether it ends in a newline. With a limit,
// the kept lines are joined back with "\n" to form the reference that decode must reproduce. For
// example, "a\nb\nc\n" with max_lines=2 gives "a\nb\n".
FileEncoding encode_file(const std::string& path, std::optional<uint64_t> max_lines, std::string_view delim,
                         bool quote_aware) {
    FileEncoding f;
    f.data = qh7::io::read_file(path);
    bool trailing;
    std::vector<std::string_view> lines = qh7::lines::split_lines(f.data, trailing);
    if (max_lines) {
        // The list is only ever shortened, so a limit at or past the line count keeps every line.
        // `limited` is still set, so reference() returns the rebuilt `ref`.
        if (*max_lines < lines.size()) lines.resize(size_t(*max_lines));
        f.limited = true;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) f.ref.push_back('\n');
            f.ref.append(lines[i]);
        }
        // The whole file's trailing-newline flag applies to the kept lines too. The same flag goes
        // to encode_lines, so the decoded bytes end the way this reference does.
        if (trailing) f.ref.push_back('\n');
    }
    f.enc = encode_lines(lines, trailing, delim, quote_aware);
    return f;
}

// get_into fails on the first of the eight required streams that is missing. "header" is optional:
// when the meta says there is one but the set lacks it, has_header simply stays false. The views
// do not own their bytes, so the stream set must outlive them.
StreamViews stream_views(const Meta& meta, const codec::StreamSource& streams) {
    StreamViews sv;
    streams.get_into(sv, {{"coltypes", &StreamViews::coltypes},
                          {"col_index", &StreamViews::col_index},
                          {"values", &StreamViews::values},
                          {"quotemodes", &StreamViews::quotemodes},
                          {"quotebits", &StreamViews::quotebits},
                          {"row_modes", &StreamViews::row_modes},
                          {"verbatim", &StreamViews::verbatim},
                          {"fieldcounts", &StreamViews::fieldcounts}});
    if (meta.header_present)
        if (std::optional<std::string_view> h = streams.find("header")) {
            sv.header = *h;
            sv.has_header = true;
        }
    return sv;
}

void read_blob(std::string_view blob, DecodeGuard& guard, const BlobReader& r) {
    size_t p = 0;
    // The entry count comes first, then the entries in order. The single guard spans every entry,
    // so its ceiling bounds the sum of all the inflated bodies.
    uint64_t n = read_blob_count(blob, p);
    for (uint64_t i = 0; i < n; ++i) {
        BlobEntry e = read_blob_entry(blob, p);
        r.name(e.name);
        std::string body;
        // Only the inflation runs through `unlocked`. The name and body callbacks run the way the
        // caller normally runs code.
        r.unlocked([&] { body = inflate_body(e.body, guard); });
        r.body(std::move(body));
    }
}

std::vector<std::pair<std::string, std::string>> deserialize_blob(std::string_view blob, DecodeGuard& guard) {
    std::vector<std::pair<std::string, std::string>> out;
    // Each name appends a pair with an empty body, and the body callback fills in `back()`. This
    // works because read_blob always hands an entry's body after that same entry's name. Duplicate
    // names stay as separate pairs.
    read_blob(blob, guard, {[&](std::string_view name) { out.emplace_back(std::string(name), std::string()); },
                            [&](std::string&& body) { out.back().second = std::move(body); }});
    return out;
}

SelfCheck self_check(const std::string& path, std::optional<uint64_t> max_lines, std::string_view delim,
                     bool quote_aware, uint32_t preset, uint64_t ceiling) {
    FileEncoding f = encode_file(path, max_lines, delim, quote_aware);
    std::string blob = serialize_blob(f.enc.streams, preset, nullptr);
    // A second decoder from the blob alone: its delimiter is the one the meta records.
    std::vector<std::pair<std::string, std::string>> back;
    {
        // This guard covers only the blob's inflation. decode_body is given the same ceiling
        // separately for its own output.
        DecodeGuard guard("columnar", ceiling);
        back = deserialize_blob(blob, guard);
    }
    codec::StreamSource streams = codec::source_of(back);
    // The decode uses the delimiter recorded in the blob's meta, not the `delim` argument. A
    // wrongly recorded delimiter therefore shows up as lossless=false.
    Meta meta = parse_meta(streams.get("meta"));
    StreamViews sv = stream_views(meta, streams);
    std::string decoded = decode_body(meta, sv, ceiling);
    SelfCheck c;
    std::copy(std::begin(f.enc.stats), std::end(f.enc.stats), c.stats);
    const std::string& ref = f.reference();
    c.lossless = decoded == ref;
    // Releases the decoded copy before the reference is xz-compressed, so the two are not held at
    // the same time.
    std::string().swap(decoded);
    c.orig = ref.size();
    c.packed = blob.size();
    c.xz = qh7::xz::compress(ref, preset).size();
    return c;
}

// Only the text after the last '/' is kept as the name. The ratio is xz over packed: orig=1000,
// packed=200, xz=300 prints "(1.50x)".
std::string self_check_line(std::string_view path, const SelfCheck& c, std::string_view qa_text) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string line = std::string(name) + ": orig=" + qh7::fmt::grouped_u(c.orig) +
                       " QH-7=" + qh7::fmt::grouped_u(c.packed) + " LZMA=" + qh7::fmt::grouped_u(c.xz) + " (" +
                       qh7::fmt::fixed(double(c.xz) / double(c.packed), 2) +
                       "x) lossless=" + (c.lossless ? "True" : "False") + " qa=" + std::string(qa_text) + " {";
    // The ten statistics print in STAT_KEYS order, in the same form as a Python dict's repr.
    for (int i = 0; i < 10; ++i) {
        if (i) line += ", ";
        line += std::string("'") + STAT_KEYS[i] + "': " + std::to_string(c.stats[i]);
    }
    line += "}";
    return line;
}

// The match is exact and case-sensitive, so "True" or "yes" leaves quotes off.
bool quoted_arg(std::string_view q) { return q == "1" || q == "q" || q == "quoted" || q == "true"; }

}  // namespace qh7::columnar
