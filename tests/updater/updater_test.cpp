/*
 * Checks the update check from its parts to the whole. Version parsing and ordering, manifest
 * reading and endpoint building are tested as plain functions. Then a loopback server serves a
 * manifest from a temporary directory, and the check fetches it, parses it and compares its
 * version with the current one. The outcome has three forms: an error text, success without an
 * update, or success with one.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::updater {
namespace {

using sorvi::testing::LoopbackServer;
using sorvi::testing::TempDir;
using sorvi::testing::write_file;

// Serves as the path in the URL and, without its leading slash, as the place of the file below the
// server's root.
constexpr const char* kPath = "/storage/v1/object/public/sorvi_releases/latest.json";

// Holds an entry for another platform beside the Linux one, so a test that reads the wrong entry
// gets the wrong address and signature. Only the Linux address can be changed.
std::string manifest(const std::string& version, const std::string& url = "https://releases.example/sorvi.AppImage") {
    return nlohmann::json{{"version", version},
                          {"notes", "Faster start"},
                          {"pub_date", "2026-12-01T10:00:00Z"},
                          {"platforms",
                           {{"darwin-aarch64", {{"signature", "c2ln"}, {"url", "https://releases.example/sorvi.app.tar.gz"}}},
                            {"linux-x86_64", {{"signature", "c2lnbmF0dXJl"}, {"url", url}}}}}}
        .dump();
}

// A leading "v" is allowed although the standard's grammar has none. Leading zeros are refused in
// the three numbers and in numeric pre-release parts such as "-01". The last row is 2^64, one more
// than a 64-bit unsigned number can hold, and must be refused instead of wrapping to 0.
TEST(Versions, ParseAcceptsSemanticVersionsOnly) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"1.2.3", true},          {"v1.2.3", true},        {"0.11.4", true},
        {"1.0.0-rc.1", true},     {"1.0.0-alpha-2.x", true}, {"1.0.0+build.7", true},
        {"1.0.0-beta+exp.sha.5114f85", true},
        {"", false},              {"1.2", false},          {"1.2.3.4", false},
        {"01.2.3", false},        {"1.02.3", false},       {"1.2.3-01", false},
        {"1.2.3-", false},        {"1.2.3-a..b", false},   {"1.2.3+", false},
        {"1.2.x", false},         {" 1.2.3", false},       {"1.2.3-é", false},
        {"18446744073709551616.0.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.valid) << c.text;
}

// Numeric parts compare as numbers, so "beta.2" is below "beta.11", which a text comparison would
// reverse. Letters compare by ASCII, so "Z" is below "a", and a pre-release is below its own
// release.
TEST(Versions, PrecedenceFollowsSemanticVersioning) {
    // Each pair: the first ranks strictly lower than the second.
    const std::pair<const char*, const char*> ordered[] = {
        {"1.9.0", "1.10.0"},          {"1.10.0", "2.0.0"},       {"0.11.4", "0.11.5"},
        {"0.11.4", "0.12.0"},         {"1.0.0-rc.1", "1.0.0"},   {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-beta.11", "1.0.0-rc.1"}, {"1.0.0-rc.1", "1.0.1-alpha"},
        {"1.0.0-Z", "1.0.0-a"},
    };
    for (const auto& [lower, higher] : ordered) {
        const auto a = parse_version(lower), b = parse_version(higher);
        ASSERT_TRUE(a && b) << lower << " " << higher;
        // Both directions are checked, so a comparison that favours its first argument cannot
        // pass.
        EXPECT_LT(compare_versions(*a, *b), 0) << lower << " < " << higher;
        EXPECT_GT(compare_versions(*b, *a), 0) << higher << " > " << lower;
    }
    // The "v" and anything after "+" have no say in the order, so a different build of the same
    // version is not newer.
    const std::pair<const char*, const char*> equal[] = {
        {"1.2.3", "v1.2.3"}, {"1.2.3+a", "1.2.3+b"}, {"1.0.0-rc.1", "1.0.0-rc.1+build"}};
    for (const auto& [x, y] : equal) EXPECT_EQ(compare_versions(*parse_version(x), *parse_version(y)), 0) << x << " " << y;
}

TEST(Manifest, ReadsVersionNotesDateAndThisPlatformsEntry) {
    // The "v" is dropped on reading, so later comparisons and displayed texts have the bare
    // number.
    const auto parsed = parse_manifest(manifest("v1.2.0"));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->version, "1.2.0");
    EXPECT_EQ(parsed->notes, "Faster start");
    EXPECT_EQ(parsed->pub_date, "2026-12-01T10:00:00Z");
    // Ends the test if the entry is missing, since the next lines dereference it.
    ASSERT_TRUE(parsed->platform);
    EXPECT_EQ(parsed->platform->url, "https://releases.example/sorvi.AppImage");
    EXPECT_EQ(parsed->platform->signature, "c2lnbmF0dXJl");

    // A null note counts the same as an absent one. An empty platforms object is valid here and
    // leaves the platform unset; whether that matters is decided by the check, once it knows if
    // the release is newer.
    const auto bare = parse_manifest(R"({"version": "1.2.0", "notes": null, "platforms": {}})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->notes);
    EXPECT_FALSE(bare->pub_date);
    EXPECT_FALSE(bare->platform);
}

TEST(Manifest, RefusesWhatIsNotTheExpectedJson) {
    // Each row pairs a body with a fragment of the message it must cause, so a refusal for another
    // reason fails too. Leaving out `platforms` is an error, unlike leaving it empty.
    const struct {
        std::string body;
        const char* says;
    } cases[] = {
        {"<html>Not found</html>", "parse error"},
        {"", "parse error"},
        {"[]", "expected an object"},
        {R"({"platforms": {}})", "`version` is missing"},
        {R"({"version": 2, "platforms": {}})", "`version` is missing or not a text"},
        {R"({"version": "latest", "platforms": {}})", "not a semantic version: latest"},
        {R"({"version": "1.2.0", "notes": 5, "platforms": {}})", "`notes` is not a text"},
        {R"({"version": "1.2.0", "pub_date": [], "platforms": {}})", "`pub_date` is not a text"},
        {R"({"version": "1.2.0"})", "`platforms` is missing"},
        {R"({"version": "1.2.0", "platforms": {"linux-x86_64": "x"}})", "`platforms.linux-x86_64` is not an object"},
        {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"signature": "s"}}})", "`platforms.linux-x86_64.url`"},
        {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "https://a.example/x"}}})",
         "`platforms.linux-x86_64.signature` is missing or empty"},
        {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "https://a.example/x", "signature": ""}}})",
         "signature` is missing or empty"},
        {manifest("1.2.0", "http://releases.example/sorvi.AppImage"), "must use https"},
        {manifest("1.2.0", "file:///etc/passwd"), "must use https"},
        {manifest("1.2.0", "javascript:alert(1)"), "release address"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_manifest(c.body);
        ASSERT_FALSE(parsed) << c.body;
        // The common start marks the manifest as the cause, and the fragment after it names the
        // field.
        EXPECT_TRUE(parsed.error().starts_with("Update manifest is not valid: ")) << parsed.error();
        EXPECT_NE(parsed.error().find(c.says), std::string::npos) << parsed.error();
    }
    // Plain http is fine towards this machine (the test servers).
    EXPECT_TRUE(parse_manifest(manifest("1.2.0", "http://127.0.0.1:8080/sorvi.AppImage")));
}

TEST(Endpoint, HostAndPathFromTheBuildOrTheEnvironment) {
    // A blank host gives an empty address and not the bare path, and an empty address is how the
    // check knows that it has no endpoint. A trailing slash is not doubled, and a host without a
    // scheme gets https.
    EXPECT_EQ(endpoint_url("", kPath), "");
    EXPECT_EQ(endpoint_url("  ", kPath), "");
    EXPECT_EQ(endpoint_url("https://abc.example", kPath), std::string("https://abc.example") + kPath);
    EXPECT_EQ(endpoint_url("https://abc.example/", kPath), std::string("https://abc.example") + kPath);
    EXPECT_EQ(endpoint_url("abc.example", kPath), std::string("https://abc.example") + kPath);
    EXPECT_EQ(endpoint_url("http://127.0.0.1:5000", kPath), std::string("http://127.0.0.1:5000") + kPath);

    // The first argument is the environment's value. Both null and empty fall back to the built-in
    // host, so an empty variable does not switch the check off.
    EXPECT_EQ(configured_host(nullptr, "https://built.example"), "https://built.example");
    EXPECT_EQ(configured_host("", "https://built.example"), "https://built.example");
    EXPECT_EQ(configured_host("http://127.0.0.1:9", "https://built.example"), "http://127.0.0.1:9");
    EXPECT_EQ(configured_host(nullptr, ""), "");
}

TEST(Endpoint, UpdateAsThePageReadsIt) {
    // The text is compared whole, so the key order counts as well as the values. Missing notes
    // become a null body instead of being left out, and the download address is not passed on.
    EXPECT_EQ(update_json({"1.2.0", "0.11.4", std::nullopt, "2026-12-01T10:00:00Z", "https://x.example/a"}).dump(),
              R"({"version":"1.2.0","currentVersion":"0.11.4","date":"2026-12-01T10:00:00Z","body":null})");
}

// The check against a loopback release host.
class UpdateCheck : public ::testing::Test {
protected:
    // The slash has to go: joining a path with an absolute one discards the left side, and the
    // file would be written outside the temporary directory.
    void publish(const std::string& body) { write_file(dir_.path() / "served" / std::string(kPath).substr(1), body); }
    Result<std::optional<Update>> check(std::string_view current = "0.11.4") {
        return check_for_update(server_.url(kPath), current);
    }

    // Comes before the server, whose start arguments use its path.
    TempDir dir_;
    LoopbackServer server_{"files", {"--root", (dir_.path() / "served").string()}};
};

TEST_F(UpdateCheck, ANewerReleaseIsAnUpdateAndAnOlderOrEqualOneIsNot) {
    // The current version is 0.11.4. A pre-release of a higher version is offered, so "1.0.0-rc.1"
    // counts, while "0.11.4-rc.2" ranks below the finished 0.11.4. "0.9.10" is older because 9 is
    // less than 11, whatever follows.
    const struct {
        const char* published;
        std::optional<std::string> update;
    } cases[] = {
        {"0.11.5", "0.11.5"}, {"v0.12.0", "0.12.0"}, {"1.0.0-rc.1", "1.0.0-rc.1"},
        {"0.11.4", std::nullopt}, {"0.11.4-rc.2", std::nullopt}, {"0.9.10", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case has its own address, so an answer kept from the case before would show up in
        // the url check.
        publish(manifest(c.published, "https://releases.example/" + std::string(c.published)));
        const auto found = check();
        // Finding no update is a success holding nothing. An error here means the check itself did
        // not work.
        ASSERT_TRUE(found) << c.published << ": " << found.error();
        ASSERT_EQ(found->has_value(), c.update.has_value()) << c.published;
        if (!c.update) continue;
        EXPECT_EQ((*found)->version, *c.update);
        EXPECT_EQ((*found)->current_version, "0.11.4");
        EXPECT_EQ((*found)->url, "https://releases.example/" + std::string(c.published));
        EXPECT_EQ((*found)->notes, "Faster start");
        EXPECT_EQ((*found)->date, "2026-12-01T10:00:00Z");
    }
    // The first request stands for all of them. Its user agent carries the current version, which
    // the check therefore has to pass on to the request.
    const auto seen = server_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], kPath);
    EXPECT_EQ(seen[0]["headers"]["User-Agent"], "Sorvi/0.11.4 (+https://zarn.com/sorvi)");
}

TEST_F(UpdateCheck, EveryWayTheCheckCannotRunSaysWhy) {
    // A valid, newer release is in place first, so the failures that follow come from the address
    // or the answer and not from the manifest.
    publish(manifest("0.12.0"));
    const auto none = check_for_update("", "0.11.4");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), kNoEndpoint);

    // Plain http is refused for a host that is not this machine, though the same scheme works for
    // the loopback server.
    const auto plain = check_for_update("http://releases.example/latest.json", "0.11.4");
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().find("update endpoint must use https"), std::string::npos) << plain.error();

    // The fault applies to one request, so the next check meets the server in its normal state
    // again.
    server_.set_faults(kPath, nlohmann::json::array({{{"kind", "status"}, {"code", 503}, {"times", 1}}}));
    const auto unavailable = check();
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), "The update server answered 503 Service Unavailable for " + server_.url(kPath));

    // A redirect is not followed: the 302 itself becomes the error, so the manifest comes from the
    // configured address or not at all.
    server_.set_faults(kPath, nlohmann::json::array({{{"kind", "redirect"}, {"location", "https://elsewhere.example/"}, {"times", 1}}}));
    const auto moved = check();
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().find("302 Found"), std::string::npos) << moved.error();

    publish("{\"version\": \"0.12.0\", ");
    const auto cut = check();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("Update manifest is not valid: ")) << cut.error();

    // One byte over the limit of 1048576. The body is all spaces, which would otherwise be a parse
    // error, so the message shows that the size is judged before the content.
    publish(std::string(kMaxManifestBytes + 1, ' '));
    const auto huge = check();
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "Update manifest is larger than 1048576 bytes");

    // The release is newer but has an entry for another platform only. That is an error and not
    // "no update", since there is something newer that cannot be offered.
    publish(R"({"version": "0.12.0", "platforms": {"darwin-aarch64": {"url": "https://a.example/x", "signature": "s"}}})");
    const auto elsewhere = check();
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "Release 0.12.0 has no linux-x86_64 build in the update manifest");
    // An older release needs no entry of ours.
    publish(R"({"version": "0.10.0", "platforms": {}})");
    // The same lack of an entry is no error when the release is older, so the versions must be
    // compared before the entry is asked for.
    EXPECT_TRUE(check());

    // A current version that cannot be parsed leaves nothing to compare with, so it is an error
    // and is not treated as older than every release.
    const auto bad_current = check("dev");
    ASSERT_FALSE(bad_current);
    EXPECT_EQ(bad_current.error(), "This build's version is not a semantic version: dev");
}

TEST(UpdateCheckWithoutServer, AHostThatIsDownIsATransportFailure) {
    int port = 0;
    {
        TempDir dir;
        // The server runs only to obtain a port. When the block ends it is gone, and a connection
        // to that port finds nobody listening.
        LoopbackServer gone("files", {"--root", dir.path().string()});
        port = gone.port();
    }
    const auto down = check_for_update("http://127.0.0.1:" + std::to_string(port) + kPath, "0.11.4");
    ASSERT_FALSE(down);
    // Only the start is compared, because the port differs from run to run. The prefix sets a
    // failed connection apart from an answer with an error status.
    EXPECT_TRUE(down.error().starts_with("Update request failed: error sending request for url (http://127.0.0.1:"))
        << down.error();
}

}  // namespace
}  // namespace sorvi::updater
