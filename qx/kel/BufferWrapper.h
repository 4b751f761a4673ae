#pragma once
// Read-only view of bytes that the caller owns: {data, 32-bit length}. Whoever receives one copies
// the bytes out and keeps no reference.
#include <cstdint>

namespace qx::kel {

struct BufferWrapper {
  uint8_t const* data = nullptr;
  uint32_t length = 0;
};

}  // namespace qx::kel
