// Predicate normalisation of the queryable codecs, with the interpreter's objects at the
// boundary: a predicate map {column: ("=", v) | (lo, hi)} and the column type codes become the
// normalised map {column: ("range", lo, hi) | ("frange", lo, hi) | ("eq_text", text) |
// ("text", lo, hi, lo_strict, hi_strict)} (open
// sides as minus and plus infinity), and that map becomes the C++ predicates of the query core.
// A module that uses these links the block core too (target qh7_qblock).
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>  // nb::cast<std::string> below needs its caster in every includer
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "py/binding_kit.hpp"

namespace qh7py::qpred {
namespace nb = nanobind;

// TypeError "expected str, got <type>" for anything but a str.
void require_str(nb::handle s);
// Latin-1 bytes of a str; false (and `out` untouched) when it holds characters above U+00FF.
bool latin1_try(nb::handle s, std::string& out);
// Latin-1 bytes with characters above U+00FF as "?" (how the bloom filters hash them).
std::string latin1_replace(nb::handle s);

// An integer bound as int() would give it; `up` rounds a fractional float (or decimal text) up
// (a low bound), else down (a high bound), so a bound keeps exactly the integers it admits. Infinities stay
// floats (an open or an empty side); a NaN float fails as int() does.
nb::object int_bound(nb::handle v, bool up);
// A float bound as float() would give it (Latin-1 numeric text read like a cell, no quotes
// removed). A NaN bound is kept: the query admits no row for it.
nb::object float_bound(nb::handle v);

// The exact decimal of a bound: a str read as a cell is (parse_float's syntax), an int's digits,
// a float's shortest text, a decimal.Decimal's own text, else the value of its float. False when
// the value has no decimal (a str that is no number).
bool exact_bound(nb::handle v, qh7::qcol::Decimal& out);
// The value as a decimal.Decimal (which exact_bound reads back as it is).
nb::object decimal_object(const qh7::qcol::Decimal& d);
// A side of a range given as (">", v) (low) or ("<", v) (high) leaves out v itself: true, and
// `value` is v; any other side is its own value.
bool strict_side(nb::handle side, bool low, nb::object& value);

// ---- bounds typed by their column ---------------------------------------------------------
// A bound given as text, read as the command line reads one: an int when it reads as an integer,
// else its exact decimal (a decimal.Decimal: 0.1 is 0.1, not the double nearest it) when it
// reads as a number, else the text itself.
nb::object number_of_text(nb::handle t);
// Whether a str reads as a number by the grammar of the cells (csv_number_form: "007", "+5",
// "1_000" and "inf" do not; "nan" does), and its exact value.
bool text_number(nb::handle t, qh7::qcol::Decimal& out);
// Whether a column is one of numbers, the one rule of every door (the way DuckDB's read_csv
// types a column): an int column (canonical integers only), or a column whose every cell but
// the empty (NULL) ones is a number in csv_number_form, as its traits say. A cell such as "007"
// or "+5" makes a column text whatever the codec stores for it.
bool numeric_column(int coltype, const qh7::qcol::ColTraits* traits);
// The predicate map with every bound typed by its column, the one rule of every door. On a
// column of numbers (`numeric(key)` for the map's key) a text side or value that reads as a
// number is that number (number_of_text) and an empty text side is an open one, so it compares
// by the core's exact compare whatever form it came in; a text side or equality value that is
// no number is ValueError "column <label> holds numbers, and <text> is no number", and an
// equality becomes the range of its one value. On any other column a text compares as a text:
// with `text_marks` an equality becomes ("eq_text", text) and a range ("text", lo, hi) (an empty
// side open), forms norm_predicates takes whatever the stored type; a range of a text and a
// number there is ValueError. Numbers on such a column compare the cells that read as numbers
// by value (with `text_marks` an equality becomes the range of its one value). `label(key)` words a column in messages (its repr when not given). A map
// without text bounds or number equalities comes back as it is; `numeric` is asked only of
// keys that have them.
nb::object typed_predicates(nb::handle predicates, const std::function<bool(nb::handle key)>& numeric,
                            bool text_marks = false,
                            const std::function<std::string(nb::handle key)>& label = nullptr);
// The traits of the columns of scanned rows (each a sequence of str or None cells; `width` columns).
std::vector<qh7::qcol::ColTraits> traits_of_rows(nb::handle rows, size_t width);
// The traits of a table's `ncols` columns: those its "traits" stream `recorded` holds (None where
// the archive has none; the header row left out when `header`) where that stream fits, else those
// of the rows `scan_all()` gives (one scan of every column), `ncols` of them either way.
std::vector<qh7::qcol::ColTraits> column_traits(nb::handle recorded, size_t ncols, bool header,
                                                const std::function<nb::object()>& scan_all);

// The exact bounds of the decimal ranges of a normalised map, by column: the map itself holds
// their doubles.
struct ExactRange {
    qh7::qcol::Decimal lo, hi;
    bool lo_strict = false, hi_strict = false;
};
using ExactMap = std::map<long long, ExactRange>;

// The normalised predicate map; `coltypes` is a sequence of type codes indexed by column.
// None or an empty map gives an empty dict.
// With `text_numbers`, a range on a column that is not an integer column compares the cells
// that read as numbers by value ("frange"), decimals included.
// A range side may be strict (strict_side): an integer range then starts past a whole bound, and
// `exact`, when given, gets the decimal ranges' exact bounds.
// The typed forms ("eq_text", text) and ("text", lo, hi) of typed_predicates are a text equality
// and a text range whatever the column's type.
nb::dict norm_predicates(nb::handle predicates, nb::handle coltypes, bool text_numbers = false,
                         ExactMap* exact = nullptr);
// The code points of a str (a lone surrogate as itself); TypeError for anything but a str.
std::u32string code_points(nb::handle t);
// The code points of a str as UTF-8, a lone surrogate as its three bytes (the order of the
// bytes is the order of the code points).
std::string code_points_utf8(nb::handle t);
// Makes `p` a text equality with the text `t` (a str): its UTF-8 and Latin-1 forms.
void set_text(qh7::qcol::Pred& p, nb::handle t);
// Bytes as text: UTF-8 when they are UTF-8, else one character per byte.
nb::object text_value(std::string_view bytes);
// A read cell as the interpreter's value: None for NULL, else text_value of its text.
nb::object cell_value(const qh7::qcol::CellText& c);
// One normalised predicate (col, ("range"|"frange"|"eq_text", ...)) as the query core takes it.
qh7::qcol::Pred pred_of(nb::handle col, nb::handle m);
// Every entry of a normalised map, in the map's order; the decimal ranges take their exact
// bounds from `exact` where it has them, else from the map's doubles (read as their shortest text).
std::vector<qh7::qcol::Pred> preds_of(nb::handle norm, const ExactMap* exact = nullptr);
// The query core's predicates of a predicate map: norm_predicates, with the exact bounds.
std::vector<qh7::qcol::Pred> query_preds(nb::handle predicates, nb::handle coltypes, bool text_numbers = false);

// One condition of a predicate map split into its two sides: true for ("=", value) (the value
// in `a`), false for a range (lo, hi); ValueError for anything that is not a pair.
inline bool split_condition(nb::handle spec, nb::object& a, nb::object& b) {
    nb::object seq = nb::steal(PySequence_Fast(spec.ptr(), "a condition is a pair (lo, hi) or ('=', value)"));
    if (!seq.is_valid()) throw nb::python_error();
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2)
        raise_from(PyExc_ValueError, "a condition is a pair (lo, hi) or ('=', value)");
    nb::handle x = PySequence_Fast_GET_ITEM(seq.ptr(), 0), y = PySequence_Fast_GET_ITEM(seq.ptr(), 1);
    if (PyUnicode_Check(x.ptr()) && PyUnicode_CompareWithASCIIString(x.ptr(), "=") == 0) {
        a = nb::borrow(y);
        return true;
    }
    a = nb::borrow(x);
    b = nb::borrow(y);
    return false;
}

// Index entries as (offset, stored length, zone-map minimum, maximum): integers for an integer
// zone map, floats for a decimal one, None for none. Both queryable codecs' entries fit.
template <class Entry>
nb::list entries_list(const std::vector<Entry>& es) {
    nb::list out;
    for (auto& e : es) {
        nb::object zmin = nb::none(), zmax = nb::none();
        if (e.has_int) {
            zmin = int_from_i128(e.imin);
            zmax = int_from_i128(e.imax);
        } else if (e.has_dec) {
            zmin = nb::float_(e.dmin);
            zmax = nb::float_(e.dmax);
        }
        out.append(nb::make_tuple(int_from_u128(e.off), int_from_u128(e.clen), zmin, zmax));
    }
    return out;
}

// Whether the archive at `path` has a sidecar schema (`path` + ".schema.json", written beside
// the archives of the Parquet bridge and of the cold-row tiering) saying that its table has no
// header line: its first row is then data, and the names are the sidecar's. Any sidecar that is
// missing or does not read so says nothing.
bool sidecar_headerless(nb::handle path);

// A block reader in C++ that a range reader hands to a codec's query in a capsule (named
// NATIVE_READER) instead of a callable, so that the query fetches blocks without the interpreter
// and decodes them on its pool. `read` fills `out` with the stored bytes of [off, off + clen) of
// the blocks body and returns nullptr, or returns the failure: the message of a ValueError (the
// reader's range check), or with `err` set the errno of an OSError; nothing is thrown across modules.
// A decoded block longer than `block_ceiling` bytes fails with QH7Error `over`.
struct NativeReader {
    const char* (*read)(void* ctx, qh7::u128 off, qh7::u128 clen, std::string& out, int& err);
    void* ctx;
    uint64_t block_ceiling;
    const char* over;
    // Set by a query asked to tell the header itself: 1 or 0 once it told, else -1.
    mutable int header = -1;
};
inline constexpr const char* NATIVE_READER = "qh7.native_block_reader";
// The reader in `rb` when it is such a capsule, else nullptr.
inline const NativeReader* native_reader(nb::handle rb) {
    if (!rb.is_valid() || rb.is_none() || !PyCapsule_IsValid(rb.ptr(), NATIVE_READER)) return nullptr;
    return static_cast<const NativeReader*>(PyCapsule_GetPointer(rb.ptr(), NATIVE_READER));
}

// `f()` over an archive's stream set, where a KeyError (a stream its directory does not hold)
// means the archive is damaged: it becomes QH7Error "damaged archive: no <name> stream".
template <class F>
auto with_streams(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        nb::object args = e.value().attr("args");
        std::string key = nb::len(args) ? nb::cast<std::string>(nb::str(args[0])) : std::string("?");
        throw qh7::QH7Error("damaged archive: no " + key + " stream");
    }
}

// The one sentence every door says of a text bound on a column of numbers that is no number:
// "column <label> holds numbers, and <repr(value)> is no number", the column by its name (its
// quoted form, column_label); is_number_mistake tells that sentence.
std::string number_mistake(const std::string& label, nb::handle value);
bool is_number_mistake(std::string_view message);
// A column in that sentence: the quoted form of names[idx] when `names` holds a text there,
// else that of the reference `key` the caller gave.
std::string column_label(nb::handle names, nb::handle idx, nb::handle key);

}  // namespace qh7py::qpred
