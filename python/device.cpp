// The Device class: a device from a plug-in, or one written in Python.
#include <fmt/format.h>

#include "bindings.hpp"
#include "device.hpp"
#include "docstrings.hpp"
#include "nubo/device_manager.hpp"
#include "block_reader.hpp"
#include "device_calls.hpp"
#include "streams.hpp"

namespace pynubo {

namespace {

// "B", or "B" with a byte-order or alignment prefix, as ctypes arrays of
// c_ubyte report it ("<B"): for single bytes the prefix changes nothing.
bool is_unsigned_byte(const char* format) {
    if (format == nullptr) {
        return false;
    }
    std::string_view text(format);
    // Only a two-character format has its first character stripped, and only if that character is
    // one of the five prefixes: "<B" becomes "B" and passes, while "<BB" or "xB" stay as they are
    // and are rejected.
    if (text.size() == 2 && std::string_view("@=<>!").find(text[0]) != std::string_view::npos) {
        text.remove_prefix(1);
    }
    return text == "B";
}

// A buffer request on a block argument, released on every path.
class BlockArgument {
public:
    BlockArgument(const py::buffer& buffer, bool writable) {
        // The strides and the format are requested so that the checks below can see the layout and
        // the element type; on failure the Python error is already set and is rethrown as it is.
        if (PyObject_GetBuffer(buffer.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            throw py::error_already_set();
        }
        // read_block asks for a writable buffer because the device fills it; write_block accepts a
        // read-only one.
        if (writable && view_.readonly) {
            fail("buffer is readonly");
        }
        // Only a one-dimensional array of unsigned bytes with unit stride passes, so that length()
        // bytes at data() are contiguous device memory.
        if (view_.ndim != 1) {
            fail("ndim != 1");
        }
        if (!is_unsigned_byte(view_.format)) {
            fail("Unsupported buffer format!");
        }
        // No strides means a contiguous array (ctypes exports so).
        if (view_.strides != nullptr && view_.strides[0] != 1) {
            fail("strides[0] != 1");
        }
    }
    ~BlockArgument() { PyBuffer_Release(&view_); }
    BlockArgument(const BlockArgument&) = delete;
    BlockArgument& operator=(const BlockArgument&) = delete;

    void* data() const { return view_.buf; }
    std::size_t length() const {
        // With one-byte items shape[0] equals len; len is the fallback when the exporter gives no
        // shape.
        return static_cast<std::size_t>(view_.shape != nullptr ? view_.shape[0] : view_.len);
    }

private:
    [[noreturn]] void fail(const char* message) {
        // A constructor that throws never reaches the destructor, so the request is released here
        // before throwing, and view_ is zeroed so that it holds nothing.
        PyBuffer_Release(&view_);
        view_ = Py_buffer{};
        throw std::runtime_error(message);
    }

    Py_buffer view_{};
};

std::size_t write_block(nubo::Device& device, unsigned int addr, const py::buffer& buffer) {
    BlockArgument block(buffer, false);
    // The device's returned count goes back to Python unchanged; the buffer is released when block
    // leaves scope.
    return device.write(addr, block.length(), block.data());
}

std::size_t read_block(nubo::Device& device, unsigned int addr, const py::buffer& buffer) {
    BlockArgument block(buffer, true);
    return device.read(addr, block.length(), block.data());
}

// A memoryview lent to a Python override, released on every path.
class LentMemory {
public:
    LentMemory(void* data, std::size_t length, bool writable) {
        // A memoryview needs a non-null address even for zero bytes, so a null data pointer is
        // replaced by this static byte.
        static char empty = 0;
        char* bytes = data != nullptr ? static_cast<char*>(data) : &empty;
        view_ = py::reinterpret_steal<py::object>(
            PyMemoryView_FromMemory(bytes, static_cast<Py_ssize_t>(length), writable ? PyBUF_WRITE : PyBUF_READ));
        if (!view_) {
            throw py::error_already_set();
        }
    }
    ~LentMemory() {
        if (view_) {
            // Reached on the exception path, where an error is pending: the scope saves it around
            // the release call, and a failed release is cleared, so the original error is the one
            // that propagates.
            py::error_scope keep_pending_error;
            if (!release_view()) {
                PyErr_Clear();
            }
        }
    }

    const py::object& view() const { return view_; }

    // After a successful call. A view that the override derived from the
    // lent one and kept (a slice, a NumPy array) would still reach the
    // memory after the lending ends, and cannot be revoked: that is an error.
    void release(const char* operation) {
        auto* view = reinterpret_cast<PyMemoryViewObject*>(view_.ptr());
        // Measured before release_view, which drops this view's own share of the managed buffer: a
        // buffer taken from the view, or a second share such as a slice, means the override kept a
        // way into the memory.
        const bool kept = view->exports > 0 || view->mbuf->exports > 1;
        if (!release_view()) {
            throw py::error_already_set();
        }
        if (kept) {
            throw py::buffer_error(std::string("the override of ") + operation +
                                   " kept a view of its data argument after returning");
        }
    }

private:
    bool release_view() {
        // Moving the object out first leaves view_ empty whatever the call does, so the destructor
        // never releases twice.
        py::object view = std::move(view_);
        PyObject* result = PyObject_CallMethod(view.ptr(), "release", nullptr);
        Py_XDECREF(result);
        return result != nullptr;
    }

    py::object view_;
};

}  // namespace

std::size_t PyDevice::forward_block(const char* name, const char* pure_message, unsigned int addr,
                                    std::size_t length, void* data, bool writable) {
    {
        // The interpreter lock is held only inside this scope, while the override is looked up,
        // called and its result converted; without an override the scope ends and the pure-virtual
        // failure is raised outside it.
        py::gil_scoped_acquire lock;
        py::function override = py::get_override(static_cast<const nubo::Device*>(this), name);
        if (override) {
            LentMemory memory(data, length, writable);
            // If the override raises, the LentMemory destructor still releases the view and keeps
            // that exception.
            py::object result = override(addr, length, memory.view());
            // The lending ends before the result is converted, so a kept view is reported even
            // when the return value is also bad.
            memory.release(name);
            // Converts the override's return value to a byte count, throwing if it is not a
            // suitable integer.
            return py::detail::cast_safe<std::size_t>(std::move(result));
        }
    }
    py::pybind11_fail(pure_message);
}

std::size_t PyDevice::write(unsigned int addr, std::size_t length, const void* data) {
    // The const_cast only lets both directions share the helper; writable is false, so the
    // memoryview lent to the override is read-only.
    return forward_block("write", "Tried to call pure virtual function \"Device::write\"", addr, length,
                         const_cast<void*>(data), false);
}

std::size_t PyDevice::read(unsigned int addr, std::size_t length, void* data) {
    return forward_block("read", "Tried to call pure virtual function \"Device::read\"", addr, length, data, true);
}

void bind_device(py::module_& m) {
    using nubo::Device;
    // Arguments that are passed by position only carry their names for the
    // help text and are marked positional-only, so that no call changes.
    py::class_<Device, PyDevice, nubo::DeviceHandle> cls(m, "Device", docs::device);
    // The key-word-only arguments follow py::kw_only(), and the default values of the queue
    // settings are given where the methods are bound.
    cls.def(py::init<>(), docs::device_init)
        .def(
            "__repr__",
            [](const Device& device) { return fmt::format("<pynubo_device.Device at {}>", fmt::ptr(&device)); },
            docs::device_repr)
        .def("set_register_sync", &Device::set_register_sync, docs::set_register_sync, py::arg("addr"),
             py::arg("value"), py::arg("mask"), py::pos_only())
        .def("set_register", &Device::set_register, docs::set_register, py::arg("addr"), py::arg("value"),
             py::arg("mask"), py::pos_only())
        .def("send_registers", &Device::send_registers, docs::send_registers)
        .def("get_register_sync", &Device::get_register_sync, docs::get_register_sync, py::arg("addr"),
             py::pos_only())
        .def("get_register", &Device::get_register, docs::get_register, py::arg("addr"), py::pos_only())
        .def("read_registers", &Device::read_registers, docs::read_registers)
        .def("trigger", &Device::trigger, docs::trigger, py::arg("addr"), py::arg("bit"), py::pos_only())
        .def("write", &write_block, docs::write, py::arg("addr"), py::arg("buffer"), py::pos_only())
        .def("read", &read_block, docs::read, py::arg("addr"), py::arg("buffer"), py::pos_only())
        // A stream keeps its device (and so the device's code) alive.
        .def(
            "start_read_stream",
            [](Device& device, unsigned int addr, std::optional<py::function> callback, std::size_t chunk_size,
               std::uint64_t max_queue_elements, std::optional<std::uint64_t> max_queue_bytes, std::string wait) {
                // The keywords are packed into QueueSettings unchecked; start_read_stream
                // validates the limits and the wait mode before it builds the consumer.
                return start_read_stream(device, addr, std::move(callback), chunk_size,
                                         QueueSettings{max_queue_elements, max_queue_bytes, std::move(wait)});
            },
            docs::start_read_stream, py::arg("addr"), py::arg("callback"), py::kw_only(), py::arg("chunk_size") = 0,
            py::arg("max_queue_elements") = 4096, py::arg("max_queue_bytes") = py::none(), py::arg("wait") = "spin",
            py::return_value_policy::move, py::keep_alive<0, 1>())
        .def(
            "start_aligned_read_stream",
            [](Device& device, unsigned int addr, std::uint64_t alignment, std::optional<py::function> callback,
               std::size_t chunk_size, std::uint64_t max_queue_elements, std::optional<std::uint64_t> max_queue_bytes,
               std::string wait) {
                // The alignment is checked there too: zero raises ValueError before any queue
                // option is built.
                return start_aligned_read_stream(device, addr, alignment, std::move(callback), chunk_size,
                                                 QueueSettings{max_queue_elements, max_queue_bytes, std::move(wait)});
            },
            docs::start_aligned_read_stream, py::arg("addr"), py::arg("alignment"), py::arg("callback"),
            py::kw_only(), py::arg("chunk_size") = 0,
            py::arg("max_queue_elements") = 4096, py::arg("max_queue_bytes") = py::none(), py::arg("wait") = "spin",
            py::return_value_policy::move, py::keep_alive<0, 1>())
        .def("get_status", &Device::get_status, docs::get_status)
        .def("get_info", &Device::get_info, docs::get_info)
        // A reader keeps its device (and so the device's code) alive.
        .def("open_read_stream", &open_read_stream, docs::open_read_stream, py::arg("addr"), py::kw_only(),
             py::arg("alignment") = py::none(), py::arg("chunk_size") = 0, py::arg("max_queue_elements") = 4096,
             py::arg("max_queue_bytes") = py::none(), py::keep_alive<0, 1>());
    bind_fast_device_calls(cls);
}

}  // namespace pynubo
