// The messages between nubo-server and the remote plug-in, and their bytes.
//
// Pure functions: no sockets, no allocation beyond what a decoded message
// lists (the plug-in descriptions of a Described reply). Every message is one
// ZeroMQ frame, except a large stream block, which travels as a DataFollows
// frame followed by a frame holding the block's bytes alone.
//
// Layout, little-endian throughout:
//   requests and replies: u16 magic, u8 version, u8 type, u32 zero, u64 id,
//                         then the fields of the type
//   stream messages:      u16 magic, u8 version, u8 type, u32 zero, u64 seq,
//                         then the fields of the type
//   text:                 u32 length, the bytes (not checked for UTF-8: texts
//                         from plug-ins pass through byte for byte)
//   optional:             u8 0 or 1, then the value when 1
//   payload (block data): the rest of the frame
//
// Decoding checks everything: magic, version, type, the reserved field,
// every length against what is left and against the limits below, flags
// that must be 0 or 1, and that nothing follows the last field. Decoded
// payloads and texts of string_view type are views into the decoded bytes,
// valid while those live; the rare texts of std::string type are copies.
// Every malformed input throws CodecError and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nubo::remote {

inline constexpr std::uint16_t protocol_magic = 0x424E;  // "NB" on the wire
inline constexpr std::uint8_t protocol_version = 1;

// Bytes before the fields of every message.
inline constexpr std::size_t header_size = 16;

// Limits a decoder enforces on every peer.
inline constexpr std::size_t max_text = std::size_t{1} << 24;      // one text field
inline constexpr std::uint64_t max_block = std::uint64_t{1} << 30;  // block read/write
inline constexpr std::size_t max_plugins = 256;                     // in a Described reply
// Frame size a server accepts on a device session: a write of max_block
// bytes and its fields.
inline constexpr std::uint64_t max_request_frame = max_block + 4096;

// Blocks of at least this many bytes travel as DataFollows plus a frame of
// their own (sent without a copy); smaller ones are copied into one Data frame.
inline constexpr std::uint64_t separate_frame_threshold = 16384;

class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the server reports an exception of a device operation: its standard
// type, so that the client can raise the same one.
enum class ErrorKind : std::uint8_t {
    runtime_error = 0,
    invalid_argument,
    out_of_range,
    length_error,
    domain_error,
    range_error,
    overflow_error,
    underflow_error,
    logic_error,
    bad_alloc,
    other,     // any other std::exception, or none
    protocol,  // the request itself was refused (malformed, no device, ...)
};
inline constexpr std::uint8_t error_kind_count = 12;

// ---------------------------------------------------------------- requests

namespace requests {
// On the server's main socket.
struct Describe {};
struct Open {
    std::string_view plugin;
    std::string_view options;
};
// On a device session.
struct SetRegisterSync {
    std::uint32_t addr = 0, value = 0, mask = 0;
};
struct SetRegister {
    std::uint32_t addr = 0, value = 0, mask = 0;
};
struct SendRegisters {};
struct GetRegisterSync {
    std::uint32_t addr = 0;
};
struct GetRegister {
    std::uint32_t addr = 0;
};
struct ReadRegisters {};
struct Trigger {
    std::uint32_t addr = 0;
    std::int32_t bit = 0;
};
struct Write {
    std::uint32_t addr = 0;
    std::span<const std::uint8_t> data;
};
struct Read {
    std::uint32_t addr = 0;
    std::uint64_t length = 0;
};
struct GetStatus {};
struct GetInfo {};
// Binds a stream's data socket; the stream starts with StartStream once
// the client is connected to it.
struct PrepareStream {
    std::uint32_t queue_elements = 0;  // the server's StreamQueue bound
    std::uint32_t high_water_mark = 0; // ZeroMQ messages in flight each side
};
struct StartStream {
    std::uint32_t stream = 0;
    std::uint32_t addr = 0;
    std::uint64_t chunk_size = 0;
};
struct StopStream {
    std::uint32_t stream = 0;
};
struct CloseStream {
    std::uint32_t stream = 0;
};
struct Close {};
}  // namespace requests

using RequestBody =
    std::variant<requests::Describe, requests::Open, requests::SetRegisterSync, requests::SetRegister,
                 requests::SendRegisters, requests::GetRegisterSync, requests::GetRegister,
                 requests::ReadRegisters, requests::Trigger, requests::Write, requests::Read,
                 requests::GetStatus, requests::GetInfo, requests::PrepareStream, requests::StartStream,
                 requests::StopStream, requests::CloseStream, requests::Close>;

struct Request {
    std::uint64_t id = 0;
    RequestBody body;
};

// ----------------------------------------------------------------- replies

struct PluginDescription {
    std::string_view name;
    std::string_view info;
    std::string_view devices;
    std::string_view options;
};

namespace replies {
struct Status {
    std::int32_t code = 0;  // nubo::BasicDeviceStatus as its underlying int
};
struct OptionalValue {
    std::optional<std::uint32_t> value;
};
struct Value {
    std::uint32_t value = 0;
};
struct Count {
    std::uint64_t count = 0;
};
// `data` holds the whole buffer the device filled, `count` is what the
// device's read returned (it may differ from data.size()).
struct ReadData {
    std::uint64_t count = 0;
    std::span<const std::uint8_t> data;
};
struct OptionalText {
    std::optional<std::string_view> text;
};
struct Described {
    std::string_view server;  // name and version
    std::uint32_t devices = 0;  // open on the server
    std::uint32_t streams = 0;
    std::vector<PluginDescription> plugins;
};
struct Opened {
    std::string endpoint;  // the session's socket; empty: the plug-in made no device
    std::string token;     // its password, empty under CURVE
};
struct Prepared {
    std::uint32_t stream = 0;
    std::string endpoint;  // the stream's data socket
};
struct Started {
    bool started = false;
};
struct Done {};
struct Failed {
    ErrorKind kind = ErrorKind::runtime_error;
    std::string message;
};
}  // namespace replies

using ReplyBody = std::variant<replies::Status, replies::OptionalValue, replies::Value, replies::Count,
                               replies::ReadData, replies::OptionalText, replies::Described, replies::Opened,
                               replies::Prepared, replies::Started, replies::Done, replies::Failed>;

struct Reply {
    std::uint64_t id = 0;
    ReplyBody body;
};

// ------------------------------------------------------- stream messages

namespace stream {
// A block whose bytes follow in the same frame, at offset header_size.
struct Data {
    std::uint64_t seq = 0;
    std::span<const std::uint8_t> payload;
};
// A block of `size` bytes that follows as the next frame, alone.
struct DataFollows {
    std::uint64_t seq = 0;
    std::uint64_t size = 0;
};
struct Error {
    std::uint64_t seq = 0;
    std::string_view message;
};
struct End {
    std::uint64_t seq = 0;
};
}  // namespace stream

using StreamMessage = std::variant<stream::Data, stream::DataFollows, stream::Error, stream::End>;

// --------------------------------------------------------------- functions

// Encoding: `encoded_size` gives the exact size, `encode` writes into `out`,
// which must be at least that large, and returns the bytes written. The
// vector forms allocate.
std::size_t encoded_size(const Request& request);
std::size_t encode(const Request& request, std::span<std::uint8_t> out);
std::vector<std::uint8_t> encode(const Request& request);

std::size_t encoded_size(const Reply& reply);
std::size_t encode(const Reply& reply, std::span<std::uint8_t> out);
std::vector<std::uint8_t> encode(const Reply& reply);

std::size_t encoded_size(const StreamMessage& message);
std::size_t encode(const StreamMessage& message, std::span<std::uint8_t> out);
std::vector<std::uint8_t> encode(const StreamMessage& message);

// Replies and stream blocks whose payload is written in place (a device
// reads straight into the reply, a block is copied once into its frame):
// the payload starts at this offset, and only the fields before it are
// written by the *_header functions.
inline constexpr std::size_t read_data_payload_offset = header_size + 8;
inline constexpr std::size_t stream_data_payload_offset = header_size;
void encode_read_data_header(std::uint64_t id, std::uint64_t count, std::span<std::uint8_t> out);
void encode_stream_data_header(std::uint64_t seq, std::span<std::uint8_t> out);

// Decoding. Throws CodecError for anything malformed.
Request decode_request(std::span<const std::uint8_t> bytes);
Reply decode_reply(std::span<const std::uint8_t> bytes);
StreamMessage decode_stream_message(std::span<const std::uint8_t> bytes);

// The id of a request whose header is intact, so that a refusal can answer
// it even when the rest does not decode; empty otherwise. Never throws.
std::optional<std::uint64_t> peek_request_id(std::span<const std::uint8_t> bytes) noexcept;

// A name for the request's type, for logs and messages.
const char* request_name(const RequestBody& body) noexcept;

}  // namespace nubo::remote
