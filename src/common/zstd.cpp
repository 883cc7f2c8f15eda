#include "zstd.hpp"
#include <zstd.h>
#include <memory>
#include "errors.hpp"

namespace qh7::zstd {

std::string compress(std::string_view data, int level) {
    std::string out;
    out.resize(ZSTD_compressBound(data.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) throw RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

bool decompress(std::string_view data, uint64_t limit, std::string& out, bool* over_limit) {
    if (over_limit) *over_limit = false;
    if (data.empty()) return false;
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) throw std::bad_alloc();
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    size_t start = out.size();
    size_t chunk = ZSTD_DStreamOutSize();
    size_t ret = 1;
    while (true) {
        uint64_t produced = out.size() - start;
        if (produced >= limit) {
            // Any further output means the limit is exceeded.
            char probe;
            ZSTD_outBuffer pb{&probe, 1, 0};
            ret = ZSTD_decompressStream(dctx.get(), &pb, &in);
            if (ZSTD_isError(ret)) return false;
            if (pb.pos) {
                if (over_limit) *over_limit = true;
                return false;
            }
            if (in.pos == in.size) return ret == 0;
            continue;
        }
        size_t room = chunk;
        if (room > limit - produced) room = size_t(limit - produced);
        size_t old = out.size();
        out.resize(old + room);
        ZSTD_outBuffer ob{&out[old], room, 0};
        ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
        out.resize(old + ob.pos);
        if (ZSTD_isError(ret)) return false;
        if (chunk < (8u << 20)) chunk *= 2;
        if (in.pos == in.size && ob.pos < room) return ret == 0;
    }
}

}  // namespace qh7::zstd
