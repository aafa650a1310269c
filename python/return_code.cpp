#include "bindings.hpp"
#include "docstrings.hpp"
#include "nubo/device.hpp"

namespace pynubo {

namespace {

// The members, kept for the life of the process (the module is never
// unloaded).
PyObject* members[2] = {nullptr, nullptr};

}  // namespace

PyObject* return_code_member(nubo::BasicDeviceStatus code) noexcept {
    const auto index = static_cast<unsigned>(code);
    return index < 2 ? members[index] : nullptr;
}

void bind_return_code(py::module_& m) {
    py::enum_<nubo::BasicDeviceStatus> codes(m, "ReturnCode", docs::return_code);
    codes.value("Success", nubo::BasicDeviceStatus::Success).value("Failure", nubo::BasicDeviceStatus::Failure);
    members[0] = py::object(codes.attr("Success")).release().ptr();
    members[1] = py::object(codes.attr("Failure")).release().ptr();
}

}  // namespace pynubo
