/*
 * Answers ZeroMQ's ZAP requests on a thread of its own, through a REP socket bound to the ZAP
 * endpoint. run() waits on that socket and on a wake descriptor; answer() reads one whole request,
 * and decide() judges it by mechanism and domain. The "main" domain is judged against the folder
 * of authorised keys, read again for each handshake; every other domain is judged against rules_,
 * which allow() and forget() change from any thread. rules_ and stopping_ are shared with the
 * handler's thread under mutex_, and the destructor stops that thread through stopping_ and the
 * wake descriptor before joining it.
 */
#include "authenticator.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <vector>

#include "keys.hpp"

namespace nubo_server {

namespace {

std::string text_of(const zmq::message_t& message) { return std::string(message.data<char>(), message.size()); }

// Compares without leaking, through its timing, where two texts differ.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Each byte pair's XOR is ORed in and the loop never exits early, so any difference leaves a
    // bit set, wherever it is.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// Z85 turns 32 bytes into 40 characters; the 41st is the terminator. An empty result, for a wrong
// size or a failed encoding, is what decide reports as a malformed key.
std::string z85_of(const zmq::message_t& key) {
    if (key.size() != 32) {
        return {};
    }
    std::array<char, 41> text{};
    if (zmq_z85_encode(text.data(), key.data<std::uint8_t>(), 32) == nullptr) {
        return {};
    }
    return std::string(text.data());
}

}  // namespace

Authenticator::Authenticator(zmq::context_t& context, std::optional<std::filesystem::path> authorized_keys)
    : socket_(context, zmq::socket_type::rep), authorized_keys_(std::move(authorized_keys)) {
    // With linger 0, closing the socket drops any unsent reply instead of making the context wait
    // for it.
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind("inproc://zeromq.zap.01");
    // The thread starts in the body, after every member it reads (socket_, mutex_, rules_,
    // stopping_) has been constructed.
    thread_ = std::thread(&Authenticator::run, this);
}

Authenticator::~Authenticator() {
    {
        std::lock_guard lock(mutex_);
        // run() reads stopping_ under the same mutex once the wake descriptor fires; without
        // notify() the poll, which has no timeout, would never return.
        stopping_ = true;
    }
    wake_.notify();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Authenticator::allow(const std::string& domain, const std::string& key, const std::string& token) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier rule for the domain.
    rules_[domain] = Rule{key, token};
}

void Authenticator::forget(const std::string& domain) {
    std::lock_guard lock(mutex_);
    rules_.erase(domain);
}

void Authenticator::run() {
    for (;;) {
        zmq::pollitem_t items[] = {
            {socket_.handle(), 0, ZMQ_POLLIN, 0},
            {nullptr, wake_.fd(), ZMQ_POLLIN, 0},
        };
        try {
            // A timeout of -1 waits without limit. An interrupted poll is retried; any other error
            // ends the thread, and no further handshakes are answered.
            zmq::poll(items, 2, std::chrono::milliseconds(-1));
        } catch (const zmq::error_t& error) {
            if (error.num() == EINTR) {
                continue;
            }
            spdlog::error("authenticator stopped: {}", error.what());
            return;
        }
        // The wake descriptor is checked first, so a stop ends the loop even when a request is
        // waiting.
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            wake_.drain();
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        if ((items[0].revents & ZMQ_POLLIN) != 0) {
            try {
                answer(socket_);
            } catch (const std::exception& error) {
                spdlog::error("authenticator: {}", error.what());
            }
        }
    }
}

// A request's frames are version, request id, domain, address, identity, mechanism and then the
// credentials. Frames past the eighth are still received, so the whole multipart message is read
// before the REP socket replies, but they are dropped and the request is refused.
void Authenticator::answer(zmq::socket_t& socket) {
    // ZeroMQ's requests have 6 to 8 frames; anything longer is refused.
    constexpr std::size_t most_frames = 8;
    std::vector<zmq::message_t> request;
    bool too_long = false;
    for (bool more = true; more;) {
        zmq::message_t frame;
        if (!socket.recv(frame, zmq::recv_flags::none)) {
            return;
        }
        more = frame.more();
        if (request.size() < most_frames) {
            request.push_back(std::move(frame));
        } else {
            too_long = true;
        }
    }

    // Every request starts out refused with 400 and is accepted only by decide(). The request id
    // is echoed whenever it was sent, so that the reply matches its request.
    std::string status = "400";
    std::string status_text = "refused";
    std::string user;
    std::string request_id;
    if (request.size() >= 2) {
        request_id = text_of(request[1]);
    }
    // A CURVE request has 7 frames and a PLAIN one 8; fewer than 6, or a version other than "1.0",
    // is refused without asking decide().
    if (!too_long && request.size() >= 6 && text_of(request[0]) == "1.0") {
        const std::string domain = text_of(request[2]);
        const std::string address = text_of(request[3]);
        const std::string mechanism = text_of(request[5]);
        std::string refusal;
        if (decide(domain, mechanism, request, user, refusal)) {
            status = "200";
            status_text = "OK";
        } else {
            spdlog::warn("refused a {} connection from {} ({})", mechanism, address, refusal);
        }
    }
    // The reply is always six frames: version, request id, status code, status text, user id, and
    // empty metadata.
    socket.send(zmq::str_buffer("1.0"), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(request_id), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(status), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(status_text), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(user), zmq::send_flags::sndmore);
    socket.send(zmq::message_t(), zmq::send_flags::none);
}

bool Authenticator::decide(const std::string& domain, const std::string& mechanism,
                           const std::vector<zmq::message_t>& request, std::string& user, std::string& refusal) {
    if (mechanism == "CURVE") {
        // CURVE carries one credential, the client's 32-byte public key.
        if (request.size() != 7) {
            refusal = "malformed request";
            return false;
        }
        const std::string key = z85_of(request[6]);
        if (key.empty()) {
            refusal = "malformed key";
            return false;
        }
        user = key;
        if (domain == "main") {
            if (!authorized_keys_) {
                refusal = "no authorised keys";
                return false;
            }
            std::vector<std::string> notes;
            const auto keys = nubo::remote::read_authorized_keys(*authorized_keys_, &notes);
            // binary_search gives a correct answer only if read_authorized_keys returns the keys
            // sorted.
            if (std::binary_search(keys.begin(), keys.end(), key)) {
                return true;
            }
            refusal = "public key " + key + " is not in " + authorized_keys_->string();
            return false;
        }
        std::lock_guard lock(mutex_);
        const auto rule = rules_.find(domain);
        // A rule with an empty key is a PLAIN-only rule, so it never accepts a CURVE peer.
        if (rule != rules_.end() && !rule->second.key.empty() && rule->second.key == key) {
            return true;
        }
        refusal = "public key " + key + " does not own " + domain;
        return false;
    }
    if (mechanism == "PLAIN") {
        if (request.size() != 8) {
            refusal = "malformed request";
            return false;
        }
        const std::string name = text_of(request[6]);
        const std::string password = text_of(request[7]);
        std::lock_guard lock(mutex_);
        const auto rule = rules_.find(domain);
        // Only a rule without a key and with a token accepts PLAIN, and only for the fixed user
        // name plain_user.
        if (rule != rules_.end() && rule->second.key.empty() && !rule->second.token.empty() &&
            name == nubo::remote::plain_user && same_secret(password, rule->second.token)) {
            user = std::string(nubo::remote::plain_user);
            return true;
        }
        refusal = "wrong session token for " + domain;
        return false;
    }
    // Any other mechanism, such as NULL, is refused on every domain.
    refusal = "mechanism " + mechanism + " is not accepted on " + domain;
    return false;
}

}  // namespace nubo_server
