// Start-up of the real program (needs a display: run inside the test environment).
//   BM_PortableStartToMainWindow  exec to the main window mapped, repeated starts with an
//                                 existing Data/ (what a user sees every day)
//   BM_FirstPortableStart          the same with a fresh Data/ each time
//   BM_Help                        `sorvi --help`, the floor of any start
//   BM_StartToWindowAgainstHelp    a start to the main window and `--help` in turn, with their ratio
//   BM_ForwardingSecondLaunch      a second launch handed to a running instance
// SORVI_BENCH_BINARY names another build of the program to compare against.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program() {
    const char* other = std::getenv("SORVI_BENCH_BINARY");
    return other && *other ? fs::path(other) : fs::path(SORVI_BINARY);
}

struct Sandbox {
    fs::path root;
    std::vector<std::string> env_storage;
    std::vector<char*> env;

    Sandbox() {
        char templ[] = "/tmp/sorvi-bench-XXXXXX";
        root = ::mkdtemp(templ);
        fs::create_directories(root / "home");
        fs::create_directory(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        for (char** e = environ; *e; ++e) {
            std::string var = *e;
            if (var.rfind("HOME=", 0) == 0 || var.rfind("XDG_", 0) == 0 || var.rfind("SORVI_LOG=", 0) == 0) continue;
            env_storage.push_back(var);
        }
        env_storage.push_back("HOME=" + (root / "home").string());
        env_storage.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
        env_storage.push_back("XDG_DATA_HOME=" + (root / "home" / "data").string());
        env_storage.push_back("XDG_CONFIG_HOME=" + (root / "home" / "config").string());
        env_storage.push_back("XDG_CACHE_HOME=" + (root / "home" / "cache").string());
        for (auto& v : env_storage) env.push_back(v.data());
        env.push_back(nullptr);
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // A portable copy: the binary, its resources and the marker.
    fs::path portable_copy() {
        const fs::path exe_dir = root / "app";
        fs::create_directories(exe_dir / "portable");
        fs::copy_file(program(), exe_dir / "sorvi", fs::copy_options::overwrite_existing);
        fs::permissions(exe_dir / "sorvi", fs::perms::owner_all);
        std::error_code ec;
        fs::create_directory_symlink(program().parent_path() / "resources", exe_dir / "resources", ec);
        return exe_dir / "sorvi";
    }

    pid_t spawn(const fs::path& exe, std::vector<std::string> args) {
        std::vector<std::string> argv_storage = {exe.string()};
        argv_storage.insert(argv_storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
};

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (at most 30 s) until a top-level window titled "Sorvi" is mapped.
bool wait_main_window(Display* display) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify) continue;
            char* name = nullptr;
            if (XFetchName(display, event.xmap.window, &name) && name) {
                const bool main = std::string(name) == "Sorvi";
                XFree(name);
                if (main) return true;
            }
        }
        usleep(1000);
    }
    return false;
}

// One start of the copy up to its main window, then its end: the time from the start to the
// window, or none if no window came.
std::optional<Clock::duration> start_to_window(Display* display, Sandbox& sandbox, const fs::path& exe) {
    XSync(display, True);
    const auto start = Clock::now();
    const pid_t pid = sandbox.spawn(exe, {});
    const bool mapped = wait_main_window(display);
    const auto took = Clock::now() - start;
    ::kill(pid, SIGTERM);
    wait_exit(pid);
    if (!mapped) return std::nullopt;
    return took;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The connection that sees top-level windows map (what wait_main_window reads), closed at the
// end; without a display the benchmark is skipped and `display` is null.
struct WindowWatch {
    Display* display = XOpenDisplay(nullptr);

    explicit WindowWatch(benchmark::State& state) {
        if (!display) {
            state.SkipWithError("no display");
            return;
        }
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    }
    ~WindowWatch() {
        if (display) XCloseDisplay(display);
    }
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;
};

void run_starts(benchmark::State& state, bool fresh) {
    const WindowWatch watch(state);
    if (!watch.display) return;
    Sandbox sandbox;
    const auto exe = sandbox.portable_copy();
    if (!fresh) start_to_window(watch.display, sandbox, exe);  // the first start makes Data/
    for (auto _ : state) {
        if (fresh) fs::remove_all(exe.parent_path() / "Data");
        const auto took = start_to_window(watch.display, sandbox, exe);
        if (!took) {
            state.SkipWithError("the main window never appeared");
            break;
        }
        state.SetIterationTime(seconds(*took));
    }
}

void BM_PortableStartToMainWindow(benchmark::State& state) { run_starts(state, false); }
void BM_FirstPortableStart(benchmark::State& state) { run_starts(state, true); }

// A start to the main window and `--help` of the same copy, one after the other in each
// repetition, so both meet the same load: the window's time, `--help`'s time and their ratio
// (medians over the repetitions of a loaded machine still move less than either figure alone).
void BM_StartToWindowAgainstHelp(benchmark::State& state) {
    const WindowWatch watch(state);
    if (!watch.display) return;
    Sandbox sandbox;
    const auto exe = sandbox.portable_copy();
    start_to_window(watch.display, sandbox, exe);  // the first start makes Data/
    for (auto _ : state) {
        const auto help_start = Clock::now();
        wait_exit(sandbox.spawn(exe, {"--help"}));
        const double help = seconds(Clock::now() - help_start);
        const auto window = start_to_window(watch.display, sandbox, exe);
        if (!window) {
            state.SkipWithError("the main window never appeared");
            break;
        }
        state.SetIterationTime(seconds(*window));
        state.counters["help_ms"] = help * 1000.0;
        state.counters["ratio"] = seconds(*window) / help;
    }
}

void BM_Help(benchmark::State& state) {
    Sandbox sandbox;
    for (auto _ : state) wait_exit(sandbox.spawn(program(), {"--help"}));
}

void BM_ForwardingSecondLaunch(benchmark::State& state) {
    const WindowWatch watch(state);
    if (!watch.display) return;
    Sandbox sandbox;
    const pid_t running = sandbox.spawn(program(), {});
    if (!wait_main_window(watch.display)) state.SkipWithError("the running instance never showed its window");
    for (auto _ : state) {
        // No action flag: the running instance brings its window forward.
        if (wait_exit(sandbox.spawn(program(), {})) != 0) {
            state.SkipWithError("the second launch was not acknowledged");
            break;
        }
    }
    ::kill(running, SIGTERM);
    wait_exit(running);
}

}  // namespace

// One start per repetition, so the median is that of single starts.
BENCHMARK(BM_PortableStartToMainWindow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstPortableStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartToWindowAgainstHelp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_Help)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ForwardingSecondLaunch)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);
