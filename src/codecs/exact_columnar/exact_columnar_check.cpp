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

FileEncoding encode_file(const std::string& path, std::optional<uint64_t> max_lines, std::string_view delim,
                         bool quote_aware) {
    FileEncoding f;
    f.data = qh7::io::read_file(path);
    bool trailing;
    std::vector<std::string_view> lines = qh7::lines::split_lines(f.data, trailing);
    if (max_lines) {
        if (*max_lines < lines.size()) lines.resize(size_t(*max_lines));
        f.limited = true;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) f.ref.push_back('\n');
            f.ref.append(lines[i]);
        }
        if (trailing) f.ref.push_back('\n');
    }
    f.enc = encode_lines(lines, trailing, delim, quote_aware);
    return f;
}

StreamViews stream_views(const Meta& meta, const std::vector<std::pair<std::string, std::string>>& streams) {
    auto find = [&](const char* name) -> const std::string* {
        // the last entry of a name wins, as it does in a mapping built from the blob
        for (auto it = streams.rbegin(); it != streams.rend(); ++it)
            if (it->first == name) return &it->second;
        return nullptr;
    };
    auto need = [&](const char* name) -> std::string_view {
        const std::string* s = find(name);
        if (!s) throw qh7::KeyError(name);
        return *s;
    };
    StreamViews sv;
    sv.coltypes = need("coltypes");
    sv.col_index = need("col_index");
    sv.values = need("values");
    sv.quotemodes = need("quotemodes");
    sv.quotebits = need("quotebits");
    sv.row_modes = need("row_modes");
    sv.verbatim = need("verbatim");
    sv.fieldcounts = need("fieldcounts");
    if (meta.header_present)
        if (const std::string* h = find("header")) {
            sv.header = *h;
            sv.has_header = true;
        }
    return sv;
}

std::vector<std::pair<std::string, std::string>> deserialize_blob(std::string_view blob, DecodeGuard& guard) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t p = 0;
    uint64_t n = read_blob_count(blob, p);
    for (uint64_t i = 0; i < n; ++i) {
        BlobEntry e = read_blob_entry(blob, p);
        out.emplace_back(std::string(e.name), inflate_body(e.body, guard));
    }
    return out;
}

SelfCheck self_check(const std::string& path, std::optional<uint64_t> max_lines, std::string_view delim,
                     bool quote_aware, uint32_t preset, uint64_t ceiling) {
    FileEncoding f = encode_file(path, max_lines, delim, quote_aware);
    std::string blob = serialize_blob(f.enc.streams, preset, nullptr);
    // A second decoder from the blob alone: its delimiter is the one the meta records.
    std::vector<std::pair<std::string, std::string>> back;
    {
        DecodeGuard guard("columnar", ceiling);
        back = deserialize_blob(blob, guard);
    }
    auto meta_it = std::find_if(back.rbegin(), back.rend(), [](auto& kv) { return kv.first == "meta"; });
    if (meta_it == back.rend()) throw qh7::KeyError("meta");
    Meta meta = parse_meta(meta_it->second);
    StreamViews sv = stream_views(meta, back);
    std::string decoded = decode_body(meta, sv, ceiling);
    SelfCheck c;
    std::copy(std::begin(f.enc.stats), std::end(f.enc.stats), c.stats);
    const std::string& ref = f.reference();
    c.lossless = decoded == ref;
    std::string().swap(decoded);
    c.orig = ref.size();
    c.packed = blob.size();
    c.xz = qh7::xz::compress(ref, preset).size();
    return c;
}

std::string self_check_line(std::string_view path, const SelfCheck& c, std::string_view qa_text) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string line = std::string(name) + ": orig=" + qh7::fmt::grouped_u(c.orig) +
                       " QH-7=" + qh7::fmt::grouped_u(c.packed) + " LZMA=" + qh7::fmt::grouped_u(c.xz) + " (" +
                       qh7::fmt::fixed(double(c.xz) / double(c.packed), 2) +
                       "x) lossless=" + (c.lossless ? "True" : "False") + " qa=" + std::string(qa_text) + " {";
    for (int i = 0; i < 10; ++i) {
        if (i) line += ", ";
        line += std::string("'") + STAT_KEYS[i] + "': " + std::to_string(c.stats[i]);
    }
    line += "}";
    return line;
}

bool quoted_arg(std::string_view q) { return q == "1" || q == "q" || q == "quoted" || q == "true"; }

}  // namespace qh7::columnar
