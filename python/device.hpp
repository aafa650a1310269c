// The trampoline that lets a Python subclass of Device implement the device
// interface.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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

    nubo::BasicDeviceStatus set_register_sync(unsigned int addr, unsigned int value, unsigned int mask) override {
        PYBIND11_OVERRIDE(nubo::BasicDeviceStatus, nubo::Device, set_register_sync, addr, value, mask);
    }
    nubo::BasicDeviceStatus set_register(unsigned int addr, unsigned int value, unsigned int mask) override {
        PYBIND11_OVERRIDE_PURE_NAME(nubo::BasicDeviceStatus, Device, "set_register", set_register, addr, value,
                                    mask);
    }
    nubo::BasicDeviceStatus send_registers() override {
        PYBIND11_OVERRIDE_PURE_NAME(nubo::BasicDeviceStatus, Device, "send_registers", send_registers, );
    }
    std::optional<unsigned int> get_register_sync(unsigned int addr) override {
        PYBIND11_OVERRIDE(std::optional<unsigned int>, nubo::Device, get_register_sync, addr);
    }
    unsigned int get_register(unsigned int addr) override {
        PYBIND11_OVERRIDE_PURE_NAME(unsigned int, Device, "get_register", get_register, addr);
    }
    nubo::BasicDeviceStatus read_registers() override {
        PYBIND11_OVERRIDE_PURE_NAME(nubo::BasicDeviceStatus, Device, "read_registers", read_registers, );
    }
    nubo::BasicDeviceStatus trigger(unsigned int addr, int bit) override {
        PYBIND11_OVERRIDE_PURE_NAME(nubo::BasicDeviceStatus, Device, "trigger", trigger, addr, bit);
    }
    std::size_t write(unsigned int addr, std::size_t length, const void* data) override;
    std::size_t read(unsigned int addr, std::size_t length, void* data) override;
    std::optional<std::string> get_status() override {
        PYBIND11_OVERRIDE(std::optional<std::string>, nubo::Device, get_status, );
    }
    std::optional<std::string> get_info() override {
        PYBIND11_OVERRIDE(std::optional<std::string>, nubo::Device, get_info, );
    }

private:
    // Calls the Python override `name` with (addr, length, a memoryview of
    // exactly the `length` bytes at `data`), released once the override
    // returns so that a kept reference cannot reach memory that is no longer
    // lent. Fails with the pure-virtual error when there is no override.
    std::size_t forward_block(const char* name, const char* pure_message, unsigned int addr, std::size_t length,
                              void* data, bool writable);
};

}  // namespace pynubo
