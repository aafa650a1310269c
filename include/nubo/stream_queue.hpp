// A bounded single-producer/single-consumer queue of stream events, and the
// same queue with a consumer thread of its own: the sink that decouples a
// device's producer thread from a (possibly slow) consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <readerwriterqueue/readerwriterqueue.h>

#include "nubo/data_stream.hpp"

namespace nubo::DataStream {

// The text of the report that takes the place of each dropped event.
inline constexpr const char* overflow_message = "Queue Overflow, dropping event";

// How much may wait in a queue before events are dropped.
struct QueueLimits {
    // Waiting events (overflow reports included); at least 64.
    int max_elements = 4096;
    // Bytes of data blocks waiting; 0 for no limit. A block is dropped when
    // the bytes already waiting and its own would exceed the limit, unless
    // nothing waits: a block larger than the limit still passes on its own.
    std::uint64_t max_bytes = 0;
};

// A bounded queue of events between one producer thread and one consumer
// thread.
//
// Concurrency contract:
// - push() is called by one producer thread at a time. It never waits for
//   the consumer and never throws because the queue is full; it allocates
//   only to grow the queue, to copy a lent view, or to open a run of drops.
//   While the limits are reached it drops each event but Stop (the end of a
//   stream is never dropped) and the consumer receives one Events::Error
//   overflow_message per dropped event, in the place of the dropped event,
//   without waiting for the producer to send again. A run of consecutive
//   drops takes one element of the queue (its marker), however long it is,
//   so that a stalled consumer cannot make the queue grow without bound.
// - try_pop(), wait_pop() and wait_pop_for() are called by one consumer
//   thread at a time. Only the waiting forms block.
// - wake() is a producer-side call (never concurrent with push()): it makes
//   a consumer blocked in wait_pop() return.
// - Destruction must not run concurrently with either side. It releases
//   every event still queued without delivering it.
template <typename Queue>
class BasicEventQueue {
public:
    // Waiting events the queue is first created for.
    static constexpr int init_elements = 64;

    // Throws std::runtime_error "max_elements must be greater than
    // init_elements" before allocating anything when the element limit is
    // below init_elements.
    explicit BasicEventQueue(QueueLimits limits) : queue(make_queue(limits.max_elements)), limits(limits) {}

    BasicEventQueue(const BasicEventQueue&) = delete;
    BasicEventQueue& operator=(const BasicEventQueue&) = delete;

    ~BasicEventQueue() { close_run(); }

    // The push. Producer thread only.
    void push(Event&& event) {
        const std::uint64_t bytes = data_size(event);
        if (!std::holds_alternative<Events::Stop>(event) && over_limit(bytes)) {
            // The caller keeps `event` and releases its bytes.
            drop();
            return;
        }
        // An event queued after a run of drops ends that run: later drops
        // belong after this event and open a run of their own.
        close_run();
        if (limits.max_bytes != 0 && bytes != 0) {
            waiting_bytes.fetch_add(bytes, std::memory_order_relaxed);
        }
        if (auto* view = std::get_if<Events::DataView>(&event)) {
            // Never store a lent view: the producer may reuse its memory as
            // soon as this call returns.
            enqueue(Event{copy_view(*view)});
        } else {
            enqueue(std::move(event));
        }
    }

    // Makes a consumer blocked in wait_pop() return false. Producer side.
    void wake() { enqueue(Event{wake_marker()}); }

    // The next event, or false when none waits. Consumer thread only.
    bool try_pop(Event& out) {
        if (take_report(out)) {
            return true;
        }
        return queue->try_dequeue(out) && accept(out);
    }

    // Waits until an event arrives (true) or wake() is called (false).
    // Consumer thread only.
    bool wait_pop(Event& out) {
        if (take_report(out)) {
            return true;
        }
        queue->wait_dequeue(out);
        return accept(out);
    }

    // As wait_pop, but gives up after `timeout` (false).
    bool wait_pop_for(Event& out, std::chrono::microseconds timeout) {
        if (take_report(out)) {
            return true;
        }
        return queue->wait_dequeue_timed(out, timeout) && accept(out);
    }

    // Releases every event still queued, undelivered, and the reports still
    // due. Consumer side.
    void discard() noexcept {
        reports_due = 0;
        while (queue->pop()) {
        }
    }

    // Events waiting, markers and wake-ups included. Any thread; approximate
    // while either side is active.
    std::size_t size_approx() const noexcept { return queue->size_approx(); }

    const QueueLimits& limit_settings() const noexcept { return limits; }

private:
    // The drops of one run, shared by the producer (which adds to it while
    // the run lasts) and the run's marker in the queue (through which the
    // consumer takes the count and closes the run in one step).
    struct DropRun {
        static constexpr std::uint64_t closed = std::uint64_t{1} << 63;
        std::atomic<std::uint64_t> count{1};
        std::atomic<int> owners{2};
    };

    static void release_run(std::uint8_t* bytes) noexcept {
        auto* run = reinterpret_cast<DropRun*>(bytes);
        if (run->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete run;
        }
    }

    // A run's marker: an owned block whose release function is release_run.
    // No device can make one: the function is private to this queue.
    static bool is_run_marker(const Event& event) noexcept {
        const auto* owned = std::get_if<Events::OwnedData>(&event);
        return owned != nullptr && owned->data.get_deleter() == &release_run;
    }

    // Lent views are never stored (they are copied at the push), so a view
    // in the queue is a wake-up.
    static Events::DataView wake_marker() noexcept { return Events::DataView{nullptr, 0}; }

    static std::uint64_t data_size(const Event& event) noexcept {
        if (const auto* owned = std::get_if<Events::OwnedData>(&event)) {
            return owned->size;
        }
        if (const auto* view = std::get_if<Events::DataView>(&event)) {
            return view->size;
        }
        return 0;
    }

    static std::unique_ptr<Queue> make_queue(int max_elements) {
        if (max_elements < init_elements) {
            throw std::runtime_error("max_elements must be greater than init_elements");
        }
        return std::make_unique<Queue>(static_cast<std::size_t>(init_elements));
    }

    bool over_limit(std::uint64_t bytes) const noexcept {
        if (queue->size_approx() >= static_cast<std::size_t>(limits.max_elements)) {
            return true;
        }
        if (limits.max_bytes != 0 && bytes != 0) {
            const std::uint64_t waiting = waiting_bytes.load(std::memory_order_relaxed);
            return waiting != 0 && (bytes > limits.max_bytes || waiting > limits.max_bytes - bytes);
        }
        return false;
    }

    // Enqueues with the growing enqueue; while there is no memory for a new
    // block of the queue, yields and tries again (the event is kept).
    void enqueue(Event&& event) {
        while (!queue->enqueue(std::move(event))) {
            std::this_thread::yield();
        }
    }

    // Producer thread.
    void drop() {
        if (run != nullptr) {
            if ((run->count.fetch_add(1, std::memory_order_acq_rel) & DropRun::closed) == 0) {
                return;  // counted in the open run
            }
            // The consumer took the run's count before this drop: this drop
            // opens a new run.
            close_run();
        }
        DropRun* opened = nullptr;
        while ((opened = new (std::nothrow) DropRun) == nullptr) {
            std::this_thread::yield();
        }
        run = opened;
        enqueue(Event{Events::OwnedData{OwnedBytes(reinterpret_cast<std::uint8_t*>(opened), &release_run), 0}});
    }

    // Producer thread: stops adding to the open run, if any.
    void close_run() noexcept {
        if (run != nullptr) {
            release_run(reinterpret_cast<std::uint8_t*>(std::exchange(run, nullptr)));
        }
    }

    // Consumer thread: the next report of the run being handed out, if any.
    bool take_report(Event& out) {
        if (reports_due == 0) {
            return false;
        }
        --reports_due;
        out = Event{Events::Error{overflow_message}};
        return true;
    }

    // Consumer thread: turns a dequeued element into the event to deliver.
    // False for a wake-up.
    bool accept(Event& out) {
        if (auto* owned = std::get_if<Events::OwnedData>(&out)) {
            if (owned->data.get_deleter() == &release_run) {
                auto* marker = reinterpret_cast<DropRun*>(owned->data.get());
                // Takes the count and closes the run in one step: a drop that
                // comes later opens a new run, after whatever follows here.
                reports_due = marker->count.exchange(DropRun::closed, std::memory_order_acq_rel) - 1;
                out = Event{Events::Error{overflow_message}};
                return true;
            }
            if (limits.max_bytes != 0 && owned->size != 0) {
                waiting_bytes.fetch_sub(owned->size, std::memory_order_relaxed);
            }
            return true;
        }
        if (std::holds_alternative<Events::DataView>(out)) {
            out = Event{};
            return false;
        }
        return true;
    }

    std::unique_ptr<Queue> queue;
    QueueLimits limits;
    // Bytes of the data blocks waiting; kept only with a byte limit.
    std::atomic<std::uint64_t> waiting_bytes{0};
    // The open run of drops, if any. Producer thread only.
    DropRun* run = nullptr;
    // Reports of the last run taken that are still to be handed out.
    // Consumer thread only.
    std::uint64_t reports_due = 0;
};

// How a consumer thread waits while its queue is empty.
enum class WaitMode {
    spin,   // polls and yields the processor: the lowest latency, a busy core
    block,  // sleeps on the queue's semaphore until an event arrives
};

// What a StreamQueue is made with beyond its consumer callback.
struct StreamQueueOptions {
    QueueLimits limits{};
    WaitMode wait = WaitMode::spin;
    // Spinning only: sleep this long between empty polls instead of
    // yielding, when positive.
    std::chrono::nanoseconds poll_interval{0};
    // Called on the consumer thread whenever it finds the queue empty and
    // is about to wait, and once more as it ends: a consumer that holds
    // something across a run of events (a lock) gives it up here. May be
    // empty.
    std::move_only_function<void()> on_idle;
};

namespace detail {
// Whether the calling thread runs the consumer loop of a StreamQueue.
inline thread_local bool on_consumer_thread = false;
}  // namespace detail

// A bounded event queue with a consumer thread of its own.
//
// Concurrency contract:
// - operator() (the push) as BasicEventQueue::push: one producer thread at a
//   time, never waits, never throws because the queue is full.
// - The consumer callback runs only on the consumer thread, one event at a
//   time, in push order, until it has received Events::Stop or a stop is
//   requested by the destructor. It must not let exceptions escape.
// - The destructor must not run concurrently with a push. It requests a
//   stop, wakes a blocked consumer and waits for a callback in progress, so
//   it must not run while holding anything that callback needs. Run on a
//   consumer thread (from inside this queue's callback, or another
//   stream's), or through detach(), it does not wait: the consumer thread
//   ends on its own once its callback returns, and releases what is still
//   queued as it ends. Run from inside this queue's own callback, it
//   releases what waits at once.
// - Movable while the consumer thread runs; a moved-from queue holds
//   nothing and its destruction does nothing.
template <typename Queue>
class BasicStreamQueue {
public:
    using Buffer = BasicEventQueue<Queue>;

    static constexpr int init_elements = Buffer::init_elements;

    // Throws std::runtime_error before allocating anything when
    // max_elements < init_elements. The consumer thread polls the queue and
    // yields the processor while it is empty.
    BasicStreamQueue(EventCallback&& callback, int max_elements)
        : BasicStreamQueue(std::move(callback),
                           StreamQueueOptions{QueueLimits{max_elements, 0}, WaitMode::spin, {}, {}}) {}

    // As above, but the consumer thread sleeps for poll_interval (when
    // positive) while the queue is empty.
    BasicStreamQueue(EventCallback&& callback, int max_elements, std::chrono::nanoseconds poll_interval)
        : BasicStreamQueue(std::move(callback),
                           StreamQueueOptions{QueueLimits{max_elements, 0}, WaitMode::spin, poll_interval, {}}) {}

    BasicStreamQueue(EventCallback&& callback, StreamQueueOptions options)
        : queue(std::make_shared<Buffer>(options.limits)),
          consumer(&BasicStreamQueue::consume, std::move(callback), queue, options.wait, options.poll_interval,
                   std::move(options.on_idle)),
          stop_source(consumer.get_stop_source()) {}

    BasicStreamQueue(BasicStreamQueue&&) noexcept = default;

    BasicStreamQueue& operator=(BasicStreamQueue&& other) noexcept {
        if (this != &other) {
            shut_down(false);
            queue = std::move(other.queue);
            consumer = std::move(other.consumer);
            stop_source = std::move(other.stop_source);
        }
        return *this;
    }

    ~BasicStreamQueue() { shut_down(false); }

    // Whether this object holds a queue (it was not moved from). Any thread.
    explicit operator bool() const noexcept { return queue != nullptr; }

    // The push. Producer thread only.
    void operator()(Event&& event) { queue->push(std::move(event)); }

    // Ends this queue as its destruction does, but without waiting for the
    // consumer thread, which ends on its own once the callback in progress
    // returns and releases what is still queued. For an owner that must not
    // wait (it holds something the callback may need). Not concurrently
    // with a push; afterwards the object holds nothing.
    void detach() noexcept { shut_down(true); }

    // Events waiting. Any thread; approximate.
    std::size_t size_approx() const noexcept { return queue->size_approx(); }

private:
    // The consumer thread. Owns the callback, which it destroys as it ends,
    // after what is still queued when the thread is the last owner of the
    // queue (detached): the callback may keep alive the code that releases
    // queued blocks.
    static void consume(std::stop_token stop, EventCallback callback, std::shared_ptr<Buffer> events, WaitMode wait,
                        std::chrono::nanoseconds poll_interval, std::move_only_function<void()> on_idle) {
        detail::on_consumer_thread = true;
        EventCallback deliver = std::move(callback);
        std::shared_ptr<Buffer> queue = std::move(events);
        auto idle = [&on_idle] {
            if (on_idle) {
                on_idle();
            }
        };
        bool busy = true;  // so that the first empty poll counts as idle
        while (!stop.stop_requested()) {
            Event event;
            if (!queue->try_pop(event)) {
                if (busy) {
                    busy = false;
                    idle();
                }
                if (wait == WaitMode::block) {
                    if (!queue->wait_pop(event)) {
                        continue;  // woken: look at the stop request
                    }
                } else {
                    if (poll_interval > std::chrono::nanoseconds::zero()) {
                        std::this_thread::sleep_for(poll_interval);
                    } else {
                        std::this_thread::yield();
                    }
                    continue;
                }
            }
            busy = true;
            const bool last = std::holds_alternative<nubo::DataStream::Events::Stop>(event);
            deliver(std::move(event));
            if (last) {
                break;
            }
        }
        idle();
        queue.reset();  // before `deliver` goes
    }

    void shut_down(bool detaching) noexcept {
        if (!queue) {
            return;
        }
        stop_source.request_stop();
        if (consumer.joinable()) {
            const bool own_thread = consumer.get_id() == std::this_thread::get_id();
            if (!own_thread) {
                queue->wake();  // a consumer blocked on the empty queue
            }
            if (own_thread) {
                // Destroyed from inside the consumer callback: joining would
                // deadlock. Discard what waits now, while whatever releases
                // the queued blocks is surely still there.
                queue->discard();
            }
            if (own_thread || detaching || detail::on_consumer_thread) {
                // Another stream's consumer thread may itself be waiting for
                // this one: never wait for a consumer from a consumer.
                consumer.detach();
            } else {
                consumer.join();
            }
        }
        queue.reset();
    }

    std::shared_ptr<Buffer> queue;
    std::jthread consumer;
    std::stop_source stop_source;
};

using EventQueue = BasicEventQueue<moodycamel::BlockingReaderWriterQueue<Event, 512>>;

// The blocking SPSC queue with blocks of at most 512 events.
using StreamQueue = BasicStreamQueue<moodycamel::BlockingReaderWriterQueue<Event, 512>>;

}  // namespace nubo::DataStream
