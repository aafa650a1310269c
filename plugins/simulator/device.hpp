// A simulated data-acquisition device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nubo/device.hpp"
#include "options.hpp"
#include "stream.hpp"

namespace nubo_sim {

// Registers: `registers` 32-bit registers addressed by index (0, 1, 2, ...,
// not byte offsets), all 0 at the start, in three images: set_register
// stages changes, send_registers commits the staged image to the live
// registers, read_registers copies the live registers to a snapshot, and
// get_register reads that snapshot. An address out of range makes
// set_register return Failure and get_register throw std::out_of_range.
//
// Memory: `memory` bytes, all 0 at the start, at byte addresses for read and
// write. A transfer that runs past the end moves what fits and returns that
// count (0 at or beyond the end).
//
// Triggers: trigger(addr, bit) counts pulses per address and bit; any
// address, bits 0 to 31 (Failure otherwise).
//
// Streams: the stream address is ignored (the simulator has one source).
// One running stream at a time: starting another while one runs throws
// std::runtime_error("a stream is already running"); a stream that ended or
// was asked to stop no longer counts. A stream handle may outlive its
// device, but not the plug-in: whoever owns the handle must destroy it
// before the last reference to the manager goes.
//
// Operations may come from several threads; a mutex serialises them.
class SimulatedDevice final : public nubo::Device {
public:
    using Status = nubo::BasicDeviceStatus;

    explicit SimulatedDevice(const Config& config);

    // Both steps under one hold of the mutex, with the results of the two
    // steps in turn.
    Status set_register_sync(unsigned addr, unsigned value, unsigned mask) override;
    Status set_register(unsigned addr, unsigned value, unsigned mask) override;
    Status send_registers() override;
    std::optional<unsigned> get_register_sync(unsigned addr) override;
    unsigned get_register(unsigned addr) override;
    Status read_registers() override;
    Status trigger(unsigned addr, int bit) override;
    std::size_t write(unsigned addr, std::size_t length, const void* data) override;
    std::size_t read(unsigned addr, std::size_t length, void* data) override;
    std::optional<std::unique_ptr<DataStream>> start_read_stream(
        unsigned addr, nubo::DataStream::EventCallback&& sink, std::size_t chunk_size) override;
    std::optional<std::string> get_status() override;
    std::optional<std::string> get_info() override;

private:
    // With the mutex held.
    Status stage(unsigned addr, unsigned value, unsigned mask);
    unsigned snapshot_register(unsigned addr) const;

    const Config config;
    std::mutex mutex;
    std::vector<std::uint32_t> staged;
    std::vector<std::uint32_t> live;
    std::vector<std::uint32_t> snapshot;
    std::vector<std::uint8_t> memory;
    std::map<std::pair<unsigned, int>, std::uint64_t> triggers;
    std::uint64_t trigger_total = 0;
    std::uint64_t streams_started = 0;
    std::shared_ptr<StreamState> stream;  // the latest stream, if any
};

}  // namespace nubo_sim
