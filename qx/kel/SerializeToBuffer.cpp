#include "qx/kel/SerializeToBuffer.h"

#include <cstring>

namespace qx::kel {

void DeserializeBytes(void* out, std::size_t n, uint8_t const*& cursor, uint8_t const* end) {
  if (RemainingBytes(cursor, end) < n) throw exception::DeserializationError();
  if (n != 0) std::memcpy(out, cursor, n);
  cursor += n;
}

void SerializeBytes(void const* bytes, std::size_t n, uint8_t*& cursor, uint8_t const* end) {
  if (RemainingBytes(cursor, end) < n) throw exception::BufferOverflow();
  if (n != 0) std::memcpy(cursor, bytes, n);
  cursor += n;
}

}  // namespace qx::kel
