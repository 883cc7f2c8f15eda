#include "qh7.hpp"
#include <algorithm>
#include <new>
#include "common/stream_body.hpp"
#include "common/errors.hpp"
#include "common/pool.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"
#include "codecs/exact_qcolumnar/qcol_core.hpp"

namespace qh7::pl {

std::string backend_compress(std::string_view data, int64_t backend, const Preset& p) {
    if (backend == B_STORED) return std::string(data);
    if (backend == B_ZSTD) return zstd::compress(data, p.zstd);
    return xz::compress(data, p.xz);
}

std::string backend_compress(std::string_view data, int64_t backend, const Preset& p, bool checked) {
    if (checked && backend == B_ZSTD) return zstd::Compressor().compress_checked(data, p.zstd);
    return backend_compress(data, backend, p);
}

std::string backend_decompress(std::string_view data, int64_t backend, uint64_t ceiling) {
    // A stored body is the data itself: nothing is allocated beyond it.
    return decode_stream_body(data, unsigned(backend), ceiling, BodyRules{.stored_ceiling = false});
}

std::string pack(const std::vector<PackItem>& items, const Preset& p, unsigned workers,
                 std::vector<size_t>* body_lens) {
    return pack(items, p, workers, body_lens, nullptr);
}

std::string pack(const std::vector<PackItem>& items, const Preset& p, unsigned workers,
                 std::vector<size_t>* body_lens, const std::atomic<size_t>* cancel) {
    std::vector<std::string> bodies(items.size());
    std::vector<uint8_t> stored(items.size());
    for (size_t i = 0; i < items.size(); ++i) stored[i] = items[i].backend == B_STORED;
    // The largest bodies start first (the largest sets the time). An encoder's tables follow
    // its body's size, so the bodies are spread over the workers, a thread for each body
    // worth one (at least 32 KiB: a smaller one is made in less time than a thread takes to
    // start); the smaller ones follow the larger on their threads.
    std::vector<size_t> order;
    for (size_t i = 0; i < items.size(); ++i)
        if (!stored[i] && !items[i].has_ready) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return items[a].data.size() > items[b].data.size(); });
    const size_t WORTH_A_THREAD = size_t(32) << 10;
    unsigned worth = 0;
    for (size_t i : order)
        if (items[i].data.size() >= WORTH_A_THREAD) ++worth;
    parallel_for(order.size(), std::max(1u, std::min(workers, worth)), [&](size_t k) {
        size_t i = order[k];
        if (!cancel) {
            bodies[i] = backend_compress(items[i].data, items[i].backend, p, items[i].checked);
            return;
        }
        // (The cancel reads as a stop: an xz body under way is given up at its next output.)
        if (cancel->load(std::memory_order_relaxed) == 0) return;
        if (items[i].backend == B_XZ)
            xz::Compressor().compress_upto(items[i].data, p.xz, *cancel, bodies[i]);
        else
            bodies[i] = backend_compress(items[i].data, items[i].backend, p, items[i].checked);
    });
    if (cancel && cancel->load(std::memory_order_relaxed) == 0) throw Cancelled{};
    size_t total = 10;
    for (size_t i = 0; i < items.size(); ++i)
        total += items[i].name.size() + 21 +
                 (stored[i] ? items[i].data.size() : items[i].has_ready ? items[i].ready.size() : bodies[i].size());
    std::string out;
    out.reserve(total);
    put_varint(out, items.size());
    if (body_lens) body_lens->clear();
    for (size_t i = 0; i < items.size(); ++i) {
        std::string_view body = stored[i]             ? items[i].data
                                : items[i].has_ready ? items[i].ready
                                                     : std::string_view(bodies[i]);
        put_varint(out, items[i].name.size());
        out.append(items[i].name);
        out.push_back(char(items[i].backend));
        put_varint(out, body.size());
        out.append(body);
        if (body_lens) body_lens->push_back(body.size());
    }
    return out;
}

std::vector<PackedEntry> unpack_headers(std::string_view blob, size_t pos, std::exception_ptr& failure) {
    std::vector<PackedEntry> entries;
    const u128 len = blob.size();
    try {
        if (pos > blob.size()) throw ValueError("truncated varint");
        u128 n = get_varint(blob, pos);
        if (n > len) throw QH7Error("stream count exceeds input size");
        for (u128 k = 0; k < n; ++k) {
            u128 L = get_varint(blob, pos);
            if (u128(pos) + L > len) throw QH7Error("stream name out of range");
            std::string_view name = blob.substr(pos, size_t(L));
            utf8::check_strict(name);
            pos += size_t(L);
            if (pos >= blob.size()) throw QH7Error("truncated stream header");
            uint8_t backend = uint8_t(blob[pos++]);
            u128 B = get_varint(blob, pos);
            if (u128(pos) + B > len) throw QH7Error("stream body out of range");
            entries.push_back(PackedEntry{std::string(name), backend, blob.substr(pos, size_t(B))});
            pos += size_t(B);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    return entries;
}

std::string directory_fault(std::string_view blob, size_t pos, uint8_t codec_id) {
    std::vector<std::string> names;
    try {
        u128 n = get_varint(blob, pos);
        for (u128 k = 0; k < n && pos < blob.size(); ++k) {
            u128 L = get_varint(blob, pos);
            if (u128(pos) + L >= blob.size()) break;
            names.emplace_back(blob.substr(pos, size_t(L)));
            pos += size_t(L) + 1;
            u128 B = get_varint(blob, pos);
            if (u128(pos) + B > blob.size()) break;
            pos += size_t(B);
        }
    } catch (...) {
        // a header that does not read: unpack_headers says so
    }
    std::string lost = qcol::missing_in_directory(codec_id, names);
    return lost.empty() ? lost : "damaged archive: no " + lost + " stream";
}

std::vector<std::string> decode_bodies(const std::vector<PackedEntry>& entries, uint64_t ceiling, unsigned workers) {
    std::vector<std::string> out(entries.size());
    std::vector<std::exception_ptr> errs(entries.size());
    // Every body is tried, so the failure reported is the first in stream order whatever the
    // pool size.
    parallel_for(entries.size(), workers, [&](size_t i) {
        try {
            out[i] = backend_decompress(entries[i].body, entries[i].backend, ceiling);
        } catch (...) {
            errs[i] = std::current_exception();
        }
    });
    for (auto& e : errs)
        if (e) std::rethrow_exception(e);
    return out;
}

std::string append_integrity(std::string_view archive, std::string_view source) {
    std::string out;
    out.reserve(archive.size() + INTEG_LEN);
    out.append(archive);
    out.append(sha256_bytes(source));
    out.append(INTEG_MAGIC);
    return out;
}

std::string_view split_integrity(std::string_view a, std::string_view* digest) {
    if (a.size() >= INTEG_LEN && a.substr(a.size() - 4) == INTEG_MAGIC) {
        if (digest) *digest = a.substr(a.size() - INTEG_LEN, 32);
        return a.substr(0, a.size() - INTEG_LEN);
    }
    return a;
}

}  // namespace qh7::pl
