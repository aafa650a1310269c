#include "manager_loader.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include <boost/dll/import.hpp>

#include "nubo/abi.hpp"

namespace nubo {

namespace {

// What the dynamic symbol table says about the symbol that starts at
// `address` in a loaded object; null if no symbol starts there.
const ElfW(Sym)* symbol_at(const void* address) {
    Dl_info info{};
    void* entry = nullptr;
    if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || info.dli_saddr != address) {
        return nullptr;
    }
    return static_cast<const ElfW(Sym)*>(entry);
}

// The symbol's type (STT_*): the low four bits of st_info in both ELF classes.
unsigned symbol_type(const ElfW(Sym)* symbol) { return symbol->st_info & 0xfu; }

// Whether `symbol` is a variable of exactly `size` bytes (not code, not
// thread-local storage, not an indirect function).
bool is_variable_of_size(const ElfW(Sym)* symbol, std::size_t size) {
    return symbol != nullptr && symbol_type(symbol) == STT_OBJECT && symbol->st_size == size;
}

// Refuses a plug-in that declares an ABI version other than the module's.
// A plug-in without `nubo_abi_version` was built before plug-ins carried it
// and is not checked.
void check_abi_version(const boost::dll::shared_library& library, const std::string& text) {
    if (!library.has("nubo_abi_version")) {
        return;
    }
    const auto& version = library.get<const std::uint32_t>("nubo_abi_version");
    if (!is_variable_of_size(symbol_at(&version), sizeof version)) {
        throw std::runtime_error("Device Manager's nubo_abi_version is not a 32-bit constant: " + text);
    }
    if (version != abi_version) {
        throw std::runtime_error("Device Manager ABI version mismatch: " + text + " was built for ABI version " +
                                 std::to_string(version) + ", this module has ABI version " +
                                 std::to_string(abi_version));
    }
}

}  // namespace

std::shared_ptr<DeviceManager> get_device_manager(const std::filesystem::path& path) {
    const std::string& text = path.native();

    if (!std::filesystem::exists(std::filesystem::status(path))) {
        throw std::runtime_error("Device Manager not found: " + text);
    }
    if (!std::filesystem::is_regular_file(std::filesystem::status(std::filesystem::canonical(path)))) {
        throw std::runtime_error("Not a regular file: " + text);
    }

    // Opened by the caller's text, not the canonical form.
    auto library = std::make_shared<boost::dll::shared_library>(boost::dll::fs::path(text));

    if (!library->is_loaded() || !library->has("create_manager")) {
        throw std::runtime_error("Device Manager does not have create_manager function: " + text);
    }
    check_abi_version(*library, text);

    std::shared_ptr<DeviceManager> manager;
    {
        // `create_manager` holds the address of the creating function.
        auto create = boost::dll::import_alias<DeviceManager*()>(*library, "create_manager");
        std::string failure;
        bool failed = false;
        try {
            // If the shared pointer cannot be built, it applies the deleter
            // to the manager before throwing.
            manager = std::shared_ptr<DeviceManager>(create(), manager_deleter{library});
        } catch (const std::exception& error) {
            // Keep only the text: the plug-in's exception object is gone
            // before its library can be released.
            failure = error.what();
            failed = true;
        }
        if (failed) {
            throw std::runtime_error("Failed to create manager: " + text + " " + failure);
        }
    }
    return manager;
}

}  // namespace nubo
