/*
 * Implements shell-style name matching, suffix extraction, a top-down directory walk and
 * recognition of the watcher's temporary files. glob_match decodes both texts to code points,
 * compiles the pattern into tokens plus a side table of bracket sets, and matches with
 * backtracking to the latest star. Walk keeps one open directory frame and a stack of directory
 * paths still to list. next drains the frame's sorted files, then pushes its subdirectories and
 * opens the next path. stat_here and exists_here act on whichever directory is open, so they
 * belong to the pair next returned last.
 */
#include "qh7_watch.hpp"
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>

#include "common/utf8.hpp"

namespace qh7::watch {

namespace {

// Code points of UTF-8 text; a byte that starts no valid sequence stands for itself + 0xDC00
// (the interpreter's surrogateescape form), so every byte string has one reading.
std::vector<uint32_t> code_points(std::string_view s) {
    std::vector<uint32_t> out;
    out.reserve(s.size());
    // Each step advances by the byte length the decoder reports for the code point it read.
    for (size_t i = 0, len; i < s.size(); i += len) out.push_back(utf8::decode_escaped(s, i, len));
    return out;
}

// A compiled name pattern: each token but the star takes exactly one character.
struct Set {
    // never and any decide alone and ignore ranges; neg only inverts the range test.
    bool never = false, any = false, neg = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    bool has(uint32_t c) const {
        if (never) return false;
        if (any) return true;
        bool hit = false;
        for (auto& [lo, hi] : ranges)
            if (lo <= c && c <= hi) {
                hit = true;
                break;
            }
        return hit != neg;
    }
};
struct Tok {
    enum Kind { LIT, ONE, STAR, SET } kind;
    uint32_t c = 0;
    size_t set = 0;
};

// The bracket set p[i..j) (i after "[", p[j] == "]"), read as the interpreter's fnmatch reads
// it: "-" splits ranges, a reversed range drops out together with its two ends, a set left
// empty never matches, a set left as a lone "!" matches any character, a leading "!" negates.
Set bracket_set(const std::vector<uint32_t>& p, size_t i, size_t j) {
    std::vector<std::vector<uint32_t>> chunks;
    // Without any "-", the whole set is one chunk of literal characters.
    bool dash = std::find(p.begin() + long(i), p.begin() + long(j), uint32_t('-')) != p.begin() + long(j);
    if (!dash) {
        chunks.emplace_back(p.begin() + long(i), p.begin() + long(j));
    } else {
        // The dash search starts one past the set's start (two after "!"), so a leading "-" stays
        // literal.
        size_t k = p[i] == '!' ? i + 2 : i + 1;
        for (;;) {
            size_t f = std::string::npos;
            for (size_t q = k; q < j; ++q)
                if (p[q] == '-') {
                    f = q;
                    break;
                }
            if (f == std::string::npos) break;
            chunks.emplace_back(p.begin() + long(i), p.begin() + long(f));
            i = f + 1;
            // A dash less than three places after the split one is not a split, so "a--b" reads as
            // the range a to "-" plus b.
            k = f + 3;
        }
        // When the set ends in a dash, i reaches j and that trailing dash becomes a literal of the
        // last chunk: "[a-]" is {a, -}.
        if (i < j) chunks.emplace_back(p.begin() + long(i), p.begin() + long(j));
        else chunks.back().push_back('-');
        // From the back, a reversed pair joins its two chunks without their touching ends: "[z-a]"
        // leaves one empty chunk, so the set never matches.
        for (size_t k2 = chunks.size() - 1; k2 > 0; --k2) {
            auto& left = chunks[k2 - 1];
            auto& right = chunks[k2];
            // An empty chunk has no end to compare, so the pair is left as it stands.
            if (left.empty() || right.empty()) continue;
            if (left.back() > right.front()) {
                left.pop_back();
                left.insert(left.end(), right.begin() + 1, right.end());
                chunks.erase(chunks.begin() + long(k2));
            }
        }
    }
    // Tokens of the set: the chunks' characters (all literal) with a range mark between chunks.
    struct T {
        uint32_t c;
        bool mark;
    };
    std::vector<T> t;
    for (size_t k = 0; k < chunks.size(); ++k) {
        if (k) t.push_back({'-', true});
        for (uint32_t c : chunks[k]) t.push_back({c, false});
    }
    Set s;
    if (t.empty()) {
        s.never = true;
        return s;
    }
    // A lone "!" arises from e.g. "[!z-a]": the chunks "!z" and "a" merge to "!".
    if (t.size() == 1 && t[0].c == '!' && !t[0].mark) {
        s.any = true;
        return s;
    }
    size_t q = 0;
    if (!t[0].mark && t[0].c == '!') {
        s.neg = true;
        q = 1;
    }
    while (q < t.size()) {
        uint32_t lo = t[q++].c;
        // A mark followed by a character makes a range. A reversed one is dropped here, and a mark
        // that ends the tokens is skipped.
        if (q + 1 < t.size() && t[q].mark) {
            uint32_t hi = t[q + 1].c;
            q += 2;
            if (lo <= hi) s.ranges.push_back({lo, hi});
        } else {
            s.ranges.push_back({lo, lo});
        }
    }
    return s;
}

// Runs of stars collapse into one token. A "]" right after "[" or "[!" is a member rather than the
// close. An unclosed "[" becomes a literal, and compilation goes on with the next character.
void compile(const std::vector<uint32_t>& p, std::vector<Tok>& toks, std::vector<Set>& sets) {
    size_t i = 0, n = p.size();
    while (i < n) {
        uint32_t c = p[i++];
        if (c == '*') {
            if (toks.empty() || toks.back().kind != Tok::STAR) toks.push_back({Tok::STAR});
        } else if (c == '?') {
            toks.push_back({Tok::ONE});
        } else if (c == '[') {
            size_t j = i;
            if (j < n && p[j] == '!') ++j;
            if (j < n && p[j] == ']') ++j;
            while (j < n && p[j] != ']') ++j;
            if (j >= n) {
                toks.push_back({Tok::LIT, '['});
            } else {
                sets.push_back(bracket_set(p, i, j));
                toks.push_back({Tok::SET, 0, sets.size() - 1});
                i = j + 1;
            }
        } else {
            toks.push_back({Tok::LIT, c});
        }
    }
}

}  // namespace

bool glob_match(std::string_view name_s, std::string_view pattern_s) {
    std::vector<uint32_t> s = code_points(name_s), p = code_points(pattern_s);
    std::vector<Tok> toks;
    std::vector<Set> sets;
    compile(p, toks, sets);
    // Tests one non-star token against one character; a star never reaches here.
    auto one = [&](const Tok& t, uint32_t c) {
        return t.kind == Tok::ONE || (t.kind == Tok::LIT && t.c == c) || (t.kind == Tok::SET && sets[t.set].has(c));
    };
    // star_p SIZE_MAX means no star seen yet. star_s is where the latest star's run currently
    // ends.
    size_t si = 0, pi = 0, star_p = SIZE_MAX, star_s = 0;
    while (si < s.size()) {
        if (pi < toks.size()) {
            if (toks[pi].kind == Tok::STAR) {
                star_p = ++pi;
                star_s = si;
                continue;
            }
            if (one(toks[pi], s[si])) {
                ++pi;
                ++si;
                continue;
            }
        }
        // On a mismatch the latest star takes one more character and matching resumes at the token
        // after it. For "ab.c" against "*.c", the star grows to "ab" before ".c" matches.
        if (star_p == SIZE_MAX) return false;
        pi = star_p;
        si = ++star_s;
    }
    while (pi < toks.size() && toks[pi].kind == Tok::STAR) ++pi;
    return pi == toks.size();
}

// Leading dots are not a suffix: ".bashrc" gives "", "a.TXT" gives ".txt", "..x.Gz" gives ".gz".
std::string lower_suffix(std::string_view name) {
    size_t lead = 0;
    while (lead < name.size() && name[lead] == '.') ++lead;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < lead) return {};
    std::string out(name.substr(dot));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The root is the first pending path; have_ is false, so the first next opens it.
Walk::Walk(std::string root) { pending_.push_back(std::move(root)); }

Walk::~Walk() {
    if (cur_.fd >= 0) ::close(cur_.fd);
}

bool Walk::stat_here(const std::string& name, struct stat& st) const {
    return cur_.fd >= 0 && ::fstatat(cur_.fd, name.c_str(), &st, 0) == 0;
}

bool Walk::exists_here(const std::string& name) const {
    // binary_search relies on open having sorted all.
    if (!std::binary_search(cur_.all.begin(), cur_.all.end(), name)) return false;
    struct stat st;
    return stat_here(name, st);
}

bool Walk::open(const std::string& path, Frame& f) {
    // Any earlier directory's descriptor is closed before the frame is reset.
    if (f.fd >= 0) ::close(f.fd);
    f = Frame{};
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // closedir closes the descriptor given to fdopendir, so listing uses a duplicate and fd stays
    // open for later fstatat calls.
    int dup_fd = ::dup(fd);
    DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
    if (!d) {
        if (dup_fd >= 0) ::close(dup_fd);
        ::close(fd);
        return false;
    }
    f.fd = fd;
    f.path = path;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        f.all.emplace_back(n);
        bool is_dir = false, is_link = false;
        if (e->d_type == DT_DIR) {
            is_dir = true;
        } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
                is_dir = true;
                struct stat lst;
                is_link = ::fstatat(fd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
            }
        }
        if (is_dir) {
            if (!is_link) f.subdirs.emplace_back(n);
        } else {
            f.files.emplace_back(n);
        }
    }
    ::closedir(d);
    std::sort(f.files.begin(), f.files.end());
    std::sort(f.all.begin(), f.all.end());
    // Listing [A,B,C] is stored as [C,B,A]; next pushes them in that order, so A is popped first.
    std::reverse(f.subdirs.begin(), f.subdirs.end());
    return true;
}

bool Walk::next(std::string& dir, std::string& name) {
    for (;;) {
        if (have_ && cur_.next < cur_.files.size()) {
            dir = cur_.path;
            name = cur_.files[cur_.next++];
            return true;
        }
        if (have_) {
            // Children go on top of the stack, so a whole subtree is walked before the next
            // sibling.
            for (const std::string& s : cur_.subdirs) pending_.push_back(join(cur_.path, s));
            have_ = false;
        }
        if (pending_.empty()) return false;
        std::string p = std::move(pending_.back());
        pending_.pop_back();
        // A directory that fails to open leaves have_ false and the loop moves to the next pending
        // path.
        have_ = open(p, cur_);
    }
}

bool work_file(std::string_view name) {
    constexpr std::string_view END = ".tmp", MID = ".qh7.";
    // The shortest accepted name is 11 bytes: "." + one-character NAME + ".qh7." + one-character
    // random part + ".tmp".
    if (name.size() < 1 + MID.size() + 1 + END.size() || name[0] != '.') return false;
    if (name.substr(name.size() - END.size()) != END) return false;
    std::string_view head = name.substr(0, name.size() - END.size());
    size_t dot = head.rfind('.');
    // The random part is everything after the last dot of the name without ".tmp", and it must not
    // be empty.
    if (dot == std::string_view::npos || dot + 1 == head.size()) return false;
    for (char c : head.substr(dot + 1))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    // For ".a.qh7.x1.tmp", head is ".a.qh7.x1", dot is 6 and target is "a.qh7.". Its size 6
    // exceeds 5, so NAME is non-empty.
    std::string_view target = head.substr(1, dot + 1 - 1);  // NAME.qh7.
    return target.size() > MID.size() && target.substr(target.size() - MID.size()) == MID;
}

}  // namespace qh7::watch
