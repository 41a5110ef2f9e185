#include "platform/render_environment.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/opener.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace sorvi::platform {
namespace {

namespace fs = std::filesystem;

std::string value_of(const std::vector<EnvironmentVariable>& variables, const std::string& name) {
    for (const auto& v : variables)
        if (v.name == name) return v.value;
    return "(not set)";
}

TEST(SoftwareRendering, NamesTheLowestRenderNodeOrNoneToTheWebEngine) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;  // files in the fixture's dri folder; empty: no folder
        std::string node;                  // relative to the folder, or an absolute path
    };
    const std::vector<Case> cases = {
        {"no dri folder", {}, "/dev/null"},
        {"only a card node", {"card0"}, "/dev/null"},
        {"nodes out of order", {"card1", "renderD129", "renderD128", "card0"}, "renderD128"},
        {"numbers compared as numbers", {"renderD1000", "renderD999"}, "renderD999"},
        {"names that only look like nodes", {"renderD", "renderDx", "renderD12a", "by-path"}, "/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = fs::path(::testing::TempDir()) / "sorvi-render-nodes";
        fs::remove_all(root);
        fs::create_directories(root);
        const fs::path dri = root / "dri";
        if (!c.entries.empty()) fs::create_directories(dri);
        for (const auto& entry : c.entries) std::ofstream(dri / entry).put('\n');

        const auto variables = software_rendering_variables(dri);
        EXPECT_EQ(value_of(variables, "WEBKIT_WEB_RENDER_DEVICE_FILE"),
                  c.node.front() == '/' ? c.node : (dri / c.node).string());
        EXPECT_EQ(value_of(variables, "GDK_GL"), "disable");
        EXPECT_EQ(value_of(variables, "WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
        fs::remove_all(root);
    }
}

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
    EnvironmentGuard guard({"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE",
                            kSetForRendering});
    ::setenv("GDK_GL", "always", 1);
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ::unsetenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
    ::unsetenv(kSetForRendering);

    use_software_rendering();
    EXPECT_STREQ(std::getenv("GDK_GL"), "always");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    ASSERT_NE(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), nullptr);

    const auto kept = environment_for_programs(environ);
    EXPECT_TRUE(has_entry(kept, "GDK_GL=always"));
    EXPECT_FALSE(has_entry(kept, "WEBKIT_DISABLE_DMABUF_RENDERER="));
    EXPECT_FALSE(has_entry(kept, "WEBKIT_WEB_RENDER_DEVICE_FILE="));
    EXPECT_FALSE(has_entry(kept, std::string(kSetForRendering) + "="));
    EXPECT_TRUE(has_entry(kept, "PATH="));

    // The two ways the program starts other programs hand over that environment.
    auto ran = run_process("env", {"env"});
    ASSERT_TRUE(ran.ok()) << ran.error().text;
    const auto script_sees = lines(ran->stdout_bytes);
    EXPECT_TRUE(has_entry(script_sees, "GDK_GL=always"));
    EXPECT_FALSE(has_entry(script_sees, "WEBKIT_DISABLE_DMABUF_RENDERER="));
    EXPECT_FALSE(has_entry(script_sees, "WEBKIT_WEB_RENDER_DEVICE_FILE="));

    const fs::path out = fs::path(::testing::TempDir()) / "sorvi-opened-environment";
    fs::remove(out);
    ASSERT_TRUE(spawn_detached("sh", {"sh", "-c", "env > \"$0.part\" && mv \"$0.part\" \"$0\"", out.string()}).ok());
    for (int i = 0; i < 500 && !fs::exists(out); ++i) ::usleep(10000);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto opened_sees = lines(text);
    EXPECT_TRUE(has_entry(opened_sees, "GDK_GL=always"));
    EXPECT_FALSE(has_entry(opened_sees, "WEBKIT_DISABLE_DMABUF_RENDERER="));
    EXPECT_FALSE(has_entry(opened_sees, "WEBKIT_WEB_RENDER_DEVICE_FILE="));
    fs::remove(out);
}

}  // namespace
}  // namespace sorvi::platform
