// A minimal device manager plug-in: one device that keeps a single
// register and does nothing else.

#include <filesystem>
#include <string>

#include <nubo/device_manager.hpp>

namespace {

// Register writes pass through three copies: set_register edits staged, send_registers copies
// staged to live, and read_registers copies live to snapshot, which is the only copy get_register
// reports.
class EchoDevice final : public nubo::Device {
public:
    using Status = nubo::BasicDeviceStatus;

    Status set_register(unsigned addr, unsigned value, unsigned mask) override {
        if (addr != 0) {
            return Status::Failure;
        }
        // Only bits set in mask change: with staged 0xF0, value 0x0F and mask 0x0C, the result is
        // 0xF0 | 0x0C = 0xFC.
        staged = (staged & ~mask) | (value & mask);
        return Status::Success;
    }
    Status send_registers() override {
        live = staged;
        return Status::Success;
    }
    // Any address other than 0 reads as 0 rather than failing.
    unsigned get_register(unsigned addr) override { return addr == 0 ? snapshot : 0; }
    Status read_registers() override {
        snapshot = live;
        return Status::Success;
    }
    Status trigger(unsigned, int) override { return Status::Success; }
    // Bulk transfers move no data and report zero bytes.
    std::size_t write(unsigned, std::size_t, const void*) override { return 0; }
    std::size_t read(unsigned, std::size_t, void*) override { return 0; }
    std::optional<std::string> get_info() override { return "out-of-tree example device"; }

private:
    unsigned staged = 0;
    unsigned live = 0;
    unsigned snapshot = 0;
};

class ExampleManager final : public nubo::DeviceManager {
public:
    std::string info() override { return "out-of-tree example plug-in 1.0"; }
    std::filesystem::path location() override { return {}; }
    std::string list_devices() override { return "echo: one register at address 0"; }
    std::string get_device_options() override { return "no options"; }
    nubo::DeviceHandle create_device(const std::string&) override {
        // The deleter is built from shared_from_this(), so this manager must already be owned by a
        // shared pointer before a device is created.
        nubo::DeviceDeleter deleter{shared_from_this()};
        return nubo::DeviceHandle(new EchoDevice(), std::move(deleter));
    }
};

}  // namespace

NUBO_DEVICE_MANAGER_ENTRY(ExampleManager);
