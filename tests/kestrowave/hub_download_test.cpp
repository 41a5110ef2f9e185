/*
 * Runs the hub download layer of DownloadUtils against a loopback server that serves a small
 * repository, and checks both the requests sent and the files left on disk. A test usually builds
 * a Hub, an empty cache folder, a HubSession and a FakeLoader, may script faults per request path,
 * and then calls load_models. The Hub constructor sets REGISTRY_URL to the server's address, so it
 * has to run before the first fetch. The server's request record and fault list are shared by the
 * steps of a test, which is why tests clear them between steps. Further tests call the fetch, path
 * and error helpers directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "kestrowave/models/download_utils.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestrowave;
namespace DU = kestrowave::DownloadUtils;
using sorvi::testing::LogCapture;
using sorvi::testing::LoopbackServer;
using sorvi::testing::ScopedEnv;
using sorvi::testing::TempDir;
namespace fs = std::filesystem;

const std::string kRepoFolder = "parakeet-tdt-0.6b-v3-coreml";
// Path of the root listing. It has no trailing slash, so a subfolder's listing is this plus "/"
// and the folder path, while kResolve below ends in a slash and takes a file path directly.
const std::string kApi = "/api/models/zarn/parakeet-tdt-0.6b-v3-coreml/tree/main";
const std::string kResolve = "/zarn/parakeet-tdt-0.6b-v3-coreml/resolve/main/";
// This is not the order of the requests: the walk asks for the folders alphabetically, with
// Preprocessor.mlmodelc last, so expected request lists are spelled out in that order and not
// built from this one.
const std::vector<std::string> kModels{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                       "JointDecision.mlmodelc"};

void put(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    sorvi::testing::write_file(file, content);
}

// A repository as the hub holds it: four compiled models, the vocabulary, a few root files that
// are fetched (.json, .txt) or not, and a folder that leads to no model.
void make_repository(const fs::path& root) {
    // The counts used in the tests come from here. Each model has three files and one subfolder: 4
    // × 3 files plus four fetched root files make 16, and one root listing plus 4 × 2 folder
    // listings make 9. The empty notes.txt needs no request, so a full fetch is 9 + 15 = 24
    // requests.
    for (const auto& m : kModels) {
        put(root / m / "coremldata.bin", "marker of " + m);
        put(root / m / "model.onnx", std::string(1000, 'o'));
        put(root / m / "weights" / "weight.bin", std::string(300, 'w'));
    }
    put(root / "parakeet_vocab.json", R"({"0": "a", "1": "b"})");
    put(root / "config.json", "{}");
    put(root / "notes.txt", "");  // size 0: made without a request
    // The space in the name makes the request path differ from the file name, which shows that the
    // path is encoded for the request and kept plain on disk.
    put(root / "with space.json", "[]");
    // The next two entries must not reach the cache: one is a root file with an extension that is
    // not fetched, the other a folder outside the model folders.
    put(root / "README.md", "not fetched");
    put(root / "Other" / "big.bin", "not listed");
}

struct Hub {
    // Member order matters. Members are built in the order of declaration, so the folder exists
    // before the server's initialiser uses it, and they are destroyed in reverse, so the folder
    // outlives the server. The comma expression fills the folder before its path is passed to the
    // server.
    TempDir repo_dir;
    LoopbackServer server{"hub", {"--root", (make_repository(repo_dir.path()), repo_dir.path().string())}};
    ScopedEnv env;
    Hub() {
        // The token variables are overridden too, so that a token set on the developer's machine
        // cannot add an Authorization header and change what the tests see.
        env.set("REGISTRY_URL", server.base_url())
            .set("MODEL_REGISTRY_URL", std::nullopt)
            .set("HF_TOKEN", std::nullopt)
            .set("HUGGING_FACE_HUB_TOKEN", std::nullopt)
            .set("HUGGINGFACEHUB_API_TOKEN", std::nullopt);
    }
    // Request paths in the order the server recorded them. Tests compare the whole list, so call
    // clear_requests() first when only the next step should count.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r["path"].get<std::string>());
        return out;
    }
};

// Stands in for the model layer: records what it was asked to load.
struct FakeLoader {
    // One entry for each model handed over, with the folder name alone and the units. An empty
    // list after a failed load shows that the failure came before any model was opened.
    std::vector<std::pair<std::string, ComputeUnits>> calls;
    DU::ModelLoader fn() {
        // The lambda captures `this`, so the FakeLoader has to outlive each function it hands out.
        // It always reports success with a default ModelRef, which means that a load failure in
        // these tests comes from the download layer and its checks.
        return [this](const fs::path& folder, ComputeUnits units) -> kestrowave::Result<ModelRef> {
            calls.emplace_back(folder.filename().string(), units);
            return ModelRef();
        };
    }
};

// Asks for one model by default, yet a fetch still brings in the four model folders and the root
// files; the names decide what is loaded, not what is downloaded.
auto load_models(DU::HubSession& session, const fs::path& dir, FakeLoader& loader,
                 std::vector<std::string> names = {"Encoder.mlmodelc"}) {
    return DU::loadModels(Repo::parakeet, names, dir, ComputeUnits::cpuAndNeuralEngine, std::nullopt, {}, loader.fn(),
                          session);
}

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // A root that does not exist gives an empty list, because the iterator below would throw on
    // it.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    // Directory iteration has no fixed order, so two listings of the same tree are comparable only
    // once sorted.
    std::sort(out.begin(), out.end());
    return out;
}

// A cache that holds the whole repository from the hub, then damaged: Encoder.mlmodelc has lost
// its marker, so the next load fails and fetches the repository again; `placed` lies beside the
// models as a file of the user's.
struct DamagedCopy {
    Hub hub;
    TempDir cache;
    DU::HubSession session{std::nullopt};
    FakeLoader loader;
    // Built from `cache`, so it has to stay declared after it.
    const fs::path repo = cache / kRepoFolder;

    // ASSERT macros return from the function they stand in and need it to be void. A failure here
    // therefore ends make() but not the test, and callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    void make(const std::string& placed, const std::string& content) {
        // This first load fills the cache and leaves one entry in loader.calls and 24 requests on
        // the server, so tests that count requests clear them after make().
        ASSERT_TRUE(load_models(session, cache.path(), loader).ok());
        fs::remove(repo / "Encoder.mlmodelc" / "coremldata.bin");
        sorvi::testing::write_file(repo / placed, content);
    }
};

TEST(HubDownload, FreshFetchMakesExactlyTheSelectedRequests) {
    Hub hub;
    TempDir cache;
    DU::HubSession session(std::nullopt);
    FakeLoader loader;
    LogCapture logs;
    auto models = load_models(session, cache.path(), loader);
    ASSERT_TRUE(models.ok()) << models.error().errorDescription();
    EXPECT_EQ(models->count("Encoder.mlmodelc"), 1u);
    ASSERT_EQ(loader.calls.size(), 1u);
    EXPECT_EQ(loader.calls[0].second, ComputeUnits::cpuAndNeuralEngine);

    // The walk lists the root, then each model folder directly followed by its weights folder: 1 +
    // 4 × 2 = 9 listings. A request for the Other folder would break the equality below.
    std::vector<std::string> expected{kApi};
    for (const char* m : {"Decoder.mlmodelc", "Encoder.mlmodelc", "JointDecision.mlmodelc"}) {
        expected.push_back(kApi + "/" + m);
        expected.push_back(kApi + "/" + m + "/weights");
    }
    expected.push_back(kApi + "/Preprocessor.mlmodelc");
    expected.push_back(kApi + "/Preprocessor.mlmodelc/weights");
    // Listings come first per folder, depth first; then the files in the order the walk met them.
    const auto targets = hub.targets();
    std::vector<std::string> listings, files;
    // The conditional picks one of the two vectors by reference, so this splits the requests into
    // listings and file fetches and keeps the order within each group.
    for (const auto& t : targets) (t.rfind("/api/", 0) == 0 ? listings : files).push_back(t);
    EXPECT_EQ(listings, expected);
    // Twelve model files and three root files, 15 in all. notes.txt is absent because a file
    // listed with size 0 is created locally.
    std::vector<std::string> expected_files;
    for (const char* m : {"Decoder.mlmodelc", "Encoder.mlmodelc", "JointDecision.mlmodelc", "Preprocessor.mlmodelc"}) {
        expected_files.push_back(kResolve + m + "/coremldata.bin");
        expected_files.push_back(kResolve + m + "/model.onnx");
        expected_files.push_back(kResolve + m + "/weights/weight.bin");
    }
    expected_files.push_back(kResolve + "config.json");
    expected_files.push_back(kResolve + "parakeet_vocab.json");
    expected_files.push_back(kResolve + "with%20space.json");
    EXPECT_EQ(files, expected_files);

    const fs::path repo = cache / kRepoFolder;
    EXPECT_EQ(sorvi::testing::read_file(repo / "with space.json"), "[]");
    EXPECT_TRUE(fs::exists(repo / "notes.txt"));
    EXPECT_EQ(fs::file_size(repo / "notes.txt"), 0u);
    EXPECT_FALSE(fs::exists(repo / "README.md"));
    EXPECT_FALSE(fs::exists(repo / "Other"));
    struct stat st {};
    ASSERT_EQ(::stat((repo / "Encoder.mlmodelc" / "model.onnx").c_str(), &st), 0);
    // The mask leaves only the permission bits: a fetched file can be read and written by its
    // owner and by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& p : tree(repo)) EXPECT_EQ(p.find(".part"), std::string::npos) << p;  // no leftovers

    EXPECT_TRUE(logs.contains("Models not found in cache at " + repo.string()));
    // The empty notes.txt counts here, although it causes no request.
    EXPECT_TRUE(logs.contains("Found 16 files to download"));
    EXPECT_TRUE(logs.contains("Downloaded 10/16 files"));
    EXPECT_TRUE(logs.contains("Downloaded 16/16 files"));
    EXPECT_TRUE(logs.contains("Downloaded all required models for " + kRepoFolder));
    EXPECT_TRUE(logs.contains("Compiled model Encoder.mlmodelc in "));

    // Present now: no request at all.
    hub.server.clear_requests();
    // A new capture, so that the single "Compiled model" line of the first load is not mixed with
    // the four expected from this one. Models still go through the loader when nothing has to be
    // downloaded.
    LogCapture again;
    ASSERT_TRUE(load_models(session, cache.path(), loader, kModels).ok());
    EXPECT_TRUE(hub.targets().empty());
    EXPECT_TRUE(again.contains("Found " + kRepoFolder + " locally, no download needed"));
    EXPECT_EQ(again.find("Compiled model ").size(), 4u);
}

// A model folder without coremldata.bin counts as a failed load even though its other files are
// there. The refresh replaces the repository folder as a whole and does not merge into it, which
// is why the stray stale.txt is gone afterwards.
TEST(HubDownload, MissingMarkerDeletesTheFolderAndFetchesAgain) {
    DamagedCopy copy;
    ASSERT_NO_FATAL_FAILURE(copy.make("stale.txt", "from before"));
    // Drops the 24 requests of the first fetch, so the count at the end covers the refresh alone.
    copy.hub.server.clear_requests();

    LogCapture logs;
    auto models = load_models(copy.session, copy.cache.path(), copy.loader);
    ASSERT_TRUE(models.ok()) << models.error().errorDescription();
    EXPECT_TRUE(logs.contains("Missing coremldata.bin in Encoder.mlmodelc"));
    EXPECT_TRUE(logs.contains("First load failed: Missing coremldata.bin in model: Encoder.mlmodelc"));
    EXPECT_TRUE(logs.contains("Re-downloading; the cached copy is replaced once the new one is complete…"));
    EXPECT_TRUE(fs::exists(copy.repo / "Encoder.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(copy.repo / "stale.txt"));
    EXPECT_EQ(copy.hub.targets().size(), 24u);  // the whole repository again: 9 listings, 16 files less the empty one
}

// A copy on disk that fails to load is replaced only by a complete new one: whatever the hub
// does, the folder stays as it was until then.
TEST(HubDownload, RefreshAfterAFailedLoadKeepsTheFolderWhenTheHubFails) {
    struct Case {
        const char* name;
        // Takes both the hub and the environment, so a case can either script a fault on the
        // server or point the registry address away from it.
        std::function<void(Hub&, ScopedEnv&)> break_hub;
        std::string error;  // its start
    };
    // The faults carry no "times", so they stay in force for repeated requests; a fault that ran
    // out would let a later attempt succeed and the refresh go through.
    const std::vector<Case> cases = {
        {"file missing on the hub",
         [](Hub& hub, ScopedEnv&) {
             hub.server.set_faults(kResolve + "Encoder.mlmodelc/model.onnx",
                                   nlohmann::json::array({{{"kind", "status"}, {"code", 404}}}));
         },
         "Failed to download Encoder.mlmodelc/model.onnx: HTTP status 404"},
        {"file cut short",
         [](Hub& hub, ScopedEnv&) {
             hub.server.set_faults(kResolve + "Preprocessor.mlmodelc/weights/weight.bin",
                                   nlohmann::json::array({{{"kind", "truncated"}, {"after", 10}}}));
         },
         "Failed to download Preprocessor.mlmodelc/weights/weight.bin"},
        {"hub unreachable", [](Hub&, ScopedEnv& env) { env.set("REGISTRY_URL", std::string("http://127.0.0.1:9")); },
         "Failed to connect to 127.0.0.1 port 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DamagedCopy copy;
        ASSERT_NO_FATAL_FAILURE(copy.make("placed-by-hand.txt", "keep me"));
        // Taken after the damage, so it lists the extra file and lacks the marker. Equality at the
        // end means that nothing was removed and also that nothing was half repaired.
        const auto before = tree(copy.repo);

        // Layered over the environment that the Hub in `copy` has set. It is declared later and so
        // destroyed first, which puts the variables back in the right order.
        ScopedEnv env;
        c.break_hub(copy.hub, env);
        LogCapture logs;
        auto models = load_models(copy.session, copy.cache.path(), copy.loader);
        ASSERT_FALSE(models.ok());
        // rfind with position 0 can match only at the start, so comparing its result with 0 is a
        // prefix test. The remainder of the message is left open because it may carry details of
        // the transport.
        EXPECT_EQ(models.error().errorDescription().rfind(c.error, 0), 0u) << models.error().errorDescription();
        EXPECT_EQ(tree(copy.repo), before);
        EXPECT_EQ(sorvi::testing::read_file(copy.repo / "placed-by-hand.txt"), "keep me");
        // The error returned to the caller is the same one that is logged, that of the failed
        // refresh and not that of the first load.
        EXPECT_TRUE(logs.contains("Re-download failed, the cached copy is left as it was: " + models.error().errorDescription()));
    }
}

TEST(HubDownload, ProgressCountsBytesAndAStoppedDownloadResumes) {
    Hub hub;
    TempDir cache;
    DU::HubSession session(std::nullopt);
    std::vector<DU::DownloadProgress> seen;
    // Keeps the downloading phase only, so both the stop condition and the checks on `seen` read
    // byte and file counts of that phase.
    DU::ProgressHandler record = [&](const DU::DownloadProgress& p) {
        if (p.phase.kind == DU::DownloadPhaseKind::downloading) seen.push_back(p);
    };
    // Stopped once the first file is in: it stays in the staging folder; the repository folder
    // is not made.
    auto stopped = DU::downloadRepo(Repo::parakeet, cache.path(), std::nullopt, record, session,
                                    [&] { return !seen.empty() && seen.back().phase.completedFiles > 0; });
    // Cancelling is reported as an error with a kind of its own, so a caller can tell it from a
    // failed download.
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().kind, ModelHubDownloadError::Case::cancelled);
    EXPECT_EQ(stopped.error().errorDescription(), "Download cancelled");
    EXPECT_FALSE(fs::exists(cache / kRepoFolder));

    // Without this the first entry would still be a report of the stopped run, and the check that
    // the resumed run starts above zero bytes would prove nothing.
    seen.clear();
    hub.server.clear_requests();
    ASSERT_TRUE(DU::downloadRepo(Repo::parakeet, cache.path(), std::nullopt, record, session).ok());
    ASSERT_FALSE(seen.empty());
    // The listed sizes added up: 4 × (marker + 1000 + 300), the vocabulary, "{}", "", "[]".
    std::int64_t total = 2 + 2 + std::string(R"({"0": "a", "1": "b"})").size();
    // Worked out: the markers have 26, 26, 31 and 32 bytes, 115 together, plus 4 × 1300 = 5200 for
    // the other model files. With the vocabulary's 20 bytes and the two 2-byte files that gives
    // 5339.
    for (const auto& m : kModels) total += std::string("marker of " + m).size() + 1000 + 300;
    EXPECT_GT(seen.front().bytesReceived, 0);  // the file kept from before counts from the start
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The total is known from the listings before the first file arrives, so it is the same in
        // every report, while the received count may stand still but must not fall.
        EXPECT_EQ(seen[i].bytesTotal, total);
        if (i > 0) EXPECT_GE(seen[i].bytesReceived, seen[i - 1].bytesReceived);
    }
    EXPECT_EQ(seen.back().bytesReceived, total);
    EXPECT_EQ(seen.back().phase.completedFiles, 16);
    // Of the 15 files that need a request, the one kept is not asked for again.
    std::size_t files = 0;
    // Adds 1 for each path that does not start with /api/, so listings, which are requested again
    // on resuming, are left out of the count.
    for (const auto& t : hub.targets()) files += t.rfind("/api/", 0) != 0;
    EXPECT_LT(files, 15u);
    // The staging folder exists only while a download is incomplete; once finished, its content is
    // found under the repository folder.
    EXPECT_FALSE(fs::exists(DU::stagingFolder(Repo::parakeet, cache.path())));
    EXPECT_TRUE(fs::exists(cache / kRepoFolder / "Encoder.mlmodelc" / "model.onnx"));
}

// Status 429 and 503 are both treated as a rate limit and give the same text. The fault is
// permanent, so the two recorded requests are the first attempt and its single retry, and the
// retry's failure is what the caller gets.
TEST(HubDownload, RateLimitRetriesOnceThenFails) {
    Hub hub;
    TempDir cache;
    DU::HubSession session(std::nullopt);
    FakeLoader loader;
    for (int code : {429, 503}) {
        SCOPED_TRACE(code);
        hub.server.clear_requests();
        hub.server.set_faults(kApi, nlohmann::json::array({{{"kind", "status"}, {"code", code}}}));
        auto models = load_models(session, cache.path(), loader);
        ASSERT_FALSE(models.ok());
        EXPECT_EQ(models.error().errorDescription(), "Hugging Face rate limit encountered: Rate limited while listing files");
        EXPECT_EQ(hub.targets(), (std::vector<std::string>{kApi, kApi}));
    }
    // On a file: the path in the message.
    hub.server.clear_faults();
    hub.server.set_faults(kResolve + "config.json", nlohmann::json::array({{{"kind", "status"}, {"code", 503}}}));
    auto models = load_models(session, cache.path(), loader);
    ASSERT_FALSE(models.ok());
    EXPECT_EQ(models.error().errorDescription(), "Hugging Face rate limit encountered: Rate limited while downloading config.json");
    // A 404 on a file names the file. (The model folders fetched before config.json count as a
    // present repository, so start afresh.)
    fs::remove_all(cache / kRepoFolder);
    hub.server.set_faults(kResolve + "config.json", nlohmann::json::array({{{"kind", "status"}, {"code", 404}}}));
    models = load_models(session, cache.path(), loader);
    ASSERT_FALSE(models.ok());
    EXPECT_EQ(models.error().errorDescription(), "Failed to download config.json: HTTP status 404");
    // None of the four failed loads above got as far as opening a model.
    EXPECT_TRUE(loader.calls.empty());
}

// The counterpart of the test above: "times" 1 uses up the fault on the first request, so the
// retry sees a normal listing and the load succeeds.
TEST(HubDownload, FirstFailureIsRecoveredBySecondAttempt) {
    Hub hub;
    TempDir cache;
    DU::HubSession session(std::nullopt);
    FakeLoader loader;
    hub.server.set_faults(kApi, nlohmann::json::array({{{"kind", "status"}, {"code", 429}, {"times", 1}}}));
    auto models = load_models(session, cache.path(), loader);
    ASSERT_TRUE(models.ok()) << models.error().errorDescription();
}

TEST(HubDownload, ErrorObjectListingEndsInModelNotFound) {
    Hub hub;
    TempDir cache;
    DU::HubSession session(std::nullopt);
    FakeLoader loader;
    // The body is an object where a listing is an array. It is read as a listing with no entries,
    // so the load goes on and fails later, when the requested model is not on disk.
    hub.server.set_faults(kApi, nlohmann::json::array({{{"kind", "status"}, {"code", 404}, {"body", {{"error", "Repository not found"}}}}}));
    LogCapture logs;
    auto models = load_models(session, cache.path(), loader);
    ASSERT_FALSE(models.ok());
    EXPECT_EQ(models.error().errorDescription().rfind("Model file not found: ", 0), 0u) << models.error().errorDescription();
    // ".mlmodelc" has 9 characters, so finding it first at size − 9 means that the message ends
    // with the model's name and does not mention another one before it.
    EXPECT_EQ(models.error().errorDescription().find(".mlmodelc"), models.error().errorDescription().size() - 9);
    // Two matches, because the empty listing is met once by the first attempt and once by the
    // retry.
    EXPECT_EQ(logs.find("Found 0 files to download").size(), 2u);
}

// HF_TOKEN is consulted first, then HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN. A case
// without a header expects the request to carry no Authorization at all.
TEST(HubDownload, HubTokenPrecedence) {
    struct Case {
        const char* name;
        std::optional<std::string> hf, hub_token, api_token;
        std::optional<std::string> header;
    } cases[] = {
        {"none", {}, {}, {}, {}},
        {"first wins", "one", "two", "three", "Bearer one"},
        {"empty first still wins", "", "two", {}, "Bearer"},
        {"second", {}, "two", "three", "Bearer two"},
        {"third", {}, {}, "three", "Bearer three"},
    };
    Hub hub;
    DU::HubSession session(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the variables of one case are undone before the next sets
        // its own.
        ScopedEnv env;
        env.set("HF_TOKEN", c.hf).set("HUGGING_FACE_HUB_TOKEN", c.hub_token).set("HUGGINGFACEHUB_API_TOKEN", c.api_token);
        hub.server.clear_requests();
        auto response = DU::fetchWithAuth(hub.server.url(kApi), session);
        ASSERT_TRUE(response.ok());
        EXPECT_EQ(response->status, 200);
        const auto seen = hub.server.requests();
        ASSERT_EQ(seen.size(), 1u);
        const auto& headers = seen[0]["headers"];
        if (c.header) {
            ASSERT_TRUE(headers.contains("Authorization"));
            // The server trims trailing blanks of a header value.
            EXPECT_EQ(headers["Authorization"].get<std::string>().substr(0, c.header->size()), *c.header);
        } else {
            EXPECT_FALSE(headers.contains("Authorization"));
        }
    }
}

TEST(HubDownload, TokenStaysOffPlainHttpAndOtherHosts) {
    Hub hub;
    ScopedEnv env;
    env.set("HF_TOKEN", std::string("secret-token"));
    // The hub server doubles as the proxy. Invented host names therefore need no name lookup, and
    // the server records the headers that would have gone to them.
    DU::HubSession proxied(ProxySettings{std::nullopt, ProxyEntry{"127.0.0.1", hub.server.port()}});
    // Plain-http hosts that only look like loopback by their names, reached through a loopback
    // proxy: no token.
    for (const std::string host : {"127.evil.example", "127.0.0.1.evil.example", "localhost.evil.example"}) {
        hub.server.clear_requests();
        auto answered = DU::fetchWithAuth("http://" + host + kApi, proxied);
        ASSERT_TRUE(answered.ok()) << host << ": " << answered.error().errorDescription();
        auto seen = hub.server.requests();
        ASSERT_EQ(seen.size(), 1u) << host;
        // A client sends the full URL as the request target only to a proxy, so this also proves
        // that the request did not go straight to a host.
        EXPECT_EQ(seen[0]["path"], "http://" + host + kApi);
        EXPECT_FALSE(seen[0]["headers"].contains("Authorization")) << host;
    }
    hub.server.clear_requests();

    // A plain-http base that is not loopback, reached through a loopback proxy: no token.
    env.set("REGISTRY_URL", std::string("http://hub.example.invalid"));
    auto listing = DU::fetchWithAuth(*ModelRegistry::apiModels("zarn/parakeet-tdt-0.6b-v3-coreml", "tree/main"), proxied);
    ASSERT_TRUE(listing.ok()) << listing.error().errorDescription();
    auto seen = hub.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "http://hub.example.invalid" + kApi);  // absolute form: it went through the proxy
    EXPECT_EQ(seen[0]["headers"]["Host"], "hub.example.invalid");
    EXPECT_FALSE(seen[0]["headers"].contains("Authorization"));

    // A redirect to another host name arrives without the token; the loopback base keeps it.
    env.set("REGISTRY_URL", hub.server.base_url());
    hub.server.clear_requests();
    // Same server and port under another host name, so both hops land in one request record and
    // their headers can be compared. The fault applies once, or the followed request would be
    // redirected again.
    const std::string elsewhere = "http://localhost:" + std::to_string(hub.server.port()) + kResolve + "config.json?moved";
    hub.server.set_faults(kResolve + "config.json", nlohmann::json::array({{{"kind", "redirect"}, {"location", elsewhere}, {"times", 1}}}));
    DU::HubSession direct(std::nullopt);
    auto body = DU::fetchWithAuth(hub.server.url(kResolve + "config.json"), direct);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->status, 200);
    EXPECT_EQ(body->body, "{}");
    seen = hub.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The first hop goes to the configured loopback base, where plain http may carry the token;
    // the second is the one that must arrive without it.
    EXPECT_EQ(seen[0]["headers"]["Authorization"], "Bearer secret-token");
    EXPECT_EQ(seen[1]["headers"]["Host"], "localhost:" + std::to_string(hub.server.port()));
    EXPECT_FALSE(seen[1]["headers"].contains("Authorization"));
}

TEST(HubDownload, RedirectsOffALoopbackHubMustGoToHttps) {
    // A hub that is not on loopback (reached here through a loopback proxy) redirecting to plain
    // http: the hop is refused without a request.
    Hub hub;
    ScopedEnv env;
    env.set("REGISTRY_URL", std::string("http://hub.example.invalid"));
    hub.server.set_faults(kApi, nlohmann::json::array({{{"kind", "redirect"}, {"location", "http://hub.example.invalid/elsewhere"}}}));
    DU::HubSession proxied(ProxySettings{std::nullopt, ProxyEntry{"127.0.0.1", hub.server.port()}});
    auto listing = DU::fetchWithAuth("http://hub.example.invalid" + kApi, proxied);
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(listing.error().errorDescription(), "Received an invalid response from Hugging Face.");
    // One request is the redirecting answer itself. A second would mean that the hop was sent
    // before it was refused.
    EXPECT_EQ(hub.server.requests().size(), 1u);
}

struct HostileCase {
    const char* name;
    std::string fault_path;
    // Scripted for the one path in fault_path; other requests of the load are answered from the
    // real repository.
    nlohmann::json faults;
    const char* error;  // the start of the error text
};

TEST(HubDownload, HostileListingsAndFilesAreRefused) {
    // 17 × 2^20 = 17,825,792 spaces, a body that is refused for its size before its content
    // matters.
    const std::string big(17u << 20, ' ');
    // Wraps the entries as a single fault that replaces the response body, so the walk receives
    // them in place of the real listing.
    auto listing_of = [](nlohmann::json entries) {
        return nlohmann::json::array({{{"kind", "body"}, {"body", std::move(entries)}}});
    };
    // `size` is what the listing claims, not what the server sends. The real config.json has 2
    // bytes, so a claim of 50 ends as too short and a claim of 1 as too long.
    auto file = [](const std::string& path, long size) {
        return nlohmann::json{{"type", "file"}, {"path", path}, {"size", size}};
    };
    auto folder = [](const std::string& path) { return nlohmann::json{{"type", "directory"}, {"path", path}}; };
    const char* invalid = "Received an invalid response from Hugging Face.";
    // The path cases turn on one bad entry being enough to refuse the whole listing. Two of them
    // answer for a subfolder: its entries must lie below that folder and must not name the folder
    // itself.
    const HostileCase cases[] = {
        {"traversal", kApi, listing_of(nlohmann::json::array({file("../escape.json", 2)})), invalid},
        {"nested traversal", kApi, listing_of(nlohmann::json::array({file("Encoder.mlmodelc/../../escape.json", 2)})), invalid},
        {"absolute", kApi, listing_of(nlohmann::json::array({file("/tmp/escape.json", 2)})), invalid},
        {"backslash", kApi, listing_of(nlohmann::json::array({file("..\\escape.json", 2)})), invalid},
        {"control character", kApi, listing_of(nlohmann::json::array({file("bad\nname.json", 2)})), invalid},
        {"empty component", kApi, listing_of(nlohmann::json::array({file("Encoder.mlmodelc//x.json", 2)})), invalid},
        {"dot folder", kApi, listing_of(nlohmann::json::array({folder(".")})), invalid},
        {"long name", kApi, listing_of(nlohmann::json::array({file(std::string(300, 'a') + ".json", 2)})), invalid},
        {"self-listing folder", kApi + "/Encoder.mlmodelc", listing_of(nlohmann::json::array({folder("Encoder.mlmodelc")})), invalid},
        {"child outside its folder", kApi + "/Encoder.mlmodelc", listing_of(nlohmann::json::array({file("Decoder.mlmodelc/x.bin", 2)})), invalid},
        {"oversized body", kApi, nlohmann::json::array({{{"kind", "body"}, {"body", big}}}), invalid},
        {"scalar body", kApi, nlohmann::json::array({{{"kind", "body"}, {"body", "42"}}}), "The file listing of the repository is not valid JSON"},
        {"short file", kApi, listing_of(nlohmann::json::array({file("config.json", 50)})), "Failed to download config.json: received 2 bytes"},
        {"long file", kApi, listing_of(nlohmann::json::array({file("config.json", 1)})),
         "Failed to download config.json: the hub sent more than the listing's 1 bytes"},
        {"truncated file", kResolve + "Encoder.mlmodelc/model.onnx",
         nlohmann::json::array({{{"kind", "truncated"}, {"after", 10}}}), ""},
    };
    Hub hub;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.server.clear_faults();
        hub.server.clear_requests();
        TempDir root;
        // One level below the temporary folder, so a file written beside the cache would still be
        // found by the checks. Joined to the repository folder, "../escape.json" would land in the
        // cache folder itself, which the search for "escape" covers.
        const fs::path cache = root / "cache";
        DU::HubSession session(std::nullopt);
        FakeLoader loader;
        hub.server.set_faults(c.fault_path, c.faults);
        auto models = load_models(session, cache, loader);
        ASSERT_FALSE(models.ok());
        EXPECT_EQ(models.error().errorDescription().rfind(c.error, 0), 0u) << models.error().errorDescription();
        EXPECT_TRUE(loader.calls.empty());
        // Nothing outside the cache folder, no partial file inside it.
        EXPECT_EQ(tree(root.path()).front(), "cache");
        for (const auto& p : tree(root.path())) {
            EXPECT_TRUE(p == "cache" || p.rfind("cache/", 0) == 0) << p;
            EXPECT_EQ(p.find("escape"), std::string::npos) << p;
            EXPECT_EQ(p.find(".part"), std::string::npos) << p;
        }
        // Bounds the work over both attempts; a folder that lists itself must not keep the walk
        // going.
        EXPECT_LE(hub.targets().size(), 50u);
    }
}

TEST(HubDownload, DeepAndLoopingListingsAreBounded) {
    Hub hub;
    TempDir cache;
    DU::HubSession session(std::nullopt);
    FakeLoader loader;
    // Every folder listing answers with one folder deeper; a folder that lists itself back is skipped.
    std::string path = "Encoder.mlmodelc";
    // Scripts a chain of 40 folders, each one inside the last: Encoder.mlmodelc lists
    // Encoder.mlmodelc/d, that one lists Encoder.mlmodelc/d/d, and so on. Each child is named
    // twice, so the walk also meets duplicates.
    for (int depth = 0; depth < 40; ++depth) {
        const std::string child = path + "/d";
        hub.server.set_faults(kApi + "/" + path,
                              nlohmann::json::array({{{"kind", "body"},
                                                      {"body", nlohmann::json::array({{{"type", "directory"}, {"path", child}},
                                                                                      {{"type", "directory"}, {"path", child}}})}}}));
        path = child;
    }
    auto models = load_models(session, cache.path(), loader);
    ASSERT_FALSE(models.ok());
    EXPECT_EQ(models.error().errorDescription(), "Received an invalid response from Hugging Face.");
    // Linear in the depth limit: two attempts, each allowed one listing per level and eight more
    // for the rest of the repository. A walk that followed both duplicates at each level would
    // double its requests with each step down.
    EXPECT_LE(hub.targets().size(), 2u * (DU::kMaxListingDepth + 8));
}

TEST(HubDownload, LinksInTheRepositoryFolderAreNeverFollowed) {
    Hub hub;
    TempDir root;
    const fs::path cache = root / "cache";
    // A sibling of the cache and not a folder inside it, so whatever appears or disappears here
    // got there through a link.
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    fs::create_directories(cache / kRepoFolder);
    // A folder of the repository that is a link to elsewhere.
    fs::create_directory_symlink(outside, cache / kRepoFolder / "Encoder.mlmodelc");
    DU::HubSession session(std::nullopt);
    FakeLoader loader;
    auto models = load_models(session, cache, loader);
    // The first attempt cannot write through the link; the retry removes the link (not its target)
    // and fetches into a real folder.
    ASSERT_TRUE(models.ok()) << models.error().errorDescription();
    // Nothing was written through the link, neither by the first attempt nor by the retry.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::is_symlink(cache / kRepoFolder / "Encoder.mlmodelc"));

    // The repository folder itself a link: the removal before the retry takes the link only.
    fs::remove_all(cache / kRepoFolder);
    // The target now holds a file, because this half is about deletion: removing the link's
    // content instead of the link would take keep.txt with it.
    put(outside / "keep.txt", "user data");
    fs::create_directory_symlink(outside, cache / kRepoFolder);
    models = load_models(session, cache, loader);
    ASSERT_TRUE(models.ok()) << models.error().errorDescription();
    EXPECT_EQ(sorvi::testing::read_file(outside / "keep.txt"), "user data");
    EXPECT_FALSE(fs::is_symlink(cache / kRepoFolder));
}

TEST(HubDownload, SafePathsAndEncoding) {
    // Spaces and letters outside ASCII are accepted; they are encoded for the request and need no
    // refusal.
    for (const char* ok : {"a", "a/b.json", "Encoder.mlmodelc/weights/weight.bin", "with space.json", "ünï/ç.txt"})
        EXPECT_TRUE(DU::isSafeRelativePath(ok)) << ok;
    // The NUL case passes its length, since a string built from the bare literal would stop after
    // "a". The last two are a path of 2000 characters and a single component of 256, so excessive
    // length is refused as well.
    for (const std::string& bad : std::vector<std::string>{"", "/a", "a/", "a//b", ".", "..", "a/../b", "a/./b", "a\\b", std::string("a\0b", 3),
                                  "a\tb", std::string(2000, 'a'), std::string(256, 'a')})
        EXPECT_FALSE(DU::isSafeRelativePath(bad)) << bad;
    // Slashes stay as separators. "#" and "?" would otherwise begin a fragment or a query, and "%"
    // is encoded itself so that "e%f" is not read as the start of an escape.
    EXPECT_EQ(DU::encodePath("a b/c#d?e%f.json"), "a%20b/c%23d%3Fe%25f.json");
    EXPECT_EQ(DU::encodePath("Encoder.mlmodelc/weights/weight.bin"), "Encoder.mlmodelc/weights/weight.bin");
}

TEST(HubDownload, ErrorTexts) {
    using E = ModelHubDownloadError;
    // The status code passed in does not show up in the text, which holds only the message.
    EXPECT_EQ(E::rateLimited(429, "m").errorDescription(), "Hugging Face rate limit encountered: m");
    EXPECT_EQ(E::downloadFailed("p", "c").errorDescription(), "Failed to download p: c");
    EXPECT_EQ(E::modelNotFound("x").errorDescription(), "Model file not found: x");
    EXPECT_EQ(E::invalidResponse().errorDescription(), "Received an invalid response from Hugging Face.");
}

TEST(HubDownload, FetchModelHubFileRetriesWithBackoff) {
    Hub hub;
    DU::HubSession session(std::nullopt);
    // Two failures, then the real file: the call has to get past both within its limit of 3. The
    // delay of one millisecond keeps the waits between attempts short.
    hub.server.set_faults(kResolve + "config.json", nlohmann::json::array({{{"kind", "status"}, {"code", 500}, {"times", 2}}}));
    auto body = DU::fetchModelHubFile(hub.server.url(kResolve + "config.json"), 3, std::chrono::milliseconds(1), session);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "{}");
    // A lasting 429 this time, with a limit of 0. The kind reflects the server's answer, so the
    // file is asked for even then, and the last status decides which error comes back.
    hub.server.set_faults(kResolve + "config.json", nlohmann::json::array({{{"kind", "status"}, {"code", 429}}}));
    auto failed = DU::fetchModelHubFile(hub.server.url(kResolve + "config.json"), 0, std::chrono::milliseconds(1), session);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, ModelHubDownloadError::Case::rateLimited);
}

}  // namespace
