// Python side of the stream blob (common/stream_blob.hpp), shared by every self-check command.
#pragma once
#include <nanobind/nanobind.h>
#include <string>
#include <vector>
#include "../common/stream_blob.hpp"

namespace qh7py {
namespace nb = nanobind;

// serialize(streams, preset): the streams named by `fixed` (in that order; a missing one is a
// KeyError naming it, other entries are left out), or, when `fixed` is empty, every entry of
// the mapping in its own order. Names are encoded strictly in `enc` (UnicodeEncodeError before
// anything is compressed); values must be bytes-like. Returns (blob, {name: (raw, compressed)}).
nb::tuple blob_serialize(nb::handle streams, nb::handle preset, const std::vector<std::string>& fixed,
                         qh7::blob::Names enc);

// deserialize(blob): {name: bytes} in blob order, names decoded strictly in `enc`. The decoded
// total stops past the `_MAX_DECODE_OUT` of `module` ("<codec>: decoded size exceeds ceiling").
nb::dict blob_deserialize(nb::handle blob, qh7::blob::Names enc, const char* module, const char* codec);

}  // namespace qh7py
