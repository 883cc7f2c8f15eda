#include "qh7_migrate.hpp"
#include <cmath>
#include "common/textfmt.hpp"

namespace qh7::migrate {

std::string human(double n) {
    static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    for (int i = 0;; ++i) {
        if (std::fabs(n) < 1024 || i == 4) return fmt::fixed(n, 1) + " " + UNITS[i];
        n /= 1024;
    }
}

std::string fmt_dur(double sec) {
    if (sec < 90) return fmt::fixed(sec, 0) + "s";
    if (sec < 5400) return fmt::fixed(sec / 60, 1) + " min";
    if (sec < 172800) return fmt::fixed(sec / 3600, 1) + " h";
    return fmt::fixed(sec / 86400, 1) + " days";
}

}  // namespace qh7::migrate
