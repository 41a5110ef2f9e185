// The pure parts of the desktop shell: the app scheme's lookups, the navigation verdicts and the
// JSON that is spliced into page scripts. No display needed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/gtk/app_scheme.hpp"
#include "shell/gtk/bridge.hpp"

namespace {

using sorvi::shell::EmbeddedAsset;
using sorvi::shell::Json;
using namespace sorvi::shell::gtk;

// The result has exactly one slash after the host, whether the path comes with none, one or two:
// "//x.js" becomes "/x.js" and cannot be read as naming another host.
TEST(AppScheme, BuildsUrlsInsideTheBundle) {
    EXPECT_EQ(app_url("/"), "app://localhost/");
    EXPECT_EQ(app_url(""), "app://localhost/");
    EXPECT_EQ(app_url("src/overlay/index.html"), "app://localhost/src/overlay/index.html");
    EXPECT_EQ(app_url("//x.js"), "app://localhost/x.js");
}

// The extension is what follows the last dot of the last path segment, in any letter case.
// "/dir.d/file" has its dot in the folder name and "/trailing." has nothing after it, so both fall
// back to the general binary type, as does a name without a dot.
TEST(AppScheme, MimeTypeByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},       {"/assets/app.js", "text/javascript"},
        {"/assets/w.mjs", "text/javascript"}, {"/assets/app.css", "text/css"},
        {"/x.json", "application/json"},    {"/icon.svg", "image/svg+xml"},
        {"/logo.PNG", "image/png"},         {"/sounds/start.wav", "audio/wav"},
        {"/f.woff2", "font/woff2"},         {"/favicon.ico", "image/x-icon"},
        {"/LICENSE", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
        {"/trailing.", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

// An empty path or one ending in a slash gets "index.html" appended, then the text must equal a
// table key. "/src/overlay" without its slash is therefore not found, and "/src/../index.html" is
// not resolved to the root page even though that key exists.
TEST(AppScheme, FindsAssetsByTableKeyOnly) {
    const std::vector<EmbeddedAsset> assets = {
        {"/index.html", "root"},
        {"/src/overlay/index.html", "overlay"},
        {"/a b.js", "spaced"},
    };
    struct Case {
        const char* path;
        const char* data;  // nullptr: not found
    };
    const Case cases[] = {
        {"/", "root"},
        {"", "root"},
        {"/index.html", "root"},
        {"/src/overlay/", "overlay"},
        {"/src/overlay/index.html", "overlay"},
        {"/a b.js", "spaced"},
        {"/src/overlay", nullptr},
        {"/missing.js", nullptr},
        {"/../index.html", nullptr},
        {"/src/../index.html", nullptr},
        {"/etc/passwd", nullptr},
    };
    for (const auto& c : cases) {
        auto found = find_asset(assets, c.path);
        if (!c.data) {
            EXPECT_FALSE(found) << c.path;
        } else {
            // Stops the test before the dereference below if the lookup came back empty.
            ASSERT_TRUE(found) << c.path;
            EXPECT_EQ(found->data, c.data) << c.path;
        }
    }
}

TEST(AppScheme, NavigationVerdicts) {
    struct Case {
        const char* uri;
        NavigationVerdict verdict;
    };
    const Case cases[] = {
        {"app://localhost/", NavigationVerdict::Allow},
        {"app://localhost/src/overlay/index.html?x=1#y", NavigationVerdict::Allow},
        {"APP://LOCALHOST/index.html", NavigationVerdict::Allow},
        {"app://evil.example/", NavigationVerdict::Refuse},
        {"app://localhost:8080/", NavigationVerdict::Refuse},
        {"app:index.html", NavigationVerdict::Refuse},
        {"https://example.com/", NavigationVerdict::OpenExternally},
        {"HTTP://example.com/a?b=c", NavigationVerdict::OpenExternally},
        {"https:///no-host", NavigationVerdict::Refuse},
        {"file:///etc/passwd", NavigationVerdict::Refuse},
        {"javascript:alert(1)", NavigationVerdict::Refuse},
        {"data:text/html,<p>x</p>", NavigationVerdict::Refuse},
        {"about:blank", NavigationVerdict::Refuse},
        {"mailto:a@b.c", NavigationVerdict::Refuse},
        {"", NavigationVerdict::Refuse},
        {"not a uri", NavigationVerdict::Refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.uri), c.verdict) << c.uri;
}

TEST(Bridge, JsonSplicedIntoScriptsIsPlainAsciiAndValid) {
    // U+2028 and U+2029 are allowed raw inside JSON strings, but older JavaScript treats them as
    // line ends, which would break a string literal in the middle.
    const Json value = {{"text", "a\u2028b\u2029c </script> \"q\" ünï 😀"}, {"n", nullptr}};
    const std::string literal = js_literal(value);
    // The loop variable is unsigned because a plain char may be signed: bytes from 0x80 up would
    // then be negative and pass this check.
    for (unsigned char c : literal) EXPECT_LT(c, 0x80) << literal;
    EXPECT_NE(literal.find("\\u2028"), std::string::npos);
    EXPECT_NE(literal.find("\\u2029"), std::string::npos);
    // Escaping may change only the spelling: parsing the literal gives back the same value, emoji
    // and null included.
    EXPECT_EQ(Json::parse(literal), value);

    // Bytes that are not UTF-8 (from a file name, say) are replaced instead of failing the reply.
    const std::string broken = js_literal(Json(std::string("ok\xff\xfe")));
    // Each of the two bad bytes becomes its own replacement character, and the valid "ok" before
    // them is kept.
    EXPECT_EQ(Json::parse(broken), Json("ok\ufffd\ufffd"));

    // Both scripts are compared as whole text, since the page side depends on the function names,
    // the argument order and the JSON quoting.
    EXPECT_EQ(settle_script(7, false, "Command nope not found"),
              "window.__SORVI_IPC__.settle(7, false, \"Command nope not found\");");
    EXPECT_EQ(dispatch_script("mic-level", Json::array({1, 2})),
              "window.__SORVI_IPC__.dispatch(\"mic-level\", [1,2]);");
}

}  // namespace
