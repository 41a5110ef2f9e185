/*
 * Checks ApiKeyVault against an in-memory credential store that a test can make fail on demand.
 * fill() completes the empty texts of a map from the store and returns whether the map already
 * held key texts of its own, while store() brings the store in line with a whole map. No state is
 * shared, since each test builds its own store and vault.
 */
#include <gtest/gtest.h>

#include "platform/memory_credential_store.hpp"
#include "settings/api_keys.hpp"

namespace sorvi::settings {
namespace {

using namespace std::chrono_literals;

TEST(ApiKeyVault, TriesAgainOnceTheRetryWindowHasPassed) {
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    ASSERT_TRUE(store->save("openai", "sk-1").ok());
    store->fail_with("down");
    // With a window of 0 ms the failed lookup may be repeated at once, so the second fill() needs
    // no sleep.
    ApiKeyVault vault(store, 0ms);

    TextMap keys{{"openai", ""}};
    EXPECT_FALSE(vault.fill(keys));
    EXPECT_EQ(keys["openai"], "");

    store->fail_with(std::nullopt);
    EXPECT_FALSE(vault.fill(keys));
    EXPECT_EQ(keys["openai"], "sk-1");
}

TEST(ApiKeyVault, FillReportsKeyTextsAlreadyInTheRecord) {
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    ApiKeyVault vault(store);
    TextMap keys{{"openai", "sk-plain"}, {"groq", ""}};
    EXPECT_TRUE(vault.fill(keys));
    EXPECT_EQ(keys["openai"], "sk-plain");  // taken over as it is
    EXPECT_EQ(store->calls(), 1);           // only "groq" was looked up
}

TEST(ApiKeyVault, StoreSavesChangedKeysAndRemovesEmptiedOnes) {
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    ApiKeyVault vault(store);
    ASSERT_TRUE(vault.store({{"a", "1"}, {"b", "2"}, {"c", ""}}).ok());
    EXPECT_EQ(store->items(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    // Here "b" goes from saved to empty and is removed, "c" goes from empty to saved, and "a"
    // stays.
    ASSERT_TRUE(vault.store({{"a", "1"}, {"b", ""}, {"c", "3"}}).ok());
    EXPECT_EQ(store->items(), (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}}));

    store->fail_with("locked");
    // The failure on "a" does not end the call: "c" is still tried, and both messages are joined
    // with "; ".
    auto st = vault.store({{"a", "changed"}, {"c", ""}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(),
              "Failed to save API key for provider 'a' in the credential store: locked; "
              "Failed to remove API key for provider 'c' from the credential store: locked");
}

}  // namespace
}  // namespace sorvi::settings
