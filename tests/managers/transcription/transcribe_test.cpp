// Transcription of a sample buffer: every engine family, the wait for a background load, engine
// errors, recovery after an engine's broken invariant, the transducer's temporary WAV file, and
// the immediate unload.
#include <sndfile.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>

#include "managers/transcription/kestrowave_transcription.hpp"
#include "transcription_fixture.hpp"

namespace sorvi::managers::testing {
namespace {

using sorvi::testing::KestrowaveDouble;
using sorvi::testing::LogCapture;

// Points TMPDIR at a folder of the test for its lifetime.
class ScopedTmpdir {
public:
    // Saves the value TMPDIR had and then overwrites it, so the order of the two steps matters.
    // The old text is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    explicit ScopedTmpdir(const fs::path& dir) {
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    // Puts back the exact earlier state: a variable that was unset is removed again, not left
    // behind as an empty value.
    ~ScopedTmpdir() {
        if (previous_)
            ::setenv("TMPDIR", previous_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    // Empty when TMPDIR was not set at construction, which differs from being set to an empty
    // text.
    std::optional<std::string> previous_;
};

// Gives an empty vector when the file cannot be opened. The info record is zeroed first because
// libsndfile expects a cleared format when it opens a file for reading. The buffer is sized by
// frames, which equals the number of samples for one channel only.
std::vector<std::int16_t> read_wav(const fs::path& path, SF_INFO& info) {
    info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames));
    sf_read_short(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// One row of the family table: the catalogue id to load, the name the engine in the slot must
// report, and the text its fixture yields.
struct FamilyCase {
    const char* model;
    const char* variant;
    const char* text;
};

TEST_F(TranscriptionTest, EveryEngineFamilyTurnsABufferIntoText) {
    kestrowave_.script_init({0});  // Parakeet through the ONNX engine
    const FamilyCase cases[] = {
#if SORVI_WITH_WHISPER
        {"whisper", "Whisper", kWhisperText},
#endif
        {"parakeet", "Parakeet", kParakeetText},
        {"moonshine", "Moonshine", kMoonshineText},
        {"moonshine-streaming", "MoonshineStreaming", "Hello world caf\xC3\xA9<>! again"},
        {"sense-voice", "SenseVoice", "Hello, it's 20 past no no."},
        // "Ну, что? так так."
        {"gigaam", "GigaAM", "\xD0\x9D\xD1\x83, \xD1\x87\xD1\x82\xD0\xBE? \xD1\x82\xD0\xB0\xD0\xBA \xD1\x82\xD0\xB0\xD0\xBA."},
    };
    // The rows share one manager, so each load also has to replace the engine that the row before
    // left in the slot.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        load(c.model);
        // An ASSERT that fails inside load() returns from load() only, and the test goes on. This
        // check then shows which engine is really in the slot.
        EXPECT_EQ(loaded_variant(), c.variant);
        auto text = manager().transcribe(tone(kTwoSeconds));
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(*text, c.text);
        // The engine is back in its slot, ready for the next buffer.
        EXPECT_EQ(loaded_variant(), c.variant);
    }
}

TEST_F(TranscriptionTest, AGigaAMBufferShorterThanOneFrameGivesTheEmptyText) {
    load("gigaam");
    LogCapture logs;
    // At 16 kHz, 319 samples last just under 20 ms, one sample short of 320. The result is a
    // success with an empty text, not an error.
    auto text = manager().transcribe(tone(319));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "");
    EXPECT_FALSE(logs.contains("Log probs shape"));  // the graph did not run
    EXPECT_EQ(loaded_variant(), "GigaAM");
}

TEST_F(TranscriptionTest, TheEnginesTextIsCleanedWithTheCustomWordsAndTheFillerWords) {
    kestrowave_.script_init({0});
    load("parakeet");  // "Hello, world. How are you? I'm fine!"
    // The settings change after the load and still shape the text, so cleaning needs no reload.
    // "world" is close enough to "wurld" to be replaced by it and keeps its full stop. "How" is
    // dropped although the filler word is in lower case, and "are" is not capitalised afterwards.
    change_settings([](settings::AppSettings& s) {
        s.custom_words = {"wurld"};
        s.custom_filler_words = std::vector<std::string>{"how"};
    });
    auto text = manager().transcribe(tone(16000));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "Hello, wurld. are you? I'm fine!");
}

// An empty buffer is a success, yet it still counts as a use for the immediate timeout: the loaded
// model is gone afterwards, just as after a real transcription.
TEST_F(TranscriptionTest, AnEmptyBufferGivesTheEmptyTextAtOnce) {
    change_settings([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Immediately; });
    load("gigaam");
    LogCapture logs;

    auto text = manager().transcribe({});

    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "");
    EXPECT_TRUE(logs.contains("Empty audio vector"));
    EXPECT_TRUE(logs.contains("Immediately unloading model after empty audio"));
    EXPECT_EQ(loaded_variant(), "none");
}

TEST_F(TranscriptionTest, AnEmptyBufferDoesNotWaitForABackgroundLoad) {
    change_settings([](settings::AppSettings& s) { s.selected_model = "parakeet"; });
    Gate release;
    // The hook runs inside the engine's init and blocks there, which keeps the background load
    // unfinished for as long as the test wants.
    kestrowave_.on_init([&] { release.wait(); });
    manager().initiate_model_load();
    // Once the init call is counted, the load is known to be under way. Without this wait the next
    // call could run before the loader thread had reached the engine.
    ASSERT_TRUE(eventually([&] { return kestrowave_.init_calls() == 1; }));

    // This runs on the test's own thread while the gate is still shut. If the call waited for the
    // load it would never return, because only this thread opens the gate.
    auto text = manager().transcribe({});
    EXPECT_TRUE(text.ok());
    EXPECT_TRUE(manager().is_loading());

    release.open();
    // The hook refers to the local gate, so the load has to be finished before the test returns
    // and the gate is destroyed.
    EXPECT_TRUE(eventually([&] { return !manager().is_loading(); }));
}

// A selected model is not enough: transcribe() uses what is loaded or being loaded, and does not
// start a load itself. The empty event list confirms that no load was announced.
TEST_F(TranscriptionTest, WithoutAModelTheCallFailsAndStartsNoLoad) {
    change_settings([](settings::AppSettings& s) { s.selected_model = "gigaam"; });
    auto text = manager().transcribe(tone(16000));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "Model is not loaded for transcription.");
    EXPECT_FALSE(manager().is_loading());
    EXPECT_TRUE(events().empty());
}

TEST_F(TranscriptionTest, ACallWaitsForARunningBackgroundLoadAndUsesItsEngine) {
    change_settings([](settings::AppSettings& s) { s.selected_model = "parakeet"; });
    Gate release;
    kestrowave_.on_init([&] { release.wait(); });
    // An init answer of 1 selects the transducer engine. With 0 the manager would fall back to the
    // ONNX engine, and the scripted reply below would not be used.
    kestrowave_.script_init({1});
    kestrowave_.script_transcriptions({KestrowaveDouble::Reply::transcript("from the transducer")});
    manager().initiate_model_load();
    ASSERT_TRUE(eventually([&] { return kestrowave_.init_calls() == 1; }));

    // The async policy forces a separate thread. A deferred call would run only inside get(), and
    // the wait below would report "deferred" instead of "timeout".
    auto pending = std::async(std::launch::async, [&] { return manager().transcribe(tone(16000)); });
    // A call that did not wait for the load would come back at once with the "not loaded" error,
    // so still being pending after 100 ms shows that it waits.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    release.open();
    auto text = pending.get();
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "from the transducer");
}

TEST_F(TranscriptionTest, ACallWaitingForAFailedBackgroundLoadFails) {
    // The entry claims to be downloaded but names a folder that does not exist, so the load starts
    // and then fails. It must be added before the first use of manager(), which builds the model
    // manager from the catalogue.
    auto info = entry("parakeet-elsewhere", "absent-folder", EngineType::Parakeet, true);
    info.url.reset();
    add(info);
    change_settings([](settings::AppSettings& s) { s.selected_model = "parakeet-elsewhere"; });
    Gate release;
    kestrowave_.on_init([&] { release.wait(); });  // then answers 0: the ONNX fallback finds no files
    manager().initiate_model_load();
    ASSERT_TRUE(eventually([&] { return kestrowave_.init_calls() == 1; }));

    auto pending = std::async(std::launch::async, [&] { return manager().transcribe(tone(16000)); });
    // The gate opens without checking that the call is already waiting. Both orders end alike: a
    // call that arrives after the failed load finds an empty slot and gives the same error.
    release.open();
    auto text = pending.get();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "Model is not loaded for transcription.");
}

TEST_F(TranscriptionTest, AnEngineErrorIsReportedAndKeepsTheEngineLoaded) {
    // The immediate timeout is set on purpose: after a success it would empty the slot, so an
    // engine that is still there shows that the error path skips the unload.
    change_settings([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Immediately; });
    struct Case {
        const char* model;
        std::vector<float> samples;
        std::string error;
    };
    kestrowave_.script_init({1});
    kestrowave_.script_transcriptions({KestrowaveDouble::Reply::failure("device lost")});
    // 800 samples at 16 kHz are 0.05 s, below Moonshine's lower limit of 0.1 s, so its error comes
    // from the length check. The second row gets its error from the scripted transducer reply.
    const Case cases[] = {
        {"moonshine", tone(800), "Moonshine transcription failed: Audio duration must be between 0.1s and 64s, got 0.05s"},
        {"parakeet", tone(16000), "Kestrowave transcription failed: device lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        load(c.model);
        LogCapture logs;
        auto text = manager().transcribe(c.samples);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error(), c.error);
        EXPECT_NE(loaded_variant(), "none");  // no immediate unload after a failure
        EXPECT_FALSE(logs.contains("Transcription completed"));
    }
}

TEST_F(TranscriptionTest, AnEngineThatBreaksAnInvariantIsDroppedAndTheNextLoadWorks) {
    load("parakeet-bad");  // ONNX Parakeet: its encoder reports lengths past its frames
    // Drops the events of the load, so that the single event expected below can only come from the
    // failure.
    clear_events();
    LogCapture logs;

    auto text = manager().transcribe(tone(16000));

    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().starts_with("Transcription engine panicked: ")) << text.error();
    EXPECT_TRUE(text.error().ends_with(". The model has been unloaded and will reload on next attempt."));
    // Cuts out the part between the fixed prefix and suffix. The wording of the broken invariant
    // is left open here, but the log line and the event must carry exactly the same words as the
    // returned error.
    const std::string message = text.error().substr(
        std::string("Transcription engine panicked: ").size(),
        text.error().size() - std::string("Transcription engine panicked: ").size() -
            std::string(". The model has been unloaded and will reload on next attempt.").size());
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(logs.contains("Transcription engine panicked: " + message + ". Model has been unloaded."));
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0], (nlohmann::json{{"event_type", "unloaded"},
                                           {"model_id", nullptr},
                                           {"model_name", nullptr},
                                           {"error", "Engine panicked: " + message}}));
    EXPECT_EQ(manager().get_current_model(), std::nullopt);
    // loaded_variant() takes the engine lock, so at least one lock after the failure has happened
    // before the log is searched for the recovery message.
    EXPECT_EQ(loaded_variant(), "none");

    // The slot stays usable; every later lock mentions the earlier failure.
    EXPECT_TRUE(logs.contains("Engine mutex was poisoned by a previous panic, recovering"));
    // The failure must not be permanent: a different engine loads into the same slot and
    // transcribes normally.
    load("moonshine");
    auto next = manager().transcribe(tone(kTwoSeconds));
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(*next, kMoonshineText);
}

TEST_F(TranscriptionTest, TheTimingLineNamesATranslationButTheTextCarriesNoSuffix) {
    change_settings([](settings::AppSettings& s) { s.translate_to_english = true; });
    load("moonshine");
    LogCapture logs;

    auto text = manager().transcribe(tone(kTwoSeconds));

    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, kMoonshineText);
    // The note in the timing line follows the setting, not the engine's output: Moonshine's text
    // stays French although translation is switched on. The size check comes first because the
    // next line reads element 0.
    auto timing = logs.find("Transcription completed in ");
    ASSERT_EQ(timing.size(), 1u);
    EXPECT_TRUE(timing[0].message.ends_with("ms (translated)")) << timing[0].message;
    EXPECT_TRUE(logs.contains(std::string("Transcription result: ") + kMoonshineText));
}

// An engine that hears nothing is a success with an empty text. It gets its own log line, while
// the timing line is still written once.
TEST_F(TranscriptionTest, AnEmptyResultIsLoggedAsSuch) {
    kestrowave_.script_init({1});
    kestrowave_.script_transcriptions({KestrowaveDouble::Reply::transcript("")});
    load("parakeet");
    LogCapture logs;
    auto text = manager().transcribe(tone(16000));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "");
    EXPECT_TRUE(logs.contains("Transcription result is empty"));
    auto timing = logs.find("Transcription completed in ");
    ASSERT_EQ(timing.size(), 1u);
    // Translation is off here, so the line has to stop at the unit. A "(translated)" note after it
    // would make this check fail.
    EXPECT_TRUE(timing[0].message.ends_with("ms")) << timing[0].message;
}

TEST_F(TranscriptionTest, WhisperRunsWithTheLanguageAndTranslationSettings) {
    // "auto" maps to no language at all, and both Chinese script variants map to the one code
    // "zh", while "yue" and "zh" pass through unchanged. These checks stand before the skip so
    // that they also run in a build without Whisper.
    EXPECT_EQ(whisper_language_for_setting("auto"), std::nullopt);
    EXPECT_EQ(whisper_language_for_setting("zh-Hans"), "zh");
    EXPECT_EQ(whisper_language_for_setting("zh-Hant"), "zh");
    EXPECT_EQ(whisper_language_for_setting("yue"), "yue");
    EXPECT_EQ(whisper_language_for_setting("zh"), "zh");
#if !SORVI_WITH_WHISPER
    // GTEST_SKIP returns from the test body, so the lines below are still compiled in this build
    // but do not run.
    GTEST_SKIP() << "built without whisper.cpp";
#endif

    load("whisper");
    change_settings([](settings::AppSettings& s) {
        s.selected_language = "zh-Hant";
        s.translate_to_english = true;
    });
    auto text = manager().transcribe(tone(16000));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, kWhisperText);
}

// transcribe() takes the engine out of its slot while it works. A second call therefore sees an
// empty slot and fails at once, as if no model were loaded, instead of queueing behind the first.
TEST_F(TranscriptionTest, OneCallHoldsTheEngineAtATime) {
    kestrowave_.script_init({1});
    Gate release;
    kestrowave_.on_transcribe([&](const std::string&) {
        release.wait();
        return KestrowaveDouble::Reply::transcript("first");
    });
    load("parakeet");

    auto first = std::async(std::launch::async, [&] { return manager().transcribe(tone(16000)); });
    // The counted call proves that the first thread has taken the engine and is held at the gate.
    // Checking the slot any earlier would race with that thread.
    ASSERT_TRUE(eventually([&] { return kestrowave_.transcribe_calls() == 1; }));
    EXPECT_EQ(loaded_variant(), "none");  // the engine is out of its slot

    // It runs on the test thread with the gate shut, so a second call that waited for the first
    // would hang the test.
    auto second = manager().transcribe(tone(16000));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Model is not loaded for transcription.");

    release.open();
    auto text = first.get();
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "first");
    EXPECT_EQ(loaded_variant(), "Kestrowave");
}

TEST_F(TranscriptionTest, AModelLoadedWhileTheEngineIsOutStaysLoaded) {
    kestrowave_.script_init({1});
    Gate release;
    kestrowave_.on_transcribe([&](const std::string&) {
        release.wait();
        return KestrowaveDouble::Reply::transcript("with the old model");
    });
    load("parakeet");

    auto pending = std::async(std::launch::async, [&] { return manager().transcribe(tone(16000)); });
    ASSERT_TRUE(eventually([&] { return kestrowave_.transcribe_calls() == 1; }));
    // The load completes while the old engine is still busy on the other thread, so it does not
    // wait for the transcription. The returning engine must then be discarded, or it would
    // overwrite the newer one.
    load("moonshine");
    release.open();

    auto text = pending.get();
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "with the old model");
    // The slot holds what the current model id and the last "loading_completed" name.
    EXPECT_EQ(loaded_variant(), "Moonshine");
    EXPECT_EQ(manager().get_current_model(), "moonshine");
}

TEST_F(TranscriptionTest, AnUnloadWhileTheEngineIsOutIsNotUndoneByTheTranscription) {
    kestrowave_.script_init({1});
    Gate release;
    kestrowave_.on_transcribe([&](const std::string&) {
        release.wait();
        return KestrowaveDouble::Reply::transcript("said before the unload");
    });
    load("parakeet");

    auto pending = std::async(std::launch::async, [&] { return manager().transcribe(tone(16000)); });
    ASSERT_TRUE(eventually([&] { return kestrowave_.transcribe_calls() == 1; }));
    // Removes the events of the load, so the check below sees the unload alone and would also
    // notice a second event caused by the returning engine.
    clear_events();
    // The slot is already empty at this point because the engine is out. The unload still has to
    // be remembered, so that the transcription does not put its engine back when it ends.
    manager().unload_model();
    release.open();

    // Ends the program with a message after 20 seconds if the call is stuck, where a plain get()
    // would block without limit.
    auto text = within_limit(pending, "the transcription");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "said before the unload");
    // What the page was told holds: no model in memory, none current.
    EXPECT_EQ(loaded_variant(), "none");
    EXPECT_EQ(manager().get_current_model(), std::nullopt);
    EXPECT_EQ(event_types(), std::vector<std::string>{"unloaded"});

    // A later load is kept by the next transcription as usual.
    load("moonshine");
    // Guards against the earlier unload having a lasting effect: an engine loaded after it goes
    // back into its slot as usual.
    ASSERT_TRUE(manager().transcribe(tone(kTwoSeconds)).ok());
    EXPECT_EQ(loaded_variant(), "Moonshine");
}

// The text is returned although its model is unloaded in the same call, and the unload is
// announced exactly once.
TEST_F(TranscriptionTest, TheModelIsUnloadedRightAfterATranscriptionWhenAsked) {
    change_settings([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Immediately; });
    load("moonshine");
    clear_events();
    LogCapture logs;

    auto text = manager().transcribe(tone(kTwoSeconds));

    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, kMoonshineText);
    EXPECT_TRUE(logs.contains("Immediately unloading model after transcription"));
    EXPECT_EQ(loaded_variant(), "none");
    EXPECT_EQ(event_types(), std::vector<std::string>{"unloaded"});
}

// ---------------------------------------------------------------------------------------------
// The transducer engine's temporary file

class KestrowaveFileTest : public TranscriptionTest {
protected:
    // The members are set up before this body runs, so TMPDIR already names the folder when it is
    // created here. The scripted 1 makes "parakeet" load the transducer engine, the one that works
    // through a file.
    KestrowaveFileTest() {
        fs::create_directories(tmp_);
        kestrowave_.script_init({1});
    }
    // Lists what is still in the temporary folder. Iterating throws when the folder is missing, so
    // a test that removes it cannot call this.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
        return out;
    }

    // Declared before tmpdir_ because members are initialised in order and tmpdir_ reads this
    // path.
    fs::path tmp_ = dir_ / "tmp";
    // Destroyed before the base class, so TMPDIR is restored before the test's folder goes away.
    ScopedTmpdir tmpdir_{tmp_};
};

TEST_F(KestrowaveFileTest, TheSamplesReachTheEngineAsA16BitWavFileThatIsRemovedAfterwards) {
    SF_INFO info{};
    std::vector<std::int16_t> written;
    fs::path seen;
    // The file has to be read inside the hook, since it is gone once transcribe() returns. The
    // path and the samples are kept in locals for the checks afterwards.
    kestrowave_.on_transcribe([&](const std::string& path) {
        seen = path;
        written = read_wav(path, info);
        return KestrowaveDouble::Reply::transcript("ok");
    });
    load("parakeet");

    // The values probe the conversion: 0.5 gives 16383.5 and is cut to 16383, and 0.99999 gives
    // about 32766.7 and becomes 32766, where rounding would give 32767. -1.0 reaches only -32767;
    // -32768 appears only because -1.5 is clipped.
    auto text = manager().transcribe({0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -1.5f, 0.99999f});

    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(seen.parent_path(), tmp_);
    EXPECT_TRUE(seen.filename().string().starts_with("sorvi_")) << seen;
    EXPECT_EQ(seen.extension(), ".wav");
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // x × 32767 truncated toward zero, clipped to the 16-bit range.
    EXPECT_EQ(written, (std::vector<std::int16_t>{0, 16383, -16383, 32767, -32767, 32767, -32768, 32766}));
    EXPECT_TRUE(leftovers().empty());
    // Each result record handed out by the engine must also be given back to it, which is counted
    // apart from the removal of the file.
    EXPECT_EQ(kestrowave_.outstanding_results(), 0);
}

TEST_F(KestrowaveFileTest, TheEnginesAnswersBecomeTextsOrErrors) {
    struct Case {
        const char* name;
        // A function instead of a ready record: the record is built when the engine is asked and
        // released through the API, so it has no owner in the table.
        std::function<KestrowaveResult*()> record;
        bool ok;
        std::string text;
    };
    // Builds a result the way a C library would. The texts are heap copies because the matching
    // free function below releases them with std::free; a null argument stays a null field.
    auto record = [](int success, const char* text, const char* error) {
        auto* r = static_cast<KestrowaveResult*>(std::calloc(1, sizeof(KestrowaveResult)));
        r->success = success;
        r->text = text ? strdup(text) : nullptr;
        r->error = error ? strdup(error) : nullptr;
        return r;
    };
    // Only the value 1 counts as success, so 2 is a failure even with a text present. A text cut
    // off after the lead byte C3 is repaired with the replacement character, EF BF BD in UTF-8,
    // instead of being rejected.
    const Case cases[] = {
        {"success", [&] { return record(1, "hello", nullptr); }, true, "hello"},
        {"success without text", [&] { return record(1, nullptr, nullptr); }, true, ""},
        {"invalid UTF-8", [&] { return record(1, "caf\xC3", nullptr); }, true, "caf\xEF\xBF\xBD"},
        {"failure", [&] { return record(0, nullptr, "no engine"); }, false, "Kestrowave transcription failed: no engine"},
        {"failure without text", [&] { return record(0, nullptr, nullptr); }, false,
         "Kestrowave transcription failed: Unknown Kestrowave error"},
        {"other success value", [&] { return record(2, "hello", nullptr); }, false,
         "Kestrowave transcription failed: Unknown Kestrowave error"},
        {"no record", [] { return static_cast<KestrowaveResult*>(nullptr); }, false,
         "Kestrowave transcription failed: Null response from Kestrowave"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int freed = 0;
        // The engine function is called directly with a hand-made API, without a manager. The
        // lambdas refer to the loop's locals, which is fine because the API does not outlive the
        // iteration.
        kestrowave::KestrowaveApi api{
            .is_kestrowave_available = [] { return 1; },
            .init_kestrowave_asr = [] { return 1; },
            .kestrowave_transcribe_file = [&](const char*) { return c.record(); },
            .free_kestrowave_result =
                [&](KestrowaveResult* r) {
                    // Null is ignored before counting, so the "no record" row expects 0 whether or
                    // not the function is called with null.
                    if (r == nullptr) return;
                    ++freed;
                    std::free(r->text);
                    std::free(r->error);
                    std::free(r);
                },
            .kestrowave_models_present = [] { return 1; },
        };
        auto text = transcribe_with_kestrowave(api, tone(160));
        EXPECT_EQ(text.ok(), c.ok);
        EXPECT_EQ(text.ok() ? *text : text.error(), c.text);
        // Exactly one release per record: 0 would be a leak and 2 a double free. This holds for
        // failures as well as successes.
        EXPECT_EQ(freed, std::string(c.name) == "no record" ? 0 : 1);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(KestrowaveFileTest, AFileThatCannotBeCreatedFailsBeforeTheEngineRuns) {
    // Leaves TMPDIR pointing at a missing folder, so creating the WAV file must fail. The engine
    // is not called, but it has to return to its slot.
    fs::remove(tmp_);
    load("parakeet");
    auto text = manager().transcribe(tone(160));
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().starts_with("Failed to create temp WAV: ")) << text.error();
    EXPECT_EQ(kestrowave_.transcribe_calls(), 0);
    EXPECT_EQ(loaded_variant(), "Kestrowave");
}

}  // namespace
}  // namespace sorvi::managers::testing
