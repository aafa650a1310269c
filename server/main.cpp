// nubo-server: serves the devices of device manager plug-ins to remote
// clients over ZeroMQ. See usage() in command_line.cpp.

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "keys.hpp"
#include "manager_loader.hpp"
#include "transport.hpp"
#include "version.hpp"

namespace {

using namespace nubo_server;

// How long the sessions get to end after SIGINT or SIGTERM.
constexpr std::chrono::seconds shutdown_grace{10};

// Makes a fresh key pair, writes it to the two files named from base and prints the public key. A
// failure is printed and returns 1, which keeps it apart from the exit code 2 that main uses for
// usage errors.
int generate_keys(const std::filesystem::path& base) {
    try {
        const auto pair = nubo::remote::generate_key_pair();
        nubo::remote::write_key_files(base, pair);
        std::printf("wrote %s.key (the key pair: keep it secret) and %s.pub (the public key)\npublic key: %s\n",
                    base.c_str(), base.c_str(), pair.public_key.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nubo-server: %s\n", error.what());
        return 1;
    }
}

// The level string goes through spdlog's from_str. flush_on(trace) flushes after every message, so
// nothing is lost if the process leaves through std::_Exit. Making this logger the default is what
// sends every spdlog::info, warn and error call in the program to stderr.
void set_up_logging(const std::string& level) {
    auto logger = spdlog::stderr_color_mt("nubo-server");
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");
    logger->set_level(spdlog::level::from_str(level));
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

// Sessions and streams each take a few descriptors: allow what the system
// allows.
void raise_descriptor_limit() {
    // Only the soft limit is raised, and only up to the hard limit. If getrlimit or setrlimit
    // fails, the limit is left as it was and serving goes on.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The order matters. Logging comes first, then the signal mask, keys and plug-ins, and the server
// last. Any failure before the server runs returns 1 without binding anything.
int serve(const Settings& settings) {
    set_up_logging(settings.log_level);

    // SIGINT and SIGTERM arrive through a descriptor the main loop polls.
    // Blocked before any thread starts, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // This is called on the main thread before any thread exists. Each thread the server starts
    // later inherits the blocked mask, so SIGINT and SIGTERM reach only signal_fd.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        spdlog::error("cannot block SIGINT and SIGTERM");
        return 1;
    }
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) {
        spdlog::error("cannot create a signal descriptor");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    // This stays empty without CURVE, and the empty optional is what reaches the Server.
    std::optional<nubo::remote::KeyPair> keys;
    if (settings.curve()) {
        try {
            std::string warning;
            keys = nubo::remote::read_key_pair(*settings.key_file, &warning);
            // A warning about the key file is only logged; serving goes on.
            if (!warning.empty()) {
                spdlog::warn("{}", warning);
            }
            std::vector<std::string> notes;
            // Each note about the authorised keys file is only logged. Only an exception from
            // reading the keys stops the start.
            const auto authorized = nubo::remote::read_authorized_keys(*settings.authorized_keys, &notes);
            for (const auto& note : notes) {
                spdlog::warn("authorised keys: {}", note);
            }
            spdlog::info("CURVE on: server key {}, {} authorised client key{} in {}", keys->public_key,
                         authorized.size(), authorized.size() == 1 ? "" : "s", settings.authorized_keys->string());
        } catch (const std::exception& error) {
            spdlog::error("{}", error.what());
            return 1;
        }
    } else if (settings.insecure) {
        spdlog::warn("CURVE off and --insecure given: anybody who reaches {} can use the devices, unauthenticated "
                     "and unencrypted",
                     settings.bind);
    }

    // Declared before the server, so that the plug-ins outlive every device,
    // stream and queued block.
    std::vector<Plugin> plugins;
    for (const auto& plugin : settings.plugins) {
        try {
            auto manager = nubo::get_device_manager(plugin.path);
            // A plug-in that returns no manager is fatal, just like one that throws.
            if (!manager) {
                spdlog::error("plug-in {} made no device manager", plugin.path.string());
                return 1;
            }
            spdlog::info("serving plug-in \"{}\" from {}: {}", plugin.name, plugin.path.string(), manager->info());
            plugins.push_back({plugin.name, plugin.path, std::move(manager)});
        } catch (const std::exception& error) {
            spdlog::error("cannot load plug-in {}: {}", plugin.path.string(), error.what());
            return 1;
        }
    }

    bool clean = true;
    try {
        Server server(settings, plugins, std::move(keys));
        spdlog::info("{} listening on {} ({})", version_text, server.endpoint(),
                     settings.curve() ? "CURVE" : "no CURVE");
        // run() returns false when some session did not end within shutdown_grace.
        clean = server.run(signal_fd, shutdown_grace);
        if (!clean) {
            // A device call that never returns would keep the process alive
            // for good: leave without waiting for it.
            spdlog::error("exiting without waiting for the sessions that did not end");
            // std::_Exit neither flushes nor runs destructors, so the log is flushed by hand
            // first. Skipping destructors means the Server and the plug-ins are not torn down
            // under a device call that is still running.
            spdlog::default_logger()->flush();
            std::_Exit(1);
        }
    } catch (const std::exception& error) {
        spdlog::error("{}", error.what());
        return 1;
    }
    spdlog::info("stopped");
    return 0;
}

}  // namespace

// Exit codes: 2 for a usage error, 0 for help and version, and otherwise whatever generate_keys or
// serve returns.
int main(int argc, char** argv) {
    Command command;
    try {
        // argv + 1 skips the program name, as parse_command_line expects.
        command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "nubo-server: %s\nRun nubo-server --help for the options.\n", error.what());
        return 2;
    }
    switch (command.kind) {
        case Command::Kind::help:
            std::fputs(usage().c_str(), stdout);
            return 0;
        case Command::Kind::version:
            std::printf("%s\n", version_text);
            return 0;
        case Command::Kind::generate_keys:
            return generate_keys(command.key_base);
        case Command::Kind::serve:
            break;
    }
    return serve(command.settings);
}
