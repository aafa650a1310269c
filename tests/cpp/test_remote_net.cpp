// Endpoints, the server's rule for binds that other hosts reach, and CURVE
// key files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "command_line.hpp"
#include "keys.hpp"
#include "net.hpp"

namespace {

namespace remote = nubo::remote;

struct TempFolder {
    TempFolder() {
        // mkdtemp replaces the XXXXXX in this writable buffer with a unique name and creates the
        // folder; path keeps a copy of the resulting name.
        char name[] = "/tmp/nubo-keys-XXXXXX";
        path = ::mkdtemp(name);
    }
    // remove_all deletes the folder and every key file the test wrote into it.
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

nubo_server::Command parse(std::vector<std::string> args) { return nubo_server::parse_command_line(args); }

}  // namespace

TEST(RemoteEndpoints, AreParsedAndJudgedLoopbackOrNot) {
    struct Case {
        const char* text;
        bool loopback;
    };
    // The loopback cases include any 127.x.y.z address, localhost, [::1], the interface lo and
    // ipc. Names that only contain a loopback address, such as 127.0.0.1.evil or 1127.0.0.1, are
    // not loopback, and neither are the wildcard binds, other interfaces and other host names.
    const Case cases[] = {
        {"tcp://127.0.0.1:7470", true}, {"tcp://127.1.2.3:1", true},  {"tcp://localhost:7470", true},
        {"tcp://[::1]:7470", true},     {"tcp://lo:7470", true},       {"ipc:///tmp/nubo", true},
        {"tcp://0.0.0.0:7470", false},  {"tcp://*:7470", false},       {"tcp://192.168.1.5:7470", false},
        {"tcp://[::]:7470", false},     {"tcp://eth0:7470", false},    {"tcp://127.0.0.1.evil:1", false},
        {"tcp://1127.0.0.1:1", false},  {"tcp://lab-host:7470", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remote::is_loopback(remote::parse_endpoint(c.text)), c.loopback) << c.text;
    }
    // These are refused with std::invalid_argument: no scheme, an unknown scheme, no port, a port
    // above 65535, an empty host, an unbracketed IPv6 address, an empty ipc path and a host
    // containing a space.
    for (const char* bad : {"127.0.0.1:7470", "udp://127.0.0.1:1", "tcp://127.0.0.1", "tcp://127.0.0.1:99999",
                            "tcp://:7470", "tcp://::1:7470", "ipc://", "tcp://a b:1"}) {
        EXPECT_THROW(remote::parse_endpoint(bad), std::invalid_argument) << bad;
    }
    // with_port keeps the brackets around an IPv6 host and swaps only the port; port_of gives an
    // empty string for ipc, which has no port.
    EXPECT_EQ(remote::with_port(remote::parse_endpoint("tcp://[::1]:7470"), "8000"), "tcp://[::1]:8000");
    EXPECT_EQ(remote::port_of("tcp://0.0.0.0:45123"), "45123");
    EXPECT_EQ(remote::port_of("ipc:///tmp/x"), "");
}

TEST(RemoteServerCommandLine, RefusesABindOtherHostsReachWithoutCurveOrInsecure) {
    EXPECT_THROW(parse({"--plugin", "p.so", "--bind", "tcp://0.0.0.0:7470"}), nubo_server::UsageError);
    // The --bind=value form is checked the same way as --bind value.
    EXPECT_THROW(parse({"--plugin", "p.so", "--bind=tcp://*:7470"}), nubo_server::UsageError);
    EXPECT_NO_THROW(parse({"--plugin", "p.so", "--bind", "tcp://0.0.0.0:7470", "--insecure"}));
    // A key file together with an authorized-keys folder counts as CURVE, which is enough to bind
    // where other hosts can reach.
    EXPECT_NO_THROW(
        parse({"--plugin", "p.so", "--bind", "tcp://0.0.0.0:7470", "--key-file", "k", "--authorized-keys", "d"}));
    EXPECT_NO_THROW(parse({"--plugin", "p.so"}));
    // Without --bind the server binds the loopback address on port 7470.
    EXPECT_EQ(parse({"--plugin", "p.so"}).settings.bind, "tcp://127.0.0.1:7470");
}

TEST(RemoteServerCommandLine, NamesPluginsByTheirFiles) {
    // The name drops the directory, the lib or libnubo_ prefix and the .so suffix along with any
    // version after it.
    EXPECT_EQ(nubo_server::plugin_name_from_path("build/plugins/libnubo_simulator.so"), "simulator");
    EXPECT_EQ(nubo_server::plugin_name_from_path("/opt/libdigitizer.so.3"), "digitizer");
    // The form name=path sets the name explicitly, while a bare path derives it from the file
    // name.
    const auto command = parse({"--plugin", "board=/opt/libx.so", "--plugin", "y.so"});
    ASSERT_EQ(command.settings.plugins.size(), 2u);
    EXPECT_EQ(command.settings.plugins[0].name, "board");
    EXPECT_EQ(command.settings.plugins[0].path, "/opt/libx.so");
    EXPECT_EQ(command.settings.plugins[1].name, "y");
    // Two files that both yield the name x are refused as a usage error.
    EXPECT_THROW(parse({"--plugin", "a/libnubo_x.so", "--plugin", "b/libnubo_x.so"}), nubo_server::UsageError);
}

TEST(RemoteKeys, AGeneratedPairIsWrittenReadAndCheckedWithoutShowingTheSecret) {
    TempFolder folder;
    const auto pair = remote::generate_key_pair();
    EXPECT_TRUE(remote::is_z85_key(pair.public_key));
    EXPECT_NO_THROW(remote::check_pair(pair, "pair"));
    remote::write_key_files(folder.path / "me", pair);
    EXPECT_THROW(remote::write_key_files(folder.path / "me", pair), std::runtime_error);  // never overwrites

    struct stat info{};
    ASSERT_EQ(::stat((folder.path / "me.key").c_str(), &info), 0);
    // Only the owner may read or write the secret key file; the permission bits must be exactly
    // 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto read = remote::read_key_pair(folder.path / "me.key");
    EXPECT_EQ(read.public_key, pair.public_key);
    // reveal() is needed to compare secrets, because the secret key is otherwise kept out of view.
    EXPECT_EQ(read.secret_key.reveal(), pair.secret_key.reveal());
    EXPECT_EQ(remote::read_public_key(folder.path / "me.pub"), pair.public_key);
    // A .pub file holds no secret, so reading it as a pair throws.
    EXPECT_THROW(remote::read_key_pair(folder.path / "me.pub"), std::runtime_error);

    // A secret key that does not belong to the public key is refused, and
    // the message does not show it.
    const auto other = remote::generate_key_pair();
    remote::KeyPair mixed{pair.public_key, other.secret_key};
    try {
        remote::check_pair(mixed, "mixed");
        ADD_FAILURE() << "a mismatched pair was accepted";
    } catch (const std::invalid_argument& error) {
        // The error text must not contain the mismatched secret key anywhere.
        EXPECT_EQ(std::string(error.what()).find(other.secret_key.reveal()), std::string::npos);
    }
}

TEST(RemoteKeys, TheAuthorisedFolderTakesPublicKeysOnly) {
    TempFolder folder;
    const auto a = remote::generate_key_pair();
    const auto b = remote::generate_key_pair();
    remote::write_key_files(folder.path / "a", a);
    std::filesystem::remove(folder.path / "a.key");  // a's public key stays
    remote::write_key_files(folder.path / "b", b);   // b's secret key file is skipped
    std::filesystem::remove(folder.path / "b.pub");
    // The folder now holds a.pub, b.key, notes.txt and .hidden; only a's public key may be taken,
    // even though .hidden contains b's key in key-file form.
    std::ofstream(folder.path / "notes.txt") << "no key here\n";
    std::ofstream(folder.path / ".hidden") << "public-key = \"" << b.public_key << "\"\n";
    std::vector<std::string> notes;
    const auto keys = remote::read_authorized_keys(folder.path, &notes);
    EXPECT_EQ(keys, std::vector<std::string>{a.public_key});
    // Two of the skipped entries produce notes.
    EXPECT_EQ(notes.size(), 2u);
}

TEST(RemoteKeys, KeysHoldingAHashAreReadWhole) {
    TempFolder folder;
    // '#' is a Z85 character; only a line that starts with it is a comment.
    std::string key;
    // Pairs are drawn until one public key contains '#', with up to 1000 attempts; the assertion
    // at 783 fails the test if none does.
    for (int attempt = 0; attempt < 1000 && key.find('#') == std::string::npos; ++attempt) {
        key = remote::generate_key_pair().public_key;
    }
    ASSERT_NE(key.find('#'), std::string::npos);
    std::ofstream(folder.path / "k.pub") << "# a comment\n  public-key = \"" << key << "\"\n";
    // The whole key must come back, including the '#' and every character after it, while the
    // first line, which starts with '#', is skipped as a comment.
    EXPECT_EQ(remote::read_public_key(folder.path / "k.pub"), key);
}
