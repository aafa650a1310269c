// The server's ZAP handler: decides which peer may complete a handshake on
// which socket.
//
// Sockets name themselves to it through their ZAP domain:
// - "main", the socket clients open devices on (CURVE only): any key found
//   in the folder of authorised keys, read again for every handshake, so
//   that adding or removing a file takes effect for the next connection;
// - one domain per device session and per stream: only the client that
//   opened the session, by its CURVE key, or without CURVE by the session's
//   token as its PLAIN password.
// A refused peer is logged with its address and, under CURVE, its public key.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "net.hpp"

namespace nubo_server {

class Authenticator {
public:
    // Binds the ZAP endpoint and starts the handler's thread. Must exist
    // before any socket that names a domain binds.
    Authenticator(zmq::context_t& context, std::optional<std::filesystem::path> authorized_keys);
    ~Authenticator();
    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    // Who may connect to the sockets of `domain`: the CURVE key `key` (Z85)
    // when not empty, otherwise the PLAIN password `token`. Any thread.
    void allow(const std::string& domain, const std::string& key, const std::string& token);
    void forget(const std::string& domain);

private:
    struct Rule {
        std::string key;
        std::string token;
    };

    void run();
    void answer(zmq::socket_t& socket);
    bool decide(const std::string& domain, const std::string& mechanism, const std::vector<zmq::message_t>& request,
                std::string& user, std::string& refusal);

    zmq::socket_t socket_;
    std::optional<std::filesystem::path> authorized_keys_;
    nubo::remote::WakeFd wake_;
    std::mutex mutex_;
    std::map<std::string, Rule> rules_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace nubo_server
