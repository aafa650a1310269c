// Where a plug-in's own code was loaded from.
#pragma once

#include <dlfcn.h>

#include <filesystem>

namespace nubo_plugin {

// The file of the shared object that contains `address` (any function of
// the plug-in), as it was named when it was opened; empty if the dynamic
// loader does not know the address.
inline std::filesystem::path file_containing(const void* address) {
    Dl_info found{};
    if (dladdr(address, &found) == 0 || found.dli_fname == nullptr) {
        return {};
    }
    return std::filesystem::path(found.dli_fname);
}

}  // namespace nubo_plugin
