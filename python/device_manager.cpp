// DeviceManager and get_device_manager: loading a manager plug-in and asking
// it for devices.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "bindings.hpp"
#include "docstrings.hpp"
#include "manager_loader.hpp"
#include "nubo/device_manager.hpp"
#include "python_callback.hpp"

namespace pynubo {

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
    m.def("get_device_manager", &nubo::get_device_manager, docs::get_device_manager, py::arg("path"),
          py::pos_only());
}

}  // namespace pynubo
