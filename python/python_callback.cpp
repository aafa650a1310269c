#include "python_callback.hpp"

#include <dlfcn.h>

#include <atomic>

namespace pynubo {

namespace {

// Closed by the exit hook; never reopened.
std::atomic<bool> gate_closed{false};
// Threads currently between PythonEntry construction and destruction.
std::atomic<int> threads_inside{0};

void leave() noexcept {
    if (threads_inside.fetch_sub(1) == 1 && gate_closed.load()) {
        threads_inside.notify_all();
    }
}

// Runs at interpreter exit, before finalisation, with the lock held: from
// now on consumer threads stay out of Python. Waits, with the lock released,
// for those inside to leave.
void close_gate() {
    gate_closed.store(true);
    py::gil_scoped_release unlocked;
    for (int inside = threads_inside.load(); inside != 0; inside = threads_inside.load()) {
        threads_inside.wait(inside);
    }
}

int this_module_marker;

}  // namespace

void install_exit_gate() {
    py::module_::import("atexit").attr("register")(py::cpp_function(&close_gate));
}

bool python_open() noexcept { return !gate_closed.load() && Py_IsInitialized() && !_Py_IsFinalizing(); }

PythonEntry::PythonEntry() noexcept : entered_(true) {
    threads_inside.fetch_add(1);
    if (!python_open()) {
        leave();
        entered_ = false;
    }
}

PythonEntry::~PythonEntry() {
    if (entered_) {
        leave();
    }
}

PythonCallable::PythonCallable(py::object callable) : callable_(callable.release().ptr()) {}

PythonCallable::PythonCallable(PythonCallable&& other) noexcept
    : callable_(std::exchange(other.callable_, nullptr)),
      thread_state_owner_(other.thread_state_owner_),
      thread_state_kept_(std::exchange(other.thread_state_kept_, false)) {}

PythonCallable::~PythonCallable() {
    if (callable_ == nullptr && !thread_state_kept_) {
        return;
    }
    // Destroyed with the lock held (a stream that never started): plain
    // release. Elsewhere the lock has to be taken, which is only safe while
    // the interpreter is not exiting; afterwards the reference is abandoned.
    if (thread_state_kept_ && std::this_thread::get_id() != thread_state_owner_) {
        thread_state_kept_ = false;  // not ours to delete
    }
    PythonEntry entry;
    if (!entry.entered()) {
        return;
    }
    if (!thread_state_kept_ && PyGILState_Check()) {
        Py_CLEAR(callable_);
        return;
    }
    py::gil_scoped_acquire lock;
    drop(&lock);
}

void PythonCallable::release() {
    PythonEntry entry;
    if (!entry.entered()) {
        return;
    }
    py::gil_scoped_acquire lock;
    drop(&lock);
}

void PythonCallable::drop(py::gil_scoped_acquire* lock) {
    Py_CLEAR(callable_);
    if (thread_state_kept_) {
        // With the count back to one, `lock` deletes the thread state when
        // it goes.
        thread_state_kept_ = false;
        lock->dec_ref();
    }
}

void PythonCallable::keep_thread_state(py::gil_scoped_acquire& lock) {
    if (!thread_state_kept_) {
        lock.inc_ref();
        thread_state_kept_ = true;
        thread_state_owner_ = std::this_thread::get_id();
    }
}

void PythonCallable::call_with_lock(py::handle data, const std::string* message) {
    py::object text;
    if (message != nullptr) {
        text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(message->data(), static_cast<Py_ssize_t>(message->size()), "strict"));
        if (!text) {
            throw py::error_already_set();
        }
    }
    PyObject* args[2] = {data.ptr(), text ? text.ptr() : Py_None};
    PyObject* result = PyObject_Vectorcall(callable_, args, 2, nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(result);
}

std::shared_ptr<void> pin_code(const void* address) {
    Dl_info found{};
    Dl_info ours{};
    if (address == nullptr || dladdr(address, &found) == 0 || found.dli_fname == nullptr ||
        dladdr(&this_module_marker, &ours) == 0 || found.dli_fbase == ours.dli_fbase) {
        return {};
    }
    void* handle = dlopen(found.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return {};
    }
    return std::shared_ptr<void>(handle, [](void* h) { dlclose(h); });
}

const std::shared_ptr<void>& CodePins::pin(nubo::DataStream::ReleaseFunction release) {
    if (release != last_) {
        last_ = release;
        pin_ = pin_code(reinterpret_cast<const void*>(release));
    }
    return pin_;
}

}  // namespace pynubo
