#include "error_log.hpp"

#include <pybind11/pybind11.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace pynubo {

namespace py = pybind11;

namespace {

// Not in spdlog's registry, so that nothing else can replace or drop it.
// Leaked on purpose: a stream thread may report while the process exits,
// after static objects were destroyed.
spdlog::logger& stderr_logger() {
    static spdlog::logger* const logger =
        new spdlog::logger(python_logger_name, std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    return *logger;
}

// The Logger that the program made for the reports, or a null object. Looks
// only at modules already loaded: a report never imports anything.
py::object routed_logger() {
    PyObject* logging = PyDict_GetItemString(PyImport_GetModuleDict(), "logging");  // borrowed
    if (logging == nullptr) {
        return {};
    }
    py::object logger_class = py::handle(logging).attr("Logger");
    py::object registry = logger_class.attr("manager").attr("loggerDict");
    py::object logger = registry.attr("get")(python_logger_name);
    if (!py::isinstance(logger, logger_class)) {
        return {};
    }
    return logger;
}

}  // namespace

void log_error_to_stderr(const std::string& text) noexcept {
    try {
        stderr_logger().error("{}", text);
    } catch (...) {
        // Nowhere left to report to.
    }
}

void log_error(const std::string& text) noexcept {
    try {
        py::object logger = routed_logger();
        if (logger) {
            // Bytes that are not UTF-8 are shown escaped rather than losing
            // the report.
            auto message = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
            if (!message) {
                throw py::error_already_set();
            }
            logger.attr("error")(message);
            return;
        }
    } catch (py::error_already_set&) {
        // The Python error is dropped here, with the lock held. Logging did
        // not take the report (handlers catch their own errors), so it goes
        // to standard error below.
    } catch (...) {
    }
    log_error_to_stderr(text);
}

}  // namespace pynubo
