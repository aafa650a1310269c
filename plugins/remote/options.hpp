// The options string of the remote plug-in's create_device.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net.hpp"

namespace nubo_remote {

// Where and how to reach a device on a server.
struct RemoteOptions {
    std::string endpoint{nubo::remote::default_endpoint};
    std::string plugin;   // empty: the server's only plug-in
    std::string options;  // the served plug-in's create_device options
    // Every wait of every call, and of create_device as a whole.
    std::chrono::milliseconds timeout{5000};
    // Stream events that may wait on the server (its StreamQueue bound).
    std::uint32_t server_queue = 4096;
    // Stream messages ZeroMQ holds in flight on each side.
    std::uint32_t high_water_mark = 1000;
    nubo::remote::ClientSecurity security;
};

// The items of an options string, by key, before they are checked.
using OptionItems = std::map<std::string, std::string>;

// Splits an options string into items: key=value separated by whitespace
// or commas. A value with spaces or commas is quoted: "..." (in which a
// backslash escapes a quote or a backslash) or '...' (taken as it is). Throws std::invalid_argument for a
// malformed string, an unknown key or a key given twice; a message never
// shows the value of secret_key.
OptionItems split_options(std::string_view text);

// The checked options: `defaults` (from the environment, see
// environment_defaults) overridden by `text`. Reads the key files named.
// Throws std::invalid_argument, or std::runtime_error for a key file that
// cannot be read.
RemoteOptions parse_options(std::string_view text, const OptionItems& defaults = {});

// The items of the environment variable NUBO_REMOTE_OPTIONS (same
// grammar), which give the defaults of every create_device and the server
// that list_devices asks. Empty when it is not set; throws
// std::invalid_argument, naming the variable, when it is malformed.
OptionItems environment_defaults();

// The grammar in words, for get_device_options().
std::string options_help();

}  // namespace nubo_remote
