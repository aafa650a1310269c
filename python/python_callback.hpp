// Entering Python from the module's own threads (the stream consumer
// threads): the interpreter lock, one thread state per consumer thread, and
// the gate that keeps those threads out of Python once the interpreter
// begins to exit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <pybind11/pybind11.h>

#include "nubo/data_stream.hpp"

namespace pynubo {

namespace py = pybind11;

// Registers the exit hook that closes the gate. Called once, at import.
void install_exit_gate();

// Whether the module's threads may still enter Python. Any thread.
bool python_open() noexcept;

// A Python callable called from one stream's consumer thread.
//
// Concurrency contract: constructed on a Python thread with the interpreter
// lock held; call() and release() only on the consumer thread, without the
// lock; destroyed on any thread. call() takes the lock for the duration of
// the call; the thread state it needs is made on the first call and kept
// until release() (or destruction on that thread), so that a stream does not
// create and destroy a thread state per event. Once the interpreter begins
// to exit, calls are skipped and the callable is abandoned rather than
// released, since Python can no longer be entered safely.
class PythonCallable {
public:
    explicit PythonCallable(py::object callable);
    PythonCallable(PythonCallable&& other) noexcept;
    PythonCallable& operator=(PythonCallable&&) = delete;
    ~PythonCallable();

    // Calls the callable with (make_data(), message or None). make_data runs
    // with the lock held and returns the first argument; finish runs with the
    // lock still held once the call has returned or raised. A Python
    // exception, from the call or from converting the arguments, comes out as
    // a std::runtime_error with the exception rendered as text (the Python
    // error itself is cleared with the lock held). Returns normally without
    // calling anything when Python is no longer open.
    template <typename MakeData, typename Finish>
    void call(MakeData&& make_data, const std::string* message, Finish&& finish);

    template <typename MakeData>
    void call(MakeData&& make_data, const std::string* message) {
        call(std::forward<MakeData>(make_data), message, [] {});
    }

    // Drops the callable and the thread state, taking the lock. For the
    // consumer thread after the stream's last event.
    void release();

private:
    void call_with_lock(py::handle data, const std::string* message);
    void keep_thread_state(py::gil_scoped_acquire& lock);
    void drop(py::gil_scoped_acquire* lock);

    PyObject* callable_ = nullptr;  // strong reference
    std::thread::id thread_state_owner_{};
    bool thread_state_kept_ = false;
};

// Counts a thread inside Python so that the exit hook can wait for it to
// leave; `entered()` is false once the gate has closed.
class PythonEntry {
public:
    PythonEntry() noexcept;
    ~PythonEntry();
    PythonEntry(const PythonEntry&) = delete;
    PythonEntry& operator=(const PythonEntry&) = delete;
    bool entered() const noexcept { return entered_; }

private:
    bool entered_;
};

template <typename MakeData, typename Finish>
void PythonCallable::call(MakeData&& make_data, const std::string* message, Finish&& finish) {
    PythonEntry entry;
    if (!entry.entered() || callable_ == nullptr) {
        return;
    }
    py::gil_scoped_acquire lock;
    keep_thread_state(lock);
    std::string failure;
    try {
        py::object data = make_data();
        try {
            call_with_lock(data, message);
        } catch (...) {
            finish();
            throw;
        }
        finish();
        return;
    } catch (py::error_already_set& error) {
        // The Python error goes with `error`, here, while the lock is held.
        failure = error.what();
    }
    throw std::runtime_error(failure);
}

// Pins the shared object that holds the code at `address` (a block's release
// function), so that it stays loaded while the returned pointer lives. Empty
// for code that is never unloaded (this module, the executable).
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
