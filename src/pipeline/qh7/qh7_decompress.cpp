// The decompress road: see qh7_decompress.hpp.
#include "qh7_decompress.hpp"
#include <memory>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/sha256.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"
#include "common/trailer.hpp"
#include "format/codec_table.hpp"
#include "format/format_raise.hpp"
#include "qh7_input.hpp"
#include "qh7_restore.hpp"

namespace qh7::pl {

namespace codecs = qh7::codecs;

std::string domain_of_id(uint8_t id) {
    if (const codecs::Codec* c = codecs::by_id(id)) return std::string(c->name);
    throw qh7::QH7Error("unknown codec id " + std::to_string(id));
}

namespace {

std::optional<std::string_view> want(const std::optional<Held>& expected) {
    if (!expected) return std::nullopt;
    return expected->bytes;
}

std::string decompressed(const std::string& who, const DecompressPlan& plan, uint64_t size) {
    return "[" + who + "] decompressed -> " + plan.out_text + " (" + qh7::fmt::grouped_u(size) + " bytes)";
}

// Writes the decoded bytes to a temporary beside the output, checks them against the trailer
// and only then puts them in place. A digest mismatch leaves the output path as it was.
void write_checked(const Held& decoded, const std::optional<Held>& expected, const DecompressPlan& plan,
                   const std::string& line, DecompressOps& ops, RoadOps& road) {
    if (!plan.native_verify) {
        qh7::io::write_atomic(plan.out_path, decoded.bytes, true);
        road.say(line);
        ops.verify_integrity(decoded, expected);
        return;
    }
    std::string digest;
    qh7::io::TempFile tf = write_hashing(plan.out_path, decoded.bytes, expected.has_value(), digest);
    road.say(line);
    road.say(settle(tf, want(expected), [&] { return digest.empty() ? qh7::sha256_bytes(decoded.bytes) : digest; }));
}

}  // namespace

void decompress(const DecompressPlan& plan, DecompressOps& ops, RoadOps& road) {
    Held core;
    std::optional<Held> expected;
    ops.split(qh7::io::read_file(plan.in_path), core, expected);  // one copy of the archive, not two
    const std::string_view c = core.bytes;
    if (c.size() < 5) throw qh7::QH7Error("not an QH-7 file (only " + std::to_string(c.size()) + " bytes)");
    // Every archive but a bundle ends with its trailer: one without it lost its end, and is
    // refused before anything is written.
    if (!expected && (c.substr(0, 4) == MAGIC_STREAM || (c.substr(0, 4) == MAGIC && uint8_t(c[4]) != qh7::trailer::BUNDLE_ID)))
        throw qh7::QH7Error(qh7::trailer::CUT);
    if (c.substr(0, 4) == MAGIC_STREAM) {
        ops.decompress_stream(core, expected);
        return;
    }
    if (c.substr(0, 4) != MAGIC) throw qh7::QH7Error("not an QH-7 file (bad magic " + qh7::fmt::bytes_repr(c.substr(0, 4)) + ")");
    const uint8_t id = uint8_t(c[4]);
    if (id == codecs::BUNDLE_ID) {
        const size_t n = ops.extract_bundle();
        road.say("[bundle] extracted " + std::to_string(n) + " entries -> " + plan.out_text);
        return;
    }
    if (id == RAW_ID) {
        if (c.size() < 6) throw qh7::QH7Error("truncated raw container");
        const uint8_t backend = uint8_t(c[5]);
        if (backend != B_STORED && plan.native_raw && plan.native_verify) {
            // The body goes to the temporary beside the output piece by piece as it decodes.
            const uint64_t ceiling = ops.raw_ceiling();
            qh7::io::TempFile tf(plan.out_path);
            qh7::Sha256 sha;
            bool no_memory = false;
            const uint64_t size = decode_raw_to(c.substr(6), backend, ceiling, tf, sha, no_memory);
            if (no_memory) ops.out_of_memory();
            road.say(decompressed("raw", plan, size));
            road.say(settle(tf, want(expected), [&] { return sha.digest_bytes(); }));
            return;
        }
        Held result = ops.backend_decompress(c.substr(6), backend);
        write_checked(result, expected, plan, decompressed("raw", plan, result.bytes.size()), ops, road);
        return;
    }
    const std::string domain = domain_of_id(id);
    if (std::string fault = directory_fault(c, 5, id); !fault.empty()) throw qh7::QH7Error(fault);
    if (ops.open_codec(domain, core) && plan.native_verify) {
        // The codec hands its output over in pieces: each goes to the temporary (and the digest)
        // as it comes, so the whole output is never held.
        qh7::io::TempFile tf(plan.out_path);
        qh7::Sha256 sha;
        const uint64_t n = ops.decode_to([&](std::string_view piece) {
            tf.write(piece);
            sha.update(piece);
        });
        road.say(decompressed(domain, plan, n));
        road.say(settle(tf, want(expected), [&] { return sha.digest_bytes(); }));
        return;
    }
    Held result = ops.decode();
    write_checked(result, expected, plan, decompressed(domain, plan, result.bytes.size()), ops, road);
}

FramedHead framed_head(std::string_view v) {
    if (v.size() < 5) throw qh7::QH7Error("not an QH-7 file (only " + std::to_string(v.size()) + " bytes)");
    FramedHead h;
    h.domain = domain_of_id(uint8_t(v[4]));
    qh7::format::BufferSource head(v, qh7::format::HEAD_LEN);
    qh7::u128 chunk_lines;  // the writer's; the frames say where each ends
    qh7::format::check(qh7::format::read_chunk_lines(head, chunk_lines), qh7::format::Door::PIPELINE);
    h.pos = head.pos;
    return h;
}

void restore_framed(const FramedRestore& r) {
    // Every framed file is closed by its trailer: without one it is a cut copy.
    if (!r.has_expected) throw qh7::QH7Error(qh7::trailer::CUT);
    std::optional<qh7::io::TempFile> tf;
    r.unlocked([&] { tf.emplace(r.out_path); });
    qh7::Sha256 sha;
    r.decode(*tf, sha);
    r.say("[" + r.domain + "/stream] decompressed -> " + r.out_text());
    if (sha.digest_bytes() != r.expected()) {
        tf->discard();
        throw qh7::QH7Error(STREAM_INTEGRITY_FAILED);
    }
    tf->commit(true);
    r.say(VERIFIED_LINE);
}

}  // namespace qh7::pl
