// Command lines read by hand, and which program this process runs: the decisions behind the
// kit's check_plain_args, int_arg and program lookup, on plain words.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::args {

// What a command line read by hand asks for: nothing special, its help ("-h" or "--help"
// anywhere before a "--" that ends the options when `end_marker`), or an unknown option
// (`word`: one that starts with '-' and is none of `options` nor "OPTION=..."; a lone "-" and
// numbers such as "-5" or "-.5" are words). Words that are no text (nullopt) are passed over.
struct PlainCheck {
    enum Kind { OK, HELP, UNKNOWN } kind = OK;
    std::string word;
};
PlainCheck check_plain(const std::vector<std::optional<std::string>>& words,
                       std::initializer_list<std::string_view> options, bool end_marker);

// A usage or help text as printed: without its trailing line ends.
std::string trim_usage(std::string_view text);

// The sentence of a whole number outside lo..hi (no upper limit without `hi`): "must be at
// least LO, not N" or "must be from LO to HI, not N", `shown` being N as the interpreter writes it.
std::string out_of_range(long long lo, std::optional<long long> hi, std::string_view shown);

// The name this process was started as when it runs module `module` as its program: the
// module name for `python -m module` (`orig_argv` the interpreter's own command line, its
// options before the module; nullopt for a word that is no text), else the console script's
// name when `argv0` is one of that module ("db-cold" runs db_cold); "" when the module is only
// imported.
std::string program_running(std::string_view module, const std::vector<std::optional<std::string>>& orig_argv,
                            const std::optional<std::string>& argv0);

}  // namespace qh7::args
