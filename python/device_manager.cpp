// DeviceManager and get_device_manager: loading a manager plug-in and asking
// it for devices.
#include <stdexcept>
#include <string_view>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "bindings.hpp"
#include "docstrings.hpp"
#include "manager_loader.hpp"
#include "nubo/device_manager.hpp"
#include "python_callback.hpp"

namespace pynubo {

namespace {

// The loader for Python. A loader message is bytes, and may carry a path (or
// a plug-in's text) that is not UTF-8; the default translation would decode
// it strictly and raise UnicodeDecodeError in place of the failure. Such a
// message is decoded the way the file system encoding decodes paths, with
// undecodable bytes as surrogate escapes (what os.fsdecode shows). Called
// with the interpreter lock held.
std::shared_ptr<nubo::DeviceManager> load_manager(const std::filesystem::path& path) {
    try {
        return nubo::get_device_manager(path);
    } catch (const std::runtime_error& error) {
        const std::string_view text = error.what();
        if (PyObject* strict = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr)) {
            Py_DECREF(strict);
            throw;  // UTF-8: the default translation shows it as it is
        }
        PyErr_Clear();
        auto message = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (message) {
            PyErr_SetObject(PyExc_RuntimeError, message.ptr());
        }
        throw py::error_already_set();
    }
}

}  // namespace

void bind_device_manager(py::module_& m) {
    using nubo::DeviceManager;
    py::class_<DeviceManager, std::shared_ptr<DeviceManager>>(m, "DeviceManager", docs::device_manager)
        .def("info", &DeviceManager::info, docs::manager_info)
        .def("location", &DeviceManager::location, docs::manager_location)
        .def("list_devices", &DeviceManager::list_devices, docs::manager_list_devices)
        .def("get_device_options", &DeviceManager::get_device_options, docs::manager_get_device_options)
        // The plug-in may block here; other Python threads run meanwhile.
        .def(
            "create_device",
            [](DeviceManager& manager, const std::string& options) {
                return without_gil([&] { return manager.create_device(options); });
            },
            docs::manager_create_device, py::arg("options"), py::pos_only());
}

void bind_get_device_manager(py::module_& m) {
    m.def("get_device_manager", &load_manager, docs::get_device_manager, py::arg("path"),
          py::pos_only());
}

}  // namespace pynubo
