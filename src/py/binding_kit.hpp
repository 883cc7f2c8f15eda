// The binding kit: what every module's bindings share. Byte views of Python buffers,
// Latin-1 text, printing through sys.stdout, exact integers beyond 64 bits, SystemExit,
// and the translation of the error kinds of common/errors.hpp into Python exceptions.
#pragma once
#include <nanobind/nanobind.h>
#include <Python.h>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>
#include "../common/varint.hpp"

namespace qh7py {
namespace nb = nanobind;

// A read-only view of any object supporting the buffer protocol (bytes, bytearray,
// memoryview, ...). Holds the buffer for its lifetime. Raises TypeError otherwise.
class View {
public:
    explicit View(nb::handle obj);
    ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    std::string_view sv() const { return {static_cast<const char*>(buf_.buf), size_t(buf_.len)}; }
private:
    Py_buffer buf_{};
    bool held_ = false;
};

nb::bytes to_bytes(std::string_view s);
// Latin-1: one character per byte, both ways.
nb::str latin1_str(std::string_view s);
// str -> Latin-1 bytes; raises the interpreter's UnicodeEncodeError for characters above U+00FF.
std::string latin1_of(nb::handle str);
// str -> UTF-8 (surrogates escaped as the interpreter does for file names).
std::string utf8_of(nb::handle str);
nb::str utf8_str(std::string_view s);
// str -> bytes in `encoding` with strict errors (the interpreter's UnicodeEncodeError), and
// bytes -> str likewise (UnicodeDecodeError): for names that must come back as they went.
std::string encode_strict(nb::handle str, const char* encoding);
nb::str decode_strict(std::string_view s, const char* encoding);
// os.fspath(path) as bytes for the system (str through UTF-8 with surrogateescape), for
// file-system arguments; ValueError "embedded null byte" as open() gives.
std::string path_of(nb::handle p);
// A system path as the interpreter names it: os.fsdecode (UTF-8, surrogateescape).
nb::object fs_str(std::string_view path);
// A new empty file as tempfile.mkstemp makes one (common/workfile.hpp, make_temp_file), closed
// again: its absolute path. `dir` empty: temp_dir(), as tempfile.gettempdir names it. OSError on failure.
nb::object make_temp_path(const std::string& dir = "", std::string_view prefix = "tmp", std::string_view suffix = "");
// A new empty folder as tempfile.mkdtemp makes one: its absolute path.
nb::object make_temp_folder(const std::string& dir = "", std::string_view prefix = "tmp", std::string_view suffix = "");
// The temporary folder the interpreter names: the `tempdir` setting of its tempfile module when
// a caller has set one (the module is not loaded for it), else the system's folder found anew
// from the environment as it is now (common/workfile.hpp). OSError when there is none.
std::string temp_dir();
// Puts the folder that holds the package of module `m` (the parent of the folder of its file) at
// the front of the module search path, unless it is there already.
void put_own_directory_first(nb::module_& m);
// A folder a command reads or serves must be there: FileNotFoundError when nothing is at
// `path`, NotADirectoryError when something else is (errno, strerror and the path, as the
// system's own calls report them). Only the writers that create a folder create it.
void require_dir(nb::handle path);
// A file a command reads must be there: FileNotFoundError when nothing is at `path`,
// IsADirectoryError when a folder is, so that nothing is made in its place and the user reads
// which input is missing.
void require_file(nb::handle path);

// Command lines read by hand (without argparse) meet their user as argparse would. `usage` is
// the usage text as printed (it may span lines). check_plain_args: "-h" or "--help" among the
// words prints `help` (the usage when none is given) on standard output and ends the program with status 0; any other
// word that starts with '-' and is not one of `options` (a lone "-" and numbers excepted)
// ends it through usage_error with "unrecognized arguments: WORD". usage_error prints the
// usage and "PROG: error: MESSAGE" on standard error and ends the program with status 2.
// With `end_marker`, a lone "--" ends the options: the words after it are never read as
// options (a query text that starts with '-' is a query); `positional_words` then gives the
// words without that "--".
void check_plain_args(nb::handle argv, std::string_view prog, std::string_view usage,
                      std::initializer_list<std::string_view> options = {}, std::string_view help = {},
                      bool end_marker = false);
nb::list positional_words(nb::handle argv);
[[noreturn]] void usage_error(std::string_view prog, std::string_view usage, std::string_view message);
// The word as a number of the kind `kind` ("int" or "float", read as int() and float() read
// text) or usage_error "argument NAME: invalid KIND value: 'WORD'".
nb::object plain_number(nb::handle word, const char* kind, std::string_view name, std::string_view prog,
                        std::string_view usage);
// The `type=` of an argparse option that takes a whole number from `lo` up to `hi` (no upper
// limit without one): a word that is no whole number gets argparse's own "invalid int value:
// 'WORD'", a number outside the range "must be at least LO, not N" or "must be from LO to HI,
// not N" (an argparse.ArgumentTypeError, so the usage error names the option; status 2).
nb::object int_arg(long long lo, std::optional<long long> hi = std::nullopt);
// The `type=` of an argparse option that takes a number above `lo` (a time-out in seconds above
// 0): a word that is no number gets argparse's own "invalid float value: 'WORD'", one at `lo` or
// below, or NaN, "must be more than LO, not N". An infinity passes (no limit at all).
nb::object float_above_arg(double lo);
// The `type=` of a TCP port option: 0 (any free port) to 65535.
inline nb::object port_arg() { return int_arg(0, 65535); }

// Exact integers.
nb::object int_from_u128(qh7::u128 v);
nb::object int_from_i128(qh7::i128 v);
// Python int -> 128-bit value; false when it does not fit (or is negative for the unsigned form).
bool int_to_u128(nb::handle obj, qh7::u128& out);
bool int_to_i128(nb::handle obj, qh7::i128& out);
bool is_int(nb::handle obj);  // int or bool

// Position of the first of `names` equal to `ref` (a str), or else to `ref` without one pair of
// surrounding double quotes, so a quoted header name matches as typed with or without them.
std::optional<uint64_t> name_index(nb::handle names, nb::handle ref);

// sys.stdout.write(line + "\n") (and the same for stderr).
void print(std::string_view line);
void print_err(std::string_view line);
// Standard output, as every program writes it. Once a program's entry point runs (the front
// door calls guard_stdout), a write there that fails (its reader has gone, a full disk, an I/O
// error) ends only the program's report, never its work: the first failure is kept, from then
// on standard output goes to /dev/null, and the caller goes on; the front door says in one line
// what was lost when the program ends. Outside a program (a library call, a test) the failure
// is raised to the caller as it always was. print() writes through write_stdout.
void write_stdout(std::string_view text);  // the text as it is, no line end added
void flush_stdout();
// All of `bytes` to sys.stdout.buffer (after what the text layer holds), also where an
// unbuffered stream takes them a part at a time; false once standard output is lost (a caller
// that only feeds it stops).
bool write_stdout_bytes(std::string_view bytes);
void guard_stdout();
// Whether a program of this project runs in this process (its front door guards standard output),
// whichever extension asks.
bool program_runs();
struct StdoutLoss {
    std::string kind, message;  // the first failed write's error: its class name and text
    int err = 0;                // and its errno (EPIPE: the reader has gone)
};
bool stdout_lost();
StdoutLoss stdout_loss();
// While one with `on` set lives, print() of this extension writes nothing on this thread
// (print_err still writes): the quiet run of an operation that reports its progress. Each
// extension links its own kit, so a scope silences only the extension that opened it.
class QuietScope {
public:
    explicit QuietScope(bool on);
    ~QuietScope();
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;
private:
    bool on_;
};
// repr() through the interpreter.
std::string repr(nb::handle obj);

// raise SystemExit(code)
[[noreturn]] void system_exit(int code);
// The domain the archive at `archive` was written with, by its codec id: the raw fallback
// (RAW_ID) is "raw", an id no domain has is "codec N". Every archive a run may have left gets a name.
nb::object codec_name(nb::handle archive);
// A command whose output would be its input (the same file, also through a symbolic or hard
// link) refuses before it reads or writes anything: "PROGRAM: error: input and output are the
// same file: OUTPUT" on standard error, status 1. Arguments that are no paths (none, an open
// stream) are let through, as is an output that does not exist yet.
void refuse_same_file(std::string_view program, nb::handle input, nb::handle output);
// Set the pending Python exception from a C++ one and throw nb::python_error.
[[noreturn]] void raise_from(PyObject* type, const std::string& msg);
// The one way an errno becomes the interpreter's OSError, of the subclass errno picks
// (FileNotFoundError, PermissionError, ...): OSError(err, strerror(err), filename), without the
// file name when `filename` is null. set_os_error sets it as the error being raised (an EINTR
// first runs the signal handlers, whose error wins); raise_os_error also throws it. A path-like
// file name is named by its os.fspath.
void set_os_error(int err, nb::handle filename = nb::handle());
[[noreturn]] void raise_os_error(int err, nb::handle filename = nb::handle());
// The same kind with a sentence of the caller's in place of strerror(err): OSError(err, text).
// No signal handler runs first: the sentence is what the caller must not lose.
[[noreturn]] void raise_os_error_saying(int err, std::string_view text);

// Registers the translation of qh7:: error kinds; call once in every module's init.
void install(nb::module_& m);

// True when the interpreter runs with assertions on (no -O).
bool assertions_on();

// Module attributes that hold compiled regular expressions, each compiled when first read
// (through the module's __getattr__) and kept on the module from then on: importing the module
// then leaves `re` unimported, which is a good part of a short command's start-up. The
// patterns must outlive the module (string literals).
void lazy_patterns(nb::module_& m, std::initializer_list<std::pair<const char*, const char*>> patterns);

// The size of the queryable codec's decode pool, as it has it now (exact_qcolumnar's
// DECODE_WORKERS, read at each call), between 1 and 4096.
long decode_workers();

}  // namespace qh7py

namespace qh7py {
// An xz preset argument as the interpreter's lzma module takes it (TypeError for a
// non-integer, OverflowError outside the unsigned 32-bit range).
uint32_t xz_preset(nb::handle preset);

// The words of a list of the interpreter's objects: the texts' UTF-8, nullopt for the others.
std::vector<std::optional<std::string>> words_of(nb::handle seq);
// With a KeyboardInterrupt pending from the start-up of module `module`: when this process runs
// that module as its program (`python -m module`, or its console script), the interrupt is
// replaced by one line on standard error and SystemExit(130), as a Ctrl-C once the program
// runs ends it; an importer's own Ctrl-C stays a KeyboardInterrupt.
void startup_interrupted(const char* module) noexcept;

// While the program's own module starts (its imports of other modules, and the interpreter's
// steps between the import and the program's entry point), a Ctrl-C or a SIGTERM is only noted:
// no KeyboardInterrupt can land in a frame that nothing of the program guards (an import of
// another module, the compile of __main__.py) and print a traceback. QH7_MODULE calls this for
// every module as its library is initialised; only the module that this process runs as its program (see startup_interrupted)
// takes the signals over (SIGINT from the interpreter's handler, SIGTERM from the system's
// default; an ignored one stays ignored). end_startup() gives them back.
void defer_startup_signals(const char* module) noexcept;
// The program's entry point begins: the handlers that were there before come back, and a
// signal noted meanwhile ends the program with "PROGRAM: interrupted while starting" and
// status 130 (143 for SIGTERM). Nothing when nothing was deferred.
void end_startup();
}  // namespace qh7py

// QH7_MODULE(name, m) { ... }: like NB_MODULE, except that an error raised while the module
// starts up reaches the importer as itself (a ValueError stays a ValueError) instead of being
// wrapped in ImportError, so a bad setting read at import time fails the way it reads; a Ctrl-C
// during the start-up of the program's own module ends it as qh7py::startup_interrupted says.
#define QH7_MODULE(name, variable) QH7_MODULE_IMPL(name, variable)
#define QH7_MODULE_IMPL(name, variable)                                                            \
    static void qh7_##name##_exec_impl(nanobind::module_);                                         \
    static bool qh7_##name##_interrupted = false;                                                  \
    static int qh7_##name##_exec(PyObject* m) {                                                    \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                  \
        if (!nanobind::detail::internals) return -1;                                               \
        if (qh7_##name##_interrupted) {                                                            \
            qh7_##name##_interrupted = false;                                                      \
            PyErr_SetNone(PyExc_KeyboardInterrupt);                                                \
            qh7py::startup_interrupted(#name);                                                     \
            return -1;                                                                             \
        }                                                                                          \
        try {                                                                                      \
            qh7_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));                        \
            return 0;                                                                              \
        } catch (nanobind::python_error& e) {                                                      \
            e.restore();                                                                           \
            qh7py::startup_interrupted(#name);                                                     \
        } catch (const std::exception& e) {                                                        \
            PyErr_SetString(PyExc_ImportError, e.what());                                          \
        }                                                                                          \
        return -1;                                                                                 \
    }                                                                                              \
    static PyObject* qh7_##name##_def = nullptr;                                                   \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                           \
    extern "C" PyObject* PyInit_##name(void) {                                                     \
        /* the program's own module notes the signals from here until its entry point runs */      \
        qh7py::defer_startup_signals(#name);                                                       \
        /* a Ctrl-C while the library was loaded is taken now and raised as the module starts, */ \
        /* not in the importer's frames between the two */                                         \
        if (PyErr_CheckSignals() != 0) {                                                           \
            PyErr_Clear();                                                                         \
            qh7_##name##_interrupted = true;                                                       \
        }                                                                                          \
        nanobind::detail::init_singletons();                                                       \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                             \
        if (!qh7_##name##_def)                                                                     \
            qh7_##name##_def =                                                                     \
                NB_CALL(module_new)(#name, nullptr, (void*)qh7_##name##_exec, NB_ABI_MINOR_TAG);   \
        return qh7_##name##_def;                                                                   \
    }                                                                                              \
    void qh7_##name##_exec_impl(nanobind::module_ variable)

namespace qh7py {
// The decoded-size ceiling: sets the module attribute `_MAX_DECODE_OUT` to its default (2^32)
// at module init, and reads it at call time (a non-negative int; TypeError/ValueError otherwise),
// so a caller can lower or raise it between calls. `module` is the module's import name.
void init_max_decode_out(nb::module_& m);
uint64_t max_decode_out(const char* module);
}  // namespace qh7py
