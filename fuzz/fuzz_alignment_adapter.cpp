// libFuzzer target for AlignmentAdapter.
//
// The input is decoded into an alignment and a stream of data blocks (empty
// ones included, given as owned blocks or as lent views) with errors in
// between, ending in Stop. Whatever the stream, the adapter's output must:
// - carry the stream's bytes in order, each exactly once;
// - consist of non-empty views whose lengths are multiples of the alignment,
//   except one shorter final piece right before Stop;
// - hand on every complete chunk during the call that completes it;
// - point into the block being handled, at the place of its bytes, for every
//   chunk lying within that block; only a chunk spanning blocks, or the
//   final piece, may come from elsewhere (the adapter's staging buffer);
// - pass each error on at once, with its message, and Stop last.
// Any violation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "nubo/alignment_adapter.hpp"
#include "nubo/data_stream.hpp"

namespace {

namespace ds = nubo::DataStream;
namespace events = nubo::DataStream::Events;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "alignment adapter invariant violated: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// Byte `pos` of the stream; differs between neighbouring positions and
// between positions a multiple of small alignments apart.
std::uint8_t stream_byte(std::uint64_t pos) {
    return static_cast<std::uint8_t>((pos * 2654435761u) >> 13);
}

std::uintptr_t address(const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Reads the fuzzer's bytes; zeros once they run out.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool empty() const { return pos >= size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

// Checks the adapter's output as it comes, against the stream fed so far.
class Checker {
public:
    explicit Checker(std::uint64_t alignment) : alignment(alignment) {}

    // Called before each input is handed to the adapter.
    void begin_data(const std::uint8_t* data, std::uint64_t size) {
        current = data;
        current_size = size;
        current_pos = fed;
        fed += size;
        expected_error = nullptr;
    }
    void begin_error(const std::string* message) {
        current = nullptr;
        current_size = 0;
        expected_error = message;
        errors_seen = 0;
    }
    void begin_stop() {
        current = nullptr;
        current_size = 0;
        expected_error = nullptr;
        stopping = true;
    }

    void on_event(ds::Event& event) {
        check(!stopped, "an event after Stop");
        if (auto* view = std::get_if<events::DataView>(&event)) {
            on_view(*view);
        } else if (auto* error = std::get_if<events::Error>(&event)) {
            check(expected_error != nullptr, "an error handed on outside its own call");
            check(error->message == *expected_error, "error message changed");
            ++errors_seen;
        } else if (std::holds_alternative<events::Stop>(event)) {
            check(stopping, "Stop handed on before Stop came in");
            check(delivered == fed, "bytes pending at Stop");
            stopped = true;
        } else {
            fail("an owned block handed on");
        }
    }

    // After each data input: every complete chunk has gone on.
    void end_data() const {
        check(delivered == fed / alignment * alignment, "complete chunks held back");
    }
    void end_error() const { check(errors_seen == 1, "an error not handed on exactly once"); }
    void end_stop() const { check(stopped, "Stop not handed on"); }

    // Remembers a block that has been fed; it stays alive to the end.
    void remember(const std::uint8_t* data, std::uint64_t size) { blocks[address(data)] = size; }

private:
    bool within_a_block(const std::uint8_t* p) const {
        // The last block starting at or before p.
        auto it = blocks.upper_bound(address(p));
        if (it == blocks.begin()) {
            return false;
        }
        --it;
        return address(p) < it->first + it->second;
    }

    void on_view(const events::DataView& view) {
        check(view.size > 0, "an empty view");
        check(view.data != nullptr, "a null view");
        check(delivered + view.size <= fed, "more bytes handed on than fed");
        for (std::uint64_t i = 0; i < view.size; ++i) {
            check(view.data[i] == stream_byte(delivered + i), "bytes out of order or corrupted");
        }
        if (stopping) {
            check(view.size < alignment, "a final piece of a whole chunk or more");
            check(delivered + view.size == fed, "the final piece does not end the stream");
            check(!within_a_block(view.data), "the final piece points into an input");
        } else {
            check(view.size % alignment == 0, "a view that is not a multiple of the alignment");
            check(delivered % alignment == 0, "a view that does not start a chunk");
            const bool in_current = current_size > 0 && address(view.data) >= address(current) &&
                                    address(view.data) + view.size <= address(current) + current_size;
            if (in_current) {
                check(address(view.data) - address(current) == delivered - current_pos,
                      "a view into the input at the wrong place");
            } else {
                check(!within_a_block(view.data), "a view into another input");
                check(view.size == alignment, "a staged view of more than one chunk");
                check(delivered < current_pos, "a chunk within one input was copied");
            }
        }
        delivered += view.size;
    }

    const std::uint64_t alignment;
    std::map<std::uintptr_t, std::uint64_t> blocks;  // start address -> size
    const std::uint8_t* current = nullptr;
    std::uint64_t current_size = 0;
    std::uint64_t current_pos = 0;
    std::uint64_t fed = 0;
    std::uint64_t delivered = 0;
    const std::string* expected_error = nullptr;
    int errors_seen = 0;
    bool stopping = false;
    bool stopped = false;
};

}  // namespace

// Input layout: byte 0 picks the alignment (1..64); then one byte per input:
//   0xFF, 0xFE    an error
//   0b00xxxxxx    x bytes (less than a chunk for larger alignments)
//   0b01xxxxxx    x whole chunks (0 included)
//   0b10xxxxxx    x whole chunks plus the next byte's worth of bytes
//   0b11xxxxxx    two more bytes give a size of up to 4 KiB - 1
// Bit 0 of the byte after each data input (consumed) chooses an owned block
// or a lent view.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::uint64_t alignment = 1 + in.byte() % 64;
    Checker checker(alignment);
    ds::AlignmentAdapter adapter(alignment, [&checker](ds::Event&& event) { checker.on_event(event); });

    std::vector<std::unique_ptr<std::uint8_t[]>> storage;  // every block lives to the end
    std::uint64_t fed = 0;
    int inputs = 0;
    while (!in.empty() && inputs++ < 4096) {
        const std::uint8_t op = in.byte();
        if (op >= 0xFE) {
            const std::string message = "error " + std::to_string(inputs);
            checker.begin_error(&message);
            ds::Event event{events::Error{message}};
            adapter(std::move(event));
            check(std::get<events::Error>(event).message == message, "the adapter took an error's message");
            checker.end_error();
            continue;
        }
        std::uint64_t n = 0;
        switch (op >> 6) {
            case 0:
                n = op & 0x3F;
                break;
            case 1:
                n = (op & 0x3F) * alignment;
                break;
            case 2:
                n = (op & 0x3F) * alignment + in.byte();
                break;
            default:
                n = (static_cast<std::uint64_t>(in.byte()) << 8 | in.byte()) & 0xFFF;
                break;
        }
        const bool owned = (in.byte() & 1) != 0;
        // Never null, also when empty.
        std::uint8_t* bytes = new std::uint8_t[n == 0 ? 1 : n];
        for (std::uint64_t i = 0; i < n; ++i) {
            bytes[i] = stream_byte(fed + i);
        }
        fed += n;
        checker.remember(bytes, n);
        checker.begin_data(bytes, n);
        if (owned) {
            ds::Event event{events::OwnedData{ds::OwnedBytes(bytes, &ds::delete_byte_array), n}};
            adapter(std::move(event));
            auto& kept = std::get<events::OwnedData>(event);
            check(kept.data.get() == bytes && kept.size == n, "the adapter took an owned block");
            // Keep the block alive to the end, so that a view into it
            // handed on later would be recognised, not dangling.
            storage.emplace_back(kept.data.release());
        } else {
            storage.emplace_back(bytes);
            adapter(ds::Event{events::DataView{bytes, n}});
        }
        checker.end_data();
    }
    checker.begin_stop();
    adapter(ds::Event{events::Stop{}});
    checker.end_stop();
    return 0;
}
