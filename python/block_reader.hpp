// Pull streams: a read stream whose events wait in the stream's bounded
// queue until the program asks for them, with no consumer thread.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "bindings.hpp"

#include "nubo/alignment_adapter.hpp"
#include "nubo/device.hpp"
#include "nubo/stream_queue.hpp"
#include "python_callback.hpp"
#include "records.hpp"

namespace pynubo {

namespace py = pybind11;
namespace ds = nubo::DataStream;

// The queue of a pull stream, shared by the sink that the device holds and
// the reader.
//
// Concurrency contract: the device's producer thread pushes (through
// ReaderSink), one call at a time, never waiting; one Python thread at a
// time reads (the reader enforces it). A reader that waits in an event loop
// arms the wake-up descriptor; the next push writes it once.
struct ReaderQueue {
    explicit ReaderQueue(ds::QueueLimits limits) : events(limits) {}
    ReaderQueue(const ReaderQueue&) = delete;
    ReaderQueue& operator=(const ReaderQueue&) = delete;
    ~ReaderQueue() {
        if (wakeup_fd >= 0) {
            ::close(wakeup_fd);
        }
    }

    ds::EventQueue events;
    // An eventfd, made by the reader before it first arms it (and so before
    // the producer can see it armed); -1 until then.
    std::atomic<int> wakeup_fd{-1};
    std::atomic<bool> armed{false};
};

// The sink handed to a device for a pull stream. Producer thread only.
class ReaderSink {
public:
    explicit ReaderSink(std::shared_ptr<ReaderQueue> queue) : queue_(std::move(queue)) {}

    void operator()(ds::Event&& event) {
        ReaderQueue& queue = *queue_;
        queue.events.push(std::move(event));
        // Pairs with the reader's fence between arming and looking at the
        // queue: either the reader sees this event, or this sees it armed.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (queue.armed.load(std::memory_order_relaxed) && queue.armed.exchange(false)) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(queue.wakeup_fd.load(), &one, sizeof one);
        }
    }

private:
    std::shared_ptr<ReaderQueue> queue_;
};

// The Python class BlockReader: reads a pull stream's events as the
// (data, message) pairs a callback would receive.
//
// Concurrency contract: every method runs on a Python thread with the
// interpreter lock held, except that waits for an event release it. One
// thread reads at a time; a read on a second thread while the first waits
// raises RuntimeError. stop() and close() may come from any thread.
class BlockReader {
public:
    // Throws std::length_error or std::bad_alloc for an alignment whose
    // staging buffer cannot exist.
    BlockReader(std::shared_ptr<ReaderQueue> queue, std::uint64_t alignment);
    ~BlockReader();
    // The device's handle of the stream that feeds the queue.
    void attach(std::unique_ptr<nubo::Device::DataStream> handle);
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // The next pair; (None, None) at and after the end. Waits up to
    // `timeout` seconds (None: for ever), then raises TimeoutError.
    py::object read(std::optional<double> timeout);
    // The next pair without waiting, or None (the wake-up descriptor is
    // then armed). For read_async.
    py::object poll();
    // The iterator protocol: the next pair, or null with nothing set at the
    // end (StopIteration).
    PyObject* next();

    // Asks the device to end the stream; what is queued can still be read.
    void stop();
    // Stops the device and releases everything still queued; reads then
    // return the end.
    void close();

    // For read_async: the descriptor that becomes readable when an event
    // arrives after poll() returned None; and one async waiter at a time.
    int wakeup_fd();
    void begin_async_wait();
    void end_async_wait() noexcept;

private:
    class Busy;
    struct Ready;
    struct Aligned;

    // The next pair if one is ready now, else null. With the lock held and
    // the reader taken.
    py::object take_ready();
    py::object pair_for(ds::Event&& event);
    py::object next_pair(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Ends the lending of the DataView handed out last.
    void invalidate_lent() noexcept;
    // Releases what is queued and ends reading. With the reader taken.
    void discard() noexcept;
    py::object end_pair() const;

    std::unique_ptr<nubo::Device::DataStream> handle_;
    std::shared_ptr<ReaderQueue> queue_;
    std::unique_ptr<Aligned> aligned_;
    CodePins pins_;
    // The DataView handed out last, still lent (aligned readers).
    DataView* lent_ = nullptr;
    py::object lent_object_;
    std::atomic<bool> reading_{false};
    std::atomic<bool> closing_{false};
    bool ended_ = false;
    bool async_waiting_ = false;
    unsigned generation_;
};

// The body of Device.open_read_stream.
std::unique_ptr<BlockReader> open_read_stream(nubo::Device& device, unsigned int addr,
                                              std::optional<std::uint64_t> alignment, std::size_t chunk_size,
                                              std::uint64_t max_queue_elements,
                                              std::optional<std::uint64_t> max_queue_bytes);

}  // namespace pynubo
