/*
 * Builds error texts: OSError's message is strerror of its errno, and UnicodeDecodeError::text()
 * names the codec, the position and the reason.
 */
#include "errors.hpp"
#include <cstdio>
#include <cstring>

namespace qh7 {
OSError::OSError(int e, std::string fn) : Error(std::strerror(e)), err(e), filename(std::move(fn)) {}

std::string UnicodeDecodeError::text() const {
    char head[160];
    // A single byte inside the object shows its hex value; any other span shows positions start to
    // end-1.
    if (end - start == 1 && start < object.size())
        std::snprintf(head, sizeof head, "'%s' codec can't decode byte 0x%02x in position %zu: ", encoding.c_str(),
                      unsigned(uint8_t(object[start])), start);
    else
        std::snprintf(head, sizeof head, "'%s' codec can't decode bytes in position %zu-%zu: ", encoding.c_str(), start,
                      end - 1);
    return head + reason;
}
}  // namespace qh7
