// Predicate normalisation of the queryable codecs (see qpred.hpp).
#include "predicates.hpp"
#include <nanobind/stl/string.h>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include "binding_kit.hpp"
#include "json_py.hpp"
#include "pyops.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/paths.hpp"
#include "query/qpred/qpred.hpp"

namespace qh7py::qpred {
namespace qc = qh7::qcol;

// latin1_try and code_points call this first, so a value that is not a str fails with a TypeError
// naming its type rather than with an error from the C API.
void require_str(nb::handle s) {
    if (!PyUnicode_Check(s.ptr()))
        raise_from(PyExc_TypeError, std::string("expected str, got ") + Py_TYPE(s.ptr())->tp_name);
}

// Latin-1 bytes of a str; false (and `out` untouched) when it holds characters above U+00FF.
bool latin1_try(nb::handle s, std::string& out) {
    require_str(s);
    // CPython stores each str in the narrowest kind that holds its widest character, so a 1-byte
    // str's buffer is already its Latin-1 bytes, and a wider kind always holds a character above
    // U+00FF.
    if (PyUnicode_KIND(s.ptr()) == PyUnicode_1BYTE_KIND) {
        out.assign(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s.ptr())), size_t(PyUnicode_GET_LENGTH(s.ptr())));
        return true;
    }
    return false;
}

// Latin-1 bytes with characters above U+00FF as "?" (how the bloom filters hash them).
std::string latin1_replace(nb::handle s) {
    std::string out;
    // The common all-Latin-1 case is one copy. Otherwise each character is read in turn: for
    // example "é€" gives the bytes E9 and "?".
    if (latin1_try(s, out)) return out;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    out.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s.ptr(), i);
        out.push_back(c <= 0xFF ? char(c) : '?');
    }
    return out;
}


using qh7py::ops::truthy;
// Both compare by the interpreter's equality (ops::equal) against a freshly built str or int, not
// by the C type of `o`.
static bool eq_str(nb::handle o, const char* s) { return qh7py::ops::equal(o, nb::str(s)); }
static bool eq_int(nb::handle o, long v) { return qh7py::ops::equal(o, nb::int_(v)); }

static bool is_decimal(nb::handle v) {
    // The decimal module is imported on each call. A negative result from PyObject_IsInstance
    // means an exception is set, and it is rethrown.
    int r = PyObject_IsInstance(v.ptr(), nb::module_::import_("decimal").attr("Decimal").ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

static nb::object int_of_text(std::string_view digits, bool neg) {
    // The digits come without their sign, and the sign is put back here. PyLong_FromString then
    // reads any number of base-10 digits.
    std::string s = neg ? "-" + std::string(digits) : std::string(digits);
    PyObject* o = PyLong_FromString(s.c_str(), nullptr, 10);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Any sign that is not negative, including 0, gives plus infinity.
static nb::object inf_f(int sign) { return nb::float_(sign < 0 ? -HUGE_VAL : HUGE_VAL); }

// A str's code points (a lone surrogate as itself).
std::u32string code_points(nb::handle t) {
    require_str(t);
    // The UCS4 copy keeps a lone surrogate as its own code point. The buffer belongs to the caller
    // and is freed with PyMem_Free once it has been copied into the u32string.
    Py_UCS4* u = PyUnicode_AsUCS4Copy(t.ptr());
    if (!u) throw nb::python_error();
    std::u32string out(reinterpret_cast<const char32_t*>(u), size_t(PyUnicode_GET_LENGTH(t.ptr())));
    PyMem_Free(u);
    return out;
}

// An integer side as the interpreter's value: an int, or an infinite float past every integer.
static nb::object int_object(const qh7::qcol::IntBound& b) {
    // A nonzero `inf` means the side lies past every integer, so it becomes a float infinity.
    // Empty digits stand for zero.
    if (b.inf) return inf_f(b.inf);
    if (b.v.digits.empty()) return nb::int_(0);
    return int_of_text(b.v.digits, b.v.neg);
}

// The integer bound of an exact decimal: its ceiling (`up`) or floor.
static nb::object int_of_decimal(const qc::Decimal& d, bool up) {
    // A NaN decimal fails with the same message that int(float("nan")) gives.
    if (d.kind == qc::Decimal::NAN_) raise_from(PyExc_ValueError, "cannot convert float NaN to integer");
    return int_object(qh7::qpred::int_side(d, up));
}

// Integer bound: `up` rounds a fractional float up (a low bound), else down (a high bound),
// so a bound keeps exactly the integers it admits; infinities stay as open or empty sides.
nb::object int_bound(nb::handle v, bool up) {
    // An int, or a subclass such as bool, becomes a plain int of the same value.
    if (PyLong_Check(v.ptr())) return nb::steal(PyNumber_Long(v.ptr()));
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isnan(d)) raise_from(PyExc_ValueError, "cannot convert float NaN to integer");
        // An infinite float stays a float, so the side stays open or empty.
        if (std::isinf(d)) return nb::float_(d);
        // For example, 2.5 gives 3 as a low bound and 2 as a high one. The equality ("=", 2.5) on
        // an integer column therefore becomes the empty range (3, 2).
        double r = up ? std::ceil(d) : std::floor(d);
        PyObject* o = PyLong_FromDouble(r);
        if (!o) throw nb::python_error();
        return nb::steal(o);
    }
    if (PyUnicode_Check(v.ptr())) {
        std::string t;
        if (latin1_try(v, t)) {
            bool neg;
            std::string_view d;
            std::string scratch;
            // Integer text such as "-12" becomes an exact int. Digits too many for an integer
            // become an infinity of the text's sign.
            if (qh7::qcol::parse_int_text(t, neg, d, scratch)) {
                if (qh7::qpred::past_int_digits(d)) return inf_f(neg ? -1 : 1);
                return int_of_text(d, neg);
            }
            // a decimal text keeps exactly the integers it admits
            qc::Decimal x;
            // Decimal text such as "2.5" rounds through int_side, just as a float does above.
            if (qc::parse_decimal(t, x)) return int_of_decimal(x, up);
        }
        // Text that is not Latin-1, or that reads as no number, fails with int()'s ValueError
        // wording.
        raise_from(PyExc_ValueError, "invalid literal for int() with base 10: " + qh7py::repr(v));
    }
    qc::Decimal x;
    // A decimal.Decimal takes its exact value. Any other type fails as int() of it would, since
    // floats and ints were handled above.
    if (is_decimal(v) && exact_bound(v, x)) return int_of_decimal(x, up);
    raise_from(PyExc_TypeError, std::string("int() argument must be a string or a real number, not '") +
                                    Py_TYPE(v.ptr())->tp_name + "'");
}

nb::object float_bound(nb::handle v) {
    // Text is read by parse_float, the cells' float syntax, and not by float() itself. Any other
    // value goes through the interpreter's float(), which raises for a non-number.
    if (PyUnicode_Check(v.ptr())) {
        std::string t;
        if (latin1_try(v, t))
            if (auto f = qh7::qcol::parse_float(t)) return nb::float_(*f);
        raise_from(PyExc_ValueError, "could not convert string to float: " + qh7py::repr(v));
    }
    PyObject* o = PyNumber_Float(v.ptr());
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

bool exact_bound(nb::handle v, qc::Decimal& out) {
    if (PyUnicode_Check(v.ptr())) {
        std::string t;
        // The text must be Latin-1 and must parse as a decimal; otherwise the result is false.
        return latin1_try(v, t) && qc::parse_decimal(t, out);
    }
    if (PyLong_Check(v.ptr())) {
        // An int's str is its exact digits: "-42" gives neg true and the digits "42".
        std::string t = nb::cast<std::string>(nb::str(v));
        bool neg = !t.empty() && t[0] == '-';
        out = qc::decimal_of_int(neg, std::string_view(t).substr(neg ? 1 : 0));
        return true;
    }
    nb::object text;
    if (PyFloat_Check(v.ptr())) {
        // A float's repr is its shortest round-tripping text, so 0.1 becomes the decimal 0.1 and
        // not the binary value's full expansion.
        text = nb::steal(PyObject_Repr(v.ptr()));  // the shortest text that reads back as it
    } else {
        // decimal.Decimal writes its exact value; any other number is taken as its float
        if (is_decimal(v)) {
            text = nb::steal(PyObject_Str(v.ptr()));
        } else {
            PyObject* f = PyNumber_Float(v.ptr());
            if (!f) throw nb::python_error();
            text = nb::steal(PyObject_Repr(f));
            Py_DECREF(f);
        }
    }
    // `text` is invalid when repr or str raised, and that exception is passed on.
    if (!text.is_valid()) throw nb::python_error();
    std::string t = nb::cast<std::string>(text);
    return qc::parse_decimal(t, out);
}

nb::object decimal_object(const qc::Decimal& d) {
    // The decimal is handed to decimal.Decimal as its decimal_text, so exact_bound reads the
    // result back through str unchanged.
    return nb::module_::import_("decimal").attr("Decimal")(nb::str(qh7::qpred::decimal_text(d).c_str()));
}

bool strict_side(nb::handle side, bool low, nb::object& value) {
    // For example, (">", 5) as a low side returns true with `value` 5. ("<", 5) as a low side is
    // not strict: it returns false, and `value` is the tuple itself.
    if (PyTuple_Check(side.ptr()) && PyTuple_GET_SIZE(side.ptr()) == 2) {
        nb::handle op = PyTuple_GET_ITEM(side.ptr(), 0);
        if (PyUnicode_Check(op.ptr()) && PyUnicode_CompareWithASCIIString(op.ptr(), low ? ">" : "<") == 0) {
            value = nb::borrow(PyTuple_GET_ITEM(side.ptr(), 1));
            return true;
        }
    }
    value = nb::borrow(side);
    return false;
}

// The exact side of a decimal range: the bound's own value, or (for a value float() takes but
// that has no decimal text) the value of its float.
static qc::Decimal exact_side(nb::handle v, const nb::object& f) {
    qc::Decimal d;
    // When the bound has no decimal of its own, the float that float_bound gave is used. If that
    // fails too, `d` stays default-constructed.
    if (exact_bound(v, d)) return d;
    exact_bound(f, d);
    return d;
}

// A strict integer side: the next integer past a whole bound.
static nb::object past_whole(nb::object b, nb::handle v, bool low) {
    // An infinite side has no next integer and stays as it is.
    if (!PyLong_Check(b.ptr())) return b;  // an infinity
    qc::Decimal d;
    // Only a whole bound moves. (">", 5) on an integer column becomes 6. (">", 5.5) already
    // rounded up to 6, which admits 6, so it stays 6.
    bool whole = PyLong_Check(v.ptr()) || (exact_bound(v, d) && d.kind == qc::Decimal::FINITE && d.exp >= 0);
    if (!whole) return b;
    PyObject* r = low ? PyNumber_Add(b.ptr(), nb::int_(1).ptr()) : PyNumber_Subtract(b.ptr(), nb::int_(1).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A non-str value is turned into text by ops::str_of.
static nb::object text_of(nb::handle v) { return PyUnicode_Check(v.ptr()) ? nb::borrow(v) : qh7py::ops::str_of(v); }

// (lo, hi) of a range condition: exactly two items.
static std::pair<nb::object, nb::object> unpack2(nb::handle p) {
    // The messages copy Python's own unpacking errors. At most three items are drawn, so a long
    // iterator is never consumed in full.
    PyObject* it = PyObject_GetIter(p.ptr());
    if (!it) {
        PyErr_Clear();
        raise_from(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(p.ptr())->tp_name + " object");
    }
    nb::object iter = nb::steal(it);
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* x = PyIter_Next(iter.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw nb::python_error();
            // `i` is the count already drawn: a one-item list gives "got 1".
            raise_from(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        items[i] = nb::steal(x);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise_from(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    // PyIter_Next returns null both at the end and on an error, so a pending exception is checked
    // for before the pair is returned.
    if (PyErr_Occurred()) throw nb::python_error();
    return {items[0], items[1]};
}

nb::dict norm_predicates(nb::handle predicates, nb::handle coltypes, bool text_numbers, ExactMap* exact) {
    nb::dict res;
    // None, or any falsy map, gives an empty dict without touching `coltypes`.
    if (predicates.is_none() || !truthy(predicates)) return res;
    nb::object items = predicates.attr("items")();
    Py_ssize_t nct = PyObject_Length(coltypes.ptr());
    if (nct < 0) throw nb::python_error();
    for (nb::handle kv : items) {
        nb::object c = kv[0], p = kv[1];
        // A column key must be an int in [0, len(coltypes)). The errors copy those of indexing a
        // list.
        if (!is_int(c))
            raise_from(PyExc_TypeError, std::string("list indices must be integers or slices, not ") +
                                            Py_TYPE(c.ptr())->tp_name);
        qh7::i128 ci;
        if (!int_to_i128(c, ci) || ci < 0 || ci >= nct) raise_from(PyExc_IndexError, "list index out of range");
        nb::object t = coltypes[c];
        // Only an int type code equal to T_INT or T_DEC picks the integer or decimal handling. Any
        // other code is treated as text.
        bool is_i = is_int(t) && eq_int(t, qh7::qcol::T_INT);
        bool is_d = is_int(t) && eq_int(t, qh7::qcol::T_DEC);
        bool is_eq = false;
        const bool seq = PyTuple_Check(p.ptr()) || PyList_Check(p.ptr());
        // Only a tuple or list of exactly two items can be an equality or a typed text equality.
        // ("eq_text", v) wins whatever the column type.
        if (seq && PyObject_Length(p.ptr()) == 2) {
            nb::object first = p[0];
            is_eq = eq_str(first, "=");
            if (eq_str(first, "eq_text")) {  // a text equality whatever the column's stored type
                nb::object v = p[1];
                require_str(v);
                res[c] = nb::make_tuple("eq_text", v);
                continue;
            }
        }
        // A three-item ("text", lo, hi) is a text range on any column. Each strict flag is set
        // only when its side is present.
        if (seq && PyObject_Length(p.ptr()) == 3 && eq_str(nb::object(p[0]), "text")) {
            // a text range: sides None, a str, or (">"/"<", str)
            nb::object lo, hi;
            const bool ls = strict_side(p[1], true, lo), hs = strict_side(p[2], false, hi);
            if (!lo.is_none()) require_str(lo);
            if (!hi.is_none()) require_str(hi);
            res[c] = nb::make_tuple("text", lo, hi, nb::bool_(ls && !lo.is_none()), nb::bool_(hs && !hi.is_none()));
            continue;
        }
        if (is_eq) {
            nb::object v = p[1];
            // An integer equality becomes the range [ceil v, floor v]. This is empty unless v is
            // whole.
            if (is_i) res[c] = nb::make_tuple("range", int_bound(v, true), int_bound(v, false));
            else if (is_d) {
                // A decimal equality is the one-point float range. When `exact` is given, it also
                // gets the exact decimal with both sides inclusive.
                nb::object f = float_bound(v);
                res[c] = nb::make_tuple("frange", f, f);
                if (exact) {
                    qc::Decimal d = exact_side(v, f);
                    (*exact)[nb::cast<long long>(c)] = ExactRange{d, d, false, false};
                }
            } else {
                // On any other column an equality compares text, and a non-str value uses its str.
                res[c] = nb::make_tuple("eq_text", text_of(v));
            }
            continue;
        }
        // Anything else must unpack to exactly two sides; unpack2 raises otherwise.
        auto [lo_side, hi_side] = unpack2(p);
        nb::object lo, hi;
        const bool ls = strict_side(lo_side, true, lo), hs = strict_side(hi_side, false, hi);
        // The float range is chosen on decimal columns, and with `text_numbers` on every column
        // that is not an integer column. An absent side becomes the matching infinity.
        if (is_d || (text_numbers && !is_i)) {
            nb::object flo = lo.is_none() ? inf_f(-1) : float_bound(lo);
            nb::object fhi = hi.is_none() ? inf_f(1) : float_bound(hi);
            res[c] = nb::make_tuple("frange", flo, fhi);
            if (exact)
                (*exact)[nb::cast<long long>(c)] =
                    ExactRange{lo.is_none() ? qh7::qpred::open_side(true) : exact_side(lo, flo),
                               hi.is_none() ? qh7::qpred::open_side(false) : exact_side(hi, fhi), ls && !lo.is_none(),
                               hs && !hi.is_none()};
        } else {
            nb::object ilo = lo.is_none() ? inf_f(-1) : int_bound(lo, true);
            nb::object ihi = hi.is_none() ? inf_f(1) : int_bound(hi, false);
            // For example, ((">", 5), None) on an integer column becomes ("range", 6, inf).
            if (ls && !lo.is_none()) ilo = past_whole(ilo, lo, true);
            if (hs && !hi.is_none()) ihi = past_whole(ihi, hi, false);
            res[c] = nb::make_tuple("range", ilo, ihi);
        }
    }
    return res;
}

static qh7::qcol::IntBound to_int_bound(nb::handle v) {
    qh7::qcol::IntBound b;
    // A float reaches here only as a bound that norm_predicates already produced. An infinity
    // marks the side open, and a whole float is first turned into an int.
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isinf(d)) {
            b.inf = d < 0 ? -1 : 1;
            return b;
        }
        nb::object o = int_bound(v, true);  // only whole values reach here
        return to_int_bound(o);
    }
    // An int is split into its sign and digits from its str: -7 gives neg and "7".
    std::string s = nb::cast<std::string>(nb::str(v));
    b.v.neg = !s.empty() && s[0] == '-';
    b.v.digits = b.v.neg ? s.substr(1) : s;
    return b;
}

void set_text(qh7::qcol::Pred& p, nb::handle t) {
    // Only the kind and the text fields are taken from the new equality. The rest of `p`, such as
    // its column, is kept.
    qh7::qcol::Pred q = qh7::qpred::text_equality(p.col, code_points(t));
    p.kind = q.kind;
    p.text = std::move(q.text);
    p.text_ok = q.text_ok;
    p.text_l1 = std::move(q.text_l1);
    p.l1_ok = q.l1_ok;
}

std::string code_points_utf8(nb::handle t) { return qh7::qpred::code_points_utf8(code_points(t)); }

nb::object text_value(std::string_view bytes) {
    // Bytes that are not valid UTF-8 become one character per byte.
    if (qh7::qcol::utf8_valid(bytes)) return utf8_str(bytes);
    return latin1_str(bytes);
}

nb::object cell_value(const qh7::qcol::CellText& c) {
    if (c.null) return nb::none();
    return text_value(c.text);
}

qh7::qcol::Pred pred_of(nb::handle col, nb::handle m) {
    qh7::qcol::Pred p;
    // The key is cast through long long to the core's unsigned column index.
    p.col = uint64_t(nb::cast<long long>(col));
    std::string kind = nb::cast<std::string>(m[0]);
    if (kind == "range") {
        p.kind = qh7::qcol::Pred::RANGE;
        p.lo = to_int_bound(m[1]);
        p.hi = to_int_bound(m[2]);
    } else if (kind == "frange") {
        nb::object lo = m[1], hi = m[2];
        qc::Decimal dlo, dhi;
        // A frange tuple holds floats, so each side's decimal is the float's shortest text.
        // preds_of may replace them with exact bounds.
        exact_bound(lo, dlo);
        exact_bound(hi, dhi);
        qc::set_frange(p, dlo, dhi);
    } else if (kind == "text") {
        nb::object lo = m[1], hi = m[2];
        std::string tlo, thi;
        if (!lo.is_none()) tlo = code_points_utf8(lo);
        if (!hi.is_none()) thi = code_points_utf8(hi);
        // An absent side is passed as a null pointer, which makes it open.
        qc::set_text_range(p, lo.is_none() ? nullptr : &tlo, hi.is_none() ? nullptr : &thi, nb::cast<bool>(m[3]),
                           nb::cast<bool>(m[4]));
    } else {
        // Every other kind, in practice "eq_text", is a text equality.
        set_text(p, m[1]);
    }
    return p;
}


// Predicates follow the map's iteration order. Only FRANGE entries look up `exact`, and its bounds
// and strictness replace the double-derived ones.
std::vector<qc::Pred> preds_of(nb::handle norm, const ExactMap* exact) {
    std::vector<qc::Pred> out;
    nb::object items = norm.attr("items")();
    for (nb::handle kv : items) {
        out.push_back(pred_of(kv[0], kv[1]));
        qc::Pred& p = out.back();
        if (!exact || p.kind != qc::Pred::FRANGE) continue;
        auto it = exact->find(nb::cast<long long>(kv[0]));
        if (it != exact->end()) qc::set_frange(p, it->second.lo, it->second.hi, it->second.lo_strict, it->second.hi_strict);
    }
    return out;
}

std::vector<qc::Pred> query_preds(nb::handle predicates, nb::handle coltypes, bool text_numbers) {
    ExactMap exact;
    // The map is normalised with a local exact map, so the decimal ranges reach the core with
    // their exact bounds.
    nb::dict norm = norm_predicates(predicates, coltypes, text_numbers, &exact);
    return preds_of(norm, &exact);
}

bool text_number(nb::handle t, qc::Decimal& out) {
    std::string s;
    // The checks short-circuit: a value must be a str, Latin-1, in csv_number_form, and parse as a
    // decimal.
    return PyUnicode_Check(t.ptr()) && latin1_try(t, s) && qc::csv_number_form(s) && qc::parse_decimal(s, out);
}

nb::object number_of_text(nb::handle t) {
    // a number by the grammar of the cells, so a bound reads as a cell of the same text would
    qc::Decimal d;
    // Text that is no number comes back as the same object.
    if (!text_number(t, d)) return nb::borrow(t);
    // An integer text becomes an int first. If int() fails, its error is cleared and float() is
    // tried. A text float() cannot take is returned as it stands.
    PyObject* v = PyLong_FromUnicodeObject(t.ptr(), 10);
    if (v) return nb::steal(v);
    PyErr_Clear();
    v = PyFloat_FromString(t.ptr());
    if (!v) {
        PyErr_Clear();
        return nb::borrow(t);
    }
    nb::object f = nb::steal(v);
    nb::object stripped = t.attr("strip")();
    // For example, "0.1" becomes Decimal("0.1") and not the float 0.1. The text is stripped before
    // decimal.Decimal reads it.
    PyObject* e = PyObject_CallOneArg(nb::module_::import_("decimal").attr("Decimal").ptr(), stripped.ptr());
    if (e) return nb::steal(e);
    PyErr_Clear();
    return decimal_object(d);  // an exponent past what decimal.Decimal reads from text
}

bool numeric_column(int coltype, const qc::ColTraits* traits) { return qh7::qpred::numeric_column(coltype, traits); }

namespace {

bool has_text(nb::handle v) { return PyUnicode_Check(v.ptr()); }

[[noreturn]] void no_number(const std::string& label, nb::handle v) {
    raise_from(PyExc_ValueError, number_mistake(label, v));
}

// A side of a range on a column of numbers: strict sides keep their operator.
nb::object typed_side(const std::string& label, nb::handle side, bool low) {
    nb::object v;
    const bool strict = strict_side(side, low, v);
    // A side that is not text is returned untouched, including None and strict tuples with a
    // numeric value.
    if (!has_text(v)) return nb::borrow(side);
    // An empty text side becomes None, an open side.
    if (PyUnicode_GET_LENGTH(v.ptr()) == 0) return nb::none();
    nb::object n = number_of_text(v);
    if (PyUnicode_Check(n.ptr())) no_number(label, v);
    // The strict operator is put back around the number: (">", "5") as a low side becomes (">",
    // 5).
    return strict ? nb::object(nb::make_tuple(low ? ">" : "<", n)) : n;
}

// A side of a text range: an empty text is an open side; strict sides keep their operator.
nb::object text_side(nb::handle side, bool low) {
    nb::object v;
    strict_side(side, low, v);
    // None or "" opens the side. Any other side, strict tuple included, is kept as given.
    if (v.is_none() || (has_text(v) && PyUnicode_GET_LENGTH(v.ptr()) == 0)) return nb::none();
    return nb::borrow(side);
}

}  // namespace

nb::object typed_predicates(nb::handle predicates, const std::function<bool(nb::handle key)>& numeric,
                            bool text_marks, const std::function<std::string(nb::handle key)>& label) {
    if (predicates.is_none() || !truthy(predicates)) return nb::borrow(predicates);
    nb::dict out;
    bool changed = false;
    for (nb::handle kv : predicates.attr("items")()) {
        nb::object key = kv[0], spec = kv[1];
        // Every entry is copied first. Entries that are skipped below keep their original spec.
        out[key] = spec;
        if (!PyTuple_Check(spec.ptr()) && !PyList_Check(spec.ptr())) continue;
        if (PyObject_Length(spec.ptr()) != 2) continue;
        nb::object a, b;
        // Only two-item tuples or lists get this far, so split_condition's size check cannot fail
        // here.
        const bool eq = split_condition(spec, a, b);
        auto text_in = [](nb::handle side, bool low) {
            nb::object v;
            strict_side(side, low, v);
            return has_text(v);
        };
        // a number equality on a column of numbers: the range of that one value, which compares
        // by value whatever type the archive gave the column (a text column of numbers included)
        const bool num_eq = eq && !has_text(a) && !a.is_none() && PyNumber_Check(a.ptr());
        const bool lo_text = !eq && text_in(a, true), hi_text = !eq && text_in(b, false);
        // An entry with no text and no number equality is left as it is, and `numeric` is never
        // asked about it.
        if (!num_eq && (eq ? !has_text(a) : !lo_text && !hi_text)) continue;
        auto name = [&] { return label ? label(key) : qh7py::repr(key); };
        if (!numeric(key)) {
            // a text column compares a text bound as a text, in code-point order, whatever the
            // codec stores; a number keeps comparing the cells that read as numbers by value
            if (!text_marks) continue;
            if (num_eq) {
                out[key] = nb::make_tuple(a, a);  // the cells that read as numbers, by value
            } else if (eq) {
                out[key] = nb::make_tuple("eq_text", a);
            } else {
                // On a text column both range sides must be text or open: ("a", 5) fails, while
                // ("a", None) becomes ("text", "a", None).
                if (!(lo_text || text_side(a, true).is_none()) || !(hi_text || text_side(b, false).is_none()))
                    raise_from(PyExc_ValueError, qh7::qpred::text_range_mistake(name()));
                out[key] = nb::make_tuple("text", text_side(a, true), text_side(b, false));
            }
            changed = true;
            continue;
        }
        if (num_eq) {
            out[key] = nb::make_tuple(a, a);
        } else if (eq) {
            // a text equality on a column of numbers is the number it writes; no number, no answer
            nb::object n = PyUnicode_GET_LENGTH(a.ptr()) ? number_of_text(a) : nb::object(a);
            if (PyUnicode_Check(n.ptr())) no_number(name(), a);
            out[key] = nb::make_tuple(n, n);
        } else {
            out[key] = nb::make_tuple(typed_side(name(), a, true), typed_side(name(), b, false));
        }
        changed = true;
    }
    // When nothing changed, the input object itself is returned rather than a copy.
    return changed ? nb::object(out) : nb::borrow(predicates);
}

std::vector<qc::ColTraits> column_traits(nb::handle recorded, size_t ncols, bool header,
                                         const std::function<nb::object()>& scan_all) {
    std::vector<qc::ColTraits> t;
    qc::CellTraits rec;
    bool fits = false;
    if (!recorded.is_none()) {
        View v(recorded);
        // The recorded traits are used only when they parse for exactly `ncols` columns. Otherwise
        // every row is scanned once through scan_all.
        if ((fits = qc::CellTraits::parse(v.sv(), ncols, rec))) t = rec.columns(header);
    }
    if (!fits) t = traits_of_rows(scan_all(), ncols);
    // The result always has `ncols` entries, whichever source filled it.
    t.resize(ncols);
    return t;
}

std::vector<qc::ColTraits> traits_of_rows(nb::handle rows, size_t width) {
    std::vector<qc::ColTraits> out(width);
    for (nb::handle row : rows) {
        nb::object seq = nb::steal(PySequence_Fast(row.ptr(), "a row is a sequence of cells"));
        if (!seq.is_valid()) throw nb::python_error();
        // A short row leaves its missing columns untouched, and cells past `width` are ignored.
        const size_t n = std::min(width, size_t(PySequence_Fast_GET_SIZE(seq.ptr())));
        for (size_t c = 0; c < n; ++c) {
            PyObject* cell = PySequence_Fast_GET_ITEM(seq.ptr(), Py_ssize_t(c));
            if (cell == Py_None) {
                out[c].add(true, {});
                continue;
            }
            if (!PyUnicode_Check(cell)) {
                out[c].add(false, "\x80");  // no number
                continue;
            }
            Py_ssize_t len = 0;
            const char* u = PyUnicode_AsUTF8AndSize(cell, &len);
            // The UTF-8 conversion fails on, for example, a lone surrogate. Its error is cleared
            // and the cell counts as no number, like a cell that is not a str.
            if (!u) {
                PyErr_Clear();
                out[c].add(false, "\x80");
                continue;
            }
            // the empty text is a quoted empty cell (""), NULL to the typing
            out[c].add(len == 0, std::string_view(u, size_t(len)));
        }
    }
    return out;
}

bool sidecar_headerless(nb::handle path) {
    // A larger sidecar is read only up to this many bytes.
    constexpr size_t MOST = size_t(1) << 24;  // a sidecar is read up to 16 MiB
    try {
        nb::object p = nb::steal(PyOS_FSPath(path.ptr()));
        if (!p.is_valid()) throw nb::python_error();
        // A path whose fspath is bytes is never treated as headerless.
        if (!nb::isinstance<nb::str>(p)) return false;
        const std::string side = path_of(p) + ".schema.json";
        if (!qh7::paths::is_file(side)) return false;
        std::string data;
        {
            // The file's size and bytes are read without holding the GIL. A negative size reads
            // nothing.
            nb::gil_scoped_release nogil;
            const long long size = qh7::io::file_size(side);
            data = qh7::io::read_range(side, 0, std::min(size_t(size > 0 ? size : 0), MOST));
        }
        nb::object doc = qh7py::json::loads_bytes(data, qh7py::json::LOADS_DEPTH);
        // Only a JSON object whose "header" is exactly False counts. A missing key, 0 or null does
        // not.
        return nb::isinstance<nb::dict>(doc) && doc.attr("get")("header").is(nb::handle(Py_False));
    } catch (nb::python_error& e) {
        // Python exceptions derived from Exception mean "says nothing". Others, such as
        // KeyboardInterrupt, propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    } catch (const qh7::Error&) {
        return false;
    } catch (const qh7::json::DepthError&) {
        return false;
    }
}

// ---- the one sentence of a text bound on a column of numbers ---------------------------------

std::string number_mistake(const std::string& label, nb::handle value) {
    return qh7::qpred::number_mistake(label, qh7py::repr(value));
}

bool is_number_mistake(std::string_view m) { return qh7::qpred::is_number_mistake(m); }

std::string column_label(nb::handle names, nb::handle idx, nb::handle key) {
    // Only a sequence `names` and an int `idx` are tried. An index that overflows Py_ssize_t
    // clears its error and falls back to the key.
    if (!names.is_none() && PySequence_Check(names.ptr()) && PyLong_Check(idx.ptr())) {
        Py_ssize_t i = PyLong_AsSsize_t(idx.ptr());
        if (i == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (i >= 0 && i < PySequence_Size(names.ptr())) {
            nb::object n = nb::steal(PySequence_GetItem(names.ptr(), i));
            if (n.is_valid() && PyUnicode_Check(n.ptr())) return qh7py::repr(n);
        }
        // This clears any error left by PySequence_Size or PySequence_GetItem, so the fallback
        // returns with no exception pending.
        PyErr_Clear();
    }
    return qh7py::repr(key);
}

}  // namespace qh7py::qpred
