// A codec's decoder in C++ that its module hands over in a capsule (named NATIVE_FRAME_DECODER,
// the class attribute `_native_decode_to` of its codec), so that the framed restore decodes a frame's stream
// set without the interpreter. `decode` reads the views of the streams named by `names` (in that
// order; an absent stream is empty), hands the output to sink(ctx, piece) piece by piece in
// order and returns 0; or it returns the kind of the error the codec's Python decode raises (1 a
// ValueError, 2 a MemoryError, 3 a RuntimeError) with its message in `error`. Nothing is thrown
// across modules, and the sink must throw nothing either.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qh7py {

struct NativeFrameDecoder {
    const char* const* names;
    size_t count;
    int (*decode)(const std::string_view* streams, uint64_t ceiling, unsigned workers, void* ctx,
                  void (*sink)(void* ctx, std::string&& piece), std::string& error);
};
inline constexpr const char* NATIVE_FRAME_DECODER = "qh7.native_frame_decoder";

}  // namespace qh7py
