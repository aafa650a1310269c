// The DataStream class and the stream machinery behind the starters.
#include <climits>
#include <exception>
#include <stdexcept>
#include <variant>

#include "bindings.hpp"
#include "docstrings.hpp"
#include "instances.hpp"
#include "streams.hpp"

namespace pynubo {

namespace {

// DataStream handles are only made by devices; the alias lets a Python
// class stand in for one where that is ever wanted.
class PyDataStream : public DataStreamHandle {
public:
    void stop() override { PYBIND11_OVERRIDE_PURE(void, DataStreamHandle, stop); }
};

template <typename... F>
struct overloaded : F... {
    using F::operator()...;
};
template <typename... F>
overloaded(F...) -> overloaded<F...>;

PythonCallable checked_callback(std::optional<py::function>& callback, const nubo::Device& device) {
    if (!callback) {
        throw py::type_error("callback must be a callable, not None");
    }
    // The device's virtual table lies in the code that made the device (and
    // releases its blocks).
    return PythonCallable(std::move(*callback), pin_code(*reinterpret_cast<const void* const*>(&device)));
}

// The queue's limits and wait mode from the starters' keywords.
ds::StreamQueueOptions queue_options(const QueueSettings& settings) {
    ds::StreamQueueOptions options;
    options.limits = checked_queue_limits(settings.max_queue_elements, settings.max_queue_bytes);
    if (settings.wait == "spin") {
        options.wait = ds::WaitMode::spin;
    } else if (settings.wait == "block") {
        options.wait = ds::WaitMode::block;
    } else {
        throw py::value_error("wait must be \"spin\" or \"block\", not " +
                              std::string(py::repr(py::str(settings.wait))));
    }
    // The consumer gives up the interpreter lock whenever its queue runs dry.
    options.on_idle = [] { RunLock::leave(); };
    return options;
}

// Ends a sink that the device did not keep: its consumer thread is waited
// for with the lock released, so that the starter leaves no thread behind.
void dispose(ds::EventCallback& sink) {
    if (sink) {
        without_gil([&] { sink = nullptr; });
    }
}

std::optional<std::unique_ptr<DataStreamHandle>> start(nubo::Device& device, unsigned int addr,
                                                       ds::EventCallback&& consumer,
                                                       std::shared_ptr<CallbackSlot> slot, std::size_t chunk_size,
                                                       ds::StreamQueueOptions options) {
    ds::EventCallback sink = QueueSink(std::move(consumer), std::move(options));
    std::optional<std::unique_ptr<DataStreamHandle>> handle;
    try {
        handle = device.start_read_stream(addr, std::move(sink), chunk_size);
    } catch (...) {
        dispose(sink);
        throw;
    }
    dispose(sink);
    if (!handle || !*handle) {
        return std::nullopt;
    }
    return std::make_unique<StreamHandle>(std::move(*handle), std::move(slot));
}

py::object no_data() { return py::none(); }

// (None, message): an error report from the device, or an overflow report.
void deliver_message(PythonCallable& callback, const std::string& message) { callback.call(&no_data, &message); }

// (None, None), the stream's last call; then the callable and the consumer
// thread's thread state go.
void deliver_end(PythonCallable& callback) {
    callback.call(&no_data, nullptr);
    callback.release();
}

int traverse_stream(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    auto v_h = instance->get_value_and_holder();
    if (v_h.holder_constructed()) {
        if (auto* handle = dynamic_cast<StreamHandle*>(v_h.holder<std::unique_ptr<DataStreamHandle>>().get())) {
            Py_VISIT(handle->callback());
        }
    }
    return 0;
}

// Breaks a cycle through the callback: the stream goes as if deallocated
// (the device's handle is destroyed); the object stays usable, its stop()
// now doing nothing.
int clear_stream(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    auto v_h = instance->get_value_and_holder();
    if (v_h.holder_constructed()) {
        if (auto* handle = dynamic_cast<StreamHandle*>(v_h.holder<std::unique_ptr<DataStreamHandle>>().get())) {
            handle->close();
        }
    }
    return 0;
}

}  // namespace

// The element limit must fit the queue's signed 32-bit count: anything
// else is as bad as a limit below 64.
ds::QueueLimits checked_queue_limits(std::uint64_t max_queue_elements, std::optional<std::uint64_t> max_queue_bytes) {
    ds::QueueLimits limits;
    if (max_queue_elements > static_cast<std::uint64_t>(INT_MAX)) {
        throw std::runtime_error("max_elements must be greater than init_elements");
    }
    limits.max_elements = static_cast<int>(max_queue_elements);
    if (max_queue_bytes) {
        if (*max_queue_bytes == 0) {
            throw py::value_error("max_queue_bytes must be positive, or None for no byte limit");
        }
        limits.max_bytes = *max_queue_bytes;
    }
    return limits;
}

void ManagedBufferAdapter::operator()(ds::Event&& event) {
    std::visit(overloaded{
                   [this](ds::Events::Stop&) { deliver_end(callback_); },
                   [this](ds::Events::Error& error) { deliver_message(callback_, error.message); },
                   [this](ds::Events::OwnedData& data) {
                       callback_.call(
                           [&] {
                               // Ownership passes only once the Python
                               // object exists; until then the event still
                               // releases the bytes.
                               auto record = std::make_unique<ManagedBuffer>();
                               ManagedBuffer& buffer = *record;
                               auto object = new_instance(std::move(record));
                               buffer.code_pin = pins_.pin(data.data.get_deleter());
                               buffer.size = data.size;
                               buffer.data = std::move(data.data);
                               return object;
                           },
                           nullptr);
                   },
                   [this](ds::Events::DataView&) {
                       static const std::string unsupported = "Unsupported data type: DataView";
                       deliver_message(callback_, unsupported);
                   },
               },
               event);
}

void DataViewAdapter::deliver_view(DataView view) {
    DataView* lent = nullptr;
    callback_.call(
        [&] {
            auto record = std::make_unique<DataView>(view);
            lent = record.get();
            return new_instance(std::move(record));
        },
        nullptr,
        [&] {
            // The bytes were lent for the call only: from now on the
            // DataView refuses buffer requests. (The object is still alive
            // here: the call holds its argument.)
            if (lent != nullptr) {
                if (lent->exports > 0) {
                    hand_over(*lent);
                }
                lent->lent = false;
                lent->data = nullptr;
                lent->size = 0;
            }
        });
}

void DataViewAdapter::hand_over(DataView& view) {
    Lending& lending = *lending_;
    const std::uint8_t* block = lending.block.get();
    if (block != nullptr && view.data >= block && view.data < block + lending.size) {
        const auto& pin = lending.pins.pin(lending.block.get_deleter());
        view.keeper = std::make_shared<ManagedBuffer>(std::move(lending.block), lending.size, pin);
    } else if (lending.aligner != nullptr && lending.aligner->is_staging(view.data)) {
        view.keeper = std::make_shared<std::vector<std::uint8_t>>(lending.aligner->take_staging());
    }
}

void DataViewAdapter::operator()(ds::Event&& event) {
    std::visit(overloaded{
                   [this](ds::Events::Stop&) { deliver_end(callback_); },
                   [this](ds::Events::Error& error) { deliver_message(callback_, error.message); },
                   [this](ds::Events::OwnedData& data) { deliver_view(to_data_view(data)); },
                   [this](ds::Events::DataView& view) { deliver_view(to_data_view(view)); },
               },
               event);
}

AlignedStage::AlignedStage(std::uint64_t alignment, PythonCallable callback)
    : lending_(std::make_shared<Lending>()),
      aligner_(alignment, ds::EventCallback(DataViewAdapter(std::move(callback), lending_))) {}

void AlignedStage::operator()(ds::Event&& event) {
    Lending& lending = *lending_;
    lending.aligner = &aligner_;  // this stage may have moved since the last call
    auto* owned = std::get_if<ds::Events::OwnedData>(&event);
    if (owned == nullptr) {
        aligner_(std::move(event));
        return;
    }
    lending.pins.pin(owned->data.get_deleter());
    lending.size = owned->size;
    lending.block = std::move(owned->data);
    aligner_(ds::Event{ds::Events::DataView{lending.block.get(), lending.size}});
    lending.block.reset();  // unless a DataView took it over
}

QueueSink::~QueueSink() {
    if (!queue_) {
        return;
    }
    if (generation_ != fork_generation()) {
        // A child of fork(): the consumer thread exists only in the parent.
        // Joining it would wait for ever; the queue is left as it is.
        new ds::StreamQueue(std::move(queue_));
        return;
    }
    if (!python_open() || PyGILState_Check()) {
        queue_.detach();
    }
    // Otherwise the queue's destructor waits for the consumer thread.
}

void StreamHandle::stop() {
    if (device_handle_ && generation_ == fork_generation()) {
        device_handle_->stop();
    }
}

void StreamHandle::close() noexcept {
    if (generation_ != fork_generation()) {
        (void)device_handle_.release();  // the parent's: left alone
        return;
    }
    if (slot_) {
        slot_->closed = true;  // with the lock held, as every call checks it
    }
    device_handle_.reset();
}

std::optional<std::unique_ptr<DataStreamHandle>> start_read_stream(nubo::Device& device, unsigned int addr,
                                                                   std::optional<py::function> callback,
                                                                   std::size_t chunk_size,
                                                                   const QueueSettings& queue) {
    ds::StreamQueueOptions options = queue_options(queue);
    PythonCallable callable = checked_callback(callback, device);
    auto slot = callable.slot();
    ds::EventCallback consumer = ManagedBufferAdapter(std::move(callable));
    return start(device, addr, std::move(consumer), std::move(slot), chunk_size, std::move(options));
}

std::optional<std::unique_ptr<DataStreamHandle>> start_aligned_read_stream(nubo::Device& device, unsigned int addr,
                                                                           std::uint64_t alignment,
                                                                           std::optional<py::function> callback,
                                                                           std::size_t chunk_size,
                                                                           const QueueSettings& queue) {
    if (alignment == 0) {
        throw py::value_error("alignment must be greater than 0");
    }
    ds::StreamQueueOptions options = queue_options(queue);
    PythonCallable callable = checked_callback(callback, device);
    auto slot = callable.slot();
    ds::EventCallback consumer = AlignedStage(alignment, std::move(callable));
    return start(device, addr, std::move(consumer), std::move(slot), chunk_size, std::move(options));
}

void bind_data_stream(py::module_& m) {
    py::class_<DataStreamHandle, PyDataStream, std::unique_ptr<DataStreamHandle>>(
        m, "DataStream", docs::data_stream, py::custom_type_setup([](PyHeapTypeObject* heap_type) {
            PyTypeObject& type = heap_type->ht_type;
            type.tp_flags |= Py_TPFLAGS_HAVE_GC;
            type.tp_traverse = &traverse_stream;
            type.tp_clear = &clear_stream;
        }))
        .def("stop", [](DataStreamHandle& stream) { without_gil([&] { stream.stop(); }); }, docs::data_stream_stop)
        .def("__enter__", [](py::object self) { return self; }, docs::data_stream_enter)
        .def(
            "__exit__",
            [](DataStreamHandle& stream, const std::optional<py::type>&, const std::optional<py::object>&,
               const std::optional<py::object>&) { without_gil([&] { stream.stop(); }); },
            docs::data_stream_exit, py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"), py::pos_only());
}

}  // namespace pynubo
