// The libsecret layer against the test environment's keyring (a private session bus with an
// unlocked gnome-keyring), and against no Secret Service at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/linux/secret_service_credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "store/json_store.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::platform {
namespace {

using sorvi::testing::read_file;
using sorvi::testing::TempDir;

// Ids of this process only, so runs never see each other's items.
std::string id(const std::string& name) { return fmt::format("itest-{}-{}", ::getpid(), name); }

// Gates the keyring tests on the session bus: a skip in SetUp also keeps the test body from
// running, so without a bus the tests count as skipped and not as failed. Only the presence of the
// variable is checked; a bus without a working keyring still fails in the tests.
class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs the test environment's session bus (scripts/test-env.sh)";
    }
};

TEST_F(SecretServiceTest, StoresReadsReplacesAndRemovesAKey) {
    SecretServiceCredentialStore store;
    const std::string openai = id("openai");
    // Process ids get reused, so an item left by an earlier run could carry the same name;
    // removing it first makes the "absent" check below hold.
    ASSERT_TRUE(store.remove(openai).ok());

    // A missing item is a successful read holding nullopt, which keeps "no key stored" apart from
    // "the keyring could not be asked".
    auto absent = store.read(openai);
    ASSERT_TRUE(absent.ok()) << absent.error();
    EXPECT_EQ(*absent, std::nullopt);

    // Bytes outside ASCII have to come back unchanged.
    auto saved = store.save(openai, "s3cr3t-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87");
    ASSERT_TRUE(saved.ok()) << saved.error();
    auto read = store.read(openai);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, std::optional<std::string>("s3cr3t-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"));

    // Another provider id sees nothing; another store instance sees the same item.
    EXPECT_EQ(*store.read(id("groq")), std::nullopt);
    // A new instance has no state from `store`, so the value must come from the keyring itself.
    EXPECT_EQ(*SecretServiceCredentialStore().read(openai), read.value());

    ASSERT_TRUE(store.save(openai, "replaced").ok());
    EXPECT_EQ(*store.read(openai), std::optional<std::string>("replaced"));

    ASSERT_TRUE(store.remove(openai).ok());
    EXPECT_EQ(*store.read(openai), std::nullopt);
    EXPECT_TRUE(store.remove(openai).ok());  // removing nothing is fine
}

TEST_F(SecretServiceTest, SettingsKeepTheirKeysInTheKeyring) {
    TempDir dir;
    SecretServiceOptions options;
    // The settings use the plain provider id "openai", not one made by id(), so here the process
    // id goes into the schema name to keep runs apart. Every store below needs these same options
    // to find the item.
    options.schema_name = "com.zarn.sorvi.ApiKey.itest" + std::to_string(::getpid());
    auto keyring = std::make_shared<SecretServiceCredentialStore>(options);
    {
        shell::HeadlessShell app(shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", dir / "res"});
        settings::register_settings_services(app, keyring);
        auto s = settings::get_settings(app);
        s.post_process_api_keys["openai"] = "sk-itest-4711";
        auto st = settings::write_settings(app, s);
        ASSERT_TRUE(st.ok()) << st.error();
        // Puts the settings on disk before the file is searched below.
        ASSERT_TRUE(store::flush_all(app).ok());
    }
    EXPECT_EQ(read_file(dir / "data" / "settings_store.json").find("sk-itest-4711"), std::string::npos);
    // Reads around the settings layer; together with the file check this shows the key went to the
    // keyring and nowhere into the file.
    EXPECT_EQ(*SecretServiceCredentialStore(options).read("openai"), std::optional<std::string>("sk-itest-4711"));

    // A later run reads the key back from the keyring, and emptying it removes the item.
    shell::HeadlessShell app(shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", dir / "res"});
    settings::register_settings_services(app, std::make_shared<SecretServiceCredentialStore>(options));
    auto s = settings::get_settings(app);
    EXPECT_EQ(s.post_process_api_keys.at("openai"), "sk-itest-4711");
    // An empty key means "no key": the item has to be gone (nullopt), not stored as an empty
    // string.
    s.post_process_api_keys["openai"] = "";
    ASSERT_TRUE(settings::write_settings(app, s).ok());
    EXPECT_EQ(*SecretServiceCredentialStore(options).read("openai"), std::nullopt);
}

// Runs in a fresh child process (the session-bus connection of a process is made once), with
// the bus address pointing at a socket nobody listens on.
void save_without_secret_service(const std::filesystem::path& dir) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus-here").string()).c_str(), 1);
    // Ends the child with code 1, which the parent's ExitedWithCode(0) rejects; the reason goes to
    // stderr, where the parent can show it.
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(1);
    };

    SecretServiceCredentialStore keyring(SecretServiceOptions{.timeout = std::chrono::milliseconds(3000)});
    auto saved = keyring.save("openai", "sk-never-in-clear");
    if (saved.ok()) fail("save succeeded without a Secret Service");
    // Comparing find() with 0 demands the text at the very start of the message, not just
    // somewhere in it.
    if (saved.error().find("Secret Service unavailable: ") != 0) fail("unclear error: " + saved.error());
    // The parent matches its expected pattern against this stderr line.
    std::fprintf(stderr, "save error: %s\n", saved.error().c_str());

    {
        shell::HeadlessShell app(shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", dir / "res"});
        settings::register_settings_services(app, std::make_shared<SecretServiceCredentialStore>());
        auto s = settings::get_settings(app);
        s.post_process_api_keys["openai"] = "sk-never-in-clear";
        auto st = settings::write_settings(app, s);
        if (st.ok()) fail("write_settings reported success");
        // The settings layer has to name the provider and pass on the store's own reason after its
        // prefix.
        if (st.error().find("Failed to save API key for provider 'openai' in the credential store: Secret Service "
                            "unavailable: ") != 0)
            fail("unclear error: " + st.error());
        std::fprintf(stderr, "write_settings error: %s\n", st.error().c_str());
    }
    const std::string file = read_file(dir / "data" / "settings_store.json");
    if (file.find("sk-never-in-clear") != std::string::npos) fail("the key reached the settings file");
    // A missing or empty file would pass the check above too, so the provider's entry must be
    // there, with empty text.
    if (file.find("\"openai\": \"\"") == std::string::npos) fail("the file lacks the empty key text");
    std::exit(0);
}

TEST(SecretServiceUnavailable, SavingAKeyFailsClearlyAndTheFileHoldsNoKey) {
    // The "threadsafe" style starts the test binary anew for the child instead of only forking, so
    // no bus connection from earlier tests is carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(save_without_secret_service(dir.path()), ::testing::ExitedWithCode(0), "save error: Secret Service unavailable");
}

}  // namespace
}  // namespace sorvi::platform
