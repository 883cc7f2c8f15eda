/*
 * Decodes one container stream body by its back-end value: 2 is copied as stored, 1 goes to zstd,
 * and any other value goes to xz. Only the first frame is read, and the output is capped at
 * ceiling. Each library status, and a failed allocation, becomes a QH7Error with a fixed text.
 */
#include "stream_body.hpp"
#include <new>
#include "errors.hpp"
#include "xz.hpp"
#include "zstd.hpp"

namespace qh7 {

std::string decode_stream_body(std::string_view body, unsigned backend, uint64_t ceiling, BodyRules rules) {
    if (backend == 2) {
        // With stored_ceiling off, a stored body of any length is returned.
        if (rules.stored_ceiling && body.size() > ceiling) throw QH7Error("stream exceeds decode ceiling");
        return std::string(body);
    }
    std::string out;
    try {
        if (backend == 1) {
            auto r = zstd::decode_first(body, ceiling, out);
            switch (r.status) {
                case zstd::Status::Ok: return out;
                case zstd::Status::OverCeiling: throw QH7Error("zstd output exceeds decode ceiling");
                case zstd::Status::NoMemory: throw QH7Error("corrupt backend stream (MemoryError)");
                // Any other zstd status counts as corruption.
                default: throw QH7Error("corrupt zstd stream");
            }
        }
        auto r = xz::decode_first(body, ceiling, out);
        switch (r.status) {
            case xz::Status::Ok: return out;
            case xz::Status::OverCeiling: throw QH7Error("xz output exceeds decode ceiling");
            case xz::Status::NoMemory: throw QH7Error("corrupt backend stream (MemoryError)");
            case xz::Status::Cut:
                if (rules.cut_is_eof) throw QH7Error("corrupt backend stream (EOFError)");
                // When cut_is_eof is off, a cut xz stream reads like any other damage.
                [[fallthrough]];
            default: throw QH7Error("corrupt backend stream (LZMAError)");
        }
    } catch (const std::bad_alloc&) {
        throw QH7Error("corrupt backend stream (MemoryError)");
    }
}

}  // namespace qh7
