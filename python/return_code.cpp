#include "bindings.hpp"
#include "docstrings.hpp"
#include "nubo/device.hpp"

namespace pynubo {

void bind_return_code(py::module_& m) {
    py::enum_<nubo::BasicDeviceStatus>(m, "ReturnCode", docs::return_code)
        .value("Success", nubo::BasicDeviceStatus::Success)
        .value("Failure", nubo::BasicDeviceStatus::Failure);
}

}  // namespace pynubo
