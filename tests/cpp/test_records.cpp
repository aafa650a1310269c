// Who owns the bytes of a data block: events, the records that carry them
// to Python, and the copies of lent views.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "nubo/data_stream.hpp"
#include "records.hpp"
#include "test_support.hpp"

namespace {

using nubo_test::BlockLedger;
namespace ds = nubo::DataStream;
namespace events = nubo::DataStream::Events;

class Records : public ::testing::Test {
protected:
    void SetUp() override { ledger().reset(); }
    void TearDown() override {
        EXPECT_EQ(ledger().bad_release_count(), 0u) << "a block was released twice";
    }
    static BlockLedger& ledger() { return BlockLedger::instance(); }
};

// Moving the OwnedData out of the event hands its pointer to the buffer. The emptied event then
// holds null data, which the checks at 285 and 289 confirm, so only the buffer's destruction at
// 290 may count a release.
TEST_F(Records, AManagedBufferTakesAnOwnedBlockAndReleasesItOnceWhenItGoes) {
    std::optional<pynubo::ManagedBuffer> buffer;
    {
        // make_block(1, 16) gives a 16-byte block recorded in the ledger; it is turned into an
        // Event here so that the test moves the block out of a real event.
        ds::Event event = ledger().make_block(1, 16);
        auto& owned = std::get<events::OwnedData>(event);
        const std::uint8_t* bytes = owned.data.get();
        buffer = pynubo::to_managed_buffer(std::move(owned));
        EXPECT_EQ(owned.data.get(), nullptr);
        EXPECT_EQ(buffer->data.get(), bytes);
        EXPECT_EQ(buffer->size, 16u);
    }
    // The event's destructor has run at the closing brace, but its pointer was null by then, so
    // the count must still be zero.
    EXPECT_EQ(ledger().released_count(), 0u) << "the emptied event released the block";
    buffer.reset();
    EXPECT_EQ(ledger().released_count(), 1u);
    EXPECT_EQ(ledger().live_count(), 0u);
}

TEST_F(Records, MovingAManagedBufferTransfersOwnership) {
    // Each call wraps a fresh 8-byte ledger block; indexes 1 and 2 keep the two blocks apart.
    auto take = [](std::size_t index) {
        return pynubo::to_managed_buffer(ledger().make_block(index, 8));
    };
    std::optional<pynubo::ManagedBuffer> a(take(1));
    const std::uint8_t* bytes = a->data.get();

    std::optional<pynubo::ManagedBuffer> b(std::move(*a));
    // Destroying a moved-from buffer must not release anything, because b now holds the only
    // pointer to the block.
    a.reset();
    EXPECT_EQ(ledger().released_count(), 0u) << "a moved-from buffer released the block";
    EXPECT_EQ(b->data.get(), bytes);

    std::optional<pynubo::ManagedBuffer> c(take(2));
    *c = std::move(*b);  // c's own block goes now
    EXPECT_EQ(ledger().released_count(), 1u);
    EXPECT_TRUE(ledger().is_live(bytes));
    b.reset();
    EXPECT_EQ(ledger().released_count(), 1u);
    EXPECT_EQ(c->data.get(), bytes);
    EXPECT_EQ(c->size, 8u);
    c.reset();
    EXPECT_EQ(ledger().released_count(), 2u);
    EXPECT_EQ(ledger().live_count(), 0u);
}

TEST_F(Records, ANullBlockIsNeverPassedToItsReleaseFunction) {
    {
        // An OwnedData, a ManagedBuffer and an Event each hold a null pointer with the ledger's
        // release as deleter. All three die at the closing brace, and neither count may move.
        events::OwnedData owned{ds::OwnedBytes(nullptr, &BlockLedger::release), 0};
        pynubo::ManagedBuffer buffer(ds::OwnedBytes(nullptr, &BlockLedger::release), 0);
        ds::Event event{events::OwnedData{ds::OwnedBytes(nullptr, &BlockLedger::release), 0}};
    }
    EXPECT_EQ(ledger().released_count(), 0u);
    EXPECT_EQ(ledger().bad_release_count(), 0u);
}

TEST_F(Records, ACopyOfAnEmptyViewIsANonNullBlockOfSizeZero) {
    std::uint8_t byte = 42;
    // Both a null pointer and a real address with size zero are tried, since an empty view may
    // carry either.
    for (std::uint8_t* data : {static_cast<std::uint8_t*>(nullptr), &byte}) {
        const events::OwnedData copy = ds::copy_view(events::DataView{data, 0});
        // Even for zero bytes the copy gets its own non-null allocation, distinct from the source
        // and freed by delete_byte_array, so a zero size never goes with a null pointer.
        EXPECT_NE(copy.data.get(), nullptr);
        EXPECT_NE(copy.data.get(), data);
        EXPECT_EQ(copy.size, 0u);
        EXPECT_EQ(copy.data.get_deleter(), &ds::delete_byte_array);
    }
}

TEST_F(Records, ACopyOfAViewOwnsItsOwnBytes) {
    std::uint8_t bytes[] = {9, 8, 7, 6, 5};
    const events::OwnedData copy = ds::copy_view(events::DataView{bytes, sizeof bytes});
    // Changing the source after the copy leaves copy.data[0] at 9, which proves the bytes were
    // duplicated rather than shared.
    bytes[0] = 0;
    ASSERT_EQ(copy.size, sizeof bytes);
    EXPECT_NE(copy.data.get(), bytes);
    EXPECT_EQ(copy.data[0], 9);
    EXPECT_EQ(copy.data[4], 5);
    EXPECT_EQ(copy.data.get_deleter(), &ds::delete_byte_array);
}

TEST_F(Records, ADefaultEventHoldsStop) {
    // A default-constructed Event holds the Stop alternative, so an event reset to Event{} reads
    // as the end of the stream.
    const ds::Event event;
    EXPECT_TRUE(std::holds_alternative<events::Stop>(event));
}

TEST_F(Records, ViewsOfEventsPointAtTheirBytesWithoutTakingThem) {
    const ds::Event event = ledger().make_block(3, 5);
    const auto& owned = std::get<events::OwnedData>(event);
    // to_data_view only points at the event's bytes and marks the view as lent; the event keeps
    // ownership, so no release is counted at 367.
    const pynubo::DataView from_owned = pynubo::to_data_view(owned);
    EXPECT_EQ(from_owned.data, owned.data.get());
    EXPECT_EQ(from_owned.size, 5u);
    EXPECT_TRUE(from_owned.lent);
    // A view into the middle of a block, one byte in and three bytes long, keeps that exact
    // pointer and size.
    const pynubo::DataView from_view = pynubo::to_data_view(events::DataView{owned.data.get() + 1, 3});
    EXPECT_EQ(from_view.data, owned.data.get() + 1);
    EXPECT_EQ(from_view.size, 3u);
    EXPECT_EQ(ledger().released_count(), 0u);
}

// The pin on the code of a block's release function must outlive the block:
// the pin's own deleter records how many blocks had been released by then.
TEST_F(Records, AManagedBufferReleasesItsBlockBeforeItsCodePinGoes) {
    // The buffer goes in one of two ways, destroyed at scope end or overwritten by a default
    // buffer, and the block must be released before the pin in each case.
    for (const bool assigned_over : {false, true}) {
        SCOPED_TRACE(assigned_over ? "assigned over" : "destroyed");
        ledger().reset();
        std::optional<std::size_t> released_when_unpinned;
        {
            // The pin's deleter writes the ledger's release count at the moment the last copy of
            // the pin dies, so a value of 1 means the block went first.
            std::shared_ptr<void> pin(&released_when_unpinned, [](void* p) {
                *static_cast<std::optional<std::size_t>*>(p) = ledger().released_count();
            });
            // The ManagedBuffer takes the 4-byte block's owning pointer, its size and the pin; the
            // temporary from make_block gives up its data.
            pynubo::ManagedBuffer buffer(ledger().make_block(1, 4).data, 4, std::move(pin));
            if (assigned_over) {
                buffer = pynubo::ManagedBuffer();
                // Assignment must drop the old block and its pin at once, not at scope end.
                EXPECT_TRUE(released_when_unpinned.has_value());
            }
        }
        ASSERT_TRUE(released_when_unpinned.has_value());
        EXPECT_EQ(*released_when_unpinned, 1u) << "the pin went before the block was released";
        EXPECT_EQ(ledger().released_count(), 1u);
    }
}

}  // namespace
