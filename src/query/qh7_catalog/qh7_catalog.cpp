#include "qh7_catalog.hpp"

namespace qh7::catalog {

bool c_form(std::string_view s) {
    if (s.size() < 2 || (s[0] != 'c' && s[0] != 'C')) return false;
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace qh7::catalog
