#pragma once
// The foundation's strings.
//
// StringBase<char16_t> is the wide string (16-bit characters) that carries every service name,
// type, host name and key; its equality and ordering fold only the letters a..z, so maps keyed by
// it are case-insensitive in that sense and in no other. StringBase<char> is the narrow twin, in
// the platform's code page, converted to and from the wide string through the code-page layer.
//
// Both hold {begin, end, capacity end}: begin is never null, the unit at end is always 0 (so
// c_str is begin), and the storage holds capacity + 1 units. The text may contain 0 units when it
// was built from a counted source; operations taking a plain character pointer stop at the first
// 0. Storage comes from the foundation's allocator pair; copies never share it.

#include <cstdint>
#include <type_traits>

namespace qx::kel {

class AutoBuffer;

namespace detail {
template <class C>
using OtherWidth = std::conditional_t<std::is_same_v<C, char>, char16_t, char>;
}

template <class Char, class Other = detail::OtherWidth<Char>, class Wide = char16_t>
class StringBase {
 public:
  using value_type = Char;
  using size_type = std::uint32_t;
  static constexpr std::uint32_t npos = 0xFFFFFFFF;

  StringBase();
  StringBase(const Char* text);  // up to the first 0; null is the empty text
  StringBase(const Char* text, std::uint32_t count);
  template <class P>
    requires(std::is_same_v<Char, Wide> && (std::is_same_v<P, const Char*> || std::is_same_v<P, Char*>))
  StringBase(P first, P last) {
    initCopy(first, rangeLength(first, last));
  }
  StringBase(std::uint32_t count, Char c);
  StringBase(const StringBase& other);
  StringBase(const StringBase& first, const StringBase& second);  // concatenation
  // Conversions between the widths, through the code-page layer with the default locale.
  explicit StringBase(const StringBase<Other, Char, Wide>& other);
  explicit StringBase(const Other* text);
  ~StringBase();

  StringBase& operator=(const StringBase& other);
  StringBase& operator=(const Char* text);
  StringBase& operator=(const Other* text);

  const Char* c_str() const { return begin_; }
  Char* begin() { return begin_; }
  const Char* begin() const { return begin_; }
  Char* end() { return end_; }
  const Char* end() const { return end_; }
  std::uint32_t length() const { return static_cast<std::uint32_t>(end_ - begin_); }
  std::uint32_t size() const { return length(); }
  std::uint32_t capacity() const { return static_cast<std::uint32_t>(capEnd_ - begin_); }
  bool empty() const { return begin_ == end_; }
  Char& operator[](std::uint32_t i) { return begin_[i]; }
  const Char& operator[](std::uint32_t i) const { return begin_[i]; }

  // Replaces the text by count units from text (null: the empty text). The source may lie inside
  // this string's own text.
  StringBase& assign(const Char* text, std::uint32_t count);
  StringBase& append(const Char* text, std::uint32_t count);
  StringBase& append(std::uint32_t count, Char c)
    requires std::is_same_v<Char, Wide>;
  // Appends min(count, other.length() - position) units of other from position on.
  StringBase& append(const StringBase& other, std::uint32_t position = 0, std::uint32_t count = npos);
  StringBase& operator+=(const Char* text);
  StringBase& operator+=(const StringBase& other) { return append(other); }
  // Removes min(count, length - position) characters at position; with fit set the storage is
  // then fitted to the new length. A position beyond the length raises OutOfRange2.
  StringBase& erase(std::uint32_t position, std::uint32_t count = npos, bool fit = false)
    requires std::is_same_v<Char, Wide>;
  void swap(StringBase& other) noexcept;

  // Searches answer a character index or npos (-1).
  std::uint32_t find(Char c, std::uint32_t start = 0) const
    requires std::is_same_v<Char, Wide>;
  std::uint32_t find(const StringBase& needle, std::uint32_t start = 0) const
    requires std::is_same_v<Char, Wide>;
  std::uint32_t rfind(const StringBase& needle, std::uint32_t start = npos) const
    requires std::is_same_v<Char, Wide>;
  StringBase substr(std::uint32_t position, std::uint32_t count = npos) const
    requires std::is_same_v<Char, Wide>;

  // Case-insensitive (a..z only) comparisons: negative, 0 or positive.
  std::int32_t compare(const StringBase& other) const
    requires std::is_same_v<Char, Wide>;
  std::int32_t compare(const Char* text) const
    requires std::is_same_v<Char, Wide>;
  std::int32_t compareExact(const StringBase& other) const
    requires std::is_same_v<Char, Wide>;
  // (The operators compare directly, so that their bodies stay valid for either width.)
  bool operator==(const StringBase& other) const
    requires std::is_same_v<Char, Wide>
  {
    return rangeCompare(other) == 0;
  }
  bool operator!=(const StringBase& other) const
    requires std::is_same_v<Char, Wide>
  {
    return rangeCompare(other) != 0;
  }
  bool operator<(const StringBase& other) const
    requires std::is_same_v<Char, Wide>
  {
    return rangeCompare(other) < 0;
  }
  bool operator==(const Char* text) const
    requires std::is_same_v<Char, Wide>
  {
    return textCompare(text) == 0;
  }
  bool operator!=(const Char* text) const
    requires std::is_same_v<Char, Wide>
  {
    return textCompare(text) != 0;
  }

 private:
  friend void Deserialize(StringBase<char16_t, char, char16_t>& text, const std::uint8_t*& cursor,
                          const std::uint8_t* end);
  // Fits the storage to count units by the fitting rule (contents not kept), sets the length and
  // writes the terminator; a failed reallocation leaves the string as it was.
  void fitForOverwrite(std::uint32_t count);
  std::int32_t rangeCompare(const StringBase& other) const;
  std::int32_t textCompare(const Char* text) const;
  static std::uint32_t rangeLength(const Char* first, const Char* last);
  void initCopy(const Char* text, std::uint32_t count);
  void growFor(std::uint32_t needed);
  bool ownsAddress(const Char* p) const;

  Char* begin_;
  Char* end_;
  Char* capEnd_;
};

using WideString = StringBase<char16_t>;
using NarrowString = StringBase<char>;

extern template class StringBase<char16_t, char, char16_t>;
extern template class StringBase<char, char16_t, char16_t>;

// A counted string handed to the host: one DllAlloc block holding a 32-bit character count n,
// the n characters and a 0; the handle points at the first character, and whoever receives it
// frees the block 4 bytes before the handle. Null for null, and null when memory runs out.
char16_t* AllocCountedString(const char16_t* text);

// Copies count characters, each stored as its two little-endian bytes, and back.
void ConvertWideToLittleEndian(const char16_t* source, void* destination, std::uint32_t count);
void ConvertWideFromLittleEndian(const void* source, char16_t* destination, std::uint32_t count);

// Wire form of a wide string: its UTF-8 byte count as 32-bit little-endian, then the UTF-8 bytes
// (no terminator). SerializedSize answers 4 + the UTF-8 length. Writing raises BufferOverflow
// and reading raises DeserializationError, both without a location; on failure the cursor stays
// and the string is unchanged. Every malformed input (short count, count beyond the bytes left,
// bytes that are not UTF-8 of 16-bit characters) is that one DeserializationError.
std::uint32_t SerializedSize(const StringBase<char16_t>& text);
void Serialize(const StringBase<char16_t>& text, std::uint8_t*& cursor, const std::uint8_t* end);
void Deserialize(StringBase<char16_t>& text, const std::uint8_t*& cursor, const std::uint8_t* end);
// Appends the wire form to a shared buffer; a buffer that would pass 0xFFFFFFFF bytes raises
// BufferOverflow, and the buffer is left as it was on any failure.
void SerializeToBuffer(const StringBase<char16_t>& text, AutoBuffer& buffer);

// True when a 0 character lies in [cursor, end): the cursor then stands just after it; else false
// with the cursor at end.
bool SkipWideString(const char16_t*& cursor, const char16_t* end);

}  // namespace qx::kel

namespace qx::kel::osdep {

// Case-insensitive differences folding only a..z. The 0-terminated forms (null counts as the
// empty text) stop at the first 0; the range forms compare 0 units like any other.
std::int32_t CompareNoCase(const char16_t* first, const char16_t* second);
std::int32_t CompareNoCase(const char* first, const char* second);
std::int32_t CompareNoCase(const char16_t* first1, const char16_t* last1, const char16_t* first2,
                           const char16_t* last2);
std::int32_t CompareNoCase(const char* first1, const char* last1, const char* first2,
                           const char* last2);

}  // namespace qx::kel::osdep
