#pragma once
// A headless app with the settings services registered over an in-memory credential store, in
// a data directory of its own.
#include <gtest/gtest.h>

#include <memory>

#include "platform/memory_credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "store/json_store.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::settings::testing {

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() { start_app(); }

    void start_app() {
        app_.reset();
        app_ = std::make_unique<shell::HeadlessShell>(
            shell::AppConfig{}, shell::HeadlessDirs{dir_ / "data", dir_ / "logs", dir_ / "resources"});
        register_settings_services(*app_, credentials_);
    }

    shell::AppHandle& app() { return *app_; }
    std::filesystem::path store_file() const { return dir_ / "data" / "settings_store.json"; }

    // Puts a store file in place as an earlier run would have left it. Stops the app first, so
    // its pending save cannot overwrite the file; call start_app() afterwards.
    void write_store_file(const Json& settings_value) {
        app_.reset();
        std::filesystem::create_directories(dir_ / "data");
        sorvi::testing::write_file(store_file(), Json{{"settings", settings_value}}.dump(2));
    }

    // A stored value as an earlier version wrote it: changed fields and an API key in the clear.
    static Json changed_value() {
        AppSettings s = get_default_settings();
        s.selected_model = "base";
        s.sound_theme = SoundTheme::Pop;
        s.custom_words = {"Kubernetes"};
        Json v = s.serialize();
        v["post_process_api_keys"]["openai"] = "sk-in-file";
        return v;
    }

    // The file as it is once pending changes are written.
    std::string file_text() {
        EXPECT_TRUE(store::flush_all(app()).ok());
        return sorvi::testing::read_file(store_file());
    }
    Json file_settings() { return Json::parse(file_text()).at("settings"); }

    std::vector<std::filesystem::path> backups() const {
        std::vector<std::filesystem::path> out;
        if (!std::filesystem::exists(dir_ / "data")) return out;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "data"))
            if (e.path().extension() == ".bak") out.push_back(e.path());
        return out;
    }

    sorvi::testing::TempDir dir_;
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    std::unique_ptr<shell::HeadlessShell> app_;
};

}  // namespace sorvi::settings::testing
