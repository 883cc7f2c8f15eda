// Line handling shared by the line-oriented codecs: text cut at line feeds the way the
// interpreter's str.split("\n") cuts it, and the line limit of the encoders.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::lines {

// Appends the pieces of `text` cut at every `sep` (always one more piece than separators).
inline void split(std::string_view text, char sep, std::vector<std::string_view>& out) {
    size_t start = 0;
    while (true) {
        const void* hit = std::memchr(text.data() + start, sep, text.size() - start);
        if (!hit) break;
        size_t k = size_t(static_cast<const char*>(hit) - text.data());
        out.push_back(text.substr(start, k - start));
        start = k + 1;
    }
    out.push_back(text.substr(start));
}

// The lines of a whole input: a final line feed gives no empty last line and sets `trailing_nl`.
inline std::vector<std::string_view> split_lines(std::string_view text, bool& trailing_nl) {
    std::vector<std::string_view> out;
    split(text, '\n', out);
    trailing_nl = !text.empty() && text.back() == '\n';
    if (trailing_nl) out.pop_back();
    return out;
}

// How many of `n` lines the slice lines[:limit] keeps (a negative limit drops from the end).
inline size_t kept(size_t n, long long limit) {
    if (limit < 0) return (long long)n + limit < 0 ? 0 : size_t((long long)n + limit);
    return size_t(limit) < n ? size_t(limit) : n;
}

// The lines joined by line feeds, with a final one when `trailing_nl`.
inline std::string join(const std::vector<std::string_view>& ls, bool trailing_nl) {
    size_t total = ls.size() + 1;
    for (auto l : ls) total += l.size();
    std::string out;
    out.reserve(total);
    for (size_t i = 0; i < ls.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(ls[i]);
    }
    if (trailing_nl) out.push_back('\n');
    return out;
}

}  // namespace qh7::lines
