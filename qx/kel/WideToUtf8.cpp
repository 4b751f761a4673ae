#include "qx/kel/WideToUtf8.h"

#include "qx/kel/Exception.h"

namespace qx::kel {
namespace {

constexpr const char* k_SOURCE = "qx/kel/WideToUtf8";

// The encoder is general: it produces the standard form of up to 6 bytes for any value, although
// 16-bit input only ever needs 1 to 3.
std::uint32_t encodedSize(std::uint32_t c) {
  if (c <= 0x7F) return 1;
  if (c <= 0x7FF) return 2;
  if (c <= 0xFFFF) return 3;
  if (c <= 0x1FFFFF) return 4;
  if (c < 0x4000000) return 5;
  return 6;
}

// Writes the form of c at dest when room bytes suffice; answers the bytes written (0: no room).
std::uint32_t encodeOne(std::uint32_t c, std::uint8_t* dest, std::uintptr_t room) {
  static constexpr std::uint8_t k_LEAD[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  const std::uint32_t size = encodedSize(c);
  if (room < size) return 0;
  for (std::uint32_t i = size - 1; i > 0; --i) {
    dest[i] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  dest[0] = static_cast<std::uint8_t>(k_LEAD[size] | c);
  return size;
}

// Encodes as much of [first, last) as fits; stops at the first character that does not fit
// whole. Answers the bytes written and moves first behind the characters encoded.
std::uint32_t encodeRange(const char16_t*& first, const char16_t* last, std::uint8_t* dest,
                          std::uint8_t* destLast) {
  std::uint8_t* out = dest;
  while (first < last) {
    const std::uint32_t n =
        encodeOne(*first, out, static_cast<std::uintptr_t>(destLast - out));
    if (n == 0) break;
    out += n;
    ++first;
  }
  return static_cast<std::uint32_t>(out - dest);
}

}  // namespace

std::uint32_t Utf8Length(const char16_t* first, const char16_t* last, std::uint32_t maxBytes) {
  if (first == nullptr) return 0;
  std::uint32_t total = 0;
  for (; first < last; ++first) {
    const std::uint32_t size = encodedSize(*first);
    if (size > maxBytes - total) break;  // total <= maxBytes always holds, so no wrap
    total += size;
  }
  return total;
}

std::uint32_t WideToUtf8(const char16_t* first, const char16_t* last, std::uint8_t* destFirst,
                         std::uint8_t* destLast) {
  if (destFirst == nullptr || destLast < destFirst) {
    exception::Raise<exception::InvalidArgument>({k_SOURCE, 229});
  }
  if (first == nullptr) return 0;
  const std::uint32_t written = encodeRange(first, last, destFirst, destLast);
  if (first < last) exception::Raise<exception::BufferOverflow>({k_SOURCE, 261});
  return written;
}

std::uint8_t* WideToUtf8(const char16_t* first, const char16_t* last) {
  if (first == nullptr) return new std::uint8_t[1]{0};
  const std::uint32_t length = Utf8Length(first, last, 0xFFFFFFFE);
  auto* out = new std::uint8_t[std::size_t{length} + 1];
  const std::uint32_t written = encodeRange(first, last, out, out + length);
  if (first < last) {
    delete[] out;
    exception::Raise<exception::BufferOverflow>({k_SOURCE, 203});
  }
  out[written] = 0;
  return out;
}

}  // namespace qx::kel
