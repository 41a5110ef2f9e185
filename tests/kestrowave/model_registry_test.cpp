#include <gtest/gtest.h>

#include "kestrowave/models/model_names.hpp"
#include "kestrowave/shared/address_text.hpp"
#include "kestrowave/shared/logging.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace kestrowave;
using sorvi::testing::LogCapture;
using sorvi::testing::ScopedEnv;
using Value = std::optional<std::string>;

TEST(ModelNames, RepositoriesAndRequiredSet) {
    EXPECT_EQ(repoFolderName(Repo::parakeet), "parakeet-tdt-0.6b-v3-coreml");
    EXPECT_EQ(repoFolderName(Repo::parakeetV2), "parakeet-tdt-0.6b-v2-coreml");
    EXPECT_EQ(repoRemotePath(Repo::parakeet), "zarn/parakeet-tdt-0.6b-v3-coreml");
    EXPECT_FALSE(repoSubPath(Repo::parakeet));
    const std::set<std::string> four{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                     "JointDecision.mlmodelc"};
    for (const Value& variant : {Value(), Value("int8"), Value("")}) {
        EXPECT_EQ(ModelNames::requiredModelFiles(Repo::parakeet, variant), four);
        EXPECT_EQ(ModelNames::requiredModelFiles(Repo::parakeetV2, variant), four);
    }
    EXPECT_EQ(ModelNames::ASR::vocabularyFile, "parakeet_vocab.json");
}

TEST(ModelRegistry, BaseFollowsTheEnvironment) {
    struct Case {
        const char* name;
        Value registry, model_registry;
        const char* api;
        const char* resolve;
    } cases[] = {
        {"default", {}, {}, "https://huggingface.co/api/models/zarn/r/tree/main",
         "https://huggingface.co/zarn/r/resolve/main/a%20b/c.json"},
        {"REGISTRY_URL wins", "http://127.0.0.1:9", "http://other", "http://127.0.0.1:9/api/models/zarn/r/tree/main",
         "http://127.0.0.1:9/zarn/r/resolve/main/a%20b/c.json"},
        {"MODEL_REGISTRY_URL next", {}, "http://mirror.test", "http://mirror.test/api/models/zarn/r/tree/main",
         "http://mirror.test/zarn/r/resolve/main/a%20b/c.json"},
        {"trailing slash kept", "https://hub.test/", {}, "https://hub.test//api/models/zarn/r/tree/main",
         "https://hub.test//zarn/r/resolve/main/a%20b/c.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        env.set("REGISTRY_URL", c.registry).set("MODEL_REGISTRY_URL", c.model_registry);
        auto api = ModelRegistry::apiModels("zarn/r", "tree/main");
        ASSERT_TRUE(api.ok());
        EXPECT_EQ(*api, c.api);
        auto resolve = ModelRegistry::resolveModel("zarn/r", "a%20b/c.json");
        ASSERT_TRUE(resolve.ok());
        EXPECT_EQ(*resolve, c.resolve);
    }
}

TEST(ModelRegistry, UnparsableAddressesFailWithInvalidUrl) {
    ScopedEnv env;
    env.set("MODEL_REGISTRY_URL", {});
    for (const char* base : {"", "not a url", "ftp//missing-colon"}) {
        env.set("REGISTRY_URL", std::string(base));
        auto api = ModelRegistry::apiModels("zarn/r", "tree/main");
        ASSERT_FALSE(api.ok()) << base;
        EXPECT_EQ(api.error().errorDescription(), "Invalid URL construction: " + std::string(base) + "/api/models/zarn/r/tree/main");
    }
    // A password in the base never shows in the text.
    env.set("REGISTRY_URL", std::string("http://user:secret@[bad"));
    auto api = ModelRegistry::apiModels("zarn/r", "tree/main");
    ASSERT_FALSE(api.ok());
    EXPECT_EQ(api.error().errorDescription().find("secret"), std::string::npos);
    EXPECT_NE(api.error().errorDescription().find("user:***@"), std::string::npos);
}

TEST(ModelRegistry, ProxiesNeedAHostAndAPort) {
    struct Case {
        const char* name;
        Value https, http;
        std::optional<ProxySettings> expect;
        std::vector<std::string> lines;
    } cases[] = {
        {"none", {}, {}, std::nullopt, {}},
        {"https only", "http://proxy.test:3128", {}, ProxySettings{ProxyEntry{"proxy.test", 3128}, std::nullopt},
         {"Configured HTTPS proxy: proxy.test:3128"}},
        {"both", "http://a.test:1", "http://b.test:2", ProxySettings{ProxyEntry{"a.test", 1}, ProxyEntry{"b.test", 2}},
         {"Configured HTTPS proxy: a.test:1", "Configured HTTP proxy: b.test:2"}},
        {"no port", "http://proxy.test", {}, std::nullopt, {"Invalid HTTPS proxy URL: http://proxy.test"}},
        {"one unusable", "proxy.test:8080", "http://b.test:2", ProxySettings{std::nullopt, ProxyEntry{"b.test", 2}},
         {"Invalid HTTPS proxy URL: proxy.test:8080", "Configured HTTP proxy: b.test:2"}},
        {"credentials hidden", "http://me:hunter2@", {}, std::nullopt, {"Invalid HTTPS proxy URL: http://me:***@"}},
        {"credentials dropped", "http://me:hunter2@p.test:8", {}, ProxySettings{ProxyEntry{"p.test", 8}, std::nullopt},
         {"Configured HTTPS proxy: p.test:8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        env.set("https_proxy", c.https).set("http_proxy", c.http).set("HTTPS_PROXY", std::nullopt);
        LogCapture logs;
        EXPECT_EQ(ModelRegistry::proxyConfiguration(), c.expect);
        std::vector<std::string> lines;
        for (const auto& r : logs.records())
            if (r.target == "kestrowave::ModelRegistry") lines.push_back(r.message);
        EXPECT_EQ(lines, c.lines);
        for (const auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos);
    }
}

TEST(ModelRegistry, RedactingKeepsEverythingButThePassword) {
    EXPECT_EQ(redact_credentials("http://u:p@h:1/x?y"), "http://u:***@h:1/x?y");
    EXPECT_EQ(redact_credentials("http://u@h/x"), "http://u@h/x");
    EXPECT_EQ(redact_credentials("see http://a:b@c and https://d:e@f/g"), "see http://a:***@c and https://d:***@f/g");
    EXPECT_EQ(redact_credentials("no address"), "no address");
}

}  // namespace
