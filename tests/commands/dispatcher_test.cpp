/*
 * Sends calls to command tables through a headless shell and compares the exact replies, then
 * checks the descriptions a table yields and the text helpers. Small free functions become
 * commands in one static table; the fixture's invoke handler passes each Invoke to that table's
 * dispatch, and the reply comes back through a future. Many cases are plain rows of command, JSON
 * body, expected ok flag and expected value, run by one parameterized test. Shared state sits in
 * managers registered on the shell, so a counter reveals whether a body ran. The later suites go
 * through build_command_registry and invoke_dispatcher, which serve the program's own table.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/command.hpp"
#include "commands/commands.hpp"
#include "commands/text.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_dir.hpp"

// A named record as later modules declare them: nlohmann conversions plus a type name.
namespace sorvi::test_types {
struct Point {
    std::int64_t x = 0, y = 0;
};
// The generated reader fetches each member with at(), so both keys are required despite the
// default initializers: {"x":1} fails with "key 'y' not found".
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Point, x, y)
}  // namespace sorvi::test_types

// Has to be declared before test_table instantiates command<&echo_point>, since a specialization
// must precede its first use. The text appears as both the argument type and the result type in
// that command's description.
template <>
struct sorvi::commands::TypeName<sorvi::test_types::Point> {
    static std::string text() { return "Point"; }
};

namespace sorvi::commands {
namespace {

using shell::AppHandle;
using shell::InvokeReply;
using test_types::Point;
using namespace std::chrono_literals;

// The label is the name that the invoke_from_page calls below address.
shell::WindowConfig main_window() {
    shell::WindowConfig config;
    config.label = "main";
    return config;
}

// ---- test-only commands

struct Counter {
    // Atomic because command bodies change it while the test thread reads it, and a body may run
    // on a worker.
    std::atomic<int> value{0};
};
// The value 3 is what history_count replies once an instance is managed. No fixture registers one,
// so a test can see the missing-manager error first.
struct FakeHistoryManager {
    int entries = 3;
};
// Lets two asynchronous bodies prove that they run at the same time.
struct Rendezvous {
    // Guards arrived; the condition variable is notified after each increment.
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
};

// Each echo function returns its single argument unchanged, so one reply shows both how a
// parameter type is read from JSON and how it is written back.
std::string echo_text(std::string text) { return text; }
bool echo_bool(bool enabled) { return enabled; }
float echo_f32(float volume) { return volume; }
double echo_f64(double threshold) { return threshold; }
std::int64_t echo_i64(std::int64_t id) { return id; }
std::size_t echo_usize(std::size_t limit) { return limit; }
std::vector<std::string> echo_list(const std::vector<std::string>& words) { return words; }
std::optional<std::string> echo_optional(std::optional<std::string> path) { return path; }
Point echo_point(Point point) { return point; }
std::string join_two(const std::string& provider_id, const std::string& base_url) { return provider_id + "|" + base_url; }
// An error becomes a reply with ok false and the bare text as its value; a success sends the
// contained string.
Result<std::string> value_or_error(bool fail) {
    if (fail) return err("Failed to do it: disk full");
    return std::string("done");
}
// Success carries no value, which arrives at the page as null.
Result<void> nothing_or_error(bool fail) {
    if (fail) return err("nope");
    return {};
}
// The handle is supplied by the dispatcher and is not looked up in the call's body; only `by` is.
// The void result is sent as null.
void bump(AppHandle& app, std::int64_t by) { app.state<Counter>()->value += static_cast<int>(by); }
// Increments before returning, so the first call on a fresh counter replies 1. It reads no key,
// which lets it accept any payload, even bytes.
std::int64_t no_arguments(AppHandle& app) { return ++app.state<Counter>()->value; }
// A shared_ptr parameter is filled from the shell's managers rather than from the arguments. If
// none of that type is managed, the body does not run.
Result<std::int64_t> history_count(std::shared_ptr<FakeHistoryManager> history_manager) {
    return history_manager->entries;
}
// The id is not used; the increment is the trace that tells a test whether the body was reached.
Result<void> delete_entry(AppHandle& app, std::int64_t id, std::shared_ptr<FakeHistoryManager> history_manager) {
    app.state<Counter>()->value += 1;
    return {};
}
// Registered twice below, once plain and once with async(), so a different answer can only come
// from how the command is run.
bool on_main(const AppHandle& app) { return app.on_main_thread(); }
// Each caller counts itself, wakes the other and waits until two have arrived. If the dispatcher
// ran the calls one after the other, the first would sit at arrived == 1 for five seconds and
// answer "ran alone".
Result<std::string> meet(AppHandle& app, std::string model_id) {
    auto r = app.state<Rendezvous>();
    std::unique_lock lock(r->mutex);
    ++r->arrived;
    r->cv.notify_all();
    // Waiting releases the mutex, which is what lets the second caller in to raise the count. The
    // predicate is tested before sleeping, so the second caller finds 2 and passes straight
    // through.
    if (!r->cv.wait_for(lock, 5s, [&] { return r->arrived >= 2; })) return err("ran alone");
    return model_id;
}

// Built on first use and then shared by every test, so it must hold no per-test state. The strings
// after a command's name are its parameter names in declaration order: managers are listed, the
// AppHandle is not, as in bump(app, by), which lists only "by". Row order matters too, because the
// description test expects echo_text first and meet last.
const CommandTable& test_table() {
    static const CommandTable table(std::vector<Command>{
        command<&echo_text>("echo_text", "text"),
        command<&echo_bool>("echo_bool", "enabled"),
        command<&echo_f32>("echo_f32", "volume"),
        command<&echo_f64>("echo_f64", "threshold"),
        command<&echo_i64>("echo_i64", "id"),
        command<&echo_usize>("echo_usize", "limit"),
        command<&echo_list>("echo_list", "words"),
        command<&echo_optional>("echo_optional", "path"),
        command<&echo_point>("echo_point", "point"),
        command<&join_two>("join_two", "provider_id", "base_url"),
        command<&value_or_error>("value_or_error", "fail"),
        command<&nothing_or_error>("nothing_or_error", "fail").doc(" Does nothing.\n Or fails."),
        command<&bump>("bump", "by"),
        command<&no_arguments>("no_arguments"),
        command<&history_count>("history_count", "history_manager"),
        command<&delete_entry>("delete_entry", "id", "history_manager"),
        command<&on_main>("on_main_sync"),
        command<&on_main>("on_main_async").async(),
        command<&echo_text>("echo_text_async", "text").async(),
        command<&history_count>("history_count_async", "history_manager").async(),
        command<&meet>("meet", "model_id").async(),
    });
    return table;
}

// gtest builds a new fixture for each test and each parameter row, so every one starts with its
// own shell and a counter at 0.
class DispatcherTest : public ::testing::Test {
protected:
    // Only the counter is managed here. Tests that need the history manager or the rendezvous add
    // it themselves, which keeps the unmanaged state available to the tests that check it.
    void SetUp() override {
        ASSERT_TRUE(shell.build_window(main_window()).ok());
        shell.manage(counter);
        // The handler captures the fixture and uses its shell member, so it is valid only while
        // the fixture lives.
        shell.set_invoke_handler([this](shell::Invoke& invoke) { return test_table().dispatch(shell, invoke); });
    }
    // A call as a page makes it; synchronous commands have replied when this returns.
    InvokeReply call_body(const std::string& command, shell::InvokeBody body) {
        auto future = shell.invoke_from_page("main", command, std::move(body));
        // The wait is bounded so that a command that never replies shows up as a failed comparison
        // with "no reply" rather than blocking in get().
        if (future.wait_for(5s) != std::future_status::ready) return {false, "no reply"};
        return future.get();
    }
    // The text must be valid JSON because parse throws otherwise. It need not be an object: the
    // rows with [] and null go through here as well.
    InvokeReply call(const std::string& command, const std::string& body_text) {
        return call_body(command, Json::parse(body_text));
    }

    // Declared before the shell because members are initialized in declaration order and the
    // shell's directories are built from it. Destruction runs in reverse, so the shell is gone
    // before the directory object.
    testing::TempDir tmp;
    shell::HeadlessShell shell{shell::AppConfig{}, shell::HeadlessDirs{tmp / "data", tmp / "logs", tmp / "res"}};
    // Ownership is shared with the shell, so the test reads the same object that the bodies
    // change.
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
};

// One row of the parameterized test. When ok is false, value holds the complete error text.
struct CallCase {
    std::string command;
    std::string body;  // as sent on the wire
    bool ok;
    Json value;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of CallCase.
// Without it a failing row would be printed as raw bytes instead of its command and body.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.command << " " << c.body; }

class DispatchCases : public DispatcherTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(DispatchCases, RepliesAsTheWrapperConventionSays) {
    const auto& c = GetParam();
    auto reply = call(c.command, c.body);
    EXPECT_EQ(reply.ok, c.ok);
    // Json equality compares numbers across integer and floating types, so 1 and 1.0 match. The
    // 0.5 row relies on that value being exact in a float; 0.1 would come back from a float as a
    // different double.
    EXPECT_EQ(reply.value, c.value) << reply.value.dump();
}

// Wraps the cause of a single argument failure in the common prefix. The key is the camelCase one
// used on the wire.
std::string args_error(const std::string& key, const std::string& command, const std::string& cause) {
    return "invalid args `" + key + "` for command `" + command + "`: " + cause;
}
// Names the key and the command twice: missing("text", "echo_text") gives "invalid args `text` for
// command `echo_text`: command echo_text missing required key text".
std::string missing(const std::string& key, const std::string& command) {
    return args_error(key, command, "command " + command + " missing required key " + key);
}

// Lookup is an exact comparison with no case folding and no trimming, and the error repeats the
// name as received. An empty name therefore leaves two spaces in "Command  not found", and the
// trailing space in "echo_text " does the same before "not found".
INSTANTIATE_TEST_SUITE_P(
    NameMatching, DispatchCases,
    ::testing::Values(CallCase{"echo_text", R"({"text":"hi"})", true, "hi"},
                      CallCase{"Echo_text", R"({"text":"hi"})", false, "Command Echo_text not found"},
                      CallCase{"ECHO_TEXT", R"({"text":"hi"})", false, "Command ECHO_TEXT not found"},
                      CallCase{"", R"({})", false, "Command  not found"},
                      CallCase{"echo_tex", R"({"text":"hi"})", false, "Command echo_tex not found"},
                      CallCase{"echo_text ", R"({"text":"hi"})", false, "Command echo_text  not found"},
                      CallCase{"plugin:store|get", R"({})", false, "Command plugin:store|get not found"}));

// Bodies of [] and null count as having no keys, and extra keys are ignored. A wrong kind of JSON
// value is an "invalid type", while the right kind outside the range is an "invalid value":
// 9223372036854775807 is the largest i64 and passes, one more fails. Whole numbers are accepted
// for f32, but 2.0 is refused for usize. For an optional, a missing key and null both give an
// empty value, while a value of the wrong type is still an error.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DispatchCases,
    ::testing::Values(
        CallCase{"echo_text", R"({})", false, missing("text", "echo_text")},
        CallCase{"echo_text", R"([])", false, missing("text", "echo_text")},
        CallCase{"echo_text", R"(null)", false, missing("text", "echo_text")},
        CallCase{"echo_text", R"({"text":"hi","extra":[1,2]})", true, "hi"},
        CallCase{"echo_text", R"({"text":5})", false,
                 args_error("text", "echo_text", "invalid type: integer `5`, expected a string")},
        CallCase{"echo_text", R"({"text":null})", false,
                 args_error("text", "echo_text", "invalid type: null, expected a string")},
        // Keys travel in camelCase; the snake_case spelling is not the key.
        CallCase{"join_two", R"({"providerId":"openai","baseUrl":"https://x"})", true, "openai|https://x"},
        CallCase{"join_two", R"({"provider_id":"openai","baseUrl":"https://x"})", false,
                 missing("providerId", "join_two")},
        // The first failing argument in declaration order is the one reported.
        CallCase{"join_two", R"({})", false, missing("providerId", "join_two")},
        CallCase{"echo_bool", R"({"enabled":true})", true, true},
        CallCase{"echo_bool", R"({"enabled":1})", false,
                 args_error("enabled", "echo_bool", "invalid type: integer `1`, expected a boolean")},
        CallCase{"echo_bool", R"({"enabled":"true"})", false,
                 args_error("enabled", "echo_bool", "invalid type: string \"true\", expected a boolean")},
        CallCase{"echo_f32", R"({"volume":0.5})", true, 0.5},
        CallCase{"echo_f32", R"({"volume":1})", true, 1.0},
        CallCase{"echo_f32", R"({"volume":true})", false,
                 args_error("volume", "echo_f32", "invalid type: boolean `true`, expected f32")},
        CallCase{"echo_f32", R"({"volume":1e300})", false,
                 args_error("volume", "echo_f32", "invalid value: floating point `1e300`, expected f32")},
        CallCase{"echo_f64", R"({"threshold":1e300})", true, 1e300},
        CallCase{"echo_f64", R"({"threshold":"0.2"})", false,
                 args_error("threshold", "echo_f64", "invalid type: string \"0.2\", expected f64")},
        CallCase{"echo_i64", R"({"id":-42})", true, -42},
        CallCase{"echo_i64", R"({"id":9223372036854775807})", true, 9223372036854775807LL},
        CallCase{"echo_i64", R"({"id":9223372036854775808})", false,
                 args_error("id", "echo_i64", "invalid value: integer `9223372036854775808`, expected i64")},
        CallCase{"echo_i64", R"({"id":1.5})", false,
                 args_error("id", "echo_i64", "invalid type: floating point `1.5`, expected i64")},
        CallCase{"echo_usize", R"({"limit":5})", true, 5},
        CallCase{"echo_usize", R"({"limit":-1})", false,
                 args_error("limit", "echo_usize", "invalid value: integer `-1`, expected usize")},
        CallCase{"echo_usize", R"({"limit":2.0})", false,
                 args_error("limit", "echo_usize", "invalid type: floating point `2.0`, expected usize")},
        CallCase{"echo_list", R"({"words":["a","b"]})", true, Json::array({"a", "b"})},
        CallCase{"echo_list", R"({"words":[]})", true, Json::array()},
        CallCase{"echo_list", R"({"words":"a"})", false,
                 args_error("words", "echo_list", "invalid type: string \"a\", expected a sequence")},
        CallCase{"echo_list", R"({"words":["a",1]})", false,
                 args_error("words", "echo_list", "invalid type: integer `1`, expected a string")},
        CallCase{"echo_optional", R"({})", true, nullptr},
        CallCase{"echo_optional", R"({"path":null})", true, nullptr},
        CallCase{"echo_optional", R"({"path":"/tmp/x.sh"})", true, "/tmp/x.sh"},
        CallCase{"echo_optional", R"({"path":3})", false,
                 args_error("path", "echo_optional", "invalid type: integer `3`, expected a string")},
        CallCase{"echo_point", R"({"point":{"x":1,"y":2}})", true, Json{{"x", 1}, {"y", 2}}},
        CallCase{"echo_point", R"({"point":{"x":1}})", false, args_error("point", "echo_point", "key 'y' not found")}));

// Both a void body and an empty Result send null. The no_arguments row gets 1 although bump runs
// before it, because each row has its own counter.
INSTANTIATE_TEST_SUITE_P(
    Results, DispatchCases,
    ::testing::Values(CallCase{"value_or_error", R"({"fail":false})", true, "done"},
                      CallCase{"value_or_error", R"({"fail":true})", false, "Failed to do it: disk full"},
                      CallCase{"nothing_or_error", R"({"fail":false})", true, nullptr},
                      CallCase{"nothing_or_error", R"({"fail":true})", false, "nope"},
                      CallCase{"bump", R"({"by":2})", true, nullptr},
                      CallCase{"no_arguments", R"({"ignored":true})", true, 1}));

TEST_F(DispatcherTest, BytesPayloadIsAnArgumentErrorUnlessNothingIsRead) {
    std::vector<std::uint8_t> bytes{1, 2, 3};
    auto reply = call_body("echo_text", bytes);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, args_error("text", "echo_text",
                                      "command echo_text expected a value for key text but the IPC call used a "
                                      "bytes payload"));
    // An optional tolerates a missing key only in a JSON body. Bytes have no keys to look in, so
    // the argument fails here too.
    auto optional = call_body("echo_optional", bytes);
    EXPECT_FALSE(optional.ok);
    EXPECT_THAT(optional.value.get<std::string>(), ::testing::HasSubstr("bytes payload"));
    // Nothing is read from the payload, so the call succeeds. The reply of 1 also shows that this
    // was the first body to touch the counter.
    EXPECT_EQ(call_body("no_arguments", bytes).value, 1);
}

// Covers three ways to fail before the body: a wrong type, a missing key and an unknown name. The
// final good call proves that the counter would have moved had any of them run.
TEST_F(DispatcherTest, FailedCallRunsNoBody) {
    EXPECT_FALSE(call("bump", R"({"by":"two"})").ok);
    EXPECT_FALSE(call("bump", R"({})").ok);
    EXPECT_FALSE(call("Bump", R"({"by":1})").ok);
    EXPECT_EQ(counter->value, 0);
    EXPECT_TRUE(call("bump", R"({"by":3})").ok);
    EXPECT_EQ(counter->value, 3);
}

TEST_F(DispatcherTest, MissingManagerIsReportedByItsParameterName) {
    // The table declares the parameter as history_manager; the message gives it in camelCase, as
    // it does for argument keys.
    const std::string expected =
        "state not managed for field `historyManager` on command `history_count`. You must call `.manage()` "
        "before using this command";
    auto reply = call("history_count", R"({})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, expected);

    // Arguments are read before managers; with good arguments the manager error stops the body.
    EXPECT_EQ(call("delete_entry", R"({})").value, missing("id", "delete_entry"));
    // The id is now valid, so the failure moves on from the argument to the manager.
    EXPECT_EQ(call("delete_entry", R"({"id":1})").value,
              "state not managed for field `historyManager` on command `delete_entry`. You must call `.manage()` "
              "before using this command");
    // delete_entry adds 1 whenever its body runs, so 0 confirms that neither failed call reached
    // it.
    EXPECT_EQ(counter->value, 0);

    // Managers are looked up per call: adding one now changes the outcome of the very next call,
    // with the same table and handler.
    shell.manage(std::make_shared<FakeHistoryManager>());
    EXPECT_EQ(call("history_count", R"({})").value, 3);
    EXPECT_TRUE(call("delete_entry", R"({"id":1})").ok);
    EXPECT_EQ(counter->value, 1);
}

TEST_F(DispatcherTest, SynchronousCommandsReplyInsideTheCallOnTheDeliveringThread) {
    auto future = shell.invoke_from_page("main", "on_main_sync", Json::object());
    // A zero wait only polls. Finding the reply ready means it was produced before
    // invoke_from_page returned.
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(future.get().value, true);
}

TEST_F(DispatcherTest, AsynchronousCommandsReplyFromAWorker) {
    // Runs the same body as on_main_sync, which answers true; false here means it ran off the main
    // thread.
    EXPECT_EQ(call("on_main_async", R"({})").value, false);
    EXPECT_EQ(call("echo_text_async", R"({"text":"later"})").value, "later");
    // Argument and manager errors of an asynchronous command come from the worker as well.
    EXPECT_EQ(call("echo_text_async", R"({})").value, missing("text", "echo_text_async"));
    EXPECT_EQ(call("history_count_async", R"({})").value,
              "state not managed for field `historyManager` on command `history_count_async`. You must call "
              "`.manage()` before using this command");
}

// Both calls must be sent before either future is waited on. Waiting for the first one before
// sending the second would leave it alone until it gave up.
TEST_F(DispatcherTest, TwoAsynchronousCallsRunSideBySide) {
    shell.manage(std::make_shared<Rendezvous>());
    auto first = shell.invoke_from_page("main", "meet", Json{{"modelId", "small"}});
    auto second = shell.invoke_from_page("main", "meet", Json{{"modelId", "base"}});
    // Ten seconds exceeds the five that a body waits, so calls that do not overlap still deliver
    // their "ran alone" text for the checks below.
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    auto a = first.get(), b = second.get();
    EXPECT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, "small");
    EXPECT_TRUE(b.ok) << b.value;
    EXPECT_EQ(b.value, "base");
}

TEST(CommandDescriptions, FollowTheBodySignature) {
    auto registry = test_table().describe();
    ASSERT_EQ(registry.size(), test_table().commands().size());
    // Returns a copy. An unknown name records a failure and yields a default description, so the
    // remaining rows are still checked.
    auto find = [&](const std::string& name) {
        for (auto& d : registry)
            if (d.name == name) return d;
        ADD_FAILURE() << name;
        return CommandDescription{};
    };
    struct Expected {
        std::string name;
        std::vector<ArgumentDescription> arguments;
        ResultKind kind;
        std::string result;
        bool async;
    };
    // Argument names stay in snake_case here, although the keys on the wire are camelCase. A void
    // body and a Result<void> both have the result type "null" and differ only in kind: None for
    // bump, ValueOrError for delete_entry.
    const std::vector<Expected> expected = {
        {"echo_text", {{"text", "string"}}, ResultKind::Plain, "string", false},
        {"echo_f32", {{"volume", "f32"}}, ResultKind::Plain, "f32", false},
        {"echo_list", {{"words", "list<string>"}}, ResultKind::Plain, "list<string>", false},
        {"echo_optional", {{"path", "optional<string>"}}, ResultKind::Plain, "optional<string>", false},
        {"echo_point", {{"point", "Point"}}, ResultKind::Plain, "Point", false},
        {"join_two", {{"provider_id", "string"}, {"base_url", "string"}}, ResultKind::Plain, "string", false},
        {"value_or_error", {{"fail", "boolean"}}, ResultKind::ValueOrError, "string", false},
        {"nothing_or_error", {{"fail", "boolean"}}, ResultKind::ValueOrError, "null", false},
        // Neither the application handle nor a manager is an argument.
        {"bump", {{"by", "i64"}}, ResultKind::None, "null", false},
        {"delete_entry", {{"id", "i64"}}, ResultKind::ValueOrError, "null", false},
        {"echo_usize", {{"limit", "usize"}}, ResultKind::Plain, "usize", false},
        {"history_count_async", {}, ResultKind::ValueOrError, "i64", true},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        auto d = find(e.name);
        EXPECT_EQ(d.arguments, e.arguments);
        EXPECT_EQ(d.result_kind, e.kind);
        EXPECT_EQ(d.result_type, e.result);
        EXPECT_EQ(d.asynchronous, e.async);
    }
    // Documentation is kept verbatim, including the leading spaces and the line break.
    EXPECT_EQ(find("nothing_or_error").documentation, " Does nothing.\n Or fails.");
    EXPECT_EQ(find("echo_text").documentation, "");
    // Registry order is table order.
    EXPECT_EQ(registry.front().name, "echo_text");
    EXPECT_EQ(registry.back().name, "meet");
}

// ---- the program's own table

TEST(CommandRegistry, NamesAreUniqueSnakeCaseInTableOrder) {
    auto registry = build_command_registry();
    // Stops here on an empty registry, since the loop below would otherwise pass without checking
    // anything.
    ASSERT_FALSE(registry.empty());
    std::set<std::string> seen;
    // Lowercase groups joined by single underscores, starting with a letter. get_app_dir_path
    // matches, while getApp, _get and get__app do not, because regex_match has to cover the whole
    // name.
    const std::regex snake("[a-z][a-z0-9]*(_[a-z0-9]+)*");
    for (const auto& d : registry) {
        // insert reports false in second when the name is already in the set.
        EXPECT_TRUE(seen.insert(d.name).second) << "declared twice: " << d.name;
        EXPECT_TRUE(std::regex_match(d.name, snake)) << d.name;
        for (const auto& a : d.arguments) EXPECT_TRUE(std::regex_match(a.name, snake)) << d.name << " " << a.name;
    }
    std::vector<std::string> names;
    for (const auto& d : registry) names.push_back(d.name);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"get_app_dir_path", "get_log_dir_path"}));
    auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("get_app_dir_path"), at("get_log_dir_path"));
    for (const auto& name : {"get_app_dir_path", "get_log_dir_path"}) {
        const auto& d = registry[at(name)];
        EXPECT_TRUE(d.arguments.empty());
        EXPECT_EQ(d.result_kind, ResultKind::ValueOrError);
        EXPECT_EQ(d.result_type, "string");
        EXPECT_FALSE(d.asynchronous);
        EXPECT_EQ(d.documentation, "");
    }
}

// The shell is left to each test, because the directories it is constructed with are what the
// tests vary.
class AppCommandsTest : public ::testing::Test {
protected:
    InvokeReply call(shell::HeadlessShell& app, const std::string& command) {
        // Tests call this repeatedly on one shell, so the window is built only the first time.
        if (!app.get_window("main")) {
            EXPECT_TRUE(app.build_window(main_window()).ok());
        }
        // Captures the shell by reference, so the handler must not be used after the test's local
        // shell is gone.
        app.set_invoke_handler([&app](shell::Invoke& invoke) { return invoke_dispatcher(app, invoke); });
        return app.invoke_from_page("main", command, Json::object()).get();
    }
    testing::TempDir tmp;
};

// The log directory lies inside the data directory, so the single exists() check after both calls
// covers the two of them.
TEST_F(AppCommandsTest, ReportTheShellsDirectoriesWithoutCreatingThem) {
    shell::HeadlessShell app(shell::AppConfig{}, {tmp / "data", tmp / "data" / "logs", tmp / "res"});
    auto data = call(app, "get_app_dir_path");
    EXPECT_TRUE(data.ok);
    EXPECT_EQ(data.value, (tmp / "data").string());
    auto logs = call(app, "get_log_dir_path");
    EXPECT_TRUE(logs.ok);
    EXPECT_EQ(logs.value, (tmp / "data" / "logs").string());
    EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
    EXPECT_EQ(call(app, "Get_app_dir_path").value, "Command Get_app_dir_path not found");
}

// With empty directories the shell has no path to give. Each command puts its own prefix before
// the shared "unknown path", which tells the two failures apart.
TEST_F(AppCommandsTest, UnknownHomeIsReportedWithTheCommandsContext) {
    shell::HeadlessShell app(shell::AppConfig{}, {});
    auto data = call(app, "get_app_dir_path");
    EXPECT_FALSE(data.ok);
    EXPECT_EQ(data.value, "Failed to get app data directory: unknown path");
    auto logs = call(app, "get_log_dir_path");
    EXPECT_FALSE(logs.ok);
    EXPECT_EQ(logs.value, "Failed to get log directory: unknown path");
}

TEST_F(AppCommandsTest, PathsThatAreNotUtf8AreSentWithReplacementCharacters) {
    // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte sequence that is cut off by the end
    // of the name. Each becomes one U+FFFD, encoded as EF BF BD, which keeps the reply a valid
    // JSON string.
    shell::HeadlessShell app(shell::AppConfig{}, {tmp / "d\xFFta", tmp / "l\xC3", tmp / "res"});
    EXPECT_EQ(call(app, "get_app_dir_path").value, tmp.path().string() + "/d\xEF\xBF\xBDta");
    EXPECT_EQ(call(app, "get_log_dir_path").value, tmp.path().string() + "/l\xEF\xBF\xBD");
}

// ---- text conversions

TEST(CommandText, RefusalTextsDescribeTheValue) {
    // Sequences and maps are named by kind alone, without their contents; scalars are quoted with
    // their value.
    EXPECT_EQ(invalid_type(Json::array(), "a string"), "invalid type: sequence, expected a string");
    EXPECT_EQ(invalid_type(Json::object(), "i64"), "invalid type: map, expected i64");
    EXPECT_EQ(invalid_value(Json(0), "1-5"), "invalid value: integer `0`, expected 1-5");
    // The wording follows the number of choices: one stands alone, two are joined by "or", and
    // three or more are listed after "one of".
    EXPECT_EQ(unknown_variant("loud", {"trace"}), "unknown variant `loud`, expected `trace`");
    EXPECT_EQ(unknown_variant("loud", {"a", "b"}), "unknown variant `loud`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant("loud", {"trace", "debug", "info"}),
              "unknown variant `loud`, expected one of `trace`, `debug`, `info`");
}

TEST(CommandText, CamelCaseOfSnakeCaseNames) {
    // Each underscore is dropped and the letter after it is capitalized: base_url becomes baseUrl.
    // Names without underscores and the empty name come back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"id", "id"},
        {"shortcut_type", "shortcutType"},
        {"base_url", "baseUrl"},
        {"start_gruvo_keys_recording", "startGruvoKeysRecording"},
        {"history_manager", "historyManager"},
        {"", ""},
    };
    for (const auto& [snake, camel] : cases) EXPECT_EQ(to_camel_case(snake), camel) << snake;
}

}  // namespace
}  // namespace sorvi::commands
