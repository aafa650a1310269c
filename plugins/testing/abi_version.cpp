// A small manager for the checks of the ABI version a plug-in carries.
// Built with NUBO_TEST_OTHER_ABI it declares a version one above the
// headers' own, and its entry aborts the process: the loader must refuse it
// without calling the entry. Built without, it carries no version at all,
// like a plug-in built before plug-ins carried one, and works normally.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nubo/device_manager.hpp"

namespace {

class PlainManager final : public nubo::DeviceManager {
public:
    std::string info() override { return "plug-in for the ABI version checks"; }
    std::filesystem::path location() override { return {}; }
    std::string list_devices() override { return ""; }
    std::string get_device_options() override { return ""; }
    nubo::DeviceHandle create_device(const std::string&) override {
        return nubo::DeviceHandle(nullptr, nubo::DeviceDeleter{});
    }
};

nubo::DeviceManager* make_manager() {
#ifdef NUBO_TEST_OTHER_ABI
    std::abort();
#else
    return new PlainManager();
#endif
}

}  // namespace

extern "C" __attribute__((visibility("default")))
const nubo::CreateManagerFunction create_manager = &make_manager;

#ifdef NUBO_TEST_OTHER_ABI
extern "C" __attribute__((visibility("default")))
const std::uint32_t nubo_abi_version = NUBO_ABI_VERSION + 1;
#endif
