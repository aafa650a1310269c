/*
 * Parses the create_device option string into a Config and writes the help texts, both from one
 * table of key descriptions indexed by Key. parse_options first splits the text into items and
 * records each key's raw value, rejecting nameless, unknown, valueless or repeated keys. Only
 * after that does it choose the model, load that model's defaults and parse the numbers against
 * the table's ranges, so explicit options override the model whatever their order. quote makes
 * arbitrary bytes printable for error messages.
 */
#include "options.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace nubo_sim {

namespace {

// The order must match the keys table: find_key turns a table index into a Key, and parse_options
// indexes both the table and its given array by Key.
enum class Key : std::size_t {
    device,
    registers,
    memory,
    block_size,
    blocks,
    duration_ms,
    rate,
    data,
    error_every,
    create_delay_ms,
    quiet_after,
    stamp,
    burst,
};

// The upper bound of keys limited only by their type.
inline constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

// min and max are read only by parse_number, and the non-numeric keys carry 0 and 0 there. When
// model_default is set it names the Model field whose value each model uses, and options_help
// prints those values in place of default_text.
struct KeyInfo {
    std::string_view name;
    std::uint64_t min;  // numeric keys only
    std::uint64_t max;
    std::string_view meaning;
    std::string_view default_text;            // when the default is the same for every model
    std::uint64_t Model::*model_default = nullptr;  // when it depends on the model
};

// Indexed by Key.
inline constexpr std::array<KeyInfo, 13> keys = {{
    {"device", 0, 0, "the simulated model, one of the names that list_devices() shows", "daq16"},
    {"registers", 1, max_registers,
     "number of 32-bit registers (1 to 65536), addressed by index 0 to registers-1", "",
     &Model::registers},
    {"memory", 0, max_memory,
     "size in bytes of the block memory that read() and write() reach (0 to 1073741824)", "",
     &Model::memory},
    {"block_size", 1, max_block_size,
     "bytes per stream block (1 to 67108864); a non-zero chunk size given when the stream "
     "starts takes precedence",
     "", &Model::block_size},
    {"blocks", 0, no_limit, "number of data blocks after which a stream ends by itself; 0: no limit",
     "0"},
    {"duration_ms", 0, max_duration_ms,
     "milliseconds after which a stream ends by itself (0 to 1000000000); 0: no limit", "0"},
    {"rate", 0, max_rate,
     "stream blocks per second (0 to 100000000); 0: as fast as the sink takes them", "",
     &Model::rate},
    {"data", 0, 0,
     "owned: every block is a new heap block handed over with the event; view: blocks are "
     "lent from a small reused ring of buffers for the duration of one call",
     "owned"},
    {"error_every", 0, no_limit,
     "after every N data blocks the stream also reports the error \"simulated error after block "
     "<count>\" and goes on; 0: never",
     "0"},
    {"create_delay_ms", 0, max_create_delay_ms,
     "milliseconds that create_device waits before it returns the device (0 to 60000)", "0"},
    {"quiet_after", 0, no_limit,
     "after N data blocks the stream sends nothing more until it is stopped, as a device that "
     "waits for a trigger; 0: never",
     "0"},
    {"stamp", 0, 1,
     "1: the first 8 bytes of every block carry the time of its push instead of the pattern "
     "(nanoseconds of the monotonic clock, CLOCK_MONOTONIC, little-endian), for measuring "
     "delivery latency; blocks must then be at least 8 bytes",
     "0"},
    {"burst", 1, 1000000,
     "with a rate, blocks come in bursts of N sent at once, the bursts spaced so that the rate "
     "holds on average (1 to 1000000)",
     "1"},
}};

// A comma or one of the whitespace characters; each separator is skipped alone, so runs such as ",
// " between items act as one break.
bool is_separator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string option_name(std::string_view key) { return "option " + quote(key); }

// A linear search over the table; the index is a valid Key only while the enum and the table stay
// in the same order.
std::optional<Key> find_key(std::string_view name) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].name == name) {
            return static_cast<Key>(i);
        }
    }
    return std::nullopt;
}

std::string known_keys() {
    std::string text;
    for (const auto& key : keys) {
        if (!text.empty()) {
            text += ", ";
        }
        text += key.name;
    }
    return text;
}

std::string model_names() {
    std::string text;
    for (const auto& model : models) {
        if (!text.empty()) {
            text += ", ";
        }
        text += model.name;
    }
    return text;
}

// from_chars reads unsigned decimal digits only, so a sign, a space or a trailing character makes
// the whole value fail. For example "-5" is reported as negative, while "-", "-x" and "12abc" are
// reported as not a number. A value past 2^64-1 is too large, and "0" for registers passes parsing
// but fails the range check.
std::uint64_t parse_number(const KeyInfo& key, std::string_view value) {
    const char* first = value.data();
    const char* last = value.data() + value.size();
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error == std::errc::result_out_of_range) {
        throw std::invalid_argument(option_name(key.name) + ": " + quote(value) +
                                    " is too large (at most " + std::to_string(key.max) + ")");
    }
    if (error != std::errc{} || end != last) {
        if (value.size() > 1 && value[0] == '-' &&
            value.find_first_not_of("0123456789", 1) == std::string_view::npos) {
            throw std::invalid_argument(option_name(key.name) + ": " + quote(value) +
                                        " is negative (expected a whole number from " +
                                        std::to_string(key.min) + " to " + std::to_string(key.max) +
                                        ")");
        }
        throw std::invalid_argument(option_name(key.name) + ": " + quote(value) +
                                    " is not a number (expected a whole number from " +
                                    std::to_string(key.min) + " to " + std::to_string(key.max) +
                                    ")");
    }
    if (number < key.min || number > key.max) {
        throw std::invalid_argument(option_name(key.name) + ": " + std::to_string(number) +
                                    " is out of range (" + std::to_string(key.min) + " to " +
                                    std::to_string(key.max) + ")");
    }
    return number;
}

}  // namespace

// Escapes the double quote and the backslash, keeps printable ASCII and writes any other byte as
// \x with two lowercase hex digits, so a, tab, b becomes "a\x09b". "..." is added only when an
// 81st byte exists, which keeps error messages short for long or binary input.
std::string quote(std::string_view bytes) {
    constexpr std::size_t longest = 80;
    constexpr char hex[] = "0123456789abcdef";
    std::string text = "\"";
    std::size_t shown = 0;
    for (const char c : bytes) {
        if (shown == longest) {
            text += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            text += '\\';
            text += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            text += c;
        } else {
            text += "\\x";
            text += hex[byte >> 4];
            text += hex[byte & 0xf];
        }
        ++shown;
    }
    text += '"';
    return text;
}

Config parse_options(std::string_view text) {
    // These views point into text, so they are consumed before the function returns.
    std::array<std::optional<std::string_view>, keys.size()> given{};

    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_separator(text[pos])) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        // An item is a run of characters up to the next separator, so "rate = 5" splits into three
        // items; the error message below hints at this.
        while (end < text.size() && !is_separator(text[end])) {
            ++end;
        }
        const std::string_view item = text.substr(pos, end - pos);
        pos = end;

        // The name runs up to the first "=" and the value is everything after it. "=5" has no
        // name, "rate" and "rate=" have no value, and a further "=" stays in the value, where
        // parse_number rejects it.
        const std::size_t equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        if (name.empty()) {
            throw std::invalid_argument(option_name(item) + " has no name (write key=value)");
        }
        const auto key = find_key(name);
        if (!key) {
            throw std::invalid_argument("unknown option " + quote(name) +
                                        " (known options: " + known_keys() + ")");
        }
        if (equals == std::string_view::npos || equals + 1 == item.size()) {
            throw std::invalid_argument(option_name(name) + " has no value (write " +
                                        std::string(name) +
                                        "=value, without spaces around \"=\")");
        }
        auto& slot = given[static_cast<std::size_t>(*key)];
        // A repeated key is rejected even when both values agree.
        if (slot) {
            throw std::invalid_argument(option_name(name) + " is given more than once");
        }
        slot = item.substr(equals + 1);
    }

    Config config;
    // Without a device option, the model the Config starts with is kept.
    if (const auto& value = given[static_cast<std::size_t>(Key::device)]) {
        config.model = nullptr;
        for (const auto& model : models) {
            if (model.name == *value) {
                config.model = &model;
            }
        }
        if (config.model == nullptr) {
            throw std::invalid_argument("option \"device\": " + quote(*value) +
                                        " is not one of: " + model_names());
        }
    }
    // Model defaults are loaded after the model is chosen and before the explicit numbers, which
    // is why those numbers win.
    config.registers = config.model->registers;
    config.memory = config.model->memory;
    config.block_size = config.model->block_size;
    config.rate = config.model->rate;

    const auto number = [&](Key key, std::uint64_t& target) {
        if (const auto& value = given[static_cast<std::size_t>(key)]) {
            target = parse_number(keys[static_cast<std::size_t>(key)], *value);
        }
    };
    number(Key::registers, config.registers);
    number(Key::memory, config.memory);
    number(Key::block_size, config.block_size);
    number(Key::blocks, config.blocks);
    number(Key::duration_ms, config.duration_ms);
    number(Key::rate, config.rate);
    number(Key::error_every, config.error_every);
    number(Key::create_delay_ms, config.create_delay_ms);
    number(Key::quiet_after, config.quiet_after);
    // Parsed as a number from 0 to 1, then stored as a flag. A block size under 8 with stamp=1 is
    // not checked here; start_read_stream rejects it.
    std::uint64_t stamp = 0;
    number(Key::stamp, stamp);
    config.stamp = stamp != 0;
    number(Key::burst, config.burst);

    if (const auto& value = given[static_cast<std::size_t>(Key::data)]) {
        // The comparison is exact and case-sensitive.
        if (*value == "owned") {
            config.data = DataMode::owned;
        } else if (*value == "view") {
            config.data = DataMode::view;
        } else {
            throw std::invalid_argument("option \"data\": " + quote(*value) +
                                        " is not one of: owned, view");
        }
    }
    return config;
}

std::string options_help() {
    std::string text =
        "Options of create_device: key=value items separated by spaces and/or commas, with no "
        "spaces around \"=\". Every key may appear once; an empty string gives the default device. "
        "Numbers are whole decimal numbers. An unknown key or a value that does not fit makes "
        "create_device raise an error naming the option.\n\n";
    for (const auto& key : keys) {
        text += "  ";
        text += key.name;
        text += "\n      ";
        text += key.meaning;
        text += "\n      default: ";
        // For model-dependent keys, each model's value is printed followed by its name in
        // parentheses; the first model's entry gets no leading comma.
        if (key.model_default != nullptr) {
            for (const auto& model : models) {
                text += model.name == models[0].name ? "" : ", ";
                text += std::to_string(model.*key.model_default);
                text += " (";
                text += model.name;
                text += ')';
            }
        } else {
            text += key.default_text;
        }
        text += '\n';
    }
    text +=
        "\nOptions given explicitly override the model's defaults, whatever their order.\n"
        "Every stream carries a test pattern: the byte at stream offset k (counted from 0 over "
        "all data bytes of the stream) is k % 251.\n\n"
        "Examples:\n"
        "  \"\"  (a daq16 with its defaults)\n"
        "  \"device=scope4, rate=0\"\n"
        "  \"block_size=1024 blocks=100 data=view error_every=10\"\n";
    return text;
}

std::string models_help() {
    std::string text = "Simulated devices (choose one with the option device=<name>):\n";
    for (const auto& model : models) {
        text += "  ";
        text += model.name;
        // The first entry of models is the one marked as the default.
        text += model.name == models[0].name ? " (default)" : "";
        text += ": ";
        text += model.description;
        text += '\n';
    }
    return text;
}

}  // namespace nubo_sim
