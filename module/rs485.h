// The script-visible class RS485, the blocking side of pyvarn.
#pragma once

#include <pybind11/pybind11.h>

namespace binding {

// Adds RS485 to the module, with its docstrings and result codes; its objects still open at exit
// are closed then.
void define_rs485(pybind11::module_& m);

}  // namespace binding
