// Bindings of exact_ssh: the shared varint reader, the template catalogue, the SSH-log
// codec LosslessSSH, the SSH stream blob and the self-check command.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/lines.hpp"
#include "common/pool.hpp"
#include "common/xz.hpp"
#include "exact_ssh.hpp"
#include "py/blob_py.hpp"
#include "py/kit.hpp"
#include "py/varint_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace ssh = qh7::ssh;

namespace {

// The daemon prefix as a Python pattern, published as PREFIX_RE: month as a capital and two
// lower-case letters, day as two characters with the first a space or digit, time as hh:mm:ss,
// host as one run of non-space, the sshd pid in brackets, then the message. For example "Jan  5
// 09:01:02 host1 sshd[42]: Accepted" gives month "Jan", day " 5", pid "42" and message "Accepted".
const char* const PREFIX_PATTERN = R"(^([A-Z][a-z]{2}) ([ \d]\d) (\d\d:\d\d:\d\d) (\S+) sshd\[(\d+)\]: (.*)$)";

// Template rows of a comma-separated file: first cell beginning with "E", second cell stripped.
nb::list load_templates(nb::handle csv_path) {
    // The file is read through Python's csv reader; the handle is closed on the normal path and in
    // the catch-all before rethrowing, so no exception leaves it open.
    nb::module_ io = nb::module_::import_("io"), csv = nb::module_::import_("csv"), re = nb::module_::import_("re");
    nb::object f = io.attr("open")(csv_path, "r", nb::arg("encoding") = "utf-8");
    nb::list out;
    // re.escape turns each "<*>" into "<\*>", so replacing the escaped marker puts one lazy group
    // per marker into the escaped text.
    nb::object marker = nb::str("<\\*>"), group = nb::str("(.+?)");
    try {
        nb::object error = re.attr("error");
        for (nb::handle row : csv.attr("reader")(f)) {
            // Rows with fewer than two cells carry no template text and are skipped.
            if (nb::len(row) < 2) continue;
            nb::object first = row[0];
            if (!nb::cast<bool>(first.attr("startswith")("E"))) continue;
            nb::object text = nb::borrow(row[1]).attr("strip")();
            // Texts are stored joined by line feeds: a text holding one could not come back.
            if (nb::cast<bool>(text.attr("__contains__")("\n")) || nb::cast<bool>(text.attr("__contains__")("\r")))
                continue;
            // The pattern is anchored at both ends, so a match must cover the whole message; a
            // text with two markers gives a pattern with two lazy groups.
            nb::object src = nb::str("^") + re.attr("escape")(text).attr("replace")(marker, group) + nb::str("$");
            nb::object pat;
            try {
                pat = re.attr("compile")(src);
            } catch (nb::python_error& e) {
                // A text that re cannot compile is dropped; any other Python error leaves through
                // the outer handler.
                if (e.matches(error)) continue;
                throw;
            }
            // The position of the pair in the returned list is the template id used by match, fill
            // and the streams.
            out.append(nb::make_tuple(text, pat));
        }
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return out;
}

// templates_ holds (text, compiled pattern) pairs and cat mirrors them in C++; template_strs holds
// the texts that filling and decoding read. Assigning templates rebuilds cat but leaves
// template_strs as it is, and decode replaces template_strs when the streams carry "templates".
struct LosslessSSH {
    nb::object templates_ = nb::list();
    nb::object template_strs = nb::list();
    ssh::Catalogue cat;

    void set_templates(nb::object t) {
        templates_ = std::move(t);
        // The catalogue is rebuilt from scratch in list order, so catalogue index and list index
        // stay the same template id.
        cat = ssh::Catalogue();
        for (nb::handle pair : templates_) {
            nb::object text = pair[0];
            ssh::Template tp;
            PyObject* b = PyUnicode_AsLatin1String(text.ptr());
            if (!b) {
                // A text not encodable as Latin-1 still takes its slot, as one empty piece with
                // latin1 false, so the ids of later templates do not shift.
                PyErr_Clear();
                tp.latin1 = false;
                tp.pieces = {std::string()};
            } else {
                // The bytes object is only read while it is alive: split_markers returns owned
                // strings before the reference is dropped.
                tp.pieces = ssh::split_markers(std::string_view(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b))));
                Py_DECREF(b);
            }
            cat.add(std::move(tp));
        }
    }
};

nb::list texts_of(nb::handle templates) {
    nb::list l;
    for (nb::handle pair : templates) l.append(pair[0]);
    return l;
}

void ssh_init(LosslessSSH* self, nb::handle template_csv) {
    // nanobind hands __init__ raw storage, so the object is constructed in place before any member
    // is assigned.
    new (self) LosslessSSH();
    nb::object t = nb::list();
    // A None or empty path leaves both template lists empty, and every message then fails to
    // match.
    if (!template_csv.is_none() && PyObject_IsTrue(template_csv.ptr())) t = load_templates(template_csv);
    self->set_templates(t);
    self->template_strs = texts_of(t);
}

// Interleaves the pieces of the text split at "<*>" with the values. With text "a <*> b <*>"
// (pieces "a ", " b ", "") and the single value "x", the result is "a x b ": the last piece is not
// appended, and values beyond the pieces are ignored.
nb::object fill_template(LosslessSSH& self, nb::handle tid, nb::handle values) {
    nb::object text = self.template_strs[tid];
    nb::list pieces = nb::cast<nb::list>(text.attr("split")("<*>"));
    nb::object out = pieces[0];
    size_t i = 1;
    for (nb::handle v : values) {
        if (i >= nb::len(pieces)) break;
        out = out + nb::borrow(v) + pieces[i];
        ++i;
    }
    return out;
}

nb::tuple match_template(LosslessSSH& self, nb::handle msg) {
    // Only a str that encodes to Latin-1 takes the catalogue path; anything else clears the
    // encoding error and goes to the patterns below.
    PyObject* b = PyUnicode_Check(msg.ptr()) ? PyUnicode_AsLatin1String(msg.ptr()) : nullptr;
    if (b) {
        std::string m(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
        if (m.find('\n') == std::string::npos) {
            std::vector<std::string_view> vars;
            long t = self.cat.match(m, vars);
            if (t < 0) return nb::make_tuple(nb::none(), nb::none());
            nb::list vals;
            // The variables are views into the local copy `m`, so they are turned into str objects
            // before it goes out of scope.
            for (auto v : vars) vals.append(latin1_str(v));
            return nb::make_tuple(nb::int_(t), vals);
        }
    } else {
        PyErr_Clear();
    }
    // Text outside Latin-1 or holding a line feed: the patterns themselves decide.
    long i = 0;
    // The first template whose pattern matches and whose fill gives back exactly `msg` wins; a
    // match whose fill differs moves on to the next template.
    for (nb::handle pair : self.templates_) {
        nb::object mo = nb::borrow(pair[1]).attr("match")(msg);
        if (!mo.is_none()) {
            nb::object vals = nb::steal(PySequence_List(mo.attr("groups")().ptr()));
            nb::object filled = fill_template(self, nb::int_(i), vals);
            if (filled.equal(msg)) return nb::make_tuple(nb::int_(i), vals);
        }
        ++i;
    }
    return nb::make_tuple(nb::none(), nb::none());
}

nb::dict streams_dict(const ssh::Streams& s) {
    nb::dict d;
    for (size_t i = 0; i < 12; ++i) d[ssh::STREAM_NAMES[i]] = to_bytes(s.s[i]);
    return d;
}

nb::dict stats_dict(const ssh::Stats& st) {
    nb::dict d;
    d["lines"] = st.lines;
    d["templated"] = st.templated;
    d["structured_raw"] = st.structured_raw;
    d["verbatim"] = st.verbatim;
    return d;
}

std::string templates_stream(LosslessSSH& self) {
    // Texts are joined with line feeds, the same form encode_lines is told the stored templates
    // stream has.
    nb::object joined = nb::str("\n").attr("join")(self.template_strs);
    return latin1_of(joined);
}

nb::tuple encode_lines(LosslessSSH& self, nb::handle lines, nb::handle trailing_nl) {
    std::string tstream = templates_stream(self);
    bool tnl = PyObject_IsTrue(trailing_nl.ptr());
    // A tuple keeps every line alive while the GIL is released, whatever the caller's list does.
    nb::object seq = nb::steal(PySequence_Tuple(lines.ptr()));
    if (!seq.is_valid()) throw nb::python_error();
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    std::vector<std::string> owned;  // lines that are not one-byte strings already
    std::vector<std::string_view> views;
    views.resize(size_t(n));
    // Reserving every slot up front means push_back never reallocates, so the views taken into
    // earlier owned strings stay valid.
    owned.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = PyTuple_GET_ITEM(seq.ptr(), i);
        // A one-byte-kind str stores its characters as Latin-1 bytes, so its buffer is viewed in
        // place; wider strings are converted into `owned`.
        if (PyUnicode_Check(o) && PyUnicode_KIND(o) == PyUnicode_1BYTE_KIND) {
            views[size_t(i)] = std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(o)),
                                                size_t(PyUnicode_GET_LENGTH(o)));
        } else {
            owned.push_back(latin1_of(o));
            views[size_t(i)] = owned.back();
        }
    }
    ssh::Streams out;
    ssh::Stats st;
    {
        // While the GIL is released the views point only into the tuple's strings, which the tuple
        // keeps alive, and into `owned`.
        nb::gil_scoped_release nogil;
        ssh::encode_lines(views, tnl, self.cat, std::move(tstream), out, st);
    }
    return nb::make_tuple(streams_dict(out), stats_dict(st));
}

nb::tuple encode(LosslessSSH& self, nb::handle input_path, nb::handle max_lines) {
    std::string path = path_of(input_path);
    std::string tstream = templates_stream(self);
    Py_ssize_t limit = -1;
    bool limited = !max_lines.is_none();
    if (limited) {
        // Values that do not fit a Py_ssize_t raise OverflowError here, which is handled below.
        limit = PyNumber_AsSsize_t(max_lines.ptr(), PyExc_OverflowError);
        if (limit == -1 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                // Beyond the machine range: the slice keeps everything or nothing.
                PyErr_Clear();
                int neg = PyObject_RichCompareBool(max_lines.ptr(), nb::int_(0).ptr(), Py_LT);
                // A huge negative limit clamps to the minimum and a huge positive one to the
                // maximum, just as a slice with such a bound would keep nothing or everything.
                limit = neg ? PY_SSIZE_T_MIN : PY_SSIZE_T_MAX;
            } else {
                PyErr_Clear();
                // Non-integers get the same TypeError message a list slice would raise.
                raise_from(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
            }
        }
    }
    std::string data, source;
    ssh::Streams out;
    ssh::Stats st;
    {
        nb::gil_scoped_release nogil;
        data = qh7::io::read_file(path);
        bool tnl;
        auto lines = qh7::lines::split_lines(data, tnl);
        if (limited) {
            // The lines are views into `data`, which lives until the function returns, so cutting
            // and rejoining them needs no copies of the text.
            lines.resize(qh7::lines::kept(lines.size(), limit));
            // With a limit, the returned source is rebuilt from the kept lines so it is exactly
            // what the streams encode.
            source = qh7::lines::join(lines, tnl);
        }
        ssh::encode_lines(lines, tnl, self.cat, std::move(tstream), out, st);
    }
    return nb::make_tuple(streams_dict(out), stats_dict(st), to_bytes(limited ? source : data));
}

nb::bytes decode(LosslessSSH& self, nb::handle streams) {
    std::vector<std::string> texts;
    int has = PySequence_Contains(streams.ptr(), nb::str("templates").ptr());
    if (has < 0) throw nb::python_error();
    // Streams that carry their own templates override the codec's texts, and template_strs is
    // replaced as well, so later fills use the decoded texts.
    if (has) {
        View tv(nb::borrow(streams[nb::str("templates")]));
        nb::object s = latin1_str(tv.sv());
        self.template_strs = s.attr("split")("\n");
        std::vector<std::string_view> pieces;
        qh7::lines::split(tv.sv(), '\n', pieces);
        texts.assign(pieces.begin(), pieces.end());
    } else {
        for (nb::handle t : self.template_strs) texts.push_back(latin1_of(t));
    }
    // Fetched in the order the decoder reads them, so a missing stream names itself.
    static const int order[] = {0, 2, 7, 8, 3, 4, 5, 6, 9, 10, 11};
    // The stream objects are held here so the views built from them stay valid while the GIL is
    // released; slot 1, "templates", is never fetched and its view stays empty.
    std::vector<nb::object> objs(12);
    for (int i : order) objs[size_t(i)] = streams[nb::str(ssh::STREAM_NAMES[size_t(i)])];
    std::vector<std::unique_ptr<View>> vs(12);
    std::array<std::string_view, 12> views{};
    for (int i : order) {
        vs[size_t(i)] = std::make_unique<View>(objs[size_t(i)]);
        views[size_t(i)] = vs[size_t(i)]->sv();
    }
    std::string out;
    {
        nb::gil_scoped_release nogil;
        out = ssh::decode(views, texts);
    }
    return to_bytes(out);
}

const std::vector<std::string>& blob_names() {
    static const std::vector<std::string> names(ssh::STREAM_NAMES.begin(), ssh::STREAM_NAMES.end());
    return names;
}

nb::tuple serialize(nb::handle streams, nb::handle preset) {
    return blob_serialize(streams, preset, blob_names(), qh7::blob::Names::Ascii);
}

nb::dict deserialize(nb::handle blob) { return blob_deserialize(blob, qh7::blob::Names::Ascii, "exact_ssh", "ssh"); }

// The round trip: encode the whole file, serialize, deserialize, decode with the same codec and
// compare byte for byte against a second read of the file, with a plain xz of the input as the
// size baseline.
nb::tuple run(nb::handle input_path, nb::handle template_csv, nb::handle preset) {
    nb::module_ mod = nb::module_::import_("exact_ssh");
    // The codec is made through the module's class object, and its C++ object is then used
    // directly.
    nb::object codec_obj = mod.attr("LosslessSSH")(template_csv);
    LosslessSSH& codec = nb::cast<LosslessSSH&>(codec_obj);
    std::string path = path_of(input_path);
    std::string input;
    {
        nb::gil_scoped_release nogil;
        input = qh7::io::read_file(path);
    }
    nb::tuple res = encode(codec, input_path, nb::none());
    nb::object streams = res[0];
    nb::dict stats = nb::cast<nb::dict>(res[1]);
    nb::tuple ser = serialize(streams, preset);
    nb::bytes blob = nb::cast<nb::bytes>(ser[0]);
    nb::object back = deserialize(blob);
    nb::bytes decoded = decode(codec, back);
    std::string_view dec(decoded.c_str(), decoded.size());
    uint32_t p = xz_preset(preset);
    size_t xz_len;
    {
        nb::gil_scoped_release nogil;
        xz_len = qh7::xz::compress(input, p).size();
    }
    ssh::RunReport r;
    std::string base = path;
    // The report name is the part after the last '/', or the whole path when there is none.
    size_t slash = base.rfind('/');
    r.base_name = slash == std::string::npos ? base : base.substr(slash + 1);
    r.input_len = input.size();
    r.blob_len = blob.size();
    r.xz_len = xz_len;
    r.stats.lines = nb::cast<uint64_t>(stats["lines"]);
    r.stats.templated = nb::cast<uint64_t>(stats["templated"]);
    r.stats.structured_raw = nb::cast<uint64_t>(stats["structured_raw"]);
    r.stats.verbatim = nb::cast<uint64_t>(stats["verbatim"]);
    nb::dict sz = nb::cast<nb::dict>(ser[1]);
    for (const char* name : ssh::STREAM_NAMES) {
        nb::tuple t = nb::cast<nb::tuple>(sz[name]);
        r.sizes.push_back({name, nb::cast<size_t>(t[0]), nb::cast<size_t>(t[1])});
    }
    r.preset = p;
    // The verdict is a byte-exact comparison of the decoded output with the input as read at the
    // start.
    r.verdict = dec == std::string_view(input);
    r.input = input;
    r.decoded = dec;
    for (auto& line : ssh::report_lines(r)) print(line);
    // Returns (byte-exact, blob size, xz size).
    return nb::make_tuple(nb::bool_(r.verdict), r.blob_len, r.xz_len);
}

// The self-check command: positional input log, template file and preset, each with its
// default. Ends with status 0 only when the round trip is byte-exact.
int cli(nb::handle argv) {
    nb::list args = nb::steal<nb::list>(PySequence_List(argv.ptr()));
    size_t n = nb::len(args);
    // Missing arguments fall back to the defaults here; a preset argument is passed through Python
    // int(), so a numeric string from the command line is accepted.
    nb::object input = n > 0 ? nb::object(args[0]) : nb::object(nb::str("data_sets/SSH.log"));
    nb::object tmpl = n > 1 ? nb::object(args[1]) : nb::object(nb::str("data_sets/OpenSSH_2k.log_templates.csv"));
    nb::object preset = n > 2 ? nb::module_::import_("builtins").attr("int")(args[2]) : nb::object(nb::int_(9));
    nb::tuple r = run(input, tmpl, preset);
    // Exit status 0 only for a byte-exact round trip, 1 otherwise.
    return nb::cast<bool>(r[0]) ? 0 : 1;
}

}  // namespace

NB_MODULE(exact_ssh, m) {
    install(m);
    init_max_decode_out(m);
    nb::module_::import_("qh7_core");
    m.def("decode_varint", &qh7py::decode_varint, nb::arg("buf"), nb::arg("pos"));
    m.def("load_templates", &load_templates, nb::arg("csv_path"));
    // PREFIX_RE is compiled once at import.
    m.attr("PREFIX_RE") = nb::module_::import_("re").attr("compile")(PREFIX_PATTERN);

    nb::class_<LosslessSSH>(m, "LosslessSSH")
        .def("__init__", &ssh_init, nb::arg("template_csv") = nb::none())
        .def_prop_rw("templates", [](LosslessSSH& s) { return s.templates_; },
                     [](LosslessSSH& s, nb::object t) { s.set_templates(std::move(t)); })
        .def_rw("template_strs", &LosslessSSH::template_strs)
        .def("match_template", &match_template, nb::arg("msg"))
        .def("_fill_template", &fill_template, nb::arg("tid"), nb::arg("values"))
        .def("encode", &encode, nb::arg("input_path"), nb::arg("max_lines") = nb::none())
        .def("encode_lines", &encode_lines, nb::arg("lines"), nb::arg("trailing_nl"))
        .def("decode", &decode, nb::arg("streams"));

    // Default preset 9; returns the blob and the per-stream sizes.
    m.def("serialize", &serialize, nb::arg("streams"), nb::arg("preset") = 9,
          "LZMA-compress each stream and pack into one blob. Returns (blob, per_stream_sizes).");
    m.def("deserialize", &deserialize, nb::arg("blob"));
    m.def("run", &run, nb::arg("input_path"), nb::arg("template_csv"), nb::arg("preset") = 9);
    m.def("_cli", &cli, nb::arg("argv"));
}
