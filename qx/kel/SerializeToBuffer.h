#pragma once
// Little-endian serialisation. Every multi-byte integer on the wire and in serialised data is
// stored least significant byte first, written and read byte by byte, whatever the processor.
//
// Cursor functions take the cursor by reference and an end one past the last usable byte. They
// check the room first (by comparing sizes, never by forming a pointer past the end), then write
// or read and advance the cursor; on a shortage nothing is written or read and the cursor stays.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/Exception.h"

namespace qx::kel {

template <class T>
concept WireInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                      (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

// Loads a value stored little-endian at p.
template <WireInteger T>
T FromLittleEndian(void const* p) noexcept {
  auto const* b = static_cast<uint8_t const*>(p);
  std::make_unsigned_t<T> v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<std::make_unsigned_t<T>>((v << 8) | b[i]);
  return static_cast<T>(v);
}

// Stores value at p in its little-endian form.
template <WireInteger T>
void StoreLittleEndian(void* p, T value) noexcept {
  auto* b = static_cast<uint8_t*>(p);
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    b[i] = static_cast<uint8_t>(v & 0xFFu);
    if constexpr (sizeof(T) > 1) v = static_cast<std::make_unsigned_t<T>>(v >> 8);
  }
}

// The value at p (in this processor's order) turned into the number whose in-memory bytes are its
// little-endian form, ready to be stored with a plain copy.
template <WireInteger T>
T ToLittleEndian(void const* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof(T));
  T out;
  StoreLittleEndian(&out, value);
  return out;
}

// Bytes left between cursor and end; 0 when the cursor is at or beyond the end.
inline std::size_t RemainingBytes(uint8_t const* cursor, uint8_t const* end) noexcept {
  return cursor < end ? static_cast<std::size_t>(end - cursor) : 0;
}

// Writes value little-endian at the cursor; BufferOverflow (no location) when it does not fit.
template <WireInteger T>
void Serialize(T value, uint8_t*& cursor, uint8_t const* end) {
  if (RemainingBytes(cursor, end) < sizeof(T)) throw exception::BufferOverflow();
  StoreLittleEndian(cursor, value);
  cursor += sizeof(T);
}

// Reads a little-endian value at the cursor; DeserializationError (no location) when fewer bytes
// remain. out is left unchanged on failure.
template <WireInteger T>
void DeserializeFromBuffer(T& out, uint8_t const*& cursor, uint8_t const* end) {
  if (RemainingBytes(cursor, end) < sizeof(T)) throw exception::DeserializationError();
  out = FromLittleEndian<T>(cursor);
  cursor += sizeof(T);
}

// Copies n raw bytes out at the cursor (DeserializationError when fewer remain).
void DeserializeBytes(void* out, std::size_t n, uint8_t const*& cursor, uint8_t const* end);
// Writes n raw bytes at the cursor (BufferOverflow when they do not fit).
void SerializeBytes(void const* bytes, std::size_t n, uint8_t*& cursor, uint8_t const* end);

namespace serialize_where {
inline constexpr exception::Location kGrow{"qx/kel/SerializeToBuffer", 51};
}

// Appends `size` serialised bytes to buf: grows buf by size, then calls
// write(cursor, end) with the cursor at the old end and end = old end + size. A growth past
// 0xFFFFFFFF raises BufferOverflow (with its location); std::bad_alloc passes through. Whatever
// write raises, buf is left exactly as it was: its old size is restored, so no unwritten bytes
// stay behind. Bytes that write leaves unwritten before end are dropped too.
template <class Writer>
void AppendSerialized(AutoBuffer& buf, uint32_t size, Writer&& write) {
  uint32_t const oldSize = buf.size();
  try {
    buf.grow(size);
  } catch (exception::OutOfRange const&) {
    exception::Raise<exception::BufferOverflow>(serialize_where::kGrow);
  }
  try {
    uint8_t* const start = buf.mutableData() + oldSize;
    uint8_t* cursor = start;
    uint8_t const* const end = start + size;
    write(cursor, end);
    std::size_t const written = cursor < start ? 0 : static_cast<std::size_t>(cursor - start);
    if (written < size) buf.truncate(oldSize + static_cast<uint32_t>(written));
  } catch (...) {
    buf.truncate(oldSize);
    throw;
  }
}

// An object that knows its serialised size and writes itself at a cursor.
template <class T>
concept SelfSerializing = requires(T const& t, uint8_t*& cursor, uint8_t const* end) {
  { t.serializedSize() } -> std::convertible_to<uint32_t>;
  t.serialize(cursor, end);
};

// Appends obj's serialised form to buf (Guids, credentials, any SelfSerializing object).
template <SelfSerializing T>
void SerializeToBuffer(T const& obj, AutoBuffer& buf) {
  uint32_t const size = obj.serializedSize();
  AppendSerialized(buf, size, [&obj](uint8_t*& cursor, uint8_t const* end) { obj.serialize(cursor, end); });
}

}  // namespace qx::kel
