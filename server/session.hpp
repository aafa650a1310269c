// One client's device on the server: the device, the socket its calls come
// in on, and its streams, all run by a thread of the session's own, so that
// a slow device never holds up another client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "authenticator.hpp"
#include "codec.hpp"
#include "net.hpp"
#include "nubo/device_manager.hpp"
#include "stream_sender.hpp"

namespace nubo_server {

// A loaded plug-in.
struct Plugin {
    std::string name;
    std::filesystem::path path;
    std::shared_ptr<nubo::DeviceManager> manager;
};

// Replies that sessions hand to the thread that owns the main socket.
// Any thread may post; the main thread takes them after a wake-up.
class Outbox {
public:
    void post(std::string routing_id, zmq::message_t reply);
    std::deque<std::pair<std::string, zmq::message_t>> take();
    // Wakes the main thread without a reply (a session has finished).
    void notify() noexcept { wake_.notify(); }
    nubo::remote::WakeFd& wake() noexcept { return wake_; }

private:
    std::mutex mutex_;
    std::deque<std::pair<std::string, zmq::message_t>> replies_;
    nubo::remote::WakeFd wake_;
};

// What every session shares.
struct ServerState {
    ServerState(zmq::context_t& context, const nubo::remote::KeyPair* keys, Authenticator& authenticator,
                nubo::remote::Endpoint bind, std::optional<std::pair<std::uint16_t, std::uint16_t>> ports,
                std::chrono::milliseconds peer_timeout)
        : context(context),
          keys(keys),
          authenticator(authenticator),
          bind(std::move(bind)),
          ports(ports),
          peer_timeout(peer_timeout) {}

    zmq::context_t& context;
    const nubo::remote::KeyPair* keys;  // null: no CURVE
    Authenticator& authenticator;
    nubo::remote::Endpoint bind;  // session and stream sockets bind here, on other ports
    std::optional<std::pair<std::uint16_t, std::uint16_t>> ports;
    std::chrono::milliseconds peer_timeout;
    Outbox outbox;
    std::atomic<std::uint32_t> devices{0};  // open on the server
    std::atomic<std::uint32_t> streams{0};
    std::atomic<std::uint64_t> next_stream{1};
};

// Counts the authenticated connections of a socket from its monitor's
// events: ZeroMQ ends every connection with one "disconnected" and reports
// one failure for each that did not complete its handshake.
struct PeerCount {
    int succeeded = 0;
    int failed = 0;
    int disconnected = 0;
    bool ever = false;

    // Returns true when the last authenticated peer has just gone.
    bool note(const nubo::remote::MonitorEvent& event);
    int alive() const { return succeeded + failed - disconnected; }
};

// Binds `socket` on the server's address with a free port (or one from
// --ports); returns the endpoint ZeroMQ reports.
std::string bind_free_port(zmq::socket_t& socket, const ServerState& state);

// Concurrency contract: constructed, started, asked to end and destroyed by
// the main thread; everything else happens on the session's own thread.
// The destructor joins that thread, so it waits for a device call in
// progress to return.
class Session {
public:
    Session(ServerState& state, std::uint64_t id, const Plugin& plugin, std::string options, std::string routing_id,
            std::uint64_t request_id, std::string peer, std::string user_key);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();
    // Asks the session to end (server shutdown). Any thread; returns at once.
    void end() noexcept;
    bool finished() const noexcept { return finished_.load(); }
    std::uint64_t id() const noexcept { return id_; }

private:
    struct ServedStream {
        std::uint32_t id = 0;
        std::string domain;
        std::shared_ptr<DataSocket> socket;
        std::shared_ptr<nubo::remote::Monitor> monitor;
        bool started = false;
        std::shared_ptr<StreamControl> control;
        std::unique_ptr<nubo::Device::DataStream> handle;
        PeerCount peers;
        std::uint32_t queue_elements = 0;
        bool client_gone = false;
    };

    void run();
    bool open();
    void serve();
    void handle_request();
    zmq::message_t dispatch(const nubo::remote::Request& request);
    nubo::remote::ReplyBody prepare_stream(const nubo::remote::requests::PrepareStream& request);
    nubo::remote::ReplyBody start_stream(const nubo::remote::requests::StartStream& request);
    void note_stream_event(ServedStream& stream, const nubo::remote::MonitorEvent& event);
    void close_stream(std::uint32_t id);
    void tear_down();
    void close_socket();
    void reply_via_main(const nubo::remote::Reply& reply);
    void end_session(std::string reason);

    ServerState& state_;
    const std::uint64_t id_;
    const Plugin& plugin_;
    const std::string options_;
    const std::string routing_id_;  // on the main socket, for the reply to Open
    const std::uint64_t request_id_;
    const std::string peer_;
    const std::string user_key_;  // the client's CURVE key, empty without CURVE
    const std::string domain_;
    std::string token_;

    nubo::DeviceHandle device_;
    std::unique_ptr<zmq::socket_t> socket_;
    std::unique_ptr<nubo::remote::Monitor> monitor_;
    PeerCount peers_;
    std::map<std::uint32_t, ServedStream> streams_;
    std::uint64_t streams_started_ = 0;
    std::string end_reason_;

    nubo::remote::WakeFd wake_;
    std::atomic<bool> ending_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace nubo_server
