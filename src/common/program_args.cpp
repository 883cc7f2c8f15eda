/*
 * Makes command-line decisions without a parser. check_plain scans words for help and then for
 * options outside a given list, out_of_range and trim_usage build message text, and
 * program_running reads the interpreter's own arguments, then argv0, to decide whether a module is
 * the program being run.
 */
#include "program_args.hpp"

namespace qh7::args {

PlainCheck check_plain(const std::vector<std::optional<std::string>>& words,
                       std::initializer_list<std::string_view> options, bool end_marker) {
    // Help is looked for in a pass of its own, so it wins over an unknown option placed earlier:
    // ["--bad", "-h"] gives HELP.
    for (const auto& w : words) {
        if (!w) continue;
        if (end_marker && *w == "--") break;
        if (*w == "-h" || *w == "--help") return {PlainCheck::HELP, *w};
    }
    for (const auto& w : words) {
        if (!w) continue;
        const std::string& s = *w;
        if (end_marker && s == "--") break;
        if (s.size() < 2 || s[0] != '-') continue;
        // This skips "-5" and "-.5", while a lone "-" was already skipped by the size test.
        if ((s[1] >= '0' && s[1] <= '9') || s[1] == '.') continue;  // a negative number
        bool known = false;
        for (std::string_view o : options)
            known = known || s == o || (s.size() > o.size() && s.compare(0, o.size(), o) == 0 && s[o.size()] == '=');
        if (!known) return {PlainCheck::UNKNOWN, s};
    }
    return {};
}

std::string trim_usage(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return std::string(text);
}

std::string out_of_range(long long lo, std::optional<long long> hi, std::string_view shown) {
    std::string range = hi ? "must be from " + std::to_string(lo) + " to " + std::to_string(*hi)
                           : "must be at least " + std::to_string(lo);
    return range + ", not " + std::string(shown);
}

std::string program_running(std::string_view module, const std::vector<std::optional<std::string>>& orig,
                            const std::optional<std::string>& argv0) {
    const std::string mod(module);
    // Scanning starts after the interpreter's own name and stops at the first word that is no
    // text.
    for (size_t i = 1; i < orig.size(); ++i) {
        if (!orig[i]) break;
        const std::string& arg = *orig[i];
        if (arg == "-c" || arg == "--" || (!arg.empty() && arg[0] != '-')) break;  // a script or a command
        if (arg == "-X" || arg == "-W") {  // an option's value follows
            ++i;
            continue;
        }
        std::string target;
        // Both "-m mod" and "-mmod" are read. The first -m decides: a match gives mod, and any
        // other module gives "".
        if (arg == "-m" && i + 1 < orig.size() && orig[i + 1])
            target = *orig[i + 1];
        else if (arg.rfind("-m", 0) == 0 && arg.size() > 2)
            target = arg.substr(2);
        else
            continue;
        if (target == mod || target == mod + ".__main__") return mod;
        return {};
    }
    if (!argv0) return {};
    const std::string& a0 = *argv0;
    // When there is no slash, rfind gives npos and npos + 1 wraps to 0, so the whole word is used.
    // "/usr/bin/db-cold" gives base "db-cold", which matches module db_cold.
    std::string base = a0.substr(a0.rfind('/') + 1), as_module = base;
    for (char& c : as_module)
        if (c == '-') c = '_';
    return as_module == mod ? base : std::string();
}

}  // namespace qh7::args
