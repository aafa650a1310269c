// Registration of the module's classes, one function per bound class, called
// from the module definition in a fixed order.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "nubo/device.hpp"

namespace pynubo {

namespace py = pybind11;

// The ReturnCode member for a known code (a borrowed reference), or null.
PyObject* return_code_member(nubo::BasicDeviceStatus code) noexcept;

void bind_return_code(py::module_& m);
void bind_data_stream(py::module_& m);
void bind_block_reader(py::module_& m);
void bind_managed_buffer(py::module_& m);
void bind_data_view(py::module_& m);
void bind_device(py::module_& m);
void bind_device_manager(py::module_& m);
void bind_get_device_manager(py::module_& m);

}  // namespace pynubo

namespace pybind11::detail {

// Hands out ReturnCode's own members for the known codes instead of a new
// object per call: `rc is ReturnCode.Success` holds, and a register call
// does not pay for an allocation. A code without a member becomes a new
// object, as before. Loading from Python is unchanged.
template <>
class type_caster<nubo::BasicDeviceStatus> : public type_caster_base<nubo::BasicDeviceStatus> {
    using base = type_caster_base<nubo::BasicDeviceStatus>;

public:
    using base::cast;

    static handle cast(const nubo::BasicDeviceStatus& code, return_value_policy policy, handle parent) {
        if (PyObject* member = pynubo::return_code_member(code)) {
            return handle(member).inc_ref();
        }
        return base::cast(code, policy, parent);
    }
    static handle cast(nubo::BasicDeviceStatus&& code, return_value_policy policy, handle parent) {
        return cast(static_cast<const nubo::BasicDeviceStatus&>(code), policy, parent);
    }
};

}  // namespace pybind11::detail
