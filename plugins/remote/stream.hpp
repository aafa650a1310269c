// Remote read streams: a data socket per stream, and a receiver thread that
// hands each block to the local sink as an owned block that still lives in
// the ZeroMQ message it arrived in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "connection.hpp"
#include "net.hpp"
#include "nubo/device.hpp"
#include "options.hpp"

namespace nubo_remote {

// The client's end of one stream's data socket.
//
// Concurrency contract: the receiver thread is the sink's only caller, one
// event at a time, from start() until it has passed Events::Stop. It passes
// Stop after the server's end of stream; after an error report when the
// connection is lost (at most about a second after the server goes silent),
// when fail() is called, or when stop_requested() was followed by
// `timeout` of silence; and without a report when the receiver is
// destroyed. The sink itself is destroyed with the receiver. Every other
// member may be called from any thread.
class StreamReceiver {
public:
    // Connects the data socket and waits for its handshake until `deadline`.
    // Throws ConnectionError.
    StreamReceiver(std::shared_ptr<ClientContext> context, std::string endpoint,
                   const nubo::remote::ClientSecurity& security, const std::string& token, std::uint32_t high_water_mark,
                   std::chrono::milliseconds timeout, Clock::time_point deadline);
    ~StreamReceiver();
    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;

    // Takes the sink over and starts the receiver thread; leaves `sink` as
    // it was when the thread cannot start (and throws).
    void start(nubo::DataStream::EventCallback& sink);

    // The server accepted stop(): its end of stream should come.
    void stop_requested() noexcept;
    // Ends the stream here with an error report of `reason`.
    void fail(std::string reason);
    bool ended() const noexcept { return ended_.load(); }

private:
    void run() noexcept;
    // Returns false once the stream has ended.
    bool receive_waiting();
    bool handle(zmq::message_t& message);
    void end_with(std::optional<std::string> error);
    void finish() noexcept;

    std::shared_ptr<ClientContext> context_;  // first: goes last
    std::string endpoint_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<zmq::socket_t> socket_;
    std::unique_ptr<nubo::remote::Monitor> monitor_;
    nubo::remote::WakeFd wake_;
    nubo::DataStream::EventCallback sink_;
    std::uint64_t next_seq_ = 0;
    Clock::time_point last_message_;

    std::mutex mutex_;
    bool quit_ = false;
    bool stop_requested_ = false;
    std::string failure_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// The handle of a running remote stream.
class RemoteStream final : public nubo::Device::DataStream {
public:
    RemoteStream(std::shared_ptr<Connection> session, std::uint32_t id, std::unique_ptr<StreamReceiver> receiver);
    // Ends the receiver (the sink gets Stop if it has not yet), then asks the
    // server to drop the stream, waiting at most the timeout.
    ~RemoteStream() override;
    // Asks the server to end the stream. Never throws: if the server cannot
    // be reached, the stream ends here with an error report.
    void stop() override;

private:
    std::shared_ptr<Connection> session_;
    std::uint32_t id_;
    std::unique_ptr<StreamReceiver> receiver_;
};

// The body of RemoteDevice::start_read_stream.
std::optional<std::unique_ptr<nubo::Device::DataStream>> start_remote_stream(
    const std::shared_ptr<Connection>& session, const RemoteOptions& options, const std::string& token,
    unsigned addr, nubo::DataStream::EventCallback& sink, std::size_t chunk_size);

}  // namespace nubo_remote
