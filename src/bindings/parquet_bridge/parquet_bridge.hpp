// The Parquet bridge's own rules, without Python: which types CSV text holds and how they are
// read back, the grammar of a sidecar's type texts, the exact reading of INT96 instants, the
// checks every column passes before anything is written, the sidecar's text, and the command's
// argument handling and report line. What pyarrow does (reads, casts, sums) comes in through
// small interfaces its binding fills.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh7::pqb {

// ---------------------------------------------------------------- types

// The classes of Arrow type the bridge tells apart (str and large str are both STRING, binary
// and large binary both BINARY; an extension type is OTHER).
enum class Kind : uint8_t {
    INTEGER, FLOATING, BOOLEAN, STRING, BINARY, FIXED_BINARY, DECIMAL, DATE32, DATE64, TIME, TIMESTAMP,
    DURATION, NULLTYPE, DICTIONARY, NESTED, OTHER
};

struct TypeInfo {
    Kind kind = Kind::OTHER;
    std::string text;        // the type as Arrow writes it: "timestamp[us, tz=UTC]"
    std::string unit;        // of times, instants and durations
    bool zoned = false;      // an instant with a zone
    bool float16 = false;
    bool decimal128 = false;
    std::shared_ptr<const TypeInfo> value;  // a dictionary's value type
};

// An Arrow type as the library's tests of it answer (pyarrow.types.is_integer, ...).
class TypeProbe {
public:
    virtual ~TypeProbe() = default;
    virtual std::string text() = 0;      // as Arrow writes it
    virtual bool extension() = 0;        // an extension type
    virtual bool is(const char* test) = 0;  // "is_integer", "is_large_string", ...
    virtual std::unique_ptr<TypeProbe> value_type() = 0;  // a dictionary's
    virtual std::string unit() = 0;      // of a time, instant or duration
    virtual bool zoned() = 0;            // an instant with a zone
};
// The type as the bridge's rules see it: its kind by the first test that holds (a dictionary
// before its values, a nested type only where no other holds, an extension type OTHER whatever
// it stores), a dictionary's value type described in turn, and the unit, zone and width facts
// its kind has. The probe is asked only what its kind needs.
TypeInfo describe(TypeProbe& t);

inline bool temporal(const TypeInfo& t) {
    return t.kind == Kind::DATE32 || t.kind == Kind::DATE64 || t.kind == Kind::TIME || t.kind == Kind::TIMESTAMP;
}
inline bool binary_kind(const TypeInfo& t) { return t.kind == Kind::BINARY || t.kind == Kind::FIXED_BINARY; }
// Whether a date, time or instant is stored as int32 (else int64).
bool narrow_storage(const TypeInfo& t);

// Why a column of this type cannot be archived as CSV text (empty when it can): the types whose
// values the CSV writer renders and the reader converts back.
std::string no_text(const TypeInfo& t);

// The values whose CSV text reads back as themselves, in the integers a date, time or instant
// is stored as: [lo, hi], on multiples of step. None: the type is not temporal, every value is.
struct Bounds {
    int64_t lo, hi, step;
};
std::optional<Bounds> text_bounds(const TypeInfo& t);

// The type the CSV reader is asked for: the recorded one, its dictionary's values, or another
// that it converts text to; a date, time or instant in its integer text form as its storage.
enum class ReadAs : uint8_t { SELF, VALUE, FLOAT64, STRING, INT32, INT64 };
ReadAs read_as(const TypeInfo& t, bool integer_text);

// A type text of a sidecar as the pyarrow factory that makes it again ("int64", "timestamp",
// "time32", "binary" with a width, "decimal128", "dictionary" of two inner texts...). None for
// a text no factory here makes.
struct TypeSpec {
    std::string factory;
    std::string unit;
    int width = -1;            // a fixed-size binary's
    int precision = 0, scale = 0;
    std::string values, indices;  // a dictionary's inner type texts
    bool ordered = false;
};
std::optional<TypeSpec> parse_type(std::string_view text);

// The zone a timestamp's type text carries ("timestamp[us, tz=Europe/Paris]"), if any.
std::optional<std::string> timestamp_zone(std::string_view text);

// The text with the interpreter's white space taken off both ends (str.strip()), UTF-8.
std::string_view py_strip(std::string_view s);

// ---------------------------------------------------------------- INT96 instants

// A plain read gives INT96 instants in nanoseconds, where one outside the years 1677-2262 (the
// 9999-12-31 that stands for "no end") wraps round silently. Each top-level INT96 column whose
// instants leave that range is read again at the finest unit that holds every one of them: the
// millisecond read holds them all, and the nanoseconds within each millisecond are what the
// wrapped nanosecond read leaves once that millisecond's whole nanoseconds are taken off (the
// wrap is modulo 2^64, so the difference is exact). Microseconds when those digits are whole
// microseconds and the instants fit, else milliseconds when there are none; else no unit holds
// the column and it is refused. Columns are read by position, so two columns of one name are
// each read as themselves.
struct Range {
    int64_t lo, hi;
};
struct ParquetLeaf {
    std::string physical;  // "INT96"
    std::string path;      // "a.b" below the top level
    std::string name;
    std::string label;     // the name as a message shows it: 'at'
    int64_t max_repetition = 0;
};
class Int96Reads {
public:
    virtual ~Int96Reads() = default;
    virtual std::vector<ParquetLeaf> leaves() = 0;
    // How many leaves each top-level field of the file spans, in order.
    virtual std::vector<int64_t> field_leaves() = 0;
    virtual int64_t columns() = 0;                       // of the table read
    virtual std::string column_name(int64_t field) = 0;  // of the table read
    // The leaf read at milliseconds (kept for what follows), as integers: their range, none
    // when it holds no value.
    virtual std::optional<Range> read_ms(int64_t leaf) = 0;
    // The nanoseconds within each millisecond: the table's column as integers less the kept
    // millisecond read times a million (kept); their range.
    virtual Range sub_ms(int64_t field) = 0;
    // Whether every one of those is a whole number of microseconds.
    virtual bool sub_whole_us() = 0;
    // The table's column replaced by the exact instants in microseconds, or in milliseconds.
    virtual void set_us(int64_t field) = 0;
    virtual void set_ms(int64_t field) = 0;
};
// Throws ValueError "column 'at' holds INT96 instants ..." for a column no unit holds.
void exact_int96(Int96Reads& r);

// ---------------------------------------------------------------- the columns' checks

struct FieldInfo {
    std::string name;
    std::string label;  // as a message shows it: 'geom'
    TypeInfo type;
    bool nullable = true;
};
class SourceColumns {
public:
    virtual ~SourceColumns() = default;
    virtual int64_t count() = 0;
    virtual FieldInfo field(int64_t i) = 0;
    // Whether the binary values (a dictionary's as its values) are all UTF-8.
    virtual bool binary_is_utf8(int64_t i) = 0;
    // The range of the column's values as the integers it is stored as; none when it holds none.
    virtual std::optional<Range> storage_range(int64_t i) = 0;
    // Whether every value of those integers is a multiple of step.
    virtual bool storage_multiples(int64_t i, int64_t step) = 0;
};

// One column's entry of the sidecar.
struct Entry {
    std::string name, type;
    bool nullable = true;
    bool integer_text = false;  // written as its integer (its own text would not read back)
};
// Each column's entry, in order; a column whose values CSV text cannot hold is refused
// (ValueError "column 'geom' holds binary that is not UTF-8") before any later one is looked at.
std::vector<Entry> plan_columns(SourceColumns& t);

// "column 'geom' holds binary that is not UTF-8"
[[noreturn]] void refuse_column(const std::string& label, const std::string& why);

// The sidecar's text: json.dumps({"columns": [...], "rows": n, "header": false, "cluster_by": ...}).
std::string sidecar_json(const std::vector<Entry>& cols, int64_t rows,
                         const std::optional<std::vector<std::string>>& cluster_by);

// The column a read-back error of the CSV reader names ("In CSV column #3: ..."), or -1.
int64_t csv_error_column(std::string_view message);

// ---------------------------------------------------------------- writing an archive

// What writing an archive from a table read asks of pyarrow and of the compressor.
struct WriteCalls {
    std::function<std::vector<std::string>()> names;               // the table's column names
    std::function<void(const std::vector<std::string>& keys)> sort_by;  // its rows by these, ascending
    std::function<int64_t()> rows;                                  // of the table
    std::function<void(int64_t i)> integer_text;  // column i written as the integers it is stored as
    std::function<void(const std::string& csv)> write_csv;         // the rows as written, no header
    // The rows read back from `csv` as the sidecar's text says, kept: -1, or the column that the
    // reader's error names (an error naming none of the table's columns goes on).
    std::function<int64_t(const std::string& csv, const std::string& sidecar)> read_back;
    std::function<std::pair<int64_t, int64_t>()> back_size;  // columns and rows of what was read back
    std::function<bool(int64_t i)> same_column;  // column i read back as the name, type and values it has
    std::function<void(const std::string& csv)> compress;  // the rows into the archive
    std::function<std::string()> temp_dir;  // where the rows go when the archive's folder takes no file
};
// The table `t` (sorted by `cluster` first, where given) into the archive `out` and its sidecar
// `out` + ".schema.json": every column is checked (plan_columns), the rows are written as CSV
// text to a work file beside the archive, read back as a restore reads them and compared with
// the source column by column; only then is the archive written, and the sidecar after it. A
// column that does not read back is refused (ValueError) before anything is written; the work
// file goes however it ends.
void write_archive(SourceColumns& t, const std::string& out, const std::optional<std::vector<std::string>>& cluster,
                   const WriteCalls& calls);

// ---------------------------------------------------------------- the one typing rule

// A column of text cells read without a sidecar takes the type the system gives every such
// column: int64 where every cell but the NULL ones is an integer within 64 bits in a number's
// form (so "03795" is text), else float64 where every one is a number that float64 holds as
// written, else text. Fed the column's chunks as Arrow lays a string array out (validity bitmap
// or none, 32-bit offsets, bytes), from `offset` for `length` cells; a stop request ends it.
struct TextChunk {
    const uint8_t* validity;
    const int32_t* offsets;
    const char* data;
    int64_t offset, length;
};
enum class Inferred : uint8_t { INT64, FLOAT64, TEXT };
Inferred infer_text(const std::vector<TextChunk>& chunks);

// ---------------------------------------------------------------- the command

// A path cut before its extension, by the interpreter's rule (os.path.splitext): the last "."
// of the last name that does not only lead it. {path, ""} when there is none.
std::pair<std::string, std::string> split_ext(const std::string& path);
// The text with A-Z in lower case: an extension compared as a word.
std::string lower_ascii(std::string s);

// The arguments after "--cluster-by" handling: the first "--cluster-by" that has an item after
// it is taken out with that item, which is split at every "," (no trimming, empty names kept).
struct Args {
    std::vector<std::string> rest;                      // the list after the removal
    std::optional<std::vector<std::string>> cluster;    // none when not given
};
Args take_cluster_by(std::vector<std::string> argv);

// The output a command writes when none is named: `to` the source without its extension and
// ".qh7", `from` the source and ".csv".
std::string default_output(std::string_view cmd, const std::string& src);

// ValueError "cluster_by columns not in table: ['x']" when a clustering column is not one of
// the table's.
void check_cluster_by(const std::vector<std::string>& names, const std::vector<std::string>& cluster);

// A work file (common/workfile.hpp) beside the archive `beside` for its rows in plain text, named
// for it: a run killed meanwhile leaves it where the next run in that folder removes it. In
// `fallback()` (the system's temporary folder) when that folder takes no new file. The caller
// removes it.
std::string work_beside(const std::string& beside, std::string_view ending,
                        const std::function<std::string()>& fallback);

// Removes the file at `path` (none when empty) when the guarded section ends, however it ends; a
// failure to remove is ignored.
struct RemoveAtEnd {
    std::string path;
    RemoveAtEnd() = default;
    explicit RemoveAtEnd(std::string p) : path(std::move(p)) {}
    RemoveAtEnd(const RemoveAtEnd&) = delete;
    RemoveAtEnd& operator=(const RemoveAtEnd&) = delete;
    ~RemoveAtEnd();
};

// "a.parquet -> a.qh7: 1,234 rows x 3 cols  parquet 9,876 -> qh7 2,000  (4.94x)"
std::string to_line(std::string_view src, std::string_view out, int64_t rows, int64_t cols, int64_t source_bytes,
                    int64_t qh7_bytes, double ratio);

// The module's documentation, printed for help and for a command it does not know; the one-line
// usage of a mistake.
extern const char* const USAGE;
extern const char* const USAGE_LINE;

// What the command asks of the interpreter: the kit's checks of its words, the module's
// functions (looked up at call time) and printing.
struct ToReport {
    std::string out;
    int64_t rows = 0, cols = 0, source_bytes = 0, qh7_bytes = 0;
    double ratio = 0;
};
struct CommandCalls {
    // help and unknown options, on the words after the program's name
    std::function<void(const std::vector<std::string>& words)> check_words;
    // the input named as the output (`out`, else `fallback`, the one written by default) is refused
    std::function<void(const std::string& src, const std::optional<std::string>& out, const std::string& fallback)>
        refuse_same_file;
    std::function<ToReport(const std::string& src, const std::optional<std::string>& out,
                           const std::optional<std::vector<std::string>>& cluster_by)>
        to_qh7;
    std::function<std::string(const std::string& src, const std::optional<std::string>& out)> from_qh7;
    std::function<void(const std::string& line)> print;
};
// `python -m parquet_bridge to|from SRC [OUT] [--cluster-by a,b]`, argv[0] being the program: its
// status (2 with the documentation printed for too few words or another command). A folder given
// to `to` is refused with IsADirectoryError before anything is read.
int run_command(const std::vector<std::string>& argv, const CommandCalls& calls);

}  // namespace qh7::pqb
