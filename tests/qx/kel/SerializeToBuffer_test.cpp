/*
 * Checks integer serialisation through a moving cursor, and the appending of whole objects to an
 * AutoBuffer. The integer helpers run the same steps for the 16-, 32- and 64-bit types, first with
 * exactly enough room and then with too little. The buffer tests use a small object that can
 * misstate its size or fail midway. Throughout, a failure must leave the cursor, the output value
 * and the buffer, including copies that share its storage, as they were.
 */
#include "qx/kel/SerializeToBuffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "qx/kel/DllAlloc.h"

namespace qx::kel {
namespace {

using Bytes = std::vector<uint8_t>;

// A value and its serialised bytes, least significant first.
struct WireCase {
  const char* name;
  uint64_t value;
  // Selects the integer type in the test's switch; it has to equal bytes.size(), as the helper
  // reads sizeof(T) bytes from the row.
  uint32_t width;
  Bytes bytes;
};

const WireCase kWire[] = {
    {"u16", 0x1234, 2, {0x34, 0x12}},
    {"u32", 0x12345678, 4, {0x78, 0x56, 0x34, 0x12}},
    {"u32 high bit", 0x80000001u, 4, {0x01, 0x00, 0x00, 0x80}},
    {"u64", 0x0102030405060708ull, 8, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
};

template <class T>
void RoundTrip(const WireCase& c) {
  std::array<uint8_t, 8> out{};
  uint8_t* cursor = out.data();
  // The end is set exactly sizeof(T) bytes on, so a bounds check that is off by one would raise
  // here.
  Serialize<T>(static_cast<T>(c.value), cursor, out.data() + sizeof(T));
  EXPECT_EQ(cursor, out.data() + sizeof(T));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + sizeof(T)), c.bytes);

  T back = 0;
  // Reading starts from the table's bytes and not from the ones just written, so matching mistakes
  // in writer and reader cannot cancel out.
  const uint8_t* in = c.bytes.data();
  DeserializeFromBuffer(back, in, c.bytes.data() + c.bytes.size());
  EXPECT_EQ(back, static_cast<T>(c.value));
  EXPECT_EQ(in, c.bytes.data() + c.bytes.size());
  EXPECT_EQ(FromLittleEndian<T>(c.bytes.data()), static_cast<T>(c.value));
}

TEST(SerializeTest, IntegersAreLittleEndian) {
  for (const auto& c : kWire) {
    SCOPED_TRACE(c.name);
    switch (c.width) {
      case 2: RoundTrip<uint16_t>(c); break;
      case 4: RoundTrip<uint32_t>(c); break;
      default: RoundTrip<uint64_t>(c); break;
    }
  }
}

template <class T>
void Shortage(uint8_t* base, uint8_t* cursorAt, uint8_t* end) {
  // A snapshot of 16 bytes; base must point to at least that many.
  const Bytes before(base, base + 16);
  uint8_t* w = cursorAt;
  // All bits set differs from the 0xAA fill, so a partial write would show in the comparison
  // below.
  EXPECT_THROW(Serialize<T>(static_cast<T>(-1), w, end), exception::BufferOverflow);
  EXPECT_EQ(w, cursorAt);
  EXPECT_EQ(Bytes(base, base + 16), before);

  // A value that must survive the failed read; an output cleared before the bounds check would be
  // caught.
  T out = 42;
  const uint8_t* r = cursorAt;
  try {
    DeserializeFromBuffer(out, r, end);
    ADD_FAILURE() << "no raise";
  } catch (const exception::DeserializationError& e) {
    EXPECT_EQ(e.getLine(), 0);  // raised without a location
    EXPECT_EQ(e.getFile(), nullptr);
  }
  EXPECT_EQ(r, cursorAt);
  EXPECT_EQ(out, T{42});
}

TEST(SerializeTest, ShortageTouchesNothing) {
  std::array<uint8_t, 16> buf{};
  buf.fill(0xAA);
  uint8_t* b = buf.data();
  struct Case {
    const char* name;
    uint32_t cursor;
    uint32_t end;
  };
  for (const Case& c : {Case{"one short", 0, 0}, Case{"at end", 5, 5}, Case{"beyond end", 9, 4}}) {
    SCOPED_TRACE(c.name);
    // An end of 0 stands for one byte less than the type needs: cursor + 1 for 2 bytes, + 3 for 4
    // and + 7 for 8. In the row with cursor 9 and end 4 the distance is -5, which taken as
    // unsigned would look like ample room.
    Shortage<uint16_t>(b, b + c.cursor, b + (c.end == 0 ? c.cursor + 1 : c.end));
    Shortage<uint32_t>(b, b + c.cursor, b + (c.end == 0 ? c.cursor + 3 : c.end));
    Shortage<uint64_t>(b, b + c.cursor, b + (c.end == 0 ? c.cursor + 7 : c.end));
  }
  const uint8_t* r = b + 2;
  uint8_t raw[4];
  // Three bytes lie between b + 2 and b + 5, one less than asked for.
  EXPECT_THROW(DeserializeBytes(raw, 4, r, b + 5), exception::DeserializationError);
  EXPECT_EQ(r, b + 2);
}

// Writes its marker bytes, or fails half way when asked to.
struct Record {
  // Stated independently of what serialize writes; 4 matches its two 16-bit values.
  uint32_t size = 4;
  bool failHalfWay = false;
  uint32_t serializedSize() const { return size; }
  void serialize(uint8_t*& cursor, const uint8_t* end) const {
    Serialize<uint16_t>(0xBBAA, cursor, end);
    // Thrown after two bytes are already written, so the caller has a partial append to undo.
    if (failHalfWay) throw exception::BufferOverflow();
    Serialize<uint16_t>(0xDDCC, cursor, end);
  }
};

Bytes Contents(const AutoBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

TEST(SerializeToBufferTest, AppendsBehindTheOldEnd) {
  AutoBuffer buf;
  // One byte in front makes the append start at offset 1; writing from the buffer's beginning
  // would be noticed.
  buf.append("\x01", 1);
  SerializeToBuffer(Record{}, buf);
  EXPECT_EQ(Contents(buf), (Bytes{0x01, 0xAA, 0xBB, 0xCC, 0xDD}));
}

TEST(SerializeToBufferTest, AFailureLeavesTheBufferAsItWas) {
  AutoBuffer buf;
  buf.append("\x01\x02", 2);
  // This copy is checked after the failures too: a write into shared storage would change both
  // buffers.
  AutoBuffer other(buf);
  const Bytes before = Contents(buf);

  Record halfway;
  halfway.failHalfWay = true;
  EXPECT_THROW(SerializeToBuffer(halfway, buf), exception::BufferOverflow);
  EXPECT_EQ(Contents(buf), before);
  EXPECT_EQ(Contents(other), before);

  Record huge;
  // The sum is 0x100000001, which would wrap to 1 and pass for a tiny buffer.
  huge.size = 0xFFFFFFFFu;  // 2 + size passes 32 bits
  try {
    SerializeToBuffer(huge, buf);
    ADD_FAILURE() << "no raise";
  } catch (const exception::BufferOverflow& e) {
    EXPECT_EQ(e.getLine(), 51);
    EXPECT_STREQ(e.getFile(), "qx/kel/SerializeToBuffer");
  }
  EXPECT_EQ(Contents(buf), before);

  {
    testseam::ScopedAllocFailure fail;
    AutoBuffer tight;
    EXPECT_THROW(SerializeToBuffer(Record{}, tight), std::bad_alloc);
    EXPECT_EQ(tight.size(), 0u);
    // Copying succeeds although allocations are failing, so the copy itself needs no new block;
    // the append is the step that does.
    AutoBuffer third(other);
    EXPECT_THROW(SerializeToBuffer(Record{}, third), std::bad_alloc);  // shared: the private copy fails
    EXPECT_EQ(Contents(third), before);
  }
  EXPECT_EQ(Contents(other), before);
}

}  // namespace
}  // namespace qx::kel
