/*
 * Writes real autostart entries for executables in awkwardly named folders and reads each one back
 * through GLib, as a desktop session would. launcher_argv turns an entry file into the argument
 * list it would start, and the test requires that list to hold just the original path. Decoding
 * has to go in the order key file, shell quoting, percent codes.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "autostart/autostart.hpp"
#include "support/temp_dir.hpp"

using namespace sorvi;

namespace {

// What a session's launcher does with the entry: GLib's key-file reader, its shell-style
// argument parser, then the one field code a literal "%" becomes.
std::vector<std::string> launcher_argv(const std::filesystem::path& entry) {
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    std::vector<std::string> argv;
    if (!g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        g_key_file_free(file);
        return argv;
    }
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    EXPECT_TRUE(exec) << (error ? error->message : "");
    gchar** parsed = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &parsed, &error)) {
        for (gchar** arg = parsed; *arg; ++arg) {
            std::string text = *arg, expanded;
            for (std::size_t i = 0; i < text.size(); ++i) {
                // %% becomes one %: the index skips the first of the pair and the second is
                // copied, so fifty%% ends as fifty%. A single % is copied as it is.
                if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
                expanded += text[i];
            }
            argv.push_back(expanded);
        }
        g_strfreev(parsed);
    } else if (error) {
        ADD_FAILURE() << error->message;
    }
    if (error) g_error_free(error);
    g_free(exec);
    EXPECT_EQ(g_key_file_get_string(file, "Desktop Entry", "Type", nullptr), std::string("Application"));
    g_key_file_free(file);
    return argv;
}

}  // namespace

TEST(AutostartEntry, LauncherGetsTheExactExecutablePath) {
    sorvi::testing::TempDir dir;
    const std::string folders[] = {"plain", "with space", R"(quote"d)", "dollar$HOME", "fifty%", "back`tick`",
                                   R"(all of " $ % ` \ here)"};
    for (const auto& folder : folders) {
        const auto exe = dir / folder / "sorvi";
        std::filesystem::create_directories(exe.parent_path());
        // The cases share one autostart folder, so enable also has to replace the entry left by
        // the case before.
        autostart::XdgAutostart login(dir / "autostart", exe);
        ASSERT_TRUE(login.enable());
        EXPECT_EQ(launcher_argv(login.entry_path()), std::vector<std::string>{exe.string()}) << folder;
    }
}
