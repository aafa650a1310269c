// The device interface that plug-in devices and Python devices implement.
//
// This header is an ABI shared with separately compiled plug-ins: the order
// of the virtual operations below is their vtable layout. Append nothing,
// reorder nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "nubo/data_stream.hpp"

namespace nubo {

// Result of device operations. Wherever the interface tests a result, any
// value other than Success counts as failure.
enum class BasicDeviceStatus : int {
    Success = 0,
    Failure = 1,
};

// A data-acquisition device with 32-bit registers at 32-bit addresses.
//
// Register writes and reads come in two steps (set_register + send_registers,
// read_registers + get_register); the *_sync operations combine them and by
// default are built from the two steps through virtual dispatch.
//
// Any operation may throw. The Python binding calls every operation on the
// calling Python thread with the interpreter lock held, except
// DataStream::stop(), which runs with the lock released.
template <typename Address, typename Value, typename Status>
class BasicDevice {
public:
    // Handle of a running read stream, owned by whoever started the stream.
    // Destroying it must make the device let go of the stream's sink.
    class DataStream {
    public:
        virtual ~DataStream() = default;
        // Ask the device to end the stream; the device then sends
        // Events::Stop to the sink. Called without the interpreter lock.
        virtual void stop() = 0;
    };

    virtual ~BasicDevice() = default;

    // set_register, then send_registers (always both); Success only when
    // both succeeded.
    virtual Status set_register_sync(Address addr, Value value, Value mask) {
        const Status set = set_register(addr, value, mask);
        const Status sent = send_registers();
        return set != Status::Success ? set : sent;
    }
    virtual Status set_register(Address addr, Value value, Value mask) = 0;
    virtual Status send_registers() = 0;

    // read_registers, then get_register; empty when read_registers fails, in
    // which case get_register is not called.
    virtual std::optional<Value> get_register_sync(Address addr) {
        if (read_registers() != Status::Success) {
            return std::nullopt;
        }
        return get_register(addr);
    }
    virtual Value get_register(Address addr) = 0;
    virtual Status read_registers() = 0;

    virtual Status trigger(Address addr, int bit) = 0;

    // Hands `length` bytes at `data` to the device; the bytes may be
    // read-only and must not be modified. Returns a byte count.
    virtual std::size_t write(Address addr, std::size_t length, const void* data) = 0;
    // Fills at most `length` bytes at `data` from the device. Returns a byte
    // count.
    virtual std::size_t read(Address addr, std::size_t length, void* data) = 0;

    // Opens a read stream. A device that opens one moves `sink` out of the
    // argument and calls it, from one thread at a time, with every event of
    // the stream, ending with Events::Stop; it lets go of the sink no later
    // than when the returned handle is destroyed. Returns empty (leaving the
    // sink untouched) when it opens no stream.
    virtual std::optional<std::unique_ptr<DataStream>> start_read_stream(
        Address addr, nubo::DataStream::EventCallback&& sink, std::size_t chunk_size) {
        (void)addr;
        (void)sink;
        (void)chunk_size;
        return std::nullopt;
    }

    virtual std::optional<std::string> get_status() { return std::nullopt; }
    virtual std::optional<std::string> get_info() { return std::nullopt; }
};

using Device = BasicDevice<unsigned int, unsigned int, BasicDeviceStatus>;

}  // namespace nubo
