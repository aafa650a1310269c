// EventQueue: the bound on waiting events and bytes, and the overflow
// reports that take the place of dropped events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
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

// What a consumer made of one popped event: the index of a block (its first
// byte and size identify it), an overflow report, another error, or Stop.
struct Seen {
    enum class Kind { Block, Report, Error, Stop } kind;
    std::size_t size = 0;
    std::uint8_t first = 0;
};

Seen seen(const ds::Event& event) {
    if (const auto* owned = std::get_if<events::OwnedData>(&event)) {
        return {Seen::Kind::Block, owned->size, owned->size != 0 ? owned->data[0] : std::uint8_t{0}};
    }
    if (const auto* error = std::get_if<events::Error>(&event)) {
        return {error->message == ds::overflow_message ? Seen::Kind::Report : Seen::Kind::Error, 0, 0};
    }
    if (std::holds_alternative<events::Stop>(event)) {
        return {Seen::Kind::Stop, 0, 0};
    }
    ADD_FAILURE() << "a lent view came out of the queue";
    return {Seen::Kind::Error, 0, 0};
}

class EventQueue : public ::testing::Test {
protected:
    void SetUp() override { ledger().reset(); }
    void TearDown() override {
        EXPECT_EQ(ledger().bad_release_count(), 0u) << "a block was released twice";
        EXPECT_EQ(ledger().live_count(), 0u) << "a block was never released";
    }
    static BlockLedger& ledger() { return BlockLedger::instance(); }

    // Pops everything that waits now.
    static std::vector<Seen> drain(ds::EventQueue& queue) {
        std::vector<Seen> out;
        ds::Event event;
        while (queue.try_pop(event)) {
            out.push_back(seen(event));
            event = ds::Event{};
        }
        return out;
    }
};

TEST_F(EventQueue, ReportsEveryDropInItsPlaceWithoutWaitingForTheNextEvent) {
    ds::EventQueue queue(ds::QueueLimits{64, 0});
    for (std::size_t i = 0; i < 64 + 5; ++i) {
        queue.push(ledger().make_block(i, 1));
    }
    // The producer goes quiet: the five reports must be there already.
    const std::vector<Seen> got = drain(queue);
    ASSERT_EQ(got.size(), 64u + 5u);
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(got[i].kind, Seen::Kind::Block);
        EXPECT_EQ(got[i].first, block_bytes(i, 1)[0]);
    }
    for (std::size_t i = 64; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, Seen::Kind::Report);
    }
    EXPECT_EQ(queue.size_approx(), 0u);
}

TEST_F(EventQueue, ARunOfDropsTakesOneElementHoweverLongItIs) {
    ds::EventQueue queue(ds::QueueLimits{64, 0});
    for (std::size_t i = 0; i < 64; ++i) {
        queue.push(ledger().make_block(i, 1));
    }
    for (std::size_t i = 0; i < 100000; ++i) {
        ds::Event dropped = ledger().make_block(i, 1);
        queue.push(std::move(dropped));
        ASSERT_NE(std::get<events::OwnedData>(dropped).data, nullptr) << "a dropped event stays with the caller";
    }
    EXPECT_EQ(queue.size_approx(), 65u) << "64 events and one marker";
    std::size_t reports = 0;
    for (const Seen& s : drain(queue)) {
        reports += s.kind == Seen::Kind::Report;
    }
    EXPECT_EQ(reports, 100000u);
}

TEST_F(EventQueue, NeverDropsTheEndOfTheStream) {
    ds::EventQueue queue(ds::QueueLimits{64, 1});
    for (std::size_t i = 0; i < 70; ++i) {
        queue.push(ledger().make_block(i, 1));
    }
    queue.push(ds::Event{events::Stop{}});
    const std::vector<Seen> got = drain(queue);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().kind, Seen::Kind::Stop);
}

TEST_F(EventQueue, LimitsTheBytesThatWaitAndLetsALargerBlockThroughAlone) {
    struct Case {
        const char* name;
        std::uint64_t max_bytes;
        std::vector<std::size_t> sizes;  // pushed while nothing is popped
        std::vector<Seen::Kind> expected;
    };
    using K = Seen::Kind;
    const std::vector<Case> cases = {
        {"up to the limit, then a drop", 100, {40, 40, 40, 20}, {K::Block, K::Block, K::Report, K::Block}},
        {"exactly the limit", 80, {40, 40, 1}, {K::Block, K::Block, K::Report}},
        {"a block larger than the limit passes alone", 100, {500, 1}, {K::Block, K::Report}},
        {"empty blocks are never held back", 10, {10, 0, 0}, {K::Block, K::Block, K::Block}},
        {"no limit", 0, {1 << 20, 1 << 20}, {K::Block, K::Block}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ds::EventQueue queue(ds::QueueLimits{64, c.max_bytes});
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            queue.push(ledger().make_block(i, c.sizes[i]));
        }
        std::vector<K> kinds;
        for (const Seen& s : drain(queue)) {
            kinds.push_back(s.kind);
        }
        EXPECT_EQ(kinds, c.expected);
        // Popping gives the bytes back: the next block fits again.
        queue.push(ledger().make_block(99, 1));
        ASSERT_EQ(drain(queue).size(), 1u);
    }
}

TEST_F(EventQueue, AWakeUpReturnsAWaitingConsumerWithoutAnEvent) {
    ds::EventQueue queue(ds::QueueLimits{64, 0});
    std::atomic<int> result{-1};
    std::jthread consumer([&] {
        ds::Event event;
        result = queue.wait_pop(event) ? 1 : 0;
    });
    queue.wake();
    consumer.join();
    EXPECT_EQ(result.load(), 0);
    ds::Event event;
    EXPECT_FALSE(queue.wait_pop_for(event, std::chrono::milliseconds(1)));
}

// Producer and consumer race at random speeds, the consumer stalling now and
// then; after the producer's last push (it never sends again), the consumer
// must find, in push order, every block it was given and one report in the
// place of every block that was dropped. Run under ThreadSanitizer too.
TEST_F(EventQueue, UnderRacingProducerAndStallingConsumerEveryEventIsDeliveredOrReportedInPlace) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        constexpr std::size_t kPushes = 20000;
        ds::EventQueue queue(ds::QueueLimits{64, seed % 3 == 0 ? 400u : 0u});
        // Made up front, so that the threads share nothing but the queue.
        std::vector<ds::Event> stream;
        std::mt19937 sizes(seed);
        for (std::size_t i = 0; i < kPushes; ++i) {
            // Events numbered by a two-byte index in the first bytes.
            const std::size_t size = 2 + sizes() % 20;
            events::OwnedData block = ledger().make_block(i, size);
            block.data[0] = static_cast<std::uint8_t>(i);
            block.data[1] = static_cast<std::uint8_t>(i >> 8);
            stream.push_back(std::move(block));
        }
        std::vector<bool> kept(kPushes);
        // Pacing only: read relaxed, so that it orders nothing between the
        // threads and a race detector sees the queue's own synchronisation.
        std::atomic<std::size_t> popped{0};
        std::jthread producer([&] {
            std::mt19937 pace(seed * 7919);
            std::size_t i = 0;
            while (i < kPushes) {
                // A burst, sometimes longer than the queue holds, then a
                // pause until the consumer has caught up more or less.
                const std::size_t burst = 1 + pace() % 150;
                for (std::size_t b = 0; b < burst && i < kPushes; ++b, ++i) {
                    queue.push(std::move(stream[i]));
                    kept[i] = std::get<events::OwnedData>(stream[i]).data == nullptr;
                    stream[i] = ds::Event{};
                }
                const std::size_t slack = pace() % 64;
                const auto deadline = std::chrono::steady_clock::now() + kDeadline;
                while (popped.load(std::memory_order_relaxed) + slack < i &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
            }
        });
        std::vector<std::pair<bool, std::size_t>> got;  // (block?, index)
        std::mt19937 stalls(seed * 104729);
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (got.size() < kPushes && std::chrono::steady_clock::now() < deadline) {
            ds::Event event;
            if (!queue.try_pop(event)) {
                std::this_thread::yield();
                continue;
            }
            if (auto* owned = std::get_if<events::OwnedData>(&event)) {
                got.emplace_back(true, owned->data[0] | (std::size_t{owned->data[1]} << 8));
            } else {
                ASSERT_EQ(std::get<events::Error>(event).message, ds::overflow_message);
                got.emplace_back(false, 0);
            }
            popped.store(got.size(), std::memory_order_relaxed);
            if (stalls() % 256 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        producer.join();
        ASSERT_EQ(got.size(), kPushes) << "reports or blocks missing after the producer went quiet";
        std::size_t dropped = 0;
        for (std::size_t i = 0; i < kPushes; ++i) {
            ASSERT_EQ(got[i].first, static_cast<bool>(kept[i])) << "event " << i << " out of place";
            if (got[i].first) {
                ASSERT_EQ(got[i].second, i & 0xffff) << "block " << i;
            } else {
                ++dropped;
            }
        }
        ds::Event extra;
        EXPECT_FALSE(queue.try_pop(extra)) << "more came out than was pushed";
        RecordProperty("dropped_seed_" + std::to_string(seed), static_cast<int>(dropped));
    }
}

}  // namespace
