#pragma once
// A headless app with the settings services over a fresh data directory, and helpers to lay out
// the models folder (and the resources) before the model manager is built.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "managers/model/model_manager.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::managers::testing {

inline constexpr const char* kTestBaseUrl = "http://127.0.0.1:9/models";

class ModelTest : public ::testing::Test {
protected:
    ModelTest() { make_app(dir_ / "data"); }

    // Replaces the app (and drops the manager), as a new run of the program over the same folders.
    void make_app(const std::filesystem::path& data) {
        manager_.reset();
        app_ = std::make_unique<shell::HeadlessShell>(shell::AppConfig{},
                                                      shell::HeadlessDirs{data, dir_ / "logs", resources()});
        settings::register_settings_services(*app_, std::make_shared<platform::MemoryCredentialStore>());
    }

    shell::HeadlessShell& app() { return *app_; }
    std::filesystem::path models() const { return dir_ / "data" / "models"; }
    std::filesystem::path resources() const { return dir_ / "resources"; }

    Result<std::shared_ptr<ModelManager>> create() {
        ModelManagerOptions options = options_;
        if (!options.transducer_models_present)
            options.transducer_models_present = [this] { return transducer_present_.load(); };
        return ModelManager::create(*app_, std::move(options));
    }
    ModelManager& manager() {
        if (!manager_) {
            auto created = create();
            EXPECT_TRUE(created.ok()) << created.error();
            if (!created) throw std::runtime_error(created.error());
            manager_ = *created;
        }
        return *manager_;
    }

    // A file of `size` bytes in the models folder.
    void model_file(const std::string& name, std::uintmax_t size = 16) {
        sorvi::testing::write_file(models() / name, std::string(size, 'm'));
    }
    void model_dir(const std::string& name) {
        std::filesystem::create_directories(models() / name);
        sorvi::testing::write_file(models() / name / "encoder.onnx", "onnx");
    }

    void select(const std::string& id) {
        ASSERT_TRUE(settings::update_settings(*app_, [&](settings::AppSettings& s) { s.selected_model = id; }).ok());
    }
    std::string selected() { return settings::get_settings(*app_).selected_model; }

    ModelInfo info(const std::string& id) {
        auto found = manager().get_model_info(id);
        EXPECT_TRUE(found.has_value()) << id;
        return found.value_or(ModelInfo{});
    }

    sorvi::testing::TempDir dir_;
    std::unique_ptr<shell::HeadlessShell> app_;
    std::shared_ptr<ModelManager> manager_;
    ModelManagerOptions options_ = [] {
        ModelManagerOptions options;
        options.download_base_url = kTestBaseUrl;
        return options;
    }();
    // What the transducer engine answers when asked whether its model is on this machine;
    // present by default, so the transducer entry counts as downloaded.
    std::atomic<bool> transducer_present_{true};
};

}  // namespace sorvi::managers::testing
