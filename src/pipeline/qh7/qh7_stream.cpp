// The framed streaming compress: see qh7_stream.hpp.
#include "qh7_stream.hpp"
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include "common/sha256.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"
#include "common/varint.hpp"

namespace qh7::pl {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {
std::atomic<double> g_marked{0};  // mark_work_start's moment (0: none)
}

void mark_work_start() { g_marked.store(now_seconds()); }

double work_start() {
    const double t = now_seconds(), marked = g_marked.exchange(0);
    return marked > 0 && marked < t ? marked : t;
}

void clear_work_start() { g_marked.store(0); }

namespace {

std::string right14(uint64_t v) { return qh7::fmt::right(qh7::fmt::grouped_u(v), 14); }

struct Job {
    Held chunk;
    ChunkStreams streams;
    Held packed;    // the packed set, when packed by other means
    ChunkPack cp;   // the packed set and the RAW body by the module's own back-ends
    std::thread t;
    ~Job() {
        if (t.joinable()) t.join();
    }
};

}  // namespace

uint64_t compress_stream(const StreamSettings& s, StreamOps& ops, RoadOps& road) {
    uint64_t in_bytes = 0, frames = 0, raw_frames = 0, size = 0;
    bool trusted = true;
    qh7::Sha256 sha;
    qh7::io::TempFile tf(s.out_path);  // (opening a FIFO waits for its reader)
    std::string head(MAGIC_STREAM);
    head.push_back(char(s.codec_id));
    qh7::put_varint(head, s.chunk_lines);
    tf.write(head);
    size += head.size();
    ops.start();
    // With the module's own back-ends, a chunk's packing and RAW body are made on a thread of
    // their own while the next chunks are read and encoded; frames are still checked and
    // written strictly in order, so the file is the same for any number of workers.
    // Two chunks at most: one packing while the next is encoded (memory stays near two chunks).
    const size_t depth = s.native && s.workers >= 2 ? 2 : 1;
    // Whether the chunks' RAW bodies follow their packing (see below); set by each chunk that
    // ends. (Declared before the jobs, which use it until they are joined.)
    std::atomic<bool> raw_after{false};
    std::deque<std::unique_ptr<Job>> flight;
    uint64_t read = 0;
    auto finish = [&](Job& j) {
        if (j.t.joinable()) j.t.join();
        if (j.cp.err) std::rethrow_exception(j.cp.err);
        if (s.native) j.packed = Held{j.cp.packed, nullptr};
        if (!ops.decodes_to(j.packed, j.chunk)) trusted = false;
        if (!s.native) j.cp.raw = road.raw_body(j.chunk);
        bool is_raw;
        std::string frame = frame_of(j.packed.bytes, j.cp.raw, j.cp.raw_whole, s.backend, is_raw);
        if (is_raw) ++raw_frames;
        tf.write(frame);
        size += frame.size();
        in_bytes += j.chunk.bytes.size();
        ++frames;
    };
    try {
        while (true) {
            auto job = std::make_unique<Job>();
            if (!ops.next_chunk(job->chunk)) break;
            sha.update(job->chunk.bytes);
            read += job->chunk.bytes.size();
            const bool last = s.whole >= 0 && read >= uint64_t(s.whole);
            if (s.native) {
                job->streams = ops.encode(job->chunk);
                Job* jp = job.get();
                // A chunk's RAW body is made beside its packing. Where the chunks pack well, though,
                // the RAW body could be given up early, within the first half of its chunk, if it
                // knew the packed length from the start: there it follows the packing (one xz
                // table at a time, and seldom more than a few megabytes of RAW work), while the next
                // chunk's packing keeps the cores busy. The chunks that end tell which way they
                // went; the last chunk, with nothing after it, always has it beside.
                const bool beside = s.workers > 1 && (last || !raw_after.load());
                std::atomic<bool>* verdict = &raw_after;
                auto work = [jp, &s, beside, verdict] {
                    pack_chunk(jp->streams.items, jp->streams.preset, jp->chunk.bytes, s.backend, s.raw_preset,
                               s.workers, beside, jp->cp, verdict);
                };
                if (depth > 1) {
                    try {
                        job->t = std::thread(work);
                    } catch (const std::system_error&) {
                        work();
                    }
                } else {
                    work();
                }
            } else {
                job->packed = ops.encode_packed(job->chunk);
            }
            flight.push_back(std::move(job));
            while (flight.size() >= depth) {
                finish(*flight.front());
                flight.pop_front();
            }
        }
        while (!flight.empty()) {
            finish(*flight.front());
            flight.pop_front();
        }
        std::string tail = sha.digest_bytes();
        tail.append(INTEG_MAGIC);
        tf.write(tail);
        size += tail.size();
    } catch (...) {
        flight.clear();
        tf.discard();
        throw;
    }
    double elapsed = now_seconds() - s.t0;
    road.say("[" + s.domain + "/stream] " + s.name);
    road.say("  original : " + right14(in_bytes) + " bytes   (" + std::to_string(frames) + " frames x " +
             qh7::fmt::grouped_u(s.chunk_lines) + " lines, " + std::to_string(raw_frames) + " raw-fallback)");
    std::string ratio = in_bytes ? qh7::fmt::fixed(100.0 * double(size) / double(in_bytes), 2) + "% of original"
                                 : std::string("empty input");
    road.say("  QH-7     : " + right14(size) + " bytes  (" + ratio + ")");
    road.say(std::string("  LOSSLESS (byte-for-byte): ") + (trusted ? "True" : "False") + "   (" +
             qh7::fmt::fixed(elapsed, 1) + "s, peak memory ~ one chunk)");
    if (!trusted) {
        tf.discard();
        throw Refused{"  !! REFUSING TO TRUST THIS OUTPUT"};
    }
    tf.commit(true);
    return size;
}

}  // namespace qh7::pl
