// Running ceiling on what a decoder produces. Every codec decoder adds each piece of output
// it is about to build (in checked arithmetic) and stops once the total passes the ceiling,
// so a crafted stream set cannot expand without bound. The ceiling is the module attribute
// `_MAX_DECODE_OUT`, read by the binding at call time (src/py/kit.hpp: max_decode_out).
#pragma once
#include <cstdint>
#include <string>
#include "errors.hpp"

namespace qh7 {

inline constexpr uint64_t DEFAULT_MAX_DECODE_OUT = uint64_t(1) << 32;

class DecodeGuard {
public:
    // `codec` names the codec in the message: "<codec>: decoded size exceeds ceiling".
    DecodeGuard(std::string codec, uint64_t ceiling) : codec_(std::move(codec)), ceiling_(ceiling) {}
    // Account for n more output bytes; throws ValueError past the ceiling.
    void add(uint64_t n) {
        if (n > ceiling_ || total_ > ceiling_ - n) fail();
        total_ += n;
    }
    // Account for count items of size each (checked multiplication).
    void add(uint64_t count, uint64_t size) {
        if (size != 0 && count > (ceiling_ - total_) / size) fail();
        total_ += count * size;
    }
    uint64_t total() const { return total_; }
    uint64_t ceiling() const { return ceiling_; }
    uint64_t room() const { return ceiling_ - total_; }
    [[noreturn]] void fail() const { throw ValueError(codec_ + ": decoded size exceeds ceiling"); }

private:
    std::string codec_;
    uint64_t ceiling_;
    uint64_t total_ = 0;
};

}  // namespace qh7
