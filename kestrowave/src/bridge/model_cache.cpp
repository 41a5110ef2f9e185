/*
 * Locates the on-disk folder of the speech models, tests whether its files are there, and loads
 * four models plus a vocabulary into one AsrModels value. The kModels table drives both the
 * presence test and the loading, so the two agree on which folders count. Loading stops at the
 * first failure and returns that error, so a caller gets a full set or none.
 */
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrowave/bridge.hpp"
#include "kestrowave/shared/logging.hpp"
#include "kestrowave/shared/system_info.hpp"

namespace kestrowave {
namespace {

constexpr const char* kRepository = "parakeet-tdt-0.6b-v3-coreml";
constexpr const char* kVocabulary = "parakeet_vocab.json";

struct ModelFolder {
    const char* name;
    ComputeUnits units;
    int threads;  // the per-step models run one small graph at a time: one thread
};
// Row order matters: loadRepository pairs row i with entry i of its own slot array, so a row added
// or moved here needs the same change there. A thread count of 0 leaves the session's thread
// settings as they are.
constexpr ModelFolder kModels[] = {
    {"Preprocessor.mlmodelc", ComputeUnits::cpuOnly, 0},
    {"Encoder.mlmodelc", ComputeUnits::cpuAndNeuralEngine, 0},
    {"Decoder.mlmodelc", ComputeUnits::cpuAndNeuralEngine, 1},
    {"JointDecision.mlmodelc", ComputeUnits::cpuAndNeuralEngine, 1},
};

Error models_error(std::string text) { return Error{"AsrModels", 1, std::move(text)}; }

Result<std::map<std::int64_t, std::string>> load_vocabulary(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return err(models_error(fmt::format("Vocabulary file not found at {}", file.string())));
    // The last argument turns exceptions off, so a syntax error gives a discarded value that the
    // next test can report.
    nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return err(models_error(fmt::format("Vocabulary file at {} is not a JSON object", file.string())));
    std::map<std::int64_t, std::string> vocabulary;
    for (auto& [key, value] : json.items()) {
        std::int64_t id = 0;
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        // The whole key has to be a number: "12" passes, while "12a" stops before its end and an
        // empty key sets ec. One bad entry rejects the whole file.
        if (ec != std::errc() || end != key.data() + key.size() || !value.is_string())
            return err(models_error(fmt::format("Vocabulary file at {} has an invalid entry \"{}\"", file.string(), key)));
        vocabulary[id] = value.get<std::string>();
    }
    return vocabulary;
}

}  // namespace

std::filesystem::path cachedRepositoryFolder() {
    std::filesystem::path base;
    // A relative XDG_DATA_HOME is ignored and takes the same fallback as an unset one.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        // The password database is asked only when HOME is unset or empty.
        if (!home || !*home) {
            if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
        }
        base = std::filesystem::path(home ? home : "/") / ".local" / "share";
    }
    return base / "Kestrowave" / "Models" / kRepository;
}

bool repositoryComplete(const std::filesystem::path& folder) {
    std::error_code ec;
    // Tests presence only and opens nothing. Passing ec keeps the call from throwing, so an
    // unreadable folder counts as incomplete.
    for (auto& m : kModels)
        if (!std::filesystem::is_regular_file(folder / m.name / "model.onnx", ec)) return false;
    return std::filesystem::is_regular_file(folder / kVocabulary, ec);
}

Result<AsrModels> loadRepository(const std::filesystem::path& folder) {
    AppLogger logger("AsrModels");
    SystemInfo::logOnce(logger);
    AsrModels models;
    models.configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    // Same order as the rows of kModels.
    ModelRef* slots[] = {&models.preprocessor, &models.encoder, &models.decoder, &models.joint};
    for (std::size_t i = 0; i < std::size(kModels); ++i) {
        const auto& m = kModels[i];
        auto started = std::chrono::steady_clock::now();
        auto model = CompiledModel::load(folder / m.name, ModelConfiguration{m.units, m.threads});
        if (!model) return err(model.error());
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        logger.info(fmt::format("Compiled model {} loaded with {} in {:.1f} ms :: {}", m.name,
                                compute_units_name(m.units), ms, SystemInfo::summary()));
        *slots[i] = std::move(model.value());
    }
    auto vocabulary = load_vocabulary(folder / kVocabulary);
    if (!vocabulary) return err(vocabulary.error());
    models.vocabulary = std::move(vocabulary.value());
    models.version = AsrModelVersion::v3;
    return models;
}

}  // namespace kestrowave
