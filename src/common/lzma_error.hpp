// liblzma return codes as the interpreter's lzma module reports them, and the stream's RAII
// holder; shared by the .xz and raw LZMA2 back-ends.
#pragma once
#include <lzma.h>
#include <cstdlib>
#include <new>
#include <string>
#include "errors.hpp"

namespace qh7::lzma_detail {

[[noreturn]] inline void raise_lzma(lzma_ret r) {
    switch (r) {
        case LZMA_UNSUPPORTED_CHECK: throw LzmaError("Unsupported integrity check");
        case LZMA_MEM_ERROR: throw std::bad_alloc();
        case LZMA_MEMLIMIT_ERROR: throw LzmaError("Memory usage limit exceeded");
        case LZMA_FORMAT_ERROR: throw LzmaError("Input format not supported by decoder");
        case LZMA_OPTIONS_ERROR: throw LzmaError("Invalid or unsupported options");
        case LZMA_DATA_ERROR: throw LzmaError("Corrupt input data");
        case LZMA_BUF_ERROR: throw LzmaError("Insufficient buffer space");
        case LZMA_PROG_ERROR: throw LzmaError("Internal error");
        default: throw LzmaError("Unrecognized error from liblzma: " + std::to_string(int(r)));
    }
}

// The encoder's hash table is asked for zero-filled. From calloc its pages come lazily: the
// first probe of each reads the kernel's shared zero page and the first store replaces it,
// which in a process with other busy threads flushes the TLB of every core they run on, once a
// page. An encoder over a large input probes nearly all of the table, so there it is cheaper to
// have the table written once up front: with an allocator of our own, liblzma zero-fills what
// it asked for itself, and every page is born writable.
inline void* written_alloc(void*, size_t n, size_t size) {
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    const size_t bytes = n * size;
    return std::malloc(bytes != 0 ? bytes : 1);
}
inline void written_free(void*, void* p) { std::free(p); }
inline const lzma_allocator* written_allocator() {
    static const lzma_allocator a{written_alloc, written_free, nullptr};
    return &a;
}
// Inputs from this size on take the allocator above; a smaller one touches few table pages.
constexpr size_t WRITTEN_TABLE_FROM = size_t(8) << 10;

struct Stream {
    lzma_stream s = LZMA_STREAM_INIT;
    // Readies the stream for an encoder over `input_size` bytes. A large input keeps the tables
    // of an earlier large one (liblzma clears them itself); a small one gets a fresh, lazily
    // zeroed table, since clearing a kept one would touch all of it. (A stream is ended before
    // its allocator changes: liblzma frees with the allocator it allocated with.)
    void for_encoding(size_t input_size) {
        const bool large = input_size >= WRITTEN_TABLE_FROM;
        if (large && s.allocator == written_allocator()) return;
        lzma_end(&s);
        s = LZMA_STREAM_INIT;
        if (large) s.allocator = written_allocator();
    }
    ~Stream() { lzma_end(&s); }
};

}  // namespace qh7::lzma_detail
