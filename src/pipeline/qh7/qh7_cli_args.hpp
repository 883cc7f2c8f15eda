// The qh7 command line's words, without Python: every subcommand with its options as the parser
// is built from them (names, kinds, defaults, choices, help texts), the engines that the command
// hands their words to, and the word swaps and lines the commands share.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::cli {

inline constexpr const char* PROG = "qh7";
inline constexpr const char* DESCRIPTION = "QH-7 structure-aware lossless compression";

// What an option takes.
enum class Action : uint8_t { STORE, STORE_TRUE, APPEND };
// The type= of an option: none (the word itself), int(), or a whole number from 0 or from 1.
enum class Type : uint8_t { NONE, INT, INT_FROM_0, INT_FROM_1 };
// The choices= of an option: the codec names (with "auto"), or a fixed list.
enum class Choices : uint8_t { NONE, DOMAINS, DOMAINS_AUTO, LIST };
// nargs=: one word, "?", "+", or every word left (argparse.REMAINDER).
enum class Nargs : uint8_t { ONE, OPTIONAL, SOME, REST };

struct Default {
    enum Kind : uint8_t { ABSENT, NONE, INT, TEXT } kind = ABSENT;
    long long i = 0;
    std::string_view s = {};
};

struct Option {
    std::string_view name;
    Action action = Action::STORE;
    Type type = Type::NONE;
    Default dflt = {};
    Choices choices = Choices::NONE;
    std::vector<std::string_view> list = {};  // the choices of Choices::LIST
    Nargs nargs = Nargs::ONE;
    std::string_view metavar = {};
    std::optional<std::string_view> help = {};
};

// An engine: a module whose own command line reads the words after the subcommand.
struct Engine {
    std::string_view module;
    std::string_view entry;    // its function that takes the words
    std::string_view missing;  // the line's start when the module cannot be loaded
};

struct Subcommand {
    std::string_view name;
    std::optional<std::string_view> help;
    std::vector<Option> options;
    std::optional<Engine> engine = {};
};

// The subcommands in the order the parser offers them.
const std::vector<Subcommand>& subcommands();
// The attribute an option's value is kept under in the parsed words: its name without the leading
// "--", each "-" as "_" (as the interpreter's argparse names it).
std::string dest_of(const Option& o);

// The subcommand named `name`, or nullptr.
const Subcommand* subcommand(std::string_view name);
// The engines whose own command lines read every word after the subcommand, option-like ones
// included: `qh7 media -h` is the media command line's unknown operation, not the parser's help.
bool reads_own_words(std::string_view name);

// What the command's words lead to before anything parses them: an engine reading them all,
// `decompress IN OUT` or `compress DOMAIN IN OUT` with no option (exactly what the parser would
// make of them: the parser, and the modules it imports, are left out of the commonest commands),
// or the parser.
struct Road {
    enum Kind : uint8_t { ENGINE, DECOMPRESS, COMPRESS, PARSE } kind = PARSE;
    // ENGINE: whose engine; PARSE: the one subcommand whose parser alone reads the words exactly
    // as the whole one would (help and usage errors of a subcommand show that subcommand only),
    // none for the whole parser.
    const Subcommand* sub = nullptr;
};
// `words` as texts (none for a word that is no text); `is_domain` tells a codec's name (or "auto").
Road road_of(const std::vector<std::optional<std::string>>& words, const std::function<bool(const std::string&)>& is_domain);

// The framed kin a queryable codec streams as where no query is asked for (its queryable
// encoding otherwise), or the name itself.
std::string_view framed_kin(std::string_view domain);

// The line of a subcommand that a stop ended (`sigterm`: by SIGTERM, else by Ctrl-C): what it
// had put in place by then, for the subcommands that write their own outputs (`written`
// outputs since the start, the last one `last`).
std::string stopped_line(std::string_view cmd, bool sigterm, uint64_t written, const std::string& last);

}  // namespace qh7::cli
