#pragma once
// The single-instance layer on a private runtime folder: an advisory lock on "instance.lock"
// elects the running instance, which listens on the Unix socket "instance.sock". A second
// launch sends {argv, cwd} as JSON behind a 4-byte big-endian length (at most 64 KiB) and
// waits for the one-byte acknowledgement. Only peers of our own user id are served. Lock and
// socket are close-on-exec, so a program started by the instance (a restart) holds neither.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "single_instance/instance_channel.hpp"

namespace sorvi::single_instance {

struct Election;

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kForwardTimeout{2000};
// How long a connected client may take to send its whole message.
inline constexpr std::chrono::milliseconds kClientTimeout{2000};
inline constexpr char kAck = 0x06;

// $XDG_RUNTIME_DIR/<identifier> when the variable is set and not empty, else
// <temporary folder>/<identifier>-<uid> ($TMPDIR, else /tmp).
std::filesystem::path instance_dir(const std::string& identifier, const char* runtime_dir, uid_t uid);
// Creates the folder with mode 0700, or checks the one that exists: it must be a real folder
// (no symbolic link) owned by us, and is made private again when its mode was loosened.
Status ensure_private_dir(const std::filesystem::path& dir);

// The length-prefixed message a second launch sends.
std::string encode_message(const SecondLaunch& launch);
// The JSON body (without the length); an error for anything but {"argv": [texts], "cwd": text}.
Result<SecondLaunch> decode_body(std::string_view body);

class UnixInstanceChannel final : public InstanceChannel {
public:
    ~UnixInstanceChannel() override;
    Status listen(SecondLaunchHandler handler) override;
    void stop() override;

    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    friend Result<Election> elect(const std::filesystem::path& dir);
    UnixInstanceChannel() = default;
    void serve();

    std::filesystem::path socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_read_ = -1, wake_write_ = -1;
    std::mutex mutex_;
    SecondLaunchHandler handler_;
    std::thread thread_;
};

// The outcome of taking the lock: the channel when this process is the running instance,
// none when another process holds the lock.
struct Election {
    std::unique_ptr<UnixInstanceChannel> channel;
};
Result<Election> elect(const std::filesystem::path& dir);

// Sends the launch to the running instance and waits for its acknowledgement (connecting
// again while the instance is still setting its socket up). An error after `timeout`.
Status forward_launch(const std::filesystem::path& dir, const SecondLaunch& launch,
                      std::chrono::milliseconds timeout = kForwardTimeout);

}  // namespace sorvi::single_instance
