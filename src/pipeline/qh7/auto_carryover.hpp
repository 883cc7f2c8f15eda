// Work that one step of `qh7 compress auto` leaves for the next one: the RAW candidate of the
// input, compressed while the codec is being chosen, and the winning trial's encoding (packed
// for the compress as well) when the trial saw the whole input. Whatever is left over when a
// later step does not match (another file, other settings, changed content) is simply dropped,
// so the archive is always the one the plain steps would write.
#pragma once
#include <nanobind/nanobind.h>

namespace qh7reuse {

// The command line begins a compress now: the next report's time counts from here.
void mark_start();
// Starts compressing the file at `path` whole with `backend` at `preset`, on a thread of its
// own; the next qh7.compress of that file with the same back-end and preset takes the result.
// For the in-memory road (`in_memory`) not where that road makes it after the structured one.
void prefetch_raw(nanobind::handle path, nanobind::handle backend, nanobind::handle preset, bool in_memory = false);
// The back-end and preset the next compress uses, so that a trial of the whole input also
// packs its streams for it.
void hint_pack(nanobind::handle backend, nanobind::handle preset);
// Whether the input at `path` (a regular file) fits in one chunk of `chunk_lines` lines.
bool one_chunk(nanobind::handle path, nanobind::handle chunk_lines);
// After a streamed compress of a whole input under one chunk: when the archive it wrote
// (`streamed` bytes) is larger than the RAW container of the input, that container replaces
// it (proven first, a note printed). Returns the size of the archive now at `output_path`.
nanobind::object stream_raw_fallback(nanobind::handle input_path, nanobind::handle output_path,
                                     nanobind::handle backend, nanobind::handle preset, nanobind::handle streamed);
// Whether the input at `path` (a regular file) is too large for the in-memory road here: it
// holds the input several times over (`_IN_MEMORY_FACTOR` times its size), and that is more
// than the memory the machine has available.
bool too_large_to_hold(nanobind::handle path);
// Sizes the encoders of the compress now beginning to its input at `path` (a regular file; the
// streaming road's when `streamed`, where only an input of one chunk at most is bounded): what the
// xz encoders of this module hold at once is bounded. Undone by clear().
void size_to_input(nanobind::handle path, bool streamed);
// Drops whatever is still held and undoes size_to_input (the GIL held).
void clear();

}  // namespace qh7reuse
