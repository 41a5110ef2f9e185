// The desktop shell against a real X server (the test environment's Xvfb): pages served from the
// embedded bundle, the page bridge both ways, the navigation lock and main-thread marshalling.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_shell.hpp"
#include "support/gtk_page.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using sorvi::shell::AppConfig;
using sorvi::shell::AppHandle;
using sorvi::shell::Invoke;
using sorvi::shell::Json;
using sorvi::shell::RunEvent;
using sorvi::shell::RunEventKind;
using sorvi::shell::RunHooks;
using sorvi::shell::WindowConfig;
using sorvi::shell::WindowEvent;
using sorvi::shell::WindowEventKind;
using sorvi::shell::gtk::GtkShell;

// An upper bound, not a delay: the waits that use it end as soon as their condition holds, so a
// long value costs time only when a test is failing.
constexpr auto kTimeout = 20s;

using sorvi::test::page_ready;
using sorvi::test::pump_for;
using sorvi::test::run_js;
using sorvi::test::ScriptResult;

// Supplies the default limit so that callers can leave it out. The result has to be checked,
// because running out of time shows up only as false.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout) {
    return sorvi::test::pump_until(done, timeout);
}

AppConfig test_config() { return AppConfig{}; }

// The pages the shell serves in these tests: a main page whose button calls one command, and an
// empty overlay page. Kept apart from the real front end, whose pages make calls of their own.
const std::vector<sorvi::shell::EmbeddedAsset>& fixture_pages() {
    // SetUp hands the shell the address of this vector, so it must outlive each shell. A
    // function-local static is built once and stays until the process ends.
    static const std::vector<sorvi::shell::EmbeddedAsset> pages = {
        {"/index.html",
         "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sorvi</title></head>"
         "<body><h1>Sorvi</h1><button id=\"show-data-dir\">Show data folder</button>"
         "<code id=\"data-dir\"></code><script src=\"/bridge-demo.js\"></script></body></html>"},
        {"/bridge-demo.js",
         "document.getElementById('show-data-dir').addEventListener('click', async () => {\n"
         "  const out = document.getElementById('data-dir');\n"
         "  try { out.textContent = await window.__SORVI__.invoke('get_app_dir_path', {}); }\n"
         "  catch (e) { out.textContent = 'Error: ' + e; }\n"
         "});\n"},
        {"/src/overlay/index.html",
         "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sorvi overlay</title></head>"
         "<body style=\"margin:0;background:transparent\"></body></html>"},
    };
    return pages;
}

// The default url "/" brings up the main page from fixture_pages(). Fields not set here keep the
// defaults of WindowConfig, and tests change single fields on the returned copy.
WindowConfig window_config(std::string label, std::string url = "/") {
    WindowConfig config;
    config.label = std::move(label);
    config.url = std::move(url);
    config.title = "Sorvi";
    return config;
}

class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp and keeps the test body from running, so the body never meets
        // a null shell_. TearDown still runs, and resetting an empty pointer does nothing.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test environment (no DISPLAY)";
        shell_ = std::make_unique<GtkShell>(test_config(), sorvi::shell::DesktopShellOptions{.assets = &fixture_pages()});
        ASSERT_TRUE(shell_->display_available()) << shell_->display_error();
        // Replaces the opening of outside addresses with a recording in opened_, so the navigation
        // test can compare the exact list and no browser is started.
        shell_->set_url_opener([this](const std::string& url) { opened_.push_back(url); });
    }
    void TearDown() override {
        // The shell goes first and the main loop is pumped afterwards, because the teardown work
        // that WebKit queues needs a running loop to finish.
        shell_.reset();
        pump_for(50ms);  // let WebKit finish tearing the views down
    }

    // Builds a window and waits until its page has loaded.
    WebKitWebView* open(const WindowConfig& config) {
        // Returns null only when the window could not be built. A page that fails to load is
        // recorded as a failure, but the view is still returned, so callers check for null and
        // then go on. The EXPECT forms are needed because ASSERT works only in functions that
        // return void. The pointer is borrowed from the shell and must not be used once the window
        // is closed.
        auto window = shell_->build_window(config);
        EXPECT_TRUE(window) << (window ? "" : window.error());
        if (!window) return nullptr;
        WebKitWebView* view = shell_->web_view(config.label);
        EXPECT_TRUE(pump_until([&] { return page_ready(view); })) << "page of " << config.label << " did not load";
        return view;
    }
    WebKitWebView* open_main() { return open(window_config("main")); }

    std::unique_ptr<GtkShell> shell_;
    std::vector<std::string> opened_;
};

// Checks both halves of what a page needs: the document came from the fixture bundle, and the
// bridge object was there with its two functions.
TEST_F(GtkShellTest, ServesTheEmbeddedPageWithTheBridge) {
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(webkit_web_view_get_uri(view), "app://localhost/");
    auto page = run_js(view,
                       "return [document.title, !!document.getElementById('show-data-dir'),"
                       " typeof window.__SORVI__.invoke, typeof window.__SORVI__.listen];");
    ASSERT_TRUE(page.ok) << page.error;
    EXPECT_EQ(page.value, Json::array({"Sorvi", true, "function", "function"}));
}

TEST_F(GtkShellTest, ServesAssetsByPathWithTheirTypes) {
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);
    // The type is compared without its parameters: the script cuts the header at the first
    // semicolon, so "text/html; charset=utf-8" counts as "text/html".
    struct Case {
        std::string path;
        int status;
        std::string type;
    };
    // "/src/overlay/" shows that a directory path is answered with its index page. In the last
    // case the URL parser also treats "%2e%2e" as "..", so the request becomes "/etc/passwd"; the
    // bundle has no such entry, hence 404 rather than a file from disk.
    const Case cases[] = {
        {"/index.html", 200, "text/html"},
        {"/bridge-demo.js", 200, "text/javascript"},
        {"/src/overlay/index.html", 200, "text/html"},
        {"/src/overlay/", 200, "text/html"},
        {"/missing.js", 404, "text/plain"},
        {"/src/../index.html", 200, "text/html"},  // normalised by the page's URL parser, still inside
        {"/%2e%2e/%2e%2e/etc/passwd", 404, "text/plain"},
    };
    for (const auto& c : cases) {
        // The fetch runs inside the loaded page, so the request passes through the page's own URL
        // parsing and origin before it reaches the shell. A missing asset gives a normal response
        // with status 404, not a failed fetch.
        auto r = run_js(view, "const r = await fetch('" + c.path +
                                  "'); return [r.status, (r.headers.get('content-type') || '').split(';')[0]];");
        ASSERT_TRUE(r.ok) << c.path << ": " << r.error;
        EXPECT_EQ(r.value, Json::array({c.status, c.type})) << c.path;
    }
}

TEST_F(GtkShellTest, PageCallsReachTheHandlerAndGetTheReply) {
    // Handlers run on the command thread; the test reads what they saw on the main thread.
    std::mutex mutex;
    // Written by the handler on the command thread and read by the test on the main thread, so
    // both sides take the mutex.
    std::vector<Invoke> seen;
    // Returning true means that the handler has taken the call, whether it answers at once,
    // answers later from another thread, or rejects. The page's promise settles through the
    // resolver, not through this return value.
    shell_->set_invoke_handler([&](Invoke& invoke) {
        if (invoke.command == "get_app_dir_path") {
            std::lock_guard lock(mutex);
            seen.push_back(invoke);
            invoke.resolver.resolve("/data/com.zarn.sorvi");
            return true;
        }
        if (invoke.command == "echo_later") {
            // Replies from a worker thread are carried to the main thread.
            auto resolver = invoke.resolver;
            // std::get throws if the body holds bytes instead of JSON. That cannot happen here, as
            // the test passes only plain objects to echo_later.
            Json body = std::get<Json>(invoke.body);
            // The resolver and the body are captured by value, so the worker does not depend on
            // the Invoke, which the handler has only by reference.
            shell_->spawn([resolver, body] { resolver.resolve(body); });
            return true;
        }
        if (invoke.command == "fail") {
            invoke.resolver.reject("Model not found: \"x\"\u2028</script>");
            return true;
        }
        return false;
    });
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);

    auto r = run_js(view, "return await window.__SORVI__.invoke('get_app_dir_path', {a: 1});");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "/data/com.zarn.sorvi");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].window_label, "main");
        // The argument object arrives as the body itself, with no wrapper around it: {a: 1} in the
        // page is {"a": 1} here.
        EXPECT_EQ(std::get<Json>(seen[0].body), Json({{"a", 1}}));
    }

    // Awkward texts survive the trip into the page's script unchanged.
    const Json tricky = {{"text", "quote \" back \\ line\u2028para\u2029 </script> ünï 😀"}, {"n", {1, 2.5, nullptr}}};
    // The dumped JSON is pasted into the script as source, where it reads as an object literal.
    // The same text then crosses again as a message and once more in the reply, so an escaping
    // error in any of these steps changes the result.
    r = run_js(view, "return await window.__SORVI__.invoke('echo_later', " + tricky.dump() + ");");
    ASSERT_TRUE(r.ok) << r.error;
    // Values read back from the page through WebKit's script results may list keys in another
    // order; what is compared here is the content.
    EXPECT_EQ(nlohmann::json::parse(r.value.dump()), nlohmann::json::parse(tricky.dump()));

    // Here invoke gets no argument object at all, which must also work. The rejection value is the
    // bare message, so joining it to a string adds nothing but the "rejected: " prefix.
    r = run_js(view,
               "try { await window.__SORVI__.invoke('fail'); return 'resolved'; }"
               " catch (e) { return 'rejected: ' + e; }");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "rejected: Model not found: \"x\"\u2028</script>");

    // Concurrent calls settle their own promises.
    r = run_js(view,
               "return await Promise.all([1, 2, 3].map(n => window.__SORVI__.invoke('echo_later', {n})));");
    ASSERT_TRUE(r.ok) << r.error;
    // Promise.all keeps the order of its inputs, so the workers may reply in any order. A reply
    // matched to the wrong call would show up as a wrong n at some position.
    EXPECT_EQ(r.value, Json::parse(R"([{"n":1},{"n":2},{"n":3}])"));
}

// Call ids begin again in a reloaded page, so an id alone does not identify a call. The test keeps
// the resolver of the old page's call, lets the new page make a call with the same id, and then
// answers both.
TEST_F(GtkShellTest, LateRepliesNeverSettleAnotherDocumentsCalls) {
    std::mutex mutex;
    std::vector<sorvi::shell::InvokeResolver> parked;
    auto parked_count = [&] {
        std::lock_guard lock(mutex);
        return parked.size();
    };
    // Keeps the resolver and answers nothing, which leaves the page's promise pending until the
    // test resolves it.
    shell_->set_invoke_handler([&](Invoke& invoke) {
        std::lock_guard lock(mutex);
        parked.push_back(invoke.resolver);
        return true;
    });
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);
    // The script does not await the promise. It returns true at once, and the reply, when it
    // comes, is left in window.result for later scripts to read.
    const std::string call = "window.result = 'pending'; window.__SORVI__.invoke('slow', {})"
                             ".then(v => window.result = v); return true;";
    ASSERT_TRUE(run_js(view, call).ok);
    ASSERT_TRUE(pump_until([&] { return parked_count() == 1; }));

    // The page reloads; its first call has the same id as the old page's first call.
    webkit_web_view_reload(view);
    // page_ready alone could still be describing the old document just after the reload. The
    // missing window.result proves that the new one is in place, since the old one had set it to
    // 'pending'.
    ASSERT_TRUE(pump_until([&] { return page_ready(view) && run_js(view, "return !window.result;").value == true; }));
    ASSERT_TRUE(run_js(view, call).ok);
    ASSERT_TRUE(pump_until([&] { return parked_count() == 2; }));

    // If replies were matched by id only, this would turn the new page's result into "stale".
    // There is no event to wait for when nothing should happen, so the loop runs for a fixed time
    // before the check.
    parked[0].resolve("stale");
    pump_for(200ms);
    EXPECT_EQ(run_js(view, "return window.result;").value, "pending");
    // The new page's call must still be open after the stale reply: ignoring that reply may not
    // use up the pending entry with the same id.
    parked[1].resolve("fresh");
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.result;").value == "fresh"; }));
}

// Covers the two ways in which a resolver can outlive its target: the window closes while the
// shell lives, and the shell itself is destroyed. There is no value to compare; the test passes if
// the late replies do no harm.
TEST_F(GtkShellTest, RepliesAfterTheWindowOrTheShellIsGoneAreDropped) {
    std::mutex mutex;
    std::vector<sorvi::shell::InvokeResolver> parked;
    auto parked_count = [&] {
        std::lock_guard lock(mutex);
        return parked.size();
    };
    shell_->set_invoke_handler([&](Invoke& invoke) {
        std::lock_guard lock(mutex);
        parked.push_back(invoke.resolver);
        return true;
    });
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);
    // Two calls are parked so that each of the two cases has a resolver that has not been answered
    // yet.
    ASSERT_TRUE(run_js(view, "window.__SORVI__.invoke('a', {}); window.__SORVI__.invoke('b', {}); return true;").ok);
    ASSERT_TRUE(pump_until([&] { return parked_count() == 2; }));

    ASSERT_TRUE(shell_->get_window("main")->close());
    parked[0].resolve("to a closed window");
    pump_for(100ms);
    // Destroys the shell in the middle of the test. TearDown resets the pointer again, which is
    // harmless because it is already null.
    shell_.reset();
    parked[1].resolve("to a shell that is gone");
    // A second answer on the same resolver, again with no shell behind it, must be dropped like
    // the first.
    parked[1].reject("twice");
    pump_for(100ms);
}

// No handler is installed here, so the answer comes from the shell itself. The page gets the error
// as a plain string, which is why the script can return e directly.
TEST_F(GtkShellTest, UnknownCommandIsRejected) {
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);
    auto r = run_js(view,
                    "try { await window.__SORVI__.invoke('nope', {}); return 'resolved'; }"
                    " catch (e) { return e; }");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "Command nope not found");
}

TEST_F(GtkShellTest, BinaryPayloadArrivesAsBytes) {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> received;
    shell_->set_invoke_handler([&](Invoke& invoke) {
        // get_if gives null when the body is JSON. The handler then declines the call, and the
        // page would see a rejection instead of a size.
        auto* bytes = std::get_if<std::vector<std::uint8_t>>(&invoke.body);
        if (!bytes) return false;
        std::lock_guard lock(mutex);
        received.push_back(*bytes);
        invoke.resolver.resolve(bytes->size());
        return true;
    });
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);
    // The same three bytes are sent once as a typed array and once as its ArrayBuffer. The third
    // call sends a view of elements 1 and 2 of [9, 8, 7, 6], so [8, 7] must arrive; a bridge that
    // sent the underlying buffer would deliver four bytes.
    auto r = run_js(view,
                    "const whole = new Uint8Array([0, 1, 255]);"
                    "const part = new Uint8Array([9, 8, 7, 6]).subarray(1, 3);"
                    "return [await window.__SORVI__.invoke('upload', whole),"
                    "        await window.__SORVI__.invoke('upload', whole.buffer),"
                    "        await window.__SORVI__.invoke('upload', part)];");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json::array({3, 3, 2}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], (std::vector<std::uint8_t>{0, 1, 255}));
    EXPECT_EQ(received[1], (std::vector<std::uint8_t>{0, 1, 255}));
    EXPECT_EQ(received[2], (std::vector<std::uint8_t>{8, 7}));
}

// The first call blocks inside the handler while three more are sent. This shows that calls are
// queued rather than run side by side, that their order is kept, and that a slow handler does not
// stall the main loop.
TEST_F(GtkShellTest, PageCallsRunOneAtATimeInArrivalOrderOffTheMainThread) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::vector<std::string> order;
    int running = 0, most_running = 0;
    std::atomic<bool> any_on_main{false};
    shell_->set_invoke_handler([&](Invoke& invoke) {
        // Written before the lock is taken, which is why this flag is atomic while the other
        // shared values rely on the mutex.
        if (shell_->on_main_thread()) any_on_main = true;
        std::unique_lock lock(mutex);
        order.push_back(invoke.command);
        // Counts the handlers that have entered and not yet left, and keeps the highest count. If
        // a second call started while the first was waiting, running would reach 2 and
        // most_running would keep it.
        most_running = std::max(most_running, ++running);
        // The wait releases the mutex, so other handlers could enter if the shell let them, and
        // the test can read order meanwhile. The time limit keeps the command thread from staying
        // blocked if the test stops before it sets released.
        if (invoke.command == "block") released_cv.wait_for(lock, kTimeout, [&] { return released; });
        --running;
        invoke.resolver.resolve(invoke.command);
        return true;
    });
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);
    // The loop issues all four calls without awaiting any of them, and each reply is appended to
    // window.done, which therefore records the order of completion.
    ASSERT_TRUE(run_js(view,
                       "window.done = []; for (const c of ['block', 'a', 'b', 'c'])"
                       " window.__SORVI__.invoke(c, {}).then(v => window.done.push(v)); return true;")
                    .ok);
    auto seen = [&] {
        std::lock_guard lock(mutex);
        return order;
    };
    // From here on the "block" call is known to be inside the handler, so the checks that follow
    // really run while it waits.
    ASSERT_TRUE(pump_until([&] { return seen().size() == 1; }));

    // While a body blocks, the main thread goes on: its tasks and the page's scripts run.
    bool task_ran = false;
    ASSERT_TRUE(shell_->run_on_main_thread([&] { task_ran = true; }).ok());
    ASSERT_TRUE(pump_until([&] { return task_ran; }));
    EXPECT_EQ(run_js(view, "return window.done.length;").value, 0);
    // Checked after the main loop has run a task and a script, so "a", "b" and "c" have had time
    // to start if nothing held them back.
    EXPECT_EQ(seen(), std::vector<std::string>{"block"});

    {
        // The flag is changed under the mutex that the waiting handler uses, so the change cannot
        // fall between its test of the flag and its going to sleep.
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.done.length;").value == 4; }));
    EXPECT_EQ(run_js(view, "return window.done;").value, Json::array({"block", "a", "b", "c"}));
    EXPECT_EQ(seen(), (std::vector<std::string>{"block", "a", "b", "c"}));
    EXPECT_EQ(most_running, 1);
    EXPECT_FALSE(any_on_main);
}

// There are three ways to send an event, and they differ in who hears it: emit reaches both pages
// and the listener in C++, while emit_to and a window's own emit reach one page and not the C++
// listener.
TEST_F(GtkShellTest, EventsReachPageListenersUntilUnlistened) {
    WebKitWebView* main_view = open_main();
    WebKitWebView* other_view = open(window_config("recording_overlay", "src/overlay/index.html"));
    ASSERT_NE(main_view, nullptr);
    ASSERT_NE(other_view, nullptr);
    const std::string listen =
        "window.got = []; window.stop = window.__SORVI__.listen('mic-level', e => window.got.push(e));"
        " return true;";
    ASSERT_TRUE(run_js(main_view, listen).ok);
    ASSERT_TRUE(run_js(other_view, listen).ok);

    // Ends up with one entry although three events are delivered, because only the plain emit is
    // heard here.
    std::vector<Json> core_heard;
    shell_->listen("mic-level", [&](const Json& payload) { core_heard.push_back(payload); });
    shell_->emit("mic-level", Json::array({0.5, 1}));
    ASSERT_TRUE(shell_->emit_to("recording_overlay", "mic-level", "\u2028only overlay"));
    // An unknown label is reported as false and reaches nobody; the lists compared below contain
    // no trace of the payload 1.
    EXPECT_FALSE(shell_->emit_to("nowhere", "mic-level", 1));
    ASSERT_TRUE(shell_->get_window("main")->emit("mic-level", {{"only", "main"}}));

    auto got = [](WebKitWebView* view) { return run_js(view, "return window.got;").value; };
    // Each page should get the common event and its own. Waiting for both pages keeps the
    // comparison from running while an event is still on its way.
    ASSERT_TRUE(pump_until([&] { return got(main_view).size() == 2 && got(other_view).size() == 2; }));
    // Script results read back through WebKit may list keys in another order: compare content.
    auto content = [](const Json& value) { return nlohmann::json::parse(value.dump()); };
    EXPECT_EQ(content(got(main_view)), nlohmann::json::parse(R"([{"event":"mic-level","payload":[0.5,1]},
                                                             {"event":"mic-level","payload":{"only":"main"}}])"));
    EXPECT_EQ(content(got(other_view)), nlohmann::json::parse(R"([{"event":"mic-level","payload":[0.5,1]},
                                                              {"event":"mic-level","payload":"\u2028only overlay"}])"));
    EXPECT_EQ(core_heard, std::vector<Json>{Json::array({0.5, 1})});

    // listen returned a function that removes the listener, and the earlier script kept it in
    // window.stop.
    ASSERT_TRUE(run_js(main_view, "window.stop(); return true;").ok);
    shell_->emit("mic-level", 2);
    // The other page serves as the signal that the event has gone out. Without it, a count of 2 in
    // the main page could just mean that nothing has been delivered yet.
    ASSERT_TRUE(pump_until([&] { return got(other_view).size() == 3; }));
    EXPECT_EQ(got(main_view).size(), 2u);
}

TEST_F(GtkShellTest, PagesMayStartSoundAfterTheirPressHasPassed) {
    // The history player fetches a recording over the bridge before it plays it; by then the
    // press that asked for it no longer counts as the user's, so the policy must allow it anyway.
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);
    // Builds a silent WAV file in memory: 1600 frames of 16-bit mono make 3200 bytes after a
    // 44-byte header, which at 8000 frames a second is 0.2 seconds. The RIFF size field leaves out
    // its own first 8 bytes, hence 36 + 3200. When the policy forbids playback, play() rejects and
    // the name of that error becomes the result.
    auto played = run_js(view, R"(
        const frames = 1600, bytes = new ArrayBuffer(44 + frames * 2), v = new DataView(bytes);
        const text = (at, s) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
        text(0, 'RIFF'); v.setUint32(4, 36 + frames * 2, true); text(8, 'WAVEfmt ');
        v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
        v.setUint32(24, 8000, true); v.setUint32(28, 16000, true); v.setUint16(32, 2, true);
        v.setUint16(34, 16, true); text(36, 'data'); v.setUint32(40, frames * 2, true);
        const audio = new Audio(URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'})));
        try { await audio.play(); return 'played'; } catch (e) { return e.name; })");
    ASSERT_TRUE(played.ok) << played.error;
    EXPECT_EQ(played.value, "played");
}

// Web addresses are handed to the URL opener, whether the page navigates or asks for a new window.
// Other schemes are neither followed nor handed on. In all four cases the app's page must stay
// loaded.
TEST_F(GtkShellTest, NavigationAwayFromTheAppIsRefused) {
    std::atomic<int> calls{0};
    shell_->set_invoke_handler([&](Invoke& invoke) {
        ++calls;
        invoke.resolver.resolve("still here");
        return true;
    });
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);

    // The script returns before the navigation is decided, so the test waits for the opener to be
    // called instead of checking at once.
    ASSERT_TRUE(run_js(view, "location.href = 'https://example.com/'; return true;").ok);
    ASSERT_TRUE(pump_until([&] { return !opened_.empty(); }));
    // A link that asks for a new window.
    ASSERT_TRUE(run_js(view,
                       "const a = document.createElement('a'); a.href = 'http://example.org/x?a=1';"
                       " a.target = '_blank'; document.body.appendChild(a); a.click(); return true;")
                    .ok);
    ASSERT_TRUE(pump_until([&] { return opened_.size() == 2; }));
    ASSERT_TRUE(run_js(view, "location.href = 'file:///etc/passwd'; return true;").ok);
    ASSERT_TRUE(run_js(view, "location.href = 'data:text/html,<p>x</p>'; return true;").ok);
    // These two attempts should produce nothing that could be waited for, so the loop simply runs
    // long enough for a wrong reaction to appear.
    pump_for(300ms);

    EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/", "http://example.org/x?a=1"}));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "app://localhost/");
    // The address alone would not prove that the page still works. A call that goes to the handler
    // and back shows that its bridge has survived the refused navigations.
    auto r = run_js(view, "return await window.__SORVI__.invoke('ping', {});");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "still here");
    EXPECT_EQ(calls, 1);
}

// Tests two cases that must be kept apart: a view the shell did not build, which has no bridge
// even on the app's own page, and a view the shell did build that shows a foreign page, where the
// message channel exists but its messages are dropped.
TEST_F(GtkShellTest, MessagesFromPagesThatAreNotTheAppsAreIgnored) {
    sorvi::testing::LogCapture logs;
    std::atomic<int> calls{0};
    shell_->set_invoke_handler([&](Invoke& invoke) {
        ++calls;
        invoke.resolver.resolve(true);
        return true;
    });
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);

    // A view in the same web context that the shell does not own: the app's page loads in it,
    // but it has no channel to the shell.
    WebKitWebView* stranger = WEBKIT_WEB_VIEW(
        g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(view), nullptr)));
    // The address is the app's own, so what the check below finds missing depends on the view and
    // not on the page.
    webkit_web_view_load_uri(stranger, "app://localhost/");
    ASSERT_TRUE(pump_until([&] { return page_ready(stranger); }));
    auto r = run_js(stranger,
                    "return [typeof window.__SORVI__,"
                    " !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sorvi)];");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json::array({"undefined", false}));
    // Releases the reference that g_object_ref_sink took over from the new view. No container ever
    // held this view, so nothing else in the test owns it.
    g_object_unref(stranger);

    // The shell's own view showing foreign content (loaded behind the navigation lock's back, as
    // an error page would be): its messages are dropped.
    webkit_web_view_load_alternate_html(
        view,
        "<script>window.webkit.messageHandlers.sorvi.postMessage({id: 1, cmd: 'steal', args: {}});"
        "document.title = 'posted, bridge ' + typeof window.__SORVI__;</script>",
        "https://example.com/", nullptr);
    // The page sets its title only after postMessage has returned, so this prefix proves that the
    // message was really sent. The title may be null until the page has loaded, hence the check
    // before building a string from it.
    ASSERT_TRUE(pump_until([&] {
        const char* title = webkit_web_view_get_title(view);
        return title && std::string(title).rfind("posted", 0) == 0;
    }));
    EXPECT_STREQ(webkit_web_view_get_title(view), "posted, bridge undefined");
    // The message reaches the shell asynchronously. Waiting for the log line makes the zero in the
    // next check mean "refused" and not "not arrived yet".
    ASSERT_TRUE(pump_until([&] { return logs.contains("from a page that is not the app's"); }));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(logs.contains("https://example.com/"));
}

TEST_F(GtkShellTest, MalformedMessagesAreIgnored) {
    sorvi::testing::LogCapture logs;
    std::atomic<int> calls{0};
    shell_->set_invoke_handler([&](Invoke& invoke) {
        ++calls;
        invoke.resolver.resolve(true);
        return true;
    });
    WebKitWebView* view = open_main();
    ASSERT_NE(view, nullptr);
    // Each message breaks a different rule: not an object, no id, a negative id, a fractional id,
    // no command, and bytes given as a plain array of numbers. These calls go around invoke and
    // write to the raw channel, since only that way can a page send such shapes.
    ASSERT_TRUE(run_js(view,
                       "const h = window.webkit.messageHandlers.sorvi;"
                       "h.postMessage('text'); h.postMessage({cmd: 'x'}); h.postMessage({id: -1, cmd: 'x'});"
                       "h.postMessage({id: 1.5, cmd: 'x'}); h.postMessage({id: 2}); h.postMessage({id: 3, cmd: 'x',"
                       " bytes: [1, 2]}); return true;")
                    .ok);
    // One log entry for each of the six messages shows that all of them arrived and that none
    // passed as valid.
    ASSERT_TRUE(pump_until([&] { return logs.find("ignored a malformed bridge message").size() == 6; }));
    EXPECT_EQ(calls, 0);
}

TEST_F(GtkShellTest, WindowCallsFromOtherThreadsRunOnTheMainThread) {
    auto config = window_config("main");
    // Starting hidden gives show() below something to change. The state is read both from the GTK
    // widget and through the window handle, so the two are compared at each step.
    config.visible = false;
    auto built = shell_->build_window(config);
    ASSERT_TRUE(built);
    auto window = *built;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(shell_->web_view("main")));
    EXPECT_FALSE(gtk_widget_get_visible(toplevel));
    EXPECT_FALSE(window->is_visible());

    std::atomic<bool> worker_saw_visible{false};
    // The worker's window calls are carried out by the main thread, so they can finish only while
    // that thread runs its loop, as the wait after this block does. Blocking on the worker here
    // without pumping would leave both waiting.
    shell_->spawn([&] {
        EXPECT_FALSE(shell_->on_main_thread());
        ASSERT_TRUE(window->show());
        worker_saw_visible = window->is_visible();
    });
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(toplevel); }));
    EXPECT_TRUE(worker_saw_visible);
    EXPECT_TRUE(window->is_visible());

    // A default-constructed id stands for no thread, so it serves as the "not run yet" value in
    // the wait below.
    std::thread::id ran_on;
    shell_->spawn([&] { (void)shell_->run_on_main_thread([&] { ran_on = std::this_thread::get_id(); }); });
    ASSERT_TRUE(pump_until([&] { return ran_on != std::thread::id(); }));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(shell_->on_main_thread());

    // An ASSERT inside a lambda leaves only the lambda. The outcome is therefore checked again on
    // the test's own thread, through the widget.
    shell_->spawn([&] { ASSERT_TRUE(window->hide()); });
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(toplevel); }));
    EXPECT_FALSE(window->is_visible());
}

TEST_F(GtkShellTest, BuildsWindowsAsConfigured) {
    sorvi::testing::TempDir dir;
    auto config = window_config("main");
    config.title = "Sorvi settings";
    config.width = 800;
    config.height = 600;
    config.min_width = 680;
    config.min_height = 570;
    config.maximizable = false;
    config.visible = false;
    // A directory of its own gives this window separate website storage, and with it a web context
    // that differs from the overlay's.
    config.data_directory = dir / "webview";
    // The page must load although the window is never shown: open waits for it while visible is
    // false.
    ASSERT_TRUE(open(config));
    GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell_->web_view("main"))));
    EXPECT_STREQ(gtk_window_get_title(window), "Sorvi settings");
    int width = 0, height = 0;
    // Asks for the default size, which GTK keeps from the configuration. The actual size would
    // depend on the window being shown and laid out.
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(shell_->web_view("main"));
    EXPECT_EQ(std::string(webkit_website_data_manager_get_base_data_directory(data)), (dir / "webview").string());

    auto overlay = window_config("recording_overlay", "src/overlay/index.html");
    overlay.decorations = false;
    overlay.always_on_top = true;
    overlay.skip_taskbar = true;
    overlay.resizable = false;
    ASSERT_TRUE(open(overlay));
    GtkWindow* panel = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell_->web_view("recording_overlay"))));
    EXPECT_FALSE(gtk_window_get_decorated(panel));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(panel));
    EXPECT_FALSE(gtk_window_get_resizable(panel));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(panel)));
    // Without a data directory the overlay lives in the shell's default web context.
    EXPECT_NE(webkit_web_view_get_context(shell_->web_view("recording_overlay")),
              webkit_web_view_get_context(shell_->web_view("main")));

    // Labels identify windows, so a second window with the same label is refused. The failed
    // attempt must leave the existing windows alone, which the count of 2 confirms.
    auto again = shell_->build_window(window_config("main"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "a window with label `main` already exists");
    EXPECT_EQ(shell_->windows().size(), 2u);
}

// ---- the event loop: run(), its hooks and ending it.

struct Recorded {
    // Has no lock. A worker that wants to add a step must therefore hand it to the main thread, as
    // the "built" step below does.
    std::vector<std::string> steps;
};

// The hooks keep a reference to rec, so it must outlive the run() that uses them. Tests replace or
// wrap single hooks on the returned object before passing it on.
RunHooks recording_hooks(Recorded& rec) {
    RunHooks hooks;
    // Both the window and its label matter for the outcome: "main" is kept and hidden on a close
    // request, while a window with another label goes on to be destroyed.
    hooks.on_window_event = [&rec](AppHandle& app, const std::string& label, WindowEvent& event) {
        switch (event.kind) {
            case WindowEventKind::CloseRequested:
                rec.steps.push_back("close-requested " + label);
                // The shell leaves a kept window as it is: hiding it is the handler's choice.
                event.prevent_close = label == "main";
                if (event.prevent_close)
                    if (auto window = app.get_window(label)) (void)window->hide();
                break;
            case WindowEventKind::Destroyed: rec.steps.push_back("destroyed " + label); break;
            case WindowEventKind::ThemeChanged: rec.steps.push_back("theme " + label); break;
            // Adds no step, so the exact lists compared in the tests do not depend on when a
            // window gets or loses the focus.
            case WindowEventKind::Focused: break;
        }
    };
    hooks.on_run_event = [&rec](AppHandle&, RunEvent& event) {
        switch (event.kind) {
            case RunEventKind::Ready: rec.steps.push_back("ready"); break;
            case RunEventKind::ExitRequested: rec.steps.push_back("exit-requested"); break;
            case RunEventKind::Exit: rec.steps.push_back("exit"); break;
            case RunEventKind::Reopen: rec.steps.push_back("reopen"); break;
        }
    };
    return hooks;
}

// Ends the loop with an unusual code should a test hang, so it fails instead of blocking.
class Watchdog {
public:
    // Holds the shell by reference, so it must be destroyed first. As a local variable of the test
    // body it is gone before TearDown resets shell_.
    explicit Watchdog(GtkShell& shell)
        : thread_([this, &shell] {
              std::unique_lock lock(mutex_);
              // The predicate form returns false only if the time is up and done_ is still unset.
              // A finished test thus never causes a late exit, and a hanging one makes run()
              // return 99, which no test expects.
              if (!cv_.wait_for(lock, kTimeout, [this] { return done_; })) shell.exit(99);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so that the waiting thread cannot miss it; the join then ends at
            // once instead of waiting for the rest of the 20 seconds.
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Must stay the last member: the thread starts during construction and uses the mutex, the
    // condition variable and the flag, which are built in the order of declaration.
    std::thread thread_;
};

TEST_F(GtkShellTest, RunCallsSetupThenReadyAndEndsWithTheExitCode) {
    Recorded rec;
    auto hooks = recording_hooks(rec);
    hooks.setup = [&](AppHandle& app) -> sorvi::Status {
        rec.steps.push_back(std::string("setup on main ") + (app.on_main_thread() ? "yes" : "no"));
        // A worker builds a window (marshalled, waits for it) and then ends the app.
        app.spawn([&app, &rec] {
            // Setup occupies the main thread, so the worker's request to build waits until setup
            // has returned and the loop runs. That is why "ready" comes before "built" in the
            // expected list.
            auto built = app.build_window(window_config("second", "src/overlay/index.html"));
            (void)app.run_on_main_thread([&rec, ok = bool(built)] { rec.steps.push_back(ok ? "built" : "build failed"); });
            // Called after the "built" step has been queued for the main thread, so that step is
            // recorded before "exit-requested".
            app.exit(3);
        });
        return {};
    };
    Watchdog watchdog(*shell_);
    EXPECT_EQ(shell_->run(std::move(hooks)), 3);
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"setup on main yes", "ready", "built", "exit-requested", "exit"}));
    // Ending the loop does not close the windows: they stay registered until the shell is
    // destroyed.
    EXPECT_TRUE(shell_->get_window("second"));
}

TEST_F(GtkShellTest, PreventedExitKeepsTheLoopRunning) {
    Recorded rec;
    auto hooks = recording_hooks(rec);
    int requests = 0;
    hooks.on_run_event = [&](AppHandle& app, RunEvent& event) {
        if (event.kind != RunEventKind::ExitRequested) return;
        // True for the first request only. The request with code 4 is refused, and the handler
        // asks again with 5; the second passes, so run() returns 5 after two requests.
        event.prevent_exit = ++requests == 1;
        if (event.prevent_exit) app.exit(5);
    };
    // Asks to exit before the loop has begun, so the request has to be remembered until it does.
    hooks.setup = [](AppHandle& app) -> sorvi::Status {
        app.exit(4);
        return {};
    };
    Watchdog watchdog(*shell_);
    EXPECT_EQ(shell_->run(std::move(hooks)), 5);
    EXPECT_EQ(requests, 2);
}

TEST_F(GtkShellTest, SetupErrorEndsRunWithStatusOne) {
    sorvi::testing::LogCapture logs;
    RunHooks hooks;
    bool ready = false;
    hooks.setup = [](AppHandle&) -> sorvi::Status { return sorvi::err("no window"); };
    // The |= keeps an earlier true, so a Ready event would be noticed whatever other events
    // followed it.
    hooks.on_run_event = [&](AppHandle&, RunEvent& event) { ready |= event.kind == RunEventKind::Ready; };
    Watchdog watchdog(*shell_);
    EXPECT_EQ(shell_->run(std::move(hooks)), 1);
    EXPECT_FALSE(ready);
    EXPECT_TRUE(logs.contains("Failed to setup app: no window"));
}

// Plugins are initialized before setup, so a failing one ends run() with 1 and setup is never
// called. No Watchdog is needed, as the loop does not start.
TEST_F(GtkShellTest, PluginErrorEndsRunBeforeTheLoop) {
    bool setup_ran = false;
    shell_->register_plugin({"store", [](AppHandle&) -> sorvi::Status { return sorvi::err("disk full"); }});
    RunHooks hooks;
    hooks.setup = [&](AppHandle&) -> sorvi::Status {
        setup_ran = true;
        return {};
    };
    // This error is looked for on stderr, not in the captured log as the setup error is.
    // GetCapturedStderr also ends the capture, so it can be called once only.
    testing::internal::CaptureStderr();
    EXPECT_EQ(shell_->run(std::move(hooks)), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to initialize plugin `store`: disk full"),
              std::string::npos);
    EXPECT_FALSE(setup_ran);
}

TEST_F(GtkShellTest, TerminationSignalsEndTheLoopCleanly) {
    // Both signals are tried on the same shell, which shows as well that run() can be called again
    // after it has returned.
    for (int signal : {SIGTERM, SIGINT}) {
        Recorded rec;
        auto hooks = recording_hooks(rec);
        hooks.setup = [signal](AppHandle& app) -> sorvi::Status {
            // The signal goes to the whole test process. Without the shell's handling, its default
            // action would end the test program instead of the loop.
            app.spawn([signal] { ::kill(::getpid(), signal); });
            return {};
        };
        Watchdog watchdog(*shell_);
        EXPECT_EQ(shell_->run(std::move(hooks)), 0) << "signal " << signal;
        EXPECT_EQ(rec.steps, (std::vector<std::string>{"ready", "exit-requested", "exit"}));
    }
}

TEST_F(GtkShellTest, CloseRequestsGoThroughTheWindowHandler) {
    Recorded rec;
    auto hooks = recording_hooks(rec);
    // Copied before the hook is replaced, so the new hook can record the event first and then add
    // its own reaction.
    auto record_window_event = hooks.on_window_event;
    hooks.on_window_event = [&](AppHandle& app, const std::string& label, WindowEvent& event) {
        record_window_event(app, label, event);
        // Only the overlay is destroyed, since the main window's request is refused. Its
        // destruction is therefore the point at which both requests have been handled and the loop
        // may end.
        if (event.kind == WindowEventKind::Destroyed) app.exit(0);
    };
    hooks.setup = [&](AppHandle& app) -> sorvi::Status {
        for (auto label : {"main", "recording_overlay"})
            if (auto built = app.build_window(window_config(label)); !built) return sorvi::err(built.error());
        // The user closes both windows (the window manager's close button sends delete-event).
        for (auto label : {"main", "recording_overlay"})
            gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell_->web_view(label)))));
        return {};
    };
    Watchdog watchdog(*shell_);
    EXPECT_EQ(shell_->run(std::move(hooks)), 0);
    // gtk_window_close only queues the delete-event, so the requests follow "ready" although setup
    // made them. "main" has no destroyed step because its close was prevented.
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"ready", "close-requested main", "close-requested recording_overlay",
                                                   "destroyed recording_overlay", "exit-requested", "exit"}));
    auto main = shell_->get_window("main");
    ASSERT_TRUE(main);  // kept, only hidden
    EXPECT_FALSE(main->is_visible());
    EXPECT_FALSE(shell_->get_window("recording_overlay"));

    // A close from code is final and needs no request.
    ASSERT_TRUE(main->close());
    EXPECT_FALSE(shell_->get_window("main"));
    // The handle outlives the window it refers to. Calls through it then return an error that
    // names the label, instead of touching a destroyed widget.
    EXPECT_EQ(main->show().error(), "window closed: main");
}

TEST_F(GtkShellTest, APreventedCloseLeavesTheWindowAsTheHandlerLeftIt) {
    // The handler keeps the window and does nothing else (the app iconifies it when no tray
    // could bring a hidden one back): the shell must not hide it on its own.
    RunHooks hooks;
    hooks.on_window_event = [](AppHandle& app, const std::string&, WindowEvent& event) {
        if (event.kind != WindowEventKind::CloseRequested) return;
        event.prevent_close = true;
        // Ends the loop from inside the handler, so the window is examined in the state it has
        // right after the refused close.
        app.exit(0);
    };
    hooks.setup = [&](AppHandle& app) -> sorvi::Status {
        auto built = app.build_window(window_config("main"));
        if (!built) return sorvi::err(built.error());
        (void)(*built)->show();
        gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell_->web_view("main")))));
        return {};
    };
    Watchdog watchdog(*shell_);
    EXPECT_EQ(shell_->run(std::move(hooks)), 0);
    auto main = shell_->get_window("main");
    ASSERT_TRUE(main);
    // Visibility is checked through the handle and on the widget itself, so a window hidden behind
    // the handle's back would be noticed too.
    EXPECT_TRUE(main->is_visible());
    EXPECT_TRUE(gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(shell_->web_view("main")))));
}

TEST_F(GtkShellTest, ThemeChangesReachEveryWindow) {
    Recorded rec;
    auto hooks = recording_hooks(rec);
    hooks.setup = [&](AppHandle& app) -> sorvi::Status {
        if (auto built = app.build_window(window_config("main")); !built) return sorvi::err(built.error());
        GtkSettings* settings = gtk_settings_get_default();
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        // Switches the setting and then back, for example FALSE to TRUE to FALSE. Each change
        // sends its own notification, which makes two theme events for the one window. The second
        // call also restores the value, as these settings are shared by the whole process.
        g_object_set(settings, "gtk-application-prefer-dark-theme", !dark, nullptr);
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
        app.exit(0);
        return {};
    };
    Watchdog watchdog(*shell_);
    EXPECT_EQ(shell_->run(std::move(hooks)), 0);
    EXPECT_EQ(std::count(rec.steps.begin(), rec.steps.end(), "theme main"), 2);
}

// Does not use the fixture, whose SetUp needs a display and builds a shell with one.
TEST(GtkShellWithoutDisplay, RunFailsWithAClearMessage) {
    // In this style the child process starts the test program afresh instead of continuing from a
    // fork, which matters because threads from earlier tests may still exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so unsetting the variables does not affect other
    // tests. Building a window must fail first: if it succeeded, the child would exit with 2
    // rather than 1. The text is matched against what the child writes to stderr.
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            GtkShell shell(AppConfig{}, {});
            auto built = shell.build_window(window_config("main"));
            std::exit(built ? 2 : shell.run({}));
        },
        testing::ExitedWithCode(1), "Failed to initialize GTK: DISPLAY is not set");
}

}  // namespace
