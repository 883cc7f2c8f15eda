// Bindings of exact_ssh: the shared varint reader, the template catalogue, the SSH-log
// codec LosslessSSH, the SSH stream blob and the self-check command.
#include <nanobind/nanobind.h>
#include <algorithm>
#include <deque>
#include <memory>
#include "common/decode_guard.hpp"
#include "common/lines.hpp"
#include "exact_ssh.hpp"
#include "py/blob_py.hpp"
#include "py/program_exit.hpp"
#include "py/textlist.hpp"
#include "py/varint_py.hpp"
#include "standins/standin_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
using namespace qh7::standin::py;
namespace ssh = qh7::ssh;

namespace {

// Template rows of a comma-separated file: first cell beginning with "E", second cell stripped.
nb::list load_templates(nb::handle csv_path) {
    nb::module_ io = nb::module_::import_("io"), csv = nb::module_::import_("csv"), re = nb::module_::import_("re");
    nb::object f = io.attr("open")(csv_path, "r", nb::arg("encoding") = "utf-8");
    nb::list out;
    nb::object marker = nb::str("<\\*>"), group = nb::str("(.+?)");
    try {
        nb::object error = re.attr("error");
        for (nb::handle row : csv.attr("reader")(f)) {
            if (nb::len(row) < 2) continue;
            nb::object first = row[0];
            if (!nb::cast<bool>(first.attr("startswith")("E"))) continue;
            nb::object text = nb::borrow(row[1]).attr("strip")();
            // Texts are stored joined by line feeds: a text holding one could not come back.
            if (nb::cast<bool>(text.attr("__contains__")("\n")) || nb::cast<bool>(text.attr("__contains__")("\r")))
                continue;
            nb::object src = nb::str("^") + re.attr("escape")(text).attr("replace")(marker, group) + nb::str("$");
            nb::object pat;
            try {
                pat = re.attr("compile")(src);
            } catch (nb::python_error& e) {
                if (e.matches(error)) continue;
                throw;
            }
            out.append(nb::make_tuple(text, pat));
        }
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return out;
}

// The catalogue as the codec object's attributes stand at the start of a call: the C++
// matcher's view of it and the objects it was built from. Only the interpreter lock's holder
// builds, reads or drops one; a GIL-released encode reads only `cat`, which nothing changes.
struct Snapshot {
    std::shared_ptr<const ssh::Catalogue> cat;
    size_t ntemplates = 0;
    std::vector<nb::object> hold;  // text and pattern of every template, then every fill text, held
    std::vector<nb::object> patterns;
    std::vector<nb::object> fill_objs;
    bool fills_are_str = true;
    bool has_stream = false;
    std::string stream;  // "templates": the fill texts joined by line feeds, Latin-1
};

// `templates` and `template_strs` are plain attributes: every call reads them as they stand
// (in-place edits of the lists included), so nothing the object holds can go stale.
struct LosslessSSH {
    nb::object templates = nb::list();
    nb::object template_strs = nb::list();
    std::shared_ptr<Snapshot> snap;  // the last one built, reused while the attributes hold the same objects
};

// The Latin-1 bytes of a str; none for a text with a character above U+00FF.
std::optional<std::string> latin1_if(nb::handle s) {
    PyObject* b = PyUnicode_AsLatin1String(s.ptr());
    if (!b) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::string r(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return r;
}

// True when `pat` is exactly the pattern load_templates compiles from `text`, so the native
// matcher (literal pieces, lazy groups) answers as the pattern would.
bool canonical_pattern(nb::handle text, nb::handle pat, nb::handle re) {
    if (!PyUnicode_Check(text.ptr())) return false;
    if (!nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(pat.ptr()))).is(re.attr("Pattern"))) return false;
    if (!nb::borrow(pat.attr("flags")).equal(re.attr("UNICODE"))) return false;
    nb::object src = nb::str("^") + re.attr("escape")(text).attr("replace")(nb::str("<\\*>"), nb::str("(.+?)")) +
                     nb::str("$");
    return src.equal(pat.attr("pattern"));
}

ssh::FillText fill_text_of(nb::handle t) {
    ssh::FillText f;
    nb::object pieces = nb::borrow(t).attr("split")("<*>");
    for (nb::handle piece : pieces) {
        std::optional<std::string> b = latin1_if(piece);
        f.pieces.push_back(b.value_or(std::string()));
        f.wide.push_back(!b);
    }
    int nl = PySequence_Contains(t.ptr(), nb::str("\n").ptr());
    if (nl < 0) throw nb::python_error();
    f.newline = nl == 1;
    return f;
}

std::shared_ptr<Snapshot> snapshot(LosslessSSH& self) {
    nb::object tl = nb::steal(PySequence_List(self.templates.ptr()));
    if (!tl.is_valid()) throw nb::python_error();
    nb::object fl = nb::steal(PySequence_List(self.template_strs.ptr()));
    if (!fl.is_valid()) throw nb::python_error();
    auto snap = std::make_shared<Snapshot>();
    for (nb::handle pair : tl) {
        snap->hold.push_back(pair[0]);
        snap->hold.push_back(pair[1]);
    }
    snap->ntemplates = nb::len(tl);
    for (nb::handle t : fl) snap->hold.push_back(nb::borrow(t));
    // The last snapshot serves while the attributes hold the very same objects.
    auto same = [](const nb::object& a, const nb::object& b) { return a.is(b); };
    if (self.snap && self.snap->ntemplates == snap->ntemplates &&
        std::equal(self.snap->hold.begin(), self.snap->hold.end(), snap->hold.begin(), snap->hold.end(), same))
        return self.snap;

    nb::module_ re = nb::module_::import_("re");
    auto cat = std::make_shared<ssh::Catalogue>();
    for (size_t i = 0; i < snap->ntemplates; ++i) {
        nb::handle text = snap->hold[2 * i], pat = snap->hold[2 * i + 1];
        snap->patterns.push_back(nb::borrow(pat));
        ssh::Template tp;
        if (!canonical_pattern(text, pat, re)) tp.kind = ssh::Template::External;
        else if (std::optional<std::string> b = latin1_if(text)) tp.pieces = ssh::split_markers(*b);
        else tp.kind = ssh::Template::Never;
        cat->add(std::move(tp));
    }
    size_t nfill = snap->hold.size() - 2 * snap->ntemplates;
    for (size_t i = 0; i < nfill; ++i) {
        nb::handle t = snap->hold[2 * snap->ntemplates + i];
        snap->fill_objs.push_back(nb::borrow(t));
        ssh::FillText f;
        bool same = false;
        if (!PyUnicode_Check(t.ptr())) {
            snap->fills_are_str = false;
            f.pieces = {std::string()};
            f.wide = {1};
        } else {
            f = fill_text_of(t);
            if (i < snap->ntemplates) {
                // A fill text equal to its template's text rebuilds every match by construction.
                nb::handle text = snap->hold[2 * i];
                same = PyUnicode_Check(text.ptr()) && nb::borrow(text).equal(t);
            }
        }
        cat->add_fill(std::move(f), same);
    }
    snap->cat = std::move(cat);
    self.snap = snap;
    return snap;
}

// The "templates" stream of a snapshot; fails (every time) as joining and encoding the texts
// fails: TypeError for a text that is not a str, UnicodeEncodeError beyond Latin-1.
const std::string& templates_stream(Snapshot& snap) {
    if (!snap.has_stream) {
        nb::list l;
        for (auto& o : snap.fill_objs) l.append(o);
        snap.stream = latin1_of(nb::str("\n").attr("join")(l));
        snap.has_stream = true;
    }
    return snap.stream;
}

// Matching hook for templates whose pattern is not the one built from their text: the
// interpreter's pattern decides (the interpreter lock is held whenever such a template exists).
bool external_match(void* ctx, size_t t, std::string_view msg, std::vector<std::string>& vars) {
    auto* snap = static_cast<Snapshot*>(ctx);
    nb::object mo = snap->patterns[t].attr("match")(latin1_str(msg));
    if (mo.is_none()) return false;
    for (nb::handle g : mo.attr("groups")()) {
        if (!PyUnicode_Check(g.ptr())) return false;  // an unmatched group fills back to no text
        std::optional<std::string> b = latin1_if(g);
        if (!b) return false;
        vars.push_back(std::move(*b));
    }
    return true;
}

void ssh_init(LosslessSSH* self, nb::handle template_csv) {
    new (self) LosslessSSH();
    nb::list t;
    if (!template_csv.is_none() && PyObject_IsTrue(template_csv.ptr())) t = load_templates(template_csv);
    nb::list texts;
    for (nb::handle pair : t) texts.append(pair[0]);
    self->templates = t;
    self->template_strs = texts;
}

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
    auto snap = snapshot(self);
    std::optional<std::string> m;
    if (PyUnicode_Check(msg.ptr()) && snap->fills_are_str) m = latin1_if(msg);
    if (m && m->find('\n') == std::string::npos) {
        std::vector<std::string_view> vars;
        std::vector<std::string> owned;
        long t = snap->cat->match(*m, vars, owned, external_match, snap.get());
        if (t < 0) return nb::make_tuple(nb::none(), nb::none());
        nb::list vals;
        for (auto v : vars) vals.append(latin1_str(v));
        return nb::make_tuple(nb::int_(t), vals);
    }
    // Text outside Latin-1 or holding a line feed: the patterns themselves decide.
    for (size_t i = 0; i < snap->patterns.size(); ++i) {
        nb::object mo = snap->patterns[i].attr("match")(msg);
        if (!mo.is_none()) {
            nb::object vals = nb::steal(PySequence_List(mo.attr("groups")().ptr()));
            nb::object filled = fill_template(self, nb::int_(i), vals);
            if (filled.equal(msg)) return nb::make_tuple(nb::int_(i), vals);
        }
    }
    return nb::make_tuple(nb::none(), nb::none());
}

// Runs the encoder on a snapshot: without the interpreter lock unless a template needs the
// interpreter's pattern.
void run_encode(Snapshot& snap, const std::vector<std::string_view>& lines, bool tnl, ssh::Streams& out,
                ssh::Stats& st) {
    std::string tstream = templates_stream(snap);
    if (snap.cat->has_external()) {
        ssh::encode_lines(lines, tnl, *snap.cat, std::move(tstream), out, st, external_match, &snap);
    } else {
        nb::gil_scoped_release nogil;
        ssh::encode_lines(lines, tnl, *snap.cat, std::move(tstream), out, st);
    }
}

nb::tuple encode_lines(LosslessSSH& self, nb::handle lines, nb::handle trailing_nl) {
    auto snap = snapshot(self);
    templates_stream(*snap);
    bool tnl = PyObject_IsTrue(trailing_nl.ptr());
    // Views of every line, kept alive whatever the caller's list does meanwhile.
    TextList tl(lines);
    ssh::check_single_lines(tl.views);
    ssh::Streams out;
    ssh::Stats st;
    run_encode(*snap, tl.views, tnl, out, st);
    return nb::make_tuple(streams_dict(ssh::STREAM_NAMES, out.s), counts_dict(st.counts()));
}

nb::tuple encode(LosslessSSH& self, nb::handle input_path, nb::handle max_lines) {
    std::string path = path_of(input_path);
    auto snap = snapshot(self);
    templates_stream(*snap);
    const std::optional<long long> limit = limit_of(max_lines);
    ssh::InputLines in;
    {
        nb::gil_scoped_release nogil;
        ssh::read_lines(path, limit, in);
    }
    ssh::Streams out;
    ssh::Stats st;
    run_encode(*snap, in.lines, in.trailing_nl, out, st);
    return nb::make_tuple(streams_dict(ssh::STREAM_NAMES, out.s), counts_dict(st.counts()), to_bytes(in.text()));
}

nb::bytes decode(LosslessSSH& self, nb::handle streams) {
    qh7::DecodeGuard guard("ssh", max_decode_out("exact_ssh"));
    std::vector<std::string> texts;
    int has = PySequence_Contains(streams.ptr(), nb::str("templates").ptr());
    if (has < 0) throw nb::python_error();
    if (has) {
        View tv(nb::borrow(streams[nb::str("templates")]));
        nb::object s = latin1_str(tv.sv());
        self.template_strs = s.attr("split")("\n");
        std::vector<std::string_view> pieces;
        qh7::lines::split(tv.sv(), '\n', pieces);
        texts.assign(pieces.begin(), pieces.end());
    } else {
        nb::object fl = nb::steal(PySequence_List(self.template_strs.ptr()));
        if (!fl.is_valid()) throw nb::python_error();
        for (nb::handle t : fl) texts.push_back(latin1_of(t));
    }
    // Every stream looked up first (a missing one names itself), then viewed.
    std::array<nb::object, 12> objs;
    for (int i : ssh::DECODE_ORDER) objs[size_t(i)] = streams[nb::str(ssh::STREAM_NAMES[size_t(i)])];
    std::deque<View> vs;
    std::array<std::string_view, 12> views{};
    for (int i : ssh::DECODE_ORDER) views[size_t(i)] = vs.emplace_back(objs[size_t(i)]).sv();
    std::string out;
    {
        nb::gil_scoped_release nogil;
        out = ssh::decode(views, texts, guard);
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

nb::tuple run(nb::handle input_path, nb::handle template_csv, nb::handle preset) {
    nb::object codec_obj = nb::module_::import_("exact_ssh").attr("LosslessSSH")(template_csv);
    std::string path = path_of(input_path);
    ssh::InputLines in;
    {
        nb::gil_scoped_release nogil;
        ssh::read_lines(path, std::nullopt, in);
    }
    auto snap = snapshot(nb::cast<LosslessSSH&>(codec_obj));
    ssh::Streams out;
    ssh::Stats st;
    run_encode(*snap, in.lines, in.trailing_nl, out, st);
    const uint32_t p = xz_preset(preset);
    const uint64_t ceiling = max_decode_out("exact_ssh");
    ssh::RunReport r;
    std::string decoded;
    {
        nb::gil_scoped_release nogil;
        ssh::check_round_trip(r, out, st, path, in.data, p, ceiling, decoded);
    }
    for (auto& line : ssh::report_lines(r)) print(line);
    return nb::make_tuple(nb::bool_(r.verdict), r.blob_len, r.xz_len);
}

// The self-check command: positional input log, template file and preset, each with its
// default. Ends with status 0 only when the round trip is byte-exact.
int cli(nb::handle argv) {
    nb::list args = nb::steal<nb::list>(PySequence_List(argv.ptr()));
    if (!args.is_valid()) throw nb::python_error();
    qh7py::check_plain_args(args, "exact_ssh", ssh::CLI_USAGE, {}, ssh::cli_help());
    size_t n = nb::len(args);
    nb::object input = n > 0 ? nb::object(args[0]) : nb::object(nb::str(ssh::DEFAULT_LOG));
    // The default template file belongs to a sample data set: where it is not there, the codec
    // runs without templates (as `qh7 compress ssh` does), so `python -m exact_ssh LOG` works anywhere.
    std::optional<std::string> dflt = n > 1 ? std::nullopt : ssh::default_templates();
    nb::object tmpl = n > 1 ? nb::object(args[1]) : dflt ? nb::object(nb::str(dflt->c_str())) : nb::none();
    nb::object preset = n > 2 ? nb::module_::import_("builtins").attr("int")(args[2]) : nb::object(nb::int_(9));
    nb::tuple r = run(input, tmpl, preset);
    return nb::cast<bool>(r[0]) ? 0 : 1;
}

}  // namespace

QH7_MODULE(exact_ssh, m) {
    install(m);
    init_max_decode_out(m);
    nb::module_::import_("qh7_core");
    m.def("decode_varint", &qh7py::decode_varint, nb::arg("buf").none(), nb::arg("pos").none());
    m.def("load_templates", &load_templates, nb::arg("csv_path").none());
    qh7py::lazy_patterns(m, {{"PREFIX_RE", ssh::PREFIX_PATTERN}});

    nb::class_<LosslessSSH>(m, "LosslessSSH")
        .def("__init__", &ssh_init, nb::arg("template_csv").none() = nb::none())
        .def_prop_rw("templates", [](LosslessSSH& s) { return s.templates; },
                     [](LosslessSSH& s, nb::object t) { s.templates = std::move(t); }, nb::arg("value").none())
        .def_prop_rw("template_strs", [](LosslessSSH& s) { return s.template_strs; },
                     [](LosslessSSH& s, nb::object t) { s.template_strs = std::move(t); }, nb::arg("value").none())
        .def("match_template", &match_template, nb::arg("msg").none())
        .def("_fill_template", &fill_template, nb::arg("tid").none(), nb::arg("values").none())
        .def("encode", &encode, nb::arg("input_path").none(), nb::arg("max_lines").none() = nb::none())
        .def("encode_lines", &encode_lines, nb::arg("lines").none(), nb::arg("trailing_nl").none())
        .def("decode", &decode, nb::arg("streams").none());

    m.def("serialize", &serialize, nb::arg("streams").none(), nb::arg("preset").none() = 9,
          "LZMA-compress each stream and pack into one blob. Returns (blob, per_stream_sizes).");
    m.def("deserialize", &deserialize, nb::arg("blob").none());
    m.def("run", &run, nb::arg("input_path").none(), nb::arg("template_csv").none(), nb::arg("preset").none() = 9);
    m.def("_cli", &cli, nb::arg("argv").none());
    qh7py::def_entry(m, "exact_ssh", "_cli");
}
