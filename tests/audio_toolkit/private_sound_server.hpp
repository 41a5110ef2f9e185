#pragma once
// A PulseAudio server of the test's own (a virtual microphone "mic" fed through the null sink
// "feed"), which the test can kill while a stream runs. It lives in a temporary directory and is
// ended by its process id.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace sorvi::testing {

class PrivateSoundServer {
public:
    PrivateSoundServer() {
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        socket_ = (dir_ / "native").string();
        write_file(dir_ / "server.pa", "load-module module-native-protocol-unix socket=" + socket_ +
                                           "\nload-module module-null-sink sink_name=feed rate=48000"
                                           "\nload-module module-remap-source source_name=mic master=feed.monitor"
                                           " source_properties=device.description=Private_Mic"
                                           "\nset-default-source mic\n");
        start();
    }
    ~PrivateSoundServer() { kill(); }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool running() const { return pid_ > 0; }
    std::string address() const { return "unix:" + socket_; }
    std::string pactl(const std::string& args) const {
        std::string out;
        const std::string cmd = "PULSE_SERVER=" + address() + " pactl " + args + " 2>/dev/null";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        return out;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);  // as a crash would: no goodbye to the clients
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Starts the server (again, after kill(): same address, same devices).
    void start() {
        if (pid_ > 0) return;
        std::error_code ignored;
        std::filesystem::remove(socket_, ignored);  // a killed server leaves its socket behind
        std::vector<std::string> env_strings = {"XDG_RUNTIME_DIR=" + dir_.path().string(),
                                                "HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin"};
        std::vector<std::string> args = {"pulseaudio",         "--daemonize=no", "--use-pid-file=no",
                                         "--exit-idle-time=-1", "-n",             "-F",
                                         (dir_ / "server.pa").string(), "--log-target=file:" + (dir_ / "log").string()};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        for (int i = 0; i < 100 && running() && !std::filesystem::exists(socket_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

private:
    TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

}  // namespace sorvi::testing
