// Work that one step of `qh7 compress auto` leaves for the next one: the RAW candidate of the
// input, compressed while the codec is being chosen, and the winning trial's encoding (packed
// for the compress as well) when the trial saw the whole input. Whatever is left over when a
// later step does not match (another file, other settings, changed content) is simply dropped,
// so the archive is always the one the plain steps would write.
#pragma once
#include <nanobind/nanobind.h>

namespace qh7reuse {

// Starts compressing the file at `path` whole with `backend` at `preset`, on a thread of its
// own; the next qh7.compress of that file with the same back-end and preset takes the result.
void prefetch_raw(nanobind::handle path, nanobind::handle backend, nanobind::handle preset);
// The back-end and preset the next compress uses, so that a trial of the whole input also
// packs its streams for it.
void hint_pack(nanobind::handle backend, nanobind::handle preset);
// Drops whatever is still held (the GIL held).
void clear();

}  // namespace qh7reuse
