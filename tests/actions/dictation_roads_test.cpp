// The other roads of a dictation: every failure of the transcription task, the start's order of
// steps and its failures, a cancel at every stage, the system mute, bad input, and presses,
// releases and cancels from several threads at once.
#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "dictation_fixture.hpp"
#include "shortcut/handler.hpp"
#include "support/provider_server.hpp"

namespace sorvi::actions::testing {
namespace {

using sorvi::testing::KestrowaveDouble;
using sorvi::testing::LogCapture;
using tray::TrayIconState;
using ::testing::ElementsAre;

// The cast gives a signed count, so the tests can compare it with plain literals such as 1 without
// mixing signed and unsigned values.
int count_of(const std::vector<std::string>& events, const std::string& what) {
    return static_cast<int>(std::count(events.begin(), events.end(), what));
}

// ---- failures of the transcription task

struct FailureCase {
    // Becomes the last part of the test's name through the generator at the end of the
    // instantiation, so it must be unique and hold only letters, digits and underscores.
    const char* name;
    // Runs after the stack is built, before the dictation.
    std::function<void(DictationTest&)> arrange;
    // Runs with every worker busy, right after the stopping press was sent.
    std::function<void(DictationTest&)> before_task;
    // Any part of the expected log line is enough. The save failure, for example, gives only the
    // start of its message because the system's reason follows it.
    std::string line;
    log::Level level;
    // Saving and pasting are judged apart, since one can fail without the other: paste_not_queued
    // expects a row and no paste, history_save_fails a paste and no row.
    bool row;
    bool paste;
};

// Joins the shared fixture with one FailureCase per run, so a new failure needs only a new entry
// in the list below and no new test body.
class TaskFailures : public DictationTest, public ::testing::WithParamInterface<FailureCase> {};

// One dictation runs from the first press to its failure. Whatever went wrong, the log line must
// appear, the tray and the overlay must reset, and the coordinator must take a new dictation; only
// the row and the paste differ from case to case.
TEST_P(TaskFailures, LogResetReportBackAndSaveOnlyWhereDue) {
    const auto& c = GetParam();
    start_stack();
    // Comes after start_stack because some arrange functions use objects that the stack builds,
    // and before the first press because that press already begins the model load.
    if (c.arrange) c.arrange(*this);
    LogCapture logs;

    press();
    ASSERT_TRUE(wait_recording());
    feed(tone(2 * 16000));
    std::this_thread::sleep_for(40ms);
    std::shared_ptr<Gate> workers;
    // The stopping press hands the rest of the dictation to a pool worker. With the workers held
    // at the gate, that task cannot begin, so before_task is sure to act first; otherwise the task
    // might already have taken the samples.
    if (c.before_task) workers = occupy_workers();
    press();
    if (c.before_task) {
        // The Transcribing icon shows that the stop itself was handled. Acting earlier would hit a
        // dictation that is still recording, which is a different case.
        ASSERT_TRUE(eventually([&] { return tray_->state() == TrayIconState::Transcribing; }));
        c.before_task(*this);
        workers->open();
    }

    // pump_until also runs the jobs queued for the main thread, which is this test's thread. A
    // plain wait would leave a paste job lying in the queue, and whatever follows it would not
    // happen.
    ASSERT_TRUE(pump_until([&] { return logs.contains(c.line); })) << c.line;
    const auto found = logs.find(c.line);
    EXPECT_EQ(found.front().level, c.level);
    EXPECT_EQ(found.front().target, "sorvi_app_lib::actions");
    EXPECT_TRUE(pump_until([&] { return tray_->state() == TrayIconState::Idle; }));
    EXPECT_TRUE(overlay_hidden_eventually());
    EXPECT_EQ(overlay_events().back(), "hide");
    if (c.paste) {
        EXPECT_TRUE(pump_until([&] { return paste_count() == 1; }));
    }
    if (c.row) {
        EXPECT_TRUE(eventually([&] { return history_rows().size() == 1; }));
    }
    EXPECT_TRUE(accepts_new_dictation()) << "the coordinator was not told that processing finished";
    // The exact counts come last. The waits above end as soon as one row or one paste is there,
    // and cases that expect none do not wait at all, so this later look is what finds a surplus
    // one.
    EXPECT_EQ(history_rows().size(), c.row ? 1u : 0u);
    EXPECT_EQ(paste_count(), c.paste ? 1u : 0u);
}

// The two functions of each case are arrange and before_task, and the two flags at the end are row
// and paste. Only no_samples needs before_task, because its failure must fall between the stop and
// the task.
INSTANTIATE_TEST_SUITE_P(
    Dictation, TaskFailures,
    ::testing::Values(
        FailureCase{"no_samples", nullptr, [](DictationTest& t) { t.recording_->cancel_recording(); },
                    "No samples retrieved from recording stop", log::Level::Debug, false, false},
        FailureCase{"transcription_error",
                    [](DictationTest& t) {
                        // The scripted replies must be in place before the dictation starts, as
                        // the engine is asked for them only once the recording has ended.
                        t.kestrowave_.script_init({1});
                        t.kestrowave_.script_transcriptions({KestrowaveDouble::Reply::failure("engine broke")});
                    },
                    nullptr, "Global Shortcut Transcription error: Kestrowave transcription failed: engine broke",
                    log::Level::Debug, false, false},
        FailureCase{"model_fails_to_load",
                    [](DictationTest& t) {
                        // The load for this model fails in the background without ending the
                        // recording. The dictation therefore goes on to its transcription and
                        // reports the failure there, as the expected line shows.
                        t.change_settings([](settings::AppSettings& s) { s.selected_model = "missing"; });
                    },
                    nullptr, "Global Shortcut Transcription error: Model is not loaded for transcription.",
                    log::Level::Debug, false, false},
        FailureCase{"empty_text",
                    [](DictationTest& t) {
                        t.kestrowave_.script_init({1});
                        t.kestrowave_.script_transcriptions({KestrowaveDouble::Reply::transcript("")});
                    },
                    nullptr, ": ''", log::Level::Debug, false, false},
        FailureCase{"paste_not_queued",
                    [](DictationTest& t) {
                        t.app_->exit(0);
                        // The exit has to be carried out before the dictation begins, so that the
                        // later attempt to queue the paste finds the loop ended. The transcript is
                        // still saved, hence row is true.
                        t.app_->run_pending();
                    },
                    nullptr, "Failed to run paste on main thread: the event loop has ended", log::Level::Error, true,
                    false},
        FailureCase{"history_save_fails",
                    [](DictationTest& t) {
                        const auto recordings = t.history_->recordings_dir();
                        fs::remove_all(recordings);
                        // A plain file now has the folder's name, so no recording can be written
                        // below that path. The paste does not depend on the save and is still
                        // expected.
                        std::ofstream(recordings) << "not a folder";
                    },
                    nullptr, "Failed to save transcription to history: ", log::Level::Error, false, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---- the start

class Start : public DictationTest {};

// In on-demand mode the microphone opens only at the press, so the start sound has to wait for it,
// and the mute has to wait for the sound.
TEST_F(Start, OnDemandRecordsFirstThenSoundThenMute) {
    change_settings([](settings::AppSettings& s) {
        s.audio_feedback = true;
        s.mute_while_recording = true;
    });
    start_stack();
    LogCapture logs;
    press();
    ASSERT_TRUE(wait_recording());
    ASSERT_TRUE(eventually([&] { return host_->first("mute").has_value(); }));
    // The mute is the last event of the sequence and was awaited above, so the list is complete
    // here. It must come after "played", or the start sound would be cut off by the mute.
    EXPECT_THAT(host_->events(), ElementsAre("stream", "play", "played", "mute"));
    // The sound waits for the stream to settle after the recording began.
    EXPECT_GE(*host_->first("play") - *host_->first("stream"), 100ms);
    EXPECT_TRUE(logs.contains("Handling delayed audio feedback/mute sequence"));
    EXPECT_TRUE(logs.contains("On-demand mode: Starting recording first, then audio feedback"));
    // The cancel key is registered in the background, so it may come later than the recording and
    // has to be awaited.
    EXPECT_TRUE(eventually([&] { return cancel_binding_calls().size() == 1; }));
    EXPECT_THAT(cancel_binding_calls(), ElementsAre("register"));
    cancel_current_operation(*app_);
}

// The list of events equals the on-demand one for another reason: here start_stack opens the
// stream before any press, so the sound has nothing to wait for. The log lines tell the two modes
// apart.
TEST_F(Start, AlwaysOnPlaysAtOnceThenMutes) {
    change_settings([](settings::AppSettings& s) {
        s.audio_feedback = true;
        s.mute_while_recording = true;
    });
    start_stack(true);
    LogCapture logs;
    press();
    ASSERT_TRUE(wait_recording());
    ASSERT_TRUE(eventually([&] { return host_->first("mute").has_value(); }));
    EXPECT_THAT(host_->events(), ElementsAre("stream", "play", "played", "mute"));
    EXPECT_TRUE(logs.contains("Always-on mode: Playing audio feedback immediately"));
    EXPECT_FALSE(logs.contains("Handling delayed audio feedback/mute sequence"));
    cancel_current_operation(*app_);
}

struct StartFailure {
    const char* name;
    bool always_on;
    std::function<void(DictationTest&)> arrange;
    std::string error;  // the payload of "recording-error", or its start
    // True where the recording belongs to someone else. A failed start must reset its own
    // indicators but must not end a recording that it did not begin.
    bool stays_recording;
};

class StartFailures : public DictationTest, public ::testing::WithParamInterface<StartFailure> {};

// A start shows its indicators before it knows whether the microphone works, so a failure has to
// take them back. The cancel key must not be registered, since there is nothing to cancel.
TEST_P(StartFailures, ReportTheErrorAndResetWithoutTheCancelBinding) {
    const auto& c = GetParam();
    start_stack(c.always_on);
    if (c.arrange) c.arrange(*this);
    LogCapture logs;
    press();
    ASSERT_TRUE(eventually([&] { return !recording_errors().empty(); }));
    EXPECT_THAT(recording_errors().front(), ::testing::StartsWith(c.error));
    // Waiting for two states lets the reset arrive after the error event. The exact list that
    // follows then proves there was one Recording and one Idle, in that order.
    EXPECT_TRUE(eventually([&] { return tray_states().size() == 2; }));
    EXPECT_THAT(tray_states(), ElementsAre(TrayIconState::Recording, TrayIconState::Idle));
    EXPECT_THAT(overlay_events(), ElementsAre("recording", "hide"));
    EXPECT_TRUE(overlay_hidden_eventually());
    EXPECT_TRUE(logs.contains("TranscribeAction::start completed in "));
    // A registration would arrive from another thread, so an immediate look could miss it. The
    // pause gives a wrong one time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(cancel_binding_calls().empty());
    EXPECT_EQ(recording(), c.stays_recording);
    // The recording made by the arrange step is still running here, so the test ends it before the
    // fixture is taken down.
    if (c.stays_recording) cancel_current_operation(*app_);
}

// The first case takes the recorder directly through the manager, so the coordinator still
// believes it is idle and lets the press through to a start that then fails.
INSTANTIATE_TEST_SUITE_P(
    Dictation, StartFailures,
    ::testing::Values(
        StartFailure{"already_recording", false,
                     [](DictationTest& t) { ASSERT_TRUE(t.recording_->try_start_recording("elsewhere")); },
                     "Already recording", true},
        StartFailure{"microphone_cannot_open", false,
                     [](DictationTest& t) { t.replace_microphone_with_one_that_cannot_open(); }, "", false},
        StartFailure{"always_on_microphone_cannot_open", true,
                     [](DictationTest& t) {
                         // start_stack(true) has already opened the stream. It must be closed
                         // first, or the press would record from the open stream and never try the
                         // microphone that cannot open.
                         t.recording_->stop_microphone_stream();
                         t.replace_microphone_with_one_that_cannot_open();
                     },
                     "", false}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

TEST_F(Start, AMicrophoneThatCannotOpenNamesTheDevicesError) {
    start_stack();
    replace_microphone_with_one_that_cannot_open();
    press();
    ASSERT_TRUE(eventually([&] { return !recording_errors().empty(); }));
    EXPECT_THAT(recording_errors().front(), ::testing::HasSubstr("device is busy"));
    // The coordinator stayed idle: the next press tries again, and succeeds once the device is back.
    scripted_->remove_device("builtin");
    scripted_->add_device(platform::ScriptedAudioHost::builtin_microphone());
    scripted_->set_default_input("builtin");
    EXPECT_TRUE(accepts_new_dictation());
}

// ---- cancel at every stage

class Cancel : public DictationTest {
protected:
    // Call it right after the cancel, with a capture made before it. The recording and the tray
    // are checked without waiting, so the cancel must have reset both by the time it returns; only
    // the overlay, which hides after a delay, is awaited.
    void expect_reset(const LogCapture& logs) {
        EXPECT_FALSE(recording());
        EXPECT_EQ(tray_->state(), TrayIconState::Idle);
        EXPECT_TRUE(overlay_hidden_eventually());
        EXPECT_EQ(overlay_events().back(), "hide");
        EXPECT_TRUE(logs.contains("Initiating operation cancellation..."));
        EXPECT_TRUE(logs.contains("Operation cancellation completed - returned to idle state"));
        for (const auto& r : logs.find("Initiating operation cancellation..."))
            EXPECT_EQ(r.target, "sorvi_app_lib::utils");
    }
    // Nothing of the cancelled recording appears later.
    void expect_nothing_delivered() {
        // The wait is meant to run out. It pumps the main thread for the whole time, because a
        // wrongly queued paste would otherwise stay in the queue and go unnoticed.
        EXPECT_FALSE(pump_until([&] { return paste_count() > 0 || !history_rows().empty(); }, 300ms));
    }
};

// Cancelling does not first ask whether there is anything to cancel: with no dictation at all, the
// tray is still set to Idle once and the cancel key is still unregistered once.
TEST_F(Cancel, WhileIdleRunsEveryStep) {
    start_stack();
    LogCapture logs;
    cancel_current_operation(*app_);
    expect_reset(logs);
    EXPECT_THAT(tray_states(), ElementsAre(TrayIconState::Idle));
    EXPECT_TRUE(eventually([&] { return cancel_binding_calls().size() == 1; }));
    EXPECT_THAT(cancel_binding_calls(), ElementsAre("unregister"));
    EXPECT_TRUE(accepts_new_dictation());
}

TEST_F(Cancel, WhileRecordingOnDemandClosesTheMicrophone) {
    start_stack();
    press();
    ASSERT_TRUE(wait_recording());
    feed(tone(16000));
    LogCapture logs;
    cancel_current_operation(*app_);
    expect_reset(logs);
    // On demand, the stream lives only as long as its recording, so a cancel must drop it and not
    // merely pause it.
    EXPECT_TRUE(stream(1)->dropped());
    expect_nothing_delivered();
    EXPECT_TRUE(accepts_new_dictation());
    // The load the start began still ends with the model in place: only the immediate unload
    // lets it go.
    ASSERT_TRUE(eventually([&] { return !transcription_->is_loading(); }));
    EXPECT_EQ(transcription_->get_current_model(), "parakeet");
}

TEST_F(Cancel, WhileRecordingAlwaysOnKeepsTheMicrophone) {
    start_stack(true);
    press();
    ASSERT_TRUE(wait_recording());
    feed(tone(16000));
    LogCapture logs;
    cancel_current_operation(*app_);
    expect_reset(logs);
    // In always-on mode the stream outlives its recordings. The cancel discards what was recorded
    // but must leave the stream running for the next press.
    EXPECT_TRUE(stream(1)->playing());
    expect_nothing_delivered();
    EXPECT_TRUE(accepts_new_dictation());
}

TEST_F(Cancel, WithTheImmediateUnloadLetsTheModelGo) {
    change_settings([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Immediately; });
    start_stack();
    press();
    ASSERT_TRUE(wait_recording());
    // The load begun by the press runs in the background. Without this wait the cancel could come
    // before any model is in place, and the check for its release would prove nothing.
    ASSERT_TRUE(eventually([&] { return transcription_->get_current_model().has_value(); }));
    LogCapture logs;
    cancel_current_operation(*app_);
    expect_reset(logs);
    // Read without waiting: the model must be gone by the time the cancel returns.
    EXPECT_EQ(transcription_->get_current_model(), std::nullopt);
    EXPECT_TRUE(logs.contains("Immediately unloading model after cancellation"));
}

// The cancel falls into the gap where the recording has stopped but the task has not yet collected
// it. It throws the samples away, so the task later finds none and ends without a row or a paste.
TEST_F(Cancel, BetweenTheStopAndTheTasksFirstStep) {
    start_stack();
    press();
    ASSERT_TRUE(wait_recording());
    feed(tone(16000));
    std::this_thread::sleep_for(40ms);
    auto workers = occupy_workers();
    press();
    ASSERT_TRUE(eventually([&] { return tray_->state() == TrayIconState::Transcribing; }));
    LogCapture logs;
    cancel_current_operation(*app_);
    // The workers are still held at this point, so this also shows that the reset does not depend
    // on a free worker.
    expect_reset(logs);
    workers->open();
    ASSERT_TRUE(eventually([&] { return logs.contains("No samples retrieved from recording stop"); }));
    expect_nothing_delivered();
    EXPECT_TRUE(accepts_new_dictation());
}

// A cancel once the recording was handed to the task: the text is still saved, but it never
// goes into whatever window has the focus by the time it is ready.
TEST_F(Cancel, WhileTheTaskWaitsForALoadTheTextIsSavedButNeverPasted) {
    // The engine's callback keeps its own share of the gate, so the gate stays alive for a load
    // thread that is still waiting even if the test leaves early.
    auto load_gate = std::make_shared<Gate>();
    kestrowave_.on_init([load_gate] { load_gate->wait(); });
    start_stack();
    LogCapture task_logs;
    dictate(tone(2 * 16000));
    // The task holds the samples and waits for the load the start began.
    ASSERT_TRUE(eventually([&] { return task_logs.contains("Recording stopped and samples retrieved in "); }));
    // Confirms that the load is still held at the gate, so the cancel meets a task that has its
    // samples but no transcript yet.
    ASSERT_TRUE(transcription_->is_loading());
    LogCapture logs;
    cancel_current_operation(*app_);
    expect_reset(logs);
    load_gate->open();
    // The row proves that the task went on to its end after the cancel, so the missing paste below
    // is a decision and not a task that never finished.
    ASSERT_TRUE(pump_until([&] { return history_rows().size() == 1; }));
    EXPECT_EQ(history_rows()[0].transcription_text, kParakeetText);
    EXPECT_TRUE(eventually([&] { return logs.contains("Dictation cancelled; the text is not pasted"); }));
    EXPECT_FALSE(pump_until([&] { return paste_count() > 0; }, 300ms));
    EXPECT_EQ(tray_->state(), TrayIconState::Idle);
    EXPECT_TRUE(overlay_hidden_eventually());
    EXPECT_TRUE(accepts_new_dictation());
}

// Here the cancel comes one stage later than in the test before: the transcript exists and the
// task waits for the hook's answer. The answer still goes into the history, but not into a window.
TEST_F(Cancel, WhileThePostProcessingHookRunsTheAnswerIsSavedButNeverPasted) {
    auto hook_gate = std::make_shared<Gate>();
    std::atomic<bool> in_hook{false};
    start_stack();
    // Loading the model up front takes the load out of the picture, so the dictation can reach the
    // hook without waiting for it.
    ASSERT_TRUE(transcription_->load_model("parakeet").ok());
    // The hook refers to local variables of this test, so it has to return before they go away.
    // The wait for the history row further down makes sure of that, as the row holds the hook's
    // answer.
    app_->manage(std::make_shared<PostProcessService>(
        PostProcessService{[&](shell::AppHandle&, const settings::AppSettings&, const std::string&) {
            in_hook = true;
            hook_gate->wait();
            return std::optional<std::string>("processed");
        }}));
    dictate(tone(2 * 16000), "transcribe_with_post_process");
    ASSERT_TRUE(eventually([&] { return in_hook.load(); }));
    // The cancel key stays live while the answer is awaited, and its press cancels.
    std::this_thread::sleep_for(50ms);
    EXPECT_THAT(cancel_binding_calls(), ElementsAre("register"));
    LogCapture logs;
    // Goes through the shortcut handler, as a real key press does, and so covers the way from the
    // key to the cancel as well.
    shortcut::handle_shortcut_event(*app_, "cancel", "escape", true);
    expect_reset(logs);
    hook_gate->open();
    ASSERT_TRUE(pump_until([&] { return history_rows().size() == 1; }));
    EXPECT_EQ(history_rows()[0].post_processed_text, std::optional<std::string>("processed"));
    EXPECT_FALSE(pump_until([&] { return paste_count() > 0; }, 300ms));
    // Nothing follows "hide", so the answer that comes after the cancel does not bring the overlay
    // back.
    EXPECT_THAT(overlay_events(), ElementsAre("recording", "transcribing", "processing", "hide"));
    EXPECT_EQ(tray_->state(), TrayIconState::Idle);
    EXPECT_TRUE(accepts_new_dictation());
}

// A provider that never answers: the cancel ends its request at once, so the next dictation can
// start, and the raw transcript is kept but not pasted.
TEST_F(Cancel, AProviderThatNeverAnswersIsCutOffByTheCancel) {
    sorvi::testing::ProviderServer server(nlohmann::json::array({{{"action", "silent"}}}));
    ASSERT_TRUE(server.started());
    start_stack();
    ASSERT_TRUE(transcription_->load_model("parakeet").ok());
    // Only the provider with the id "custom" is pointed at the local server, and it is also the
    // one selected, so the request cannot leave the machine.
    change_settings([&](settings::AppSettings& s) {
        s.post_process_provider_id = "custom";
        for (auto& p : s.post_process_providers)
            if (p.id == "custom") p.base_url = server.base_url() + "/v1";
        s.post_process_models["custom"] = "model-1";
        s.post_process_prompts = {{"clean", "Clean", "Clean this up: ${output}"}};
        s.post_process_selected_prompt_id = "clean";
    });
    LogCapture logs;
    dictate(tone(2 * 16000), "transcribe_with_post_process");
    // The server has the request and will not answer it, so from here on only the cancel can end
    // the wait.
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    EXPECT_THAT(cancel_binding_calls(), ElementsAre("register"));

    cancel_current_operation(*app_);
    expect_reset(logs);
    ASSERT_TRUE(eventually([&] { return logs.contains("Post-processing with provider 'custom' cancelled"); }));
    ASSERT_TRUE(pump_until([&] { return history_rows().size() == 1; }));
    EXPECT_EQ(history_rows()[0].transcription_text, kParakeetText);
    // An empty field tells this case from the hook test above: there the answer arrived late and
    // was saved, here none came and only the raw transcript is kept.
    EXPECT_EQ(history_rows()[0].post_processed_text, std::nullopt);
    EXPECT_TRUE(accepts_new_dictation());
    EXPECT_EQ(paste_count(), 0u);
    EXPECT_EQ(server.requests().size(), 1u);  // no second, plain attempt after the cancel
}

// ---- one dictation after another

// The next dictation may start while the last one's paste still runs: the end of that paste
// leaves the new recording's tray icon and overlay alone, and its own end resets them.
TEST_F(DictationTest, TheEndOfTheLastPasteLeavesTheNextRecordingsIndicatorAlone) {
    // The paste service and the test both reach the held callbacks, possibly from different
    // threads, so each access takes this lock.
    std::mutex held_mutex;
    std::vector<PasteDone> held;
    app_->manage(std::make_shared<PasteService>(
        PasteService{[&](shell::AppHandle&, const std::string&, PasteDone done) {
            std::lock_guard lock(held_mutex);
            held.push_back(std::move(done));
        }}));
    auto held_pastes = [&] {
        std::lock_guard lock(held_mutex);
        return held.size();
    };
    auto end_paste = [&](std::size_t nth) {
        std::lock_guard lock(held_mutex);
        // The callback runs under held_mutex, so it must not start another paste on this thread
        // before it returns: the service would then lock the same mutex a second time.
        held[nth](Status{});
    };
    start_stack();
    ASSERT_TRUE(transcription_->load_model("parakeet").ok());
    dictate(tone(2 * 16000));
    ASSERT_TRUE(pump_until([&] { return held_pastes() == 1; }));  // the first paste still runs
    // A press is ignored until the coordinator has learned that the last dictation's processing
    // ended, so it is repeated. Each try waits up to 200 ms for the recording, because a second
    // press during a recording would stop it.
    ASSERT_TRUE(eventually([&] {
        std::this_thread::sleep_for(40ms);
        press();
        return eventually([&] { return recording(); }, 200ms);
    }));

    end_paste(0);
    app_->run_pending();
    // Twice the hide delay is enough for a hide wrongly begun by the first paste to take effect
    // and be seen.
    std::this_thread::sleep_for(2 * overlay::kHideDelay);
    EXPECT_TRUE(recording());
    EXPECT_EQ(tray_->state(), TrayIconState::Recording);
    EXPECT_TRUE(overlay_window()->is_visible());
    EXPECT_EQ(overlay_events().back(), "recording");

    // The second dictation opened a stream of its own, so the samples must go to stream 2; the
    // first one belongs to the finished recording.
    feed(tone(16000), 2);
    std::this_thread::sleep_for(40ms);
    press();
    ASSERT_TRUE(pump_until([&] { return held_pastes() == 2; }));
    end_paste(1);
    EXPECT_TRUE(pump_until([&] { return tray_->state() == TrayIconState::Idle; }));
    EXPECT_TRUE(overlay_hidden_eventually());
}

// A recording that lasts longer than the unload timeout keeps its model: the idle time counts
// from the end of the dictation, not from the last transcription.
TEST_F(DictationTest, ARecordingLongerThanTheUnloadTimeoutKeepsItsModel) {
    // The test moves this clock by hand while the idle watcher reads it from another thread, hence
    // the atomic. The shared pointer lets the clock live as long as the function that reads it.
    auto clock_ms = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
    transcription_options_.idle_check_interval = 5ms;
    transcription_options_.wall_clock_ms = [clock_ms] { return clock_ms->load(); };
    change_settings([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Sec5; });
    start_stack();
    ASSERT_TRUE(transcription_->load_model("parakeet").ok());
    press();
    ASSERT_TRUE(wait_recording());
    feed(tone(16000));
    *clock_ms += 14'000;  // a 14 s recording; the watcher looks every 5 ms meanwhile
    // In 100 ms the watcher gets about twenty looks at a clock that stands 14,000 ms later, well
    // past the 5,000 ms limit. Only the running recording keeps the model in place.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(transcription_->get_current_model(), "parakeet");
    press();
    ASSERT_TRUE(pump_until([&] { return paste_count() == 1; }));
    EXPECT_EQ(pastes()[0].text, kParakeetText);

    // Idle from the end of the dictation on.
    ASSERT_TRUE(pump_until([&] { return tray_->state() == TrayIconState::Idle; }));
    std::this_thread::sleep_for(100ms);
    // The clock has not moved since the dictation ended, so no idle time has passed, however often
    // the watcher looked.
    EXPECT_EQ(transcription_->get_current_model(), "parakeet");
    *clock_ms += 5'001;
    // The step of 5,001 ms lies just 1 ms past the limit of 5,000, so the idle time must have
    // started at the end of the dictation.
    EXPECT_TRUE(eventually([&] { return !transcription_->get_current_model().has_value(); }));
}

// Register and unregister of the cancel key run one after the other in the order asked for, and
// a change still waiting when a newer one comes is dropped: the last word always wins, however
// the pool's workers happen to run them.
TEST_F(DictationTest, CancelKeyChangesEndWithTheLastOneAskedFor) {
    using Change = CancelBindingChange;
    // Only the first change is already running when the others come. For start, stop, start, the
    // stop is still waiting when the second start replaces it, so the applied list is register,
    // register and the key ends up registered.
    const struct {
        const char* name;
        std::vector<Change> asked;
        bool registered;
        std::vector<std::string> applied;
    } cases[] = {
        {"a stop right after a start", {Change::Register, Change::Unregister}, false, {"register", "unregister"}},
        {"start, stop, start", {Change::Register, Change::Unregister, Change::Register}, true,
         {"register", "register"}},
        {"stop, start, stop", {Change::Unregister, Change::Register, Change::Unregister}, false,
         {"unregister", "unregister"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and shell, because the shell is destroyed at the end of
        // the case and pending changes must not carry over to the next.
        sorvi::testing::TempDir dir;
        auto app = std::make_unique<shell::HeadlessShell>(shell::AppConfig{},
                                                          shell::HeadlessDirs{dir / "data", dir / "logs", dir / "r"});
        settings::register_settings_services(*app, std::make_shared<platform::MemoryCredentialStore>());
        ASSERT_TRUE(settings::update_settings(*app, [](settings::AppSettings& s) {
                        s.keyboard_implementation = settings::KeyboardImplementation::Shell;
                    }).ok());
        // The first change is slow to reach the shortcut layer; the others are quick.
        auto first_gate = std::make_shared<Gate>();
        std::atomic<bool> first_started{false};
        std::mutex mutex;
        std::vector<std::string> applied;
        bool registered = false;
        app->manage(std::make_shared<CancelBindingHooks>(CancelBindingHooks{
            [&](shell::AppHandle&, Change change) {
                // Only the first call waits, and it does so before taking the mutex. A later
                // change run out of turn could thus get past it and would be seen in the applied
                // list.
                if (!first_started.exchange(true)) first_gate->wait();
                std::lock_guard lock(mutex);
                registered = change == Change::Register;
                applied.push_back(registered ? "register" : "unregister");
            },
            nullptr}));
        spawn_cancel_binding_change(*app, c.asked[0]);
        // The first change has to be running before the next is asked for; if it were still
        // waiting, it would be dropped and the applied list would be shorter.
        ASSERT_TRUE(eventually([&] { return first_started.load(); }));
        for (std::size_t i = 1; i < c.asked.size(); ++i) spawn_cancel_binding_change(*app, c.asked[i]);
        std::this_thread::sleep_for(20ms);  // a worker that would run a change out of turn has run it by now
        first_gate->open();
        app.reset();  // joins the pool
        // No worker is left after the reset, so both results can be read without the mutex. The
        // reset also ends the hook's use of the local variables before they are destroyed.
        EXPECT_EQ(registered, c.registered);
        EXPECT_EQ(applied, c.applied);
    }
}

// ---- the system mute

class Mute : public DictationTest {
protected:
    void mute_while_recording(bool always_on = false) {
        change_settings([](settings::AppSettings& s) {
            s.audio_feedback = true;
            s.mute_while_recording = true;
        });
        start_stack(always_on);
        ASSERT_TRUE(transcription_->load_model("parakeet").ok());
    }
};

TEST_F(Mute, ANormalDictationGivesTheOutputBack) {
    mute_while_recording();
    press();
    ASSERT_TRUE(wait_recording());
    // The stop must come after the mute has really happened. An earlier stop would prevent the
    // mute, and there would be nothing to give back.
    ASSERT_TRUE(eventually([&] { return scripted_->muted(); }));
    feed(tone(2 * 16000));
    press();
    ASSERT_TRUE(pump_until([&] { return paste_count() == 1; }));
    EXPECT_FALSE(scripted_->muted());
    const auto events = host_->events();
    EXPECT_EQ(count_of(events, "mute"), 1);
    EXPECT_EQ(count_of(events, "unmute"), 1);
    // Given back before the stop sound, so the sound is heard.
    const auto unmute = std::find(events.begin(), events.end(), "unmute");
    // The search begins at the unmute, so the start sound, which lies before it, cannot be taken
    // for the stop sound.
    EXPECT_NE(std::find(unmute, events.end(), "play"), events.end());
}

TEST_F(Mute, AnAlwaysOnStartThatFailsNeverMutes) {
    mute_while_recording(true);
    recording_->stop_microphone_stream();
    replace_microphone_with_one_that_cannot_open();
    press();
    ASSERT_TRUE(eventually([&] { return !recording_errors().empty(); }));
    // The feedback thread's mute request waits a moment for a recording that never comes.
    EXPECT_TRUE(eventually([&] { return count_of(host_->events(), "played") == 1; }));
    // Waits longer than a mute request waits for its recording, so a late mute would have happened
    // by now.
    std::this_thread::sleep_for(managers::AudioRecordingManager::kMuteGrace + 100ms);
    EXPECT_FALSE(scripted_->muted());
    // The muted flag alone would miss a mute that was quickly undone; the event list would still
    // show it.
    EXPECT_EQ(count_of(host_->events(), "mute"), 0);
}

TEST_F(Mute, AStopBeforeALongStartSoundEndsNeverMutes) {
    mute_while_recording();
    auto sound = std::make_shared<Gate>();
    // A held playback logs "play" when it starts but "played" only once the gate opens. This
    // stretches the start sound past the end of the whole dictation.
    host_->hold_playbacks(sound);
    press();
    ASSERT_TRUE(wait_recording());
    ASSERT_TRUE(eventually([&] { return count_of(host_->events(), "play") == 1; }));
    feed(tone(2 * 16000));
    std::this_thread::sleep_for(40ms);
    press();
    ASSERT_TRUE(pump_until([&] { return paste_count() == 1; }));
    sound->open();
    // Two sounds have to end, the start sound and the stop sound. The first one's end is what
    // releases the mute request under test, which must then find no recording to mute for.
    ASSERT_TRUE(eventually([&] { return count_of(host_->events(), "played") == 2; }));
    std::this_thread::sleep_for(managers::AudioRecordingManager::kMuteGrace + 100ms);
    EXPECT_FALSE(scripted_->muted());
    EXPECT_EQ(count_of(host_->events(), "mute"), 0);
}

TEST_F(Mute, ACancelGivesTheOutputBack) {
    mute_while_recording();
    press();
    ASSERT_TRUE(wait_recording());
    ASSERT_TRUE(eventually([&] { return scripted_->muted(); }));
    cancel_current_operation(*app_);
    // Read without waiting: the output must be back by the time the cancel returns.
    EXPECT_FALSE(scripted_->muted());
    EXPECT_EQ(count_of(host_->events(), "unmute"), 1);
}

TEST_F(Mute, AMuteTheUserSetStaysTheirs) {
    mute_while_recording();
    // The user's mute is set before the dictation begins. The application must notice it and add
    // none of its own, or it would unmute the user's output at the end.
    ASSERT_TRUE(scripted_->set_output_muted(true).ok());
    dictate(tone(2 * 16000));
    ASSERT_TRUE(pump_until([&] { return paste_count() == 1; }));
    EXPECT_TRUE(scripted_->muted());
    EXPECT_EQ(count_of(host_->events(), "mute"), 0);
    // The muted flag would also be true after an unmute followed by a new mute. The zero counts
    // rule that out.
    EXPECT_EQ(count_of(host_->events(), "unmute"), 0);
}

// ---- bad input

TEST_F(DictationTest, AnUnknownBindingOrAnIdleReleaseOnlyLogs) {
    start_stack();
    LogCapture logs;
    press("nope");
    release();
    // Both lines together prove that both inputs were handled. Without them the checks below could
    // pass simply because nothing had been processed yet.
    ASSERT_TRUE(eventually([&] {
        return logs.contains("No action in ACTION_MAP for 'nope'") &&
               logs.contains("Ignoring input for 'transcribe': pipeline busy or irrelevant");
    }));
    EXPECT_FALSE(recording());
    EXPECT_TRUE(tray_states().empty());
    EXPECT_TRUE(overlay_events().empty());
    EXPECT_TRUE(cancel_binding_calls().empty());
    // No stream was ever opened, so neither input got as far as the microphone.
    EXPECT_EQ(scripted_->streams().size(), 0u);
}

// ---- several threads at once

TEST_F(DictationTest, PressesReleasesAndCancelsFromSeveralThreads) {
    kestrowave_.script_init({1});
    kestrowave_.script_transcriptions({KestrowaveDouble::Reply::transcript("busy")});
    change_settings([](settings::AppSettings& s) { s.mute_while_recording = true; });
    start_stack();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t, &stop] {
            // A fixed seed per thread repeats each thread's choices from run to run; only the way
            // the threads interleave differs.
            std::mt19937 random(static_cast<unsigned>(t));
            const char* bindings[] = {"transcribe", "transcribe_2", "transcribe_with_post_process"};
            for (int i = 0; i < 40 && !stop; ++i) {
                const int what = static_cast<int>(random() % 6);
                // Only thread 3 cancels, when it draws 0. In the other threads 0 is even and sends
                // true, like 2 and 4, while 1, 3 and 5 send false.
                if (what == 0 && t == 3)
                    cancel_current_operation(*app_);
                else
                    coordinator_->send_input(bindings[random() % 3], "thread", what % 2 == 0);
                // Gives whatever recording is running some samples. Another thread may end that
                // stream at the same moment, so the result does not matter here.
                if (auto s = scripted_->streams(); !s.empty()) (void)s.back()->feed(std::vector<float>(480, 0.1f));
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 15));
            }
        });
    // The main thread serves paste jobs meanwhile.
    (void)pump_until([&] { return false; }, 1500ms);
    // The pauses are at most 14 ms, so 40 rounds pause for at most 560 ms, well within the 1,500
    // ms served above. The flag only cuts short a thread that is far slower.
    stop = true;
    // The threads must be gone before the last cancel, or one of them could start a new recording
    // after it.
    for (auto& t : threads) t.join();
    // Whatever state that left, a cancel and the tasks' ends bring everything back to idle.
    cancel_current_operation(*app_);
    EXPECT_TRUE(accepts_new_dictation());
    EXPECT_TRUE(pump_until([&] { return tray_->state() == TrayIconState::Idle && !recording(); }));
    // Muting was on throughout, so this shows that no order of starts, stops and cancels left the
    // output muted.
    EXPECT_TRUE(eventually([&] { return !scripted_->muted(); }));
}

}  // namespace
}  // namespace sorvi::actions::testing
