// The simulator plug-in's device manager and its entry point.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "device.hpp"
#include "nubo/device_manager.hpp"
#include "options.hpp"
#include "plugin_location.hpp"

namespace nubo_sim {

namespace {

// Any function of this library will do to find the library's file.
void locate_me() {}

// Creates simulated devices from option strings; its help and listing texts come from the
// functions in options.cpp.
class SimulatorManager final : public nubo::DeviceManager {
public:
    std::string info() override {
        return "NUBO simulator 1.0: simulated data-acquisition devices with registers, block "
               "memory, triggers and test-pattern read streams";
    }

    std::filesystem::path location() override {
        // The library's file is found from the address of a function defined in it.
        return nubo_plugin::file_containing(reinterpret_cast<const void*>(&locate_me));
    }

    std::string list_devices() override { return models_help(); }

    std::string get_device_options() override { return options_help(); }

    nubo::DeviceHandle create_device(const std::string& options) override {
        // Options are parsed first, so bad options throw before any delay.
        const Config config = parse_options(options);
        if (config.create_delay_ms != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(config.create_delay_ms));
        }
        // The deleter takes a shared reference to this manager, tying each device handle to the
        // manager that made it.
        nubo::DeviceDeleter deleter{shared_from_this()};
        return nubo::DeviceHandle(new SimulatedDevice(config), std::move(deleter));
    }
};

}  // namespace

}  // namespace nubo_sim

NUBO_DEVICE_MANAGER_ENTRY(nubo_sim::SimulatorManager);
