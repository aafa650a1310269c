// The remote plug-in's device manager and its entry point: devices of the
// plug-ins that a nubo-server serves, used as if they were local.

#include <filesystem>
#include <string>

#include "../simulator/plugin_location.hpp"
#include "connection.hpp"
#include "device.hpp"
#include "nubo/device_manager.hpp"
#include "options.hpp"

namespace nubo_remote {

namespace {

namespace remote = nubo::remote;
namespace req = nubo::remote::requests;
namespace rep = nubo::remote::replies;

// Its address only lets location() find the file this plug-in was loaded from.
void locate_me() {}

// list_devices() does not wait longer than this unless the environment's
// options set a timeout.
constexpr std::chrono::milliseconds query_timeout{2000};

// Prefixes every line with `indent` and ends each with a newline. A final newline adds no empty
// line: "a\nb\n" with "  " gives "  a\n  b\n", and empty text gives an empty string.
std::string indented(std::string_view text, std::string_view indent) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        out += indent;
        out += text.substr(pos, end - pos);
        out += '\n';
        pos = end + 1;
    }
    return out;
}

class RemoteManager final : public nubo::DeviceManager {
public:
    std::string info() override {
        return "NUBO remote devices 0.1.0: the devices of the plug-ins that a nubo-server serves, used as if "
               "local (ZeroMQ; CURVE authentication and encryption when the server has keys)";
    }

    std::filesystem::path location() override {
        return nubo_plugin::file_containing(reinterpret_cast<const void*>(&locate_me));
    }

    // Never throws: bad options or a server that does not answer come back as explanatory text.
    std::string list_devices() override {
        RemoteOptions options;
        try {
            const auto defaults = environment_defaults();
            options = parse_options("", defaults);
            // The 2000 ms query timeout replaces parse_options' 5000 ms default only when the
            // environment does not set timeout_ms itself.
            if (!defaults.contains("timeout_ms")) {
                options.timeout = query_timeout;
            }
        } catch (const std::exception& error) {
            return std::string("Cannot ask a server: ") + error.what() + "\n";
        }
        try {
            // One deadline covers both the handshake and the Describe call.
            const auto deadline = Clock::now() + options.timeout;
            Connection query(context_, options.endpoint, options.security, "", Connection::Kind::query,
                             options.timeout, deadline);
            const auto received = query.call({0, req::Describe{}}, deadline);
            const auto& described = expect<rep::Described>(received, "list_devices");
            std::string text = "nubo-server at " + options.endpoint + " (" + std::string(described.server) + ", " +
                               std::to_string(described.devices) + " device" +
                               (described.devices == 1 ? "" : "s") + " open, " +
                               std::to_string(described.streams) + " stream" + (described.streams == 1 ? "" : "s") +
                               " running) serves " + std::to_string(described.plugins.size()) + " plug-in" +
                               (described.plugins.size() == 1 ? "" : "s") + ":\n";
            for (const auto& plugin : described.plugins) {
                text += "\nplugin=" + std::string(plugin.name) + ": " + std::string(plugin.info) + "\n";
                text += indented(plugin.devices, "  ");
                text += "  Its options (give them as options=\"...\"):\n";
                text += indented(plugin.options, "    ");
            }
            text += "\nCreate one with create_device(\"endpoint=" + options.endpoint +
                    " plugin=NAME options='...'\"); get_device_options() explains the options.\n";
            return text;
        } catch (const std::exception& error) {
            return "No nubo-server answered at " + options.endpoint + ": " + error.what() +
                   "\nStart one with: nubo-server --plugin PATH, or name another server in the environment variable "
                   "NUBO_REMOTE_OPTIONS, e.g. NUBO_REMOTE_OPTIONS=\"endpoint=tcp://HOST:7470\".\n";
        }
    }

    std::string get_device_options() override { return options_help(); }

    // Runs in two phases under one deadline. A query connection asks the server to Open the device
    // and gets its session endpoint and token. That connection is closed at the end of the block,
    // before the session connection, which presents the token, is made.
    nubo::DeviceHandle create_device(const std::string& text) override {
        const RemoteOptions options = parse_options(text, environment_defaults());
        const auto deadline = Clock::now() + options.timeout;
        std::string session_endpoint;
        std::string token;
        {
            Connection query(context_, options.endpoint, options.security, "", Connection::Kind::query,
                             options.timeout, deadline);
            // The served plug-in's options string is passed through untouched.
            const auto received = query.call({0, req::Open{options.plugin, options.options}}, deadline);
            const auto& opened = expect<rep::Opened>(received, "create_device");
            if (opened.endpoint.empty()) {
                // The served plug-in made no device.
                return nubo::DeviceHandle(nullptr, nubo::DeviceDeleter{});
            }
            // parse_options has already refused a tcp endpoint with a wildcard host or port, so
            // only the reported port is taken from the server.
            session_endpoint = resolve_endpoint(options.endpoint, opened.endpoint);
            token = std::string(opened.token);
        }
        auto session = std::make_shared<Connection>(context_, session_endpoint, options.security, token,
                                                    Connection::Kind::session, options.timeout, deadline);
        // The deleter is given a shared pointer to this manager along with each device.
        nubo::DeviceDeleter deleter{shared_from_this()};
        return nubo::DeviceHandle(new RemoteDevice(std::move(session), options, std::move(token)), std::move(deleter));
    }

private:
    // One context serves every connection this manager makes, both queries and device sessions.
    std::shared_ptr<ClientContext> context_ = std::make_shared<ClientContext>();
};

}  // namespace

}  // namespace nubo_remote

NUBO_DEVICE_MANAGER_ENTRY(nubo_remote::RemoteManager);
