#include "stream.hpp"

#include "block_pool.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nubo_sim {

namespace {

namespace events = nubo::DataStream::Events;
using Clock = std::chrono::steady_clock;

// Stream bytes repeat with this period: the byte at stream offset k is
// k % pattern_period. A prime, so that the pattern does not line up with
// power-of-two block sizes and a lost, repeated or swapped block shows.
constexpr std::size_t pattern_period = 251;

constexpr auto pattern = [] {
    std::array<std::uint8_t, pattern_period> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}();

// Buffers a view stream cycles through. A consumer that wrongly keeps a lent
// view sees its bytes change a few blocks later.
constexpr std::size_t ring_size = 4;

void fill_pattern(std::uint8_t* out, std::uint64_t size, std::uint64_t offset) {
    // One period from the right phase, then copies of what is already
    // written, doubling: the filled length stays a multiple of the period,
    // so every copy continues the pattern in step.
    const std::size_t phase = static_cast<std::size_t>(offset % pattern_period);
    std::uint64_t done = std::min<std::uint64_t>(size, pattern_period - phase);
    std::memcpy(out, pattern.data() + phase, static_cast<std::size_t>(done));
    if (done < size) {
        const std::uint64_t head = std::min<std::uint64_t>(size - done, phase);
        std::memcpy(out + done, pattern.data(), static_cast<std::size_t>(head));
        done += head;
    }
    while (done < size) {
        const std::uint64_t n = std::min(done, size - done);
        std::memcpy(out + done, out, static_cast<std::size_t>(n));
        done += n;
    }
}

// When block number `n` (from 0) is due after the start, at `rate` blocks
// per second; computed from the start, so that waits do not add up drift.
Clock::duration block_time(std::uint64_t n, std::uint64_t rate) {
    const auto whole = std::chrono::seconds(static_cast<std::int64_t>(n / rate));
    const auto part = std::chrono::nanoseconds(
        static_cast<std::int64_t>((n % rate) * 1000000000 / rate));
    return std::chrono::duration_cast<Clock::duration>(whole + part);
}

// Waits until `when` or a stop request, whichever comes first.
void wait_until(StreamState& state, Clock::time_point when) {
    std::unique_lock lock(state.mutex);
    state.wake.wait_until(lock, when, [&] { return state.stop_requested.load(); });
}

void produce(std::shared_ptr<StreamState> shared, StreamSettings settings,
             std::vector<std::unique_ptr<std::uint8_t[]>> ring,
             nubo::DataStream::EventCallback* sink) {
    StreamState& state = *shared;
    const auto start = Clock::now();
    const bool has_deadline = settings.duration_ms != 0;
    const auto deadline =
        start + std::chrono::milliseconds(static_cast<std::int64_t>(settings.duration_ms));
    const std::uint64_t size = settings.block_size;
    std::optional<BlockSource> source;
    if (settings.data == DataMode::owned) {
        source.emplace(size);
    }

    std::uint64_t sent = 0;
    std::uint64_t offset = 0;
    try {
        for (;;) {
            if (state.stop_requested.load()) {
                break;
            }
            if (settings.blocks != 0 && sent >= settings.blocks) {
                break;
            }
            if (settings.quiet_after != 0 && sent >= settings.quiet_after) {
                // Silent, as a device waiting for a trigger, until stopped.
                // A timed wait: libstdc++'s untimed condition_variable::wait
                // is versioned GLIBCXX_3.4.30, which older C++ runtimes lack.
                wait_until(state, Clock::time_point::max());
                break;
            }
            if (has_deadline || settings.rate != 0) {
                const auto now = Clock::now();
                if (has_deadline && now >= deadline) {
                    break;
                }
                if (settings.rate != 0) {
                    // A burst is due all at once, at its first block's time.
                    auto due = start + block_time(sent - sent % settings.burst, settings.rate);
                    if (has_deadline) {
                        due = std::min(due, deadline);
                    }
                    if (due > now) {
                        // A short wait oversleeps (timer slack); the blocks
                        // due meanwhile then go at once, so the rate holds
                        // on average without spinning.
                        wait_until(state, due);
                        // Look at stop, deadline and due time again after.
                        continue;
                    }
                }
            }

            nubo::DataStream::Event event;
            std::uint8_t* block = nullptr;
            if (settings.data == DataMode::owned) {
                auto bytes = source->take();
                block = bytes.get();
                fill_pattern(block, size, offset);
                event = events::OwnedData{std::move(bytes), size};
            } else {
                block = ring[sent % ring.size()].get();
                fill_pattern(block, size, offset);
                event = events::DataView{block, size};
            }
            if (settings.stamp) {
                const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             Clock::now().time_since_epoch())
                                             .count();
                std::memcpy(block, &now, sizeof now);  // little-endian on every target we build for
            }
            (*sink)(std::move(event));
            ++sent;
            offset += size;
            state.blocks.store(sent);
            state.bytes.store(offset);

            if (settings.error_every != 0 && sent % settings.error_every == 0) {
                (*sink)(nubo::DataStream::Event{
                    events::Error{"simulated error after block " + std::to_string(sent)}});
                state.errors.fetch_add(1);
            }
        }
    } catch (const std::exception& error) {
        // Out of memory, or the sink threw: report it if the sink still
        // takes events, and end the stream.
        try {
            (*sink)(nubo::DataStream::Event{
                events::Error{std::string("simulator stream failed: ") + error.what()}});
        } catch (...) {
        }
    } catch (...) {
        try {
            (*sink)(nubo::DataStream::Event{events::Error{"simulator stream failed"}});
        } catch (...) {
        }
    }

    state.finished.store(true);
    try {
        (*sink)(nubo::DataStream::Event{events::Stop{}});
    } catch (...) {
    }
}

class Stream final : public nubo::Device::DataStream {
public:
    Stream(std::shared_ptr<StreamState> state, nubo::DataStream::EventCallback&& sink)
        : state(std::move(state)), sink(std::move(sink)) {}

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void start(const StreamSettings& settings, std::vector<std::unique_ptr<std::uint8_t[]>> ring) {
        producer = std::thread(&produce, state, settings, std::move(ring), &sink);
    }

    ~Stream() override {
        state->request_stop();
        if (producer.joinable()) {
            producer.join();
        }
        // Members go in reverse order: the (joined) thread, then the sink.
    }

    void stop() override { state->request_stop(); }

private:
    std::shared_ptr<StreamState> state;
    nubo::DataStream::EventCallback sink;  // called by the producer thread only
    std::thread producer;
};

}  // namespace

void StreamState::request_stop() {
    {
        // Under the mutex, so that a producer between its check and its
        // wait cannot miss the request.
        std::lock_guard lock(mutex);
        stop_requested.store(true);
    }
    wake.notify_all();
}

std::unique_ptr<nubo::Device::DataStream> start_stream(const StreamSettings& settings,
                                                       std::shared_ptr<StreamState> state,
                                                       nubo::DataStream::EventCallback& sink) {
    std::vector<std::unique_ptr<std::uint8_t[]>> ring;
    if (settings.data == DataMode::view) {
        for (std::size_t i = 0; i < ring_size; ++i) {
            ring.push_back(std::make_unique<std::uint8_t[]>(settings.block_size));
        }
    }
    auto stream = std::make_unique<Stream>(std::move(state), std::move(sink));
    stream->start(settings, std::move(ring));
    return stream;
}


}  // namespace nubo_sim
