// ManagedBuffer: one stream data block owned by Python. Its bytes are
// released once, when the object and every view made over it are gone.
#include "bindings.hpp"
#include "docstrings.hpp"
#include "records.hpp"

namespace pynubo {

void bind_managed_buffer(py::module_& m) {
    py::class_<ManagedBuffer>(m, "ManagedBuffer", docs::managed_buffer, py::buffer_protocol())
        .def_buffer([](ManagedBuffer& buffer) {
            return py::buffer_info(buffer.data.get(), 1, "B", 1, {static_cast<py::ssize_t>(buffer.size)}, {1},
                                   false);
        });
}

}  // namespace pynubo
