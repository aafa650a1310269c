/*
 * Turns a key=value options string, with defaults from the environment variable
 * NUBO_REMOTE_OPTIONS, into RemoteOptions. split_options tokenises the text and rejects unknown,
 * duplicate or malformed items. parse_options merges the call's items over the defaults, taking
 * each key group whole from one source, then checks ranges and builds the CURVE settings, reading
 * key files through keys.hpp. The keys table both limits which names split_options accepts and
 * supplies the text that options_help prints.
 */
#include "options.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "keys.hpp"

namespace nubo_remote {

namespace {

// One row of the options table: a key's name, its meaning and its default, all used as help text.
struct Key {
    std::string_view name;
    std::string_view meaning;
    std::string_view default_text;
};

// Every name split_options accepts. The order here is the order of options_help and of the
// unknown-option message.
constexpr std::array<Key, 11> keys = {{
    {"endpoint", "where nubo-server listens: tcp://HOST:PORT or ipc://PATH", "tcp://127.0.0.1:7470"},
    {"plugin", "the name of the served plug-in to make the device with (list_devices() shows them)",
     "the server's only plug-in"},
    {"options", "the options string for the served plug-in's create_device; quote it when it has spaces", "\"\""},
    {"timeout_ms",
     "milliseconds any single wait may take (1 to 3600000): each device call, stopping or ending a stream, and "
     "create_device as a whole; a server that does not answer in time makes the call raise RuntimeError",
     "5000"},
    {"server_queue",
     "stream events that may wait on the server for the network (64 to 16777216); more are dropped there and "
     "reported in the stream as \"Queue Overflow, dropping event\"",
     "4096"},
    {"hwm",
     "stream messages ZeroMQ keeps in flight on each side (1 to 1000000); with large blocks, lower it to bound "
     "memory",
     "1000"},
    {"server_key", "the server's CURVE public key (40 characters of Z85): turns on CURVE", "none"},
    {"server_key_file", "a file holding the server's public key (public-key = \"...\"): turns on CURVE", "none"},
    {"client_key_file",
     "a file holding this client's key pair (public-key and secret-key lines, as nubo-server --generate-keys "
     "writes)",
     "none"},
    {"public_key", "this client's CURVE public key (with secret_key, instead of client_key_file)", "none"},
    {"secret_key", "this client's CURVE secret key (prefer client_key_file: an options string is easily shown)",
     "none"},
}};

constexpr std::size_t key_count = keys.size();

// Linear search over the table; with 11 keys, nothing more is needed.
bool known(std::string_view name) {
    for (std::size_t i = 0; i < key_count; ++i) {
        if (keys[i].name == name) {
            return true;
        }
    }
    return false;
}

// The names joined by ", ", for the unknown-option message.
std::string known_keys() {
    std::string text;
    for (std::size_t i = 0; i < key_count; ++i) {
        text += (i == 0 ? "" : ", ") + std::string(keys[i].name);
    }
    return text;
}

// Blanks, line ends, form and vertical feeds, and commas all separate items alike.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '\f' || c == '\v'; }

// The value as the user wrote it, for messages; never a secret.
std::string shown(std::string_view key, std::string_view value) {
    if (key == "secret_key") {
        return "(" + std::to_string(value.size()) + " characters, not shown)";
    }
    return "\"" + std::string(value) + "\"";
}

// A missing key gives `fallback`. Otherwise the whole text must be a decimal number in [min, max]:
// "5000" passes, while "5000ms", "+5", "-1", "" and numbers too large for 64 bits all fail.
std::uint64_t number(const OptionItems& items, std::string_view key, std::uint64_t min, std::uint64_t max,
                     std::uint64_t fallback) {
    const auto found = items.find(std::string(key));
    if (found == items.end()) {
        return fallback;
    }
    const std::string& text = found->second;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
        throw std::invalid_argument("option \"" + std::string(key) + "\": " + shown(key, text) +
                                    " is not a whole number from " + std::to_string(min) + " to " +
                                    std::to_string(max));
    }
    return value;
}

// The pointer points into `items` and stays valid only while that map does.
const std::string* find(const OptionItems& items, std::string_view key) {
    const auto found = items.find(std::string(key));
    return found == items.end() ? nullptr : &found->second;
}

}  // namespace

// Works item by item: a name up to '=', then a value that is double-quoted with backslash escapes,
// single-quoted and taken literally, or bare up to the next separator. Example: `plugin=sim
// options='a b', hwm=10` gives three items, with options = "a b".
OptionItems split_options(std::string_view text) {
    OptionItems items;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_separator(text[pos])) {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        // A name ends at '=', a separator or a quote; anything other than '=' there is an error.
        while (pos < text.size() && text[pos] != '=' && !is_separator(text[pos]) && text[pos] != '"' &&
               text[pos] != '\'') {
            ++pos;
        }
        const std::string key(text.substr(start, pos - start));
        if (pos >= text.size() || text[pos] != '=') {
            throw std::invalid_argument(key.empty() ? "an option has no name (write key=value)"
                                                    : "option \"" + key +
                                                          "\" has no value (write key=value, without spaces "
                                                          "around \"=\")");
        }
        // Reached by an item that starts with '=', such as "=5".
        if (key.empty()) {
            throw std::invalid_argument("an option has no name (write key=value)");
        }
        if (!known(key)) {
            throw std::invalid_argument("unknown option \"" + key + "\" (known options: " + known_keys() + ")");
        }
        ++pos;  // '='
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < text.size()) {
                const char c = text[pos++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && pos < text.size() && (text[pos] == '"' || text[pos] == '\\')) {
                    value += text[pos++];
                } else {
                    value += c;
                }
            }
            if (!closed) {
                throw std::invalid_argument("option \"" + key + "\": the quoted value has no closing \"");
            }
        } else if (pos < text.size() && text[pos] == '\'') {
            ++pos;
            // There are no escapes, so a single-quoted value cannot contain a single quote.
            const auto close = text.find('\'', pos);
            if (close == std::string_view::npos) {
                throw std::invalid_argument("option \"" + key + "\": the quoted value has no closing '");
            }
            value = std::string(text.substr(pos, close - pos));
            pos = close + 1;
        } else {
            const std::size_t begin = pos;
            while (pos < text.size() && !is_separator(text[pos])) {
                // A quote inside a bare value, as in a"b c", is refused rather than half-parsed.
                if (text[pos] == '"' || text[pos] == '\'') {
                    throw std::invalid_argument("option \"" + key +
                                                "\": quote the whole value, not a part of it");
                }
                ++pos;
            }
            value = std::string(text.substr(begin, pos - begin));
            // A bare value cannot be empty; an empty value is written as "" or ''.
            if (value.empty()) {
                throw std::invalid_argument("option \"" + key +
                                            "\" has no value (write key=value, without spaces around \"=\")");
            }
        }
        // Only a quoted value can end here before a separator. For example, options='a'b fails.
        if (pos < text.size() && !is_separator(text[pos])) {
            throw std::invalid_argument("option \"" + key + "\": put a space or a comma after the quoted value");
        }
        // A key repeated within one string is an error; the environment's defaults are overridden
        // only in parse_options.
        if (!items.emplace(key, std::move(value)).second) {
            throw std::invalid_argument("option \"" + key + "\" is given twice");
        }
    }
    return items;
}

OptionItems environment_defaults() {
    const char* text = std::getenv("NUBO_REMOTE_OPTIONS");
    // An unset variable gives no defaults, and so does a set but empty one, which parses to
    // nothing.
    if (text == nullptr) {
        return {};
    }
    try {
        return split_options(text);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(std::string("environment variable NUBO_REMOTE_OPTIONS: ") + error.what());
    }
}

RemoteOptions parse_options(std::string_view text, const OptionItems& defaults) {
    OptionItems items = split_options(text);
    // A source that names any key of a group decides the whole group, so
    // that keys from the environment and from the call never mix.
    const std::array<std::array<std::string_view, 3>, 2> groups = {{
        {"client_key_file", "public_key", "secret_key"},
        {"server_key", "server_key_file", ""},
    }};
    // Example: the environment gives client_key_file, and the call gives public_key and
    // secret_key. The whole client group is erased from the defaults, so the two sources never
    // meet in the either-or checks below.
    OptionItems merged = defaults;
    for (const auto& group : groups) {
        bool given = false;
        // The empty entry only pads the shorter group and is never looked up.
        for (const auto key : group) {
            given = given || (!key.empty() && items.contains(std::string(key)));
        }
        if (given) {
            for (const auto key : group) {
                merged.erase(std::string(key));
            }
        }
    }
    // After the group erasure, the call's items override any remaining default one key at a time.
    for (auto& [key, value] : items) {
        merged[key] = std::move(value);
    }

    RemoteOptions options;
    if (const auto* endpoint = find(merged, "endpoint")) {
        const auto parsed = nubo::remote::parse_endpoint(*endpoint);
        // A wildcard host, or a port of * or 0, names no particular server to connect to, so it is
        // refused.
        if (parsed.transport == "tcp" && (parsed.port == "*" || parsed.port == "0" || parsed.host == "*")) {
            throw std::invalid_argument("option \"endpoint\": " + shown("endpoint", *endpoint) +
                                        " names no server: give its host and port");
        }
        options.endpoint = *endpoint;
    }
    if (const auto* plugin = find(merged, "plugin")) {
        options.plugin = *plugin;
    }
    if (const auto* inner = find(merged, "options")) {
        options.options = *inner;
    }
    // The ranges and fallbacks here match the ranges and defaults printed by options_help.
    options.timeout = std::chrono::milliseconds(number(merged, "timeout_ms", 1, 3600000, 5000));
    // 1u << 24 is 16777216, the upper bound given in the help text.
    options.server_queue = static_cast<std::uint32_t>(number(merged, "server_queue", 64, 1u << 24, 4096));
    options.high_water_mark = static_cast<std::uint32_t>(number(merged, "hwm", 1, 1000000, 1000));

    auto& security = options.security;
    const auto* server_key = find(merged, "server_key");
    const auto* server_key_file = find(merged, "server_key_file");
    if (server_key != nullptr && server_key_file != nullptr) {
        throw std::invalid_argument("give either server_key or server_key_file, not both");
    }
    if (server_key != nullptr) {
        nubo::remote::check_key(*server_key, "option \"server_key\"");
        security.server_key = *server_key;
    } else if (server_key_file != nullptr) {
        security.server_key = nubo::remote::read_public_key(*server_key_file);
    }
    const auto* key_file = find(merged, "client_key_file");
    const auto* public_key = find(merged, "public_key");
    const auto* secret_key = find(merged, "secret_key");
    if (key_file != nullptr && (public_key != nullptr || secret_key != nullptr)) {
        throw std::invalid_argument("give either client_key_file or public_key and secret_key, not both");
    }
    // Giving only one of public_key and secret_key is an error.
    if ((public_key != nullptr) != (secret_key != nullptr)) {
        throw std::invalid_argument("public_key and secret_key go together");
    }
    if (key_file != nullptr) {
        security.client = nubo::remote::read_key_pair(*key_file);
    } else if (public_key != nullptr) {
        security.client.public_key = *public_key;
        security.client.secret_key = nubo::remote::SecretKey(*secret_key);
        nubo::remote::check_pair(security.client, "options public_key and secret_key");
    }
    // The secret_key text is wiped from this function's two maps before they are freed; the copy
    // kept in security.client stays.
    for (auto* source : {&items, &merged}) {
        if (auto found = source->find("secret_key"); found != source->end()) {
            explicit_bzero(found->second.data(), found->second.size());
        }
    }
    // CURVE needs both sides, so the server key and the client key pair must be given together or
    // not at all.
    const bool has_client_keys = !security.client.public_key.empty();
    if (!security.server_key.empty() && !has_client_keys) {
        throw std::invalid_argument("CURVE needs this client's key pair too: give client_key_file=PATH (make one with "
                                    "nubo-server --generate-keys NAME) or public_key= and secret_key=");
    }
    if (security.server_key.empty() && has_client_keys) {
        throw std::invalid_argument("a client key pair is given but not the server's public key: give server_key= "
                                    "or server_key_file=");
    }
    return options;
}

// Built from the keys table, so a key added there shows up here with its meaning and its default.
std::string options_help() {
    std::string text =
        "Options of create_device: key=value items separated by spaces and/or commas, with no spaces around \"=\". "
        "A value that holds spaces or commas is quoted, as a whole: \"...\" (inside, write \\\" for \" and \\\\ for "
        "\\) or '...' (taken as it is). Every key may appear once. The environment variable NUBO_REMOTE_OPTIONS, in "
        "the same form, gives defaults (e.g. the endpoint and the key files) for every create_device and names "
        "the server that list_devices() asks; keys given to create_device win.\n\n";
    for (std::size_t i = 0; i < key_count; ++i) {
        text += "  ";
        text += keys[i].name;
        text += "\n      ";
        text += keys[i].meaning;
        text += "\n      default: ";
        text += keys[i].default_text;
        text += '\n';
    }
    text +=
        "\nThe device is made on the server by the served plug-in, with `options` as its options string, and every "
        "call goes to it there. Failures of the device come back as they are (Failure, None, or the same kind of "
        "exception); a server that cannot be reached or does not answer within timeout_ms makes the call raise "
        "RuntimeError. A stream whose server is lost reports an error and then ends within a second.\n\n"
        "CURVE: the server runs with --key-file and --authorized-keys; this client gives the server's public key "
        "and its own key pair, whose public key must be in the server's folder of authorised keys.\n\n"
        "Examples:\n"
        "  \"plugin=simulator\"  (the simulator's default device on this host's server)\n"
        "  \"endpoint=tcp://daq7:7470 plugin=simulator options='device=scope4 rate=0' timeout_ms=2000\"\n"
        "  \"endpoint=tcp://daq7:7470 plugin=simulator server_key_file=daq7.pub client_key_file=me.key\"\n";
    return text;
}

}  // namespace nubo_remote
