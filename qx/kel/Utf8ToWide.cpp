#include "qx/kel/Utf8ToWide.h"

#include "qx/kel/Exception.h"

namespace qx::kel {
namespace {

constexpr const char* k_SOURCE = "qx/kel/Utf8ToWide";

[[noreturn]] void invalid(int line) { exception::Raise<exception::InvalidSequence>({k_SOURCE, line}); }

bool isContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the form at p (p < last) into out and answers its size in bytes. The size a lead byte
// announces is checked against the end before any byte after it is read.
std::uint32_t decodeOne(const std::uint8_t* p, const std::uint8_t* last, char16_t& out) {
  const std::uint8_t b0 = p[0];
  if (b0 <= 0x7F) {
    out = b0;
    return 1;
  }
  if (b0 <= 0xDF) {
    if (b0 < 0xC2) invalid(61);  // continuation byte as lead, or overlong C0 / C1
    if (last - p < 2) invalid(170);
    const std::uint8_t b1 = p[1];
    if (!isContinuation(b1)) invalid(61);
    out = static_cast<char16_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
    return 2;
  }
  if (b0 <= 0xEF) {
    if (last - p < 3) invalid(170);
    const std::uint8_t b1 = p[1];
    const std::uint8_t b2 = p[2];
    if (!isContinuation(b1) || !isContinuation(b2) || (b0 == 0xE0 && b1 < 0xA0)) invalid(75);
    out = static_cast<char16_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
    return 3;
  }
  invalid(150);  // 4-byte and longer forms are beyond 16 bits
}

// Decodes while source bytes remain and the destination has room; moves first behind the bytes
// consumed and answers the characters written.
std::uint32_t decodeRange(const std::uint8_t*& first, const std::uint8_t* last, char16_t* dest,
                          char16_t* destLast) {
  char16_t* out = dest;
  while (first < last && out < destLast) {
    first += decodeOne(first, last, *out);
    ++out;
  }
  return static_cast<std::uint32_t>(out - dest);
}

}  // namespace

std::uint32_t Utf8CharacterCount(const std::uint8_t* first, const std::uint8_t* last) {
  if (first == nullptr) return 0;
  std::uint32_t count = 0;
  char16_t ignored;
  while (first < last) {
    first += decodeOne(first, last, ignored);
    ++count;
  }
  return count;
}

std::uint32_t Utf8ToWide(const std::uint8_t* first, const std::uint8_t* last, char16_t* destFirst,
                         char16_t* destLast) {
  if (destFirst == nullptr || destLast < destFirst) {
    exception::Raise<exception::InvalidArgument>({k_SOURCE, 265});
  }
  if (first == nullptr) return 0;
  const std::uint32_t written = decodeRange(first, last, destFirst, destLast);
  if (first < last) exception::Raise<exception::BufferOverflow>({k_SOURCE, 292});
  return written;
}

char16_t* Utf8ToWide(const std::uint8_t* first, const std::uint8_t* last) {
  if (first == nullptr) return new char16_t[1]{0};
  const std::uint32_t count = Utf8CharacterCount(first, last);
  auto* out = new char16_t[std::size_t{count} + 1];
  const std::uint32_t written = decodeRange(first, last, out, out + count);
  if (first < last) {
    delete[] out;
    exception::Raise<exception::BufferOverflow>({k_SOURCE, 236});
  }
  out[written] = 0;
  return out;
}

}  // namespace qx::kel
