// nubo_bench_reference: what the binding library and the interpreter cost
// by themselves for the calls and deliveries that pynubo_device makes,
// measured in the same process and run as pynubo_device, so that its
// figures can be judged on any machine. Built for the benchmarks only.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

// A device-like interface with one virtual register read.
class Registers {
public:
    virtual ~Registers() = default;
    virtual std::optional<unsigned> get_register_sync(unsigned addr) = 0;
};

class PlainRegisters final : public Registers {
public:
    std::optional<unsigned> get_register_sync(unsigned addr) override { return addr & 0xff; }
};

// A record exporting some bytes, made into a Python object the generic way.
struct Block {
    std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

// The per-event floor: a C++ thread with a kept thread state delivers
// `events` events to `callback`, each under its own hold of the
// interpreter lock, each as a new Block object made through the binding
// library's generic cast, the message None. Returns the seconds the thread
// spent delivering. The caller's thread waits with the lock released.
double per_event_floor(py::object callback, std::uint64_t events, std::uint64_t size) {
    std::vector<std::uint8_t> bytes(size);
    PyObject* target = callback.ptr();
    double seconds = 0;
    bool failed = false;
    {
        py::gil_scoped_release released;
        std::thread deliverer([&] {
            {
                py::gil_scoped_acquire first;
                first.inc_ref();  // the thread state outlives each hold
            }
            const auto began = std::chrono::steady_clock::now();
            for (std::uint64_t i = 0; i < events && !failed; ++i) {
                py::gil_scoped_acquire lock;
                py::object block = py::cast(std::make_unique<Block>(Block{bytes.data(), size}));
                PyObject* args[2] = {block.ptr(), Py_None};
                PyObject* result = PyObject_Vectorcall(target, args, 2, nullptr);
                if (result == nullptr) {
                    PyErr_Print();
                    failed = true;
                }
                Py_XDECREF(result);
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            py::gil_scoped_acquire last;
            last.dec_ref();  // the thread state goes with this hold
        });
        deliverer.join();
    }
    if (failed) {
        throw std::runtime_error("the callback raised");
    }
    return seconds;
}

// Wake-up latency of a thread sleeping on the same kind of queue a blocking
// stream waits on: a producer thread pushes its clock reading `events` times
// at `rate` per second; a consumer thread blocked in the queue's wait notes
// how long each took to reach it. Nanoseconds, in push order.
std::vector<std::int64_t> queue_wake_latencies(std::uint64_t events, std::uint64_t rate) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::int64_t> latencies;
    latencies.reserve(events);
    {
        py::gil_scoped_release released;
        moodycamel::BlockingReaderWriterQueue<std::int64_t> queue(1024);
        std::thread consumer([&] {
            for (std::uint64_t i = 0; i < events; ++i) {
                std::int64_t pushed = 0;
                queue.wait_dequeue(pushed);
                latencies.push_back(Clock::now().time_since_epoch().count() - pushed);
            }
        });
        const auto start = Clock::now();
        for (std::uint64_t i = 0; i < events; ++i) {
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1000000000 / rate));
            queue.enqueue(Clock::now().time_since_epoch().count());
        }
        consumer.join();
    }
    return latencies;
}

}  // namespace

PYBIND11_MODULE(nubo_bench_reference, m) {
    m.doc() = "Reference measurements for the pynubo_device benchmarks.";
#if defined(__clang__)
    m.attr("compiler") = "clang " __clang_version__;
#elif defined(__GNUC__)
    m.attr("compiler") = "g++ " __VERSION__;
#endif

    py::class_<Registers>(m, "Registers")
        .def("get_register_sync", &Registers::get_register_sync, "A bare bound virtual call returning an optional.");
    m.def("make_registers", [] { return std::unique_ptr<Registers>(new PlainRegisters); });

    py::class_<Block>(m, "Block", py::buffer_protocol()).def_buffer([](Block& block) {
        return py::buffer_info(block.data, 1, "B", 1, {static_cast<py::ssize_t>(block.size)}, {1}, false);
    });

    m.def("queue_wake_latencies", &queue_wake_latencies, py::arg("events"), py::arg("rate"),
          "Nanoseconds from push to a blocked consumer's wake-up on the stream queue's kind of queue.");
    m.def("per_event_floor", &per_event_floor, py::arg("callback"), py::arg("events"), py::arg("size") = 64,
          "Delivers `events` blocks from a C++ thread, taking the lock per event; returns the seconds taken.");
}
