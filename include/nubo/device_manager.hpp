// The contract of a device manager plug-in.
//
// A plug-in is a shared library that exports, unmangled, the data symbol
// `create_manager`: a pointer-sized variable holding the address of a
// function that takes no arguments and returns a new nubo::DeviceManager*
// (ownership passes to the caller), a null pointer for no manager, or throws
// a std::exception. NUBO_DEVICE_MANAGER_ENTRY below defines it. Beside it a
// plug-in may export `nubo_abi_version` (see nubo/abi.hpp), which the loader
// checks before calling the entry.
//
// This header is an ABI shared with plug-ins: keep the class layouts and the
// order of the virtual operations, and see nubo/abi.hpp for when a change
// needs a new ABI version.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "nubo/abi.hpp"
#include "nubo/device.hpp"

namespace nubo {

// Single owner's deleter of a device made by a manager. Deletes the device
// through its virtual destructor first, then drops the keep-alive reference,
// so that whatever the reference keeps (typically the manager, and through
// the manager's deleter the plug-in's code) outlives the device.
struct DeviceDeleter {
    std::shared_ptr<void> keep_alive;

    void operator()(Device* device) const noexcept {
        delete device;
    }
};

// The owner of a device; destroying it runs DeviceDeleter, then the deleter
// itself (and with it the keep-alive reference) goes.
using DeviceHandle = std::unique_ptr<Device, DeviceDeleter>;

// Always owned by a std::shared_ptr from creation on, so shared_from_this()
// is valid in every operation.
class DeviceManager : public std::enable_shared_from_this<DeviceManager> {
public:
    virtual ~DeviceManager() = default;

    // Called with the Python interpreter lock held.
    virtual std::string info() = 0;                      // UTF-8 text
    virtual std::filesystem::path location() = 0;        // the plug-in file
    virtual std::string list_devices() = 0;              // UTF-8 text
    virtual std::string get_device_options() = 0;        // UTF-8 text

    // Called with the interpreter lock released: may block, must not touch
    // Python objects. An empty pointer means no device.
    virtual DeviceHandle create_device(const std::string& options) = 0;
};

// Signature of the function that `create_manager` points to.
using CreateManagerFunction = DeviceManager* (*)();

}  // namespace nubo

// Defines the plug-in's `create_manager` entry: a function that makes a new
// `Type` with `new Type(__VA_ARGS__)`.
#define NUBO_DEVICE_MANAGER_ENTRY(Type, ...)                                        \
    extern "C" __attribute__((visibility("default")))                             \
    const ::nubo::CreateManagerFunction create_manager =                           \
        []() -> ::nubo::DeviceManager* { return new Type(__VA_ARGS__); }
