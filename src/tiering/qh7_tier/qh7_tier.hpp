// Object-store tiering: which keys are candidates, one object made a verified archive beside
// itself, a pass over a bucket, and the hash-chained ledger object at the bucket root.
// The bucket client and the archive pipeline are reached through the small interfaces below,
// which the bindings fill (a test fills them with fakes).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/json_node.hpp"

namespace qh7::tier {

inline constexpr std::string_view LEDGER_KEY = ".qh7_tier_ledger.jsonl";
// Suffixes of keys that are never candidates: our archives and already compressed files.
inline constexpr std::string_view ALREADY[] = {".qh7", ".gz", ".bz2", ".xz", ".zst", ".zip", ".7z", ".br", ".lz4"};

// The part of a key after its last "/" (the whole key without one).
std::string_view base_name(std::string_view key);
// The ledger key itself or a key ending in one of ALREADY (exact, letter case included).
bool excluded(std::string_view key);
// Candidate rule: not excluded, and with patterns, the base name matches one of them as a
// whole shell pattern (case-sensitive, as file names on this host). Texts are UTF-8.
bool should_tier(std::string_view key, const std::vector<std::string>& patterns);
// The patterns of an --include text: its comma-separated parts, stripped, empty ones dropped.
std::vector<std::string> include_patterns(std::string_view include);

// Lower-case hex SHA-256 of a file read in pieces of 1 MiB; OSError on failure.
std::string sha256_file(const std::string& path);
// Size of a file (following links); OSError on failure.
int64_t file_size(const std::string& path);

// round(v, 2): the exact binary value rounded to two decimals, exact ties to even.
double round2(double v);
// orig / max(1, compressed), so rounded.
double ratio(int64_t orig, int64_t compressed);

// "  tiered KEY: 1,234 -> 567 (2.18x)", with "  [original deleted]" when it was.
std::string tiered_line(std::string_view key, int64_t orig, int64_t compressed, double ratio, bool deleted);

// ---------------------------------------------------------------- records
// What tiering one object gave. "would_tier" and "verify_failed" carry the key only; a
// "tiered" record carries every field, in the order the ledger writes them.
struct Record {
    std::string key, action;
    std::string qh7_key;
    int64_t orig_bytes = 0, compressed_bytes = 0;
    double ratio = 0;
    std::string sha256, codec;
    int64_t ts = 0;
    bool original_deleted = false;
};
// The record as the caller and the ledger are given it: its fields in order, each as JSON text.
// A "tiered" record has every field ("original_deleted" only once the original went); any other
// the key and the action.
json::Members record_fields(const Record& r);

// ---------------------------------------------------------------- the bucket and the pipeline
// head_object's fields that tiering reads.
struct Head {
    std::optional<std::string> etag;
    std::optional<int64_t> length;  // ContentLength when it is an integer
    std::string length_text;        // ContentLength as text ("None" when absent)
};

// A read of a whole object: its body, or that it does not exist, or why it could not be read.
struct Got {
    enum Kind { BODY, ABSENT, FAILED } kind = ABSENT;
    std::string text;  // the body, or the failure's message
};

// The bucket's calls; failures other than those named propagate as the client raised them.
struct Bucket {
    std::function<bool(const std::string& key)> has;  // a head probe; false when it fails in any way
    std::function<Head(const std::string& key)> head;
    std::function<void(const std::string& key, const std::string& path)> download;
    std::function<void(const std::string& path, const std::string& key)> upload;
    std::function<void(const std::string& key)> remove;
    std::function<Got(const std::string& key)> get;  // ABSENT: NoSuchKey, 404, NotFound
    std::function<void(const std::string& key, const std::string& body)> put;
};

struct Pipeline {
    std::function<std::string(const std::string& path)> sha256;
    // The codec and delimiter chosen for a file ("" when it chose none).
    std::function<std::pair<std::string, std::string>(const std::string& path)> choose;
    std::function<void(const std::string& codec, const std::string& in, const std::string& out, const std::string& delim)>
        compress;
    std::function<void(const std::string& archive, const std::string& out)> decompress;
    // A quiet decode of `archive` to `out`; false when it fails.
    std::function<bool(const std::string& archive, const std::string& out)> decodes;
    std::function<std::string(const std::string& archive)> codec_name;
    // The folder the private working folders go in.
    std::function<std::string()> temp_dir;
};

using Log = std::function<void(const std::string& line)>;
using Recorder = std::function<void(const Record&)>;

// One object: its archive made, decoded back and compared before it is uploaded; with
// delete_original the original goes once the store holds the whole archive. `record` (when
// given) receives the record as soon as it is final: before a deletion, or once the archive is
// uploaded. Nothing when the object was already tiered (and nothing was finished).
std::optional<Record> tier_object(Bucket& bucket, Pipeline& pipe, const std::string& key, bool delete_original,
                                  bool dry_run, const Log& log, const Recorder* record);

// ---------------------------------------------------------------- the ledger
// The records to append: each one's canonical text (sorted keys) and its line with its chain.
struct LedgerItems {
    size_t count = 0;
    std::function<std::string(size_t i)> canonical;
    std::function<std::string(size_t i, const std::string& chain)> line;
};
// The stored ledger continued with the items' chained lines. A stored ledger that cannot be
// read is never replaced: RuntimeError "ledger unreadable, not rewritten: WHY".
void append_ledger(Bucket& bucket, const LedgerItems& items);
// The archives whose original's deletion the ledger names ("QH7_KEY\nSHA256"), as far as the
// ledger reads.
std::vector<std::string> deletions_named(Bucket& bucket);

// ---------------------------------------------------------------- passes
// One result of a pass, as the tiering of the object gave it; `slot` names it to the caller.
struct Outcome {
    size_t slot = 0;
    std::string action;
    int64_t orig_bytes = 0, compressed_bytes = 0;
};
// A recorded result on its way to the ledger.
struct Recorded {
    size_t slot = 0;
    bool original_deleted = false;
    std::string qh7_key, sha256;
};

struct PassCalls {
    // The next listed object: its key, and its age test against the pass's time.
    std::function<bool(std::string& key)> next;
    std::function<double()> modified;  // the epoch seconds of the object last given
    std::function<bool(const std::string& key, const std::vector<std::string>& patterns)> should_tier;
    // Tiers one object (the pass's recorder given unless dry); nothing when none came back.
    std::function<std::optional<Outcome>(const std::string& key, const std::function<void(const Recorded&)>* record)>
        tier;
    std::function<void(size_t slot)> append;  // the result's line added to the ledger
    std::function<void()> sweep;              // the work folders of dead runs removed
};

struct PassOptions {
    double threshold = 0;  // seconds
    std::optional<double> now;  // the clock after the sweep when not given
    std::vector<std::string> patterns;
    bool dry_run = false;
};

// The command's progress, as the line of an interrupt tells it: the objects tiered (each in the
// ledger), and the object under way ("" between objects).
struct Progress {
    int64_t tiered = 0;
    std::string under_way;
};
Progress& progress();
// "qh7-tier: interrupted; 2 object(s) tiered, each in the ledger; logs/a.csv left as it was"
std::string interrupted_line(const Progress& p);

// The loop's errors of a pass: one that fails as the one before it did is not told again; it is
// told when it changes, or comes back after a pass that went through.
class PassErrors {
public:
    // The line to print for a failed pass ("" when it is not told again).
    std::string failed(const std::string& message);
    void passed() { said_.clear(); }

private:
    std::string said_;
};

// The pages of a bucket's listing: one is asked for only once every entry of the one before it
// was handed out, and a truncated page without a continuation token ends the listing with an
// error (asking again without one would start over at the first page).
struct ListPage {
    size_t entries = 0;
    bool truncated = false;
    std::optional<std::string> token;  // none or empty: no token given
};
class Listing {
public:
    using Fetch = std::function<ListPage(const std::optional<std::string>& token)>;
    // The position of the next entry in the page fetched last (pages fetched as needed); false
    // once the listing is over.
    bool next(const Fetch& fetch, size_t& at);

private:
    std::optional<std::string> token_;
    size_t next_ = 0, size_ = 0;
    bool last_ = false;
};

// A pass: every old enough candidate tiered, each line in the ledger as its object completes;
// the slots of the results, and the totals line logged.
std::vector<size_t> run_pass(Bucket& bucket, PassCalls& calls, const PassOptions& opts, const Log& log);

}  // namespace qh7::tier
