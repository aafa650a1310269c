#include "block_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace nubo_sim {

// Every block is a header followed by its bytes. The header says where the
// block goes back to and links it into a pool's list while it waits there.
struct BlockHeader {
    BlockHeader* next;
    BlockPool* pool;
};

// The bytes that follow a header keep the allocator's alignment.
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0);
// A released block may come back while the process exits, after static
// destruction: nothing here may have a destructor to run.
static_assert(std::is_trivially_destructible_v<std::mutex>);

// The released blocks of one size. Blocks pushed from any thread onto an
// intrusive stack; a source takes the whole stack at once, so pushes and
// takes never see the same node twice (no ABA). Pools live as long as the
// process (or the plug-in): a block may come back at any time, from any
// thread, also while the process exits.
class BlockPool {
public:
    using Header = BlockHeader;

    explicit BlockPool(std::uint64_t size)
        : size(size), limit(std::max<std::uint64_t>(16, std::min<std::uint64_t>(4096, kept_bytes / size))) {}

    // Finds or makes the pool for `size`. At stream start only.
    static BlockPool& of(std::uint64_t size) {
        std::lock_guard lock(registry_mutex);
        for (BlockPool* pool = registry; pool != nullptr; pool = pool->next_pool) {
            if (pool->size == size) {
                return *pool;
            }
        }
        auto* pool = new BlockPool(size);
        pool->next_pool = registry;
        registry = pool;
        return *pool;
    }

    // Any thread. Keeps the block for reuse, or frees it when enough wait.
    void give_back(Header* block) noexcept {
        const auto waiting =
            returned_count.fetch_add(1, std::memory_order_relaxed) - taken_count.load(std::memory_order_relaxed);
        if (waiting >= limit) {
            returned_count.fetch_sub(1, std::memory_order_relaxed);
            free_block(block);
            return;
        }
        Header* head = returned.load(std::memory_order_relaxed);
        do {
            block->next = head;
        } while (!returned.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
    }

    // Producer thread: every block waiting, as a list.
    Header* take_all() noexcept { return returned.exchange(nullptr, std::memory_order_acquire); }

    // Producer thread: `n` blocks taken from lists since the last report.
    void count_taken(std::uint64_t n) noexcept { taken_count.fetch_add(n, std::memory_order_relaxed); }

    // A new block of `size` bytes for `pool`, or for no pool (null).
    static Header* new_block(BlockPool* pool, std::uint64_t size) {
        auto* block = static_cast<Header*>(::operator new(sizeof(Header) + size));
        block->next = nullptr;
        block->pool = pool;
        return block;
    }

    static void free_block(Header* block) noexcept { ::operator delete(block); }

    // Blocks larger than this are not pooled: their allocation is small
    // beside filling them, and a pool of them only holds memory (measured:
    // 64 KiB streams ran slower pooled).
    static constexpr std::uint64_t largest_pooled = 4096;

private:
    // How many bytes of released blocks a pool keeps at most (at least 16
    // blocks, at most 4096).
    static constexpr std::uint64_t kept_bytes = 8 << 20;

    static inline std::mutex registry_mutex;
    static inline BlockPool* registry = nullptr;

public:
    const std::uint64_t size;

private:
    const std::uint64_t limit;
    BlockPool* next_pool = nullptr;
    alignas(64) std::atomic<Header*> returned{nullptr};
    alignas(64) std::atomic<std::uint64_t> returned_count{0};  // blocks pushed, ever
    alignas(64) std::atomic<std::uint64_t> taken_count{0};     // blocks taken back, ever (reported in batches)
};

namespace {

// Count owned blocks handed out and released; the difference is the blocks
// outstanding. Apart, on cache lines of their own, so that the producer
// (which hands out) and the consumer (which mostly releases) do not pass one
// line back and forth per block. Trivially destructible, like the pools.
alignas(64) std::atomic<std::int64_t> handed_out{0};
alignas(64) std::atomic<std::int64_t> released{0};

void release_block(std::uint8_t* bytes) {
    auto* block = reinterpret_cast<BlockHeader*>(bytes - sizeof(BlockHeader));
    if (block->pool != nullptr) {
        block->pool->give_back(block);
    } else {
        BlockPool::free_block(block);
    }
    released.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

BlockSource::BlockSource(std::uint64_t size)
    : pool_(size <= BlockPool::largest_pooled ? &BlockPool::of(size) : nullptr), size_(size) {}

BlockSource::~BlockSource() {
    if (pool_ == nullptr) {
        return;
    }
    pool_->count_taken(taken_);
    while (spare_ != nullptr) {
        BlockHeader* block = std::exchange(spare_, spare_->next);
        pool_->give_back(block);
    }
}

nubo::DataStream::OwnedBytes BlockSource::take() {
    if (pool_ == nullptr) {
        handed_out.fetch_add(1, std::memory_order_relaxed);
        return nubo::DataStream::OwnedBytes(reinterpret_cast<std::uint8_t*>(BlockPool::new_block(nullptr, size_) + 1),
                                            &release_block);
    }
    if (spare_ == nullptr) {
        if (skip_ > 0) {
            --skip_;
        } else {
            pool_->count_taken(std::exchange(taken_, 0));
            spare_ = pool_->take_all();
            if (spare_ == nullptr) {
                // Nothing came back yet (the consumer lags): look again only
                // after a while, rather than fight the releasing threads for
                // the pool's cache line on every block.
                skip_ = 255;
            }
        }
    }
    BlockHeader* block = spare_;
    if (block != nullptr) {
        spare_ = block->next;
        ++taken_;
    } else {
        block = BlockPool::new_block(pool_, size_);
    }
    handed_out.fetch_add(1, std::memory_order_relaxed);
    return nubo::DataStream::OwnedBytes(reinterpret_cast<std::uint8_t*>(block + 1), &release_block);
}

std::int64_t unreleased_blocks() {
    // Released first: a block counted as released was counted as handed out.
    const std::int64_t gone = released.load(std::memory_order_acquire);
    return handed_out.load(std::memory_order_acquire) - gone;
}

}  // namespace nubo_sim
