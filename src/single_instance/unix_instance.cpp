/*
 * Elects one process per folder through a file lock and carries a later launch's arguments to it
 * over a Unix stream socket. elect gives the lock's winner a channel and everyone else an empty
 * Election; forward_launch is the sending side. A message is a 4-byte length and a JSON body,
 * built by encode_message, reassembled by serve and checked by decode_body, then acknowledged with
 * one byte. serve runs on the thread that listen starts, and stop wakes it through a pipe and
 * joins it.
 */
#include "single_instance/unix_instance.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"

namespace sorvi::single_instance {

namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::single_instance";
// Connections that may be mid-message at once; one beyond that is accepted and closed straight
// away.
constexpr std::size_t kMaxClients = 32;
using Clock = std::chrono::steady_clock;

std::string errno_text() { return std::strerror(errno); }

// Sole owner of a descriptor, with -1 for none. Early returns close it by themselves; release
// hands the number on without closing it.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The comparison includes equality because the terminating zero needs a byte too: with the
    // 108-byte sun_path of Linux, the longest path is 107 bytes.
    if (text.size() >= sizeof(address.sun_path))
        return err(fmt::format("the instance socket path is too long: {}", text));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline becomes 0, since poll takes a negative timeout as waiting without limit.
    return left < 0 ? 0 : static_cast<int>(left);
}

// A connection whose message is still incomplete. The buffer keeps the prefix along with the body,
// and the deadline is set at accept and not extended by arriving bytes.
struct Client {
    Fd fd;
    std::string buffer;
    Clock::time_point deadline;
};

// Some(length) once the 4-byte prefix is in.
std::optional<std::uint32_t> announced_length(const std::string& buffer) {
    if (buffer.size() < 4) return std::nullopt;
    // Read as unsigned so that bytes from 0x80 up do not sign-extend. Most significant byte first:
    // 00 00 01 2C gives 256 + 44 = 300.
    const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

}  // namespace

// A null or empty runtime_dir selects the fallback. For identifier "app" and uid 1000 that is
// "app-1000" inside the temporary folder.
std::filesystem::path instance_dir(const std::string& identifier, const char* runtime_dir, uid_t uid) {
    if (runtime_dir && *runtime_dir) return std::filesystem::path(runtime_dir) / identifier;
    // The shared temporary folder: the name carries the user id, and ensure_private_dir refuses
    // a folder another user made under it first.
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec || temp.empty()) temp = "/tmp";
    return temp / fmt::format("{}-{}", identifier, uid);
}

Status ensure_private_dir(const std::filesystem::path& dir) {
    // Creating first and accepting EEXIST leaves no gap between a test and the creation; whatever
    // was there already has to pass the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return err(fmt::format("Cannot create the instance folder {}: {}", dir.string(), errno_text()));
    // lstat describes the link itself, where stat would follow it and report its target's type and
    // owner.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return err(fmt::format("Cannot inspect the instance folder {}: {}", dir.string(), errno_text()));
    if (S_ISLNK(info.st_mode))
        return err(fmt::format("The instance folder {} is a symbolic link; refusing to use it", dir.string()));
    if (!S_ISDIR(info.st_mode))
        return err(fmt::format("The instance folder {} is not a folder; refusing to use it", dir.string()));
    if (info.st_uid != ::geteuid())
        return err(fmt::format("The instance folder {} belongs to another user (uid {}); refusing to use it. "
                               "Remove it, or set XDG_RUNTIME_DIR to a private folder of your own",
                               dir.string(), info.st_uid));
    // 077 selects the group and other bits: 0755 leaves 055 and is tightened to 0700, while 0700
    // leaves 0 and needs no chmod.
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return err(fmt::format("Cannot make the instance folder {} private: {}", dir.string(), errno_text()));
    return {};
}

std::string encode_message(const SecondLaunch& launch) {
    nlohmann::json body = {{"argv", launch.args}, {"cwd", launch.cwd}};
    // Arguments are bytes; anything that is not UTF-8 is carried replaced rather than refused.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The length counts the body alone, in the order announced_length reads: a body of 300 bytes
    // is preceded by 00 00 01 2C.
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string message;
    message.push_back(static_cast<char>((n >> 24) & 0xff));
    message.push_back(static_cast<char>((n >> 16) & 0xff));
    message.push_back(static_cast<char>((n >> 8) & 0xff));
    message.push_back(static_cast<char>(n & 0xff));
    return message + text;
}

// Parses with exceptions off, so bad JSON comes back as a discarded value. One argument that is
// not a string refuses the whole launch; an empty list is accepted and extra keys are ignored.
Result<SecondLaunch> decode_body(std::string_view body) {
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return err("not a JSON object");
    auto argv = json.find("argv");
    auto cwd = json.find("cwd");
    if (argv == json.end() || !argv->is_array()) return err("no argument list");
    if (cwd == json.end() || !cwd->is_string()) return err("no working directory");
    SecondLaunch launch;
    for (const auto& arg : *argv) {
        if (!arg.is_string()) return err("an argument is not a text");
        launch.args.push_back(arg.get<std::string>());
    }
    launch.cwd = cwd->get<std::string>();
    return launch;
}

// Has three outcomes: a channel for the winner, an Election without one when another process holds
// the lock, and an error when neither could be established.
Result<Election> elect(const std::filesystem::path& dir) {
    if (auto ok = ensure_private_dir(dir); !ok) return err(ok.error());
    const auto lock_path = dir / "instance.lock";
    // The lock on this file, not its existence, marks a running instance, so a file left behind
    // does no harm: the kernel drops the lock when its last descriptor closes, even after a crash.
    // O_CLOEXEC keeps programs started later from holding it on.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return err(fmt::format("Cannot open {}: {}", lock_path.string(), errno_text()));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Election{};
        return err(fmt::format("Cannot lock {}: {}", lock_path.string(), errno_text()));
    }

    std::unique_ptr<UnixInstanceChannel> channel(new UnixInstanceChannel());
    channel->socket_path_ = dir / "instance.sock";
    auto address = socket_address(channel->socket_path_);
    if (!address) return err(address.error());
    // Whoever held the lock before us is gone; its socket is stale.
    ::unlink(channel->socket_path_.c_str());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return err(fmt::format("Cannot create the instance socket: {}", errno_text()));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0)
        return err(fmt::format("Cannot bind {}: {}", channel->socket_path_.string(), errno_text()));
    ::chmod(channel->socket_path_.c_str(), 0600);
    // From here the kernel queues connections, so a launch can connect before listen has started
    // the serving thread.
    if (::listen(listener.get(), 16) != 0)
        return err(fmt::format("Cannot listen on {}: {}", channel->socket_path_.string(), errno_text()));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return err(fmt::format("pipe: {}", errno_text()));
    // Ownership moves only after the last step that can fail; until then an early return closes
    // both descriptors and with them gives up the lock.
    channel->lock_fd_ = lock.release();
    channel->listen_fd_ = listener.release();
    channel->wake_read_ = wake[0];
    channel->wake_write_ = wake[1];
    return Election{std::move(channel)};
}

UnixInstanceChannel::~UnixInstanceChannel() {
    // The thread uses the descriptors closed below, so it must have ended first. The socket file
    // is removed while the lock is still held, so it cannot be one that a successor has just
    // bound.
    stop();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    for (int fd : {wake_read_, wake_write_, lock_fd_})
        if (fd >= 0) ::close(fd);
}

Status UnixInstanceChannel::listen(SecondLaunchHandler handler) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return err("the instance channel already listens");
    // Set before the thread exists, so the first launch served already finds it.
    handler_ = std::move(handler);
    thread_ = std::thread([this] { serve(); });
    return {};
}

void UnixInstanceChannel::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        // Taking the thread out under the mutex leaves one caller to join it. The join happens
        // unlocked because serve needs the mutex to copy the handler. The handler itself must not
        // call stop: the thread would be joining itself.
        thread.swap(thread_);
    }
    if (!thread.joinable()) return;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_write_, &byte, 1);
    thread.join();
    handler_ = nullptr;
}

// One thread serves all connections with non-blocking reads, so a slow sender does not hold up the
// others. Each round polls, reads the clients, accepts new ones and then runs the handlers.
void UnixInstanceChannel::serve() {
    std::vector<Client> clients;
    const uid_t our_uid = ::geteuid();
    for (;;) {
        // Rebuilt each round: slot 0 is the wake pipe, slot 1 the listening socket, and client i
        // sits in slot i + 2.
        std::vector<pollfd> fds = {{wake_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        int timeout = -1;
        for (const auto& client : clients) {
            fds.push_back({client.fd.get(), POLLIN, 0});
            const int left = remaining_ms(client.deadline);
            // The nearest deadline decides: with 800 and 300 ms left, poll waits 300. Without
            // clients it stays -1 and waits for an event.
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            log::error(kTarget, "the instance socket failed: {}", errno_text());
            return;
        }
        if (fds[0].revents) return;

        // Handlers run at the end of the round, after every ready socket was served, so a slow one
        // does not delay the acknowledgements of this round.
        std::vector<SecondLaunch> accepted;
        // Clients first (their poll slots match the vector), then new connections.
        std::vector<Client> still_open;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            bool done = false;
            // Hang-ups and errors count as well; the read below tells which it was.
            if (fds[i + 2].revents) {
                char chunk[4096];
                for (;;) {
                    const ssize_t n = ::read(client.fd.get(), chunk, sizeof chunk);
                    if (n > 0) {
                        client.buffer.append(chunk, static_cast<std::size_t>(n));
                        auto length = announced_length(client.buffer);
                        // Checked as soon as the prefix is in, not when the body is complete,
                        // which limits how far a buffer can grow.
                        if (length && (*length == 0 || *length > kMaxMessageBytes)) {
                            log::warn(kTarget, "Dropped a second launch announcing {} bytes (at most {})", *length,
                                      kMaxMessageBytes);
                            done = true;
                            break;
                        }
                        // A message may come in pieces: with a body of 300 bytes it is complete at
                        // 304. Bytes after that are ignored, as the connection ends here.
                        if (length && client.buffer.size() >= 4 + *length) {
                            auto launch = decode_body(std::string_view(client.buffer).substr(4, *length));
                            if (!launch) {
                                log::warn(kTarget, "Dropped a malformed second launch: {}", launch.error());
                            } else {
                                // Confirms that the launch was decoded, not that it was acted on.
                                // A malformed one gets no byte, and the close tells the sender.
                                // MSG_NOSIGNAL turns a vanished sender into an error instead of
                                // SIGPIPE.
                                const char ack = kAck;
                                [[maybe_unused]] auto w = ::send(client.fd.get(), &ack, 1, MSG_NOSIGNAL);
                                accepted.push_back(std::move(*launch));
                            }
                            done = true;
                            break;
                        }
                        continue;
                    }
                    // The sender closed before its message was complete. With EAGAIN there is just
                    // nothing more to read now, and the client stays for the next round.
                    if (n == 0) {
                        log::warn(kTarget, "Dropped a truncated second launch ({} bytes)", client.buffer.size());
                        done = true;
                    } else if (errno != EAGAIN && errno != EINTR) {
                        log::warn(kTarget, "Dropped a second launch: {}", errno_text());
                        done = true;
                    }
                    break;
                }
            }
            // Applies to clients that did send something this round too, so a trickle of bytes
            // cannot keep a slot.
            if (!done && Clock::now() >= client.deadline) {
                log::warn(kTarget, "Dropped a second launch that sent nothing complete within {} ms",
                          kClientTimeout.count());
                done = true;
            }
            if (!done) still_open.push_back(std::move(client));
        }
        // Clients not moved over are destroyed with the old vector, which closes their
        // connections.
        clients = std::move(still_open);

        if (fds[1].revents) {
            // Takes the whole backlog; the listening socket is non-blocking, so accept4 fails once
            // it is empty.
            for (;;) {
                Fd fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (fd.get() < 0) break;
                ucred peer{};
                socklen_t size = sizeof peer;
                // The kernel supplies the peer's user id, so the sender cannot choose it. Each
                // refusal below closes the connection as fd leaves scope.
                if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
                    log::warn(kTarget, "Refused a second launch whose user is unknown: {}", errno_text());
                    continue;
                }
                if (peer.uid != our_uid) {
                    log::warn(kTarget, "Refused a second launch from another user (uid {})", peer.uid);
                    continue;
                }
                if (clients.size() >= kMaxClients) {
                    log::warn(kTarget, "Refused a second launch: {} are already waiting", kMaxClients);
                    continue;
                }
                clients.push_back({std::move(fd), {}, Clock::now() + kClientTimeout});
            }
        }

        for (const auto& launch : accepted) {
            SecondLaunchHandler handler;
            {
                std::lock_guard lock(mutex_);
                // Copied under the mutex but called without it, so a long-running handler does not
                // block other users of the lock.
                handler = handler_;
            }
            if (handler) handler(launch);
        }
    }
}

Status forward_launch(const std::filesystem::path& dir, const SecondLaunch& launch,
                      std::chrono::milliseconds timeout) {
    // One deadline spans connecting, sending and the answer, so time spent on retries leaves less
    // for the later steps.
    const auto deadline = Clock::now() + timeout;
    auto address = socket_address(dir / "instance.sock");
    if (!address) return err(address.error());
    const std::string message = encode_message(launch);
    // The same limit serve applies, without the 4 prefix bytes, so an oversized command line fails
    // here with a clear reason instead of being dropped there.
    if (message.size() - 4 > kMaxMessageBytes)
        return err(fmt::format("The command line is too long to hand to the running instance ({} bytes)",
                               message.size() - 4));

    Fd fd;
    // The running instance may still be setting its socket up: try again until the deadline.
    for (;;) {
        // Each attempt uses a new socket, since one whose connect failed is not portably reusable;
        // the assignment closes the old one.
        fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return err(fmt::format("Cannot create a socket: {}", errno_text()));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) == 0) break;
        if (Clock::now() >= deadline) return err("the running instance does not accept connections");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Bounded send and receive: the peer might be stuck.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < message.size()) {
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return err("the running instance did not take the message");
        const ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return err(fmt::format("Cannot send to the running instance: {}", errno_text()));
        }
        // send may take only part of the message; the next turn continues from this offset.
        sent += static_cast<std::size_t>(n);
    }
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return err("the running instance did not answer");
        char answer = 0;
        const ssize_t n = ::recv(fd.get(), &answer, 1, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Success means the acknowledgement byte arrived. A connection closed without it reads as
        // 0 bytes and counts as a refusal, which is how a dropped or malformed message shows up
        // here.
        if (n == 1 && answer == kAck) return {};
        return err("the running instance refused the message");
    }
}

}  // namespace sorvi::single_instance
