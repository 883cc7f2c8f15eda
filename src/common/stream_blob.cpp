/*
 * Writes and reads the stream blob. serialize compresses every body in parallel into its own slot.
 * It then lays out the count and each name and body in input order on one thread, so the bytes do
 * not depend on the worker count. deserialize walks the same layout and checks each name in its
 * codec before it decompresses the body. A map of views into the input folds repeated names into
 * their first entry.
 */
#include "stream_blob.hpp"
#include <unordered_map>
#include "errors.hpp"
#include "pool.hpp"
#include "utf8.hpp"
#include "varint.hpp"
#include "xz.hpp"

namespace qh7::blob {

const char* codec_name(Names enc) {
    switch (enc) {
        case Names::Ascii: return "ascii";
        case Names::Latin1: return "latin-1";
        case Names::Utf8: return "utf-8";
    }
    // A value outside the three enumerators falls through to here.
    return "";
}

void check_name(std::string_view name, Names enc) {
    if (enc == Names::Utf8) {
        utf8::check_strict(name);
    } else if (enc == Names::Ascii) {
        // Latin-1 needs no check. ASCII reports the first byte at or above 0x80 with the span j to
        // j+1.
        for (size_t j = 0; j < name.size(); ++j)
            if (uint8_t(name[j]) >= 0x80)
                throw UnicodeDecodeError("ascii", std::string(name), j, j + 1, "ordinal not in range(128)");
    }
}

std::string serialize(const std::vector<std::pair<std::string_view, std::string_view>>& streams, uint32_t preset,
                      unsigned workers, std::vector<Sizes>& sizes) {
    std::vector<std::string> bodies(streams.size());
    // Each task writes only its own slot bodies[i], so the threads share no written state.
    parallel_for(streams.size(), workers, [&](size_t i) { bodies[i] = xz::compress(streams[i].second, preset); });
    std::string blob;
    put_varint(blob, streams.size());
    sizes.clear();
    for (size_t i = 0; i < streams.size(); ++i) {
        std::string_view name = streams[i].first;
        put_varint(blob, name.size());
        blob.append(name);
        put_varint(blob, bodies[i].size());
        blob.append(bodies[i]);
        sizes.push_back({std::string(name), streams[i].second.size(), bodies[i].size()});
        // Frees each compressed body once it is appended, so the bodies and the blob are not both
        // held in full.
        std::string().swap(bodies[i]);
    }
    return blob;
}

std::vector<std::pair<std::string, std::string>> deserialize(std::string_view blob, Names enc, DecodeGuard* guard) {
    size_t pos = 0;
    u128 n = get_varint(blob, pos);
    std::vector<std::pair<std::string, std::string>> out;
    std::unordered_map<std::string_view, size_t> index;  // name -> position in `out`
    // Like a slice: the bytes that are there, the position moved by the full length.
    auto take = [&](u128 len) {
        size_t left = blob.size() - pos;
        // The length is clamped to what is left. Example: a 10-byte blob, pos 7 and len 5 give the
        // last 3 bytes and leave pos at 10.
        size_t k = len > left ? left : size_t(len);
        std::string_view r = blob.substr(pos, k);
        pos += k;
        return r;
    };
    // Every entry takes at least two bytes, so a count beyond the blob ends with a truncated varint.
    for (u128 i = 0; i < n; ++i) {
        u128 nl = get_varint(blob, pos);
        std::string_view name = take(nl);
        check_name(name, enc);
        u128 bl = get_varint(blob, pos);
        std::string_view body = take(bl);
        bool over = false;
        // With a guard, the xz ceiling is whatever room the guard has left, and the decoder sets
        // over when the output would pass it. Without one the output is unbounded.
        std::string dec = xz::decompress(body, guard ? guard->room() : UINT64_MAX, guard ? &over : nullptr);
        if (over) guard->fail();
        if (guard) guard->add(dec.size());
        auto it = index.find(name);  // views into `blob`, which outlives the map
        if (it != index.end()) {
            // A repeated name overwrites the earlier bytes at the earlier index and adds no entry.
            out[it->second].second = std::move(dec);
        } else {
            index.emplace(name, out.size());
            out.emplace_back(std::string(name), std::move(dec));
        }
    }
    return out;
}

}  // namespace qh7::blob
