// The version of the binary interface between the module and its plug-ins.
//
// A plug-in and the module share C++ objects across the library boundary:
// the layouts and virtual slot orders of nubo::BasicDevice,
// nubo::DeviceManager, nubo::DeviceDeleter, the stream events and records
// (nubo::DataStream::Event and what it holds), nubo::DataStream::EventCallback,
// and the signature of the `create_manager` entry. A plug-in compiled against
// other headers than the module's is undefined behaviour the moment either
// side touches such an object, so plug-ins carry the version of the headers
// they were compiled against, and the loader refuses a plug-in whose version
// differs from its own before calling into it.
//
// NUBO_ABI_VERSION goes up by one, in the same change, whenever any of these
// changes:
// - a class above gains, loses or reorders a data member, a base class or a
//   virtual operation, or a virtual operation changes its signature;
// - a standard library type used in those objects is swapped for another
//   (std::move_only_function, std::variant and its alternatives' order,
//   std::string, std::filesystem::path, std::unique_ptr/std::shared_ptr
//   holders, std::optional);
// - the entry's name, kind (a pointer-sized variable holding a function's
//   address) or the function's signature changes;
// - the compilers or standard library the module is built with move to an
//   incompatible C++ ABI (for example libstdc++'s old std::string).
// It does not change for new non-virtual inline helpers, changed bodies of
// inline functions, new headers, comments, or new free functions the
// module does not call on a plug-in's objects.
//
// Plug-ins built through the CMake function nubo_add_plugin export the
// version as the unmangled data symbol `nubo_abi_version` (a const
// std::uint32_t) beside `create_manager`; NUBO_PLUGIN_ABI_VERSION defines it
// for plug-ins built otherwise. A plug-in without the symbol predates it and
// is loaded unchecked.
#pragma once

#include <cstdint>

#define NUBO_ABI_VERSION 1

namespace nubo {

inline constexpr std::uint32_t abi_version = NUBO_ABI_VERSION;

}  // namespace nubo

// Defines the exported `nubo_abi_version` of a plug-in, once per plug-in.
#define NUBO_PLUGIN_ABI_VERSION()                                                  \
    extern "C" __attribute__((visibility("default"), used))                       \
    const std::uint32_t nubo_abi_version = NUBO_ABI_VERSION
