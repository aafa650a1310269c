// ZeroMQ pieces shared by nubo-server and the remote plug-in: endpoints,
// socket monitors, wake-up descriptors and the security settings of sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zmq.hpp>

#include "keys.hpp"

namespace nubo::remote {

// The server's port unless told otherwise.
inline constexpr std::uint16_t default_port = 7470;
inline constexpr std::string_view default_endpoint = "tcp://127.0.0.1:7470";

// A ZeroMQ endpoint of the transports the server and plug-in use:
// tcp://HOST:PORT (HOST a name, an address, [IPv6] or *; PORT a number or *)
// and ipc://PATH.
struct Endpoint {
    std::string transport;  // "tcp" or "ipc"
    std::string host;       // tcp: the host as written (IPv6 without brackets); ipc: the path
    std::string port;       // tcp only

    std::string text() const;
};

// Throws std::invalid_argument with the reason.
Endpoint parse_endpoint(std::string_view text);

// Whether only this host can reach the endpoint: ipc, or tcp on 127.0.0.0/8,
// ::1, localhost or the loopback interface lo.
bool is_loopback(const Endpoint& endpoint);

// `endpoint` with its port replaced (tcp), for sockets on the same host.
std::string with_port(const Endpoint& endpoint, std::string_view port);

// The port of a tcp endpoint as ZeroMQ reports a bound one; empty otherwise.
std::string port_of(std::string_view endpoint);

// One request read from a ROUTER socket: the peer's routing id and the
// request's frame. `extra` tells that more frames followed; they were read
// and dropped (a request is one frame).
struct RoutedRequest {
    zmq::message_t routing;
    zmq::message_t frame;
    bool extra = false;
};

// Reads one request, without waiting for its first frame: empty when none
// is waiting or its frames end early.
std::optional<RoutedRequest> receive_request(zmq::socket_t& socket);

// One event of a socket monitor.
struct MonitorEvent {
    std::uint16_t event = 0;
    std::uint32_t value = 0;
};

// Words for an event, for messages.
std::string describe(const MonitorEvent& event);

// Reads the events of one socket.
//
// Concurrency contract: attach() and stop() on the thread that owns the
// monitored socket; next() and the reader on one thread at a time.
// Lifetime: stop() (or closing the monitored socket after stop()) must come
// before the Monitor is destroyed, because ZeroMQ blocks when it cannot
// deliver an event; the reader keeps no bound, so delivery never waits for
// the reader to catch up.
class Monitor {
public:
    Monitor(zmq::context_t& context, zmq::socket_t& target, int events);
    ~Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Ends monitoring of `target` (the socket given to the constructor).
    // Idempotent.
    void stop(zmq::socket_t& target) noexcept;

    // The next waiting event, without waiting.
    std::optional<MonitorEvent> next();

    zmq::socket_t& reader() noexcept { return reader_; }

private:
    zmq::socket_t reader_;
    bool stopped_ = false;
};

// An eventfd for waking a thread that waits in zmq::poll.
class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    // Any thread. Never blocks.
    void notify() noexcept;
    // Clears pending notifications. The waiting thread.
    void drain() noexcept;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// What a client proves to the server: CURVE (server_key not empty) or, on
// session and stream sockets without CURVE, the session's token.
struct ClientSecurity {
    std::string server_key;  // Z85; empty: no CURVE
    KeyPair client;
};

bool uses_curve(const ClientSecurity& security) noexcept;

// Settings of client sockets: CURVE when configured, otherwise a PLAIN
// login with `token` when it is not empty, otherwise none.
void apply_client_security(zmq::socket_t& socket, const ClientSecurity& security, std::string_view token);

// Settings of server sockets: a CURVE server with `keys` when they are set,
// otherwise a PLAIN server when `plain` holds, otherwise none; `domain`
// names the socket to the authenticator (empty: no authentication).
void apply_server_security(zmq::socket_t& socket, const KeyPair* keys, bool plain, const std::string& domain);

// ZeroMQ's own keep-alive: a ping every `interval`, and the connection is
// dropped when nothing arrives within `timeout` of a ping.
void set_heartbeat(zmq::socket_t& socket, std::chrono::milliseconds interval, std::chrono::milliseconds timeout);

// The user name of PLAIN logins.
inline constexpr std::string_view plain_user = "nubo";

// A random token of 32 hex digits from the kernel's generator.
std::string random_token();

}  // namespace nubo::remote
