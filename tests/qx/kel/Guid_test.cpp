#include "qx/kel/Guid.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "qx/kel/SerializeToBuffer.h"
#include "qx/kel/StringBase.h"

namespace qx::kel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Wire(const Guid& g) {
  std::array<uint8_t, 16> out{};
  uint8_t* cursor = out.data();
  g.serialize(cursor, out.data() + out.size());
  EXPECT_EQ(cursor, out.data() + 16);
  return Bytes(out.begin(), out.end());
}

std::u16string Text(const Guid& g) {
  char16_t out[39];
  g.toText(out);
  return out;
}

// Text forms, their fields as wire bytes, and the canonical text written back.
struct TextCase {
  const char16_t* text;
  Bytes wire;
  const char16_t* canonical;
};

TEST(GuidTest, TextAndWireForms) {
  const TextCase cases[] = {
      {u"{001AEE60-84B6-11d2-BB4D-0000C0E58BBE}",
       {0x60, 0xEE, 0x1A, 0x00, 0xB6, 0x84, 0xD2, 0x11, 0xBB, 0x4D, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE},
       u"{001AEE60-84B6-11D2-BB4D-0000C0E58BBE}"},
      {u"{bf314ce1-453f-11d3-bce2-0000c0e58bbe}",
       {0xE1, 0x4C, 0x31, 0xBF, 0x3F, 0x45, 0xD3, 0x11, 0xBC, 0xE2, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE},
       u"{BF314CE1-453F-11D3-BCE2-0000C0E58BBE}"},
      {u"{00000000-0000-0000-0000-000000000000}", Bytes(16, 0), u"{00000000-0000-0000-0000-000000000000}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.canonical, c.canonical + 38));
    const Guid g(c.text);
    EXPECT_EQ(Wire(g), c.wire);
    EXPECT_EQ(Text(g), c.canonical);
    Guid back;
    const uint8_t* in = c.wire.data();
    back.deserialize(in, c.wire.data() + 16);
    EXPECT_EQ(back, g);
    EXPECT_EQ(in, c.wire.data() + 16);
  }
  const Guid everyone(u"{001AEE60-84B6-11d2-BB4D-0000C0E58BBE}");
  EXPECT_EQ(everyone.Data1, 0x001AEE60u);
  EXPECT_EQ(everyone.Data2, 0x84B6u);
  EXPECT_EQ(everyone.Data3, 0x11D2u);
  EXPECT_EQ(everyone.Data4[0], 0xBB);
  EXPECT_EQ(everyone.Data4[7], 0xBE);
}

TEST(GuidTest, MalformedTextIsRefused) {
  struct Case {
    const char* name;
    std::u16string text;
    int32_t line;
  };
  const Case cases[] = {
      {"no braces", u"001AEE60-84B6-11d2-BB4D-0000C0E58BBE", 224},
      {"empty", u"", 224},
      {"one too long", u"{001AEE60-84B6-11d2-BB4D-0000C0E58BBE}0", 224},
      {"G in a digit", u"{001AEE60-84B6-11d2-BB4D-0000C0E58BBG}", 247},
      {"no opening brace", u"(001AEE60-84B6-11d2-BB4D-0000C0E58BBE}", 247},
      {"no closing brace", u"{001AEE60-84B6-11d2-BB4D-0000C0E58BBE)", 247},
      {"separator moved", u"{001AEE6-084B6-11d2-BB4D-0000C0E58BBE}", 247},
      {"no separator in Data4", u"{001AEE60-84B6-11d2-BB4D00000C0E58BBE}", 247},
      {"0 inside", std::u16string(u"{001AEE60-84B6-11d2-\0B4D-0000C0E58BBE}", 38), 247},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guid g(u"{BF314CE2-453F-11d3-BCE2-0000C0E58BBE}");
    const Guid before = g;
    try {
      g = Guid(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const exception::BadGuidString& e) {
      EXPECT_EQ(e.getLine(), c.line);
      EXPECT_STREQ(e.getFile(), "qx/kel/Guid");
      EXPECT_EQ(e.getErrorCode(), static_cast<int32_t>(0x8ABC7032u));
    }
    EXPECT_EQ(g, before);
  }
  EXPECT_THROW(Guid(static_cast<const char16_t*>(nullptr)), exception::BadGuidString);
}

TEST(GuidTest, ParsesFromAWideString) {
  const StringBase<char16_t, char, char16_t> text(u"{BF314CE2-453F-11d3-BCE2-0000C0E58BBE}");
  EXPECT_EQ(Text(Guid(text)), u"{BF314CE2-453F-11D3-BCE2-0000C0E58BBE}");
  const StringBase<char16_t, char, char16_t> shortText(u"{BF314CE2-453F-11d3-BCE2-0000C0E58BB}");
  EXPECT_THROW(Guid{shortText}, exception::BadGuidString);
}

TEST(GuidTest, DefaultIsNotTheEmptyIdentifier) {
  const Guid g;
  EXPECT_EQ(Text(g), u"{5DCB1616-8ADE-4496-8D70-895D84034A17}");
  EXPECT_NE(g, Guid(u"{00000000-0000-0000-0000-000000000000}"));
}

TEST(GuidTest, OrdersFieldByField) {
  // Pairs in ascending order; several differ only in a low byte of a wide field, where a
  // comparison of the stored bytes on a little-endian machine would order them the other way.
  const std::pair<const char16_t*, const char16_t*> ascending[] = {
      {u"{00000001-0000-0000-0000-000000000000}", u"{00000100-0000-0000-0000-000000000000}"},
      {u"{000000FF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}", u"{00000100-0000-0000-0000-000000000000}"},
      {u"{00000000-0001-0000-0000-000000000000}", u"{00000000-0100-0000-0000-000000000000}"},
      {u"{00000000-0000-00FF-0000-000000000000}", u"{00000000-0000-0100-0000-000000000000}"},
      {u"{00000000-0000-0000-00FF-000000000000}", u"{00000000-0000-0000-0100-000000000000}"},
      {u"{00000000-0000-0000-0000-0000000000FE}", u"{00000000-0000-0000-0000-0000000000FF}"},
  };
  for (const auto& [lo, hi] : ascending) {
    SCOPED_TRACE(std::string(hi, hi + 38));
    EXPECT_TRUE(Guid(lo) < Guid(hi));
    EXPECT_FALSE(Guid(hi) < Guid(lo));
    EXPECT_FALSE(Guid(lo) < Guid(lo));
  }
}

TEST(GuidTest, ShortCursorsTouchNothing) {
  std::array<uint8_t, 16> buf{};
  buf.fill(0x5A);
  uint8_t* w = buf.data();
  EXPECT_THROW(Guid().serialize(w, buf.data() + 15), exception::BufferOverflow);
  EXPECT_EQ(w, buf.data());
  EXPECT_EQ(buf[0], 0x5A);

  Guid g(u"{001AEE60-84B6-11d2-BB4D-0000C0E58BBE}");
  const Guid before = g;
  const uint8_t* r = buf.data();
  EXPECT_THROW(g.deserialize(r, buf.data() + 15), exception::DeserializationError);
  EXPECT_EQ(r, buf.data());
  EXPECT_EQ(g, before);
}

TEST(GuidTest, SerializeToBufferAppendsTheWireForm) {
  AutoBuffer buf;
  buf.append("\x07", 1);
  SerializeToBuffer(Guid(u"{001AEE60-84B6-11d2-BB4D-0000C0E58BBE}"), buf);
  const Bytes expect = {0x07, 0x60, 0xEE, 0x1A, 0x00, 0xB6, 0x84, 0xD2, 0x11,
                        0xBB, 0x4D, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE};
  EXPECT_EQ(Bytes(buf.data(), buf.data() + buf.size()), expect);
}

TEST(GuidTest, InterfaceIdentifiersCompareFieldByField) {
  constexpr _GUID a = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  _GUID b = a;
  EXPECT_TRUE(a == b);
  b.Data4[7] = 0x47;
  EXPECT_FALSE(a == b);
  b = a;
  b.Data3 = 1;
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace qx::kel
