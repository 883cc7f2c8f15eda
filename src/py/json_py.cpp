/*
 * Python bindings for the shared JSON writer and reader. dumps_utf8 walks a value with an explicit
 * stack of Frames instead of recursion, writes through J::Writer, tracks open containers to find
 * cycles, and sends unsupported objects through default_fn. loads turns the str into UTF-8 and
 * runs J::parse with a Builder that turns parse events into dicts, lists, str, int and float. It
 * maps parse errors to json.JSONDecodeError or ValueError. install registers translate once, so
 * depth and parse errors that reach Python become RecursionError and ValueError.
 */
#include "json_py.hpp"
#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>
#include "../common/json_bytes.hpp"

namespace qh7py::json {
namespace J = qh7::json;

namespace {

// Only these two kinds are translated. Any other exception escapes from the rethrow itself and
// goes on to the next translator.
void translate(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const J::DepthError& e) {
        PyErr_SetString(PyExc_RecursionError, e.what());
    } catch (const J::ParseError& e) {
        std::string m = std::string(e.what()) + " (char " + std::to_string(e.pos) + ")";
        PyErr_SetString(PyExc_ValueError, m.c_str());
    }
}

[[noreturn]] void type_error_of(const char* fmt, PyObject* o) {
    PyErr_Format(PyExc_TypeError, fmt, Py_TYPE(o)->tp_name);
    throw nb::python_error();
}

[[noreturn]] void circular() {
    PyErr_SetString(PyExc_ValueError, "Circular reference detected");
    throw nb::python_error();
}

// A str of UTF-8 text, lone surrogates in their three-byte form.
nb::str text_of(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogatepass");
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// The fast path uses the str's UTF-8 form. A str with lone surrogates cannot be encoded strictly,
// so it is encoded again with surrogatepass; for example, U+D800 becomes ED A0 80.
std::string utf8_text(PyObject* s) {
    Py_ssize_t n;
    const char* d = PyUnicode_AsUTF8AndSize(s, &n);
    if (d) return std::string(d, size_t(n));
    PyErr_Clear();  // lone surrogates: three-byte forms
    PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    std::string r(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return r;
}

void put_pystr(std::string& out, PyObject* s, bool ascii) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // The writer escapes straight from the str's own storage, at 1, 2 or 4 bytes per character,
    // with no UTF-8 copy in between.
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: J::put_string(out, PyUnicode_1BYTE_DATA(s), size_t(n), ascii); break;
        case PyUnicode_2BYTE_KIND:
            J::put_string(out, reinterpret_cast<const uint16_t*>(PyUnicode_2BYTE_DATA(s)), size_t(n), ascii);
            break;
        default: J::put_string(out, reinterpret_cast<const uint32_t*>(PyUnicode_4BYTE_DATA(s)), size_t(n), ascii);
    }
}

void put_pyint(std::string& out, PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
        // -1 is also a valid value, so only an error that is actually set counts as a failure.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        J::put_int(out, v);
        return;
    }
    // An int too large for long long is written as its decimal repr.
    PyObject* r = PyLong_Type.tp_repr(o);  // int.__repr__, with the interpreter's digit limit
    if (!r) throw nb::python_error();
    out += utf8_text(r);
    Py_DECREF(r);
}

// One open container in the walk. For a dict, the items are first copied into a list of (key,
// value) pairs, so holder owns that list and seq points into it. marker is the address entered in
// `open`. via_default keeps what default_fn turned into this container, so those objects stay
// marked until it closes.
struct Frame {
    nb::object self;    // the container
    nb::object holder;  // the container or, for a dict, its items list
    PyObject* seq;      // list or tuple being walked
    Py_ssize_t i, n;
    bool dict;
    PyObject* marker;
    std::vector<nb::object> via_default;  // objects default_fn turned into this container
};

}  // namespace

// Registers the translator on the first call only.
void install() {
    static bool done = false;
    if (!done) {
        nb::register_exception_translator(translate);
        done = true;
    }
}

std::string dumps_utf8(nb::handle root, const J::Format& f, size_t max_depth, nb::handle default_fn) {
    std::string out;
    J::Writer w(out, f);
    std::vector<Frame> st;
    std::unordered_set<PyObject*> open;  // containers on the current path

    // Writes a scalar, or opens a container; returns false for an unsupported object.
    auto value = [&](PyObject* o) {
        // The singletons are matched by identity before any type check, because True and False are
        // also ints.
        if (o == Py_None) return w.null(), true;
        if (o == Py_True) return w.boolean(true), true;
        if (o == Py_False) return w.boolean(false), true;
        if (PyUnicode_Check(o)) {
            w.before_value();
            put_pystr(out, o, f.ensure_ascii);
            return true;
        }
        if (PyLong_Check(o)) {
            w.before_value();
            put_pyint(out, o);
            return true;
        }
        if (PyFloat_Check(o)) return w.number(PyFloat_AS_DOUBLE(o)), true;
        bool is_seq = PyList_Check(o) || PyTuple_Check(o);
        bool is_dict = !is_seq && PyDict_Check(o);
        if (!is_seq && !is_dict) return false;
        // Depth counts the open containers. For example, with max_depth 2, [[[]]] fails on the
        // third list.
        if (st.size() >= max_depth) throw J::DepthError(max_depth);
        // A container that is already on the current path is a cycle, so a list that contains
        // itself is refused when the walk reaches it again.
        if (!open.insert(o).second) circular();
        Frame fr;
        fr.self = nb::borrow(o);
        fr.marker = o;
        fr.dict = is_dict;
        if (is_dict) {
            // PyMapping_Items makes a fresh list, so sorting it leaves the dict unchanged. The
            // sort compares (key, value) tuples, so keys of types that cannot be ordered together,
            // such as 1 and "a", raise TypeError.
            PyObject* items = PyMapping_Items(o);
            if (!items) throw nb::python_error();
            fr.holder = nb::steal(items);
            if (f.sort_keys && PyList_Sort(items) < 0) throw nb::python_error();
            fr.seq = items;
            w.begin_object();
        } else {
            fr.holder = nb::borrow(o);
            fr.seq = o;
            w.begin_array();
        }
        fr.i = 0;
        fr.n = PySequence_Fast_GET_SIZE(fr.seq);
        st.push_back(std::move(fr));
        return true;
    };

    // A value of any type: one without a JSON form goes through default_fn until it has one.
    auto put = [&](PyObject* o) {
        if (value(o)) return;
        if (!default_fn.is_valid() || default_fn.is_none())
            type_error_of("Object of type %s is not JSON serializable", o);
        std::vector<nb::object> chain;
        nb::object cur = nb::borrow(o);
        // Each result is fed back to default_fn until it has a JSON form. An object seen before in
        // this chain, or still open, is a cycle, so a default_fn that returns its own argument
        // ends in ValueError instead of looping.
        for (;;) {
            if (open.count(cur.ptr()) ||
                std::find_if(chain.begin(), chain.end(), [&](auto& c) { return c.ptr() == cur.ptr(); }) != chain.end())
                circular();
            chain.push_back(cur);
            cur = default_fn(cur);
            size_t depth = st.size();
            if (value(cur.ptr())) {
                if (st.size() > depth) {  // a container: its sources stay marked while it is open
                    for (auto& c : chain) open.insert(c.ptr());
                    st.back().via_default = std::move(chain);
                }
                return;
            }
        }
    };

    put(root.ptr());
    std::string keybuf;
    while (!st.empty()) {
        // fr refers into st. put below may push a frame and move st, but fr is not used after that
        // call.
        Frame& fr = st.back();
        // The container may have been changed by a __repr__ or similar; re-read its size.
        fr.n = PySequence_Fast_GET_SIZE(fr.seq);
        if (fr.i >= fr.n) {
            if (fr.dict) w.end_object();
            else w.end_array();
            // Closing unmarks the container and everything default_fn produced it from. This lets
            // the same object appear again elsewhere, so [a, a] is not a cycle.
            open.erase(fr.marker);
            for (auto& c : fr.via_default) open.erase(c.ptr());
            st.pop_back();
            continue;
        }
        PyObject* item = PySequence_Fast_GET_ITEM(fr.seq, fr.i);
        ++fr.i;
        // The borrowed item is pinned, so code run by default_fn cannot free it by changing the
        // container.
        nb::object hold = nb::borrow(item);
        PyObject* v = item;
        if (fr.dict) {
            // A dict subclass may get its items from an overridden items(), so each entry is
            // checked to be a 2-tuple.
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                throw nb::python_error();
            }
            PyObject* k = PyTuple_GET_ITEM(item, 0);
            v = PyTuple_GET_ITEM(item, 1);
            keybuf.clear();
            if (PyUnicode_Check(k)) {
                put_pystr(keybuf, k, f.ensure_ascii);
            } else {
                // A non-str key is written as the quoted form of its JSON text. For example, True
                // gives "true", None gives "null" and 3 gives "3".
                keybuf.push_back('"');
                if (PyFloat_Check(k)) J::put_float(keybuf, PyFloat_AS_DOUBLE(k));
                else if (k == Py_True) keybuf += "true";
                else if (k == Py_False) keybuf += "false";
                else if (k == Py_None) keybuf += "null";
                else if (PyLong_Check(k)) put_pyint(keybuf, k);
                else type_error_of("keys must be str, int, float, bool or None, not %s", k);
                keybuf.push_back('"');
            }
            w.key_text(keybuf);
        }
        put(v);
    }
    return out;
}

nb::str dumps(nb::handle v, const J::Format& f, size_t max_depth, nb::handle default_fn) {
    return text_of(dumps_utf8(v, f, max_depth, default_fn));
}

namespace {
// Builds the interpreter's values from the reader's events.
struct Builder {
    // stack and keys move together: each open container pushes one key slot, which lists leave
    // unused. This way keys.back() always belongs to the innermost container.
    std::vector<nb::object> stack;  // open containers
    std::vector<nb::object> keys;   // pending key per open dict
    nb::object result;

    // A value with no open container is the whole document. Inside a dict, a value goes under the
    // pending key, so a key event must come before each member.
    void add(nb::object v) {
        if (stack.empty()) {
            result = std::move(v);
        } else if (PyDict_Check(stack.back().ptr())) {
            if (PyDict_SetItem(stack.back().ptr(), keys.back().ptr(), v.ptr()) < 0) throw nb::python_error();
        } else if (PyList_Append(stack.back().ptr(), v.ptr()) < 0) {
            throw nb::python_error();
        }
    }
    void begin_object() {
        stack.push_back(nb::steal(PyDict_New()));
        keys.emplace_back();
    }
    void key(std::string_view k) { keys.back() = text_of(k); }
    void end_object(size_t n) { close(n, true); }
    void begin_array() {
        stack.push_back(nb::steal(PyList_New(0)));
        keys.emplace_back();
    }
    void end_array(size_t n) { close(n, false); }
    // An empty container arrives as begin + end(0) too.
    void close(size_t, bool) {
        nb::object v = std::move(stack.back());
        stack.pop_back();
        keys.pop_back();
        add(std::move(v));
    }
    void string(std::string_view s) { add(text_of(s)); }
    void integer(std::string_view d) {
        // The text is copied to get the terminating NUL that PyLong_FromString needs.
        std::string z(d);
        PyObject* o = PyLong_FromString(z.c_str(), nullptr, 10);
        if (!o) throw nb::python_error();
        add(nb::steal(o));
    }
    void number(std::string_view t) { add(nb::steal(PyFloat_FromDouble(J::parse_double(t)))); }
    // Any constant other than true, false, null and NaN is taken as an infinity, negative when it
    // starts with '-'. For example, "-Infinity" gives -inf.
    void constant(std::string_view c) {
        if (c == "true") add(nb::borrow(Py_True));
        else if (c == "false") add(nb::borrow(Py_False));
        else if (c == "null") add(nb::none());
        else if (c == "NaN") add(nb::steal(PyFloat_FromDouble(std::nan(""))));
        else add(nb::steal(PyFloat_FromDouble(c[0] == '-' ? -HUGE_VAL : HUGE_VAL)));
    }
};

}  // namespace

nb::object loads(nb::handle text, size_t max_depth) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "the JSON object must be str, not %s", Py_TYPE(text.ptr())->tp_name);
        throw nb::python_error();
    }
    // The reader works on UTF-8 bytes. The byte positions it reports are turned back into
    // character offsets through char_pos before the JSONDecodeError is raised.
    std::string s = utf8_text(text.ptr());
    Builder b;
    try {
        J::parse(s, b, max_depth);
    } catch (const J::ParseError& e) {
        // A limit error, whose message starts with "Exceeds the limit", is raised as a plain
        // ValueError and not as a decode error at a position.
        if (std::string_view(e.what()).starts_with("Exceeds the limit")) raise_from(PyExc_ValueError, e.what());
        raise_decode_error(J::ParseError(e.what(), J::char_pos(s, e.pos)), text);
    }
    return b.result;
}

nb::object loads_bytes(std::string_view data, size_t max_depth) {
    // The encoding is chosen from the bytes themselves by bytes_encoding, and surrogatepass lets
    // lone surrogates decode.
    nb::object text = nb::steal(PyUnicode_Decode(data.data(), Py_ssize_t(data.size()), J::bytes_encoding(data), "surrogatepass"));
    if (!text.is_valid()) throw nb::python_error();
    return loads(text, max_depth);
}

void raise_decode_error(const J::ParseError& e, nb::handle doc) {
    nb::object cls = nb::module_::import_("json").attr("JSONDecodeError");
    // The error is built as JSONDecodeError(msg, doc, pos), which derives the line and column from
    // doc and pos.
    nb::object exc = cls(nb::str(e.what()), doc, nb::int_(e.pos));
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw nb::python_error();
}

}  // namespace qh7py::json
