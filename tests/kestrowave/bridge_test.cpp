// The C interface against the fixture repository in a private data folder, with the hub at a
// closed port unless a test starts a loopback hub, and a private temporary folder. Its state is
// process-wide and never torn down, so each scenario relies on running in a process of its own
// (ctest starts every test separately).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

#include "kestrowave/bridge.hpp"
#include "kestrowave/kestrowave.h"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
// Compared as a prefix in expect_failure, so the engine's message has to start with these exact
// words, punctuation included.
constexpr const char* kNotInitialized = "Kestrowave ASR is not initialized. Call init_kestrowave_asr() first.";

// SORVI_FIXTURE_DIR has to be a string literal supplied by the build. The hub tests serve files
// from this same tree, so sizes on disk can be compared with what was fetched.
fs::path fixtures() { return fs::path(SORVI_FIXTURE_DIR) / "kestrowave"; }
fs::path clip(const std::string& name) { return fixtures() / "clips" / name; }

// Gives a test an empty data folder and an environment that points into it. The C interface takes
// no paths for models or temporary files, so the environment is how a test steers it.
class Bridge : public ::testing::Test {
protected:
    // Has to finish before the first call into the C interface. The temporary folder is created
    // before TMPDIR names it, and the token and second registry variables are given no value, so
    // settings on the developer's machine do not leak in.
    void SetUp() override {
        fs::create_directories(tmp());
        env_.set("XDG_DATA_HOME", data_.path().string())
            .set("TMPDIR", tmp().string())
            .set("REGISTRY_URL", std::string("http://127.0.0.1:9"))
            .set("MODEL_REGISTRY_URL", std::nullopt)
            .set("HF_TOKEN", std::nullopt)
            .set("HUGGING_FACE_HUB_TOKEN", std::nullopt)
            .set("HUGGINGFACEHUB_API_TOKEN", std::nullopt);
    }
    // The folder the engine reads models from and fetches them into. It has to agree with the
    // layout the engine derives from XDG_DATA_HOME; if the two drift apart, install() puts its
    // copy where nothing looks.
    fs::path cache() const { return data_.path() / "Kestrowave" / "Models" / "parakeet-tdt-0.6b-v3-coreml"; }
    fs::path tmp() const { return data_.path() / "tmp"; }
    // The engine's temporary files still there (other libraries keep files of their own there).
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        // rfind with start position 0 can match nowhere but at the beginning, so this is a prefix
        // test. A name with "kestrowave-" further along is not counted.
        for (const auto& e : fs::directory_iterator(tmp()))
            if (auto name = e.path().filename().string(); name.rfind("kestrowave-", 0) == 0) names.push_back(name);
        return names;
    }
    // Puts a fixture repository in the engine's folder. The target name stays the same whichever
    // repository is given, so a deliberately broken one is picked up as if it were the real one.
    void install(const std::string& repository = "parakeet-tdt-0.6b-v3-coreml") {
        fs::create_directories(cache().parent_path());
        // Copying over an existing folder would leave the old repository's extra files behind.
        // BrokenModelFilesFailTheLoad installs four repositories in a row and needs each to stand
        // alone.
        fs::remove_all(cache());
        fs::copy(fixtures() / repository, cache(), fs::copy_options::recursive);
    }
    // Declared before env_, so it is destroyed after it: the environment guard goes first, while
    // the folder its variables name still exists.
    sorvi::testing::TempDir data_;
    sorvi::testing::ScopedEnv env_;
};

// Owns one result and frees it on scope exit, also when an ASSERT returns early. As a temporary in
// a call such as expect_failure(Record(path).r, ...) it lives until the full expression ends, so
// the pointer stays valid inside the callee. Do not copy one: both copies would free the same
// pointer.
struct Record {
    KestrowaveResult* r;
    explicit Record(const char* path) : r(kestrowave_transcribe_file(path)) {}
    ~Record() { free_kestrowave_result(r); }
};

// Checks the whole shape of a failure: flag 0, no text, both figures 0 and an error that starts
// with message_start. The prefix match lets callers leave out the path or system detail that
// follows. An ASSERT here returns from this helper only, and the calling test goes on.
void expect_failure(const KestrowaveResult* r, const std::string& message_start) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->success, 0);
    EXPECT_EQ(r->text, nullptr);
    EXPECT_EQ(r->confidence, 0.0f);
    EXPECT_EQ(r->rtfx, 0.0f);
    ASSERT_NE(r->error, nullptr);
    EXPECT_EQ(std::string(r->error).rfind(message_start, 0), 0u) << r->error;
}

TEST_F(Bridge, NotInitialisedAnswersWithoutCrashing) {
    EXPECT_EQ(is_kestrowave_available(), 0);
    EXPECT_EQ(kestrowave_models_present(), 0);
    expect_failure(Record(clip("hello_world.wav").c_str()).r, kNotInitialized);
    // The engine is still not initialised here, yet the message is about the path: a null path is
    // reported ahead of the missing initialisation.
    expect_failure(Record(nullptr).r, "No audio file path was given");
    free_kestrowave_result(nullptr);
    // A zeroed record has null text and null error, so freeing it has to cope with both. The call
    // also takes over the record itself, which is why the test does not free it again.
    auto* empty = static_cast<KestrowaveResult*>(std::calloc(1, sizeof(KestrowaveResult)));
    free_kestrowave_result(empty);
    EXPECT_EQ(kestrowave::isKestrowaveAvailable(), 0);
}

TEST_F(Bridge, FailedInitIsRetriedAndASecondInitLoadsNothing) {
    // Nothing is installed and the registry address is a closed port, so there is neither a local
    // copy nor a download. The failure must not be remembered, or the init after install() would
    // fail too.
    EXPECT_EQ(init_kestrowave_asr(), 0);
    install();
    EXPECT_EQ(kestrowave_models_present(), 1);
    EXPECT_EQ(init_kestrowave_asr(), 1);
    EXPECT_EQ(is_kestrowave_available(), 1);
    // Ready: the cache is not read again.
    fs::remove_all(cache());
    // This looks at the disk, while is_kestrowave_available() speaks for the loaded engine. With
    // the folder gone the one turns 0 and init still answers 1, which it could not do by loading
    // again.
    EXPECT_EQ(kestrowave_models_present(), 0);
    EXPECT_EQ(init_kestrowave_asr(), 1);
    EXPECT_EQ(kestrowave::initKestrowaveAsr(), 1);

    Record r(clip("hello_world.wav").c_str());
    ASSERT_EQ(r.r->success, 1) << r.r->error;
    EXPECT_STREQ(r.r->text, "hello world");
    EXPECT_NEAR(r.r->confidence, 0.9f, 1e-6);
    EXPECT_GT(r.r->rtfx, 0.0f);
    EXPECT_EQ(r.r->error, nullptr);
}

// Feeds unusable files to a ready engine, so that the failures come from the audio and not from
// the models. The engine has to stay usable throughout, as the last file is transcribed normally.
TEST_F(Bridge, BadFilesGiveFailureRecords) {
    install();
    ASSERT_EQ(init_kestrowave_asr(), 1);
    struct Case {
        fs::path path;
        std::string error;
    };
    std::vector<Case> cases{
        {clip("short.wav"), "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
        {clip("empty.wav"), "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
        {clip("not_audio.wav"), "The file \""},
        {clip("missing.wav"), "The audio file \""},
        {data_.path() / "bad\xFF name.wav", "The audio file \""},
    };
    // A file cut off after half a second of its 40 s: refused as too short, not read past its end.
    const fs::path truncated = data_.path() / "truncated.wav";
    fs::copy_file(clip("counting_40s.wav"), truncated);
    // 44 bytes of WAV header plus 8000 samples of 2 bytes makes 16044 bytes, half a second at 16
    // kHz. Cutting the tail leaves the header untouched, so it still announces the full length.
    fs::resize_file(truncated, 44 + 2 * 8000);
    cases.push_back({truncated, "Invalid audio data provided. Must be at least 1 second of 16kHz audio."});
    for (const Case& k : cases) expect_failure(Record(k.path.c_str()).r, k.error);
    // Checked after the whole batch, so a temporary file left by one of the refused inputs shows
    // up here.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    Record bad((data_.path() / "bad\xFF name.wav").c_str());
    // The byte FF cannot occur in UTF-8. The message carries the replacement character U+FFFD,
    // bytes EF BF BD, in its place, so the error text remains valid UTF-8 for callers that decode
    // it.
    EXPECT_NE(std::string(bad.r->error).find("bad\xEF\xBF\xBD name.wav"), std::string::npos) << bad.r->error;
    // A file whose name is not UTF-8 is still opened by its bytes.
    fs::copy_file(clip("hello_world.wav"), data_.path() / "h\xE9llo.wav");
    Record latin((data_.path() / "h\xE9llo.wav").c_str());
    ASSERT_EQ(latin.r->success, 1) << latin.r->error;
    EXPECT_STREQ(latin.r->text, "hello world");
}

// Both ends are inclusive: counting_text(100, 102) gives "w100 w101 w102". When first is greater
// than last the result is empty.
std::string counting_text(int first, int last) {
    std::string text;
    for (int id = first; id <= last; ++id) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

TEST_F(Bridge, LongFileStreamsThroughATemporaryFileThatIsRemoved) {
    install();
    ASSERT_EQ(init_kestrowave_asr(), 1);
    // 40 s, a numbered word every 4 frames: three windows, every word once and in order.
    Record r(clip("counting_40s.wav").c_str());
    ASSERT_EQ(r.r->success, 1) << r.r->error;
    // 122 words, w100 to w221. A word lost or repeated where two windows meet would change the
    // string, so this comparison covers the joining as well as the decoding.
    EXPECT_EQ(std::string(r.r->text), counting_text(100, 221));
    EXPECT_NEAR(r.r->confidence, 0.9f, 1e-5);
    EXPECT_GT(r.r->rtfx, 0.0f);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Bridge, FailedLongFileLeavesNoTemporaryFile) {
    // This repository loads without complaint and fails only while decoding, so the temporary file
    // is in play when the error arises. It has to be removed on that path too.
    install("no-encoder-length");
    ASSERT_EQ(init_kestrowave_asr(), 1);
    expect_failure(Record(clip("counting_40s.wav").c_str()).r, "ASR processing failed: Invalid encoder output length");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Bridge, SilenceIsAnEmptyTranscriptNotAFailure) {
    install();
    ASSERT_EQ(init_kestrowave_asr(), 1);
    Record r(clip("silence.wav").c_str());
    ASSERT_EQ(r.r->success, 1) << r.r->error;
    // A non-null empty text is what tells silence from a failure, where text is null. The
    // confidence is 0.1 here, not the 0 of a failure record.
    ASSERT_NE(r.r->text, nullptr);
    EXPECT_STREQ(r.r->text, "");
    EXPECT_NEAR(r.r->confidence, 0.1f, 1e-6);
}

TEST_F(Bridge, OverlappingTranscriptionsAreSerialised) {
    install();
    ASSERT_EQ(init_kestrowave_asr(), 1);
    std::vector<std::thread> threads;
    // Sized before the threads start, so no element moves while they run. Each thread writes its
    // own slot, and the slots are read after the joins, so no lock is needed here.
    std::vector<std::string> texts(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            Record r(clip("hello_world.wav").c_str());
            // Text is null on failure and a std::string cannot be built from null. Storing the
            // error instead makes a failed comparison show its cause. Gtest assertions are kept on
            // the main thread.
            texts[i] = r.r->text ? r.r->text : std::string("error: ") + r.r->error;
        });
    for (auto& t : threads) t.join();
    for (auto& t : texts) EXPECT_EQ(t, "hello world");
}

TEST_F(Bridge, BrokenModelFilesFailTheLoad) {
    // The four run in one process, so a failed load must leave nothing behind that affects the
    // next. The registry is a closed port, so a download cannot replace the broken files and hide
    // the failure.
    for (const char* repository : {"empty-model", "truncated-model", "foreign-model", "external-outside"}) {
        install(repository);
        EXPECT_EQ(init_kestrowave_asr(), 0) << repository;
        EXPECT_EQ(is_kestrowave_available(), 0);
    }
}

TEST_F(Bridge, WrongInputTypesFailTheTranscriptionNotTheProcess) {
    install("wrong-input-dtype");
    // Init has to succeed: the input's type is found out when the model is fed, and it must come
    // back as a failure record rather than an exception crossing the C interface.
    ASSERT_EQ(init_kestrowave_asr(), 1);
    expect_failure(Record(clip("hello_world.wav").c_str()).r, "Model input \"targets\" has unsupported type int64");
}

TEST_F(Bridge, WrongInputNamesFailTheTranscriptionNotTheProcess) {
    install("wrong-input-name");
    // As with the wrong type, loading does not notice the name; the first transcription does.
    ASSERT_EQ(init_kestrowave_asr(), 1);
    expect_failure(Record(clip("hello_world.wav").c_str()).r, "Model input \"frame\" is missing");
}

// ---- the load through a loopback hub serving the fixture repository

const std::string kApi = "/api/models/zarn/parakeet-tdt-0.6b-v3-coreml/tree/main";
// Ends in a slash, so file paths are appended directly, while kApi has none and needs one before a
// folder name.
const std::string kResolve = "/zarn/parakeet-tdt-0.6b-v3-coreml/resolve/main/";

// Runs the fixture against a real loopback server, so the requests themselves can be compared. The
// hub is a member and is therefore running before SetUp asks for its address.
class BridgeHub : public Bridge {
protected:
    void SetUp() override {
        // The base has to come first, as it points REGISTRY_URL at the closed port and would undo
        // the line below.
        Bridge::SetUp();
        env_.set("REGISTRY_URL", hub_.base_url());
    }
    // The requests the hub saw: listings, then files, each in the order made.
    std::pair<std::vector<std::string>, std::vector<std::string>> requests() {
        std::vector<std::string> listings, files;
        for (const auto& r : hub_.requests()) {
            // Listings are told from files by the "/api/" prefix. Splitting them lets a test
            // compare both orders without fixing how listings and downloads interleave.
            const auto target = r["path"].get<std::string>();
            (target.rfind("/api/", 0) == 0 ? listings : files).push_back(target);
        }
        return {listings, files};
    }
    // What a fetch of the whole repository asks for: every folder listed, every file once.
    static std::pair<std::vector<std::string>, std::vector<std::string>> whole_repository() {
        // Five listings and nine files: the root, then four folders with two files each, and the
        // vocabulary last. The order counts, since the vectors are compared element by element.
        std::vector<std::string> listings{kApi}, files;
        for (const char* m : {"Decoder.mlmodelc", "Encoder.mlmodelc", "JointDecision.mlmodelc", "Preprocessor.mlmodelc"}) {
            listings.push_back(kApi + "/" + m);
            files.push_back(kResolve + m + "/coremldata.bin");
            files.push_back(kResolve + m + "/model.onnx");
        }
        files.push_back(kResolve + "parakeet_vocab.json");
        return {listings, files};
    }
    // Goes as far as a real transcription, since a loaded engine and complete files do not yet
    // prove that the models work. A failed ASSERT ends this helper but not the calling test.
    void expect_ready() {
        EXPECT_EQ(is_kestrowave_available(), 1);
        EXPECT_EQ(kestrowave_models_present(), 1);
        Record r(clip("hello_world.wav").c_str());
        ASSERT_EQ(r.r->success, 1) << r.r->error;
        EXPECT_STREQ(r.r->text, "hello world");
    }
    sorvi::testing::LoopbackServer hub_{"hub", {"--root", (fixtures() / "parakeet-tdt-0.6b-v3-coreml").string()}};
};

TEST_F(BridgeHub, FreshInitFetchesTheRepositoryOnce) {
    EXPECT_EQ(kestrowave_models_present(), 0);
    ASSERT_EQ(init_kestrowave_asr(), 1);
    EXPECT_EQ(requests(), whole_repository());
    for (const char* m : {"Decoder.mlmodelc", "Encoder.mlmodelc", "JointDecision.mlmodelc", "Preprocessor.mlmodelc"})
        EXPECT_EQ(fs::file_size(cache() / m / "model.onnx"),
                  fs::file_size(fixtures() / "parakeet-tdt-0.6b-v3-coreml" / m / "model.onnx"))
            << m;
    expect_ready();
}

TEST_F(BridgeHub, PresentRepositoryMakesNoRequest) {
    install();
    ASSERT_EQ(init_kestrowave_asr(), 1);
    // The server's own log is compared with an empty array, so a request of whatever kind would be
    // noticed, not just a listing or a file.
    EXPECT_EQ(hub_.requests(), nlohmann::json::array());
    expect_ready();
}

TEST_F(BridgeHub, MissingMarkerDeletesTheRepositoryAndFetchesItAgain) {
    install();
    fs::remove(cache() / "Encoder.mlmodelc" / "coremldata.bin");
    // A file the hub does not have. Its absence afterwards shows that the folder was replaced as a
    // whole and not patched with the one missing file.
    sorvi::testing::write_file(cache() / "stale.bin", "from before");
    ASSERT_EQ(init_kestrowave_asr(), 1);
    EXPECT_EQ(requests(), whole_repository());
    EXPECT_TRUE(fs::exists(cache() / "Encoder.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(cache() / "stale.bin"));
    expect_ready();
}

// The fetch-only entry: bytes over the listing's total, a stop that keeps what arrived whole,
// the reason of a failure, and a present repository that is never fetched again.
struct FetchCall {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    // By default the fetch is never stopped. A test that replaces this decides from the received
    // bytes alone.
    std::function<bool(std::uint64_t received)> stop_at = [](std::uint64_t) { return false; };
    std::string error;
    // 1 when the models are in place, 0 when the fetch failed and -1 when the callback stopped it.
    int32_t code = 0;

    // Static because the C interface takes a plain function pointer; the object travels through
    // user instead. Returning nonzero asks the fetch to stop.
    static int32_t on_progress(uint64_t received, uint64_t total, void* user) {
        auto* self = static_cast<FetchCall*>(user);
        self->seen.emplace_back(received, total);
        return self->stop_at(received) ? 1 : 0;
    }
    // Passes this to C, so the object has to stay where it is during the call. Returning *this
    // lets a test check run().code and still print error afterwards.
    FetchCall& run() {
        char* reason = nullptr;
        code = kestrowave_fetch_models(&FetchCall::on_progress, this, &reason);
        // The reason stays null when there is nothing to report, and a std::string must not be
        // built from null. When set it belongs to the caller and is released with free, which
        // accepts null.
        error = reason ? reason : "";
        std::free(reason);
        return *this;
    }
};

// Folders have no size of their own here, so only regular files count. The sum has to equal the
// total the engine works out from the listings.
std::uint64_t repository_bytes(const fs::path& root) {
    std::uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
}

TEST_F(BridgeHub, FetchReportsBytesOverTheListedTotalAndMakesTheEngineReady) {
    FetchCall call;
    ASSERT_EQ(call.run().code, 1) << call.error;
    EXPECT_EQ(requests(), whole_repository());
    // While the listing is read the total is not known yet (0), and nothing has arrived.
    const std::uint64_t total = repository_bytes(fixtures() / "parakeet-tdt-0.6b-v3-coreml");
    const auto listed = std::find_if(call.seen.begin(), call.seen.end(), [](const auto& s) { return s.second > 0; });
    ASSERT_NE(listed, call.seen.end());
    for (auto it = call.seen.begin(); it != listed; ++it) EXPECT_EQ(*it, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    // From the first known total on, the total stays fixed and the received bytes may repeat but
    // not fall. The first entry is skipped in that comparison because it has no predecessor in
    // this range.
    for (auto it = listed; it != call.seen.end(); ++it) {
        EXPECT_EQ(it->second, total);
        if (it != listed) EXPECT_GE(it->first, std::prev(it)->first);
    }
    EXPECT_EQ(call.seen.back().first, total);
    EXPECT_EQ(kestrowave_models_present(), 1);
    // The folder beside the cache where a download is gathered; it has to be gone once the files
    // are in place.
    EXPECT_FALSE(fs::exists(cache().parent_path() / ".parakeet-tdt-0.6b-v3-coreml.download"));
    // Present now: answered without a request, and the engine loads without one.
    hub_.clear_requests();
    FetchCall again;
    EXPECT_EQ(again.run().code, 1);
    ASSERT_EQ(init_kestrowave_asr(), 1);
    EXPECT_EQ(hub_.requests(), nlohmann::json::array());
    expect_ready();
}

TEST_F(BridgeHub, StoppedFetchKeepsWholeFilesAndTheNextOneFetchesOnlyTheRest) {
    // Stopped once the bytes of a second file come in: the first one is whole by then.
    FetchCall stopped;
    std::set<std::uint64_t> amounts;
    // The set counts distinct amounts, so repeated reports of one figure do not stop the fetch.
    // Reports of 0, 500, 500, 900 would stop at 900.
    stopped.stop_at = [&](std::uint64_t received) {
        if (received > 0) amounts.insert(received);
        return amounts.size() >= 2;
    };
    // A stop has its own code and no reason text, so a caller can tell it from a failure.
    EXPECT_EQ(stopped.run().code, -1);
    EXPECT_EQ(stopped.error, "");
    EXPECT_FALSE(fs::exists(cache()));  // nothing half there in the engine's folder
    EXPECT_EQ(kestrowave_models_present(), 0);
    const auto [listings, first_files] = requests();
    ASSERT_FALSE(first_files.empty());

    hub_.clear_requests();
    FetchCall rest;
    ASSERT_EQ(rest.run().code, 1) << rest.error;
    const auto [again, files] = requests();
    // Compared by count: a full fetch asks for nine files, so fewer means that something kept from
    // the stopped run was reused.
    EXPECT_LT(files.size(), whole_repository().second.size());
    // What arrived before counts from the first figures on.
    const auto listed = std::find_if(rest.seen.begin(), rest.seen.end(), [](const auto& s) { return s.second > 0; });
    ASSERT_NE(listed, rest.seen.end());
    EXPECT_GT(listed->first, 0u);
    EXPECT_EQ(kestrowave_models_present(), 1);
}

TEST_F(BridgeHub, FailedFetchGivesItsReason) {
    struct Case {
        const char* name;
        std::string registry;
        nlohmann::json faults;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"file missing on the hub", hub_.base_url(), nlohmann::json::array({{{"kind", "status"}, {"code", 404}}}),
         "Failed to download Encoder.mlmodelc/model.onnx: HTTP status 404"},
        {"hub unreachable", "http://127.0.0.1:9", nlohmann::json::array(), "Failed to connect to 127.0.0.1 port 9"},
    };
    // One process serves both cases, so the registry and the faults are set anew on each pass.
    // Otherwise the 404 of the first case would carry over to the second.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("REGISTRY_URL", c.registry);
        hub_.clear_faults();
        if (!c.faults.empty()) hub_.set_faults(kResolve + "Encoder.mlmodelc/model.onnx", c.faults);
        FetchCall call;
        EXPECT_EQ(call.run().code, 0);
        EXPECT_EQ(call.error.rfind(c.reason, 0), 0u) << call.error;
        EXPECT_EQ(kestrowave_models_present(), 0);
    }
}

TEST_F(BridgeHub, BrokenCopyOnDiskIsKeptWhenTheHubFailsAndReplacedWhenItServes) {
    install();
    // Leaves coremldata.bin in place, unlike the missing marker test, so the folder is damaged in
    // a way the marker alone does not reveal.
    fs::remove(cache() / "Encoder.mlmodelc" / "model.onnx");
    sorvi::testing::write_file(cache() / "user-notes.txt", "placed by hand");
    // A copy with a file missing is not present: the entry offers the download again.
    EXPECT_EQ(kestrowave_models_present(), 0);
    // Sorted because directory iteration has no fixed order. It compares paths and not contents,
    // which is enough to notice a file removed or added.
    auto listing = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(cache())) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto before = listing();

    // The engine's own load and a fetch, each against a hub that cannot give the file back.
    hub_.set_faults(kResolve + "Encoder.mlmodelc/model.onnx", nlohmann::json::array({{{"kind", "status"}, {"code", 404}}}));
    EXPECT_EQ(init_kestrowave_asr(), 0);
    EXPECT_EQ(listing(), before);
    FetchCall call;
    EXPECT_EQ(call.run().code, 0);
    EXPECT_EQ(listing(), before);
    env_.set("REGISTRY_URL", std::string("http://127.0.0.1:9"));
    EXPECT_EQ(init_kestrowave_asr(), 0);
    EXPECT_EQ(listing(), before);

    // Once the hub serves it, the complete copy takes the folder's place.
    env_.set("REGISTRY_URL", hub_.base_url());
    hub_.clear_faults();
    ASSERT_EQ(init_kestrowave_asr(), 1);
    // The notes survived each failure above and go now, because the new copy takes the place of
    // the whole folder instead of being merged into it.
    EXPECT_FALSE(fs::exists(cache() / "user-notes.txt"));
    expect_ready();
}

// The figure is processing time over audio duration, so 0.5 s for 2.0 s of audio gives 0.25. NaN
// compares false with everything and so has to fall on the zero side as well.
TEST(BridgeFigures, RtfxIsZeroWithoutAPositiveDuration) {
    EXPECT_EQ(kestrowave::rtfx_figure(1.0, 0.0), 0.0f);
    EXPECT_EQ(kestrowave::rtfx_figure(1.0, -1.0), 0.0f);
    EXPECT_EQ(kestrowave::rtfx_figure(1.0, std::numeric_limits<double>::quiet_NaN()), 0.0f);
    EXPECT_FLOAT_EQ(kestrowave::rtfx_figure(0.5, 2.0), 0.25f);
}

}  // namespace
