/*
 * Helpers for the ZeroMQ side of the remote link. Endpoint text is parsed into transport, host and
 * port, rebuilt, and classified as loopback or not. receive_request reads one routed request
 * without blocking and discards extra frames. Monitor relays a socket's events through an inproc
 * pair socket and decodes them for logs. WakeFd wraps a nonblocking eventfd so one thread can wake
 * another's poll. The remaining functions set CURVE, PLAIN or heartbeat options and make random
 * hex tokens.
 */
#include "net.hpp"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace nubo::remote {

namespace {

// An empty part fails, which rejects texts such as "127..0.1" or a trailing dot.
bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `host` is a dotted IPv4 address in 127.0.0.0/8.
bool is_ipv4_loopback(std::string_view host) {
    int parts = 0;
    std::size_t pos = 0;
    std::string_view first;
    while (pos <= host.size()) {
        const auto dot = host.find('.', pos);
        const auto part = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // The three-digit cap comes before stoi, so long digit runs cannot make stoi throw
        // out_of_range.
        if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) {
            return false;
        }
        if (parts == 0) {
            first = part;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            break;
        }
        pos = dot + 1;
    }
    return parts == 4 && std::stoi(std::string(first)) == 127;
}

}  // namespace

std::string Endpoint::text() const {
    if (transport == "ipc") {
        return "ipc://" + host;
    }
    const bool v6 = host.find(':') != std::string::npos;
    return "tcp://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

Endpoint parse_endpoint(std::string_view text) {
    const auto scheme = text.find("://");
    if (scheme == std::string_view::npos) {
        throw std::invalid_argument("endpoint \"" + std::string(text) +
                                    "\" has no transport (write tcp://HOST:PORT or ipc://PATH)");
    }
    Endpoint endpoint;
    endpoint.transport = std::string(text.substr(0, scheme));
    const std::string_view rest = text.substr(scheme + 3);
    // An ipc path is kept exactly as written and has no port.
    if (endpoint.transport == "ipc") {
        if (rest.empty()) {
            throw std::invalid_argument("endpoint \"" + std::string(text) + "\" has no path");
        }
        endpoint.host = std::string(rest);
        return endpoint;
    }
    if (endpoint.transport != "tcp") {
        throw std::invalid_argument("endpoint \"" + std::string(text) + "\": transport \"" + endpoint.transport +
                                    "\" is not supported (use tcp:// or ipc://)");
    }
    // The last colon is used so a bracketed IPv6 host keeps its own colons; colon 0 means the host
    // is empty.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        throw std::invalid_argument("endpoint \"" + std::string(text) + "\" has no port (write tcp://HOST:PORT)");
    }
    std::string_view host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    // An IPv6 host must be bracketed, because without brackets its last colon would be read as the
    // port separator.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        throw std::invalid_argument("endpoint \"" + std::string(text) +
                                    "\": write an IPv6 address in brackets, as tcp://[::1]:PORT");
    }
    if (host.empty() || host.find_first_of("/ \t;") != std::string_view::npos) {
        throw std::invalid_argument("endpoint \"" + std::string(text) + "\" has no valid host");
    }
    if (!(port == "*" || (all_digits(port) && port.size() <= 5 && std::stoi(std::string(port)) <= 65535))) {
        throw std::invalid_argument("endpoint \"" + std::string(text) + "\": port \"" + std::string(port) +
                                    "\" is not a number from 0 to 65535");
    }
    endpoint.host = std::string(host);
    endpoint.port = std::string(port);
    return endpoint;
}

bool is_loopback(const Endpoint& endpoint) {
    if (endpoint.transport == "ipc") {
        return true;
    }
    const std::string& host = endpoint.host;
    return host == "localhost" || host == "lo" || host == "::1" || is_ipv4_loopback(host);
}

std::string with_port(const Endpoint& endpoint, std::string_view port) {
    Endpoint copy = endpoint;
    copy.port = std::string(port);
    return copy.text();
}

std::string port_of(std::string_view endpoint) {
    if (endpoint.substr(0, 6) != "tcp://") {
        return {};
    }
    const auto colon = endpoint.rfind(':');
    const auto port = endpoint.substr(colon + 1);
    return all_digits(port) ? std::string(port) : std::string();
}

// The first receive does not block, so nullopt means nothing is waiting. A message whose routing
// frame has no following frame is dropped. Frames after the request frame are read and discarded
// so the next call starts on a new message; extra records that they existed.
std::optional<RoutedRequest> receive_request(zmq::socket_t& socket) {
    RoutedRequest request;
    if (!socket.recv(request.routing, zmq::recv_flags::dontwait)) {
        return std::nullopt;
    }
    if (!request.routing.more() || !socket.recv(request.frame, zmq::recv_flags::none)) {
        return std::nullopt;
    }
    for (bool more = request.frame.more(); more;) {
        zmq::message_t rest;
        if (!socket.recv(rest, zmq::recv_flags::none)) {
            break;
        }
        request.extra = true;
        more = rest.more();
    }
    return request;
}

std::string describe(const MonitorEvent& event) {
    switch (event.event) {
        case ZMQ_EVENT_CONNECTED:
            return "connected";
        case ZMQ_EVENT_CONNECT_DELAYED:
            return "connection pending";
        case ZMQ_EVENT_CONNECT_RETRIED:
            return "connection retried";
        case ZMQ_EVENT_DISCONNECTED:
            return "disconnected";
        case ZMQ_EVENT_CLOSED:
            return "closed";
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            return "handshake succeeded";
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
            // For an authentication failure the value is the ZAP status code.
            return "refused by the server's authentication (status " + std::to_string(event.value) + ")";
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
            return "handshake failed: the two sides disagree on the protocol or the security mechanism "
                   "(ZeroMQ protocol error 0x" +
                   [&] {
                       char hex[16];
                       // Protocol error codes are printed in hexadecimal.
                       std::snprintf(hex, sizeof hex, "%x", event.value);
                       return std::string(hex);
                   }() +
                   ")";
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
            // Here the value is an errno code.
            return std::string("handshake failed: ") + std::strerror(static_cast<int>(event.value));
        default:
            return "event " + std::to_string(event.event);
    }
}

// The inproc address joins the process id and a process-wide counter, so two monitors never share
// one.
Monitor::Monitor(zmq::context_t& context, zmq::socket_t& target, int events) : reader_(context, zmq::socket_type::pair) {
    static std::atomic<std::uint64_t> counter{0};
    const std::string address = "inproc://nubo-monitor-" + std::to_string(::getpid()) + "-" +
                                std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    // No bound on waiting events: ZeroMQ would block the socket's I/O when
    // this reader falls behind.
    reader_.set(zmq::sockopt::rcvhwm, 0);
    // Linger 0 keeps closing the reader from waiting on queued messages.
    reader_.set(zmq::sockopt::sndhwm, 0);
    reader_.set(zmq::sockopt::linger, 0);
    // The monitor must be registered first, because it binds the address that the reader then
    // connects to. If connect fails, monitoring is turned off again.
    if (zmq_socket_monitor(target.handle(), address.c_str(), events) != 0) {
        throw zmq::error_t();
    }
    try {
        reader_.connect(address);
    } catch (...) {
        zmq_socket_monitor(target.handle(), nullptr, 0);
        throw;
    }
}

// Safe to call more than once through stopped_; target must be the socket given to the
// constructor.
void Monitor::stop(zmq::socket_t& target) noexcept {
    if (!stopped_) {
        stopped_ = true;
        zmq_socket_monitor(target.handle(), nullptr, 0);
    }
}

// Returns nullopt at once when no event is waiting.
std::optional<MonitorEvent> Monitor::next() {
    zmq::message_t first;
    if (!reader_.recv(first, zmq::recv_flags::dontwait)) {
        return std::nullopt;
    }
    MonitorEvent event;
    // The first frame holds a 2-byte event id and then a 4-byte value; a shorter frame leaves the
    // defaults.
    if (first.size() >= 6) {
        std::memcpy(&event.event, first.data(), 2);
        std::memcpy(&event.value, static_cast<const char*>(first.data()) + 2, 4);
    }
    while (first.more()) {
        // The endpoint frame; not needed.
        zmq::message_t rest;
        if (!reader_.recv(rest, zmq::recv_flags::none)) {
            break;
        }
        first = std::move(rest);
    }
    return event;
}

// Nonblocking, so drain() on a zero counter returns at once instead of stalling the caller.
WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

WakeFd::~WakeFd() { ::close(fd_); }

void WakeFd::notify() noexcept {
    const std::uint64_t one = 1;
    // Only EINTR is retried. A write refused because the counter is full changes nothing, since
    // the descriptor is already readable.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeFd::drain() noexcept {
    std::uint64_t count = 0;
    // Without EFD_SEMAPHORE one read returns the whole count and resets it to zero, so many
    // notifies are cleared by one drain.
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// CURVE is chosen by the presence of a server key alone.
bool uses_curve(const ClientSecurity& security) noexcept { return !security.server_key.empty(); }

// Without CURVE a non-empty token is sent as the PLAIN password; with neither, no security option
// is set.
void apply_client_security(zmq::socket_t& socket, const ClientSecurity& security, std::string_view token) {
    if (uses_curve(security)) {
        socket.set(zmq::sockopt::curve_serverkey, security.server_key);
        socket.set(zmq::sockopt::curve_publickey, security.client.public_key);
        socket.set(zmq::sockopt::curve_secretkey, security.client.secret_key.reveal());
    } else if (!token.empty()) {
        socket.set(zmq::sockopt::plain_username, plain_user);
        socket.set(zmq::sockopt::plain_password, token);
    }
}

// CURVE takes precedence over PLAIN. The ZAP domain is set in either case, so a ZAP handler can
// authenticate the peer.
void apply_server_security(zmq::socket_t& socket, const KeyPair* keys, bool plain, const std::string& domain) {
    if (keys != nullptr) {
        socket.set(zmq::sockopt::curve_server, 1);
        socket.set(zmq::sockopt::curve_publickey, keys->public_key);
        socket.set(zmq::sockopt::curve_secretkey, keys->secret_key.reveal());
    } else if (plain) {
        socket.set(zmq::sockopt::plain_server, 1);
    }
    if (!domain.empty()) {
        socket.set(zmq::sockopt::zap_domain, domain);
    }
}

void set_heartbeat(zmq::socket_t& socket, std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    socket.set(zmq::sockopt::heartbeat_ivl, static_cast<int>(interval.count()));
    socket.set(zmq::sockopt::heartbeat_timeout, static_cast<int>(timeout.count()));
}

// getrandom may return fewer bytes than asked, hence the loop; only EINTR is retried. The 16 bytes
// become 32 lowercase hex characters.
std::string random_token() {
    std::array<unsigned char, 16> bytes{};
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        // High nibble first: byte 0x3a gives "3a".
        token += hex[b >> 4];
        token += hex[b & 0xf];
    }
    explicit_bzero(bytes.data(), bytes.size());
    return token;
}

}  // namespace nubo::remote
