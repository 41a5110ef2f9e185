// A second launch's message as the running instance receives it: the raw bytes go through the
// instance socket (length prefix, body, acknowledgement) and straight into the body decoder.
// An accepted launch must encode to a message that decodes to the same launch.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "single_instance/unix_instance.hpp"

namespace si = sorvi::single_instance;

namespace {

void check_round_trip(const si::SecondLaunch& launch) {
    const std::string message = si::encode_message(launch);
    if (message.size() < 4) sorvi::fuzz::fail("encoded message without its length");
    auto again = si::decode_body(std::string_view(message).substr(4));
    if (!again) sorvi::fuzz::fail("encoded launch does not decode: " + again.error());
    if (again->args != launch.args || again->cwd != launch.cwd) sorvi::fuzz::fail("launch changed on the way round");
}

struct Instance {
    sorvi::fuzz::ScratchDir dir;
    std::unique_ptr<si::UnixInstanceChannel> channel;

    Instance() {
        auto elected = si::elect(dir.path());
        if (!elected || !elected->channel) sorvi::fuzz::fail("cannot become the running instance");
        channel = std::move(elected->channel);
        auto listening = channel->listen([](const si::SecondLaunch& launch) { check_round_trip(launch); });
        if (!listening) sorvi::fuzz::fail("cannot listen: " + listening.error());
    }
    ~Instance() { channel->stop(); }

    // Sends the bytes as one client, ends the sending side and reads until the instance closes.
    void send(std::string_view bytes) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) sorvi::fuzz::fail("socket failed");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = channel->socket_path().string();
        std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            sorvi::fuzz::fail(std::string("connect failed: ") + std::strerror(errno));
        }
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the instance may drop a client as soon as its length is too big
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char reply[16];
        while (::read(fd, reply, sizeof reply) > 0) {
        }
        ::close(fd);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvi::fuzz::install_discarding_log_sink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Instance instance;
    const std::string_view bytes = sorvi::fuzz::as_text(data, size);
    instance.send(bytes);
    if (bytes.size() >= 4) {
        if (auto launch = si::decode_body(bytes.substr(4))) check_round_trip(*launch);
    }
    if (auto launch = si::decode_body(bytes)) check_round_trip(*launch);
    return 0;
}
