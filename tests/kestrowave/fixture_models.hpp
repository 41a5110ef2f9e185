#pragma once
// Loads a fixture repository the way the engine loads its cache: through the model bundle, from
// a folder named after the engine's repository (a link to the fixture, so variants load too).
// The hub address points at a closed port meanwhile, so a failed load never reaches a network.
#include <filesystem>
#include <string>

#include "kestrowave/models/asr_model_bundle.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrowave::testing {

inline std::filesystem::path fixture_dir() { return std::filesystem::path(SORVI_FIXTURE_DIR) / "kestrowave"; }

inline sorvi::Result<AsrModels, std::string> load_fixture_models(const std::string& repository) {
    sorvi::testing::ScopedEnv env;
    env.set("REGISTRY_URL", std::string("http://127.0.0.1:9")).set("MODEL_REGISTRY_URL", std::nullopt);
    sorvi::testing::TempDir scratch;
    const auto folder = scratch / repoFolderName(Repo::parakeet);
    std::filesystem::create_directory_symlink(fixture_dir() / repository, folder);
    auto models = AsrModelsStore::load(folder, std::nullopt, AsrModelVersion::v3);
    if (!models) return sorvi::err(describe(models.error()));
    return std::move(models.value());
}

}  // namespace kestrowave::testing
