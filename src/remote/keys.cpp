/*
 * Reads, checks and writes CURVE key files, and keeps secret key text in SecretKey objects that
 * zero their buffer on assignment, move and destruction. Every reader goes through read_file,
 * which scans a file line by line with field() and collects at most one public-key and one
 * secret-key value without validating them. Callers then validate: read_public_key and
 * read_key_pair with check_key/check_pair, read_authorized_keys with is_z85_key. Validation uses
 * libzmq's Z85 decoder and its public-key derivation. write_key_files writes the secret .key file
 * before the public .pub file and never replaces an existing file.
 */
#include "keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <zmq.h>

namespace nubo::remote {

namespace {

// Z85 turns each 4 bytes into 5 characters, so a 32-byte CURVE key is 40 characters.
constexpr std::size_t z85_key_length = 40;

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// The value of a `name = value` line, without quotes; empty if the line is
// of another kind.
std::optional<std::string> field(std::string_view line, std::string_view name) {
    // A comment is a whole line: '#' is also a Z85 character.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') {
        return std::nullopt;
    }
    // Example: for "  public-key = \"abc\"", first is 2 and line becomes "public-key = \"abc\"".
    line = line.substr(first);
    // Only a prefix is compared, so the check after it matters: for "public-keys = x" the rest is
    // "s = x", whose first non-blank is 's', not '=', so the line is not a public-key field.
    if (line.substr(0, name.size()) != name) {
        return std::nullopt;
    }
    line = line.substr(name.size());
    const auto equals = line.find_first_not_of(" \t");
    if (equals == std::string_view::npos || line[equals] != '=') {
        return std::nullopt;
    }
    line = line.substr(equals + 1);
    const auto begin = line.find_first_not_of(" \t");
    const auto end = line.find_last_not_of(" \t\r");
    // A blank value after '=' yields an empty string, not nullopt, so the field still counts as
    // present; "public-key =" sets the key to "", which check_key later refuses.
    if (begin == std::string_view::npos) {
        return std::string();
    }
    // begin was found, so end is too; trailing blanks and '\r' from CRLF files are cut.
    line = line.substr(begin, end - begin + 1);
    // Quotes are stripped only when both ends carry the same quote: "'abc'" gives abc, while
    // "\"abc'" is kept as written.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
        line = line.substr(1, line.size() - 2);
    }
    return std::string(line);
}

// Each member stays empty when the file has no line of that kind.
struct FileKeys {
    std::optional<std::string> public_key;
    std::optional<SecretKey> secret_key;
};

FileKeys read_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("cannot read key file " + quoted(file) + ": " + std::strerror(errno));
    }
    FileKeys keys;
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line)) {
        // Limits how long a file that is not a key file can be scanned.
        if (++lines > 10000) {
            throw std::runtime_error("key file " + quoted(file) + " is too long to be a key file");
        }
        // A duplicate line throws rather than letting one value silently win over the other.
        if (auto value = field(line, "public-key")) {
            if (keys.public_key) {
                throw std::runtime_error("key file " + quoted(file) + " holds more than one public key");
            }
            keys.public_key = std::move(*value);
        } else if (auto secret = field(line, "secret-key")) {
            if (keys.secret_key) {
                throw std::runtime_error("key file " + quoted(file) + " holds more than one secret key");
            }
            keys.secret_key = SecretKey(std::move(*secret));
            // Zeroes the raw line holding the secret before getline reuses the buffer; the
            // SecretKey wipes its own copy.
            std::fill(line.begin(), line.end(), '\0');
        }
    }
    // A failed getline at end of file only sets failbit; bad() marks a real read error.
    if (in.bad()) {
        throw std::runtime_error("cannot read key file " + quoted(file));
    }
    return keys;
}

void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    // O_EXCL makes open fail when the path already exists, so no file is ever replaced, even one
    // that appears after the exists() check in write_key_files. The mode applies only to the new
    // file, minus the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + quoted(path) + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried; a result of 0 is treated as a failure so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The partial file is closed and removed so that no truncated key file remains.
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write " + quoted(path) + ": " + std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync makes the contents reach the disk before success is reported.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        throw std::runtime_error("cannot write " + quoted(path) + ": " + std::strerror(errno));
    }
}

}  // namespace

// The old text is wiped before being overwritten. The self-check matters because wipe() would
// otherwise clear the source too.
SecretKey& SecretKey::operator=(const SecretKey& other) {
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

// Copies the text and then zeroes the source, so the secret ends in one live buffer.
SecretKey::SecretKey(SecretKey&& other) noexcept : text_(other.text_) { other.wipe(); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = other.text_;
        other.wipe();
    }
    return *this;
}

SecretKey::~SecretKey() { wipe(); }

// explicit_bzero is used because a plain memset before clear() may be optimised away; clear()
// makes empty() true afterwards.
void SecretKey::wipe() noexcept {
    if (!text_.empty()) {
        explicit_bzero(text_.data(), text_.size());
        text_.clear();
    }
}

// zmq_z85_decode needs a NUL-terminated string, hence the 41-byte zero-filled copy. It returns
// null on characters outside Z85. Both buffers are zeroed because the text may be a secret key.
bool is_z85_key(std::string_view text) noexcept {
    if (text.size() != z85_key_length) {
        return false;
    }
    std::array<char, z85_key_length + 1> copy{};
    std::memcpy(copy.data(), text.data(), text.size());
    std::array<std::uint8_t, 32> bytes{};
    const bool ok = zmq_z85_decode(bytes.data(), copy.data()) != nullptr;
    explicit_bzero(copy.data(), copy.size());
    explicit_bzero(bytes.data(), bytes.size());
    return ok;
}

// The message gives the length and, when the length is right, says the characters are invalid, but
// never includes the text.
void check_key(std::string_view text, const std::string& what) {
    if (!is_z85_key(text)) {
        throw std::invalid_argument(what + " is not a CURVE key (expected 40 characters of Z85 text, got " +
                                    std::to_string(text.size()) + " characters" +
                                    (text.size() == z85_key_length ? " that are not valid Z85" : "") + ")");
    }
}

// Both keys are checked first so the derivation gets valid Z85 input. The public key derived from
// the secret key must then equal the given one character for character.
void check_pair(const KeyPair& pair, const std::string& what) {
    check_key(pair.public_key, what + ": the public key");
    check_key(pair.secret_key.reveal(), what + ": the secret key");
    std::array<char, z85_key_length + 1> derived{};
    if (zmq_curve_public(derived.data(), pair.secret_key.reveal().c_str()) != 0 ||
        pair.public_key != std::string_view(derived.data(), z85_key_length)) {
        throw std::invalid_argument(what + ": the secret key does not belong to the public key");
    }
}

// zmq_curve_keypair writes 40 characters and a terminator into each 41-byte buffer. It fails when
// libzmq has no CURVE support.
KeyPair generate_key_pair() {
    std::array<char, z85_key_length + 1> public_key{};
    std::array<char, z85_key_length + 1> secret_key{};
    if (zmq_curve_keypair(public_key.data(), secret_key.data()) != 0) {
        throw std::runtime_error(std::string("cannot make a CURVE key pair: ") + zmq_strerror(zmq_errno()));
    }
    KeyPair pair{std::string(public_key.data()), SecretKey(std::string(secret_key.data()))};
    // Only the stack copy of the secret needs zeroing; the public key is not secret.
    explicit_bzero(secret_key.data(), secret_key.size());
    return pair;
}

// read_file collects both kinds, so a .pub or a .key file works. Any secret key read is wiped when
// keys goes out of scope.
std::string read_public_key(const std::filesystem::path& file) {
    FileKeys keys = read_file(file);
    if (!keys.public_key) {
        throw std::runtime_error("key file " + quoted(file) + " holds no public-key line");
    }
    check_key(*keys.public_key, "the public key in " + quoted(file));
    return *keys.public_key;
}

KeyPair read_key_pair(const std::filesystem::path& file, std::string* warning) {
    FileKeys keys = read_file(file);
    if (!keys.public_key || !keys.secret_key) {
        throw std::runtime_error("key file " + quoted(file) +
                                 " must hold a public-key and a secret-key line (make one with "
                                 "nubo-server --generate-keys NAME)");
    }
    // The secret key is moved, which wipes the copy in keys.
    KeyPair pair{*keys.public_key, std::move(*keys.secret_key)};
    try {
        check_pair(pair, "key file " + quoted(file));
    } catch (const std::invalid_argument& error) {
        throw std::runtime_error(error.what());
    }
    struct stat info{};
    // Any group or other permission bit triggers the warning: 0640 does, 0600 does not. A failing
    // stat just skips the warning.
    if (warning != nullptr && ::stat(file.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *warning = "key file " + quoted(file) +
                   " holds a secret key and can be read by other users (chmod 600 it)";
    }
    return pair;
}

void write_key_files(const std::filesystem::path& base, const KeyPair& pair) {
    // Example: base "srv" gives "srv.key" and "srv.pub".
    const std::filesystem::path secret_file = base.string() + ".key";
    const std::filesystem::path public_file = base.string() + ".pub";
    std::error_code ignored;
    // Both names are checked up front so neither file is written when either exists. Errors from
    // exists() count as not existing, and O_EXCL still refuses later.
    if (std::filesystem::exists(secret_file, ignored) || std::filesystem::exists(public_file, ignored)) {
        throw std::runtime_error("refusing to overwrite " + quoted(secret_file) + " or " + quoted(public_file));
    }
    // Values are quoted, which field() strips on reading.
    std::string secret_text =
        "# nubo CURVE key pair: keep this file secret (give it with --key-file or client_key_file=).\n"
        "public-key = \"" + pair.public_key + "\"\n"
        "secret-key = \"" + pair.secret_key.reveal() + "\"\n";
    // The text is zeroed on both the failure and the success path. If the public file then fails,
    // the .key file stays.
    try {
        write_file(secret_file, secret_text, 0600);
    } catch (...) {
        explicit_bzero(secret_text.data(), secret_text.size());
        throw;
    }
    explicit_bzero(secret_text.data(), secret_text.size());
    write_file(public_file,
               "# nubo CURVE public key: give it to the other side (server_key_file=, or the server's\n"
               "# folder of authorised client keys).\n"
               "public-key = \"" + pair.public_key + "\"\n",
               0644);
}

std::vector<std::string> read_authorized_keys(const std::filesystem::path& folder, std::vector<std::string>* notes) {
    std::vector<std::string> keys;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        throw std::runtime_error("cannot read the folder of authorised keys " + quoted(folder) + ": " +
                                 error.message());
    }
    for (const auto& entry : it) {
        const auto name = entry.path().filename().string();
        // Dot files are skipped. An error from is_regular_file makes it false, so such entries are
        // skipped too.
        if (name.empty() || name[0] == '.' || !entry.is_regular_file(error)) {
            continue;
        }
        try {
            FileKeys file = read_file(entry.path());
            // A file holding a secret key is skipped even when its public key is valid.
            if (file.secret_key) {
                if (notes != nullptr) {
                    notes->push_back("skipped " + quoted(entry.path()) +
                                     ": it holds a secret key (only public keys belong in this folder)");
                }
                continue;
            }
            if (!file.public_key || !is_z85_key(*file.public_key)) {
                if (notes != nullptr) {
                    notes->push_back("skipped " + quoted(entry.path()) + ": no valid public-key line");
                }
                continue;
            }
            keys.push_back(*file.public_key);
        } catch (const std::exception& failure) {
            if (notes != nullptr) {
                notes->push_back(std::string("skipped: ") + failure.what());
            }
        }
    }
    // Sorting then unique removes keys present in several files. The result is in lexical order,
    // not directory order.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace nubo::remote
