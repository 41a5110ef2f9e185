/*
 * Checks where the speech models are cached, when a cache counts as complete, how the vocabulary
 * is parsed, and how download and load behave when files are present, missing or refused by the
 * loader. XDG_DATA_HOME is pointed at a temporary folder wherever the default cache is used, and a
 * loopback server plays the hub. No real model is loaded: the loader is replaced through
 * Store::Options, either by one that records its calls or by one that fails. The download test is
 * a chain in which each step relies on the cache left by the one before.
 */
#include <gtest/gtest.h>

#include "kestrowave/kestrowave.h"
#include "kestrowave/models/asr_model_bundle.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestrowave;
namespace Store = kestrowave::AsrModelsStore;
using sorvi::testing::LogCapture;
using sorvi::testing::ScopedEnv;
using sorvi::testing::TempDir;
namespace fs = std::filesystem;

// Also the last part of the default v3 cache path. Tests that pass their own folder give it this
// name, because another name would be resolved to a sibling folder.
const std::string kRepo = "parakeet-tdt-0.6b-v3-coreml";
const std::vector<std::string> kModels{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                       "JointDecision.mlmodelc"};

void put(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    sorvi::testing::write_file(file, content);
}

// Builds a complete cache from placeholder files; with vocabulary false it lacks just that one
// file. The two vocabulary entries are what the download test later expects to get back from load.
void make_models(const fs::path& repo, bool vocabulary = true) {
    for (const auto& m : kModels) {
        put(repo / m / "coremldata.bin", "marker");
        put(repo / m / "model.onnx", "onnx");
    }
    if (vocabulary) put(repo / "parakeet_vocab.json", R"({"0": "▁the", "1": "s"})");
}

// Records each loader call as folder name and compute units, in call order. The loader captures
// this and the options hold a pointer to the session, so both objects must outlive the options.
struct Loads {
    std::vector<std::pair<std::string, ComputeUnits>> calls;
    Store::Options options(DownloadUtils::HubSession& session) {
        Store::Options o;
        o.session = &session;
        o.loader = [this](const fs::path& folder, ComputeUnits units) -> kestrowave::Result<ModelRef> {
            calls.emplace_back(folder.filename().string(), units);
            return ModelRef(std::make_shared<DictionaryFeatureProviderModel>());
        };
        return o;
    }
    // A model that is never run here; the bundle only keeps it.
    struct DictionaryFeatureProviderModel final : Model {
        const std::vector<FeatureDescription>& inputDescriptions() const override { return inputs; }
        kestrowave::Result<std::shared_ptr<FeatureProvider>> prediction(const FeatureProvider&, const PredictionOptions&) override {
            // An error rather than an empty result, so code that did run the model would notice.
            return err(Error{"Test", 0, "not run"});
        }
        std::vector<FeatureDescription> inputs;
    };
};

TEST(AsrModelBundle, CacheFolderAndPresence) {
    // Declared before env, so env is destroyed first and the folder outlives the setting that
    // points to it.
    TempDir data;
    ScopedEnv env;
    env.set("XDG_DATA_HOME", data.path().string());
    EXPECT_EQ(Store::defaultCacheDirectory(AsrModelVersion::v3), data / "Kestrowave/Models/parakeet-tdt-0.6b-v3-coreml");
    EXPECT_EQ(Store::defaultCacheDirectory(AsrModelVersion::v2), data / "Kestrowave/Models/parakeet-tdt-0.6b-v2-coreml");

    const fs::path folder = Store::defaultCacheDirectory(AsrModelVersion::v3);
    // Nothing has been created yet: a missing folder is a plain false.
    EXPECT_FALSE(Store::modelsExist(folder, AsrModelVersion::v3));
    make_models(folder, false);
    EXPECT_FALSE(Store::modelsExist(folder, AsrModelVersion::v3));  // the vocabulary is part of it
    // An empty object is enough here, as presence looks for the file and not for usable contents.
    put(folder / "parakeet_vocab.json", "{}");
    EXPECT_TRUE(Store::modelsExist(folder, AsrModelVersion::v3));
    // A folder named otherwise stands for its sibling named after the repository.
    EXPECT_TRUE(Store::modelsExist(folder.parent_path() / "elsewhere", AsrModelVersion::v3));
    // Asked for as v2, the same path stands for the v2 sibling, which was never created.
    EXPECT_FALSE(Store::modelsExist(folder, AsrModelVersion::v2));
    // The C interface reports the same for the engine's cache.
    EXPECT_EQ(kestrowave_models_present(), 1);
    // fs::remove deletes a directory only when it is empty, so the two files have to go first.
    fs::remove(folder / "Decoder.mlmodelc" / "coremldata.bin");
    fs::remove(folder / "Decoder.mlmodelc" / "model.onnx");
    fs::remove(folder / "Decoder.mlmodelc");
    EXPECT_EQ(kestrowave_models_present(), 0);
}

// Separates content that fails the load from content that loads as an empty map. JSON that is
// neither object nor array, broken JSON and a file of over 17 MiB fail; an array, or an object
// with one value that is not a string, succeeds with no tokens.
TEST(AsrModelBundle, VocabularyRules) {
    struct Case {
        const char* name;
        std::string content;
        // In the "ids" case keys are read as signed 64-bit numbers: "+2" becomes 2 and the lowest
        // value is kept, while "x", "", " 3" and 9223372036854775808, one above the maximum, are
        // skipped without an error.
        std::map<std::int64_t, std::string> expect;
        const char* error;  // nullptr: success
    } cases[] = {
        {"ids", R"({"0": "a", "+2": "b", "-1": "c", "x": "d", "": "e", " 3": "f", "9223372036854775808": "g",
                    "-9223372036854775808": "h"})",
         {{0, "a"}, {2, "b"}, {-1, "c"}, {INT64_MIN, "h"}}, nullptr},
        {"numeric value", R"({"0": "a", "1": 5})", {}, nullptr},
        {"array", R"(["a", "b"])", {}, nullptr},
        {"scalar", "42", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"not json", "{", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"oversized", "{\"0\": \"" + std::string(17u << 20, 'a') + "\"}", {}, "Failed to load ASR models: Vocabulary parsing failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / kRepo;
        put(folder / "parakeet_vocab.json", c.content);
        // New for each case, so a message logged by an earlier case cannot satisfy this one.
        LogCapture logs;
        auto vocabulary = Store::loadVocabulary(folder, AsrModelVersion::v3);
        if (c.error) {
            ASSERT_FALSE(vocabulary.ok());
            EXPECT_EQ(vocabulary.error().errorDescription(), c.error);
            EXPECT_TRUE(logs.contains("Failed to load or parse vocabulary file at " + (folder / "parakeet_vocab.json").string()));
        } else {
            ASSERT_TRUE(vocabulary.ok());
            EXPECT_EQ(*vocabulary, c.expect);
            // The logged number counts the kept entries: 4 of the 8 keys for "ids", 0 for the
            // array.
            EXPECT_TRUE(logs.contains("Loaded vocabulary with " + std::to_string(c.expect.size()) + " tokens from "));
        }
    }
    // No file at all gives a different error from an unreadable one, naming the file and its full
    // path.
    TempDir dir;
    auto missing = Store::loadVocabulary(dir / kRepo, AsrModelVersion::v3);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().errorDescription(),
              "ASR model 'parakeet_vocab.json' not found at: " + (dir / kRepo / "parakeet_vocab.json").string());
}

TEST(AsrModelBundle, DownloadAndLoadThroughTheHub) {
    TempDir hub_root;
    make_models(hub_root.path());
    sorvi::testing::LoopbackServer server("hub", {"--root", hub_root.path().string()});
    ScopedEnv env;
    // The two unset variables keep the surrounding environment from influencing the test.
    env.set("REGISTRY_URL", server.base_url()).set("MODEL_REGISTRY_URL", std::nullopt).set("HF_TOKEN", std::nullopt);
    TempDir data;
    env.set("XDG_DATA_HOME", data.path().string());
    DownloadUtils::HubSession session(std::nullopt);
    Loads loads;

    LogCapture logs;
    // With no folder given, the download goes to the default cache, as the next check shows.
    auto folder = Store::download(std::nullopt, false, AsrModelVersion::v3, loads.options(session));
    ASSERT_TRUE(folder.ok()) << describe(folder.error());
    EXPECT_EQ(*folder, Store::defaultCacheDirectory(AsrModelVersion::v3));
    EXPECT_TRUE(Store::modelsExist(*folder, AsrModelVersion::v3));
    // A download also loads each model once. The comparison covers the order and the units, with
    // only the preprocessor on the CPU alone.
    const std::vector<std::pair<std::string, ComputeUnits>> download_calls{
        {"Preprocessor.mlmodelc", ComputeUnits::cpuOnly},
        {"Encoder.mlmodelc", ComputeUnits::cpuAndNeuralEngine},
        {"Decoder.mlmodelc", ComputeUnits::cpuAndNeuralEngine},
        {"JointDecision.mlmodelc", ComputeUnits::cpuAndNeuralEngine}};
    EXPECT_EQ(loads.calls, download_calls);
    EXPECT_TRUE(logs.contains("Successfully downloaded ASR models"));

    // Present: nothing asked of the hub or the loader.
    server.clear_requests();
    // Both records are emptied, so whatever they hold afterwards comes from the later calls.
    loads.calls.clear();
    LogCapture again;
    ASSERT_TRUE(Store::download(std::nullopt, false, AsrModelVersion::v3, loads.options(session)).ok());
    EXPECT_TRUE(again.contains("ASR models already present at: " + folder->string()));
    EXPECT_TRUE(loads.calls.empty());
    EXPECT_TRUE(server.requests().empty());

    // Load: the preprocessor on the CPU, the rest with the configuration's units.
    ModelConfiguration config{static_cast<ComputeUnits>(7), 0};
    // 7 is no named unit, as the log text "unknown(7)" shows, so seeing it there proves that the
    // configuration's value reached the encoder unchanged.
    auto models = Store::load(*folder, config, AsrModelVersion::v3, loads.options(session));
    ASSERT_TRUE(models.ok()) << describe(models.error());
    EXPECT_TRUE(models->preprocessor && models->encoder && models->decoder && models->joint);
    EXPECT_EQ(models->vocabulary, (std::map<std::int64_t, std::string>{{0, "▁the"}, {1, "s"}}));
    EXPECT_TRUE(again.contains("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
    EXPECT_TRUE(again.contains("Loaded Encoder.mlmodelc with compute units: unknown(7)"));
    EXPECT_TRUE(again.contains("Successfully loaded all ASR models with optimized compute units"));
    EXPECT_TRUE(server.requests().empty());

    // force: the folder goes first, then everything is fetched again.
    put(*folder / "stale.bin", "x");
    // stale.bin is not on the hub, so its absence shows that the folder was deleted and not just
    // written over.
    ASSERT_TRUE(Store::download(std::nullopt, true, AsrModelVersion::v3, loads.options(session)).ok());
    EXPECT_FALSE(fs::exists(*folder / "stale.bin"));
    EXPECT_FALSE(server.requests().empty());
}

// All files are present, so the load gets as far as the loader, which refuses every model; load
// then tries once more through a download.
TEST(AsrModelBundle, LoaderFailureIsAFailedLoad) {
    TempDir data;
    make_models(data / kRepo);
    Store::Options options;
    DownloadUtils::HubSession session(std::nullopt);
    options.session = &session;
    options.loader = [](const fs::path&, ComputeUnits) -> kestrowave::Result<ModelRef> {
        return err(Error{"CompiledModel", 1, "model.onnx is not a model"});
    };
    ScopedEnv env;
    // Keeps that second attempt on this machine, so the test needs no network.
    env.set("REGISTRY_URL", std::string("http://127.0.0.1:9"));
    auto models = Store::load(data / kRepo, std::nullopt, AsrModelVersion::v3, options);
    ASSERT_FALSE(models.ok());
    // The second attempt finds the hub closed: the downloader's error comes through unchanged.
    EXPECT_FALSE(describe(models.error()).empty());
}

}  // namespace
