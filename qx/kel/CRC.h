#pragma once
// CRC-32 of ISO 3309 / IEEE 802.3 (reflected polynomial 0xEDB88320), table-driven.
#include <array>
#include <cstdint>

namespace qx::kel {

template <class T>
struct CRC {
  static constexpr uint32_t kPolynomial = 0xEDB88320u;

  static constexpr std::array<T, 256> makeTable() {
    std::array<T, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
      t[i] = static_cast<T>(c);
    }
    return t;
  }
  static constexpr std::array<T, 256> CRCTable_ = makeTable();

  // One step of the register over one byte.
  static constexpr T update(T reg, unsigned char b) {
    return static_cast<T>((reg >> 8) ^ CRCTable_[(reg ^ b) & 0xFFu]);
  }
};

}  // namespace qx::kel
