// Typed columns for Arrow, built from cell texts: the Arrow C data interface structures (a
// stable public ABI, declared here), column builders for int64, float64 and UTF-8 text with a
// validity bitmap, and the ASCII fast paths of the interpreter's int() and float().
// The reader's own cells into such columns, on worker threads. Plain C++: the bindings (cells
// read from Python objects, capsules) live in qh7_duckdb_py.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>
#include <functional>
#include <string>
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "query/qh7reader/qh7reader.hpp"

extern "C" {
// The Arrow C data interface, as every Arrow implementation exchanges it.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};
struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};
#endif
}

namespace qh7::arrow {

enum class Kind : uint8_t { INT64, FLOAT64, UTF8 };

// One column under construction. Cells are appended in row order; the validity bitmap is made
// only once a null arrives. Text offsets are 32-bit until the text passes 2 GiB, then the column
// turns into large text (64-bit offsets).
class Column {
public:
    Column(Kind kind, size_t expected_rows);
    Kind kind() const { return kind_; }
    size_t length() const { return length_; }
    bool large() const { return large_; }

    void append_null();
    void append_int(int64_t v) {
        if (has_validity_) set_valid();
        ints_.push_back(v);
        ++length_;
    }
    void append_double(double v) {
        if (has_validity_) set_valid();
        doubles_.push_back(v);
        ++length_;
    }
    void append_text(std::string_view s);
    // Room for this many bytes of text in all (a text column whose size is known ahead).
    void reserve_text(size_t bytes) { text_.reserve(bytes); }
    size_t text_bytes() const { return text_.size(); }
    // Room for this many more rows.
    void reserve_rows(size_t rows);
    // The rows of `more` (a column of the same kind) after these; `more` is left empty.
    void append_column(Column&& more);

    // Hands the buffers over: `schema` and `array` are filled (format, buffers, release
    // callbacks that free the memory); this Column is left empty.
    void export_to(ArrowSchema* schema, ArrowArray* array);

private:
    void set_valid() {
        size_t byte = length_ >> 3;
        if (byte >= validity_.size()) validity_.push_back(0);
        validity_[byte] |= uint8_t(1u << (length_ & 7));
    }
    void set_null() {
        size_t byte = length_ >> 3;
        if (byte >= validity_.size()) validity_.push_back(0);
    }
    Kind kind_;
    bool has_validity_ = false;
    size_t length_ = 0;
    int64_t nulls_ = 0;
    bool large_ = false;
    std::vector<uint8_t> validity_;  // bit i set: row i holds a value (kept once a null came)
    std::vector<int64_t> ints_;
    std::vector<double> doubles_;
    std::vector<int32_t> offsets32_;
    std::vector<int64_t> offsets64_;
    std::vector<char> text_;
};

// A finished column's two Arrow structures on the heap, offered once: a consumer takes both
// (each then its own, freed by free_schema and free_array), or they are released with this.
class ExportedColumn {
public:
    explicit ExportedColumn(Column& c);
    ~ExportedColumn();
    ExportedColumn(const ExportedColumn&) = delete;
    ExportedColumn& operator=(const ExportedColumn&) = delete;
    // False once either structure was taken.
    bool offered() const { return schema_ && array_; }
    ArrowSchema* schema() const { return schema_.get(); }
    ArrowArray* array() const { return array_.get(); }
    // The structure is the taker's from now on.
    void schema_taken() { (void)schema_.release(); }
    void array_taken() { (void)array_.release(); }

private:
    std::unique_ptr<ArrowSchema> schema_;
    std::unique_ptr<ArrowArray> array_;
};
// Releases a taken structure (unless its consumer did) and frees it; none is nothing.
void free_schema(ArrowSchema* s);
void free_array(ArrowArray* a);

// int() of an ASCII text, where the answer is simple: white space ( \t\n\v\f\r) around, an
// optional sign, decimal digits with single underscores between them, within int64. False
// means "ask the interpreter" (it may still be a number, or an error with its own message).
bool parse_int_fast(std::string_view s, int64_t& out);
// float() of an ASCII text in plain decimal or exponent notation (no underscores, no words),
// correctly rounded; false means "ask the interpreter".
bool parse_double_fast(std::string_view s, double& out);

// ---------------------------------------------------------------- the reader's cells

// How a column's cells are converted: whole numbers, floats, or text.
enum class Word : uint8_t { INT, DOUBLE, TEXT };
Kind kind_of(Word w);

// A cell the fast paths leave to the interpreter (a number form only int() or float() judges, a
// non-ASCII number): converted from the very text object the reader's `scan` makes of it, into
// `col`; a whole number beyond 64 bits is stored as 0 and flagged in `overflow`. Its own error
// when the cell does not convert. Called on the caller's thread, never from a worker.
using SlowCell = std::function<void(std::string_view text, Word w, bool typed, Column& col, bool& overflow)>;

// One of the reader's own cells (its text as read, NULL or not) into its column by the fast
// paths: false where the interpreter must convert it, the column then unchanged. A NULL, and in
// a column its cells type (`typed`) the empty text of a quoted empty cell, is NULL; a text cell
// is its UTF-8, or its bytes as Latin-1 when they are not UTF-8. `latin1` is scratch room.
bool cell_fast(std::string_view sv, bool null, Word w, bool typed, Column& col, std::string& latin1);

// Column j of the reader's own cells (ScanCells held by rows), converted as the rows `scan`
// would give them are: by the fast paths where they answer, else by `slow`. OverflowError "Python
// int too large to convert to C long" once every cell has parsed, when one was past 64 bits.
void build_from_cells(const qh7::reader::ScanCells& sc, size_t j, Word w, bool typed, Column& col,
                      const SlowCell& slow);

// The columns of a scan held by its row groups (ScanCells::by_groups), as build_from_cells
// would make them from its rows: the part of each column in each group is converted on up to
// `workers` threads (a group's blocks go as soon as all of its parts are made), then the parts are
// put together column by column. A part with a cell only the interpreter converts is made again
// afterwards on this thread, in the order build_from_cells meets its cells, so that the values
// and the first error are the same.
std::vector<Column> build_from_groups(qh7::reader::ScanCells& sc, const std::vector<Word>& words,
                                      const std::vector<char>& typed, long workers, const SlowCell& slow);
// The columns of a scan, however it holds its cells: by its row groups (build_from_groups), else
// column after column (build_from_cells).
std::vector<Column> build_from_scan(qh7::reader::ScanCells& sc, const std::vector<Word>& words,
                                    const std::vector<char>& typed, long workers, const SlowCell& slow);

// ---------------------------------------------------------------- the columns' types

// The Arrow kind of an archive's column, from every cell the column holds, so that it is the
// same whatever a query keeps: int64 where every cell but NULL is an integer within 64 bits,
// else float64 where every one is a number that float64 holds exactly, else text. A cell without
// a number's form to DuckDB's read_csv ("007", "081109", "+5") makes the column text as well: no
// value is rounded or changed by its type, and a text column of numbers with empty (NULL) cells
// is a number column, as DuckDB's read_csv has it. A column with no cell keeps the archive's word.
// Fed cell by cell; the interpreter's int() (within 64 bits) and float() judge the forms the fast
// paths leave to them.
class NumberKind {
public:
    struct Judges {
        std::function<bool(std::string_view)> int_fits, float_reads;
    };
    NumberKind(Word empty, const Judges& judges) : empty_(empty), judges_(judges) {}
    // An ASCII text cell; false once the column is text (no later cell can change that).
    bool add(std::string_view cell);
    // A cell that is not ASCII text: the column is text.
    void other() { text_ = true; }
    Word result() const { return text_ ? Word::TEXT : !any_ ? empty_ : ints_ ? Word::INT : Word::DOUBLE; }

private:
    Word empty_;
    const Judges& judges_;
    bool any_ = false, ints_ = true, dbl_ = true, text_ = false;
};

// The archive's word of a column ("int", "dec", else text): the kind of a column without cells.
Word archive_word(std::string_view coltype);
// The word the reader's record of a column's cells gives: no cell, the archive's word; else INT
// when every one is a whole number within 64 bits, DOUBLE when every one is exact, else TEXT.
Word traits_word(bool any, bool ints, bool exact, Word archive);
// The word a caller's `types=` entry names: "int", "double" or "float", anything else text.
Word override_word(std::string_view type);
// The column's type as DuckDB names it.
const char* duckdb_type(Word w);
// The name of column i where the caller gives none: "c0", "c1", ...
std::string default_name(size_t i);

// The number forms of the column typing: the queryable block core's.
using qh7::qcol::csv_number_form;
using qh7::qcol::double_exact;

}  // namespace qh7::arrow
