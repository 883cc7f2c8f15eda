#include "errors.hpp"
#include <cstring>

namespace qh7 {
OSError::OSError(int e, std::string fn) : Error(std::strerror(e)), err(e), filename(std::move(fn)) {}
}  // namespace qh7
