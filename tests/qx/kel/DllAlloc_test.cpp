#include "qx/kel/DllAlloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace qx::kel {
namespace {

TEST(DllAllocTest, FailuresAsSpecifiedByEachFunction) {
  testseam::ScopedAllocFailure fail(64);
  EXPECT_EQ(DllMalloc(64), nullptr);
  EXPECT_THROW(DllAlloc(64), std::bad_alloc);

  void* block = DllAlloc(8);  // below the failing size
  std::memcpy(block, "abcdefg", 8);
  EXPECT_EQ(DllRealloc(block, 100), nullptr);
  EXPECT_STREQ(static_cast<char*>(block), "abcdefg");  // still valid
  EXPECT_THROW(DllReallocChecked(block, 100), std::bad_alloc);
  EXPECT_STREQ(static_cast<char*>(block), "abcdefg");
  EXPECT_EQ(fail.failures(), 4u);

  // A request for 0 bytes frees the block and is no failure.
  EXPECT_EQ(DllReallocChecked(block, 0), nullptr);
  DllFree(nullptr);
}

TEST(DllAllocTest, ZeroByteAllocationIsABlock) {
  void* p = DllAlloc(0);
  EXPECT_NE(p, nullptr);
  void* q = DllReallocChecked(p, 16);
  EXPECT_NE(q, nullptr);
  DllFree(q);
}

TEST(DllAllocTest, SeamSkipsTheFirstAllocations) {
  testseam::ScopedAllocFailure fail(0, 1);
  void* first = DllMalloc(4);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(DllMalloc(4), nullptr);
  DllFree(first);
}

}  // namespace
}  // namespace qx::kel
