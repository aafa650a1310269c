// The messages of nubo-server and the remote plug-in: every kind goes
// through encode and decode unchanged, and every malformed input is refused
// with CodecError.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codec.hpp"

namespace {

namespace remote = nubo::remote;
namespace req = nubo::remote::requests;
namespace rep = nubo::remote::replies;

using Bytes = std::vector<std::uint8_t>;

// The payload holds bytes from both ends of the 0–255 range, so a byte that changed or was
// sign-extended would show up.
const Bytes block = {0, 1, 2, 3, 250, 251, 252, 253, 254, 255};

// Request ids run from 1 to 18, and the last is the largest 64-bit value. The list also has a
// Write with no payload, a Trigger whose bit is -1, and a Read of exactly max_block bytes, the
// longest allowed; 603 shows max_block + 1 is refused.
std::vector<remote::Request> every_request() {
    return {
        {1, req::Describe{}},
        {2, req::Open{"simulator", "block_size=64 options='a b'"}},
        {3, req::SetRegisterSync{1, 0xFFFFFFFF, 0x0000FFFF}},
        {4, req::SetRegister{0xFFFFFFFF, 2, 3}},
        {5, req::SendRegisters{}},
        {6, req::GetRegisterSync{9}},
        {7, req::GetRegister{9}},
        {8, req::ReadRegisters{}},
        {9, req::Trigger{4, -1}},
        {10, req::Write{16, block}},
        {11, req::Write{16, {}}},
        {12, req::Read{16, remote::max_block}},
        {13, req::GetStatus{}},
        {14, req::GetInfo{}},
        {15, req::PrepareStream{4096, 1000}},
        {16, req::StartStream{1, 0, std::numeric_limits<std::uint64_t>::max()}},
        {17, req::StopStream{1}},
        {18, req::CloseStream{1}},
        {std::numeric_limits<std::uint64_t>::max(), req::Close{}},
    };
}

// Optional values and texts appear both present and absent. A present empty text (9) must stay
// distinct from an absent one (10), and a text holding byte 0xff must round-trip unchanged.
// Described has one plugin entry with four texts and one with three empty ones, and Failed appears
// with an empty message.
std::vector<remote::Reply> every_reply() {
    return {
        {1, rep::Status{1}},
        {2, rep::Status{-7}},
        {3, rep::OptionalValue{0u}},
        {4, rep::OptionalValue{}},
        {5, rep::Value{0xFFFFFFFF}},
        {6, rep::Count{99}},
        {7, rep::ReadData{5, block}},
        {8, rep::OptionalText{std::string_view("status\xff text")}},
        {9, rep::OptionalText{std::string_view()}},
        {10, rep::OptionalText{}},
        {11, rep::Described{"nubo-server", 1, 2, {{"sim", "info", "devices", "options"}, {"b", "", "", ""}}}},
        {12, rep::Opened{"tcp://127.0.0.1:4000", "0123456789abcdef0123456789abcdef"}},
        {13, rep::Opened{}},
        {14, rep::Prepared{3, "tcp://127.0.0.1:4001"}},
        {15, rep::Started{true}},
        {16, rep::Started{false}},
        {17, rep::Done{}},
        {18, rep::Failed{remote::ErrorKind::out_of_range, "register address 99 is out of range"}},
        {19, rep::Failed{remote::ErrorKind::protocol, ""}},
    };
}

// Data appears with and without a payload, alongside a DataFollows, an Error carrying the overflow
// text and an End.
std::vector<remote::StreamMessage> every_stream_message() {
    return {
        remote::stream::Data{0, block},
        remote::stream::Data{1, {}},
        remote::stream::DataFollows{2, 65536},
        remote::stream::Error{3, "Queue Overflow, dropping event"},
        remote::stream::End{4},
    };
}

// Equality by the canonical encoding, checked to be stable: equal messages
// encode equally, and decoding gives back what was encoded.
template <typename Message, typename Decode>
void expect_round_trip(const Message& message, Decode decode) {
    const Bytes bytes = remote::encode(message);
    // encoded_size must predict encode's length exactly, so a buffer can be sized before encoding.
    EXPECT_EQ(bytes.size(), remote::encoded_size(message));
    const auto decoded = decode(bytes);
    EXPECT_EQ(remote::encode(decoded), bytes);
    // index() compares which variant alternative was decoded, because equal encodings alone do not
    // name the message kind.
    EXPECT_EQ(decoded.index(), message.index());
}

}  // namespace

TEST(RemoteCodec, EveryRequestEncodesAndDecodesUnchanged) {
    for (const auto& request : every_request()) {
        const Bytes bytes = remote::encode(request);
        const auto decoded = remote::decode_request(bytes);
        EXPECT_EQ(decoded.id, request.id);
        EXPECT_EQ(decoded.body.index(), request.body.index());
        // request_name in the failure message identifies which kind failed the round trip.
        EXPECT_EQ(remote::encode(decoded), bytes) << remote::request_name(request.body);
    }
}

TEST(RemoteCodec, EveryReplyEncodesAndDecodesUnchanged) {
    for (const auto& reply : every_reply()) {
        const Bytes bytes = remote::encode(reply);
        const auto decoded = remote::decode_reply(bytes);
        EXPECT_EQ(decoded.id, reply.id);
        EXPECT_EQ(decoded.body.index(), reply.body.index());
        EXPECT_EQ(remote::encode(decoded), bytes);
    }
}

TEST(RemoteCodec, EveryStreamMessageEncodesAndDecodesUnchanged) {
    for (const auto& message : every_stream_message()) {
        expect_round_trip(message, [](const Bytes& b) { return remote::decode_stream_message(b); });
    }
}

TEST(RemoteCodec, DecodedFieldsKeepTheirValues) {
    const auto trigger = remote::decode_request(remote::encode(remote::Request{9, req::Trigger{4, -1}}));
    // The bit -1 survives decoding, so the field is carried as a signed value.
    EXPECT_EQ(std::get<req::Trigger>(trigger.body).bit, -1);
    // A decoded payload is a view into the decoded bytes: they must live.
    const Bytes write_bytes = remote::encode(remote::Request{10, req::Write{16, block}});
    const auto write = remote::decode_request(write_bytes);
    const auto data = std::get<req::Write>(write.body).data;
    // The payload begins four bytes past the header, and its pointer lies inside write_bytes. That
    // shows the decoder returns a view rather than a copy, which is why write_bytes must outlive
    // `data`.
    EXPECT_EQ(data.data(), write_bytes.data() + remote::header_size + 4);
    EXPECT_EQ(Bytes(data.begin(), data.end()), block);
    const auto failed = remote::decode_reply(
        remote::encode(remote::Reply{18, rep::Failed{remote::ErrorKind::out_of_range, "nope"}}));
    EXPECT_EQ(std::get<rep::Failed>(failed.body).kind, remote::ErrorKind::out_of_range);
    EXPECT_EQ(std::get<rep::Failed>(failed.body).message, "nope");
    // A present zero must stay present after decoding; it is not read as an absent value.
    const auto value = remote::decode_reply(remote::encode(remote::Reply{3, rep::OptionalValue{0u}}));
    ASSERT_TRUE(std::get<rep::OptionalValue>(value.body).value.has_value());
    EXPECT_EQ(*std::get<rep::OptionalValue>(value.body).value, 0u);
}

TEST(RemoteCodec, EveryTruncationOfAValidMessageIsRefused) {
    auto check = [](const Bytes& bytes, auto decode) {
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            // The cast to ptrdiff_t gives the iterator arithmetic a signed offset; each prefix is
            // 0 to size − 1 bytes long, the empty prefix included.
            const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            bool refused = false;
            try {
                decode(prefix);
            } catch (const remote::CodecError&) {
                refused = true;
            }
            // A payload is the rest of the frame: only cutting into the
            // fields before it must be refused.
            if (!refused) {
                // A prefix that does decode must encode back to exactly itself, so a cut inside a
                // payload yields a shorter payload and nothing else.
                const auto again = remote::encode(decode(prefix));
                EXPECT_EQ(again, prefix);
            }
        }
    };
    for (const auto& request : every_request()) {
        // Every kind except Write has no trailing payload, so each of its prefixes, the empty one
        // included, must throw CodecError.
        if (!std::holds_alternative<req::Write>(request.body)) {
            const Bytes bytes = remote::encode(request);
            for (std::size_t n = 0; n < bytes.size(); ++n) {
                EXPECT_THROW(remote::decode_request(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n))),
                             remote::CodecError)
                    << remote::request_name(request.body) << " cut to " << n;
            }
        } else {
            check(remote::encode(request), [](const Bytes& b) { return remote::decode_request(b); });
        }
    }
    for (const auto& reply : every_reply()) {
        check(remote::encode(reply), [](const Bytes& b) { return remote::decode_reply(b); });
    }
    for (const auto& message : every_stream_message()) {
        check(remote::encode(message), [](const Bytes& b) { return remote::decode_stream_message(b); });
    }
}

TEST(RemoteCodec, MalformedHeadersAndFieldsAreRefused) {
    // Each case overwrites a single byte of an otherwise valid GetRegister, so the one change
    // named in `what` is what the decoder must refuse.
    const Bytes good = remote::encode(remote::Request{7, req::GetRegister{9}});
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    const Case cases[] = {
        {"wrong magic", 0, 0x00},
        {"wrong version", 2, 2},
        {"unknown type", 3, 0},
        {"a reply's type", 3, 64},
        {"a stream message's type", 3, 128},
        {"reserved field not zero", 5, 1},
    };
    for (const auto& c : cases) {
        Bytes bad = good;
        bad[c.offset] = c.value;
        EXPECT_THROW(remote::decode_request(bad), remote::CodecError) << c.what;
    }
    // One extra byte after a complete message is refused, so a frame must be exactly as long as
    // its fields.
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_THROW(remote::decode_request(trailing), remote::CodecError);

    Bytes flag = remote::encode(remote::Reply{3, rep::Started{true}});
    // Started's flag is the last byte; the value 2, neither true nor false, must be refused.
    flag.back() = 2;
    EXPECT_THROW(remote::decode_reply(flag), remote::CodecError);

    Bytes kind = remote::encode(remote::Reply{3, rep::Failed{remote::ErrorKind::protocol, ""}});
    // The first byte after the header holds the error kind; error_kind_count is one past the last
    // valid kind.
    kind[remote::header_size] = remote::error_kind_count;
    EXPECT_THROW(remote::decode_reply(kind), remote::CodecError);
}

TEST(RemoteCodec, LengthsBeyondTheLimitsAreRefusedBeforeAnythingIsRead) {
    // An Open whose plug-in name claims 4 GiB.
    Bytes open = remote::encode(remote::Request{2, req::Open{"x", ""}});
    std::memset(open.data() + remote::header_size, 0xFF, 4);
    EXPECT_THROW(remote::decode_request(open), remote::CodecError);

    // The eight bytes after the Read's first four-byte field receive max_block + 1, written least
    // significant byte first as the loop shifts by 8 × i.
    Bytes read = remote::encode(remote::Request{11, req::Read{0, 0}});
    const std::uint64_t too_long = remote::max_block + 1;
    for (int i = 0; i < 8; ++i) {
        read[remote::header_size + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(too_long >> (8 * i));
    }
    EXPECT_THROW(remote::decode_request(read), remote::CodecError);

    Bytes described = remote::encode(remote::Reply{11, rep::Described{"s", 0, 0, {}}});
    // With an empty plugin list, Described ends in its four-byte count, which is overwritten with
    // max_plugins + 1.
    const std::size_t count_at = described.size() - 4;
    const std::uint32_t too_many = static_cast<std::uint32_t>(remote::max_plugins) + 1;
    std::memcpy(described.data() + count_at, &too_many, 4);
    EXPECT_THROW(remote::decode_reply(described), remote::CodecError);
}

TEST(RemoteCodec, TextsLongerThanAMessageMayCarryAreNotEncoded) {
    const std::string long_text(remote::max_text + 1, 'x');
    // An over-long text is refused at encoding with std::length_error, not CodecError, since no
    // malformed input is involved.
    EXPECT_THROW(remote::encode(remote::Reply{1, rep::Failed{remote::ErrorKind::other, long_text}}), std::length_error);
}

TEST(RemoteCodec, InPlacePayloadsSitWhereTheDecoderFindsThem) {
    // The payload is placed at read_data_payload_offset first. encode_read_data_header then writes
    // only the fields in front of it (id 42, count 3), and the decoder must find the payload in
    // place without copying.
    Bytes reply(remote::read_data_payload_offset + block.size());
    std::memcpy(reply.data() + remote::read_data_payload_offset, block.data(), block.size());
    remote::encode_read_data_header(42, 3, reply);
    const auto decoded = remote::decode_reply(reply);
    EXPECT_EQ(decoded.id, 42u);
    const auto& data = std::get<rep::ReadData>(decoded.body);
    EXPECT_EQ(data.count, 3u);
    EXPECT_EQ(Bytes(data.data.begin(), data.data.end()), block);

    Bytes message(remote::stream_data_payload_offset + block.size());
    std::memcpy(message.data() + remote::stream_data_payload_offset, block.data(), block.size());
    remote::encode_stream_data_header(5, message);
    const auto stream = std::get<remote::stream::Data>(remote::decode_stream_message(message));
    EXPECT_EQ(stream.seq, 5u);
    // Pointer identity shows the decoded stream payload is the very bytes placed at
    // stream_data_payload_offset.
    EXPECT_EQ(stream.payload.data(), message.data() + remote::stream_data_payload_offset);
}

TEST(RemoteCodec, TheIdOfARequestIsFoundEvenWhenTheRestIsMalformed) {
    Bytes bytes = remote::encode(remote::Request{77, req::Open{"x", "y"}});
    // The Open is cut two bytes into its body, so full decoding fails while the header with its id
    // is still whole.
    bytes.resize(remote::header_size + 2);
    EXPECT_THROW(remote::decode_request(bytes), remote::CodecError);
    EXPECT_EQ(remote::peek_request_id(bytes), std::optional<std::uint64_t>(77));
    // Three bytes give no id.
    EXPECT_EQ(remote::peek_request_id(Bytes{1, 2, 3}), std::nullopt);
}
