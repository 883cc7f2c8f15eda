/*
 * Compresses, packs and unpacks the stream bodies of an archive, and adds or splits its integrity
 * trailer. A packed blob is a varint count, then for each stream a varint name length, the name, a
 * back-end byte, a varint body length and the body. settle_items sets the checked flags and says
 * which encoders are needed before pack runs. On reading, unpack_headers checks every length
 * against the buffer before decode_bodies decodes the bodies on the pool. The rest serves the
 * bindings: reading a codec id, reusing an xz body already made, the module's numbers and lazy
 * attributes.
 */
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
#include "format/codec_table.hpp"
#include "format/format_raise.hpp"
#include "qh7_input.hpp"

namespace qh7::pl {

// Any back-end other than stored or zstd goes to xz, so an id this code does not know is
// compressed as xz.
std::string backend_compress(std::string_view data, int64_t backend, const Preset& p) {
    if (backend == B_STORED) return std::string(data);
    if (backend == B_ZSTD) return zstd::compress(data, p.zstd);
    return xz::compress(data, p.xz);
}

// `checked` changes only zstd bodies, which then go through a Compressor's compress_checked; every
// other back-end ignores it.
std::string backend_compress(std::string_view data, int64_t backend, const Preset& p, bool checked) {
    if (checked && backend == B_ZSTD) return zstd::Compressor().compress_checked(data, p.zstd);
    return backend_compress(data, backend, p);
}

std::string backend_decompress(std::string_view data, int64_t backend, uint64_t ceiling) {
    // A stored body is the data itself: nothing is allocated beyond it.
    return decode_stream_body(data, unsigned(backend), ceiling, BodyRules{.stored_ceiling = false});
}

// The same as the cancellable pack with no cancel flag, so every body is compressed to its end.
std::string pack(const std::vector<PackItem>& items, const Preset& p, unsigned workers,
                 std::vector<size_t>* body_lens) {
    return pack(items, p, workers, body_lens, nullptr);
}

std::string pack(const std::vector<PackItem>& items, const Preset& p, unsigned workers,
                 std::vector<size_t>* body_lens, const std::atomic<size_t>* cancel) {
    // Slots stay empty for stored items and for items with a ready body; the writing loop takes
    // those bodies from data or ready instead.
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
    // With 8 workers and three bodies of at least 32 KiB, three threads run; when no body is worth
    // a thread, one runs them all.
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
    // Throwing here means no blob is ever built from skipped or cut-off bodies.
    if (cancel && cancel->load(std::memory_order_relaxed) == 0) throw Cancelled{};
    // An upper bound for reserve(): 10 bytes for the count varint, and 21 per entry for the two
    // length varints and the back-end byte.
    size_t total = 10;
    for (size_t i = 0; i < items.size(); ++i)
        total += items[i].name.size() + 21 +
                 (stored[i] ? items[i].data.size() : items[i].has_ready ? items[i].ready.size() : bodies[i].size());
    std::string out;
    out.reserve(total);
    put_varint(out, items.size());
    if (body_lens) body_lens->clear();
    for (size_t i = 0; i < items.size(); ++i) {
        // Stored wins over ready, and ready over a freshly compressed body, the same order the
        // size estimate above uses.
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

// The stored flag wins whatever the back-end; otherwise the id must fit in a byte, so -1 or 256
// give none, which pack_prepare turns into a ValueError.
std::optional<uint8_t> stream_backend(int64_t backend, bool stored) {
    if (stored) return B_STORED;
    if (backend < 0 || backend > 255) return std::nullopt;
    return uint8_t(backend);
}

// A stored stream named "blocks" marks the encoding as queryable, and then every item, not only
// zstd ones, is flagged checked.
PackNeeds settle_items(std::vector<PackItem>& items, const std::vector<bool>& stored) {
    PackNeeds needs;
    bool queryable = false;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].backend == B_ZSTD) needs.zstd = true;
        else if (items[i].backend != B_STORED) needs.xz = true;
        if (stored[i] && items[i].name == "blocks") queryable = true;
    }
    for (PackItem& it : items) it.checked = queryable;
    return needs;
}

// Unlike pack, the caller makes each body, serially and in item order; body_lens is appended to
// without being cleared first.
std::string pack_with(const std::vector<PackItem>& items, const std::function<std::string(const PackItem&)>& body,
                      std::vector<size_t>* body_lens) {
    std::vector<std::string> bodies;
    bodies.reserve(items.size());
    for (const PackItem& it : items) bodies.push_back(body(it));
    std::string out;
    put_varint(out, items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        put_varint(out, items[i].name.size());
        out.append(items[i].name);
        out.push_back(char(items[i].backend));
        put_varint(out, bodies[i].size());
        out.append(bodies[i]);
        if (body_lens) body_lens->push_back(bodies[i].size());
    }
    return out;
}

// Never throws: a failure is handed back in `failure`, with the entries read before it. The bodies
// are views into `blob`, which must outlive them.
std::vector<PackedEntry> unpack_headers(std::string_view blob, size_t pos, std::exception_ptr& failure) {
    namespace fmt = qh7::format;
    std::vector<PackedEntry> entries;
    // Every length is checked against the whole buffer before it is taken.
    struct Hooks : fmt::Hooks {
        fmt::BufferSource& s;
        std::vector<PackedEntry>& out;
        Hooks(fmt::BufferSource& src, std::vector<PackedEntry>& e) : s(src), out(e) {}
        // A count larger than the whole buffer is refused before any entry is read.
        fmt::Fault count(u128 n) { return n > s.size() ? fmt::Fault::COUNT_OVER : fmt::Fault::NONE; }
        fmt::Fault name_length(u128 L) { return s.position() + L > s.size() ? fmt::Fault::CUT_NAME : fmt::Fault::NONE; }
        fmt::Fault name(const std::string& n) {
            utf8::check_strict(n);
            return fmt::Fault::NONE;
        }
        fmt::Fault entry(fmt::Entry& e) {
            if (s.position() + e.body_len > s.size()) return fmt::Fault::BODY_OVER;
            // The body length was checked just above, so substr and skip stay inside the buffer.
            out.push_back(PackedEntry{e.name, e.backend, s.buf.substr(s.pos, size_t(e.body_len))});
            s.skip(e.body_len);
            return fmt::Fault::NONE;
        }
    };
    try {
        fmt::BufferSource src(blob, pos);
        Hooks h(src, entries);
        fmt::check(fmt::read_directory(src, h), fmt::Door::PIPELINE);
    } catch (...) {
        failure = std::current_exception();
    }
    return entries;
}

// Reads only as far as the directory holds together: STOP ends the read at the first name or body
// that would run past the end. A name reaching exactly the end also stops, since no back-end byte
// could follow it. The names seen go to qcol::missing_in_directory; an empty string means none is
// missing.
std::string directory_fault(std::string_view blob, size_t pos, uint8_t codec_id) {
    namespace fmt = qh7::format;
    // The names the directory gives before anything fails to read (unpack_headers says what).
    struct Hooks : fmt::Hooks {
        fmt::BufferSource& s;
        std::vector<std::string> names;
        explicit Hooks(fmt::BufferSource& src) : s(src) {}
        fmt::Fault name_length(u128 L) { return s.position() + L >= s.size() ? fmt::Fault::STOP : fmt::Fault::NONE; }
        fmt::Fault name(const std::string& n) {
            names.push_back(n);
            return fmt::Fault::NONE;
        }
        fmt::Fault entry(fmt::Entry& e) {
            if (s.position() + e.body_len > s.size()) return fmt::Fault::STOP;
            s.skip(e.body_len);
            return fmt::Fault::NONE;
        }
    };
    fmt::BufferSource src(blob, pos);
    Hooks h(src);
    fmt::read_directory(src, h);
    std::string lost = qcol::missing_in_directory(codec_id, h.names);
    return lost.empty() ? lost : fmt::no_stream(lost);
}

// Errors are kept by index and rethrown in stream order after all bodies have been tried.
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

// Five bytes are needed: four of magic (plain or stream), then the codec-id byte.
std::optional<uint8_t> codec_id_of_head(std::string_view head) {
    if (head.size() >= 5 && (head.substr(0, 4) == MAGIC || head.substr(0, 4) == MAGIC_STREAM)) return uint8_t(head[4]);
    return std::nullopt;
}

// An existing body is reused only for an xz item when xz is needed, the preset it was made with is
// at most 9, and same_stream says that preset and p.xz give the same stream at this data size.
// Otherwise it returns false and pack compresses the body afresh.
bool take_ready(PackItem& item, bool need_xz, const Preset& p, qh7::u128 made_preset, std::string_view body) {
    if (item.backend != B_XZ || !need_xz || made_preset > 9 ||
        !qh7::xz::same_stream(uint32_t(made_preset), p.xz, item.data.size()))
        return false;
    item.has_ready = true;
    item.ready = body;
    return true;
}

const std::vector<ModuleNumber>& module_numbers() {
    static const std::vector<ModuleNumber> NUMBERS{
        {"INTEG_LEN", INTEG_LEN},
        {"RAW_ID", RAW_ID},
        {"_IN_MEMORY_FACTOR", IN_MEMORY_FACTOR},
        {"_SPOOL_LIMIT", SPOOL_LIMIT},
        {"_SPOOL_CHUNK_BYTES", SPOOL_CHUNK_BYTES},
        {"_RAW_MEASURE_BLOCK", RAW_MEASURE_BLOCK},
        {"_RAW_WAIT_FROM", RAW_WAIT_FROM},
        {"B_XZ", B_XZ},
        {"B_ZSTD", B_ZSTD},
        {"B_STORED", B_STORED},
        {"_MAX_BACKEND_OUT", MAX_BACKEND_OUT},
    };
    return NUMBERS;
}

const std::vector<LazyAttr>& lazy_attrs() {
    namespace codecs = qh7::codecs;
    // Built once, in this order: the two varint helpers, each codec bound in qh7, then
    // NotQueryable marked LAZY_MAY_FAIL.
    static const std::vector<LazyAttr> LAZY = [] {
        std::vector<LazyAttr> l{{"encode_varint", "qh7_core", "encode_varint"},
                                {"decode_varint", "exact_ssh", "decode_varint"}};
        for (const codecs::Codec& c : codecs::TABLE)
            if (c.bound_in_qh7) l.push_back({c.cls, c.module, c.cls});
        l.push_back({LAZY_MAY_FAIL, "qh7reader", "NotQueryable"});
        return l;
    }();
    return LAZY;
}

// The trailer holds the SHA-256 of `source`, not of the archive, followed by INTEG_MAGIC.
std::string append_integrity(std::string_view archive, std::string_view source) {
    std::string out;
    out.reserve(archive.size() + INTEG_LEN);
    out.append(archive);
    out.append(sha256_bytes(source));
    out.append(INTEG_MAGIC);
    return out;
}

// Only an input that ends in INTEG_MAGIC and holds at least INTEG_LEN bytes is split. Any other
// input comes back whole, and `digest` is left as it was.
std::string_view split_integrity(std::string_view a, std::string_view* digest) {
    if (a.size() >= INTEG_LEN && a.substr(a.size() - 4) == INTEG_MAGIC) {
        if (digest) *digest = a.substr(a.size() - INTEG_LEN, 32);
        return a.substr(0, a.size() - INTEG_LEN);
    }
    return a;
}

}  // namespace qh7::pl
