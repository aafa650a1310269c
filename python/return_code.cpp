#include "bindings.hpp"
#include "nubo/device.hpp"

namespace pynubo {

void bind_return_code(py::module_& m) {
    py::enum_<nubo::BasicDeviceStatus>(m, "ReturnCode")
        .value("Success", nubo::BasicDeviceStatus::Success)
        .value("Failure", nubo::BasicDeviceStatus::Failure);
}

}  // namespace pynubo
