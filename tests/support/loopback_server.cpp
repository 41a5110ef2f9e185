/*
 * Runs a Python server as a child process and reaches it in two ways: the child's first output
 * line carries its port, and later control requests go over HTTP through curl. The constructor
 * blocks until that line arrives, so a constructed object has a port to use. The spawn and reap
 * helpers also serve run_python, which waits for an exit status instead of a port.
 */
#include "support/loopback_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <curl/curl.h>

extern char** environ;

namespace sorvi::testing {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Takes a full path in argv[0], since posix_spawn does not search PATH. The raw pointers borrow
// from argv, which outlives the call. A negative stdout_fd leaves the child's standard output as
// inherited.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate loses the close-on-exec flag, so it survives in the child while the pipe's
    // original descriptors, opened with O_CLOEXEC, close at exec.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the child up to `timeout`; kills it after that. Returns its wait status, or -1.
int reap(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Polls without blocking so the deadline can be checked between tries. Looking at the
        // child first means that one which has already ended is reaped even with a zero timeout.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught, so the blocking wait that follows collects the child and leaves no
    // zombie.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Curl may deliver one body in several pieces, hence the append. Returning any other count would
// make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

std::filesystem::path support_script(const std::string& name) {
    return std::filesystem::path(SORVI_SOURCE_DIR) / "tests" / "support" / name;
}

LoopbackServer::LoopbackServer(const std::string& mode, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {kPython, support_script("loopback_server.py").string(), mode};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, fds[1]);
    // The parent must drop its write end, or a child that dies early would never show up as end of
    // file in the loop below.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start the loopback server");
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The line may arrive in pieces, so reading goes on until a newline. Each poll lasts at most
    // 100 ms, which keeps the deadline in view while the child is silent.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[64];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) {
        // A constructor that throws gets no destructor call, so the child has to be ended here.
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(5));
        pid_ = -1;
        throw std::runtime_error("the loopback server did not report its port: " + line);
    }
    // For "PORT 8080\n" the substring is "8080\n", and stoi stops at the newline, giving 8080.
    port_ = std::stoi(line.substr(5));
}

LoopbackServer::~LoopbackServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    reap(pid_, std::chrono::seconds(5));
}

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string LoopbackServer::url(const std::string& path) const { return base_url() + path; }

nlohmann::json LoopbackServer::control(const std::string& method, const std::string& what, const std::string& body) {
    CURL* easy = curl_easy_init();
    if (!easy) throw std::runtime_error("curl_easy_init failed");
    const std::string address = url("/__control/" + what);
    std::string reply;
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    if (!body.empty()) {
        // Curl keeps only the pointer, so body must live until the transfer is done. Setting it
        // would imply POST, but the custom request name still decides the verb.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK) throw std::runtime_error(std::string("control call failed: ") + curl_easy_strerror(code));
    return nlohmann::json::parse(reply);
}

void LoopbackServer::set_faults(const std::string& path, const nlohmann::json& faults) {
    control("POST", "faults", nlohmann::json{{"path", path}, {"faults", faults}}.dump());
}
void LoopbackServer::clear_faults() { control("DELETE", "faults"); }
nlohmann::json LoopbackServer::requests() { return control("GET", "requests"); }
void LoopbackServer::clear_requests() { control("DELETE", "requests"); }

bool run_python(const std::filesystem::path& script, const std::vector<std::string>& args,
                std::chrono::seconds timeout) {
    std::vector<std::string> argv = {kPython, script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn(argv, -1);
    if (pid < 0) return false;
    const int status = reap(pid, timeout);
    // The raw status is -1 after a timeout, so that is tested before the macros. An exit code of 1
    // arrives as raw status 256 and gives false, as does death by a signal.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace sorvi::testing
