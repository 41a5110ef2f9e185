#include <gtest/gtest.h>

#include <thread>

#include "settings/api_keys.hpp"
#include "settings_fixture.hpp"
#include "support/file_mode.hpp"
#include "support/log_capture.hpp"

namespace sorvi::settings::testing {
namespace {

using sorvi::testing::LogCapture;
using sorvi::testing::read_file;
using sorvi::testing::write_file;

TEST_F(SettingsTest, FirstStartStoresTheDefaults) {
    const AppSettings s = get_settings(app());
    EXPECT_EQ(s, get_default_settings());
    const Json file = Json::parse(file_text());
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file.at("settings"), stored_value(get_default_settings()));
    EXPECT_TRUE(backups().empty());
}

TEST_F(SettingsTest, StoredFileListsKeysInAscendingOrder) {
    (void)get_settings(app());
    const std::string text = file_text();
    const auto first = text.find("\"always_on_microphone\"");
    const auto last = text.find("\"word_correction_threshold\"");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(first, text.find("\"bindings\""));
    EXPECT_GT(last, text.find("\"typing_tool\""));
    // Inside nested objects too: "allow_base_url_edit" comes first in every provider.
    EXPECT_LT(text.find("\"allow_base_url_edit\""), text.find("\"base_url\""));
}

TEST_F(SettingsTest, FileThatIsNotJsonIsKeptAsBackupAndReplaced) {
    const std::string contents[] = {
        "{\"settings\": {\"audio_feedback\": tru",
        // Valid JSON, but so deeply nested that handling the value would overflow the stack.
        "{\"settings\": {\"bindings\": " + std::string(300000, '[') + std::string(300000, ']') + "}}",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content.substr(0, 40));
        app_.reset();
        for (auto& b : backups()) std::filesystem::remove(b);
        std::filesystem::create_directories(store_file().parent_path());
        write_file(store_file(), content);
        start_app();
        EXPECT_EQ(get_settings(app()), get_default_settings());
        const auto kept = backups();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(kept[0]), content);
        EXPECT_EQ(file_settings(), stored_value(get_default_settings()));
    }
}

// An earlier version kept API keys in the file in the clear; such a file cut short is no JSON at
// all. Its backup keeps everything but the key texts, only its owner may read it, and the keys
// that are whole move to the credential store, so the defaults that replace the file have them.
TEST_F(SettingsTest, FileThatIsNotJsonKeepsNoKeyInItsBackup) {
    struct Case {
        std::string content;
        std::string backup;
        std::map<std::string, std::string> moved;
    };
    const Case cases[] = {
        {"{\"settings\": {\"post_process_api_keys\": {\"openai\": \"sk-PLAINTEXT-1\", \"groq\" : \"gsk-\\\"q\\\"\",\n"
         "  \"anthropic\": \"sk-ant-cut-o",
         "{\"settings\": {\"post_process_api_keys\": {\"openai\": \"\", \"groq\" : \"\",\n  \"anthropic\": \"",
         {{"openai", "sk-PLAINTEXT-1"}, {"groq", "gsk-\"q\""}}},
        {"{\"settings\": {\"post_process_api_keys\": {\"openai\": \"sk-PLAINTEXT-2\"}, \"audio_feedback\": tru",
         "{\"settings\": {\"post_process_api_keys\": {\"openai\": \"\"}, \"audio_feedback\": tru",
         {{"openai", "sk-PLAINTEXT-2"}}},
        {"{\"settings\": {\"post_process_api_keys\": {\"openai\": \"\"}, \"audio_feedback\": tru",
         "{\"settings\": {\"post_process_api_keys\": {\"openai\": \"\"}, \"audio_feedback\": tru", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        app_.reset();
        for (auto& b : backups()) std::filesystem::remove(b);
        for (const auto& [id, key] : credentials_->items()) (void)credentials_->remove(id);
        std::filesystem::create_directories(store_file().parent_path());
        write_file(store_file(), c.content);
        std::filesystem::permissions(store_file(), std::filesystem::perms(0644));
        start_app();

        AppSettings expected = get_default_settings();
        for (const auto& [id, key] : c.moved) expected.post_process_api_keys[id] = key;
        EXPECT_EQ(get_settings(app()), expected);
        EXPECT_EQ(credentials_->items(), c.moved);
        EXPECT_EQ(file_settings(), stored_value(get_default_settings()));
        const auto kept = backups();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(kept[0]), c.backup);
        if (!c.moved.empty()) EXPECT_EQ(sorvi::testing::permission_bits(kept[0]), 0600);
    }
}

TEST_F(SettingsTest, UnreadableValueIsKeptAsBackupWithoutKeysAndReplacedByDefaults) {
    for (const char* required : {"bindings", "audio_feedback"}) {
        SCOPED_TRACE(required);
        for (auto& b : backups()) std::filesystem::remove(b);
        Json stored = changed_value();
        stored.erase(required);
        write_store_file(stored);
        (void)credentials_->remove("openai");
        start_app();
        // The key held in the clear is the one thing of the value that is not lost: it moved to
        // the credential store before the defaults and the blanked backup were written.
        AppSettings expected_settings = get_default_settings();
        expected_settings.post_process_api_keys["openai"] = "sk-in-file";
        EXPECT_EQ(get_settings(app()), expected_settings);
        EXPECT_EQ(credentials_->items().at("openai"), "sk-in-file");
        EXPECT_EQ(file_settings(), stored_value(get_default_settings()));

        const auto kept = backups();
        ASSERT_EQ(kept.size(), 1u);
        const Json backup = Json::parse(read_file(kept[0]));
        Json expected = stored;
        expected["post_process_api_keys"]["openai"] = "";
        EXPECT_EQ(backup.at("settings"), expected);
        EXPECT_EQ(read_file(kept[0]).find("sk-in-file"), std::string::npos);
    }
}

TEST_F(SettingsTest, MissingOptionalFieldsAreDefaultedWithoutAWrite) {
    Json stored = stored_value(get_default_settings());
    for (const char* key : {"selected_microphone", "typing_tool", "custom_words", "app_language", "history_limit"})
        stored.erase(key);
    write_store_file(stored);
    const std::string before = read_file(store_file());
    start_app();
    EXPECT_EQ(get_settings(app()), get_default_settings());
    EXPECT_EQ(file_text(), before);
}

TEST_F(SettingsTest, MissingProviderIsAddedAndStoredInTheSameCall) {
    Json stored = stored_value(get_default_settings());
    auto& providers = stored["post_process_providers"];
    providers.erase(providers.begin() + 2);  // openrouter
    stored["post_process_api_keys"].erase("openrouter");
    write_store_file(stored);
    start_app();
    const AppSettings s = get_settings(app());
    EXPECT_EQ(s.post_process_providers.back().id, "openrouter");
    EXPECT_EQ(file_settings()["post_process_providers"].size(), 9u);
    EXPECT_EQ(file_settings()["post_process_api_keys"]["openrouter"], "");
}

TEST_F(SettingsTest, WriteIsSeenAtOnceAndReachesTheFile) {
    AppSettings s = get_settings(app());
    s.selected_model = "small";
    s.audio_feedback_volume = 0.3f;
    ASSERT_TRUE(write_settings(app(), s).ok());
    EXPECT_EQ(get_settings(app()).selected_model, "small");
    EXPECT_EQ(get_settings(app()).audio_feedback_volume, 0.3f);
    EXPECT_NE(file_text().find("\"audio_feedback_volume\": 0.30000001192092896"), std::string::npos);
    EXPECT_EQ(get_bindings(app()), s.bindings);
}

TEST_F(SettingsTest, PendingWriteIsFlushedWhenTheAppGoesAway) {
    AppSettings s = get_settings(app());
    s.selected_model = "written-at-exit";
    ASSERT_TRUE(write_settings(app(), s).ok());
    app_.reset();  // no flush_all: the store's destructor writes what is pending
    EXPECT_EQ(Json::parse(read_file(store_file()))["settings"]["selected_model"], "written-at-exit");
    // And nothing of the temporary files stays behind.
    for (const auto& e : std::filesystem::directory_iterator(store_file().parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(SettingsTest, ApiKeysLiveInTheCredentialStoreOnly) {
    AppSettings s = get_settings(app());
    s.post_process_api_keys["openai"] = "sk-live-123";
    ASSERT_TRUE(write_settings(app(), s).ok());
    EXPECT_EQ(credentials_->items().at("openai"), "sk-live-123");
    EXPECT_EQ(file_settings()["post_process_api_keys"]["openai"], "");
    EXPECT_EQ(file_text().find("sk-live-123"), std::string::npos);
    EXPECT_EQ(get_settings(app()).post_process_api_keys.at("openai"), "sk-live-123");

    // A restarted program finds the key again.
    start_app();
    EXPECT_EQ(get_settings(app()).post_process_api_keys.at("openai"), "sk-live-123");

    s.post_process_api_keys["openai"] = "";
    ASSERT_TRUE(write_settings(app(), s).ok());
    EXPECT_FALSE(credentials_->items().contains("openai"));
    EXPECT_EQ(get_settings(app()).post_process_api_keys.at("openai"), "");
}

TEST_F(SettingsTest, KeyWrittenInTheFileMovesToTheCredentialStore) {
    write_store_file(changed_value());
    start_app();
    EXPECT_EQ(get_settings(app()).post_process_api_keys.at("openai"), "sk-in-file");
    EXPECT_EQ(credentials_->items().at("openai"), "sk-in-file");
    EXPECT_EQ(file_settings()["post_process_api_keys"]["openai"], "");
    EXPECT_EQ(get_settings(app()).post_process_api_keys.at("openai"), "sk-in-file");
}

TEST_F(SettingsTest, KeyWrittenInTheFileStaysThereWhileTheCredentialStoreIsDown) {
    write_store_file(changed_value());
    const std::string before = read_file(store_file());
    credentials_->fail_with("Secret Service unavailable: no bus");
    start_app();
    EXPECT_EQ(get_settings(app()).post_process_api_keys.at("openai"), "sk-in-file");
    EXPECT_EQ(file_text(), before);  // not dropped, and not rewritten by us either
    EXPECT_TRUE(credentials_->items().empty());

    credentials_->fail_with(std::nullopt);
    start_app();
    EXPECT_EQ(get_settings(app()).post_process_api_keys.at("openai"), "sk-in-file");
    EXPECT_EQ(credentials_->items().at("openai"), "sk-in-file");
    EXPECT_EQ(file_settings()["post_process_api_keys"]["openai"], "");
}

TEST_F(SettingsTest, DefaultsAreFilledWithKeysStillInTheCredentialStore) {
    ASSERT_TRUE(credentials_->save("groq", "gsk-kept").ok());
    for (bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable);
        if (unreadable) write_store_file(Json::parse(R"({"bindings": {}})"));
        else {
            app_.reset();
            std::filesystem::remove(store_file());
        }
        start_app();
        const AppSettings s = get_settings(app());
        EXPECT_EQ(s.post_process_api_keys.at("groq"), "gsk-kept");
        EXPECT_EQ(file_settings()["post_process_api_keys"]["groq"], "");
        EXPECT_EQ(credentials_->items().at("groq"), "gsk-kept");
    }
}

TEST_F(SettingsTest, SavingAKeyWhileTheCredentialStoreIsDownIsAnError) {
    AppSettings s = get_settings(app());
    credentials_->fail_with("Secret Service unavailable: Could not connect");
    LogCapture logs;
    s.post_process_api_keys["anthropic"] = "sk-ant-999";
    s.selected_model = "still-stored";
    auto st = write_settings(app(), s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(),
              "Failed to save API key for provider 'anthropic' in the credential store: "
              "Secret Service unavailable: Could not connect");
    EXPECT_EQ(file_text().find("sk-ant-999"), std::string::npos);
    EXPECT_EQ(file_settings()["selected_model"], "still-stored");
    EXPECT_FALSE(logs.find("Failed to save API key for provider 'anthropic'").empty());
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("sk-ant-999"), std::string::npos) << r.message;
}

TEST_F(SettingsTest, AKeyThatCouldNotBeReadIsNotRemovedByAWriteBack) {
    ASSERT_TRUE(credentials_->save("openai", "sk-precious").ok());
    credentials_->fail_with("Secret Service did not answer within 5000 ms");
    LogCapture logs;
    AppSettings s = get_settings(app());
    EXPECT_EQ(s.post_process_api_keys.at("openai"), "");
    EXPECT_FALSE(logs.find("Failed to read API key for provider 'anthropic' from the credential store: "
                           "Secret Service did not answer within 5000 ms")
                     .empty());

    credentials_->fail_with(std::nullopt);
    s.selected_model = "changed";
    EXPECT_TRUE(write_settings(app(), s).ok());
    EXPECT_EQ(credentials_->items().at("openai"), "sk-precious");
}

TEST_F(SettingsTest, KeysCostNoCredentialCallOnceKnown) {
    AppSettings s = get_settings(app());
    s.post_process_api_keys["openai"] = "sk-a";
    s.post_process_api_keys["groq"] = "gsk-b";
    ASSERT_TRUE(write_settings(app(), s).ok());
    (void)get_settings(app());
    const int calls = credentials_->calls();
    for (int i = 0; i < 5; ++i) {
        auto again = get_settings(app());
        EXPECT_EQ(again.post_process_api_keys.at("groq"), "gsk-b");
        ASSERT_TRUE(write_settings(app(), again).ok());
    }
    EXPECT_EQ(credentials_->calls(), calls);
}

TEST_F(SettingsTest, UnreachableCredentialStoreCostsOneCallPerRetryWindow) {
    credentials_->fail_with("down");
    (void)get_settings(app());
    EXPECT_EQ(credentials_->calls(), 1);  // the other eight ids are not tried in the window
    (void)get_settings(app());
    EXPECT_EQ(credentials_->calls(), 1);
}

TEST_F(SettingsTest, NoKeyInAnyLogLine) {
    write_store_file(changed_value());
    start_app();
    LogCapture logs;
    (void)load_or_create_app_settings(app());
    AppSettings s = get_settings(app());
    s.post_process_api_keys["zai"] = "zai-secret-key";
    ASSERT_TRUE(write_settings(app(), s).ok());
    (void)load_or_create_app_settings(app());
    ASSERT_FALSE(logs.find("Found existing settings: AppSettings { bindings:").empty());
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.message.find("sk-in-file"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("zai-secret-key"), std::string::npos) << r.message;
    }
}

TEST_F(SettingsTest, UpdateSettingsLosesNoConcurrentChange) {
    (void)get_settings(app());
    ASSERT_TRUE(update_settings(app(), [](AppSettings& s) { s.history_limit = 0; }).ok());
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto st = update_settings(app(), [&](AppSettings& s) {
                    ++s.history_limit;
                    s.custom_words.push_back(std::to_string(t));
                });
                EXPECT_TRUE(st.ok());
            }
        });
    for (auto& t : threads) t.join();
    const AppSettings s = get_settings(app());
    EXPECT_EQ(s.history_limit, static_cast<std::uint64_t>(kThreads * kEach));
    EXPECT_EQ(s.custom_words.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(file_settings()["history_limit"], kThreads * kEach);
}

TEST_F(SettingsTest, UpdateMayReadTheSettingsInsideItsChange) {
    auto st = update_settings(app(), [&](AppSettings& s) { s.selected_model = get_settings(app()).selected_language; });
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(get_settings(app()).selected_model, "auto");
}

}  // namespace
}  // namespace sorvi::settings::testing
