// Helpers shared by the C++ tests: owned blocks whose releases are counted,
// and deadlines for everything a test waits on.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "nubo/data_stream.hpp"

namespace nubo_test {

namespace ds = nubo::DataStream;
namespace events = nubo::DataStream::Events;

// How long a test waits for something that should happen at once. Generous,
// so that slow sanitizer builds pass, yet a hang still fails.
inline constexpr std::chrono::seconds kDeadline{20};

// The bytes of the test block number `index`: distinct from one block to the
// next, so that a lost, duplicated or reordered block shows in the content.
inline std::vector<std::uint8_t> block_bytes(std::size_t index, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(index * 131 + i * 7 + 1);
    }
    return bytes;
}

// Every block a test makes with make_block() is registered here and released
// through release(), which checks that the block is live: a second release
// of the same block, or the release of a block not made here, counts as a
// bad release instead of freeing anything. Safe to use from any thread.
class BlockLedger {
public:
    static BlockLedger& instance() {
        static BlockLedger ledger;
        return ledger;
    }

    // Forget the counts of the previous test; blocks it leaked stay leaked.
    void reset() {
        std::lock_guard lock(mutex);
        live.clear();
        made = 0;
        released = 0;
        bad = 0;
    }

    // A block of `size` bytes with the content block_bytes(index, size).
    // Never null, also for size 0.
    events::OwnedData make_block(std::size_t index, std::size_t size) {
        const std::vector<std::uint8_t> content = block_bytes(index, size);
        auto* bytes = new std::uint8_t[size == 0 ? 1 : size];
        std::copy(content.begin(), content.end(), bytes);
        {
            std::lock_guard lock(mutex);
            live.insert(bytes);
            ++made;
        }
        return events::OwnedData{ds::OwnedBytes(bytes, &BlockLedger::release), size};
    }

    static void release(std::uint8_t* bytes) { instance().on_release(bytes); }

    std::size_t made_count() const {
        std::lock_guard lock(mutex);
        return made;
    }
    std::size_t released_count() const {
        std::lock_guard lock(mutex);
        return released;
    }
    std::size_t bad_release_count() const {
        std::lock_guard lock(mutex);
        return bad;
    }
    std::size_t live_count() const {
        std::lock_guard lock(mutex);
        return live.size();
    }
    bool is_live(const std::uint8_t* bytes) const {
        std::lock_guard lock(mutex);
        return live.count(const_cast<std::uint8_t*>(bytes)) != 0;
    }

    // Waits until `count` blocks have been released; false at the deadline.
    bool wait_released(std::size_t count) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return released >= count; });
    }

private:
    void on_release(std::uint8_t* bytes) {
        std::lock_guard lock(mutex);
        if (live.erase(bytes) == 1) {
            ++released;
            delete[] bytes;
        } else {
            ++bad;
        }
        changed.notify_all();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::set<std::uint8_t*> live;
    std::size_t made = 0;
    std::size_t released = 0;
    std::size_t bad = 0;
};

}  // namespace nubo_test
