// The simulator's owned stream blocks, recycled the way a device driver
// recycles its buffers rather than allocated and freed per block: the
// consumer (another thread) releases every block, and the allocator's
// cross-thread frees were a large share of a small block's cost.
#pragma once

#include <cstdint>

#include "nubo/data_stream.hpp"

namespace nubo_sim {

class BlockPool;
struct BlockHeader;

// Hands out blocks of one size to one stream's producer thread.
//
// Concurrency contract: take() and the destructor on the producer thread
// only. The blocks it hands out may be released on any thread, at any time
// (also after the source and its stream are gone); they go back to a pool
// shared by every source of that size, which keeps a bounded number of them
// for reuse and frees the rest; blocks larger than 4 KiB are simply
// allocated and freed. take() allocates only when no released block is
// waiting; it never blocks.
class BlockSource {
public:
    explicit BlockSource(std::uint64_t size);
    ~BlockSource();
    BlockSource(const BlockSource&) = delete;
    BlockSource& operator=(const BlockSource&) = delete;

    // A block of `size` bytes (uninitialised), owned with its release
    // function. Throws std::bad_alloc.
    nubo::DataStream::OwnedBytes take();

private:
    BlockPool* pool_;  // null for blocks too large to pool
    std::uint64_t size_;
    BlockHeader* spare_ = nullptr;  // released blocks taken over from the pool
    std::uint64_t taken_ = 0;  // from spare_, not yet reported to the pool
    std::uint32_t skip_ = 0;   // takes left before the pool is looked at again
};

// Owned blocks of every stream of this plug-in that were handed out and not
// yet released.
std::int64_t unreleased_blocks();

}  // namespace nubo_sim
