#include "http_server_py.hpp"

#include <chrono>
#include <cstring>
#include "common/errors.hpp"
#include "common/stop.hpp"
#include <cxxabi.h>
#include <thread>
#include <nanobind/stl/string.h>
#include "service_stop.hpp"

namespace qh7py {

std::atomic<bool> g_closing{false};
std::atomic<int> g_inside{0};

void register_exit_guard() {
    static bool done = false;
    if (done) return;
    done = true;
    nb::object hook = nb::cpp_function([] {
        g_closing = true;
        nb::gil_scoped_release rel;
        for (int i = 0; i < 1000 && g_inside.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    nb::module_::import_("atexit").attr("register")(hook);
}

PyFailure capture(nb::python_error& e) {
    nb::handle type = e.type(), value = e.value();
    std::string kind = nb::borrow<nb::str>(nb::getattr(type, "__name__")).c_str();
    std::string msg;
    {
        PyObject* s = PyObject_Str(value.ptr());
        if (s) {
            Py_ssize_t n;
            const char* u = PyUnicode_AsUTF8AndSize(s, &n);
            if (u) msg.assign(u, size_t(n));
            else PyErr_Clear();
            Py_DECREF(s);
        } else PyErr_Clear();
    }
    std::string report;
    try {
        nb::object tb = nb::module_::import_("traceback");
        nb::object lines = tb.attr("format_exception")(value);
        nb::object joined = nb::str("").attr("join")(lines);
        report = nb::cast<std::string>(joined);
    } catch (nb::python_error&) {
        report = kind + ": " + msg + "\n";
    }
    PyObject* v = value.ptr();
    Py_INCREF(v);
    std::shared_ptr<PyObject> keep(v, [](PyObject* o) {
        if (Py_IsFinalizing()) return;
        PyGILState_STATE g = PyGILState_Ensure();
        Py_DECREF(o);
        PyGILState_Release(g);
    });
    return PyFailure(std::move(kind), std::move(msg), std::move(report), std::move(keep));
}

void PyFailure::restore() const {
    PyObject* v = exc.get();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(v)), v);
    throw nb::python_error();
}

static void write_stderr(const std::string& text) {
    try {
        nb::module_ sys = nb::module_::import_("sys");
        nb::object err = sys.attr("stderr");
        if (err.is_none()) return;
        err.attr("write")(nb::str(text.data(), text.size()));
        err.attr("flush")();
    } catch (nb::python_error&) {
        PyErr_Clear();
    }
}

namespace {

// The kind of a C++ error of the system as the interpreter would name it.
std::string kind_of(const qh7::Error& e) {
    if (dynamic_cast<const qh7::QH7Error*>(&e)) return "QH7Error";
    if (dynamic_cast<const qh7::UnicodeDecodeError*>(&e)) return "UnicodeError";
    if (dynamic_cast<const qh7::ValueError*>(&e)) return "ValueError";
    if (dynamic_cast<const qh7::TypeError*>(&e)) return "TypeError";
    if (dynamic_cast<const qh7::KeyError*>(&e)) return "KeyError";
    if (dynamic_cast<const qh7::IndexError*>(&e)) return "IndexError";
    if (dynamic_cast<const qh7::OverflowError*>(&e)) return "OverflowError";
    if (dynamic_cast<const qh7::OSError*>(&e)) return "OSError";
    return "RuntimeError";
}

// A text for one log line: control bytes as \xNN, nothing longer than `max` bytes.
std::string one_line(std::string_view s, size_t max = 400) {
    static const char* hex = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        if (o.size() >= max) {
            o += "...";
            break;
        }
        if (c < 0x20 || c == 0x7f) {
            o += "\\x";
            o += hex[c >> 4];
            o += hex[c & 15];
        } else {
            o += char(c);
        }
    }
    return o;
}

}  // namespace

qh7::httpd::ErrorHook report_hook() {
    return [](const qh7::httpd::Failure& f, std::exception_ptr ep) {
        std::string what;
        try {
            std::rethrow_exception(ep);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const PyFailure& e) {
            what = e.kind == "QH7Error" ? "damaged archive: " + e.message : e.kind + ": " + e.message;
        } catch (const qh7::OSError& e) {
            what = "OSError: [Errno " + std::to_string(e.err) + "] " + std::strerror(e.err) +
                   (e.filename.empty() ? "" : ": '" + e.filename + "'");
        } catch (const qh7::QH7Error& e) {
            what = "damaged archive: " + e.message();
        } catch (const qh7::Error& e) {
            what = kind_of(e) + ": " + e.message();
        } catch (const std::exception& e) {
            what = std::string("RuntimeError: ") + e.what();
        } catch (const qh7::Interrupted&) {
            what = "KeyboardInterrupt: the work was stopped";
        } catch (...) {
            what = "RuntimeError: unknown error";
        }
        // work ended by Ctrl-C or SIGTERM is no failure to report: the program says it stops
        if (g_closing.load() || Py_IsFinalizing() || qh7::stop::requested()) return;
        ++g_inside;
        struct Leave {
            ~Leave() { --g_inside; }
        } leave;
        if (g_closing.load()) return;
        GilHold g;
        write_stderr(f.server + ": error: " + one_line(f.method) + " " + one_line(f.target) + " from " + f.host +
                     ":" + std::to_string(f.port) + " failed: " + one_line(what) + "\n");
    };
}

void serve_in_caller(qh7::httpd::Server& srv, double poll_s) {
    bool failed = false;
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    {
        nb::gil_scoped_release rel;
        srv.serve_forever(poll_s, [&] {
            if (Py_IsFinalizing()) return false;
            GilHold g;
            if (PyErr_CheckSignals() != 0) {
                failed = true;  // kept until the GIL is ours for good
                PyErr_Fetch(&t, &v, &tb);
                return false;
            }
            return true;
        });
    }
    if (failed) {
        PyErr_Restore(t, v, tb);
        throw nb::python_error();
    }
}

void wait_for_interrupt() {
    try {
        // A Ctrl-C before the sleep began counts too; so does the stop flag (common/stop.hpp),
        // raised by a signal that reached another thread.
        for (;;) sleep_unless_stopped(3600);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
}

[[noreturn]] void raise_socket_error(const qh7::httpd::SocketError& e) {
    if (e.err < 0) {
        nb::object gai = nb::module_::import_("socket").attr("gaierror");
        PyErr_SetObject(gai.ptr(), nb::make_tuple(e.err, e.what()).ptr());
    } else {
        PyErr_SetObject(PyExc_OSError, nb::make_tuple(e.err, e.what()).ptr());
    }
    throw nb::python_error();
}

}  // namespace qh7py
