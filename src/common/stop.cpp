/*
 * The extension's own stop flags, which g_flags points to first.
 */
#include "stop.hpp"

namespace qh7::stop {
namespace {
Flags own;
}
Flags* g_flags = &own;
}  // namespace qh7::stop
