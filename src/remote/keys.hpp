// CURVE keys for nubo-server and the remote plug-in: checking them, reading
// and writing key files, and the folder of authorised client keys.
//
// Keys are the 40-character Z85 text form that ZeroMQ uses. A key file is a
// text file with lines of the form
//     public-key = "<40 characters>"
//     secret-key = "<40 characters>"
// (quotes optional, any indentation, a line starting with '#' is a comment);
// other lines are ignored, so ZeroMQ certificate files written by other
// tools in this layout are read as well. A public key file holds the public-key line only.
//
// Nothing here ever puts a secret key into an error message or a log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nubo::remote {

// A secret key's text, wiped from memory when it goes.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(std::string text) : text_(std::move(text)) {}
    SecretKey(const SecretKey& other) : text_(other.text_) {}
    SecretKey& operator=(const SecretKey& other);
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    ~SecretKey();

    bool empty() const noexcept { return text_.empty(); }
    // For handing to ZeroMQ only.
    const std::string& reveal() const noexcept { return text_; }

private:
    void wipe() noexcept;
    std::string text_;
};

struct KeyPair {
    std::string public_key;
    SecretKey secret_key;
};

// Whether `text` is a Z85 key (40 characters that decode to 32 bytes).
bool is_z85_key(std::string_view text) noexcept;

// Throws std::invalid_argument, naming `what` but never the value, unless
// `text` is a Z85 key.
void check_key(std::string_view text, const std::string& what);

// Throws std::invalid_argument unless the secret key belongs to the public key.
void check_pair(const KeyPair& pair, const std::string& what);

// A new key pair from ZeroMQ's generator.
KeyPair generate_key_pair();

// Reads a public key from a key file (public or pair). Throws
// std::runtime_error naming the file.
std::string read_public_key(const std::filesystem::path& file);

// Reads and checks a key pair. Throws std::runtime_error naming the file.
// Fills `warning` when the file can be read by other users.
KeyPair read_key_pair(const std::filesystem::path& file, std::string* warning = nullptr);

// Writes `base`.key (the pair, readable by the owner only) and `base`.pub
// (the public key). Refuses to overwrite either. Throws std::runtime_error.
void write_key_files(const std::filesystem::path& base, const KeyPair& pair);

// The authorised client keys: the public key of every regular file in
// `folder` whose name does not start with '.'. Files without a public key,
// and files that also hold a secret key, are skipped with a note in
// `notes`. Throws std::runtime_error when the folder cannot be read.
std::vector<std::string> read_authorized_keys(const std::filesystem::path& folder,
                                              std::vector<std::string>* notes = nullptr);

}  // namespace nubo::remote
