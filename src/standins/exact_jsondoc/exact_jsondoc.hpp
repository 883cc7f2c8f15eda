// JSON document codec: the text is cut into tokens; the token skeleton keeps structure and
// blank space, keys go to a frequency-ranked vocabulary, and strings and numbers to streams of
// their own. Bytes that are no JSON token travel verbatim, so any input comes back exactly.
//
// Stream layout (in this order; a stream that would be empty is left out and reads as empty):
//   meta      varint layout version (1), varint skeleton length
//   skeleton  one byte per token. Literal bytes: { } [ ] : , blank, tab, line feed, carriage
//             return. Codes: 'K' key (a string followed, after blank space, by a colon),
//             'S' string, 'I' integer, 'N' other number, 't' true, 'f' false, 'n' null,
//             'X' verbatim bytes.
//   keyvocab  varint count, then each key's bytes between its quotes followed by one '"',
//             ranked by descending count (ties in first-seen order)
//   keys      varint vocabulary index per 'K'
//   strings   per 'S' the bytes between the quotes followed by the closing '"'
//   ints      zigzag varint per 'I' (canonical integers of at most 18 digits)
//   numbers   per 'N' the number's text followed by ','
//   verbatim  per 'X' a varint length and the bytes
// The end of a string (key or value) is its first '"' not escaped by a backslash, in the
// document and in the streams alike.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "../standin_kit.hpp"

namespace qh7::jsondoc {

struct Stats {
    uint64_t tokens = 0, keys = 0, distinct_keys = 0, strings = 0, numbers = 0, verbatim_bytes = 0;
    standin::Counts counts() const {
        return {{"tokens", tokens},   {"keys", keys},       {"distinct_keys", distinct_keys},
                {"strings", strings}, {"numbers", numbers}, {"verbatim_bytes", verbatim_bytes}};
    }
};

void encode(std::string_view text, standin::Streams& out, Stats& st);

struct Views {
    std::string_view meta, skeleton, keyvocab, keys, strings, ints, numbers, verbatim;
};
// The eight streams, asked for in layout order.
Views views(const standin::Fetch& stream);
std::string decode(const Views& v, uint64_t ceiling);

}  // namespace qh7::jsondoc
