/*
 * Exercises the wide and narrow string classes, from comparison, assignment and append to search
 * and conversion, and the free helpers for counted strings and little-endian characters. Many
 * tests check capacity as well as text, since storage is kept while at least half used, refitted
 * to the exact size below that, and doubled on growth. Failures are provoked by oversized counts
 * or by a scoped allocation failure, after which the string must be unchanged. Comparison comes in
 * two forms, over a counted range or up to a terminator, and the tables give an expectation for
 * both.
 */
#include "qx/kel/StringBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <string>

#include "qx/kel/DllAlloc.h"
#include "qx/kel/Exception.h"

namespace {

using qx::kel::WideString;
using qx::kel::NarrowString;
namespace ex = qx::kel::exception;
constexpr std::uint32_t npos = WideString::npos;

// Copies by range and not from c_str(), so zero characters inside the text are kept and compared.
std::u16string Text(const WideString& s) { return std::u16string(s.begin(), s.end()); }

// Reduces a comparison to -1, 0 or 1, for checks where the order matters and the size of the
// difference does not.
int Sign(std::int32_t v) { return (v > 0) - (v < 0); }

struct CompareCase {
  std::u16string a, b;  // may hold 0 characters
  std::int32_t ranges;  // compare of the whole strings (0 units compared like any other)
  std::int32_t texts;   // CompareNoCase of the 0-terminated texts
};

TEST(StringCompare, FoldsOnlyAToZAndEndsWhereEachFormEnds) {
  // For "ABCD" against "ab" the range form has 4 - 2 = 2 units left over, while the text form
  // meets 'C' against the terminator and gives 'C' - 0 = 67. With a zero inside, the range form
  // goes on to 'B' - 'C' where the text form has already stopped at equal.
  const CompareCase cases[] = {
      {u"Service", u"SERVICE", 0, 0},
      {u"abc", u"ABD", 'C' - 'D', 'C' - 'D'},
      {u"ab", u"abc", -1, -'c'},       // a range ends: the count left; a text ends: the raw unit
      {u"ABCD", u"ab", 2, 'C'},
      {u"", u"", 0, 0},
      {u"_", u"a", '_' - 'A', '_' - 'A'},  // folding goes to upper case
      {u"\u00E9", u"\u00C9", 0xE9 - 0xC9, 0xE9 - 0xC9},  // nothing beyond a..z folds
      {u"\u00E9", u"z", 0xE9 - 'Z', 0xE9 - 'Z'},
      {std::u16string(u"a\0b", 3), std::u16string(u"A\0c", 3), 'B' - 'C', 0},
      {std::u16string(u"a\0", 2), u"a", 1, 0},
  };
  for (const auto& k : cases) {
    // Built with a count, because a construction from the pointer alone would end at the first
    // zero of the rows that contain one.
    const WideString a(k.a.data(), static_cast<std::uint32_t>(k.a.size()));
    const WideString b(k.b.data(), static_cast<std::uint32_t>(k.b.size()));
    SCOPED_TRACE(std::string(k.a.begin(), k.a.end()) + " vs " + std::string(k.b.begin(), k.b.end()));
    EXPECT_EQ(a.compare(b), k.ranges);
    // Swapping the operands must flip the sign; the magnitude is left unchecked.
    EXPECT_EQ(Sign(b.compare(a)), -Sign(k.ranges));
    EXPECT_EQ(a == b, k.ranges == 0);
    EXPECT_EQ(a != b, k.ranges != 0);
    EXPECT_EQ(a < b, k.ranges < 0);
    EXPECT_EQ(qx::kel::osdep::CompareNoCase(a.begin(), a.end(), b.begin(), b.end()), k.ranges);
    EXPECT_EQ(qx::kel::osdep::CompareNoCase(a.c_str(), b.c_str()), k.texts);
    EXPECT_EQ(a.compare(b.c_str()), k.texts);
    // Equality with a pointer follows the text form, so "a\0" equals "a" here although the two
    // string objects differ.
    EXPECT_EQ(a == b.c_str(), k.texts == 0);

    // The narrow overloads follow the same rules for the byte values of these characters.
    std::string na, nb;
    // 0xE9 becomes a negative char where char is signed. The expected 0xE9 - 'Z' is 233 - 90 =
    // 143, whereas a signed reading would give -23 - 90 = -113, so the narrow overloads have to
    // compare unsigned bytes.
    for (char16_t c : k.a) na += static_cast<char>(c);
    for (char16_t c : k.b) nb += static_cast<char>(c);
    EXPECT_EQ(qx::kel::osdep::CompareNoCase(na.data(), na.data() + na.size(), nb.data(), nb.data() + nb.size()),
              k.ranges);
    EXPECT_EQ(qx::kel::osdep::CompareNoCase(na.c_str(), nb.c_str()), k.texts);
  }
  // A null text compares equal to an empty one.
  EXPECT_EQ(qx::kel::osdep::CompareNoCase(static_cast<const char16_t*>(nullptr), u""), 0);
  // Without folding, the second character decides: 101 - 69 = 32.
  EXPECT_EQ(WideString(u"Service").compareExact(WideString(u"SERVICE")), 'e' - 'E');

  std::map<WideString, int> services;
  // The map orders keys with operator<, which folds case, so the second spelling finds the first
  // entry and overwrites its value.
  services[WideString(u"Service")] = 1;
  services[WideString(u"SERVICE")] = 2;
  EXPECT_EQ(services.size(), 1u);
}

struct AssignCase {
  const char* what;
  std::uint32_t offset, count;  // into the string's own text "0123456789abcde"
  std::u16string expected;
  std::uint32_t capacity;
};

TEST(StringAssign, FromInsideTheOwnTextTruncatesOrCopiesFirst) {
  // Against a capacity of 15, ten characters are at least half and keep the storage, while three
  // are not and lead to a capacity of 3. A count of 10 from offset 12 is cut to the 15 - 12 = 3
  // characters that remain.
  const AssignCase cases[] = {
      {"whole own text", 0, 15, u"0123456789abcde", 15},
      {"own begin, shorter: truncates in place", 0, 10, u"0123456789", 15},
      {"own begin, below half: truncates and fits", 0, 3, u"012", 3},
      {"inside, kept storage", 5, 10, u"56789abcde", 15},
      {"inside, storage refitted under the source", 12, 3, u"cde", 3},
      {"inside, count past the own text", 12, 10, u"cde", 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    WideString s(u"0123456789abcde");
    // The source points into the string being assigned. If the old storage were released or
    // overwritten before the copy, the source would be lost.
    s.assign(s.begin() + k.offset, k.count);
    EXPECT_EQ(Text(s), k.expected);
    EXPECT_EQ(s.capacity(), k.capacity);
    // The terminator must follow the new length, not the old one.
    EXPECT_EQ(*s.end(), 0);
  }
  WideString s(u"self");
  const WideString& same = s;
  // Assigning a string to itself must not empty it before copying.
  s = same;
  EXPECT_EQ(Text(s), u"self");
}

TEST(StringAssign, FittingRuleKeepsStorageWhileAtLeastHalfUsed) {
  WideString s(15, u'x');
  const char16_t* storage = s.begin();
  s = u"0123456789";
  // The same address shows that the text was written in place; an equal capacity alone would not
  // prove it.
  EXPECT_EQ(s.begin(), storage);
  EXPECT_EQ(s.capacity(), 15u);
  s = u"abc";
  // Three of 15 is less than half, so the storage shrinks to fit.
  EXPECT_EQ(s.capacity(), 3u);
  EXPECT_EQ(Text(s), u"abc");
  // A null source counts as empty whatever the count says, and the storage goes too.
  s.assign(nullptr, 5);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.capacity(), 0u);
}

TEST(StringAppend, GrowsToTwiceTheNeedAndFallsBackToTheExactSize) {
  WideString s(u"0123456789");
  ASSERT_EQ(s.capacity(), 10u);
  s.append(u"a", 1);
  // Ten characters plus one need 11, and growth asks for twice that.
  EXPECT_EQ(s.capacity(), 22u);

  WideString t(u"0123456789");
  {
    // 2 x 11 + 1 characters are 46 bytes; the exact 11 + 1 are 24.
    qx::kel::testseam::ScopedAllocFailure failDoubled(46);
    t.append(u"a", 1);
  }
  // The doubled request failed, so the exact size was used and the append still succeeded.
  EXPECT_EQ(t.capacity(), 11u);
  EXPECT_EQ(Text(t), u"0123456789a");

  WideString u(u"0123456789");
  {
    // With a limit of 1 byte both the doubled and the exact request fail, and the exception
    // reaches the caller.
    qx::kel::testseam::ScopedAllocFailure failAll(1);
    EXPECT_THROW(u.append(u"a", 1), std::bad_alloc);
  }
  EXPECT_EQ(Text(u), u"0123456789");
  EXPECT_EQ(u.capacity(), 10u);

  NarrowString n("0123456789");
  {
    // Narrow characters take one byte: 2 x 11 + 1 = 23 fails, while the exact 11 + 1 = 12 passes.
    qx::kel::testseam::ScopedAllocFailure failDoubled(23);
    n.append("a", 1);
  }
  EXPECT_EQ(n.capacity(), 11u);
  EXPECT_STREQ(n.c_str(), "0123456789a");
}

TEST(StringAppend, SizesBeyond32BitsRaiseOutOfRangeAndChangeNothing) {
  const struct {
    // Added to the one character present: 1 + 0x7FFFFFFF = 0x80000000 still fits 32 bits, 1 +
    // 0xFFFFFFFF does not. The line tells which check raised.
    std::uint32_t count;
    int line;
  } cases[] = {
      {0x7FFFFFFF, 194},  // needed 0x80000000: no doubling; its exact byte size overflows
      {0xFFFFFFFF, 125},  // the needed length itself overflows
  };
  for (const auto& k : cases) {
    WideString s(u"x");
    try {
      // The source is far shorter than the count, so the size checks have to raise before anything
      // is copied from it.
      s.append(u"never read", k.count);
      ADD_FAILURE() << "nothing raised";
    } catch (const ex::OutOfRange& e) {
      EXPECT_STREQ(e.getFile(), "qx/kel/SafeInteger");
      EXPECT_EQ(e.getLine(), k.line);
    }
    EXPECT_EQ(Text(s), u"x");
    EXPECT_EQ(s.capacity(), 1u);
  }
}

TEST(StringAppend, FromItselfAndFromOtherStrings) {
  WideString s(u"abc");
  // Growing from 3 to 6 characters replaces the storage that the source lies in, so the old block
  // must outlive the copy.
  s.append(s);
  EXPECT_EQ(Text(s), u"abcabc");
  // Doubling left room for 12, so this append of "bc" works within the same block that it reads
  // from.
  s.append(s.begin() + 4, 2);
  EXPECT_EQ(Text(s), u"abcabcbc");
  // A start position and a count; npos takes everything from there on, here "yz".
  s.append(WideString(u"xyz"), 1, npos);
  EXPECT_EQ(Text(s), u"abcabcbcyz");
  // A start equal to the source's length is accepted and adds nothing.
  s.append(WideString(u"xyz"), 3, npos);
  s += u"!";
  s.append(2, u'-');
  EXPECT_EQ(Text(s), u"abcabcbcyz!--");

  NarrowString n("ab");
  n += "cd";
  n.append(n);
  EXPECT_STREQ(n.c_str(), "abcdabcd");
}

struct EraseCase {
  std::uint32_t position, count;
  // Whether to apply the half-used rule after the removal; when false the capacity stays 6
  // whatever is removed.
  bool fit;
  std::u16string expected;
  std::uint32_t capacity;
};

TEST(StringErase, RemovesAndFitsOnRequest) {
  // With fitting, two characters left of 6 shrink the storage to 2, while four left keep it.
  // Position 6 equals the length and is allowed as a removal of nothing.
  const EraseCase cases[] = {
      {2, 2, false, u"abef", 6}, {2, npos, false, u"ab", 6}, {6, 1, false, u"abcdef", 6},
      {1, 4, true, u"af", 2},    {0, 2, true, u"cdef", 6},   {0, npos, true, u"", 0},
  };
  for (const auto& k : cases) {
    WideString s(u"abcdef");
    s.erase(k.position, k.count, k.fit);
    EXPECT_EQ(Text(s), k.expected) << k.position << "," << k.count;
    EXPECT_EQ(s.capacity(), k.capacity);
    EXPECT_EQ(*s.end(), 0);
  }
  WideString s(u"abcdef");
  try {
    // The first position past the end, one more than the length of 6; it must raise before
    // changing the text.
    s.erase(7, 1);
    ADD_FAILURE() << "nothing raised";
  } catch (const ex::OutOfRange2& e) {
    EXPECT_STREQ(e.what(), "Out of range: String offset out of range");
    EXPECT_EQ(e.getErrorCode(), static_cast<std::int32_t>(0x8ABC7007));
    EXPECT_STREQ(e.getFile(), "qx/kel/StringBase");
    EXPECT_EQ(e.getLine(), 1381);
  }
  EXPECT_EQ(Text(s), u"abcdef");
}

TEST(StringSearch, FindRfindAndSubstr) {
  const WideString s(u"abcabc");
  // For rfind the start is the highest index at which a match may begin: "bc" from 2 is found at 4
  // going forward and at 1 going back. An empty needle at the length gives npos from find, unlike
  // std::basic_string, while rfind gives 6. Search does not fold case, so "BC" is not found
  // although comparison would treat it as equal.
  const struct {
    const char16_t* needle;
    std::uint32_t start, found, rfound;
  } cases[] = {
      {u"bc", 0, 1, npos}, {u"bc", 2, 4, 1},   {u"bc", npos, npos, 4},  {u"", 1, 1, 1},
      {u"", 6, npos, 6},   {u"", npos, npos, 6}, {u"BC", 0, npos, npos}, {u"abcabcd", 0, npos, npos},
      {u"abc", 3, 3, 3},   {u"abc", 2, 3, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.needle, k.needle + std::char_traits<char16_t>::length(k.needle)) + " at " +
                 std::to_string(k.start));
    EXPECT_EQ(s.find(WideString(k.needle), k.start), k.found);
    EXPECT_EQ(s.rfind(WideString(k.needle), k.start), k.rfound);
  }
  EXPECT_EQ(s.find(u'c'), 2u);
  EXPECT_EQ(s.find(u'c', 3), 5u);
  EXPECT_EQ(s.find(u'c', 6), npos);
  EXPECT_EQ(WideString().rfind(WideString()), 0u);

  // A count beyond the end is cut to what remains, and a position equal to the length gives an
  // empty string.
  const struct {
    std::uint32_t position, count;
    const char16_t* expected;
  } parts[] = {{1, 3, u"ell"}, {1, npos, u"ello"}, {3, 10, u"lo"}, {5, npos, u""}, {0, 0, u""}};
  for (const auto& p : parts) EXPECT_EQ(Text(WideString(u"hello").substr(p.position, p.count)), p.expected);
}

TEST(StringConstruction, ExactSizesAndCountedSources) {
  const char16_t withZero[] = {u'a', 0, u'b'};
  const WideString counted(withZero, 3);
  EXPECT_EQ(counted.length(), 3u);
  const WideString range(withZero, withZero + 3);
  EXPECT_EQ(Text(range), Text(counted));
  // Joins two strings in one construction, with storage for exactly 2 + 3 characters.
  const WideString joined(WideString(u"ab"), WideString(u"cde"));
  EXPECT_EQ(Text(joined), u"abcde");
  EXPECT_EQ(joined.capacity(), 5u);
  EXPECT_EQ(WideString(static_cast<const char16_t*>(nullptr)).length(), 0u);
  const WideString empty;
  // An empty string owns no capacity, yet callers still get a pointer to a terminator and need no
  // null check.
  EXPECT_NE(empty.c_str(), nullptr);
  EXPECT_EQ(*empty.c_str(), 0);
  EXPECT_EQ(empty.capacity(), 0u);

  WideString a(u"one");
  WideString b(u"two");
  a.swap(b);
  EXPECT_EQ(Text(a), u"two");
  EXPECT_EQ(Text(b), u"one");
}

TEST(StringConversion, NarrowAndWideConvertThroughTheCodePageLayer) {
  const WideString wide(NarrowString("A\xE9"));
  EXPECT_EQ(Text(wide), (std::u16string{0x41, 0xE9}));
  const char16_t euro[] = {0x41, 0x20AC, 0};
  const NarrowString narrow(euro);
  // U+00E9 maps to a single byte and back, but U+20AC has no counterpart in the code page used
  // here and turns into '?'.
  EXPECT_STREQ(narrow.c_str(), "A?");
  EXPECT_EQ(narrow.capacity(), 2u);

  WideString w(u"old text");
  w = "new";
  EXPECT_EQ(Text(w), u"new");
  // Assigning across widths follows the fitting rule as well: 3 of the 8 old characters is below
  // half.
  EXPECT_EQ(w.capacity(), 3u);
  NarrowString n("old");
  n = euro;
  EXPECT_STREQ(n.c_str(), "A?");
  n = static_cast<const char16_t*>(nullptr);
  EXPECT_TRUE(n.empty());
}

TEST(CountedString, OneBlockWithCountCharactersAndTerminator) {
  char16_t* handle = qx::kel::AllocCountedString(u"ab");
  ASSERT_NE(handle, nullptr);
  // The returned pointer addresses the text; the block begins four bytes earlier with the count,
  // and that address is the one to free.
  auto* block = reinterpret_cast<unsigned char*>(handle) - 4;
  std::uint32_t count;
  std::memcpy(&count, block, 4);
  EXPECT_EQ(count, 2u);
  // Three units are compared to include the terminator, which the count of 2 leaves out.
  EXPECT_EQ(std::u16string(handle, 3), std::u16string(u"ab", 3));
  qx::kel::DllFree(block);

  EXPECT_EQ(qx::kel::AllocCountedString(nullptr), nullptr);
  qx::kel::testseam::ScopedAllocFailure failAll(1);
  // An allocation failure is reported as null here and not as an exception.
  EXPECT_EQ(qx::kel::AllocCountedString(u"ab"), nullptr);
}

TEST(WideWireOrder, LittleEndianCopiesAndSkip) {
  const char16_t chars[] = {0x1234, 0x00E9};
  unsigned char bytes[4];
  qx::kel::ConvertWideToLittleEndian(chars, bytes, 2);
  EXPECT_EQ(std::memcmp(bytes, "\x34\x12\xE9\x00", 4), 0);
  char16_t back[2];
  qx::kel::ConvertWideFromLittleEndian(bytes, back, 2);
  EXPECT_EQ(back[0], 0x1234);
  EXPECT_EQ(back[1], 0x00E9);

  const char16_t text[] = {u'a', 0, u'b'};
  const char16_t* cursor = text;
  EXPECT_TRUE(qx::kel::SkipWideString(cursor, text + 3));
  // The skip ends just behind the zero, at the start of the next text.
  EXPECT_EQ(cursor, text + 2);
  // The rest holds no zero: the call reports failure but has still moved the cursor to the end.
  EXPECT_FALSE(qx::kel::SkipWideString(cursor, text + 3));
  EXPECT_EQ(cursor, text + 3);
}

}  // namespace
