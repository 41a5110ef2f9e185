/*
 * Exercises the election of one running instance per folder and the forwarding of later launches
 * to it over a Unix socket. `elect` yields a channel to the winner alone; the winner must call
 * `listen` before `forward_launch` can succeed, and dropping the channel frees the place for the
 * next launch. Received gathers launches from the listening side and lets the test wait for them,
 * while RawClient speaks to the socket directly to send what a proper launch would not. Other
 * tests cover the folder's location and permissions, the message format and descriptor
 * inheritance.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "single_instance/unix_instance.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace sorvi;
using namespace sorvi::single_instance;
using sorvi::testing::TempDir;

namespace {

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type and keeps the permission, setuid, setgid and sticky bits, so that the result
// compares directly with 0700.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Collects the launches the running instance received.
struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<SecondLaunch> launches;

    SecondLaunchHandler handler() {
        return [this](const SecondLaunch& launch) {
            std::lock_guard lock(mutex);
            launches.push_back(launch);
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping and after each wake-up, so a launch that
        // arrived before this call counts and a spurious wake-up does no harm. Returns false if
        // fewer than `n` have come after 5 s.
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return launches.size() >= n; });
    }
};

// A raw client of the socket, for the misbehaving ones.
struct RawClient {
    // -1 means there is no open socket; the constructor, hang_up and the destructor all keep to
    // this.
    int fd = -1;
    explicit RawClient(const std::filesystem::path& socket_path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and one byte less than its size is copied, so the path stays
        // null-terminated.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, whose
    // default action would end the test process.
    void send_bytes(const std::string& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    void hang_up() {
        ::close(fd);
        // Keeps the destructor from closing the same number again, which by then could belong to
        // another descriptor.
        fd = -1;
    }
};

// Writes the length as four bytes, highest first, whatever the machine's own byte order: 258
// becomes 0, 0, 1, 2.
std::string length_prefix(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 8) & 0xff),
            static_cast<char>(n & 0xff)};
}

bool wait_for_log(sorvi::testing::LogCapture& logs, const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (logs.contains(text)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a line that was logged during the final sleep.
    return logs.contains(text);
}

}  // namespace

TEST(InstanceDir, RuntimeFolderElsePerUserTmp) {
    EXPECT_EQ(instance_dir("com.zarn.sorvi", "/run/user/1000", 1000), "/run/user/1000/com.zarn.sorvi");
    const auto temp = std::filesystem::temp_directory_path();
    // An empty runtime folder and a null one both fall back to the temporary folder. That folder
    // is shared between users, so the user id is added to the name.
    EXPECT_EQ(instance_dir("com.zarn.sorvi", "", 1000), temp / "com.zarn.sorvi-1000");
    EXPECT_EQ(instance_dir("com.zarn.sorvi", nullptr, 42), temp / "com.zarn.sorvi-42");
}

TEST(InstanceDir, PrivateFolderIsMadeOrRepairedAndOthersRefused) {
    TempDir dir;
    ASSERT_TRUE(ensure_private_dir(dir / "fresh"));
    EXPECT_EQ(mode_of(dir / "fresh"), 0700u);

    // The umask limits what create_directory grants, so an explicit chmod sets 0777 before the
    // repair is tested.
    std::filesystem::create_directory(dir / "loose");
    ::chmod((dir / "loose").c_str(), 0777);
    ASSERT_TRUE(ensure_private_dir(dir / "loose"));
    EXPECT_EQ(mode_of(dir / "loose"), 0700u);

    // The link's target is a folder that was accepted above, so the refusal can only come from the
    // link itself.
    std::filesystem::create_directory_symlink(dir / "fresh", dir / "link");
    auto link = ensure_private_dir(dir / "link");
    ASSERT_FALSE(link);
    EXPECT_NE(link.error().find("symbolic link"), std::string::npos) << link.error();

    sorvi::testing::write_file(dir / "file", "");
    EXPECT_FALSE(ensure_private_dir(dir / "file"));
}

TEST(InstanceMessage, BodyMustBeTheArgumentsAndFolder) {
    SecondLaunch launch{{"/usr/bin/sorvi", "--cancel", "ünï"}, "/home/me"};
    const std::string message = encode_message(launch);
    ASSERT_GT(message.size(), 4u);
    // The prefix counts the body without its own four bytes: a message of 54 bytes announces 50.
    EXPECT_EQ(message.substr(0, 4), length_prefix(static_cast<std::uint32_t>(message.size() - 4)));
    auto decoded = decode_body(message.substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, launch.args);
    EXPECT_EQ(decoded->cwd, launch.cwd);

    // In order: no text, no JSON, the wrong top-level type, arguments that are not a list, an
    // argument that is not a string, no folder, and no arguments.
    for (const char* bad : {"", "garbage", "[]", R"({"argv": "sorvi", "cwd": "/"})", R"({"argv": [1], "cwd": "/"})",
                            R"({"argv": ["sorvi"]})", R"({"cwd": "/"})"})
        EXPECT_FALSE(decode_body(bad)) << bad;
}

TEST(SingleInstance, FirstIsElectedLaterLaunchesForward) {
    TempDir dir;
    auto first = elect(dir / "run");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->channel);
    auto second = elect(dir / "run");
    ASSERT_TRUE(second);
    // Losing the election is not an error: the result holds a value, but its channel is empty.
    EXPECT_FALSE(second->channel) << "the lock is held";

    Received received;
    ASSERT_TRUE(first->channel->listen(received.handler()));
    ASSERT_TRUE(forward_launch(dir / "run", {{"sorvi", "--toggle-transcription"}, "/tmp"}));
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.launches[0].args, (std::vector<std::string>{"sorvi", "--toggle-transcription"}));
    EXPECT_EQ(received.launches[0].cwd, "/tmp");

    // Once the instance ends, the next launch is elected again.
    first->channel.reset();
    auto third = elect(dir / "run");
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->channel);
}

TEST(SingleInstance, ForwardFailsWhenNobodyAnswers) {
    TempDir dir;
    auto first = elect(dir / "run");
    ASSERT_TRUE(first && first->channel);
    // Elected but not serving yet: the message waits in the socket, unanswered.
    auto status = forward_launch(dir / "run", {{"sorvi"}, "/"}, std::chrono::milliseconds(300));
    // Reaching the socket is not enough; without an answer inside the 300 ms limit the forward
    // counts as failed.
    EXPECT_FALSE(status);
    // No instance at all.
    first->channel.reset();
    EXPECT_FALSE(forward_launch(dir / "run", {{"sorvi"}, "/"}, std::chrono::milliseconds(200)));
}

TEST(SingleInstance, BadClientsAreDroppedWithoutBlockingOthers) {
    TempDir dir;
    auto first = elect(dir / "run");
    ASSERT_TRUE(first && first->channel);
    Received received;
    ASSERT_TRUE(first->channel->listen(received.handler()));
    const auto socket = first->channel->socket_path();
    sorvi::testing::LogCapture logs;

    // Stays connected and sends nothing until the test ends, so the exchanges below all happen
    // beside it.
    RawClient silent(socket);
    ASSERT_GE(silent.fd, 0);

    RawClient garbage(socket);
    garbage.send_bytes(length_prefix(7) + "garbage");
    RawClient oversized(socket);
    // Sends the prefix alone. The announced size is one byte over the limit, so it has to be
    // refused on that number without waiting for a body.
    oversized.send_bytes(length_prefix(kMaxMessageBytes + 1));
    RawClient truncated(socket);
    // Announces 100 bytes, sends 10 and then hangs up, so the body can never be completed.
    truncated.send_bytes(length_prefix(100) + R"({"argv": [)");
    truncated.hang_up();

    // A good launch goes through while the silent client is still connected.
    ASSERT_TRUE(forward_launch(dir / "run", {{"sorvi", "--cancel"}, "/"}));
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.launches.size(), 1u);

    EXPECT_TRUE(wait_for_log(logs, "malformed", std::chrono::seconds(2)));
    EXPECT_TRUE(wait_for_log(logs, "announcing", std::chrono::seconds(2)));
    EXPECT_TRUE(wait_for_log(logs, "truncated", std::chrono::seconds(2)));
    // The silent client is given up only after kClientTimeout, so this wait has to be longer than
    // that; the 2 s are slack.
    EXPECT_TRUE(wait_for_log(logs, "sent nothing complete", kClientTimeout + std::chrono::seconds(2)));
    for (const auto& record : logs.records())
        if (record.target == "sorvi_app_lib::single_instance") {
            EXPECT_EQ(record.level, log::Level::Warn) << record.message;
        }
}

TEST(SingleInstance, LockAndSocketAreNotInherited) {
    TempDir dir;
    auto first = elect(dir / "run");
    ASSERT_TRUE(first && first->channel);
    // Every descriptor the channel holds is close-on-exec.
    int open_without_cloexec = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        // A descriptor can be closed between listing and reading it; such an entry is skipped.
        if (ec) continue;
        // A socket's link reads "socket:[inode]" and names no path, so every socket in the process
        // is checked, while files are recognised by the folder in their path.
        const bool ours = target.string().find((dir / "run").string()) != std::string::npos ||
                          target.string().rfind("socket:", 0) == 0;
        if (ours && !(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++open_without_cloexec;
    }
    EXPECT_EQ(open_without_cloexec, 0);
}
