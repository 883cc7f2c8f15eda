// The object store's writes and reads: staging an upload, its verified encode, placing the
// archive and its record, decoded copies, metadata records, deletes and the counters. Plain C++;
// the pipeline (codec choice, compress, decompress) is reached through `Pipeline`, which the
// binding fills with calls that look the pipeline's functions up when they run.
#pragma once
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qh7_cloud.hpp"

namespace qh7::cloud {

// Why an encode stored nothing: the pipeline refused the object or its check failed (VERIFY),
// or a value the pipeline does not take (DENIED). NONE: no refusal (an unexpected error).
enum class Refusal { NONE, VERIFY, DENIED };

// What the store asks of the pipeline and of the memo of open readers its caller keeps. Every
// call is made without any of the store's locks held; errors not named here pass through.
struct Pipeline {
    // Chooses the codec of the file `in` and writes its archive (best settings, kept queryable)
    // to `out`; returns the domain (UTF-8).
    std::function<std::string(const std::string& in, const std::string& out)> encode;
    // Decodes the archive `in` to `out`; `quiet`: without the pipeline's report lines (the check
    // of a write).
    std::function<void(const std::string& in, const std::string& out, bool quiet)> decode;
    // Whether the file `in` is a delimited table (false when its head cannot be read).
    std::function<bool(const std::string& in)> is_table;
    // The refusal an error of encode or decode stands for (NONE: it is passed on). The store's
    // own errors are judged without it: QH7Error and RuntimeError refuse (VERIFY), ValueError
    // is DENIED.
    std::function<Refusal(std::exception_ptr)> refusal;
    // The object of the key (UTF-8) was written or removed.
    std::function<void(const std::string& key)> changed;
};

// One write's files in its staging folder: "in" (the upload), "out.qh7" (the archive), "chk"
// (the decoded check); what the write learnt about them.
struct Staged {
    std::string stage, in, tmp, chk;
    std::string digest, md5, domain;  // domain: UTF-8
    uint64_t orig = 0, comp = 0;
    void name(const std::string& dir) {
        stage = dir;
        in = dir + "/in";
        tmp = dir + "/out.qh7";
        chk = dir + "/chk";
    }
};

// Where a write of a key goes and what its record keeps besides the bytes.
struct Placement {
    std::string keyb, path, mpath, ctype;
    ObjectHeaders headers;
};

// Removes the paths it was given when the scope ends.
struct Cleanup {
    std::vector<std::string> paths;
    Cleanup() = default;
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
    ~Cleanup() {
        for (auto& p : paths) remove_tree(p);
    }
};

// Leaves the encode gate for a job when the scope that entered it ends.
struct GateLeave {
    EncodeGate& g;
    std::shared_ptr<EncodeJob>& j;
    ~GateLeave() { g.leave(j); }
};

// An encode slot and the share of the memory budget it took.
struct SlotHold {
    EncodeGate* gate = nullptr;
    uint64_t cost = 0;
    SlotHold() = default;
    SlotHold(EncodeGate* g, uint64_t c) : gate(g), cost(c) {}
    SlotHold(SlotHold&& o) noexcept : gate(std::exchange(o.gate, nullptr)), cost(o.cost) {}
    SlotHold& operator=(SlotHold&& o) noexcept {
        if (this != &o) {
            if (gate) gate->release(cost);
            gate = std::exchange(o.gate, nullptr);
            cost = o.cost;
        }
        return *this;
    }
    ~SlotHold() {
        if (gate) gate->release(cost);
    }
};

// The pipeline's steps on a staged upload: codec choice, the archive, its decoded check (quiet)
// against the upload's digest (RuntimeError "verify_failed"). `trim`: what the encode freed goes
// back to the system before the check decodes.
void encode_staged(const Pipeline& pipe, Staged& st, bool trim = false);
// Runs the encode `f`: NONE when it ends, else the refusal of its error (nothing was stored);
// an error that is no refusal passes through.
Refusal encode_outcome(const Pipeline& pipe, const std::function<void()>& f);
// The encode of a child process over its stage folder (the upload its "in" file, `digest` its
// SHA-256): 0 when the archive is proven, the domain it was encoded as then left in the stage's
// "domain" file; 3 when the pipeline or the check refuses the object, 4 for a value the pipeline
// does not take. Other errors pass through.
int encode_child(const Pipeline& pipe, const std::string& stage, const std::string& digest);

// The estimated peak of an encode in this process (small uploads: one block encoder at most).
inline uint64_t in_process_cost(uint64_t size) { return encode_peak(size, 1, true); }

// The members of a record the service reads (the sidecar's JSON object); a member that is absent
// or of another type stays unset.
struct Meta {
    bool object = false;  // the record is a JSON object (else every member is unset)
    std::optional<std::string> content_type;  // Latin-1 (one byte a character)
    std::optional<std::string> orig_text, compressed_text;  // the values as the interpreter's str() writes them
    std::optional<uint64_t> orig_bytes;
    std::optional<int64_t> ts;
    std::optional<std::string> sha256, md5;  // when they are text
    ObjectHeaders headers;
};
// The members of a record's text; false when it is no JSON text (or no UTF-8).
bool parse_meta(std::string_view text, Meta& out);
// The object headers a record's "metadata" and "headers" members hold: entries that are no
// Latin-1 text, or that a header line cannot carry, are left out (user names sorted).
bool header_entry_ok(const std::string& name, const std::string& value, bool standard);

using Counters = std::array<uint64_t, N_COUNTERS>;

// The absolute, normalised form of a path (a relative one from the working directory).
std::string absolute_path(const std::string& p);
// Makes the folder `p` (absolute) and its missing parents, as the interpreter's makedirs with
// exist_ok does: the error is the one of the folder that could not be made (a file in the way of
// a parent: ENOTDIR; the folder itself a file: EEXIST).
void make_root(const std::string& p);

// The store of one root folder, shared by every request thread.
class Store {
public:
    // `root`: absolute and normalised; the folder exists. Sweeps what ended runs left and takes
    // this process' work folder in it.
    Store(std::string root, Pipeline pipeline, uint64_t cache_max, size_t slots, uint64_t budget, double t0);

    const std::string root;
    const double t0;
    EncodeGate& gate() { return *gate_; }
    WorkArea& work() { return *work_; }
    DecodedCache& cache() { return *cache_; }
    KeyLocks& key_locks() { return key_locks_; }
    const Pipeline& pipeline() const { return pipe_; }

    void add(std::initializer_list<std::pair<Counter, uint64_t>> adds);
    Counters counters() const;

    // The archive and sidecar paths of a key (ValueError "invalid key").
    std::string archive_path(std::string_view key) const { return key_path(root, key, QH7_SUFFIX); }
    std::string sidecar_path(std::string_view key) const { return key_path(root, key, META_SUFFIX); }

    // ---- writes ----
    // Writes the upload to a new staging folder of the store.
    void stage_bytes(Staged& st, std::string_view bytes);
    void encode_staged(Staged& st) { qh7::cloud::encode_staged(pipe_, st); }
    // Where a write of key goes; refuses (KeyConflict, before any work) a key whose files would
    // collide on disk with another key's. The folders are made when the files are placed.
    Placement place_for(const std::string& keyb, std::string ctype, ObjectHeaders headers = {});
    // Moves a proven archive to `path` and writes its record, both durably (the key's lock held).
    // The files' folders are made here, under the placement lock, after a last look that no
    // other key's files are in the way.
    void place_files(const std::string& tmp, const std::string& path, const std::string& mpath,
                     const std::function<std::string()>& record);
    // Places a proven archive and its record. `check` runs under the key's lock just before the
    // archive is placed: a status it returns (not 0) stores nothing and is returned.
    int commit_staged(const Placement& p, Staged& st, Record& r, const std::function<int()>& check,
                      FileSig* placed = nullptr);
    // The verified write of `bytes` under key: staged once, encoded, checked, placed. Takes an
    // encode slot unless the caller holds one. The record stored.
    Record put(const std::string& keyb, std::string_view bytes, const std::string& ctype, bool have_slot = false,
               const ObjectHeaders& headers = {});
    Refusal encode_outcome(const std::function<void()>& f) const { return qh7::cloud::encode_outcome(pipe_, f); }

    // ---- reads ----
    // The decoded copy of key's object (one decode shared by readers at once); nullptr when no
    // archive exists.
    std::shared_ptr<DecodedCache::Copy> decoded_copy(const std::string& keyb);
    // The record's text, or nullopt when there is none that can be read.
    std::optional<std::string> sidecar_text(const std::string& keyb) const;
    // The record of an object without a readable sidecar, from its decoded bytes (key, content
    // type, sizes, digests); false when there is no object.
    bool derived_record(const std::string& keyb, Record& out);
    // The record of key as JSON text: its sidecar's text when that is a JSON document (strict
    // UTF-8), else the record derived from the object ({"key", "content_type", "orig_bytes",
    // "compressed_bytes", "sha256", "md5"}); none when there is neither. json::DepthError for a
    // sidecar nested past `max_depth` containers.
    std::optional<std::string> record_json(const std::string& keyb, size_t max_depth);
    // The members of key's record (a derived one when its sidecar cannot be read); false when
    // there is no record and no object.
    bool meta(const std::string& keyb, Meta& out);
    // Records the MD5 of an object in a sidecar written before records held one (only when the
    // sidecar names the hashed bytes, `sha`, and is unchanged under the key's lock).
    void record_md5(const std::string& path, const std::string& mpath, const std::string& md5, const std::string& sha);
    // The entity tag (MD5) of key's object when its record holds none: hashed from its decoded
    // copy, and recorded. "" when there is no object.
    std::string md5_of_object(const std::string& keyb);

    // ---- deletes ----
    // The condition of a delete, asked under the key's lock with the object's files: 0 lets the
    // delete go on, any other answer (an HTTP status) leaves the object as it is.
    using DeleteCheck = std::function<int(const std::string& path, const std::string& mpath)>;
    // Deletes a key's object and record; the condition, when given, is checked under the same
    // lock. Its answer, or 0; `removed` tells whether an object was there. A refused key is no
    // object.
    int delete_key(const std::string& keyb, const DeleteCheck& check, bool& removed);

    // Whether the archive file of a table gives every record through a scan, as last judged for
    // that very file (nullopt: not judged).
    std::optional<bool> whole_known(const std::string& path, const FileSig& sig);
    void set_whole(const std::string& path, const FileSig& sig, bool whole);

    // Ends the service's use: the decoded copies and the work folder go.
    void close_work();

private:
    Pipeline pipe_;
    mutable std::mutex lock_;  // counters and the table judgements only
    Counters counters_{};
    KeyLocks key_locks_;
    // Held (after the key's lock) while a write places its files: the folders it makes and the
    // files it names are judged and taken in one step, so keys whose files would collide on disk
    // never both land.
    std::mutex place_mu_;
    std::unique_ptr<WorkArea> work_;  // staging and decoded copies, under the root
    std::unique_ptr<DecodedCache> cache_;
    std::unique_ptr<EncodeGate> gate_;  // bounded encodes, superseded uploads
    std::map<std::string, std::pair<FileSig, bool>> whole_;
};

// Reads [off, off + n) of a decoded copy into dst.
void read_copy(const DecodedCache::Copy& c, char* dst, uint64_t off, uint64_t n);
// The MD5 and SHA-256 (hex) of a decoded copy.
void hash_copy(const DecodedCache::Copy& c, std::string& md5, std::string& sha);
// Records of delimited text in a decoded copy: lines, a line break inside double quotes joining
// two, blank lines not counted (a CR before the LF is part of the break).
uint64_t count_records(const DecodedCache::Copy& c);

}  // namespace qh7::cloud
