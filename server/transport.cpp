/*
 * Runs the server's main loop on one ROUTER socket, which answers Describe itself and turns each
 * Open into a Session running on a thread of its own. The loop waits on three things: the main
 * socket, the outbox's wake fd through which sessions post replies and report that they have
 * finished, and a signalfd for stop signals. Only this thread touches the main socket, so replies
 * from sessions, and refusals of an Open, go through the outbox and are sent at the next wake. On
 * stop, every session is asked to end and is reaped within a grace period. The destructor closes
 * the sessions, then the socket, then the authenticator, and only then the context.
 */
#include "transport.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "codec.hpp"
#include "version.hpp"

namespace nubo_server {

namespace remote = nubo::remote;
namespace rep = nubo::remote::replies;

namespace {

// Device sessions served at once.
constexpr std::size_t max_sessions = 256;

// The message is sized to exactly the encoded length of the reply.
zmq::message_t to_message(const remote::Reply& reply) {
    zmq::message_t message(remote::encoded_size(reply));
    remote::encode(reply, {message.data<std::uint8_t>(), message.size()});
    return message;
}

// Reads one signal from a signalfd and names it.
std::string take_signal(int fd) {
    signalfd_siginfo info{};
    // A short or failed read gives the generic name; only SIGINT and SIGTERM are named.
    if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        return "a signal";
    }
    return info.ssi_signo == SIGINT ? "SIGINT" : info.ssi_signo == SIGTERM ? "SIGTERM" : "a signal";
}

std::string property(const zmq::message_t& message, const char* name) {
    // Reads a metadata property of a received message, such as "Peer-Address" or "User-Id"; a
    // missing property gives an empty string.
    const char* value = zmq_msg_gets(message.handle(), name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

Server::Server(const Settings& settings, const std::vector<Plugin>& plugins, std::optional<remote::KeyPair> keys)
    : plugins_(plugins), keys_(std::move(keys)) {
    // Every session and every stream has sockets of its own in this one context, so the socket
    // limit is raised.
    context_.set(zmq::ctxopt::max_sockets, 16384);
    // The authenticator must answer before the first handshake.
    authenticator_ = std::make_unique<Authenticator>(context_, settings.authorized_keys);
    // state_ keeps a pointer into keys_, so keys_ must outlive state_.
    state_ = std::make_unique<ServerState>(context_, keys_ ? &*keys_ : nullptr, *authenticator_,
                                           remote::parse_endpoint(settings.bind), settings.ports,
                                           settings.peer_timeout);

    main_ = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::router);
    main_->set(zmq::sockopt::linger, 0);
    // With router_mandatory, a send to a client that is no longer connected raises an error, which
    // the reply sends catch and log, rather than being dropped without a word.
    main_->set(zmq::sockopt::router_mandatory, 1);
    // ZeroMQ disconnects a peer that sends a message larger than twice max_text plus 4096 bytes,
    // before any decoding happens.
    main_->set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(2 * remote::max_text + 4096));
    // Heartbeats go out every fifth of peer_timeout, and a silent peer is dropped after
    // peer_timeout; with 10 s, that is a ping every 2 s.
    remote::set_heartbeat(*main_, settings.peer_timeout / 5, settings.peer_timeout);
    remote::apply_server_security(*main_, state_->keys, false, keys_ ? "main" : "");
    main_->bind(settings.bind);
    // last_endpoint reports the address that was actually bound, including the port chosen for a
    // wildcard.
    endpoint_ = main_->get(zmq::sockopt::last_endpoint);
}

Server::~Server() {
    // Asking every session to end first lets all of them wind down at once, before clear()
    // destroys them one by one and each destructor joins its thread.
    for (auto& session : sessions_) {
        session->end();
    }
    sessions_.clear();
    main_.reset();
    authenticator_.reset();
    // The context's end waits for the lingering sockets (bounded by their
    // linger) and frees what is still queued, before the plug-ins go.
    context_.close();
}

bool Server::run(int stop_fd, std::chrono::milliseconds grace) {
    for (;;) {
        // The items are rebuilt on each pass because poll writes revents into them.
        zmq::pollitem_t items[] = {
            {main_->handle(), 0, ZMQ_POLLIN, 0},
            {nullptr, state_->outbox.wake().fd(), ZMQ_POLLIN, 0},
            {nullptr, stop_fd, ZMQ_POLLIN, 0},
        };
        try {
            zmq::poll(items, 3, std::chrono::milliseconds(-1));
        } catch (const zmq::error_t& error) {
            if (error.num() == EINTR) {
                continue;
            }
            throw;
        }
        // The stop signal is checked first, so a stop wins even while requests are waiting.
        if ((items[2].revents & ZMQ_POLLIN) != 0) {
            spdlog::info("received {}", take_signal(stop_fd));
            break;
        }
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            state_->outbox.wake().drain();
            deliver_replies();
            reap_sessions();
        }
        if ((items[0].revents & ZMQ_POLLIN) != 0) {
            // At most 64 requests are served per wake-up so that replies and stop signals still
            // get their turn; the events check stops the batch before a receive could block.
            for (int n = 0; n < 64; ++n) {
                if ((main_->get(zmq::sockopt::events) & ZMQ_POLLIN) == 0) {
                    break;
                }
                try {
                    handle_main();
                } catch (const std::exception& error) {
                    // One request that cannot be served (no thread, no
                    // memory) must not end the server.
                    spdlog::error("a request on the main socket failed: {}", error.what());
                }
            }
        }
    }

    spdlog::info("shutting down: ending {} session{}", sessions_.size(), sessions_.size() == 1 ? "" : "s");
    for (auto& session : sessions_) {
        session->end();
    }
    // Each pass reaps and then waits up to 10 ms on the stop fd, so a second signal cuts the grace
    // short.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        reap_sessions();
        if (sessions_.empty()) {
            break;
        }
        pollfd again{stop_fd, POLLIN, 0};
        if (::poll(&again, 1, 10) > 0) {
            spdlog::warn("received {} again: not waiting for the sessions", take_signal(stop_fd));
            break;
        }
    }
    if (!sessions_.empty()) {
        for (const auto& session : sessions_) {
            spdlog::error("session {} did not end within {} ms (a device call that does not return?)",
                          session->id(), grace.count());
        }
        // Each session left is still in a call; destroying the Server will then wait for it, since
        // a Session's destructor joins its thread.
        return false;
    }
    return true;
}

void Server::handle_main() {
    // Anything after the request is refused, keeping the request's own frame
    // for the id of the refusal.
    auto request = remote::receive_request(*main_);
    // A request that could not be received gets no reply at all.
    if (!request) {
        return;
    }
    zmq::message_t& routing = request->routing;
    zmq::message_t& frame = request->frame;
    const bool extra = request->extra;
    // The routing id is copied into a string because open hands it on to the session and to the
    // outbox.
    const std::string routing_id(routing.data<char>(), routing.size());
    const auto bytes = std::span<const std::uint8_t>(frame.data<std::uint8_t>(), frame.size());

    zmq::message_t reply;
    try {
        // Extra frames take the malformed path, so the refusal is answered using the id peeked
        // from the first frame.
        if (extra) {
            throw remote::CodecError("a request must be one frame");
        }
        const remote::Request request = remote::decode_request(bytes);
        if (std::holds_alternative<remote::requests::Describe>(request.body)) {
            reply = describe(request.id);
        } else if (const auto* open_request = std::get_if<remote::requests::Open>(&request.body)) {
            // No reply is sent here: the session or a refusal answers through the outbox.
            open(request.id, *open_request, routing_id, frame);
            return;
        } else {
            reply = to_message({request.id, rep::Failed{remote::ErrorKind::protocol,
                                                        std::string(remote::request_name(request.body)) +
                                                            " belongs on a device session"}});
        }
    } catch (const remote::CodecError& error) {
        spdlog::warn("malformed request from {}: {}", property(frame, "Peer-Address"), error.what());
        const auto id = remote::peek_request_id(bytes);
        // Without a readable id there is nothing to address a refusal to, so the request goes
        // unanswered.
        if (!id) {
            return;
        }
        reply = to_message({*id, rep::Failed{remote::ErrorKind::protocol, std::string("malformed request: ") +
                                                                             error.what()}});
    }
    try {
        // dontwait keeps a full or vanished peer from blocking the main loop; that reply is lost
        // and only logged.
        main_->send(routing, zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        main_->send(reply, zmq::send_flags::dontwait);
    } catch (const zmq::error_t& error) {
        spdlog::debug("reply not sent: {}", error.what());
    }
}

zmq::message_t Server::describe(std::uint64_t id) {
    struct Texts {
        std::string info, devices, options;
    };
    // All texts are gathered before any is added, so a plug-in that throws yields a single Failed
    // reply rather than a partial list.
    std::vector<Texts> texts;
    rep::Described described;
    described.server = version_text;
    described.devices = state_->devices.load();
    described.streams = state_->streams.load();
    try {
        for (const auto& plugin : plugins_) {
            texts.push_back({plugin.manager->info(), plugin.manager->list_devices(),
                             plugin.manager->get_device_options()});
        }
        for (std::size_t i = 0; i < plugins_.size(); ++i) {
            described.plugins.push_back({plugins_[i].name, texts[i].info, texts[i].devices, texts[i].options});
        }
        return to_message({id, described});
    } catch (const std::exception& error) {
        return to_message({id, rep::Failed{remote::ErrorKind::runtime_error,
                                           std::string("cannot describe the plug-ins: ") + error.what()}});
    }
}

void Server::open(std::uint64_t id, const remote::requests::Open& request, std::string routing_id,
                  const zmq::message_t& frame) {
    // refuse moves routing_id, which is safe because every call to it is followed by a return.
    auto refuse = [&](remote::ErrorKind kind, const std::string& text) {
        state_->outbox.post(std::move(routing_id), to_message({id, rep::Failed{kind, text}}));
    };
    const Plugin* plugin = nullptr;
    // An empty name picks the only plug-in when there is exactly one; otherwise names must match,
    // and the last plug-in with that name wins.
    if (request.plugin.empty() && plugins_.size() == 1) {
        plugin = &plugins_.front();
    } else {
        for (const auto& candidate : plugins_) {
            if (candidate.name == request.plugin) {
                plugin = &candidate;
            }
        }
    }
    if (plugin == nullptr) {
        std::string names;
        for (const auto& candidate : plugins_) {
            names += (names.empty() ? "" : ", ") + candidate.name;
        }
        refuse(remote::ErrorKind::invalid_argument,
               request.plugin.empty()
                   ? "this server serves several plug-ins: choose one with plugin=NAME (one of: " + names + ")"
                   : "this server has no plug-in named \"" + std::string(request.plugin) + "\" (it serves: " +
                         names + ")");
        return;
    }
    // The limit is checked before a Session, and with it a thread, is created.
    if (sessions_.size() >= max_sessions) {
        refuse(remote::ErrorKind::runtime_error,
               "nubo-server is serving its most devices at once (" + std::to_string(max_sessions) + ")");
        return;
    }
    std::string peer = property(frame, "Peer-Address");
    // The User-Id property is read only when CURVE is on; without it the session gets an empty
    // key.
    std::string user = keys_ ? property(frame, "User-Id") : std::string();
    auto session = std::make_unique<Session>(*state_, next_session_++, *plugin, std::string(request.options),
                                             routing_id, id, peer.empty() ? "a client" : peer, std::move(user));
    try {
        // If start throws, the Session is destroyed on return, and its id is not reused.
        session->start();
    } catch (const std::exception& error) {
        spdlog::error("cannot start a session: {}", error.what());
        refuse(remote::ErrorKind::runtime_error, std::string("nubo-server cannot start a session: ") + error.what());
        return;
    }
    sessions_.push_back(std::move(session));
}

void Server::deliver_replies() {
    // take empties the outbox in one call; a reply posted afterwards waits for the next wake.
    for (auto& [routing_id, reply] : state_->outbox.take()) {
        try {
            main_->send(zmq::buffer(routing_id), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
            main_->send(reply, zmq::send_flags::dontwait);
        } catch (const zmq::error_t& error) {
            spdlog::debug("reply not sent: {}", error.what());
        }
    }
}

void Server::reap_sessions() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if ((*it)->finished()) {
            // Only finished sessions are erased, so the join in the destructor does not wait.
            it = sessions_.erase(it);  // joins the finished thread
        } else {
            ++it;
        }
    }
}

}  // namespace nubo_server
