// liblzma return codes as the interpreter's lzma module reports them, and the stream's RAII
// holder; shared by the .xz and raw LZMA2 back-ends.
#pragma once
#include <lzma.h>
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

struct Stream {
    lzma_stream s = LZMA_STREAM_INIT;
    ~Stream() { lzma_end(&s); }
};

}  // namespace qh7::lzma_detail
