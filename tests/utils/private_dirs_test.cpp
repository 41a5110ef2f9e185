#include <gtest/gtest.h>

#include <filesystem>

#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"
#include "utils/private_dirs.hpp"

namespace {

namespace fs = std::filesystem;
using sorvi::testing::permission_bits;
using sorvi::utils::create_private_dirs;

// Under a umask that lets others read and list: every folder made is the owner's alone, the
// ones that were there keep their mode, and a file in the way is an error.
TEST(PrivateDirs, NewFoldersAreTheOwnersAloneOldOnesKeepTheirMode) {
    sorvi::testing::ScopedUmask umask(022);
    sorvi::testing::TempDir dir;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms(0755));

    EXPECT_FALSE(create_private_dirs(dir / "open" / "data" / "recordings"));
    EXPECT_EQ(permission_bits(dir / "open"), 0755);
    EXPECT_EQ(permission_bits(dir / "open" / "data"), 0700);
    EXPECT_EQ(permission_bits(dir / "open" / "data" / "recordings"), 0700);

    EXPECT_FALSE(create_private_dirs(dir / "open" / "data" / "recordings"));  // already there
    EXPECT_FALSE(create_private_dirs(dir.path() / "open" / ".." / "open" / "logs" / ""));
    EXPECT_EQ(permission_bits(dir / "open" / "logs"), 0700);

    sorvi::testing::write_file(dir / "file", "x");
    EXPECT_TRUE(create_private_dirs(dir / "file"));
    EXPECT_TRUE(create_private_dirs(dir / "file" / "below"));
}

}  // namespace
