#include "python_callback.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "error_log.hpp"

#include "nubo/stream_queue.hpp"

namespace pynubo {

namespace {

// Closed by the exit hook; never reopened.
std::atomic<bool> gate_closed{false};
// Threads currently counted inside Python by the gate.
std::atomic<int> threads_inside{0};
std::atomic<unsigned> forks{0};

void leave_gate() noexcept {
    if (threads_inside.fetch_sub(1) == 1 && gate_closed.load()) {
        threads_inside.notify_all();
    }
}

// Counts the calling thread inside Python; false (not counted) once the
// gate is closed.
bool enter_gate() noexcept {
    threads_inside.fetch_add(1);
    if (!python_open()) {
        leave_gate();
        return false;
    }
    return true;
}

// Runs at interpreter exit, before finalisation, with the lock held: from
// now on consumer threads stay out of Python. Waits, with the lock released,
// for those inside to leave (a run of events ends within its bounds).
void close_gate() {
    gate_closed.store(true);
    py::gil_scoped_release unlocked;
    for (int inside = threads_inside.load(); inside != 0; inside = threads_inside.load()) {
        threads_inside.wait(inside);
    }
}

// In a child made by fork(), only the forking thread exists: no other
// thread is inside Python, and the parent's consumer and producer threads
// are gone.
void after_fork_in_child() noexcept {
    threads_inside.store(0);
    forks.fetch_add(1);
}

int this_module_marker;

// A run of events under one hold of the lock ends after this many events or
// this long, whichever comes first.
constexpr unsigned max_run_events = 2048;
constexpr auto max_run_time = std::chrono::microseconds(500);
// While another Python thread is busy, it holds the lock for its switch
// interval (5 ms) between two of our runs; a shorter run then keeps its
// share of the processor near what it gets alone.
constexpr auto max_contended_run_time = std::chrono::microseconds(150);

// Giving the lock up between two runs is not enough for a thread waiting
// for it: taking it straight back wins the race again and again, and the
// waiter, seeing the lock change hands, never asks for its turn. So the
// consumer pauses before taking it back: after every run while another
// thread has been seen to take the lock in such a pause (it then waits for
// the lock as long as that thread holds it), and otherwise after every
// eighth run, to find out. An uncontended stream loses well under 1 % to
// this; a busy Python thread keeps most of its time.
constexpr auto handover_pause = std::chrono::microseconds(30);
constexpr unsigned runs_between_probes = 8;
// A take of the lock that waited this long found it held by another thread.
constexpr auto contended_take = std::chrono::microseconds(1000);

struct RunState {
    std::optional<py::gil_scoped_acquire> lock;
    bool counted = false;      // inside the gate
    bool state_kept = false;   // the thread state outlives each hold
    unsigned events = 0;
    std::chrono::steady_clock::time_point began{};
    bool contended = false;    // another thread took the lock in the last pause
    unsigned runs = 0;         // since the last pause
};

thread_local RunState run_state;

}  // namespace

void install_exit_gate() {
    // The logging module's own exit hook must run after ours, so that a
    // report made by a stream thread before the gate closes still finds its
    // handlers: atexit runs the last registered first.
    py::module_::import("logging");
    py::module_::import("atexit").attr("register")(py::cpp_function(&close_gate));
    pthread_atfork(nullptr, nullptr, &after_fork_in_child);
}

bool python_open() noexcept { return !gate_closed.load() && Py_IsInitialized() && !_Py_IsFinalizing(); }

unsigned fork_generation() noexcept { return forks.load(); }

void park_forever() noexcept {
    for (;;) {
        pause();
    }
}

bool RunLock::held() noexcept { return run_state.lock.has_value(); }

bool RunLock::enter() noexcept {
    RunState& run = run_state;
    bool handing_over = false;
    if (run.lock) {
        ++run.events;
        if (run.events < max_run_events &&
            ((run.events & 15) != 0 ||
             std::chrono::steady_clock::now() - run.began < (run.contended ? max_contended_run_time : max_run_time))) {
            return true;
        }
        leave();  // the run is over: other Python threads' turn
        if (run.contended || ++run.runs >= runs_between_probes) {
            run.runs = 0;
            std::this_thread::sleep_for(handover_pause);
            handing_over = true;
        }
    }
    if (!enter_gate()) {
        return false;
    }
    run.counted = true;
    const auto asked = std::chrono::steady_clock::now();
    run.lock.emplace();
    run.began = std::chrono::steady_clock::now();
    if (handing_over) {
        run.contended = run.began - asked >= contended_take;
    }
    if (!run.state_kept) {
        run.lock->inc_ref();
        run.state_kept = true;
    }
    run.events = 0;
    return true;
}

void RunLock::leave() noexcept {
    RunState& run = run_state;
    run.lock.reset();
    if (run.counted) {
        run.counted = false;
        leave_gate();
    }
}

bool RunLock::take_for_finish() noexcept {
    RunState& run = run_state;
    if (run.lock) {
        return true;
    }
    if (!enter_gate()) {
        run.state_kept = false;  // abandoned: Python can no longer be entered
        return false;
    }
    run.counted = true;
    run.lock.emplace();
    return true;
}

void RunLock::end_thread_state() noexcept {
    RunState& run = run_state;
    if (run.state_kept) {
        // With the count back to one, the lock deletes the thread state
        // when it goes.
        run.state_kept = false;
        run.lock->dec_ref();
    }
    leave();
}

PythonCallable::PythonCallable(py::object callable, std::shared_ptr<void> code_pin)
    : slot_(std::make_shared<CallbackSlot>(CallbackSlot{callable.release().ptr()})), code_pin_(std::move(code_pin)) {}

PythonCallable::~PythonCallable() {
    if (!slot_ || slot_->callable == nullptr) {
        return;
    }
    if (nubo::DataStream::detail::on_consumer_thread) {
        // The stream ended without its last event (a stop request): drop
        // the callable and the thread state this thread kept.
        release();
    } else if (python_open() && PyGILState_Check()) {
        // A stream that never started.
        Py_CLEAR(slot_->callable);
    } else if (enter_gate()) {
        {
            py::gil_scoped_acquire lock;
            Py_CLEAR(slot_->callable);
        }
        leave_gate();
    }
    // Otherwise Python is closing: the reference is abandoned.
}

void PythonCallable::release() noexcept {
    RunLock::finish([this] { Py_CLEAR(slot_->callable); });
}

void PythonCallable::report_failure(const char* what) noexcept {
    try {
        log_error(std::string("Error in callback: ") + what);
    } catch (...) {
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
    PyObject* result = PyObject_Vectorcall(slot_->callable, args, 2, nullptr);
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
