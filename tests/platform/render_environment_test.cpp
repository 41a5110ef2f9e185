#include "platform/render_environment.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/opener.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace sorvi::platform {
namespace {

namespace fs = std::filesystem;

// Restores the variables a test changes, whatever it set.
class EnvironmentGuard {
public:
    explicit EnvironmentGuard(std::vector<std::string> names) : names_(std::move(names)) {
        for (const auto& name : names_) {
            const char* value = std::getenv(name.c_str());
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~EnvironmentGuard() {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (saved_[i])
                ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
            else
                ::unsetenv(names_[i].c_str());
        }
    }

private:
    std::vector<std::string> names_;
    std::vector<std::optional<std::string>> saved_;
};

bool has_entry(const std::vector<std::string>& entries, const std::string& prefix) {
    for (const auto& e : entries)
        if (e.rfind(prefix, 0) == 0) return true;
    return false;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The user's own value wins and stays for the programs the user's actions start; what the
// program set for itself reaches neither the paste script nor an opened program.
TEST(SoftwareRendering, ProgramsStartedForTheUserKeepOnlyTheUsersOwnSettings) {
    EnvironmentGuard guard({"GDK_GL", kSetForRendering});
    ::unsetenv("GDK_GL");
    ::unsetenv(kSetForRendering);

    use_software_rendering();
    EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
    auto kept = environment_for_programs(environ);
    EXPECT_FALSE(has_entry(kept, "GDK_GL="));
    EXPECT_FALSE(has_entry(kept, std::string(kSetForRendering) + "="));

    // Started again with the user's own value: it wins, and the programs get it.
    ::setenv("GDK_GL", "always", 1);
    ::unsetenv(kSetForRendering);
    use_software_rendering();
    EXPECT_STREQ(std::getenv("GDK_GL"), "always");

    kept = environment_for_programs(environ);
    EXPECT_TRUE(has_entry(kept, "GDK_GL=always"));
    EXPECT_FALSE(has_entry(kept, std::string(kSetForRendering) + "="));
    EXPECT_TRUE(has_entry(kept, "PATH="));

    // The two ways the program starts other programs hand over that environment.
    auto ran = run_process("env", {"env"});
    ASSERT_TRUE(ran.ok()) << ran.error().text;
    const auto script_sees = lines(ran->stdout_bytes);
    EXPECT_TRUE(has_entry(script_sees, "GDK_GL=always"));
    EXPECT_FALSE(has_entry(script_sees, std::string(kSetForRendering) + "="));

    const fs::path out = fs::path(::testing::TempDir()) / "sorvi-opened-environment";
    fs::remove(out);
    ASSERT_TRUE(spawn_detached("sh", {"sh", "-c", "env > \"$0.part\" && mv \"$0.part\" \"$0\"", out.string()}).ok());
    for (int i = 0; i < 500 && !fs::exists(out); ++i) ::usleep(10000);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto opened_sees = lines(text);
    EXPECT_TRUE(has_entry(opened_sees, "GDK_GL=always"));
    EXPECT_FALSE(has_entry(opened_sees, std::string(kSetForRendering) + "="));
    fs::remove(out);
}

// The web engine's probes in the program's own process find no EGL driver, and the variable
// that made it so is back as the user left it, for the page process to load its drivers.
TEST(SoftwareRendering, EglFindsNoDriverInTheProgramAndTheUsersSettingStays) {
    std::error_code ec;
    if (fs::is_empty("/usr/share/glvnd/egl_vendor.d", ec) || ec)
        GTEST_SKIP() << "no EGL driver on this machine to keep out";
    // Each case in a fresh process: the loader settles once per process, and earlier tests here
    // have settled it already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        const char* users_value;  // nullptr: not set
    };
    for (const Case c : {Case{"not set", nullptr}, Case{"set by the user", "/usr/share/glvnd/egl_vendor.d/50_mesa.json"}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                if (c.users_value)
                    ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", c.users_value, 1);
                else
                    ::unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
                use_software_rendering();
                const char* after = std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES");
                const bool kept = c.users_value ? after && std::string(after) == c.users_value : after == nullptr;
                void* egl = ::dlopen("libEGL.so.1", RTLD_NOW);
                using QueryString = const char* (*)(void*, int32_t);
                const auto query = egl ? reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString")) : nullptr;
                // Every driver adds client extensions of its own; with none the list is empty.
                const char* extensions = query ? query(nullptr, 0x3055) : "no EGL";
                const bool no_driver = !extensions || !*extensions;
                std::_Exit((kept ? 0 : 1) | (no_driver ? 0 : 2));
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace sorvi::platform
