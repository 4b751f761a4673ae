#include "qx/kel/StringBase.h"

#include <cstring>
#include <limits>
#include <new>

#include "qx/kel/DllAlloc.h"
#include "qx/kel/Exception.h"
#include "qx/kel/SafeInteger.h"
#include "qx/kel/SerializeToBuffer.h"
#include "qx/kel/Utf8ToWide.h"
#include "qx/kel/WideToUtf8.h"
#include "qx/kel/osdep/AnsiToWide.h"
#include "qx/kel/osdep/CharacterAttributes.h"
#include "qx/kel/osdep/WideToAnsi.h"

namespace qx::kel {
namespace {

constexpr exception::Location k_ERASE_OFFSET{"qx/kel/StringBase", 1381};

// Byte size of a storage of units units: the checked doubling for 16-bit characters.
template <class Char>
std::uint32_t unitBytes(std::uint32_t units) {
  if constexpr (sizeof(Char) == 1) {
    return units;
  } else {
    return SafeDouble(units);
  }
}

// Storage of exactly count + 1 units, checked.
template <class Char>
Char* allocateUnits(std::uint32_t count) {
  return static_cast<Char*>(DllAlloc(unitBytes<Char>(SafeAdd(count, 1u))));
}

// Length of a 0-terminated text, as a 32-bit count.
template <class Char>
std::uint32_t textLength(const Char* text) {
  if (text == nullptr) return 0;
  const Char* p = text;
  while (*p != 0) ++p;
  const auto n = static_cast<std::uint64_t>(p - text);
  if (n > 0xFFFFFFFFu) exception::Raise<exception::OutOfRange>(safe_integer_where::kAdd);
  return static_cast<std::uint32_t>(n);
}

template <class Char>
void copyUnits(Char* dest, const Char* source, std::uint32_t count) {
  if (count != 0) std::memmove(dest, source, std::size_t{count} * sizeof(Char));
}

// The storage is kept while it is at least half used and large enough; otherwise it is fitted.
bool keepsStorage(std::uint32_t needed, std::uint32_t capacity) {
  return needed <= capacity && needed >= capacity - needed;
}

// Converts [first, last) of the other width; answers new storage of exactly the converted
// length + 1 units, terminated, with its length.
template <class Char, class Other>
Char* convertInto(const Other* first, const Other* last, std::uint32_t& length) {
  if (first == last) {
    Char* p = allocateUnits<Char>(0);
    *p = 0;
    length = 0;
    return p;
  }
  std::uint32_t n;
  if constexpr (sizeof(Char) == 2) {
    n = osdep::AnsiToWideLength(first, last, "");
  } else {
    n = osdep::WideToAnsiLength(first, last, "");
  }
  Char* p = allocateUnits<Char>(n);
  Char* destEnd = p + n;
  try {
    if constexpr (sizeof(Char) == 2) {
      osdep::AnsiToWide(first, last, "", p, destEnd);
    } else {
      osdep::WideToAnsi(first, last, "", p, destEnd);
    }
  } catch (...) {
    DllFree(p);
    throw;
  }
  *destEnd = 0;
  length = static_cast<std::uint32_t>(destEnd - p);
  return p;
}

}  // namespace

#define QX_STRING_TEMPLATE template <class Char, class Other, class Wide>
#define QX_STRING StringBase<Char, Other, Wide>

QX_STRING_TEMPLATE
std::uint32_t QX_STRING::rangeLength(const Char* first, const Char* last) {
  if (first == nullptr || last <= first) return 0;
  const auto n = static_cast<std::uint64_t>(last - first);
  if (n > 0xFFFFFFFFu) exception::Raise<exception::OutOfRange>(safe_integer_where::kAdd);
  return static_cast<std::uint32_t>(n);
}

QX_STRING_TEMPLATE
void QX_STRING::initCopy(const Char* text, std::uint32_t count) {
  Char* p = allocateUnits<Char>(count);
  copyUnits(p, text, count);
  p[count] = 0;
  begin_ = p;
  end_ = p + count;
  capEnd_ = end_;
}

QX_STRING_TEMPLATE
void QX_STRING::fitForOverwrite(std::uint32_t count) {
  if (!keepsStorage(count, capacity())) {
    Char* p = static_cast<Char*>(DllReallocChecked(begin_, unitBytes<Char>(SafeAdd(count, 1u))));
    begin_ = p;
    capEnd_ = p + count;
  }
  end_ = begin_ + count;
  *end_ = 0;
}

QX_STRING_TEMPLATE
bool QX_STRING::ownsAddress(const Char* p) const {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return a >= reinterpret_cast<std::uintptr_t>(begin_) && a <= reinterpret_cast<std::uintptr_t>(capEnd_);
}

QX_STRING_TEMPLATE
QX_STRING::StringBase() { initCopy(nullptr, 0); }

QX_STRING_TEMPLATE
QX_STRING::StringBase(const Char* text) { initCopy(text, textLength(text)); }

QX_STRING_TEMPLATE
QX_STRING::StringBase(const Char* text, std::uint32_t count) {
  initCopy(text, text == nullptr ? 0 : count);
}

QX_STRING_TEMPLATE
QX_STRING::StringBase(std::uint32_t count, Char c) {
  Char* p = allocateUnits<Char>(count);
  for (std::uint32_t i = 0; i < count; ++i) p[i] = c;
  p[count] = 0;
  begin_ = p;
  end_ = p + count;
  capEnd_ = end_;
}

QX_STRING_TEMPLATE
QX_STRING::StringBase(const StringBase& other) { initCopy(other.begin_, other.length()); }

QX_STRING_TEMPLATE
QX_STRING::StringBase(const StringBase& first, const StringBase& second) {
  const std::uint32_t a = first.length();
  const std::uint32_t b = second.length();
  const std::uint32_t n = SafeAdd(a, b);
  Char* p = allocateUnits<Char>(n);
  copyUnits(p, first.begin_, a);
  copyUnits(p + a, second.begin_, b);
  p[n] = 0;
  begin_ = p;
  end_ = p + n;
  capEnd_ = end_;
}

QX_STRING_TEMPLATE
QX_STRING::StringBase(const StringBase<Other, Char, Wide>& other) {
  std::uint32_t n;
  begin_ = convertInto<Char>(other.begin(), other.end(), n);
  end_ = begin_ + n;
  capEnd_ = end_;
}

QX_STRING_TEMPLATE
QX_STRING::StringBase(const Other* text) {
  std::uint32_t n;
  begin_ = convertInto<Char>(text, text + textLength(text), n);
  end_ = begin_ + n;
  capEnd_ = end_;
}

QX_STRING_TEMPLATE
QX_STRING::~StringBase() { DllFree(begin_); }

QX_STRING_TEMPLATE
QX_STRING& QX_STRING::operator=(const StringBase& other) { return assign(other.begin_, other.length()); }

QX_STRING_TEMPLATE
QX_STRING& QX_STRING::operator=(const Char* text) { return assign(text, textLength(text)); }

QX_STRING_TEMPLATE
QX_STRING& QX_STRING::operator=(const Other* text) {
  // New storage of exactly the converted length; the old text stays when the conversion fails.
  StringBase converted(text);
  swap(converted);
  return *this;
}

QX_STRING_TEMPLATE
QX_STRING& QX_STRING::assign(const Char* text, std::uint32_t count) {
  if (text == nullptr) count = 0;
  const bool inside = text != nullptr && ownsAddress(text);
  if (inside) {
    // A source inside the own storage never reaches beyond the own text.
    const auto available = static_cast<std::uint32_t>(end_ >= text ? end_ - text : 0);
    if (count > available) count = available;
  }
  const std::uint32_t cap = capacity();
  if (keepsStorage(count, cap)) {
    copyUnits(begin_, text, count);
  } else if (inside) {
    // Fitting would move the storage under the source: copy into the new storage first.
    Char* p = allocateUnits<Char>(count);
    copyUnits(p, text, count);
    DllFree(begin_);
    begin_ = p;
    capEnd_ = p + count;
  } else {
    Char* p = static_cast<Char*>(DllReallocChecked(begin_, unitBytes<Char>(SafeAdd(count, 1u))));
    begin_ = p;
    capEnd_ = p + count;
    copyUnits(begin_, text, count);
  }
  end_ = begin_ + count;
  *end_ = 0;
  return *this;
}

QX_STRING_TEMPLATE
void QX_STRING::growFor(std::uint32_t needed) {
  const std::uint32_t length = this->length();
  Char* p = nullptr;
  std::uint32_t cap = 0;
  try {
    const std::uint32_t doubled = SafeDouble(needed);
    p = static_cast<Char*>(DllRealloc(begin_, unitBytes<Char>(SafeAdd(doubled, 1u))));
    cap = doubled;
  } catch (const exception::OutOfRange&) {
    p = nullptr;  // too large to double: ask for the exact size instead
  }
  if (p == nullptr) {
    p = static_cast<Char*>(DllReallocChecked(begin_, unitBytes<Char>(SafeAdd(needed, 1u))));
    cap = needed;
  }
  begin_ = p;
  end_ = p + length;
  capEnd_ = p + cap;
}

QX_STRING_TEMPLATE
QX_STRING& QX_STRING::append(const Char* text, std::uint32_t count) {
  if (text == nullptr || count == 0) return *this;
  const bool inside = ownsAddress(text);
  std::uint32_t offset = 0;
  if (inside) {
    const auto available = static_cast<std::uint32_t>(end_ >= text ? end_ - text : 0);
    if (count > available) count = available;
    if (count == 0) return *this;
    offset = static_cast<std::uint32_t>(text - begin_);
  }
  if (static_cast<std::uint32_t>(capEnd_ - end_) < count) {
    growFor(SafeAdd(length(), count));
    if (inside) text = begin_ + offset;  // the source moved with the storage
  }
  copyUnits(end_, text, count);
  end_ += count;
  *end_ = 0;
  return *this;
}

QX_STRING_TEMPLATE
QX_STRING& QX_STRING::append(std::uint32_t count, Char c)
  requires std::is_same_v<Char, Wide>
{
  if (count == 0) return *this;
  if (static_cast<std::uint32_t>(capEnd_ - end_) < count) growFor(SafeAdd(length(), count));
  for (std::uint32_t i = 0; i < count; ++i) end_[i] = c;
  end_ += count;
  *end_ = 0;
  return *this;
}

QX_STRING_TEMPLATE
QX_STRING& QX_STRING::append(const StringBase& other, std::uint32_t position, std::uint32_t count) {
  const std::uint32_t length = other.length();
  if (position >= length) return *this;
  const std::uint32_t rest = length - position;
  return append(other.begin_ + position, count < rest ? count : rest);
}

QX_STRING_TEMPLATE
QX_STRING& QX_STRING::operator+=(const Char* text) { return append(text, textLength(text)); }

QX_STRING_TEMPLATE
QX_STRING& QX_STRING::erase(std::uint32_t position, std::uint32_t count, bool fit)
  requires std::is_same_v<Char, Wide>
{
  const std::uint32_t length = this->length();
  if (position > length) {
    exception::Raise(exception::OutOfRange2("String offset out of range"), k_ERASE_OFFSET);
  }
  const std::uint32_t rest = length - position;
  const std::uint32_t removed = count < rest ? count : rest;
  const std::uint32_t newLength = length - removed;
  if (fit && !keepsStorage(newLength, capacity())) {
    // New storage first, so that a failed allocation leaves the text as it was.
    Char* p = allocateUnits<Char>(newLength);
    copyUnits(p, begin_, position);
    copyUnits(p + position, begin_ + position + removed, newLength - position);
    p[newLength] = 0;
    DllFree(begin_);
    begin_ = p;
    end_ = p + newLength;
    capEnd_ = end_;
    return *this;
  }
  copyUnits(begin_ + position, begin_ + position + removed, rest - removed + 1);
  end_ -= removed;
  return *this;
}

QX_STRING_TEMPLATE
void QX_STRING::swap(StringBase& other) noexcept {
  Char* b = begin_;
  Char* e = end_;
  Char* c = capEnd_;
  begin_ = other.begin_;
  end_ = other.end_;
  capEnd_ = other.capEnd_;
  other.begin_ = b;
  other.end_ = e;
  other.capEnd_ = c;
}

QX_STRING_TEMPLATE
std::uint32_t QX_STRING::find(Char c, std::uint32_t start) const
  requires std::is_same_v<Char, Wide>
{
  const std::uint32_t length = this->length();
  for (std::uint32_t i = start; i < length; ++i) {
    if (begin_[i] == c) return i;
  }
  return npos;
}

QX_STRING_TEMPLATE
std::uint32_t QX_STRING::find(const StringBase& needle, std::uint32_t start) const
  requires std::is_same_v<Char, Wide>
{
  const std::uint32_t length = this->length();
  const std::uint32_t n = needle.length();
  if (start >= length || n > length - start) return npos;
  for (std::uint32_t i = start; i <= length - n; ++i) {
    if (std::memcmp(begin_ + i, needle.begin_, std::size_t{n} * sizeof(Char)) == 0) return i;
  }
  return npos;
}

QX_STRING_TEMPLATE
std::uint32_t QX_STRING::rfind(const StringBase& needle, std::uint32_t start) const
  requires std::is_same_v<Char, Wide>
{
  const std::uint32_t length = this->length();
  const std::uint32_t n = needle.length();
  if (n > length) return npos;
  std::uint32_t i = start < length - n ? start : length - n;
  for (;; --i) {
    if (std::memcmp(begin_ + i, needle.begin_, std::size_t{n} * sizeof(Char)) == 0) return i;
    if (i == 0) return npos;
  }
}

QX_STRING_TEMPLATE
QX_STRING QX_STRING::substr(std::uint32_t position, std::uint32_t count) const
  requires std::is_same_v<Char, Wide>
{
  const std::uint32_t length = this->length();
  if (position > length) return StringBase();
  if (count != npos && SafeAdd(position, count) <= length) return StringBase(begin_ + position, count);
  return StringBase(begin_ + position, length - position);
}

QX_STRING_TEMPLATE
std::int32_t QX_STRING::rangeCompare(const StringBase& other) const {
  return osdep::CompareNoCase(begin_, end_, other.begin_, other.end_);
}

QX_STRING_TEMPLATE
std::int32_t QX_STRING::textCompare(const Char* text) const { return osdep::CompareNoCase(begin_, text); }

QX_STRING_TEMPLATE
std::int32_t QX_STRING::compare(const StringBase& other) const
  requires std::is_same_v<Char, Wide>
{
  return rangeCompare(other);
}

QX_STRING_TEMPLATE
std::int32_t QX_STRING::compare(const Char* text) const
  requires std::is_same_v<Char, Wide>
{
  return textCompare(text);
}

QX_STRING_TEMPLATE
std::int32_t QX_STRING::compareExact(const StringBase& other) const
  requires std::is_same_v<Char, Wide>
{
  const Char* a = begin_;
  const Char* b = other.begin_;
  for (; a < end_ && b < other.end_; ++a, ++b) {
    if (*a != *b) return static_cast<std::int32_t>(*a) - static_cast<std::int32_t>(*b);
  }
  return osdep::detail::RestDifference(end_ - a, other.end_ - b);
}

template class StringBase<char16_t, char, char16_t>;
template class StringBase<char, char16_t, char16_t>;

#undef QX_STRING
#undef QX_STRING_TEMPLATE

char16_t* AllocCountedString(const char16_t* text) {
  if (text == nullptr) return nullptr;
  try {
    const std::uint32_t n = textLength(text);
    // 4 bytes of count, n characters and the 0.
    auto* block = static_cast<unsigned char*>(DllAlloc(SafeAdd(SafeDouble(n), 6u)));
    std::memcpy(block, &n, 4);
    auto* chars = reinterpret_cast<char16_t*>(block + 4);
    copyUnits(chars, text, n);
    chars[n] = 0;
    return chars;
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const exception::OutOfRange&) {
    return nullptr;  // a size beyond 32 bits is memory that cannot be had either
  }
}

void ConvertWideToLittleEndian(const char16_t* source, void* destination, std::uint32_t count) {
  auto* out = static_cast<unsigned char*>(destination);
  for (std::uint32_t i = 0; i < count; ++i) StoreLittleEndian(out + 2 * std::size_t{i}, source[i]);
}

void ConvertWideFromLittleEndian(const void* source, char16_t* destination, std::uint32_t count) {
  const auto* in = static_cast<const unsigned char*>(source);
  for (std::uint32_t i = 0; i < count; ++i) destination[i] = FromLittleEndian<char16_t>(in + 2 * std::size_t{i});
}

namespace {
// The largest UTF-8 length that leaves room for the 4-byte count in 32 bits.
constexpr std::uint32_t k_MAX_WIRE_TEXT = 0xFFFFFFFB;
}  // namespace

std::uint32_t SerializedSize(const StringBase<char16_t>& text) {
  return 4 + Utf8Length(text.begin(), text.end(), k_MAX_WIRE_TEXT);
}

void Serialize(const StringBase<char16_t>& text, std::uint8_t*& cursor, const std::uint8_t* end) {
  const std::uint32_t length = Utf8Length(text.begin(), text.end(), k_MAX_WIRE_TEXT);
  if (RemainingBytes(cursor, end) < std::size_t{length} + 4) throw exception::BufferOverflow();
  std::uint8_t* body = cursor + 4;
  // The text first: should it not fit the count it is given, no count is left behind.
  WideToUtf8(text.begin(), text.end(), body, body + length);
  std::uint8_t* p = cursor;
  qx::kel::Serialize<std::uint32_t>(length, p, end);
  cursor = body + length;
}

void SerializeToBuffer(const StringBase<char16_t>& text, AutoBuffer& buffer) {
  AppendSerialized(buffer, SerializedSize(text),
                   [&text](std::uint8_t*& cursor, const std::uint8_t* end) { Serialize(text, cursor, end); });
}

void Deserialize(StringBase<char16_t>& text, const std::uint8_t*& cursor, const std::uint8_t* end) {
  const std::uint8_t* p = cursor;
  std::uint32_t count = 0;
  DeserializeFromBuffer(count, p, end);
  if (count > RemainingBytes(p, end)) throw exception::DeserializationError();
  std::uint32_t characters = 0;
  try {
    characters = Utf8CharacterCount(p, p + count);
  } catch (const exception::InvalidSequence&) {
    // Malformed text is malformed input like any other: one failure for the reader to catch.
    throw exception::DeserializationError();
  }
  text.fitForOverwrite(characters);
  Utf8ToWide(p, p + count, text.begin_, text.begin_ + characters);
  cursor = p + count;
}

bool SkipWideString(const char16_t*& cursor, const char16_t* end) {
  for (const char16_t* p = cursor; p < end; ++p) {
    if (*p == 0) {
      cursor = p + 1;
      return true;
    }
  }
  cursor = end;
  return false;
}

}  // namespace qx::kel
