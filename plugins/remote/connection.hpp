// The client's ZeroMQ side: the context shared by one manager's devices and
// streams, and the request-reply connection of a device (or of a query to
// the server's main socket), in which every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <zmq.hpp>

#include "codec.hpp"
#include "net.hpp"

namespace nubo_remote {

using Clock = std::chrono::steady_clock;

// Trouble with the server rather than with the device: no connection, no
// answer in time, a refused handshake, a lost connection. The binding
// raises it as RuntimeError.
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The ZeroMQ context of one manager, shared by everything made from it.
//
// Concurrency contract: any thread. In a process forked after the context
// was made, ZeroMQ's threads do not exist: forked() tells, calls refuse to
// run there (check_not_forked throws), and destructors leave ZeroMQ's
// objects alone (a child that tried to close them would hang).
class ClientContext {
public:
    ClientContext();
    ~ClientContext();
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    zmq::context_t& zmq() noexcept { return *context_; }
    bool forked() const noexcept;
    void check_not_forked() const;

private:
    pid_t pid_;
    std::unique_ptr<zmq::context_t> context_;
};

// One DEALER connection to a server socket.
//
// Concurrency contract: call() from any thread; calls are serialised (a
// call waits for the one before it, within its own deadline). Constructing
// connects and waits for ZeroMQ's handshake, so that a refused key or a
// server that does not answer is reported at once and clearly. Once the
// connection is lost (the server went away, or the device was closed) every
// call fails at once with the reason.
class Connection {
public:
    enum class Kind {
        query,    // the server's main socket: keeps trying to connect until the deadline
        session,  // a device session: connects once, and a loss is final
    };

    struct Received {
        std::unique_ptr<zmq::message_t> message;  // holds the bytes `reply` views
        nubo::remote::Reply reply;
    };

    Connection(std::shared_ptr<ClientContext> context, std::string endpoint,
               const nubo::remote::ClientSecurity& security, const std::string& token, Kind kind,
               std::chrono::milliseconds timeout, Clock::time_point deadline);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends `request` (its id is set here) and waits for its reply until
    // `deadline` (default: now + timeout). Throws ConnectionError.
    Received call(const nubo::remote::Request& request);
    Received call(const nubo::remote::Request& request, Clock::time_point deadline);

    // Marks the connection as finished: later calls fail with `reason`.
    void close(std::string reason);

    const std::string& endpoint() const noexcept { return endpoint_; }
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    const std::shared_ptr<ClientContext>& context() const noexcept { return context_; }

private:
    void wait(short events, Clock::time_point deadline, const char* what);
    void note_monitor_events();

    std::shared_ptr<ClientContext> context_;  // first: goes last
    std::string endpoint_;
    std::chrono::milliseconds timeout_;
    std::timed_mutex mutex_;
    std::unique_ptr<zmq::socket_t> socket_;
    std::unique_ptr<nubo::remote::Monitor> monitor_;
    std::uint64_t next_id_ = 0;
    std::string lost_;  // why calls fail, once they do
};

// Waits until the monitored socket has completed ZeroMQ's handshake with
// the server at `endpoint`, or throws ConnectionError saying why not
// (refused key, security mismatch, no server, deadline passed). With
// `retrying`, a failed attempt is not final while ZeroMQ tries again.
void await_handshake(nubo::remote::Monitor& monitor, const std::string& endpoint,
                     const nubo::remote::ClientSecurity& security, bool retrying, std::chrono::milliseconds timeout,
                     Clock::time_point deadline);

// Milliseconds in words for messages, as "5000 ms".
std::string in_ms(std::chrono::milliseconds duration);

}  // namespace nubo_remote
