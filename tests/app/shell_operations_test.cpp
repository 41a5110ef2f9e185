/*
 * Drives the shell operations the way a page would: a headless shell gets its windows and an
 * invoke handler, then each call passes a window label, an operation name and JSON arguments, and
 * waits for the reply. The handler decides on the label as well as the name, so the tests use the
 * program's own windows beside a foreign one. The fixture shares one shell with default
 * configuration, while the update test builds its own because the release host must be in the
 * configuration before the shell is constructed. Effects outside the reply are read from captured
 * logs and a recording opener.
 */
#include "app/shell_operations.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/opener.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/updater.hpp"

namespace sorvi::app {
namespace {

using shell::Json;

// The encoding after the dot and the modifier after the at sign are dropped, and the underscore
// becomes a hyphen, so de_AT.UTF-8 gives de-AT. C, POSIX and an empty name carry no language and
// give no tag, with or without an encoding.
TEST(LocaleTag, PosixNamesBecomeLanguageTags) {
    const struct {
        const char* posix;
        std::optional<std::string> tag;
    } cases[] = {
        {"de_AT.UTF-8", "de-AT"}, {"pt_BR", "pt-BR"}, {"sr_RS@latin", "sr-RS"}, {"fr", "fr"},
        {"C", std::nullopt},      {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(locale_tag(c.posix), c.tag) << c.posix;
}

class ShellOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The intruder window really exists, so its refusals come from its label and not from a
        // missing window.
        for (const char* label : {"main", "recording_overlay", "intruder"}) {
            shell::WindowConfig config;
            config.label = label;
            ASSERT_TRUE(app.build_window(config).ok());
        }
        app.set_invoke_handler([this](shell::Invoke& invoke) { return handle_shell_operation(app, invoke); });
    }
    // Blocks until the handler has replied. It sends an empty argument object, so tests of
    // operations that take arguments call the shell directly.
    shell::InvokeReply call(const std::string& window, const std::string& name) {
        return app.invoke_from_page(window, name, Json::object()).get();
    }

    // Must stay declared before the shell: members are initialised in declaration order and the
    // shell's directories are built from this path. Destruction runs in reverse, so the shell is
    // gone before its directory.
    testing::TempDir tmp;
    shell::HeadlessShell app{shell::AppConfig{}, shell::HeadlessDirs{tmp.path() / "data", tmp.path() / "log", tmp.path()}};
};

TEST_F(ShellOperationsTest, AnswersTheProgramsOwnWindows) {
    for (const char* window : {"main", "recording_overlay"}) {
        EXPECT_EQ(call(window, "shell:platform").value, "linux");
        EXPECT_EQ(call(window, "shell:os_type").value, "linux");
        EXPECT_EQ(call(window, "shell:version").value, shell::AppConfig{}.version);
    }
}

TEST_F(ShellOperationsTest, LocaleFollowsTheSessionLocale) {
    // The environment belongs to the whole process, so the old values are kept for restoring. An
    // optional tells an unset variable from an empty one, and the string copy is needed because
    // later environment changes may invalidate what getenv returned.
    const char* saved[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
    std::vector<std::optional<std::string>> before;
    for (const char* name : saved) {
        const char* v = std::getenv(name);
        before.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        // LC_ALL and LC_MESSAGES take precedence over LANG, so a value left over from the session
        // could decide the result.
        unsetenv(name);
    }
    setenv("LANG", "de_AT.UTF-8", 1);
    EXPECT_EQ(call("main", "shell:locale").value, "de-AT");
    setenv("LANG", "C", 1);
    EXPECT_EQ(call("main", "shell:locale").value, Json(nullptr));
    // The checks above are EXPECTs, which carry on after a failure, so this restore still runs.
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i]) setenv(saved[i], before[i]->c_str(), 1);
        else unsetenv(saved[i]);
    }
}

TEST_F(ShellOperationsTest, WithoutAnEndpointTheCheckSaysItCannotRunAndNothingIsInstalled) {
    sorvi::testing::LogCapture logs;
    auto check = call("main", "shell:update_check");
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.value, updater::kNoEndpoint);
    const auto logged = logs.find("Could not check for updates: ");
    // An ASSERT, because the next checks index the first entry.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Warn);
    EXPECT_EQ(logged[0].message, std::string("Could not check for updates: ") + updater::kNoEndpoint);
    // With no endpoint, opening is an error; with an endpoint but no newer release it succeeds
    // with null, as the next test shows.
    EXPECT_FALSE(call("main", "shell:update_open").ok);
    EXPECT_FALSE(call("main", "shell:update_install").ok);
    EXPECT_FALSE(call("main", "shell:relaunch").ok);
}

// A release host on loopback and a stand-in opener: the check reports the newer release, and
// opening it hands the release's address to the opener, never anything else.
TEST(ShellUpdateOperations, ReportTheNewerReleaseAndOpenItsAddress) {
    testing::TempDir tmp;
    const auto latest = tmp.path() / "served" / "storage/v1/object/public/sorvi_releases/latest.json";
    // Overwrites the file the loopback server hands out, so a later call changes the release on
    // offer while the shell keeps running. The version also ends the address, which ties an opened
    // address to its release.
    auto publish = [&](const std::string& version) {
        testing::write_file(latest, Json{{"version", version},
                                         {"notes", "Faster start"},
                                         {"pub_date", "2026-12-01T10:00:00Z"},
                                         {"platforms",
                                          {{"linux-x86_64",
                                            {{"signature", "c2ln"}, {"url", "https://releases.example/" + version}}}}}}
                                        .dump());
    };
    testing::LoopbackServer server("files", {"--root", (tmp.path() / "served").string()});
    shell::AppConfig config;
    config.updater_endpoint_host = server.base_url();
    shell::HeadlessShell app{config, shell::HeadlessDirs{tmp.path() / "data", tmp.path() / "log", tmp.path()}};
    shell::WindowConfig window;
    window.label = "main";
    ASSERT_TRUE(app.build_window(window).ok());
    app.set_invoke_handler([&app](shell::Invoke& invoke) { return handle_shell_operation(app, invoke); });
    // The test keeps its own shared pointer to read the recorded addresses and to script a failure
    // later.
    auto opener = std::make_shared<platform::RecordingOpener>();
    app.manage<platform::Opener>(opener);
    auto call = [&](const char* name) { return app.invoke_from_page("main", name, Json::object()).get(); };

    publish("0.12.0");
    const auto check = call("shell:update_check");
    ASSERT_TRUE(check.ok) << check.value;
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(check.value.dump(),
              R"({"version":"0.12.0","currentVersion":"0.11.4","date":"2026-12-01T10:00:00Z","body":"Faster start"})");
    // A check on its own must not open anything.
    EXPECT_TRUE(opener->urls().empty());
    const auto open = call("shell:update_open");
    ASSERT_TRUE(open.ok) << open.value;
    EXPECT_EQ(open.value, check.value);
    EXPECT_EQ(opener->urls(), std::vector<std::string>{"https://releases.example/0.12.0"});
    EXPECT_TRUE(opener->opened().empty());

    // The opener's error text must reach the page unchanged.
    opener->fail_with("xdg-open could not be started: No such file or directory (os error 2)");
    const auto failed = call("shell:update_open");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "xdg-open could not be started: No such file or directory (os error 2)");

    // Equal to the running version, so there is nothing newer: both the check and the open succeed
    // with null.
    publish("0.11.4");
    const auto current = call("shell:update_check");
    ASSERT_TRUE(current.ok) << current.value;
    EXPECT_EQ(current.value, Json(nullptr));
    const auto nothing = call("shell:update_open");
    ASSERT_TRUE(nothing.ok) << nothing.value;
    EXPECT_EQ(nothing.value, Json(nullptr));
    // The first open and the failed one were recorded; the open without a newer release added
    // nothing.
    EXPECT_EQ(opener->urls().size(), 2u);
}

TEST_F(ShellOperationsTest, PagesErrorsAndWarningsReachTheProgramsLog) {
    sorvi::testing::LogCapture logs;
    const struct {
        const char* level;
        log::Level logged;
    } cases[] = {{"error", log::Level::Error}, {"warn", log::Level::Warn}, {"info", log::Level::Info}};
    for (const auto& c : cases) {
        const std::string text = std::string("page said ") + c.level;
        auto reply = app.invoke_from_page("main", "shell:log", Json{{"level", c.level}, {"message", text}}).get();
        EXPECT_TRUE(reply.ok);
        const auto found = logs.find(text);
        ASSERT_EQ(found.size(), 1u) << c.level;
        EXPECT_EQ(found[0].level, c.logged);
        EXPECT_EQ(found[0].target, "sorvi_app_lib::page");
        EXPECT_EQ(found[0].message, "[main] " + text);
    }
    // A runaway message is cut, never split inside a character.
    std::string flood(5000, 'x');
    // Puts a two-byte character at bytes 3999 and 4000, so a cut after 4000 bytes would leave half
    // of it.
    flood.replace(3999, 2, "\xc3\xa9");
    ASSERT_TRUE(app.invoke_from_page("recording_overlay", "shell:log", Json{{"level", "error"}, {"message", flood}}).get().ok);
    const auto cut = logs.find("[recording_overlay] xxx");
    ASSERT_EQ(cut.size(), 1u);
    // The whole character is dropped: 20 bytes of prefix, 3999 of text and 3 for the ellipsis make
    // 4022.
    EXPECT_EQ(cut[0].message.size(), std::string("[recording_overlay] ").size() + 3999 + std::string("…").size());
    // Other windows' lines are refused like every shell operation.
    EXPECT_FALSE(app.invoke_from_page("intruder", "shell:log", Json{{"level", "error"}, {"message", "spoof"}}).get().ok);
    EXPECT_FALSE(logs.contains("spoof") && logs.find("spoof")[0].target == "sorvi_app_lib::page");
}

TEST_F(ShellOperationsTest, RefusesOtherWindowsAndUnknownNames) {
    // The refusal names the operation without its prefix, while an unknown name is reported in
    // full.
    auto refused = call("intruder", "shell:platform");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Shell operation platform not allowed from this window");
    EXPECT_EQ(call("main", "shell:format_disk").value, "Command shell:format_disk not found");
    // Names without the prefix stay with the command dispatcher.
    EXPECT_EQ(call("main", "get_app_settings").value, "Command get_app_settings not found");
}

TEST_F(ShellOperationsTest, FileOperationsGoToTheFileFacilitiesForTheProgramsWindowsOnly) {
    const auto recording = tmp.path() / "data" / "recordings" / "gruvo-1.wav";
    testing::write_file(recording, "RIFF");
    auto read = app.invoke_from_page("main", "shell:read_recording", Json{{"path", recording.string()}}).get();
    EXPECT_TRUE(read.ok) << read.value;
    // Base64 of the four bytes RIFF: three fill one group, and the single byte left over brings
    // two padding signs.
    EXPECT_EQ(read.value, "UklGRg==");
    // Same existing file as above, so only the window differs.
    auto intruder = app.invoke_from_page("intruder", "shell:read_recording", Json{{"path", recording.string()}}).get();
    EXPECT_FALSE(intruder.ok);
    EXPECT_EQ(intruder.value, "Shell operation read_recording not allowed from this window");
}

}  // namespace
}  // namespace sorvi::app
