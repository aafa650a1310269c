// Events of a read stream and the callable that receives them.
//
// A device hands every event of a stream to its sink, an EventCallback, on a
// thread of its own. Events move between threads only by value; the bytes of
// an owned block belong to exactly one event (or record) at a time and are
// released once, by the release function that came with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace nubo::DataStream {

// Frees a block of bytes. Supplied by whoever made the block; may be called
// on any thread, exactly once per block, never with a null pointer.
using ReleaseFunction = void (*)(std::uint8_t*);

// Unique owner of a block of bytes together with its release function.
using OwnedBytes = std::unique_ptr<std::uint8_t[], ReleaseFunction>;

namespace Events {

// The stream has ended; consumers treat it as the last event.
struct Stop {};

// An error report in words; the stream may go on after it.
struct Error {
    std::string message;
};

// A data block whose bytes belong to the event.
struct OwnedData {
    OwnedBytes data{nullptr, nullptr};
    std::uint64_t size = 0;
};

// A data block lent for the duration of one call only.
struct DataView {
    std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

}  // namespace Events

// Default-constructed, an Event holds Events::Stop.
using Event = std::variant<Events::Stop, Events::Error, Events::OwnedData, Events::DataView>;

// A stream sink and every consumer-side stage. Invoked by one thread at a
// time; the callee may take the payload out of the event, and the caller
// destroys the event afterwards, releasing whatever was not taken.
using EventCallback = std::move_only_function<void(Event&&)>;

// Release function of blocks allocated with array new by copy_view().
inline void delete_byte_array(std::uint8_t* bytes) noexcept { delete[] bytes; }

// Deep copy of a lent view into an owned block. Allocates (also for an empty
// view, so the copy's pointer is never null); may throw std::bad_alloc.
inline Events::OwnedData copy_view(const Events::DataView& view) {
    OwnedBytes bytes(new std::uint8_t[view.size], &delete_byte_array);
    if (view.size != 0) {
        std::memcpy(bytes.get(), view.data, view.size);
    }
    return Events::OwnedData{std::move(bytes), view.size};
}

}  // namespace nubo::DataStream
