// DataView: bytes of an aligned stream lent to Python for the duration of
// one callback. Once the callback has returned the view refuses buffer
// requests, since the bytes may already be overwritten or released.
#include "bindings.hpp"
#include "records.hpp"

namespace pynubo {

void bind_data_view(py::module_& m) {
    py::class_<DataView>(m, "DataView", py::buffer_protocol()).def_buffer([](DataView& view) {
        if (!view.lent) {
            throw py::buffer_error("DataView is no longer valid: its bytes were lent only for the callback");
        }
        return py::buffer_info(view.data, 1, "B", 1, {static_cast<py::ssize_t>(view.size)}, {1}, false);
    });
}

}  // namespace pynubo
