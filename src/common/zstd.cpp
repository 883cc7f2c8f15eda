#include "zstd.hpp"
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
#include <new>
#include <memory>
#include "errors.hpp"
#include "stop.hpp"
#include "cancel.hpp"

namespace qh7::zstd {

namespace {
bool skippable_at(std::string_view d, size_t pos) {
    if (d.size() - pos < 4) return false;
    uint32_t m = uint32_t(uint8_t(d[pos])) | uint32_t(uint8_t(d[pos + 1])) << 8 | uint32_t(uint8_t(d[pos + 2])) << 16 |
                 uint32_t(uint8_t(d[pos + 3])) << 24;
    return (m & 0xFFFFFFF0u) == 0x184D2A50u;
}

size_t next_room(uint64_t produced, uint64_t limit, size_t in_size) {
    uint64_t first = in_size < 512 ? 1024 : in_size < (32u << 10) ? uint64_t(in_size) * 2 : (64u << 10);
    uint64_t room = produced < first ? first : produced;
    if (room > (64u << 20)) room = 64u << 20;
    if (room > limit - produced) room = limit - produced;
    return size_t(room);
}

// The input that one-shot compression takes at once; a longer one goes in pieces of this size
// (into the same frame, byte for byte, as the input is held still and its size is pledged), so
// that a stop asked for meanwhile (common/stop.hpp) is seen between pieces. At the highest
// levels one piece is tens of milliseconds of work: many blocks compressed side by side still
// end together within moments of the stop.
constexpr size_t STOP_STEP = size_t(64) << 10;

// `data` at `level` (with a checksum when `checksum`) into buf, a piece at a time; the number of
// bytes made. The context's parameters are reset before and after. Given up (GivenUp) between
// pieces once `cancel` is raised.
size_t compress_in_pieces(ZSTD_CCtx* c, std::string_view data, int level, bool checksum, char* buf, size_t cap,
                          const std::atomic<bool>* cancel = nullptr) {
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(r) && checksum) r = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(c, ZSTD_c_stableInBuffer, 1);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(c, ZSTD_c_stableOutBuffer, 1);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setPledgedSrcSize(c, data.size());
    if (ZSTD_isError(r)) throw RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(r));
    struct Reset {
        ZSTD_CCtx* c;
        ~Reset() { ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters); }
    } reset{c};
    ZSTD_outBuffer ob{buf, cap, 0};
    ZSTD_inBuffer ib{data.data(), 0, 0};
    while (true) {
        ib.size = data.size() - ib.size > STOP_STEP ? ib.size + STOP_STEP : data.size();
        const bool last = ib.size == data.size();
        r = ZSTD_compressStream2(c, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(r)) throw RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(r));
        if (last && r == 0) return ob.pos;
        qh7::stop::check();
        qh7::check_cancel(cancel);
    }
}
}  // namespace

Compressor::Compressor() : cctx_(ZSTD_createCCtx()) {
    if (!cctx_) throw std::bad_alloc();
}
void Compressor::Free::operator()(void* cctx) const { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx)); }

std::string Compressor::compress(std::string_view data, int level) {
    // The bound is held uninitialised, so only the pages the output reaches are ever touched.
    size_t cap = ZSTD_compressBound(data.size());
    std::unique_ptr<char[]> buf(new char[cap]);
    if (data.size() > STOP_STEP)
        return std::string(buf.get(), compress_in_pieces(static_cast<ZSTD_CCtx*>(cctx_.get()), data, level, false,
                                                         buf.get(), cap));
    size_t n = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(cctx_.get()), buf.get(), cap, data.data(), data.size(), level);
    if (ZSTD_isError(n)) throw RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(n));
    return std::string(buf.get(), n);
}

std::string Compressor::compress_checked(std::string_view data, int level, const std::atomic<bool>* cancel) {
    ZSTD_CCtx* c = static_cast<ZSTD_CCtx*>(cctx_.get());
    qh7::check_cancel(cancel);
    if (data.size() > STOP_STEP) {
        size_t cap = ZSTD_compressBound(data.size());
        std::unique_ptr<char[]> buf(new char[cap]);
        return std::string(buf.get(), compress_in_pieces(c, data, level, true, buf.get(), cap, cancel));
    }
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    if (ZSTD_isError(r)) throw RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(r));
    size_t cap = ZSTD_compressBound(data.size());
    std::unique_ptr<char[]> buf(new char[cap]);
    size_t n = ZSTD_compress2(c, buf.get(), cap, data.data(), data.size());
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);  // compress() starts from the defaults
    if (ZSTD_isError(n)) throw RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(n));
    return std::string(buf.get(), n);
}

std::string compress(std::string_view data, int level) { return Compressor().compress(data, level); }

bool decompress(std::string_view data, uint64_t limit, std::string& out, bool* over_limit) {
    if (over_limit) *over_limit = false;
    if (data.empty()) return false;
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) throw std::bad_alloc();
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    size_t start = out.size();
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
        size_t room = next_room(produced, limit, data.size());
        size_t old = out.size();
        out.resize(old + room);
        ZSTD_outBuffer ob{&out[old], room, 0};
        ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
        out.resize(old + ob.pos);
        if (ZSTD_isError(ret)) return false;
        // 0 means the frame is decoded and flushed whole; with the input used up that is the
        // end, even when the last output filled its buffer exactly (asking the context again
        // would start a new frame and answer "more input needed").
        if (in.pos == in.size && ret == 0) return true;
        if (in.pos == in.size && ob.pos < room) return false;
    }
}



// A result that says why decoding failed.
static FirstResult failed(Status s, std::string m) { return FirstResult{s, 0, std::move(m)}; }

// Finds the first data frame of `data` (skippable frames ahead of it carry no content) and
// makes its decoder: false, with `res` saying why, when there is none, its header is damaged or
// cut, or it declares more than `ceiling`. A declared size is never used to allocate (the
// library checks it against what the frame really holds).
static bool open_first_frame(std::string_view data, uint64_t ceiling, FirstResult& res, size_t& pos,
                             std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>& dctx) {
    auto fail = [&](Status s, std::string m) {
        res.status = s;
        res.message = std::move(m);
        return false;
    };
    pos = 0;
    while (skippable_at(data, pos)) {
        size_t n = ZSTD_findFrameCompressedSize(data.data() + pos, data.size() - pos);
        if (ZSTD_isError(n)) return fail(Status::Cut, ZSTD_getErrorName(n));
        pos += n;
    }
    if (pos >= data.size()) return fail(Status::Cut, "no frame");
    ZSTD_frameHeader fh;
    size_t hr = ZSTD_getFrameHeader(&fh, data.data() + pos, data.size() - pos);
    if (ZSTD_isError(hr)) return fail(Status::Damaged, ZSTD_getErrorName(hr));
    if (hr > 0) return fail(Status::Cut, "frame header cut short");
    if (fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && fh.frameContentSize > ceiling)
        return fail(Status::OverCeiling, {});
    dctx.reset(ZSTD_createDCtx());
    if (!dctx) return fail(Status::NoMemory, "out of memory");
    return true;
}

FirstResult decode_first(std::string_view data, uint64_t ceiling, std::string& out) {
    FirstResult res{Status::Ok, 0, {}};
    size_t pos = 0;
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(nullptr, ZSTD_freeDCtx);
    if (!open_first_frame(data, ceiling, res, pos, dctx)) return res;
    ZSTD_inBuffer in{data.data() + pos, data.size() - pos, 0};
    size_t start = out.size();
    try {
        while (true) {
            uint64_t produced = out.size() - start;
            size_t ret;
            if (produced >= ceiling) {
                char probe;
                ZSTD_outBuffer pb{&probe, 1, 0};
                ret = ZSTD_decompressStream(dctx.get(), &pb, &in);
                if (ZSTD_isError(ret)) break;
                if (pb.pos) return failed(Status::OverCeiling, {});
                if (ret == 0) {
                    res.used = pos + in.pos;
                    return res;
                }
                if (in.pos == in.size) return failed(Status::Cut, "frame cut short");
                continue;
            }
            size_t room = next_room(produced, ceiling, data.size());
            size_t old = out.size();
            out.resize(old + room);
            ZSTD_outBuffer ob{&out[old], room, 0};
            ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
            out.resize(old + ob.pos);
            if (ZSTD_isError(ret)) {
                if (ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation)
                    return failed(Status::NoMemory, ZSTD_getErrorName(ret));
                return failed(Status::Damaged, ZSTD_getErrorName(ret));
            }
            if (ret == 0) {
                res.used = pos + in.pos;
                return res;
            }
            if (in.pos == in.size && ob.pos < room) return failed(Status::Cut, "frame cut short");
        }
    } catch (const std::bad_alloc&) {
        return failed(Status::NoMemory, "out of memory");
    }
    return failed(Status::Damaged, "corrupted block");
}

FirstResult decode_first_to(std::string_view data, uint64_t ceiling,
                            const std::function<void(std::string_view)>& sink) {
    FirstResult res{Status::Ok, 0, {}};
    size_t pos = 0;
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(nullptr, ZSTD_freeDCtx);
    if (!open_first_frame(data, ceiling, res, pos, dctx)) return res;
    std::unique_ptr<char[]> buf;
    constexpr size_t piece = size_t(1) << 20;
    try {
        buf.reset(new char[piece]);
    } catch (const std::bad_alloc&) {
        return failed(Status::NoMemory, "out of memory");
    }
    ZSTD_inBuffer in{data.data() + pos, data.size() - pos, 0};
    uint64_t produced = 0;
    while (true) {
        ZSTD_outBuffer ob{buf.get(), piece, 0};
        size_t ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
        if (ZSTD_isError(ret)) {
            if (ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation)
                return failed(Status::NoMemory, ZSTD_getErrorName(ret));
            return failed(Status::Damaged, ZSTD_getErrorName(ret));
        }
        if (ob.pos > ceiling - produced) return failed(Status::OverCeiling, {});
        produced += ob.pos;
        if (ob.pos) sink(std::string_view(buf.get(), ob.pos));
        if (ret == 0) {
            res.used = pos + in.pos;
            return res;
        }
        if (in.pos == in.size && ob.pos < piece) return failed(Status::Cut, "frame cut short");
    }
}

}  // namespace qh7::zstd
