// Live ingestion: the byte side of reading a line stream and writing its batch files.
#pragma once
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::live {

// Lines of a byte stream split at LF only, each with its LF; the tail without one is held
// until more bytes come or the stream ends.
class LineSplitter {
public:
    void feed(std::string_view bytes) { pending_.append(bytes); }
    // The next complete line (with its LF), or false.
    bool next(std::string& line);
    // What is left when the stream ends (a last line without LF), then nothing.
    bool tail(std::string& line);
private:
    std::string pending_;
    size_t pos_ = 0;
};

// One read() of up to n bytes from a descriptor: the count, 0 at the end, -1 with errno set.
long read_once(int fd, char* buf, size_t n);
// The same, once the descriptor has something to read; while it waits, the stop flag is
// looked at every tenth of a second (a signal that reached another thread wakes no wait),
// and a stop asked for ends the wait as an interrupted read does (-1, errno EINTR).
long read_unless_stopped(int fd, char* buf, size_t n);
// Wall clock in seconds.
double wall_clock();

// Batch files: hidden work files beside the table, ".live-" + a random part + ".batch", each
// held under an exclusive lock by the run that wrote it for as long as that run has it, so a
// later run tells one still in hand from one that a killed or failed run left.
bool is_batch_name(std::string_view name);
// Writes all of `data` to `fd` (short writes and EINTR retried); OSError naming `path`.
void write_all(int fd, std::string_view data, const std::string& path);
// Takes the lock of a batch file on `fd` without waiting; false when another run holds it.
bool lock_batch(int fd);
// Whether a batch file is one that no running process holds: its line count (LF bytes, one
// more for a last line without LF) when so, -1 when it is held or cannot be read.
long long unheld_batch_lines(const std::string& path);

// One batch: the lines since the last seal, byte for byte, and the file they go into as they
// are read (a batch file, made with the batch's first bytes and held under its lock by this
// run), so that a run killed outright leaves every line it read in a file that later runs name.
struct Batch {
    std::string buf;
    size_t lines = 0;
    size_t written = 0;  // how much of buf is in the file
    std::string path;    // "" until the batch has its file
    int fd = -1;
    Batch() = default;
    Batch(Batch&& o) noexcept;
    Batch& operator=(Batch&& o) noexcept;
    ~Batch();
    // The lines its file holds (its LF bytes, one more for a last line without one).
    size_t lines_in_file() const;
};
// Puts what a batch holds and its file does not yet into its file, made in `dir` with its
// first bytes. OSError.
void store(const std::string& dir, Batch& b);

// How lines make batches: a batch is full at `batch_lines` lines (none: never), or when a
// line comes `batch_secs` or more after the last seal (a timed line). A quoted field holding a
// line break keeps its record in one segment: the batch waits while the double quotes since
// the last seal are odd in number (a record is open), for at most one more batch of lines, as
// text that is not CSV would hold it open for good.
class Batching {
public:
    Batching(std::optional<long long> batch_lines, double batch_secs) : lines_(batch_lines), secs_(batch_secs) {}
    // Adds a line to `cur`; true when that makes it full, and then it has moved to the end of `ready`.
    bool take(const std::string& line, bool timed, Batch& cur, std::deque<Batch>& ready);
    void sealed() { t_batch_ = wall_clock(); }
    double secs() const { return secs_; }
private:
    std::optional<long long> lines_;
    double secs_;
    bool open_ = false;
    long long held_ = 0;
    double t_batch_ = wall_clock();
};

// The batches of a run that reading has left: the full ones an interrupt kept from their seals
// and the batch being filled, joined into one batch in the file of the oldest of them (the
// other files removed). OSError.
void join_left(const std::string& dir, std::deque<Batch>& ready, Batch& cur);

// What reading a stream asks of its caller: one read of up to n bytes (the count, 0 at the end,
// -1 with `err` set), whether the run has been interrupted (looked at after every read and every
// seal), a batch's bytes put into its file (store above, made in the run's folder) and the seal
// of a full batch. What they throw leaves the reading as it is.
struct ReadHooks {
    std::function<long(char* buf, size_t n, int& err)> read;
    std::function<bool()> interrupted;
    std::function<void(Batch&)> store;
    std::function<void(Batch&)> seal;
};

// Reads the stream into batches until it ends or the run is interrupted. The lines of one read
// are split into the batches they fill (a seal ends the time limit's count, so only the first of
// them can fill by time), and every batch's bytes are in its file before the first seal; then
// the full batches are sealed, oldest first, each leaving `ready` once sealed. An interrupted
// read (EINTR) is read again; OSError(errno, "<stdin>") for one that fails.
void read_batches(Batching& batching, LineSplitter& split, Batch& cur, std::deque<Batch>& ready, const ReadHooks& h);

// Once reading has stopped: a last line without its line feed joins the batch being filled,
// which is stored, and the full batches left join it in the file of the oldest (join_left).
void gather_left(const std::string& dir, LineSplitter& split, Batch& cur, std::deque<Batch>& ready,
                 const std::function<void(Batch&)>& store);

// What a run has sealed so far, and the lines it tells of it: after each seal (`id` the
// segment's id as text, `secs` since the run began) and when the stream has ended.
struct Totals {
    uint64_t rows = 0, in = 0, out = 0;
    void add(uint64_t seg_rows, uint64_t seg_in, uint64_t seg_out) {
        rows += seg_rows;
        in += seg_in;
        out += seg_out;
    }
    std::string sealed_line(std::string_view id, double secs) const;
    std::string ended_line(size_t segments, bool chain_ok) const;
};

// The segment of the table whose manifest text is `manifest` that was made from a batch of
// this name and digest, or "" when none was: whether a batch is in the table already. With
// `file` given, the segment of that file name whose segment digest is `name` instead (a record
// made by a table that notes no source). A manifest that cannot be read holds no batch.
std::string segment_made_from(const std::optional<std::string>& manifest, const std::string& name,
                              const std::string& digest, const std::string& file = std::string());

// The batches that earlier runs on the table in `dir` left unappended (killed, or their append
// failed): lines that arrived but were never acknowledged, in name order. A batch the table
// took already (a run killed after the save, before it removed its batch) is removed; every
// other is kept for the user. One line for each, to say on standard error; `dir_text` is the
// folder as the user gave it.
std::vector<std::string> earlier_batches(const std::string& dir, const std::string& dir_text,
                                         const std::string& manifest_path);

// "qh7_live: WHY; batch kept: PATH (N lines)": a batch that stays in its file, named.
std::string kept_line(std::string_view why, const std::string& path, size_t lines);
// What an interrupted run says before its final seal of `lines` lines (`terminated`: by SIGTERM).
std::string sealing_line(bool terminated, uint64_t lines);
// The lines that name the batches reading left and no seal took (the full ones waiting, oldest
// first, then the one being filled; each that has its file), which stay in their files and are
// dropped from the run.
std::vector<std::string> release_kept(std::deque<Batch>& ready, Batch& cur);

// How a seal's caller names what it met: a user's interrupt, an error of the interpreter's own
// kind (a table writer's refusal because another writer changed the manifest, or any other),
// another of its exceptions (such as a system exit), or an exception from outside it.
enum class Fault { Interrupt, Changed, Error, Other, Foreign };

// What the table said of a segment it sealed: its rows, bytes and id (as text).
struct Sealed {
    uint64_t rows = 0, bytes = 0;
    std::string id;
};

// Seals batches as segments of the table in `dir` through its caller's table, and tells the
// user what became of each batch that could not be sealed: the rows in the table all the same
// (the batch done), or the batch kept in its file and named.
struct Sealer {
    std::string dir;  // the table's folder
    bool quiet = false;
    double t0 = 0;         // when the run began
    Totals totals;         // what the run has sealed
    bool abandoned = false;  // an interrupt stopped a seal under way (its batch is not in)

    // The table as the run holds it: the file of its manifest; before the final seal, an
    // interrupt that came is raised (hand_back); one append of a batch file (taken even when
    // the table holds the same lines already) and what the table said of the segment it made;
    // the count of its segments; the table opened afresh; the file name and segment digest of
    // its newest record (none when either is no text).
    std::function<std::string()> manifest_path;
    std::function<void()> hand_back;
    std::function<void(const std::string& batch)> append;
    std::function<Sealed()> sealed;
    std::function<size_t()> segments;
    std::function<void()> reopen;
    std::function<std::optional<std::pair<std::string, std::string>>()> newest;
    // What an exception is, a line on standard error, a line noted on an error (when quiet),
    // and a line on standard output.
    std::function<Fault(const std::exception_ptr&)> fault_of;
    std::function<void(const std::string&)> say_err;
    std::function<void(const std::exception_ptr&, const std::string&)> note;
    std::function<void(const std::string&)> say;

    // Seals a batch as one segment: its bytes put into its file first, the file appended, then
    // removed. `last`: the seal after reading has stopped (an interrupt from then on ends the
    // run with the batch kept in its file). Another writer's change of the manifest is met by
    // opening the table afresh and appending again. A failure is thrown on as it came, the
    // batch done with (dropped) or kept in its file and named, or (an interrupt that stopped a
    // seal under way) left in its file with `abandoned` set.
    void seal(Batch& b, Batching& batching, bool last);

private:
    // A line the user is told beside the error `e`: on standard error, or quiet, as a note on it.
    void tell(const std::exception_ptr& e, const std::string& line);
    // The segment of the table (as its manifest on disk lists it) made from a batch of this
    // name and digest (or of file `file` and segment digest `name`), or "" when none was.
    std::string made_from(const std::string& name, const std::string& digest, const std::string& file = "");
};

}  // namespace qh7::live
