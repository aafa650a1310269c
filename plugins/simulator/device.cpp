/*
 * Implements the simulated device: three register images, a byte memory, trigger counters, a
 * stream starter and the status and info texts, with every call except get_info under the one
 * mutex. A register write lands in the staged image. send_registers or set_register_sync copies
 * staged to live, and read_registers or get_register_sync copies live to the snapshot, which
 * get_register reads, so a plain set_register shows up in get_register only after both copies.
 * Memory transfers are clipped at the end of memory. start_read_stream builds StreamSettings from
 * the config, starts the stream with a new shared StreamState and keeps that state, so get_status
 * can report the stream's phase and counters.
 */
#include "device.hpp"

#include "block_pool.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nubo_sim {

namespace {

// Trigger counts listed one by one in the status; the rest are summed up.
constexpr std::size_t listed_triggers = 64;

// A zero in these options means no limit, so it prints zero_text in place of a number:
// limit_text(0, " ms", "unlimited") gives "unlimited", and limit_text(500, " ms", "unlimited")
// gives "500 ms".
std::string limit_text(std::uint64_t value, const std::string& unit, const char* zero_text) {
    return value == 0 ? std::string(zero_text) : std::to_string(value) + unit;
}

}  // namespace

// The three register images and the memory all start zeroed, sized from the config.
SimulatedDevice::SimulatedDevice(const Config& config)
    : config(config),
      staged(config.registers, 0),
      live(config.registers, 0),
      snapshot(config.registers, 0),
      memory(config.memory, 0) {}

// The whole staged image goes live, so changes staged earlier by set_register are committed too,
// not only this one; live is overwritten even when stage fails.
SimulatedDevice::Status SimulatedDevice::set_register_sync(unsigned addr, unsigned value, unsigned mask) {
    std::lock_guard lock(mutex);
    const Status set = stage(addr, value, mask);
    live = staged;
    return set;
}

SimulatedDevice::Status SimulatedDevice::set_register(unsigned addr, unsigned value, unsigned mask) {
    std::lock_guard lock(mutex);
    return stage(addr, value, mask);
}

// Only the bits set in mask change: staged 0xFF00 with value 0x0012 and mask 0x00FF becomes
// 0xFF12. The caller holds the mutex.
SimulatedDevice::Status SimulatedDevice::stage(unsigned addr, unsigned value, unsigned mask) {
    if (addr >= staged.size()) {
        return Status::Failure;
    }
    staged[addr] = (staged[addr] & ~mask) | (value & mask);
    return Status::Success;
}

SimulatedDevice::Status SimulatedDevice::send_registers() {
    std::lock_guard lock(mutex);
    live = staged;
    return Status::Success;
}

// Refreshes the whole snapshot from live before reading it, so later get_register calls also see
// these values. An address out of range throws from snapshot_register, so the optional is always
// filled when the call returns.
std::optional<unsigned> SimulatedDevice::get_register_sync(unsigned addr) {
    std::lock_guard lock(mutex);
    snapshot = live;
    return snapshot_register(addr);
}

// Reads the snapshot as of the last read_registers or get_register_sync, so a value sent to live
// since then is not seen.
unsigned SimulatedDevice::get_register(unsigned addr) {
    std::lock_guard lock(mutex);
    return snapshot_register(addr);
}

unsigned SimulatedDevice::snapshot_register(unsigned addr) const {
    if (addr >= snapshot.size()) {
        // With 16 registers the message ends in "index 0 to 15".
        throw std::out_of_range("register address " + std::to_string(addr) +
                                " is out of range: the device has " +
                                std::to_string(snapshot.size()) +
                                " registers, addressed by index 0 to " +
                                std::to_string(snapshot.size() - 1));
    }
    return snapshot[addr];
}

SimulatedDevice::Status SimulatedDevice::read_registers() {
    std::lock_guard lock(mutex);
    snapshot = live;
    return Status::Success;
}

// The bit is checked before the lock because it needs no state. The address is not checked, and a
// pair's count starts from 0 on its first pulse.
SimulatedDevice::Status SimulatedDevice::trigger(unsigned addr, int bit) {
    if (bit < 0 || bit > 31) {
        return Status::Failure;
    }
    std::lock_guard lock(mutex);
    ++triggers[{addr, bit}];
    ++trigger_total;
    return Status::Success;
}

std::size_t SimulatedDevice::write(unsigned addr, std::size_t length, const void* data) {
    std::lock_guard lock(mutex);
    if (addr >= memory.size()) {
        return 0;
    }
    // Clips to what fits: with 1024 bytes of memory, addr 1000 and length 100 copy 24 bytes and
    // return 24.
    const std::size_t n = std::min(length, memory.size() - addr);
    // A zero-length call never hands data to memcpy.
    if (n != 0) {
        std::memcpy(memory.data() + addr, data, n);
    }
    return n;
}

std::size_t SimulatedDevice::read(unsigned addr, std::size_t length, void* data) {
    std::lock_guard lock(mutex);
    if (addr >= memory.size()) {
        return 0;
    }
    // Clipped the same way as write, in the other direction.
    const std::size_t n = std::min(length, memory.size() - addr);
    if (n != 0) {
        std::memcpy(data, memory.data() + addr, n);
    }
    return n;
}

std::optional<std::unique_ptr<SimulatedDevice::DataStream>> SimulatedDevice::start_read_stream(
    unsigned addr, nubo::DataStream::EventCallback&& sink, std::size_t chunk_size) {
    (void)addr;
    // The lock is held through start_stream, so two callers cannot both pass the running check. A
    // stream that ended or is stopping does not block a new one, and its state is replaced.
    std::lock_guard lock(mutex);
    if (stream && stream->running()) {
        throw std::runtime_error("a stream is already running");
    }
    // Checked before 0 is replaced by the configured block size, so only a chunk size the caller
    // gave can fail here.
    if (chunk_size > max_block_size) {
        throw std::invalid_argument("chunk size " + std::to_string(chunk_size) +
                                    " is larger than the largest block the simulator makes (" +
                                    std::to_string(max_block_size) + " bytes)");
    }
    StreamSettings settings;
    settings.block_size = chunk_size != 0 ? chunk_size : config.block_size;
    settings.blocks = config.blocks;
    settings.duration_ms = config.duration_ms;
    settings.rate = config.rate;
    settings.error_every = config.error_every;
    settings.quiet_after = config.quiet_after;
    settings.stamp = config.stamp;
    settings.burst = config.burst;
    settings.data = config.data;
    // A stamp fills the first 8 bytes of each block; this is checked after the chunk-size
    // override, so a small chunk size is rejected as well.
    if (settings.stamp && settings.block_size < 8) {
        throw std::invalid_argument("stamp=1 needs blocks of at least 8 bytes, not " +
                                    std::to_string(settings.block_size));
    }

    // If start_stream throws, the previous stream's state stays and streams_started is unchanged,
    // because both are updated only after it returns.
    auto state = std::make_shared<StreamState>();
    auto handle = start_stream(settings, state, sink);
    stream = std::move(state);
    ++streams_started;
    return handle;
}

std::optional<std::string> SimulatedDevice::get_status() {
    std::lock_guard lock(mutex);
    std::string text = "model: ";
    text += config.model->name;
    text += "\ntriggers: " + std::to_string(trigger_total) + '\n';
    std::size_t listed = 0;
    // Lists at most 64 pairs in map order (by address, then bit) and counts the rest: with 70
    // pairs it prints 64 lines and "... and 6 more".
    for (const auto& [key, count] : triggers) {
        if (listed == listed_triggers) {
            text += "  ... and " + std::to_string(triggers.size() - listed) +
                    " more addresses and bits\n";
            break;
        }
        text += "  address " + std::to_string(key.first) + " bit " + std::to_string(key.second) +
                ": " + std::to_string(count) + '\n';
        ++listed;
    }
    text += "streams started: " + std::to_string(streams_started) + '\n';
    if (!stream) {
        text += "stream: none\n";
    } else {
        // finished is checked first, so a stream that was asked to stop and has ended shows as
        // "ended".
        const char* phase = stream->finished.load()         ? "ended"
                            : stream->stop_requested.load() ? "stopping"
                                                            : "running";
        text += std::string("stream: ") + phase + '\n';
        text += "stream blocks: " + std::to_string(stream->blocks.load()) + '\n';
        text += "stream bytes: " + std::to_string(stream->bytes.load()) + '\n';
        text += "stream errors: " + std::to_string(stream->errors.load()) + '\n';
    }
    // This count covers the owned blocks of every stream of the plug-in, not only this device's.
    text += "owned blocks not yet released: " + std::to_string(unreleased_blocks()) + '\n';
    return text;
}

std::optional<std::string> SimulatedDevice::get_info() {
    std::string text = "NUBO simulator 1.0, model ";
    text += config.model->name;
    text += ": ";
    text += config.model->description;
    text += "\nregisters: " + std::to_string(config.registers) +
            " x 32 bit, addressed by index 0 to " + std::to_string(config.registers - 1) + '\n';
    text += "memory: " + std::to_string(config.memory) + " bytes";
    // With no memory there is no byte range to print, and config.memory - 1 would wrap around.
    text += config.memory == 0 ? std::string("\n")
                               : ", byte addresses 0 to " + std::to_string(config.memory - 1) + '\n';
    text += "stream block size: " + std::to_string(config.block_size) + " bytes\n";
    text += "stream blocks: " + limit_text(config.blocks, "", "unlimited") + '\n';
    text += "stream duration: " + limit_text(config.duration_ms, " ms", "unlimited") + '\n';
    text += "stream rate: " + limit_text(config.rate, " blocks per second", "as fast as possible") +
            '\n';
    text += std::string("stream data: ") +
            (config.data == DataMode::owned ? "owned (a new block per event)"
                                            : "view (lent from a ring of reused buffers)") +
            '\n';
    text += "simulated errors: " +
            (config.error_every == 0 ? std::string("never")
                                     : "after every " + std::to_string(config.error_every) +
                                           " blocks") +
            '\n';
    return text;
}

}  // namespace nubo_sim
