// Model loading: the engine of every family, the transducer engine first for Parakeet, the
// catalogue and file checks with their events, broken model files, and the background load.
#include <fstream>
#include <stop_token>
#include <system_error>

#include "managers/transcription/whisper_engine.hpp"

#include "transcription_fixture.hpp"

namespace sorvi::managers::testing {
namespace {

using sorvi::testing::LogCapture;

// Puts the catalogue, the model files and a scripted transducer engine into a chosen state, asks
// the manager for a load, directly or in the background, and compares the returned result, the
// events, the current model and the loaded engine variant. Where timing matters, a Gate inside the
// transducer's init hook freezes a load at a known point, and a first counted init call shows that
// the point is reached; only then does a test make its competing call and open the gate. Event
// comparisons use the whole JSON object, with null for a field that is not given.
nlohmann::json state_event(const std::string& type, std::optional<std::string> id, std::optional<std::string> name,
                           std::optional<std::string> error) {
    auto value = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return {{"event_type", type}, {"model_id", value(id)}, {"model_name", value(name)}, {"error", value(error)}};
}

TEST_F(TranscriptionTest, EveryFamilyLoadsIntoItsVariant) {
    // The scripted result 0 makes the transducer refuse to start, so the parakeet entry falls
    // through to the ONNX engine and reports "Parakeet". With 1 it would report "Kestrowave" and
    // the ONNX path would go untried.
    kestrowave_.script_init({0});
    const std::pair<const char*, const char*> cases[] = {
#if SORVI_WITH_WHISPER
        {"whisper", "Whisper"},
#endif
        {"parakeet", "Parakeet"},
        {"moonshine", "Moonshine"},
        {"moonshine-streaming", "MoonshineStreaming"},
        {"sense-voice", "SenseVoice"},
        {"gigaam", "GigaAM"},
    };
    for (const auto& [id, variant] : cases) {
        SCOPED_TRACE(id);
        // The models are loaded one after another into the same manager, so the events of the
        // previous round have to go before this round's are compared.
        clear_events();
        load(id);
        EXPECT_EQ(loaded_variant(), variant);
        EXPECT_EQ(manager().get_current_model(), id);
        // The start event carries only the id; the name, "Model gigaam" for gigaam, arrives with
        // the completion. Comparing the whole list also fixes the order and rules out an extra
        // event for the engine being replaced.
        EXPECT_EQ(events(), (std::vector<nlohmann::json>{state_event("loading_started", id, std::nullopt, std::nullopt),
                                                         state_event("loading_completed", id, "Model " + std::string(id),
                                                                     std::nullopt)}));
    }
}

TEST_F(TranscriptionTest, ParakeetRunsOnTheTransducerEngineWhenItIsReady) {
    // No files at the resolved path: the transducer engine reads none of them.
    auto info = entry("parakeet-elsewhere", "absent-folder", EngineType::Parakeet, true);
    // Without a url the entry skips the manager's own file check, which would otherwise refuse the
    // absent folder before any engine is tried.
    info.url.reset();
    add(info);
    kestrowave_.script_init({1});
    LogCapture logs;

    load("parakeet-elsewhere");

    EXPECT_EQ(loaded_variant(), "Kestrowave");
    EXPECT_EQ(kestrowave_.init_calls(), 1);
    EXPECT_TRUE(logs.contains("Kestrowave CoreML engine initialized successfully"));
}

TEST_F(TranscriptionTest, ParakeetFallsBackToTheOnnxEngineWhenTheTransducerCannotStart) {
    auto info = entry("parakeet-elsewhere", "absent-folder", EngineType::Parakeet, true);
    info.url.reset();
    add(info);
    LogCapture logs;

    auto loaded = manager().load_model("parakeet-elsewhere");

    ASSERT_FALSE(loaded.ok());
    // The caller gets the error of the ONNX engine, the last one tried; the reason the transducer
    // gave appears only in the log line checked next.
    EXPECT_TRUE(loaded.error().starts_with("Failed to load parakeet model parakeet-elsewhere: ")) << loaded.error();
    EXPECT_TRUE(logs.contains("Kestrowave init failed, falling back to ONNX: Failed to initialize Kestrowave ASR"));
    // The failure event has to carry the same text the caller received, so it is compared with
    // loaded.error() and not with a second copy of the message.
    EXPECT_EQ(events().back(), state_event("loading_failed", "parakeet-elsewhere", "Model parakeet-elsewhere",
                                           loaded.error()));

    // With the files in place the fallback engine loads.
    load("parakeet");
    EXPECT_EQ(loaded_variant(), "Parakeet");
}

TEST_F(TranscriptionTest, CatalogueAndFileChecksFailWithTheirTexts) {
    auto not_downloaded = entry("not-downloaded", "nothing.bin", EngineType::Whisper, false);
    not_downloaded.is_downloaded = false;
    add(not_downloaded);
    add(entry("half-downloaded", "half.bin", EngineType::Whisper, false));
    sorvi::testing::write_file(models_dir() / "half.bin", "x");
    // half.bin itself exists, so a plain existence check would accept it; the .partial file beside
    // it is what marks the download as unfinished.
    sorvi::testing::write_file(models_dir() / "half.bin.partial", "x");
    // Declared as a directory while its name is that of a .bin file, so the check has to ask for a
    // directory and not just for something at that path.
    add(entry("plain-file-folder", "ggml-tiny-random.bin", EngineType::Moonshine, true));

    struct Case {
        const char* id;
        const char* error;
        std::vector<std::string> events;
    };
    // The first three cases end after loading_started and report their error to the caller alone;
    // the not-downloaded refusal also sends loading_failed. The events column pins this
    // difference.
    const Case cases[] = {
        {"unknown", "Model not found: unknown", {"loading_started"}},
        {"half-downloaded", "Complete model file not found: half-downloaded", {"loading_started"}},
        {"plain-file-folder", "Complete model directory not found: plain-file-folder", {"loading_started"}},
        // Last: refusing it reads the disk again, after which the catalogue no longer calls the
        // two broken entries above downloaded.
        {"not-downloaded", "Model not downloaded", {"loading_started", "loading_failed"}},
    };
    // A working engine is loaded first so that each refusal can be shown to leave it in place.
    load("gigaam");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        clear_events();
        auto loaded = manager().load_model(c.id);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), c.error);
        EXPECT_EQ(event_types(), c.events);
        if (c.events.size() == 2) {
            EXPECT_EQ(events().back(), state_event("loading_failed", c.id, "Model " + std::string(c.id), c.error));
        }
        // The model loaded before stays loaded and current.
        EXPECT_EQ(loaded_variant(), "GigaAM");
        EXPECT_EQ(manager().get_current_model(), "gigaam");
    }
}

TEST_F(TranscriptionTest, FilesPutBackAfterTheListSawThemGoneLoadAgain) {
    // A listing taken while the folder was away marks the model not downloaded; the user then
    // puts it back and dictates without opening the Models page.
    const fs::path folder = models_dir() / "moonshine-streaming-fixture";
    const fs::path kept = models_dir() / "kept";
    fs::rename(folder, kept);
    // This writes the absence into the catalogue. Nothing refreshes the list after the folder
    // returns, so the later load succeeds only because it looks at the disk again before refusing.
    models()->update_download_status();
    ASSERT_FALSE(models()->get_model_info("moonshine-streaming")->is_downloaded);
    // With the folder really gone, the second look at the disk changes nothing and the refusal
    // stands.
    EXPECT_EQ(manager().load_model("moonshine-streaming").error(), "Model not downloaded");

    fs::rename(kept, folder);
    ASSERT_TRUE(manager().load_model("moonshine-streaming").ok());
    EXPECT_EQ(manager().get_current_model(), "moonshine-streaming");
}

TEST_F(TranscriptionTest, MissingOrBrokenModelFilesFailTheLoadWithTheFamilysText) {
#if SORVI_WITH_WHISPER
    const std::string whisper = sorvi::testing::read_file(fixture_path("whisper/ggml-tiny-random.bin"));
    sorvi::testing::write_file(models_dir() / "empty.bin", "");
    // Everything after the first four bytes is the good file, so the changed magic is the only
    // reason to refuse it.
    sorvi::testing::write_file(models_dir() / "bad-magic.bin", "GGUF" + whisper.substr(4));
    // Hyper-parameters and nothing else, and a head count of zero: whisper.cpp itself would
    // abort the process on both.
    sorvi::testing::write_file(models_dir() / "short-header.bin", whisper.substr(0, 20));
    std::string no_heads = whisper;
    // The offset is the 4-byte magic plus three 32-bit fields, 4 + 3 * 4 = 16, so only the fourth
    // field becomes zero and the rest of the file stays as it was.
    no_heads.replace(16, 4, std::string(4, '\0'));  // n_audio_head
    sorvi::testing::write_file(models_dir() / "no-heads.bin", no_heads);
    // The first half keeps an intact header, so this load gets past the header and runs out of
    // data later.
    sorvi::testing::write_file(models_dir() / "truncated.bin", whisper.substr(0, whisper.size() / 2));
    // Consistent layouts whose geometry whisper.cpp would overrun or assert on at the first
    // transcription: filter-bank rows unlike the model's mel bins, 4000 FFT bins, 256 tokens.
    for (std::string crafted : {"mel-rows", "fft-bins", "small-vocab"})
        link_model(crafted + ".bin", "whisper/crafted/" + crafted + ".bin");
#endif
    // The file exists and is not empty, so the failure has to come from ONNX Runtime trying to
    // parse it, which the expected "ORT error: " shows.
    sorvi::testing::write_file(models_dir() / "noise.onnx", std::string(4096, '\x5a'));
    fs::create_directories(models_dir() / "empty-folder");

    struct Case {
        const char* id;
        std::string filename;
        EngineType type;
        bool directory;
        // Compared as a prefix, so a case can stop where the text begins to vary, as after "ORT
        // error: " or before a path.
        std::string error;
    };
    const std::string no_context = "Failed to create a new whisper context.";
    const Case cases[] = {
#if SORVI_WITH_WHISPER
        {"absent", "absent.bin", EngineType::Whisper, false, "Failed to load whisper model absent: " + no_context},
        {"empty", "empty.bin", EngineType::Whisper, false, "Failed to load whisper model empty: " + no_context},
        {"bad-magic", "bad-magic.bin", EngineType::Whisper, false,
         "Failed to load whisper model bad-magic: " + no_context},
        {"short-header", "short-header.bin", EngineType::Whisper, false,
         "Failed to load whisper model short-header: " + no_context},
        {"truncated", "truncated.bin", EngineType::Whisper, false,
         "Failed to load whisper model truncated: " + no_context},
        {"no-heads", "no-heads.bin", EngineType::Whisper, false, "Failed to load whisper model no-heads: " + no_context},
        {"mel-rows", "mel-rows.bin", EngineType::Whisper, false, "Failed to load whisper model mel-rows: " + no_context},
        {"fft-bins", "fft-bins.bin", EngineType::Whisper, false, "Failed to load whisper model fft-bins: " + no_context},
        {"small-vocab", "small-vocab.bin", EngineType::Whisper, false,
         "Failed to load whisper model small-vocab: " + no_context},
        {"nul", std::string("a\0b.bin", 7), EngineType::Whisper, false, ""},
#else
        {"absent", "absent.bin", EngineType::Whisper, false,
         std::string("Failed to load whisper model absent: ") + kWhisperUnavailable},
#endif
        {"moonshine-empty", "empty-folder", EngineType::Moonshine, true,
         "Failed to load moonshine model moonshine-empty: Model file not found: " +
             (models_dir() / "empty-folder" / "encoder_model.onnx").string()},
        {"gigaam-noise", "noise.onnx", EngineType::GigaAM, false, "Failed to load gigaam model gigaam-noise: ORT error: "},
        {"sense-voice-empty", "empty-folder", EngineType::SenseVoice, true,
         "Failed to load SenseVoice model sense-voice-empty: Model file not found: "},
        {"streaming-empty", "empty-folder", EngineType::MoonshineStreaming, true,
         "Failed to load moonshine streaming model streaming-empty: Model file not found: "},
    };
    for (const auto& c : cases) {
        auto info = entry(c.id, c.filename, c.type, c.directory);
        info.url.reset();  // no file check before the engine's own
        add(info);
    }
    load("gigaam");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        clear_events();
        auto loaded = manager().load_model(c.id);
        ASSERT_FALSE(loaded.ok());
        // This case is compared exactly because its index depends on the length of the models
        // path. In a path of 13 characters the separator sits at index 13, the "a" at 14 and the
        // null byte at 15, which is 13 + 2. The file name is built with an explicit length of 7,
        // since a plain C string would end at the null.
        if (std::string(c.id) == "nul") {
            EXPECT_EQ(loaded.error(), fmt::format("Failed to load whisper model nul: A null byte was detected in a "
                                                  "user-provided string. Index: {}",
                                                  models_dir().string().size() + 2));
        } else {
            EXPECT_TRUE(loaded.error().starts_with(c.error)) << loaded.error();
        }
        // Once an engine has been tried, a failure is announced with loading_failed, unlike the
        // file checks that end after loading_started.
        EXPECT_EQ(events().back(), state_event("loading_failed", c.id, "Model " + std::string(c.id), loaded.error()));
        // The new engine has to be complete before the old one is given up; dropping gigaam first
        // would leave nothing loaded after a broken file.
        EXPECT_EQ(loaded_variant(), "GigaAM");
        EXPECT_EQ(manager().get_current_model(), "gigaam");
    }
}

TEST_F(TranscriptionTest, LoadingTheLoadedModelAgainBuildsAFreshEngine) {
    load("moonshine");
    clear_events();
    LogCapture logs;

    load("moonshine");

    // The manager takes no shortcut for an id that is already current: a reload sends the same two
    // events as a first load. The log capture began after the first load, so the drop line below
    // can only belong to the replaced engine.
    EXPECT_EQ(event_types(), (std::vector<std::string>{"loading_started", "loading_completed"}));
    EXPECT_TRUE(logs.contains("Dropping MoonshineModel (Base)"));  // the old engine went in the swap
    EXPECT_EQ(manager().get_current_model(), "moonshine");
    EXPECT_EQ(loaded_variant(), "Moonshine");
}

TEST_F(TranscriptionTest, BackgroundLoadLoadsTheSelectedModelOnlyWhenNothingIsLoaded) {
    change_settings([](settings::AppSettings& s) { s.selected_model = "gigaam"; });
    manager().initiate_model_load();
    // The load runs on its own thread, so its end has to be polled for; is_loading() turns false
    // once that thread is done.
    ASSERT_TRUE(eventually([&] { return !manager().is_loading(); }));
    EXPECT_EQ(loaded_variant(), "GigaAM");

    // Any loaded engine stops a background load, even one of another model.
    change_settings([](settings::AppSettings& s) { s.selected_model = "moonshine"; });
    clear_events();
    manager().initiate_model_load();
    // Checked at once and without polling: the request is turned down inside the call, so no
    // thread was started that could still change the result.
    EXPECT_FALSE(manager().is_loading());
    EXPECT_EQ(loaded_variant(), "GigaAM");
    EXPECT_TRUE(events().empty());
}

TEST_F(TranscriptionTest, BackgroundLoadIsNotStartedTwice) {
    change_settings([](settings::AppSettings& s) { s.selected_model = "parakeet-bad"; });
    Gate release;
    // The hook keeps the load thread inside init until the gate opens, which holds the first load
    // in flight for as long as the test needs.
    kestrowave_.on_init([&] { release.wait(); });
    kestrowave_.script_init({1});

    manager().initiate_model_load();
    // Only after this wait is the first load known to be inside init, so the second request really
    // meets a running load.
    ASSERT_TRUE(eventually([&] { return kestrowave_.init_calls() == 1; }));
    manager().initiate_model_load();  // the first is still running
    EXPECT_TRUE(manager().is_loading());

    release.open();
    ASSERT_TRUE(eventually([&] { return !manager().is_loading(); }));
    // The count is read after the load has ended, so it also shows that the second request was not
    // queued to run afterwards.
    EXPECT_EQ(kestrowave_.init_calls(), 1);
    EXPECT_EQ(loaded_variant(), "Kestrowave");
}

// The last request wins: a model picked while a dictation's background load builds the old
// selection, and an unload during that load, are not undone when the slow load ends.
class LoadRace : public TranscriptionTest {
protected:
    // A press loads the old selection through the (slow) transducer engine; `meanwhile` runs
    // while it builds.
    void race(const std::function<void()>& meanwhile) {
        change_settings([](settings::AppSettings& s) { s.selected_model = "parakeet"; });
        Gate release;
        kestrowave_.script_init({1});
        kestrowave_.on_init([&] { release.wait(); });
        manager().initiate_model_load();
        ASSERT_TRUE(eventually([&] { return kestrowave_.init_calls() == 1; }));
        // Runs on the test's thread while the load thread is still held inside init, so whatever
        // it does is newer than the load that started first.
        meanwhile();
        release.open();
        // The init hook refers to the local gate, so race() must not return before the load has
        // ended. Waiting here also lets the callers check the final state straight away.
        ASSERT_TRUE(eventually([&] { return !manager().is_loading(); }));
    }
};

TEST_F(LoadRace, AModelPickedMeanwhileStaysLoaded) {
    race([this] {
        // This load runs to its end while the parakeet build is still blocked, so a build must not
        // hold a lock that another load needs; otherwise the test would hang here.
        load("moonshine");
        change_settings([](settings::AppSettings& s) { s.selected_model = "moonshine"; });
    });
    EXPECT_EQ(manager().get_current_model(), "moonshine");
    EXPECT_EQ(loaded_variant(), "Moonshine");
    // The first start belongs to parakeet, the second start and the completion to moonshine. The
    // overtaken load ends silently: its engine is discarded and it sends neither a completion nor
    // a failure.
    EXPECT_EQ(event_types(), (std::vector<std::string>{"loading_started", "loading_started", "loading_completed"}));
}

TEST_F(LoadRace, AnUnloadMeanwhileIsNotUndone) {
    // No engine is loaded at this moment, yet the unload still counts as the newer request and
    // sends its event, so the engine being built may not be installed afterwards.
    race([this] { manager().unload_model(); });
    EXPECT_EQ(manager().get_current_model(), std::nullopt);
    EXPECT_EQ(loaded_variant(), "none");
    EXPECT_EQ(event_types(), (std::vector<std::string>{"loading_started", "unloaded"}));
}

// A dictation that starts while a model picked on the page loads waits for that load instead of
// starting one of the old selection beside it.
TEST_F(TranscriptionTest, APressDuringALoadOfAnotherCallerWaitsForIt) {
    change_settings([](settings::AppSettings& s) { s.selected_model = "gigaam"; });
    Gate release;
    kestrowave_.script_init({1});
    kestrowave_.on_init([&] { release.wait(); });
    auto picked = std::async(std::launch::async, [&] { return manager().load_model("parakeet"); });
    ASSERT_TRUE(eventually([&] { return kestrowave_.init_calls() == 1; }));

    manager().initiate_model_load();
    // The flag covers background loads only. The load in progress belongs to the caller of
    // load_model, and the press started none of its own, so the flag stays false.
    EXPECT_FALSE(manager().is_loading());
    auto text = std::async(std::launch::async, [&] { return manager().transcribe(tone(kTwoSeconds)); });
    // Gives the transcription time to reach its wait before the load goes on. The checks below
    // hold even if it arrives later, so the pause affects only which path is exercised, not the
    // result.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release.open();
    ASSERT_TRUE(within_limit(picked, "the picked model's load").ok());
    auto transcribed = within_limit(text, "the transcription waiting for the load");
    EXPECT_TRUE(transcribed.ok()) << transcribed.error();
    EXPECT_EQ(manager().get_current_model(), "parakeet");
    // A load of the selected gigaam beside the picked one would have added a second
    // loading_started.
    EXPECT_EQ(event_types(), (std::vector<std::string>{"loading_started", "loading_completed"}));
}

TEST_F(TranscriptionTest, AFailedBackgroundLoadIsLoggedAndClearsTheFlag) {
    LogCapture logs;
    manager().initiate_model_load();  // selected_model is empty
    ASSERT_TRUE(eventually([&] { return !manager().is_loading(); }));
    // Nobody receives the result of a background load, so its error has to reach the log. The flag
    // has to drop on failure as well, or later requests would be taken for duplicates of a running
    // load.
    EXPECT_TRUE(logs.contains("Failed to load model: Model not found: "));
    EXPECT_EQ(loaded_variant(), "none");
}

TEST_F(TranscriptionTest, ABuildThatThrowsIsAFailedLoad) {
    // An init that merely reports failure leads to the ONNX engine, but one that throws ends the
    // whole load: the exception becomes an ordinary error with the family's prefix, even though
    // parakeet's files are in place.
    kestrowave_.on_init([] { throw std::runtime_error("transducer exploded"); });
    auto loaded = manager().load_model("parakeet");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "Failed to load parakeet model parakeet: transducer exploded");
    EXPECT_EQ(loaded_variant(), "none");
}

TEST_F(TranscriptionTest, ALoadThreadThatCannotStartLeavesNothingWaitingForIt) {
    change_settings([](settings::AppSettings& s) { s.selected_model = "gigaam"; });
    std::atomic<bool> refuse{true};
    auto o = options();
    o.start_loader = [&refuse](std::function<void()> body) {
        // The std::thread constructor reports a thread it cannot start in this way, so the manager
        // meets the same exception type as in a real shortage.
        if (refuse.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    manager_ = std::make_unique<TranscriptionManager>(*app_, models(), o);
    LogCapture logs;

    manager().initiate_model_load();
    EXPECT_FALSE(manager().is_loading());
    EXPECT_TRUE(logs.contains("Failed to start the model load thread: "));
    // A loading mark left behind would make this call wait for a thread that does not exist.
    // Running it through async with a time limit turns such a hang into a test failure.
    auto pending = std::async(std::launch::async, [&] { return manager().transcribe(tone(16000)); });
    auto text = within_limit(pending, "a transcription after a load thread that never started");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "Model is not loaded for transcription.");

    // The next request starts the load.
    refuse = false;
    // The same manager is used again, which shows that the failed start left no state behind that
    // blocks a later one.
    manager().initiate_model_load();
    ASSERT_TRUE(eventually([&] { return !manager().is_loading(); }));
    EXPECT_EQ(loaded_variant(), "GigaAM");
}

TEST_F(TranscriptionTest, ShutdownDuringABackgroundLoadSkipsItsRemainingSteps) {
    // The transducer cannot start, so the ONNX engine would be loaded next.
    change_settings([](settings::AppSettings& s) { s.selected_model = "parakeet"; });
    Gate release;
    kestrowave_.on_init([&] { release.wait(); });
    kestrowave_.script_init({0});
    manager().initiate_model_load();
    ASSERT_TRUE(eventually([&] { return kestrowave_.init_calls() == 1; }));
    // Removes the loading_started already sent, so the empty list checked at the end speaks only
    // for what happens after shutdown begins.
    clear_events();
    LogCapture logs;

    // Destroying the manager waits for the load thread, which is held by the gate, so doing it on
    // the test's thread would deadlock before the gate could be opened.
    auto ended = std::async(std::launch::async, [&] { manager_.reset(); });
    // The watcher is joined once the load has been told to stop.
    ASSERT_TRUE(eventually([&] { return logs.contains("Idle watcher thread joined successfully"); }));
    // Opened only after the stop request is known to be out; any earlier, the load could go on to
    // the ONNX engine before it was told to stop.
    release.open();
    within_limit(ended, "the manager's shutdown");

    EXPECT_FALSE(logs.contains("falling back to ONNX"));
    // A load cut short by shutdown has its own log line, so it is not mistaken for a model that
    // failed to load.
    EXPECT_TRUE(logs.contains("Background model load ended by shutdown: Model loading cancelled: shutting down"));
    EXPECT_FALSE(logs.contains("Failed to load model"));
    EXPECT_TRUE(events().empty());  // neither "loading_completed" nor "loading_failed"
}

// The program's tear-down asks the manager to shut down before the workers are waited for: a
// load that a page or a file transcription runs on such a worker, and a dictation waiting for it,
// end at the load's next step with the cancel text, never as a success or as the model's fault.
TEST_F(TranscriptionTest, ShutdownEndsALoadOnAnotherThreadAndTheTranscriptionWaitingForIt) {
    Gate release;
    kestrowave_.on_init([&] { release.wait(); });
    kestrowave_.script_init({0});  // the ONNX engine would be loaded next
    auto picked = std::async(std::launch::async, [&] { return manager().load_model("parakeet"); });
    ASSERT_TRUE(eventually([&] { return kestrowave_.init_calls() == 1; }));
    auto text = std::async(std::launch::async, [&] { return manager().transcribe(tone(kTwoSeconds)); });
    LogCapture logs;

    // The gate is still closed, so this call returns while the load is blocked: shutdown asks a
    // load on another caller's thread to stop but does not wait for it.
    manager().shutdown();
    EXPECT_TRUE(manager().shutting_down());
    release.open();
    auto loaded = within_limit(picked, "the load after shutdown");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "Model loading cancelled: shutting down");
    auto transcribed = within_limit(text, "the transcription waiting for the load");
    ASSERT_FALSE(transcribed.ok());
    // The waiting transcription passes on the load's cancel text instead of saying that no model
    // is loaded.
    EXPECT_EQ(transcribed.error(), "Model loading cancelled: shutting down");

    EXPECT_FALSE(logs.contains("falling back to ONNX"));
    EXPECT_EQ(loaded_variant(), "none");
    EXPECT_EQ(event_types(), (std::vector<std::string>{"loading_started"}));
    // A load asked for afterwards does not start building.
    auto later = manager().load_model("moonshine");
    ASSERT_FALSE(later.ok());
    // The stop is lasting: after shutdown this manager refuses new loads too, not just the one
    // that was running.
    EXPECT_EQ(later.error(), "Model loading cancelled: shutting down");
    EXPECT_EQ(loaded_variant(), "none");
}

TEST(WhisperEngineLoad, AStoppedLoadFailsAndKeepsWhatTheEngineHeld) {
#if !SORVI_WITH_WHISPER
    // GTEST_SKIP returns from the test, so without whisper.cpp the rest of the body still has to
    // compile but never runs.
    GTEST_SKIP() << "built without whisper.cpp";
#endif
    const auto model = fixture_path("whisper/ggml-tiny-random.bin");
    WhisperEngine engine;
    ASSERT_TRUE(engine.load_model(model).ok());

    std::stop_source stop;
    // The stop is requested before the load begins, so the outcome does not depend on timing.
    stop.request_stop();
    auto again = engine.load_model(model, stop.get_token());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), kWhisperLoadStopped);

    EXPECT_TRUE(engine.is_loaded());
    // A transcription shows that the kept model still works, which is_loaded() alone would not
    // prove.
    auto text = engine.transcribe(tone(16000), {});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, kWhisperText);
}

}  // namespace
}  // namespace sorvi::managers::testing
