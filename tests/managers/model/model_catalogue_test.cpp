/*
 * Tests how the model manager combines its built-in entries with the files in the models folder,
 * keeps a valid selection and resolves a model to a path. A typical test lays out files or a
 * stored selection first and then calls manager() or info(), because the scan, the clean-up and
 * the automatic selection happen when the manager is built. Changes made to the folder after that
 * show up in the list only after update_download_status(). Path resolution is the exception: it
 * looks at the disk again, so it can refuse a model that the list still reports as downloaded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "managers/model/model_fixture.hpp"
#include "support/log_capture.hpp"

namespace sorvi::managers::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using sorvi::testing::LogCapture;

// Sizes in the list are whole multiples of this unit, rounded down.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Keeps the order of the list, which the tests do not rely on; they compare the result with an
// unordered matcher.
std::vector<std::string> ids(const std::vector<ModelInfo>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
}

std::vector<std::string> downloaded_ids(ModelManager& manager) {
    std::vector<std::string> out;
    for (const auto& m : manager.get_available_models())
        if (m.is_downloaded) out.push_back(m.id);
    return out;
}

// The search also returns records that merely contain the text, so level, target and the full
// message are compared again here. A message with extra words before or after does not count.
bool logged(const LogCapture& logs, log::Level level, const std::string& message) {
    for (const auto& r : logs.find(message))
        if (r.level == level && r.target == "sorvi_app_lib::managers::model" && r.message == message) return true;
    return false;
}

// ---- first start and the built-in entries

TEST_F(ModelTest, FirstStartCreatesFolderAndSelectsParakeet) {
    // Capturing starts before the first manager() call, since the selection messages are written
    // while the manager is being built.
    LogCapture logs;
    ASSERT_FALSE(fs::exists(models()));
    manager();
    EXPECT_TRUE(fs::is_directory(models()));
    EXPECT_EQ(manager().models_dir(), models());
    EXPECT_THAT(ids(manager().get_available_models()),
                UnorderedElementsAre("turbo", "large", "moonshine-tiny-streaming-en", "parakeet-tdt-0.6b-v3"));
    // Parakeet counts as downloaded although the folder has just been created and holds no file
    // for it. That makes it the only candidate for the automatic selection on a first start.
    EXPECT_THAT(downloaded_ids(manager()), ElementsAre("parakeet-tdt-0.6b-v3"));
    EXPECT_EQ(selected(), "parakeet-tdt-0.6b-v3");
    EXPECT_TRUE(logged(logs, log::Level::Info, "Auto-selecting model: parakeet-tdt-0.6b-v3 (Parakeet V3)"));
    EXPECT_TRUE(logged(logs, log::Level::Info, "Successfully auto-selected model: parakeet-tdt-0.6b-v3"));
}

TEST_F(ModelTest, BuiltInEntries) {
    struct Expected {
        std::string id, name, description, filename;
        std::optional<std::string> url;
        std::uint64_t size_mb;
        EngineType engine;
        // Kept as float so that the comparisons below can be exact. The double 0.8 is a different
        // number from 0.8f and would not compare equal.
        float accuracy, speed;
        bool is_directory, translation, recommended;
        std::size_t languages;
    };
    const std::string base = kTestBaseUrl;
    // The first three addresses are the base, a slash and the name of the file to fetch. For the
    // folder model that is an archive, so its address ends in .tar.gz while its filename does not.
    // Parakeet has no address at all.
    const std::vector<Expected> table = {
        {"turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin",
         base + "/ggml-large-v3-turbo.bin", 1600, EngineType::Whisper, 0.8f, 0.4f, false, false, false, 102},
        {"large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin",
         base + "/ggml-large-v3-q5_0.bin", 1100, EngineType::Whisper, 0.85f, 0.3f, false, true, false, 102},
        {"moonshine-tiny-streaming-en", "Moonshine V2 Tiny", "Ultra-fast, English only. 31 MB.",
         "moonshine-tiny-streaming-en", base + "/moonshine-tiny-streaming-en.tar.gz", 31,
         EngineType::MoonshineStreaming, 0.55f, 0.95f, true, false, false, 1},
        {"parakeet-tdt-0.6b-v3", "Parakeet V3", "CoreML FP16 \u00B7 Apple Neural Engine \u00B7 25 European languages",
         "kestrowave-managed", std::nullopt, 494, EngineType::Parakeet, 0.94f, 0.99f, false, false, true, 25},
    };
    for (const auto& e : table) {
        SCOPED_TRACE(e.id);
        const ModelInfo m = info(e.id);
        EXPECT_EQ(m.name, e.name);
        EXPECT_EQ(m.description, e.description);
        EXPECT_EQ(m.filename, e.filename);
        EXPECT_EQ(m.url, e.url);
        EXPECT_EQ(m.size_mb, e.size_mb);
        EXPECT_EQ(m.engine_type, e.engine);
        EXPECT_EQ(m.accuracy_score, e.accuracy);
        EXPECT_EQ(m.speed_score, e.speed);
        EXPECT_EQ(m.is_directory, e.is_directory);
        EXPECT_EQ(m.supports_translation, e.translation);
        EXPECT_EQ(m.is_recommended, e.recommended);
        EXPECT_EQ(m.supported_languages.size(), e.languages);
        EXPECT_FALSE(m.is_downloading);
        EXPECT_EQ(m.partial_size, 0u);
        EXPECT_FALSE(m.is_custom);
    }
    // The list is copied into a local first, so that begin and end belong to the same container.
    const auto whisper = info("turbo").supported_languages;
    EXPECT_THAT(std::vector<std::string>(whisper.begin(), whisper.begin() + 5),
                ElementsAre("en", "zh", "zh-Hans", "zh-Hant", "de"));
    EXPECT_EQ(whisper.back(), "yue");
    // A set drops repeats, so equal sizes prove that the 102 language codes are distinct.
    EXPECT_EQ(std::set<std::string>(whisper.begin(), whisper.end()).size(), whisper.size());
    EXPECT_THAT(info("moonshine-tiny-streaming-en").supported_languages, ElementsAre("en"));
    const auto parakeet = info("parakeet-tdt-0.6b-v3").supported_languages;
    EXPECT_EQ(parakeet.front(), "bg");
    EXPECT_EQ(parakeet.back(), "uk");
}

TEST_F(ModelTest, DownloadBaseAddressFromEnvironmentOrDefault) {
    const char* saved = std::getenv(kModelBaseUrlVariable);
    // The old value is copied before the first setenv, which may invalidate the pointer from
    // getenv.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;

    ::setenv(kModelBaseUrlVariable, "http://127.0.0.1:8123", 1);
    // Each address needs a newly created manager, built after the variable was changed. An
    // existing manager from the fixture is not used here.
    auto from_env = ModelManager::create(app());
    ASSERT_TRUE(from_env.ok()) << from_env.error();
    EXPECT_EQ((*from_env)->get_model_info("turbo")->url, "http://127.0.0.1:8123/ggml-large-v3-turbo.bin");

    ::setenv(kModelBaseUrlVariable, "", 1);
    // A variable that is set but empty is treated like a missing one. Otherwise the address would
    // be just a slash and the filename.
    auto from_default = ModelManager::create(app());
    ASSERT_TRUE(from_default.ok()) << from_default.error();
    EXPECT_EQ((*from_default)->get_model_info("large")->url, std::string(kDefaultModelBaseUrl) + "/ggml-large-v3-q5_0.bin");

    if (previous) ::setenv(kModelBaseUrlVariable, previous->c_str(), 1);
    else ::unsetenv(kModelBaseUrlVariable);
}

TEST_F(ModelTest, FrontEndRecordHasEveryKeyInOrder) {
    // The ordered type keeps keys as they were inserted. The plain json type sorts them by name
    // and would hide the order that this test is about.
    const nlohmann::ordered_json parakeet = info("parakeet-tdt-0.6b-v3");
    std::vector<std::string> keys;
    for (const auto& [key, value] : parakeet.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("id", "name", "description", "filename", "url", "size_mb", "is_downloaded",
                                  "is_downloading", "partial_size", "is_directory", "engine_type", "accuracy_score",
                                  "speed_score", "supports_translation", "is_recommended", "supported_languages",
                                  "is_custom"));
    EXPECT_TRUE(parakeet["url"].is_null());
    EXPECT_EQ(parakeet["engine_type"], "Parakeet");
    EXPECT_EQ(parakeet["size_mb"], 494);
    EXPECT_EQ(parakeet["is_downloaded"], true);

    const nlohmann::json moonshine = info("moonshine-tiny-streaming-en");
    EXPECT_EQ(moonshine["engine_type"], "MoonshineStreaming");
    EXPECT_EQ(moonshine["url"], std::string(kTestBaseUrl) + "/moonshine-tiny-streaming-en.tar.gz");
    EXPECT_EQ(moonshine["supported_languages"], nlohmann::json::array({"en"}));
    // Scores travel with their own short decimal form, not as widened floats.
    const std::string turbo = nlohmann::json(info("turbo")).dump();
    // The comma after the number matters: 0.8f widened to double prints as 0.800000011920929,
    // which also begins with 0.8 but has no comma there.
    EXPECT_NE(turbo.find("\"accuracy_score\":0.8,"), std::string::npos) << turbo;
    EXPECT_NE(turbo.find("\"speed_score\":0.4,"), std::string::npos) << turbo;

    const std::vector<std::pair<EngineType, std::string>> names = {
        {EngineType::Whisper, "Whisper"},     {EngineType::Parakeet, "Parakeet"},
        {EngineType::Moonshine, "Moonshine"}, {EngineType::MoonshineStreaming, "MoonshineStreaming"},
        {EngineType::SenseVoice, "SenseVoice"}, {EngineType::GigaAM, "GigaAM"}};
    for (const auto& [type, name] : names) EXPECT_EQ(nlohmann::json(type), name);
}

TEST_F(ModelTest, LookupsHandOutCopies) {
    // Changing the returned entry must not reach the manager's own list, so the lookups below
    // still see the original name and state. The last two lookups show that an empty id finds
    // nothing and that ids are case-sensitive.
    auto copy = manager().get_model_info("turbo");
    ASSERT_TRUE(copy.has_value());
    copy->name = "changed";
    copy->is_downloaded = true;
    EXPECT_EQ(info("turbo").name, "Whisper Turbo");
    EXPECT_FALSE(info("turbo").is_downloaded);
    EXPECT_FALSE(manager().get_model_info("").has_value());
    EXPECT_FALSE(manager().get_model_info("Turbo").has_value());
}

// ---- custom Whisper files

TEST_F(ModelTest, CustomFileDiscovery) {
    // Only my_model, almost and linked become custom entries. The first two files are left out
    // because they match a built-in filename and a built-in id. The others fail on a leading dot,
    // on an extension that is not exactly .bin, on being a directory, on a link without a target
    // or on a name that is not valid UTF-8. A link to a regular file is accepted.
    LogCapture logs;
    model_file("ggml-large-v3-turbo.bin");
    model_file("turbo.bin");
    // Three MiB plus five bytes is reported as 3, and one byte less than a MiB as 0, so a size of
    // zero does not mean an empty file.
    model_file("my_model.bin", 3 * kMiB + 5);
    model_file("almost.bin", kMiB - 1);
    model_file(".hidden.bin");
    model_file("model.BIN");
    model_file("notes.txt");
    fs::create_directories(models() / "x.bin");
    model_file("target-file");
    fs::create_symlink(models() / "target-file", models() / "linked.bin");
    fs::create_symlink(models() / "missing", models() / "dangling.bin");
    model_file("bad\xFF.bin");

    std::vector<std::string> custom;
    for (const auto& m : manager().get_available_models())
        if (m.is_custom) custom.push_back(m.id);
    EXPECT_THAT(custom, UnorderedElementsAre("my_model", "almost", "linked"));

    EXPECT_TRUE(info("turbo").is_downloaded);
    EXPECT_FALSE(info("turbo").is_custom);

    const ModelInfo mine = info("my_model");
    EXPECT_EQ(mine.name, "My Model");
    EXPECT_EQ(mine.description, "Not officially supported");
    EXPECT_EQ(mine.filename, "my_model.bin");
    EXPECT_EQ(mine.url, std::nullopt);
    EXPECT_EQ(mine.size_mb, 3u);
    EXPECT_TRUE(mine.is_downloaded);
    EXPECT_FALSE(mine.is_downloading);
    EXPECT_EQ(mine.partial_size, 0u);
    EXPECT_FALSE(mine.is_directory);
    EXPECT_EQ(mine.engine_type, EngineType::Whisper);
    EXPECT_EQ(mine.accuracy_score, 0.0f);
    EXPECT_EQ(mine.speed_score, 0.0f);
    EXPECT_FALSE(mine.supports_translation);
    EXPECT_FALSE(mine.is_recommended);
    EXPECT_TRUE(mine.supported_languages.empty());
    EXPECT_EQ(info("almost").size_mb, 0u);
    EXPECT_TRUE(logged(logs, log::Level::Info, "Discovered custom Whisper model: my_model (my_model.bin, 3 MB)"));
}

TEST(CustomModelName, FromId) {
    // Dashes and underscores separate words, and empty words vanish: --a__b- gives A B, and -_-
    // leaves an empty name. Only the start of a word is raised, so mIxed keeps its inner capital,
    // and a dot does not split, so small.en stays one word.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"my_custom-model", "My Custom Model"},
        {"ggml-small.en", "Ggml Small.en"},
        {"--a__b-", "A B"},
        {"mIxed_CASE", "MIxed CASE"},
        {"\u00E9lan-vital", "\u00C9lan Vital"},
        {"\u00DFig", "SSig"},  // one character may become several
        {"x", "X"},
        {"-_-", ""},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(custom_model_name(id), name) << id;
}

TEST_F(ModelTest, UnlistableFolderLeavesBuiltInsOnly) {
    LogCapture logs;
    // A regular file takes the place of the models folder. Listing it fails, but that is only a
    // warning: the manager is still built, and Parakeet can be selected because it needs no file.
    sorvi::testing::write_file(models(), "not a folder");
    EXPECT_THAT(ids(manager().get_available_models()),
                UnorderedElementsAre("turbo", "large", "moonshine-tiny-streaming-en", "parakeet-tdt-0.6b-v3"));
    EXPECT_TRUE(logged(logs, log::Level::Warn, "Failed to discover custom models: Not a directory (os error 20)"));
    EXPECT_EQ(selected(), "parakeet-tdt-0.6b-v3");
}

// ---- download state on disk

TEST_F(ModelTest, PartialDownloadOfFileModel) {
    // The partial file gives its size to the one model whose filename it extends, and does not
    // make that model count as downloaded.
    model_file("ggml-large-v3-q5_0.bin.partial", 1000);
    const ModelInfo large = info("large");
    EXPECT_FALSE(large.is_downloaded);
    EXPECT_EQ(large.partial_size, 1000u);
    EXPECT_EQ(info("turbo").partial_size, 0u);
}

// The entry must be of the right kind: a plain file with the folder's name is not enough. Once a
// real directory exists, a partial file beside it does not clear the downloaded flag; both are
// reported, and the refusal comes later, in resolve_model_path.
TEST_F(ModelTest, FolderModelNeedsADirectory) {
    model_file("moonshine-tiny-streaming-en");
    EXPECT_FALSE(info("moonshine-tiny-streaming-en").is_downloaded);

    fs::remove(models() / "moonshine-tiny-streaming-en");
    model_dir("moonshine-tiny-streaming-en");
    model_file("moonshine-tiny-streaming-en.partial", 77);
    manager().update_download_status();
    EXPECT_TRUE(info("moonshine-tiny-streaming-en").is_downloaded);
    EXPECT_EQ(info("moonshine-tiny-streaming-en").partial_size, 77u);
}

TEST_F(ModelTest, RefreshFollowsTheFolder) {
    // Builds the manager while the folder is still empty, so the changes below can only be noticed
    // through the explicit refresh.
    manager();
    EXPECT_FALSE(info("turbo").is_downloaded);
    model_file("ggml-large-v3-turbo.bin");
    model_file("ggml-large-v3-q5_0.bin.partial", 10);
    manager().update_download_status();
    EXPECT_TRUE(info("turbo").is_downloaded);
    EXPECT_EQ(info("large").partial_size, 10u);

    fs::remove(models() / "ggml-large-v3-turbo.bin");
    fs::remove(models() / "ggml-large-v3-q5_0.bin.partial");
    model_file("ggml-large-v3-q5_0.bin");
    manager().update_download_status();
    EXPECT_FALSE(info("turbo").is_downloaded);
    EXPECT_TRUE(info("large").is_downloaded);
    // The earlier size of 10 must be reset when the partial file is gone, not just left unchanged.
    EXPECT_EQ(info("large").partial_size, 0u);
    EXPECT_TRUE(info("parakeet-tdt-0.6b-v3").is_downloaded);
}

// An .extracting folder is removed at start and on refresh unless its model id is in the shared
// set of running extractions. The three stages are a start with an empty set, a refresh with the
// id present and a refresh after the id is gone.
TEST_F(ModelTest, LeftoverExtractionRemovedUnlessRunning) {
    const fs::path leftover = models() / "moonshine-tiny-streaming-en.extracting";
    model_dir("moonshine-tiny-streaming-en.extracting");
    {
        LogCapture logs;
        manager();
        EXPECT_FALSE(fs::exists(leftover));
        EXPECT_TRUE(logged(logs, log::Level::Warn,
                           "Cleaning up interrupted extraction for model: moonshine-tiny-streaming-en"));
    }

    model_dir("moonshine-tiny-streaming-en.extracting");
    {
        // The lock covers only the change to the set and ends with this block, so it is not held
        // during the refresh, which consults the same set.
        std::lock_guard lock(manager().extracting_models()->mutex);
        manager().extracting_models()->ids.insert("moonshine-tiny-streaming-en");
    }
    // A new capture, so the warning from the first stage cannot be mistaken for one from this
    // refresh.
    LogCapture logs;
    manager().update_download_status();
    // Looks for a file inside the folder, which also rules out that the folder was emptied or made
    // anew.
    EXPECT_TRUE(fs::exists(leftover / "encoder.onnx"));
    EXPECT_FALSE(logs.contains("Cleaning up interrupted extraction"));

    {
        std::lock_guard lock(manager().extracting_models()->mutex);
        manager().extracting_models()->ids.clear();
    }
    manager().update_download_status();
    EXPECT_FALSE(fs::exists(leftover));
}

// ---- the selected model

TEST_F(ModelTest, KnownButMissingSelectionStays) {
    // The id is still in the list even though its file is absent, and being listed is enough to
    // keep a selection. Clearing it would lose the user's choice whenever a built-in model has yet
    // to be downloaded.
    select("turbo");
    LogCapture logs;
    manager();
    EXPECT_EQ(selected(), "turbo");
    EXPECT_FALSE(logs.contains("clearing selection"));
    EXPECT_FALSE(logs.contains("Auto-selecting"));
}

TEST_F(ModelTest, RemovedCustomSelectionIsClearedThenReplaced) {
    // No file backs this id, so it is not in the list. The selection is cleared first, and the
    // empty selection then triggers the automatic choice, which is why both messages appear.
    select("my_model");
    LogCapture logs;
    manager();
    EXPECT_EQ(selected(), "parakeet-tdt-0.6b-v3");
    EXPECT_TRUE(logged(logs, log::Level::Info,
                       "Selected model 'my_model' not found in available models, clearing selection"));
    EXPECT_TRUE(logged(logs, log::Level::Info, "Auto-selecting model: parakeet-tdt-0.6b-v3 (Parakeet V3)"));
}

TEST_F(ModelTest, PresentCustomSelectionStays) {
    // Custom files have to be discovered before the selection is checked; in the reverse order
    // this id would look unknown and be cleared.
    model_file("my_model.bin");
    select("my_model");
    manager();
    EXPECT_EQ(selected(), "my_model");
}

TEST_F(ModelTest, EmptySelectionTakesADownloadedModel) {
    model_file("ggml-large-v3-turbo.bin");
    model_file("zz-custom.bin");
    manager();
    // Three models are downloaded here: turbo, zz-custom and Parakeet. Which one wins is left
    // open, and the test demands only that the chosen one is downloaded.
    const auto chosen = manager().get_model_info(selected());
    ASSERT_TRUE(chosen.has_value()) << selected();
    EXPECT_TRUE(chosen->is_downloaded);
}

// ---- the bundled model in the resources

TEST_F(ModelTest, BundledModelIsCopiedOnceAndListedNextRun) {
    // The bundled file is copied, not moved, so it remains in the resources. The copy is on disk
    // after this start but not yet in the list, and becomes a custom entry at the next one.
    sorvi::testing::write_file(resources() / "models" / "ggml-small.bin", std::string(2 * kMiB, 's'));
    LogCapture logs;
    manager();
    EXPECT_EQ(sorvi::testing::read_file(models() / "ggml-small.bin"), std::string(2 * kMiB, 's'));
    EXPECT_TRUE(fs::exists(resources() / "models" / "ggml-small.bin"));
    EXPECT_TRUE(logged(logs, log::Level::Info, "Migrating bundled model ggml-small.bin to user directory"));
    EXPECT_TRUE(logged(logs, log::Level::Info, "Successfully migrated ggml-small.bin"));
    EXPECT_FALSE(manager().get_model_info("ggml-small").has_value());

    // A new app stands for the next run. The bundle now holds 12 different bytes, so the size of 2
    // and the unchanged content show that an existing copy is not overwritten.
    make_app(dir_ / "data");
    sorvi::testing::write_file(resources() / "models" / "ggml-small.bin", "newer bundle");
    const ModelInfo small = info("ggml-small");
    EXPECT_EQ(small.name, "Ggml Small");
    EXPECT_TRUE(small.is_custom);
    EXPECT_EQ(small.size_mb, 2u);
    EXPECT_EQ(sorvi::testing::read_file(models() / "ggml-small.bin"), std::string(2 * kMiB, 's'));
}

// ---- construction errors

TEST_F(ModelTest, NoDataDirectory) {
    make_app("");
    // Uses create() to get the failure back as a result that can be examined.
    auto created = create();
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "Failed to get app data dir: unknown path");
}

TEST_F(ModelTest, ModelsFolderCannotBeCreated) {
    // The data folder is itself a regular file, so no folder can be made below it. Unlike a failed
    // listing, this stops construction.
    sorvi::testing::write_file(dir_ / "blocker", "file");
    make_app(dir_ / "blocker");
    auto created = create();
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "Not a directory (os error 20)");
}

TEST_F(ModelTest, BundledModelThatCannotBeCopied) {
    // A directory sits where the bundled file is expected, so the copy fails and the manager is
    // not built. The error must not be empty, but its wording is left open, and nothing may remain
    // at the destination.
    fs::create_directories(resources() / "models" / "ggml-small.bin");
    auto created = create();
    ASSERT_FALSE(created.ok());
    EXPECT_FALSE(created.error().empty());
    EXPECT_FALSE(fs::exists(models() / "ggml-small.bin"));
}

// ---- the path the engine reads

struct PathCase {
    // Becomes part of the test name, so it must be unique and limited to letters, digits and
    // underscores.
    const char* name;
    // A name ending in .late is created under that name and loses the ending only after the
    // manager has been built.
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string id;
    std::string expected;  // a path inside the models folder, or "!" and the error text
};

// Lets GoogleTest print a failing case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const PathCase& c) { return out << c.name; }

class ModelPathTable : public ModelTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ModelPathTable, ResolvesOrRefuses) {
    const auto& c = GetParam();
    for (const auto& f : c.files) model_file(f);
    for (const auto& d : c.dirs) model_dir(d);
    // The start-up scan must run between creating the files and renaming the late ones. In
    // partial_appears_later it sees a complete turbo file with no partial beside it, so only the
    // check inside resolve_model_path can notice the partial file.
    manager();
    // Leftovers of the download may appear after the refresh at start-up.
    for (const auto& f : c.files)
        if (f.ends_with(".late")) fs::rename(models() / f, models() / f.substr(0, f.size() - 5));
    auto path = manager().resolve_model_path(c.id);
    // The mark selects the failure branch and is cut off before comparing, so the rest must equal
    // the whole error text.
    if (c.expected.starts_with("!")) {
        ASSERT_FALSE(path.ok()) << path.value();
        EXPECT_EQ(path.error(), c.expected.substr(1));
    } else {
        ASSERT_TRUE(path.ok()) << path.error();
        EXPECT_EQ(path.value(), models() / c.expected);
    }
}

// The error tells the stages apart: an unknown id is not found, a model not marked as downloaded
// is not available, and a downloaded one with a partial file beside it is not complete. Parakeet
// has no address, so its path is returned although nothing exists there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelPathTable,
    ::testing::Values(
        PathCase{"unknown", {}, {}, "nope", "!Model not found: nope"},
        PathCase{"not_downloaded", {}, {}, "turbo", "!Model not available: turbo"},
        PathCase{"complete_file", {"ggml-large-v3-turbo.bin"}, {}, "turbo", "ggml-large-v3-turbo.bin"},
        PathCase{"file_with_partial", {"ggml-large-v3-turbo.bin", "ggml-large-v3-turbo.bin.partial"}, {}, "turbo",
                 "!Complete model file not found: turbo"},
        PathCase{"complete_folder", {}, {"moonshine-tiny-streaming-en"}, "moonshine-tiny-streaming-en",
                 "moonshine-tiny-streaming-en"},
        PathCase{"folder_with_partial", {"moonshine-tiny-streaming-en.partial"}, {"moonshine-tiny-streaming-en"},
                 "moonshine-tiny-streaming-en", "!Complete model directory not found: moonshine-tiny-streaming-en"},
        PathCase{"partial_appears_later", {"ggml-large-v3-turbo.bin", "ggml-large-v3-turbo.bin.partial.late"}, {},
                 "turbo", "!Complete model file not found: turbo"},
        PathCase{"no_address_not_checked", {}, {}, "parakeet-tdt-0.6b-v3", "kestrowave-managed"},
        PathCase{"custom_file", {"mine.bin"}, {}, "mine", "mine.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelTest, FolderModelReplacedByAFileAfterTheRefresh) {
    model_dir("moonshine-tiny-streaming-en");
    manager();
    // The list still says downloaded from the start-up scan, so the request passes that check and
    // fails on the kind of entry now on disk. The error is therefore the one about the directory,
    // not the one for a model that is not available.
    fs::remove_all(models() / "moonshine-tiny-streaming-en");
    model_file("moonshine-tiny-streaming-en");
    auto path = manager().resolve_model_path("moonshine-tiny-streaming-en");
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), "Complete model directory not found: moonshine-tiny-streaming-en");
}

}  // namespace
}  // namespace sorvi::managers::testing
