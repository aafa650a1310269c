// The records through which stream data reach Python, and their conversions
// from stream events. Private to the extension module.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "nubo/data_stream.hpp"

namespace pynubo {

namespace events = nubo::DataStream::Events;

// Owns one data block. Move-only; the bytes are released exactly once, by
// their own release function, when the last owner goes.
struct ManagedBuffer {
    nubo::DataStream::OwnedBytes data{nullptr, nullptr};
    std::uint64_t size = 0;
    // Keeps the code of the block's release function loaded while the block
    // lives: a buffer may outlive the stream, the device and the manager that
    // produced it. Empty when that code cannot go away.
    std::shared_ptr<void> code_pin;

    ManagedBuffer() = default;
    ManagedBuffer(nubo::DataStream::OwnedBytes data, std::uint64_t size, std::shared_ptr<void> code_pin = {})
        : data(std::move(data)), size(size), code_pin(std::move(code_pin)) {}
    ManagedBuffer(ManagedBuffer&&) noexcept = default;
    ManagedBuffer& operator=(ManagedBuffer&&) noexcept = default;
    // Release the bytes before the pin on their code goes.
    ~ManagedBuffer() { data.reset(); }
};

// Points at bytes that somebody else owns, valid only while they are lent
// for the duration of one stream callback.
struct DataView {
    std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    // Cleared when the lending call returns; a view that is no longer lent
    // refuses buffer requests.
    bool lent = true;
    // Buffer views exported from this object and not yet released.
    int exports = 0;
    // The lent bytes, taken over when exports outlive the lending call
    // (a memoryview or array kept by the callback), so that they stay valid.
    std::shared_ptr<void> keeper{};
};

// Takes the bytes over; the event is left with a null pointer.
inline ManagedBuffer to_managed_buffer(events::OwnedData&& event, std::shared_ptr<void> code_pin = {}) {
    return ManagedBuffer(std::move(event.data), event.size, std::move(code_pin));
}

// The event keeps the bytes; the view is valid until the event goes.
inline DataView to_data_view(const events::OwnedData& event) { return DataView{event.data.get(), event.size}; }

inline DataView to_data_view(const events::DataView& event) { return DataView{event.data, event.size}; }

}  // namespace pynubo
