/*
 * Checks the text of the autostart entry and its life on disk: how a path is quoted for Exec, how
 * enabling and disabling create and remove the file, and that a folder which cannot be made is
 * reported as an error.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "autostart/autostart.hpp"
#include "support/temp_dir.hpp"

using namespace sorvi;
using sorvi::testing::TempDir;

TEST(Autostart, ExecArgumentIsQuotedThenStringEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/sorvi", R"("/usr/bin/sorvi")"},
        {"/opt/my apps/sorvi", R"("/opt/my apps/sorvi")"},
        // Quote rules give \" \$ \` \\ and %%, then the key file doubles every backslash.
        {R"(/a"b/sorvi)", R"("/a\\"b/sorvi")"},
        {"/a$HOME/sorvi", R"("/a\\$HOME/sorvi")"},
        {"/a`id`/sorvi", R"("/a\\`id\\`/sorvi")"},
        {"/50%/sorvi", R"("/50%%/sorvi")"},
        {R"(/back\slash/sorvi)", R"("/back\\\\slash/sorvi")"},
        {"/new\nline/sorvi", R"("/new\nline/sorvi")"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(autostart::exec_argument(path), expected) << path;
}

TEST(Autostart, EntryFollowsEnableAndDisable) {
    TempDir dir;
    autostart::XdgAutostart login(dir / "config" / "autostart", "/opt/sorvi dir/sorvi");
    EXPECT_FALSE(*login.is_enabled());
    EXPECT_TRUE(login.disable()) << "removing an absent entry is fine";

    ASSERT_TRUE(login.enable());
    EXPECT_TRUE(*login.is_enabled());
    EXPECT_EQ(login.entry_path(), dir / "config" / "autostart" / "com.zarn.sorvi.desktop");
    EXPECT_EQ(sorvi::testing::read_file(login.entry_path()),
              "[Desktop Entry]\nType=Application\nName=Sorvi\nExec=\"/opt/sorvi dir/sorvi\"\n");
    ASSERT_TRUE(login.enable()) << "enabling again rewrites the entry";
    ASSERT_TRUE(login.disable());
    EXPECT_FALSE(std::filesystem::exists(login.entry_path()));
}

TEST(Autostart, UnwritableFolderIsAnError) {
    TempDir dir;
    sorvi::testing::write_file(dir / "file", "x");
    // A regular file stands where a folder is needed, so creation fails even for root, which
    // permission bits would not stop.
    autostart::XdgAutostart login(dir / "file" / "autostart", "/usr/bin/sorvi");
    EXPECT_FALSE(login.enable());
}
