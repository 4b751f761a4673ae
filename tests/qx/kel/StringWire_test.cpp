/*
 * Checks how a wide string is written to and read from its length-prefixed UTF-8 form. One table
 * of texts and their bytes drives the writing and the reading tests, so both directions are held
 * to the same format. The remaining tests cover what happens to a target string that already has
 * contents, and failures: malformed input, no memory, no room. A failed call must leave the cursor
 * where it was, along with the target string or the output bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/DllAlloc.h"
#include "qx/kel/Exception.h"
#include "qx/kel/StringBase.h"

namespace {

using qx::kel::WideString;
namespace ex = qx::kel::exception;
using Bytes = std::vector<std::uint8_t>;

// Uses the range, since one of the table's texts has a zero inside.
std::u16string Text(const WideString& s) { return std::u16string(s.begin(), s.end()); }

// The bytes on the heap with nothing after them, so that a read past the end is a sanitizer report.
struct ExactBytes {
  // Empty input still allocates one byte, but size stays 0, so first() equals last() and the range
  // is empty.
  explicit ExactBytes(const Bytes& b) : size(b.size()), data(new std::uint8_t[b.size() ? b.size() : 1]) {
    if (size) std::memcpy(data.get(), b.data(), size);
  }
  const std::uint8_t* first() const { return data.get(); }
  const std::uint8_t* last() const { return data.get() + size; }
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> data;
};

struct WireCase {
  std::u16string text;
  Bytes wire;  // 32-bit little-endian UTF-8 byte count, then the UTF-8 bytes, no terminator
};

// The prefix counts bytes, not characters: U+00E9 takes 2 and U+20AC takes 3, giving 5. The last
// row shows that a zero is written as the single byte 0x00 and a lone surrogate as an ordinary
// 3-byte form.
const WireCase k_FORMS[] = {
    {u"", {0x00, 0x00, 0x00, 0x00}},
    {u"abc", {0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}},
    {u"\u00E9\u20AC", {0x05, 0x00, 0x00, 0x00, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
    {std::u16string(u"a\0\xD800", 3), {0x05, 0x00, 0x00, 0x00, 0x61, 0x00, 0xED, 0xA0, 0x80}},
};

TEST(StringWire, WritesTheLengthPrefixedUtf8Form) {
  for (const auto& k : k_FORMS) {
    const WideString s(k.text.data(), static_cast<std::uint32_t>(k.text.size()));
    EXPECT_EQ(qx::kel::SerializedSize(s), k.wire.size());
    // Two spare bytes give the writer more room than it needs, so an extra byte would land in the
    // 0xCC fill and be seen.
    Bytes out(k.wire.size() + 2, 0xCC);
    std::uint8_t* cursor = out.data();
    qx::kel::Serialize(s, cursor, out.data() + out.size());
    EXPECT_EQ(cursor, out.data() + k.wire.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + k.wire.size()), k.wire);
    EXPECT_EQ(out[k.wire.size()], 0xCC);  // no terminator
  }
}

TEST(StringWire, AppendsTheFormToASharedBuffer) {
  qx::kel::AutoBuffer buffer;
  buffer.append("XY", 2);
  // A copy taken before the append must keep its two bytes.
  const qx::kel::AutoBuffer shared = buffer;
  qx::kel::SerializeToBuffer(WideString(u"abc"), buffer);
  const Bytes expected = {'X', 'Y', 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63};
  EXPECT_EQ(Bytes(buffer.data(), buffer.data() + buffer.size()), expected);
  EXPECT_EQ(shared.size(), 2u);
}

TEST(StringWire, ReadsTheFormBackAndAdvancesPastIt) {
  for (const auto& k : k_FORMS) {
    Bytes wire = k.wire;
    wire.push_back(0x7E);  // the next field's byte stays unread
    ExactBytes in(wire);
    const std::uint8_t* cursor = in.first();
    // Earlier contents must be replaced entirely, also by the empty text of the first row.
    WideString s(u"previous contents");
    qx::kel::Deserialize(s, cursor, in.last());
    // The cursor stops right before the extra byte, so the prefix and not the end of the input
    // sets the limit.
    EXPECT_EQ(cursor, in.last() - 1);
    EXPECT_EQ(Text(s), k.text);
    EXPECT_EQ(*s.end(), 0);
  }
}

TEST(StringWire, RoundTripOfEveryKindOfCharacter) {
  std::u16string all;
  // Steps through 0 to 0xFFFF, surrogates included. In ascending order one high surrogate comes
  // directly before a low one; as the reader refuses 4-byte forms, that pair has to be written as
  // two separate 3-byte forms.
  for (std::uint32_t c = 0; c <= 0xFFFF; c += 7) all.push_back(static_cast<char16_t>(c));
  const WideString s(all.data(), static_cast<std::uint32_t>(all.size()));
  Bytes wire(qx::kel::SerializedSize(s));
  std::uint8_t* out = wire.data();
  qx::kel::Serialize(s, out, wire.data() + wire.size());
  ASSERT_EQ(out, wire.data() + wire.size());

  const std::uint8_t* in = wire.data();
  WideString back;
  qx::kel::Deserialize(back, in, wire.data() + wire.size());
  EXPECT_EQ(in, wire.data() + wire.size());
  EXPECT_EQ(Text(back), all);
}

TEST(StringWire, ReadingKeepsTheStorageWhileAtLeastHalfUsed) {
  WideString s(15, u'x');
  const char16_t* storage = s.begin();
  // The prefix 0x0A announces 10 characters, which is at least half of the capacity of 15.
  const Bytes wire = {0x0A, 0, 0, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const std::uint8_t* cursor = wire.data();
  qx::kel::Deserialize(s, cursor, wire.data() + wire.size());
  EXPECT_EQ(s.begin(), storage);
  EXPECT_EQ(s.capacity(), 15u);
  EXPECT_EQ(Text(s), u"0123456789");
}

TEST(StringWire, EveryMalformedInputIsOneDeserializationErrorAndChangesNothing) {
  // In the row cut by the count, all three bytes of a valid form are present but the prefix admits
  // two, so decoding must stop at the prefix. A prefix of 0xFFFFFFFF has to be compared with the
  // bytes left; adding it to a pointer could wrap.
  const struct {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"no bytes", {}},
      {"count cut short", {0x03, 0x00, 0x00}},
      {"count beyond the bytes left", {0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}},
      {"count far beyond", {0xFF, 0xFF, 0xFF, 0xFF, 0x61}},
      {"overlong form", {0x02, 0x00, 0x00, 0x00, 0xC0, 0x80}},
      {"4-byte form", {0x04, 0x00, 0x00, 0x00, 0xF0, 0x90, 0x80, 0x80}},
      {"form cut by the count", {0x02, 0x00, 0x00, 0x00, 0xE2, 0x82, 0xAC}},
      {"stray continuation byte", {0x01, 0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ExactBytes in(k.wire);
    const std::uint8_t* cursor = in.first();
    WideString s(u"kept");
    const char16_t* storage = s.begin();
    EXPECT_THROW(qx::kel::Deserialize(s, cursor, in.last()), ex::DeserializationError);
    // Even where the prefix itself was readable, the cursor goes back to the start, so the caller
    // sees no partial read.
    EXPECT_EQ(cursor, in.first());
    EXPECT_EQ(Text(s), u"kept");
    // The same address shows that the string was not rebuilt with equal text.
    EXPECT_EQ(s.begin(), storage);
  }
}

TEST(StringWire, AFailedAllocationWhileReadingChangesNothing) {
  const Bytes wire = {0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63};
  const std::uint8_t* cursor = wire.data();
  // Three characters are less than half of these 24, so the read needs new storage and runs into
  // the failing allocation.
  WideString s(u"a longer text than three");
  {
    qx::kel::testseam::ScopedAllocFailure failAll(1);
    EXPECT_THROW(qx::kel::Deserialize(s, cursor, wire.data() + wire.size()), std::bad_alloc);
  }
  EXPECT_EQ(cursor, wire.data());
  EXPECT_EQ(Text(s), u"a longer text than three");
}

TEST(StringWire, WritingWithoutRoomRaisesBufferOverflowAndWritesNothing) {
  const WideString s(u"abc");
  // The whole form takes 4 + 3 = 7 bytes. Room for 4 would hold the prefix and 6 is one short, so
  // the total has to be checked before the prefix is written.
  for (std::size_t room : {0, 3, 4, 6}) {
    Bytes out(8, 0xCC);
    std::uint8_t* cursor = out.data();
    EXPECT_THROW(qx::kel::Serialize(s, cursor, out.data() + room), ex::BufferOverflow) << room;
    EXPECT_EQ(cursor, out.data());
    EXPECT_EQ(out, Bytes(8, 0xCC));
  }
  Bytes out(8, 0xCC);
  // The cursor already lies one byte behind the end; the distance of -1 must not be taken for a
  // huge unsigned room.
  std::uint8_t* beyond = out.data() + 5;
  EXPECT_THROW(qx::kel::Serialize(s, beyond, out.data() + 4), ex::BufferOverflow);
  EXPECT_EQ(beyond, out.data() + 5);
}

}  // namespace
