#pragma once
// Shared by the stream's source files: its clock, ids, little-endian field access and lock.

#include <cstdint>

#include "qx/kel/CriticalSection.h"
#include "qx/kel/osdep/Event.h"
#include "qx/kel/SerializeToBuffer.h"

namespace kovra_stream {

constexpr uint32_t k_INFINITE = qx::kel::osdep::Event::k_INFINITE;  // wait without limit

// Identifiers of streams and sockets from the process-wide source, and where an identifier
// stands in issue order (0 for the first one the source handed out).
uint32_t NextUniqueId();
uint32_t IssueOrder(uint32_t id);

// The stream's clock, read in microseconds (low 32 bits: differences wrap correctly) and
// milliseconds.
uint32_t NowUs();
uint64_t NowMs();

// The stream's little-endian fields, by the foundation's loads and stores. Put16 keeps the low
// 16 bits of what it is given.
inline uint16_t Get16(uint8_t const* p) { return qx::kel::FromLittleEndian<uint16_t>(p); }
inline uint32_t Get32(uint8_t const* p) { return qx::kel::FromLittleEndian<uint32_t>(p); }
inline void Put16(uint8_t* p, uint32_t v) { qx::kel::StoreLittleEndian<uint16_t>(p, static_cast<uint16_t>(v)); }
inline void Put32(uint8_t* p, uint32_t v) { qx::kel::StoreLittleEndian<uint32_t>(p, v); }

// The stream's and the endpoint's scoped locks are the foundation's.
using Hold = qx::kel::CriticalSectionLock;

}  // namespace kovra_stream
