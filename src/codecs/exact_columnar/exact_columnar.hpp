// Columnar codec for delimited text: rows are split into fields, fields into typed
// columns (integers as deltas or byte planes, decimals as scaled integers, mostly
// numeric columns with text exceptions, dictionaries, columns derived from an earlier
// one, plain text), and the exact input bytes are rebuilt from the ten streams alone.
// Text is handled as bytes throughout: one character of the Latin-1 view per byte.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "codecs/exact_qcolumnar/stream_source.hpp"
#include "common/decode_guard.hpp"
#include "common/varint.hpp"

namespace qh7::columnar {

enum : uint8_t { T_TEXT = 0, T_INT = 1, T_DEC = 2, T_NUMEXC = 3, T_DERIVED = 4, T_DICT = 5, T_SHUF = 6 };

// Names of the ten streams, in their order.
extern const char* const STREAM_NAMES[10];
// Keys of the statistics map, in their order.
extern const char* const STAT_KEYS[10];

using Col = std::vector<std::string_view>;

// ---- numeric cell texts -------------------------------------------------------------
bool is_int_text(std::string_view s);  // "^(0|-?[1-9][0-9]*)$"
bool is_dec_text(std::string_view s);  // "^-?(?:0|[1-9]\d*)\.\d+$"
// Characters after the first "."; IndexError when there is none.
size_t dec_digits(std::string_view v);
// Lenient integer reading of a cell (sign, digits, surrounding blanks, "_" between
// digits). Returns false when the text is no integer; *too_big when it does not fit 128 bits.
bool read_int(std::string_view s, i128& out, bool* too_big = nullptr);
// Decimal text without its point read as an integer; ValueError / IndexError as the
// interpreter's int() and indexing would give.
i128 scale(std::string_view v);
// Scaled integer back to decimal text with d fraction digits.
std::string fmt_fixed(i128 n, unsigned d);
// The same for a value of any size given as the decimal digits of its magnitude (and its sign).
std::string fmt_fixed_digits(std::string digits, bool neg, size_t d);
void append_fixed(std::string& out, i128 n, unsigned d);
void append_dec(std::string& out, i128 v);

// ---- line parsing -------------------------------------------------------------------
struct Field {
    std::string_view content;
    bool quoted;
};
// Fields of a line under the double-quote rules; false when the line does not follow them.
// Quoted contents with doubled quotes are unescaped into `arena` (stable storage).
bool parse_csv_line(std::string_view line, std::string_view delim, std::vector<Field>& out,
                    std::deque<std::string>& arena);
// The line the fields stand for, appended to out.
void serialize_row(std::string& out, std::span<const std::string_view> contents,
                   const std::vector<uint8_t>& flags, std::string_view delim);
// Row parser of the codec: plain cut at the delimiter, or quote-aware with the rule that
// a structured row writes back to exactly its line. Returns false for a verbatim row.
bool parse_row(std::string_view line, std::string_view delim, bool quote_aware, std::vector<Field>& out,
               std::deque<std::string>& arena);
void emit_quotemode(const std::vector<uint8_t>& flags, std::string& quotemodes, std::string& quotebits);

// ---- payload encoders (cells as texts) -------------------------------------------------
std::string enc_int(const Col& col);
std::string enc_shuf(const Col& col);
std::string enc_dec(const Col& col, unsigned D);
std::string enc_numexc(const Col& col, unsigned subtype, unsigned D);
std::string enc_dict(const Col& col);
std::string enc_derived(uint64_t a, const Col& mapvals);

struct Derivation {
    size_t det;
    Col mapvals;
};
std::map<size_t, Derivation> detect_derivations(const std::vector<Col>& columns);

// ---- encoder ------------------------------------------------------------------------
struct Encoded {
    std::vector<std::pair<std::string, std::string>> streams;
    int64_t stats[10];
};
// workers = 0: the machine's cores (or QH7_ENCODE_WORKERS when set).
Encoded encode_lines(std::span<const std::string_view> lines, bool trailing_nl, std::string_view delim,
                     bool quote_aware, unsigned workers = 0);
unsigned encode_workers();
// Refuses lines of which one holds a newline (it would come back as two lines): ValueError
// "line I holds a newline" for the first.
void check_single_lines(std::span<const std::string_view> lines);

// ---- decoder ------------------------------------------------------------------------
struct Meta {
    uint64_t lines = 0;
    uint8_t trailing = 0, header_present = 0;
    std::string delim;
    uint64_t columns = 0;
};
Meta parse_meta(std::string_view meta);

struct StreamViews {
    std::string_view coltypes, col_index, values, quotemodes, quotebits, row_modes, verbatim, fieldcounts,
        header;
    bool has_header = false;
};
// Output past `ceiling` bytes (or cell texts built past it) fails with ValueError
// "columnar: decoded size exceeds ceiling".
std::string decode_body(const Meta& meta, const StreamViews& s, uint64_t ceiling = uint64_t(1) << 32);
// Where the decoder writes: grow(n) returns a buffer of at least n bytes that keeps what was
// written so far. decode_into returns the decoded length.
struct OutSink {
    virtual char* grow(size_t n) = 0;
    virtual ~OutSink() = default;
};
size_t decode_into(const Meta& meta, const StreamViews& s, uint64_t ceiling, OutSink& sink);
// The decoded bytes handed to `emit` in pieces of about 1 MiB as the rows are rebuilt (the
// whole output is never held); returns their length. A failure comes after the pieces before
// it were emitted, so a caller that writes them out discards what it wrote.
using Emit = std::function<void(std::string_view)>;
uint64_t decode_to(const Meta& meta, const StreamViews& s, uint64_t ceiling, const Emit& emit);

// ---- stream blob of the self-check ---------------------------------------------------
std::string serialize_blob(const std::vector<std::pair<std::string, std::string>>& streams, uint32_t preset,
                           std::vector<std::pair<uint64_t, uint64_t>>* sizes);
// Reading a blob, entry by entry (varint errors as the varint reader's).
struct BlobEntry {
    std::string_view name, body;  // the name's UTF-8 bytes; the compressed body (cut at the end)
};
uint64_t read_blob_count(std::string_view blob, size_t& p);
BlobEntry read_blob_entry(std::string_view blob, size_t& p);
// The body decompressed as an xz container; output past the guard's ceiling fails.
std::string inflate_body(std::string_view body, DecodeGuard& guard);

// ---- a file's encode and the self-check (exact_columnar_check.cpp) -----------------------
struct FileEncoding {
    Encoded enc;
    std::string data;  // the file's bytes
    std::string ref;   // with a line limit: the bytes of the lines kept
    bool limited = false;
    // What decode must give back: the file, or the lines kept.
    const std::string& reference() const { return limited ? ref : data; }
};
// The file's lines (its first `max_lines` when given) as an encode; the file read once.
FileEncoding encode_file(const std::string& path, std::optional<uint64_t> max_lines, std::string_view delim,
                         bool quote_aware);

// The decoder's views of a stream set by name: the source's failure (a KeyError naming it) for
// the first stream missing, "header" read only when the meta says there is one and the set holds it.
StreamViews stream_views(const Meta& meta, const codec::StreamSource& streams);
// The same of a deserialized blob (the last entry of a name wins).
inline StreamViews stream_views(const Meta& meta, const std::vector<std::pair<std::string, std::string>>& streams) {
    return stream_views(meta, codec::source_of(streams));
}
// A blob read back entry by entry, as it is laid out: each entry's name (its UTF-8 bytes) handed
// to `name` before its body is inflated (through `unlocked`, which runs the long step as its
// caller runs it), then the body to `body`; the inflated bodies together stay under the guard's
// ceiling.
struct BlobReader {
    std::function<void(std::string_view name)> name;
    std::function<void(std::string&& body)> body;
    std::function<void(const std::function<void()>&)> unlocked = [](const std::function<void()>& f) { f(); };
};
void read_blob(std::string_view blob, DecodeGuard& guard, const BlobReader& r);
// A blob read back whole (read_blob).
std::vector<std::pair<std::string, std::string>> deserialize_blob(std::string_view blob, DecodeGuard& guard);

struct SelfCheck {
    int64_t stats[10];
    uint64_t orig = 0, packed = 0, xz = 0;  // the reference, the blob and plain .xz of the reference
    bool lossless = false;
};
// Encodes the file, packs its streams into one blob at `preset`, unpacks the blob and decodes it
// by the delimiter its meta records, compares the result with the input byte for byte, and sizes
// plain .xz of the input at the same preset. Decoded bytes past `ceiling` fail the check.
SelfCheck self_check(const std::string& path, std::optional<uint64_t> max_lines, std::string_view delim,
                     bool quote_aware, uint32_t preset, uint64_t ceiling);
// The one line the self-check prints: "NAME: orig=... QH-7=... LZMA=... (R.RRx) lossless=...
// qa=QA {'rows': N, ...}", NAME the file name without its folders.
std::string self_check_line(std::string_view path, const SelfCheck& c, std::string_view qa_text);
// The QUOTED argument of the self-check's command line: 1, q, quoted or true turn quotes on.
bool quoted_arg(std::string_view a);

}  // namespace qh7::columnar
