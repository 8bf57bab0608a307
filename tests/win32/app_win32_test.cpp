// Image files on Windows: a directory named as an image cannot be opened as
// a file at all, so the image fails at the open, before anything is sent
// (on Linux it opens and fails at the first read, a case of app_flash_test).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "app.h"
#include "testutil.h"

namespace {

TEST(AppWin32, DirectoryAsImageFailsAtTheOpen)
{
    kvtest::TempDir dir;
    kvtest::ScriptedLink link;
    appDefaults(&appParams);
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], dir.path.c_str(), 1496, 0, 0), -1);
    int err = errno;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR reading " + dir.path + ": ");
    EXPECT_NE(err, 0) << "the failure line needs a cause";
    EXPECT_TRUE(link.sent.empty());
}

} // namespace
