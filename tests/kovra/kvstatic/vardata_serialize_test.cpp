// Reading variant values from their serialised form: byte tables of every kind, every prefix of
// them, counts beyond the data and hostile nesting.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kovra/kvstatic/vardata.h"
#include "platform/guts_seam.h"
#include "qx/kel/Exception.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Fixed = nQXSS100::tFixedPoint128<64u, true>;
using qx::kel::exception::DeserializationError;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A count of 0 gives no bytes, which chain relies on for a single level.
Bytes repeat(Bytes const& b, size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// T sets how many bytes are written. The tables pass uint64_t even for 32-bit words, so the upper
// half of the value is zeroed as well.
template <class T>
VarData scalar(uint32_t type, T t) {
  VarData v;
  v.type = type;
  std::memcpy(v.value, &t, sizeof t);
  return v;
}

VarData boolean(bool b) {
  VarData v;
  v.SetBool(b);
  return v;
}

VarData number(double d) {
  VarData v;
  v.SetDouble(d);
  return v;
}

VarData flex(VarData inner) {
  // The new envelope's pointer is stored directly in the value, which from then on owns it.
  // Releasing g here as well would drop a reference that v still counts on.
  IVarDataGuts* const g = NewVarDataFlexDataFromVarData(&inner);
  VarData v;
  v.type = VAR_FLEXDATA;
  std::memcpy(v.value, &g, sizeof g);
  return v;
}

// Reads from an allocation of exactly the input's size, so that AddressSanitizer catches any
// read past the end.
struct Read {
  // False means that DeserializationError was thrown; used is then 0 and value is the output as
  // the failed call left it.
  bool ok;
  size_t used;
  VarData value;
};
// Only DeserializationError counts as a refusal. Another exception, such as a failed allocation
// caused by a huge count, escapes and fails the test.
Read read(Bytes const& in, bool compact) {
  std::unique_ptr<uint8_t[]> const copy(new uint8_t[in.size()]);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes. The zero-length allocation still yields a valid pointer for the cursor.
  if (!in.empty()) std::memcpy(copy.get(), in.data(), in.size());
  const uint8_t* cursor = copy.get();
  // The output starts as text so that it has a payload to lose. The copy shares that payload and
  // keeps it alive, so its address cannot be freed and reused, and equal pointers after a failure
  // really mean that nothing was replaced.
  VarData out(u"untouched");
  VarData const before(out);
  try {
    VarData::Deserialize(out, cursor, copy.get() + in.size(), compact);
    return {true, static_cast<size_t>(cursor - copy.get()), out};
  } catch (const DeserializationError&) {
    EXPECT_EQ(cursor, copy.get()) << "cursor moved on failure";
    EXPECT_EQ(out.GetPayload(), before.GetPayload()) << "out changed on failure";
    return {false, 0, out};
  }
}

// Bytes written from the serialised form, and the values they must read as.
struct Case {
  const char* name;
  bool compact;
  Bytes bytes;
  VarData expect;
  uint32_t type;  // the whole type word that must be kept
};

// The byte tables are little-endian and begin with a four-byte type word. Text, raw data,
// dictionaries and vectors follow it with a four-byte count: bytes for narrow text, two-byte units
// for wide text, entries or elements for containers. A cell has two 16-bit numbers in place of a
// count, then its value.
std::vector<Case> wellFormed() {
  // The arguments run from the most significant 32-bit word to the least: 100 is the integer part
  // and 0x80000000 / 2^32 is the half. The serialised form runs the other way, so the abstime and
  // timevalue rows start with the zero low word, then 0x80000000, then 100.
  Fixed const t(0u, 100u, 0x80000000u, 0u);  // 100.5 seconds
  VarData dict(VarData::k_DICTIONARY);
  dict.SetEntry(VarData("k"), number(2.0));
  VarData vec;
  vec.SetElement(0, boolean(true));
  vec.SetElement(1, scalar<uint64_t>(VAR_NULL, 0));
  // Three containers deep: a dictionary maps 1.0 to a vector whose one element is a cell holding
  // wide text. It matches the last row, where each inner value follows its holder without padding.
  VarData nested(VarData::k_DICTIONARY);
  VarData inner;
  inner.SetElement(0, VarData(7, 8, VarData(u"z")));
  nested.SetEntry(number(1.0), inner);
  // Twelve bytes: type word 3, then the bits 0x4000000000000000, which are 2.0. Flexible data
  // holding it therefore declares a count of 12.
  const Bytes dbl2 = {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x40};
  // Bits above the kind are kept for a double, as in 0x00080003, but dropped for text, where
  // 0x00081005 reads as 0x1005. A block3d carries no value: its three sizes are multiplied, 2 * 3
  // * 4 = 24, that many bytes are skipped and null is returned. One size of 0 makes the product 0,
  // however large the others are.
  return {
      {"bool any non-zero byte", true, {0x02, 0, 0, 0, 0x07}, boolean(true), VAR_BOOL},
      {"bool false full", false, {0x02, 0, 0, 0, 0x00}, boolean(false), VAR_BOOL},
      {"empty full", false, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, VarData(), VAR_EMPTY},
      {"empty compact", true, {0, 0, 0, 0}, VarData(), VAR_EMPTY},
      {"null compact", true, {0x01, 0, 0, 0}, scalar<uint64_t>(VAR_NULL, 0), VAR_NULL},
      {"novalue8 full", false, {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       scalar<uint64_t>(VAR_NOVALUE8, 0), VAR_NOVALUE8},
      {"novalue11 compact", true, {0x0B, 0, 0, 0}, scalar<uint64_t>(VAR_NOVALUE11, 0),
       VAR_NOVALUE11},
      {"double 1.5", true, {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, number(1.5), VAR_DOUBLE},
      {"double keeps display bits", false, {0x03, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0xBF},
       number(-1.5), 0x00080003u},
      {"nanoseconds", false, {0x04, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0, 0x80},
       scalar<uint64_t>(VAR_NANOSECONDS, 0x8000000000000201ull), VAR_NANOSECONDS},
      {"uint64", true, {0x11, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
       scalar<uint64_t>(VAR_UINT64, 0x0807060504030201ull), VAR_UINT64},
      {"word32 full", false, {0x0D, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0xDD},
       scalar<uint64_t>(VAR_WORD32, 0x12345678u), VAR_WORD32},
      {"word32 compact", true, {0x0D, 0, 0, 0, 0x78, 0x56, 0x34, 0x12},
       scalar<uint64_t>(VAR_WORD32, 0x12345678u), VAR_WORD32},
      {"ansi", true, {0x05, 0x10, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}, VarData("abc"), VAR_ANSI},
      {"ansi drops high bits", true, {0x05, 0x10, 0x08, 0, 1, 0, 0, 0, 'q'}, VarData("q"),
       VAR_ANSI},
      {"ansi empty", false, {0x05, 0x10, 0, 0, 0, 0, 0, 0}, VarData(""), VAR_ANSI},
      {"unicode", false, {0x06, 0x10, 0, 0, 2, 0, 0, 0, 0x41, 0x00, 0xAC, 0x20}, VarData(u"A\u20AC"),
       VAR_UNICODE},
      {"raw", false, {0x09, 0x10, 0, 0, 2, 0, 0, 0, 0x00, 0xFF},
       VarData(static_cast<const void*>("\0\xFF"), 2), VAR_RAW},
      {"cell", true, {0x0A, 0x10, 0, 0, 0x01, 0x00, 0x02, 0x00, 0x02, 0, 0, 0, 0x01},
       VarData(1, 2, boolean(true)), VAR_CELL},
      {"dictionary", false,
       cat({{0x0C, 0x10, 0, 0, 1, 0, 0, 0}, {0x05, 0x10, 0, 0, 1, 0, 0, 0, 'k'}, dbl2}), dict,
       VAR_DICTIONARY},
      {"block3d skipped", false, cat({{0x0E, 0x10, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0},
                                      Bytes(24, 0x5A)}),
       scalar<uint64_t>(VAR_NULL, 0), VAR_NULL},
      {"block3d empty", true, {0x0E, 0x10, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 9, 0, 0, 0},
       scalar<uint64_t>(VAR_NULL, 0), VAR_NULL},
      {"abstime", false,
       {0x0F, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 100, 0, 0, 0, 0, 0, 0, 0},
       VarData(qx::kel::AbsTime(t)), VAR_ABSTIME},
      {"timevalue", true,
       {0x10, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 100, 0, 0, 0, 0, 0, 0, 0}, VarData(t),
       VAR_TIMEVALUE},
      {"flexdata", true, cat({{0x13, 0x10, 0, 0, 12, 0, 0, 0}, dbl2}), flex(number(2.0)),
       VAR_FLEXDATA},
      {"vector", true, {0x07, 0x30, 0, 0, 2, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0x01, 0, 0, 0}, vec,
       VAR_VECTOR},
      {"vector of none", false, {0x07, 0x30, 0, 0, 0, 0, 0, 0}, scalar<uint64_t>(VAR_VECTOR, 0),
       VAR_VECTOR},
      {"nested", true,
       cat({{0x0C, 0x10, 0, 0, 1, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
            {0x07, 0x30, 0, 0, 1, 0, 0, 0, 0x0A, 0x10, 0, 0, 7, 0, 8, 0},
            {0x06, 0x10, 0, 0, 1, 0, 0, 0, 'z', 0}}),
       nested, VAR_DICTIONARY},
  };
}

TEST(VarDataRead, EveryKindReadsAsItsValueAndUsesExactlyItsBytes) {
  for (auto const& c : wellFormed()) {
    Bytes trailing = c.bytes;
    trailing.push_back(0xEE);  // the next value's byte: never read
    Read const r = read(trailing, c.compact);
    // Stops at the first refusal, since the checks below would otherwise be judging the untouched
    // text.
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.used, c.bytes.size()) << c.name;
    EXPECT_EQ(r.value.type, c.type) << c.name;
    EXPECT_EQ(r.value.Compare(c.expect), 0) << c.name;
    EXPECT_EQ(r.value.Count(), c.expect.Count()) << c.name;
    // Compare and Count need not tell a null payload from an empty one, so this is checked apart.
    // A vector of no elements must come back with no payload, as its expected value has none.
    EXPECT_EQ(r.value.GetPayload() != nullptr, c.expect.GetPayload() != nullptr) << c.name;
  }
}

TEST(VarDataRead, TheFormsDifferOnlyInValuelessKindsAndWords) {
  // A compact word is 8 bytes and a full one 12; a full empty value read compactly leaves its
  // 8 unused bytes behind.
  Bytes const word = {0x0D, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read(word, true).used, 8u);
  EXPECT_EQ(read(word, false).used, 12u);
  Bytes const empty = {0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(read(empty, true).used, 4u);
  EXPECT_EQ(read(empty, false).used, 12u);
  // Nested values follow the caller's form; the value inside flexible data is always full.
  Bytes const cell = {0x0A, 0x10, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0};
  EXPECT_TRUE(read(cell, true).ok);
  // After the cell's eight bytes, four remain. That is a whole null in the compact form, but the
  // full form wants eight more.
  EXPECT_FALSE(read(cell, false).ok);
  Bytes const flexCompact = {0x13, 0x10, 0, 0, 4, 0, 0, 0, 0x01, 0, 0, 0};
  // The envelope declares four bytes and has them, yet it is refused even when the caller reads
  // compactly, because a full null takes twelve.
  EXPECT_FALSE(read(flexCompact, true).ok);
}

TEST(VarDataRead, EveryPrefixOfAValidValueFailsCleanly) {
  int32_t const live = vdguts::seam::LiveObjects();
  for (auto const& c : wellFormed()) {
    // Starts with no input at all and stops one byte short of the whole value, which would
    // succeed. Cuts inside nested rows leave containers half built, and the live count afterwards
    // shows that those were released.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      Bytes const prefix(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(read(prefix, c.compact).ok) << c.name << " cut to " << n;
    }
  }
  EXPECT_EQ(vdguts::seam::LiveObjects(), live);
}

TEST(VarDataRead, MalformedKindsAndCountsBeyondTheDataAreRefused) {
  struct Bad {
    const char* name;
    Bytes bytes;
  };
  // Several rows aim at arithmetic that wraps in 32 bits. The wide text count 0x80000001 doubled
  // is 0x100000002, which would wrap to 2 and match the two bytes present. Three block sizes of
  // 65536 multiply to 2^48, which would wrap to 0 and pass as an empty block. The scalar rows
  // carry twelve bytes, enough for the full form, so it is their kind that is refused and not
  // their length.
  Bad const cases[] = {
      {"scalar 5", {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"scalar 9", {0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"scalar 12", {0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"scalar 16", {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"scalar 18", {0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"payload 0x1007", {0x07, 0x10, 0, 0, 0, 0, 0, 0}},
      {"payload 0x1011", {0x11, 0x10, 0, 0, 0, 0, 0, 0}},
      {"container 0x2007", {0x07, 0x20, 0, 0, 0, 0, 0, 0}},
      {"graphical variant", {0x12, 0x10, 0, 0, 0, 0, 0, 0}},
      {"ansi count", {0x05, 0x10, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c'}},
      {"ansi huge count", {0x05, 0x10, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"unicode odd", {0x06, 0x10, 0, 0, 2, 0, 0, 0, 'a', 0, 'b'}},
      {"unicode count wraps", {0x06, 0x10, 0, 0, 0x01, 0, 0, 0x80, 'a', 0}},
      {"raw count", {0x09, 0x10, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2}},
      {"dictionary count", {0x0C, 0x10, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"dictionary key without value",
       {0x0C, 0x10, 0, 0, 1, 0, 0, 0, 0x05, 0x10, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 'd'}},
      {"vector count", {0x07, 0x30, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}},
      {"vector element bad", {0x07, 0x30, 0, 0, 1, 0, 0, 0, 0x05, 0, 0, 0}},
      {"block3d product wraps",
       {0x0E, 0x10, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 2, 3, 4}},
      {"block3d product beyond", {0x0E, 0x10, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 2, 3}},
      {"flexdata count", {0x13, 0x10, 0, 0, 13, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"flexdata inner trailing",
       {0x13, 0x10, 0, 0, 13, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"flexdata inner bad", {0x13, 0x10, 0, 0, 4, 0, 0, 0, 0x05, 0, 0, 0}},
  };
  for (auto const& c : cases) {
    // Both forms must refuse each row, so a row must not depend on the longer form running out of
    // data.
    for (bool compact : {true, false}) {
      EXPECT_FALSE(read(c.bytes, compact).ok) << c.name << (compact ? " compact" : " full");
    }
  }
}

// `levels` values, each but the innermost holding the next: the chain of `wrap` prefixes, then
// a compact null value.
Bytes chain(Bytes const& wrap, size_t levels) {
  // The innermost null counts as a level, so one level is the bare null and three levels are two
  // prefixes and the null. levels must be at least 1, because 0 would wrap to an enormous repeat
  // count.
  return cat({repeat(wrap, levels - 1), {0x01, 0, 0, 0}});
}

// Flexible data nested `levels` deep around a full null value (each envelope counts the rest).
Bytes flexChain(size_t levels) {
  Bytes b = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Built from the inside out, since each header needs the size of what it encloses: the null is
  // 12 bytes, the first envelope counts 12 and makes 20, the next counts 20 and makes 28.
  for (size_t i = 1; i < levels; ++i) {
    uint32_t const n = static_cast<uint32_t>(b.size());
    Bytes const head = {0x13, 0x10, 0, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    b = cat({head, b});
  }
  return b;
}

TEST(VarDataRead, NestingStopsAtItsLimitWithoutExhaustingTheStack) {
  Bytes const cell = {0x0A, 0x10, 0, 0, 0, 0, 0, 0};
  Bytes const vector = {0x07, 0x30, 0, 0, 1, 0, 0, 0};
  Bytes const dict = {0x0C, 0x10, 0, 0, 1, 0, 0, 0, 0x01, 0, 0, 0};  // key null, value next
  size_t const limit = VarData::k_MAX_NESTING;
  struct Deep {
    const char* name;
    Bytes wrap;
  };
  Deep const kinds[] = {{"cell", cell}, {"vector", vector}, {"dictionary", dict}};
  for (auto const& k : kinds) {
    // The limit is inclusive: a chain of exactly that many values reads, and one more is refused.
    EXPECT_TRUE(read(chain(k.wrap, limit), true).ok) << k.name;
    EXPECT_FALSE(read(chain(k.wrap, limit + 1), true).ok) << k.name;
    // About 1.6 megabytes of headers for a cell or vector, and more for a dictionary. The reader
    // has to give up at the limit, because a recursion that followed the data to its end could run
    // out of stack.
    EXPECT_FALSE(read(chain(k.wrap, 200000), true).ok) << k.name;
  }
  // Mixed: the depth carries through the payload library's reading of flexible data.
  EXPECT_TRUE(read(flexChain(limit), false).ok);
  // The full form is used here because the innermost value and the content of each envelope are
  // full.
  EXPECT_FALSE(read(flexChain(limit + 1), false).ok);
  // The two halves add up to the limit, so one more cell goes over it. This needs an even limit:
  // an odd one would lose a level to the division, and the refusal expected below would not come.
  Bytes const mixed = cat({repeat(cell, limit / 2), flexChain(limit / 2)});
  EXPECT_TRUE(read(mixed, false).ok);
  EXPECT_FALSE(read(cat({cell, mixed}), false).ok);
  // A failure deep inside leaves the depth count as it was: a shallow value still reads.
  EXPECT_TRUE(read(chain(cell, limit), true).ok);
}

TEST(VarDataRead, ManyElementsReadInTime) {
  // A megabyte of compact values: one pass, no quadratic work, nothing left behind.
  int32_t const live = vdguts::seam::LiveObjects();
  size_t const n = 250000;
  // Three bytes hold the count, as 250000 is 0x03D090, so the fourth is written as 0. A larger n,
  // from 2^24 on, would need that byte too.
  Bytes const head = {0x07, 0x30, 0, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n >> 16), 0};
  {
    // The result lives in its own block, so its elements are gone before the live count is
    // compared at the end.
    Read const r = read(cat({head, repeat({0x01, 0, 0, 0}, n)}), true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.Count(), n);
  }
  // A dictionary of many distinct keys (doubles 0, 1, 2 ...), each with a null value.
  size_t const keys = 60000;
  Bytes dict = {0x0C, 0x10, 0, 0, static_cast<uint8_t>(keys), static_cast<uint8_t>(keys >> 8),
                static_cast<uint8_t>(keys >> 16), 0};
  for (size_t i = 0; i < keys; ++i) {
    double const d = static_cast<double>(i);
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof d);
    // The first byte makes type word 3 and the remaining bytes start as zero.
    uint8_t key[12] = {0x03};
    // Shifting writes the low byte first on any host. For i = 1 the bits are 0x3FF0000000000000,
    // so key[10] becomes 0xF0 and key[11] becomes 0x3F.
    for (int b = 0; b < 8; ++b) key[4 + b] = static_cast<uint8_t>(bits >> (8 * b));
    dict.insert(dict.end(), key, key + 12);
    dict.insert(dict.end(), {0x01, 0, 0, 0});
  }
  {
    Read const r = read(dict, true);
    ASSERT_TRUE(r.ok);
    // A count equal to the number of keys shows that no two distinct doubles were merged into one
    // entry.
    EXPECT_EQ(r.value.Count(), keys);
  }
  EXPECT_EQ(vdguts::seam::LiveObjects(), live);
}

TEST(VarDataRead, FlexibleDataIsReadableThroughThePayloadLibrary) {
  Bytes const env = {4, 0, 0, 0, 0x01, 0, 0, 0};  // a compact null: not the full form
  Bytes const good = {12, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  const uint8_t* cur = env.data();
  // This entry point starts at the count, after the type word, and reports a refusal by returning
  // null, where VarData::Deserialize throws.
  EXPECT_EQ(DeserializeVarDataFlexData(&cur, env.data() + env.size()), nullptr);
  cur = good.data();
  IVarDataGuts* const g = DeserializeVarDataFlexData(&cur, good.data() + good.size());
  ASSERT_NE(g, nullptr);
  // The cursor has passed the four-byte count and the twelve bytes it announces, and nothing more.
  EXPECT_EQ(cur, good.data() + good.size());
  VarData v;
  v.type = VAR_FLEXDATA;
  // v takes over the returned object, so the test does not release g itself. The assertion above
  // keeps a null pointer from being stored here.
  std::memcpy(v.value, &g, sizeof g);
  ASSERT_TRUE(v.FromFlexData());
  EXPECT_EQ(v.Compare(number(1.0)), 0);
}

}  // namespace
