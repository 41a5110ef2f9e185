// Commands whose bodies block for long run on the shell's blocking pool, so a handful of slow
// provider requests or file transcriptions never keep the short asynchronous commands waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "commands/command.hpp"
#include "commands/commands.hpp"
#include "commands/transcription.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::commands {
namespace {

using namespace std::chrono_literals;

// Lets the test hold command bodies in place and know how many are there. The mutex guards both
// open and waiting, and every read or write of them takes it.
struct Gate {
    std::mutex mutex;
    // Used in both directions: a body signals that it has arrived, and the test signals that the
    // gate is open.
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
};

// The bodies are plain functions given to the command table as template arguments and cannot
// capture anything, so they reach the gate through this function.
Gate& gate() {
    static Gate g;
    return g;
}

// Reports its arrival, then blocks until the gate opens. The wait gives up after 30 seconds, so a
// failed test cannot keep a pool thread forever.
std::string hold() {
    std::unique_lock lock(gate().mutex);
    ++gate().waiting;
    gate().cv.notify_all();
    // Waiting releases the mutex, which is what allows the other held calls to enter and be
    // counted.
    gate().cv.wait_for(lock, 30s, [] { return gate().open; });
    return "released";
}
std::string ping() { return "pong"; }

// Fills the shell with six calls that cannot finish and then expects a short asynchronous command
// to be answered all the same.
TEST(BlockingCommands, DoNotHoldTheAsyncRuntime) {
    static const CommandTable table(std::vector<Command>{
        command<&hold>("hold").blocking(),
        command<&ping>("ping").async(),
    });
    // A blocking command is still described as asynchronous; runs_blocking() alone tells the two
    // kinds apart.
    EXPECT_TRUE(table.find("hold")->description().asynchronous);
    EXPECT_TRUE(table.find("hold")->runs_blocking());
    EXPECT_FALSE(table.find("ping")->runs_blocking());

    // Declared before the shell, so the folder is removed only after the shell that uses it has
    // been destroyed.
    testing::TempDir dir;
    auto shell = std::make_unique<shell::HeadlessShell>(shell::AppConfig{},
                                                        shell::HeadlessDirs{dir / "d", dir / "l", dir / "r"});
    shell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(shell->build_window(main).ok());
    shell->set_invoke_handler([&](shell::Invoke& invoke) { return table.dispatch(*shell, invoke); });

    // More held calls than the async runtime has threads.
    std::vector<std::future<shell::InvokeReply>> held;
    for (int i = 0; i < 6; ++i) held.push_back(shell->invoke_from_page("main", "hold", shell::Json::object()));
    {
        std::unique_lock lock(gate().mutex);
        // All six bodies must be inside hold() before the ping is sent. Otherwise a quick answer
        // could just mean that the held calls had not started yet.
        ASSERT_TRUE(gate().cv.wait_for(lock, 10s, [] { return gate().waiting == 6; }));
    }
    auto pinged = shell->invoke_from_page("main", "ping", shell::Json::object());
    // Kept in a variable and asserted only after the gate is open, so a missing answer does not
    // end the test with six bodies still waiting.
    const bool answered = pinged.wait_for(10s) == std::future_status::ready;
    {
        // Setting the flag under the mutex keeps a body from checking it, missing the notification
        // and then going to sleep.
        std::lock_guard lock(gate().mutex);
        gate().open = true;
    }
    gate().cv.notify_all();
    ASSERT_TRUE(answered);
    EXPECT_EQ(pinged.get().value, "pong");
    for (auto& f : held) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(f.get().value, "released");
    }
}

// Checks the program's own table, so a command that loses its blocking mark is caught without
// running a slow request.
TEST(BlockingCommands, ProgramDeclaresItsSlowCommandsBlocking) {
    const auto& table = app_command_table();
    struct Case {
        const char* name;
        // The description uses snake_case names such as provider_id, while the page sends the same
        // argument as providerId.
        std::vector<ArgumentDescription> arguments;
        std::string result_type;
    };
    const std::vector<Case> cases = {
        {"fetch_post_process_models", {{"provider_id", "string"}}, "list<string>"},
        {"transcribe_audio_file", {{"file_path", "string"}}, "FileTranscriptionResult"},
        {"format_transcription_text", {{"text", "string"}}, "string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Command* found = table.find(c.name);
        // ASSERT, since the checks below dereference the pointer.
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(found->runs_blocking());
        EXPECT_EQ(found->description().arguments, c.arguments);
        EXPECT_EQ(found->description().result_kind, ResultKind::ValueOrError);
        EXPECT_EQ(found->description().result_type, c.result_type);
    }
}

// The page's calls reach the bodies with their camelCase keys and get their replies.
TEST(BlockingCommands, CallsFromThePage) {
    testing::TempDir dir;
    auto app = std::make_unique<shell::HeadlessShell>(shell::AppConfig{},
                                                      shell::HeadlessDirs{dir / "d", dir / "l", dir / "r"});
    // Only the settings services are registered, with credentials held in memory. That is enough
    // for the provider and text commands, and it is why the file transcription below stops at
    // missing state.
    settings::register_settings_services(*app, std::make_shared<platform::MemoryCredentialStore>());
    shell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(app->build_window(main).ok());
    app->set_invoke_handler([&](shell::Invoke& invoke) { return invoke_dispatcher(*app, invoke); });
    std::mutex mutex;
    std::vector<shell::Json> progress;
    // The lock is there because events may arrive from the thread that runs the command body,
    // while the test reads the list from its own.
    app->listen(kFormatTextProgressEvent, [&](const shell::Json& payload) {
        std::lock_guard lock(mutex);
        progress.push_back(payload);
    });
    auto call = [&](const std::string& command, shell::Json body) {
        auto reply = app->invoke_from_page("main", command, std::move(body));
        // Bounds the wait before get(), so a command that is too slow is reported as a failure.
        EXPECT_EQ(reply.wait_for(30s), std::future_status::ready);
        return reply.get();
    };

    auto models = call("fetch_post_process_models", {{"providerId", "apple_intelligence"}});
    ASSERT_TRUE(models.ok);
    EXPECT_EQ(models.value, shell::Json::array({"Apple Intelligence"}));
    auto unknown = call("fetch_post_process_models", {{"providerId", "nope"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "Provider 'nope' not found");

    // The default provider is the on-device one, which this machine lacks: refused before any
    // chunk is sent.
    auto formatted = call("format_transcription_text", {{"text", "a few words"}});
    EXPECT_FALSE(formatted.ok);
    EXPECT_EQ(formatted.value, "Apple Intelligence is not available on this device");
    {
        // An empty list shows that the refusal came before any progress was announced.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(progress.empty());
    }

    auto missing = call("transcribe_audio_file", {{"filePath", (dir / "none.wav").string()}});
    EXPECT_FALSE(missing.ok);
    // The file does not exist either, yet the error is about state, so the managed state is looked
    // up before the file matters.
    EXPECT_THAT(missing.value.get<std::string>(), ::testing::HasSubstr("state not managed"));
}

}  // namespace
}  // namespace sorvi::commands
