#include "qh7_catalog.hpp"

namespace qh7::catalog {

bool c_form(std::string_view s) {
    if (s.size() < 2 || (s[0] != 'c' && s[0] != 'C')) return false;
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

std::string glob_escape(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[') {
            out.push_back('[');
            out.push_back(c);
            out.push_back(']');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string folder_pattern(std::string_view dir) {
    std::string p = glob_escape(dir);
    if (!p.empty() && p.back() != '/') p.push_back('/');
    return p + "*.qh7";
}

bool zone_bounded(int coltype) { return coltype == 1 || coltype == 2; }

bool verbatim_unbounded(std::string_view verbatim) { return verbatim.find('"') != std::string_view::npos; }

}  // namespace qh7::catalog
