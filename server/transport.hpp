// The server's ZeroMQ side: the context, the authenticator, the main socket
// on which clients ask what is served and open devices, the sessions, and
// an orderly shutdown.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <zmq.hpp>

#include "authenticator.hpp"
#include "command_line.hpp"
#include "keys.hpp"
#include "session.hpp"

namespace nubo_server {

class Server {
public:
    // Binds the main socket. Throws on failure (address in use, ...).
    Server(const Settings& settings, const std::vector<Plugin>& plugins, std::optional<nubo::remote::KeyPair> keys);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The endpoint clients connect to, as bound (a port given as * resolved).
    const std::string& endpoint() const noexcept { return endpoint_; }

    // Serves until `stop_fd` (a signalfd) becomes readable, then ends every
    // session. Returns false when a session did not end within `grace`
    // (a device call that never returns); the caller should then exit at
    // once rather than wait for it.
    bool run(int stop_fd, std::chrono::milliseconds grace);

private:
    void handle_main();
    zmq::message_t describe(std::uint64_t id);
    void open(std::uint64_t id, const nubo::remote::requests::Open& request, std::string routing_id,
              const zmq::message_t& frame);
    void deliver_replies();
    void reap_sessions();

    const std::vector<Plugin>& plugins_;
    std::optional<nubo::remote::KeyPair> keys_;
    zmq::context_t context_;
    std::unique_ptr<Authenticator> authenticator_;
    std::unique_ptr<ServerState> state_;
    std::unique_ptr<zmq::socket_t> main_;
    std::string endpoint_;
    std::list<std::unique_ptr<Session>> sessions_;
    std::uint64_t next_session_ = 1;
};

}  // namespace nubo_server
