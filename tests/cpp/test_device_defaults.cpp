// The default operations of the device interface, and the device deleter.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "nubo/device.hpp"
#include "nubo/device_manager.hpp"

namespace {

using nubo::BasicDeviceStatus;
namespace ds = nubo::DataStream;

// Implements only the pure operations, with programmable results, and counts
// the calls. Calls are logged in order.
class CountingDevice : public nubo::Device {
public:
    // The log pointer is optional and not owned: without it the destructor records nothing, and
    // the deleter test passes one log shared with the keep-alive to see which goes first.
    explicit CountingDevice(std::vector<std::string>* log = nullptr) : log(log) {}
    ~CountingDevice() override {
        if (log != nullptr) {
            log->push_back("device deleted");
        }
    }

    // The call is recorded and the arguments kept before the optional throw, so a test can tell
    // that set_register was reached even when it fails.
    BasicDeviceStatus set_register(unsigned addr, unsigned value, unsigned mask) override {
        calls.push_back("set_register");
        last_set = {addr, value, mask};
        if (set_register_throws) {
            throw std::runtime_error("set_register failed");
        }
        return set_register_result;
    }
    BasicDeviceStatus send_registers() override {
        calls.push_back("send_registers");
        return send_registers_result;
    }
    // The requested address is kept so a test can check that get_register_sync passes its own
    // address through.
    unsigned get_register(unsigned addr) override {
        calls.push_back("get_register");
        last_get = addr;
        return register_value;
    }
    BasicDeviceStatus read_registers() override {
        calls.push_back("read_registers");
        return read_registers_result;
    }
    // These operations return fixed values and are not logged, so the calls list only ever shows
    // the four register operations.
    BasicDeviceStatus trigger(unsigned, int) override { return BasicDeviceStatus::Success; }
    std::size_t write(unsigned, std::size_t, const void*) override { return 0; }
    std::size_t read(unsigned, std::size_t, void*) override { return 0; }

    // Results a test sets before calling; all default to Success, so an untouched device succeeds.
    BasicDeviceStatus set_register_result = BasicDeviceStatus::Success;
    BasicDeviceStatus send_registers_result = BasicDeviceStatus::Success;
    BasicDeviceStatus read_registers_result = BasicDeviceStatus::Success;
    bool set_register_throws = false;
    unsigned register_value = 0;

    std::vector<std::string> calls;
    struct Set {
        unsigned addr = 0, value = 0, mask = 0;
    } last_set;
    unsigned last_get = 0;

private:
    std::vector<std::string>* log;
};

// The order set_register_sync must follow: the write first, then the send, in every case.
const std::vector<std::string> kSetThenSend = {"set_register", "send_registers"};

TEST(DeviceDefaults, SetRegisterSyncAlwaysSendsAndSucceedsOnlyWhenBothStepsDo) {
    using S = BasicDeviceStatus;
    struct Case {
        S set_result;
        S send_result;
        S expected;  // a failed write is never reported as a success
    };
    // Besides Success and Failure, the cases use raw values 7 and 9: when both steps fail the
    // set's status wins (7, not 9), and when only the send fails its status comes back unchanged
    // (9).
    for (const Case c : {Case{S::Success, S::Success, S::Success}, Case{S::Failure, S::Success, S::Failure},
                         Case{S::Success, S::Failure, S::Failure}, Case{S::Failure, S::Failure, S::Failure},
                         Case{static_cast<S>(7), static_cast<S>(9), static_cast<S>(7)},
                         Case{S::Success, static_cast<S>(9), static_cast<S>(9)}}) {
        SCOPED_TRACE("set " + std::to_string(static_cast<int>(c.set_result)) + ", send " +
                     std::to_string(static_cast<int>(c.send_result)));
        CountingDevice device;
        device.set_register_result = c.set_result;
        device.send_registers_result = c.send_result;
        // Calling through a base reference reaches the default set_register_sync of nubo::Device,
        // which this class does not override.
        nubo::Device& base = device;
        EXPECT_EQ(base.set_register_sync(0x10, 0xABCD, 0xFF00), c.expected);
        EXPECT_EQ(device.calls, kSetThenSend);
        EXPECT_EQ(device.last_set.addr, 0x10u);
        EXPECT_EQ(device.last_set.value, 0xABCDu);
        EXPECT_EQ(device.last_set.mask, 0xFF00u);
    }
}

// An exception from set_register leaves the default; send_registers is never reached, and the
// calls list shows the single entry.
TEST(DeviceDefaults, SetRegisterSyncDoesNotSendWhenSetRegisterThrows) {
    CountingDevice device;
    device.set_register_throws = true;
    nubo::Device& base = device;
    EXPECT_THROW(base.set_register_sync(1, 2, 3), std::runtime_error);
    EXPECT_EQ(device.calls, std::vector<std::string>{"set_register"});
}

TEST(DeviceDefaults, GetRegisterSyncReadsThenGetsOnlyWhenTheReadSucceeds) {
    struct Case {
        BasicDeviceStatus read_result;
        unsigned value;
        std::optional<unsigned> expected;
        std::vector<std::string> calls;
    };
    // The engaged-zero case tells a read of value 0 from a failed read; the cast of -1 shows that
    // any status other than Success counts as failure and skips get_register.
    const std::vector<Case> cases = {
        {BasicDeviceStatus::Success, 0x1234u, 0x1234u, {"read_registers", "get_register"}},
        {BasicDeviceStatus::Success, 0u, 0u, {"read_registers", "get_register"}},  // engaged 0
        {BasicDeviceStatus::Failure, 0x1234u, std::nullopt, {"read_registers"}},
        {static_cast<BasicDeviceStatus>(-1), 0x1234u, std::nullopt, {"read_registers"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("read " + std::to_string(static_cast<int>(c.read_result)));
        CountingDevice device;
        device.read_registers_result = c.read_result;
        device.register_value = c.value;
        nubo::Device& base = device;
        const std::optional<unsigned> got = base.get_register_sync(0x44);
        // Comparing has_value apart from the value makes an empty result and an engaged 0 fail
        // with distinct messages.
        EXPECT_EQ(got.has_value(), c.expected.has_value());
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(device.calls, c.calls);
        if (c.expected) {
            EXPECT_EQ(device.last_get, 0x44u);
        }
    }
}

TEST(DeviceDefaults, OptionalOperationsAreEmptyAndLeaveTheSinkUntouched) {
    CountingDevice device;
    nubo::Device& base = device;
    int sink_calls = 0;
    // The sink is moved into the default start_read_stream; since the default must not consume it,
    // calling it afterwards still reaches the counter exactly once.
    ds::EventCallback sink = [&sink_calls](ds::Event&&) { ++sink_calls; };
    EXPECT_FALSE(base.start_read_stream(0, std::move(sink), 4096).has_value());
    ASSERT_TRUE(static_cast<bool>(sink)) << "the default took the sink";
    sink(ds::Event{});
    EXPECT_EQ(sink_calls, 1);
    EXPECT_FALSE(base.get_status().has_value());
    EXPECT_FALSE(base.get_info().has_value());
    // None of the optional defaults touch the counted register operations.
    EXPECT_TRUE(device.calls.empty());
}

TEST(DeviceDeleter, DeletesTheDeviceBeforeDroppingItsKeepAlive) {
    for (const bool reset_first : {true, false}) {
        SCOPED_TRACE(reset_first ? "handle reset, then destroyed" : "handle destroyed");
        std::vector<std::string> log;
        {
            // The deleter only logs instead of freeing, since the pointer refers to the local log;
            // dropping the last reference marks the keep-alive's end.
            std::shared_ptr<void> keep_alive(&log, [](void* p) {
                static_cast<std::vector<std::string>*>(p)->push_back("keep-alive dropped");
            });
            // The handle's deleter carries the only remaining reference to the keep-alive.
            nubo::DeviceHandle handle(new CountingDevice(&log), nubo::DeviceDeleter{std::move(keep_alive)});
            // Both paths are checked: an explicit reset, and plain destruction when the scope
            // ends.
            if (reset_first) {
                handle.reset();
                // The device is gone; the reference goes with the deleter.
                EXPECT_EQ(log, std::vector<std::string>{"device deleted"});
            }
        }
        // In either path the device is deleted first and the keep-alive is dropped after it.
        EXPECT_EQ(log, (std::vector<std::string>{"device deleted", "keep-alive dropped"}));
    }
}

}  // namespace
