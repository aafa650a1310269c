// Loads device manager plug-ins.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/dll/shared_library.hpp>

#include "nubo/device_manager.hpp"

namespace nubo {

// Deleter of every manager the loader returns. Deletes the manager while its
// library is loaded; the library reference goes only when the deleter itself
// is destroyed (with the shared pointer's control block), after the manager.
struct manager_deleter {
    std::shared_ptr<boost::dll::shared_library> library;

    void operator()(DeviceManager* manager) const noexcept { delete manager; }
};

// Loads the plug-in at `path` anew (no caching) and returns a new manager
// that keeps the library loaded for as long as it lives. Returns null when
// the plug-in's entry returns no manager; every other failure throws, with
// the path in the message exactly as the caller gave it, and leaves the
// library unloaded. A path without a directory part is opened from the
// current directory only.
//
// Before calling the entry, refuses a plug-in whose `nubo_abi_version`
// differs from nubo::abi_version, and a `create_manager` that is not a
// non-null pointer variable holding the address of code (a plug-in that
// exports the function itself, say); these are checked through the
// dynamic symbol table, without reading or calling anything else. An
// exception of any type thrown by the entry becomes std::runtime_error
// after the plug-in's exception object is gone.
//
// Called with the interpreter lock held; takes the dynamic loader's locks.
std::shared_ptr<DeviceManager> get_device_manager(const std::filesystem::path& path);

}  // namespace nubo
