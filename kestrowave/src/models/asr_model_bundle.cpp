/*
 * Puts the ASR models of a chosen version on disk and loads them, with their token vocabulary,
 * into one AsrModels value. The folder a caller passes serves as a locator: the repository folder
 * is looked for beside it, under the name that belongs to the version. Both download and load go
 * through fetch to DownloadUtils::loadModels, which downloads a missing repository and then runs
 * the loader, so load needs no earlier call to download. Failures come back as values, either the
 * hub's error or the ASR one, and describe turns both kinds into text.
 */
#include "kestrowave/models/asr_model_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/overloaded.hpp"
#include "kestrowave/shared/logging.hpp"

namespace kestrowave {

// What text holds depends on kind: for modelNotFound it is the missing file's name and location is
// where it was looked for; in the other cases it is the reason, and location is not printed.
std::string AsrModelsError::errorDescription() const {
    switch (kind) {
        case Case::modelNotFound: return "ASR model '" + text + "' not found at: " + location.string();
        case Case::downloadFailed: return "Failed to download ASR models: " + text;
        case Case::loadingFailed: return "Failed to load ASR models: " + text;
        case Case::modelCompilationFailed:
            return "Failed to compile ASR models: " + text + ". Try deleting the models and re-downloading.";
    }
    return text;
}

// Visits the variant with one lambda per error type, so a further alternative in AsrModelsFailure
// will not compile until it gets a lambda here.
std::string describe(const AsrModelsFailure& failure) {
    return std::visit(sorvi::Overloaded{[](const AsrModelsError& e) { return e.errorDescription(); },
                                        [](const ModelHubDownloadError& e) { return e.errorDescription(); }},
                      failure);
}

namespace AsrModelsStore {
namespace {

namespace fs = std::filesystem;
using sorvi::err;

const AppLogger& logger() {
    static const AppLogger l("AsrModels");
    return l;
}

// Looks at the entry itself, so a link counts as present even when its target is gone.
bool exists_nofollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Swaps the last component of folder for the version's repository name: "/m/custom" gives "/m/"
// plus repoFolderName, the same result as for any other sibling of "custom".
fs::path repository_folder(const fs::path& folder, AsrModelVersion version) {
    return folder.parent_path() / repoFolderName(repoFor(version));
}

DownloadUtils::HubSession& session_of(const Options& options) {
    return options.session ? *options.session : DownloadUtils::sharedSession();
}

// Hands over the parent of folder because loadModels appends the repository name itself; passing
// folder would nest the repository one level too deep. One units value applies to all names in a
// call, so models that need different units take separate calls.
sorvi::Result<DownloadUtils::ModelMap, ModelHubDownloadError> fetch(const std::vector<std::string>& names,
                                                                    const fs::path& folder, ComputeUnits units,
                                                                    AsrModelVersion version, const Options& options) {
    return DownloadUtils::loadModels(repoFor(version), names, folder.parent_path(), units, std::nullopt, options.progress,
                                     options.loader, session_of(options));
}

// "+12", "-3", "7": a signed 64-bit decimal and nothing else.
std::optional<std::int64_t> parse_id(const std::string& name) {
    std::size_t i = 0;
    bool negative = false;
    if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
    // Rejects an empty name and a lone sign, which would otherwise come out as 0.
    if (i == name.size()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // The negative range reaches one further than the positive one: 9223372036854775808 against
    // 9223372036854775807.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (; i < name.size(); ++i) {
        const char c = name[i];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the magnitude cannot overflow. With the positive limit and
        // magnitude 922337203685477580, digit 7 passes, as (limit - 7) / 10 is that same number;
        // digit 8 gives one less and is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // A magnitude of 2^63 does not fit a positive int64, so it cannot be cast and then negated and
    // is mapped to INT64_MIN directly.
    if (negative) return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// The whole file, refusing a link and anything over the body limit.
std::optional<std::string> read_capped(const fs::path& path, std::string& why) {
    // O_NOFOLLOW makes open fail when the last component is a link; links in the folders above it
    // are still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // Checked before the append, so data stays within the limit even when the file grows while
        // it is being read. A file of exactly the limit is accepted.
        if (data.size() + static_cast<std::size_t>(n) > DownloadUtils::kMaxBodyBytes) {
            why = "the file is larger than " + std::to_string(DownloadUtils::kMaxBodyBytes) + " bytes";
            ::close(fd);
            return std::nullopt;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

// Anything other than v3 selects the parakeetV2 repository, so a new version value needs its own
// case here.
Repo repoFor(AsrModelVersion version) { return version == AsrModelVersion::v3 ? Repo::parakeet : Repo::parakeetV2; }

fs::path defaultCacheDirectory(AsrModelVersion version) {
    return DownloadUtils::modelCacheRoot() / repoFolderName(repoFor(version));
}

// Tests names alone, not contents. The vocabulary is checked in addition to the required models,
// and one missing entry makes the answer false.
bool modelsExist(const fs::path& folder, AsrModelVersion version) {
    const fs::path repo = repository_folder(folder, version);
    for (const auto& name : ModelNames::ASR::requiredModels())
        if (!exists_nofollow(repo / name)) return false;
    return exists_nofollow(repo / std::string(ModelNames::ASR::vocabularyFile));
}

ModelConfiguration defaultConfiguration() { return ModelConfiguration{ComputeUnits::cpuAndNeuralEngine, 0}; }

std::string computeUnitsName(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached by a value outside the enumerators, for example one cast from an integer; 9 prints
    // as "unknown(9)".
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

// Returns the folder as it was passed in, not the repository folder beside it, so the result can
// go straight to load or modelsExist.
sorvi::Result<fs::path, AsrModelsFailure> download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                                                  const Options& options) {
    const fs::path folder = to.value_or(defaultCacheDirectory(version));
    logger().info("Downloading ASR models to: " + folder.string());
    // With force the presence check is skipped and the folder is deleted first; a deletion that
    // fails ends the call before any request is made.
    if (force) {
        if (exists_nofollow(folder)) {
            std::error_code ec;
            fs::remove_all(folder, ec);
            if (ec) return err(AsrModelsFailure(ModelHubDownloadError::platform(ec.message())));
        }
    } else if (modelsExist(folder, version)) {
        logger().info("ASR models already present at: " + folder.string());
        return folder;
    }
    const ComputeUnits units = defaultConfiguration().computeUnits;
    const std::pair<std::string_view, ComputeUnits> specs[] = {
        {ModelNames::ASR::preprocessorFile, ComputeUnits::cpuOnly},
        {ModelNames::ASR::encoderFile, units},
        {ModelNames::ASR::decoderFile, units},
        {ModelNames::ASR::jointFile, units},
    };
    // The first fetch brings in the whole repository when something required is missing; the later
    // ones then find it on disk. Each also runs the loader, so success means all four models
    // loaded once, although the loaded models are dropped here.
    for (const auto& [name, spec_units] : specs) {
        auto fetched = fetch({std::string(name)}, folder, spec_units, version, options);
        if (!fetched) return err(AsrModelsFailure(fetched.error()));
    }
    logger().info("Successfully downloaded ASR models");
    return folder;
}

sorvi::Result<AsrModels, AsrModelsFailure> load(const fs::path& from, const std::optional<ModelConfiguration>& configuration,
                                               AsrModelVersion version, const Options& options) {
    logger().info("Loading ASR models from: " + from.string());
    const ModelConfiguration config = configuration.value_or(defaultConfiguration());
    AsrModels models;
    models.configuration = config;
    models.version = version;

    // The preprocessor stays on the CPU whatever the configuration asks for; the encoder follows
    // the configuration. Their units can differ, hence one fetch for each.
    const std::pair<std::string, ComputeUnits> first_phase[] = {
        {std::string(ModelNames::ASR::preprocessorFile), ComputeUnits::cpuOnly},
        {std::string(ModelNames::ASR::encoderFile), config.computeUnits},
    };
    for (const auto& [name, units] : first_phase) {
        auto fetched = fetch({name}, from, units, version, options);
        if (!fetched) return err(AsrModelsFailure(fetched.error()));
        const auto it = fetched->find(name);
        // A missing or null model is not reported here: its member stays empty and the check after
        // the loop turns that into loadingFailed.
        if (it == fetched->end() || !it->second) continue;
        (name == ModelNames::ASR::preprocessorFile ? models.preprocessor : models.encoder) = it->second;
        logger().info("Loaded " + name + " with compute units: " + computeUnitsName(units));
    }
    if (!models.preprocessor || !models.encoder)
        return err(AsrModelsFailure(
            AsrModelsError{AsrModelsError::Case::loadingFailed, "Failed to load preprocessor or encoder model", {}}));

    const std::string decoder(ModelNames::ASR::decoderFile), joint(ModelNames::ASR::jointFile);
    // Decoder and joint share the same units, so one call loads both.
    auto second = fetch({decoder, joint}, from, config.computeUnits, version, options);
    if (!second) return err(AsrModelsFailure(second.error()));
    const auto d = second->find(decoder), j = second->find(joint);
    if (d == second->end() || j == second->end() || !d->second || !j->second)
        return err(AsrModelsFailure(
            AsrModelsError{AsrModelsError::Case::loadingFailed, "Failed to load decoder or joint model", {}}));
    models.decoder = d->second;
    models.joint = j->second;

    // Read last, because the fetches above may be what puts the repository folder on disk.
    auto vocabulary = loadVocabulary(from, version);
    if (!vocabulary) return err(AsrModelsFailure(vocabulary.error()));
    models.vocabulary = std::move(vocabulary.value());
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

sorvi::Result<std::map<std::int64_t, std::string>, AsrModelsError> loadVocabulary(const fs::path& from,
                                                                                  AsrModelVersion version) {
    const fs::path path = repository_folder(from, version) / std::string(ModelNames::ASR::vocabularyFile);
    if (!exists_nofollow(path)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        return err(AsrModelsError{AsrModelsError::Case::modelNotFound, std::string(ModelNames::ASR::vocabularyFile), path});
    }
    std::string why;
    auto text = read_capped(path, why);
    nlohmann::json parsed;
    if (text) {
        // With exceptions switched off, bad input gives a discarded value instead of a throw.
        parsed = nlohmann::json::parse(*text, nullptr, false);
        // Only an object or an array is a JSON document here; a bare scalar is a parse failure.
        if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
            why = "The data is not valid JSON.";
            // Emptying text sends bad JSON through the same exit as a failed read, with why
            // already set.
            text.reset();
        }
    }
    if (!text) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + why);
        return err(AsrModelsError{AsrModelsError::Case::loadingFailed, "Vocabulary parsing failed", {}});
    }
    std::map<std::int64_t, std::string> vocabulary;
    // The table is taken whole or not at all: {"0":"a","1":5} gives an empty vocabulary because of
    // the 5, and so does an array. In {"0":"a","x":"b"} all values are strings, so just the key
    // "x" is skipped and {0:"a"} remains. None of these is an error. Keys such as "7" and "+7"
    // name the same id, and the one visited later wins.
    bool all_strings = parsed.is_object();
    if (all_strings)
        for (const auto& [name, value] : parsed.items()) all_strings = all_strings && value.is_string();
    if (all_strings)
        for (const auto& [name, value] : parsed.items())
            if (auto id = parse_id(name)) vocabulary[*id] = value.get<std::string>();
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
    return vocabulary;
}

}  // namespace AsrModelsStore
}  // namespace kestrowave
