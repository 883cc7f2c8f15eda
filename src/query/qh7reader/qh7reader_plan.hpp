// How a reader turns the conditions a caller gave into a scan: the core's predicates, the
// reader's own text comparisons, and what a JSON-lines scan reports as read. Plain C++: the
// bindings (qh7reader_py.cpp) read the caller's values into these types.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "common/varint.hpp"
#include "qh7reader.hpp"
#include "query/qpred/qpred.hpp"

namespace qh7::reader {

// One side (or the value) of a condition as the caller gave it.
struct Bound {
    enum Kind { OPEN, INT, FLT, TXT } kind = OPEN;
    qcol::BigInt num;     // INT: the integer
    double f = 0;         // FLT
    qcol::Decimal dec;    // INT, FLT: the exact value
    std::u32string text;  // TXT, and the text form of anything for equality (empty for OPEN)
    bool given_as_text = false;  // the caller passed a text (a numeric-looking one included)
};

// One column's condition: an equality with `val`, else the range lo..hi.
struct Cond {
    uint64_t col = 0;
    bool eq = false;
    Bound lo, hi, val;
};

// A text as the caller gave it, read the way a cell is: an integer or another number when it
// reads as one (a text of Latin-1 characters only), else a text. `given_as_text` is set.
Bound bound_of_text(const std::u32string& text);

// The column names, read when first asked for.
using Names = std::function<const std::vector<std::u32string>&()>;
// A column reference given as a text: decimal digits are an index (a "-" before them too, one at
// most: "-0" is column 0), else a column's name (`names`, or the name in double quotes), else
// "c<i>" or "C<i>". Nothing when no column of the `ncols` is meant.
std::optional<uint64_t> resolve_text(const std::u32string& ref, const Names& names, uint64_t ncols);

// Conditions added one after another: a later one on a column replaces the earlier.
void add_condition(std::vector<Cond>& conds, Cond c);

// The integer side of an exact number, as every door takes it.
using qpred::int_side;

// A text column orders its cells as texts: a range side given as a text compares as one even
// when it reads as a number ('10' sorts before '9').
Cond sides_for(const Cond& given, int type);

// Whether column `c` of stored type `type` is one of numbers, the question every door asks before
// it types a bound: an int column of a table is, no cell read; a JSON field (`json`), whatever
// type its blocks were stored as, as its values say; either of those as the column's traits say
// (qpred::numeric_column), `traits()` asked only then (no traits past the columns it holds).
bool numeric_of(int type, bool json, uint64_t c, const std::function<const std::vector<qcol::ColTraits>&()>& traits);

// The core's predicates and the reader's own text comparisons of a qcolumnar scan whose
// columns have the stored types `coltypes` (a column past them is text).
void plan_qcolumnar(const std::vector<int>& coltypes, const std::vector<Cond>& conds,
                    std::vector<qcol::Pred>& preds, std::vector<TextCond>& text_conds);

// The code points as UTF-8, a lone surrogate as its three bytes.
using qpred::code_points_utf8;

// What a JSON-lines scan read of the archive: `total` and `read` come from the codec's
// statistics (the bytes of the blocks it fetched; a multi-template archive counts its blocks'
// total itself), and become the archive's: its line streams (`line_bytes`) added when the
// verbatim lines took part, every stream of a multi-template archive (all read when it opens).
void qjson_bytes(bool qjson2, u128 line_bytes, u128 blocks_len, bool lines_read, u128& read, u128& total);

// The counts a schema gives of a table's head, in the schema's order: each schema key and the
// head's (meta) field it is read from.
struct SchemaField {
    const char* key;
    const char* field;
};
inline constexpr SchemaField SCHEMA_FIELDS[] = {
    {"rows", "nlines"}, {"structured", "n_struct"}, {"columns", "ncols"}, {"row_groups", "nrg"}, {"row_group", "rg"}};
// Those counts of a qcolumnar head, by schema key.
std::vector<std::pair<const char*, u128>> schema_counts(const qcol::Meta& m);
// A column type as the schema words it: "int", "dec" or "text".
const char* type_word(int coltype);

}  // namespace qh7::reader
