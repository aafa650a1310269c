// The register and trigger methods of Device, bound without the binding
// library's generic dispatch (they are the calls made in tight loops).
#pragma once

#include "bindings.hpp"

namespace pynubo {

// Replaces the Device methods set_register_sync, set_register,
// send_registers, get_register_sync, get_register, read_registers and
// trigger, already bound the ordinary way, with equivalent plain methods
// that keep their place, documentation, arguments, results and errors.
// Called once, right after Device is bound.
void bind_fast_device_calls(py::handle device_class);

}  // namespace pynubo
