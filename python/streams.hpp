// Read streams from Python: the stages that turn stream events into calls of
// a Python callback, the sink handed to devices, the handle that a
// DataStream object holds, and the two starters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The sink handed to a device: a StreamQueue whose consumer thread holds the
// interpreter lock across runs of events. Destroyed on a thread that holds
// the lock (a DataStream deallocated, a device destroyed from Python), it
// does not wait for its consumer thread, which may need the lock to finish
// a callback: the thread ends on its own. Elsewhere it waits for it, as a
// StreamQueue does. In a child made by fork() it leaves the parent's thread
// alone.
class QueueSink {
public:
    QueueSink(ds::EventCallback&& consumer, ds::StreamQueueOptions options)
        : queue_(std::move(consumer), std::move(options)), generation_(fork_generation()) {}
    QueueSink(QueueSink&&) noexcept = default;
    ~QueueSink();

    // The device's producer thread, one call at a time.
    void operator()(ds::Event&& event) { queue_(std::move(event)); }

private:
    ds::StreamQueue queue_;
    unsigned generation_;
};

// What a DataStream object holds: the device's stream handle, and the slot
// through which the stream's callback is visible to the garbage collector,
// so that a stream in a reference cycle with its callback's owner is
// collected (closing the handle) like any unreachable object.
class StreamHandle final : public DataStreamHandle {
public:
    StreamHandle(std::unique_ptr<DataStreamHandle> device_handle, std::shared_ptr<CallbackSlot> slot)
        : device_handle_(std::move(device_handle)), slot_(std::move(slot)), generation_(fork_generation()) {}
    ~StreamHandle() override { close(); }

    // Asks the device to end the stream. Called without the lock.
    void stop() override;

    // Ends delivery at once (after the call in progress) and destroys the
    // device's handle (the device lets go of the sink). Called with the lock
    // held. In a child made by fork() the handle, whose threads exist only
    // in the parent, is left alone.
    void close() noexcept;

    // The callback, while the stream still holds it. With the lock held.
    PyObject* callback() const noexcept { return slot_ ? slot_->callable : nullptr; }

private:
    std::unique_ptr<DataStreamHandle> device_handle_;
    std::shared_ptr<CallbackSlot> slot_;
    unsigned generation_;
};

// The limits of a stream's queue from the keywords max_queue_elements and
// max_queue_bytes: RuntimeError "max_elements must be greater than
// init_elements" for an element limit the queue cannot count; ValueError for
// a byte limit of 0 (None means none). The limit below 64 is refused by the
// queue itself.
ds::QueueLimits checked_queue_limits(std::uint64_t max_queue_elements, std::optional<std::uint64_t> max_queue_bytes);

// How a stream's queue is bounded and how its consumer waits, as the
// starters' keywords give it.
struct QueueSettings {
    std::uint64_t max_queue_elements = 4096;
    std::optional<std::uint64_t> max_queue_bytes;
    std::string wait = "spin";
};

// The bodies of Device.start_read_stream and Device.start_aligned_read_stream.
std::optional<std::unique_ptr<DataStreamHandle>> start_read_stream(nubo::Device& device, unsigned int addr,
                                                                   std::optional<py::function> callback,
                                                                   std::size_t chunk_size,
                                                                   const QueueSettings& queue);

std::optional<std::unique_ptr<DataStreamHandle>> start_aligned_read_stream(nubo::Device& device, unsigned int addr,
                                                                           std::uint64_t alignment,
                                                                           std::optional<py::function> callback,
                                                                           std::size_t chunk_size,
                                                                           const QueueSettings& queue);

}  // namespace pynubo
