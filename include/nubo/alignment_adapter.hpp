// Re-cuts a stream's data into views whose lengths are multiples of an
// alignment, without copying data that is already aligned.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "nubo/data_stream.hpp"

namespace nubo::DataStream {

// An EventCallback stage for the consumer thread of one stream (one thread,
// one event at a time; no synchronisation). Passes on Events::DataView,
// Events::Error and Events::Stop only. Aligned data go on as views into the
// incoming block; only an incomplete head or tail (fewer than `alignment`
// bytes per event) passes through `staging`. Every data view has a length
// that is a multiple of the alignment, except a short final piece before
// Stop. Allocates only at construction (and in take_staging()).
class AlignmentAdapter {
public:
    // `alignment` must not be 0 (callers refuse it first). Throws
    // std::length_error or std::bad_alloc for an alignment whose staging
    // buffer cannot exist.
    AlignmentAdapter(std::uint64_t alignment, EventCallback&& next)
        : staging(alignment, std::uint8_t{0}), next(std::move(next)), alignment(alignment) {}

    AlignmentAdapter(AlignmentAdapter&&) noexcept = default;
    AlignmentAdapter& operator=(AlignmentAdapter&&) noexcept = default;

    void operator()(Event&& event) {
        std::visit([this](auto& e) { handle(e); }, event);
    }

    // Hands the staging buffer over, with the bytes of a staged chunk that
    // is being lent, and continues with a fresh zero-filled one. For a
    // consumer that must keep a lent staged chunk beyond its call; may be
    // called from inside `next` (the adapter never holds on to the staging
    // buffer's address across a call of `next`). Allocates.
    std::vector<std::uint8_t> take_staging() {
        std::vector<std::uint8_t> fresh(staging.size(), std::uint8_t{0});
        fresh.swap(staging);
        return fresh;
    }

    // Whether `p` points into the staging buffer.
    bool is_staging(const std::uint8_t* p) const noexcept {
        return !staging.empty() && p >= staging.data() && p < staging.data() + staging.size();
    }

private:
    void handle(Events::Stop&) {
        if (pending > 0) {
            pass_view(staging.data(), pending);
        }
        next(Event{Events::Stop{}});
    }

    void handle(Events::Error& error) { next(Event{Events::Error{error.message}}); }

    // Owned blocks are only lent on: the caller releases them afterwards.
    void handle(Events::OwnedData& data) { handle_bytes(data.data.get(), data.size); }
    void handle(Events::DataView& view) { handle_bytes(view.data, view.size); }

    void handle_bytes(std::uint8_t* p, std::uint64_t n) {
        std::uint64_t fill = 0;
        if (pending > 0) {
            if (pending + n < alignment) {
                std::memcpy(staging.data() + pending, p, n);
                pending += n;
                return;
            }
            fill = alignment - pending;
            std::memcpy(staging.data() + pending, p, fill);
            pass_view(staging.data(), alignment);
        }
        const std::uint64_t rest = n - fill;
        const std::uint64_t tail = rest % alignment;
        // Only after the staged chunk has been delivered may it be
        // overwritten with this input's tail.
        pending = tail;
        if (tail > 0) {
            std::memcpy(staging.data(), p + n - tail, tail);
        }
        if (rest - tail > 0) {
            pass_view(p + fill, rest - tail);
        }
    }

    void pass_view(std::uint8_t* p, std::uint64_t n) { next(Event{Events::DataView{p, n}}); }

    std::vector<std::uint8_t> staging;
    std::uint64_t pending = 0;
    EventCallback next;
    std::uint64_t alignment;
};

}  // namespace nubo::DataStream
