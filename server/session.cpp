/*
 * Runs one remote device per session, each on its own thread. start() runs run(), which calls
 * open(): open() asks the plug-in for a device, binds a router socket on a free port and sends the
 * Opened or Failed reply through the shared Outbox, because the client's open request came in on
 * the main thread's socket. serve() then polls the session socket, its connection monitor, a wake
 * descriptor and each stream's monitor. It hands requests to handle_request() and dispatch(),
 * which call the device and answer directly on the session socket. Streams go from prepare_stream
 * to start_stream to close_stream, each with its own push socket and authentication domain.
 * Through ServerState the sessions share the counters, the authenticator, the next stream id and
 * the Outbox; end() may come from any thread, and the destructor ends the session and joins its
 * thread.
 */
#include "session.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "nubo/stream_queue.hpp"

namespace nubo_server {

namespace remote = nubo::remote;
namespace req = nubo::remote::requests;
namespace rep = nubo::remote::replies;

namespace {

// close_socket compares end_reason_ with this text. Only a session the client closed keeps its
// linger, so the Done reply to Close still leaves.
constexpr const char* closed_by_client = "the client closed the device";

// Streams a session may hold at once (prepared or running).
constexpr std::size_t max_streams = 16;

// These are the events PeerCount counts: handshake successes, the three kinds of handshake
// failure, and disconnects.
constexpr int monitored_events = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                 ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                                 ZMQ_EVENT_DISCONNECTED;

// This is the usual helper that merges several lambdas into one visitor for std::visit.
template <typename... F>
struct overloaded : F... {
    using F::operator()...;
};
template <typename... F>
overloaded(F...) -> overloaded<F...>;

// The message is sized exactly with encoded_size, and then the reply is encoded straight into it.
zmq::message_t to_message(const remote::Reply& reply) {
    zmq::message_t message(remote::encoded_size(reply));
    remote::encode(reply, {message.data<std::uint8_t>(), message.size()});
    return message;
}

// The reply to a call that threw: the exception's standard type and text.
rep::Failed failure_of(std::exception_ptr thrown, std::string& text) {
    using K = remote::ErrorKind;
    // Every derived type is caught before its base. invalid_argument, out_of_range, length_error
    // and domain_error all derive from logic_error, and range, overflow and underflow errors
    // derive from runtime_error. So a std::out_of_range becomes K::out_of_range and not
    // K::logic_error.
    K kind = K::other;
    try {
        std::rethrow_exception(thrown);
    } catch (const std::bad_alloc& e) {
        kind = K::bad_alloc;
        text = e.what();
    } catch (const std::invalid_argument& e) {
        kind = K::invalid_argument;
        text = e.what();
    } catch (const std::out_of_range& e) {
        kind = K::out_of_range;
        text = e.what();
    } catch (const std::length_error& e) {
        kind = K::length_error;
        text = e.what();
    } catch (const std::domain_error& e) {
        kind = K::domain_error;
        text = e.what();
    } catch (const std::logic_error& e) {
        kind = K::logic_error;
        text = e.what();
    } catch (const std::range_error& e) {
        kind = K::range_error;
        text = e.what();
    } catch (const std::overflow_error& e) {
        kind = K::overflow_error;
        text = e.what();
    } catch (const std::underflow_error& e) {
        kind = K::underflow_error;
        text = e.what();
    } catch (const std::runtime_error& e) {
        kind = K::runtime_error;
        text = e.what();
    } catch (const std::exception& e) {
        kind = K::other;
        text = e.what();
    } catch (...) {
        kind = K::other;
        text = "unknown exception";
    }
    // The text is cut to max_text so the reply can carry it. The caller logs the same cut text
    // through the reference.
    if (text.size() > remote::max_text) {
        text.resize(remote::max_text);
    }
    return rep::Failed{kind, text};
}

}  // namespace

// The lock covers only the append. The notification comes after it is released, so the woken main
// thread does not wait on the mutex.
void Outbox::post(std::string routing_id, zmq::message_t reply) {
    {
        std::lock_guard lock(mutex_);
        replies_.emplace_back(std::move(routing_id), std::move(reply));
    }
    wake_.notify();
}

// The whole queue is swapped out under the lock and left empty, so each reply is taken exactly
// once.
std::deque<std::pair<std::string, zmq::message_t>> Outbox::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(replies_, {});
}

// This returns true only at the moment the peers run out. At least one handshake must have
// succeeded, alive() must have been above zero before this event, and it must be at or below zero
// after it. Handshake failures before any success never end a session.
bool PeerCount::note(const remote::MonitorEvent& event) {
    const int before = alive();
    switch (event.event) {
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            ++succeeded;
            ever = true;
            break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
            ++failed;
            break;
        case ZMQ_EVENT_DISCONNECTED:
            ++disconnected;
            break;
        default:
            break;
    }
    return ever && before > 0 && alive() <= 0;
}

// ipc lets ZeroMQ choose the path. With --ports, each port is tried from first upwards, and only
// EADDRINUSE moves on; any other error is rethrown. For example, --ports 6000-6002 with 6000 taken
// binds 6001. The endpoint returned is last_endpoint, so a wildcard port comes back as the real
// one.
std::string bind_free_port(zmq::socket_t& socket, const ServerState& state) {
    if (state.bind.transport == "ipc") {
        socket.bind("ipc://*");
    } else if (state.ports) {
        bool bound = false;
        // The counter is unsigned rather than 16-bit. With an upper bound of 65535, a 16-bit
        // counter would wrap to 0 and the loop would never end.
        for (unsigned port = state.ports->first; port <= state.ports->second && !bound; ++port) {
            try {
                socket.bind(remote::with_port(state.bind, std::to_string(port)));
                bound = true;
            } catch (const zmq::error_t& error) {
                if (error.num() != EADDRINUSE) {
                    throw;
                }
            }
        }
        if (!bound) {
            throw std::runtime_error("no free port left in --ports " + std::to_string(state.ports->first) + "-" +
                                     std::to_string(state.ports->second));
        }
    } else {
        socket.bind(remote::with_port(state.bind, "*"));
    }
    return socket.get(zmq::sockopt::last_endpoint);
}

// The constructor only stores its arguments; no thread runs until start(). domain_ is the
// authentication domain of this session's socket, and each stream gets its own domain as well.
Session::Session(ServerState& state, std::uint64_t id, const Plugin& plugin, std::string options,
                 std::string routing_id, std::uint64_t request_id, std::string peer, std::string user_key)
    : state_(state),
      id_(id),
      plugin_(plugin),
      options_(std::move(options)),
      routing_id_(std::move(routing_id)),
      request_id_(request_id),
      peer_(std::move(peer)),
      user_key_(std::move(user_key)),
      domain_("session-" + std::to_string(id)) {}

// end() wakes the loop, and join() blocks until run() has torn everything down. Destroying a
// Session therefore waits for the device to be released.
Session::~Session() {
    end();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The thread uses this object, which the joining destructor keeps alive.
void Session::start() { thread_ = std::thread(&Session::run, this); }

// This may be called from any thread. The wake descriptor rouses a poll with no timeout, so the
// loop sees ending_ at once.
void Session::end() noexcept {
    ending_.store(true);
    wake_.notify();
}

// Whether open() fails, serve() returns or either one throws, the streams, device and socket are
// always released. finished_ and the Outbox notification then tell the main thread the session is
// over.
void Session::run() {
    try {
        if (open()) {
            serve();
        }
    } catch (const std::exception& error) {
        end_reason_ = std::string("server error: ") + error.what();
        spdlog::error("session {}: {}", id_, error.what());
    }
    tear_down();
    close_socket();
    finished_.store(true);
    state_.outbox.notify();
}

// The open reply goes out on the main thread's socket, addressed by routing_id_. The client sent
// its open request there and is not yet connected to this session.
void Session::reply_via_main(const remote::Reply& reply) { state_.outbox.post(routing_id_, to_message(reply)); }

bool Session::open() {
    spdlog::info("session {}: {}{} opens a {} device", id_, peer_, user_key_.empty() ? "" : " (key " + user_key_ + ")",
                 plugin_.name);
    spdlog::debug("session {}: device options \"{}\"", id_, options_);
    try {
        device_ = plugin_.manager->create_device(options_);
    } catch (...) {
        std::string text;
        const auto failed = failure_of(std::current_exception(), text);
        spdlog::info("session {}: the {} plug-in refused the device: {}", id_, plugin_.name, text);
        reply_via_main({request_id_, failed});
        end_reason_ = "no device";
        return false;
    }
    if (device_) {
        // The devices counter counts only real devices; tear_down() takes it back down.
        state_.devices.fetch_add(1);
    } else {
        spdlog::info("session {}: the {} plug-in made no device", id_, plugin_.name);
        // A null device is answered with an empty Opened reply, which has no endpoint and no
        // token.
        reply_via_main({request_id_, rep::Opened{}});
        end_reason_ = "no device";
        return false;
    }
    // A shutdown that began while create_device ran is refused here. The device just made is
    // destroyed later by tear_down().
    if (ending_.load()) {
        reply_via_main({request_id_, rep::Failed{remote::ErrorKind::runtime_error, "nubo-server is shutting down"}});
        end_reason_ = "server shutdown";
        return false;
    }

    std::string endpoint;
    try {
        // With CURVE the token is empty. Without it, a random token is made, allowed with the
        // client's key in this session's domain, and sent back in the Opened reply.
        token_ = state_.keys != nullptr ? std::string() : remote::random_token();
        state_.authenticator.allow(domain_, user_key_, token_);
        socket_ = std::make_unique<zmq::socket_t>(state_.context, zmq::socket_type::router);
        // The reply to a Close must still leave after the socket is closed;
        // close_socket() drops the linger when nobody waits for a reply.
        socket_->set(zmq::sockopt::linger, -1);
        // With router_mandatory, a send to a client that is gone throws. handle_request() catches
        // that instead of the reply being silently dropped.
        socket_->set(zmq::sockopt::router_mandatory, 1);
        socket_->set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(remote::max_request_frame));
        // Pings go out at a fifth of the peer timeout, and the peer is dropped after the full
        // timeout. With the default 5000 ms, that means a ping every 1000 ms and a drop after 5000
        // ms.
        remote::set_heartbeat(*socket_, state_.peer_timeout / 5, state_.peer_timeout);
        remote::apply_server_security(*socket_, state_.keys, state_.keys == nullptr, domain_);
        // The monitor is attached before the bind so that the first client's handshake is seen.
        monitor_ = std::make_unique<remote::Monitor>(state_.context, *socket_, monitored_events);
        endpoint = bind_free_port(*socket_, state_);
    } catch (...) {
        std::string text;
        const auto failed = failure_of(std::current_exception(), text);
        spdlog::error("session {}: cannot open a socket for the device: {}", id_, text);
        reply_via_main({request_id_, failed});
        end_reason_ = "no socket";
        return false;
    }
    // The Opened reply is sent only once the socket is bound and monitored, so the client gets a
    // live endpoint.
    reply_via_main({request_id_, rep::Opened{endpoint, token_}});
    spdlog::debug("session {}: serving on {}", id_, endpoint);
    return true;
}

// The poll list is rebuilt each round because streams can be added and removed. Slots 0 to 2 are
// the socket, its monitor and the wake descriptor. Stream monitors start at slot 3, and
// stream_of_item[i] names the stream in slot 3 + i.
void Session::serve() {
    const auto connect_deadline = std::chrono::steady_clock::now() + state_.peer_timeout;
    std::vector<zmq::pollitem_t> items;
    std::vector<std::uint32_t> stream_of_item;
    while (!ending_.load()) {
        items.clear();
        stream_of_item.clear();
        items.push_back({socket_->handle(), 0, ZMQ_POLLIN, 0});
        items.push_back({monitor_->reader().handle(), 0, ZMQ_POLLIN, 0});
        items.push_back({nullptr, wake_.fd(), ZMQ_POLLIN, 0});
        for (auto& [id, stream] : streams_) {
            items.push_back({stream.monitor->reader().handle(), 0, ZMQ_POLLIN, 0});
            stream_of_item.push_back(id);
        }
        // Once a handshake has succeeded, the poll waits without limit. Before that, it waits only
        // for what is left until the connect deadline. With a 5000 ms timeout and 3200 ms gone, it
        // waits 1800 ms.
        std::chrono::milliseconds timeout(-1);
        if (!peers_.ever) {
            timeout = std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline -
                                                                            std::chrono::steady_clock::now());
            if (timeout.count() <= 0) {
                end_session("the client did not connect to its session within " +
                            std::to_string(state_.peer_timeout.count()) + " ms");
                return;
            }
        }
        try {
            zmq::poll(items, timeout);
        } catch (const zmq::error_t& error) {
            // A signal that interrupts the poll just starts the round again.
            if (error.num() == EINTR) {
                continue;
            }
            throw;
        }
        if ((items[2].revents & ZMQ_POLLIN) != 0) {
            // The wake is drained so the descriptor stops firing. ending_ is checked at the top of
            // the loop.
            wake_.drain();
        }
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            // All queued connection events are read. The session ends once the last connected
            // client has gone.
            while (auto event = monitor_->next()) {
                if (peers_.note(*event)) {
                    end_session("the client disconnected");
                    return;
                }
            }
        }
        for (std::size_t i = 0; i < stream_of_item.size(); ++i) {
            if ((items[3 + i].revents & ZMQ_POLLIN) != 0) {
                auto found = streams_.find(stream_of_item[i]);
                if (found != streams_.end()) {
                    // Stream events can only stop a stream or mark it cancelled; the stream stays
                    // in streams_ until it is closed.
                    while (auto event = found->second.monitor->next()) {
                        note_stream_event(found->second, *event);
                    }
                }
            }
        }
        if ((items[0].revents & ZMQ_POLLIN) != 0) {
            // Several requests may wait; take what is there.
            for (int n = 0; n < 64 && !ending_.load(); ++n) {
                if ((socket_->get(zmq::sockopt::events) & ZMQ_POLLIN) == 0) {
                    break;
                }
                handle_request();
            }
        }
    }
    // An end with no reason can only have come from end(), which the main thread calls at
    // shutdown.
    if (end_reason_.empty()) {
        end_reason_ = "nubo-server is shutting down";
    }
}

// This runs on the session's own thread, so no wake is needed; the loop checks ending_ before
// polling again.
void Session::end_session(std::string reason) {
    end_reason_ = std::move(reason);
    ending_.store(true);
}

void Session::note_stream_event(ServedStream& stream, const remote::MonitorEvent& event) {
    spdlog::debug("session {}: stream {}: {}", id_, stream.id, remote::describe(event));
    // client_gone makes this run once per stream. Cancelling tells the sender to stop, and
    // stopping the device stream stops new data. The stream keeps its place until CloseStream or
    // the end of the session.
    if (stream.peers.note(event) && !stream.client_gone) {
        // The client's end of the stream went away: stop producing for it.
        stream.client_gone = true;
        stream.control->cancelled.store(true);
        spdlog::info("session {}: stream {}: the client's data connection closed; stopping the stream", id_,
                     stream.id);
        if (stream.handle) {
            try {
                stream.handle->stop();
            } catch (const std::exception& error) {
                spdlog::warn("session {}: stream {}: stop failed: {}", id_, stream.id, error.what());
            }
        }
    }
}

// This reads one request and answers it on the session socket. Requests are handled in order on
// this thread, so device calls are never concurrent.
void Session::handle_request() {
    // Anything after the request is refused, keeping the request's own frame
    // for the id of the refusal.
    auto request = remote::receive_request(*socket_);
    if (!request) {
        return;
    }
    zmq::message_t& routing = request->routing;
    zmq::message_t& frame = request->frame;
    const bool extra = request->extra;
    const auto bytes = std::span<const std::uint8_t>(frame.data<std::uint8_t>(), frame.size());

    zmq::message_t reply;
    try {
        // A request with extra frames is treated like any other malformed request: it is refused
        // if its id can be read, and the session ends.
        if (extra) {
            throw remote::CodecError("a request must be one frame");
        }
        const remote::Request request = remote::decode_request(bytes);
        reply = dispatch(request);
    } catch (const remote::CodecError& error) {
        spdlog::warn("session {}: malformed request from {}: {}; ending the session", id_, peer_, error.what());
        // If the id cannot be read, the reply stays empty, nothing is sent, and only the session
        // ends.
        if (const auto id = remote::peek_request_id(bytes)) {
            reply = to_message({*id, rep::Failed{remote::ErrorKind::protocol,
                                                 std::string("malformed request: ") + error.what()}});
        }
        end_session(std::string("malformed request: ") + error.what());
    }
    if (reply.size() == 0) {
        return;
    }
    try {
        // dontwait keeps the session thread from blocking on a slow or absent client. With
        // router_mandatory, a client that is gone makes this throw.
        socket_->send(routing, zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        socket_->send(reply, zmq::send_flags::dontwait);
    } catch (const zmq::error_t& error) {
        // The client went away before its reply.
        spdlog::debug("session {}: reply not sent: {}", id_, error.what());
    }
}

// Every exception from the device, or from encoding a reply, becomes a Failed reply carrying the
// request's id. The session goes on after a failed call.
zmq::message_t Session::dispatch(const remote::Request& request) {
    const std::uint64_t id = request.id;
    nubo::Device& device = *device_;
    try {
        // Read fills its reply in place: the device writes straight into the
        // message that goes out.
        if (const auto* read = std::get_if<req::Read>(&request.body)) {
            // The reply is sized as header plus requested length. For a request of 256 bytes where
            // the device gives 100, the last 156 bytes are zeroed and the header carries 100.
            zmq::message_t message(remote::read_data_payload_offset + read->length);
            auto* bytes = message.data<std::uint8_t>();
            auto* payload = bytes + remote::read_data_payload_offset;
            const std::size_t count = device.read(read->addr, static_cast<std::size_t>(read->length), payload);
            if (count < read->length) {
                // Never send memory the device did not write.
                std::memset(payload + count, 0, static_cast<std::size_t>(read->length - count));
            }
            remote::encode_read_data_header(id, count, {bytes, remote::read_data_payload_offset});
            return message;
        }
        // Texts are encoded while they live.
        if (std::holds_alternative<req::GetStatus>(request.body) || std::holds_alternative<req::GetInfo>(request.body)) {
            const std::optional<std::string> text = std::holds_alternative<req::GetStatus>(request.body)
                                                         ? device.get_status()
                                                         : device.get_info();
            // An over-long text throws length_error. The catch below turns that into a Failed
            // reply of kind length_error.
            if (text && text->size() > remote::max_text) {
                throw std::length_error("the device's text of " + std::to_string(text->size()) +
                                        " bytes is longer than a reply may carry");
            }
            rep::OptionalText reply;
            if (text) {
                reply.text = *text;
            }
            return to_message({id, reply});
        }
        using S = nubo::BasicDeviceStatus;
        // This maps the device's status enum to its integer value for the reply.
        auto status = [](S s) { return rep::Status{static_cast<std::int32_t>(s)}; };
        const remote::ReplyBody body = std::visit(
            overloaded{
                [&](const req::SetRegisterSync& m) -> remote::ReplyBody {
                    return status(device.set_register_sync(m.addr, m.value, m.mask));
                },
                [&](const req::SetRegister& m) -> remote::ReplyBody {
                    return status(device.set_register(m.addr, m.value, m.mask));
                },
                [&](const req::SendRegisters&) -> remote::ReplyBody { return status(device.send_registers()); },
                [&](const req::GetRegisterSync& m) -> remote::ReplyBody {
                    return rep::OptionalValue{device.get_register_sync(m.addr)};
                },
                [&](const req::GetRegister& m) -> remote::ReplyBody { return rep::Value{device.get_register(m.addr)}; },
                [&](const req::ReadRegisters&) -> remote::ReplyBody { return status(device.read_registers()); },
                [&](const req::Trigger& m) -> remote::ReplyBody { return status(device.trigger(m.addr, m.bit)); },
                [&](const req::Write& m) -> remote::ReplyBody {
                    return rep::Count{device.write(m.addr, m.data.size(), m.data.data())};
                },
                [&](const req::PrepareStream& m) -> remote::ReplyBody { return prepare_stream(m); },
                [&](const req::StartStream& m) -> remote::ReplyBody { return start_stream(m); },
                [&](const req::StopStream& m) -> remote::ReplyBody {
                    auto found = streams_.find(m.stream);
                    if (found == streams_.end()) {
                        return rep::Failed{remote::ErrorKind::protocol, "no such stream"};
                    }
                    if (found->second.handle) {
                        found->second.handle->stop();
                    }
                    return rep::Done{};
                },
                [&](const req::CloseStream& m) -> remote::ReplyBody {
                    close_stream(m.stream);
                    return rep::Done{};
                },
                [&](const req::Close&) -> remote::ReplyBody {
                    // The device and streams are destroyed before Done is sent. end_session stops
                    // the loop after this request, and the closed_by_client reason keeps the
                    // linger so Done still gets out.
                    end_session(closed_by_client);
                    tear_down();
                    return rep::Done{};
                },
                [&](const auto& m) -> remote::ReplyBody {
                    return rep::Failed{remote::ErrorKind::protocol,
                                       std::string(remote::request_name(remote::RequestBody{m})) +
                                           " does not belong on a device session"};
                },
            },
            request.body);
        return to_message({id, body});
    } catch (...) {
        std::string text;
        const auto failed = failure_of(std::current_exception(), text);
        spdlog::debug("session {}: {} failed: {}", id_, remote::request_name(request.body), text);
        return to_message({id, failed});
    }
}

// Makes a stream that is not yet started: a push socket on a free port with its own authentication
// domain, stored in streams_. The limit of max_streams counts prepared and running streams
// together.
remote::ReplyBody Session::prepare_stream(const req::PrepareStream& request) {
    if (streams_.size() >= max_streams) {
        return rep::Failed{remote::ErrorKind::runtime_error,
                           "too many streams on this device (at most " + std::to_string(max_streams) + ")"};
    }
    ServedStream stream;
    // The counter is shared by all sessions, so stream ids and domains differ across sessions. It
    // is cut to 32 bits.
    stream.id = static_cast<std::uint32_t>(state_.next_stream.fetch_add(1));
    stream.domain = "stream-" + std::to_string(stream.id);
    stream.queue_elements = request.queue_elements;
    stream.control = std::make_shared<StreamControl>();
    auto socket = std::make_unique<zmq::socket_t>(state_.context, zmq::socket_type::push);
    // What is queued still goes out after the socket is closed; the socket
    // is closed only after the client has read the end (see DataSocket), or
    // with a linger of 0 once the stream is cancelled. A client that stops
    // reading is dropped by the heartbeat after the peer timeout.
    socket->set(zmq::sockopt::linger, -1);
    // The high-water mark is at least 1, because in ZeroMQ a value of 0 means no limit.
    socket->set(zmq::sockopt::sndhwm, static_cast<int>(std::max<std::uint32_t>(1, request.high_water_mark)));
    // A send on a full queue waits at most 100 ms.
    socket->set(zmq::sockopt::sndtimeo, 100);
    remote::set_heartbeat(*socket, state_.peer_timeout / 5, state_.peer_timeout);
    // The stream's domain allows the same client key and token as the session.
    state_.authenticator.allow(stream.domain, user_key_, token_);
    try {
        remote::apply_server_security(*socket, state_.keys, state_.keys == nullptr, stream.domain);
        stream.monitor = std::make_shared<remote::Monitor>(state_.context, *socket, monitored_events);
        const std::string endpoint = bind_free_port(*socket, state_);
        stream.socket = std::make_shared<DataSocket>(std::move(socket), stream.monitor, stream.control);
        const auto id = stream.id;
        streams_.emplace(id, std::move(stream));
        return rep::Prepared{id, endpoint};
    } catch (...) {
        // On failure the new domain is forgotten and the monitor stopped. The exception then
        // reaches dispatch() and becomes a Failed reply.
        state_.authenticator.forget(stream.domain);
        if (stream.monitor && socket) {
            stream.monitor->stop(*socket);
        }
        throw;
    }
}

remote::ReplyBody Session::start_stream(const req::StartStream& request) {
    auto found = streams_.find(request.stream);
    // A stream can be started only once. A second StartStream, or an unknown id, gets the same
    // refusal.
    if (found == streams_.end() || found->second.started) {
        return rep::Failed{remote::ErrorKind::protocol, "no prepared stream with that id"};
    }
    ServedStream& stream = found->second;
    stream.started = true;
    std::optional<std::unique_ptr<nubo::Device::DataStream>> handle;
    try {
        // The consumer sleeps on its queue while the device is quiet: a
        // server may hold many idle streams.
        nubo::DataStream::StreamQueueOptions options;
        // max_elements is an int, so the count is clamped: 0xffffffff becomes 0x7fffffff.
        options.limits.max_elements = static_cast<int>(std::min<std::uint32_t>(stream.queue_elements, 0x7fffffff));
        options.wait = nubo::DataStream::WaitMode::block;
        nubo::DataStream::EventCallback sink =
            nubo::DataStream::StreamQueue(StreamSender(stream.socket, stream.control), std::move(options));
        handle = device_->start_read_stream(request.addr, std::move(sink), static_cast<std::size_t>(request.chunk_size));
        // A sink the device did not take goes here, with its socket.
    } catch (...) {
        // A device that throws has its stream closed and removed. The error still reaches the
        // client through dispatch().
        close_stream(request.stream);
        throw;
    }
    // No handle, or a null one, means the device did not start the stream. The stream is closed
    // and the client gets Started{false}.
    if (!handle || !*handle) {
        close_stream(request.stream);
        return rep::Started{false};
    }
    stream.handle = std::move(*handle);
    ++streams_started_;
    // This counter is taken back down in close_stream() only for streams that have a handle, so
    // the two stay balanced.
    state_.streams.fetch_add(1);
    spdlog::debug("session {}: stream {} started", id_, stream.id);
    return rep::Started{true};
}

// An unknown id is ignored, so CloseStream on one still answers Done. The stream is cancelled
// before the device is stopped, so the sender drops what is still queued. The domain is forgotten
// before the entry is erased.
void Session::close_stream(std::uint32_t id) {
    auto found = streams_.find(id);
    if (found == streams_.end()) {
        return;
    }
    ServedStream& stream = found->second;
    stream.control->cancelled.store(true);
    if (stream.handle) {
        try {
            stream.handle->stop();
        } catch (const std::exception& error) {
            spdlog::warn("session {}: stream {}: stop failed: {}", id_, stream.id, error.what());
        }
        // The device lets go of the sink: its queue's thread ends and the
        // sender closes the data socket.
        stream.handle.reset();
        // Only started streams were counted, so only they are taken off the count.
        state_.streams.fetch_sub(1);
    }
    // Closed here unless a sink the device still holds has it too.
    stream.socket.reset();
    spdlog::debug("session {}: stream {} closed ({} blocks, {} bytes sent, {} events dropped)", id_, stream.id,
                  stream.control->blocks.load(), stream.control->bytes.load(), stream.control->dropped.load());
    state_.authenticator.forget(stream.domain);
    streams_.erase(found);
}

// Streams are closed before the device is destroyed. A second call finds nothing left and logs
// nothing. That happens after Close, when run() tears down again.
void Session::tear_down() {
    std::size_t closed = 0;
    while (!streams_.empty()) {
        close_stream(streams_.begin()->first);
        ++closed;
    }
    if (device_) {
        device_.reset();
        state_.devices.fetch_sub(1);
        spdlog::info("session {}: ended ({}); {} stream{} closed, the {} device destroyed", id_,
                     end_reason_.empty() ? "closed" : end_reason_, closed, closed == 1 ? "" : "s", plugin_.name);
    }
}

void Session::close_socket() {
    if (socket_) {
        if (end_reason_ != closed_by_client) {
            // Replies not yet sent are dropped at once unless the client asked to close. The
            // monitor is stopped while the socket still exists, and the session's domain is
            // forgotten last.
            socket_->set(zmq::sockopt::linger, 0);
        }
        if (monitor_) {
            monitor_->stop(*socket_);
        }
        socket_.reset();
    }
    monitor_.reset();
    state_.authenticator.forget(domain_);
}
}  // namespace nubo_server
