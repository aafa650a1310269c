// libFuzzer target for the messages of nubo-server and the remote plug-in.
//
// The input is taken as a request, a reply and a stream message in turn,
// the way the server and the client take what a peer sends. Whatever the
// bytes, decoding must either throw CodecError or give a message that
// encodes back to exactly the same bytes (the encoding is canonical, so a
// decoder that accepts anything else has let something unchecked through).
// Any other exception, a crash, or a difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "codec.hpp"

namespace {

namespace remote = nubo::remote;

template <typename Message>
void check_round_trip(const Message& message, std::span<const std::uint8_t> input, const char* what) {
    const std::vector<std::uint8_t> again = remote::encode(message);
    if (remote::encoded_size(message) != again.size() || again.size() != input.size() ||
        (!again.empty() && std::memcmp(again.data(), input.data(), input.size()) != 0)) {
        std::fprintf(stderr, "a decoded %s does not encode back to its bytes\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    try {
        check_round_trip(remote::decode_request(input), input, "request");
    } catch (const remote::CodecError&) {
    }
    try {
        check_round_trip(remote::decode_reply(input), input, "reply");
    } catch (const remote::CodecError&) {
    }
    try {
        check_round_trip(remote::decode_stream_message(input), input, "stream message");
    } catch (const remote::CodecError&) {
    }
    (void)remote::peek_request_id(input);
    return 0;
}
