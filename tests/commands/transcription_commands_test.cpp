// The audio-file page's commands: file transcription against the engine fixtures and the
// history, and transcript formatting against a loopback provider.
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include "audio_toolkit/text/unicode.hpp"
#include "commands/transcription.hpp"
#include "managers/history/history_manager.hpp"
#include "settings/defaults.hpp"
#include "managers/transcription/transcription_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/provider_server.hpp"

namespace sorvi::managers::testing {
namespace {

using commands::FileTranscriptionResult;
using commands::format_text;
using commands::split_text_into_chunks;
using nlohmann::json;
using sorvi::testing::chat_body;
using sorvi::testing::ProviderServer;
using sorvi::testing::reply;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs the file command against a real TranscriptionManager with scripted engines, collecting its
// progress events and giving it one history. SetUp selects the parakeet model without loading it,
// so a test that needs another state calls load() or change_settings() before run().
class FileTranscriptionTest : public TranscriptionTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and the test body is then not run, so nothing below needs
        // to cope with missing tools.
        if (!sorvi::testing::have_audio_tools()) GTEST_SKIP() << "espeak-ng or ffmpeg missing";
        kestrowave_.script_init({0});
        // The payload is a bare JSON string. The listener appends under events_mutex_, the same
        // lock progress() and the tests that clear the list take.
        progress_listener_ = app_->listen(commands::kFileTranscriptionProgressEvent, [this](const json& payload) {
            std::lock_guard lock(events_mutex_);
            progress_.push_back(payload.get<std::string>());
        });
        change_settings([](settings::AppSettings& s) { s.selected_model = "parakeet"; });
    }

    // Created on first use and then reused, so the rows a test reads back come from the same
    // manager the command wrote through.
    std::shared_ptr<HistoryManager> history() {
        if (!history_) {
            auto created = HistoryManager::create(*app_);
            EXPECT_TRUE(created.ok()) << created.error();
            history_ = *created;
        }
        return history_;
    }

    // The no-op deleter means dropping the last shared_ptr destroys nothing. The pointer is
    // therefore valid only while the fixture's manager lives.
    std::shared_ptr<TranscriptionManager> shared_manager() {
        // The command takes the manager shared; the fixture keeps ownership of the one it built.
        return std::shared_ptr<TranscriptionManager>(&manager(), [](TranscriptionManager*) {});
    }

    // Calls the command directly on the test's thread. Tests read progress() straight afterwards
    // without waiting, so they rely on the events having been delivered by the time it returns.
    Result<FileTranscriptionResult> run(const fs::path& path) {
        return commands::transcribe_audio_file(*app_, path.string(), shared_manager(), history());
    }

    // Returns a copy made under the lock, so a matcher can walk it without holding events_mutex_.
    std::vector<std::string> progress() {
        std::lock_guard lock(events_mutex_);
        return progress_;
    }

    // Generates the named sample in files_. An unknown name or a failed generation records a test
    // failure and gives an empty path; neither ends the calling test by itself.
    fs::path speech(const std::string& name = "speech.mp3") {
        for (const auto& f : sorvi::testing::speech_formats())
            if (f.name == name) {
                auto path = sorvi::testing::make_speech_file(files_.path(), f);
                EXPECT_TRUE(path);
                return path.value_or(fs::path());
            }
        ADD_FAILURE() << name;
        return {};
    }

    sorvi::testing::TempDir files_;
    std::shared_ptr<HistoryManager> history_;
    shell::ListenerId progress_listener_ = 0;
    std::vector<std::string> progress_;
};

TEST_F(FileTranscriptionTest, LoadsTheModelTranscribesAndSaves) {
    auto result = run(speech());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->text, kParakeetText);
    EXPECT_EQ(result->file_name, "speech.mp3");
    // Nothing is loaded at the start, so the command has to load the selected model itself and
    // reports that as a step of its own.
    EXPECT_THAT(progress(), ElementsAre("loading", "loading_model", "transcribing", "done"));
    EXPECT_EQ(loaded_variant(), "Parakeet");  // stays loaded

    auto entries = history()->get_history_entries();
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].transcription_text, kParakeetText);
    // A file transcription is stored without a post-processed version: the optional stays unset
    // rather than holding an empty string.
    EXPECT_EQ((*entries)[0].post_processed_text, std::nullopt);
    // The history keeps its own recording under a generated name, not the name of the source file,
    // and the row points at a file that really exists in the recordings folder.
    EXPECT_THAT((*entries)[0].file_name, StartsWith("gruvo-"));
    EXPECT_TRUE(fs::exists(history()->recordings_dir() / (*entries)[0].file_name));

    const json reply = json(*result);
    // Compares the whole object, so adding, renaming or dropping a field of the serialised result
    // fails here.
    EXPECT_EQ(reply, (json{{"text", kParakeetText}, {"file_name", "speech.mp3"}}));
}

TEST_F(FileTranscriptionTest, LoadedModelIsUsedAsItIs) {
    load("moonshine");
    // This selection cannot be loaded, as ModelAndEngineFailures shows. The run succeeds only
    // because a model that is already loaded takes precedence over the selected one, which is also
    // why "loading_model" is absent from the events.
    change_settings([](settings::AppSettings& s) { s.selected_model = "does-not-exist"; });
    auto result = run(speech("speech-44k-stereo.wav"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->text, kMoonshineText);
    EXPECT_THAT(progress(), ElementsAre("loading", "transcribing", "done"));
    // A second file is a second row and a second recording.
    ASSERT_TRUE(run(speech("speech.flac")).ok());
    EXPECT_EQ(history()->get_history_entries()->size(), 2u);
}

TEST_F(FileTranscriptionTest, NameThatIsNotUtf8) {
    // The byte E9 announces a three-byte UTF-8 sequence, but an ASCII character follows it, so the
    // name is ill-formed. The file must still open by its raw bytes; only the reported name falls
    // back to "audio_file".
    const fs::path odd = files_ / std::string("r\xE9sum\xE9.wav");
    fs::copy_file(speech("speech-16k-mono.wav"), odd);
    auto result = run(odd);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->file_name, "audio_file");
    // A path ending in ".." or consisting of the root names no file, so it gets the same fallback.
    // An ordinary name is returned whole, spaces and extension included.
    EXPECT_EQ(commands::file_name_for_result("/a/b/.."), "audio_file");
    EXPECT_EQ(commands::file_name_for_result("/"), "audio_file");
    EXPECT_EQ(commands::file_name_for_result("/a/b/c d.m4a"), "c d.m4a");
}

TEST_F(FileTranscriptionTest, BadFilesStopAfterLoading) {
    sorvi::testing::write_file(files_ / "notes.wav", "not audio");
    const auto empty = sorvi::testing::make_empty_wav(files_.path(), "empty.wav");
    // A folder dropped on the page reaches the command when its name looks like audio.
    fs::create_directory(files_ / "clips.wav");
    // A FIFO with no writer once held a worker (and the program's exit) for ever.
    ASSERT_EQ(::mkfifo((files_ / "pipe.wav").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string error;
    };
    // The errors separate the points of refusal. A missing file and a folder both surface as an
    // open failure, while the FIFO and /dev/null are refused as not regular. The FIFO has to be
    // refused before a plain open for reading, which would block until a writer appears.
    const std::vector<Case> cases = {
        {files_ / "gone.mp3", "Failed to load audio file: Failed to open audio file: " + (files_ / "gone.mp3").string()},
        {files_ / "notes.wav", "Failed to load audio file: Failed to probe audio format"},
        {empty, "Audio file is empty or could not be decoded"},
        {files_ / "clips.wav", "Failed to load audio file: Failed to open audio file: " + (files_ / "clips.wav").string()},
        {files_ / "pipe.wav", "Not a regular file: " + (files_ / "pipe.wav").string()},
        {"/dev/null", "Not a regular file: /dev/null"},
    };
    for (const auto& c : cases) {
        {
            // One listener serves the whole loop, so without this reset the second case would see
            // "loading" twice.
            std::lock_guard lock(events_mutex_);
            progress_.clear();
        }
        auto result = run(c.path);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        // The file is read before the model is touched: a bad file ends the run without
        // "loading_model", so no time goes into loading a model for it.
        EXPECT_THAT(progress(), ElementsAre("loading"));
    }
    EXPECT_TRUE(history()->get_history_entries()->empty());
}

TEST_F(FileTranscriptionTest, ModelAndEngineFailures) {
    struct Case {
        const char* model;
        std::string error;
        std::vector<std::string> events;
    };
    // The order matters. The unknown model comes first and leaves nothing loaded, so the second
    // case still has to load its own model and reports "loading_model" again.
    const std::vector<Case> cases = {
        {"does-not-exist", "Failed to load model: ", {"loading", "loading_model"}},
        // Loads, then its engine breaks on the first buffer.
        {"parakeet-bad", "Transcription failed: ", {"loading", "loading_model", "transcribing"}},
    };
    const auto file = speech("speech-16k-mono.wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        change_settings([&](settings::AppSettings& s) { s.selected_model = c.model; });
        {
            std::lock_guard lock(events_mutex_);
            progress_.clear();
        }
        // Created inside the loop, so the log check below sees the lines of this run and not those
        // of an earlier case.
        sorvi::testing::LogCapture logs;
        auto result = run(file);
        ASSERT_FALSE(result.ok());
        EXPECT_THAT(result.error(), StartsWith(c.error));
        EXPECT_EQ(progress(), c.events);
        if (c.error.starts_with("Transcription failed")) {
            // Cutting the prefix off the returned error leaves the engine's own message. The same
            // message must appear in the log behind a different prefix, "File transcription
            // failed: ".
            EXPECT_TRUE(logs.contains("File transcription failed: " + result.error().substr(c.error.size())));
        }
    }
    EXPECT_TRUE(history()->get_history_entries()->empty());
}

TEST_F(FileTranscriptionTest, FailedHistorySaveStillReturnsTheText) {
    // The manager must exist before its folder is spoiled. run() then gets this same instance
    // through history(), so the failure arises while saving and not while creating the manager.
    auto h = history();
    fs::remove_all(h->recordings_dir());
    // A regular file at the folder's path makes creating anything beneath it fail, whatever the
    // user's permissions are.
    sorvi::testing::write_file(h->recordings_dir(), "a file where the folder was");
    sorvi::testing::LogCapture logs;
    auto result = run(speech("speech-16k-mono.wav"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->text, kParakeetText);
    // Saving is secondary to the text: the run still ends with "done", and the failure shows only
    // as one error line in the log.
    EXPECT_THAT(progress(), ElementsAre("loading", "loading_model", "transcribing", "done"));
    const auto failed = logs.find("Failed to save file transcription to history: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Error);
    EXPECT_EQ(failed[0].target, "sorvi_app_lib::commands::transcription");
}

// ---- formatting

std::string words(std::size_t n, const std::string& word = "w") {
    std::string out;
    // Numbers the words from 1 and puts a space between them but not at either end: words(3, "x")
    // is "x1 x2 x3". The numbers let a test see exactly where a cut fell.
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + word + std::to_string(i + 1);
    return out;
}

TEST(SplitTextIntoChunks, Table) {
    // 3000 words with their own spacing stay one chunk, unchanged.
    const std::string spaced = "  " + words(1500) + "\n\n" + words(1500) + "\t ";
    // 1500 + 1500 words is exactly the limit. Up to there the text is passed through untouched,
    // outer white space included.
    EXPECT_THAT(split_text_into_chunks(spaced), ElementsAre(spaced));
    // Empty text still gives one chunk, an empty one, and not an empty list.
    EXPECT_THAT(split_text_into_chunks(""), ElementsAre(""));

    // 3001 words without a sentence end: 3000 and 1, line breaks gone.
    std::string no_end = words(10) + "\n" + words(2991, "x");
    auto chunks = split_text_into_chunks(no_end);
    ASSERT_EQ(chunks.size(), 2u);
    // The newline after the tenth word has become a space: once text has to be split, its words
    // are rejoined with single spaces.
    EXPECT_EQ(chunks[0], words(10) + " " + words(2990, "x"));
    EXPECT_EQ(chunks[1], "x2991");

    // The only sentence end closes word 10: words 1-10, then 11-3001 on single spaces.
    std::string tenth = words(10) + ".\n" + words(2991, "y");
    chunks = split_text_into_chunks(tenth);
    ASSERT_EQ(chunks.size(), 2u);
    // A sentence end is preferred however early it comes, so the first chunk holds 10 words
    // although 3000 would fit. The remaining 2991 fit into one more chunk.
    EXPECT_EQ(chunks[0], words(10) + ".");
    EXPECT_EQ(chunks[1], words(2991, "y"));

    // Multi-byte sentence ends are cut after the whole character.
    for (const std::string mark : {"\xE3\x80\x82", "\xD8\x8C", "!", "?"}) {
        SCOPED_TRACE(mark);
        // 5 + 2996 words is one over the limit, which forces a cut. The mark is attached to the
        // fifth word and adds none, and the space after it belongs to neither chunk.
        chunks = split_text_into_chunks(words(5) + mark + " " + words(2996, "z"));
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0], words(5) + mark);
        EXPECT_EQ(chunks[1], words(2996, "z"));
    }

    // A '.' inside a number is a sentence end too: the cut falls inside that word.
    chunks = split_text_into_chunks(words(20) + " 3.5 " + words(2980, "v"));
    // 20 + 1 + 2980 words is again 3001, with "3.5" counted as one. After the cut its "5" opens
    // the second chunk as a word of its own.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], words(20) + " 3.");
    EXPECT_EQ(chunks[1], "5 " + words(2980, "v"));

    // Unicode white space separates words like a space does.
    std::string ideographic;
    // If these separators were not recognised, the whole string would count as one word and stay
    // one chunk.
    for (int i = 0; i < 3001; ++i) ideographic += (i ? "\xE3\x80\x80" : "") + std::string("q");
    EXPECT_EQ(split_text_into_chunks(ideographic).size(), 2u);

    // Long input: every chunk holds at most 3000 words and nothing is lost.
    std::string sentences;
    // 1400 sentences of 7 words make 9800. At most 428 whole sentences, 2996 words, fit under the
    // limit, so at least four chunks are needed.
    for (int i = 0; i < 1400; ++i) sentences += "one two three four five six seven. ";
    chunks = split_text_into_chunks(sentences);
    std::size_t total = 0;
    for (const auto& c : chunks) {
        const auto n = audio_toolkit::unicode::split_whitespace(c).size();
        EXPECT_LE(n, 3000u);
        // Holds for the last chunk too, although the input ends with a space after its final full
        // stop.
        EXPECT_TRUE(c.ends_with("."));
        total += n;
    }
    EXPECT_EQ(total, 1400u * 7);
}

TEST(FormattingPrompt, IsTheFixedText) {
    // The prompt is sent as it stands, so a change to its length must be made here as well.
    EXPECT_EQ(commands::TEXT_FORMATTING_PROMPT.size(), 444u);
    EXPECT_TRUE(commands::TEXT_FORMATTING_PROMPT.ends_with("- Return ONLY the formatted text, nothing else"));
}

// Starts from the defaults and redirects only the existing "openai" entry to the test's server.
// The model is stored separately, keyed by provider id, so a test can blank or erase it on its
// own.
settings::AppSettings formatting_settings(const std::string& base_url, const std::string& model = "fmt-model") {
    auto s = settings::get_default_settings();
    s.post_process_provider_id = "openai";
    for (auto& p : s.post_process_providers)
        if (p.id == "openai") p.base_url = base_url;
    s.post_process_models["openai"] = model;
    return s;
}

constexpr llm_client::Timeouts kShort{std::chrono::milliseconds(500), std::chrono::milliseconds(1500)};

TEST(FormatText, ChunksProgressAndJoin) {
    // Five chunks of 3000 words, each ending a sentence.
    std::string text;
    // 2999 numbered words plus "end." is exactly 3000, so each round fills one chunk and closes it
    // with a sentence end.
    for (int c = 0; c < 5; ++c) text += words(2999) + " end. ";
    ProviderServer server(json::array({reply(200, chat_body("A.")), reply(200, chat_body(" B ")), reply(200, chat_body("")),
                                       reply(200, chat_body("D")), reply(200, chat_body("E"))}));
    ASSERT_TRUE(server.started());
    std::vector<std::string> progress;
    auto result = format_text(formatting_settings(server.base_url()), text,
                              [&](const std::string& p) { progress.push_back(p); }, kShort);
    ASSERT_TRUE(result.ok()) << result.error();
    // Replies are joined with a blank line and not trimmed: " B " keeps its spaces, and the empty
    // third reply leaves two separators in a row, hence four newlines.
    EXPECT_EQ(*result, "A.\n\n B \n\n\n\nD\n\nE");
    EXPECT_THAT(progress, ElementsAre("1/5", "2/5", "3/5", "4/5", "5/5"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    const auto first = json::parse(requests[0].body);
    EXPECT_EQ(first["model"], "fmt-model");
    EXPECT_EQ(first["messages"][0]["content"], std::string(commands::TEXT_FORMATTING_PROMPT));
    // The second message carries the chunk alone, without the space that separated it from the
    // next one.
    EXPECT_EQ(first["messages"][1]["content"], words(2999) + " end.");
    EXPECT_FALSE(first.contains("response_format"));
}

TEST(FormatText, FailureOnChunkTwoStops) {
    std::string text;
    for (int c = 0; c < 5; ++c) text += words(2999) + " end. ";
    struct Case {
        nlohmann::json second;
        std::string error;
    };
    const std::vector<Case> cases = {
        {reply(503, "busy"), "LLM request failed: API request failed with status 503 Service Unavailable: busy"},
        {reply(200, R"({"choices":[]})"), "LLM returned empty response"},
    };
    for (const auto& c : cases) {
        // A third reply stands ready, so a loop that carried on after the failure would be
        // answered and show up in the request count.
        ProviderServer server(json::array({reply(200, chat_body("one")), c.second, reply(200, chat_body("three"))}));
        ASSERT_TRUE(server.started());
        std::vector<std::string> progress;
        auto result = format_text(formatting_settings(server.base_url()), text,
                                  [&](const std::string& p) { progress.push_back(p); }, kShort);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        // "2/5" is present because progress is announced before the chunk's request is made, not
        // after its reply.
        EXPECT_THAT(progress, ElementsAre("1/5", "2/5"));
        // Two requests also mean that the 503 is not retried. The first chunk's formatted text is
        // given up: the caller gets only the error.
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST(FormatText, ConfigurationErrorsSendNothing) {
    ProviderServer server(json::array({reply(200, chat_body("x"))}));
    ASSERT_TRUE(server.started());
    // A model name of nothing but white space is treated like one that was not set, giving the
    // same message as the erased entry below.
    auto blank = formatting_settings(server.base_url(), " \t ");
    auto missing = formatting_settings(server.base_url());
    missing.post_process_models.erase("openai");
    auto no_provider = formatting_settings(server.base_url());
    no_provider.post_process_provider_id = "gone";
    const std::string no_model = "No model configured for provider 'OpenAI'. Please select a model in Post Processing settings.";
    for (const auto& [s, error] : std::vector<std::pair<settings::AppSettings, std::string>>{
             {blank, no_model},
             {missing, no_model},
             {no_provider,
              "No post-processing provider configured. Please set up a provider in the Post Processing settings."}}) {
        auto result = format_text(s, "some text", {}, kShort);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), error);
    }
    // The server was ready to answer, so an empty list shows that the settings are checked before
    // anything is sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST(FormatText, DefaultOnDeviceProviderSaysItIsMissingInsteadOfTryingHttp) {
    auto s = settings::get_default_settings();
    // Guards the premise: with another default provider, the call below would exercise a different
    // path.
    ASSERT_EQ(s.post_process_provider_id, "apple_intelligence");
    auto result = format_text(s, "short text", {}, kShort);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Apple Intelligence is not available on this device");
}

// The page's formatting command runs on the shell's blocking workers, which the tear-down waits
// for: a provider that never answers must not hold the program's end until its time-out.
TEST_F(TranscriptionTest, TheFormattingCommandsRequestEndsWithTheProgram) {
    ProviderServer server(json::array({{{"action", "silent"}}}));
    ASSERT_TRUE(server.started());
    change_settings([&](settings::AppSettings& s) { s = formatting_settings(server.base_url()); });
    // Shared with the worker, so the promise outlives this test body if an assertion returns early
    // while the worker is still running.
    auto outcome = std::make_shared<std::promise<Result<std::string>>>();
    // The worker holds a plain pointer to the app. That is sound only because the tear-down waits
    // for blocking workers before the app is gone.
    app_->spawn_blocking([app = app_.get(), outcome] {
        outcome->set_value(commands::format_transcription_text(*app, "some words to format"));
    });
    // The tear-down must start while the request is in flight. Without this wait it could begin
    // before the command had sent anything.
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));

    // Reset on another thread, so that a tear-down that hangs can be reported by within_limit
    // instead of blocking the test.
    auto torn_down = std::async(std::launch::async, [&] { app_.reset(); });
    within_limit(torn_down, "the shell's tear-down during a formatting request");
    auto formatted = outcome->get_future();
    auto result = within_limit(formatted, "the formatting command");
    ASSERT_FALSE(result.ok());
    // The cancellation text matters: a request that had merely run into its time-out would also
    // fail, but with another reason.
    EXPECT_EQ(result.error(), std::string("LLM request failed: HTTP request failed: ") + llm_client::kRequestCancelled);
}

}  // namespace
}  // namespace sorvi::managers::testing
