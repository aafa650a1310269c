/*
 * Runs the client side of a remote read stream. start_remote_stream asks the session to prepare a
 * stream, connects a StreamReceiver's PULL socket to the data endpoint, asks the server to start,
 * and only then hands the sink to the receiver thread. That thread polls three inputs: the data
 * socket, the socket monitor and a wake fd. It decodes each message, checks its sequence number,
 * and passes blocks to the sink as owned data still held in their ZeroMQ messages. stop_requested,
 * fail and the destructor reach the thread through flags guarded by mutex_ plus a wake_
 * notification, and ended_ keeps the thread from passing Stop twice.
 */
#include "stream.hpp"

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <variant>

#include "codec.hpp"
#include "device.hpp"

namespace nubo_remote {

namespace remote = nubo::remote;
namespace req = nubo::remote::requests;
namespace rep = nubo::remote::replies;
namespace ds = nubo::DataStream;

namespace {

// ZeroMQ's own keep-alive on the data connection: a server that goes
// silent is noticed within ping interval + timeout.
constexpr std::chrono::milliseconds data_ping_interval{200};
// With these values a silent server is noticed within 200 + 600 = 800 ms.
constexpr std::chrono::milliseconds data_ping_timeout{600};

// Messages taken from the socket before the thread looks at its other
// inputs again.
constexpr int receive_batch = 256;

// run() reacts only to ZMQ_EVENT_DISCONNECTED; the same monitor is also given to await_handshake
// in the constructor.
constexpr int monitored_events = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                                 ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                 ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_DISCONNECTED;

// Ownership of received blocks. A block is handed on inside the ZeroMQ
// message it arrived in; its release function frees that message.
//
// A block that shares its frame with the stream header (small blocks) finds
// its message through the 8 header bytes right before it, which hold the
// message's address once the header has been read. A block in a frame of
// its own (large blocks) has no spare bytes: its message is found in a
// table. The table is never destroyed, so that a block released during
// process exit still finds it.
struct SeparateBlocks {
    std::mutex mutex;
    // Keyed by the first byte of the message's data, which is the pointer that
    // release_separate_block receives.
    std::unordered_map<const std::uint8_t*, zmq::message_t*> messages;
};

SeparateBlocks& separate_blocks() {
    static auto* blocks = new SeparateBlocks;
    return *blocks;
}

// Reverses inline_block: reads the message pointer stored just before the payload and deletes that
// message, which frees the block along with it.
void release_inline_block(std::uint8_t* bytes) {
    zmq::message_t* message = nullptr;
    std::memcpy(&message, bytes - sizeof message, sizeof message);
    delete message;
}

// The entry is found and erased under the lock, but the message is deleted after the lock is
// released; an address not in the table leaves message null, and deleting null does nothing.
void release_separate_block(std::uint8_t* bytes) {
    zmq::message_t* message = nullptr;
    auto& table = separate_blocks();
    {
        std::lock_guard lock(table.mutex);
        const auto found = table.messages.find(bytes);
        if (found != table.messages.end()) {
            message = found->second;
            table.messages.erase(found);
        }
    }
    delete message;
}

// inline_block writes the message pointer into the header bytes just before the payload, so the
// header must be at least a pointer wide.
static_assert(remote::stream_data_payload_offset >= sizeof(zmq::message_t*));

// For a message of S bytes the block covers the last S minus stream_data_payload_offset bytes; the
// header bytes just before it are overwritten only after the header has been decoded.
ds::Events::OwnedData inline_block(zmq::message_t&& received) {
    auto* message = new zmq::message_t(std::move(received));
    auto* bytes = message->data<std::uint8_t>() + remote::stream_data_payload_offset;
    std::memcpy(bytes - sizeof message, &message, sizeof message);
    return ds::Events::OwnedData{ds::OwnedBytes(bytes, &release_inline_block),
                                 message->size() - remote::stream_data_payload_offset};
}

ds::Events::OwnedData separate_block(zmq::message_t&& received) {
    // Held by unique_ptr until the table owns it, so the message is freed if emplace throws.
    auto owned = std::make_unique<zmq::message_t>(std::move(received));
    auto* bytes = owned->data<std::uint8_t>();
    const auto size = owned->size();
    {
        auto& table = separate_blocks();
        std::lock_guard lock(table.mutex);
        table.messages.emplace(bytes, owned.get());
    }
    (void)owned.release();
    return ds::Events::OwnedData{ds::OwnedBytes(bytes, &release_separate_block), size};
}

// Lets run() tell a malformed stream apart from other failures in its error report.
class ProtocolFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

StreamReceiver::StreamReceiver(std::shared_ptr<ClientContext> context, std::string endpoint,
                               const remote::ClientSecurity& security, const std::string& token,
                               std::uint32_t high_water_mark, std::chrono::milliseconds timeout,
                               Clock::time_point deadline)
    : context_(std::move(context)), endpoint_(std::move(endpoint)), timeout_(timeout) {
    socket_ = std::make_unique<zmq::socket_t>(context_->zmq(), zmq::socket_type::pull);
    // Without linger, ZeroMQ would discard what arrived but was not yet read
    // when the server closes its end after the end of the stream. A PULL
    // socket sends nothing, so this never makes closing wait.
    socket_->set(zmq::sockopt::linger, -1);
    socket_->set(zmq::sockopt::rcvhwm, static_cast<int>(high_water_mark));
    // Reconnection is disabled, so a dropped data connection ends the stream rather than quietly
    // resuming with a gap.
    socket_->set(zmq::sockopt::reconnect_ivl, -1);
    remote::set_heartbeat(*socket_, data_ping_interval, data_ping_timeout);
    remote::apply_client_security(*socket_, security, token);
    // The monitor is attached before connect() so that the connect and handshake events are not
    // missed.
    monitor_ = std::make_unique<remote::Monitor>(context_->zmq(), *socket_, monitored_events);
    try {
        socket_->connect(endpoint_);
        await_handshake(*monitor_, endpoint_, security, false, timeout_, deadline);
    } catch (...) {
        // Stops the monitor while the socket still exists, before the members are destroyed by the
        // rethrow.
        monitor_->stop(*socket_);
        throw;
    }
}

StreamReceiver::~StreamReceiver() {
    if (context_->forked()) {
        // The thread does not exist here, and ZeroMQ's objects cannot be
        // closed: leave all of it.
        (void)new std::thread(std::move(thread_));
        (void)socket_.release();
        (void)monitor_.release();
        (void)new ds::EventCallback(std::move(sink_));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // run() checks quit_ at the top of every loop pass; wake_ makes a blocking poll return so
        // that check happens now.
        quit_ = true;
    }
    wake_.notify();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Only after the join can the socket be touched here, because no thread reads it any more.
    monitor_->stop(*socket_);
    socket_.reset();
    monitor_.reset();
    // The sink goes last, after the thread that called it.
}

void StreamReceiver::start(ds::EventCallback& sink) {
    sink_ = std::move(sink);
    // The stop timeout counts from here if no message has arrived yet.
    last_message_ = Clock::now();
    try {
        // If the thread cannot be created, the sink is moved back so the caller still owns it.
        thread_ = std::thread(&StreamReceiver::run, this);
    } catch (...) {
        sink = std::move(sink_);
        throw;
    }
}

void StreamReceiver::stop_requested() noexcept {
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    wake_.notify();
}

void StreamReceiver::fail(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        // Only the first reason is kept; later calls just wake the thread.
        if (failure_.empty()) {
            failure_ = std::move(reason);
        }
    }
    wake_.notify();
}

void StreamReceiver::run() noexcept {
    try {
        for (;;) {
            bool stop_requested = false;
            std::string failure;
            {
                std::lock_guard lock(mutex_);
                if (quit_) {
                    end_with(std::nullopt);
                    return;
                }
                stop_requested = stop_requested_;
                failure = failure_;
            }
            if (!failure.empty()) {
                end_with(failure);
                return;
            }
            // Until stop is requested, poll waits with no time limit. After that it waits only for
            // what is left of timeout_ since the last message. Example: with a 5000 ms timeout and
            // a last message 1200 ms ago, poll waits at most 3800 ms.
            long timeout = -1;
            if (stop_requested) {
                const auto silent_until = last_message_ + timeout_;
                // Rounding up keeps a remainder such as 0.4 ms at 1 ms, so the stream is not ended
                // before the full timeout has passed.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(silent_until - Clock::now()).count();
                if (left <= 0) {
                    end_with("nubo-server at " + endpoint_ + " did not end the stream within " + in_ms(timeout_) +
                             " of stop(); the stream has ended here");
                    return;
                }
                timeout = static_cast<long>(left);
            }
            zmq::pollitem_t items[] = {
                {socket_->handle(), 0, ZMQ_POLLIN, 0},
                {monitor_->reader().handle(), 0, ZMQ_POLLIN, 0},
                {nullptr, wake_.fd(), ZMQ_POLLIN, 0},
            };
            try {
                zmq::poll(items, 3, std::chrono::milliseconds(timeout));
            } catch (const zmq::error_t& error) {
                // A signal interrupting poll is not a failure; the loop just polls again.
                if (error.num() != EINTR) {
                    throw;
                }
                continue;
            }
            if ((items[2].revents & ZMQ_POLLIN) != 0) {
                // Draining keeps the wake fd from staying readable and turning the loop into a
                // busy spin.
                wake_.drain();
            }
            // Data is read before monitor events are handled, so messages that arrived before a
            // disconnect still reach the sink.
            if ((items[0].revents & ZMQ_POLLIN) != 0 && !receive_waiting()) {
                return;
            }
            if ((items[1].revents & ZMQ_POLLIN) != 0) {
                bool lost = false;
                while (auto event = monitor_->next()) {
                    // All pending events are consumed; one disconnect among them is enough to end
                    // the stream.
                    lost = lost || event->event == ZMQ_EVENT_DISCONNECTED;
                }
                if (lost) {
                    // What arrived before the connection went comes first.
                    while ((socket_->get(zmq::sockopt::events) & ZMQ_POLLIN) != 0) {
                        if (!receive_waiting()) {
                            return;
                        }
                    }
                    end_with("connection to nubo-server at " + endpoint_ + " lost; the stream has ended");
                    return;
                }
            }
        }
    } catch (const ProtocolFault& fault) {
        // end_with passes the Error and Stop to the sink and closes the socket, unless Stop was
        // already passed.
        end_with("nubo-server at " + endpoint_ + " sent a malformed stream message (" + fault.what() +
                 "); the stream has ended");
    } catch (const std::exception& error) {
        end_with(std::string("the remote stream failed: ") + error.what());
    } catch (...) {
        end_with(std::string("the remote stream failed"));
    }
}

bool StreamReceiver::receive_waiting() {
    // At most receive_batch messages are taken per pass, so a fast stream cannot starve quit, fail
    // and monitor checks. The method returns true when the socket runs empty or the batch is used
    // up.
    for (int n = 0; n < receive_batch; ++n) {
        zmq::message_t message;
        if (!socket_->recv(message, zmq::recv_flags::dontwait)) {
            return true;
        }
        // Each arrival restarts the silence window that the stop timeout measures.
        last_message_ = Clock::now();
        if (!handle(message)) {
            finish();
            return false;
        }
    }
    return true;
}

bool StreamReceiver::handle(zmq::message_t& message) {
    remote::StreamMessage decoded;
    try {
        decoded = remote::decode_stream_message({message.data<std::uint8_t>(), message.size()});
    } catch (const remote::CodecError& error) {
        throw ProtocolFault(error.what());
    }
    // Every message kind carries a seq, so one visitor reads it from any alternative.
    const std::uint64_t seq = std::visit([](const auto& m) { return m.seq; }, decoded);
    // Example: with next_seq_ 10, a message with seq 7 throws "message 7 came after 9".
    if (seq < next_seq_) {
        throw ProtocolFault("message " + std::to_string(seq) + " came after " + std::to_string(next_seq_ - 1));
    }
    // Example: with next_seq_ 10, seq 13 reports "3 stream messages were lost", and next_seq_
    // becomes 14.
    if (seq > next_seq_) {
        // ZeroMQ does not lose messages on a live connection; say so if it
        // ever happens rather than pass over it.
        sink_(ds::Event{ds::Events::Error{std::to_string(seq - next_seq_) +
                                          " stream messages were lost between nubo-server and this client"}});
    }
    next_seq_ = seq + 1;

    if (std::holds_alternative<remote::stream::Data>(decoded)) {
        if (message.more()) {
            throw ProtocolFault("a data message with a frame after it");
        }
        sink_(ds::Event{inline_block(std::move(message))});
        return true;
    }
    // A DataFollows header must be followed by exactly one more frame, the last one, whose size is
    // non-zero and equal to the announced size.
    if (const auto* follows = std::get_if<remote::stream::DataFollows>(&decoded)) {
        if (!message.more()) {
            throw ProtocolFault("a block announced without its frame");
        }
        zmq::message_t payload;
        // ZeroMQ delivers all parts of a multipart message together, so this blocking receive
        // finds the frame already waiting.
        if (!socket_->recv(payload, zmq::recv_flags::none) || payload.more() || payload.size() != follows->size ||
            follows->size == 0) {
            throw ProtocolFault("a block frame of another size than announced");
        }
        sink_(ds::Event{separate_block(std::move(payload))});
        return true;
    }
    // All remaining kinds must arrive as a single frame.
    if (message.more()) {
        throw ProtocolFault("a message with a frame after it");
    }
    if (const auto* error = std::get_if<remote::stream::Error>(&decoded)) {
        sink_(ds::Event{ds::Events::Error{std::string(error->message)}});
        return true;
    }
    // Any other kind is taken as the server's end of stream. Returning false makes receive_waiting
    // finish the socket and stop the loop.
    sink_(ds::Event{ds::Events::Stop{}});
    ended_.store(true);
    return false;
}

void StreamReceiver::end_with(std::optional<std::string> error) {
    // When handle has already passed Stop, the sink gets nothing more and the socket is only
    // closed. Exceptions from the sink are swallowed because run() is noexcept.
    if (!ended_.load()) {
        try {
            if (error) {
                sink_(ds::Event{ds::Events::Error{*error}});
            }
            sink_(ds::Event{ds::Events::Stop{}});
        } catch (...) {
        }
        ended_.store(true);
    }
    finish();
}

void StreamReceiver::finish() noexcept {
    // The data socket is no longer read: close it now, so that the server
    // sees this end go.
    monitor_->stop(*socket_);
    try {
        socket_->close();
    } catch (...) {
    }
}

RemoteStream::RemoteStream(std::shared_ptr<Connection> session, std::uint32_t id,
                           std::unique_ptr<StreamReceiver> receiver)
    : session_(std::move(session)), id_(id), receiver_(std::move(receiver)) {}

RemoteStream::~RemoteStream() {
    // In a forked child the receiver is leaked instead of destroyed, matching StreamReceiver's own
    // forked path.
    if (session_->context()->forked()) {
        (void)receiver_.release();
        return;
    }
    // Destroying the receiver first joins its thread, so the sink has received Stop before the
    // server is asked to close.
    receiver_.reset();
    try {
        session_->call({0, req::CloseStream{id_}});
    } catch (...) {
        // The server drops the stream with the session anyway.
    }
}

void RemoteStream::stop() {
    // Once the stream has ended, no request is sent.
    if (receiver_->ended()) {
        return;
    }
    try {
        const auto received = session_->call({0, req::StopStream{id_}});
        (void)expect<rep::Done>(received, "stop");
        receiver_->stop_requested();
    } catch (const std::exception& error) {
        // Any failure to reach the server or get Done turns into an ended stream, so stop() does
        // not throw.
        receiver_->fail(std::string("stop() could not reach the server (") + error.what() +
                        "); the stream has ended here");
    }
}

std::optional<std::unique_ptr<nubo::Device::DataStream>> start_remote_stream(
    const std::shared_ptr<Connection>& session, const RemoteOptions& options, const std::string& token,
    unsigned addr, ds::EventCallback& sink, std::size_t chunk_size) {
    // Every step below shares this one deadline, so the whole start takes at most options.timeout.
    const auto deadline = Clock::now() + options.timeout;
    const auto prepared_reply = session->call({0, req::PrepareStream{options.server_queue, options.high_water_mark}},
                                              deadline);
    const auto& prepared = expect<rep::Prepared>(prepared_reply, "start_read_stream");
    const std::uint32_t id = prepared.stream;

    std::unique_ptr<StreamReceiver> receiver;
    try {
        // The data socket is connected and its handshake done before StartStream is sent, so it is
        // ready before the server is told to start.
        receiver = std::make_unique<StreamReceiver>(session->context(),
                                                    resolve_endpoint(options.endpoint, prepared.endpoint),
                                                    options.security, token, options.high_water_mark,
                                                    options.timeout, deadline);
        const auto started_reply =
            session->call({0, req::StartStream{id, addr, static_cast<std::uint64_t>(chunk_size)}}, deadline);
        // The sink was never taken, so on a nullopt result it stays with the caller.
        if (!expect<rep::Started>(started_reply, "start_read_stream").started) {
            return std::nullopt;  // the server has dropped the stream
        }
    } catch (...) {
        // No thread is running yet, so resetting only closes the socket. The prepared stream is
        // then closed on the server, and errors from that close are ignored in favour of the
        // original exception.
        receiver.reset();
        try {
            session->call({0, req::CloseStream{id}});
        } catch (...) {
        }
        throw;
    }
    // The sink moves to the receiver only once the server has confirmed the start.
    receiver->start(sink);
    return std::make_unique<RemoteStream>(session, id, std::move(receiver));
}

}  // namespace nubo_remote
