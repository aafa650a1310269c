/*
 * Turns each event taken from a device's stream queue into ZeroMQ messages on the stream's data
 * socket: a data block becomes either one framed message or a header followed by a payload sent
 * without a copy, and an error or the end becomes one encoded frame. The sequence number advances
 * only for what ZeroMQ actually accepted. StreamControl is shared with the session: the sender
 * checks `cancelled` before every send attempt and keeps the block, byte and drop counters and the
 * `ended` flag. DataSocket binds the socket and its monitor to the last of its owners, and drops
 * queued messages at close only when the stream was cancelled.
 */
#include "stream_sender.hpp"

#include <spdlog/spdlog.h>

#include <cstring>
#include <string>
#include <variant>

#include "codec.hpp"

namespace nubo_server {

namespace remote = nubo::remote;
namespace ds = nubo::DataStream;

namespace {

// ZeroMQ's free function for a block sent without a copy: `hint` is the
// block's own release function.
void release_sent_block(void* data, void* hint) noexcept {
    // The hint is the block's deleter, passed as a pointer by send_data; casting it back and
    // calling it frees the block the way the device allocated it.
    reinterpret_cast<ds::ReleaseFunction>(hint)(static_cast<std::uint8_t*>(data));
}

}  // namespace

DataSocket::DataSocket(std::unique_ptr<zmq::socket_t> socket, std::shared_ptr<remote::Monitor> monitor,
                       std::shared_ptr<StreamControl> control)
    : socket_(std::move(socket)), monitor_(std::move(monitor)), control_(std::move(control)) {}

DataSocket::~DataSocket() {
    // Linger 0 makes the close discard unsent messages, whereas the default linger lets queued
    // messages still reach a client that is there. A failure to set it is swallowed so the
    // destructor cannot throw.
    if (control_->cancelled.load()) {
        // Nobody is left to read what is still queued.
        try {
            socket_->set(zmq::sockopt::linger, 0);
        } catch (...) {
        }
    }
    // The monitor watches this socket, so it is stopped before the socket is closed.
    monitor_->stop(*socket_);
    socket_.reset();
}

StreamSender::StreamSender(std::shared_ptr<DataSocket> socket, std::shared_ptr<StreamControl> control)
    : socket_(std::move(socket)), control_(std::move(control)) {}

void StreamSender::operator()(ds::Event&& event) noexcept {
    try {
        std::visit(
            [this](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, ds::Events::OwnedData>) {
                    send_data(e);
                } else if constexpr (std::is_same_v<T, ds::Events::Error>) {
                    send_error(e.message);
                } else if constexpr (std::is_same_v<T, ds::Events::Stop>) {
                    send_end();
                } else {
                    // The queue copies every lent view into an owned block;
                    // a view here would be a fault of the queue.
                    ds::Events::OwnedData copy = ds::copy_view(e);
                    send_data(copy);
                }
            },
            event);
    } catch (const std::exception& error) {
        // Out of memory for a message: the client must still learn that a
        // block went missing.
        control_->dropped.fetch_add(1, std::memory_order_relaxed);
        // The report of the drop may itself fail for want of memory; that failure is swallowed to
        // keep the call noexcept.
        try {
            send_error(std::string("nubo-server dropped a stream event: ") + error.what());
        } catch (...) {
        }
    }
}

void StreamSender::send_data(ds::Events::OwnedData& data) {
    // Once cancelled, each block is only counted as dropped, and no message is built for it.
    if (control_->cancelled.load(std::memory_order_relaxed)) {
        control_->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t size = data.size;
    // The block is numbered with the current sequence, which advances only after the whole block
    // has been handed over.
    const std::uint64_t seq = seq_;
    // A null pointer with a nonzero size would make the copy or the zero-copy message read
    // nowhere, so it is reported as a stream error instead, and that error takes the sequence
    // number.
    if (data.data == nullptr && size != 0) {
        send_error("the device sent a block of " + std::to_string(size) + " bytes without its bytes");
        return;
    }
    // Small blocks and empty ones go inline: the header at the front of one message, the bytes
    // copied after it. With size 0 the message holds just stream_data_payload_offset bytes of
    // header.
    if (size < remote::separate_frame_threshold || data.data == nullptr) {
        zmq::message_t message(remote::stream_data_payload_offset + size);
        auto* bytes = message.data<std::uint8_t>();
        remote::encode_stream_data_header(seq, {bytes, remote::stream_data_payload_offset});
        if (size != 0 && data.data != nullptr) {
            std::memcpy(bytes + remote::stream_data_payload_offset, data.data.get(), size);
        }
        if (!send(message, false)) {
            return;
        }
    } else {
        // A large block goes as two frames of one multipart message: a DataFollows header carrying
        // the sequence and size, then the raw payload.
        const remote::StreamMessage follows = remote::stream::DataFollows{seq, size};
        zmq::message_t header(remote::encoded_size(follows));
        remote::encode(follows, {header.data<std::uint8_t>(), header.size()});
        // The block goes without a copy; ZeroMQ releases it once sent.
        zmq::message_t payload(data.data.get(), size, &release_sent_block,
                               reinterpret_cast<void*>(data.data.get_deleter()));
        (void)data.data.release();
        // On failure, seq_ and the counters stay as they were, so the next message reuses the
        // number.
        if (!send(header, true) || !send(payload, false)) {
            return;
        }
    }
    ++seq_;
    control_->blocks.fetch_add(1, std::memory_order_relaxed);
    control_->bytes.fetch_add(size, std::memory_order_relaxed);
}

void StreamSender::send_error(const std::string& message) {
    std::string_view text = message;
    // The text is cut to max_text bytes so that the encoded frame stays within what the protocol
    // allows.
    if (text.size() > remote::max_text) {
        text = text.substr(0, remote::max_text);
    }
    const remote::StreamMessage error = remote::stream::Error{seq_, text};
    zmq::message_t frame(remote::encoded_size(error));
    remote::encode(error, {frame.data<std::uint8_t>(), frame.size()});
    // An error report that was not handed over uses no sequence number.
    if (send(frame, false)) {
        ++seq_;
    }
}

void StreamSender::send_end() {
    const remote::StreamMessage end = remote::stream::End{seq_};
    zmq::message_t frame(remote::encoded_size(end));
    remote::encode(end, {frame.data<std::uint8_t>(), frame.size()});
    if (send(frame, false)) {
        ++seq_;
    }
    // `ended` is set whether or not the end frame went out, for example after a cancellation.
    control_->ended.store(true);
}

// Returns true once ZeroMQ has accepted the message; the only other way out is a cancellation,
// which counts one drop and returns false.
bool StreamSender::send(zmq::message_t& message, bool more) {
    const auto flags = more ? zmq::send_flags::sndmore : zmq::send_flags::none;
    for (;;) {
        if (control_->cancelled.load(std::memory_order_relaxed)) {
            control_->dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        try {
            // Waits at most the socket's send timeout (100 ms).
            if (socket_->socket().send(message, flags)) {
                return true;
            }
        } catch (const zmq::error_t& error) {
            // An interrupted send is simply retried.
            if (error.num() == EINTR) {
                continue;
            }
            // The context is ending, or the socket broke: nothing more can
            // reach the client.
            spdlog::debug("stream send failed: {}", error.what());
            // Setting `cancelled` makes the next pass of the loop count the drop and return false,
            // and every later event is dropped at once.
            control_->cancelled.store(true);
        }
    }
}

}  // namespace nubo_server
