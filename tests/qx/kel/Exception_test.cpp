#include "qx/kel/Exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "qx/kel/ResultCodes.h"

namespace qx::kel::exception {
namespace {

struct FamilyCase {
  const char* name;
  std::function<void()> raise;
  int32_t code;
  const char* text;
};

TEST(ExceptionTest, EveryClassAnswersItsCodeAndText) {
  const FamilyCase cases[] = {
      {"Exception", [] { throw Exception(); }, -1, "unspecified exception"},
      {"OutOfRange", [] { throw OutOfRange(); }, static_cast<int32_t>(0x8ABC7007u), "Out of range"},
      {"OutOfRange2", [] { throw OutOfRange2("String offset out of range"); }, static_cast<int32_t>(0x8ABC7007u),
       "Out of range: String offset out of range"},
      {"ObjectAlreadyExists", [] { throw ObjectAlreadyExists(); }, static_cast<int32_t>(0x8ABC7009u),
       "Object already exists"},
      {"InvalidArgument", [] { throw InvalidArgument(); }, static_cast<int32_t>(0x8ABC700Fu), "Invalid argument(s)"},
      {"DeserializationError", [] { throw DeserializationError(); }, static_cast<int32_t>(0x8ABC7014u),
       "Failed to deserialize"},
      {"BufferOverflow", [] { throw BufferOverflow(); }, static_cast<int32_t>(0x8ABC7017u), "Buffer overflowed"},
      {"AccessDenied", [] { throw AccessDenied("/c/qx-rt/system"); }, static_cast<int32_t>(0x8ABC7019u),
       "Access denied: /c/qx-rt/system"},
      {"FileAlreadyExists", [] { throw FileAlreadyExists(); }, static_cast<int32_t>(0x8ABC701Bu),
       "File already exists"},
      {"InvalidLocale", [] { throw InvalidLocale(); }, static_cast<int32_t>(0x8ABC7024u), "Invalid locale"},
      {"InvalidSequence", [] { throw InvalidSequence(); }, static_cast<int32_t>(0x8ABC7030u),
       "Invalid UTF8 encoding sequence"},
      {"BadGuidString", [] { throw BadGuidString(); }, static_cast<int32_t>(0x8ABC7032u),
       "Badly formatted Guid string."},
      {"UnableToConvert", [] { throw UnableToConvert(); }, static_cast<int32_t>(0x8ABC7034u), "Unable to convert."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {  // every member is caught through the root
      EXPECT_EQ(e.getErrorCode(), c.code);
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(e.getLine(), 0);
      EXPECT_EQ(e.getFile(), nullptr);
    }
  }
}

TEST(ExceptionTest, OutOfRange2IsCaughtAsOutOfRangeAndSurvivesCopies) {
  try {
    throw OutOfRange2("String offset out of range");
  } catch (const OutOfRange& e) {
    const OutOfRange2 copy = dynamic_cast<const OutOfRange2&>(e);
    EXPECT_STREQ(copy.what(), "Out of range: String offset out of range");
  }
}

TEST(ExceptionTest, RaisingWithALocationRecordsTheRaisingPlace) {
  constexpr Location kWhere{"qx/kel/StringBase", 1381};
  try {
    Raise(OutOfRange2("String offset out of range"), kWhere);
  } catch (const Exception& e) {
    EXPECT_EQ(e.getLine(), 1381);
    EXPECT_STREQ(e.getFile(), "qx/kel/StringBase");
    EXPECT_STREQ(e.what(), "Out of range: String offset out of range");  // the copy keeps its message
  }
}

TEST(ResultCodesTest, CaughtExceptionsBecomeFailureCodes) {
  EXPECT_EQ(ResultFromException(Exception()), -1);
  EXPECT_EQ(ResultFromException(BufferOverflow()), static_cast<int32_t>(0x8ABC7017u));
  EXPECT_EQ(ResultFromErrorCode(0), E_FAIL);
  EXPECT_EQ(ResultFromErrorCode(42), E_FAIL);
  EXPECT_EQ(ResultFromErrorCode(E_ABORT), E_ABORT);
  EXPECT_TRUE(Failed(E_INVALIDARG));
  EXPECT_TRUE(Failed(KV_E_CLOSED));
  EXPECT_FALSE(Failed(S_OK));
}

}  // namespace
}  // namespace qx::kel::exception
