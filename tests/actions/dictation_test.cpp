// Whole dictations through the coordinator, the actions, the transcription task and the paste job
// in the headless shell: toggle and hold, a model still loading, the padding of a short
// recording, Chinese script, post-processing, and what the user sees on each road.
#include <sndfile.h>

#include <gmock/gmock.h>

#include "actions/transcription_task.hpp"
#include "dictation_fixture.hpp"
#include "support/provider_server.hpp"

namespace sorvi::actions::testing {
namespace {

using sorvi::testing::KestrowaveDouble;
using sorvi::testing::LogCapture;
using tray::TrayIconState;
using ::testing::ElementsAre;

// Frames of a WAV file; -1 when it cannot be opened.
long long wav_frames(const fs::path& path) {
    // libsndfile expects the format field to be zero when a file is opened for reading, so the
    // struct is value-initialised.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return -1;
    // sf_open has already filled info from the header, so the handle can be closed before the
    // frame count is used.
    sf_close(file);
    return static_cast<long long>(info.frames);
}

// "Software development, mouse" in each script.
constexpr const char* kTraditional = "軟體開發，滑鼠";
// The two texts differ in words and not only in glyphs: 软件 becomes 軟體 and 鼠标 becomes 滑鼠. A
// conversion that swaps single characters would give 軟件 and fail the comparison.
constexpr const char* kSimplified = "软件开发，鼠标";

// Adds two shared checks to DictationTest: finish() waits for the end of a dictation, and
// expect_whole_road() then inspects the traces it left. Call them in that order, because the
// second reads pastes, rows and tray states without waiting for them.
class Dictation : public DictationTest {
protected:
    // Waits until the dictation has gone all the way: pasted, saved, tray back to idle.
    void finish(std::size_t pastes = 1, std::size_t rows = 1) {
        // The tray is idle before a dictation too, so its state counts only together with the
        // paste and the row. The counts are totals since the start of the test: a second dictation
        // needs finish(2, 2), since finish(1, 1) would already be satisfied by the first. A failed
        // ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(pump_until([&] {
            return paste_count() >= pastes && history_rows().size() >= rows && tray_->state() == TrayIconState::Idle;
        })) << "pastes " << paste_count() << ", rows " << history_rows().size();
    }

    // Holds only for the single dictation of a test without post-processing. It expects a total of
    // one paste and one row, and ElementsAre compares whole event lists, so traces of a second
    // dictation would make it fail.
    void expect_whole_road(const std::string& text) {
        ASSERT_EQ(paste_count(), 1u);
        EXPECT_EQ(pastes()[0].text, text);
        EXPECT_TRUE(pastes()[0].on_main_thread);
        auto rows = history_rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].transcription_text, text);
        EXPECT_EQ(rows[0].post_processed_text, std::nullopt);
        EXPECT_EQ(rows[0].post_process_prompt, std::nullopt);
        EXPECT_TRUE(fs::is_regular_file(history_->get_audio_file_path(rows[0].file_name)));
        EXPECT_THAT(overlay_events(), ElementsAre("recording", "transcribing", "hide"));
        EXPECT_TRUE(overlay_hidden_eventually());
        EXPECT_THAT(tray_states(), ElementsAre(TrayIconState::Recording, TrayIconState::Transcribing, TrayIconState::Idle));
        // finish() does not wait for the cancel binding, so the second call may still be on its
        // way. Waiting for two calls first keeps the order check below from reading a half-filled
        // list.
        EXPECT_TRUE(eventually([&] { return cancel_binding_calls().size() == 2; }));
        EXPECT_THAT(cancel_binding_calls(), ElementsAre("register", "unregister"));
        EXPECT_FALSE(recording());
        // The coordinator was told: the next press begins a new dictation.
        EXPECT_TRUE(accepts_new_dictation());
    }
};

TEST_F(Dictation, ToggledBySignalPresses) {
    start_stack();
    // Loading up front keeps the wait for a model out of this test;
    // WaitsForTheModelThatTheStartBeganToLoad covers that road.
    ASSERT_TRUE(transcription_->load_model("parakeet").ok());
    LogCapture logs;
    dictate(tone(2 * 16000));
    finish();
    expect_whole_road(kParakeetText);
    EXPECT_TRUE(logs.contains("Text pasted successfully in "));
    EXPECT_TRUE(stream(1)->dropped()) << "the on-demand microphone closes after the recording";
}

TEST_F(Dictation, HeldAndReleasedAfter300Ms) {
    start_stack();
    ASSERT_TRUE(transcription_->load_model("parakeet").ok());
    press();
    // Samples are fed only once the recording runs, so that they belong to this dictation.
    ASSERT_TRUE(wait_recording());
    feed(tone(2 * 16000));
    // The key stays down slightly longer than the 300 ms of the test's name, with 20 ms to spare.
    std::this_thread::sleep_for(320ms);
    release();
    finish();
    expect_whole_road(kParakeetText);
}

TEST_F(Dictation, WaitsForTheModelThatTheStartBeganToLoad) {
    // The hook keeps its own reference to the gate, since it runs on the loading thread and
    // belongs to a fixture member that outlives this body. It has to be installed before
    // start_stack(), which begins the load.
    auto load_gate = std::make_shared<Gate>();
    kestrowave_.on_init([load_gate] { load_gate->wait(); });
    start_stack();
    // The start has returned although the load is blocked, and a model that is still loading does
    // not count as the current one.
    ASSERT_EQ(transcription_->get_current_model(), std::nullopt);
    LogCapture task_logs;
    dictate(tone(2 * 16000));
    // This log line marks the end of the recording. From here on, only the blocked load can hold
    // the dictation back.
    ASSERT_TRUE(eventually([&] { return task_logs.contains("Recording stopped and samples retrieved in "); }));
    // If the load were already over, the check that nothing is pasted would prove nothing about
    // waiting.
    ASSERT_TRUE(transcription_->is_loading());
    // The task is waiting for the load: nothing is pasted yet.
    EXPECT_FALSE(pump_until([&] { return paste_count() > 0; }, 150ms));
    load_gate->open();
    finish();
    expect_whole_road(kParakeetText);
    EXPECT_EQ(transcription_->get_current_model(), "parakeet");
}

TEST_F(Dictation, HalfASecondReachesEngineAndHistoryAs36000Samples) {
    kestrowave_.script_init({1});
    // The engine's hook writes this while the test thread waits in finish(), hence the atomic. The
    // hook holds a reference, so the dictation must end before the body does.
    std::atomic<long long> engine_frames{0};
    kestrowave_.on_transcribe([&](const std::string& path) {
        engine_frames = wav_frames(path);
        return KestrowaveDouble::Reply::transcript("half a second");
    });
    start_stack();
    dictate(std::vector<float>(8000, 0.25f));
    finish();
    // At 16 kHz, 8000 samples are half a second and 36000 are 2.25 seconds, so 28000 samples of
    // padding were added. The stored file below has the same length, so engine and history both
    // get the padded recording.
    EXPECT_EQ(engine_frames.load(), 36000);
    auto rows = history_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].transcription_text, "half a second");
    EXPECT_EQ(wav_frames(history_->get_audio_file_path(rows[0].file_name)), 36000);
}

TEST_F(Dictation, ChineseScriptFollowsTheLanguageSetting) {
    struct Case {
        const char* language;
        const char* pasted;
        std::optional<std::string> post_processed;
    };
    // The engine answers in simplified script both times. For zh-Hant the converted text is pasted
    // and stored as the post-processed text, with no prompt because no language model was asked.
    // For zh nothing is converted, so that column stays unset rather than repeating the
    // transcript.
    const Case cases[] = {
        {"zh-Hant", kTraditional, std::string(kTraditional)},
        {"zh", kSimplified, std::nullopt},
    };
    kestrowave_.script_init({1});
    kestrowave_.script_transcriptions({KestrowaveDouble::Reply::transcript(kSimplified)});
    start_stack();
    // Pastes and rows add up over the cases, so finish() is given the running total.
    std::size_t done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        change_settings([&](settings::AppSettings& s) { s.selected_language = c.language; });
        dictate(tone(16000));
        ++done;
        finish(done, done);
        EXPECT_EQ(pastes().back().text, c.pasted);
        const auto row = newest_row();
        EXPECT_EQ(row.transcription_text, kSimplified);
        EXPECT_EQ(row.post_processed_text, c.post_processed);
        EXPECT_EQ(row.post_process_prompt, std::nullopt);
        std::this_thread::sleep_for(40ms);
    }
}

TEST_F(Dictation, PostProcessingBindingShowsProcessingAndKeepsWhatTheHookGives) {
    struct Case {
        const char* name;
        const char* binding;
        // Nothing and the empty text are different answers. With nullopt the raw transcript is
        // pasted and both columns stay unset; with "" the empty text is the result and is stored
        // together with the prompt.
        std::optional<std::string> given;
        std::string pasted;
        std::optional<std::string> post_processed;
        std::optional<std::string> prompt;
        bool shows_processing;
    };
    const std::string prompt = "Clean this up: ${output}";
    // In the last case the carriage return and \x04 are dropped, both colour sequences go, and the
    // title sequence goes from its ESC ] up to the closing \x07. Newline and tab stay, which
    // leaves "rm -rf /\nred\tend". The cleaned text is the one that is stored as well as pasted.
    const Case cases[] = {
        {"the hook gives nothing", "transcribe_with_post_process", std::nullopt, kParakeetText, std::nullopt,
         std::nullopt, true},
        {"the hook gives a text", "transcribe_with_post_process_2", "Hello world.", "Hello world.", "Hello world.",
         prompt, true},
        {"the hook gives the empty text", "transcribe_with_post_process", "", "", "", prompt, true},
        {"the plain binding never asks", "transcribe", "unused", kParakeetText, std::nullopt, std::nullopt, false},
        {"controls and escapes of an answer never reach the target", "transcribe_with_post_process",
         "rm -rf /\r\n\x1B[31mred\x1B[0m\x1B]0;title\x07\tend\x04", "rm -rf /\nred\tend", "rm -rf /\nred\tend",
         prompt, true},
    };
    start_stack();
    ASSERT_TRUE(transcription_->load_model("parakeet").ok());
    change_settings([&](settings::AppSettings& s) {
        // The selected prompt is the second in the list, so a lookup that simply took the first
        // would store "Other prompt" and fail.
        s.post_process_prompts = {{"other", "Other", "Other prompt"}, {"clean", "Clean", prompt}};
        s.post_process_selected_prompt_id = "clean";
    });
    // Guards given and asked, which the test thread sets and reads while the hook uses them during
    // a dictation.
    std::mutex given_mutex;
    std::optional<std::string> given;
    std::vector<std::string> asked;
    // The hook refers to the locals above, so a dictation has to be over before the body ends;
    // finish() in each case waits for that.
    app_->manage(std::make_shared<PostProcessService>(
        PostProcessService{[&](shell::AppHandle&, const settings::AppSettings&, const std::string& text) {
            std::lock_guard lock(given_mutex);
            asked.push_back(text);
            return given;
        }}));
    std::size_t done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(given_mutex);
            given = c.given;
            asked.clear();
        }
        // Overlay events are compared as a whole list, so those of the case before must go first.
        // Pastes and rows are counted on instead.
        overlay_window()->clear_page_events();
        dictate(tone(2 * 16000), c.binding);
        ++done;
        finish(done, done);
        EXPECT_EQ(pastes().back().text, c.pasted);
        auto row = newest_row();
        EXPECT_EQ(row.transcription_text, kParakeetText);
        EXPECT_EQ(row.post_processed_text, c.post_processed);
        EXPECT_EQ(row.post_process_prompt, c.prompt);
        if (c.shows_processing) {
            EXPECT_THAT(overlay_events(), ElementsAre("recording", "transcribing", "processing", "hide"));
            std::lock_guard lock(given_mutex);
            EXPECT_THAT(asked, ElementsAre(kParakeetText));
        } else {
            EXPECT_THAT(overlay_events(), ElementsAre("recording", "transcribing", "hide"));
            std::lock_guard lock(given_mutex);
            EXPECT_TRUE(asked.empty());
        }
        std::this_thread::sleep_for(40ms);
    }
}

// The program's own post-processing against a loopback provider: a failing provider leaves the
// raw transcript to be pasted and stored; a working one replaces it.
TEST_F(Dictation, ProviderFailureKeepsTheRawTranscriptAndAnAnswerReplacesIt) {
    using sorvi::testing::chat_body;
    using sorvi::testing::reply;
    // The replies are used in order: the first dictation meets the 500, the second gets the
    // answer.
    sorvi::testing::ProviderServer server(nlohmann::json::array(
        {reply(500, "overloaded"), reply(200, chat_body("Cleaned by the provider."))}));
    ASSERT_TRUE(server.started());
    start_stack();
    ASSERT_TRUE(transcription_->load_model("parakeet").ok());
    const std::string prompt = "Clean this up: ${output}";
    change_settings([&](settings::AppSettings& s) {
        s.post_process_provider_id = "custom";
        for (auto& p : s.post_process_providers)
            if (p.id == "custom") p.base_url = server.base_url() + "/v1";
        s.post_process_models["custom"] = "model-1";
        s.post_process_prompts = {{"clean", "Clean", prompt}};
        s.post_process_selected_prompt_id = "clean";
    });
    LogCapture logs;

    dictate(tone(2 * 16000), "transcribe_with_post_process");
    finish(1, 1);
    EXPECT_EQ(pastes().back().text, kParakeetText);
    auto row = newest_row();
    EXPECT_EQ(row.post_processed_text, std::nullopt);
    EXPECT_EQ(row.post_process_prompt, std::nullopt);
    EXPECT_TRUE(logs.contains("API request failed with status 500 Internal Server Error: overloaded"));

    std::this_thread::sleep_for(40ms);
    dictate(tone(2 * 16000), "transcribe_with_post_process");
    finish(2, 2);
    EXPECT_EQ(pastes().back().text, "Cleaned by the provider.");
    row = newest_row();
    EXPECT_EQ(row.transcription_text, kParakeetText);
    EXPECT_EQ(row.post_processed_text, std::optional<std::string>("Cleaned by the provider."));
    EXPECT_EQ(row.post_process_prompt, std::optional<std::string>(prompt));
    // Two dictations made two requests, so the 500 was not followed by another try.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Dictation, ThePasteStandInFailsUntilInputSimulationExists) {
    start_stack();
    ASSERT_TRUE(transcription_->load_model("parakeet").ok());
    // Drop the test's paste: the program's own is used.
    PasteService* service = app_->try_state<PasteService>().get();
    // An empty function selects the program's own paste. The raw pointer stays valid after the
    // temporary it came from, because the app still owns the service.
    service->paste = nullptr;
    LogCapture logs;
    dictate(tone(2 * 16000));
    // finish() cannot be used here, as it would wait for a recorded paste that does not come. The
    // log line marks the end instead.
    ASSERT_TRUE(pump_until([&] { return logs.contains("Failed to paste transcription: "); }));
    EXPECT_TRUE(logs.contains("Failed to paste transcription: Input simulation is not initialized"));
    // The failure reaches the pages too, the way every dictation failure does.
    const auto told = overlay_window()->payloads_of("paste-error");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].get<std::string>(), "Input simulation is not initialized");
    EXPECT_TRUE(pump_until([&] { return tray_->state() == TrayIconState::Idle; }));
    EXPECT_TRUE(overlay_hidden_eventually());
    // The row is kept although the paste failed, so the user can still find the text in the
    // history.
    EXPECT_TRUE(eventually([&] { return history_rows().size() == 1; }));
}

}  // namespace
}  // namespace sorvi::actions::testing
