#include "qx/kel/osdep/OSException.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "qx/kel/ResultCodes.h"

namespace qx::kel::osdep {
namespace {

TEST(OSExceptionTest, PosixErrorMapsTheErrorNumber) {
  struct Case {
    int32_t number;
    int32_t code;
  };
  const Case cases[] = {{0, 0}, {ENOENT, 7}, {EACCES, 42}, {EINVAL, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const PosixError e("call failed", c.number);
    EXPECT_EQ(e.getErrorCode(), c.code);
    EXPECT_EQ(e.whatcode(), c.number);
    EXPECT_STREQ(e.what(), "call failed");
  }
  const OSException base("plain", 2);
  EXPECT_EQ(base.getErrorCode(), 42);
  EXPECT_EQ(base.whatcode(), 2);
}

TEST(OSExceptionTest, PosixErrorWithoutArgumentsTakesErrno) {
  errno = ENOENT;
  const PosixError e;
  EXPECT_EQ(e.whatcode(), ENOENT);
  EXPECT_EQ(e.getErrorCode(), 7);
  EXPECT_STREQ(e.what(), std::strerror(ENOENT));
}

TEST(OSExceptionTest, ResultCodesOfThePlatformBranchAreFailures) {
  // A platform error number of 0 must not read as success once it becomes a result code.
  EXPECT_EQ(ResultFromException(PosixError("x", 0)), E_FAIL);
  EXPECT_EQ(ResultFromException(PosixError("x", ENOENT)), E_FAIL);
  const NotResolvedException nr;
  EXPECT_EQ(ResultFromException(nr), -1);
  EXPECT_STREQ(nr.what(), "Not able to resolve the network name or address");
}

}  // namespace
}  // namespace qx::kel::osdep
