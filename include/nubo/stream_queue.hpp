// A bounded single-producer/single-consumer queue of stream events with a
// consumer thread of its own: the sink that decouples a device's producer
// thread from a (possibly slow) consumer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <readerwriterqueue/readerwriterqueue.h>

#include "nubo/data_stream.hpp"

namespace nubo::DataStream {

// Concurrency contract:
// - operator() (the push) is called by one producer thread at a time. It
//   never waits for the consumer and never throws because the queue is
//   full; it allocates only to grow the queue or to copy a lent view. While
//   max_elements events wait, it drops each event but Stop, and the consumer
//   receives one Events::Error "Queue Overflow, dropping event" per dropped
//   event, in the place of the dropped event. A run of drops is queued as one
//   marker, when the next event is queued (Stop is always queued), so that a
//   stalled consumer cannot make the queue grow without bound.
// - The consumer callback runs only on the consumer thread, one event at a
//   time, in push order, until it has received Events::Stop or a stop is
//   requested by the destructor. It must not let exceptions escape.
// - The destructor must not run concurrently with a push. It waits for a
//   callback in progress, so it must not run while holding anything that
//   callback needs. Run from inside the consumer callback itself, it does
//   not wait: the consumer thread ends once the callback returns.
// - Movable while the consumer thread runs; a moved-from queue holds
//   nothing and its destruction does nothing.
template <typename Queue>
class BasicStreamQueue {
public:
    // Waiting events the queue is first created for.
    static constexpr int init_elements = 64;

    // Throws std::runtime_error before allocating anything when
    // max_elements < init_elements. The consumer thread polls the queue and
    // yields the processor while it is empty.
    BasicStreamQueue(EventCallback&& callback, int max_elements)
        : BasicStreamQueue(std::move(callback), max_elements, std::chrono::nanoseconds::zero()) {}

    // As above, but the consumer thread sleeps for poll_interval (when
    // positive) while the queue is empty.
    BasicStreamQueue(EventCallback&& callback, int max_elements,
                     std::chrono::nanoseconds poll_interval)
        : queue(make_queue(max_elements)),
          consumer(&BasicStreamQueue::consume, std::move(callback), queue.get(), poll_interval),
          stop_source(consumer.get_stop_source()),
          max_elements(max_elements) {}

    BasicStreamQueue(BasicStreamQueue&&) noexcept = default;

    BasicStreamQueue& operator=(BasicStreamQueue&& other) noexcept {
        if (this != &other) {
            shut_down();
            queue = std::move(other.queue);
            consumer = std::move(other.consumer);
            stop_source = std::move(other.stop_source);
            max_elements = other.max_elements;
            unreported = std::exchange(other.unreported, 0);
        }
        return *this;
    }

    ~BasicStreamQueue() { shut_down(); }

    // Whether this object holds a queue (it was not moved from). Any thread.
    explicit operator bool() const noexcept { return queue != nullptr; }

    // The push. Producer thread only.
    void operator()(Event&& event) {
        // The end of the stream is never dropped: without it the consumer
        // would wait for ever.
        if (queue->size_approx() >= static_cast<std::size_t>(max_elements) &&
            !std::holds_alternative<Events::Stop>(event)) {
            // Overflow: count the drop; the caller keeps `event` and releases
            // its bytes.
            ++unreported;
            return;
        }
        if (unreported != 0) {
            // The run of drops ends here: its reports go before this event.
            while (!queue->enqueue(Event{overflow_marker(unreported)})) {
                std::this_thread::yield();
            }
            unreported = 0;
        }
        if (auto* view = std::get_if<Events::DataView>(&event)) {
            // Never store a lent view: the producer may reuse its memory as
            // soon as this call returns.
            queue->enqueue(Event{copy_view(*view)});
        } else {
            queue->enqueue(std::move(event));
        }
    }

private:
    // Lent views are never stored (they are copied), so a view in the queue
    // can only be the marker of a run of drops, its size their count.
    static Events::DataView overflow_marker(std::uint64_t drops) noexcept {
        return Events::DataView{nullptr, drops};
    }

    static std::unique_ptr<Queue> make_queue(int max_elements) {
        if (max_elements < init_elements) {
            throw std::runtime_error("max_elements must be greater than init_elements");
        }
        return std::make_unique<Queue>(static_cast<std::size_t>(init_elements));
    }

    // The consumer thread. Owns the callback, which it destroys as it ends.
    static void consume(std::stop_token stop, EventCallback callback, Queue* queue,
                        std::chrono::nanoseconds poll_interval) {
        while (!stop.stop_requested()) {
            Event event;
            if (queue->try_dequeue(event)) {
                if (const auto* marker = std::get_if<Events::DataView>(&event)) {
                    for (auto n = marker->size; n > 0 && !stop.stop_requested(); --n) {
                        callback(Event{Events::Error{"Queue Overflow, dropping event"}});
                    }
                    continue;
                }
                const bool last = std::holds_alternative<Events::Stop>(event);
                callback(std::move(event));
                if (last) {
                    break;
                }
            } else if (poll_interval > std::chrono::nanoseconds::zero()) {
                std::this_thread::sleep_for(poll_interval);
            } else {
                std::this_thread::yield();
            }
        }
    }

    // Queues orphaned by a destruction on their own consumer thread; freed
    // when that thread ends, after its loop has stopped touching them.
    static std::unique_ptr<Queue>& orphan() {
        thread_local std::unique_ptr<Queue> queue;
        return queue;
    }

    void shut_down() noexcept {
        if (!queue) {
            return;
        }
        stop_source.request_stop();
        if (consumer.joinable()) {
            if (consumer.get_id() == std::this_thread::get_id()) {
                // Destroyed from inside the consumer callback: joining would
                // deadlock. The loop sees the stop request when the callback
                // returns. Discard what waits now, while whatever released
                // the queued blocks is surely still there, and let the
                // thread free the empty queue when it ends.
                Event discarded;
                while (queue->try_dequeue(discarded)) {
                    discarded = Event{};
                }
                consumer.detach();
                orphan() = std::move(queue);
                return;
            }
            consumer.join();
        }
        queue.reset();
    }

    std::unique_ptr<Queue> queue;
    std::jthread consumer;
    std::stop_source stop_source;
    int max_elements = init_elements;
    // Drops since the last queued event. Producer thread only.
    std::uint64_t unreported = 0;
};

// The blocking SPSC queue with blocks of at most 512 events.
using StreamQueue = BasicStreamQueue<moodycamel::BlockingReaderWriterQueue<Event, 512>>;

}  // namespace nubo::DataStream
