// Bindings of exact_log: the log codec LosslessLog.
#include <nanobind/nanobind.h>
#include <cstring>
#include <exception>
#include <new>
#include "common/lines.hpp"
#include "common/pool.hpp"
#include "exact_log.hpp"
#include "py/binding_kit.hpp"
#include "py/native_frame.hpp"
#include "../standin_py.hpp"

namespace nb = nanobind;
using namespace qh7::standin::py;
namespace lc = qh7::logc;

namespace {

struct ExactLogCodec {};

nb::dict stats_dict(const lc::Stats& s) {
    nb::dict d;
    d["lines"] = nb::int_(s.lines);
    d["templates"] = nb::int_(s.templates);
    d["digit_runs"] = nb::int_(s.digit_runs);
    d["variables"] = nb::int_(s.variables);
    return d;
}

nb::tuple encode_lines(ExactLogCodec&, nb::handle lines, nb::handle trailing_nl) {
    TextList tl(lines);
    bool tnl = truth(trailing_nl);
    qh7::standin::Streams out;
    lc::Stats st;
    {
        nb::gil_scoped_release g;
        lc::encode_lines(tl.views, tnl, out, st);
    }
    return nb::make_tuple(streams_dict(out), stats_dict(st));
}

nb::tuple encode(ExactLogCodec&, nb::handle input_path, nb::handle max_lines) {
    Input in = read_input(input_path, max_lines);
    qh7::standin::Streams out;
    lc::Stats st;
    {
        nb::gil_scoped_release g;
        bool tnl;
        auto ls = qh7::lines::split_lines(in.src(), tnl);
        lc::encode_lines(ls, tnl, out, st);
    }
    return nb::make_tuple(streams_dict(out), stats_dict(st), qh7py::to_bytes(in.src()));
}

nb::bytes decode(ExactLogCodec&, nb::handle streams) {
    StreamSnap s;
    for (const char* name : lc::STREAM_NAMES) s.add(streams, name);
    uint64_t ceiling = qh7py::max_decode_out("exact_log");
    lc::Views v{s[0], s[1], s[2], s[3], s[4], s[5], s[6]};
    const unsigned workers = qh7::env_workers("QH7_DECODE_WORKERS");
    std::vector<std::string> pieces;
    {
        nb::gil_scoped_release g;
        pieces = lc::decode_pieces(v, ceiling, workers);
    }
    if (pieces.size() == 1) return qh7py::to_bytes(pieces[0]);
    // The pieces go straight into the result, copied side by side without the GIL (nothing
    // else can see the new object yet).
    const std::vector<size_t> at = lc::piece_offsets(pieces);
    PyObject* r = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(at.back()));
    if (!r) throw nb::python_error();
    nb::bytes res = nb::steal<nb::bytes>(r);
    char* dst = PyBytes_AS_STRING(r);
    {
        nb::gil_scoped_release g;
        lc::copy_pieces(pieces, at, dst, workers);
    }
    return res;
}

// The decode handed to write(piece) piece by piece as the stretches come out, for a caller that
// writes it out (the container's decompress to a file); returns the decoded length.
nb::int_ decode_to(ExactLogCodec&, nb::handle streams, nb::handle write) {
    StreamSnap s;
    for (const char* name : lc::STREAM_NAMES) s.add(streams, name);
    uint64_t ceiling = qh7py::max_decode_out("exact_log");
    lc::Views v{s[0], s[1], s[2], s[3], s[4], s[5], s[6]};
    const unsigned workers = qh7::env_workers("QH7_DECODE_WORKERS");
    uint64_t n;
    {
        nb::gil_scoped_release g;
        n = lc::decode_to(v, ceiling, workers, [&](std::string&& piece) {
            nb::gil_scoped_acquire acq;
            write(qh7py::to_bytes(piece));
        });
    }
    return nb::int_(n);
}

// The decoder handed to the framed restore (see py/native_frame.hpp).

int native_decode_to(const std::string_view* s, uint64_t ceiling, unsigned workers, void* ctx,
                     void (*sink)(void*, std::string&&), std::string& error) {
    try {
        lc::decode_to(lc::views_of(s), ceiling, workers, [&](std::string&& piece) { sink(ctx, std::move(piece)); });
        return 0;
    } catch (const qh7::ValueError& e) {
        error = e.what();
        return 1;
    } catch (const std::bad_alloc&) {
        error.clear();
        return 2;
    } catch (const std::exception& e) {
        error = e.what();
        return 3;
    }
}

const qh7py::NativeFrameDecoder NATIVE{lc::STREAM_NAMES, 7, native_decode_to};

}  // namespace

NB_MODULE(exact_log, m) {
    qh7py::install(m);
    qh7py::init_max_decode_out(m);
    auto cls = nb::class_<ExactLogCodec>(m, "LosslessLog");
    cls
        .def(nb::init<>())
        .def("encode", &encode, nb::arg("input_path"), nb::arg("max_lines").none() = nb::none())
        .def("encode_lines", &encode_lines, nb::arg("lines"), nb::arg("trailing_nl").none())
        .def("decode", &decode, nb::arg("streams"))
        .def("_decode_to", &decode_to, nb::arg("streams"), nb::arg("write"));
    PyObject* cap = PyCapsule_New(const_cast<qh7py::NativeFrameDecoder*>(&NATIVE), qh7py::NATIVE_FRAME_DECODER, nullptr);
    if (!cap) throw nb::python_error();
    cls.attr("_native_decode_to") = nb::steal(cap);
}
