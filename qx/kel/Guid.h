#pragma once
// Identifiers. qx::kel::Guid names users, groups and the well-known security identifiers: 16 bytes
// {Data1, Data2, Data3, Data4[8]}, text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters),
// 16-byte wire form with Data1 to Data3 little-endian. A default-made Guid is not the all-zero one.
// _GUID is the plain interface identifier taken by QueryInterface, with the same layout.
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "qx/kel/Exception.h"

struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

// Field by field, never by comparing the structures' memory.
constexpr bool operator==(_GUID const& a, _GUID const& b) noexcept {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

namespace qx::kel {

namespace guid_where {
inline constexpr exception::Location kLength{"qx/kel/Guid", 224};
inline constexpr exception::Location kSyntax{"qx/kel/Guid", 247};
}  // namespace guid_where

class Guid {
 public:
  static constexpr uint32_t kTextLength = 38;
  static constexpr uint32_t kWireSize = 16;

  // {5DCB1616-8ADE-4496-8D70-895D84034A17}
  constexpr Guid() noexcept
      : Data1(0x5DCB1616u), Data2(0x8ADEu), Data3(0x4496u), Data4{0x8D, 0x70, 0x89, 0x5D, 0x84, 0x03, 0x4A, 0x17} {}

  constexpr Guid(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4,
                 uint8_t b5, uint8_t b6, uint8_t b7) noexcept
      : Data1(d1), Data2(d2), Data3(d3), Data4{b0, b1, b2, b3, b4, b5, b6, b7} {}

  // Parses the text form; BadGuidString on any deviation. Hex digits in either case.
  Guid(char16_t const* text, std::size_t length);
  explicit Guid(char16_t const* text);  // 0-terminated; null reads as ""

  // From a wide string (anything with c_str() and size() over char16_t).
  template <class S>
    requires requires(S const& s) {
      { s.c_str() } -> std::convertible_to<char16_t const*>;
      s.size();
    }
  explicit Guid(S const& s) : Guid(s.c_str(), static_cast<std::size_t>(s.size())) {}

  void assign(Guid const& other) noexcept { *this = other; }

  // Data1, then Data2, then Data3 as unsigned numbers, then Data4 byte by byte.
  friend constexpr std::strong_ordering operator<=>(Guid const& a, Guid const& b) noexcept {
    if (auto c = a.Data1 <=> b.Data1; c != 0) return c;
    if (auto c = a.Data2 <=> b.Data2; c != 0) return c;
    if (auto c = a.Data3 <=> b.Data3; c != 0) return c;
    for (int i = 0; i < 8; ++i)
      if (auto c = a.Data4[i] <=> b.Data4[i]; c != 0) return c;
    return std::strong_ordering::equal;
  }
  friend constexpr bool operator==(Guid const& a, Guid const& b) noexcept {
    return (a <=> b) == std::strong_ordering::equal;
  }

  // The text form, 38 characters and a terminating 0.
  void toText(char16_t (&out)[kTextLength + 1]) const noexcept;

  uint32_t serializedSize() const noexcept { return kWireSize; }
  // Writes the wire form; BufferOverflow (no location) when fewer than 16 bytes remain.
  void serialize(uint8_t*& cursor, uint8_t const* end) const;
  // Reads the wire form; DeserializationError (no location) when fewer than 16 bytes remain, the
  // Guid and the cursor then unchanged.
  void deserialize(uint8_t const*& cursor, uint8_t const* end);

  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

static_assert(sizeof(Guid) == 16, "a Guid is 16 bytes without gaps");

}  // namespace qx::kel
