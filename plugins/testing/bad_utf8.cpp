// A plug-in whose texts are not valid UTF-8, for the checks of how text
// from plug-ins reaches Python.
//
// The manager's info(), list_devices() and get_device_options() and a
// device's get_status() contain the byte 0xff. create_device("none") returns
// no device; otherwise the device's get_info() returns the options string
// it was made with, byte for byte, so that a test can compare what reached
// the manager. Its read stream sends, before start_read_stream returns, one
// error whose message contains 0xff, then the end of the stream. The device
// does nothing else: register and trigger operations succeed, get_register
// returns 0, read and write move no bytes.

#include <filesystem>
#include <string>

#include "nubo/device_manager.hpp"
#include "plugin_location.hpp"

namespace {

void locate_me() {}

// Holds the sink of a stream that has already ended.
class EndedStream final : public nubo::Device::DataStream {
public:
    explicit EndedStream(nubo::DataStream::EventCallback&& events) : sink(std::move(events)) {
        sink(nubo::DataStream::Event{nubo::DataStream::Events::Error{"bad \xff message"}});
        sink(nubo::DataStream::Event{nubo::DataStream::Events::Stop{}});
    }
    void stop() override {}

private:
    nubo::DataStream::EventCallback sink;
};

class BadUtf8Device final : public nubo::Device {
public:
    using Status = nubo::BasicDeviceStatus;

    explicit BadUtf8Device(std::string options) : options(std::move(options)) {}

    Status set_register(unsigned, unsigned, unsigned) override { return Status::Success; }
    Status send_registers() override { return Status::Success; }
    unsigned get_register(unsigned) override { return 0; }
    Status read_registers() override { return Status::Success; }
    Status trigger(unsigned, int) override { return Status::Success; }
    std::size_t write(unsigned, std::size_t, const void*) override { return 0; }
    std::size_t read(unsigned, std::size_t, void*) override { return 0; }
    std::optional<std::string> get_status() override { return std::string("bad \xff status"); }
    std::optional<std::string> get_info() override { return options; }

    std::optional<std::unique_ptr<DataStream>> start_read_stream(unsigned, nubo::DataStream::EventCallback&& sink,
                                                                 std::size_t) override {
        return std::make_unique<EndedStream>(std::move(sink));
    }

private:
    std::string options;
};

class BadUtf8Manager final : public nubo::DeviceManager {
public:
    std::string info() override { return "bad \xff info"; }
    std::filesystem::path location() override {
        return nubo_plugin::file_containing(reinterpret_cast<const void*>(&locate_me));
    }
    std::string list_devices() override { return "bad \xff device list"; }
    std::string get_device_options() override { return "bad \xff options"; }

    nubo::DeviceHandle create_device(const std::string& options) override {
        if (options == "none") {
            return nubo::DeviceHandle(nullptr, nubo::DeviceDeleter{});
        }
        nubo::DeviceDeleter deleter{shared_from_this()};
        return nubo::DeviceHandle(new BadUtf8Device(options), std::move(deleter));
    }
};

}  // namespace

NUBO_DEVICE_MANAGER_ENTRY(BadUtf8Manager);
