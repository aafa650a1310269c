// Throughput of StreamQueue against a plain mutex + condition variable queue
// offering the same push and the same consumer callback.
//
//   push/held_consumer/<queue>
//                             the producer's cost of one push, per batch of
//                             pushes into a queue whose consumer is held
//   push/running_consumer/<queue>
//                             the same while the consumer takes events out
//                             (the wait for it to catch up is not timed)
//   stream/<payload>/<queue>  events/s and bytes/s from the producer (the
//                             benchmark thread) through the queue to the
//                             consumer callback, per batch of events, each
//                             batch timed until the consumer has it all
//
// Every block made is released (counted); a run that loses, keeps or drops
// anything is reported as an error. After the runs, the ratios StreamQueue /
// mutex queue (of the medians) are printed.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "nubo/data_stream.hpp"
#include "nubo/stream_queue.hpp"

namespace {

namespace ds = nubo::DataStream;
namespace events = nubo::DataStream::Events;

// The same contract as StreamQueue (bound, overflow report, copy of lent
// views, consumer thread that ends after Stop), built the plain way: a deque
// under a mutex, and a consumer that sleeps on a condition variable.
class MutexQueue {
public:
    MutexQueue(ds::EventCallback&& callback, int max_elements)
        : max_elements(static_cast<std::size_t>(max_elements)),
          consumer([this, callback = std::move(callback)](std::stop_token stop) mutable {
              consume(stop, callback);
          }) {}

    MutexQueue(const MutexQueue&) = delete;
    MutexQueue& operator=(const MutexQueue&) = delete;

    ~MutexQueue() {
        consumer.request_stop();
        consumer.join();
    }

    void operator()(ds::Event&& event) {
        if (auto* view = std::get_if<events::DataView>(&event)) {
            // Copied before taking the lock, as the producer may reuse its
            // memory once the push returns.
            ds::Event copy{ds::copy_view(*view)};
            push(copy);
        } else {
            push(event);
        }
    }

private:
    // Moves `event` in, unless the queue is full: then a report goes in
    // instead and `event` stays where it is.
    void push(ds::Event& event) {
        {
            std::lock_guard lock(mutex);
            if (events_waiting.size() >= max_elements) {
                events_waiting.emplace_back(events::Error{"Queue Overflow, dropping event"});
            } else {
                events_waiting.push_back(std::move(event));
            }
        }
        ready.notify_one();
    }

    void consume(std::stop_token stop, ds::EventCallback& callback) {
        std::unique_lock lock(mutex);
        while (ready.wait(lock, stop, [this] { return !events_waiting.empty(); })) {
            ds::Event event = std::move(events_waiting.front());
            events_waiting.pop_front();
            lock.unlock();
            const bool last = std::holds_alternative<events::Stop>(event);
            callback(std::move(event));
            if (last) {
                return;
            }
            lock.lock();
        }
    }

    const std::size_t max_elements;
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<ds::Event> events_waiting;
    std::jthread consumer;  // last: starts once everything above exists
};

// Blocks made by the producer, released through count_release.
std::atomic<std::uint64_t> blocks_made{0};
std::atomic<std::uint64_t> blocks_released{0};

void count_release(std::uint8_t* bytes) {
    blocks_released.fetch_add(1, std::memory_order_relaxed);
    delete[] bytes;
}

ds::Event make_block(std::size_t size) {
    blocks_made.fetch_add(1, std::memory_order_relaxed);
    return events::OwnedData{ds::OwnedBytes(new std::uint8_t[size], &count_release), size};
}

// What the consumer callback has received. The callback takes each block
// out of its event and releases it before counting the event, so a count
// seen by the producer covers the releases too.
struct Tally {
    std::atomic<std::uint64_t> events{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> reports{0};
    // While `hold` is set, the callback keeps the event it has and waits
    // (with `held` set) until `hold` is cleared: the producer then pushes
    // into a queue that nobody takes from.
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
};

ds::EventCallback counting_consumer(Tally& tally) {
    return [&tally](ds::Event&& event) {
        if (tally.hold.load(std::memory_order_acquire)) {
            tally.held.store(true, std::memory_order_release);
            while (tally.hold.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            tally.held.store(false, std::memory_order_relaxed);
        }
        if (auto* owned = std::get_if<events::OwnedData>(&event)) {
            tally.bytes.fetch_add(owned->size, std::memory_order_relaxed);
            ds::OwnedBytes taken = std::move(owned->data);
        } else if (std::holds_alternative<events::Error>(event)) {
            tally.reports.fetch_add(1, std::memory_order_relaxed);
        }
        tally.events.fetch_add(1, std::memory_order_release);
    };
}

// Waits until the consumer has received `count` events; false after a
// deadline that only a hung consumer reaches.
bool wait_received(const Tally& tally, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tally.events.load(std::memory_order_acquire) < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Ends a benchmark: Stop through the queue, the queue destroyed, every
// block released, nothing dropped.
template <typename Queue>
void finish(benchmark::State& state, std::unique_ptr<Queue> queue, Tally& tally, std::uint64_t pushed) {
    (*queue)(ds::Event{events::Stop{}});
    const bool all_received = wait_received(tally, pushed + 1);
    queue.reset();
    state.counters["dropped"] = static_cast<double>(tally.reports.load());
    if (!all_received) {
        state.SkipWithError("the consumer did not receive every event");
    } else if (tally.reports.load() != 0) {
        state.SkipWithError("events were dropped");
    } else if (blocks_released.load() != blocks_made.load()) {
        state.SkipWithError("blocks were not released");
    }
}

constexpr int kStreamBound = 4096;
constexpr std::size_t kBatch = 512;  // below the bound: nothing is dropped

enum class Consumer { Held, Running };

// With Consumer::Held, the consumer is kept in its callback while the batch
// is pushed: the cost of the push alone. With Consumer::Running, it takes
// events out meanwhile, and the push competes with it for the queue's
// memory (on this kind of machine, the figure varies a lot from run to run).
template <typename Queue, Consumer consumer>
void push_cost(benchmark::State& state) {
    blocks_made = 0;
    blocks_released = 0;
    Tally tally;
    auto queue = std::make_unique<Queue>(counting_consumer(tally), kStreamBound);
    std::uint64_t pushed = 0;
    for (auto _ : state) {
        if constexpr (consumer == Consumer::Held) {
            tally.hold.store(true, std::memory_order_release);
            (*queue)(ds::Event{events::OwnedData{}});
            ++pushed;
            while (!tally.held.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
        // Only the pushes are timed; the wait for the consumer to catch up
        // before the next batch is not.
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kBatch; ++i) {
            // An event with an (empty) owned block: the push moves it in.
            (*queue)(ds::Event{events::OwnedData{}});
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        pushed += kBatch;
        tally.hold.store(false, std::memory_order_release);
        if (!wait_received(tally, pushed)) {
            state.SkipWithError("the consumer did not receive a batch");
            break;
        }
    }
    state.counters["pushes/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                    benchmark::Counter::kIsRate);
    state.counters["ns/push"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    finish(state, std::move(queue), tally, pushed);
}

enum class Payload { Owned64, Owned64K, View64K };

template <typename Queue, Payload payload>
void stream(benchmark::State& state) {
    constexpr std::size_t size = payload == Payload::Owned64 ? 64 : 64 * 1024;
    blocks_made = 0;
    blocks_released = 0;
    std::vector<std::uint8_t> lent(payload == Payload::View64K ? size : 0, std::uint8_t{0x5A});
    Tally tally;
    auto queue = std::make_unique<Queue>(counting_consumer(tally), kStreamBound);
    std::uint64_t pushed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kBatch; ++i) {
            if constexpr (payload == Payload::View64K) {
                (*queue)(ds::Event{events::DataView{lent.data(), size}});
            } else {
                (*queue)(make_block(size));
            }
        }
        pushed += kBatch;
        if (!wait_received(tally, pushed)) {
            state.SkipWithError("the consumer did not receive a batch");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
    state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(pushed * size), benchmark::Counter::kIsRate,
                                                   benchmark::Counter::kIs1024);
    finish(state, std::move(queue), tally, pushed);
}

// Keeps what the runs measured, for the ratios printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.aggregate_name == "median") {
                results[run.run_name.function_name] = run;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, Run> results;
};

double counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
    const auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : it->second.value;
}

void print_ratios(const RecordingReporter& reporter) {
    std::printf("\nStreamQueue / mutex queue, medians (higher is better for StreamQueue):\n");
    const std::vector<std::pair<std::string, const char*>> scenarios = {
        {"push/held_consumer", "pushes/s"},
        {"push/running_consumer", "pushes/s"},
        {"stream/owned_64B", "events/s"},
        {"stream/owned_64KiB", "events/s"},
        {"stream/view_64KiB", "events/s"},
    };
    for (const auto& [scenario, rate] : scenarios) {
        const auto fast = reporter.results.find(scenario + "/StreamQueue");
        const auto plain = reporter.results.find(scenario + "/MutexQueue");
        if (fast == reporter.results.end() || plain == reporter.results.end()) {
            continue;  // filtered out or failed
        }
        const double a = counter(fast->second, rate);
        const double b = counter(plain->second, rate);
        std::printf("  %-22s %-9s %14.0f vs %14.0f  ratio %.2f\n", scenario.c_str(), rate, a, b,
                    b > 0 ? a / b : 0.0);
    }
}

void register_benchmarks() {
    // Two threads on a machine that may be busy with other work: the median
    // of a few repetitions is steadier than one run.
    const auto manual = [](benchmark::internal::Benchmark* b) {
        b->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(3)->ReportAggregatesOnly(true);
    };
    manual(benchmark::RegisterBenchmark("push/held_consumer/StreamQueue", push_cost<ds::StreamQueue, Consumer::Held>));
    manual(benchmark::RegisterBenchmark("push/held_consumer/MutexQueue", push_cost<MutexQueue, Consumer::Held>));
    manual(benchmark::RegisterBenchmark("push/running_consumer/StreamQueue",
                                        push_cost<ds::StreamQueue, Consumer::Running>));
    manual(benchmark::RegisterBenchmark("push/running_consumer/MutexQueue", push_cost<MutexQueue, Consumer::Running>));
    manual(benchmark::RegisterBenchmark("stream/owned_64B/StreamQueue", stream<ds::StreamQueue, Payload::Owned64>));
    manual(benchmark::RegisterBenchmark("stream/owned_64B/MutexQueue", stream<MutexQueue, Payload::Owned64>));
    manual(benchmark::RegisterBenchmark("stream/owned_64KiB/StreamQueue", stream<ds::StreamQueue, Payload::Owned64K>));
    manual(benchmark::RegisterBenchmark("stream/owned_64KiB/MutexQueue", stream<MutexQueue, Payload::Owned64K>));
    manual(benchmark::RegisterBenchmark("stream/view_64KiB/StreamQueue", stream<ds::StreamQueue, Payload::View64K>));
    manual(benchmark::RegisterBenchmark("stream/view_64KiB/MutexQueue", stream<MutexQueue, Payload::View64K>));
}

}  // namespace

int main(int argc, char** argv) {
    // Keep freed 64 KiB blocks in the heap instead of giving them back to the
    // kernel and faulting them in again: that cost, the same for both queues
    // but erratic, would swamp the difference between them.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
