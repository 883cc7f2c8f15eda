// URL ingest's binding: the response object the streaming compressor consumes (lines, read,
// close, headers.get) over the download body of qh7_fetch.hpp, the codec inference from a URL
// and its response, and the fetch handler's steps.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include "common/errors.hpp"
#include "common/workfile.hpp"
#include "common/http_client.hpp"
#include "py/binding_kit.hpp"
#include "qh7_cli_internal_py.hpp"
#include "qh7_fetch.hpp"

namespace nb = nanobind;
namespace http = qh7::http;
using qh7py::print;
using qh7py::print_err;

namespace qh7cli {

namespace {

using Body = qh7::fetch::Body;

// Turns a transfer failure into a Python OSError carrying the failure's message; it never returns,
// so the catch blocks that call it need no value of their own afterwards.
[[noreturn]] void raise_transfer(const http::Failure& f) { qh7py::raise_from(PyExc_OSError, f.message()); }

// The response's header list as received; Python reaches it as `_FetchHeaders` through `get` and
// `items`.
struct Qh7FetchHeaders {
    http::Headers items;
};

// The open response, its body shared by the Python object and any read in progress.
struct Qh7FetchResponse {
    // Null once `close_py` has moved it out, which is how every later `body_of` tells the response
    // is closed.
    std::shared_ptr<Body> body;
    // Status, final URL and headers are copied out of the HTTP response at open, before it moves
    // into the Body, so they stay readable after close.
    long status = 0;
    std::string url;
    Qh7FetchHeaders headers;
};

// Returns its own copy of the shared pointer, so the Body outlives a `close` made while the lock
// is released for a read. A closed response raises ValueError, as a closed Python file does.
std::shared_ptr<Body> body_of(Qh7FetchResponse& r) {
    if (!r.body) qh7py::raise_from(PyExc_ValueError, "I/O operation on closed response");
    return r.body;
}

// Puts the next line, as bytes, in `result` and returns false at the end of the body. A line
// already whole in the buffer is copied out at once; otherwise the read waits with the lock
// released. A transfer failure becomes OSError.
bool line_of(Qh7FetchResponse& r, nb::object& result) {
    std::shared_ptr<Body> b = body_of(r);
    // under the interpreter lock when a whole line is already buffered
    if (b->buffered_line([&](std::string_view l) { result = qh7py::to_bytes(l); })) return true;
    std::string line;
    bool got = false;
    try {
        // The wait fills only the local `line`, so no Python object is touched while other threads
        // hold the lock.
        nb::gil_scoped_release rel;
        got = b->line(line);
    } catch (const http::Failure& f) {
        raise_transfer(f);
    }
    if (!got) return false;
    result = qh7py::to_bytes(line);
    return true;
}

// `__next__`: the end of the body becomes StopIteration, which ends a `for` loop over the
// response.
nb::object next_line(Qh7FetchResponse& r) {
    nb::object out;
    if (!line_of(r, out)) throw nb::stop_iteration();
    return out;
}

// A `size` of None is passed to `Body::read` as -1; the read itself runs with the lock released,
// and its failures become OSError.
nb::bytes read_py(Qh7FetchResponse& r, std::optional<long long> size) {
    std::shared_ptr<Body> b = body_of(r);
    std::string out;
    try {
        nb::gil_scoped_release rel;
        out = b->read(size.value_or(-1));
    } catch (const http::Failure& f) {
        raise_transfer(f);
    }
    return qh7py::to_bytes(out);
}

// The pointer is moved out first, so the response counts as closed from that moment and a second
// close returns at once. A read still running elsewhere keeps its own copy of the Body alive until
// it ends.
void close_py(Qh7FetchResponse& r) {
    std::shared_ptr<Body> b = std::move(r.body);
    if (!b) return;
    nb::gil_scoped_release rel;
    b->close();
}

// The name goes through `str()` and `fetch::header_value`; a value found becomes a latin-1 str,
// otherwise `dflt` is returned as given (None unless the caller passes one).
nb::object header_get(const Qh7FetchHeaders& h, nb::handle name, nb::handle dflt) {
    std::optional<std::string> v = qh7::fetch::header_value(h.items, qh7py::utf8_of(nb::str(name)));
    return v ? nb::object(qh7py::latin1_str(*v)) : nb::borrow(dflt);
}

// ---- the handler ---------------------------------------------------------------------------------

nb::object infer_domain(nb::handle url, nb::handle resp) {
    // The Content-Type is asked through the Python-level `resp.headers.get`, so any response-like
    // object works here. A missing or empty header becomes "".
    std::string u = text(url);
    nb::object ct = resp.attr("headers").attr("get")("Content-Type");
    std::string type = ct.is_none() || !truthy(ct) ? std::string() : text(ct);
    std::optional<std::string> dom = qh7::fetch::infer_domain(u, type);
    if (!dom) return nb::none();
    return nb::str(dom->data(), dom->size());
}

// `range` is a start offset with an optional end. The open, which may wait on the network, runs
// with the lock released. The Response is moved into a shared Body, and the Python object takes
// ownership of the new response.
nb::object open_response(const std::string& url, long timeout = 60,
                         std::optional<std::pair<uint64_t, std::optional<uint64_t>>> range = std::nullopt) {
    const http::Request rq = qh7::fetch::request(url, timeout, range);
    std::unique_ptr<http::Response> resp;
    {
        nb::gil_scoped_release rel;
        resp = http::Response::open(rq);
    }
    auto obj = std::make_unique<Qh7FetchResponse>();
    obj->status = resp->status();
    obj->url = resp->url();
    obj->headers.items = resp->headers();
    obj->body = std::make_shared<Body>(std::move(resp));
    return nb::cast(obj.release(), nb::rv_policy::take_ownership);
}

// The `qh7 fetch` handler. A malformed request becomes ValueError; any other failure to open
// prints one error line and gives status 1. Otherwise it hands `fetch::fetch_command` steps that
// look up the module's operations by name when called, and returns that command's status.
nb::object cli_fetch(nb::handle url, nb::handle output, nb::handle domain, nb::handle preset, nb::handle chunk_lines,
                     nb::handle delim, nb::handle backend, nb::handle force_buffer) {
    std::string u = text(url);
    nb::object resp;
    try {
        resp = open_response(u);
    } catch (const http::BadRequest& e) {
        qh7py::raise_from(PyExc_ValueError, e.message());
    } catch (const http::Failure& f) {
        print_err("error: could not open " + u + " (" + f.kind + ": " + f.message() + ")");
        return nb::int_(1);
    }
    // The same Body the Python response wraps, so `fetch_command` and the compressor reading
    // through `resp` read from one stream.
    std::shared_ptr<Body> body = nb::cast<Qh7FetchResponse&>(resp).body;
    qh7::fetch::FetchSteps s;
    s.print = [](const std::string& l) { print(l); };
    s.print_err = [](const std::string& l) { print_err(l); };
    s.unlocked = [](const std::function<void()>& f) {
        nb::gil_scoped_release rel;
        f();
    };
    // Goes through the module's `_infer_fetch_domain` attribute rather than calling `infer_domain`
    // directly, so a replacement of that attribute is used.
    s.infer_domain = [&]() -> std::optional<std::string> {
        nb::object d = qattr("_infer_fetch_domain")(url, resp);
        return d.is_none() ? std::nullopt : std::optional<std::string>(text(d));
    };
    // `PySequence_Contains` gives 1, 0 or -1; only 1 counts as streamable.
    s.streamable = [](const std::string& d) { return PySequence_Contains(qattr("STREAMABLE").ptr(), qh7py::utf8_str(d).ptr()) == 1; };
    // The open response itself is the compressor's input, read through its `lines` and `read`;
    // quoting is passed as false.
    s.compress_stream = [&](const std::string& d, const std::string& label) {
        call(qattr("compress_stream"), {qh7py::utf8_str(d), resp, output, preset, chunk_lines, delim, nb::bool_(false), backend},
             {{"label", qh7py::utf8_str(label)}});
    };
    // Rethrows the exception in flight to tell whether it came from the interpreter, so it must be
    // called inside a catch.
    s.interpreter_error = [] {
        try {
            throw;
        } catch (nb::python_error&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    // Any Python error raised by closing the response is dropped.
    s.close = [&] {
        try {
            resp.attr("close")();
        } catch (nb::python_error&) {
        }
    };
    // Picks a codec for the spilled download under the "size" policy; a second item that is None
    // or falsy becomes no value.
    s.auto_select = [](const std::string& spill) {
        nb::object pick = qattr("auto_select")(qh7py::utf8_str(spill), "size");
        nb::object d = pick[1];
        return std::make_pair(text(pick[0]), d.is_none() || !truthy(d) ? std::nullopt : std::optional<std::string>(text(d)));
    };
    // Compresses from the spill file; the two Nones fill the positional places between the preset
    // and the delimiter.
    s.compress = [&](const std::string& d, const std::string& spill, const std::string& dl) {
        nb::object none = nb::none();
        call(qattr("compress"), {qh7py::utf8_str(d), qh7py::utf8_str(spill), output, preset, none, none,
                                 qh7py::utf8_str(dl), nb::bool_(false), backend});
    };
    // A `domain` of None reaches `fetch_command` as no value, and an output of "-" goes through
    // `path_of` like any other path.
    const int status = qh7::fetch::fetch_command(u, qh7py::path_of(output), domain.is_none() ? std::nullopt : std::optional<std::string>(text(domain)), qh7py::utf8_of(delim),
                                                 truthy(force_buffer), *body, s);
    return nb::int_(status);
}

}  // namespace

// Registers the response and header types and the fetch functions on the module passed in.
void register_fetch(nb::module_& m) {
    // `items` returns a list of (name, value) tuples, both decoded as latin-1.
    nb::class_<Qh7FetchHeaders>(m, "_FetchHeaders")
        .def("get", &header_get, nb::arg("name"), nb::arg("default").none() = nb::none())
        .def("items", [](const Qh7FetchHeaders& h) {
            nb::list l;
            for (auto& [k, v] : h.items) l.append(nb::make_tuple(qh7py::latin1_str(k), qh7py::latin1_str(v)));
            return l;
        });
    // The file-like face of a download: iteration yields lines, `readline` gives b"" at the end as
    // a Python file does, and `with` closes it on exit.
    nb::class_<Qh7FetchResponse>(m, "_FetchResponse")
        .def_ro("status", &Qh7FetchResponse::status)
        .def_prop_ro("url", [](Qh7FetchResponse& r) { return r.url; })
        .def_prop_ro("headers", [](Qh7FetchResponse& r) { return r.headers; })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &next_line)
        .def("readline", [](Qh7FetchResponse& r) {
            nb::object out;
            return line_of(r, out) ? out : nb::object(nb::bytes("", 0));
        })
        .def("read", &read_py, nb::arg("size").none() = nb::none())
        .def("close", &close_py)
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", [](Qh7FetchResponse& r, nb::args) { close_py(r); });
    // Unlike `cli_fetch`, which prints its one line and returns status 1, this raises: ValueError
    // for a malformed request, and OSError with the failure's kind in front of its message for
    // anything else.
    m.def("_open_url", [](nb::handle url, long timeout, std::optional<std::pair<uint64_t, std::optional<uint64_t>>> range) {
        try {
            return open_response(text(url), timeout, range);
        } catch (const http::BadRequest& e) {
            qh7py::raise_from(PyExc_ValueError, e.message());
        } catch (const http::Failure& f) {
            qh7py::raise_from(PyExc_OSError, f.kind + ": " + f.message());
        }
    }, nb::arg("url"), nb::arg("timeout") = 60, nb::arg("range").none() = nb::none());
    m.def("_infer_fetch_domain", &infer_domain, nb::arg("url"), nb::arg("resp"));
    m.def("_cli_fetch", &cli_fetch, nb::arg("url"), nb::arg("output"), nb::arg("domain"), nb::arg("preset"),
          nb::arg("chunk_lines"), nb::arg("delim"), nb::arg("backend"), nb::arg("force_buffer"));
}

}  // namespace qh7cli
