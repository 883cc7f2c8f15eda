// A caller's rows of cells into typed columns, as Arrow's conversion of zip(*rows) column by
// column would make them: which cells are NULL, which the fast paths of int(), float() and text
// convert, which are left to the interpreter, and the order in which their errors come.
//
// Plain C++: the cells are of a kind the binding names. `Cells` is a class of static calls:
//   using Cell = ...;                                   // one cell, as the rows hold it
//   CellLook look(Cell);                                // what it is, without running code
//   bool utf8_quiet(Cell, std::string_view&);           // a text's UTF-8 without running code;
//                                                       //   false where it has none (no error left)
//   std::string_view utf8(Cell);                        // the same, or the interpreter's error
//   void int_slow(Cell, Column&, bool& overflow);       // int() by the interpreter: its value or
//                                                       //   its error; past 64 bits 0 and flagged
//   void double_slow(Cell, Column&);                    // float() by the interpreter
//   void text_slow(Cell, Column&);                      // a cell that is no text, as Arrow's text
//   const void* address(Cell);                          // where its object lies (read ahead)
// The rows are pointers to each row's first cell, every row at least as wide as the columns read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "qh7_duckdb.hpp"

namespace qh7::arrow {

struct CellLook {
    enum Tag : uint8_t {
        NONE,   // the interpreter's None
        ASCII,  // a text of ASCII characters, `ascii` its characters
        TEXT,   // another text (non-ASCII, or of a text subclass)
        OTHER,  // anything else
    };
    Tag tag = OTHER;
    std::string_view ascii;
    bool empty = false;  // a text of no characters
};

// Whether a cell is NULL in its column: None, and in a column its cells type as numbers
// (`typed`) the empty text too, which a quoted empty cell ("") reads as; DuckDB reads it as NULL
// there. A column given a type by `types=` converts the empty text as any other.
inline bool null_cell(const CellLook& c, Word w, bool typed) {
    return c.tag == CellLook::NONE ||
           (typed && w != Word::TEXT && (c.tag == CellLook::ASCII || c.tag == CellLook::TEXT) && c.empty);
}

// One cell into its column, the interpreter judging what the fast paths leave (its error when
// the cell does not convert); a whole number beyond 64 bits is stored as 0 and flagged.
template <class Cells>
void put_cell(typename Cells::Cell cell, Word w, bool typed, Column& col, bool& overflow) {
    const CellLook c = Cells::look(cell);
    if (null_cell(c, w, typed)) {
        col.append_null();
        return;
    }
    const bool ascii = c.tag == CellLook::ASCII;
    switch (w) {
    case Word::INT: {
        int64_t v;
        if (ascii && parse_int_fast(c.ascii, v)) col.append_int(v);
        else Cells::int_slow(cell, col, overflow);
        return;
    }
    case Word::DOUBLE: {
        double v;
        if (ascii && parse_double_fast(c.ascii, v)) col.append_double(v);
        else Cells::double_slow(cell, col);
        return;
    }
    case Word::TEXT:
        if (ascii) col.append_text(c.ascii);
        else if (c.tag == CellLook::TEXT) col.append_text(Cells::utf8(cell));
        else Cells::text_slow(cell, col);
        return;
    }
}

// What Arrow says of a whole number beyond 64 bits, once every cell has parsed.
[[noreturn]] inline void int_too_large() { throw qh7::OverflowError("Python int too large to convert to C long"); }

// Column j of the rows, converted by its type word, cell after cell: the errors come in the
// order a column-by-column conversion meets them.
template <class Cells>
void build_column(const std::vector<typename Cells::Cell*>& rows, size_t j, Word w, bool typed, Column& col) {
    bool overflow = false;
    for (typename Cells::Cell* row : rows) put_cell<Cells>(row[j], w, typed, col, overflow);
    if (overflow) int_too_large();
}

// A cell the fast pass converts without the interpreter: None, ASCII numbers of the simple
// forms, any text as text. False: the interpreter has to judge this cell.
template <class Cells>
inline bool put_cell_fast(typename Cells::Cell cell, Word w, bool typed, Column& col) {
    const CellLook c = Cells::look(cell);
    if (null_cell(c, w, typed)) {
        col.append_null();
        return true;
    }
    if (c.tag != CellLook::ASCII && c.tag != CellLook::TEXT) return false;
    const bool ascii = c.tag == CellLook::ASCII;
    switch (w) {
    case Word::INT: {
        int64_t v;
        if (!ascii || !parse_int_fast(c.ascii, v)) return false;
        col.append_int(v);
        return true;
    }
    case Word::DOUBLE: {
        double v;
        if (!ascii || !parse_double_fast(c.ascii, v)) return false;
        col.append_double(v);
        return true;
    }
    case Word::TEXT: {
        if (ascii) {
            col.append_text(c.ascii);
            return true;
        }
        std::string_view sv;
        if (!Cells::utf8_quiet(cell, sv)) return false;
        col.append_text(sv);
        return true;
    }
    }
    return false;
}

// All output columns in one pass over the rows (each row's cells lie together in memory),
// calling nothing in the interpreter. False when some cell needs it: the caller then converts
// column by column (build_column, into fresh columns), so that values and the first error are
// the interpreter's.
template <class Cells>
bool build_row_major(const std::vector<typename Cells::Cell*>& rows, const std::vector<Word>& words,
                     const std::vector<char>& typed, std::vector<Column>& cols) {
    const size_t m = words.size(), n = rows.size();
    constexpr size_t ROW_AHEAD = 16, CELL_AHEAD = 8;  // the rows and cells are scattered objects
    for (size_t i = 0; i < n; ++i) {
        if (i + ROW_AHEAD < n) __builtin_prefetch(rows[i + ROW_AHEAD]);
        if (i + CELL_AHEAD < n) {
            typename Cells::Cell* ahead = rows[i + CELL_AHEAD];
            for (size_t j = 0; j < m; ++j) __builtin_prefetch(Cells::address(ahead[j]));
        }
        typename Cells::Cell* row = rows[i];
        for (size_t j = 0; j < m; ++j)
            if (!put_cell_fast<Cells>(row[j], words[j], typed[j], cols[j])) return false;
    }
    return true;
}

// IndexError "list index out of range" when rows are read and one is narrower than the columns.
inline void check_width(size_t rows, size_t width, size_t columns) {
    if (rows > 0 && columns > width) throw qh7::IndexError("list index out of range");
}

// Empty columns of these words, with room for `rows` rows.
std::vector<Column> fresh_columns(const std::vector<Word>& words, size_t rows);

}  // namespace qh7::arrow
