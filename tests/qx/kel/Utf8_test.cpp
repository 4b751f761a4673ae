/*
 * Tests conversion between 16-bit characters and UTF-8, together with the functions that measure
 * the result beforehand. Characters are converted one unit at a time, so surrogates have 3-byte
 * forms of their own and 4-byte forms are refused. Most failure tests go through one helper that
 * checks the exception's type, file and line, which tells apart the reasons for a refusal. The
 * later tests cover destinations that are too small or unusable, empty ranges, and the overloads
 * that allocate their result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qx/kel/Exception.h"
#include "qx/kel/Utf8ToWide.h"
#include "qx/kel/WideToUtf8.h"

namespace {

using qx::kel::Utf8CharacterCount;
using qx::kel::Utf8Length;
using qx::kel::Utf8ToWide;
using qx::kel::WideToUtf8;
namespace ex = qx::kel::exception;
using Bytes = std::vector<std::uint8_t>;

// Exactly the bytes given, on the heap, so that a read past the range is a sanitizer report.
struct ExactBytes {
  // At least one byte is allocated even for empty input, while size keeps the true count for
  // last().
  explicit ExactBytes(const Bytes& b) : size(b.size()), data(new std::uint8_t[b.size() ? b.size() : 1]) {
    if (size) std::memcpy(data.get(), b.data(), size);
  }
  const std::uint8_t* first() const { return data.get(); }
  const std::uint8_t* last() const { return data.get() + size; }
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> data;
};

// Runs f and requires an E from the given position. An exception of another type is not caught
// here and fails the test through the framework.
template <class E, class F>
void ExpectRaisedAt(F&& f, const char* file, int line) {
  try {
    f();
    ADD_FAILURE() << "nothing raised; expected line " << line;
  } catch (const E& e) {
    // Ends the helper early on a null file, so the comparisons below work with a real name.
    ASSERT_NE(e.getFile(), nullptr);
    EXPECT_STREQ(e.getFile(), file);
    EXPECT_EQ(e.getLine(), line);
  }
}

constexpr const char* k_DECODER = "qx/kel/Utf8ToWide";
constexpr const char* k_ENCODER = "qx/kel/WideToUtf8";

struct FormCase {
  char16_t c;
  Bytes utf8;
};

TEST(Utf8, EachCharacterHasItsStandardFormBothWays) {
  // The rows sit on both sides of the length changes: 0x7F and 0x80, 0x7FF and 0x800. As an
  // example, 0xE9 splits into 0xC0 + (0xE9 >> 6) = 0xC3 and 0x80 + (0xE9 & 0x3F) = 0xA9.
  const FormCase cases[] = {
      {0x0000, {0x00}},         {0x0041, {0x41}},       {0x007F, {0x7F}},
      {0x0080, {0xC2, 0x80}},   {0x00E9, {0xC3, 0xA9}}, {0x07FF, {0xDF, 0xBF}},
      {0x0800, {0xE0, 0xA0, 0x80}}, {0x20AC, {0xE2, 0x82, 0xAC}}, {0xD800, {0xED, 0xA0, 0x80}},
      {0xDFFF, {0xED, 0xBF, 0xBF}}, {0xFFFF, {0xEF, 0xBF, 0xBF}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<unsigned>(k.c));
    std::uint8_t out[3] = {0xCC, 0xCC, 0xCC};
    // The destination has room for the longest form, so the returned count and not the room shows
    // the length.
    ASSERT_EQ(WideToUtf8(&k.c, &k.c + 1, out, out + 3), k.utf8.size());
    EXPECT_EQ(Bytes(out, out + k.utf8.size()), k.utf8);
    EXPECT_EQ(Utf8Length(&k.c, &k.c + 1, 0xFFFFFFFF), k.utf8.size());

    ExactBytes in(k.utf8);
    EXPECT_EQ(Utf8CharacterCount(in.first(), in.last()), 1u);
    char16_t back = 0;
    // A single variable serves as a range of one character, which is exactly enough.
    ASSERT_EQ(Utf8ToWide(in.first(), in.last(), &back, &back + 1), 1u);
    EXPECT_EQ(back, k.c);
  }
}

struct MalformedCase {
  const char* what;
  Bytes utf8;
  int line;
};

TEST(Utf8, MalformedInputRaisesInvalidSequenceWithoutReadingPastTheEnd) {
  const MalformedCase cases[] = {
      {"overlong 2-byte C0", {0xC0, 0x80}, 61},
      {"overlong 2-byte C1", {0xC1, 0xBF}, 61},
      {"continuation byte as lead", {0x80}, 61},
      {"continuation byte after text", {0x41, 0xBF}, 61},
      {"2-byte lead without continuation", {0xC3, 0x41}, 61},
      {"overlong 3-byte", {0xE0, 0x80, 0x80}, 75},
      {"overlong 3-byte, highest", {0xE0, 0x9F, 0xBF}, 75},
      {"3-byte, bad second byte", {0xE2, 0x41, 0x82}, 75},
      {"3-byte, bad third byte", {0xE2, 0x82, 0x41}, 75},
      {"4-byte form", {0xF0, 0x90, 0x80, 0x80}, 150},
      {"5-byte form", {0xF8, 0x88, 0x80, 0x80, 0x80}, 150},
      {"FF", {0xFF}, 150},
      {"3-byte form cut by the end", {0xE2, 0x82}, 170},
      {"3-byte lead alone at the end", {0x41, 0xE2}, 170},
      {"2-byte lead alone at the end", {0xC3}, 170},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ExactBytes in(k.utf8);
    // Counting and converting must refuse the same input at the same place, since a caller may
    // size its buffer with the first and then rely on the second.
    ExpectRaisedAt<ex::InvalidSequence>([&] { Utf8CharacterCount(in.first(), in.last()); }, k_DECODER,
                                        k.line);
    // Eight characters are more than any row could produce, so a lack of room cannot hide the
    // sequence error.
    char16_t out[8];
    ExpectRaisedAt<ex::InvalidSequence>([&] { Utf8ToWide(in.first(), in.last(), out, out + 8); },
                                        k_DECODER, k.line);
  }
}

TEST(Utf8, AFormIsJudgedOnlyByTheBytesOfItsRange) {
  // The complete form E2 82 AC lies in memory, but the range ends after E2 82.
  const std::uint8_t bytes[] = {0xE2, 0x82, 0xAC};
  ExpectRaisedAt<ex::InvalidSequence>([&] { Utf8CharacterCount(bytes, bytes + 2); }, k_DECODER, 170);
  EXPECT_EQ(Utf8CharacterCount(bytes, bytes + 3), 1u);
}

TEST(Utf8, DestinationsThatDoNotFitRaiseBufferOverflow) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  char16_t two[2];
  ExpectRaisedAt<ex::BufferOverflow>([&] { Utf8ToWide(abc, abc + 3, two, two + 2); }, k_DECODER, 292);

  const char16_t text[] = {u'a', 0x20AC};
  // The text needs 1 + 3 = 4 bytes; the first character fits and the second does not.
  std::uint8_t three[3];
  ExpectRaisedAt<ex::BufferOverflow>([&] { WideToUtf8(text, text + 2, three, three + 3); }, k_ENCODER, 261);
}

TEST(Utf8, UnusableArgumentsAndEmptyRanges) {
  const char16_t w = u'a';
  const std::uint8_t b = 'a';
  std::uint8_t bytes[4];
  char16_t chars[4];
  // A null destination, or one whose end lies before its start, counts as a bad argument and is
  // reported differently from one that is merely too small.
  ExpectRaisedAt<ex::InvalidArgument>([&] { WideToUtf8(&w, &w + 1, nullptr, nullptr); }, k_ENCODER, 229);
  ExpectRaisedAt<ex::InvalidArgument>([&] { WideToUtf8(&w, &w + 1, bytes + 2, bytes); }, k_ENCODER, 229);
  ExpectRaisedAt<ex::InvalidArgument>([&] { Utf8ToWide(&b, &b + 1, nullptr, nullptr); }, k_DECODER, 265);
  ExpectRaisedAt<ex::InvalidArgument>([&] { Utf8ToWide(&b, &b + 1, chars + 2, chars); }, k_DECODER, 265);

  EXPECT_EQ(WideToUtf8(&w, &w, bytes, bytes + 4), 0u);
  // A null source is accepted when both ends are null, being just an empty range.
  EXPECT_EQ(WideToUtf8(nullptr, nullptr, bytes, bytes + 4), 0u);
  EXPECT_EQ(Utf8ToWide(&b, &b, chars, chars + 4), 0u);
  EXPECT_EQ(Utf8ToWide(nullptr, nullptr, chars, chars + 4), 0u);
  EXPECT_EQ(Utf8CharacterCount(nullptr, nullptr), 0u);
  EXPECT_EQ(Utf8Length(nullptr, nullptr, 100), 0u);
}

TEST(Utf8, LengthStopsBeforeItWouldPassTheMaximum) {
  const char16_t text[] = {u'a', 0x20AC, u'b'};  // 1 + 3 + 1 bytes
  // With a maximum of 3 the 'a' gives 1, and the next character would bring it to 4, so the result
  // stays 1: a character is counted whole or not at all. A maximum of 4 takes both.
  const struct {
    std::uint32_t max, length;
  } cases[] = {{0, 0}, {1, 1}, {3, 1}, {4, 4}, {5, 5}, {0xFFFFFFFB, 5}};
  for (const auto& k : cases) EXPECT_EQ(Utf8Length(text, text + 3, k.max), k.length) << k.max;
}

TEST(Utf8, AllocatingFormsRoundTripAndTerminate) {
  const char16_t text[] = {u'a', 0x00E9, 0x20AC, 0xD800, 0};
  // The caller owns the returned array and releases it with delete[], as this pointer type does.
  // The range ends before the zero in text, so the terminator in the result comes from the
  // conversion.
  std::unique_ptr<std::uint8_t[]> utf8(WideToUtf8(text, text + 4));
  // 1 + 2 + 3 + 3 = 9 bytes of text and one terminator.
  const Bytes expected = {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xED, 0xA0, 0x80, 0x00};
  EXPECT_EQ(Bytes(utf8.get(), utf8.get() + expected.size()), expected);

  // Leaves the terminator out of the source; otherwise it would be converted as a character of its
  // own.
  std::unique_ptr<char16_t[]> back(Utf8ToWide(utf8.get(), utf8.get() + expected.size() - 1));
  // Both strings are built from bare pointers, so the converted array has to end in a zero.
  EXPECT_EQ(std::u16string(back.get()), std::u16string(text));

  std::unique_ptr<std::uint8_t[]> none(WideToUtf8(nullptr, nullptr));
  // An empty source still yields an array with just the terminator, not null.
  EXPECT_EQ(none[0], 0);
  std::unique_ptr<char16_t[]> noneWide(Utf8ToWide(nullptr, nullptr));
  EXPECT_EQ(noneWide[0], 0);
}

}  // namespace
