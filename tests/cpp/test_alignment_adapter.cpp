// AlignmentAdapter: re-cutting stream data into aligned views, with aligned
// data passed on in place and only incomplete chunks copied.
#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "nubo/alignment_adapter.hpp"
#include "nubo/data_stream.hpp"

namespace {

namespace ds = nubo::DataStream;
namespace events = nubo::DataStream::Events;

// Byte `pos` of a test stream; varies from one position to the next so that
// misplaced bytes show.
std::uint8_t stream_byte(std::size_t pos) { return static_cast<std::uint8_t>(pos * 7 + 3); }

std::uintptr_t address(const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p); }

// One event the adapter handed on, captured while it was lent.
struct Output {
    enum class Kind { Stop, Error, View, Owned };
    Kind kind = Kind::Stop;
    std::size_t call = 0;  // index of the input whose handling produced it
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;
    std::string message;
};

// One input of a test stream.
struct Input {
    enum class Kind { Data, Error, Stop };
    Kind kind = Kind::Data;
    std::size_t size = 0;
    std::string message;
};

Input data(std::size_t size) { return {Input::Kind::Data, size, {}}; }
Input error(std::string message) { return {Input::Kind::Error, 0, std::move(message)}; }
Input stop() { return {Input::Kind::Stop, 0, {}}; }

// Drives an adapter with inputs and records what comes out. Data inputs are
// given either as owned blocks or as lent views; both stay alive (and
// unmodified by the test) until the driver goes, so that the views handed on
// can be compared with the inputs' memory.
class Driver {
public:
    explicit Driver(std::uint64_t alignment)
        : adapter(alignment, [this](ds::Event&& event) { record(event); }) {}

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Feeds one input, its data as an owned block or as a lent view;
    // returns its index.
    std::size_t feed(const Input& input, bool owned = true) {
        const std::size_t index = inputs.size();
        current_call = index;
        Fed fed;
        fed.stream_pos = stream.size();
        if (input.kind == Input::Kind::Data) {
            std::vector<std::uint8_t> bytes(input.size);
            for (std::size_t i = 0; i < input.size; ++i) {
                bytes[i] = stream_byte(stream.size() + i);
            }
            stream.insert(stream.end(), bytes.begin(), bytes.end());
            // Never null, also for an empty input, so that "points into the
            // input" stays decidable.
            ds::OwnedBytes block(new std::uint8_t[input.size == 0 ? 1 : input.size],
                                 &ds::delete_byte_array);
            std::copy(bytes.begin(), bytes.end(), block.get());
            fed.data = block.get();
            fed.size = input.size;
            if (owned) {
                fed.event = events::OwnedData{std::move(block), input.size};
            } else {
                fed.event = events::DataView{block.get(), input.size};
                fed.backing = std::move(block);
            }
        } else if (input.kind == Input::Kind::Error) {
            fed.event = events::Error{input.message};
        }
        inputs.push_back(std::move(fed));
        Fed& in = inputs.back();
        adapter(std::move(in.event));
        check_input_untouched(in, input);
        return index;
    }

    // Whether [p, p + n) lies within the memory of input `index`.
    bool within_input(std::size_t index, const std::uint8_t* p, std::uint64_t n) const {
        const Fed& in = inputs.at(index);
        return in.data != nullptr && address(p) >= address(in.data) &&
               address(p) + n <= address(in.data) + in.size;
    }
    bool within_any_input(const std::uint8_t* p) const {
        for (const Fed& in : inputs) {
            if (in.data != nullptr && address(p) >= address(in.data) &&
                address(p) < address(in.data) + in.size) {
                return true;
            }
        }
        return false;
    }
    const std::uint8_t* input_data(std::size_t index) const { return inputs.at(index).data; }
    std::size_t input_stream_pos(std::size_t index) const { return inputs.at(index).stream_pos; }

    std::vector<Output> outputs;
    std::vector<std::uint8_t> stream;  // every data byte fed, in order

private:
    struct Fed {
        ds::Event event;
        ds::OwnedBytes backing{nullptr, nullptr};
        const std::uint8_t* data = nullptr;
        std::uint64_t size = 0;
        std::size_t stream_pos = 0;
    };

    void record(ds::Event& event) {
        Output out;
        out.call = current_call;
        if (auto* view = std::get_if<events::DataView>(&event)) {
            out.kind = Output::Kind::View;
            out.data = view->data;
            out.size = view->size;
            out.bytes.assign(view->data, view->data + view->size);
        } else if (auto* error = std::get_if<events::Error>(&event)) {
            out.kind = Output::Kind::Error;
            out.message = error->message;
        } else if (std::holds_alternative<events::OwnedData>(event)) {
            out.kind = Output::Kind::Owned;
        } else {
            out.kind = Output::Kind::Stop;
        }
        outputs.push_back(std::move(out));
    }

    // The adapter only borrows its input: an owned block stays with the
    // event, an error keeps its message.
    void check_input_untouched(const Fed& in, const Input& input) const {
        if (auto* owned_data = std::get_if<events::OwnedData>(&in.event)) {
            EXPECT_EQ(owned_data->data.get(), in.data) << "the adapter took an owned block";
            EXPECT_EQ(owned_data->size, in.size);
        } else if (auto* error = std::get_if<events::Error>(&in.event)) {
            EXPECT_EQ(error->message, input.message) << "the adapter took the error message";
        }
        if (in.data != nullptr) {
            for (std::size_t i = 0; i < in.size; ++i) {
                ASSERT_EQ(in.data[i], stream_byte(in.stream_pos + i)) << "input modified";
            }
        }
    }

    std::size_t current_call = 0;
    std::vector<Fed> inputs;
    ds::AlignmentAdapter adapter;
};

// What a step of a table case must produce.
struct Expected {
    enum class Kind { IntoInput, Staged, Error, Stop };
    Kind kind;
    std::size_t input = 0;       // IntoInput: index of the input pointed into
    std::size_t offset = 0;      // IntoInput: offset in that input
    std::size_t stream_pos = 0;  // Staged: stream position of the first byte
    std::size_t size = 0;
    std::string message;
};

// A view of `size` bytes at `offset` in the memory of input `input` itself.
Expected into(std::size_t input, std::size_t offset, std::size_t size) {
    return {Expected::Kind::IntoInput, input, offset, 0, size, {}};
}
// A view of `size` stream bytes from `stream_pos` on, in the adapter's own
// staging memory (not in any input).
Expected staged(std::size_t stream_pos, std::size_t size) {
    return {Expected::Kind::Staged, 0, 0, stream_pos, size, {}};
}
Expected passed_error(std::string message) {
    return {Expected::Kind::Error, 0, 0, 0, 0, std::move(message)};
}
Expected passed_stop() { return {Expected::Kind::Stop, 0, 0, 0, 0, {}}; }

struct Step {
    Input input;
    std::vector<Expected> outputs;  // produced while handling this input
};

struct ChunkCase {
    const char* name;
    std::uint64_t alignment;
    std::vector<Step> steps;
};

const std::vector<ChunkCase>& chunk_cases() {
    static const std::vector<ChunkCase> cases = {
        {"aligned head in place, spanning chunk staged, tail flushed at stop", 4,
         {{data(10), {into(0, 0, 8)}},
          {data(5), {staged(8, 4)}},
          {stop(), {staged(12, 3), passed_stop()}}}},
        {"short inputs wait until a chunk is complete", 4,
         {{data(3), {}}, {data(1), {staged(0, 4)}}}},
        {"three short inputs complete one chunk", 4,
         {{data(2), {}}, {data(1), {}}, {data(1), {staged(0, 4)}}}},
        {"staged head, aligned middle in place, tail kept", 4,
         {{data(3), {}},
          {data(10), {staged(0, 4), into(1, 1, 8)}},
          {stop(), {staged(12, 1), passed_stop()}}}},
        {"an empty input gives nothing and changes nothing", 4,
         {{data(0), {}},
          {data(3), {}},
          {data(0), {}},
          {data(1), {staged(0, 4)}},
          {data(0), {}},
          {data(8), {into(5, 0, 8)}},
          {stop(), {passed_stop()}}}},
        {"an error passes at once while pending bytes wait", 4,
         {{data(6), {into(0, 0, 4)}},
          {error("device hiccup"), {passed_error("device hiccup")}},
          {data(2), {staged(4, 4)}},
          {data(1), {}},
          {error("again"), {passed_error("again")}},
          {stop(), {staged(8, 1), passed_stop()}}}},
        {"stop with nothing pending passes only stop", 4,
         {{data(8), {into(0, 0, 8)}}, {stop(), {passed_stop()}}}},
        {"stop on a fresh adapter passes only stop", 4, {{stop(), {passed_stop()}}}},
        {"alignment 1 passes every input whole and in place", 1,
         {{data(3), {into(0, 0, 3)}},
          {data(0), {}},
          {data(5), {into(2, 0, 5)}},
          {data(1), {into(3, 0, 1)}},
          {stop(), {passed_stop()}}}},
    };
    return cases;
}

void check_step_outputs(const Driver& driver, std::size_t call, const std::vector<Expected>& expected,
                        std::size_t first_output) {
    ASSERT_EQ(driver.outputs.size() - first_output, expected.size())
        << "wrong number of events handed on for input " << call;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Output& out = driver.outputs[first_output + i];
        const Expected& want = expected[i];
        SCOPED_TRACE("input " + std::to_string(call) + ", output " + std::to_string(i));
        switch (want.kind) {
            case Expected::Kind::IntoInput:
                ASSERT_EQ(out.kind, Output::Kind::View);
                EXPECT_EQ(out.data, driver.input_data(want.input) + want.offset)
                    << "an aligned view must point into the input itself";
                EXPECT_EQ(out.size, want.size);
                break;
            case Expected::Kind::Staged: {
                ASSERT_EQ(out.kind, Output::Kind::View);
                EXPECT_EQ(out.size, want.size);
                EXPECT_FALSE(driver.within_any_input(out.data)) << "expected the staging buffer";
                ASSERT_LE(want.stream_pos + want.size, driver.stream.size());
                const std::vector<std::uint8_t> bytes(
                    driver.stream.begin() + static_cast<std::ptrdiff_t>(want.stream_pos),
                    driver.stream.begin() + static_cast<std::ptrdiff_t>(want.stream_pos + want.size));
                EXPECT_EQ(out.bytes, bytes);
                break;
            }
            case Expected::Kind::Error:
                ASSERT_EQ(out.kind, Output::Kind::Error);
                EXPECT_EQ(out.message, want.message);
                break;
            case Expected::Kind::Stop:
                ASSERT_EQ(out.kind, Output::Kind::Stop);
                break;
        }
    }
}

TEST(AlignmentAdapter, CutsDataAsEachTableCaseExpects) {
    for (const ChunkCase& c : chunk_cases()) {
        for (const bool owned : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (owned ? " (owned blocks)" : " (lent views)"));
            Driver driver(c.alignment);
            for (const Step& step : c.steps) {
                const std::size_t first_output = driver.outputs.size();
                const std::size_t call = driver.feed(step.input, owned);
                check_step_outputs(driver, call, step.outputs, first_output);
            }
        }
    }
}

// Checks every invariant of the adapter's output for one fed stream ending
// in Stop, independently of how the adapter works inside:
// - the views' bytes, concatenated, are the stream's bytes in order;
// - every view is non-empty and, but for the final piece before Stop, a
//   multiple of the alignment; the final piece is shorter than it;
// - after each input, all complete chunks have been handed on;
// - a view points either into the input being handled, at exactly the place
//   of its stream bytes, or is the staging copy of one chunk that spans
//   inputs (or of the final piece): a chunk lying within one input is never
//   copied;
// - each error is handed on once, during its own call, with its message.
void check_random_stream(std::uint64_t alignment, const std::vector<Input>& inputs, std::mt19937& rng) {
    Driver driver(alignment);
    std::size_t delivered = 0;
    std::size_t out_index = 0;
    for (const Input& input : inputs) {
        // Owned blocks and lent views mixed within one stream.
        const std::size_t call = driver.feed(input, std::bernoulli_distribution(0.5)(rng));
        std::size_t errors = 0;
        for (; out_index < driver.outputs.size(); ++out_index) {
            const Output& out = driver.outputs[out_index];
            ASSERT_EQ(out.call, call);
            if (out.kind == Output::Kind::Error) {
                ++errors;
                ASSERT_EQ(input.kind, Input::Kind::Error);
                ASSERT_EQ(out.message, input.message);
                continue;
            }
            ASSERT_EQ(out.kind, Output::Kind::View) << "only views, errors and stop go on";
            ASSERT_GT(out.size, 0u) << "empty view";
            ASSERT_EQ(delivered % alignment, 0u);
            ASSERT_EQ(out.size % alignment, 0u) << "unaligned view before stop";
            ASSERT_LE(delivered + out.size, driver.stream.size());
            ASSERT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(),
                                   driver.stream.begin() + static_cast<std::ptrdiff_t>(delivered)))
                << "bytes out of order or corrupted at stream position " << delivered;
            const std::size_t in_pos = driver.input_stream_pos(call);
            if (driver.within_input(call, out.data, out.size)) {
                ASSERT_EQ(out.data - driver.input_data(call), static_cast<std::ptrdiff_t>(delivered - in_pos))
                    << "view into the input at the wrong place";
            } else {
                ASSERT_FALSE(driver.within_any_input(out.data)) << "view into an earlier input";
                ASSERT_EQ(out.size, alignment) << "a staged view holds one chunk";
                ASSERT_LT(delivered, in_pos) << "a chunk within one input was copied, not passed in place";
            }
            delivered += out.size;
        }
        ASSERT_EQ(errors, input.kind == Input::Kind::Error ? 1u : 0u);
        ASSERT_EQ(delivered, driver.stream.size() / alignment * alignment)
            << "complete chunks held back after input " << call;
    }
    driver.feed(stop());
    const std::size_t pending = driver.stream.size() - delivered;
    ASSERT_EQ(driver.outputs.size() - out_index, pending > 0 ? 2u : 1u);
    if (pending > 0) {
        const Output& last = driver.outputs[out_index];
        ASSERT_EQ(last.kind, Output::Kind::View);
        ASSERT_EQ(last.size, pending);
        ASSERT_FALSE(driver.within_any_input(last.data)) << "the final piece must be a copy";
        ASSERT_TRUE(std::equal(last.bytes.begin(), last.bytes.end(),
                               driver.stream.begin() + static_cast<std::ptrdiff_t>(delivered)));
    }
    ASSERT_EQ(driver.outputs.back().kind, Output::Kind::Stop);
}

TEST(AlignmentAdapter, KeepsOrderAlignmentAndInPlaceViewsOverRandomStreams) {
    std::mt19937 rng(20240611);
    constexpr int kStreams = 3000;
    const std::vector<std::uint64_t> alignments = {1, 2, 3, 4, 5, 7, 8, 16, 64};
    for (int s = 0; s < kStreams; ++s) {
        const std::uint64_t alignment =
            s % 4 == 3 ? std::uniform_int_distribution<std::uint64_t>(1, 100)(rng)
                       : alignments[std::uniform_int_distribution<std::size_t>(0, alignments.size() - 1)(rng)];
        std::vector<Input> inputs;
        const int count = std::uniform_int_distribution<int>(0, 24)(rng);
        for (int i = 0; i < count; ++i) {
            switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
                case 0:
                    inputs.push_back(data(0));
                    break;
                case 1:
                    inputs.push_back(error("error " + std::to_string(i)));
                    break;
                case 2:  // whole chunks
                    inputs.push_back(data(alignment * std::uniform_int_distribution<std::size_t>(1, 4)(rng)));
                    break;
                case 3:  // less than a chunk
                    inputs.push_back(data(std::uniform_int_distribution<std::size_t>(0, alignment - 1)(rng)));
                    break;
                default:
                    inputs.push_back(data(std::uniform_int_distribution<std::size_t>(0, 4 * alignment + 3)(rng)));
                    break;
            }
        }
        SCOPED_TRACE("stream " + std::to_string(s) + ", alignment " + std::to_string(alignment));
        check_random_stream(alignment, inputs, rng);
        if (HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace

namespace {

TEST(AlignmentAdapter, HandsOverTheStagingBufferOfALentChunkAndGoesOnWithAFreshOne) {
    // A consumer that must keep a staged chunk beyond its call takes the
    // staging buffer over from inside the call; the adapter then completes
    // later chunks in a new buffer and the kept one stays as it was.
    ds::AlignmentAdapter* adapter = nullptr;
    std::vector<std::vector<std::uint8_t>> kept;
    std::vector<std::vector<std::uint8_t>> delivered;
    ds::AlignmentAdapter stage(4, [&](ds::Event&& event) {
        if (auto* view = std::get_if<events::DataView>(&event)) {
            delivered.emplace_back(view->data, view->data + view->size);
            if (adapter->is_staging(view->data)) {
                kept.push_back(adapter->take_staging());
            }
        }
    });
    adapter = &stage;
    std::uint8_t first[3] = {1, 2, 3};
    std::uint8_t second[7] = {4, 5, 6, 7, 8, 9, 10};
    stage(ds::Event{events::DataView{first, 3}});
    stage(ds::Event{events::DataView{second, 7}});
    stage(ds::Event{events::Stop{}});
    const std::vector<std::vector<std::uint8_t>> expected_delivered = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}};
    EXPECT_EQ(delivered, expected_delivered);
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0], (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(kept[1].size(), 4U);
    EXPECT_EQ(std::vector<std::uint8_t>(kept[1].begin(), kept[1].begin() + 2), (std::vector<std::uint8_t>{9, 10}));
}

}  // namespace
