/*
 * Turns the server's arguments into a Command. parse_command_line walks the arguments once,
 * accepting both "--option value" and "--option=value", and hands values to helpers that parse
 * numbers, plug-ins and port ranges. Each bad argument throws UsageError with a message meant for
 * the user. Once every argument has been read, the combinations are checked: keys come in pairs, a
 * bind that other hosts can reach needs CURVE or --insecure, and a port range applies to tcp only.
 * --help and --version return at once.
 */
#include "command_line.hpp"

#include <charconv>
#include <set>
#include <string_view>

namespace nubo_server {

namespace {

std::uint64_t parse_number(std::string_view option, std::string_view text, std::uint64_t min, std::uint64_t max) {
    std::uint64_t value = 0;
    // The whole text must be consumed, so "12x" fails at the x. from_chars takes no minus sign for
    // an unsigned value, so "-5" fails, and a number too large for 64 bits gives an error. min and
    // max are both allowed.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
        throw UsageError(std::string(option) + ": \"" + std::string(text) + "\" is not a whole number from " +
                         std::to_string(min) + " to " + std::to_string(max));
    }
    return value;
}

PluginArgument parse_plugin(std::string_view text) {
    PluginArgument plugin;
    const auto equals = text.find('=');
    const auto slash = text.find('/');
    // An '=' names the plug-in only if it comes before any '/'. "sim=build/libnubo_sim.so" gives
    // the name "sim", while "build/a=b.so" is all path.
    if (equals != std::string_view::npos && (slash == std::string_view::npos || equals < slash)) {
        plugin.name = std::string(text.substr(0, equals));
        plugin.path = std::string(text.substr(equals + 1));
    } else {
        plugin.path = std::string(text);
        plugin.name = plugin_name_from_path(plugin.path);
    }
    if (plugin.path.empty()) {
        throw UsageError("--plugin: no path given");
    }
    // A name derived from a path can come out empty (for "lib.so"), and that is refused here as
    // well.
    if (plugin.name.empty() || plugin.name.find_first_of(" \t\r\n\"'=,") != std::string::npos) {
        throw UsageError("--plugin " + std::string(text) +
                         ": give the plug-in a name without spaces, quotes, '=' or ',' (--plugin NAME=PATH)");
    }
    return plugin;
}

std::pair<std::uint16_t, std::uint16_t> parse_ports(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        throw UsageError("--ports: write a range FIRST-LAST, e.g. 7471-7570");
    }
    const auto first = parse_number("--ports", text.substr(0, dash), 1, 65535);
    // The lower bound for the last port is the first port, so "7500-7400" is refused and
    // "7471-7471" is one port. The text is split at its first dash, and both numbers are at most
    // 65535, so the casts keep their values.
    const auto last = parse_number("--ports", text.substr(dash + 1), first, 65535);
    return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
}

}  // namespace

// "libnubo_simulator.so.1" loses "lib", then "nubo_", and is then cut at its first dot, which
// leaves "simulator". "nubo_x.so" gives "x". "nubo_" is removed only as a prefix, after "lib" has
// been removed.
std::string plugin_name_from_path(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.rfind("lib", 0) == 0) {
        name.erase(0, 3);
    }
    if (name.rfind("nubo_", 0) == 0) {
        name.erase(0, 5);
    }
    const auto dot = name.find('.');
    if (dot != std::string::npos) {
        name.erase(dot);
    }
    return name;
}

std::string usage() {
    return R"(Usage:
  nubo-server --plugin [NAME=]PATH [--plugin ...] [--bind ENDPOINT] [options]
  nubo-server --generate-keys NAME
  nubo-server --help | --version

Serves the devices of device manager plug-ins to remote clients (the plug-in
libnubo_remote.so), over ZeroMQ.

  --plugin [NAME=]PATH    a plug-in to serve; clients ask for it by NAME
                          (default: the file name without "lib", "nubo_" and
                          the extension: libnubo_simulator.so is "simulator")
  --bind ENDPOINT         where clients connect (default tcp://127.0.0.1:7470);
                          tcp://HOST:PORT or ipc://PATH; port * picks a free one
  --key-file FILE         the server's CURVE key pair: turns on authentication
                          and encryption (needs --authorized-keys)
  --authorized-keys DIR   folder of the public key files of the clients that
                          may connect (read again at every new connection)
  --insecure              allow a bind that other hosts can reach without CURVE
  --ports FIRST-LAST      ports for device sessions and streams (tcp; default:
                          any free port)
  --peer-timeout-ms N     free a client's devices when it has been silent, or
                          has not connected to its session, for N ms
                          (default 5000)
  --log-level LEVEL       trace, debug, info (default), warn, error or off
  --generate-keys NAME    write a new key pair to NAME.key (secret, mode 600)
                          and its public key to NAME.pub, then exit

Each device a client opens gets a session socket of its own and each stream a
data socket, on the bind address with another port: let clients reach those
ports too (or fix them with --ports). Logs go to standard error. SIGINT or
SIGTERM stops the server: every stream is stopped and every device destroyed.

Example:
  nubo-server --plugin build/plugins/libnubo_simulator.so
)";
}

Command parse_command_line(const std::vector<std::string>& args) {
    Command command;
    Settings& settings = command.settings;
    // settings.bind already holds its default, so this flag alone records whether --bind was
    // given.
    bool bind_given = false;
    std::set<std::string> names;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inline_value;
        // Only "--" options are split at their first '='. "--plugin=a=b.so" gives the value
        // "a=b.so", and "-h=x" stays whole and is unknown.
        if (option.rfind("--", 0) == 0) {
            const auto equals = option.find('=');
            if (equals != std::string::npos) {
                inline_value = option.substr(equals + 1);
                option.erase(equals);
            }
        }
        // The next argument is taken as the value even when it starts with "--": "--bind
        // --insecure" binds to "--insecure".
        auto value = [&]() -> std::string {
            if (inline_value) {
                return *inline_value;
            }
            if (i + 1 >= args.size()) {
                throw UsageError(option + " needs a value");
            }
            return args[++i];
        };
        auto no_value = [&] {
            if (inline_value) {
                throw UsageError(option + " takes no value");
            }
        };

        // Arguments after --help or --version are not read at all; errors in the ones before have
        // already been thrown.
        if (option == "--help" || option == "-h") {
            no_value();
            command.kind = Command::Kind::help;
            return command;
        } else if (option == "--version") {
            no_value();
            command.kind = Command::Kind::version;
            return command;
        } else if (option == "--plugin") {
            auto plugin = parse_plugin(value());
            if (!names.insert(plugin.name).second) {
                throw UsageError("two plug-ins are named \"" + plugin.name + "\": name them with --plugin NAME=PATH");
            }
            settings.plugins.push_back(std::move(plugin));
        } else if (option == "--bind") {
            // Only --bind is refused when repeated. Plug-ins accumulate, and any other option
            // given twice keeps its last value.
            if (bind_given) {
                throw UsageError("--bind given twice");
            }
            bind_given = true;
            settings.bind = value();
        } else if (option == "--key-file") {
            settings.key_file = value();
        } else if (option == "--authorized-keys") {
            settings.authorized_keys = value();
        } else if (option == "--insecure") {
            no_value();
            settings.insecure = true;
        } else if (option == "--ports") {
            settings.ports = parse_ports(value());
        } else if (option == "--peer-timeout-ms") {
            // From 100 ms up to one hour.
            settings.peer_timeout = std::chrono::milliseconds(parse_number(option, value(), 100, 3600000));
        } else if (option == "--log-level") {
            settings.log_level = value();
            static const std::set<std::string> levels = {"trace", "debug", "info", "warn", "error", "off"};
            if (!levels.contains(settings.log_level)) {
                throw UsageError("--log-level: \"" + settings.log_level +
                                 "\" is not one of trace, debug, info, warn, error, off");
            }
        } else if (option == "--generate-keys") {
            command.kind = Command::Kind::generate_keys;
            command.key_base = value();
        } else {
            // The argument is quoted as given, with any "=value" it carried.
            throw UsageError("unknown argument \"" + args[i] + "\"");
        }
    }

    if (command.kind == Command::Kind::generate_keys) {
        // Key generation refuses plug-ins and a bind; the other options are not refused.
        if (!settings.plugins.empty() || bind_given) {
            throw UsageError("--generate-keys writes keys and exits: give it alone");
        }
        return command;
    }
    if (settings.plugins.empty()) {
        throw UsageError("no plug-in to serve: give at least one --plugin PATH");
    }
    // Either both CURVE options are given or neither is.
    if (settings.key_file.has_value() != settings.authorized_keys.has_value()) {
        throw UsageError("CURVE needs both --key-file (the server's key pair) and --authorized-keys (the folder of "
                         "client public keys)");
    }

    nubo::remote::Endpoint endpoint;
    try {
        endpoint = nubo::remote::parse_endpoint(settings.bind);
    } catch (const std::invalid_argument& error) {
        throw UsageError(std::string("--bind: ") + error.what());
    }
    // The endpoint must parse first, since both this check and the next one read it.
    if (!nubo::remote::is_loopback(endpoint) && !settings.curve() && !settings.insecure) {
        throw UsageError("refusing to bind " + settings.bind +
                         " without CURVE: other hosts could reach it, and nothing would authenticate them or "
                         "encrypt their data. Give --key-file and --authorized-keys, bind a loopback address "
                         "(tcp://127.0.0.1:PORT), or accept the risk with --insecure");
    }
    if (settings.ports && endpoint.transport != "tcp") {
        throw UsageError("--ports applies to tcp endpoints only");
    }
    return command;
}

}  // namespace nubo_server
