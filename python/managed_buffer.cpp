// ManagedBuffer: one stream data block owned by Python. Its bytes are
// released once, when the object and every view made over it are gone.
#include "bindings.hpp"
#include "docstrings.hpp"
#include "instances.hpp"
#include "records.hpp"

namespace pynubo {

py::object new_instance(std::unique_ptr<ManagedBuffer> record) {
    return detail::FastInstances<ManagedBuffer>::of().make(std::move(record));
}

void bind_managed_buffer(py::module_& m) {
    py::class_<ManagedBuffer> cls(m, "ManagedBuffer", docs::managed_buffer, py::buffer_protocol());
    cls.def_buffer([](ManagedBuffer& buffer) {
        return py::buffer_info(buffer.data.get(), 1, "B", 1, {static_cast<py::ssize_t>(buffer.size)}, {1}, false);
    });
    detail::FastInstances<ManagedBuffer>::of().install(cls);
}

}  // namespace pynubo
