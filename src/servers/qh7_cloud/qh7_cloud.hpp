// Managed object store: key to path mapping, key listing, the metadata sidecar text, staging
// directories and per-key placement locks. Plain C++; the pipeline calls and the interpreter's
// objects live in qh7_cloud_py.cpp.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_server.hpp"

namespace qh7::cloud {

inline constexpr const char* QH7_SUFFIX = ".qh7";
inline constexpr const char* META_SUFFIX = ".qh7meta";

// Textual normalisation of an absolute POSIX path (repeated separators merged, "." dropped,
// ".." resolved against the text), as the interpreter's normpath does.
std::string normpath(std::string_view p);

// The file that holds `key` with `suffix` under `root` (absolute, normalised). ValueError
// "invalid key" for a refused key. Touches nothing on disk.
std::string key_path(const std::string& root, std::string_view key, std::string_view suffix);

// Keys under root that begin with prefix, sorted by code point (UTF-8 byte order). Names that
// are not UTF-8 are skipped; directories that cannot be listed contribute nothing.
std::vector<std::string> list_keys(const std::string& root, std::string_view prefix);

struct Record {
    std::string key, content_type;  // UTF-8
    uint64_t orig_bytes = 0, compressed_bytes = 0;
    double ratio = 0;
    std::string sha256, codec;
    int64_t ts = 0;
};
// orig / max(comp, 1) rounded to three decimals, ties to even on the binary value.
double ratio_of(uint64_t orig, uint64_t comp);
// The sidecar text: a json.dumps of the eight members (ASCII only).
std::string sidecar_json(const Record& r);

// A new private directory (0700) named prefix + random characters inside base.
std::string make_staging(const std::string& base, const char* prefix);
// Removes a file or a directory tree, ignoring every error.
void remove_tree(const std::string& path) noexcept;
// A unique hidden temporary name beside `target` (never ending in a store suffix), created
// empty with O_EXCL so no other call can take it.
std::string hidden_temp_beside(const std::string& target);
// Creates the directory chain (existing directories are fine). OSError otherwise.
void make_dirs(const std::string& dir);
std::string read_file(const std::string& path);
// Replaces target by src with one rename (OSError on failure).
void rename_into(const std::string& src, const std::string& target);
// Writes data to a temporary beside target and renames it into place.
void write_replace(const std::string& target, std::string_view data);
bool is_regular(const std::string& path);
bool is_dir(const std::string& path);
// Modification time as the interpreter's st_mtime (seconds as a double); false when absent.
bool mtime_of(const std::string& path, double& out);
uint64_t file_size(const std::string& path);
// Removes a file; false on any error.
bool remove_file(const std::string& path) noexcept;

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

// ---- Framing and routing of the HTTP service (the endpoints live in the binding) ----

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
    BAD_KEY,          // the key guard refuses the key: 403 "invalid key"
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
    std::string key, sha_prefix, size;  // sha_prefix: the first 32 hex digits ("" when unknown)
    double modified = 0;
};
// ListBucketResult: the lines joined by LF, no LF after the last.
std::string list_xml(const std::string& bucket, const std::string& prefix, int64_t max_keys,
                     const std::vector<ListEntry>& rows, bool truncated);
std::string location_xml(const std::string& region);
std::string copy_result_xml(double modified, std::string_view sha256_hex);
struct DeleteOutcome {
    std::string key;
    bool deleted;  // false: the key guard refused it
};
std::string delete_result_xml(const std::vector<DeleteOutcome>& outcomes, bool quiet);

// The source of a CopyObject: its "x-amz-copy-source" (percent-encoded "bucket/key", an optional
// "?versionId=null") and its metadata directive, or the refusal (`status` not 0; S3 `code` and
// `text`) when the copy cannot be made here.
struct CopySource {
    std::string bucket, key;
    bool replace_metadata = false;
    int status = 0;
    std::string code, text;
};
CopySource copy_source_of(const qh7::httpd::Request& rq, const std::string& bucket, const std::string& root);

// The service counters, in their order.
inline constexpr const char* COUNTER_NAMES[] = {"puts",           "gets",          "deletes",        "sql",
                                                "orig_bytes_in",  "stored_bytes",  "bytes_served",   "sql_bytes_read",
                                                "sql_block_bytes", "sql_rows"};
inline constexpr size_t N_COUNTERS = 10;
enum Counter { PUTS, GETS, DELETES, SQL, ORIG_BYTES_IN, STORED_BYTES, BYTES_SERVED, SQL_BYTES_READ, SQL_BLOCK_BYTES, SQL_ROWS };

}  // namespace qh7::cloud
