// The qh7 command line: its parser, the subcommand handlers and the library operations that
// other modules call (query, row extraction, VCF region cut, verify, bench, info, integrity,
// URL ingest). The module's init calls qh7_cli_register once, after the pipeline is defined.
#pragma once
#include <nanobind/nanobind.h>

void qh7_cli_register(nanobind::module_& m);
