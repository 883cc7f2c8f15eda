// The object store's writes, reads and deletes (see qh7_cloud_store.hpp).
#include "qh7_cloud_store.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/json_node.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"

namespace qh7::cloud {

// An absolute path is only normalised. For a relative one, getcwd is retried with a doubled buffer
// (4096, 8192, …) while it reports ERANGE. An empty p yields the working directory itself.
std::string absolute_path(const std::string& p) {
    if (!p.empty() && p[0] == '/') return normpath(p);
    std::string cwd(4096, '\0');
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE) throw qh7::OSError(errno, "");
        cwd.resize(cwd.size() * 2);
    }
    // This trims the unused trailing NULs of the buffer before the path is joined.
    cwd.resize(std::strlen(cwd.c_str()));
    return normpath(p.empty() ? cwd : cwd + "/" + p);
}

// Creates a path by recursion. On ENOENT it first makes the parent and then retries once. cut > 0
// stops the recursion at a top-level name such as "/a". EEXIST is accepted only when the existing
// entry is a directory, so a file in the way is reported.
void make_root(const std::string& p) {
    if (::mkdir(p.c_str(), 0777) == 0) return;
    int e = errno;
    size_t cut = p.rfind('/');
    if (e == ENOENT && cut != std::string::npos && cut > 0) {
        make_root(p.substr(0, cut));
        if (::mkdir(p.c_str(), 0777) == 0) return;
        e = errno;
    }
    if (e == EEXIST && is_dir(p)) return;
    throw qh7::OSError(e, p);
}

Store::Store(std::string r, Pipeline pipeline, uint64_t cache_max, size_t slots, uint64_t budget, double start)
    : root(std::move(r)), t0(start), pipe_(std::move(pipeline)) {
    sweep_stale(root);
    // The cache's folder lies inside the work area, so work_ has to exist before cache_ is built.
    work_ = std::make_unique<WorkArea>(root);
    cache_ = std::make_unique<DecodedCache>(work_->dir() + "/cache", cache_max);
    gate_ = std::make_unique<EncodeGate>(slots, budget);
}

void Store::add(std::initializer_list<std::pair<Counter, uint64_t>> adds) {
    std::lock_guard lk(lock_);
    for (auto& [c, n] : adds) counters_[c] += n;
}

Counters Store::counters() const {
    std::lock_guard lk(lock_);
    return counters_;
}

// ---------- writes ----------

void Store::stage_bytes(Staged& st, std::string_view bytes) {
    // Each write gets its own new staging folder. The upload's size, SHA-256 and MD5 are taken
    // from the in-memory bytes, and the SHA-256 is later used to verify the decoded check.
    st.name(make_staging(work_->use(), "put"));
    st.orig = bytes.size();
    qh7::io::write_atomic(st.in, bytes);
    st.digest = qh7::sha256_hex(bytes);
    st.md5 = md5_hex(bytes);
}

// The archive is accepted only if decoding it reproduces the upload's SHA-256, and only if the
// decode leaves the archive's size unchanged. st.comp and st.domain are set only after both checks
// pass, so a failed verify leaves them as they were.
void encode_staged(const Pipeline& pipe_, Staged& st, bool trim) {
    std::string domain = pipe_.encode(st.in, st.tmp);
    uint64_t comp = file_size(st.tmp);
    // When trim is set, freed heap is returned to the system between the encode and the check's
    // decode.
    if (trim) malloc_trim(0);
    pipe_.decode(st.tmp, st.chk, true);
    if (qh7::sha256_file_hex(st.chk) != st.digest) throw qh7::RuntimeError("verify_failed");
    remove_file(st.chk);
    if (file_size(st.tmp) != comp) throw qh7::RuntimeError("verify_failed");
    st.comp = comp;
    st.domain = std::move(domain);
}

Placement Store::place_for(const std::string& keyb, std::string ctype, ObjectHeaders headers) {
    Placement p{keyb, archive_path(keyb), sidecar_path(keyb), std::move(ctype), std::move(headers)};
    // Checking the layout here refuses a colliding key before any staging or encoding work;
    // place_files checks it again.
    check_layout(root, p.path, p.mpath);
    return p;
}

void Store::place_files(const std::string& tmp, const std::string& path, const std::string& mpath,
                        const std::function<std::string()>& record) {
    // place_mu_ serialises the layout check together with folder creation, so two colliding keys
    // cannot both pass the check and then both land.
    std::lock_guard pl(place_mu_);
    check_layout(root, path, mpath);
    std::string dir = path.substr(0, path.rfind('/'));
    make_dirs(dir);
    // The archive is fsynced before the rename and the directory after the sidecar write, so the
    // placement survives a crash.
    fsync_file(tmp);
    rename_into(tmp, path);
    // The cached decoded copy is keyed by archive path, so it is dropped to stop readers from
    // getting the old object's bytes.
    cache_->drop(path);
    // record() runs only after the rename, so the timestamp it stamps is the placing time.
    qh7::io::write_atomic(mpath, record(), true);
    fsync_dir(dir);
}

int Store::commit_staged(const Placement& p, Staged& st, Record& r, const std::function<int()>& check, FileSig* placed) {
    r.key = p.keyb;
    r.content_type = p.ctype;
    r.orig_bytes = st.orig;
    r.compressed_bytes = st.comp;
    r.ratio = ratio_of(st.orig, st.comp);
    r.sha256 = st.digest;
    r.codec = st.domain;
    r.md5 = st.md5;
    r.headers = p.headers;
    {
        KeyLock kl(key_locks_, p.path);
        // An empty check skips this step. A non-zero status returns while the key lock is still
        // held and before any file moves.
        if (check)
            if (int code = check()) return code;
        place_files(st.tmp, p.path, p.mpath, [&] {
            r.ts = int64_t(std::time(nullptr));
            return sidecar_json(r);
        });
        // placed receives the signature of the archive just placed. If that cannot be read, the
        // error is reported as ENOENT for the path.
        if (placed && !file_sig(p.path, *placed)) throw qh7::OSError(ENOENT, p.path);
    }
    // Counters and the changed callback run after the key lock is released.
    add({{PUTS, 1}, {ORIG_BYTES_IN, st.orig}, {STORED_BYTES, st.comp}});
    if (pipe_.changed) pipe_.changed(p.keyb);
    return 0;
}

Record Store::put(const std::string& keyb, std::string_view bytes, const std::string& ctype, bool have_slot,
                  const ObjectHeaders& headers) {
    // Placement comes first so that a conflicting key is refused before an encode slot or any
    // staging is taken.
    Placement p = place_for(keyb, ctype, headers);
    SlotHold slot;
    if (!have_slot) {
        uint64_t cost = in_process_cost(bytes.size());
        // The -1 is passed unchanged to acquire. A false answer means the gate is stopping.
        if (!gate_->acquire(-1, cost)) throw qh7::RuntimeError("the store is stopping");
        slot = SlotHold(gate_.get(), cost);
    }
    // The destructors run in reverse order, so the staging folder is removed first and the slot is
    // released after it. Removal happens on success too, because by then the archive has been
    // renamed out of the folder.
    Cleanup guard;
    Staged st;
    stage_bytes(st, bytes);
    guard.paths.push_back(st.stage);
    encode_staged(st);
    Record r;
    commit_staged(p, st, r, {});
    return r;
}

// Catch clauses are tried in order, so the first clause that matches decides the refusal. Errors
// of other types go to pipe_.refusal. When that callback is absent or answers NONE, the original
// exception is rethrown.
Refusal encode_outcome(const Pipeline& pipe_, const std::function<void()>& f) {
    try {
        f();
    } catch (const qh7::QH7Error&) {
        return Refusal::VERIFY;
    } catch (const qh7::RuntimeError&) {
        return Refusal::VERIFY;
    } catch (const qh7::ValueError&) {
        return Refusal::DENIED;
    } catch (...) {
        Refusal r = pipe_.refusal ? pipe_.refusal(std::current_exception()) : Refusal::NONE;
        if (r == Refusal::NONE) throw;
        return r;
    }
    return Refusal::NONE;
}

int encode_child(const Pipeline& pipe, const std::string& stage, const std::string& digest) {
    Staged st;
    st.name(stage);
    st.digest = digest;
    // The original size is read back from the staged "in" file, because the child has no bytes in
    // memory.
    st.orig = file_size(st.in);
    Refusal r = encode_outcome(pipe, [&] { encode_staged(pipe, st, true); });
    if (r == Refusal::VERIFY) return 3;
    if (r == Refusal::DENIED) return 4;
    // The "domain" file is written only after a proven encode, so its presence marks success.
    qh7::io::write_atomic(st.stage + "/domain", st.domain);
    return 0;
}

// ---------- reads ----------

void read_copy(const DecodedCache::Copy& c, char* dst, uint64_t off, uint64_t n) {
    uint64_t at = 0;
    while (at < n) {
        // Reads are repeated until n bytes arrive, retrying on EINTR. A read of 0 bytes before the
        // range is filled is reported as EIO.
        ssize_t k = ::pread(c.fd, dst + at, size_t(n - at), off_t(off + at));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) throw qh7::OSError(k < 0 ? errno : EIO, "decoded copy");
        at += uint64_t(k);
    }
}

void hash_copy(const DecodedCache::Copy& c, std::string& md5, std::string& sha) {
    Digests d;
    std::string piece;
    constexpr uint64_t PIECE = uint64_t(1) << 20;
    // The copy is hashed in 1 MiB pieces. Each step advances by the resized piece, so the last
    // piece is short. An empty copy gives the digests of no bytes.
    for (uint64_t at = 0; at < c.size; at += piece.size()) {
        piece.resize(size_t(std::min(c.size - at, PIECE)));
        read_copy(c, piece.data(), at, piece.size());
        d.update(piece);
    }
    d.finish(md5, sha);
}

uint64_t count_records(const DecodedCache::Copy& c) {
    uint64_t n = 0;
    bool quoted = false, filled = false;
    std::string piece;
    constexpr uint64_t PIECE = uint64_t(1) << 20;
    // The quote state carries across pieces, so a quoted line break that straddles a 1 MiB
    // boundary still joins the two lines.
    for (uint64_t at = 0; at < c.size; at += piece.size()) {
        piece.resize(size_t(std::min(c.size - at, PIECE)));
        read_copy(c, piece.data(), at, piece.size());
        for (char ch : piece) {
            if (ch == '"') quoted = !quoted;
            if (ch == '\n' && !quoted) {
                n += filled;
                filled = false;
            } else if (ch != '\r') {
                filled = true;
            }
        }
    }
    // The final record is counted even without a trailing newline. For example, "a\r\n\r\nc"
    // counts 2: the CR-only line is blank, and "c" is added here.
    return n + filled;
}

std::shared_ptr<DecodedCache::Copy> Store::decoded_copy(const std::string& keyb) {
    std::string path = archive_path(keyb);
    if (!is_regular(path)) return nullptr;
    // The work area is marked as in use before the cache may decode into it. The lambda is the
    // decode the cache runs to fill the copy.
    work_->use();
    return cache_->open(path, [&](const std::string& out) { pipe_.decode(path, out, false); });
}

std::optional<std::string> Store::sidecar_text(const std::string& keyb) const {
    std::string mp = sidecar_path(keyb);
    // An unreadable or missing sidecar, whether it fails with OSError or ValueError, becomes
    // nullopt rather than an error.
    try {
        return read_file(mp);
    } catch (const qh7::OSError&) {
    } catch (const qh7::ValueError&) {
    }
    return std::nullopt;
}

bool Store::derived_record(const std::string& keyb, Record& out) {
    std::string path = archive_path(keyb);
    auto c = decoded_copy(keyb);
    if (!c) return false;
    uint64_t cs = 0;
    try {
        // The archive can vanish after it was decoded. In that case there is no record, so the
        // function returns false.
        cs = file_size(path);
    } catch (const qh7::OSError&) {
        return false;
    }
    // A derived record has a fixed content type and leaves the timestamp, codec and headers unset.
    out = Record{};
    out.key = keyb;
    out.content_type = "application/octet-stream";
    out.orig_bytes = c->size;
    out.compressed_bytes = cs;
    hash_copy(*c, out.md5, out.sha256);
    return true;
}

std::optional<std::string> Store::record_json(const std::string& keyb, size_t max_depth) {
    // The sidecar's text is returned byte for byte only when it is valid UTF-8 and parses as JSON.
    // A ParseError falls through to the derived record.
    if (std::optional<std::string> text = sidecar_text(keyb)) {
        if (qh7::utf8::valid(*text)) {
            try {
                qh7::json::parse_node(*text, max_depth);
                return text;
            } catch (const qh7::json::ParseError&) {
            }
        }
    }
    Record r;
    if (!derived_record(keyb, r)) return std::nullopt;
    std::string out;
    qh7::json::Writer w(out, qh7::json::Format{});
    w.begin_object();
    w.key("key");
    w.string(r.key);
    w.key("content_type");
    w.string(r.content_type);
    w.key("orig_bytes");
    w.integer(int64_t(r.orig_bytes));
    w.key("compressed_bytes");
    w.integer(int64_t(r.compressed_bytes));
    w.key("sha256");
    w.string(r.sha256);
    w.key("md5");
    w.string(r.md5);
    w.end_object();
    return out;
}

namespace {

// UTF-8 text as Latin-1 (one byte a character); false when a character is beyond U+00FF.
bool latin1_of_utf8(std::string_view s, std::string& out) {
    // Only ASCII bytes and two-byte sequences led by C0 to C3 can fit in Latin-1. For example, C3
    // A9 becomes ((3 << 6) | 0x29), which is 0xE9. A longer sequence, or a lead byte with no
    // following byte, fails.
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            out += char(c);
        } else if ((c & 0xE0) == 0xC0 && c <= 0xC3 && i + 1 < s.size()) {
            out += char(((c & 0x03) << 6) | ((unsigned char)s[++i] & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

// The interpreter's str() of a JSON leaf: an int's digits, a float's shortest text, a text as it
// is, the constants by their names.
std::string leaf_text(std::string_view v, int kind) {
    switch (kind) {
        case 0: return std::string(v);  // text
        case 1: {                       // integer
            std::string_view d = v;
            // The sign is stripped only to spot "-0", which prints as "0". Every other integer,
            // such as "-5", is returned unchanged.
            bool neg = !d.empty() && d[0] == '-';
            if (neg) d.remove_prefix(1);
            if (d == "0") return "0";
            return std::string(v);
        }
        case 2: {  // number with fraction or exponent
            double x = qh7::json::parse_double(v);
            if (x != x) return "nan";
            if (x == 1.0 / 0.0) return "inf";
            if (x == -1.0 / 0.0) return "-inf";
            return qh7::json::repr_double(x);
        }
        default:
            if (v == "true") return "True";
            if (v == "false") return "False";
            if (v == "null") return "None";
            if (v == "NaN") return "nan";
            // Every other constant reaching this branch is answered "-inf".
            return v == "Infinity" ? "inf" : "-inf";
    }
}

// A parse handler that tracks nesting depth. Depth 1 holds the record's members, and depth 2 holds
// entries of the object directly under "metadata" or "headers". Everything nested deeper is
// ignored.
struct MetaReader {
    explicit MetaReader(Meta& out) : m(out) {}
    Meta& m;
    size_t depth = 0;
    std::string top;       // the top-level member being read
    std::string inner;     // its member, inside "metadata" / "headers"
    HeaderList* list = nullptr;
    bool standard = false;

    void begin_object() {
        ++depth;
        if (depth == 1) m.object = true;
        // list is set only for an object that opens directly under "metadata" or "headers". An
        // array there, or an object under any other member, leaves list null, so its contents are
        // skipped.
        if (depth == 2 && (top == "metadata" || top == "headers")) {
            standard = top == "headers";
            list = standard ? &m.headers.standard : &m.headers.user;
        }
    }
    void end_object(size_t) {
        if (depth == 2) list = nullptr;
        --depth;
    }
    void begin_array() { ++depth; }
    void end_array(size_t) { --depth; }
    void key(std::string_view k) {
        if (depth == 2) inner.assign(k);
        // Keys below depth 2 are ignored, and only depth-1 keys change top.
        if (depth != 1) return;
        // a repeated member replaces the earlier one, whatever its type
        top.assign(k);
        // Resetting on the key means a later duplicate of another type clears the value. For
        // example, {"md5":"a","md5":1} leaves md5 unset.
        if (top == "content_type") m.content_type.reset();
        else if (top == "orig_bytes") m.orig_text.reset(), m.orig_bytes.reset();
        else if (top == "compressed_bytes") m.compressed_text.reset();
        else if (top == "ts") m.ts.reset();
        else if (top == "sha256") m.sha256.reset();
        else if (top == "md5") m.md5.reset();
        else if (top == "metadata") m.headers.user.clear();
        else if (top == "headers") m.headers.standard.clear();
    }
    void leaf(std::string_view v, int kind) {
        if (depth == 1) top_leaf(v, kind);
        else if (depth == 2 && list && kind == 0) entry(v);
    }
    void string(std::string_view v) { leaf(v, 0); }
    void integer(std::string_view v) { leaf(v, 1); }
    void number(std::string_view v) { leaf(v, 2); }
    void constant(std::string_view v) { leaf(v, 3); }

    void top_leaf(std::string_view v, int kind) {
        auto text = [&](std::optional<std::string>& to) {
            if (kind == 0) to = std::string(v);
        };
        if (top == "content_type") {
            std::string l;
            if (kind == 0 && latin1_of_utf8(v, l)) m.content_type = l;
        } else if (top == "orig_bytes" || top == "compressed_bytes") {
            (top == "orig_bytes" ? m.orig_text : m.compressed_text) = leaf_text(v, kind);
            int64_t n = 0;
            std::string_view d = v == "-0" ? std::string_view("0") : v;
            if (top == "orig_bytes" && kind == 1 && !d.starts_with("-") && d.size() < 19 &&
                qh7::httpd::parse_decimal(d, n, true))
                m.orig_bytes = uint64_t(n);
        } else if (top == "ts") {
            int64_t n = 0;
            std::string_view d = v;
            bool neg = !d.empty() && d[0] == '-';
            if (neg) d.remove_prefix(1);
            // The timestamp may be negative, and it must be an integer of at most 18 digits.
            if (kind == 1 && d.size() < 19 && qh7::httpd::parse_decimal(d, n, true)) m.ts = neg ? -n : n;
        } else if (top == "sha256") {
            text(m.sha256);
        } else if (top == "md5") {
            text(m.md5);
        }
    }
    void entry(std::string_view v) {
        std::string ks, vs;
        // Both name and value must be Latin-1 and must pass header_entry_ok; otherwise the entry
        // is dropped silently.
        if (!latin1_of_utf8(inner, ks) || !latin1_of_utf8(v, vs) || !header_entry_ok(ks, vs, standard)) return;
        for (auto& kv : *list)
            if (kv.first == ks) {
                kv.second = vs;  // a repeated name keeps its place with the last value
                return;
            }
        list->emplace_back(std::move(ks), std::move(vs));
    }
};

}  // namespace

bool header_entry_ok(const std::string& ks, const std::string& vs, bool standard) {
    // The name must be non-empty and printable ASCII, with no space or ':'. The value must not
    // hold CR, LF or NUL.
    bool ok = !ks.empty() && vs.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    for (char c : ks) ok = ok && c > ' ' && c < 0x7f && c != ':';
    if (standard) {
        bool known = false;
        // Standard names must match STANDARD_HEADERS exactly, letter case included.
        for (const char* n : STANDARD_HEADERS) known = known || ks == n;
        ok = ok && known;
    }
    return ok;
}

bool parse_meta(std::string_view text, Meta& out) {
    out = Meta{};
    // out is reset first, so every false return leaves an empty Meta.
    if (!qh7::utf8::valid(text)) return false;
    MetaReader r{out};
    try {
        qh7::json::parse(text, r, 100000);
    } catch (const qh7::json::ParseError&) {
        out = Meta{};
        return false;
    }
    // Valid JSON that is not an object, such as [1] or 5, still returns true, but with an empty
    // Meta.
    if (!out.object) out = Meta{};
    // User headers are sorted as (name, value) pairs, while standard headers keep their order in
    // the document.
    std::sort(out.headers.user.begin(), out.headers.user.end());
    return true;
}

bool Store::meta(const std::string& keyb, Meta& out) {
    // Any sidecar that parses wins, even a non-object one, which then gives true with object
    // false.
    if (auto text = sidecar_text(keyb))
        if (parse_meta(*text, out)) return true;
    Record r;
    if (!derived_record(keyb, r)) return false;
    out = Meta{};
    out.object = true;
    out.content_type = r.content_type;
    out.orig_bytes = r.orig_bytes;
    out.orig_text = std::to_string(r.orig_bytes);
    out.compressed_text = std::to_string(r.compressed_bytes);
    out.sha256 = r.sha256;
    out.md5 = r.md5;
    return true;
}

void Store::record_md5(const std::string& path, const std::string& mpath, const std::string& md5, const std::string& sha) {
    try {
        std::string text = read_file(mpath);
        // The first read is taken without the key lock. The update proceeds only when the sidecar
        // has no 32-hex md5 and its sha256 matches the hashed bytes.
        if (!sidecar_hex(text, "md5", 32).empty() || sidecar_hex(text, "sha256", 64) != sha) return;
        std::string with = sidecar_with_md5(text, md5);
        if (with.empty()) return;
        KeyLock kl(key_locks_, path);
        // The sidecar is read again under the lock, and any difference cancels the update. Any
        // qh7::Error makes the whole step a silent no-op.
        if (read_file(mpath) != text) return;  // written or removed meanwhile
        write_replace(mpath, with);
    } catch (const qh7::Error&) {
    }
}

std::string Store::md5_of_object(const std::string& keyb) {
    std::string path = archive_path(keyb), mpath = sidecar_path(keyb);
    auto c = decoded_copy(keyb);
    if (!c) return "";
    std::string md5, sha;
    hash_copy(*c, md5, sha);
    record_md5(path, mpath, md5, sha);
    // The hash is returned even when recording it was skipped.
    return md5;
}

// ---------- deletes ----------

int Store::delete_key(const std::string& keyb, const DeleteCheck& check, bool& removed) {
    removed = false;
    int refused = 0;
    // A ValueError, such as one from an invalid key, is swallowed. The function then returns 0
    // with removed false, and the changed callback still fires.
    try {
        std::string path = archive_path(keyb);
        std::string mpath = sidecar_path(keyb);
        KeyLock kl(key_locks_, path);
        if (check) refused = check(path, mpath);
        if (!refused) {
            removed = remove_file(path);
            remove_file(mpath);
            // The cached decoded copy is dropped under the key lock after removal, so no reader
            // reopens the deleted bytes.
            cache_->drop(path);
        }
    } catch (const qh7::ValueError&) {
    }
    if (refused) return refused;
    if (pipe_.changed) pipe_.changed(keyb);
    if (removed) add({{DELETES, 1}});
    return 0;
}

std::optional<bool> Store::whole_known(const std::string& path, const FileSig& sig) {
    std::lock_guard lk(lock_);
    auto it = whole_.find(path);
    // A judgement counts only for the exact file signature it was made for; a rewritten archive
    // gives nullopt.
    if (it != whole_.end() && it->second.first == sig) return it->second.second;
    return std::nullopt;
}

void Store::set_whole(const std::string& path, const FileSig& sig, bool whole) {
    std::lock_guard lk(lock_);
    whole_[path] = {sig, whole};
}

void Store::close_work() {
    // The cache's files live in the work folder, so the cache is cleared before the work area
    // closes.
    cache_->clear();
    work_->close();
}

}  // namespace qh7::cloud
