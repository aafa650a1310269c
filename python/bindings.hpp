// Registration of the module's classes, one function per bound class, called
// from the module definition in a fixed order.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

namespace pynubo {

namespace py = pybind11;

void bind_return_code(py::module_& m);
void bind_data_stream(py::module_& m);
void bind_managed_buffer(py::module_& m);
void bind_data_view(py::module_& m);
void bind_device(py::module_& m);
void bind_device_manager(py::module_& m);
void bind_get_device_manager(py::module_& m);

}  // namespace pynubo
