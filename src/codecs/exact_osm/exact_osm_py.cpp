// Bindings of exact_osm: the shared zigzag varint reader, the OSM value conversions, the OSM
// element codec LosslessOSM, its stream blob and the demo run.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <chrono>
#include "common/decode_guard.hpp"
#include "common/pool.hpp"
#include "exact_osm.hpp"
#include "py/program_exit.hpp"
#include "py/varint_py.hpp"
#include "standins/standin_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
using namespace qh7::standin::py;
namespace osm = qh7::osm;

namespace {

// Accepts only str, with strptime's TypeError wording. Only a complete pattern mismatch is
// re-raised with the text in repr form; leftover text and impossible dates keep the core's
// ValueError message.
nb::object parse_ts(nb::handle ts) {
    if (!PyUnicode_Check(ts.ptr()))
        raise_from(PyExc_TypeError, std::string("strptime() argument 1 must be str, not ") + Py_TYPE(ts.ptr())->tp_name);
    try {
        // The result is an exact int of epoch seconds.
        return nb::int_(osm::parse_ts(utf8_of(ts)));
    } catch (const osm::TsFormatError&) {
        // strptime quotes the text with repr: 'it''s' comes out as "it's".
        raise_from(PyExc_ValueError, "time data " + qh7py::repr(ts) + " does not match format '" + osm::EPOCH_FMT + "'");
    }
}

// Only int instances pass the check, bool included as a subclass.
nb::str fmt_ts(nb::handle epoch) {
    if (!PyLong_Check(epoch.ptr()))
        raise_from(PyExc_TypeError, std::string("'") + Py_TYPE(epoch.ptr())->tp_name +
                                        "' object cannot be interpreted as an integer");
    qh7::i128 v;
    // An int beyond 128 bits or outside the 64-bit range gets the same message the core gives past
    // year 9999, so 10**30 and 2**63 both report "year is out of range".
    if (!int_to_i128(epoch, v) || v > INT64_MAX || v < INT64_MIN) raise_from(PyExc_ValueError, "year is out of range");
    return nb::str(osm::fmt_ts(int64_t(v)).c_str());
}

nb::object quant(nb::handle s) {
    // float() of the argument, exactly as the interpreter reads it (text, int or float).
    PyObject* f = PyUnicode_Check(s.ptr()) ? PyFloat_FromString(s.ptr()) : PyNumber_Float(s.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    double q = osm::quant(d);
    PyObject* r = PyLong_FromDouble(q);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Accepts anything float() accepts. An int q is converted to float first, so 12345 formats as
// "0.0012345".
nb::str fmt_coord(nb::handle q) {
    PyObject* f = PyNumber_Float(q.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return nb::str(osm::fmt_coord(d).c_str());
}

// ---- text helpers: str <-> UTF-8 where every str survives (surrogates passed through) -------

std::string text_bytes(nb::handle s) {
    // surrogatepass encodes lone surrogates as three-byte sequences instead of raising, and
    // text_str decodes them back. Any str therefore survives a round trip through C++ strings.
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    std::string r(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return r;
}
nb::str text_str(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogatepass");
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}
// The text form of any value (str(v)), as UTF-8.
std::string form(nb::handle v) {
    // str(v) of any value, so 5 and "5" produce the same text in an element line.
    nb::object s = nb::steal(PyObject_Str(v.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    return text_bytes(s);
}
nb::object int_text(std::string_view digits) {
    std::string d(digits);
    // Parses base-10 text into an exact int of any size; the copy gives the text a terminating
    // NUL.
    PyObject* o = PyLong_FromString(d.c_str(), nullptr, 10);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// ---- element records ------------------------------------------------------------------------

nb::list lines_list(const std::vector<std::string>& v) {
    nb::list l;
    for (auto& s : v) l.append(text_str(s));
    return l;
}

// `item` unpacked into `n` values.
nb::object unpacked(nb::handle item, Py_ssize_t n) {
    // Any iterable is accepted through tuple(). A wrong length raises Python's own unpacking
    // message, e.g. "expected 3 values to unpack (got 2)".
    nb::object t = nb::steal(PySequence_Tuple(item.ptr()));
    if (!t.is_valid()) throw nb::python_error();
    if (PyTuple_GET_SIZE(t.ptr()) != n)
        raise_from(PyExc_ValueError, "expected " + std::to_string(n) + " values to unpack (got " +
                                         std::to_string(PyTuple_GET_SIZE(t.ptr())) + ")");
    return t;
}

// Reads rec by key: id, version, ts and tags always; lat and lon for a node; nds for a way;
// members for a relation. Other keys are ignored, and a missing required key fails at the lookup.
nb::list build(int op, nb::handle rec) {
    osm::ElementTexts e;
    e.id = form(rec[nb::str("id")]);
    e.version = form(rec[nb::str("version")]);
    e.ts = form(rec[nb::str("ts")]);
    if (op == osm::OP_NODE) {
        e.lat = form(rec[nb::str("lat")]);
        e.lon = form(rec[nb::str("lon")]);
    }
    if (op == osm::OP_WAY) {
        for (nb::handle r : rec[nb::str("nds")]) e.nds.push_back(form(r));
    } else if (op == osm::OP_REL) {
        for (nb::handle m : rec[nb::str("members")]) {
            nb::object t = unpacked(m, 3);
            e.members.push_back({form(t[0]), form(t[1]), form(t[2])});
        }
    }
    for (nb::handle kv : rec[nb::str("tags")]) {
        nb::object t = unpacked(kv, 2);
        e.tags.emplace_back(form(t[0]), form(t[1]));
    }
    return lines_list(osm::element_lines(op, e));
}

// An absent attribute becomes None, not an empty string.
nb::object opt_text(const std::optional<std::string_view>& v) { return v ? nb::object(text_str(*v)) : nb::none(); }

// Builds the same dict shape as parse_block_re: nd refs and member refs as ints, other values as
// str. Any op other than node or way is read as a relation.
nb::dict record_dict(const osm::Record& r) {
    nb::dict d;
    d["id"] = opt_text(r.id);
    d["version"] = opt_text(r.version);
    d["ts"] = opt_text(r.ts);
    if (r.op == osm::OP_NODE) {
        d["lat"] = opt_text(r.lat);
        d["lon"] = opt_text(r.lon);
    } else if (r.op == osm::OP_WAY) {
        nb::list nds;
        for (auto n : r.nds) nds.append(int_text(n));
        d["nds"] = nds;
    } else {
        nb::list ms;
        for (auto& m : r.members) ms.append(nb::make_tuple(text_str(m.type), int_text(m.ref), text_str(m.role)));
        d["members"] = ms;
    }
    nb::list tags;
    for (auto& [k, v] : r.tags) tags.append(nb::make_tuple(text_str(k), text_str(v)));
    d["tags"] = tags;
    return d;
}

// The block parser with the interpreter's own patterns, for blocks holding characters outside
// ASCII (where \w, \d and white space are Unicode classes).
nb::tuple parse_block_re(nb::handle mod, const nb::list& lines) {
    // lines[0] is the head. Its attributes come from every name="value" pair, with a later repeat
    // overwriting an earlier one. Its kind is judged on the text with leading white space removed.
    nb::object head = lines[0];
    nb::object s = head.attr("lstrip")();
    size_t n = nb::len(lines);
    nb::dict attrs;
    for (nb::handle m : mod.attr("ATTR_RE").attr("finditer")(head)) attrs[m.attr("group")(1)] = m.attr("group")(2);
    // dict.get returns None for an attribute the head lacks.
    auto get = [&](const char* k) { return attrs.attr("get")(k); };
    auto starts = [&](const char* p) { return nb::cast<bool>(s.attr("startswith")(p)); };
    nb::object tag_re = mod.attr("TAG_RE"), nd_re = mod.attr("ND_RE"), mem_re = mod.attr("MEMBER_RE");
    // (None, None) means the block is not a recognised element.
    nb::object none_pair = nb::make_tuple(nb::none(), nb::none());
    nb::dict rec;
    nb::list tags, kids;
    int op;
    rec["id"] = get("id");
    rec["version"] = get("version");
    rec["ts"] = get("timestamp");
    if (starts("<node")) {
        op = osm::OP_NODE;
        rec["lat"] = get("lat");
        rec["lon"] = get("lon");
    } else if (starts("<way")) {
        op = osm::OP_WAY;
        // The list is stored in rec before the loop fills it. The dict holds the same list object,
        // so later appends appear in the result; tags below works the same way.
        rec["nds"] = kids;
    } else if (starts("<relation")) {
        op = osm::OP_REL;
        rec["members"] = kids;
    } else {
        return nb::borrow<nb::tuple>(none_pair);
    }
    rec["tags"] = tags;
    nb::object builtins_int = nb::module_::import_("builtins").attr("int");
    for (size_t i = 1; i + 1 < n; ++i) {
        nb::object c = lines[i];
        nb::object m;
        // A way child is tried as nd and a relation child as member before falling back to a tag
        // line. Any line matching none of these rejects the block.
        if (op == osm::OP_WAY && !(m = nd_re.attr("match")(c)).is_none()) {
            // Refs go through Python's int, which also reads the non-ASCII decimal digits that \d
            // can match.
            kids.append(builtins_int(m.attr("group")(1)));
        } else if (op == osm::OP_REL && !(m = mem_re.attr("match")(c)).is_none()) {
            kids.append(nb::make_tuple(m.attr("group")(1), builtins_int(m.attr("group")(2)), m.attr("group")(3)));
        } else if (!(m = tag_re.attr("match")(c)).is_none()) {
            tags.append(nb::make_tuple(m.attr("group")(1), m.attr("group")(2)));
        } else {
            return nb::borrow<nb::tuple>(none_pair);
        }
    }
    return nb::make_tuple(op, rec);
}

nb::tuple parse_block_py(nb::handle, nb::handle lines_obj) {
    // lines may be any sequence and is copied into a list. An empty one raises the IndexError that
    // lines[0] would.
    nb::list lines = nb::steal<nb::list>(PySequence_List(lines_obj.ptr()));
    if (!lines.is_valid()) throw nb::python_error();
    if (nb::len(lines) == 0) raise_from(PyExc_IndexError, "list index out of range");
    std::vector<std::string> texts;
    bool ascii = true;
    for (nb::handle l : lines) {
        // One line that is not an ASCII str sends the whole block to the pattern-based parser;
        // only all-ASCII blocks take the C++ parser.
        if (!PyUnicode_Check(l.ptr()) || !PyUnicode_IS_ASCII(l.ptr())) {
            ascii = false;
            break;
        }
        texts.push_back(text_bytes(l));
    }
    if (!ascii) return parse_block_re(nb::module_::import_("exact_osm"), lines);
    // views point into texts, which lives until this function returns, after record_dict has
    // copied them into Python objects.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    osm::Record r;
    if (!osm::parse_block(views, r)) return nb::make_tuple(nb::none(), nb::none());
    return nb::make_tuple(r.op, record_dict(r));
}

nb::object reconstruct(nb::handle, nb::handle op, nb::handle rec) {
    // op is compared with ==, so any value equal to 1, 2 or 3 (True and 2.0 included) selects
    // node, way or relation. Any other op returns None.
    for (int k : {osm::OP_NODE, osm::OP_WAY, osm::OP_REL}) {
        int eq = PyObject_RichCompareBool(op.ptr(), nb::int_(k).ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return build(k, rec);
    }
    return nb::none();
}

// ---- the codec ------------------------------------------------------------------------------

struct ExactOsmLosslessOSM {
    // The counters persist across encodes on one instance. The four ranked vocabulary objects are
    // replaced by each encode.
    nb::object tag_key_counter, role_counter;
    nb::object tag_keys = nb::list(), tag_key_dict = nb::dict(), roles = nb::list(), role_dict = nb::dict();
};

// Each instance gets its own collections.Counter.
nb::object new_counter() { return nb::module_::import_("collections").attr("Counter")(); }

// The counts of a counter object as they stand now, with its key objects.
struct CounterSnapshot {
    nb::object counter;
    std::vector<nb::object> keys;
    osm::Counted counted;
};

// Keeps each key object and its str() as strict UTF-8, so a key whose str holds a lone surrogate
// raises here. Counts go through operator.index, so a non-integer count raises TypeError, and a
// count outside 64 bits is clamped to INT64_MAX or INT64_MIN.
CounterSnapshot snapshot(nb::object counter) {
    CounterSnapshot s;
    s.counter = counter;
    for (nb::handle item : counter.attr("items")()) {
        nb::object k = item[0], v = item[1];
        s.keys.push_back(k);
        nb::object ks = nb::steal(PyObject_Str(k.ptr()));
        if (!ks.is_valid()) throw nb::python_error();
        PyObject* b = PyUnicode_AsUTF8String(ks.ptr());  // strict: a name must read back
        if (!b) throw nb::python_error();
        s.counted.keys.emplace_back(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
        int overflow = 0;
        long long c = PyLong_AsLongLongAndOverflow(nb::object(nb::module_::import_("operator").attr("index")(v)).ptr(),
                                                   &overflow);
        // -1 is a valid count; it signals failure only when an error is pending.
        if (c == -1 && PyErr_Occurred()) throw nb::python_error();
        s.counted.counts.push_back(overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : c);
    }
    return s;
}

// Writes the counts of one encode back into the counter object.
void write_back(CounterSnapshot& s) {
    // Entries below the snapshot's size are written under the original key objects, which relies
    // on the encoder keeping earlier keys in place and in order. Later entries are new texts and
    // become str keys. Every count is rewritten, changed or not.
    size_t old = s.keys.size();
    for (size_t i = 0; i < s.counted.keys.size(); ++i) {
        nb::object key = i < old ? s.keys[i] : nb::object(text_str(s.counted.keys[i]));
        s.counter[key] = nb::int_(s.counted.counts[i]);
    }
}

nb::tuple encode(ExactOsmLosslessOSM& self, nb::handle input_path, nb::handle max_lines) {
    // Argument conversion and the counter snapshots run under the GIL. The encode itself touches
    // only C++ copies, which is why the GIL can be released around it.
    std::string path = path_of(input_path);
    std::optional<long long> limit = limit_of(max_lines);
    CounterSnapshot tags = snapshot(self.tag_key_counter), roles = snapshot(self.role_counter);
    osm::FileEncode f;
    {
        nb::gil_scoped_release nogil;
        f = osm::encode_file(path, limit, tags.counted, roles.counted);
    }
    const osm::EncodeOut& e = f.enc;
    // Counters are written back only after a successful encode, so an exception from encode_file
    // leaves them untouched.
    write_back(tags);
    write_back(roles);
    // Turns a ranked vocabulary into a list and a word-to-rank dict: ["highway", "name"] gives
    // {"highway": 0, "name": 1}.
    auto ranked = [](const std::vector<std::string>& v, nb::object& list, nb::object& dict) {
        nb::list l;
        nb::dict d;
        for (size_t i = 0; i < v.size(); ++i) {
            nb::str s = text_str(v[i]);
            l.append(s);
            d[s] = i;
        }
        list = l;
        dict = d;
    };
    ranked(e.tag_keys, self.tag_keys, self.tag_key_dict);
    ranked(e.roles, self.roles, self.role_dict);
    // Returns the streams by name, the block counts by kind, and the reference text as bytes,
    // which is what a byte-exact decode must reproduce.
    return nb::make_tuple(streams_dict(osm::ORDER, e.streams), counts_dict(e.stats), to_bytes(f.reference()));
}

nb::list decode_vocab(nb::handle buf) {
    // The view holds buf for the whole parse, so the entries' views stay valid until each is
    // converted.
    View v(buf);
    nb::list out;
    for (auto s : osm::decode_vocab(v.sv())) out.append(utf8_str(s));
    return out;
}

nb::bytes decode(ExactOsmLosslessOSM&, nb::handle streams) {
    // held keeps the stream buffers alive for the whole call, so the views stay valid once the GIL
    // is released. Streams are requested in fetch_streams' order, so an empty meta fails before
    // anything else is read.
    StreamViews held(streams);
    std::array<std::string_view, 8> views{};
    osm::fetch_streams([&](size_t i) { return held(osm::ORDER[i]); }, views);
    // Output past this ceiling stops the decode with a ValueError.
    uint64_t ceiling = max_decode_out("exact_osm");
    std::string out;
    {
        nb::gil_scoped_release nogil;
        out = osm::decode(views, ceiling);
    }
    return to_bytes(out);
}

// ---- blob and demo run -------------------------------------------------------------------------

nb::tuple serialize(nb::handle streams, nb::handle preset) {
    // Every stream in ORDER is passed, in that order. Compression runs without the GIL, with
    // encode_workers() as the worker count.
    StreamViews held(streams);
    std::vector<std::pair<std::string_view, std::string_view>> in;
    for (const char* name : osm::ORDER) in.emplace_back(name, held(name));
    uint32_t p = xz_preset(preset);
    std::vector<qh7::blob::Sizes> sizes;
    std::string blob;
    {
        nb::gil_scoped_release nogil;
        blob = qh7::blob::serialize(in, p, qh7::encode_workers(), sizes);
    }
    nb::dict sz;
    // Sizes are keyed by stream name as (raw length, compressed length).
    for (auto& e : sizes) sz[nb::str(e.name.c_str())] = nb::make_tuple(e.raw_len, e.comp_len);
    return nb::make_tuple(to_bytes(blob), sz);
}

nb::dict deserialize(nb::handle blob) {
    View v(blob);
    // The same decode ceiling bounds the unpacked streams through a DecodeGuard, and stream names
    // must be ASCII.
    uint64_t ceiling = max_decode_out("exact_osm");
    std::vector<std::pair<std::string, std::string>> entries;
    {
        nb::gil_scoped_release nogil;
        qh7::DecodeGuard guard("osm", ceiling);
        entries = qh7::blob::deserialize(v.sv(), qh7::blob::Names::Ascii, &guard);
    }
    nb::dict d;
    for (auto& [n, b] : entries) d[nb::str(n.data(), n.size())] = to_bytes(b);
    return d;
}

std::string pyformat(nb::handle v, const char* spec) {
    // Python's format(), so "," groups thousands (1234567 gives "1,234,567") and "14," also pads
    // to 14 characters.
    return nb::cast<std::string>(nb::module_::import_("builtins").attr("format")(v, spec));
}

nb::object true_div(nb::handle a, nb::handle b) {
    // Python's / on the objects, so two ints yield a float and no C++ overflow is possible.
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Round trip: encode the file, pack the streams, unpack them, decode, and compare with the
// encode's reference text. The codec comes from the module's LosslessOSM attribute, so its encode
// and decode are called as Python methods.
nb::tuple run(nb::handle input_path, nb::handle preset, nb::handle max_lines, nb::handle pbf_size) {
    using clock = std::chrono::steady_clock;
    nb::module_ mod = nb::module_::import_("exact_osm");
    nb::object codec = mod.attr("LosslessOSM")();
    auto t0 = clock::now();
    // Each time is measured from t0, so t_ser includes the encode and t_dec covers the whole run.
    auto since = [&] { return std::chrono::duration<double>(clock::now() - t0).count(); };
    nb::tuple enc = nb::cast<nb::tuple>(codec.attr("encode")(input_path, max_lines));
    double t_enc = since();
    nb::tuple ser = serialize(enc[0], preset);
    double t_ser = since();
    nb::bytes blob = nb::cast<nb::bytes>(ser[0]);
    nb::object decoded = codec.attr("decode")(deserialize(blob));
    nb::object raw_o = enc[2];
    // raw_o and decoded stay in scope until the report is printed, which keeps the views stored in
    // r valid.
    View raw(raw_o), dec(decoded);
    osm::RunReport r;
    osm::fill_report(r, path_of(input_path), raw.sv(), dec.sv());
    r.t_dec = since();
    r.t_enc = t_enc;
    r.t_ser = t_ser;
    // A falsy limit (None or 0) reports "full file"; 1000 reports "first 1,000 lines".
    bool limited = !max_lines.is_none() && PyObject_IsTrue(max_lines.ptr());
    r.scope = limited ? "first " + pyformat(max_lines, ",") + " lines" : "full file";
    r.blob_len = blob.size();
    std::vector<std::string> count_keys;
    nb::dict counts = nb::cast<nb::dict>(enc[1]);
    // Only the four element kinds count_kind knows are kept; other stats are dropped.
    for (auto [k, v] : counts)
        if (const char* name = osm::count_kind(nb::cast<std::string>(k))) r.counts.emplace_back(name, nb::cast<uint64_t>(v));
    nb::dict sz = nb::cast<nb::dict>(ser[1]);
    for (auto [k, v] : sz)
        r.sizes.push_back({nb::cast<std::string>(k), {nb::cast<uint64_t>(v[0]), nb::cast<uint64_t>(v[1])}});
    // A PBF size of None or 0 skips the baseline lines.
    if (!pbf_size.is_none() && PyObject_IsTrue(pbf_size.ptr())) {
        // MB here means 2**20 bytes, so 2,000,000 shows as 1.91.
        nb::object mib = nb::int_(1048576), blen = nb::int_(blob.size()), one = nb::int_(1), hundred = nb::int_(100);
        r.pbf_lines.push_back("PBF baseline:        " + pyformat(pbf_size, "14,") + " bytes  (" +
                              pyformat(true_div(pbf_size, mib), ".2f") + " MB)");
        int shorter = PyObject_RichCompareBool(blen.ptr(), pbf_size.ptr(), Py_LT);
        if (shorter < 0) throw nb::python_error();
        // The ratio is always the larger size over the smaller. PBF at 2,000,000 against a blob of
        // 1,600,000 gives 1.25, reported as the blob winning by 25.0%. Equal sizes report PBF
        // ahead by 0.0%.
        nb::object q = shorter ? true_div(pbf_size, blen) : true_div(blen, pbf_size);
        nb::object pct = (q - one) * hundred;
        r.pbf_lines.push_back(std::string(shorter ? "  QH-7 beats PBF by " : "  PBF beats QH-7 by ") +
                              pyformat(pct, ".1f") + "%");
    }
    for (auto& line : osm::report_lines(r)) print(line);
    // Returns whether the round trip was exact and the blob's length.
    return nb::make_tuple(nb::bool_(r.ok), r.blob_len);
}

// The demo command: [path [preset [lines [pbf_size]]]]; status 1 when the round trip is not exact.
int cli(nb::handle argv) {
    nb::list args = nb::steal<nb::list>(PySequence_List(argv.ptr()));
    if (!args.is_valid()) throw nb::python_error();
    const char* usage = osm::CLI_USAGE;
    qh7py::check_plain_args(args, "exact_osm", usage, {}, osm::cli_help());
    size_t n = nb::len(args);
    // a word that is no whole number is a usage error naming it (status 2)
    auto number = [&](size_t i, const char* name) { return qh7py::plain_number(args[i], "int", name, "exact_osm", usage); };
    // Positional arguments PATH, PRESET, LINES, PBF_SIZE, each optional from the right; a missing
    // PATH falls back to the default input.
    nb::object path = n > 0 ? nb::object(args[0]) : nb::object(nb::str(osm::CLI_DEFAULT_INPUT));
    nb::object preset = n > 1 ? number(1, "PRESET") : nb::object(nb::int_(9));
    nb::object lines = n > 2 ? number(2, "LINES") : nb::none();
    // LINES of 0 means all lines, the same as leaving it out.
    if (!lines.is_none() && !PyObject_IsTrue(lines.ptr())) lines = nb::none();
    nb::object pbf = n > 3 ? number(3, "PBF_SIZE") : nb::none();
    // An unreadable input is the front door's to report (one line, status 1).
    nb::tuple r = run(path, preset, lines, pbf);
    // Exit status 0 for an exact round trip, 1 otherwise.
    return nb::cast<bool>(r[0]) ? 0 : 1;
}

}  // namespace

QH7_MODULE(exact_osm, m) {
    install(m);
    nb::module_::import_("exact_ssh");
    nb::module_::import_("qh7_core");
    init_max_decode_out(m);
    // The format and the op codes are exported so Python code shares the C++ values.
    m.attr("EPOCH_FMT") = osm::EPOCH_FMT;
    m.def("decode_signed_varint", &qh7py::decode_signed_varint, nb::arg("buf").none(), nb::arg("pos").none());
    m.def("parse_ts", &parse_ts, nb::arg("ts").none());
    m.def("fmt_ts", &fmt_ts, nb::arg("epoch").none());
    m.def("quant", &quant, nb::arg("s").none());
    m.def("fmt_coord", &fmt_coord, nb::arg("q").none());

    m.attr("OP_VERBATIM") = osm::OP_VERBATIM;
    m.attr("OP_NODE") = osm::OP_NODE;
    m.attr("OP_WAY") = osm::OP_WAY;
    m.attr("OP_REL") = osm::OP_REL;
    nb::dict mt, mti;
    const char* types[3] = {"node", "way", "relation"};
    // MEMBER_TYPE maps node, way and relation to 0, 1 and 2; MEMBER_TYPE_INV maps those ints back.
    for (int i = 0; i < 3; ++i) {
        mt[types[i]] = i;
        mti[nb::int_(i)] = types[i];
    }
    m.attr("MEMBER_TYPE") = mt;
    m.attr("MEMBER_TYPE_INV") = mti;
    // Patterns used by parse_block_re. ATTR_RE finds name="value" pairs anywhere in the head. The
    // child patterns match whole lines with four-space indentation, and nd and member refs are
    // restricted to \d digits.
    qh7py::lazy_patterns(m, {{"ATTR_RE", R"~((\w+)="([^"]*)")~"},
                             {"TAG_RE", R"~(^    <tag k="([^"]*)" v="([^"]*)"/>$)~"},
                             {"ND_RE", R"~(^    <nd ref="(\d+)"/>$)~"},
                             {"MEMBER_RE", R"~(^    <member type="(node|way|relation)" ref="(\d+)" role="([^"]*)"/>$)~"}});
    m.def("decode_vocab", &decode_vocab, nb::arg("buf").none());

    // __init__ gives each instance fresh counters. The properties expose the counters and ranked
    // vocabularies for reading and replacing. The static builders, parse_block and _reconstruct
    // handle single elements.
    nb::class_<ExactOsmLosslessOSM>(m, "LosslessOSM")
        .def("__init__",
             [](ExactOsmLosslessOSM* self) {
                 // nanobind hands __init__ uninitialised storage, so the object is constructed in
                 // place before its counters are set.
                 new (self) ExactOsmLosslessOSM();
                 self->tag_key_counter = new_counter();
                 self->role_counter = new_counter();
             })
        .def_prop_rw("tag_key_counter", [](ExactOsmLosslessOSM& s) { return s.tag_key_counter; },
                     [](ExactOsmLosslessOSM& s, nb::handle v) { s.tag_key_counter = nb::borrow(v); }, nb::arg("value").none())
        .def_prop_rw("role_counter", [](ExactOsmLosslessOSM& s) { return s.role_counter; },
                     [](ExactOsmLosslessOSM& s, nb::handle v) { s.role_counter = nb::borrow(v); }, nb::arg("value").none())
        .def_prop_rw("_tag_keys", [](ExactOsmLosslessOSM& s) { return s.tag_keys; },
                     [](ExactOsmLosslessOSM& s, nb::handle v) { s.tag_keys = nb::borrow(v); }, nb::arg("value").none())
        .def_prop_rw("_tag_key_dict", [](ExactOsmLosslessOSM& s) { return s.tag_key_dict; },
                     [](ExactOsmLosslessOSM& s, nb::handle v) { s.tag_key_dict = nb::borrow(v); }, nb::arg("value").none())
        .def_prop_rw("_roles", [](ExactOsmLosslessOSM& s) { return s.roles; },
                     [](ExactOsmLosslessOSM& s, nb::handle v) { s.roles = nb::borrow(v); }, nb::arg("value").none())
        .def_prop_rw("_role_dict", [](ExactOsmLosslessOSM& s) { return s.role_dict; },
                     [](ExactOsmLosslessOSM& s, nb::handle v) { s.role_dict = nb::borrow(v); }, nb::arg("value").none())
        .def_static("build_node", [](nb::handle rec) { return build(osm::OP_NODE, rec); }, nb::arg("rec").none())
        .def_static("build_way", [](nb::handle rec) { return build(osm::OP_WAY, rec); }, nb::arg("rec").none())
        .def_static("build_rel", [](nb::handle rec) { return build(osm::OP_REL, rec); }, nb::arg("rec").none())
        .def("parse_block", [](nb::handle self, nb::handle lines) { return parse_block_py(self, lines); },
             nb::arg("lines").none())
        .def("encode", &encode, nb::arg("input_path").none(), nb::arg("max_lines").none() = nb::none())
        .def("_reconstruct", [](nb::handle self, nb::handle op, nb::handle rec) { return reconstruct(self, op, rec); },
             nb::arg("op").none(), nb::arg("rec").none())
        .def("decode", &decode, nb::arg("streams").none());

    // preset defaults to 9 here and in run, the same default the command uses.
    m.def("serialize", &serialize, nb::arg("streams").none(), nb::arg("preset").none() = 9);
    m.def("deserialize", &deserialize, nb::arg("blob").none());
    m.def("run", &run, nb::arg("input_path").none(), nb::arg("preset").none() = 9, nb::arg("max_lines").none() = nb::none(),
          nb::arg("pbf_size").none() = nb::none());
    m.def("_cli", &cli, nb::arg("argv").none());
    qh7py::def_entry(m, "exact_osm", "_cli");
}
