// The simulator's device models and the options string of create_device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nubo_sim {

// How a stream hands its blocks to the sink.
enum class DataMode {
    owned,  // a fresh heap block per event (Events::OwnedData)
    view,   // a lent view into a small reused ring of buffers (Events::DataView)
};

// A simulated device model and the defaults it gives the options.
struct Model {
    std::string_view name;
    std::string_view description;
    std::uint64_t registers;
    std::uint64_t memory;
    std::uint64_t block_size;
    std::uint64_t rate;
};

inline constexpr Model models[] = {
    {"daq16",
     "16-channel data-acquisition board: 256 registers, 64 KiB of block memory, "
     "streams 4096-byte blocks as fast as the consumer takes them",
     256, 65536, 4096, 0},
    {"scope4",
     "4-channel digitizer: 64 registers, 1 MiB of block memory, "
     "streams 65536-byte blocks at 100 blocks per second",
     64, 1048576, 65536, 100},
};

// Limits of the numeric options.
inline constexpr std::uint64_t max_registers = 65536;
inline constexpr std::uint64_t max_memory = std::uint64_t{1} << 30;      // 1 GiB
inline constexpr std::uint64_t max_block_size = std::uint64_t{1} << 26;  // 64 MiB
inline constexpr std::uint64_t max_rate = 100000000;                    // blocks per second
inline constexpr std::uint64_t max_duration_ms = 1000000000;            // about 11.5 days
inline constexpr std::uint64_t max_create_delay_ms = 60000;

// A device's complete settings, after the model's defaults were applied.
struct Config {
    const Model* model = &models[0];
    std::uint64_t registers = 0;
    std::uint64_t memory = 0;
    std::uint64_t block_size = 0;
    std::uint64_t blocks = 0;       // 0: unlimited
    std::uint64_t duration_ms = 0;  // 0: unlimited
    std::uint64_t rate = 0;         // blocks per second, 0: as fast as possible
    DataMode data = DataMode::owned;
    std::uint64_t error_every = 0;  // 0: never
    std::uint64_t create_delay_ms = 0;
    std::uint64_t quiet_after = 0;  // 0: never
    bool stamp = false;             // push times in the first 8 bytes
    std::uint64_t burst = 1;        // blocks sent at once, with a rate
};

// Parses `key=value` items separated by whitespace and/or commas; an empty
// text gives the default device. Throws std::invalid_argument, naming the
// option, for an unknown or repeated key, a missing value, a value that is
// not a whole number or not one of the allowed words, and a number out of
// range.
Config parse_options(std::string_view text);

// The options syntax in words, for get_device_options().
std::string options_help();

// The list of models in words, for list_devices().
std::string models_help();

// `bytes` quoted for a message, with anything but printable ASCII escaped as
// \xNN and very long texts shortened, so that a message is always valid UTF-8.
std::string quote(std::string_view bytes);

}  // namespace nubo_sim
