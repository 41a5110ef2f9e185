/*
 * Drives the eleven model commands end to end: a command name and JSON arguments go in as a page
 * call, pass through the dispatcher to the managers, and come back as a reply, while listeners
 * record the events sent on the way. The fixture's constructor builds the app without managers;
 * start() adds them and has to run before any command that needs one. The tests compare the reply,
 * the recorded events, and what is left in the settings and the models folder. The last test skips
 * the fixture and reads the command registry directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/kestrowave_double.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::commands {
namespace {

namespace fs = std::filesystem;
using Json = shell::Json;
using sorvi::testing::write_file;

// The folder is fixed at build time and the file may be absent. start(true) copies it with
// copy_file, which throws on a missing source, so a test that wants the models checks for the file
// first.
fs::path whisper_fixture() { return fs::path(SORVI_FIXTURE_DIR) / "whisper" / "ggml-tiny-random.bin"; }

// The program's command table over a headless app with both model managers registered, a
// models folder with one loadable custom Whisper model ("custom") and one broken one ("broken").
class ModelCommandsTest : public ::testing::Test {
protected:
    // Stops short of registering the managers, so that a test can choose the files and the
    // transducer state they start from, or leave them out altogether as MissingManagerIsRefused
    // does.
    ModelCommandsTest() {
        app_ = std::make_unique<shell::HeadlessShell>(shell::AppConfig{},
                                                      shell::HeadlessDirs{dir_ / "data", dir_ / "logs", dir_ / "res"});
        settings::register_settings_services(*app_, std::make_shared<platform::MemoryCredentialStore>());
        // Looks up app_ at the time of the call, so the handler can be installed while the fixture
        // is still being built.
        app_->set_invoke_handler([this](shell::Invoke& invoke) { return invoke_dispatcher(*app_, invoke); });
        shell::WindowConfig main;
        main.label = "main";
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which googletest
        // cannot do inside a constructor. The label has to match the one call() sends from.
        EXPECT_TRUE(app_->build_window(main).ok());
        for (const char* name : {"model-state-changed", "model-deleted", "model-download-cancelled"})
            app_->listen(name, [this, event = std::string(name)](const Json& payload) {
                // The model commands are registered as asynchronous, so an event may arrive on
                // another thread than the one that reads the list.
                std::lock_guard lock(mutex_);
                events_.push_back({{"event", event}, {"payload", payload}});
            });
    }

    // Order matters here: the model files are in place before the model manager is created, and
    // the transcription manager comes last because it is given the model manager. A failed ASSERT
    // leaves only this function, not the test that called it.
    void start(bool with_models) {
        if (with_models) {
            fs::create_directories(models());
            fs::copy_file(whisper_fixture(), models() / "custom.bin");
            // Has the .bin ending of a model, so it gets an entry, but its content cannot be
            // loaded. The tests use it to make a load fail after the id has been accepted.
            write_file(models() / "broken.bin", "not a model");
        }
        managers::ModelManagerOptions model_options;
        // Shows up again as the front part of each built-in model's url, which ListingAndLookup
        // checks for "turbo".
        model_options.download_base_url = "http://127.0.0.1:9";
        // Reads the flag on every call instead of taking its value now, so a test can make the
        // files vanish or return while the manager is running.
        model_options.transducer_models_present = [this] { return transducer_present_.load(); };
        // The engine's own hub is never asked from these tests.
        model_options.transducer_fetch = [](const managers::TransducerFetchProgress&) -> Result<bool> {
            // The text reaches the page behind a prefix: download_model answers "Failed to
            // download model: " followed by this.
            return err(std::string("Could not resolve host: hub.invalid"));
        };
        auto created = managers::ModelManager::create(*app_, model_options);
        ASSERT_TRUE(created.ok()) << created.error();
        // Kept beside the app's own reference so that tests can ask the manager directly, without
        // a command in between.
        models_ = *created;
        app_->manage(models_);
        managers::TranscriptionManagerOptions options;
        // Puts the double's functions in the place of the real engine, so a test can script how
        // its start goes.
        options.kestrowave = kestrowave_.api();
        app_->manage(std::make_shared<managers::TranscriptionManager>(*app_, models_, options));
    }

    // Turns the asynchronous page call into a plain one. After 60 seconds without a reply it
    // records a failure and returns an empty reply, so a hung command is reported by name and the
    // test goes on; ASSERT is not usable here because the function returns a value.
    shell::InvokeReply call(const std::string& command, Json args = Json::object()) {
        auto reply = app_->invoke_from_page("main", command, std::move(args));
        if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << command << " did not answer";
            return {};
        }
        return reply.get();
    }

    // Hands over what was recorded since the last call and leaves the list empty, so each check
    // sees just the events after the previous drain. Callers read it right after a reply and so
    // rely on events being delivered before the reply is.
    std::vector<Json> take_events() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    std::string selected() { return settings::get_settings(*app_).selected_model; }
    // Writes the setting directly, past set_active_model: nothing is loaded and the id is not
    // checked. That is how the steps below get a selection that differs from the held model, or
    // one whose files do not exist.
    void select(const std::string& id) {
        ASSERT_TRUE(settings::update_settings(*app_, [&](settings::AppSettings& s) { s.selected_model = id; }).ok());
    }
    fs::path models() const { return dir_ / "data" / "models"; }

    // Members are destroyed in reverse order, so the folder, the double and the flag declared
    // ahead of app_ outlive the app and the managers that use them.
    sorvi::testing::TempDir dir_;
    sorvi::testing::KestrowaveDouble kestrowave_;
    // Whether the transducer engine's files are complete on disk.
    std::atomic<bool> transducer_present_{false};
    std::unique_ptr<shell::HeadlessShell> app_;
    // Null until start() has run.
    std::shared_ptr<managers::ModelManager> models_;
    // Guards events_.
    std::mutex mutex_;
    std::vector<Json> events_;
};

// Pages send the argument as modelId although the registry names it model_id; the snake-case
// spelling is refused as a missing key in BadArgumentsChangeNothingOnDisk.
Json id(const std::string& model_id) { return Json{{"modelId", model_id}}; }
// Same shape as the listener stores, so an expected event can be compared whole, payload included.
Json event(const std::string& name, const Json& payload) { return Json{{"event", name}, {"payload", payload}}; }

// The steps share one app and run in order, each starting from the state its predecessors left:
// "model held" needs "select loadable", and the deletions need the model that it loaded. Moving,
// adding or dropping a step can change what later ones see, including which events are still
// waiting to be drained.
TEST_F(ModelCommandsTest, EdgeCasesThroughTheDispatcher) {
    if (!fs::exists(whisper_fixture())) GTEST_SKIP() << "built without the Whisper engine";
    start(true);

    struct Step {
        std::string name;
        std::function<void()> before;  // may be empty
        std::string command;
        // Null stands for no arguments and is sent as an empty object.
        Json args;
        bool ok;
        // Null has two meanings: with ok it demands a null reply, without ok it accepts any error
        // text.
        Json value;  // the reply value, or the error text
        std::function<void()> after;  // checks beyond the reply; may be empty
    };
    // The event name is tested first because the other events carry a plain string as payload,
    // such as "broken" for model-deleted, which has no event_type to read.
    auto unloaded = [](const Json& e) { return e.at("event") == "model-state-changed" && e.at("payload").at("event_type") == "unloaded"; };
    // is_model_loading answers true whenever no model is held, not just during a load. The steps
    // follow it through: true at the start, false once "custom" is held, true again after the
    // unload.
    const std::vector<Step> steps = {
        {"nothing loaded yet", {}, "is_model_loading", {}, true, true, {}},
        {"no model held", {}, "get_transcription_model_status", {}, true, nullptr, {}},
        {"empty selection", [&] { select(""); }, "get_current_model", {}, true, "", {}},
        {"unknown id looked up", {}, "get_model_info", id("nope"), true, nullptr, {}},
        {"a custom model counts", {}, "has_any_models_available", {}, true, true, {}},
        {"so for downloads too", {}, "has_any_models_or_downloads", {}, true, true, {}},
        {"select unknown", {}, "set_active_model", id("nope"), false, "Model not found: nope",
         [&] { EXPECT_EQ(selected(), ""); }},
        {"select not downloaded", {}, "set_active_model", id("turbo"), false, "Model not downloaded: turbo",
         [&] {
             EXPECT_EQ(selected(), "");
             // First drain of the test, so it also proves that none of the earlier steps sent a
             // recorded event. Both refused selections end before a load is attempted.
             EXPECT_TRUE(take_events().empty());
         }},
        {"select what fails to load", {}, "set_active_model", id("broken"), false, nullptr,
         [&] {
             // A failed load leaves the previous selection in place, here still the empty one.
             EXPECT_EQ(selected(), "");
             auto events = take_events();
             // back() on an empty list is undefined, so the check has to stop here. Only the last
             // event is pinned; others may come before it.
             ASSERT_FALSE(events.empty());
             EXPECT_EQ(events.back().at("payload").at("event_type"), "loading_failed");
         }},
        {"select loadable", {}, "set_active_model", id("custom"), true, nullptr,
         [&] { EXPECT_EQ(selected(), "custom"); }},
        {"selection read back", {}, "get_current_model", {}, true, "custom", {}},
        {"model held", {}, "get_transcription_model_status", {}, true, "custom", {}},
        {"so not loading", {}, "is_model_loading", {}, true, false, {}},
        {"cancel with no download", [&] { take_events(); }, "cancel_download", id("turbo"), true, nullptr,
         [&] { EXPECT_THAT(take_events(), ::testing::ElementsAre(event("model-download-cancelled", "turbo"))); }},
        {"cancel an unknown id", {}, "cancel_download", id("nope"), true, nullptr,
         [&] { EXPECT_THAT(take_events(), ::testing::ElementsAre(event("model-download-cancelled", "nope"))); }},
        {"delete unknown", {}, "delete_model", id("nope"), false, "Model not found: nope", {}},
        {"delete the transducer entry", {}, "delete_model", id("parakeet-tdt-0.6b-v3"), false,
         "No model files found to delete", {}},
        {"delete built-in without files", {}, "delete_model", id("large"), false, "No model files found to delete",
         [&] { EXPECT_TRUE(take_events().empty()); }},
        {"delete partial only", [&] { write_file(models() / "ggml-large-v3-q5_0.bin.partial", "12345"); },
         "delete_model", id("large"), true, nullptr,
         [&] {
             // A leftover partial download is enough for the deletion to succeed, although the
             // finished model file was never there. The step before failed for the same id because
             // neither existed.
             EXPECT_FALSE(fs::exists(models() / "ggml-large-v3-q5_0.bin.partial"));
             // The built-in entry survives its deletion, which is why the result can be
             // dereferenced; the entry of the custom model deleted further down disappears.
             EXPECT_EQ(models_->get_model_info("large")->partial_size, 0u);
             EXPECT_THAT(take_events(), ::testing::ElementsAre(event("model-deleted", "large")));
         }},
        {"delete folder model that is a plain file", [&] { write_file(models() / "moonshine-tiny-streaming-en", "x"); },
         "delete_model", id("moonshine-tiny-streaming-en"), false, "No model files found to delete",
         [&] { EXPECT_TRUE(fs::is_regular_file(models() / "moonshine-tiny-streaming-en")); }},
        {"delete a loaded model that is not selected", [&] { select("broken"); }, "delete_model", id("custom"), true,
         nullptr,
         [&] {
             EXPECT_FALSE(fs::exists(models() / "custom.bin"));
             EXPECT_FALSE(models_->get_model_info("custom").has_value());
             // The selection decides whether a deletion unloads, not the held model. With "broken"
             // selected and "custom" held, deleting "custom" removes its file and entry but
             // touches neither selection nor engine, so the next step still reports "custom" as
             // held.
             EXPECT_EQ(selected(), "broken");
             auto events = take_events();
             EXPECT_TRUE(std::none_of(events.begin(), events.end(), unloaded));
         }},
        {"engine still held", {}, "get_transcription_model_status", {}, true, "custom", {}},
        {"delete the selected model", {}, "delete_model", id("broken"), true, nullptr,
         [&] {
             // Now the selected id is deleted: the selection is cleared and the engine gives up
             // the model it holds, which is "custom" and not the deleted "broken".
             EXPECT_EQ(selected(), "");
             EXPECT_FALSE(fs::exists(models() / "broken.bin"));
             auto events = take_events();
             // Checked before indexing. The order is part of the contract: the unload is announced
             // first, then the deletion.
             ASSERT_EQ(events.size(), 2u);
             EXPECT_TRUE(unloaded(events[0]));
             EXPECT_EQ(events[1], event("model-deleted", "broken"));
         }},
        {"custom entry gone", {}, "get_model_info", id("custom"), true, nullptr, {}},
        {"unloaded after deletion", {}, "is_model_loading", {}, true, true, {}},
        {"nothing left", {}, "has_any_models_available", {}, true, false, {}},
        {"a failed deletion of the selected model still deselects",
         [&] {
             select("turbo");
             // Drops whatever is pending, so the count below covers this deletion alone.
             take_events();
         },
         "delete_model", id("turbo"), false, "No model files found to delete",
         [&] {
             // Deselecting and unloading come before the search for files, so they stay in effect
             // when that search finds nothing. The unload is announced even though no model is
             // held by now, and no model-deleted follows.
             EXPECT_EQ(selected(), "");
             auto events = take_events();
             ASSERT_EQ(events.size(), 1u);
             EXPECT_TRUE(unloaded(events[0]));
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.before) step.before();
        const auto reply = call(step.command, step.args.is_null() ? Json::object() : step.args);
        EXPECT_EQ(reply.ok, step.ok) << reply.value.dump();
        // For "select what fails to load" the expected value is null and ok is false, so the text
        // is not compared; for "no model held" ok is true and the reply has to be null.
        if (!step.value.is_null() || step.ok) {
            EXPECT_EQ(reply.value, step.value);
        }
        if (step.after) step.after();
    }
}

// Runs without model files, so it needs no Whisper fixture and sees the built-in catalogue alone.
TEST_F(ModelCommandsTest, ListingAndLookup) {
    start(false);
    auto listed = call("get_available_models");
    ASSERT_TRUE(listed.ok);
    std::vector<std::string> ids;
    for (const auto& m : listed.value) ids.push_back(m.at("id"));
    // Pins the set of ids but not their order.
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre("turbo", "large", "moonshine-tiny-streaming-en",
                                                     "parakeet-tdt-0.6b-v3"));
    auto turbo = call("get_model_info", id("turbo"));
    ASSERT_TRUE(turbo.ok);
    // The same number of fields that the type registry declares for ModelInfo.
    EXPECT_EQ(turbo.value.size(), 17u);
    EXPECT_EQ(turbo.value.at("url"), "http://127.0.0.1:9/ggml-large-v3-turbo.bin");
    // A new install without any model: nothing to choose from, nothing chosen.
    EXPECT_EQ(call("has_any_models_available").value, false);
    EXPECT_EQ(call("has_any_models_or_downloads").value, false);
    // No selection is an empty string, not null.
    EXPECT_EQ(call("get_current_model").value, "");
}

// Refusals come from three depths: argument decoding, the lookup of the id, and the failing
// transducer fetch. After each one the models folder has to look as it did before.
TEST_F(ModelCommandsTest, BadArgumentsChangeNothingOnDisk) {
    start(false);
    // A partial file for "large", an id that one of the bad calls names under the wrong key. Had
    // that call got through, there would have been something to act on.
    write_file(models() / "ggml-large-v3-q5_0.bin.partial", "kept");
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"download_model", Json::object(),
         "invalid args `modelId` for command `download_model`: command download_model missing required key modelId"},
        {"download_model", {{"modelId", 5}},
         "invalid args `modelId` for command `download_model`: invalid type: integer `5`, expected a string"},
        {"delete_model", {{"modelId", nullptr}},
         "invalid args `modelId` for command `delete_model`: invalid type: null, expected a string"},
        {"set_active_model", {{"model_id", "large"}},
         "invalid args `modelId` for command `set_active_model`: command set_active_model missing required key modelId"},
        {"cancel_download", {{"modelId", true}},
         "invalid args `modelId` for command `cancel_download`: invalid type: boolean `true`, expected a string"},
        {"download_model", id("nope"), "Model not found: nope"},
        {"delete_model", id("nope"), "Model not found: nope"},
        {"download_model", id("parakeet-tdt-0.6b-v3"), "Failed to download model: Could not resolve host: hub.invalid"},
    };
    // Takes paths only, so a changed file would go unnoticed; the partial's content is therefore
    // read back separately.
    const auto before = std::vector<fs::path>(fs::directory_iterator(models()), fs::directory_iterator());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto reply = call(c.command, c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.error);
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(models()), fs::directory_iterator()), before);
        EXPECT_EQ(sorvi::testing::read_file(models() / "ggml-large-v3-q5_0.bin.partial"), "kept");
    }
}

// The engine's files went missing after the catalogue last looked: the failed load and the next
// listing show the entry as not downloaded, so the pages offer its download again.
TEST_F(ModelCommandsTest, FailedTransducerLoadRecomputesItsDownloadState) {
    // Set before start() so that the entry is downloaded from the outset.
    transducer_present_ = true;
    start(false);
    ASSERT_EQ(call("get_model_info", id("parakeet-tdt-0.6b-v3")).value.at("is_downloaded"), true);
    transducer_present_ = false;
    // Set ahead of the selection, since selecting is what makes the engine load.
    kestrowave_.script_init({0});
    auto refused = call("set_active_model", id("parakeet-tdt-0.6b-v3"));
    EXPECT_FALSE(refused.ok);
    // No listing was requested after the files vanished, so the new state comes from the failed
    // load itself.
    EXPECT_EQ(call("get_model_info", id("parakeet-tdt-0.6b-v3")).value.at("is_downloaded"), false);
    // Back on disk (placed by hand): the next listing sees it without a restart.
    transducer_present_ = true;
    // Starts false, so an entry missing from the list fails the test as well.
    bool listed = false;
    for (const auto& m : call("get_available_models").value)
        if (m.at("id") == "parakeet-tdt-0.6b-v3") listed = m.at("is_downloaded").get<bool>();
    EXPECT_TRUE(listed);
}

// start() is left out on purpose: the dispatcher has to answer with an error naming the absent
// manager instead of failing on a missing object.
TEST_F(ModelCommandsTest, MissingManagerIsRefused) {
    auto reply = call("get_available_models");
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.value.get<std::string>(), ::testing::HasSubstr("state not managed for field `modelManager`"));
}

// Looks the commands up by name, so it holds wherever they stand among the others; their exact
// positions and argument types are checked against the full table in the registry test.
TEST(ModelCommandRegistry, ElevenAsyncCommandsWithTheirSignatures) {
    const auto registry = build_command_registry();
    struct Expected {
        std::string name;
        std::vector<std::string> arguments;
        std::string result;
    };
    const std::vector<Expected> expected = {
        {"get_available_models", {}, "list<ModelInfo>"},
        {"get_model_info", {"model_id"}, "optional<ModelInfo>"},
        {"download_model", {"model_id"}, "null"},
        {"delete_model", {"model_id"}, "null"},
        {"cancel_download", {"model_id"}, "null"},
        {"set_active_model", {"model_id"}, "null"},
        {"get_current_model", {}, "string"},
        {"get_transcription_model_status", {}, "optional<string>"},
        {"is_model_loading", {}, "boolean"},
        {"has_any_models_available", {}, "boolean"},
        {"has_any_models_or_downloads", {}, "boolean"},
    };
    std::size_t previous = 0;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        auto it = std::find_if(registry.begin(), registry.end(), [&](const auto& d) { return d.name == e.name; });
        // Fatal, because the iterator is dereferenced below.
        ASSERT_NE(it, registry.end());
        const auto at = static_cast<std::size_t>(it - registry.begin());
        // Positions may have gaps but must not go backwards, so the commands keep this relative
        // order even with others in between.
        EXPECT_GE(at, previous);
        previous = at;
        std::vector<std::string> names;
        for (const auto& a : it->arguments) names.push_back(a.name);
        EXPECT_EQ(names, e.arguments);
        EXPECT_EQ(it->result_kind, ResultKind::ValueOrError);
        EXPECT_EQ(it->result_type, e.result);
        EXPECT_TRUE(it->asynchronous);
    }
}

}  // namespace
}  // namespace sorvi::commands
