// Structural sniffing and automatic codec selection of qh7, registered by the module's init.
#pragma once
#include <nanobind/nanobind.h>

void qh7_select_register(nanobind::module_& m);
