// The C++ side of how the doors of an archive report it damaged (py/damage_messages.hpp adds
// the interpreter's errors): the failure kinds a codec's decode throws become QH7Error
// "damaged archive: ..." in the words of format/damage_words.hpp.
#pragma once
#include <string>
#include "common/errors.hpp"
#include "format/damage_words.hpp"

namespace qh7damage {

// Called inside a catch: a C++ failure of a codec's decode as a damaged archive (a cut or bad
// UTF-8 text, a missing stream, an index or a number past what the streams hold, a ValueError
// that is no limit of this machine), the pipeline's own QH7Error and every other failure as it is.
[[noreturn]] inline void rethrow_plain() {
    try {
        throw;
    } catch (const qh7::QH7Error&) {
        throw;
    } catch (const qh7::UnicodeDecodeError& e) {
        unsigned char b = e.start < e.object.size() ? (unsigned char)e.object[e.start] : 0;
        throw qh7::QH7Error(not_utf8(b, e.start));
    } catch (const qh7::KeyError& e) {
        throw qh7::QH7Error(words("key", e.message()));
    } catch (const qh7::IndexError& e) {
        throw qh7::QH7Error(words("index", e.message()));
    } catch (const qh7::OverflowError& e) {
        throw qh7::QH7Error(words("overflow", e.message()));
    } catch (const qh7::ValueError& e) {
        if (no_damage(e.message())) throw;
        throw qh7::QH7Error(words("value", e.message()));
    }
}

// The one-line sentence of a QH7Error's message `m`: "damaged archive: <plain words>", or ""
// when it is a limit of this machine (no damage).
inline std::string damage_sentence(std::string m) {
    if (no_damage(m)) return "";
    const std::string head = "damaged archive: ";
    if (m.starts_with(head)) m.erase(0, head.size());
    return head + plain(m);
}

}  // namespace qh7damage
