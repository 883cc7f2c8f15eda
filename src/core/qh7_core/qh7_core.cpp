/*
 * Writes and reads the component file and the encodings that feed it: field lookup, four-byte
 * little-endian integers, LEB128 varints and zigzag for numbers of any size, and the report lines
 * of the adapter framework. build_component_file and parse_component_file mirror one layout: the
 * magic, a u32 count, then for each component a u32 name length, the name, a u32 compressed
 * length, the xz bytes and a u32 raw size, all little-endian. Parsing decodes each stream as soon
 * as its record is read and charges the output to the caller's DecodeGuard. results_table pulls
 * every value through its callbacks, so each value is read only when its line is written.
 */
#include "qh7_core.hpp"
#include <bit>
#include "common/errors.hpp"
#include "common/textfmt.hpp"
#include "common/utf8.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"

namespace qh7::core {

// The index found in FIELD_NAMES is cast straight to Field, so the array must list the names in
// the enum's order.
std::optional<Field> field_of(std::string_view name) {
    for (size_t i = 0; i < FIELD_NAMES.size(); ++i)
        if (FIELD_NAMES[i] == name) return Field(i);
    return std::nullopt;
}

// Only DELTA_INT maps to "_delta_key"; every other field, in practice TIMESTAMP_DELTA, maps to
// "_ts_key".
std::string_view delta_slot(Field f) { return f == Field::DELTA_INT ? "_delta_key" : "_ts_key"; }

// The range check runs before anything is appended, so a refused value leaves `out` unchanged.
// Bytes are written low byte first, so 0x01020304 becomes 04 03 02 01.
void put_u32(std::string& out, uint64_t v) {
    if (v > 0xFFFFFFFFull) throw StructError("'I' format requires 0 <= number <= 4294967295");
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

void put_varint_le(std::string& out, std::string_view le) {
    size_t n = le.size();
    while (n > 0 && le[n - 1] == 0) --n;  // high zero bytes write nothing
    // Counts the significant bits: the full bytes below the top one, plus the width of the top
    // byte. For 300 (2C 01) this is 8 + 1 = 9 bits.
    const size_t bits = n ? (n - 1) * 8 + std::bit_width(unsigned(uint8_t(le[n - 1]))) : 0;
    size_t at = 0;
    // For 300, bits 0..6 give 0x2C, sent with the continuation bit as 0xAC; bits 7..8 give 0x02,
    // which is the last byte. For zero, bits is 0 and the loop still writes one 0x00 byte.
    do {  // seven bits a byte, low first; the high bit says more follow
        unsigned group = 0;
        for (size_t b = 0; b < 7 && at + b < bits; ++b) group |= ((uint8_t(le[(at + b) / 8]) >> ((at + b) % 8)) & 1u) << b;
        at += 7;
        out.push_back(char(group | (at < bits ? 0x80 : 0)));
    } while (at < bits);
}

// Shifts the whole byte string left by one, carrying each byte's top bit into the next, and
// inverts every byte when the input is negative. Example: -1 (FF) gives 01 00, which is 1; 64 (40)
// gives 80 00, which is 128. An empty input gives 00.
std::string zigzag_le(std::string_view twos) {
    const bool neg = !twos.empty() && (uint8_t(twos.back()) & 0x80);
    const uint8_t flip = neg ? 0xFF : 0;  // (x << 1) ^ (x >> all): a negative one's bits inverted
    std::string out;
    unsigned carry = 0;
    for (char c : twos) {
        const unsigned b = uint8_t(c);
        out.push_back(char(uint8_t((b << 1) | carry) ^ flip));
        carry = b >> 7;
    }
    // The extra byte takes the bit shifted out of the top byte. put_varint_le drops it again when
    // it is zero.
    out.push_back(char(uint8_t((neg ? 0xFF : 0) << 1 | carry) ^ flip));
    return out;
}

FirstStream first_stream(std::string_view data, int backend, uint64_t ceiling) {
    // The decoders' status values index this table directly, so its order must follow the order of
    // their status enum.
    static const char* const names[] = {"ok", "cut", "damaged", "over_ceiling", "no_memory"};
    FirstStream r{};
    auto take = [&](auto&& res) {
        r.status = names[int(res.status)];
        r.used = res.used;
        r.message = std::move(res.message);
    };
    if (backend == 1) take(zstd::decode_first(data, ceiling, r.out));
    else take(xz::decode_first(data, ceiling, r.out));
    return r;
}

std::string build_component_file(const std::vector<ComponentRecord>& comps) {
    // Any name, stream or raw size of 2^32 or more makes put_u32 throw, and then no file is
    // returned at all.
    std::string out(FRM_MAGIC);
    put_u32(out, comps.size());
    for (const auto& c : comps) {
        put_u32(out, c.name.size());
        out += c.name;
        put_u32(out, c.compressed.size());
        out += c.compressed;
        put_u32(out, c.raw_size);
    }
    return out;
}

namespace {
struct Reader {
    std::string_view d;
    size_t pos = 0;
    // Because k is clamped, pos never passes d.size(), and a short file shows up as a short read
    // rather than an out-of-range access.
    std::string_view take(size_t n) {  // like file.read(n): fewer bytes at the end
        size_t k = std::min(n, d.size() - pos);
        auto r = d.substr(pos, k);
        pos += k;
        return r;
    }
    uint32_t u32() {
        auto b = take(4);
        if (b.size() != 4) throw StructError("unpack requires a buffer of 4 bytes");
        return uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 | uint32_t(uint8_t(b[2])) << 16 |
               uint32_t(uint8_t(b[3])) << 24;
    }
};
}  // namespace

std::vector<std::pair<std::string, std::string>> parse_component_file(std::string_view data, bool check,
                                                                  DecodeGuard& guard) {
    Reader r{data};
    // The seven magic bytes are consumed even when `check` is off, so the count is always read
    // from the same offset.
    auto magic = r.take(7);
    if (check && magic != FRM_MAGIC) throw AssertionError("Bad magic: " + fmt::bytes_repr(magic));
    // The count comes from the file itself. Each iteration reads at least three u32 fields, so at
    // most a few records past the end of the data are attempted before u32 throws StructError.
    uint32_t n = r.u32();
    std::vector<std::pair<std::string, std::string>> out;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t l = r.u32();
        std::string name(r.take(l));
        utf8::check_strict(name);
        uint32_t c = r.u32();
        auto comp = r.take(c);
        uint32_t raw = r.u32();
        // The recorded raw length bounds the decode when it is checked; one byte more is
        // already a mismatch, whatever the stream would go on to produce.
        bool over = false;
        // Example: with room 1000 and raw 100 under check, the limit is 100, and a stream
        // producing 101 bytes sets `over`. With check off, or when raw is not below room, the
        // limit is the guard's remaining room.
        uint64_t limit = check && raw < guard.room() ? uint64_t(raw) : guard.room();
        std::string dec = xz::decompress(comp, limit, &over);
        // Overflow counts as exhausting the decode budget only when the guard's room was the
        // limit. When the recorded size was the limit, the case falls through to the size mismatch
        // below.
        if (over && limit == guard.room()) guard.fail();
        if (check && (over || dec.size() != raw)) throw AssertionError(name + ": size mismatch");
        guard.add(dec.size());
        out.emplace_back(std::move(name), std::move(dec));
    }
    return out;
}

std::string component_line(std::string_view label, uint64_t raw, uint64_t comp, double ratio, bool vocab) {
    std::string s = "  ";
    // Vocabulary labels are written as they are; other labels are left-aligned to width 12.
    s += vocab ? std::string(label) : fmt::left(label, 12);
    s += ": " + fmt::right(fmt::grouped_u(raw), 12) + " -> " + fmt::right(fmt::grouped_u(comp), 12) + " (" +
         fmt::fixed(ratio, 1) + "%)";
    return s;
}

std::string parsing_line(std::string_view adapter, std::string_view path) {
    return "[" + std::string(adapter) + "] Parsing " + std::string(path) + "...";
}

std::string parsed_line(uint64_t elements, double seconds) {
    return "  Parsed " + std::to_string(elements) + " elements in " + fmt::fixed(seconds, 1) + "s";
}

std::vector<std::string> output_lines(long long out_size, double seconds) {
    // MB is bytes / 1048576 with two decimals, so 3145728 bytes is shown as 3.00 MB.
    return {"",
            "  Output: " + fmt::grouped(out_size) + " bytes (" + fmt::fixed(double(out_size) / 1048576.0, 2) + " MB)",
            "  Total time: " + fmt::fixed(seconds, 1) + "s", "  Checking stream integrity (NOT a losslessness check)..."};
}

void results_table(const ResultsTable& t) {
    using namespace qh7::fmt;
    using R = ResultsTable;
    t.out("");
    t.out(left("Source", 25) + " " + right("Size", 15) + " " + right("Ratio", 8));
    t.out(std::string(50, '-'));
    t.out(left("Input", 25) + " " + right(t.grouped(R::INPUT), 12) + " B  " + right("100.0%", 8));
    const double in = t.value(R::INPUT), o = t.value(R::OUTPUT);
    // The input line is already out before this check, matching the order stated in the header.
    if (in == 0) throw qh7::ZeroDivisionError("division by zero");
    const std::string label = t.label();
    t.out(left(label, 25) + " " + right(t.grouped(R::OUTPUT), 12) + " B  " + right(fixed(o / in * 100, 2), 7) + "%");
    if (!t.has_baseline()) return;
    const double base = t.value(R::BASELINE);
    t.out(left("Baseline", 25) + " " + right(t.grouped(R::BASELINE), 12) + " B  " + right(fixed(base / in * 100, 2), 7) +
          "%");
    t.out("");
    // Example: input 1000, output 200, baseline 400 prints "QH-7 beats baseline by 100.0%". An
    // output of 400 against a baseline of 200 prints "Baseline beats QH-7 by 100.0%".
    if (o < base) {
        if (o == 0) throw qh7::ZeroDivisionError("division by zero");
        t.out("  QH-7 beats baseline by " + fixed((base / o - 1) * 100, 1) + "%");
    } else {
        t.out("  Baseline beats QH-7 by " + fixed((o / base - 1) * 100, 1) + "%");
    }
}

}  // namespace qh7::core
