// Managed object store: key to path mapping, key listing, the metadata sidecar text, staging
// directories, per-key placement locks, the bounded encodes and the S3 documents. Plain C++; the
// store's writes and reads are in qh7_cloud_store.hpp, its HTTP service in qh7_cloud_http.hpp.
#pragma once
#include "common/fileio.hpp"
#include "common/sha256.hpp"
#include <atomic>
#include <condition_variable>
#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/http_server.hpp"

namespace qh7::cloud {

inline constexpr const char* QH7_SUFFIX = ".qh7";
inline constexpr const char* META_SUFFIX = ".qh7meta";
// The store's own folder under the root (never a key, never listed): each process that serves
// the root keeps its staging and its decoded copies in a folder of its own inside it.
inline constexpr const char* WORK_DIR = ".qh7-work";

// Textual normalisation of an absolute POSIX path (repeated separators merged, "." dropped,
// ".." resolved against the text), as the interpreter's normpath does.
std::string normpath(std::string_view p);

// The file that holds `key` with `suffix` under `root` (absolute, normalised). ValueError
// "invalid key" for a refused key. Touches nothing on disk.
std::string key_path(const std::string& root, std::string_view key, std::string_view suffix);

// Keys under root that begin with prefix, sorted by code point (UTF-8 byte order). Names that
// are not UTF-8 are skipped; directories that cannot be listed contribute nothing.
std::vector<std::string> list_keys(const std::string& root, std::string_view prefix);

// What an object keeps of its upload's headers besides the content type: the user metadata
// ("x-amz-meta-NAME", name in lower case without the prefix) and the standard headers below,
// values byte for byte as they arrived.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
struct ObjectHeaders {
    HeaderList user;      // (name, value), names sorted
    HeaderList standard;  // (header name as STANDARD_HEADERS spells it, value), in that order
    bool empty() const { return user.empty() && standard.empty(); }
    bool operator==(const ObjectHeaders&) const = default;
};
inline constexpr const char* STANDARD_HEADERS[] = {"Cache-Control", "Content-Disposition", "Content-Encoding",
                                                   "Content-Language", "Expires"};
inline constexpr const char* USER_META_PREFIX = "x-amz-meta-";
// The most bytes user metadata may take (names without the prefix plus values), as S3 allows.
inline constexpr size_t MAX_USER_META = 2048;
// The object headers of a request: the user metadata (several headers of one name joined by ",")
// and the standard headers. false when the user metadata is larger than MAX_USER_META.
bool object_headers_of(const qh7::httpd::Request& rq, ObjectHeaders& out);
// The reply headers of an object's stored headers: the standard ones, then "x-amz-meta-NAME".
HeaderList reply_headers(const ObjectHeaders& h);
// Whether an "If-Match"/"If-None-Match" list of entity tags (quoted or not, weak or strong, or
// "*") names the object whose tags are md5 (its MD5) and legacy (the first 32 hex digits of its
// SHA-256, the tag of records written before they held the MD5); "*" names any object that exists.
bool etag_list_matches(std::string_view list, bool exists, std::string_view md5, std::string_view legacy);
// The precondition of a delete or a write against the object the key holds now: 0 when it may go
// on, 404 when an If-Match names an object that is not there, 412 when a condition fails.
int precondition_status(const std::optional<std::string>& if_match, const std::optional<std::string>& if_none_match,
                        bool exists, std::string_view md5, std::string_view legacy);
inline constexpr const char* PRECONDITION_FAILED_TEXT = "At least one of the pre-conditions you specified did not hold";
// The "response-*" parameters of a GET's query (content type, language, expires, cache control,
// disposition, encoding), which replace the reply's own headers of those names as S3 does.
// Sets content_type and the matching entries of hs (added when absent). false when a value would
// not stay one header line (a CR, LF or NUL): the request is refused.
bool apply_response_overrides(std::string_view raw_query, std::string& content_type, HeaderList& hs);

struct Record {
    std::string key, content_type;  // UTF-8
    uint64_t orig_bytes = 0, compressed_bytes = 0;
    double ratio = 0;
    std::string sha256, codec;
    int64_t ts = 0;
    std::string md5;  // 32 hex digits: the object's entity tag
    ObjectHeaders headers;
};
// orig / max(comp, 1) rounded to three decimals, ties to even on the binary value.
double ratio_of(uint64_t orig, uint64_t comp);
// The sidecar text: a json.dumps of the nine members (ASCII only), "md5" after "ts", then when
// the object has any, "metadata" (user metadata, name -> value) and "headers" (standard header
// -> value), values as Latin-1 text (one character a byte).
std::string sidecar_json(const Record& r);
// A sidecar written before records held the MD5 with "md5" added as its last member, every
// other byte as it was; "" when the text is no JSON object's (it is then left alone).
std::string sidecar_with_md5(std::string_view text, std::string_view md5_hex);
// The value of the member `name` of a sidecar when it is a string of `digits` lowercase hex
// digits, else "".
std::string sidecar_hex(std::string_view text, std::string_view name, size_t digits);
bool is_hex_digest(std::string_view s, size_t digits);

// MD5 (the entity tag of a single-part S3 object) and SHA-256 of bytes fed in pieces.
class Digests {
public:
    Digests();
    ~Digests();
    Digests(const Digests&) = delete;
    Digests& operator=(const Digests&) = delete;
    void update(std::string_view piece);
    void finish(std::string& md5_hex, std::string& sha256_hex);

private:
    void* md5_;
    qh7::Sha256 sha_;
};
std::string md5_hex(std::string_view data);
// The base64 of the bytes that hex digits write (x-amz-checksum-* values).
std::string hex_base64(std::string_view hex);

// A new private directory (0700) named prefix + random characters inside base.
std::string make_staging(const std::string& base, const char* prefix);
// Removes a file or a directory tree, ignoring every error.
void remove_tree(const std::string& path) noexcept;
// Removes what processes that ended left under root: their folders in WORK_DIR (a folder whose
// lock no live process holds), the hidden ".NAME.qh7.*.part" temporaries of older writes, and
// hidden sidecar temporaries older than a minute. Errors are ignored.
void sweep_stale(const std::string& root) noexcept;

// This process' folder in root/WORK_DIR, held by an flock on its "lock" file while the object
// lives (so a sweep by another process leaves it alone) and removed when it goes, when it is
// closed, and by close_all_work_areas() (the process' exit). A closed area is made again, under
// the same name, by the next use().
class WorkArea {
public:
    explicit WorkArea(const std::string& root);
    ~WorkArea();
    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;
    const std::string& dir() const { return dir_; }
    // The folder, made again (with its lock) when it was closed; OSError when it cannot be.
    const std::string& use();
    // Removes the folder with everything in it and gives up the lock.
    void close() noexcept;

private:
    void open_locked();
    std::string dir_;
    int lock_fd_ = -1;
    std::mutex mu_;
};
// Closes every work area of this process (at its exit).
void close_all_work_areas() noexcept;

// ---- Bounded encodes ----
// Why an encode was given up.
enum CancelWhy { NOT_CANCELLED = 0, SUPERSEDED = 1, CLIENT_GONE = 2, STOPPING = 3 };
// One upload's encode: the archive path it writes and, while it runs in a child process, that
// child (killed at once when the encode is cancelled).
struct EncodeJob {
    std::string path;
    std::atomic<int> why{NOT_CANCELLED};
    std::mutex mu;
    pid_t pid = -1;
    // The first reason stays; the child, if any, is killed.
    void cancel(CancelWhy w) noexcept;
    CancelWhy cancelled() const { return CancelWhy(why.load()); }
};
// At most `slots` encodes at once, whose estimated peaks (the cost each one takes) sum to at most
// `budget` bytes (one encode alone runs whatever it costs); the newest unfinished encode of each
// archive path.
class EncodeGate {
public:
    EncodeGate(size_t slots, uint64_t budget) : slots_(slots ? slots : 1), budget_(budget) {}
    // Takes a slot and `cost` bytes of the budget, waiting at most wait_s seconds (< 0: as long as
    // it takes); false when none came free in time or the gate is closed.
    bool acquire(double wait_s, uint64_t cost = 0);
    void release(uint64_t cost = 0);
    // A place among the uploads that may hold their bodies at once (those encoding and those
    // waiting for a slot: QUEUED_PER_SLOT per slot), waiting at most wait_s seconds; false when
    // none came free in time or the gate is closed.
    static constexpr size_t QUEUED_PER_SLOT = 3;
    bool admit(double wait_s);
    void unadmit();
    // Registers an encode of `path`; an unfinished earlier one of the same path is superseded.
    std::shared_ptr<EncodeJob> enter(const std::string& path);
    // The encode ended (stored, refused or failed).
    void leave(const std::shared_ptr<EncodeJob>& job);
    // Cancels every encode and refuses slots until reopen().
    void close();
    void reopen();
    bool closed() const;
    size_t slots() const { return slots_; }
    uint64_t budget() const { return budget_; }
    size_t running() const;

private:
    size_t slots_, running_ = 0, admitted_ = 0;
    uint64_t budget_, used_ = 0;
    bool closed_ = false;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::shared_ptr<EncodeJob>> latest_;
    std::vector<std::weak_ptr<EncodeJob>> jobs_;
};
// The number of encodes a store runs at once: QH7_CLOUD_MAX_ENCODES when it is set (ValueError
// unless it is a whole number of at least 1), else half the cores (at least 1, at most 4), fewer
// when the memory available would not hold that many encodes of `largest_body` bytes (about 16
// times the object each).
size_t default_encode_slots(int64_t largest_body);
// The memory the encodes of a store may take at once, in bytes: QH7_CLOUD_ENCODE_MEMORY_MB MiB
// when it is set (ValueError unless it is a whole number of at least 1), else half the memory
// available at the call (1 GiB when the system does not say).
uint64_t default_encode_budget();
// The memory the system has available (MemAvailable), 0 when it does not say.
uint64_t available_memory();

// What one encode of `size` bytes holds at its peak with `threads` block encoders, estimated: the
// interpreter with the pipeline, each encoder's match-finder tables, the object twice over (its
// bytes and the decoded check, or the archive's copies), and with `whole_xz` the match finder of
// the RAW candidate, one xz stream over the whole object (about 9 bytes a byte up to xz -9's
// 64 MiB window).
uint64_t encode_peak(uint64_t size, unsigned threads, bool whole_xz);
// What one encode of `size` bytes may take: ENCODE_PEAK_PER_BYTE times the object, at most
// `share`, and never less than `least` (the least its encode needs).
inline constexpr uint64_t ENCODE_PEAK_PER_BYTE = 4;
uint64_t encode_allowance(uint64_t size, uint64_t share, uint64_t least);
// The most block encoders (1 to max_threads) an encode of `size` bytes without a RAW candidate
// runs within `allowance`.
unsigned encode_threads(uint64_t size, uint64_t allowance, unsigned max_threads);
// Starts argv[0] with argv in a process group of its own, standard output to /dev/null, standard
// error to err_path, TMPDIR set to tmpdir (whatever it leaves there goes with that folder), the
// variables of `env` set, and killed when this process ends. OSError when it cannot be started.
pid_t spawn_child(const std::vector<std::string>& argv, const std::string& tmpdir, const std::string& err_path,
                  const std::vector<std::pair<std::string, std::string>>& env = {});
// A child's end: its exit status, 128 + the signal that ended it; -1 while it runs.
int child_status(pid_t pid, bool wait);

// What tells one archive file from its successor: a new write is a new file (rename).
struct FileSig {
    int64_t mtime_ns = 0;
    uint64_t size = 0, ino = 0, dev = 0;
    bool operator==(const FileSig&) const = default;
};
bool file_sig(const std::string& path, FileSig& out);

// Decoded copies of recently read objects, on disk in a folder of the store, bounded in total
// bytes (least recently used go first). A copy is keyed by the archive's path and is valid only
// for the archive file it was decoded from; readers of one object at once share one decode.
class DecodedCache {
public:
    DecodedCache(std::string dir, uint64_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {}
    ~DecodedCache();
    // An open decoded copy: read it by pread on fd (it stays readable when evicted meanwhile).
    struct Copy {
        int fd = -1;
        uint64_t size = 0;
        ~Copy();
    };
    // The decoded copy of `archive`, decoding it with `decode` (which writes the decoded bytes to
    // the path it is given; its errors pass through) when no valid copy exists; nullptr when
    // there is no archive file. Blocks while another thread decodes the same archive.
    std::shared_ptr<Copy> open(const std::string& archive, const std::function<void(const std::string&)>& decode);
    // Forgets the copy of `archive` (a write or delete of its key).
    void drop(const std::string& archive);
    uint64_t bytes() const;
    // Forgets every copy (their folder is gone).
    void clear();

private:
    struct Entry {
        FileSig sig;
        std::string file;
        uint64_t size = 0, last = 0;
        bool ready = false;
    };
    void erase_locked(std::map<std::string, Entry>::iterator it);
    std::string dir_;
    uint64_t max_bytes_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Entry> entries_;
    uint64_t total_ = 0, tick_ = 0, serial_ = 0;
};
using qh7::io::make_dirs;
using qh7::io::read_file;
using qh7::io::rename_into;
// Writes data to a temporary beside target and renames it into place.
void write_replace(const std::string& target, std::string_view data);
bool is_regular(const std::string& path);
bool is_dir(const std::string& path);
// Modification time as the interpreter's st_mtime (seconds as a double); false when absent.
bool mtime_of(const std::string& path, double& out);
uint64_t file_size(const std::string& path);
// Removes a file; false on any error.
bool remove_file(const std::string& path) noexcept;

// A write whose files would collide on disk with another key's (a folder of one key's path
// named as the other's archive or sidecar): stores nothing. `other` names the key (or the keys
// under a folder, "K/") in the way.
struct KeyConflict : qh7::OSError {
    std::string other;
    KeyConflict(int e, std::string path, std::string who) : qh7::OSError(e, std::move(path)), other(std::move(who)) {}
};
// Throws KeyConflict when the archive or sidecar path of a key is a folder, or a folder of its
// chain under root is a file (what is there is named by the key it belongs to).
void check_layout(const std::string& root, const std::string& archive, const std::string& sidecar);
// The quick archive of an upload whose best encode is still running: the raw container of the
// pipeline (its magic, the RAW id, the zstd back-end id, one zstd frame of the whole input with
// its checksum, the integrity trailer over the input), read and written in pieces. `keep_going`
// is asked between pieces; false ends the write with RuntimeError "cancelled".
void write_fast_archive(const std::string& in, const std::string& out, const std::function<bool()>& keep_going);

// The bytes of a quick archive (write_fast_archive's form) written to `out`, checked against its
// integrity trailer; false (and `out` removed) when the archive is not of that form or does not
// decode to its digest. `keep_going` as for the write.
bool read_fast_archive(const std::string& archive, const std::string& out, const std::function<bool()>& keep_going);
// Whether a sidecar text (the writer's own form) names a quick archive: codec "raw".
bool sidecar_is_quick(std::string_view text);
// The sidecar text with the encode's members replaced: compressed_bytes, ratio and codec; every
// other byte as it was. "" when the text is not of the writer's form.
std::string sidecar_with_encode(std::string_view text, uint64_t compressed, double ratio, std::string_view codec);

using qh7::io::fsync_dir;
using qh7::io::fsync_file;

// One mutex per normalised archive path, alive while someone holds or waits for it.
class KeyLocks {
public:
    std::shared_ptr<std::mutex> get(const std::string& path);
    void release(const std::string& path);

private:
    std::mutex mu_;
    std::map<std::string, std::pair<std::shared_ptr<std::mutex>, size_t>> locks_;
};

class KeyLock {
public:
    KeyLock(KeyLocks& ls, std::string path) : ls_(ls), path_(std::move(path)), mu_(ls.get(path_)) { mu_->lock(); }
    ~KeyLock() {
        mu_->unlock();
        ls_.release(path_);
    }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

private:
    KeyLocks& ls_;
    std::string path_;
    std::shared_ptr<std::mutex> mu_;
};

// An S3 multi-object delete document: <Delete> with <Object><Key>...</Key></Object> children
// (other children of Object ignored) and an optional <Quiet>true</Quiet>.
struct DeleteRequest {
    std::vector<std::string> keys;  // UTF-8, in document order
    std::vector<std::optional<std::string>> etags;  // each key's <ETag>, when the Object gives one
    bool quiet = false;
};
inline constexpr size_t MAX_DELETE_KEYS = 1000;
// false when the text is not such a document: not well-formed, another root element, an Object
// without a Key, more than MAX_DELETE_KEYS keys, or any document type declaration.
bool parse_delete(std::string_view xml, DeleteRequest& out);

// Whether a request body matches every digest the request states for it: "Content-MD5",
// "x-amz-checksum-crc32" and "x-amz-checksum-sha256" (each the base64 of the digest; header
// names compared without regard to case). Digests of other kinds are not checked.
bool body_digests_ok(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

// The first query parameter that names an S3 sub-resource or operation the store does not serve
// (ACLs, tags, versions other than "null", multipart uploads, bucket configuration, ...), or ""
// when there is none. Such a request must not fall through to the plain object operation: an
// ACL write would replace the object, a tag delete would delete it.
std::string unserved_subresource(const std::vector<std::pair<std::string, std::string>>& query);

// ---- Framing and routing of the HTTP service (the endpoints live in qh7_cloud_http.cpp) ----

// What a PUT or POST body's framing allows: read `length` bytes, or refuse with `status` (the S3
// error `code` and `message`; the connection is closed, the body unread). `put_cap` bounds PUT
// bodies, MAX_POST_BODY every other body.
inline constexpr int64_t MAX_POST_BODY = 1048576;
struct BodyPlan {
    int status = 0;  // 0: read the body
    const char* code = "";
    const char* message = "";
    int64_t length = 0;
};
BodyPlan plan_body(const qh7::httpd::Request& rq, int64_t put_cap);

// Which endpoint answers a request. The S3 operations (from NO_BUCKET on) are answered only once
// the request has passed the Host check and S3 authentication.
enum class Op {
    TICKER,           // raw path under "/_qh7/"
    SQL,              // POST "/sql"
    SQL_METHOD,       // "/sql" with another method: 405
    NO_BUCKET,        // another bucket: 404 NoSuchBucket (text: the bucket)
    NOT_IMPLEMENTED,  // a sub-resource the store does not serve: 501 (text: its name)
    LIST,             // GET or HEAD on the bucket: listing or location
    DELETE_MANY,      // POST on the bucket with "delete"
    CREATE_BUCKET,    // PUT on the bucket (no sub-resource): it exists and is ours, 200
    BAD_KEY,          // the key guard refuses the key: 400 "invalid key"
    SELECT,           // POST on a key with "select"
    COPY,             // PUT on a key with "x-amz-copy-source" (text: the header)
    PUT,
    DELETE,
    GET,              // GET or HEAD on a key
    NOT_ALLOWED,      // any other method on the bucket or a key: 405 (text: the method)
};
struct Route {
    Op op;
    std::string raw_path, raw_query;
    std::string key;   // percent-decoded
    std::string text;  // what the reply names (see Op)
    std::vector<std::pair<std::string, std::string>> query;
};
// The route of a request to the store of `bucket` under `root`; touches nothing on disk.
Route route_of(const qh7::httpd::Request& rq, const std::string& bucket, const std::string& root);

// ---- S3 documents of the service ----
struct ListEntry {
    std::string key, etag, size;  // etag: the MD5's 32 hex digits ("" when unknown)
    double modified = 0;
};

// One page of a bucket listing. v2 (list-type=2) continues after its continuation token or
// start-after, v1 after its marker; with a delimiter, keys that hold it after the prefix are
// rolled up into one common prefix each (which counts as one entry of the page). A truncated
// page always names where the next one starts (NextContinuationToken, NextMarker).
struct ListRequest {
    bool v2 = false;
    std::string prefix, delimiter, after;  // after: decoded marker / start-after / token
    std::string token, start_after, marker;  // as the request gave them (echoed)
    int64_t max_keys = 1000;
    bool url_encoded = false;  // "encoding-type=url": keys and prefixes are sent percent-encoded
};
struct ListPage {
    std::vector<std::string> keys, prefixes;
    bool truncated = false;
    std::string next;  // the last key or common prefix of a truncated page
};
ListPage list_page(const std::vector<std::string>& sorted_keys, const ListRequest& rq);
// The opaque continuation token of a position, and back (false when it is not one of ours).
std::string list_token(std::string_view after);
bool parse_list_token(std::string_view token, std::string& after);
// ListBucketResult: the lines joined by LF, no LF after the last.
std::string list_xml(const std::string& bucket, const ListRequest& rq, const std::vector<ListEntry>& rows,
                     const ListPage& page);
std::string location_xml(const std::string& region);
std::string copy_result_xml(double modified, std::string_view md5_hex);
struct DeleteOutcome {
    std::string key;
    bool deleted;  // false: refused, with the error below
    std::string code = "InvalidArgument", message = "invalid key";
};
std::string delete_result_xml(const std::vector<DeleteOutcome>& outcomes, bool quiet);

// The source of a CopyObject: its "x-amz-copy-source" (percent-encoded "bucket/key", an optional
// "?versionId=null") and its metadata directive, or the refusal (`status` not 0; S3 `code` and
// `text`) when the copy cannot be made here. A copy of dest_key onto itself that keeps its
// metadata changes nothing and is refused, as S3 refuses it.
struct CopySource {
    std::string bucket, key;
    bool replace_metadata = false;
    int status = 0;
    std::string code, text;
};
CopySource copy_source_of(const qh7::httpd::Request& rq, const std::string& bucket, const std::string& root,
                          const std::string& dest_key);

// The service counters, in their order.
inline constexpr const char* COUNTER_NAMES[] = {"puts",           "gets",          "deletes",        "sql",
                                                "orig_bytes_in",  "stored_bytes",  "bytes_served",   "sql_bytes_read",
                                                "sql_block_bytes", "sql_rows"};
inline constexpr size_t N_COUNTERS = 10;
enum Counter { PUTS, GETS, DELETES, SQL, ORIG_BYTES_IN, STORED_BYTES, BYTES_SERVED, SQL_BYTES_READ, SQL_BLOCK_BYTES, SQL_ROWS };

}  // namespace qh7::cloud
