/*
 * Checks that an opener program that cannot be started gives an error with its name and the
 * system's reason.
 */
#include "platform/opener.hpp"

#include <gtest/gtest.h>

namespace sorvi::platform {
namespace {

TEST(XdgOpener, AMissingOpenerIsNamedInTheError) {
    XdgOpener opener("sorvi-no-such-opener");
    auto opened = opener.open_path("/tmp");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "sorvi-no-such-opener could not be started: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace sorvi::platform
