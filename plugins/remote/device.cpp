/*
 * Carries out each device operation as one request on the session connection and turns the reply
 * back into the local interface's result. expect() picks out the reply body of the required type,
 * or passes a Failed reply to raise_failure, which rethrows the standard exception the server
 * reported. Block transfers are size-checked before sending, and reads copy no more than the
 * device reports. Destruction sends Close and then marks the session closed. resolve_endpoint maps
 * an endpoint the server reports onto the host the client already uses.
 */
#include "device.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "stream.hpp"

namespace nubo_remote {

namespace remote = nubo::remote;
namespace req = nubo::remote::requests;
namespace rep = nubo::remote::replies;

namespace {

nubo::BasicDeviceStatus to_status(const rep::Status& status) {
    // The status travels as its numeric code and is cast back to the local enum.
    return static_cast<nubo::BasicDeviceStatus>(status.code);
}

void check_block(std::size_t length) {
    // Rejects an oversized block before any request is built, so nothing is sent; the caller must
    // split it.
    if (length > remote::max_block) {
        throw std::length_error("a block of " + std::to_string(length) +
                                " bytes is larger than one remote transfer may be (" +
                                std::to_string(remote::max_block) + " bytes): split it");
    }
}

}  // namespace

// Each error kind becomes the standard exception of that name, carrying the server's text, except
// bad_alloc, which carries none. protocol means the server refused the request itself and becomes
// ConnectionError. runtime_error, other and any value not listed reach the runtime_error thrown at
// the end.
void raise_failure(const rep::Failed& failed) {
    std::string text(failed.message);
    using K = remote::ErrorKind;
    switch (failed.kind) {
        case K::invalid_argument:
            throw std::invalid_argument(text);
        case K::out_of_range:
            throw std::out_of_range(text);
        case K::length_error:
            throw std::length_error(text);
        case K::domain_error:
            throw std::domain_error(text);
        case K::range_error:
            throw std::range_error(text);
        case K::overflow_error:
            throw std::overflow_error(text);
        case K::underflow_error:
            throw std::underflow_error(text);
        case K::logic_error:
            throw std::logic_error(text);
        case K::bad_alloc:
            throw std::bad_alloc();
        case K::protocol:
            throw ConnectionError("nubo-server refused the request: " + text);
        case K::runtime_error:
        case K::other:
            break;
    }
    throw std::runtime_error(text);
}

// For tcp, only the reported port is used; the host stays the one the client already reaches the
// server by, so a server bound to a wildcard or a local address is still reached. For ipc, the
// reported path is used as it is.
std::string resolve_endpoint(const std::string& server_endpoint, std::string_view reported) {
    const auto mine = remote::parse_endpoint(server_endpoint);
    if (mine.transport == "tcp") {
        const std::string port = remote::port_of(reported);
        if (port.empty()) {
            throw ConnectionError("nubo-server reported an endpoint without a port: \"" + std::string(reported) +
                                  "\"");
        }
        return remote::with_port(mine, port);
    }
    if (reported.substr(0, 6) != "ipc://") {
        throw ConnectionError("nubo-server reported an endpoint of another transport: \"" + std::string(reported) +
                              "\"");
    }
    return std::string(reported);
}

RemoteDevice::RemoteDevice(std::shared_ptr<Connection> session, RemoteOptions options, std::string token)
    : session_(std::move(session)), options_(std::move(options)), token_(std::move(token)) {}

RemoteDevice::~RemoteDevice() {
    // In a forked child nothing is sent, and the connection's destructor leaks its objects there.
    if (session_->context()->forked()) {
        return;
    }
    try {
        // Failures are swallowed, because a destructor must not throw.
        session_->call({0, req::Close{}});
    } catch (...) {
        // The server frees the device by itself once the connection goes.
    }
    // Marked closed even when Close failed, so any further call on this session fails at once with
    // this reason.
    session_->close("the remote device was destroyed");
}

RemoteDevice::Status RemoteDevice::set_register_sync(unsigned addr, unsigned value, unsigned mask) {
    // The 0 is only a placeholder id: call() copies the request and gives it the connection's next
    // number.
    return to_status(expect<rep::Status>(session_->call({0, req::SetRegisterSync{addr, value, mask}}),
                                         "set_register_sync"));
}

RemoteDevice::Status RemoteDevice::set_register(unsigned addr, unsigned value, unsigned mask) {
    return to_status(expect<rep::Status>(session_->call({0, req::SetRegister{addr, value, mask}}), "set_register"));
}

RemoteDevice::Status RemoteDevice::send_registers() {
    return to_status(expect<rep::Status>(session_->call({0, req::SendRegisters{}}), "send_registers"));
}

std::optional<unsigned> RemoteDevice::get_register_sync(unsigned addr) {
    return expect<rep::OptionalValue>(session_->call({0, req::GetRegisterSync{addr}}), "get_register_sync").value;
}

unsigned RemoteDevice::get_register(unsigned addr) {
    return expect<rep::Value>(session_->call({0, req::GetRegister{addr}}), "get_register").value;
}

RemoteDevice::Status RemoteDevice::read_registers() {
    return to_status(expect<rep::Status>(session_->call({0, req::ReadRegisters{}}), "read_registers"));
}

RemoteDevice::Status RemoteDevice::trigger(unsigned addr, int bit) {
    return to_status(expect<rep::Status>(session_->call({0, req::Trigger{addr, bit}}), "trigger"));
}

std::size_t RemoteDevice::write(unsigned addr, std::size_t length, const void* data) {
    // The server's reported count is returned as it is, so a short write shows as a smaller count.
    check_block(length);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto received = session_->call({0, req::Write{addr, {bytes, length}}});
    return static_cast<std::size_t>(expect<rep::Count>(received, "write").count);
}

std::size_t RemoteDevice::read(unsigned addr, std::size_t length, void* data) {
    check_block(length);
    const auto received = session_->call({0, req::Read{addr, length}});
    const auto& reply = expect<rep::ReadData>(received, "read");
    // Only what the device reports having read: the rest of the caller's
    // buffer stays as it was, as with a local device.
    const std::size_t n = std::min<std::uint64_t>({reply.count, reply.data.size(), length});
    if (n != 0) {
        std::memcpy(data, reply.data.data(), n);
    }
    return static_cast<std::size_t>(reply.count);
}

std::optional<std::unique_ptr<RemoteDevice::DataStream>> RemoteDevice::start_read_stream(
    unsigned addr, nubo::DataStream::EventCallback&& sink, std::size_t chunk_size) {
    // The stream gets the shared session together with the options and the token that the device
    // was made with.
    return start_remote_stream(session_, options_, token_, addr, sink, chunk_size);
}

std::optional<std::string> RemoteDevice::get_status() {
    const auto received = session_->call({0, req::GetStatus{}});
    const auto& text = expect<rep::OptionalText>(received, "get_status").text;
    // The text is copied into an owned string before `received`, which holds its bytes, is freed.
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> RemoteDevice::get_info() {
    const auto received = session_->call({0, req::GetInfo{}});
    const auto& text = expect<rep::OptionalText>(received, "get_info").text;
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace nubo_remote
