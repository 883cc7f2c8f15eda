// The end a command-line step took: the Exit it threw (its line and status), or none where it
// ran through (the command line's C++ tests).
#pragma once
#include <optional>

#include "pipeline/qh7/qh7_cli.hpp"

namespace qh7test {

template <class F>
std::optional<qh7::cli::Exit> exit_of(F f) {
    try {
        f();
    } catch (const qh7::cli::Exit& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace qh7test
