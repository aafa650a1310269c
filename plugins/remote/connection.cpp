/*
 * Opens a ZeroMQ DEALER connection to a server, learns how its handshake went from a socket
 * monitor, and runs numbered request-reply calls on it, each bounded by a deadline. The
 * constructor connects and then blocks in await_handshake until the monitor reports success, a
 * refusal or the deadline. call() serialises callers on a timed mutex, sends and receives without
 * blocking, and waits in wait(), which polls the socket and the monitor's reader together. lost_
 * is the shared state: once close(), a disconnect event or a malformed reply sets it, every later
 * call throws that reason. ClientContext remembers the creating process id, so that a forked child
 * neither uses nor tears down the ZeroMQ objects it inherited.
 */
#include "connection.hpp"

#include <unistd.h>

#include <cerrno>

namespace nubo_remote {

namespace remote = nubo::remote;

namespace {

// These are the only events the monitor reports; await_handshake and note_monitor_events react to
// nothing else.
constexpr int monitored_events = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                                 ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                 ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_DISCONNECTED;

// Rounds up to whole milliseconds, so 0.3 ms left still polls for 1 ms instead of giving up early.
// A passed deadline gives 0, which every caller takes as timed out.
long remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

}  // namespace

std::string in_ms(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + " ms"; }

// The pid is recorded here so that forked() can compare against it later; the context gets one I/O
// thread.
ClientContext::ClientContext() : pid_(::getpid()), context_(std::make_unique<zmq::context_t>(1)) {
    // Closing a socket never waits for what it still holds.
    context_->set(zmq::ctxopt::blocky, 0);
}

ClientContext::~ClientContext() {
    // In a forked child the context is leaked rather than terminated, because terminating it there
    // would hang.
    if (forked()) {
        (void)context_.release();
    }
}

bool ClientContext::forked() const noexcept { return ::getpid() != pid_; }

void ClientContext::check_not_forked() const {
    if (forked()) {
        throw ConnectionError(
            "remote devices made before fork() cannot be used in the child process: load the remote plug-in again "
            "there");
    }
}

Connection::Connection(std::shared_ptr<ClientContext> context, std::string endpoint,
                       const remote::ClientSecurity& security, const std::string& token, Kind kind,
                       std::chrono::milliseconds timeout, Clock::time_point deadline)
    : context_(std::move(context)), endpoint_(std::move(endpoint)), timeout_(timeout) {
    // Refuses to run in a forked child before any socket is made.
    context_->check_not_forked();
    socket_ = std::make_unique<zmq::socket_t>(context_->zmq(), zmq::socket_type::dealer);
    // A little linger: a reply that arrived just before the server closed
    // the connection (the reply to Close) is still delivered; the context's
    // end waits at most this long for a request stuck in a full connection.
    socket_->set(zmq::sockopt::linger, 200);
    // Requests go only to a connection that is up: no request waits in
    // ZeroMQ for a server that is not there.
    socket_->set(zmq::sockopt::immediate, 1);
    // A query socket reconnects every 100 ms, so await_handshake can keep waiting for a server
    // that is not up yet. A session socket gets -1, which turns reconnection off, so a lost
    // session stays lost.
    socket_->set(zmq::sockopt::reconnect_ivl, kind == Kind::query ? 100 : -1);
    remote::set_heartbeat(*socket_, std::chrono::milliseconds(1000), std::chrono::milliseconds(5000));
    remote::apply_client_security(*socket_, security, token);
    // The monitor is attached before connect, so that this connection's CONNECTED and handshake
    // events are not missed.
    monitor_ = std::make_unique<remote::Monitor>(context_->zmq(), *socket_, monitored_events);
    try {
        socket_->connect(endpoint_);
        await_handshake(*monitor_, endpoint_, security, kind == Kind::query, timeout_, deadline);
    } catch (...) {
        // The monitor is stopped while the socket still exists; the member pointers then free both
        // as the exception leaves the constructor.
        monitor_->stop(*socket_);
        throw;
    }
}

Connection::~Connection() {
    // In a forked child the socket and the monitor are leaked, as the context is. Otherwise the
    // monitor is stopped first, and then the socket and the monitor are freed, in that order.
    if (context_->forked()) {
        (void)socket_.release();
        (void)monitor_.release();
        return;
    }
    monitor_->stop(*socket_);
    socket_.reset();
    monitor_.reset();
}

// Drains every pending monitor event and then polls the monitor's reader until the next event or
// the deadline. HANDSHAKE_SUCCEEDED returns. An auth or protocol failure is final in both modes. A
// no-detail failure or a disconnect is final only when not retrying, because a query socket
// reconnects by itself and may still succeed.
void await_handshake(remote::Monitor& monitor, const std::string& endpoint, const remote::ClientSecurity& security,
                     bool retrying, std::chrono::milliseconds timeout, Clock::time_point deadline) {
    // Records whether TCP ever got through, so the timeout message can tell "no server" from "no
    // handshake".
    bool connected = false;
    // Keeps the last no-detail failure's description, so the timeout message can quote it.
    std::string failure;
    for (;;) {
        while (auto event = monitor.next()) {
            switch (event->event) {
                case ZMQ_EVENT_CONNECTED:
                    connected = true;
                    break;
                case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
                    return;
                case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
                    // Only the public key appears in the message; the secret key never does.
                    if (remote::uses_curve(security)) {
                        throw ConnectionError("nubo-server at " + endpoint +
                                              " refused this client's CURVE key " + security.client.public_key +
                                              ": it is not among the server's authorised keys (or the server's "
                                              "public key given here is not the server's)");
                    }
                    throw ConnectionError("nubo-server at " + endpoint + " refused this client's login");
                case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
                    throw ConnectionError(
                        "the handshake with " + endpoint +
                        " failed: the server and this client disagree on security (" +
                        (remote::uses_curve(security) ? std::string("this client uses CURVE; does the server?")
                                                      : std::string("this client does not use CURVE; the server may "
                                                                    "require it: give server_key_file= and "
                                                                    "client_key_file=")) +
                        ", or it is not a nubo-server)");
                case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
                    failure = remote::describe(*event);
                    if (!retrying) {
                        throw ConnectionError("no session with " + endpoint + ": " + failure);
                    }
                    break;
                case ZMQ_EVENT_DISCONNECTED:
                    if (!retrying) {
                        throw ConnectionError("the server closed the session connection " + endpoint +
                                              " during the handshake");
                    }
                    break;
                default:
                    break;
            }
        }
        // Checked after draining, so an event that arrived just before the deadline still counts.
        const long left = remaining_ms(deadline);
        if (left == 0) {
            if (!connected) {
                throw ConnectionError("could not connect to " + endpoint + " within " + in_ms(timeout) +
                                      " (is nubo-server running there, and the endpoint right?)");
            }
            throw ConnectionError(endpoint + " accepted the connection but completed no handshake within " +
                                  in_ms(timeout) + (failure.empty() ? "" : " (" + failure + ")") +
                                  " (is it a nubo-server? does it expect CURVE?)");
        }
        zmq::pollitem_t item{monitor.reader().handle(), 0, ZMQ_POLLIN, 0};
        try {
            zmq::poll(&item, 1, std::chrono::milliseconds(left));
        } catch (const zmq::error_t& error) {
            // A signal that interrupts poll only loops again, and remaining_ms recomputes the time
            // left on the next pass.
            if (error.num() != EINTR) {
                throw;
            }
        }
    }
}

// Runs under call's lock from wait(). Only the first disconnect sets lost_, so a reason already
// recorded by close() or by a malformed reply is kept.
void Connection::note_monitor_events() {
    while (auto event = monitor_->next()) {
        if (event->event == ZMQ_EVENT_DISCONNECTED && lost_.empty()) {
            lost_ = "the connection to nubo-server at " + endpoint_ +
                    " was lost (the server stopped, or freed this device)";
        }
    }
}

void Connection::close(std::string reason) {
    // Takes the same mutex as call, so it blocks until a running call ends; a reason recorded
    // earlier is kept.
    std::lock_guard lock(mutex_);
    if (lost_.empty()) {
        lost_ = std::move(reason);
    }
}

// Watching the monitor as well as the socket lets a lost connection end the wait at once instead
// of at the deadline. Returns when the socket is ready or lost_ has just been set, and throws once
// the deadline has passed.
void Connection::wait(short events, Clock::time_point deadline, const char* what) {
    for (;;) {
        const long left = remaining_ms(deadline);
        if (left == 0) {
            throw ConnectionError(std::string("nubo-server at ") + endpoint_ + " did not answer " + what +
                                  " within " + in_ms(timeout_));
        }
        zmq::pollitem_t items[] = {
            {socket_->handle(), 0, events, 0},
            {monitor_->reader().handle(), 0, ZMQ_POLLIN, 0},
        };
        try {
            zmq::poll(items, 2, std::chrono::milliseconds(left));
        } catch (const zmq::error_t& error) {
            if (error.num() == EINTR) {
                // An interrupted poll retries with the time left recomputed.
                continue;
            }
            throw ConnectionError(std::string("waiting for nubo-server failed: ") + error.what());
        }
        if ((items[0].revents & events) != 0) {
            return;
        }
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            note_monitor_events();
            if (!lost_.empty()) {
                // The caller tries the socket once more: a reply that came
                // before the connection went is still delivered.
                return;
            }
        }
    }
}

Connection::Received Connection::call(const remote::Request& request) {
    // Without an explicit deadline, the wait for the lock, the send and the reply together get
    // timeout_.
    return call(request, Clock::now() + timeout_);
}

Connection::Received Connection::call(const remote::Request& request, Clock::time_point deadline) {
    context_->check_not_forked();
    const char* what = remote::request_name(request.body);
    std::unique_lock lock(mutex_, std::defer_lock);
    // Waiting for the lock uses the same deadline, so a call queued behind a slow one still ends
    // in time.
    if (!lock.try_lock_until(deadline)) {
        throw ConnectionError(std::string("remote device: ") + what + " waited " + in_ms(timeout_) +
                              " for another call on the same device to finish");
    }
    // A lost connection fails at once, before anything is sent.
    if (!lost_.empty()) {
        throw ConnectionError(lost_);
    }

    // The caller's request is copied and numbered here, so ids are per connection and rise by one:
    // the first call sends id 1, the second id 2.
    remote::Request numbered = request;
    numbered.id = ++next_id_;
    zmq::message_t out(remote::encoded_size(numbered));
    remote::encode(numbered, {out.data<std::uint8_t>(), out.size()});
    try {
        // With immediate set, the send fails while no connection is ready. dontwait makes it
        // return empty instead of blocking, and wait() then waits for room or for a loss, after
        // which the loop tries once more before throwing lost_.
        while (!socket_->send(out, zmq::send_flags::dontwait)) {
            if (!lost_.empty()) {
                throw ConnectionError(lost_);
            }
            wait(ZMQ_POLLOUT, deadline, what);
        }
        for (;;) {
            // Each reply gets its own heap message, because Received hands it out as the owner of
            // the bytes the decoded reply views.
            auto message = std::make_unique<zmq::message_t>();
            if (!socket_->recv(*message, zmq::recv_flags::dontwait)) {
                if (!lost_.empty()) {
                    throw ConnectionError(lost_);
                }
                wait(ZMQ_POLLIN, deadline, what);
                continue;
            }
            bool extra = false;
            // A multipart reply is read to its last frame, so the next recv starts at a fresh
            // message, and it is then rejected as malformed.
            while (message->more()) {
                zmq::message_t rest;
                (void)socket_->recv(rest, zmq::recv_flags::none);
                extra = true;
                *message = std::move(rest);
            }
            remote::Reply reply;
            try {
                if (extra) {
                    throw remote::CodecError("a reply must be one frame");
                }
                reply = remote::decode_reply({message->data<std::uint8_t>(), message->size()});
            } catch (const remote::CodecError& error) {
                // A malformed reply poisons the connection: this call and every later one fail
                // with the same reason.
                lost_ = std::string("nubo-server at ") + endpoint_ + " sent a malformed reply (" + error.what() + ")";
                throw ConnectionError(lost_);
            }
            // A reply with another id belongs to an earlier call that gave up. For example, if
            // call 3 timed out, call 4 may first read reply 3, drop it, and keep reading within
            // its own deadline.
            if (reply.id != numbered.id) {
                // The late reply to a call that gave up waiting.
                continue;
            }
            return {std::move(message), std::move(reply)};
        }
    } catch (const zmq::error_t& error) {
        // ZeroMQ errors from send or recv become ConnectionError, naming the request.
        throw ConnectionError(std::string("remote device: ") + what + " failed: " + error.what());
    }
}

}  // namespace nubo_remote
