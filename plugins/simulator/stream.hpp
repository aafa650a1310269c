// The simulator's read streams: a producer thread per stream that sends
// test-pattern blocks to the stream's sink.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "nubo/device.hpp"
#include "options.hpp"

namespace nubo_sim {

// What one stream produces.
struct StreamSettings {
    std::uint64_t block_size = 0;   // bytes per data block, at least 1
    std::uint64_t blocks = 0;       // 0: unlimited
    std::uint64_t duration_ms = 0;  // 0: unlimited
    std::uint64_t rate = 0;         // blocks per second, 0: as fast as possible
    std::uint64_t error_every = 0;  // 0: never
    std::uint64_t quiet_after = 0;  // 0: never
    bool stamp = false;             // push times in the first 8 bytes
    std::uint64_t burst = 1;        // blocks sent at once, with a rate
    DataMode data = DataMode::owned;
};

// The state of one stream, shared by its handle, its producer thread and the
// device that reports it in its status. Shared ownership lets either the
// handle or the device go first.
struct StreamState {
    // Set by the producer just before it sends Events::Stop; it calls the
    // sink only for that Stop afterwards.
    std::atomic<bool> finished{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> errors{0};

    // Wakes a producer that waits for the time of its next block.
    std::mutex mutex;
    std::condition_variable wake;

    // Asks the producer to end; returns at once.
    void request_stop();

    // Neither ended nor asked to end: a device starts no second stream
    // while this holds.
    bool running() const { return !finished.load() && !stop_requested.load(); }
};

// Starts a producer thread for a new stream and returns its handle.
//
// The buffers of a view stream are allocated before `sink` is taken, so a
// failure to allocate them throws with `sink` untouched. Only a failure to
// start the thread itself throws after the sink was taken; the sink is then
// destroyed without having received any event.
//
// The handle owns the thread and the sink. stop() asks the producer to end
// and returns at once; the producer then sends Events::Stop (promptly: it
// checks before every block and its waits are woken) and calls the sink no
// more. Destroying the handle asks the producer to end, joins it, then
// destroys the sink: so the sink is never called once it is gone. The
// handle must not be destroyed from inside a call of its own sink.
std::unique_ptr<nubo::Device::DataStream> start_stream(const StreamSettings& settings,
                                                       std::shared_ptr<StreamState> state,
                                                       nubo::DataStream::EventCallback& sink);


}  // namespace nubo_sim
