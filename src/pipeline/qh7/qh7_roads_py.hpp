// The pipeline's roads as the qh7 module binds them (qh7_roads_py.cpp: the verified compress,
// the decompress road, the framed streaming file, the bounded-memory queryable compress) and the
// helpers of qh7_py.cpp they share. Not part of the module's interface.
#pragma once
#include <nanobind/nanobind.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "format/codec_table.hpp"
#include "pipeline_glue_py.hpp"
#include "qh7_frames.hpp"

namespace qh7bind {

// (qh7_py.cpp)
nb::str name_str(const qh7::codecs::Codec& c);
// The start of the work a report's time covers: `t` itself, or the earlier moment the command
// line began this compress (the codec's selection and the RAW candidate started then).
double work_start(double t);
// Whether the RAW candidate of the input at `path` waits for the structured one (`_RAW_WAIT_FROM`).
bool raw_waits(nb::handle path);
// The name a report gives an input: its path's last part (bytes shown as the interpreter shows them).
std::string basename_text(nb::handle path);
uint64_t backend_ceiling();  // `_MAX_BACKEND_OUT`
nb::tuple pack_finish(PackJob& j);
// The codec-id byte of a domain, from the module's CODEC_ID (KeyError for a domain it lacks).
uint8_t codec_id_of(nb::handle domain);

// An optional value of the Python side, none where working it out raised.
template <class F>
auto unless_raised(F&& f) -> std::optional<decltype(f())> {
    try {
        return f();
    } catch (nb::python_error&) {
        return std::nullopt;
    }
}

// (qh7_roads_py.cpp)
// A decoder's output object as bytes the logic can hold without the GIL, and the object back.
pl::Held held(nb::handle o);
nb::object object_of(const pl::Held& h);

nb::int_ compress_py(nb::handle domain, nb::handle input_path, nb::handle output_path, nb::handle preset,
                     nb::handle template_csv, nb::handle max_lines, nb::handle delimiter, nb::handle quote_aware,
                     nb::handle backend, nb::handle row_group, nb::handle bloom, nb::handle quiet,
                     nb::handle keep_queryable, nb::handle block_backend);
void decompress_py(nb::handle input_path, nb::handle output_path, bool quiet);
nb::int_ compress_stream_py(nb::handle domain, nb::handle input_path, nb::handle output_path, nb::handle preset,
                            nb::handle chunk_lines, nb::handle delimiter, nb::handle quote_aware, nb::handle backend,
                            nb::handle label);
void decompress_stream_py(nb::handle blob, nb::handle output_path, nb::handle expected);
nb::int_ compress_queryable_streaming_py(nb::handle domain, nb::handle input_path, nb::handle output_path,
                                         nb::handle preset, nb::handle delimiter, nb::handle backend,
                                         nb::handle row_group);

}  // namespace qh7bind
