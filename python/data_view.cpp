// DataView: bytes of an aligned stream lent to Python for the duration of
// one callback. Once the callback has returned the view refuses buffer
// requests, since the bytes may already be overwritten or released. Views
// exported during the callback are counted, so that the stream can hand the
// bytes over to the object when some of them outlive the call.
#include "bindings.hpp"
#include "docstrings.hpp"
#include "instances.hpp"
#include "records.hpp"

namespace pynubo {

namespace {

releasebufferproc release_described = nullptr;

void release_counted(PyObject* object, Py_buffer* view) {
    release_described(object, view);
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    auto* record = instance->get_value_and_holder(nullptr, false).value_ptr<DataView>();
    if (record != nullptr && record->exports > 0) {
        --record->exports;
    }
}

}  // namespace

py::object new_instance(std::unique_ptr<DataView> record) {
    return detail::FastInstances<DataView>::of().make(std::move(record));
}

void bind_data_view(py::module_& m) {
    py::class_<DataView> cls(m, "DataView", docs::data_view, py::buffer_protocol());
    cls.def_buffer([](DataView& view) {
        if (!view.lent) {
            throw py::buffer_error("DataView is no longer valid: its bytes were lent only for the callback");
        }
        ++view.exports;
        return py::buffer_info(view.data, 1, "B", 1, {static_cast<py::ssize_t>(view.size)}, {1}, false);
    });
    PyBufferProcs* procs = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_buffer;
    release_described = procs->bf_releasebuffer;
    procs->bf_releasebuffer = &release_counted;
    detail::FastInstances<DataView>::of().install(cls);
}

}  // namespace pynubo
