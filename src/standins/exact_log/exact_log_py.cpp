// Bindings of exact_log: the log codec LosslessLog.
#include <nanobind/nanobind.h>
#include "common/pool.hpp"
#include "exact_log.hpp"
#include "py/native_frame.hpp"
#include "py/pyops.hpp"
#include "py/textlist.hpp"
#include "../standin_py.hpp"

namespace nb = nanobind;
using namespace qh7::standin::py;
namespace lc = qh7::logc;

namespace {

struct ExactLogCodec {};

nb::tuple encode_lines(ExactLogCodec&, nb::handle lines, nb::handle trailing_nl) {
    qh7py::TextList tl(lines);
    bool tnl = qh7py::ops::truthy(trailing_nl);
    qh7::standin::Streams out;
    lc::Stats st;
    {
        nb::gil_scoped_release g;
        lc::encode_lines(tl.views, tnl, out, st);
    }
    return nb::make_tuple(streams_dict(out), counts_dict(st.counts()));
}

nb::tuple encode(ExactLogCodec&, nb::handle input_path, nb::handle max_lines) {
    return encode_input<lc::Stats>(input_path, max_lines, qh7::standin::encode_text<lc::Stats, lc::encode_lines>);
}

// A decode's streams (held while it runs), its ceiling and its workers, read in that order.
struct Decode {
    StreamViews held;
    lc::Views v;
    uint64_t ceiling;
    unsigned workers;
    explicit Decode(nb::handle streams)
        : held(streams, true), v(lc::views(held.fetch())), ceiling(qh7py::max_decode_out("exact_log")),
          workers(qh7::env_workers("QH7_DECODE_WORKERS")) {}
};

nb::bytes decode(ExactLogCodec&, nb::handle streams) {
    Decode d(streams);
    std::vector<std::string> pieces;
    {
        nb::gil_scoped_release g;
        pieces = lc::decode_pieces(d.v, d.ceiling, d.workers);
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
        lc::copy_pieces(pieces, at, dst, d.workers);
    }
    return res;
}

// The decode handed to write(piece) piece by piece as the stretches come out, for a caller that
// writes it out (the container's decompress to a file); returns the decoded length.
nb::int_ decode_to(ExactLogCodec&, nb::handle streams, nb::handle write) {
    Decode d(streams);
    uint64_t n;
    {
        nb::gil_scoped_release g;
        n = lc::decode_to(d.v, d.ceiling, d.workers, [&](std::string&& piece) {
            nb::gil_scoped_acquire acq;
            write(qh7py::to_bytes(piece));
        });
    }
    return nb::int_(n);
}

// The decoder handed to the framed restore (see py/native_frame.hpp).
const qh7py::NativeFrameDecoder NATIVE{lc::STREAM_NAMES, 7, lc::decode_frame};

}  // namespace

NB_MODULE(exact_log, m) {
    auto cls = bind_codec<ExactLogCodec>(m, "LosslessLog", encode, decode);
    cls.def("encode_lines", &encode_lines, nb::arg("lines"), nb::arg("trailing_nl").none())
        .def("_decode_to", &decode_to, nb::arg("streams"), nb::arg("write"));
    PyObject* cap = PyCapsule_New(const_cast<qh7py::NativeFrameDecoder*>(&NATIVE), qh7py::NATIVE_FRAME_DECODER, nullptr);
    if (!cap) throw nb::python_error();
    cls.attr("_native_decode_to") = nb::steal(cap);
}
