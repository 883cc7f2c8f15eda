/*
 * Reads a line stream in chunks, splits it at LF and groups the lines into batches. Each batch's
 * bytes go into a locked hidden file in the table's folder as they arrive, and each full batch is
 * appended as one table segment, after which its file is removed. LineSplitter feeds
 * Batching::take, which moves full batches into a ready deque. read_batches stores every batch
 * before it seals any, so a killed run leaves its lines on disk. After reading stops, gather_left
 * and join_left merge what is left into one batch, and release_kept names batches that stay in
 * their files. earlier_batches uses the file locks and the manifest's source digests to tell
 * leftover batches the table already took (removed) from those it never took (reported).
 */
#include "qh7_live.hpp"
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <vector>
#include "common/errors.hpp"
#include "common/filelock.hpp"
#include "common/json_node.hpp"
#include "common/paths.hpp"
#include "common/ledger.hpp"
#include "common/sha256.hpp"
#include "common/stop.hpp"
#include "common/textfmt.hpp"
#include "common/workfile.hpp"
#include "../qh7_table/qh7_table.hpp"
#include "../qh7_table/qh7_table_manifest.hpp"
#include "../qh7_table/qh7_table_run.hpp"

namespace qh7::live {

// Consumed lines are only skipped by advancing pos_, and the prefix is erased once, when no LF is
// left. For example, with "a\nb" the first call gives "a\n" and pos_ becomes 2; the second call
// erases those two bytes, leaving "b" at pos_ 0, and returns false.
bool LineSplitter::next(std::string& line) {
    const char* base = pending_.data();
    const void* nl = std::memchr(base + pos_, '\n', pending_.size() - pos_);
    if (!nl) {
        pending_.erase(0, pos_);
        pos_ = 0;
        return false;
    }
    // One past the LF, so the line keeps its LF.
    size_t end = size_t(static_cast<const char*>(nl) - base) + 1;
    line.assign(pending_, pos_, end - pos_);
    pos_ = end;
    return true;
}

// Gives the unconsumed bytes once; after the reset every later call returns false until more bytes
// are fed.
bool LineSplitter::tail(std::string& line) {
    if (pos_ >= pending_.size()) {
        pending_.clear();
        pos_ = 0;
        return false;
    }
    line.assign(pending_, pos_, std::string::npos);
    pending_.clear();
    pos_ = 0;
    return true;
}

long read_once(int fd, char* buf, size_t n) { return long(::read(fd, buf, n)); }

long read_unless_stopped(int fd, char* buf, size_t n) {
    for (;;) {
        // The stop flag is checked before each poll, so it is seen within one 100 ms timeout at
        // most.
        if (stop::requested()) {
            errno = EINTR;
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0) return -1;  // EINTR among them: the caller looks at what interrupted it
        // A timeout (r == 0) loops back to the stop check.
        if (r > 0) return read_once(fd, buf, n);
    }
}

bool is_batch_name(std::string_view n) {
    constexpr std::string_view HEAD = ".live-", TAIL = ".batch";
    // Strictly longer than both parts together, so ".live-.batch", with nothing between them, is
    // not a batch name.
    return n.size() > HEAD.size() + TAIL.size() && n.substr(0, HEAD.size()) == HEAD &&
           n.substr(n.size() - TAIL.size()) == TAIL;
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        // A short write leaves the rest of the view for the next write.
        data.remove_prefix(size_t(n));
    }
}

bool lock_batch(int fd) { return lock::try_lock_fd(fd) == 0; }

long long unheld_batch_lines(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    long long lines = -1;
    // A file whose lock another process holds is never read, and -1 is returned for it.
    if (lock_batch(fd)) {
        lines = 0;
        char buf[1 << 16];
        // Starts as LF so an empty file counts zero lines rather than one.
        char last = '\n';
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                lines = -1;
                break;
            }
            if (n == 0) break;
            for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
            last = buf[n - 1];
        }
        // A last line without LF counts too: "a\nb" gives one LF plus one, which is 2.
        if (lines >= 0 && last != '\n') ++lines;
    }
    ::close(fd);
    return lines;
}

double wall_clock() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

Batch::Batch(Batch&& o) noexcept
    : buf(std::move(o.buf)), lines(o.lines), written(o.written), path(std::move(o.path)), fd(o.fd) {
    // The source gives up its descriptor so its destructor cannot close the one this batch now
    // owns.
    o.fd = -1;
    o.lines = o.written = 0;
    o.buf.clear();
    o.path.clear();
}

Batch& Batch::operator=(Batch&& o) noexcept {
    if (this != &o) {
        // Destroying first closes this batch's own descriptor; the self check keeps a batch from
        // closing the file it is about to take.
        this->~Batch();
        new (this) Batch(std::move(o));
    }
    return *this;
}

Batch::~Batch() {
    if (fd >= 0) ::close(fd);
}

size_t Batch::lines_in_file() const {
    std::string_view in(buf.data(), written);
    size_t n = size_t(std::count(in.begin(), in.end(), '\n'));
    // Counts only the written prefix, since unwritten bytes are not in the file.
    return n + (!in.empty() && in.back() != '\n');
}

void store(const std::string& dir, Batch& b) {
    // Nothing new to write; an empty batch therefore never gets a file.
    if (b.written == b.buf.size()) return;
    if (b.path.empty()) {
        b.fd = io::make_temp_file(dir, ".live-", ".batch", b.path);
        lock_batch(b.fd);  // fresh and unique: no one else has it
    }
    // Writes only the unwritten suffix: with 30 bytes in buf and 10 written, bytes 10 to 29 are
    // written and written becomes 30.
    write_all(b.fd, std::string_view(b.buf).substr(b.written), b.path);
    b.written = b.buf.size();
}

bool Batching::take(const std::string& ln, bool timed, Batch& cur, std::deque<Batch>& ready) {
    cur.buf += ln;
    ++cur.lines;
    // An odd count of double quotes flips whether a quoted record is open.
    if (std::count(ln.begin(), ln.end(), '"') % 2) open_ = !open_;
    held_ = open_ ? held_ + 1 : 0;
    bool full = lines_ && (long long)cur.lines >= *lines_;
    bool whole = !open_ || (lines_ && held_ > *lines_);
    // The time limit counts from t_batch_, which only sealed() resets.
    if (whole && (full || (timed && wall_clock() - t_batch_ >= secs_))) {
        ready.push_back(std::move(cur));
        open_ = false;
        held_ = 0;
        return true;
    }
    return false;
}

namespace {
// "{:,.0f}" of a finite value that is not negative.
std::string grouped_whole(double v) {
    std::string d = qh7::fmt::fixed(v, 0), out;
    for (size_t i = 0; i < d.size(); ++i) {
        // A comma goes before every digit whose count of remaining digits is a multiple of three,
        // except the first: "1234567" becomes "1,234,567".
        if (i && (d.size() - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return out;
}
}  // namespace

std::string Totals::sealed_line(std::string_view id, double secs) const {
    // out is floored at 1 and secs at 1e-9 so neither division is by zero.
    double ratio = double(in) / double(std::max<uint64_t>(out, 1));
    double rate = double(rows) / std::max(secs, 1e-9);
    return "\r  sealed seg " + std::string(id) + ": " + qh7::fmt::grouped_u(rows) + " rows total, " +
           qh7::fmt::grouped_u(in) + " -> " + qh7::fmt::grouped_u(out) + " B (" + qh7::fmt::fixed(ratio, 1) + "x), " +
           grouped_whole(rate) + " rows/s, queryable NOW";
}

std::string Totals::ended_line(size_t segments, bool chain_ok) const {
    return "\nstream ended: " + qh7::fmt::grouped_u(rows) + " rows in " + std::to_string(segments) +
           " segment(s); chain verified: " + (chain_ok ? "True" : "False");
}

void read_batches(Batching& batching, LineSplitter& split, Batch& cur, std::deque<Batch>& ready, const ReadHooks& h) {
    std::vector<char> chunk(1 << 16);
    std::string line;
    for (;;) {
        int err = 0;
        long got = h.read(chunk.data(), chunk.size(), err);
        if (got > 0) {
            split.feed(std::string_view(chunk.data(), size_t(got)));
            bool first = true;
            while (split.next(line))
                if (batching.take(line, first || batching.secs() <= 0, cur, ready)) first = false;
            // Every line read is in a file before any seal, which can be slow or can fail.
            for (auto& b : ready) h.store(b);
            h.store(cur);
        }
        // Checked before the error and end cases, so an interrupt returns with everything already
        // stored and nothing sealed from this read.
        if (h.interrupted()) return;
        if (got < 0) {
            if (err == EINTR) continue;
            throw OSError(err, "<stdin>");
        }
        if (got == 0) return;  // a last line without its line feed is sealed with the rest
        while (!ready.empty()) {
            // A batch leaves ready only after its seal returns; one whose seal throws stays at the
            // front.
            h.seal(ready.front());
            ready.pop_front();
            if (h.interrupted()) return;
        }
    }
}

void gather_left(const std::string& dir, LineSplitter& split, Batch& cur, std::deque<Batch>& ready,
                 const std::function<void(Batch&)>& store) {
    std::string line;
    // The last line without LF joins the batch being filled.
    if (split.tail(line)) {
        cur.buf += line;
        ++cur.lines;
    }
    store(cur);
    join_left(dir, ready, cur);
}

void join_left(const std::string& dir, std::deque<Batch>& ready, Batch& cur) {
    if (ready.empty()) return;
    // The oldest full batch takes every later batch's bytes and lines, so its file keeps its
    // written prefix and store writes only what was joined.
    Batch& all = ready.front();
    std::vector<std::string> joined;
    for (auto it = std::next(ready.begin()); it != ready.end(); ++it) {
        all.buf += it->buf;
        all.lines += it->lines;
        joined.push_back(it->path);
    }
    all.buf += cur.buf;
    all.lines += cur.lines;
    // cur may have no file yet; its empty path is skipped when the files are removed.
    joined.push_back(cur.path);
    store(dir, all);
    for (auto& jp : joined)
        if (!jp.empty()) ::unlink(jp.c_str());
    // Move-assigning closes cur's old descriptor; the other batches' descriptors close when ready
    // is cleared.
    cur = std::move(all);
    ready.clear();
}

std::string segment_made_from(const std::optional<std::string>& manifest, const std::string& name,
                              const std::string& digest, const std::string& file) {
    // A missing or unparsable manifest counts as holding no batch.
    if (!manifest) return "";
    json::Node m;
    try {
        m = json::parse_node(*manifest);
    } catch (const json::ParseError&) {
        return "";
    } catch (const json::DepthError&) {
        return "";
    }
    if (!m.is_object()) return "";  // an unreadable manifest holds no batch
    const json::Node& none = json::null_value();
    for (const json::Node& r : m.get("segments", json::empty_array()).items) {
        if (!r.is_object()) continue;
        const json::Node &src = r.get("source", none), &f = r.get("file", none);
        // File mode: the record's file name and segment sha256 (given as `name`) must both match.
        if (!file.empty()) {
            const json::Node& h = r.get("sha256", none);
            if (f.is_string() && h.is_string() && f.text == file && h.text == name) return file;
            continue;
        }
        if (!src.is_object() || !f.is_string()) continue;
        const json::Node &n = src.get("name", none), &h = src.get("sha256", none);
        // Source mode: the record's source name and source digest must match the batch's.
        if (n.is_string() && h.is_string() && n.text == name && h.text == digest) return f.text;
    }
    return "";
}

std::vector<std::string> earlier_batches(const std::string& dir, const std::string& dir_text,
                                         const std::string& manifest_path) {
    std::vector<std::string> names, said;
    // An empty dir means the current directory.
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) throw OSError(errno, dir);
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && is_batch_name(n)) names.push_back(n);
    }
    ::closedir(d);
    // Sorted so the batches are reported in name order.
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        std::string p = table::join_path(dir, n);
        long long lines = unheld_batch_lines(p);
        if (lines < 0) continue;  // another run's, still in hand
        std::string digest;
        try {
            // A digest that fails leaves digest empty, and the batch is reported as kept.
            digest = sha256_file_hex(p);
        } catch (const OSError&) {
        }
        std::string seg;
        if (!digest.empty()) {
            std::optional<std::string> text;
            try {
                // The manifest is read afresh for each batch; a read failure counts as no
                // manifest.
                text = ledger::read_if_exists(manifest_path);
            } catch (const OSError&) {
            }
            seg = segment_made_from(text, n, digest);
        }
        if (!seg.empty()) {
            // Whether the batch is still unheld is checked again just before removal, in case
            // another run took it meanwhile. A batch the table has is never reported as kept, and
            // its removal is said only when the unlink succeeds.
            if (unheld_batch_lines(p) >= 0 && ::unlink(p.c_str()) == 0)
                said.push_back("qh7_live: batch of an earlier run already in the table as " + seg + " (" +
                               std::to_string(lines) + " lines); removed " + p);
            continue;
        }
        said.push_back("qh7_live: unsealed batch of an earlier run kept: " + p + " (" + std::to_string(lines) +
                       " lines, never appended); append it with: qh7_table " + dir_text + " append " + p +
                       " -- then remove it");
    }
    return said;
}

std::string kept_line(std::string_view why, const std::string& path, size_t lines) {
    return "qh7_live: " + std::string(why) + "; batch kept: " + path + " (" + std::to_string(lines) + " lines)";
}

std::string sealing_line(bool terminated, uint64_t lines) {
    return std::string("qh7_live: ") + (terminated ? "terminated" : "interrupted") + "; sealing " +
           qh7::fmt::grouped_u(lines) + " lines; Ctrl-C again to keep them in a batch file";
}

std::vector<std::string> release_kept(std::deque<Batch>& ready, Batch& cur) {
    std::vector<Batch*> left;
    for (auto& b : ready) left.push_back(&b);
    left.push_back(&cur);
    std::vector<std::string> said;
    for (Batch* b : left) {
        // Batches without a file or with nothing written are skipped and left as they are.
        if (b->path.empty() || !b->written) continue;
        said.push_back(kept_line("not sealed", b->path, b->lines_in_file()));
        *b = Batch();
    }
    return said;
}

void Sealer::tell(const std::exception_ptr& e, const std::string& line) {
    if (!quiet) say_err(line);
    else note(e, line);
}

std::string Sealer::made_from(const std::string& name, const std::string& digest, const std::string& file) {
    std::optional<std::string> text;
    try {
        // A manifest that cannot be read counts as holding no segment from this batch.
        text = ledger::read_if_exists(manifest_path());
    } catch (const OSError&) {
        return "";
    }
    return segment_made_from(text, name, digest, file);
}

void Sealer::seal(Batch& b, Batching& batching, bool last) {
    // Nothing to append, but on the last seal hand_back still runs so a pending interrupt is
    // raised.
    if (b.lines == 0) {
        if (last) hand_back();
        return;
    }
    store(dir, b);
    // Copied because drop() clears b.path while the lambdas still need it.
    const std::string p = b.path;
    size_t before = segments();
    auto drop = [&] { b = Batch(); };
    // The batch stays in its file; the user learns where.
    auto kept = [&](const std::exception_ptr& e, const char* why) {
        tell(e, kept_line(why, p, b.lines));
        drop();
    };
    auto done = [&] {
        ::unlink(p.c_str());
        drop();
    };
    // Taken before the append so the segment can later be found in the manifest by the batch's
    // source digest.
    const std::string digest = sha256_hex(b.buf);
    try {
        if (last) hand_back();
        for (int tries = 0;; ++tries) {
            try {
                append(p);
                break;
            } catch (...) {
                // At most 101 attempts; any fault other than a changed manifest ends the retries
                // at once.
                if (tries >= 100 || fault_of(std::current_exception()) != Fault::Changed) throw;
            }
            reopen();
            // Counted again after reopening, so a later rise in segments means this batch was
            // recorded.
            before = segments();
        }
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        const Fault f = fault_of(e);
        // An exception from outside passes through with the batch still in b and its file.
        if (f == Fault::Foreign) throw;
        const bool interrupt = f == Fault::Interrupt, error = f == Fault::Error || f == Fault::Changed;
        bool recorded = segments() > before;
        // Whether the table took this batch, as its manifest on disk says.
        std::string seg = error || interrupt ? made_from(paths::basename(p), digest) : std::string();
        if (seg.empty() && recorded)
            if (auto mine = newest()) seg = made_from(mine->second, "", mine->first);
        if (!seg.empty() && !interrupt) {
            // The rows are in the table: the batch is done, whatever failed after.
            done();
            tell(e, "qh7_live: the batch is in the table as " + seg +
                        "; the error below came after (nothing to append again)");
            throw;
        }
        if (recorded && seg.empty()) {
            // The record is in the table's memory only (its save did not reach the disk): the
            // table is opened afresh, so that no later save writes it along with these lines
            // appended again.
            try {
                reopen();
            } catch (...) {
                Fault g = fault_of(std::current_exception());
                if (g != Fault::Error && g != Fault::Changed) throw;
            }
        }
        // From here, recorded means found in the manifest on disk.
        recorded = !seg.empty();
        if (interrupt) {
            if (recorded) done();  // the segment made it into the table: the batch is done
            else if (last) kept(e, "interrupted");
            else abandoned = true;  // the child is gone with its output; the batch stays in its file
            throw;
        }
        // Any other failure keeps the batch where the user can find it.
        kept(e, "append failed");
        throw;
    }
    // Taken before drop() clears buf.
    size_t in_bytes = b.buf.size();
    drop();  // sealed: never appended again
    // A failed removal still throws, though the rows are already in the table and the batch is
    // dropped.
    if (::unlink(p.c_str()) != 0) throw OSError(errno, p);
    Sealed s = sealed();
    totals.add(s.rows, in_bytes, s.bytes);
    if (!quiet) say(totals.sealed_line(s.id, wall_clock() - t0));
    // Restarts the time limit's count for the next batch.
    batching.sealed();
}

}  // namespace qh7::live
