// ManagedBuffer: one stream data block owned by Python. Its bytes are
// released once, when the object and every view made over it are gone.
#include "bindings.hpp"
#include "instances.hpp"
#include "records.hpp"

namespace pynubo {

namespace {

py::detail::type_info* managed_buffer_type = nullptr;

}  // namespace

py::object new_instance(std::unique_ptr<ManagedBuffer> record) {
    return detail::unregistered_instance(managed_buffer_type, std::move(record));
}

void bind_managed_buffer(py::module_& m) {
    py::class_<ManagedBuffer>(m, "ManagedBuffer", py::buffer_protocol())
        .def_buffer([](ManagedBuffer& buffer) {
            return py::buffer_info(buffer.data.get(), 1, "B", 1, {static_cast<py::ssize_t>(buffer.size)}, {1},
                                   false);
        });
    managed_buffer_type = py::detail::get_type_info(typeid(ManagedBuffer));
}

}  // namespace pynubo
