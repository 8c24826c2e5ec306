// The line side of pyvarn.AsyncRS485 (_AsyncLine): one transport driven step by step from an
// event loop, never waiting; the loop side is _pyvarn_async.py.
#pragma once

#include <pybind11/pybind11.h>

namespace binding {

// Adds _AsyncLine and _AsyncCall to the module, for the loop side.
void define_async_line(pybind11::module_& m);

}  // namespace binding
