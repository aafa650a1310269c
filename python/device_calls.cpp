// The register and trigger methods of Device as plain vectorcall methods.
//
// These are the calls a program makes in tight loops (polling a status
// register, toggling a trigger). Through the binding library's generic
// dispatch each cost about as much as the dispatch itself: argument records,
// overload bookkeeping and a type lookup by name per call. Here each is one
// C function with the same positional arguments, the same conversions and
// range checks, the same results and the same errors as before.
#include <climits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "bindings.hpp"
#include "device_calls.hpp"

namespace pynubo {

namespace {

using Status = nubo::BasicDeviceStatus;

py::detail::type_info* device_type = nullptr;

// The device that `self` holds. Null, with TypeError set, for an object
// whose Device part was never initialised.
nubo::Device* device_of(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    auto v_h = instance->get_value_and_holder(device_type, false);
    if (!v_h || !v_h.holder_constructed() || v_h.value_ptr() == nullptr) {
        PyErr_SetString(PyExc_TypeError, "the Device was not initialised: call Device.__init__(self)");
        return nullptr;
    }
    return v_h.value_ptr<nubo::Device>();
}

// The integer conversions the binding library applies: an int (or an object
// with __index__) in range; never a float.
bool load(PyObject* object, unsigned int& out) {
    if (PyFloat_Check(object) || !(PyLong_Check(object) || PyIndex_Check(object))) {
        return false;
    }
    const unsigned long value = PyLong_AsUnsignedLong(object);
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (value > UINT_MAX) {
        return false;
    }
    out = static_cast<unsigned int>(value);
    return true;
}

bool load(PyObject* object, int& out) {
    if (PyFloat_Check(object) || !(PyLong_Check(object) || PyIndex_Check(object))) {
        return false;
    }
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (value < INT_MIN || value > INT_MAX) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

template <typename... T, std::size_t... I>
bool load_all(PyObject* const* args, std::index_sequence<I...>, T&... out) {
    return (load(args[I], out) && ...);
}

// One method: its name, its positional parameters after self for the
// text signature, and the binding library's typed signature (from the
// docstring of the method it replaces) for the error message.
struct FastMethod {
    const char* name;
    const char* parameters;
    std::string typed_signature;
    std::string doc;
};

// The binding library's message for arguments that match no signature.
PyObject* incompatible(const FastMethod& method, PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    std::string invoked;
    auto append = [&](PyObject* object) {
        PyObject* text = PyObject_Repr(object);
        const char* utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
        invoked += utf8 != nullptr ? utf8 : "<unrepresentable>";
        PyErr_Clear();
        Py_XDECREF(text);
    };
    append(self);
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        invoked += ", ";
        append(args[i]);
    }
    const std::string message = std::string(method.name) +
                                "(): incompatible function arguments. The following argument types are "
                                "supported:\n    1. " +
                                method.typed_signature + "\n\nInvoked with: " + invoked;
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
}

PyObject* to_python(Status status) {
    if (PyObject* member = return_code_member(status)) {
        Py_INCREF(member);
        return member;
    }
    return py::cast(status).release().ptr();
}

PyObject* to_python(unsigned int value) { return PyLong_FromUnsignedLong(value); }

PyObject* to_python(const std::optional<unsigned int>& value) {
    if (!value) {
        Py_RETURN_NONE;
    }
    return PyLong_FromUnsignedLong(*value);
}

enum Index { set_register_sync, set_register, send_registers, get_register_sync, get_register, read_registers,
             trigger, count };

FastMethod methods[count] = {
    {"set_register_sync", "addr, value, mask", {}, {}},
    {"set_register", "addr, value, mask", {}, {}},
    {"send_registers", "", {}, {}},
    {"get_register_sync", "addr", {}, {}},
    {"get_register", "addr", {}, {}},
    {"read_registers", "", {}, {}},
    {"trigger", "addr, bit", {}, {}},
};

// Converts the arguments, calls the device and converts the result; a C++
// exception becomes the Python exception the binding library would raise.
template <Index Method, typename... Args, typename Call>
PyObject* invoke(PyObject* self, PyObject* const* args, Py_ssize_t nargs, Call call) {
    std::tuple<Args...> values{};
    const bool loaded = nargs == static_cast<Py_ssize_t>(sizeof...(Args)) &&
                        std::apply([&](Args&... out) { return load_all(args, std::index_sequence_for<Args...>{}, out...); },
                                   values);
    if (!loaded) {
        return incompatible(methods[Method], self, args, nargs);
    }
    nubo::Device* device = device_of(self);
    if (device == nullptr) {
        return nullptr;
    }
    try {
        return to_python(std::apply([&](Args... a) { return call(*device, a...); }, values));
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::translate_exception(std::current_exception());
    }
    return nullptr;
}

PyObject* call_set_register_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return invoke<set_register_sync, unsigned, unsigned, unsigned>(
        self, args, nargs, [](nubo::Device& d, unsigned a, unsigned v, unsigned m) { return d.set_register_sync(a, v, m); });
}
PyObject* call_set_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return invoke<set_register, unsigned, unsigned, unsigned>(
        self, args, nargs, [](nubo::Device& d, unsigned a, unsigned v, unsigned m) { return d.set_register(a, v, m); });
}
PyObject* call_send_registers(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return invoke<send_registers>(self, args, nargs, [](nubo::Device& d) { return d.send_registers(); });
}
PyObject* call_get_register_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return invoke<get_register_sync, unsigned>(self, args, nargs,
                                               [](nubo::Device& d, unsigned a) { return d.get_register_sync(a); });
}
PyObject* call_get_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return invoke<get_register, unsigned>(self, args, nargs, [](nubo::Device& d, unsigned a) { return d.get_register(a); });
}
PyObject* call_read_registers(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return invoke<read_registers>(self, args, nargs, [](nubo::Device& d) { return d.read_registers(); });
}
PyObject* call_trigger(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return invoke<trigger, unsigned, int>(self, args, nargs,
                                          [](nubo::Device& d, unsigned a, int b) { return d.trigger(a, b); });
}

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
constexpr Fast functions[count] = {call_set_register_sync, call_set_register, call_send_registers,
                                   call_get_register_sync, call_get_register, call_read_registers, call_trigger};

PyMethodDef definitions[count]{};

}  // namespace

void bind_fast_device_calls(py::handle device_class) {
    auto* type = reinterpret_cast<PyTypeObject*>(device_class.ptr());
    device_type = py::detail::get_type_info(type);
    for (int i = 0; i < count; ++i) {
        FastMethod& method = methods[i];
        // The method being replaced documents itself the binding library's
        // way: its signature with types on the first line, then the text.
        const std::string generated = py::str(device_class.attr(method.name).attr("__doc__"));
        const auto first_line = generated.find('\n');
        const std::string signature = generated.substr(0, first_line);
        method.typed_signature = signature.substr(std::string(method.name).size());
        const auto text_begins = first_line == std::string::npos ? first_line : generated.find_first_not_of('\n', first_line);
        const std::string text = text_begins == std::string::npos ? std::string() : generated.substr(text_begins);
        method.doc = std::string(method.name) + "($self" + (*method.parameters != 0 ? ", " : "") + method.parameters +
                     (*method.parameters != 0 ? ", /" : "") + ")\n--\n\n" + signature +
                     (text.empty() ? "" : "\n\n" + text);
        definitions[i] = PyMethodDef{method.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(functions[i])),
                                     METH_FASTCALL, method.doc.c_str()};
        py::object descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &definitions[i]));
        if (!descriptor) {
            throw py::error_already_set();
        }
        device_class.attr(method.name) = descriptor;
    }
}

}  // namespace pynubo
