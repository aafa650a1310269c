// StreamQueue: the bounded queue and consumer thread between a device's
// producer thread and the stream's consumer callback.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "nubo/data_stream.hpp"
#include "nubo/stream_queue.hpp"
#include "test_support.hpp"

namespace {

using nubo_test::BlockLedger;
using nubo_test::block_bytes;
using nubo_test::kDeadline;
namespace ds = nubo::DataStream;
namespace events = nubo::DataStream::Events;

const char* const kOverflowMessage = "Queue Overflow, dropping event";

// One event as the consumer callback received it.
struct Delivery {
    enum class Kind { Stop, Error, Owned, View };
    Kind kind = Kind::Stop;
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;
    std::string message;
    ds::ReleaseFunction release = nullptr;
};

// Collects what the consumer callback receives; the test waits on it.
class Inbox {
public:
    void record(const ds::Event& event) {
        Delivery d;
        if (auto* owned = std::get_if<events::OwnedData>(&event)) {
            d.kind = Delivery::Kind::Owned;
            d.data = owned->data.get();
            d.size = owned->size;
            if (d.data != nullptr) {
                d.bytes.assign(d.data, d.data + d.size);
            }
            d.release = owned->data.get_deleter();
        } else if (auto* view = std::get_if<events::DataView>(&event)) {
            d.kind = Delivery::Kind::View;
            d.data = view->data;
            d.size = view->size;
        } else if (auto* error = std::get_if<events::Error>(&event)) {
            d.kind = Delivery::Kind::Error;
            d.message = error->message;
        }
        std::lock_guard lock(mutex);
        received.push_back(std::move(d));
        changed.notify_all();
    }

    // False when fewer than `count` events have arrived by the deadline.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return received.size() >= count; });
    }

    std::vector<Delivery> snapshot() const {
        std::lock_guard lock(mutex);
        return received;
    }

    std::size_t count() const {
        std::lock_guard lock(mutex);
        return received.size();
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivery> received;
};

// Holds the consumer inside the callback of the stream's first event until
// the test opens it. While held, nothing is dequeued, so every pushed event
// waits in the queue and counts towards its bound.
class Gate {
public:
    // Consumer side.
    void hold() {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, kDeadline, [&] { return opened; });
        left = true;
    }

    // Test side: false if the consumer is not held by the deadline.
    bool wait_held() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return held; });
    }

    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }

    // Whether the held callback has gone past the gate.
    bool has_left() const {
        std::lock_guard lock(mutex);
        return left;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool opened = false;
    bool left = false;
};

// A one-shot event with the thread it happened on.
class Signal {
public:
    void set() {
        std::lock_guard lock(mutex);
        done = true;
        thread = std::this_thread::get_id();
        changed.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return done; });
    }
    bool is_set() const {
        std::lock_guard lock(mutex);
        return done;
    }
    std::thread::id where() const {
        std::lock_guard lock(mutex);
        return thread;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread::id thread;
};

// Captured in a callback, sets its signal when the callback is destroyed:
// the consumer thread destroys its callback as it ends.
class Canary {
public:
    explicit Canary(std::shared_ptr<Signal> signal) : signal(std::move(signal)) {}
    Canary(Canary&& other) noexcept : signal(std::exchange(other.signal, nullptr)) {}
    Canary& operator=(Canary&&) = delete;
    ~Canary() {
        if (signal) {
            signal->set();
        }
    }

private:
    std::shared_ptr<Signal> signal;
};

// A consumer callback that records into `inbox`; with a gate, it is held in
// the callback of the first event; with a signal, the signal is set when the
// callback is destroyed.
ds::EventCallback recorder(Inbox& inbox, Gate* gate = nullptr, std::shared_ptr<Signal> ended = nullptr) {
    return [&inbox, gate, first = true, canary = Canary(std::move(ended))](ds::Event&& event) mutable {
        inbox.record(event);
        if (gate != nullptr && std::exchange(first, false)) {
            gate->hold();
        }
    };
}

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Whether the kernel has the thread `tid` of this process asleep (blocked).
bool is_blocked(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() &&
           (line[paren + 2] == 'S' || line[paren + 2] == 'D');
}

void expect_block(const Delivery& d, std::size_t index, std::size_t size) {
    ASSERT_EQ(d.kind, Delivery::Kind::Owned) << "block " << index;
    EXPECT_EQ(d.size, size) << "block " << index;
    EXPECT_EQ(d.bytes, block_bytes(index, size)) << "block " << index << " lost, duplicated or reordered";
    EXPECT_EQ(d.release, &BlockLedger::release) << "block " << index;
}

// Sizes of the test blocks, empty ones included.
std::size_t block_size(std::size_t index) { return index % 7 * 3; }

class StreamQueue : public ::testing::Test {
protected:
    void SetUp() override { ledger().reset(); }
    void TearDown() override {
        EXPECT_EQ(ledger().bad_release_count(), 0u) << "a block was released twice";
    }
    static BlockLedger& ledger() { return BlockLedger::instance(); }
    static ds::Event block(std::size_t index) { return ledger().make_block(index, block_size(index)); }
};

TEST_F(StreamQueue, QueuesUpToItsBoundThenReportsEveryDroppedEventInItsPlace) {
    constexpr int kBound = 64;
    constexpr std::size_t kDropped = 5;
    // How the run of drops ends: with Stop pushed while the queue is still
    // full (the end of a stream is never dropped), or with an event pushed
    // once the consumer has made room.
    for (const bool stop_while_full : {true, false}) {
        SCOPED_TRACE(stop_while_full ? "Stop pushed while full" : "an event pushed after the consumer made room");
        ledger().reset();
        Inbox inbox;
        Gate gate;
        {
            ds::StreamQueue queue(recorder(inbox, &gate), kBound);
            queue(ds::Event{events::Error{"gate"}});
            ASSERT_TRUE(gate.wait_held());
            // The gate event is in the callback, not waiting: the queue is empty.
            for (std::size_t i = 0; i < kBound; ++i) {
                queue(block(i));
            }
            for (std::size_t k = 0; k < kDropped; ++k) {
                ds::Event event = ledger().make_block(1000 + k, 8);
                const std::uint8_t* bytes = std::get<events::OwnedData>(event).data.get();
                queue(std::move(event));
                auto* kept = std::get_if<events::OwnedData>(&event);
                ASSERT_NE(kept, nullptr) << "a dropped event must stay with the caller";
                EXPECT_EQ(kept->data.get(), bytes);
                EXPECT_EQ(kept->size, 8u);
                EXPECT_TRUE(ledger().is_live(bytes));
                event = ds::Event{};  // the caller releases what was dropped
                EXPECT_EQ(ledger().released_count(), k + 1);
            }
            if (stop_while_full) {
                queue(ds::Event{events::Stop{}});
                gate.open();
            } else {
                gate.open();
                ASSERT_TRUE(inbox.wait_for(1 + kBound));
                queue(block(kBound));
                queue(ds::Event{events::Stop{}});
            }
            ASSERT_TRUE(inbox.wait_for(1 + kBound + kDropped + (stop_while_full ? 0 : 1) + 1));
        }
        const std::vector<Delivery> got = inbox.snapshot();
        const std::size_t kept_blocks = stop_while_full ? kBound : kBound + 1;
        ASSERT_EQ(got.size(), 1 + kBound + kDropped + (stop_while_full ? 0 : 1) + 1);
        EXPECT_EQ(got[0].message, "gate");
        for (std::size_t i = 0; i < kBound; ++i) {
            expect_block(got[1 + i], i, block_size(i));
        }
        for (std::size_t k = 0; k < kDropped; ++k) {
            const Delivery& report = got[1 + kBound + k];
            ASSERT_EQ(report.kind, Delivery::Kind::Error);
            EXPECT_EQ(report.message, kOverflowMessage);
        }
        if (!stop_while_full) {
            expect_block(got[1 + kBound + kDropped], kBound, block_size(kBound));
        }
        EXPECT_EQ(got.back().kind, Delivery::Kind::Stop);
        EXPECT_EQ(ledger().released_count(), kept_blocks + kDropped);
        EXPECT_EQ(ledger().live_count(), 0u);
    }
}

TEST_F(StreamQueue, LetsThousandsOfEventsWaitAtOnceAndDeliversThemAllInOrder) {
    // Far more than the first block of the queue holds: it has to grow.
    constexpr std::size_t kWaiting = 3000;
    Inbox inbox;
    Gate gate;
    {
        ds::StreamQueue queue(recorder(inbox, &gate), 4096);
        queue(ds::Event{events::Error{"gate"}});
        ASSERT_TRUE(gate.wait_held());
        for (std::size_t i = 0; i < kWaiting; ++i) {
            queue(block(i));
        }
        queue(ds::Event{events::Stop{}});
        gate.open();
        ASSERT_TRUE(inbox.wait_for(1 + kWaiting + 1));
    }
    const std::vector<Delivery> got = inbox.snapshot();
    ASSERT_EQ(got.size(), 1 + kWaiting + 1);
    for (std::size_t i = 0; i < kWaiting; ++i) {
        expect_block(got[1 + i], i, block_size(i));
    }
    EXPECT_EQ(got.back().kind, Delivery::Kind::Stop);
    EXPECT_EQ(ledger().released_count(), kWaiting);
    EXPECT_EQ(ledger().live_count(), 0u);
}

TEST_F(StreamQueue, DeliversALongStreamInOrderWhileTheConsumerKeepsUp) {
    // Many times the queue's first block, pushed while the consumer takes
    // events out: the producer reuses slots as the consumer frees them.
    constexpr std::size_t kEvents = 20000;
    // Made up front: while the stream runs, producer and consumer share
    // nothing but the queue (no lock of the test's own that would order
    // them), so that a race detector sees the queue's synchronisation alone.
    std::vector<ds::Event> stream;
    stream.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
        stream.push_back(block(i));
    }
    Inbox inbox;
    {
        // A bound no stream of this length reaches: nothing is dropped.
        ds::StreamQueue queue(recorder(inbox), 1 << 20);
        for (ds::Event& event : stream) {
            queue(std::move(event));
        }
        queue(ds::Event{events::Stop{}});
        ASSERT_TRUE(inbox.wait_for(kEvents + 1));
    }
    const std::vector<Delivery> got = inbox.snapshot();
    ASSERT_EQ(got.size(), kEvents + 1);
    for (std::size_t i = 0; i < kEvents; ++i) {
        expect_block(got[i], i, block_size(i));
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_EQ(got.back().kind, Delivery::Kind::Stop);
    EXPECT_EQ(ledger().released_count(), kEvents);
    EXPECT_EQ(ledger().live_count(), 0u);
}

TEST_F(StreamQueue, DeliversAPushedViewAsAnOwnedCopyMadeAtThePush) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool null_pointer;
    };
    const std::vector<Case> cases = {
        {"some bytes", {1, 2, 3, 4, 5, 6, 7}, false},
        {"empty view of some memory", {}, false},
        {"empty view with a null pointer", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox inbox;
        Gate gate;
        std::vector<std::uint8_t> producer = c.bytes;
        producer.reserve(1);
        std::uint8_t* const memory = c.null_pointer ? nullptr : producer.data();
        {
            ds::StreamQueue queue(recorder(inbox, &gate), 64);
            queue(ds::Event{events::Error{"gate"}});
            ASSERT_TRUE(gate.wait_held());
            queue(ds::Event{events::DataView{memory, producer.size()}});
            // The producer may reuse its memory as soon as the push returns.
            for (auto& byte : producer) {
                byte = 0xEE;
            }
            gate.open();
            ASSERT_TRUE(inbox.wait_for(2));
        }
        const Delivery d = inbox.snapshot().at(1);
        ASSERT_EQ(d.kind, Delivery::Kind::Owned);
        EXPECT_NE(d.data, nullptr);
        EXPECT_NE(d.data, producer.data());
        EXPECT_EQ(d.size, c.bytes.size());
        EXPECT_EQ(d.bytes, c.bytes);
        EXPECT_EQ(d.release, &ds::delete_byte_array);
    }
}

TEST_F(StreamQueue, DeliversAnErrorAndTheStreamGoesOn) {
    Inbox inbox;
    auto ended = std::make_shared<Signal>();
    ds::StreamQueue queue(recorder(inbox, nullptr, ended), 64);
    queue(block(0));
    queue(ds::Event{events::Error{"transient"}});
    queue(block(1));
    queue(ds::Event{events::Stop{}});
    ASSERT_TRUE(inbox.wait_for(4));
    ASSERT_TRUE(ended->wait());
    const std::vector<Delivery> got = inbox.snapshot();
    ASSERT_EQ(got.size(), 4u);
    expect_block(got[0], 0, block_size(0));
    ASSERT_EQ(got[1].kind, Delivery::Kind::Error);
    EXPECT_EQ(got[1].message, "transient");
    expect_block(got[2], 1, block_size(1));
    EXPECT_EQ(got[3].kind, Delivery::Kind::Stop);
    EXPECT_TRUE(ledger().wait_released(2));
}

TEST_F(StreamQueue, EndsTheConsumerAfterStopAndReleasesLaterPushesUndeliveredOnDestruction) {
    Inbox inbox;
    auto ended = std::make_shared<Signal>();
    {
        ds::StreamQueue queue(recorder(inbox, nullptr, ended), 64);
        queue(block(0));
        queue(ds::Event{events::Stop{}});
        // The consumer destroys its callback, and with it the canary, as it ends.
        ASSERT_TRUE(ended->wait());
        EXPECT_NE(ended->where(), std::this_thread::get_id());
        EXPECT_EQ(inbox.count(), 2u);
        ASSERT_TRUE(ledger().wait_released(1));
        queue(block(1));
        queue(block(2));
        EXPECT_EQ(ledger().live_count(), 2u);
    }
    EXPECT_EQ(inbox.count(), 2u) << "an event pushed after Stop was delivered";
    EXPECT_EQ(ledger().released_count(), 3u);
    EXPECT_EQ(ledger().live_count(), 0u);
}

TEST_F(StreamQueue, DestructionWaitsForTheCallbackInProgressAndReleasesWaitingEventsUndelivered) {
    constexpr std::size_t kWaiting = 10;
    Inbox inbox;
    Gate gate;
    std::optional<ds::StreamQueue> queue;
    queue.emplace(recorder(inbox, &gate), 64);
    (*queue)(ds::Event{events::Error{"gate"}});
    ASSERT_TRUE(gate.wait_held());
    for (std::size_t i = 0; i < kWaiting; ++i) {
        (*queue)(block(i));
    }

    std::promise<pid_t> destroyer_tid;
    std::promise<bool> destroyed;  // carries whether the callback had returned
    std::future<bool> destroyed_future = destroyed.get_future();
    std::jthread destroyer([&] {
        destroyer_tid.set_value(gettid());
        queue.reset();
        destroyed.set_value(gate.has_left());
    });
    const pid_t tid = destroyer_tid.get_future().get();
    // Once the destroying thread sleeps, it is waiting for the consumer: it
    // has nothing else to wait for. It must not get past that while the
    // callback is held.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!is_blocked(tid) && destroyed_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_NE(destroyed_future.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "destruction returned while the consumer callback was still running";
    gate.open();
    ASSERT_EQ(destroyed_future.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(destroyed_future.get()) << "destruction returned before the callback did";
    EXPECT_EQ(inbox.count(), 1u) << "a waiting event was delivered during destruction";
    EXPECT_EQ(ledger().released_count(), kWaiting);
    EXPECT_EQ(ledger().live_count(), 0u);
}

TEST_F(StreamQueue, KeepsStreamingWhenMovedWhileRunning) {
    for (const bool by_assignment : {false, true}) {
        SCOPED_TRACE(by_assignment ? "move assignment" : "move construction");
        ledger().reset();
        Inbox inbox;
        Inbox other_inbox;
        std::optional<ds::StreamQueue> first;
        first.emplace(recorder(inbox), 64);
        std::optional<ds::StreamQueue> second;
        if (by_assignment) {
            // A running queue of its own, with an event that may or may
            // not have been delivered when it is replaced.
            second.emplace(recorder(other_inbox), 64);
            (*second)(block(100));
        }
        std::size_t next = 0;
        for (; next < 5; ++next) {
            (*first)(block(next));
        }
        if (by_assignment) {
            *second = std::move(*first);
        } else {
            second.emplace(std::move(*first));
        }
        EXPECT_FALSE(static_cast<bool>(*first));
        EXPECT_TRUE(static_cast<bool>(*second));
        for (; next < 10; ++next) {
            (*second)(block(next));
        }
        first.reset();  // the moved-from queue holds nothing
        for (; next < 15; ++next) {
            (*second)(block(next));
        }
        (*second)(ds::Event{events::Stop{}});
        ASSERT_TRUE(inbox.wait_for(next + 1));
        second.reset();

        const std::vector<Delivery> got = inbox.snapshot();
        ASSERT_EQ(got.size(), next + 1);
        for (std::size_t i = 0; i < next; ++i) {
            expect_block(got[i], i, block_size(i));
        }
        EXPECT_EQ(got.back().kind, Delivery::Kind::Stop);
        EXPECT_LE(other_inbox.count(), 1u);
        EXPECT_EQ(ledger().released_count(), next + (by_assignment ? 1 : 0));
        EXPECT_EQ(ledger().live_count(), 0u);
    }
}

TEST_F(StreamQueue, RefusesABoundBelow64BeforeStartingAnything) {
    struct Case {
        int max_elements;
        bool accepted;
    };
    for (const Case c : {Case{63, false}, Case{0, false}, Case{-1, false}, Case{64, true}}) {
        SCOPED_TRACE("max_elements " + std::to_string(c.max_elements));
        Inbox inbox;
        auto ended = std::make_shared<Signal>();
        ds::EventCallback callback = recorder(inbox, nullptr, ended);
        const std::size_t threads_before = thread_count();
        if (c.accepted) {
            ds::StreamQueue queue(std::move(callback), c.max_elements);
            queue(ds::Event{events::Stop{}});
            EXPECT_TRUE(inbox.wait_for(1));
            EXPECT_TRUE(ended->wait());
            continue;
        }
        try {
            ds::StreamQueue queue(std::move(callback), c.max_elements);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "max_elements must be greater than init_elements");
        }
        EXPECT_EQ(thread_count(), threads_before) << "a thread was started";
        // Nothing took the callback: no consumer ever had it.
        EXPECT_TRUE(static_cast<bool>(callback));
        EXPECT_FALSE(ended->is_set());
    }
}

TEST_F(StreamQueue, CanBeDestroyedFromItsOwnConsumerCallback) {
    constexpr std::size_t kWaiting = 10;
    Inbox inbox;
    Gate gate;
    auto ended = std::make_shared<Signal>();
    std::unique_ptr<ds::StreamQueue> holder;
    std::size_t released_by_destruction = 0;
    bool destroyed = false;
    holder = std::make_unique<ds::StreamQueue>(
        [&, first = true, canary = Canary(ended)](ds::Event&& event) mutable {
            inbox.record(event);
            if (std::exchange(first, false)) {
                gate.hold();
                const std::size_t before = ledger().released_count();
                holder.reset();
                released_by_destruction = ledger().released_count() - before;
                destroyed = true;
            }
        },
        64);
    (*holder)(ds::Event{events::Error{"destroy"}});
    ASSERT_TRUE(gate.wait_held());
    for (std::size_t i = 0; i < kWaiting; ++i) {
        (*holder)(block(i));
    }
    gate.open();
    // The consumer thread ends (destroying its callback) rather than hang.
    ASSERT_TRUE(ended->wait());
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(released_by_destruction, kWaiting) << "waiting events must go at once";
    EXPECT_EQ(inbox.count(), 1u);
    EXPECT_EQ(ledger().released_count(), kWaiting);
    EXPECT_EQ(ledger().live_count(), 0u);
}

}  // namespace

namespace {

TEST_F(StreamQueue, ABlockingConsumerSleepsWhileIdleAndStillDeliversEverythingInOrder) {
    Inbox inbox;
    std::atomic<pid_t> consumer_tid{0};
    std::atomic<int> idle_calls{0};
    ds::StreamQueueOptions options;
    options.limits.max_elements = 64;
    options.wait = ds::WaitMode::block;
    options.on_idle = [&] {
        consumer_tid = gettid();
        ++idle_calls;
    };
    auto ended = std::make_shared<Signal>();
    {
        ds::StreamQueue queue(recorder(inbox, nullptr, ended), std::move(options));
        std::size_t next = 0;
        for (int burst = 0; burst < 3; ++burst) {
            // Silence: the consumer goes to sleep on the empty queue.
            const auto deadline = std::chrono::steady_clock::now() + kDeadline;
            while ((consumer_tid == 0 || !is_blocked(consumer_tid)) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            ASSERT_TRUE(is_blocked(consumer_tid)) << "the idle consumer does not sleep";
            for (std::size_t i = 0; i < 10; ++i) {
                queue(block(next++));
            }
            ASSERT_TRUE(inbox.wait_for(next));
        }
        const std::vector<Delivery> got = inbox.snapshot();
        for (std::size_t i = 0; i < next; ++i) {
            expect_block(got[i], i, block_size(i));
        }
        EXPECT_GE(idle_calls.load(), 3);
    }
    // Destroyed while it slept: woken at once, it ended and let go of its callback.
    EXPECT_TRUE(ended->is_set());
}

TEST_F(StreamQueue, TwoConsumersThatEachDestroyTheOthersQueueDoNotWaitForEachOther) {
    // Each callback, on its first event, waits until both are in their
    // callbacks, then destroys the other stream's queue.
    std::unique_ptr<ds::StreamQueue> queues[2];
    std::atomic<int> inside{0};
    Signal done[2];
    for (int k = 0; k < 2; ++k) {
        queues[k] = std::make_unique<ds::StreamQueue>(
            [&, k, first = true](ds::Event&&) mutable {
                if (!std::exchange(first, false)) {
                    return;
                }
                ++inside;
                const auto deadline = std::chrono::steady_clock::now() + kDeadline;
                while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
                queues[1 - k].reset();
                done[k].set();
            },
            64);
    }
    // The raw pointers: the queues may be gone by the time the second push
    // would be made through the owners.
    ds::StreamQueue* raw[2] = {queues[0].get(), queues[1].get()};
    (*raw[0])(block(0));
    (*raw[1])(block(1));
    EXPECT_TRUE(done[0].wait()) << "the consumers wait for each other";
    EXPECT_TRUE(done[1].wait()) << "the consumers wait for each other";
    EXPECT_TRUE(ledger().wait_released(2));
}

TEST_F(StreamQueue, DetachingDoesNotWaitForTheCallbackAndTheThreadCleansUpAsItEnds) {
    constexpr std::size_t kWaiting = 10;
    Inbox inbox;
    Gate gate;
    auto ended = std::make_shared<Signal>();
    ds::StreamQueue queue(recorder(inbox, &gate, ended), 64);
    queue(ds::Event{events::Error{"gate"}});
    ASSERT_TRUE(gate.wait_held());
    for (std::size_t i = 0; i < kWaiting; ++i) {
        queue(block(i));
    }
    queue.detach();  // returns at once: the callback is still held
    EXPECT_FALSE(static_cast<bool>(queue));
    EXPECT_FALSE(ended->is_set());
    gate.open();
    ASSERT_TRUE(ended->wait());
    EXPECT_NE(ended->where(), std::this_thread::get_id());
    EXPECT_EQ(inbox.count(), 1u) << "a waiting event was delivered after the stop";
    EXPECT_TRUE(ledger().wait_released(kWaiting));
    EXPECT_EQ(ledger().live_count(), 0u);
}

}  // namespace
