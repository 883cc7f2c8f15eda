// What the bindings of the servers built on the cold-tier core share.
#pragma once
#include <nanobind/nanobind.h>

#include "py/http_server_py.hpp"

namespace qh7::coldtier::bind {

// f() with the GIL released; an interpreter error met inside (in a call that took the GIL again:
// a rebuild, a step of the pipeline) is raised again as it was.
template <class F>
auto released(F&& f) -> decltype(f()) {
    try {
        nanobind::gil_scoped_release rel;
        return f();
    } catch (const qh7py::PyFailure& e) {
        e.restore();
    }
}

}  // namespace qh7::coldtier::bind
