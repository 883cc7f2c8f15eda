// The decisions of `qh7 compress auto`'s selection, without Python: which candidates a family
// tries, the choice among the trials' sizes, how long the slice's RAW count still matters, the
// samples' estimate of a large table's columnar container and the bounds drawn from it. The
// encodes themselves are the caller's, reached through the functions it hands in.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/trial_bound.hpp"
#include "qh7_raw.hpp"

namespace qh7::select {

// The most bytes of the input a trial encodes (the default of the module's _AUTO_SLICE).
inline constexpr uint64_t AUTO_SLICE = 4194304;

// A candidate: a codec's name and the delimiter a table codec is given (none for the others).
struct Cand {
    std::string domain;
    std::optional<std::string> delim;
    bool operator==(const Cand&) const = default;
};

// The family's candidates: either the one chosen without a trial, or those to try, in order.
struct Plan {
    std::optional<Cand> chosen;
    std::vector<Cand> cands;
};

// `head_has(hint)`: whether the input's head holds a codec's hint text (asked only where a
// candidate has one, in the trial order).
Plan plan_candidates(std::string_view family, const std::optional<std::string>& delim, bool for_query,
                     const std::function<bool(std::string_view)>& head_has);

// What one trial made, as the choice sees it.
struct Trial {
    bool ok = false;             // the trial gave a size
    size_t structured = 0;       // its structured container
    bool by_key = true;          // the archive answers by key: its lines went into columns
    bool data_is_slice = false;  // the encode's bytes are the slice's
    std::optional<size_t> own_raw;  // the RAW body of its own bytes, where they are not the slice's
    bool given_up = false;       // its encode stopped at the bound it was given
};

// Whether a JSON-lines encode made columns to answer by key: a multi-template one with no
// template, or a single-template one with no column, keeps every line as it came. The values are
// the stats' "templates" and "columns" where they are integers.
bool answers_by_key(std::optional<long long> templates, std::optional<long long> columns);

struct Result {
    uint64_t size;
    std::string domain;
    std::optional<std::string> delim;
};

// The choice among the trial results: the smallest, unless a queryable one is within 10 %.
// Sorts `results`; it must not be empty.
const Result& pick(std::vector<Result>& results);

// The trials' results with the RAW container of the slice at `raw` bytes (none: not known to be
// below any of them), as the pick sees them; `query`: the goal keeps the queryable encoding.
std::vector<Result> trial_results(const std::vector<Trial>& trials, const std::vector<Cand>& cands, bool query,
                                  std::optional<size_t> raw);

// The body length of the slice's RAW count from which on every RAW size picks what the trials
// pick without it.
size_t raw_matters_below(const std::vector<Trial>& trials, const std::vector<Cand>& cands, bool query);

// The delimiter of a table's text (UTF-8, lone surrogates in their three-byte forms), or none:
// of ",", TAB, ";" and "|", the one whose modal count per line, times the share of the first 200
// non-blank lines that have it, is the highest (the first on a tie); none below three lines.
// Lines and blanks are the interpreter's (every line boundary and white space of Unicode).
std::optional<char> detect_delim(std::string_view text);

// The family of an input from its head: `head` its first bytes, `text` their reading as UTF-8
// with each invalid sequence one U+FFFD (the interpreter's "replace"). DICOM and NumPy files by
// their magic; then, the text's leading white space stripped, VCF by its first line, JSON lines
// (two of the first five non-blank lines or more, each an object) and JSON documents; markup (an
// XML declaration, or a first line that is a tag) is a log however its indentation lines up; a
// table with its delimiter; else a log.
struct Family {
    std::string name;
    std::optional<char> delim;  // a table's
};
Family family_of(std::string_view head, std::string_view text, size_t json_depth);

// Whether a text (its leading white space stripped) reads as JSON: one whole document no deeper
// than `json_depth`, or a quoted key of one to 60 characters on one line and its colon within its
// first 8192 characters (a document cut off by the head's end).
bool looks_like_json(std::string_view text, size_t json_depth);

// The trial slice of an input from its head (`cap` bytes and more): up to `cap` bytes, cut
// after the last whole line where there is one past the first byte.
std::string_view slice_of_head(std::string_view head, uint64_t cap);

// `bytes` as a work file beside `in_path` (in the system's temporary folder when the input's
// folder takes no new files): a run killed during the trials leaves it where the next selection
// there removes it. Returns its path.
std::string work_file_beside(const std::string& in_path, std::string_view bytes);

// ---- the samples' estimate of a large table ----------------------------------------------

// Below this a slice's table trials always run: their work is small, and the samples tell little.
inline constexpr size_t SAMPLE_FROM = size_t(512) << 10;
inline constexpr size_t SAMPLE_BYTES = size_t(32) << 10;  // the first sample of each pair; the second twice as long
inline constexpr size_t SAMPLE_PIECES = 8;
// The table trials are not run where the estimate is this many times RAW's container or more.
inline constexpr double FAR_BEHIND = 1.5;
inline constexpr int FAST_LEVEL = 3;
inline constexpr uint32_t QUICK_PRESET = 1;
inline constexpr double XZ_AT_MOST_BETTER = 2.0;

// A table's columnar container over n bytes, estimated from two samples of its slice, the
// second twice as long as the first: the second's bytes per input byte, improving by as much for
// each doubling of the input as they improved from the first to the second (never worsening).
struct SampleRate {
    double rate = 0;  // the second sample's bytes per input byte
    double gain = 1;  // the factor per doubling of the input
    double at = 0;    // the second sample's length
    double container(double n) const;
};

// The smaller of two such estimates: one from the slice's head, one from pieces spread evenly over
// it (the first of them its head). The head alone misses a table whose later rows differ from its
// first ones; the pieces alone, one whose rows repeat runs of each other. A table that one stream
// over the whole input packs far better than its columns (rows repeated far apart) shows that
// only against the RAW count of the whole slice, which is why the samples are not compared with a
// RAW count of their own.
struct TableEstimate {
    SampleRate head, spread;
    bool ok = false;
    double container(double n) const;
};

// The slice's lines in `pieces` pieces of about `piece` bytes each, spread evenly over it.
std::string spread_sample(std::string_view slice, size_t pieces, size_t piece);
// The head of `slice` up to `n` bytes, cut after its last whole line.
std::string_view head_lines(std::string_view slice, size_t n);

// The columnar container of a sample (none: its encode failed, and the estimate with it).
using SampleContainer = std::function<std::optional<size_t>(std::string_view sample)>;
TableEstimate estimate_table(std::string_view slice, const SampleContainer& container);

// What the RAW count tells so far of a RAW size below `below` body bytes (`length`: the size).
using RawTold = std::function<pl::RawJob::Told(size_t below, size_t& length)>;

// The word of the samples on a large table's trials: whether they are spared (the estimate far
// past RAW's container), by the fast xz pass or by the RAW count, and RAW's container then.
struct FarVerdict {
    bool far_behind = false;
    bool quick_told = false;  // told by the fast pass: the slice's count is given up (`raw_stop` 0)
    size_t raw_bound = 0;
};
// `raw_shared`: the count is the input's RAW candidate, made anyway (no fast pass then).
FarVerdict far_check(std::string_view slice, const TableEstimate& estimate, bool raw_shared, const RawTold& told,
                     std::atomic<size_t>& raw_stop);

// The watch that bounds the queryable trial's blocks once the columnar size is known (ends with
// the bound settled, however it ends). `raw_bound` is set to RAW's container where RAW is told
// below the columnar size's margin.
void watch_blocks_bound(TrialBound& bound, const std::atomic<bool>& col_done, const std::atomic<bool>& qcol_done,
                        const Trial& col, const std::exception_ptr& col_err, const RawTold& told, size_t& raw_bound);

// What the slice's RAW `body` tells of the whole input's RAW container (scaled by the sizes),
// for a queryable encode of it to be bounded by; with the samples' estimate of its structured
// container where they spared the trials (`spared`).
pl::RawHint raw_hint_of(const std::string& in_path, size_t body, uint64_t in_size, size_t slice_size, bool raw_won,
                        const TableEstimate* spared);

// The length past which a queryable encode of the slice, never made since RAW's container
// `raw_bound` stood in, is taken to be (the samples' estimate where it is larger).
size_t over_at_estimate(size_t raw_bound, const TableEstimate* spared, size_t slice_size);

// ---- the trials ---------------------------------------------------------------------------

// One run of the module's own trials over the slice: every candidate at once, beside one RAW
// count of the slice that stops once it can no longer change the pick.
struct TrialRun {
    std::string_view slice;
    std::vector<Cand> cands;
    size_t col_at = 0, qcol_at = 0;  // the table candidates (cands.size(): none)
    bool for_query = false;
    bool raw_native = false;         // the count is the module's own xz
    pl::RawJob* shared = nullptr;    // the input's RAW candidate that tells the count, if any
    bool far_check = false;          // a large table's samples may spare its trials
    bool ahead = false;              // every candidate also encodes the whole input ahead
    unsigned workers = 1;
    int side_nice = 0;               // the priority steps of the side work
    TrialBound* blocks_bound = nullptr;  // the queryable trial's bound, if it has one
};

// The encodes, each taking what it needs of the interpreter itself (called without it).
struct TrialHooks {
    SampleContainer sample_container;
    std::function<void()> spared;  // the table trials are spared
    // The trial of candidate i; what escapes it (an interruption) goes to `err`.
    std::function<Trial(size_t i, std::exception_ptr& err)> trial;
    std::function<void(size_t i)> ahead;  // candidate i's encode of the whole input
};

struct TrialOutcome {
    std::vector<Trial> trials;
    std::vector<std::exception_ptr> errs;
    TableEstimate estimate;
    FarVerdict far;
    size_t raw_bound = 0;     // the RAW container the queryable trial was bounded by (0: none)
    bool q_over_raw = false;  // ... and its encode stopped there
    size_t raw_len = 0;       // the slice's RAW body, where below `raw_stop`
    size_t raw_stop = SIZE_MAX;
    std::exception_ptr raw_err;
    bool raw_known(bool raw_native) const { return raw_native && !raw_err && raw_len < raw_stop; }
};

TrialOutcome run_trials(const TrialRun& run, const TrialHooks& hooks);

// What a run of the trials is set up from.
struct RunFacts {
    std::string_view slice;
    std::string in_path;     // the input's path, where it has one
    long long in_size = -1;  // its size (-1: not known)
    bool for_query = false;
    bool hinted = false;     // the command line announced the compress that follows
    unsigned workers = 1;    // the encode workers
    pl::RawJob* prefetch = nullptr;  // the command line's RAW candidate of the input
    // Whether the module's function of that name is still its own (asked only where it matters).
    std::function<bool(const char*)> own;
};

// The run over `cands`: where the table candidates are, whether every candidate encodes the
// whole input ahead, the side work's priority, whose RAW count it is, and whether a large
// table's samples may spare its trials (see TrialRun). No bound is made for the queryable trial
// here: bounds_blocks() tells whether it has one.
TrialRun plan_run(const std::vector<Cand>& cands, const RunFacts& f);
// Whether the run bounds the queryable trial's blocks by the columnar trial's size.
bool bounds_blocks(const TrialRun& run);

// What the run's outcome makes of the pick: the trials' results beside the slice's RAW container,
// as the count told it, or as `raw_body()` (the slice's RAW body counted again) makes it where the
// count was not the module's own or failed; without it where the count stopped past every trial.
std::vector<Result> outcome_results(const TrialRun& run, const TrialOutcome& out,
                                    const std::function<size_t()>& raw_body);
// The whole input's RAW hint after the run (none where no size of RAW is known, the input has no
// queryable candidate, or its size is not known).
pl::RawHint hint_after(const TrialRun& run, const TrialOutcome& out, const std::string& in_path, long long in_size);

// Which of the selection's encodings serves the compress that follows the pick of candidate `w`:
// every candidate's encode of the whole input, where the run made them ahead; else, where the
// slice (at most `cap` bytes) was the whole input at `in_path` (its size taken again: an input
// that grew during the trials is encoded anew), the trial's own encoding (`trial_kept`) of the
// slice itself, or for the queryable candidate whose encode stopped past RAW's container (of a
// codec of a known type, `type_known`), the input alone: its encode loses and is not made again.
enum class Serves { NOTHING, AHEAD, TRIAL, OVER_RAW };
Serves what_serves(const TrialRun& run, const TrialOutcome& out, size_t w, uint64_t cap, const std::string& in_path,
                   bool trial_kept, bool type_known);

}  // namespace qh7::select
