// The command line's words: see qh7_cli_args.hpp.
#include "qh7_cli_args.hpp"
#include "format/codec_table.hpp"

namespace qh7::cli {

namespace {

using D = Default;
// A Default of kind NONE gives the option an explicit none value; it differs from a
// value-initialised Default (kind ABSENT), which the query and sql options pass as D{}.
constexpr D none_default() { return {D::NONE}; }
constexpr D int_default(long long v) { return {D::INT, v}; }
// Only s carries the text and i stays 0. s is a view, so its text must outlive the table; every
// caller here passes a literal.
constexpr D text_default(std::string_view s) { return {D::TEXT, 0, s}; }

// Without a leading "--" the name is a positional, and dest_of keeps it unchanged. Callers that
// need "?", "+" or the remainder set nargs afterwards (output, inputs, rest).
Option positional(std::string_view name, std::optional<std::string_view> help = std::nullopt) {
    Option o;
    o.name = name;
    o.help = help;
    return o;
}

// A STORE_TRUE option gets no dflt here, so its Default stays ABSENT.
Option flag(std::string_view name, std::string_view help) {
    Option o;
    o.name = name;
    o.action = Action::STORE_TRUE;
    o.help = help;
    return o;
}

// Nothing here checks that dflt is one of list. Every caller passes a member: "xz", "size", "auto"
// and "ipc" each appear in their own list.
Option choice(std::string_view name, std::vector<std::string_view> list, std::string_view dflt,
              std::optional<std::string_view> help = std::nullopt) {
    Option o;
    o.name = name;
    o.choices = Choices::LIST;
    o.list = std::move(list);
    o.dflt = text_default(dflt);
    o.help = help;
    return o;
}

// The type picks how the word is converted: INT_FROM_0 and INT_FROM_1 bound the whole number from
// below. The dflt is stored as given, so none_default() leaves the value none when the option is
// absent.
Option number(std::string_view name, Type type, Default dflt, std::optional<std::string_view> help = std::nullopt) {
    Option o;
    o.name = name;
    o.type = type;
    o.dflt = dflt;
    o.help = help;
    return o;
}

// Type stays NONE, so the value is the word itself. An empty metavar leaves the metavar unset.
Option text_option(std::string_view name, Default dflt, std::optional<std::string_view> help = std::nullopt,
                   std::string_view metavar = {}) {
    Option o;
    o.name = name;
    o.dflt = dflt;
    o.help = help;
    o.metavar = metavar;
    return o;
}

// Every domain option is the positional "domain". DOMAINS_AUTO also admits "auto"; DOMAINS admits
// only the codec names.
Option domain(Choices which, std::optional<std::string_view> help = std::nullopt) {
    Option o;
    o.name = "domain";
    o.choices = which;
    o.help = help;
    return o;
}

// The settings of the subcommands that run a codec over a file.
void add_common(std::vector<Option>& opts) {
    // These settings are shared by compress, verify and bench. compress appends its own options
    // after them, so in its help these come first.
    opts.push_back(text_option("--templates", none_default()));
    opts.push_back(number("--preset", Type::INT, int_default(9)));
    // With none as the default, the value stays none unless the word is given.
    opts.push_back(number("--max-lines", Type::INT, none_default()));
    // no default: a table codec named without --delim finds the delimiter in its input
    opts.push_back(text_option("--delim", none_default(),
                               "field delimiter of 'columnar' and 'qcolumnar' (e.g. ',', '\\t', ';', '|'); "
                               "found in the input when not given"));
    opts.push_back(flag("--quoted", "RFC-4180 quote-aware parsing for 'columnar' CSV"));
    // The same choice, with the same default, is built again for fetch, which does not call
    // add_common.
    opts.push_back(choice("--backend", {"xz", "zstd"}, "xz",
                          "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)"));
}

// The engine subcommand's only option is the positional "rest" with Nargs::REST, so every word
// after the name is collected unparsed. Engine keeps the module, the function taking those words,
// and the start of the error line used when the module cannot be loaded.
Subcommand engine(std::string_view name, std::string_view help, std::string_view rest_help, std::string_view module,
                  std::string_view entry, std::string_view missing) {
    Option rest = positional("rest", rest_help);
    rest.nargs = Nargs::REST;
    return Subcommand{name, help, {rest}, Engine{module, entry, missing}};
}

// Push order is the order the parser offers the subcommands. This runs once, from subcommands().
std::vector<Subcommand> build() {
    std::vector<Subcommand> all;
    {
        // The positionals domain, input and output come before the common settings, in that order.
        Subcommand s{"compress", std::nullopt, {}};
        auto& o = s.options;
        o.push_back(domain(Choices::DOMAINS_AUTO,
                           "codec, or 'auto' to pick one by structural fingerprint + verified bake-off"));
        o.push_back(positional("input"));
        o.push_back(positional("output"));
        add_common(o);
        o.push_back(choice("--optimize", {"size", "query"}, "size",
                           "auto-select policy: 'size' picks the smallest codec, 'query' prefers the "
                           "block-addressable (queryable) codec"));
        o.push_back(flag("--stream", "chunked streaming (bounded memory; columnar, json, log, ssh, vcf, and the "
                                     "queryable qcolumnar, qjson)"));
        o.push_back(flag("--in-memory", "auto: hold the whole input in memory even when it is larger than this "
                                        "machine holds several times over (such inputs are streamed otherwise)"));
        o.push_back(number("--chunk-lines", Type::INT, int_default(500000)));
        o.push_back(flag("--bloom", "qcolumnar: add per-block bloom filters for text columns (fast point lookups)"));
        o.push_back(number("--row-group", Type::INT_FROM_1, none_default(),
                           "rows per row-group for the queryable codec (qcolumnar); smaller = finer "
                           "query skipping, larger = better ratio"));
        o.push_back(flag("--keep-queryable", "queryable codecs: keep the queryable encoding even when the RAW fallback "
                                             "would be smaller (a RAW flip silently loses query-in-place)"));
        o.push_back(flag("--quiet", "in-memory compress: print no report (with --keep-queryable a queryable encoding "
                                    "then makes no RAW candidate: it would neither be written nor reported)"));
        // The doubled %% is there because argparse expands % formats in help texts; it prints as
        // one %.
        o.push_back(choice("--block-backend", {"auto", "zstd"}, "auto",
                           "queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = "
                           "fast-decode profile (~12x faster decode, WASM-decodable; costs a few %% "
                           "of ratio where xz would have won)"));
        all.push_back(std::move(s));
    }
    // decompress has only the two positionals, which is what lets road_of take `decompress IN OUT`
    // without the parser.
    all.push_back(Subcommand{"decompress", std::nullopt, {positional("input"), positional("output")}});
    // Each pass builds a fresh Subcommand. Unlike compress, the domain here is DOMAINS, so "auto"
    // is not accepted.
    for (std::string_view name : {"verify", "bench"}) {
        Subcommand s{name, std::nullopt, {domain(Choices::DOMAINS), positional("input")}};
        add_common(s.options);
        all.push_back(std::move(s));
    }
    {
        Subcommand s{"query", "predicate/projection pushdown on a queryable (qcolumnar) file", {positional("input")}};
        auto& o = s.options;
        // D{} leaves the Default ABSENT. APPEND collects every --where into a list, which makes
        // the filter repeatable; --eq below works the same way.
        Option where = text_option("--where", D{},
                                   "range filter on COL (index OR field name), inclusive; int or decimal (repeatable)",
                                   "COL:LO:HI");
        where.action = Action::APPEND;
        o.push_back(where);
        Option eq = text_option("--eq", D{}, "equality filter on COL (index OR field name; int/decimal/text; repeatable)",
                                "COL:VALUE");
        eq.action = Action::APPEND;
        o.push_back(eq);
        o.push_back(text_option("--select", D{}, "comma-separated columns to return (indices OR field names)",
                                "C0,C1,..."));
        // INT_FROM_0 allows --limit 0.
        o.push_back(number("--limit", Type::INT_FROM_0, int_default(50), "max rows to print (default 50)"));
        o.push_back(text_option("--extract", D{},
                                "write the matching rows to a NEW verified, queryable .qh7 (the \"then what\") "
                                "instead of printing \xe2\x80\x94 source is never rehydrated",
                                "OUT.qh7"));
        o.push_back(text_option("--region", D{},
                                "genomics: extract a region of a vcf .qh7 into a new verified sub-cohort (use "
                                "with --extract OUT.qh7)",
                                "CHR:START-END"));
        all.push_back(std::move(s));
    }
    all.push_back(Subcommand{"sql",
                             "SQL-ish SELECT ... WHERE over a queryable file (range-GET)",
                             {positional("input"),
                              positional("query", "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\" "
                                                  "(- reads it from standard input)"),
                              text_option("--extract", D{},
                                          "write the matching rows to a NEW verified, queryable .qh7 instead of printing",
                                          "OUT.qh7")}});
    all.push_back(Subcommand{"info", "show codec, schema, row-groups and integrity status of a .qh7", {positional("input")}});
    {
        // Subcommand holds its options by value, so arrow and page each get their own copy of this
        // optional "output" positional.
        Option out = positional("output");
        out.nargs = Nargs::OPTIONAL;
        all.push_back(Subcommand{"arrow",
                                 "export a queryable (qcolumnar/qjson) .qh7 to Apache Arrow / Feather",
                                 {positional("input"), out, choice("--format", {"ipc", "feather"}, "ipc")}});
        all.push_back(Subcommand{"integrity", "verify the embedded SHA-256 integrity trailer of a .qh7", {positional("input")}});
        all.push_back(Subcommand{"page",
                                 "build a quarrendel-database .html from a source file or .qh7",
                                 {positional("input"), out, text_option("--title", none_default()),
                                  text_option("--subtitle", none_default())}});
    }
    {
        Option inputs = positional("inputs");
        // Nargs::SOME takes one or more input words after the output.
        inputs.nargs = Nargs::SOME;
        all.push_back(Subcommand{"bundle",
                                 "bundle many files into one .qh7 (each verified independently)",
                                 {positional("output"), inputs}});
    }
    all.push_back(Subcommand{"migrate",
                             "bulk-compress a folder of files to QH-7, verified",
                             {positional("src"), positional("dst"), number("--workers", Type::INT, none_default())}});
    // Engines differ only in their texts: entry is "cli" for most and "main" for optimize and
    // video.
    all.push_back(engine("quarrendel-ai",
                         "build/query a tiny on-device \"Quarrendel AI\" from a knowledge folder, packed in one verified "
                         ".qh7m (offline, generative)",
                         "build <kb_dir> <out.qh7m> | ask <file.qh7m> \"question\"", "qh7_quarrendel_ai", "cli",
                         "error: the Quarrendel AI engine is not installed in this build ("));
    all.push_back(engine("audit",
                         "honest compressibility report for any file (classification, Shannon floor, QH-7 edge, "
                         "STRONG/CAPABILITY/PASS verdict)",
                         "<file> [<file> ...] [--json]", "qh7_audit", "cli",
                         "error: the compressibility-audit engine is not installed in this build ("));
    all.push_back(engine("media",
                         "queryable, verified media container: address any frame, query by time/motion/content, pull a "
                         "clip out, prove integrity \xe2\x80\x94 no pixel re-encode",
                         "<op> ...  build|info|query|get|clip|export|redact|verify", "qh7_media", "cli",
                         "error: the media-container engine is not installed in this build ("));
    all.push_back(engine("optimize",
                         "adaptive numeric/columnar compressor: auto-selects the best transform + entropy back-end (never "
                         "worse than baseline), with an optional auditable BOUNDED (error-bounded lossy) mode",
                         "compress IN OUT [--bound F] | decompress IN OUT | verify IN", "qh7_optimize", "main",
                         "error: the optimize engine is not installed in this build ("));
    all.push_back(engine("video",
                         "lossless video / frame-sequence codec: intra + temporal motion compensation, verified "
                         "(archival/scientific master video, not streaming)",
                         "compress IN.y4m|IN.npy OUT | decompress IN OUT.npy | verify IN", "qh7_video", "main",
                         "error: the video engine is not installed in this build ("));
    {
        // url and output are pushed before the domain, so fetch's domain is a trailing optional
        // positional that falls back to "auto".
        Subcommand s{"fetch",
                     "ingest from a URL straight to a verified .qh7 \xe2\x80\x94 for line-streamable data the raw "
                     "plaintext is never written to disk",
                     {positional("url"), positional("output")}};
        auto& o = s.options;
        Option d = domain(Choices::DOMAINS_AUTO,
                          "codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)");
        d.nargs = Nargs::OPTIONAL;
        d.dflt = text_default("auto");
        o.push_back(d);
        o.push_back(number("--preset", Type::INT, int_default(9)));
        // Unlike in add_common, --delim defaults to "," here instead of none.
        o.push_back(text_option("--delim", text_default(",")));
        o.push_back(number("--chunk-lines", Type::INT, int_default(500000)));
        o.push_back(choice("--backend", {"xz", "zstd"}, "xz"));
        o.push_back(flag("--buffer", "force buffered mode (download then compress) even for streamable codecs"));
        all.push_back(std::move(s));
    }
    all.push_back(engine("condition-monitor",
                         "label-free condition monitoring: a degradation health index from the compression residual of "
                         "a multi-sensor asset",
                         "<op> ...  validate | report <csv> [window]", "qh7_condition_monitor", "cli",
                         "error: the condition-monitoring engine is not installed in this build ("));
    all.push_back(engine("risk-tape",
                         "model-free market-stress index and order-flow structure from a compressed market-data tape "
                         "(risk and correlation gauge)",
                         "<op> ...  validate [panel.parquet]", "qh7_risktape", "cli",
                         "error: the risk-tape engine is not installed in this build ("));
    all.push_back(engine("evidence-capsule",
                         "notarized, reproducible receipt for an AI inference: tiny per-inference capsule + verified "
                         "weight store -> byte-exact offline replay + tamper-detect",
                         "<op> ...  demo [model_id]", "qh7_evidence_capsule", "cli",
                         "error: the evidence-capsule engine is not installed in this build ("));
    all.push_back(engine("vault",
                         "self-host the confidential clean-room query endpoint for a container (grants validated and "
                         "audited against the control plane)",
                         "serve <container.qh7> [--vault-url URL] [--port N]", "qh7_vault", "cli",
                         "error: the vault self-host module is not available ("));
    // The vault engine's missing line ends differently from the others ("module is not
    // available").
    return all;
}

}  // namespace

// The function-local static is built on the first call, and C++ makes that initialisation
// thread-safe. It lives to program exit, so the pointers subcommand() returns stay valid.
const std::vector<Subcommand>& subcommands() {
    static const std::vector<Subcommand> all = build();
    return all;
}

// This is a linear search that returns the first match; the names pushed in build are all
// distinct. Any other name gives nullptr.
const Subcommand* subcommand(std::string_view name) {
    for (const Subcommand& s : subcommands())
        if (s.name == name) return &s;
    return nullptr;
}

// Of the nine engine subcommands, only these three bypass the parser. The rest (audit, vault, ...)
// go through it, and their REST positional gathers the words.
bool reads_own_words(std::string_view name) { return name == "media" || name == "optimize" || name == "video"; }

// Worked examples: ["compress","json","in","out"] with is_domain("json") gives COMPRESS. Adding
// "--quiet" makes five words, giving PARSE with the compress subcommand. ["audit","f"] gives PARSE
// with nullptr, so the whole parser handles it.
Road road_of(const std::vector<std::optional<std::string>>& words, const std::function<bool(const std::string&)>& is_domain) {
    // An empty word list has no first word and ends in PARSE with nullptr.
    const std::optional<std::string> first = words.empty() ? std::nullopt : words[0];
    if (first && reads_own_words(*first)) return {Road::ENGINE, subcommand(*first)};
    // A word counts as plain when it is text and does not start with '-'. The empty text counts as
    // plain, while "-" does not. plain is only called after the size check, so the index is in
    // range.
    auto plain = [&](size_t i) { return words[i] && (words[i]->empty() || words[i]->front() != '-'); };
    if (words.size() == 3 && first == "decompress" && plain(1) && plain(2)) return {Road::DECOMPRESS};
    // is_domain is only reached after plain(1), so *words[1] holds text.
    if (words.size() == 4 && first == "compress" && plain(1) && plain(2) && plain(3) && is_domain(*words[1]))
        return {Road::COMPRESS};
    const Subcommand* s = first ? subcommand(*first) : nullptr;
    // An unknown name or an engine subcommand yields nullptr, which sends the words to the whole
    // parser.
    return {Road::PARSE, s && !s->engine ? s : nullptr};
}

std::string_view framed_kin(std::string_view domain) {
    namespace c = qh7::codecs;
    // Each row pairs a queryable codec with its framed kin. Both QJSON and QJSON2 map to JSON.
    static constexpr const c::Codec* KIN[][2] = {
        {&c::QCOLUMNAR, &c::COLUMNAR}, {&c::QJSON, &c::JSON}, {&c::QJSON2, &c::JSON}};
    for (auto& row : KIN)
        if (row[0]->name == domain) return row[1]->name;
    return domain;
}

// Examples: ("bundle", false, 2, "x") gives "qh7: interrupted". ("fetch", true, 0, "") gives "qh7:
// terminated; nothing written". ("verify", false, 3, "c.qh7") gives "qh7: interrupted; 3 outputs
// were in place, the last c.qh7".
std::string stopped_line(std::string_view cmd, bool sigterm, uint64_t written, const std::string& last) {
    // the outputs of the subcommands whose work other modules write (bundle, migrate, page,
    // arrow) are theirs to tell
    static constexpr std::string_view OWN[] = {"compress", "decompress", "verify", "bench", "query",
                                               "sql",      "info",       "integrity", "fetch"};
    std::string line = sigterm ? "qh7: terminated" : "qh7: interrupted";
    bool own = false;
    for (std::string_view name : OWN) own = own || cmd == name;
    if (!own) return line;
    if (written == 0) return line + "; nothing written";
    if (written == 1) return line + "; the output " + last + " was in place";
    return line + "; " + std::to_string(written) + " outputs were in place, the last " + last;
}

std::string dest_of(const Option& o) {
    // Only a leading "--" is removed, and then every '-' becomes '_'. For example, "--chunk-lines"
    // becomes "chunk_lines" and "rest" stays "rest".
    std::string dest(o.name.substr(o.name.starts_with("--") ? 2 : 0));
    for (char& c : dest) c = c == '-' ? '_' : c;
    return dest;
}

}  // namespace qh7::cli
