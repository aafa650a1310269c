// The consumer side of a served stream: takes the events that a device
// pushed into the stream's StreamQueue and sends them to the client's data
// socket, in order, each as one message.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <zmq.hpp>

#include "net.hpp"
#include "nubo/data_stream.hpp"

namespace nubo_server {

// Shared by a stream's session (which reads it and may cancel) and its sender.
struct StreamControl {
    // Set when the client is gone or no longer wants the data: the sender
    // stops waiting for the socket and drops what comes (there is nobody
    // left to tell).
    std::atomic<bool> cancelled{false};
    // Set once the end of the stream has been handed to ZeroMQ.
    std::atomic<bool> ended{false};
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> dropped{0};
};

// A stream's data socket, owned together by the session and the sender; the
// last owner closes it. So a stream that ends keeps its connection until
// the client has read the end and closed its side (or asks the session to
// close the stream): ZeroMQ loses what a peer has not yet read when the
// sending side closes first.
//
// Concurrency contract: only the sender uses the socket while it lives;
// the session only holds its reference. The socket's owner thread changes
// to whichever thread drops the last reference.
class DataSocket {
public:
    DataSocket(std::unique_ptr<zmq::socket_t> socket, std::shared_ptr<nubo::remote::Monitor> monitor,
               std::shared_ptr<StreamControl> control);
    // Stops the monitor and closes the socket: what is queued still goes
    // out, unless the stream was cancelled.
    ~DataSocket();
    DataSocket(const DataSocket&) = delete;
    DataSocket& operator=(const DataSocket&) = delete;

    zmq::socket_t& socket() noexcept { return *socket_; }

private:
    std::unique_ptr<zmq::socket_t> socket_;
    std::shared_ptr<nubo::remote::Monitor> monitor_;
    std::shared_ptr<StreamControl> control_;
};

// The consumer callback of a served stream's StreamQueue.
//
// Concurrency contract: called on the queue's consumer thread only, one
// event at a time; never throws. A send waits while the client's queue is
// full (ZeroMQ's high-water mark), in slices of 100 ms between which it
// looks at `cancelled`, so that it never drops data of a client that is
// there and never waits long for one that is gone. Blocks of
// nubo::remote::separate_frame_threshold bytes and more are sent without a
// copy: ZeroMQ calls their release function once it has sent them, on its
// I/O thread.
class StreamSender {
public:
    StreamSender(std::shared_ptr<DataSocket> socket, std::shared_ptr<StreamControl> control);
    StreamSender(StreamSender&&) noexcept = default;
    StreamSender& operator=(StreamSender&&) = delete;
    ~StreamSender() = default;

    void operator()(nubo::DataStream::Event&& event) noexcept;

private:
    void send_data(nubo::DataStream::Events::OwnedData& data);
    void send_error(const std::string& message);
    void send_end();
    bool send(zmq::message_t& message, bool more);

    std::shared_ptr<DataSocket> socket_;
    std::shared_ptr<StreamControl> control_;
    std::uint64_t seq_ = 0;
};

}  // namespace nubo_server
