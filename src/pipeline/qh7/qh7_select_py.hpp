// Structural sniffing and automatic codec selection of qh7, registered by the module's init.
#pragma once
#include <nanobind/nanobind.h>

void qh7_select_register(nanobind::module_& m);

// The first `n` bytes of the file at `path` (all of them for -1), as open(path, "rb").read(n).
nanobind::bytes qh7_read_head(nanobind::handle path, nanobind::handle n);
