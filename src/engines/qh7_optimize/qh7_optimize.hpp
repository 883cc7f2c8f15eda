// The numeric column engine: prediction methods, the QH7O container, the never-worse search
// over methods and back-ends, and the bounded (error-limited) mode with its certificate.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::optimize {

inline constexpr char MAGIC[] = "QH7O";
inline constexpr int VERSION = 2;
inline constexpr int DEFAULT_ORDER = 4;
inline constexpr int DEFAULT_BINS = 12;
// The spectral inverse costs one pass over the column per kept bin; more bins than this are
// refused on both sides, so a crafted container cannot make decoding quadratic.
inline constexpr size_t MAX_SPECTRUM_BINS = 256;
inline constexpr const char* METHOD_NAMES[5] = {"identity", "delta", "double_delta", "ar_lpc", "fft_sparse"};
inline constexpr uint64_t DEFAULT_MAX_STREAM = uint64_t(1) << 30;

using Col = std::vector<int64_t>;

struct Encoded {
    std::string params;
    Col residual;
};

// Encoders (column -> params and residual) and decoders (params, residual, n -> values).
Col delta_pack(const int64_t* x, size_t n);
Col delta_unpack(const int64_t* r, size_t n);
Col ddelta_pack(const int64_t* x, size_t n);
Col ddelta_unpack(const int64_t* r, size_t n);
Encoded arlpc_encode(const int64_t* x, size_t n, int p = DEFAULT_ORDER);
// r holds at least n values (IndexError otherwise, as the reader meets it).
Col arlpc_decode(std::string_view params, const int64_t* r, size_t rn, size_t n);
Encoded fft_encode(const int64_t* x, size_t n, int64_t k = DEFAULT_BINS);
Col fft_decode(std::string_view params, const int64_t* r, size_t rn, size_t n);

// Method id 0..4: the table's encoder with its default order and bin count. Throws the
// method's error (IndexError, ValueError, ...) for a column it cannot code.
Encoded encode_method(int id, const int64_t* x, size_t n);
Col decode_method(int id, std::string_view params, const int64_t* r, size_t rn, size_t n);

struct Candidate {
    uint64_t total = 0;
    int method = 0, backend = 0;
    std::string params, payload;
};

// The exhaustive search over every method and back-end on up to `workers` threads; the pick
// depends on the sizes alone. Residual varint streams longer than max_stream are refused.
std::optional<Candidate> try_all(const int64_t* x, size_t n, uint64_t max_stream, unsigned workers);

// Bounded-mode quantisation: step from the bound fraction (OverflowError for an infinite step,
// ValueError for an empty column), q = nearest multiple index, values = q * step. Every value is
// checked against step div 2 (ValueError when the int64 range cannot hold it within the bound).
struct Quantised {
    int64_t step;
    Col q, values;
};
Quantised quantise(const int64_t* x, size_t n, double bound_frac);

// The container bytes; `hashed` are the restored values the digest covers.
std::string pack(int mode, int method, int backend, std::string_view params, std::string_view payload, uint64_t n,
                 int64_t step, const int64_t* hashed, size_t hn);

std::string compress_column(const int64_t* x, size_t n, double bound_frac, uint64_t max_stream, unsigned workers);

struct Info {
    bool bounded;
    int method, backend;
    int64_t step;
    int64_t max_abs_error() const;  // step floor-divided by 2, 0 in lossless mode
};

// Reads and verifies a container. `check_magic` false skips the magic test (assertions off).
// max_stream caps the decompressed residual stream, max_out the restored values' bytes.
Col decompress_column(std::string_view blob, bool check_magic, uint64_t max_stream, uint64_t max_out, Info& info);
// The same into the buffer that alloc(n) gives for the n values (asked once the counts have
// passed the ceiling): residuals are read into it and restored in place.
void decompress_column_into(std::string_view blob, bool check_magic, uint64_t max_stream, uint64_t max_out, Info& info,
                            const std::function<int64_t*(size_t)>& alloc);
// The inverse of method id on v (the residual on entry, the n values on return).
void decode_method_in_place(int id, std::string_view params, int64_t* v, size_t n);

// "mode|max_abs_error|container_sha256" hashed; both digests as lower-case hex.
struct Certificate {
    std::string mode;
    int64_t max_abs_error;
    std::string container_sha256, certificate_sha256;
};
Certificate certificate(std::string_view blob, const Info& info);

// ---- the command line's files and texts (qh7_optimize_cli.cpp) ------------------------------

// How a file's values are read: a NumPy array file, a text table (.csv, .txt), or raw bytes.
enum class Source { Npy, Text, Bytes };
Source source_of(std::string_view path);

// The names of a text table's label line: its first line (up to a '#', the loader's comments)
// split at commas when a field of it is no number as `is_number` reads numbers; empty when every
// field is a number. Only the head of the file is read; a file that cannot be read gives none
// (the loader reports it).
std::vector<std::string> label_fields(std::string_view head, const std::function<bool(std::string_view)>& is_number);
std::vector<std::string> label_names(const std::string& path, const std::function<bool(std::string_view)>& is_number);

// A ubyte field of the container: StructError "ubyte format requires 0 <= number <= 255".
int ubyte_field(int64_t v);

// One decimal value a line, as numpy.savetxt(fmt='%d') writes them.
std::string text_lines(const int64_t* v, size_t n);

// The refusals of the command line's compress.
// Lossless mode keeps int64 values exactly: `value` (its repr) at `index` is none.
[[noreturn]] void refuse_inexact(const std::string& value, const std::string& index);
// Bounded mode measured on the decoded values: `worst` (its repr) passes the certified bound.
[[noreturn]] void refuse_unbounded(int64_t certified, const std::string& worst);

// The result lines, and `info` and the certificate as the interpreter prints their dicts.
std::string info_text(const Info& i);
std::string certificate_text(const Certificate& c);
std::string compress_line(const std::string& out, size_t bytes, const Info& i);
std::string names_line(const std::vector<std::string>& names, size_t values);
std::string decompress_line(const std::string& out, size_t values, const Info& i);
std::string verify_line(size_t values, const Info& i);
const char* mode_name(const Info& i);

// ---- the command line's operations (qh7_optimize_cli.cpp) ------------------------------------

// The module's text, printed for -h / --help, and the usage line of every mistake.
extern const char* const HELP;
extern const char* const USAGE;

// A mistake in the command's words: said after the usage, with status 2.
struct UsageMistake {
    std::string message;
};

// Which word gives compress's bound: the one after the first "--bound" (a word that is no text
// is none), none without one; UsageMistake "argument --bound: expected one argument" when
// "--bound" is the last word.
std::optional<size_t> bound_word(const std::vector<std::optional<std::string>>& words);

// A container's values as decoded: how many, and what its head says.
struct Restored {
    size_t n = 0;
    Info info{};
};

// What an operation takes from its caller. Word 0 is the operation's own name; a word asked
// for past the last ends the program with the usage ("missing arguments").
struct CommandSteps {
    std::function<std::string()> op_repr;           // word 0 as the interpreter writes it
    std::function<void()> refuse_same_file;         // words 1 and 2 naming one file end the program
    std::function<std::string(size_t)> path;        // word i as a file path
    // compress: the container of word 1's values under the bound the words give, proven by
    // decoding it (`got`), with the names of a text table's label line
    std::function<std::string(std::vector<std::string>& names, Restored& got)> compress;
    std::function<Restored(std::string_view blob)> decode;  // into the caller's array, kept
    std::function<const int64_t*()> values;                  // the kept array's values
    std::function<void(const std::string& out)> write_npy;   // the kept array as an .npy file
    std::function<void(const std::string&)> print;           // one line of output
};

// Runs `op` (compress IN OUT [--bound F], decompress IN OUT, verify IN); only verified bytes
// reach OUT. UsageMistake for an unknown operation. Returns the exit status.
int command(const std::string& op, const CommandSteps& s);

}  // namespace qh7::optimize
