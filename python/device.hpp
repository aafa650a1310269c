// The trampoline that lets a Python subclass of Device implement the device
// interface.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

#include "bindings.hpp"

#include "nubo/device.hpp"

namespace pynubo {

namespace py = pybind11;

// Forwards every device operation to the Python method of the same name.
// Each operation takes the interpreter lock itself (so it may be called
// from any thread), looks the override up, calls it and converts its result
// strictly; without an override it runs the interface's default or raises
// the pure-virtual error, with the lock given up first. start_read_stream is
// not forwarded: a device written in Python opens no streams.
class PyDevice : public nubo::Device {
public:
    using Device = nubo::Device;  // names the operations in pure-virtual errors

    ~PyDevice() override = default;

    using Status = nubo::BasicDeviceStatus;

    Status set_register_sync(unsigned int addr, unsigned int value, unsigned int mask) override {
        Status result;
        if (forward("set_register_sync", result, addr, value, mask)) {
            return result;
        }
        return Device::set_register_sync(addr, value, mask);
    }
    Status set_register(unsigned int addr, unsigned int value, unsigned int mask) override {
        Status result;
        if (forward("set_register", result, addr, value, mask)) {
            return result;
        }
        pure("set_register");
    }
    Status send_registers() override {
        Status result;
        if (forward("send_registers", result)) {
            return result;
        }
        pure("send_registers");
    }
    std::optional<unsigned int> get_register_sync(unsigned int addr) override {
        std::optional<unsigned int> result;
        if (forward("get_register_sync", result, addr)) {
            return result;
        }
        return Device::get_register_sync(addr);
    }
    unsigned int get_register(unsigned int addr) override {
        unsigned int result;
        if (forward("get_register", result, addr)) {
            return result;
        }
        pure("get_register");
    }
    Status read_registers() override {
        Status result;
        if (forward("read_registers", result)) {
            return result;
        }
        pure("read_registers");
    }
    Status trigger(unsigned int addr, int bit) override {
        Status result;
        if (forward("trigger", result, addr, bit)) {
            return result;
        }
        pure("trigger");
    }
    std::size_t write(unsigned int addr, std::size_t length, const void* data) override;
    std::size_t read(unsigned int addr, std::size_t length, void* data) override;
    std::optional<std::string> get_status() override {
        std::optional<std::string> result;
        if (forward("get_status", result)) {
            return result;
        }
        return Device::get_status();
    }
    std::optional<std::string> get_info() override {
        std::optional<std::string> result;
        if (forward("get_info", result)) {
            return result;
        }
        return Device::get_info();
    }

private:
    // Calls the Python override `name`, if the object has one, with the lock
    // taken, and converts its result strictly into `result`. Returns false,
    // with the lock given up again, when there is no override.
    template <typename Result, typename... Args>
    bool forward(const char* name, Result& result, Args... args) {
        py::gil_scoped_acquire lock;
        py::function override = py::get_override(static_cast<const Device*>(this), name);
        if (!override) {
            return false;
        }
        py::object value = override(args...);
        if constexpr (std::is_same_v<Result, Status>) {
            // Left to the generic conversion, None would surface as a
            // misleading "incompatible function arguments" error.
            if (value.is_none()) {
                throw py::cast_error("Unable to cast Python instance of type NoneType to C++ type 'ReturnCode'");
            }
        }
        result = py::detail::cast_safe<Result>(std::move(value));
        return true;
    }

    [[noreturn]] static void pure(const std::string& operation) {
        py::pybind11_fail("Tried to call pure virtual function \"Device::" + operation + "\"");
    }

    // Calls the Python override `name` with (addr, length, a memoryview of
    // exactly the `length` bytes at `data`), released once the override
    // returns so that a kept reference cannot reach memory that is no longer
    // lent. Fails with the pure-virtual error when there is no override.
    std::size_t forward_block(const char* name, const char* pure_message, unsigned int addr, std::size_t length,
                              void* data, bool writable);
};

}  // namespace pynubo
