#include "manager_loader.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include <boost/dll/import.hpp>

namespace nubo {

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
