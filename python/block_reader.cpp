// BlockReader: pull streams, read as a call with a timeout, as an iterator
// and from asyncio.
#include "block_reader.hpp"

#include <cmath>
#include <string>
#include <variant>

#include <pybind11/eval.h>

#include "docstrings.hpp"
#include "instances.hpp"
#include "streams.hpp"

namespace pynubo {

namespace {

// The longest a read waits without looking for a signal (Ctrl-C) to handle.
constexpr auto signal_check_interval = std::chrono::milliseconds(100);

py::object message_pair(const std::string& message) {
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "strict"));
    if (!text) {
        throw py::error_already_set();
    }
    return py::make_tuple(py::none(), text);
}

}  // namespace

// Marks the reader as being read by the calling thread for its lifetime.
class BlockReader::Busy {
public:
    explicit Busy(std::atomic<bool>& reading) : reading_(reading) {
        if (reading_.exchange(true, std::memory_order_acquire)) {
            throw std::runtime_error(
                "BlockReader is being read by another thread: a reader serves one thread at a time");
        }
    }
    ~Busy() { reading_.store(false, std::memory_order_release); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    std::atomic<bool>& reading_;
};

// An aligned reader's re-cutting: each queued input goes through the
// alignment stage at once, and the pieces wait here, each with what keeps
// its bytes (the input block, or a staging buffer taken over from the
// stage), until they are read.
struct BlockReader::Ready {
    ds::Event event;  // a DataView piece, an Error or the Stop
    std::shared_ptr<void> keeper;
};

struct BlockReader::Aligned {
    explicit Aligned(std::uint64_t alignment)
        : aligner(alignment, ds::EventCallback([this](ds::Event&& piece) { collect(std::move(piece)); })) {}

    void feed(ds::Event&& event) {
        auto* owned = std::get_if<ds::Events::OwnedData>(&event);
        if (owned == nullptr) {
            aligner(std::move(event));
            return;
        }
        const auto& pin = pins.pin(owned->data.get_deleter());
        std::uint8_t* bytes = owned->data.get();
        const std::uint64_t size = owned->size;
        block = std::make_shared<ManagedBuffer>(std::move(owned->data), size, pin);
        aligner(ds::Event{ds::Events::DataView{bytes, size}});
        block.reset();  // the pieces that need it hold it
    }

    void collect(ds::Event&& piece) {
        std::shared_ptr<void> keeper;
        if (const auto* view = std::get_if<ds::Events::DataView>(&piece)) {
            if (aligner.is_staging(view->data)) {
                // The stage would overwrite its staging buffer with the next
                // input's bytes: this piece takes it along.
                keeper = std::make_shared<std::vector<std::uint8_t>>(aligner.take_staging());
            } else {
                keeper = block;
            }
        }
        ready.push_back(Ready{std::move(piece), std::move(keeper)});
    }

    std::deque<Ready> ready;
    std::shared_ptr<void> block;
    CodePins pins;
    ds::AlignmentAdapter aligner;  // last: its `next` refers to the members above
};

BlockReader::BlockReader(std::shared_ptr<ReaderQueue> queue, std::uint64_t alignment)
    : queue_(std::move(queue)),
      aligned_(alignment != 0 ? std::make_unique<Aligned>(alignment) : nullptr),
      generation_(fork_generation()) {}

void BlockReader::attach(std::unique_ptr<nubo::Device::DataStream> handle) { handle_ = std::move(handle); }

BlockReader::~BlockReader() {
    if (generation_ != fork_generation()) {
        (void)handle_.release();  // a child of fork(): the device's threads are the parent's
        return;
    }
    // Deallocation keeps the interpreter lock (taking it back in a
    // destructor could end the process at exit): the device's stop only asks.
    try {
        if (handle_) {
            handle_->stop();
            handle_.reset();
        }
    } catch (...) {
    }
    if (!reading_.exchange(true)) {
        discard();
    }
}

void BlockReader::invalidate_lent() noexcept {
    if (lent_ != nullptr) {
        // Views exported from it and still alive keep the bytes; otherwise
        // they go now.
        if (lent_->exports == 0) {
            lent_->keeper.reset();
        }
        lent_->lent = false;
        lent_->data = nullptr;
        lent_->size = 0;
        lent_ = nullptr;
    }
    lent_object_ = py::object();
}

py::object BlockReader::end_pair() const { return py::make_tuple(py::none(), py::none()); }

py::object BlockReader::pair_for(ds::Event&& event) {
    return std::visit(
        [&](auto& e) -> py::object {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ds::Events::Stop>) {
                ended_ = true;
                return end_pair();
            } else if constexpr (std::is_same_v<E, ds::Events::Error>) {
                return message_pair(e.message);
            } else if constexpr (std::is_same_v<E, ds::Events::OwnedData>) {
                // Ownership passes only once the Python object exists.
                auto record = std::make_unique<ManagedBuffer>();
                ManagedBuffer& buffer = *record;
                py::object object = new_instance(std::move(record));
                buffer.code_pin = pins_.pin(e.data.get_deleter());
                buffer.size = e.size;
                buffer.data = std::move(e.data);
                return py::make_tuple(std::move(object), py::none());
            } else {
                // Only the pieces of an aligned reader are views here.
                return py::make_tuple(py::none(), py::str("Unsupported data type: DataView"));
            }
        },
        event);
}

py::object BlockReader::take_ready() {
    if (ended_) {
        return end_pair();
    }
    if (!aligned_) {
        ds::Event event;
        if (!queue_->events.try_pop(event)) {
            return py::object();
        }
        return pair_for(std::move(event));
    }
    Aligned& aligned = *aligned_;
    while (aligned.ready.empty()) {
        ds::Event event;
        if (!queue_->events.try_pop(event)) {
            return py::object();
        }
        aligned.feed(std::move(event));
    }
    Ready item = std::move(aligned.ready.front());
    aligned.ready.pop_front();
    if (auto* view = std::get_if<ds::Events::DataView>(&item.event)) {
        auto record = std::make_unique<DataView>(DataView{view->data, view->size});
        record->keeper = std::move(item.keeper);  // taken over by exports that outlive the lending
        DataView* lent = record.get();
        py::object object = new_instance(std::move(record));
        lent_ = lent;
        lent_object_ = object;
        return py::make_tuple(std::move(object), py::none());
    }
    return pair_for(std::move(item.event));
}

py::object BlockReader::next_pair(std::optional<std::chrono::steady_clock::time_point> deadline) {
    invalidate_lent();
    for (;;) {
        if (closing_.load()) {
            discard();
        }
        if (py::object pair = take_ready()) {
            return pair;
        }
        auto wait = std::chrono::duration_cast<std::chrono::microseconds>(signal_check_interval);
        if (deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *deadline) {
                return py::object();
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::microseconds>(*deadline - now));
        }
        ds::Event event;
        const bool got = without_gil([&] { return queue_->events.wait_pop_for(event, wait); });
        if (got) {
            if (!aligned_) {
                return pair_for(std::move(event));
            }
            aligned_->feed(std::move(event));
        } else if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

py::object BlockReader::read(std::optional<double> timeout) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) {
        if (std::isnan(*timeout) || *timeout < 0) {
            throw py::value_error("timeout must be a non-negative number of seconds, or None");
        }
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(std::min(*timeout, 1e9)));
    }
    Busy busy(reading_);
    py::object pair = next_pair(deadline);
    if (!pair) {
        PyErr_SetString(PyExc_TimeoutError, "no stream event within the timeout");
        throw py::error_already_set();
    }
    return pair;
}

PyObject* BlockReader::next() {
    Busy busy(reading_);
    if (ended_) {
        invalidate_lent();
        return nullptr;
    }
    py::object pair = next_pair(std::nullopt);
    if (ended_) {
        return nullptr;  // the end closes the loop rather than being yielded
    }
    return pair.release().ptr();
}

py::object BlockReader::poll() {
    Busy busy(reading_);
    invalidate_lent();
    if (closing_.load()) {
        discard();
    }
    if (py::object pair = take_ready()) {
        return pair;
    }
    // Armed first, then looked at again: an event pushed in between either
    // shows here or finds the reader armed and writes the descriptor, which
    // exists from before the arming.
    wakeup_fd();
    queue_->armed.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (py::object pair = take_ready()) {
        queue_->armed.store(false);
        return pair;
    }
    return py::none();
}

int BlockReader::wakeup_fd() {
    if (queue_->wakeup_fd.load() < 0) {
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        queue_->wakeup_fd.store(fd);
    }
    return queue_->wakeup_fd.load();
}

void BlockReader::begin_async_wait() {
    if (async_waiting_) {
        throw std::runtime_error("BlockReader is already awaited by another task: a reader serves one at a time");
    }
    async_waiting_ = true;
}

void BlockReader::end_async_wait() noexcept { async_waiting_ = false; }

void BlockReader::stop() {
    if (handle_ && generation_ == fork_generation()) {
        without_gil([&] { handle_->stop(); });
    }
}

void BlockReader::discard() noexcept {
    invalidate_lent();
    queue_->events.discard();
    if (aligned_) {
        aligned_->ready.clear();
    }
    ended_ = true;
}

void BlockReader::close() {
    if (!handle_) {
        return;
    }
    stop();
    // The device lets go of the sink; events it sent while stopping stay
    // queued until discarded below (or by the reading thread).
    handle_.reset();
    if (reading_.exchange(true, std::memory_order_acquire)) {
        closing_.store(true);  // another thread waits in a read: it discards
        return;
    }
    discard();
    reading_.store(false, std::memory_order_release);
}

std::unique_ptr<BlockReader> open_read_stream(nubo::Device& device, unsigned int addr,
                                              std::optional<std::uint64_t> alignment, std::size_t chunk_size,
                                              std::uint64_t max_queue_elements,
                                              std::optional<std::uint64_t> max_queue_bytes) {
    if (alignment && *alignment == 0) {
        throw py::value_error("alignment must be greater than 0");
    }
    const ds::QueueLimits limits = checked_queue_limits(max_queue_elements, max_queue_bytes);
    auto queue = std::make_shared<ReaderQueue>(limits);
    // Made before the device starts: an impossible alignment is refused
    // with nothing started.
    auto reader = std::make_unique<BlockReader>(queue, alignment.value_or(0));
    ds::EventCallback sink = ReaderSink(std::move(queue));
    auto handle = device.start_read_stream(addr, std::move(sink), chunk_size);
    if (!handle || !*handle) {
        throw std::runtime_error("the device opened no read stream at address " + std::to_string(addr));
    }
    reader->attach(std::move(*handle));
    return reader;
}

namespace {

// The asyncio half of BlockReader, in Python: it waits on the reader's
// wake-up descriptor with the event loop (no thread, no polling).
constexpr const char* async_methods = R"(
import asyncio as _asyncio
import os as _os


def _wake(fd, woken):
    try:
        _os.read(fd, 8)
    except BlockingIOError:
        pass
    if not woken.done():
        woken.set_result(None)


async def read_async(self, timeout=None):
    """Awaits the next (data, message) pair of the stream.

    As read(), for asyncio: the event loop is woken through a descriptor
    that the device's thread signals when the queue turns non-empty; no
    thread waits and nothing polls.

    Args:
        timeout: seconds to wait at most; None waits for ever.

    Returns:
        The pair, exactly as read() returns it ((None, None) at and after
        the end).

    Raises:
        TimeoutError: nothing arrived within the timeout.
        RuntimeError: another task or thread is reading this reader.
    """
    pair = self._poll()
    if pair is not None:
        return pair
    loop = _asyncio.get_running_loop()
    fd = self._wakeup_fd()
    self._begin_async_wait()
    try:
        async with _asyncio.timeout(timeout):
            while True:
                woken = loop.create_future()
                loop.add_reader(fd, _wake, fd, woken)
                try:
                    await woken
                finally:
                    loop.remove_reader(fd)
                pair = self._poll()
                if pair is not None:
                    return pair
    finally:
        self._end_async_wait()


def __aiter__(self):
    """Returns the reader itself, for ``async for data, message in reader:``."""
    return self


async def __anext__(self):
    """Awaits the next (data, message) pair; the end of the stream ends the loop.

    Raises:
        StopAsyncIteration: The stream has ended.
    """
    data, message = await self.read_async()
    if data is None and message is None:
        raise StopAsyncIteration
    return data, message


async def __aenter__(self):
    """Returns the reader itself, for ``async with ... as reader:``."""
    return self


async def __aexit__(self, exc_type, exc, traceback):
    """Closes the reader when the ``async with`` block ends, as close() does.

    Args:
        exc_type: The exception type, or None (not looked at).
        exc: The exception, or None (not looked at).
        traceback: The traceback, or None (not looked at).
    """
    self.close()
)";

PyObject* iter_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// The iterator's step as a type slot: a for loop over a reader calls it per
// event, without the binding library's call dispatch.
PyObject* iter_next(PyObject* self) {
    auto* reader = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder().value_ptr<BlockReader>();
    if (reader == nullptr) {
        PyErr_SetString(PyExc_TypeError, "BlockReader has no stream");
        return nullptr;
    }
    try {
        return reader->next();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::translate_exception(std::current_exception());
    }
    return nullptr;
}

}  // namespace

void bind_block_reader(py::module_& m) {
    py::class_<BlockReader> cls(m, "BlockReader", docs::block_reader,
                                py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                                    heap_type->ht_type.tp_iter = &iter_self;
                                    heap_type->ht_type.tp_iternext = &iter_next;
                                }));
    cls.def("read", &BlockReader::read, docs::block_reader_read, py::arg("timeout") = py::none())
        .def("stop", &BlockReader::stop, docs::block_reader_stop)
        .def("close", &BlockReader::close, docs::block_reader_close)
        .def("__enter__", [](py::object self) { return self; }, docs::block_reader_enter)
        .def(
            "__exit__",
            [](BlockReader& reader, const py::object&, const py::object&, const py::object&) { reader.close(); },
            docs::block_reader_exit, py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
            py::pos_only())
        .def("_poll", &BlockReader::poll)
        .def("_wakeup_fd", &BlockReader::wakeup_fd)
        .def("_begin_async_wait", &BlockReader::begin_async_wait)
        .def("_end_async_wait", &BlockReader::end_async_wait);
    py::dict scope;
    py::exec(async_methods, scope);
    for (const char* name : {"read_async", "__aiter__", "__anext__", "__aenter__", "__aexit__"}) {
        py::object function = scope[name];
        function.attr("__qualname__") = std::string("BlockReader.") + name;
        function.attr("__module__") = m.attr("__name__");
        cls.attr(name) = function;
    }
}

}  // namespace pynubo
