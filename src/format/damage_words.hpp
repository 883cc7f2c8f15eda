// The words every door says of a damaged archive, and of a file that holds no queryable table:
// plain C++, so that a module's logic words them as its bindings do (py/damage_messages.hpp adds
// the translation of the interpreter's errors).
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include "format/qh7_format.hpp"

namespace qh7damage {

// The words for a failure of kind `kind` ("key", "index", "overflow", "value") with message
// `msg` (the key itself for "key").
inline std::string words(const std::string& kind, const std::string& msg) {
    const std::string head = "damaged archive: ";
    if (kind == "key") return head + "no " + msg + " stream";
    if (kind == "index") return head + "an index or count beyond what its streams hold";
    if (kind == "overflow") return head + "a number too large to hold (" + msg + ")";
    if (msg == "truncated varint") return head + "a number cut off at the end of its stream";
    if (msg == "varint too long") return head + "a number longer than ten bytes";
    if (msg.find(head) != std::string::npos) return msg;
    // "codec: damaged archive (what)" of a codec's own check
    size_t at = msg.find("damaged archive (");
    if (at != std::string::npos && !msg.empty() && msg.back() == ')') {
        std::string who = msg.substr(0, at);
        while (!who.empty() && (who.back() == ' ' || who.back() == ':')) who.pop_back();
        std::string what = msg.substr(at + 17, msg.size() - at - 18);
        return head + (who.empty() ? what : who + " " + what);
    }
    return head + msg;
}

inline std::string not_utf8(unsigned char byte, size_t at) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", byte);
    return "damaged archive: text that is not UTF-8 (byte " + std::string(b) + " at offset " + std::to_string(at) + ")";
}

// A limit of this machine or of its settings met by a sound archive: no damage.
inline bool no_damage(const std::string& msg) {
    return msg.ends_with("exceeds ceiling") || msg.ends_with("(MemoryError)");
}

// What a door says, after the file's name, of a file that holds no queryable table, from its
// first bytes (`head`, up to five; fewer when the file is shorter): one sentence per case in
// every door.
inline std::string no_table(std::string_view head) {
    if (head.empty()) return " is an empty file, not an QH-7 archive";
    std::string_view magic = head.substr(0, 4);
    if (magic == qh7::format::MAGIC_STREAM)
        return " is a framed (--stream) archive, which has no queryable table (decompress it, or compress the "
               "source without --stream to query it)";
    if (magic == qh7::format::MAGIC) return " is not a queryable (qcolumnar/qjson) file";
    return " is not an QH-7 file";
}

// The same read from the file at `path` (an unreadable file is worded as one that is no archive).
inline std::string no_table_of(const std::string& path) {
    char b[5];
    size_t n = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        n = std::fread(b, 1, sizeof b, f);
        std::fclose(f);
    } else {
        return " is not an QH-7 file";
    }
    return no_table(std::string_view(b, n));
}

// What a door says, after the archive's name, of a sound archive whose records hold no field
// (JSON lines none of which was stored as fields): there is no column to answer with.
inline constexpr const char* NO_FIELDS = " holds no columns to answer with: none of its lines was stored as fields";

// The words of a failure's message without the error classes that back-ends and codecs name in
// it ("corrupt backend stream (LZMAError)" is a compressed stream that does not decode).
inline std::string plain(std::string msg) {
    static const std::pair<const char*, const char*> SAID[] = {
        {"corrupt backend stream (LZMAError)", "a compressed stream that does not decode"},
        {"corrupt backend stream (EOFError)", "a compressed stream cut short"},
        {"corrupt qcolumnar block (LZMAError)", "a block that does not decode"},
        {"corrupt qcolumnar block (EOFError)", "a block cut short"},
    };
    for (const auto& [from, to] : SAID)
        for (size_t at; (at = msg.find(from)) != std::string::npos;) msg.replace(at, std::strlen(from), to);
    // any other "(SomeError)" of a message, and a leading "SomeError: "
    for (size_t at = 0; (at = msg.find('(', at)) != std::string::npos;) {
        size_t end = msg.find(')', at);
        if (end == std::string::npos) break;
        std::string_view in(msg.data() + at + 1, end - at - 1);
        bool name = in.size() > 5 && in.ends_with("Error");
        for (char c : in) name = name && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        if (!name) {
            ++at;
            continue;
        }
        size_t from = at;
        while (from > 0 && msg[from - 1] == ' ') --from;
        msg.erase(from, end + 1 - from);
        at = from;
    }
    size_t colon = msg.find(": ");
    if (colon != std::string::npos && colon > 5 && msg.compare(colon - 5, 5, "Error") == 0 &&
        msg.find(' ') > colon)
        msg.erase(0, colon + 2);
    return msg;
}

}  // namespace qh7damage
