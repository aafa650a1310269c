// Where the module's error reports go: the reports of a stream callback that
// raised ("Error in callback: ..."). By default they are written to standard
// error through a logger of the module's own, never to standard output,
// where a program's data may go. Once the program has created the logger
// "pynubo_device" of Python's logging (nubo.route_errors_to_logging() does),
// they go there instead, at level ERROR. Each report goes exactly one way.
#pragma once

#include <string>

namespace pynubo {

// The name of the Python logger that takes the reports once it exists.
inline constexpr const char* python_logger_name = "pynubo_device";

// Sends one report: to Python's logging when the `logging` module is loaded
// and a Logger named "pynubo_device" exists in its registry (a placeholder
// made for a child logger does not count), else to standard error. A report
// that Python's logging refuses with an exception goes to standard error.
//
// Concurrency contract: call with the interpreter lock held, at a time when
// Python may still be entered (inside the exit gate). Never throws.
void log_error(const std::string& text) noexcept;

// Writes one report to standard error, without Python. Any thread, no lock;
// the logger behind it is never destroyed, so this works up to the last
// moment of the process. Never throws.
void log_error_to_stderr(const std::string& text) noexcept;

}  // namespace pynubo
