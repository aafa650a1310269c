// The DataStream class and the stream machinery behind the starters.
#include <exception>
#include <stdexcept>
#include <variant>

#include "bindings.hpp"
#include "docstrings.hpp"
#include "error_log.hpp"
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

PythonCallable checked_callback(std::optional<py::function>& callback) {
    if (!callback) {
        throw py::type_error("callback must be a callable, not None");
    }
    return PythonCallable(std::move(*callback));
}

// The device's queue limit reaches the queue as its low 32 bits, read as a
// signed integer.
int narrow_queue_limit(std::uint64_t max_queue_elements) {
    return static_cast<int>(static_cast<std::uint32_t>(max_queue_elements));
}

std::optional<std::unique_ptr<DataStreamHandle>> start(nubo::Device& device, unsigned int addr,
                                                       ds::EventCallback&& consumer, std::size_t chunk_size,
                                                       std::uint64_t max_queue_elements) {
    ds::EventCallback sink = QueueSink(std::move(consumer), narrow_queue_limit(max_queue_elements));
    // A sink the device did not take over goes with this scope.
    auto handle = device.start_read_stream(addr, std::move(sink), chunk_size);
    if (handle && !*handle) {
        handle.reset();
    }
    return handle;
}

// Runs `deliver` and reports what it throws as "Error in callback: {}", so
// that a failing callback never ends the consumer thread or the process.
template <typename Deliver>
void deliver_logged(Deliver&& deliver) {
    try {
        deliver();
    } catch (const std::exception& error) {
        report_error(std::string("Error in callback: ") + error.what());
    }
}

py::object no_data() { return py::none(); }

// (None, message): an error report from the device, or an overflow report.
void deliver_message(PythonCallable& callback, const std::string& message) {
    deliver_logged([&] { callback.call(&no_data, &message); });
}

// (None, None), the stream's last call; then the callable and the consumer
// thread's thread state go.
void deliver_end(PythonCallable& callback) {
    deliver_logged([&] { callback.call(&no_data, nullptr); });
    callback.release();
}

}  // namespace

void ManagedBufferAdapter::operator()(ds::Event&& event) {
    std::visit(overloaded{
                   [this](ds::Events::Stop&) { deliver_end(callback_); },
                   [this](ds::Events::Error& error) { deliver_message(callback_, error.message); },
                   [this](ds::Events::OwnedData& data) {
                       deliver_logged([&] {
                           callback_.call(
                               [&] {
                                   // Ownership passes only once the Python
                                   // object exists; until then the event
                                   // still releases the bytes.
                                   auto record = std::make_unique<ManagedBuffer>();
                                   ManagedBuffer& buffer = *record;
                                   auto object = py::cast(std::move(record));
                                   buffer.code_pin = pins_.pin(data.data.get_deleter());
                                   buffer.size = data.size;
                                   buffer.data = std::move(data.data);
                                   return object;
                               },
                               nullptr);
                       });
                   },
                   [this](ds::Events::DataView&) {
                       static const std::string unsupported = "Unsupported data type: DataView";
                       deliver_message(callback_, unsupported);
                   },
               },
               event);
}

void DataViewAdapter::deliver_view(DataView view) {
    deliver_logged([&] {
        DataView* lent = nullptr;
        callback_.call(
            [&] {
                auto record = std::make_unique<DataView>(view);
                lent = record.get();
                return py::cast(std::move(record));
            },
            nullptr,
            [&] {
                // The bytes were lent for the call only: from now on the
                // DataView refuses buffer requests. (The object is still
                // alive here: the call holds its argument.)
                if (lent != nullptr) {
                    if (lent->exports > 0) {
                        hand_over(*lent);
                    }
                    lent->lent = false;
                    lent->data = nullptr;
                    lent->size = 0;
                }
            });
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
    if (queue_ && python_open() && PyGILState_Check()) {
        py::gil_scoped_release unlocked;
        ds::StreamQueue stopping = std::move(queue_);
    }
}

std::optional<std::unique_ptr<DataStreamHandle>> start_read_stream(nubo::Device& device, unsigned int addr,
                                                                   std::optional<py::function> callback,
                                                                   std::size_t chunk_size,
                                                                   std::uint64_t max_queue_elements) {
    ds::EventCallback consumer = ManagedBufferAdapter(checked_callback(callback));
    return start(device, addr, std::move(consumer), chunk_size, max_queue_elements);
}

std::optional<std::unique_ptr<DataStreamHandle>> start_aligned_read_stream(
    nubo::Device& device, unsigned int addr, std::uint64_t alignment, std::optional<py::function> callback,
    std::size_t chunk_size, std::uint64_t max_queue_elements) {
    if (alignment == 0) {
        throw py::value_error("alignment must be greater than 0");
    }
    ds::EventCallback consumer = AlignedStage(alignment, checked_callback(callback));
    return start(device, addr, std::move(consumer), chunk_size, max_queue_elements);
}

void bind_data_stream(py::module_& m) {
    py::class_<DataStreamHandle, PyDataStream, std::unique_ptr<DataStreamHandle>>(m, "DataStream",
                                                                                  docs::data_stream)
        .def("stop", &DataStreamHandle::stop, docs::data_stream_stop, py::call_guard<py::gil_scoped_release>())
        .def("__enter__", [](py::object self) { return self; }, docs::data_stream_enter)
        .def(
            "__exit__",
            [](DataStreamHandle& stream, const std::optional<py::type>&, const std::optional<py::object>&,
               const std::optional<py::object>&) { stream.stop(); },
            docs::data_stream_exit, py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"), py::pos_only(),
            py::call_guard<py::gil_scoped_release>());
}

}  // namespace pynubo
