#include "qh7_bundle.hpp"
#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>
#include "common/errors.hpp"
#include "common/textfmt.hpp"

namespace qh7::bundle {

bool is_bundle(std::string_view data, std::string_view magic) {
    return data.size() >= 5 && magic.size() == 4 && data.substr(0, 4) == magic && uint8_t(data[4]) == BUNDLE_ID;
}

std::string entry_stream(size_t i) { return "e" + std::to_string(i); }

bool make_dirs_no_links(const std::string& base, const std::vector<std::string>& parts) {
    std::string cur = base;
    for (const std::string& part : parts) {
        if (!cur.empty() && cur.back() != '/') cur += '/';
        cur += part;
        struct stat st;
        if (::lstat(cur.c_str(), &st) != 0) {
            if (errno != ENOENT) throw OSError(errno, cur);
            if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) throw OSError(errno, cur);
            if (::lstat(cur.c_str(), &st) != 0) throw OSError(errno, cur);
        }
        if (S_ISLNK(st.st_mode)) return false;
        if (!S_ISDIR(st.st_mode)) throw OSError(ENOTDIR, cur);
    }
    return true;
}

std::string added_line(std::string_view name, uint64_t size, uint64_t inner, std::string_view domain) {
    std::string s = "  + ";
    s += name;
    s += ": " + fmt::grouped_u(size) + " -> " + fmt::grouped_u(inner) + " B (";
    s += domain;
    s += ")";
    return s;
}

std::string restored_line(std::string_view name, std::string_view size_grouped) {
    std::string s = "  = ";
    s += name;
    s += " (";
    s += size_grouped;
    s += " B, sha256 verified)";
    return s;
}

std::string list_line(std::string_view name, std::string_view size_grouped, std::string_view inner_grouped,
                      std::string_view codec) {
    std::string s = fmt::left(name, 40) + " " + fmt::right(size_grouped, 12) + " -> " + fmt::right(inner_grouped, 10) +
                    " B  ";
    s += codec;
    return s;
}

}  // namespace qh7::bundle
