#pragma once
// Pieces appended to a sink that holds its output in one buffer it grows (grow(n) returns the
// buffer with room for n bytes, the bytes so far kept): the room grows by half again, at least
// 64 KiB, and past `ceiling` only as far as a piece needs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qh7 {

template <class Sink>
class GrowAppender {
public:
    GrowAppender(Sink& sink, uint64_t ceiling) : sink_(sink), ceiling_(ceiling) {}

    void operator()(std::string_view piece) {
        if (size_ + piece.size() > cap_) {
            size_t want = std::max({size_ + piece.size(), cap_ + cap_ / 2, size_t(1) << 16});
            want = size_t(std::max<uint64_t>(std::min<uint64_t>(want, ceiling_), size_ + piece.size()));
            buf_ = sink_.grow(want);
            cap_ = want;
        }
        std::memcpy(buf_ + size_, piece.data(), piece.size());
        size_ += piece.size();
    }
    size_t size() const { return size_; }

private:
    Sink& sink_;
    uint64_t ceiling_;
    char* buf_ = nullptr;
    size_t size_ = 0, cap_ = 0;
};

}  // namespace qh7
