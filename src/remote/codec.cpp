/*
 * Converts requests, replies and stream messages to bytes for the remote protocol and back. Every
 * message starts with the same header: magic, version, a type byte, a reserved zero word and a
 * 64-bit id or sequence number. Writer lays out little-endian fields after it, and Reader reads
 * them back with a bounds check on every take. Each write_* function and its read_* partner must
 * list the same fields in the same order, so a change to one must be made to the other. Decoding
 * throws CodecError on unknown types, bad flags, oversize lengths and trailing bytes.
 */
#include "codec.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace nubo::remote {

namespace {

// Merges the lambdas given to std::visit into one callable that has one operator() per message
// alternative.
template <typename... F>
struct overloaded : F... {
    using F::operator()...;
};
// Deduction guide, so that overloaded{...} takes its base types from the lambdas passed in.
template <typename... F>
overloaded(F...) -> overloaded<F...>;

// Type codes on the wire. Requests, replies and stream messages use separate
// ranges, so that a message of one family never decodes as another.
enum class RequestType : std::uint8_t {
    // Request codes run from 1 to 18 in declaration order. Inserting or reordering an enumerator
    // renumbers every code after it, and a peer using the old numbering would then read the wrong
    // messages.
    describe = 1,
    open,
    set_register_sync,
    set_register,
    send_registers,
    get_register_sync,
    get_register,
    read_registers,
    trigger,
    write,
    read,
    get_status,
    get_info,
    prepare_stream,
    start_stream,
    stop_stream,
    close_stream,
    close,
};

enum class ReplyType : std::uint8_t {
    // Reply codes run from 64 to 75. A reply fed to read_request, or a request fed to read_reply,
    // reaches the default case and throws.
    status = 64,
    optional_value,
    value,
    count,
    read_data,
    optional_text,
    described,
    opened,
    prepared,
    started,
    done,
    failed,
};

enum class StreamType : std::uint8_t {
    // Stream codes run from 128 to 131, outside both the request and the reply ranges.
    data = 128,
    data_follows,
    error,
    end,
};

// Writes little-endian fields into `out`; with an empty `out` it only counts.
class Writer {
public:
    // With counting set, out_ is never touched and only position_ advances. size_of uses this with
    // an empty span to measure a message.
    explicit Writer(std::span<std::uint8_t> out, bool counting) : out_(out), counting_(counting) {}

    template <typename T>
    void number(T value) {
        static_assert(std::is_integral_v<T>);
        using U = std::make_unsigned_t<T>;
        // Signed values go out as their two's-complement bit pattern, and Reader casts them back:
        // int32 -1 is sent as ff ff ff ff and read back as -1.
        auto u = static_cast<U>(value);
        std::uint8_t bytes[sizeof(T)];
        // The least significant byte goes first: number<std::uint16_t>(0x1234) emits 0x34 and then
        // 0x12.
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes[i] = static_cast<std::uint8_t>(u & 0xff);
            if constexpr (sizeof(T) > 1) {
                u = static_cast<U>(u >> 8);
            }
        }
        raw(bytes, sizeof(T));
    }

    void flag(bool value) { number<std::uint8_t>(value ? 1 : 0); }

    void text(std::string_view value) {
        // The limit is checked before anything is written, and also in the counting pass. An
        // oversize text therefore fails encoded_size as well as encode.
        if (value.size() > max_text) {
            throw std::length_error("text of " + std::to_string(value.size()) +
                                    " bytes is longer than a message may carry (" +
                                    std::to_string(max_text) + " bytes)");
        }
        // A 32-bit length prefix, then the raw bytes, with no terminator.
        number(static_cast<std::uint32_t>(value.size()));
        raw(value.data(), value.size());
    }

    // A payload has no length prefix and takes up everything after the fields before it. It must
    // therefore be a message's last field, which Reader::rest relies on.
    void payload(std::span<const std::uint8_t> value) { raw(value.data(), value.size()); }

    // Room for a payload written by the caller afterwards.
    void skip(std::size_t n) { position_ += n; }

    // The field order and widths here must match Reader::header. The reserved word is always zero,
    // and the reader rejects any other value.
    void header(std::uint8_t type, std::uint64_t id) {
        number(protocol_magic);
        number(protocol_version);
        number(type);
        number(std::uint32_t{0});
        number(id);
    }

    std::size_t position() const { return position_; }

private:
    void raw(const void* data, std::size_t n) {
        if (!counting_) {
            // n is compared with the size first so that out_.size() - n cannot wrap. Together the
            // two tests ensure position_ + n never exceeds out_.size().
            if (n > out_.size() || position_ > out_.size() - n) {
                throw std::length_error("message buffer too small");
            }
            // memcpy with a null pointer is undefined even for zero bytes, and an empty
            // string_view or span may have a null data().
            if (n != 0) {
                std::memcpy(out_.data() + position_, data, n);
            }
        }
        // position_ advances in both modes, so position() reports how many bytes a full write
        // takes.
        position_ += n;
    }

    std::span<std::uint8_t> out_;
    bool counting_;
    std::size_t position_ = 0;
};

// Reads fields from `in`, checking every length.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    template <typename T>
    T number() {
        static_assert(std::is_integral_v<T>);
        using U = std::make_unsigned_t<T>;
        // take throws before any byte is read if fewer than sizeof(T) bytes remain.
        const std::uint8_t* p = take(sizeof(T));
        U u = 0;
        // Builds the value from the last byte down, undoing Writer::number. For the bytes 34 12, u
        // is 0x12 after the first step and 0x1234 after the second.
        for (std::size_t i = sizeof(T); i-- > 0;) {
            if constexpr (sizeof(T) > 1) {
                u = static_cast<U>(u << 8);
            }
            u = static_cast<U>(u | p[i]);
        }
        return static_cast<T>(u);
    }

    bool flag() {
        const auto value = number<std::uint8_t>();
        // Only 0 and 1 are accepted, so each flag has exactly one encoding and a corrupt byte
        // fails instead of being read as true.
        if (value > 1) {
            throw CodecError("a flag holds " + std::to_string(value) + " (0 or 1 expected)");
        }
        return value == 1;
    }

    std::string_view text() {
        const auto length = number<std::uint32_t>();
        // The length is checked before take, so a huge length is reported as too long rather than
        // as a truncated message.
        if (length > max_text) {
            throw CodecError("a text of " + std::to_string(length) + " bytes exceeds the limit of " +
                             std::to_string(max_text));
        }
        const std::uint8_t* p = take(length);
        // The view points into the input span and is valid only while the caller's bytes are.
        return std::string_view(reinterpret_cast<const char*>(p), length);
    }

    std::span<const std::uint8_t> rest() {
        // Takes all remaining bytes, possibly none, so finish never finds leftovers afterwards.
        auto value = in_.subspan(position_);
        position_ = in_.size();
        return value;
    }

    // The common header; returns the type byte and stores the id.
    std::uint8_t header(std::uint64_t& id) {
        // Checking the length up front gives short input a clearer message than the field-by-field
        // take would.
        if (in_.size() < header_size) {
            throw CodecError("message of " + std::to_string(in_.size()) + " bytes is shorter than a header");
        }
        // The magic is checked, then the version, both before the type. A foreign message or one
        // of another protocol version is reported as such, not as an unknown type.
        if (number<std::uint16_t>() != protocol_magic) {
            throw CodecError("not a nubo remote message (wrong magic number)");
        }
        const auto version = number<std::uint8_t>();
        if (version != protocol_version) {
            throw CodecError("protocol version " + std::to_string(version) + " is not supported (this side speaks " +
                             std::to_string(protocol_version) + ")");
        }
        const auto type = number<std::uint8_t>();
        if (number<std::uint32_t>() != 0) {
            throw CodecError("reserved header field is not zero");
        }
        // The id comes back through the out-parameter because the type byte is the return value.
        // Stream messages carry their sequence number in this field.
        id = number<std::uint64_t>();
        return type;
    }

    void finish() const {
        // Every decoder ends here, so bytes after the last field cause a rejection rather than
        // being silently ignored.
        if (position_ != in_.size()) {
            throw CodecError(std::to_string(in_.size() - position_) + " unexpected bytes after the last field");
        }
    }

private:
    const std::uint8_t* take(std::size_t n) {
        // position_ never exceeds in_.size(), so this subtraction cannot wrap, and comparing with
        // the remainder avoids computing position_ + n.
        if (n > in_.size() - position_) {
            throw CodecError("message ends in the middle of a field");
        }
        const std::uint8_t* p = in_.data() + position_;
        position_ += n;
        return p;
    }

    std::span<const std::uint8_t> in_;
    std::size_t position_ = 0;
};

template <typename T>
std::uint8_t code(T type) {
    return static_cast<std::uint8_t>(type);
}

// ------------------------------------------------------------- requests

void write_request(Writer& w, const Request& request) {
    // Each alternative writes its header, then its fields in the exact order that read_request
    // reads them.
    std::visit(overloaded{
                   [&](const requests::Describe&) { w.header(code(RequestType::describe), request.id); },
                   [&](const requests::Open& m) {
                       w.header(code(RequestType::open), request.id);
                       w.text(m.plugin);
                       w.text(m.options);
                   },
                   [&](const requests::SetRegisterSync& m) {
                       w.header(code(RequestType::set_register_sync), request.id);
                       w.number(m.addr);
                       w.number(m.value);
                       w.number(m.mask);
                   },
                   [&](const requests::SetRegister& m) {
                       w.header(code(RequestType::set_register), request.id);
                       w.number(m.addr);
                       w.number(m.value);
                       w.number(m.mask);
                   },
                   [&](const requests::SendRegisters&) { w.header(code(RequestType::send_registers), request.id); },
                   [&](const requests::GetRegisterSync& m) {
                       w.header(code(RequestType::get_register_sync), request.id);
                       w.number(m.addr);
                   },
                   [&](const requests::GetRegister& m) {
                       w.header(code(RequestType::get_register), request.id);
                       w.number(m.addr);
                   },
                   [&](const requests::ReadRegisters&) { w.header(code(RequestType::read_registers), request.id); },
                   [&](const requests::Trigger& m) {
                       w.header(code(RequestType::trigger), request.id);
                       w.number(m.addr);
                       w.number(m.bit);
                   },
                   [&](const requests::Write& m) {
                       // The limit is checked before the header, so a rejected block writes
                       // nothing. read_request applies the same limit to incoming writes.
                       if (m.data.size() > max_block) {
                           throw std::length_error("a block of " + std::to_string(m.data.size()) +
                                                   " bytes is larger than a remote transfer may be (" +
                                                   std::to_string(max_block) + " bytes)");
                       }
                       w.header(code(RequestType::write), request.id);
                       w.number(m.addr);
                       // The data is the payload, so its length is whatever the message holds
                       // after the header and the address.
                       w.payload(m.data);
                   },
                   [&](const requests::Read& m) {
                       w.header(code(RequestType::read), request.id);
                       w.number(m.addr);
                       w.number(m.length);
                   },
                   [&](const requests::GetStatus&) { w.header(code(RequestType::get_status), request.id); },
                   [&](const requests::GetInfo&) { w.header(code(RequestType::get_info), request.id); },
                   [&](const requests::PrepareStream& m) {
                       w.header(code(RequestType::prepare_stream), request.id);
                       w.number(m.queue_elements);
                       w.number(m.high_water_mark);
                   },
                   [&](const requests::StartStream& m) {
                       w.header(code(RequestType::start_stream), request.id);
                       w.number(m.stream);
                       w.number(m.addr);
                       w.number(m.chunk_size);
                   },
                   [&](const requests::StopStream& m) {
                       w.header(code(RequestType::stop_stream), request.id);
                       w.number(m.stream);
                   },
                   [&](const requests::CloseStream& m) {
                       w.header(code(RequestType::close_stream), request.id);
                       w.number(m.stream);
                   },
                   [&](const requests::Close&) { w.header(code(RequestType::close), request.id); },
               },
               request.body);
}

Request read_request(Reader& r) {
    Request request;
    // The raw byte is cast before the switch. Any value outside 1 to 18 reaches default and
    // throws.
    const auto type = static_cast<RequestType>(r.header(request.id));
    switch (type) {
        case RequestType::describe:
            request.body = requests::Describe{};
            break;
        case RequestType::open: {
            requests::Open m;
            m.plugin = r.text();
            m.options = r.text();
            request.body = m;
            break;
        }
        case RequestType::set_register_sync: {
            requests::SetRegisterSync m;
            m.addr = r.number<std::uint32_t>();
            m.value = r.number<std::uint32_t>();
            m.mask = r.number<std::uint32_t>();
            request.body = m;
            break;
        }
        case RequestType::set_register: {
            requests::SetRegister m;
            m.addr = r.number<std::uint32_t>();
            m.value = r.number<std::uint32_t>();
            m.mask = r.number<std::uint32_t>();
            request.body = m;
            break;
        }
        case RequestType::send_registers:
            request.body = requests::SendRegisters{};
            break;
        case RequestType::get_register_sync:
            request.body = requests::GetRegisterSync{r.number<std::uint32_t>()};
            break;
        case RequestType::get_register:
            request.body = requests::GetRegister{r.number<std::uint32_t>()};
            break;
        case RequestType::read_registers:
            request.body = requests::ReadRegisters{};
            break;
        case RequestType::trigger: {
            requests::Trigger m;
            m.addr = r.number<std::uint32_t>();
            // The bit travels signed, in two's complement, and reads back as an int32.
            m.bit = r.number<std::int32_t>();
            request.body = m;
            break;
        }
        case RequestType::write: {
            requests::Write m;
            m.addr = r.number<std::uint32_t>();
            // Everything after the address is the data, possibly zero bytes. The size limit is
            // applied after taking it.
            m.data = r.rest();
            if (m.data.size() > max_block) {
                throw CodecError("a write of " + std::to_string(m.data.size()) + " bytes exceeds the limit of " +
                                 std::to_string(max_block));
            }
            request.body = m;
            break;
        }
        case RequestType::read: {
            requests::Read m;
            m.addr = r.number<std::uint32_t>();
            m.length = r.number<std::uint64_t>();
            // Only the requested length is limited here. A read request carries no data.
            if (m.length > max_block) {
                throw CodecError("a read of " + std::to_string(m.length) + " bytes exceeds the limit of " +
                                 std::to_string(max_block));
            }
            request.body = m;
            break;
        }
        case RequestType::get_status:
            request.body = requests::GetStatus{};
            break;
        case RequestType::get_info:
            request.body = requests::GetInfo{};
            break;
        case RequestType::prepare_stream: {
            requests::PrepareStream m;
            m.queue_elements = r.number<std::uint32_t>();
            m.high_water_mark = r.number<std::uint32_t>();
            request.body = m;
            break;
        }
        case RequestType::start_stream: {
            requests::StartStream m;
            m.stream = r.number<std::uint32_t>();
            m.addr = r.number<std::uint32_t>();
            m.chunk_size = r.number<std::uint64_t>();
            request.body = m;
            break;
        }
        case RequestType::stop_stream:
            request.body = requests::StopStream{r.number<std::uint32_t>()};
            break;
        case RequestType::close_stream:
            request.body = requests::CloseStream{r.number<std::uint32_t>()};
            break;
        case RequestType::close:
            request.body = requests::Close{};
            break;
        default:
            throw CodecError("unknown request type " + std::to_string(static_cast<unsigned>(type)));
    }
    // finish is reached only after a known type has been read completely.
    r.finish();
    return request;
}

// --------------------------------------------------------------- replies

void write_reply(Writer& w, const Reply& reply) {
    std::visit(overloaded{
                   [&](const replies::Status& m) {
                       w.header(code(ReplyType::status), reply.id);
                       w.number(m.code);
                   },
                   [&](const replies::OptionalValue& m) {
                       w.header(code(ReplyType::optional_value), reply.id);
                       // A presence flag, followed by the value only when one is present, so an
                       // absent value costs a single byte after the header.
                       w.flag(m.value.has_value());
                       if (m.value) {
                           w.number(*m.value);
                       }
                   },
                   [&](const replies::Value& m) {
                       w.header(code(ReplyType::value), reply.id);
                       w.number(m.value);
                   },
                   [&](const replies::Count& m) {
                       w.header(code(ReplyType::count), reply.id);
                       w.number(m.count);
                   },
                   [&](const replies::ReadData& m) {
                       w.header(code(ReplyType::read_data), reply.id);
                       w.number(m.count);
                       w.payload(m.data);
                   },
                   [&](const replies::OptionalText& m) {
                       w.header(code(ReplyType::optional_text), reply.id);
                       w.flag(m.text.has_value());
                       if (m.text) {
                           w.text(*m.text);
                       }
                   },
                   [&](const replies::Described& m) {
                       // Checked before any field is written, with the same limit that read_reply
                       // enforces on the count.
                       if (m.plugins.size() > max_plugins) {
                           throw std::length_error("too many plug-ins to describe");
                       }
                       w.header(code(ReplyType::described), reply.id);
                       w.text(m.server);
                       w.number(m.devices);
                       w.number(m.streams);
                       // The count precedes the entries so the reader knows how many groups of
                       // four texts follow.
                       w.number(static_cast<std::uint32_t>(m.plugins.size()));
                       for (const auto& plugin : m.plugins) {
                           w.text(plugin.name);
                           w.text(plugin.info);
                           w.text(plugin.devices);
                           w.text(plugin.options);
                       }
                   },
                   [&](const replies::Opened& m) {
                       w.header(code(ReplyType::opened), reply.id);
                       w.text(m.endpoint);
                       w.text(m.token);
                   },
                   [&](const replies::Prepared& m) {
                       w.header(code(ReplyType::prepared), reply.id);
                       w.number(m.stream);
                       w.text(m.endpoint);
                   },
                   [&](const replies::Started& m) {
                       w.header(code(ReplyType::started), reply.id);
                       w.flag(m.started);
                   },
                   [&](const replies::Done&) { w.header(code(ReplyType::done), reply.id); },
                   [&](const replies::Failed& m) {
                       w.header(code(ReplyType::failed), reply.id);
                       // The kind travels as one byte, and read_reply refuses values at or above
                       // error_kind_count.
                       w.number(static_cast<std::uint8_t>(m.kind));
                       w.text(m.message);
                   },
               },
               reply.body);
}

Reply read_reply(Reader& r) {
    Reply reply;
    // Values outside 64 to 75 reach default and throw.
    const auto type = static_cast<ReplyType>(r.header(reply.id));
    switch (type) {
        case ReplyType::status:
            reply.body = replies::Status{r.number<std::int32_t>()};
            break;
        case ReplyType::optional_value: {
            replies::OptionalValue m;
            if (r.flag()) {
                m.value = r.number<std::uint32_t>();
            }
            reply.body = m;
            break;
        }
        case ReplyType::value:
            reply.body = replies::Value{r.number<std::uint32_t>()};
            break;
        case ReplyType::count:
            reply.body = replies::Count{r.number<std::uint64_t>()};
            break;
        case ReplyType::read_data: {
            replies::ReadData m;
            m.count = r.number<std::uint64_t>();
            // The payload runs to the end of the message. count is a separate field and is not
            // compared with the payload's size here.
            m.data = r.rest();
            reply.body = m;
            break;
        }
        case ReplyType::optional_text: {
            replies::OptionalText m;
            if (r.flag()) {
                m.text = r.text();
            }
            reply.body = m;
            break;
        }
        case ReplyType::described: {
            replies::Described m;
            m.server = r.text();
            m.devices = r.number<std::uint32_t>();
            m.streams = r.number<std::uint32_t>();
            const auto count = r.number<std::uint32_t>();
            // Checked before reserve, so a large count in the input cannot make reserve allocate
            // for that many entries before the texts run out.
            if (count > max_plugins) {
                throw CodecError("a description of " + std::to_string(count) + " plug-ins exceeds the limit of " +
                                 std::to_string(max_plugins));
            }
            m.plugins.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                PluginDescription plugin;
                plugin.name = r.text();
                plugin.info = r.text();
                plugin.devices = r.text();
                plugin.options = r.text();
                m.plugins.push_back(plugin);
            }
            reply.body = std::move(m);
            break;
        }
        case ReplyType::opened: {
            replies::Opened m;
            // Copied into std::string, unlike the views text() returns, so these fields do not
            // refer to the received bytes.
            m.endpoint = std::string(r.text());
            m.token = std::string(r.text());
            reply.body = std::move(m);
            break;
        }
        case ReplyType::prepared: {
            replies::Prepared m;
            m.stream = r.number<std::uint32_t>();
            m.endpoint = std::string(r.text());
            reply.body = std::move(m);
            break;
        }
        case ReplyType::started:
            reply.body = replies::Started{r.flag()};
            break;
        case ReplyType::done:
            reply.body = replies::Done{};
            break;
        case ReplyType::failed: {
            replies::Failed m;
            const auto kind = r.number<std::uint8_t>();
            // Checked before the cast, so only values below error_kind_count become an ErrorKind.
            if (kind >= error_kind_count) {
                throw CodecError("unknown error kind " + std::to_string(kind));
            }
            m.kind = static_cast<ErrorKind>(kind);
            m.message = std::string(r.text());
            reply.body = std::move(m);
            break;
        }
        default:
            throw CodecError("unknown reply type " + std::to_string(static_cast<unsigned>(type)));
    }
    r.finish();
    return reply;
}

// ------------------------------------------------------- stream messages

void write_stream_message(Writer& w, const StreamMessage& message) {
    std::visit(overloaded{
                   [&](const stream::Data& m) {
                       // Stream messages reuse the common header and put the sequence number in
                       // the id field.
                       w.header(code(StreamType::data), m.seq);
                       w.payload(m.payload);
                   },
                   [&](const stream::DataFollows& m) {
                       w.header(code(StreamType::data_follows), m.seq);
                       w.number(m.size);
                   },
                   [&](const stream::Error& m) {
                       w.header(code(StreamType::error), m.seq);
                       w.text(m.message);
                   },
                   [&](const stream::End& m) { w.header(code(StreamType::end), m.seq); },
               },
               message);
}

StreamMessage read_stream_message(Reader& r) {
    std::uint64_t seq = 0;
    const auto type = static_cast<StreamType>(r.header(seq));
    StreamMessage message;
    switch (type) {
        case StreamType::data:
            // Data takes every byte after the header as its payload, possibly none.
            message = stream::Data{seq, r.rest()};
            break;
        case StreamType::data_follows:
            message = stream::DataFollows{seq, r.number<std::uint64_t>()};
            break;
        case StreamType::error:
            message = stream::Error{seq, r.text()};
            break;
        case StreamType::end:
            message = stream::End{seq};
            break;
        default:
            throw CodecError("unknown stream message type " + std::to_string(static_cast<unsigned>(type)));
    }
    r.finish();
    return message;
}

template <typename Message, typename Write>
std::size_t size_of(const Message& message, Write write) {
    // Counting mode with an empty span: nothing is copied and position() returns the full encoded
    // length.
    Writer w({}, true);
    write(w, message);
    return w.position();
}

template <typename Message, typename Write>
std::size_t encode_into(const Message& message, std::span<std::uint8_t> out, Write write) {
    // Throws std::length_error when out is too small. Bytes copied before the failing field stay
    // in out.
    Writer w(out, false);
    write(w, message);
    return w.position();
}

template <typename Message, typename Write>
std::vector<std::uint8_t> encode_vector(const Message& message, Write write) {
    // Two passes: the first sizes the buffer exactly and the second fills it, so the second never
    // meets the buffer-too-small check.
    std::vector<std::uint8_t> bytes(size_of(message, write));
    encode_into(message, bytes, write);
    return bytes;
}

}  // namespace

std::size_t encoded_size(const Request& request) { return size_of(request, write_request); }
std::size_t encode(const Request& request, std::span<std::uint8_t> out) {
    return encode_into(request, out, write_request);
}
std::vector<std::uint8_t> encode(const Request& request) { return encode_vector(request, write_request); }

std::size_t encoded_size(const Reply& reply) { return size_of(reply, write_reply); }
std::size_t encode(const Reply& reply, std::span<std::uint8_t> out) { return encode_into(reply, out, write_reply); }
std::vector<std::uint8_t> encode(const Reply& reply) { return encode_vector(reply, write_reply); }

std::size_t encoded_size(const StreamMessage& message) { return size_of(message, write_stream_message); }
std::size_t encode(const StreamMessage& message, std::span<std::uint8_t> out) {
    return encode_into(message, out, write_stream_message);
}
std::vector<std::uint8_t> encode(const StreamMessage& message) {
    return encode_vector(message, write_stream_message);
}

void encode_read_data_header(std::uint64_t id, std::uint64_t count, std::span<std::uint8_t> out) {
    // Writes the read_data header and count into at most the first read_data_payload_offset bytes
    // of out, leaving the payload for the caller to place after them. An out too short for these
    // fields makes the writer throw.
    Writer w(out.first(std::min(out.size(), read_data_payload_offset)), false);
    w.header(code(ReplyType::read_data), id);
    w.number(count);
}

void encode_stream_data_header(std::uint64_t seq, std::span<std::uint8_t> out) {
    // Writes only the data header at the front of out, up to stream_data_payload_offset bytes, so
    // the caller can place the payload after it. A shorter out makes the writer throw.
    Writer w(out.first(std::min(out.size(), stream_data_payload_offset)), false);
    w.header(code(StreamType::data), seq);
}

Request decode_request(std::span<const std::uint8_t> bytes) {
    // The span must hold exactly one message, since finish rejects trailing bytes. CodecError from
    // any check reaches the caller.
    Reader r(bytes);
    return read_request(r);
}

Reply decode_reply(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    return read_reply(r);
}

StreamMessage decode_stream_message(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    return read_stream_message(r);
}

// Only the header is checked, and any failure there gives nullopt. The type byte is not examined,
// so a reply or stream message with a valid header also yields its id.
std::optional<std::uint64_t> peek_request_id(std::span<const std::uint8_t> bytes) noexcept {
    try {
        Reader r(bytes);
        std::uint64_t id = 0;
        r.header(id);
        return id;
    } catch (...) {
        return std::nullopt;
    }
}

const char* request_name(const RequestBody& body) noexcept {
    // Indexed by the RequestBody alternative index, so the names must follow the variant's order.
    // The static_assert checks only that the counts agree.
    static constexpr const char* names[] = {
        "describe",      "open",         "set_register_sync", "set_register", "send_registers",
        "get_register_sync", "get_register", "read_registers", "trigger",      "write",
        "read",          "get_status",   "get_info",          "prepare_stream", "start_stream",
        "stop_stream",   "close_stream", "close",
    };
    static_assert(std::size(names) == std::variant_size_v<RequestBody>);
    return names[body.index()];
}

}  // namespace nubo::remote
