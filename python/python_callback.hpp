// Entering Python from the module's own threads (the stream consumer
// threads): the interpreter lock held across a run of events, one thread
// state per consumer thread, the gate that keeps those threads out of
// Python once the interpreter begins to exit, and leaving the lock on a
// Python thread in a way that survives interpreter exit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "nubo/data_stream.hpp"

namespace pynubo {

namespace py = pybind11;

// Registers the exit hook that closes the gate, and what a child made by
// fork() needs. Called once, at import.
void install_exit_gate();

// Whether the module's threads may still enter Python. Any thread.
bool python_open() noexcept;

// Counts the fork() calls on the way to this process: objects that own
// threads record it, and in a child (where those threads do not exist) they
// neither wait for nor call into them. Any thread.
unsigned fork_generation() noexcept;

// Parks the calling thread for good. For a thread that would otherwise take
// the interpreter lock back while the interpreter finalises: only daemon
// threads run then, and the process is about to end.
[[noreturn]] void park_forever() noexcept;

// Runs `operation` with the interpreter lock released; for Python threads.
// The lock is taken back in ordinary code, never in a destructor: a thread
// that takes the lock back while the interpreter finalises is ended by the
// interpreter through a forced unwind, and one that starts inside a
// destructor ends the whole process. Once finalisation has begun the thread
// does not take the lock back at all (see park_forever).
template <typename Operation>
std::invoke_result_t<Operation&> without_gil(Operation&& operation) {
    using Result = std::invoke_result_t<Operation&>;
    PyThreadState* state = PyEval_SaveThread();
    auto take_back = [state] {
        if (_Py_IsFinalizing()) {
            park_forever();
        }
        PyEval_RestoreThread(state);
    };
    if constexpr (std::is_void_v<Result>) {
        try {
            operation();
        } catch (...) {
            take_back();
            throw;
        }
        take_back();
    } else {
        std::optional<Result> result;
        try {
            result.emplace(operation());
        } catch (...) {
            take_back();
            throw;
        }
        take_back();
        return std::move(*result);
    }
}

// The Python callable of one stream, where the garbage collector can see it:
// shared by the stream's consumer (which calls it) and the DataStream object
// (which reports it to the collector). Read and written with the
// interpreter lock held only.
struct CallbackSlot {
    PyObject* callable = nullptr;  // strong reference, or null once released
    // Set when the DataStream object goes (or is collected): from then on
    // nothing more is delivered, not even the end.
    bool closed = false;
};

// A Python callable called from one stream's consumer thread.
//
// Concurrency contract: constructed on a Python thread with the interpreter
// lock held; call() and release() only on the consumer thread, without the
// lock or within a run (see RunLock); destroyed on any thread. Calls take
// the lock through RunLock, which keeps it across a run of events. Once the
// interpreter begins to exit, calls are skipped and the callable is
// abandoned rather than released, since Python can no longer be entered
// safely.
class PythonCallable {
public:
    PythonCallable(py::object callable, std::shared_ptr<void> code_pin);
    PythonCallable(PythonCallable&& other) noexcept = default;
    PythonCallable& operator=(PythonCallable&&) = delete;
    ~PythonCallable();

    // The slot through which the DataStream object shows the callable to
    // the garbage collector.
    const std::shared_ptr<CallbackSlot>& slot() const noexcept { return slot_; }

    // Calls the callable with (make_data(), message or None). make_data runs
    // with the lock held and returns the first argument; finish runs with the
    // lock still held once the call has returned or raised. A Python
    // exception, from the call or from converting the arguments, and any
    // other exception are logged as "Error in callback: {}" with the lock
    // held; nothing is thrown. Returns without calling anything when Python
    // is no longer open.
    template <typename MakeData, typename Finish>
    void call(MakeData&& make_data, const std::string* message, Finish&& finish) noexcept;

    template <typename MakeData>
    void call(MakeData&& make_data, const std::string* message) noexcept {
        call(std::forward<MakeData>(make_data), message, [] {});
    }

    // Drops the callable and the consumer thread's thread state, taking the
    // lock. For the consumer thread after the stream's last event.
    void release() noexcept;

private:
    void call_with_lock(py::handle data, const std::string* message);
    static void report_failure(const char* what) noexcept;

    std::shared_ptr<CallbackSlot> slot_;
    // Keeps the code of the device that feeds the stream loaded while the
    // consumer may still release blocks it made (the queue is emptied
    // before the consumer callback, and this with it, goes).
    std::shared_ptr<void> code_pin_;
};

// The interpreter lock as one consumer thread holds it: taken for the first
// event of a run, kept while more events follow at once, and given up when
// the queue runs dry (the queue's idle hook), when the run has lasted long
// enough that other Python threads should have their turn, or when the
// thread ends. The thread state is made on the first take and kept until
// the stream's end. Consumer threads only; the state is per thread.
class RunLock {
public:
    // Holds the lock for one more event. False, with nothing held, once the
    // interpreter has begun to exit.
    static bool enter() noexcept;
    // Gives the lock up if held. Never blocks.
    static void leave() noexcept;
    // With the lock held, runs `drop` and then deletes the thread state.
    // When the lock can no longer be taken, abandons both.
    template <typename Drop>
    static void finish(Drop&& drop) noexcept;

    static bool held() noexcept;

private:
    static bool take_for_finish() noexcept;
    static void end_thread_state() noexcept;
};

template <typename Drop>
void RunLock::finish(Drop&& drop) noexcept {
    if (!take_for_finish()) {
        return;
    }
    drop();
    end_thread_state();
}

template <typename MakeData, typename Finish>
void PythonCallable::call(MakeData&& make_data, const std::string* message, Finish&& finish) noexcept {
    if (!RunLock::enter() || slot_->callable == nullptr || slot_->closed) {
        return;
    }
    try {
        py::object data = make_data();
        try {
            call_with_lock(data, message);
        } catch (...) {
            finish();
            throw;
        }
        finish();
    } catch (py::error_already_set& error) {
        // Rendered (type, message, traceback) and cleared here, with the
        // lock held.
        report_failure(error.what());
    } catch (const std::exception& error) {
        report_failure(error.what());
    } catch (...) {
        report_failure("unknown exception");
    }
}

// Pins the shared object that holds the code at `address` (a block's release
// function, a device's virtual table), so that it stays loaded while the
// returned pointer lives. Empty for code that is never unloaded (this
// module, the executable).
std::shared_ptr<void> pin_code(const void* address);

// Caches the pin of the last release function seen on one stream.
class CodePins {
public:
    const std::shared_ptr<void>& pin(nubo::DataStream::ReleaseFunction release);

private:
    nubo::DataStream::ReleaseFunction last_ = nullptr;
    std::shared_ptr<void> pin_;
};

}  // namespace pynubo
