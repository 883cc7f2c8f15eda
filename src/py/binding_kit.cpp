/*
 * Glue between the C++ code and the Python interpreter: Latin-1, UTF-8 (surrogateescape) and
 * strict text conversions, path and temporary-path handling, OSError raising, argparse-style
 * checks and converters, and 128-bit int conversions. State that several extensions must agree on
 * lives in capsules kept in the interpreter's dictionary: the standard-output record, the stop
 * flags and the committed-output log. Writes to standard output go through with_stdout, so that
 * once guard_stdout is called, a failing stdout is recorded once, redirected to /dev/null and then
 * skipped. translate maps the qh7 C++ exception types onto Python exceptions, and install
 * registers it together with the shared state once per extension.
 */
#include "binding_kit.hpp"
#include <algorithm>
#include <atomic>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <nanobind/stl/string.h>
#include <cstring>
#include <exception>
#include <new>
#include <vector>
#include "../common/decode_guard.hpp"
#include "../common/errors.hpp"
#include "../common/fileio.hpp"
#include "../common/stop.hpp"
#include "../common/tmpwrite.hpp"
#include "../common/paths.hpp"
#include "../common/program_args.hpp"
#include "../common/startup_signals.hpp"
#include "../common/workfile.hpp"
#include "pyops.hpp"
#include "stop_py.hpp"

namespace qh7py {

// held_ is set only after the buffer is acquired, so the destructor releases only a buffer that
// was really taken.
View::View(nb::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &buf_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    held_ = true;
}
View::~View() {
    if (held_) PyBuffer_Release(&buf_);
}

nb::bytes to_bytes(std::string_view s) { return nb::bytes(s.data(), s.size()); }

namespace {
// A new str (or a pending error) taken over.
nb::str str_taken(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}
// The bytes of a new bytes object (or a pending error), which is let go.
std::string bytes_taken(PyObject* b) {
    if (!b) throw nb::python_error();
    // hold owns the new bytes object, so it is released when the function returns, after its
    // contents have been copied into the string.
    nb::object hold = nb::steal(b);
    return std::string(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
}
// Raises TypeError naming the actual type, for example "expected str, got int".
void require_text(nb::handle str) {
    if (PyUnicode_Check(str.ptr())) return;
    PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(str.ptr())->tp_name);
    throw nb::python_error();
}
}  // namespace

// Every byte 0–255 decodes to the code point of the same value, so the str has exactly one
// character per byte.
nb::str latin1_str(std::string_view s) { return str_taken(PyUnicode_DecodeLatin1(s.data(), Py_ssize_t(s.size()), nullptr)); }

std::string latin1_of(nb::handle str) {
    require_text(str);
    // Fast path: compact one-byte strings are Latin-1 already.
    if (PyUnicode_KIND(str.ptr()) == PyUnicode_1BYTE_KIND) {
        return std::string(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(str.ptr())),
                           size_t(PyUnicode_GET_LENGTH(str.ptr())));
    }
    // Wider strings go through the strict Latin-1 codec, which raises UnicodeEncodeError for any
    // character above U+00FF.
    return bytes_taken(PyUnicode_AsLatin1String(str.ptr()));
}

// surrogateescape turns the lone surrogates U+DC80–U+DCFF back into the bytes they stand for, so
// text made by utf8_str returns to its exact original bytes.
std::string utf8_of(nb::handle str) { return bytes_taken(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogateescape")); }

// Bytes that are not valid UTF-8 become surrogates U+DC80 plus the byte instead of raising;
// utf8_of reverses this.
nb::str utf8_str(std::string_view s) {
    return str_taken(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape"));
}

// Any character the encoding cannot represent raises, because the error handler is "strict".
std::string encode_strict(nb::handle str, const char* encoding) {
    require_text(str);
    return bytes_taken(PyUnicode_AsEncodedString(str.ptr(), encoding, "strict"));
}

nb::str decode_strict(std::string_view s, const char* encoding) {
    return str_taken(PyUnicode_Decode(s.data(), Py_ssize_t(s.size()), encoding, "strict"));
}

// os.fspath accepts str, bytes or objects with __fspath__. Bytes are taken as they are, and str is
// encoded as UTF-8 with surrogateescape.
std::string path_of(nb::handle p) {
    PyObject* fs = PyOS_FSPath(p.ptr());
    if (!fs) throw nb::python_error();
    nb::object o = nb::steal(fs);
    std::string r = PyBytes_Check(fs) ? std::string(PyBytes_AS_STRING(fs), size_t(PyBytes_GET_SIZE(fs))) : utf8_of(o);
    // As open() does: a NUL would cut the name the system sees, and another file would open.
    if (r.find('\0') != std::string::npos) raise_from(PyExc_ValueError, "embedded null byte");
    return r;
}

// Decodes with the interpreter's filesystem encoding and error handler, so the Python side sees
// the name open() would use.
nb::object fs_str(std::string_view path) { return str_taken(PyUnicode_DecodeFSDefaultAndSize(path.data(), Py_ssize_t(path.size()))); }

// An empty dir means temp_dir(), so tempfile.tempdir is honoured when it is set.
nb::object make_temp_path(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    return fs_str(qh7::io::make_temp_path(dir.empty() ? temp_dir() : dir, prefix, suffix));
}

nb::object make_temp_folder(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    return fs_str(qh7::io::make_temp_folder(dir.empty() ? temp_dir() : dir, prefix, suffix));
}

// PyImport_GetModule returns NULL with no error when tempfile was never imported, so the module is
// not imported here. Only a real lookup error is raised; otherwise the system temporary directory
// is used.
std::string temp_dir() {
    if (PyObject* mod = PyImport_GetModule(nb::str("tempfile").ptr())) {
        nb::object m = nb::steal(mod);
        nb::object set = nb::getattr(m, "tempdir", nb::none());
        if (!set.is_none()) return path_of(set);
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
    return qh7::io::system_temp_dir();
}

// Two dirname steps above the module's absolute file, for example /x/pkg/mod.so gives /x. The
// insert is skipped when that directory is already first, so repeated calls do not stack copies at
// the front.
void put_own_directory_first(nb::module_& m) {
    nb::object file = nb::getattr(m, "__file__", nb::none());
    if (file.is_none()) file = m.attr("__spec__").attr("origin");
    namespace fp = qh7::paths;
    nb::object here = fs_str(fp::dirname(fp::dirname(fp::abspath(path_of(file)))));
    nb::list sys_path = nb::borrow<nb::list>(nb::module_::import_("sys").attr("path"));
    if (nb::len(sys_path) > 0 && nb::object(sys_path[0]).equal(here)) return;
    sys_path.insert(0, here);
}

namespace {
// OSError(err, text[, filename]) raised as the subclass the interpreter picks for err.
void set_os_error_of(int err, PyObject* text, nb::handle filename) {
    // A NULL text means building the message failed, and that error is left pending.
    if (!text) return;
    nb::object words = nb::steal(text), name;
    if (filename.is_valid()) {
        name = nb::borrow(filename);
        // The filename is passed through os.fspath when possible; otherwise the object given is
        // kept and fspath's error is cleared.
        if (PyObject* fs = PyOS_FSPath(filename.ptr())) name = nb::steal(fs);
        else PyErr_Clear();
    }
    PyObject* args = name.is_valid() ? Py_BuildValue("(iOO)", err, words.ptr(), name.ptr())
                                     : Py_BuildValue("(iO)", err, words.ptr());
    if (!args) return;
    // Calling OSError with an errno makes the interpreter choose the subclass (ENOENT gives
    // FileNotFoundError). The error is then set with the instance's own type. Any failure on the
    // way leaves its own error pending.
    PyObject* exc = PyObject_Call(PyExc_OSError, args, nullptr);
    Py_DECREF(args);
    if (!exc) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}
}  // namespace

void set_os_error(int err, nb::handle filename) {
    // When EINTR arrives with a signal whose handler raises, such as KeyboardInterrupt, that
    // exception stands instead of the OSError.
    if (err == EINTR && PyErr_CheckSignals() != 0) return;
    set_os_error_of(err, PyUnicode_FromString(std::strerror(err)), filename);
}

void raise_os_error(int err, nb::handle filename) {
    set_os_error(err, filename);
    throw nb::python_error();
}

// The given text replaces strerror's, and no filename is attached.
void raise_os_error_saying(int err, std::string_view text) {
    set_os_error_of(err, PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "surrogateescape"), nb::handle());
    throw nb::python_error();
}

// Looks the archive's codec id up in qh7.ID_DOMAIN. RAW_ID reads "raw", and any other id reads
// like "codec 7".
nb::object codec_name(nb::handle archive) {
    nb::object qh7 = nb::module_::import_("qh7");
    nb::object id = qh7.attr("qh7_codec_id")(archive);
    nb::object name = qh7.attr("ID_DOMAIN").attr("get")(id);
    if (!name.is_none()) return name;
    if (id.equal(qh7.attr("RAW_ID"))) return nb::str("raw");
    return nb::str("codec {}").attr("format")(id);
}

// A nonzero result of kind_mismatch is an error number, raised as the matching OSError with the
// path attached.
void require_file(nb::handle path) {
    if (int err = qh7::io::kind_mismatch(path_of(path), false)) raise_os_error(err, path);
}

void require_dir(nb::handle path) {
    if (int err = qh7::io::kind_mismatch(path_of(path), true)) raise_os_error(err, path);
}

// Prints the trimmed usage and "prog: error: message" to stderr, then raises SystemExit(2) as
// argparse does. It never returns normally.
void usage_error(std::string_view prog, std::string_view usage, std::string_view message) {
    print_err(qh7::args::trim_usage(usage));
    print_err(std::string(prog) + ": error: " + std::string(message));
    system_exit(2);
}

// Non-str entries become empty optionals, so each position still lines up with argv.
std::vector<std::optional<std::string>> words_of(nb::handle seq) {
    std::vector<std::optional<std::string>> out;
    for (nb::handle w : seq) {
        if (PyUnicode_Check(w.ptr())) out.emplace_back(utf8_of(w));
        else out.emplace_back();
    }
    return out;
}

// A help request prints the help text (the usage when help is empty) to stdout and exits 0. An
// unrecognized word is a usage error that exits 2. Otherwise the call returns.
void check_plain_args(nb::handle argv, std::string_view prog, std::string_view usage,
                      std::initializer_list<std::string_view> options, std::string_view help, bool end_marker) {
    const qh7::args::PlainCheck c = qh7::args::check_plain(words_of(argv), options, end_marker);
    if (c.kind == qh7::args::PlainCheck::HELP) {
        print(qh7::args::trim_usage(help.empty() ? usage : help));
        system_exit(0);
    }
    if (c.kind == qh7::args::PlainCheck::UNKNOWN) usage_error(prog, usage, "unrecognized arguments: " + c.word);
}

// Drops only the first "--"; any later "--" is kept as an ordinary word, as is everything else.
nb::list positional_words(nb::handle argv) {
    nb::list out;
    bool ended = false;
    for (nb::handle w : argv) {
        if (!ended && PyUnicode_Check(w.ptr()) && utf8_of(w) == "--") {
            ended = true;
            continue;
        }
        out.append(w);
    }
    return out;
}

namespace {
// argparse.ArgumentTypeError(text): the usage error then names the option.
[[noreturn]] void argument_type_error(const std::string& text) {
    // argparse catches ArgumentTypeError from a type callable and reports its message against the
    // option.
    PyErr_SetObject(nb::module_::import_("argparse").attr("ArgumentTypeError").ptr(), utf8_str(text).ptr());
    throw nb::python_error();
}
}  // namespace

// Both bounds are inclusive, and hi is optional. The callable is named "int" so that argparse's
// own messages name it that way. With lo 1 and hi 9, "10" is refused with out_of_range's text.
nb::object int_arg(long long lo, std::optional<long long> hi) {
    return nb::cpp_function(
        [lo, hi](nb::handle word) -> nb::object {
            // int() as argparse's own type reads the word: its ValueError is argparse's "invalid int value"
            nb::object v = nb::module_::import_("builtins").attr("int")(word);
            if (ops::compare(v, nb::int_(lo), Py_LT) || (hi && ops::greater(v, nb::int_(*hi))))
                argument_type_error(qh7::args::out_of_range(lo, hi, utf8_of(nb::str(v))));
            return v;
        },
        nb::arg("value"), nb::name("int"));
}

// The bound is strict, and repr's trailing ".0" is trimmed: lo 0.0 and "-1.5" give "must be more
// than 0, not -1.5", while a bound of 0.5 stays "0.5".
nb::object float_above_arg(double lo) {
    return nb::cpp_function(
        [lo](nb::handle word) -> nb::object {
            // float() as argparse's own type reads the word: its ValueError is "invalid float value"
            nb::object v = nb::module_::import_("builtins").attr("float")(word);
            double d = PyFloat_AsDouble(v.ptr());
            if (!(d > lo)) {  // NaN as well
                std::string bound = utf8_of(nb::repr(nb::float_(lo)));
                if (bound.ends_with(".0")) bound.resize(bound.size() - 2);
                argument_type_error("must be more than " + bound + ", not " + utf8_of(nb::repr(v)));
            }
            return v;
        },
        nb::arg("value"), nb::name("float"));
}

// Only ValueError and TypeError become the usage error, for example "argument --n: invalid int
// value: 'x'" and exit 2; any other error propagates. usage_error throws, so control never falls
// off the end.
nb::object plain_number(nb::handle word, const char* kind, std::string_view name, std::string_view prog,
                        std::string_view usage) {
    try {
        return nb::module_::import_("builtins").attr(kind)(word);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    std::string which = name.empty() ? std::string() : "argument " + std::string(name) + ": ";
    usage_error(prog, usage, which + "invalid " + kind + " value: " + qh7py::repr(word));
}

nb::object int_from_u128(qh7::u128 v) {
    // Values up to 2^64−1 take the plain conversion; larger ones are built from the 16
    // native-endian bytes.
    if (v <= UINT64_MAX) return nb::steal(PyLong_FromUnsignedLongLong((unsigned long long)v));
    PyObject* o = PyLong_FromUnsignedNativeBytes(&v, sizeof v, Py_ASNATIVEBYTES_NATIVE_ENDIAN);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

nb::object int_from_i128(qh7::i128 v) {
    // The signed counterpart: the int64 range takes the fast path, and anything outside it is
    // built from the native bytes.
    if (v >= INT64_MIN && v <= INT64_MAX) return nb::steal(PyLong_FromLongLong((long long)v));
    PyObject* o = PyLong_FromNativeBytes(&v, sizeof v, Py_ASNATIVEBYTES_NATIVE_ENDIAN);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

bool is_int(nb::handle obj) { return PyLong_Check(obj.ptr()); }

namespace {
// An int's value in `out` when it fits the 128 bits that `flags` read it as.
template <class T>
bool int_to_128(nb::handle obj, T& out, int flags) {
    T v = 0;
    // PyLong_AsNativeBytes returns the number of bytes the value needs. More than 16 means it does
    // not fit and out is left untouched, while a negative result is a raised error.
    Py_ssize_t n = PyLong_AsNativeBytes(obj.ptr(), &v, sizeof v, Py_ASNATIVEBYTES_NATIVE_ENDIAN | flags);
    if (n < 0) throw nb::python_error();
    if (size_t(n) > sizeof v) return false;
    out = v;
    return true;
}
}  // namespace

bool int_to_u128(nb::handle obj, qh7::u128& out) {
    // Non-ints and negatives return false before any conversion, so they are refusals rather than
    // exceptions.
    if (!PyLong_Check(obj.ptr()) || ops::compare(obj, nb::int_(0), Py_LT)) return false;
    return int_to_128(obj, out, Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE);
}

bool int_to_i128(nb::handle obj, qh7::i128& out) { return PyLong_Check(obj.ptr()) && int_to_128(obj, out, 0); }

namespace {

// An object every extension of the interpreter shares, kept under `name` in the interpreter's
// dictionary (made by the first extension to ask, never freed: threads of any extension may
// still use it while the interpreter ends); `own` when the dictionary cannot be had.
template <class T>
T* shared_object(const char* name, T* own) {
    PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    // Without an interpreter dictionary, the extension's own object is used, shared with no other
    // extension.
    if (!d) {
        PyErr_Clear();
        return own;
    }
    PyObject* cap = PyDict_GetItemString(d, name);  // borrowed
    if (!cap) {
        // The first extension to ask makes the object. The capsule has no destructor, so the
        // object is never freed.
        cap = PyCapsule_New(new T(), name, nullptr);
        if (!cap || PyDict_SetItemString(d, name, cap) != 0) {
            Py_XDECREF(cap);
            PyErr_Clear();
            return own;
        }
        // The dictionary now holds the capsule, so the borrowed pointer stays valid after this
        // reference is dropped.
        Py_DECREF(cap);
    }
    void* p = PyCapsule_GetPointer(cap, name);
    // An object under this key that is not a capsule with this name falls back to the extension's
    // own object.
    if (!p) {
        PyErr_Clear();
        return own;
    }
    return static_cast<T*>(p);
}

// What became of the process's standard output: one record for every extension.
struct StdoutState {
    std::atomic<bool> guarded{false};  // a program runs: a failed write ends only its report
    std::atomic<bool> lost{false};     // a write failed; standard output goes to /dev/null since
    std::mutex mu;
    // loss is read and written only under mu.
    StdoutLoss loss;
};

StdoutState& stdout_state() {
    static StdoutState own;
    // The shared record is looked up once per extension and then cached; own is used only when
    // sharing fails.
    static StdoutState* shared = nullptr;  // the GIL is held by every caller
    if (!shared) shared = shared_object<StdoutState>("qh7.stdout_state", &own);
    return *shared;
}

// Standard output's reader has gone or its file cannot take more: from now on what is written
// there goes nowhere, so that neither the program's further lines nor the interpreter's own
// flush at exit fail again.
void drop_stdout() { qh7::io::stdout_to_null(); }

// A write to standard output failed with `e` (an OSError). In a program that is the end of its
// report only: the failure is kept for the front door, what is still buffered drains to
// /dev/null, and the caller goes on. Outside a program, false: the caller raises it.
bool absorb_stdout_error(nb::python_error& e) {
    StdoutState& st = stdout_state();
    // Only the first failure is recorded, because lost is checked under the lock. Later failures
    // still redirect and flush. kind is the exception type's name, for example "BrokenPipeError",
    // and err is 0 when the exception has no int errno.
    if (!st.guarded.load()) return false;
    {
        std::lock_guard<std::mutex> lk(st.mu);
        if (!st.lost.load()) {
            nb::handle exc = e.value();
            st.loss.kind = utf8_of(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__"));
            PyObject* text = PyObject_Str(exc.ptr());
            if (text) {
                st.loss.message = utf8_of(nb::handle(text));
                Py_DECREF(text);
            } else {
                PyErr_Clear();
            }
            nb::object no = nb::getattr(exc, "errno", nb::none());
            st.loss.err = PyLong_Check(no.ptr()) ? int(PyLong_AsLong(no.ptr())) : 0;
            st.lost.store(true);
        }
    }
    // The descriptor is redirected before the flush, so text still buffered drains to /dev/null
    // instead of failing again. Errors from the flush itself are cleared.
    drop_stdout();
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (out && out != Py_None) {
        PyObject* r = PyObject_CallMethod(out, "flush", nullptr);
        if (r) Py_DECREF(r);
        else PyErr_Clear();
    }
    return true;
}

}  // namespace

// From here on, a failed stdout write is absorbed instead of raised.
void guard_stdout() { stdout_state().guarded.store(true); }
bool program_runs() { return stdout_state().guarded.load(); }
bool stdout_lost() { return stdout_state().lost.load(); }
StdoutLoss stdout_loss() {
    StdoutState& st = stdout_state();
    // A copy is returned under the lock, so the caller never sees a half-written record.
    std::lock_guard<std::mutex> lk(st.mu);
    return st.loss;
}

namespace {
// `f(sys.stdout)`: false when standard output is lost or a failure of it is taken by
// absorb_stdout_error (any other failure is raised), true when it was done or there is none.
template <class F>
bool with_stdout(F&& f) {
    // Once stdout is lost, every later write through here is skipped. Only OSError can be
    // absorbed.
    if (stdout_lost()) return false;
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return true;
    try {
        f(nb::handle(out));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) || !absorb_stdout_error(e)) throw;
        return false;
    }
    return true;
}
}  // namespace

void write_stdout(std::string_view text) {
    // The result is not checked: a failure is absorbed, and the text is dropped.
    with_stdout([&](nb::handle out) { out.attr("write")(utf8_str(text)); });
}

void flush_stdout() {
    with_stdout([](nb::handle out) {
        // a stream the program closed itself (a transport that owned it) has nothing left to flush
        if (nb::hasattr(out, "closed") && nb::bool_(out.attr("closed"))) return;
        out.attr("flush")();
    });
}

bool write_stdout_bytes(std::string_view bytes) {
    return with_stdout([&](nb::handle out) {
        // Writing to sys.stdout.buffer bypasses the text layer. Flushing the text layer first
        // keeps earlier print output ahead of these bytes. The result is false when stdout is lost
        // or a failure was absorbed.
        out.attr("flush")();  // the text written before comes first
        nb::object buffer = out.attr("buffer");
        nb::object write = buffer.attr("write");
        size_t at = 0;
        while (at < bytes.size()) {
            // An unbuffered stream (python -u, PYTHONUNBUFFERED) takes what the pipe has room
            // for and says how much: the rest is written again, never dropped.
            nb::object view = nb::steal(PyMemoryView_FromMemory(const_cast<char*>(bytes.data() + at),
                                                                Py_ssize_t(bytes.size() - at), PyBUF_READ));
            if (!view.is_valid()) throw nb::python_error();
            nb::object n = write(view);
            if (n.is_none()) {  // a non-blocking descriptor that is full: wait until it takes more
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                ::poll(&p, 1, 100);
                if (PyErr_CheckSignals() != 0) throw nb::python_error();
                continue;
            }
            // n is the number of bytes taken. After 65,536 of 100,000, at becomes 65,536 and the
            // next view starts there.
            at += nb::cast<size_t>(n);
        }
        buffer.attr("flush")();
    });
}

void bind_committed_log() {
    // The extension's own log stays as the fallback when the shared one cannot be had.
    qh7::io::g_committed = shared_object<qh7::io::CommittedLog>("qh7.committed_outputs", qh7::io::g_committed);
}

// never freed: threads of any extension may still read the flags while the interpreter ends
void bind_stop_flags() { qh7::stop::g_flags = shared_object<qh7::stop::Flags>("qh7.stop_flags", qh7::stop::g_flags); }

// Each line gets a newline. stdout goes through write_stdout's loss handling, while other streams
// are written directly. A missing or None stream is skipped.
static void write_to(const char* stream, std::string_view line) {
    std::string s(line);
    s.push_back('\n');
    if (std::string_view(stream) == "stdout") return write_stdout(s);
    PyObject* f = PySys_GetObject(stream);  // borrowed
    if (!f || f == Py_None) return;
    nb::handle(f).attr("write")(utf8_str(s));
}

namespace {
// Per thread: QuietScopes nest by counting, so print stays silent until the outermost one ends.
thread_local int quiet_depth = 0;
}

QuietScope::QuietScope(bool on) : on_(on) {
    if (on_) ++quiet_depth;
}
QuietScope::~QuietScope() {
    if (on_) --quiet_depth;
}

void print(std::string_view line) {
    // Only print is silenced; print_err always writes.
    if (quiet_depth == 0) write_to("stdout", line);
}
void print_err(std::string_view line) {
    write_to("stderr", line);
    // After a stop, this is the program's line about it (the front door adds none of its own).
    if (qh7::stop::g_flags->last.load(std::memory_order_relaxed) != 0)
        qh7::stop::g_flags->said.store(1, std::memory_order_relaxed);
}


// The check runs only when both arguments are non-empty path-likes (str, bytes or __fspath__);
// file objects or paths that fail to convert skip it. A refusal prints the reason and exits 1.
void refuse_same_file(std::string_view program, nb::handle input, nb::handle output) {
    auto as_path = [](nb::handle o, std::string& out) {
        if (!PyUnicode_Check(o.ptr()) && !PyBytes_Check(o.ptr()) && !PyObject_HasAttrString(o.ptr(), "__fspath__"))
            return false;
        try {
            out = path_of(o);
        } catch (nb::python_error&) {
            return false;
        }
        return !out.empty();
    };
    std::string in, out;
    if (!as_path(input, in) || !as_path(output, out)) return;
    std::string why = qh7::io::same_file_refusal(in, out);
    if (why.empty()) return;
    print_err(std::string(program) + ": error: " + why);
    system_exit(1);
}

std::string repr(nb::handle obj) {
    PyObject* r = PyObject_Repr(obj.ptr());
    if (!r) throw nb::python_error();
    nb::object o = nb::steal(r);
    return utf8_of(o);
}

// Raises SystemExit(code) and never returns.
void system_exit(int code) {
    PyObject* c = PyLong_FromLong(code);
    PyErr_SetObject(PyExc_SystemExit, c);
    Py_XDECREF(c);
    throw nb::python_error();
}

static void set_msg(PyObject* type, const std::string& msg) {
    // "replace" turns invalid UTF-8 in a message into U+FFFD instead of failing to build the
    // message.
    PyObject* s = PyUnicode_DecodeUTF8(msg.data(), Py_ssize_t(msg.size()), "replace");
    PyErr_SetObject(type, s);
    Py_XDECREF(s);
}

void raise_from(PyObject* type, const std::string& msg) {
    set_msg(type, msg);
    throw nb::python_error();
}

bool assertions_on() {
    nb::object flags = nb::module_::import_("sys").attr("flags");
    // False under python -O or -OO, where sys.flags.optimize is nonzero.
    return nb::cast<long>(flags.attr("optimize")) == 0;
}

static PyObject* module_attr(const char* mod, const char* name, PyObject* fallback) {
    // Returns a borrowed attribute, or fallback when the import or the lookup fails; either error
    // is cleared.
    PyObject* m = PyImport_ImportModule(mod);
    if (!m) {
        PyErr_Clear();
        return fallback;
    }
    PyObject* a = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    if (!a) {
        PyErr_Clear();
        return fallback;
    }
    Py_DECREF(a);  // module keeps it alive
    return a;
}

// Clauses are tried in order, so the catch for qh7::Error takes only what none above it matched.
// An exception matching no clause propagates out of here unchanged.
static void translate(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const qh7::UnicodeDecodeError& e) {
        PyObject* exc = PyUnicodeDecodeError_Create(e.encoding.c_str(), e.object.data(), Py_ssize_t(e.object.size()),
                                                    Py_ssize_t(e.start), Py_ssize_t(e.end), e.reason.c_str());
        if (exc) {
            PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
            Py_DECREF(exc);
        }
    } catch (const qh7::QH7Error& e) {
        // qh7.QH7Error is used when that module and class can be had; otherwise ValueError.
        set_msg(module_attr("qh7", "QH7Error", PyExc_ValueError), e.message());
    } catch (const qh7::ValueError& e) {
        set_msg(PyExc_ValueError, e.message());
    } catch (const qh7::TypeError& e) {
        set_msg(PyExc_TypeError, e.message());
    } catch (const qh7::KeyError& e) {
        set_msg(PyExc_KeyError, e.message());
    } catch (const qh7::IndexError& e) {
        set_msg(PyExc_IndexError, e.message());
    } catch (const qh7::LookupError& e) {
        set_msg(PyExc_LookupError, e.message());
    } catch (const qh7::AssertionError& e) {
        set_msg(PyExc_AssertionError, e.message());
    } catch (const qh7::OverflowError& e) {
        set_msg(PyExc_OverflowError, e.message());
    } catch (const qh7::ZeroDivisionError& e) {
        set_msg(PyExc_ZeroDivisionError, e.message());
    } catch (const qh7::NotImplementedError& e) {
        // An empty message raises NotImplementedError with no arguments.
        if (!e.message().empty()) set_msg(PyExc_NotImplementedError, e.message());
        else PyErr_SetNone(PyExc_NotImplementedError);
    } catch (const qh7::RuntimeError& e) {
        set_msg(PyExc_RuntimeError, e.message());
    } catch (const qh7::StructError& e) {
        set_msg(module_attr("struct", "error", PyExc_ValueError), e.message());
    } catch (const qh7::LzmaError& e) {
        set_msg(module_attr("lzma", "LZMAError", PyExc_RuntimeError), e.message());
    } catch (const qh7::OSError& e) {
        // The filename is decoded with the filesystem encoding. If that decoding fails, its error
        // is what stays pending.
        nb::object fn = nb::steal(PyUnicode_DecodeFSDefaultAndSize(e.filename.data(), Py_ssize_t(e.filename.size())));
        if (fn.is_valid()) set_os_error(e.err, fn);
    } catch (const qh7::Error& e) {
        set_msg(PyExc_RuntimeError, e.message());
    } catch (const qh7::Interrupted&) {
        raise_interrupted();
    }
}

// A module-level __getattr__ compiles a pattern the first time its name is asked for. It stores
// the result on the module, so later lookups find it directly and never reach here. Other names
// raise the usual AttributeError message.
void lazy_patterns(nb::module_& m, std::initializer_list<std::pair<const char*, const char*>> patterns) {
    std::string module = nb::cast<std::string>(m.attr("__name__"));
    std::vector<std::pair<const char*, const char*>> pats(patterns);
    m.def(
        "__getattr__",
        [module, pats](nb::handle name) -> nb::object {
            if (PyUnicode_Check(name.ptr()))
                for (const auto& [attr, pattern] : pats)
                    if (PyUnicode_CompareWithASCIIString(name.ptr(), attr) == 0) {
                        nb::object rx = nb::module_::import_("re").attr("compile")(pattern);
                        nb::module_::import_(module.c_str()).attr(attr) = rx;
                        return rx;
                    }
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute %R", module.c_str(), name.ptr());
            throw nb::python_error();
        },
        nb::arg("name"));
}

void install(nb::module_&) {
    // The shared stop flags and committed log are bound before the translator is registered, and
    // only once per extension.
    static bool done = false;  // one registration per extension (each has its own kit copy)
    if (!done) {
        bind_stop_flags();
        bind_committed_log();
        nb::register_exception_translator(translate);
        done = true;
    }
}

// Checks run in this order: a non-int raises TypeError, a negative raises OverflowError, and
// anything above 4,294,967,295 raises OverflowError. The messages follow CPython's own wording.
uint32_t xz_preset(nb::handle preset) {
    if (!PyLong_Check(preset.ptr())) raise_from(PyExc_TypeError, "an integer is required");
    qh7::u128 u;
    if (!int_to_u128(preset, u)) raise_from(PyExc_OverflowError, "can't convert negative int to unsigned");
    if (u > 0xFFFFFFFFu) raise_from(PyExc_OverflowError, "Value too large for uint32_t type");
    return uint32_t(u);
}

void init_max_decode_out(nb::module_& m) {
    m.attr("_MAX_DECODE_OUT") = nb::int_(qh7::DEFAULT_MAX_DECODE_OUT);
}

// _MAX_DECODE_OUT is read at each call, so Python code can change it. A non-int raises TypeError,
// a negative raises ValueError, and values above 2^64−1 clamp to UINT64_MAX.
uint64_t max_decode_out(const char* module) {
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) throw nb::python_error();
    nb::object m = nb::steal(mod);
    nb::object v = nb::getattr(m, "_MAX_DECODE_OUT");
    if (!PyLong_Check(v.ptr())) raise_from(PyExc_TypeError, "_MAX_DECODE_OUT must be an int");
    qh7::u128 u;
    if (!int_to_u128(v, u)) raise_from(PyExc_ValueError, "_MAX_DECODE_OUT must not be negative");
    return u > UINT64_MAX ? UINT64_MAX : uint64_t(u);
}

// Gives ref's position among names by ==. When that fails, a str wrapped in double quotes is tried
// without them, so '"id"' finds "id". A None names gives nothing.
std::optional<uint64_t> name_index(nb::handle names, nb::handle ref) {
    if (names.is_none()) return std::nullopt;
    auto find = [&](nb::handle t) -> std::optional<uint64_t> {
        uint64_t pos = 0;
        for (nb::handle nm : names) {
            if (ops::equal(nm, t)) return pos;
            ++pos;
        }
        return std::nullopt;
    };
    if (auto p = find(ref)) return p;
    if (!PyUnicode_Check(ref.ptr())) return std::nullopt;
    Py_ssize_t n = PyUnicode_GET_LENGTH(ref.ptr());
    if (n < 2 || PyUnicode_READ_CHAR(ref.ptr(), 0) != '"' || PyUnicode_READ_CHAR(ref.ptr(), n - 1) != '"')
        return std::nullopt;
    PyObject* inner = PyUnicode_Substring(ref.ptr(), 1, n - 1);
    if (!inner) throw nb::python_error();
    return find(nb::steal(inner));
}

// A value that cannot be read as a long long gives 1, with the error cleared. Otherwise the count
// is clamped to 1–4096: 0 becomes 1 and 10,000 becomes 4,096.
long decode_workers() {
    nb::object v = nb::module_::import_("exact_qcolumnar").attr("DECODE_WORKERS");
    long long w = PyLong_AsLongLong(v.ptr());
    if (w == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 1;
    }
    return long(std::clamp<long long>(w, 1, 4096));
}

}  // namespace qh7py
