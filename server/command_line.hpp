// nubo-server's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net.hpp"

namespace nubo_server {

// A plug-in to serve, and the name clients ask for it by.
struct PluginArgument {
    std::string name;
    std::filesystem::path path;
};

struct Settings {
    std::vector<PluginArgument> plugins;
    std::string bind{nubo::remote::default_endpoint};
    std::optional<std::filesystem::path> key_file;
    std::optional<std::filesystem::path> authorized_keys;
    bool insecure = false;
    // How long a client may stay silent (ZeroMQ's pings unanswered) or take
    // to connect to its session before the server frees its devices.
    std::chrono::milliseconds peer_timeout{5000};
    // Ports for device sessions and streams (tcp); empty: any free port.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> ports;
    std::string log_level = "info";

    bool curve() const { return key_file.has_value(); }
};

// What the command line asks for.
struct Command {
    enum class Kind { serve, generate_keys, help, version } kind = Kind::serve;
    Settings settings;
    std::filesystem::path key_base;  // generate_keys
};

// A mistake on the command line; main prints it with a hint and exits 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments (without the program name). Throws UsageError.
// Checks everything that needs no file or socket, including the rule that a
// server without CURVE binds only to this host unless --insecure is given,
// so that a refused bind is refused before anything is loaded or bound.
Command parse_command_line(const std::vector<std::string>& args);

// The name a plug-in file is served under: the file name without a leading
// "lib", a leading "nubo_" and everything from the first '.'
// (libnubo_simulator.so gives "simulator").
std::string plugin_name_from_path(const std::filesystem::path& path);

std::string usage();

}  // namespace nubo_server
