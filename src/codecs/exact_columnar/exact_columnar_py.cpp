// Bindings of exact_columnar: the codec class ColumnarDelimited, its payload helpers,
// the self-check stream blob and the module's command line.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <deque>
#include "codecs/exact_qcolumnar/stream_source_py.hpp"
#include "codecs/growing_bytes_py.hpp"
#include "common/errors.hpp"
#include "common/decode_guard.hpp"
#include "exact_columnar.hpp"
#include "py/program_exit.hpp"
#include "py/escapes.hpp"
#include "common/stop.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "py/textlist.hpp"

namespace nb = nanobind;
using namespace qh7py;
using qh7py::ops::truthy;
namespace col = qh7::columnar;

namespace {

// Both fields hold the Python objects exactly as given. Each call converts them again (delim_of,
// truthy), so assigning an attribute takes effect on the next call. A decode replaces `delim` with
// the delimiter its meta records.
struct ColumnarCodec {
    nb::object delim;
    nb::object quote_aware;
};

std::string delim_of(const ColumnarCodec& c) { return latin1_of(c.delim); }

// Stream names become str objects through UTF-8, and bodies become bytes.
nb::dict streams_dict(const std::vector<std::pair<std::string, std::string>>& s) {
    nb::dict d;
    for (auto& [k, v] : s) d[utf8_str(k)] = to_bytes(v);
    return d;
}

nb::dict stats_dict(const int64_t* st) {
    nb::dict d;
    for (int i = 0; i < 10; ++i) d[col::STAT_KEYS[i]] = nb::int_(st[i]);
    return d;
}

// The lines are converted and checked for embedded newlines while the GIL is held, so the
// ValueError is raised as a Python error. Every Python value is read before the GIL is released.
// `tl` outlives the encode, which keeps its views valid.
nb::tuple encode_lines_impl(const ColumnarCodec& self, nb::handle lines, nb::handle trailing_nl) {
    TextList tl(lines);
    col::check_single_lines(tl.views);
    bool tnl = truthy(trailing_nl);
    bool qa = truthy(self.quote_aware);
    std::string delim = delim_of(self);
    col::Encoded e;
    {
        nb::gil_scoped_release g;
        e = col::encode_lines(tl.views, tnl, delim, qa);
    }
    return nb::make_tuple(streams_dict(e.streams), stats_dict(e.stats));
}


using col::FileEncoding;
using col::encode_file;

// None means no limit, and a non-int raises TypeError. Counts above UINT64_MAX are clamped to it;
// for example, 2**70 becomes UINT64_MAX, which keeps every line.
std::optional<uint64_t> limit_of(nb::handle max_lines) {
    if (max_lines.is_none()) return std::nullopt;
    if (!is_int(max_lines))
        raise_from(PyExc_TypeError, std::string("'") + Py_TYPE(max_lines.ptr())->tp_name +
                                        "' object cannot be interpreted as an integer");
    qh7::i128 v;
    // A positive count past 128 bits is taken as 2^100, which the clamp below then brings to
    // UINT64_MAX.
    if (!int_to_i128(max_lines, v)) v = qh7::i128(1) << 100;
    if (v < 0) raise_from(PyExc_ValueError, "max_lines must be at least 0");
    return v > qh7::i128(UINT64_MAX) ? UINT64_MAX : uint64_t(v);
}

nb::tuple encode_impl(const ColumnarCodec& self, nb::handle input_path, nb::handle max_lines) {
    std::string path = path_of(input_path);
    auto lim = limit_of(max_lines);
    std::string delim = delim_of(self);
    bool qa = truthy(self.quote_aware);
    FileEncoding f;
    {
        nb::gil_scoped_release g;
        f = encode_file(path, lim, delim, qa);
    }
    // The third item is the reference bytes: only the kept lines when a limit was given, otherwise
    // the whole file.
    return nb::make_tuple(streams_dict(f.enc.streams), stats_dict(f.enc.stats),
                          to_bytes(f.limited ? f.ref : f.data));
}

// A bytes object as the decoder's target, decoded in place.
using BytesOut = qh7py::GrowingBytes<col::OutSink>;

// The streams a decode reads, held for the views into them; the codec takes the delimiter that
// the meta records.
struct DecodeInput {
    // Declared first, so it is built before the ctor body runs. It keeps the Python stream objects
    // alive while `sv` views into them.
    qh7py::block_codec::PyStreams held;
    col::Meta meta;
    col::StreamViews sv;
    DecodeInput(ColumnarCodec& self, nb::handle streams) : held(streams) {
        qh7::codec::StreamSource src = held.source();
        meta = col::parse_meta(src.get("meta"));
        // Side effect: the codec's `delim` attribute is replaced by the delimiter from the decoded
        // meta.
        self.delim = latin1_str(meta.delim);
        sv = col::stream_views(meta, src);
    }
};

// The ceiling is read and the streams viewed while the GIL is held. Only decode_into, which writes
// straight into the growing bytes object, runs without the GIL. finish(n) hands back those bytes
// at the decoded length.
nb::bytes decode_py(ColumnarCodec& self, nb::handle streams) {
    DecodeInput in(self, streams);
    uint64_t ceiling = max_decode_out("exact_columnar");
    BytesOut sink;
    size_t n;
    {
        nb::gil_scoped_release g;
        n = col::decode_into(in.meta, in.sv, ceiling, sink);
    }
    return sink.finish(n);
}

// The decode handed to write(piece) as it is built, for a caller that writes it out (the
// container's decompress to a file); returns the decoded length.
nb::int_ decode_to_py(ColumnarCodec& self, nb::handle streams, nb::handle write) {
    DecodeInput in(self, streams);
    uint64_t ceiling = max_decode_out("exact_columnar");
    uint64_t n;
    {
        nb::gil_scoped_release g;
        // Pieces reach `write` while the rows are rebuilt. If the decode fails, the pieces before
        // the failure have already been written.
        n = col::decode_to(in.meta, in.sv, ceiling, qh7py::block_codec::write_to(write));
    }
    return nb::int_(n);
}

// Returns None for a row kept verbatim, otherwise a tuple (contents, flags). Unescaped quoted
// contents live in `arena`, which lasts until they have been copied into str objects.
nb::object parse_row_py(const ColumnarCodec& self, nb::handle line) {
    std::string l = latin1_of(line);
    std::deque<std::string> arena;
    std::vector<col::Field> f;
    if (!col::parse_row(l, delim_of(self), truthy(self.quote_aware), f, arena)) return nb::none();
    nb::list contents, flags;
    for (auto& x : f) {
        contents.append(latin1_str(x.content));
        flags.append(nb::bool_(x.quoted));
    }
    return nb::make_tuple(contents, flags);
}

nb::str serialize_row_py(const ColumnarCodec& self, nb::handle contents, nb::handle flags) {
    TextList c(contents);
    // PySequence_Fast gives a list or tuple that can be indexed directly. Any other non-sequence
    // raises TypeError with this message.
    nb::object fl = nb::steal(PySequence_Fast(flags.ptr(), "expected a sequence of flags"));
    if (!fl.is_valid()) throw nb::python_error();
    // Only as many fields as the shorter input are written. With three contents and two flags, the
    // row holds two fields.
    size_t n = std::min(c.views.size(), size_t(PySequence_Fast_GET_SIZE(fl.ptr())));
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; ++i) f[i] = truthy(PySequence_Fast_GET_ITEM(fl.ptr(), Py_ssize_t(i))) ? 1 : 0;
    std::string out;
    col::serialize_row(out, std::span<const std::string_view>(c.views.data(), n), f, delim_of(self));
    return latin1_str(out);
}

// Appends the first mode byte that emit_quotemode wrote to `quotemodes`, as an int. `quotebits` is
// extended only when quote bits were produced.
void emit_quotemode_py(nb::handle flags, nb::handle quotemodes, nb::handle quotebits) {
    std::vector<uint8_t> f;
    for (nb::handle x : flags) f.push_back(truthy(x) ? 1 : 0);
    std::string modes, bits;
    col::emit_quotemode(f, modes, bits);
    quotemodes.attr("append")(nb::int_(uint8_t(modes[0])));
    if (!bits.empty()) quotebits.attr("extend")(to_bytes(bits));
}

// Non-ints raise TypeError. Ints outside 0..255, such as -1 or 300, come back as 256.
unsigned byte_arg(nb::handle v) {
    if (!is_int(v))
        raise_from(PyExc_TypeError, std::string("'") + Py_TYPE(v.ptr())->tp_name +
                                        "' object cannot be interpreted as an integer");
    qh7::i128 x;
    if (!int_to_i128(v, x) || x < 0 || x > 255) return 256;  // refused where the byte is written
    return unsigned(x);
}

nb::bytes enc_int_py(nb::handle c) { TextList t(c); return to_bytes(col::enc_int(t.views)); }
nb::bytes enc_shuf_py(nb::handle c) { TextList t(c); return to_bytes(col::enc_shuf(t.views)); }
nb::bytes enc_dict_py(nb::handle c) { TextList t(c); return to_bytes(col::enc_dict(t.views)); }
nb::bytes enc_dec_py(nb::handle c, nb::handle D) {
    TextList t(c);
    return to_bytes(col::enc_dec(t.views, byte_arg(D)));
}
nb::bytes enc_numexc_py(nb::handle c, nb::handle subtype, nb::handle D) {
    TextList t(c);
    return to_bytes(col::enc_numexc(t.views, byte_arg(subtype), byte_arg(D)));
}
// The determinant index must fit in 64 unsigned bits. Values that do not convert to u128, or that
// exceed UINT64_MAX, raise ValueError.
nb::bytes enc_derived_py(nb::handle a, nb::handle mapvals) {
    qh7::u128 v;
    if (!is_int(a)) raise_from(PyExc_TypeError, "determinant index must be an integer");
    if (!int_to_u128(a, v) || v > UINT64_MAX) raise_from(PyExc_ValueError, "determinant index out of range");
    TextList t(mapvals);
    return to_bytes(col::enc_derived(uint64_t(v), t.views));
}
nb::dict detect_derivations_py(nb::handle columns) {
    std::vector<TextList> lists;
    // `cols` is built only after `lists` has stopped growing. That way, no view is taken from a
    // TextList that a reallocation could still move.
    for (nb::handle c : columns) lists.emplace_back(c);
    std::vector<col::Col> cols;
    for (auto& l : lists) cols.push_back(l.views);
    auto m = col::detect_derivations(cols);
    nb::dict d;
    // Maps each derived column's index to a tuple: its determinant's index and its map values as a
    // list of Latin-1 str.
    for (auto& [i, der] : m) d[nb::int_(i)] = nb::make_tuple(nb::int_(der.det), qh7py::block_codec::latin1_list(der.mapvals));
    return d;
}
// Exact at any size: the digits without their points, read by int(), negated after a "-".
nb::object scale_py(nb::handle v) {
    // Example: "-12.340" becomes body "12.340", then digits "12340", then -12340. Every point is
    // removed, so "1.2.3" reads as 123. An empty text raises IndexError, as v[0] would.
    if (!PyUnicode_Check(v.ptr()))
        raise_from(PyExc_TypeError, std::string("_scale takes a str, not ") + Py_TYPE(v.ptr())->tp_name);
    Py_ssize_t len = PyUnicode_GET_LENGTH(v.ptr());
    if (len == 0) raise_from(PyExc_IndexError, "string index out of range");
    bool neg = PyUnicode_READ_CHAR(v.ptr(), 0) == '-';
    nb::object body = nb::steal(PyUnicode_Substring(v.ptr(), neg ? 1 : 0, len));
    if (!body.is_valid()) throw nb::python_error();
    nb::object digits = nb::steal(PyUnicode_Replace(body.ptr(), nb::str(".").ptr(), nb::str("").ptr(), -1));
    if (!digits.is_valid()) throw nb::python_error();
    nb::object x = nb::steal(PyLong_FromUnicodeObject(digits.ptr(), 10));
    if (!x.is_valid()) throw nb::python_error();
    if (!neg) return x;
    nb::object r = nb::steal(PyNumber_Negative(x.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

nb::str fmt_fixed_py(nb::handle n, nb::handle d) {
    if (!is_int(n) || !is_int(d)) raise_from(PyExc_TypeError, "fmt_fixed takes two integers");
    // A count past the machine's sizes is the interpreter's OverflowError, as a text that long would be.
    Py_ssize_t dd = PyLong_AsSsize_t(d.ptr());
    if (dd == -1 && PyErr_Occurred()) throw nb::python_error();
    if (dd < 0) raise_from(PyExc_ValueError, "digit count must be at least 0");
    int neg = PyObject_RichCompareBool(n.ptr(), nb::int_(0).ptr(), Py_LT);
    if (neg < 0) throw nb::python_error();
    qh7::i128 v;
    // Values that fit in 128 bits go through fmt_fixed, so n=-1234, d=2 gives "-12.34". Larger
    // values go through the decimal digits of |n|, with the sign passed separately.
    if (int_to_i128(n, v) && v != -v - 1) return latin1_str(col::fmt_fixed(v, unsigned(dd)));
    nb::object a = nb::steal(PyNumber_Absolute(n.ptr()));
    return latin1_str(col::fmt_fixed_digits(latin1_of(nb::str(a)), neg != 0, size_t(dd)));
}

nb::int_ dec_digits_py(nb::handle v) {
    if (!PyUnicode_Check(v.ptr())) raise_from(PyExc_TypeError, "dec_digits takes a str");
    Py_ssize_t len = PyUnicode_GET_LENGTH(v.ptr());
    // Counts the characters after the first ".", so "3.140" gives 3. FindChar returns -2 on error
    // and -1 when there is no "."; the latter raises IndexError.
    Py_ssize_t at = PyUnicode_FindChar(v.ptr(), '.', 0, len, 1);
    if (at == -2) throw nb::python_error();
    if (at < 0) raise_from(PyExc_IndexError, "list index out of range");
    return nb::int_(len - at - 1);
}

// Returns a list of (content, quoted) tuples, or None when the line breaks the double-quote rules.
nb::object parse_csv_line_py(nb::handle line, nb::handle delim) {
    std::string l = latin1_of(line);
    std::string d;
    if (!PyUnicode_Check(delim.ptr())) raise_from(PyExc_TypeError, "delimiter must be a str");
    // A delimiter outside Latin-1 can never equal a character of a Latin-1 line.
    if (PyUnicode_GET_LENGTH(delim.ptr()) == 1 && PyUnicode_READ_CHAR(delim.ptr(), 0) <= 255)
        d = latin1_of(delim);
    else d = "  ";  // never matched: only one-character delimiters are
    std::deque<std::string> arena;
    std::vector<col::Field> f;
    if (!col::parse_csv_line(l, d, f, arena)) return nb::none();
    nb::list out;
    for (auto& x : f) out.append(nb::make_tuple(latin1_str(x.content), nb::bool_(x.quoted)));
    return out;
}

// ---- stream blob ----------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> streams_of(nb::handle streams) {
    std::vector<std::pair<std::string, std::string>> v;
    nb::object items = streams.attr("items")();
    // Pairs keep the order of items(). That order sets both the blob's entry order and the index
    // alignment with `sizes` in serialize_py.
    for (nb::handle kv : items) {
        nb::object k = kv[0], b = kv[1];
        // Names go in strictly as UTF-8 (a lone surrogate is refused here, before anything
        // is written), so that deserialize reads back every blob that serialize writes.
        Py_ssize_t n = 0;
        const char* u = PyUnicode_Check(k.ptr()) ? PyUnicode_AsUTF8AndSize(k.ptr(), &n) : nullptr;
        if (!u) {
            if (!PyErr_Occurred())
                raise_from(PyExc_TypeError, std::string("stream name must be str, not ") + Py_TYPE(k.ptr())->tp_name);
            throw nb::python_error();
        }
        View view(b);
        v.emplace_back(std::string(u, size_t(n)), std::string(view.sv()));
    }
    return v;
}

nb::tuple serialize_py(nb::handle streams, uint32_t preset) {
    auto v = streams_of(streams);
    std::vector<std::pair<uint64_t, uint64_t>> sizes;
    std::string blob;
    {
        nb::gil_scoped_release g;
        blob = col::serialize_blob(v, preset, &sizes);
    }
    nb::dict sm;
    for (size_t i = 0; i < v.size(); ++i)
        sm[utf8_str(v[i].first)] = nb::make_tuple(nb::int_(sizes[i].first), nb::int_(sizes[i].second));
    return nb::make_tuple(to_bytes(blob), sm);
}

// Entry by entry, as the blob is laid out: the name is decoded before its body is inflated,
// and the inflated bodies together stop at the decoded-size ceiling.
nb::dict deserialize_py(nb::handle blob) {
    View view(blob);
    qh7::DecodeGuard guard("columnar", max_decode_out("exact_columnar"));
    nb::dict d;
    nb::object key;
    // The key is decoded with the GIL held, before its body is inflated. The body callback stores
    // under that key, so a later entry with the same name replaces the earlier one.
    col::read_blob(view.sv(), guard, {[&](std::string_view name) {
        key = nb::steal(PyUnicode_DecodeUTF8(name.data(), Py_ssize_t(name.size()), nullptr));
        if (!key.is_valid()) throw nb::python_error();
    }, [&](std::string&& body) { d[key] = to_bytes(body); }, [](const std::function<void()>& f) {
        nb::gil_scoped_release g;
        f();
    }});
    return d;
}

nb::tuple run_py(nb::handle input_path, nb::handle delimiter, uint32_t preset, nb::handle max_lines,
                 nb::handle quote_aware) {
    std::string path = path_of(input_path);
    // The delimiter is taken as Latin-1 text, with no backslash escapes. main_py unescapes them
    // before calling this.
    std::string delim = latin1_of(delimiter);
    auto lim = limit_of(max_lines);
    bool qa = truthy(quote_aware);
    uint64_t ceiling = max_decode_out("exact_columnar");
    col::SelfCheck c;
    {
        nb::gil_scoped_release g;
        c = col::self_check(path, lim, delim, qa, preset, ceiling);
    }
    // The qa text is str(quote_aware), for example "True". The tuple returned is (lossless, packed
    // size, xz size).
    print(col::self_check_line(path, c, utf8_of(nb::str(quote_aware))));
    return nb::make_tuple(nb::bool_(c.lossless), nb::int_(c.packed), nb::int_(c.xz));
}

// Prints the message and exits with status 2, the same status as a missing INPUT.
[[noreturn]] void usage_error(const std::string& msg) {
    print_err("exact_columnar: error: " + msg);
    system_exit(2);
}

const char* const CLI_USAGE = "usage: python -m exact_columnar INPUT [DELIMITER] [MAX_LINES|-] [QUOTED]";
const char* const CLI_HELP =
    "usage: python -m exact_columnar INPUT [DELIMITER] [MAX_LINES|-] [QUOTED]\n"
    "\n"
    "Self-check of the columnar codec: encodes INPUT (its first MAX_LINES lines; '-' or none for\n"
    "all), packs the streams into one blob of xz-compressed streams, unpacks and decodes them,\n"
    "compares the result with the input byte for byte, and prints one line of sizes against\n"
    "plain xz. DELIMITER (default ',') takes backslash escapes such as \\t; QUOTED (1, q, quoted\n"
    "or true) parses RFC 4180 quotes. Exits 1 when the round trip is not byte-exact.";

int main_py() {
    nb::list argv = nb::borrow<nb::list>(nb::module_::import_("sys").attr("argv"));
    qh7py::check_plain_args(nb::object(argv)[nb::slice(nb::int_(1), nb::none(), nb::none())], "exact_columnar", CLI_USAGE, {},
                            CLI_HELP);
    size_t n = nb::len(argv);
    if (n < 2) {
        print_err(CLI_USAGE);
        system_exit(2);
    }
    // The arguments are INPUT, DELIMITER, MAX_LINES and QUOTED, and the xz preset is fixed at 9.
    // Each optional argument is read only when present.
    nb::object delim = nb::str(",");
    if (n >= 3) {
        // Backslash escapes of the argument's UTF-8 bytes; other bytes stay one character each.
        std::string why;
        // Example: the argument "\t" becomes a single tab character.
        delim = qh7py::unescape(argv[2], why);
        if (!delim.is_valid()) usage_error("bad delimiter escape: " + why);
        if (!PyUnicode_Check(delim.ptr()) || PyUnicode_GET_LENGTH(delim.ptr()) == 0)
            usage_error("the delimiter must not be empty");
        // one character, as every --delim takes it (a non-ASCII one as its UTF-8 bytes)
        delim = qh7py::one_char_delim(delim);
        if (delim.is_none()) usage_error("the delimiter must be one character, got " + qh7py::repr(argv[2]));
    }
    nb::object lim = nb::none();
    if (n >= 4) {
        nb::object a = argv[3];
        // "-" means no limit. Anything else goes through int(), so "10" gives 10 and "x" is a
        // usage error. Errors other than ValueError propagate unchanged.
        if (!(nb::str(a).equal(nb::str("-")))) {
            const char* bad = "the line limit must be '-' or a count of at least 0";
            try {
                lim = nb::module_::import_("builtins").attr("int")(a);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                usage_error(std::string(bad) + ", not " + qh7py::repr(a));
            }
            // Negative counts such as "-3" pass int() but are refused here.
            if (nb::cast<bool>(lim.attr("__lt__")(0))) usage_error(std::string(bad) + ", not " + qh7py::repr(a));
        }
    }
    bool qa = false;
    if (n >= 5) {
        qa = col::quoted_arg(utf8_of(argv[4]));
    }
    // An unreadable input is the front door's to report (one line, status 1).
    nb::tuple r = run_py(argv[1], delim, 9, lim, nb::bool_(qa));
    // Exits with status 0 when the round trip is byte-exact, otherwise 1.
    return nb::cast<bool>(r[0]) ? 0 : 1;
}

// The self-check under Ctrl-C or SIGTERM: the encode, the packing and the check decode look at
// the stop flag, so the run ends within moments, with one line.
int main_stoppable() {
    // The signal handler stays installed for the whole run. A KeyboardInterrupt or
    // qh7::Interrupted ends the run with the "round trip not checked" line; any other error
    // propagates.
    qh7py::StopOnSignal stop_on_signal;
    try {
        return main_py();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        qh7py::exit_stopped("exact_columnar", "round trip not checked");
    } catch (const qh7::Interrupted&) {
        qh7py::exit_stopped("exact_columnar", "round trip not checked");
    }
}

}  // namespace

QH7_MODULE(exact_columnar, m) {
    qh7py::install(m);
    qh7py::init_max_decode_out(m);
    nb::module_::import_("qh7_core");
    nb::module_::import_("exact_ssh");
    nb::module_::import_("exact_osm");

    // The column type codes are exposed as plain ints with the enum's values.
    m.attr("T_TEXT") = int(col::T_TEXT);
    m.attr("T_INT") = int(col::T_INT);
    m.attr("T_DEC") = int(col::T_DEC);
    m.attr("T_NUMEXC") = int(col::T_NUMEXC);
    m.attr("T_DERIVED") = int(col::T_DERIVED);
    m.attr("T_DICT") = int(col::T_DICT);
    m.attr("T_SHUF") = int(col::T_SHUF);
    // The same two patterns that is_int_text and is_dec_text document.
    qh7py::lazy_patterns(m, {{"INT_RE", "^(0|-?[1-9][0-9]*)$"}, {"DEC_RE", "^-?(?:0|[1-9]\\d*)\\.\\d+$"}});

    // delimiter defaults to "," and quote_aware to False. Both accept None and are stored as
    // given.
    nb::class_<ColumnarCodec>(m, "ColumnarDelimited")
        .def(
            "__init__",
            [](ColumnarCodec* self, nb::object delimiter, nb::object quote_aware) {
                new (self) ColumnarCodec{std::move(delimiter), std::move(quote_aware)};
            },
            nb::arg("delimiter").none() = ",", nb::arg("quote_aware").none() = false)
        .def_rw("delim", &ColumnarCodec::delim, nb::for_setter(nb::arg("value").none()))
        .def_rw("quote_aware", &ColumnarCodec::quote_aware, nb::for_setter(nb::arg("value").none()))
        .def("encode_lines", &encode_lines_impl, nb::arg("lines"), nb::arg("trailing_nl").none())
        .def("encode", &encode_impl, nb::arg("input_path"), nb::arg("max_lines").none() = nb::none())
        .def("decode", &decode_py, nb::arg("streams"))
        .def("_decode_to", &decode_to_py, nb::arg("streams"), nb::arg("write"))
        .def("_parse_row", &parse_row_py, nb::arg("line"))
        .def("_serialize_row", &serialize_row_py, nb::arg("contents"), nb::arg("flags"))
        .def_static("_emit_quotemode", &emit_quotemode_py, nb::arg("flags"), nb::arg("quotemodes"),
                    nb::arg("quotebits"))
        .def_static("_enc_dict", &enc_dict_py, nb::arg("col"))
        .def_static("_detect_derivations", &detect_derivations_py, nb::arg("columns"))
        .def_static("_enc_derived", &enc_derived_py, nb::arg("a"), nb::arg("mapvals"))
        .def_static("_enc_int", &enc_int_py, nb::arg("col"))
        .def_static("_enc_shuf", &enc_shuf_py, nb::arg("col"))
        .def_static("_scale", &scale_py, nb::arg("v"))
        .def_static("_enc_dec", &enc_dec_py, nb::arg("col"), nb::arg("D"))
        .def_static("_enc_numexc", &enc_numexc_py, nb::arg("col"), nb::arg("subtype"), nb::arg("D"));

    m.def("parse_csv_line", &parse_csv_line_py, nb::arg("line"), nb::arg("delim"));
    m.def("fmt_fixed", &fmt_fixed_py, nb::arg("n"), nb::arg("d"));
    m.def("dec_digits", &dec_digits_py, nb::arg("v"));
    // The preset defaults to 9, the same as the command line uses.
    m.def("serialize", &serialize_py, nb::arg("streams"), nb::arg("preset") = 9);
    m.def("deserialize", &deserialize_py, nb::arg("blob"));
    m.def("run", &run_py, nb::arg("input_path"), nb::arg("delimiter") = ",", nb::arg("preset") = 9,
          nb::arg("max_lines").none() = nb::none(), nb::arg("quote_aware").none() = false);
    m.def("main", &main_stoppable);
    qh7py::def_entry(m, "exact_columnar");
}
