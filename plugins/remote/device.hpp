// A device that lives on a nubo-server: every operation is a request on the
// device's session and waits at most the timeout for its reply.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connection.hpp"
#include "nubo/device.hpp"
#include "options.hpp"

namespace nubo_remote {

// Operations may come from several threads; they are sent one at a time.
// Failures of the device come back as they are: Failure, an empty optional,
// or an exception of the same standard type and text as on the server.
// Trouble with the server (no answer in time, connection lost) throws
// ConnectionError. Destroying the device asks the server to destroy its
// side, waiting at most the timeout.
class RemoteDevice final : public nubo::Device {
public:
    using Status = nubo::BasicDeviceStatus;

    RemoteDevice(std::shared_ptr<Connection> session, RemoteOptions options, std::string token);
    ~RemoteDevice() override;

    Status set_register_sync(unsigned addr, unsigned value, unsigned mask) override;
    Status set_register(unsigned addr, unsigned value, unsigned mask) override;
    Status send_registers() override;
    std::optional<unsigned> get_register_sync(unsigned addr) override;
    unsigned get_register(unsigned addr) override;
    Status read_registers() override;
    Status trigger(unsigned addr, int bit) override;
    std::size_t write(unsigned addr, std::size_t length, const void* data) override;
    std::size_t read(unsigned addr, std::size_t length, void* data) override;
    std::optional<std::unique_ptr<DataStream>> start_read_stream(unsigned addr, nubo::DataStream::EventCallback&& sink,
                                                                 std::size_t chunk_size) override;
    std::optional<std::string> get_status() override;
    std::optional<std::string> get_info() override;

private:
    std::shared_ptr<Connection> session_;
    RemoteOptions options_;
    std::string token_;
};

// Raises what a Failed reply reports, as the exception type it names.
[[noreturn]] void raise_failure(const nubo::remote::replies::Failed& failed);

// The body of a reply of type T; raises a Failed reply, and a reply of
// another type as a protocol fault.
template <typename T>
const T& expect(const Connection::Received& received, const char* what) {
    if (const auto* body = std::get_if<T>(&received.reply.body)) {
        return *body;
    }
    if (const auto* failed = std::get_if<nubo::remote::replies::Failed>(&received.reply.body)) {
        raise_failure(*failed);
    }
    throw ConnectionError(std::string("nubo-server answered ") + what + " with a reply of the wrong kind");
}

// Where to reach a socket the server reports as bound (`reported`): on the
// host the client already reaches the server by, with the reported port
// (tcp), or the reported path (ipc).
std::string resolve_endpoint(const std::string& server_endpoint, std::string_view reported);

}  // namespace nubo_remote
