#include "manager_loader.hpp"

#include <cxxabi.h>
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

// Whether `symbol` is a variable (not code, not thread-local storage, not an
// indirect function) of at least `size` bytes: AddressSanitizer pads the
// symbols of instrumented variables with their red zone.
bool is_variable_of_size(const ElfW(Sym)* symbol, std::size_t size) {
    return symbol != nullptr && symbol_type(symbol) == STT_OBJECT && symbol->st_size >= size;
}

bool is_code(const ElfW(Sym)* symbol) {
    return symbol != nullptr &&
           (symbol_type(symbol) == STT_FUNC || symbol_type(symbol) == STT_GNU_IFUNC);
}

// Whether `address` lies in an executable segment of a loaded object, the
// only place a function the loader may call can be.
bool in_executable_segment(const void* address) {
    struct Query {
        std::uintptr_t address;
        bool executable;
    } query{reinterpret_cast<std::uintptr_t>(address), false};
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* data) -> int {
            auto& query = *static_cast<Query*>(data);
            for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = object->dlpi_phdr[i];
                const std::uintptr_t start = object->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && query.address >= start && query.address - start < segment.p_memsz) {
                    query.executable = (segment.p_flags & PF_X) != 0;
                    return 1;
                }
            }
            return 0;
        },
        &query);
    return query.executable;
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

// Checks, without calling or reading anything that is not a pointer, that
// `create_manager` is a pointer-sized variable holding the address of code.
void check_entry(const boost::dll::shared_library& library, const std::string& text) {
    const auto& entry = library.get<const CreateManagerFunction>("create_manager");
    const ElfW(Sym)* symbol = symbol_at(&entry);
    if (is_code(symbol)) {
        throw std::runtime_error("Device Manager's create_manager is a function, not a pointer to one: " + text);
    }
    if (!is_variable_of_size(symbol, sizeof entry)) {
        throw std::runtime_error("Device Manager's create_manager is not a function pointer: " + text);
    }
    if (entry == nullptr) {
        throw std::runtime_error("Device Manager's create_manager is a null pointer: " + text);
    }
    if (!in_executable_segment(reinterpret_cast<const void*>(entry))) {
        throw std::runtime_error("Device Manager's create_manager does not point to code: " + text);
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
    check_entry(*library, text);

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
        } catch (const abi::__forced_unwind&) {
            // Thread cancellation: not the plug-in's, and must go on.
            throw;
        } catch (...) {
            // The type and the destructor of the exception object are the
            // plug-in's code; it is destroyed here, before the library can
            // be released, instead of travelling on to the caller.
            failure = "unknown exception (not derived from std::exception)";
            failed = true;
        }
        if (failed) {
            throw std::runtime_error("Failed to create manager: " + text + " " + failure);
        }
    }
    return manager;
}

}  // namespace nubo
