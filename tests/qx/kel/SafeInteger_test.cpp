/*
 * Runs checked 32-bit addition, multiplication and doubling, and checked integer conversions, on
 * values at and just past their limits. A table row pairs a callable with its outcome: a value to
 * return, or the position that the raised exception must carry. One loop runs the rows, and the
 * try block decides which half of the row is compared.
 */
#include "qx/kel/SafeInteger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "qx/kel/NumericCast.h"

namespace qx::kel {
namespace {

struct CheckCase {
  const char* name;
  // Results are widened to uint64_t, so 16-bit and 32-bit operations fit one table.
  std::function<uint64_t()> run;
  bool raises;
  uint64_t result;  // when it does not raise
  int32_t line;     // when it raises
  const char* file;
};

TEST(CheckedArithmeticTest, ThirtyTwoBitBounds) {
  const char* kSafe = "qx/kel/SafeInteger";
  const char* kCast = "qx/kel/NumericCast";
  // 3 x 0x55555556 is 0x100000002; cut to 32 bits it would be 2, a plausible small number, so the
  // overflow has to be detected and not just looked for in the result.
  const CheckCase cases[] = {
      {"add to max", [] { return SafeAdd(0xFFFFFFFEu, 1); }, false, 0xFFFFFFFFu, 0, nullptr},
      {"add past max", [] { return SafeAdd(0xFFFFFFFFu, 1); }, true, 0, 125, kSafe},
      {"add wide operand", [] { return SafeAdd(uint64_t{1} << 32, 0); }, true, 0, 125, kSafe},
      {"multiply to max", [] { return SafeMultiply(0xFFFFFFFFu, 1); }, false, 0xFFFFFFFFu, 0, nullptr},
      {"multiply by zero", [] { return SafeMultiply(0xFFFFFFFFu, 0); }, false, 0, 0, nullptr},
      {"multiply past max", [] { return SafeMultiply(0x80000000u, 2); }, true, 0, 163, kSafe},
      {"multiply 3 x 0x55555556", [] { return SafeMultiply(3, 0x55555556u); }, true, 0, 163, kSafe},
      {"double below bound", [] { return SafeDouble(0x7FFFFFFFu); }, false, 0xFFFFFFFEu, 0, nullptr},
      {"double at bound", [] { return SafeDouble(0x80000000u); }, true, 0, 194, kSafe},
      {"u32 to u16 max", [] { return NumericCast<uint16_t>(uint32_t{0xFFFF}); }, false, 0xFFFF, 0, nullptr},
      {"u32 to u16 past", [] { return NumericCast<uint16_t>(uint32_t{0x10000}); }, true, 0, 67, kCast},
      {"int -1 to unsigned", [] { return NumericCast<uint32_t>(-1); }, true, 0, 92, kCast},
      {"int64 -1 to unsigned", [] { return NumericCast<uint64_t>(int64_t{-1}); }, true, 0, 112, kCast},
      {"int 0 to unsigned", [] { return NumericCast<uint32_t>(0); }, false, 0, 0, nullptr},
      {"int max to unsigned", [] { return NumericCast<uint32_t>(0x7FFFFFFF); }, false, 0x7FFFFFFF, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const uint64_t r = c.run();
      // Reached when the call returned, so a row that should have raised fails here.
      EXPECT_FALSE(c.raises);
      EXPECT_EQ(r, c.result);
    } catch (const exception::OutOfRange& e) {
      // A row meant to return fails here, and its null file cannot match either.
      EXPECT_TRUE(c.raises);
      EXPECT_EQ(e.getLine(), c.line);
      EXPECT_STREQ(e.getFile(), c.file);
      // The literal is above INT32_MAX and therefore unsigned; the cast gives it the signed type
      // of the error code.
      EXPECT_EQ(e.getErrorCode(), static_cast<int32_t>(0x8ABC7007u));
    }
  }
}

}  // namespace
}  // namespace qx::kel
