// Read streams from Python: the stages that turn stream events into calls of
// a Python callback, the sink handed to devices, and the two starters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bindings.hpp"

#include "nubo/alignment_adapter.hpp"
#include "nubo/device.hpp"
#include "nubo/stream_queue.hpp"
#include "python_callback.hpp"
#include "records.hpp"

namespace pynubo {

namespace py = pybind11;
namespace ds = nubo::DataStream;

using DataStreamHandle = nubo::Device::DataStream;

// Runs `deliver` and logs what it throws as "Error in callback: {}", so that
// Consumer stage of a plain stream: owned blocks reach Python as
// ManagedBuffer objects that took the bytes over. Consumer thread only.
class ManagedBufferAdapter {
public:
    explicit ManagedBufferAdapter(PythonCallable callback) : callback_(std::move(callback)) {}
    void operator()(ds::Event&& event);

private:
    PythonCallable callback_;
    CodePins pins_;
};

// What an aligned stream is lending at the moment: the input block being
// re-cut and the stage that re-cuts it. Consumer thread only.
struct Lending {
    ds::AlignmentAdapter* aligner = nullptr;
    ds::OwnedBytes block{nullptr, nullptr};
    std::uint64_t size = 0;
    // Keeps the code of the blocks being lent loaded until they are released.
    CodePins pins;
};

// Consumer stage of an aligned stream: data reach Python as DataView
// objects that are valid only during the call. A DataView whose exported
// views outlive the call (a memoryview or array the callback kept) takes
// over the bytes it lent, so those views never see memory that is reused or
// released. Consumer thread only.
class DataViewAdapter {
public:
    DataViewAdapter(PythonCallable callback, std::shared_ptr<Lending> lending)
        : callback_(std::move(callback)), lending_(std::move(lending)) {}
    void operator()(ds::Event&& event);

private:
    void deliver_view(DataView view);
    void hand_over(DataView& view);

    PythonCallable callback_;
    std::shared_ptr<Lending> lending_;
};

// The front of an aligned stream's chain: takes each owned block out of its
// event for the duration of the re-cutting, so that a DataView can take it
// over, and releases it afterwards otherwise. Consumer thread only.
class AlignedStage {
public:
    AlignedStage(std::uint64_t alignment, PythonCallable callback);
    void operator()(ds::Event&& event);

private:
    std::shared_ptr<Lending> lending_;
    ds::AlignmentAdapter aligner_;
};

// The sink handed to a device: a StreamQueue that, when destroyed on a
// thread holding the interpreter lock, releases the lock while it waits for
// its consumer thread (which may need the lock to finish a callback).
class QueueSink {
public:
    QueueSink(ds::EventCallback&& consumer, int max_elements)
        : queue_(std::move(consumer), max_elements) {}
    QueueSink(QueueSink&&) noexcept = default;
    ~QueueSink();

    // The device's producer thread, one call at a time.
    void operator()(ds::Event&& event) { queue_(std::move(event)); }

private:
    ds::StreamQueue queue_;
};

// The bodies of Device.start_read_stream and Device.start_aligned_read_stream.
std::optional<std::unique_ptr<DataStreamHandle>> start_read_stream(
    nubo::Device& device, unsigned int addr, std::optional<py::function> callback, std::size_t chunk_size,
    std::uint64_t max_queue_elements);

std::optional<std::unique_ptr<DataStreamHandle>> start_aligned_read_stream(
    nubo::Device& device, unsigned int addr, std::uint64_t alignment, std::optional<py::function> callback,
    std::size_t chunk_size, std::uint64_t max_queue_elements);

}  // namespace pynubo
